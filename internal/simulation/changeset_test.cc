/*
 * Checks the path from manifest text to objects on a server: reading files, folders and standard
 * input, mapping what was read to resources, and applying the result. The reading tests share a
 * fixture that writes a small tree into a temporary directory and reduces each object to a short
 * string, so that order and origin are compared in one step. The apply test works against a fake
 * API server and maps before it applies, since applying takes the mapped objects. It then looks at
 * both the objects stored on the server and the requests it recorded.
 */
#include "internal/simulation/changeset.h"

#include <gtest/gtest.h>

#include "internal/kube/config.h"
#include "testing/fakekube/client.h"
#include "testing/peer/peer.h"

namespace qo::simulation {
namespace {

// Three documents, the middle one holding nothing but a comment. The reading test expects exactly
// a and b, so a document without content gives no object and no error.
constexpr std::string_view kTwoConfigMaps =
    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n---\n# only a comment\n---\n"
    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: b, namespace: other}\n";
// A list inside a list. The expected n1 and c show that flattening goes down through both levels
// and that neither list turns up as an object itself.
constexpr std::string_view kList =
    R"({"apiVersion":"v1","kind":"List","items":[{"apiVersion":"v1","kind":"Namespace","metadata":{"name":"n1"}},)"
    R"({"apiVersion":"v1","kind":"ConfigMapList","items":[{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}}]}]})";

class ChangesetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // b.yaml is written before a.json, so the expected order, a.json first, is that of the names
    // and not that of writing.
    dir_.Put("set/b.yaml", kTwoConfigMaps);
    dir_.Put("set/a.json", kList);
    // This text has no kind and would fail if it were parsed. Reading the folder succeeds only
    // because the .txt extension keeps the file out.
    dir_.Put("set/notes.txt", "not: read\n");
    // Lies one level down, so it shows up for the folder only when the read is recursive.
    dir_.Put("set/sub/c.yml", "apiVersion: v1\nkind: Secret\nmetadata: {name: s}\n");
    dir_.Put("empty/readme.md", "nothing\n");
    // Unlike the empty folder, this file is opened and parsed but yields no object, which leads to
    // a different message.
    dir_.Put("comments.yaml", "# nothing here\n");
    // This document and the next each lack exactly one of the two type fields, so that the error
    // can be tied to the field it names.
    dir_.Put("nokind.yaml", "apiVersion: v1\nmetadata: {name: x}\n");
    dir_.Put("noversion.yaml", "kind: ConfigMap\nmetadata: {name: x}\n");
    // The bracket is never closed, so the YAML parser itself has to fail.
    dir_.Put("bad.yaml", "a: [\n");
  }

  // "source:name" of every object read.
  Result<std::vector<std::string>> Read(std::vector<std::string> paths, bool recursive,
                                        std::string stdin_text = "") {
    // A lone "-" stands for standard input and must reach the reader unchanged; the other entries
    // are names inside the temporary directory.
    for (auto& p : paths) {
      if (p != "-") p = dir_.Path(p);
    }
    auto fsys = fs::NewOsFs();
    // Standard input is handed over as a callback, so the test supplies the text without touching
    // the stream of the process.
    auto objs = QO_TRY(ReadChangeset(*fsys, paths, recursive, [&]() -> Result<std::string> { return stdin_text; }));
    std::vector<std::string> out;
    for (const auto& o : objs) {
      // Cuts the directory and the slash after it, hence the + 1: with a directory /tmp/x,
      // "/tmp/x/set/b.yaml" becomes "set/b.yaml". A source outside the directory, such as "STDIN",
      // is kept whole.
      std::string source = o.source.starts_with(dir_.str()) ? o.source.substr(dir_.str().size() + 1) : o.source;
      out.push_back(source + ":" + kube::NestedString(o.object, {"metadata", "name"}));
    }
    return out;
  }

  peer::TempDir dir_;
};

