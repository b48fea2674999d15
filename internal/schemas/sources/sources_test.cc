// The sources that need no network: folders, packages and the compiled-in
// definitions, and the rules shared by all sources.
#include <gtest/gtest.h>

#include "embed/internal_schemas_meta_crds.h"
#include "internal/schemas/sources/sources.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/sha256.h"
#include "lib/yaml/reader.h"

namespace qo::schemas::sources {
namespace {

// The SHA-256 of zero bytes. A hash that met no matching file must equal it, which tells "nothing
// matched" apart from an error.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The rows sit on the borders between the rules: a "v" counts as a tag only when a digit follows
// ("v1.2.3" against "vnext" and "v"), and a bare "refs/" with nothing after it is treated as a
// branch name.
TEST(NormalizeRefTest, Table) {
  struct Case {
    std::string ref, want;
  };
  // Exactly 40 digits in mixed case, so upper-case commits are covered too. One digit less (the
  // `substr` row) must fall back to a branch.
  const std::string hex40 = "abcdef0123456789ABCDEF0123456789abcdef01";
  const Case cases[] = {
      {"", "refs/heads/main"},
      {"v1.2.3", "refs/tags/v1.2.3"},
      {"1.30", "refs/tags/1.30"},
      {"vnext", "refs/heads/vnext"},
      {"release-1.0", "refs/heads/release-1.0"},
      {"refs/pull/1/head", "refs/pull/1/head"},
      {"refs/", "refs/heads/refs/"},
      {hex40, hex40},
      {hex40.substr(0, 39), "refs/heads/" + hex40.substr(0, 39)},
      {"v", "refs/heads/v"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRef(c.ref), c.want) << c.ref;
}

// The query decides the name only when the path is empty: "?format=yaml" gives "crd.yaml" on a
// bare host, but "/api/schema?format=yaml" stays "schema". Several trailing slashes are dropped as
// one would be, so "dir///" gives "dir".
TEST(HTTPFilenameTest, Table) {
  struct Case {
    std::string url, type, want;
  };
  const Case cases[] = {
      {"https://example.com/", "openapi", "openapi.json"},
      {"https://example.com", "crd", "crd"},
      {"https://example.com/?format=yaml", "crd", "crd.yaml"},
      {"https://example.com/api/schema?format=yaml", "openapi", "schema"},
      {"https://example.com/crds/bucket.yaml", "crd", "bucket.yaml"},
      {"https://example.com/crds/dir///", "crd", "dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPFilename(c.url, c.type), c.want) << c.url;
}

// Builds the tree in memory and hashes it. A failed setup step comes back as the result's error,
// so callers check the result before they compare digests.
Result<std::string> HashOf(const std::map<std::string, std::string>& files, std::string_view type) {
  auto mem = fs::NewMemMapFs();
  for (const auto& [path, data] : files) {
    QO_TRY(mem->MkdirAll(fs::Dir(path), 0755));
    QO_TRY(fs::WriteFile(*mem, path, data, 0644));
  }
  return CalculateFilesystemHash(*mem, type);
}

TEST(CalculateFilesystemHashTest, HashesOnlyTheTypesFilesInNameOrder) {
  auto sha = [](std::string_view s) { return crypto::Sha256Hex(s); };
  struct Case {
    std::string label;
    std::map<std::string, std::string> files;
    std::string type;
    std::string want;
  };
  // In the second row the walk meets "a.yaml", then folder "b", then "b.yaml", because "b" sorts
  // before "b.yaml". The contents are therefore hashed as "1", "3", "2", that is "132", and
  // "x.json" is left out.
  const Case cases[] = {
      {"no yaml", {{"a.json", "{}"}, {"README", "x"}}, "crd", kEmptyDigest},
      {"yaml and yml in walk order, case of the extension ignored",
       {{"b/c.YML", "3"}, {"a.yaml", "1"}, {"b.yaml", "2"}, {"x.json", "j"}},
       "crd",
       sha("132")},
      {"openapi takes json only", {{"a.yaml", "1"}, {"b.json", "2"}}, "openapi", sha("2")},
      {"other types take all three", {{"a.yaml", "1"}, {"b.json", "2"}, {"c.txt", "3"}}, "other", sha("12")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto h = HashOf(c.files, c.type);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(*h, c.want);
  }
}

// The source is made once over a tree that keeps changing, so each expectation also shows that
// `Version` reads the files again instead of keeping its first answer.
TEST(FSSourceTest, VersionFollowsYAMLContentAndOrder) {
  auto mem = fs::NewMemMapFs();
  auto src = NewFSSource(mem);
  auto bg = ctx::Background();
  // Uses EXPECT because googletest's ASSERT macros return void and cannot stand in a lambda that
  // returns a string. A failed call is recorded there and yields "".
  auto version = [&] {
    auto v = src->Version(bg);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : "";
  };
  EXPECT_EQ(version(), kEmptyDigest);
  // A JSON file is not part of a "crd" source, so the digest must stay that of empty input.
  ASSERT_TRUE(fs::WriteFile(*mem, "openapi.json", "{}", 0644));
  EXPECT_EQ(version(), kEmptyDigest);
  ASSERT_TRUE(fs::WriteFile(*mem, "a.yaml", "A", 0644));
  std::string one = version();
  ASSERT_TRUE(mem->Rename("a.yaml", "z.yaml"));
  EXPECT_EQ(version(), one) << "renaming the only document changes nothing";
  ASSERT_TRUE(fs::WriteFile(*mem, "b.yaml", "B", 0644));
  std::string before = version();  // b.yaml, z.yaml: "BA"
  // The swap goes through a third name, since two files cannot share one. Afterwards b.yaml holds
  // "A" and z.yaml holds "B", so the walk reads "AB" where it read "BA" before.
  ASSERT_TRUE(mem->Rename("b.yaml", "tmp.yaml"));
  ASSERT_TRUE(mem->Rename("z.yaml", "b.yaml"));
  ASSERT_TRUE(mem->Rename("tmp.yaml", "z.yaml"));
  EXPECT_NE(version(), before) << "swapping two names changes the order";
  EXPECT_EQ(version(), crypto::Sha256Hex("AB"));
  EXPECT_EQ(src->Type(), "crd");
}

// The test creates none of these folders: the ID is expected from the base paths alone, with
// trailing slashes and "." elements removed and nested views joined from the outside in.
TEST(FSSourceTest, IDIsTheFullFolderPath) {
  auto os = fs::NewOsFs();
  EXPECT_EQ(NewFSSource(os)->ID(), "fs:///");
  EXPECT_EQ(NewFSSource(fs::NewBasePathFs(os, "/work/proj/"))->ID(), "fs:///work/proj");
  auto nested = fs::NewBasePathFs(fs::NewBasePathFs(os, "/work/proj"), "apis/./v1/");
  EXPECT_EQ(NewFSSource(nested)->ID(), "fs:///work/proj/apis/v1");
}

TEST(XpkgSourceTest, ObjectsBecomeNumberedYAMLFiles) {
  xpkg::ParsedPackage pkg;
  pkg.DepName = "xpkg.example.io/acme/provider-acme";
  pkg.SHA = "sha256:" + std::string(64, 'a');
  auto obj = [](std::string kind, std::string name) {
    json::Value v = {{"apiVersion", "apiextensions.k8s.io/v1"}, {"kind", kind}, {"metadata", {{"name", name}}}};
    return xpkg::Object(xpkg::kCRDV1, v);
  };
  // Given as b before a on purpose: code that sorted by name would put a.acme.io into 0.yaml and
  // fail the check on the first document below.
  pkg.Objs = {obj("CustomResourceDefinition", "b.acme.io"), obj("CustomResourceDefinition", "a.acme.io")};
  auto kcl = fs::NewMemMapFs();
  pkg.Schema["kcl"] = kcl;

  auto src = NewXpkgSource(pkg);
  auto bg = ctx::Background();
  EXPECT_EQ(src->ID(), "xpkg://xpkg.example.io/acme/provider-acme");
  auto v = src->Version(bg);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, pkg.SHA);
  auto schemas = src->Schemas();
  ASSERT_TRUE(schemas);
  ASSERT_EQ(schemas->size(), 1u);
  // Compares the file system pointers, so the package's own tree must be handed through rather
  // than a copy with equal content.
  EXPECT_EQ(schemas->at("kcl"), kcl);

  auto res = src->Resources(bg);
  ASSERT_TRUE(res) << res.error().Message();
  auto entries = (*res)->ReadDir(".");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "0.yaml");
  EXPECT_EQ((*entries)[0].Perm(), 0600u);
  auto first = fs::ReadFile(**res, "0.yaml");
  ASSERT_TRUE(first);
  // Parsed back instead of compared as text, which keeps the test independent of how the YAML is
  // laid out.
  auto doc = yaml::YAMLToJSON(*first);
  ASSERT_TRUE(doc) << *first;
  EXPECT_EQ((*doc)["metadata"]["name"], "b.acme.io") << "package order is kept";

  // The constructor takes the package by value, so this change does not reach `src`. Only the
  // digest differs between the two sources, and the ID must not depend on it.
  pkg.SHA = "sha256:" + std::string(64, 'b');
  auto other = NewXpkgSource(pkg);
  EXPECT_EQ(other->ID(), src->ID()) << "versions of one repository share the ID";
}

TEST(MetaAPIsSourceTest, ServesTheCompiledDefinitionsFlatAndWritable) {
  auto src = NewMetaAPIsSource();
  auto bg = ctx::Background();
  EXPECT_EQ(src->ID(), "qo://apis");
  EXPECT_EQ(src->Type(), "crd");

  auto res = src->Resources(bg);
  ASSERT_TRUE(res) << res.error().Message();
  // Reads only the root folder. The definitions must lie there directly, although the compiled-in
  // set keeps the test kinds below "test/crds/".
  auto entries = (*res)->ReadDir(".");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "meta.dev.morvane.io_compositiontests.yaml", "meta.dev.morvane.io_e2etests.yaml",
                       "meta.dev.morvane.io_operationtests.yaml", "meta.dev.morvane.io_projects.yaml"}));

