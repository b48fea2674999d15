/*
 * Checks how YAML files are cut into documents and turned into a render's inputs. The splitter is
 * tested alone with a table of texts; the loaders run against an in-memory file system that the
 * tests fill through Put, so nothing is written to disk. Error messages are compared in full where
 * the loaders word them, and in part where the file system adds its own words.
 */
#include "internal/crossplane/render/loaders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"

namespace qo::crossplane::render {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(SplitYAMLDocumentsTest, Separators) {
  struct Case {
    std::string label, text;
    std::vector<std::string> docs;
    // Empty when the split must succeed; `docs` is compared in that case alone.
    std::string error;
  } cases[] = {
      {"plain", "a: 1\n---\nb: 2\n", {"a: 1\n", "b: 2\n"}, ""},
      {"crlf and no final newline", "a: 1\r\n---\r\nb: 2", {"a: 1\n", "b: 2\n"}, ""},
      {"only separators", "---\n---\n", {}, ""},
      {"comment after separator", "--- # first\na: 1\n---\t#x\n", {"a: 1\n"}, ""},
      {"blank after separator", "---   \na: 1\n", {"a: 1\n"}, ""},
      {"text after separator", "--- a: 1\n", {}, "invalid Yaml document separator: a: 1"},
      {"fourth dash", "----\n", {}, "invalid Yaml document separator: -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto docs = SplitYAMLDocuments(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(docs);
      EXPECT_EQ(docs.error().Message(), c.error);
      continue;
    }
    ASSERT_THAT(docs, IsOk());
    EXPECT_EQ(*docs, c.docs);
  }
}

class LoadersTest : public ::testing::Test {
 protected:
  // Makes the parent folders first, so that tests can name nested paths such as "dir/sub/e.yaml"
  // directly.
  void Put(const std::string& path, std::string_view text) {
    ASSERT_THAT(fsys_->MkdirAll(fs::Dir(path), 0755), IsOk());
    ASSERT_THAT(fs::WriteFile(*fsys_, path, text, 0644), IsOk());
  }
  fs::FsPtr fsys_ = fs::NewMemMapFs();
};

TEST_F(LoadersTest, FolderTakesYAMLFilesInNameOrder) {
  Put("dir/b.yml", "kind: B\n---\nkind: B2\n");
  Put("dir/a.yaml", "kind: A\n");
  Put("dir/c.YAML", "kind: C\n");
  Put("dir/d.json", "{\"kind\": \"D\"}");
  Put("dir/.yml", "kind: Dot\n");
  Put("dir/sub/e.yaml", "kind: E\n");
  auto docs = LoadYAMLStream(*fsys_, "dir");
  ASSERT_THAT(docs, IsOk());
  // "." sorts before "a", so the file named just ".yml" comes first. b.yml adds two documents in a
  // row, while c.YAML, d.json and sub/e.yaml are left out.
  EXPECT_THAT(*docs, ElementsAre("kind: Dot\n", "kind: A\n", "kind: B\n", "kind: B2\n"));
  auto objs = LoadRequiredResources(*fsys_, "dir");
  ASSERT_THAT(objs, IsOk());
  EXPECT_EQ(objs->size(), 4u);
}

TEST_F(LoadersTest, Failures) {
  Put("json/d.json", "{}");
  Put("bad.yaml", "kind: A\n--- x\n");
  Put("nokind.yaml", "metadata:\n  name: x\n");
  Put("empty.yaml", "---\n---\n");
  auto none = LoadYAMLStream(*fsys_, "json");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no YAML files found in \"json\" (.yaml or .yml)");
  // The phrase repeated in the message is expected: LoadList and LoadYAMLStream both add it, and
  // LoadYAMLStreamFromFile adds "cannot parse YAML stream" inside them.
  auto bad = LoadObservedResources(*fsys_, "bad.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "cannot load YAML stream from file: cannot load YAML stream from file: cannot parse YAML stream: invalid "
            "Yaml document separator: x");
  auto nokind = LoadObservedResources(*fsys_, "nokind.yaml");
  ASSERT_FALSE(nokind);
  EXPECT_EQ(nokind.error().Message(),
            "cannot parse YAML composed resource manifest: Object 'Kind' is missing in '{\"metadata\":{\"name\":\"x\"}}'");
  // Separators with nothing between them give an empty list, not an error, unlike a folder without
  // YAML files.
  EXPECT_THAT(LoadRequiredResources(*fsys_, "empty.yaml"), IsOkAndHolds(IsEmpty()));
  auto missing = LoadCredentials(*fsys_, "nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("cannot load YAML stream from file: cannot open file: "));
}

TEST_F(LoadersTest, CompositeResourceAndComposition) {
  Put("xr.yaml", "apiVersion: x/v1\nkind: XR\n---\nkind: Second\n");
  Put("comp.yaml", "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n  name: c\n"
                   "spec:\n  mode: Pipeline\n  unknownKey: kept\n");
  Put("comp-v2.yaml", "apiVersion: apiextensions.crossplane.io/v2\nkind: Composition\nmetadata:\n  name: c2\n");
  auto xr = LoadCompositeResource(*fsys_, "xr.yaml");
  ASSERT_THAT(xr, IsOk());
  // The file holds two documents, and the second must neither replace the first nor cause an
  // error.
  EXPECT_EQ((*xr)["kind"], "XR");
  auto comp = LoadComposition(*fsys_, "comp.yaml");
  ASSERT_THAT(comp, IsOk());
  // The key survives because `spec` is held as plain JSON and not as a typed record.
  EXPECT_EQ(comp->spec["unknownKey"], "kept");
  // Kind is right and the version wrong, so the load fails on the version alone.
  auto v2 = LoadComposition(*fsys_, "comp-v2.yaml");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Message(), "not a composition: Composition/c2");
  auto unreadable = LoadCompositeResource(*fsys_, "missing.yaml");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), HasSubstr("cannot read composite resource file: "));
}

TEST_F(LoadersTest, CredentialsAreSecrets) {
  Put("secrets.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n  namespace: ns\ndata:\n  k: dg==\n");
  auto secrets = LoadCredentials(*fsys_, "secrets.yaml");
  ASSERT_THAT(secrets, IsOk());
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_EQ((*secrets)[0].metadata.namespace_, "ns");
  // Loading leaves the base64 text encoded.
  EXPECT_EQ((*secrets)[0].data.at("k"), "dg==");
}

}  // namespace
}  // namespace qo::crossplane::render
