/*
 * Checks the path from a test folder to decoded tests in stages: choosing a runner by marker
 * files, matching patterns to folders, normalizing YAML, then whole builds. The first three stages
 * are tables over in-memory folders, so a new case is a new row. The builds run on real folders,
 * because they also check that the sources stay as they were. Folder names there begin with
 * letters whose sorted order fixes the order of the expected tests.
 */
#include "internal/tests/test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/fs/fs.h"
#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::tests {
namespace {

// Parent folders are made before each write, so "more/b.tmpl" needs no entry of its own for
// "more".
fs::FsPtr MemFolder(const std::map<std::string, std::string>& files) {
  fs::FsPtr m = fs::NewMemMapFs();
  for (const auto& [name, text] : files) {
    EXPECT_TRUE(m->MkdirAll(fs::Dir(name), 0755));
    EXPECT_TRUE(fs::WriteFile(*m, name, text, 0644));
  }
  return m;
}

TEST(IdentifyTest, MarkerFilesInOrder) {
  // Rows with two markers pin the precedence: kcl.mod beside main.py must give "kcl". A template
  // beside test.yaml gives "yaml", since one file of another kind is enough to rule out the
  // template runner.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string runner;  // empty: none
  } cases[] = {
      {"kcl before python", {{"kcl.mod", ""}, {"main.py", ""}}, "kcl"},
      {"project before program", {{"pyproject.toml", ""}, {"main.py", ""}}, "python-project"},
      {"python program", {{"main.py", ""}}, "python"},
      {"go", {{"go.mod", ""}, {"main.go", ""}}, "go"},
      {"templates only", {{"test.yaml.gotmpl", ""}, {"more/b.tmpl", ""}}, "go-templating"},
      {"a template before test.yaml", {{"a.gotmpl", ""}, {"test.yaml", ""}}, "yaml"},
      {"yaml with a readme", {{"test.yaml", ""}, {"README.md", ""}}, "yaml"},
      {"readme alone", {{"README.md", ""}}, ""},
  };
  DefaultIdentifier id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = MemFolder(c.files);
    auto r = id.Identify(*folder);
    if (c.runner.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "no supported test type found");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->Name(), c.runner);
    }
  }
  // With no files at all, "only templates" would hold trivially; the demand for at least one file
  // is what makes this fail.
  auto empty = fs::NewMemMapFs();
  EXPECT_FALSE(id.Identify(*empty));
}

TEST(DiscoverTest, PatternsAgainstTheTestsFolder) {
  auto tests = MemFolder({{"a/test.yaml", ""}, {"b/test.yaml", ""}, {"skipped/test.yaml", ""}, {"file", ""}});
  // Ignore patterns are written from the project's root, so they carry "tests/" although the
  // folder being searched is already the tests folder.
  auto ignore = project::builder::NewIgnoreMatcher({"tests/skipped/"});
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> want;
  } cases[] = {
      {{"tests/*"}, {"/a", "/b"}},
      {{"tests"}, {"a", "b"}},
      {{"./tests/*"}, {}},
      {{"tests/file"}, {}},
      {{"tests/a", "tests/*"}, {"/a", "/a", "/b"}},
      {{"*"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns.front());
    auto got = DiscoverTestDirectories(*tests, c.patterns, "tests", ignore);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // What remains after the prefix is "/[", an unclosed class. That is an error, unlike a
  // well-formed pattern without matches, which gives an empty list.
  auto bad = DiscoverTestDirectories(*tests, {"tests/["}, "tests", ignore);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "syntax error in pattern");
}

// Ends right after "name: ", so a test appends the name and a newline to complete one document.
constexpr const char* kComp = "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: CompositionTest\nmetadata:\n  name: ";