  // The version hashes the definitions in name order.
  crypto::Sha256 h;
  // `names` comes from the listing checked above, so the bytes enter the hash in ascending name
  // order, as the source must feed them.
  for (const auto& n : names) {
    auto data = fs::ReadFile(**res, n);
    ASSERT_TRUE(data);
    h.Write(*data);
  }
  auto v = src->Version(bg);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, crypto::DigestHex(h.Sum()));

  // Each caller gets a layer of its own.
  ASSERT_TRUE(fs::WriteFile(**res, "meta.dev.morvane.io_projects.yaml", "changed", 0644));
  // The write above went into the first caller's layer. A second call must still show the
  // compiled-in text, and the version below must not move either.
  auto again = src->Resources(bg);
  ASSERT_TRUE(again);
  auto data = fs::ReadFile(**again, "meta.dev.morvane.io_projects.yaml");
  ASSERT_TRUE(data);
  EXPECT_NE(*data, "changed");
  auto v2 = src->Version(bg);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, *v);
}

// The test kinds' definitions say what the test runner relies on.
TEST(MetaAPIsSourceTest, TestKindDefinitions) {
  // `required` is the list at the top of the schema, `spec_required` the one of its "spec"
  // property.
  struct Case {
    std::string file, kind, plural, short_name;
    std::vector<std::string> required, spec_required;
  };
  const Case cases[] = {
      {"test/crds/meta.dev.morvane.io_compositiontests.yaml", "CompositionTest", "compositiontests", "comptest",
       {"spec"}, {"timeoutSeconds"}},
      {"test/crds/meta.dev.morvane.io_operationtests.yaml", "OperationTest", "operationtests", "optest",
       {"metadata", "spec"}, {"timeoutSeconds"}},
      {"test/crds/meta.dev.morvane.io_e2etests.yaml", "E2ETest", "e2etests", "e2e",
       {"metadata", "spec"}, {"crossplane", "manifests"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Looked up in the embedded set by its full path, not through the source, so a failure here
    // points at the definition itself.
    auto text = embed::internal_schemas_meta_crds().Find(c.file);
    ASSERT_TRUE(text);
    auto doc = yaml::YAMLToJSON(*text);
    ASSERT_TRUE(doc) << doc.error().Message();
    const auto& spec = (*doc)["spec"];
    EXPECT_EQ(spec["group"], "meta.dev.morvane.io");
    EXPECT_EQ(spec["scope"], "Namespaced");
    EXPECT_EQ(spec["names"]["kind"], c.kind);
    EXPECT_EQ(spec["names"]["listKind"], c.kind + "List");
    EXPECT_EQ(spec["names"]["plural"], c.plural);
    EXPECT_EQ(spec["names"]["shortNames"], nlohmann::json::array({c.short_name}));
    EXPECT_EQ(spec["names"]["categories"], nlohmann::json::array({"meta"}));
    // Must stop the test when the count is wrong, because the next line takes element 0. With a
    // single version, that one has to be both served and stored.
    ASSERT_EQ(spec["versions"].size(), 1u);
    const auto& v = spec["versions"][0];
    EXPECT_EQ(v["name"], "v1alpha1");
    EXPECT_TRUE(v["served"].get<bool>() && v["storage"].get<bool>());
    const auto& schema = v["schema"]["openAPIV3Schema"];
    // JSON arrays compare element by element, so the order counts as well: {"metadata", "spec"}
    // does not match a schema that lists "spec" first.
    EXPECT_EQ(schema["required"], nlohmann::json(c.required));
    EXPECT_EQ(schema["properties"]["spec"]["required"], nlohmann::json(c.spec_required));
  }
}

}  // namespace
}  // namespace qo::schemas::sources