TEST_F(ChangesetTest, ReadsFilesFoldersAndStandardInput) {
  struct Case {
    std::string label;
    std::vector<std::string> paths;
    bool recursive;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"a file of several documents", {"set/b.yaml"}, false, {"set/b.yaml:a", "set/b.yaml:b"}},
      {"a folder: its recognised files in name order, lists flattened",
       {"set"},
       false,
       {"set/a.json:n1", "set/a.json:c", "set/b.yaml:a", "set/b.yaml:b"}},
      {"a folder and its sub-folders",
       {"set"},
       true,
       {"set/a.json:n1", "set/a.json:c", "set/b.yaml:a", "set/b.yaml:b", "set/sub/c.yml:s"}},
      {"a file named explicitly is read whatever its name", {"set/notes.txt", "set/sub/c.yml"}, false, {}},
      {"standard input", {"-", "set/sub/c.yml"}, false, {"STDIN:from-stdin", "set/sub/c.yml:s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Read(c.paths, c.recursive, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: from-stdin}\n");
    // An empty want marks the case that must fail. Its second path is a valid file, yet no partial
    // result is returned.
    if (c.want.empty()) {
      // notes.txt holds a document without a kind.
      ASSERT_FALSE(got);
      // Only the end is compared, because the message carries the changing temporary path before
      // the file name.
      EXPECT_TRUE(got.error().Message().ends_with("notes.txt: Object 'Kind' is missing")) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ChangesetTest, Refusals) {
  struct Case {
    std::string label;
    std::string path;
    std::string error;  // after the folder's path, which is left out
  };
  // Each error text holds one "{}" where the directory goes. A new case needs it too, because the
  // replacement below relies on finding it.
  std::vector<Case> cases = {
      {"a folder without a recognised file", "empty",
       "error reading [{}/empty]: recognized file extensions are [.json .yaml .yml]"},
      {"a path without any object", "comments.yaml", "no objects passed to apply from {}/comments.yaml"},
      {"a document without kind", "nokind.yaml", "error parsing {}/nokind.yaml: Object 'Kind' is missing"},
      {"a document without apiVersion", "noversion.yaml",
       "error parsing {}/noversion.yaml: Object 'apiVersion' is missing"},
      {"no YAML", "bad.yaml", "error parsing {}/bad.yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Read({c.path}, false);
    ASSERT_FALSE(got);
    std::string want = c.error;
    want.replace(want.find("{}"), 2, dir_.str());
    // A prefix is enough here: for bad.yaml the parser's own wording follows the colon, and the
    // test doesn't depend on it.
    EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
  }
  // Empty standard input counts as a source without objects, and the message names STDIN in place
  // of a path.
  auto got = Read({"-"}, false, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no objects passed to apply from STDIN");
}

TEST(ApplyChangeset, AppliesEachObjectServerSide) {
  fakekube::FakeKube kube;
  ASSERT_TRUE(kube.Start());
  kube_helpers::RESTClientGetter getter(fakekube::RestConfigFor(kube), "");
  auto mapper = getter.ToRESTMapper();
  ASSERT_TRUE(mapper) << mapper.error().Message();
  kube::Client client = fakekube::ClientFor(kube);

  // Gives each object the source "test", which the mapping error at the end of the test quotes.
  auto objects = [](std::vector<std::string> docs) {
    std::vector<ChangeObject> out;
    for (const auto& d : docs) out.push_back({json::Value::parse(d), "test", {}, {}});
    return out;
  };
  // The order matters: the namespace apps comes before b, which lives in it; c names a namespace
  // that nothing creates, and d stands behind c to show where applying stops.
  auto mapped = MapChangeset(ctx::Background(), **mapper,
                             objects({R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"apps"}})",
                                      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"},"data":{"k":"v"}})",
                                      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"b","namespace":"apps"}})",
                                      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","namespace":"missing"}})",
                                      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"d"}})"}));
  ASSERT_TRUE(mapped) << mapped.error().Message();
  // A Namespace is cluster-scoped and gets no namespace, a ConfigMap without one falls back to
  // "default", and b keeps its own.
  EXPECT_EQ((*mapped)[0].ns, "");
  EXPECT_EQ((*mapped)[1].ns, "default");
  EXPECT_EQ((*mapped)[2].ns, "apps");

  auto s = ApplyChangeset(ctx::Background(), client, *mapped);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with(
      "unable to apply object [Resource: \"/v1, Resource=configmaps\", GroupVersionKind: \"/v1, Kind=ConfigMap\", "
      "Name: \"c\", Namespace: \"missing\"]: "))
      << s.error().Message();
  // Objects before the failure stay applied and are refreshed from the
  // server's answer; those after it are not sent.
  EXPECT_TRUE(kube.Get({"", "v1", "namespaces"}, "", "apps"));
  EXPECT_TRUE(kube.Get({"", "v1", "configmaps"}, "default", "a"));
  EXPECT_TRUE(kube.Get({"", "v1", "configmaps"}, "apps", "b"));
  EXPECT_FALSE(kube.Get({"", "v1", "configmaps"}, "default", "d"));
  // The input has no uid, so finding one shows that the mapped object was replaced by what the
  // server returned.
  EXPECT_FALSE(kube::NestedString((*mapped)[1].object, {"metadata", "uid"}).empty());
  int applies = 0;
  for (const auto& r : kube.Requests()) {
    if (r.verb != "patch") continue;
    ++applies;
    EXPECT_EQ(r.content_type, "application/apply-patch+yaml");
    auto q = [&](const std::string& k) {
      auto it = r.query.find(k);
      return it == r.query.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(q("fieldManager"), "qo-cli");
    EXPECT_EQ(q("force"), "true");
    EXPECT_EQ(q("fieldValidation"), "Strict");
  }
  // Four patches for five objects: apps, a, b and the refused c. Nothing was sent for d.
  EXPECT_EQ(applies, 4);

  // A kind the server doesn't know is already refused while mapping. The namespace in the message
  // is empty, because none was given in the object.
  auto unknown = MapChangeset(ctx::Background(), **mapper,
                              objects({R"({"apiVersion":"example.org/v1","kind":"Widget","metadata":{"name":"w"}})"}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with(
      "resource mapping not found for name: \"w\" namespace: \"\" from \"test\": no matches for kind \"Widget\""))
      << unknown.error().Message();
}

}  // namespace
}  // namespace qo::simulation