TEST(YAMLRunnerTest, NormalizesDocuments) {
  // Document numbers in the errors start at 1 and pass over empty documents: in "empty document
  // between" Foo is the third document of the text but is reported as document 2.
  struct Case {
    std::string name, text;
    std::vector<std::string> want_names;
    std::string error;
  } cases[] = {
      {"two documents", std::string(kComp) + "one\n---\n" + kComp + "two\n", {"one", "two"}, ""},
      {"items unchanged", std::string("items:\n- ") + "kind: OperationTest\n  metadata: {name: op}\n", {"op"}, ""},
      {"empty document between", std::string(kComp) + "one\n---\n---\nkind: Foo\n", {},
       "unknown test kind in document 2: Foo"},
      {"mixed items", std::string(kComp) + "one\n---\nitems: []\n", {},
       "document 2 contains 'items'; mixed multi-doc + items format is not supported"},
      {"unknown kind first", "kind: Foo\n", {}, "unknown test kind in document 1: Foo"},
      {"no kind", std::string(kComp) + "one\n---\nmetadata: {}\n", {}, "document 2 missing required 'kind' field"},
      {"not a mapping", std::string(kComp) + "one\n---\n- a\n", {},
       "unexpected YAML structure in document 2: expected mapping/object"},
      {"empty", "---\n", {}, "test.yaml is empty or contains only empty documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input sits in a read-only layer, so the runner can replace test.yaml only in the memory
    // layer above it.
    auto folder = fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(MemFolder({{"test.yaml", c.text}})), fs::NewMemMapFs());
    Status s = YAMLRunner().Run(ctx::Background(), folder, folder, "tests/x", "/x", nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    auto doc = yaml::YAMLToJSON(*fs::ReadFile(*folder, "test.yaml"));
    ASSERT_TRUE(doc);
    std::vector<std::string> names;
    for (const auto& item : (*doc)["items"]) names.push_back(item["metadata"]["name"].get<std::string>());
    EXPECT_EQ(names, c.want_names);
  }
}

project::v2alpha1::Project Project(std::vector<std::string> ignore = {}) {
  project::v2alpha1::Project p;
  p.spec.emplace();
  p.spec->ignore = std::move(ignore);
  p.spec->Default();
  return p;
}

// A project on disk with folders of several languages; the builder finds
// them, runs them and decodes their tests, and writes nothing into them.
TEST(BuilderTest, BuildsFoldersOnDisk) {
  peer::TempDir dir("qo-test-builder");
  dir.Put("tests/a-yaml/test.yaml", std::string(kComp) + "yaml-one\n---\n" + kComp + "yaml-two\n");
  dir.Put("tests/b-templates/1.gotmpl",
          "items:\n{{- range $i := until 2 }}\n- apiVersion: meta.dev.morvane.io/v1alpha1\n  kind: OperationTest\n"
          "  metadata: {name: op-{{ $i }}}\n{{- end }}\n");
  // Valid by itself, yet its test must be absent from the result: the items of 1.gotmpl are the
  // ones decoded.
  dir.Put("tests/b-templates/2.gotmpl", "items:\n- kind: OperationTest\n  metadata: {name: never-read}\n");
  dir.Put("tests/c-skipped/README.md", "nothing to run\n");
  // Inside an "items" list an unknown kind or a plain string is passed over, whereas a whole
  // document of kind Foo is an error, as e-bad shows below.
  dir.Put("tests/d-mixed/test.yaml", "items:\n- kind: E2ETest\n  metadata: {name: e2e}\n- kind: Foo\n- just text\n");
  auto proj_fs = fs::NewBasePathFs(fs::NewOsFs(), dir.str());
  auto tests_fs = fs::NewBasePathFs(proj_fs, "tests");
  auto builder = NewBuilder({BuildWithProjectFS(proj_fs)});
  auto got = builder->Build(ctx::Background(), tests_fs, {"tests/*"}, Project());
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *got) names.push_back(testapis::TestName(t));
  EXPECT_EQ(names, (std::vector<std::string>{"yaml-one", "yaml-two", "op-0", "op-1", "e2e"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "tests/b-templates/test.yaml"));
  EXPECT_THAT(fs::ReadFile(*tests_fs, "a-yaml/test.yaml"),
              IsOkAndHolds(std::string(kComp) + "yaml-one\n---\n" + kComp + "yaml-two\n"));

  // A failing folder ends the build with its match named.
  dir.Put("tests/e-bad/test.yaml", "kind: Foo\n");
  auto bad = builder->Build(ctx::Background(), tests_fs, {"tests/*"}, Project());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to run test in \"/e-bad\": unknown test kind in document 1: Foo");
  // Unless the project ignores it.
  auto ignored = builder->Build(ctx::Background(), tests_fs, {"tests/*"}, Project({"tests/e-bad"}));
  ASSERT_TRUE(ignored) << ignored.error().Message();
  EXPECT_EQ(ignored->size(), 5u);

  // Template output is not wrapped into a list the way a lone document in a test.yaml folder is,
  // so the missing "items" surfaces in the builder. The pattern names this folder alone, which
  // keeps e-bad from failing first.
  dir.Put("tests/f-noitems/x.tmpl", "kind: CompositionTest\n");
  auto noitems = builder->Build(ctx::Background(), tests_fs, {"tests/f-noitems"}, Project());
  ASSERT_FALSE(noitems);
  EXPECT_EQ(noitems.error().Message(), "expected `items` array in test.yaml in \"/f-noitems\"");
}

TEST(GoRunnerTest, RunsTheProgram) {
  QO_REQUIRE_PEER(go, "go");
  peer::TempDir dir("qo-test-go");
  dir.Put("tests/go-test/go.mod", "module example.com/tests/go-test\n\ngo 1.19\n");
  dir.Put("tests/go-test/main.go",
          "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Print(\"items:\\n- apiVersion: "
          "meta.dev.morvane.io/v1alpha1\\n  kind: CompositionTest\\n  metadata: {name: from-go}\\n\")\n}\n");
  dir.Put("tests/go-broken/go.mod", "module example.com/tests/go-broken\n\ngo 1.19\n");
  dir.Put("tests/go-broken/main.go", "package main\n\nfunc main() { undefined() }\n");
  // With the proxy off, Go downloads no modules, so both programs must get by with the standard
  // library. The build cache goes into the temporary folder. Both variables have to be set before
  // the first build.
  peer::ScopedEnv proxy("GOPROXY", "off");
  peer::ScopedEnv cache("GOCACHE", dir.Path("gocache"));
  auto proj_fs = fs::NewBasePathFs(fs::NewOsFs(), dir.str());
  auto tests_fs = fs::NewBasePathFs(proj_fs, "tests");
  auto builder = NewBuilder({BuildWithProjectFS(proj_fs)});
  auto got = builder->Build(ctx::Background(), tests_fs, {"tests/go-test"}, Project());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(testapis::TestName((*got)[0]), "from-go");
  EXPECT_FALSE(std::filesystem::exists(dir / "tests/go-test/test.yaml"));

  auto broken = builder->Build(ctx::Background(), tests_fs, {"tests/go-broken"}, Project());
  ASSERT_FALSE(broken);
  // The text after this prefix comes from the Go toolchain and may vary, so the test asks only
  // that the name of the missing function reaches the message.
  EXPECT_TRUE(broken.error().Message().starts_with("failed to run test in \"/go-broken\": failed to execute 'go run .': "))
      << broken.error().Message();
  EXPECT_NE(broken.error().Message().find("undefined"), std::string::npos) << broken.error().Message();
}

}  // namespace
}  // namespace qo::tests
