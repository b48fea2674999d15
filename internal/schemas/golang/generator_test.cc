/*
 * Checks the Go model generator from its path rules up to compiled Go code. Inputs are small
 * in-memory trees, built from inline text, from fixtures or from a Kubernetes apps/v1 document on
 * disk; they go through the generator, and the resulting tree is compared by file list, by
 * searched text or with golden files. Error cases compare the exact message. Further tests repeat
 * a generation on several threads and expect the same tree or the same error. The last test writes
 * the trees to disk and lets gofmt and the go tool judge them, then runs a round trip of sample
 * objects through the generated types.
 */
#include "internal/schemas/golang/generator.h"

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/schemas/golang/gotest/gotool.h"
#include "internal/schemas/schematest/fixtures.h"
#include "lib/ctx/ctx.h"
#include "internal/version/build.h"
#include "lib/fs/fs.h"
#include "testing/golden/golden.h"
#include "testing/peer/peer.h"

namespace qo::schemas::golang {
namespace {

using schematest::Files;
using schematest::Fixture;

// A runner no test of this generator may reach.
class NoRunner : public SchemaRunner {
 public:
  // Takes any arguments, because reaching this method at all is the failure. Tests hand this
  // runner to the generator, whose interface asks for one although the models are made in process.
  Status Generate(const ctx::Ctx&, const fs::FsPtr&, std::string_view, std::string_view, std::string_view,
                  const std::vector<std::string>&, const std::vector<GenerateOption>&) const override {
    // ADD_FAILURE marks the test as failed but does not leave the function, so an error result
    // still has to be returned for the caller to stop on.
    ADD_FAILURE() << "the go generator started a container";
    return Fail("no runner");
  }
};

// Shared by all tests, also by generations running at the same time, which works because the class
// has no fields and its method is const.
const NoRunner kRunner;

// Makes the parent folder of each path first, so a case can name a nested file such as
// "deep/er/crd.yml" directly. The result is wrapped read-only because an input tree is only meant
// to be read; tests that generate repeatedly from one tree rely on it staying the same.
fs::FsPtr Tree(const std::vector<std::pair<std::string, std::string>>& files) {
  fs::FsPtr tree = fs::NewMemMapFs();
  for (const auto& [path, text] : files) {
    EXPECT_TRUE(tree->MkdirAll(fs::Dir(path), 0755));
    EXPECT_TRUE(fs::WriteFile(*tree, path, text, 0644));
  }
  return fs::NewReadOnlyFs(tree);
}

// Compares with a golden file, the program's version standing as VERSION.
void ExpectGolden(std::string_view path, std::string text) {
  // The trailing space belongs to the search text, so that a version "1.2" is not found inside
  // "1.2.3". Only the first occurrence is replaced, and text without it is compared as it stands.
  // This keeps the golden files valid when the program's version changes.
  std::string version = "qo-cli version " + std::string(version::Version()) + " ";
  if (size_t at = text.find(version); at != std::string::npos) text.replace(at, version.size(), "qo-cli version VERSION ");
  golden::ExpectGolden(path, text);
}

std::string AppsV1() { return golden::SourcePath("testdata/openapi/apps_v1.json"); }

// Copies the document from disk into a memory tree under a path of its own, so the generator sees
// one file only, whatever else lies beside it on disk. A failed read is recorded as a test failure
// and leaves the text empty; the function still returns a tree.
fs::FsPtr AppsTree() {
  std::string text;
  {
    fs::FsPtr os = fs::NewOsFs();
    auto t = fs::ReadFile(*os, AppsV1());
    EXPECT_TRUE(t) << t.error().Message();
    if (t) text = *t;
  }
  return Tree({{"apis/apps/v1.json", text}});
}

// A file that cannot be read fails the test but gives an empty string, so the caller runs on.
// Checks that some text is absent would pass on that empty string; the failure recorded here is
// what shows the problem.
std::string Read(fs::Fs& tree, std::string_view path) {
  auto t = fs::ReadFile(tree, path);
  EXPECT_TRUE(t) << path << ": " << (t ? "" : t.error().Message());
  return t ? *t : "";
}

// A CRD of group example.org with the given kind and versions.
std::string CRD(std::string_view kind, std::vector<std::string> versions) {
  // Only the kind and the versions vary; group, plural and metadata name are fixed. Two texts with
  // the same kind and version therefore lead to the same output path, which the duplicate test
  // uses. The kind goes in unquoted and unchecked, so that a value like "../../Evil" reaches the
  // path code.
  std::string text = fmt::format(
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: things.example.org\n"
      "spec:\n  group: example.org\n  names:\n    kind: {}\n    plural: things\n  scope: Cluster\n  versions:\n",
      kind);
  // Each version appends one list item, and the indentation has to match the "versions:" key
  // above. The doubled braces are fmt's escape: the YAML reads "size: {type: integer}".
  for (const auto& v : versions) {
    text += fmt::format(
        "  - name: {}\n    served: true\n    storage: true\n    schema:\n      openAPIV3Schema:\n        type: object\n"
        "        properties:\n          spec:\n            type: object\n            properties:\n"
        "              size: {{type: integer}}\n",
        v);
  }
  return text;
}

TEST(GoGeneratorTest, Language) { EXPECT_EQ(NewGoGenerator()->Language(), "go"); }

TEST(GoGeneratorTest, SchemaPaths) {
  struct Case {
    std::string group, name, version, want;
  };
  // The table pairs plain reversal with its exceptions. "apps", "batch" and "autoscaling" have a
  // single label yet land below io/k8s, while "storage" keeps its own top folder.
  // "resource.k8s.io" gets an extra "api" folder, since plain reversal would give io/k8s/resource,
  // the folder that "resource.apimachinery.k8s.io" uses here. "Bucket" shows the lower-casing of
  // the file name.
  const std::vector<Case> cases = {
      {"platform.example.org", "XNetwork", "v1alpha1", "org/example/platform/v1alpha1/xnetwork.go"},
      {"meta.core.k8s.io", "meta", "v1", "io/k8s/core/meta/v1/meta.go"},
      {"meta.k8s.io", "meta", "v1", "io/k8s/meta/v1/meta.go"},
      {"apps", "apps", "v1", "io/k8s/apps/v1/apps.go"},
      {"batch", "batch", "v1", "io/k8s/batch/v1/batch.go"},
      {"autoscaling", "autoscaling", "v1", "io/k8s/autoscaling/v1/autoscaling.go"},
      {"resource.k8s.io", "resource", "v1beta1", "io/k8s/api/resource/v1beta1/resource.go"},
      {"resource.apimachinery.k8s.io", "resource", "v1", "io/k8s/resource/v1/resource.go"},
      {"util.k8s.io", "intstr", "v1", "io/k8s/util/v1/intstr.go"},
      {"storage", "Bucket", "v1", "storage/v1/bucket.go"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoSchemaPath(c.group, c.name, c.version), c.want) << c.group;
}

TEST(GoGeneratorTest, ModuleFiles) {
  auto tree = InitializeSchemaFS();
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(Read(**tree, "models/go.mod"),
            "module dev.morvane.io/models\n\ngo 1.23\n\nrequire github.com/oapi-codegen/runtime v1.1.0\n\n"
            "require (\n\tgithub.com/apapsch/go-jsonmerge/v2 v2.0.0 // indirect\n"
            "\tgithub.com/google/uuid v1.4.0 // indirect\n)\n");
  // Reading a file does not prove that its folder has an entry of its own, so the folder is looked
  // up separately.
  auto info = (*tree)->Stat("models");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir());
}

TEST(GoGeneratorTest, FilesFromCRDsAndXRDs) {
  auto tree = NewGoGenerator()->GenerateFromCRD(ctx::Background(), schematest::FixtureTree(), kRunner);
  ASSERT_TRUE(tree) << tree.error().Message();
  // Success has two layers: the Result can hold a value that is a null pointer, meaning that the
  // input had nothing to generate. Both must be checked before the double dereference below.
  ASSERT_TRUE(*tree);
  // One file per CRD version: the XRDs' composite and claim kinds side by
  // side, the shared meta package, and autoscaling for a scale subresource.
  std::vector<std::string> want = {
      "models/go.mod",
      "models/go.sum",
      "models/io/k8s/autoscaling/v1/autoscaling.go",
      "models/io/k8s/meta/v1/meta.go",
      "models/org/example/apps/v1/app.go",
      "models/org/example/compute/v1alpha1/nodepool.go",
      "models/org/example/platform/v1/xdatabase.go",
      "models/org/example/platform/v1alpha1/network.go",
      "models/org/example/platform/v1alpha1/xnetwork.go",
      "models/org/example/platform/v1beta1/xdatabase.go",
      "models/org/example/storage/v1beta1/bucket.go",
      "models/org/example/storage/v1beta2/bucket.go",
  };
  // Paths are cleaned and sorted so that neither their spelling nor the walk order matters; the
  // expected list must be kept in sorted order for the same reason.
  std::vector<std::string> got = Files(**tree);
  for (auto& g : got) g = fs::Clean(g);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (const auto& f : got) {
    // The package must be named after the version folder: for models/org/example/apps/v1/app.go,
    // Dir gives the path up to v1 and Base gives "v1". The line breaks around the clause make it
    // match a whole line, so "package v1alpha1" does not pass for "package v1". They also require
    // that something stands above the clause.
    if (!f.ends_with(".go")) continue;
    std::string text = Read(**tree, f);
    std::string version = fs::Base(fs::Dir(f));
    EXPECT_NE(text.find("\npackage " + version + "\n"), std::string::npos) << f;
  }
  ExpectGolden("testdata/golden/crd/xnetwork.go", Read(**tree, "models/org/example/platform/v1alpha1/xnetwork.go"));
  ExpectGolden("testdata/golden/crd/bucket_v1beta2.go", Read(**tree, "models/org/example/storage/v1beta2/bucket.go"));
  ExpectGolden("testdata/golden/crd/meta.go", Read(**tree, "models/io/k8s/meta/v1/meta.go"));
}

// One apps/v1 document has to spread over several packages: its own types in apps, and the types
// it refers to in shared packages that it imports.
TEST(GoGeneratorTest, FilesFromOpenAPI) {
  auto tree = NewGoGenerator()->GenerateFromOpenAPI(ctx::Background(), AppsTree(), kRunner);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_TRUE(*tree);
  std::vector<std::string> got = Files(**tree);
  for (auto& g : got) g = fs::Clean(g);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {
      "models/go.mod",
      "models/go.sum",
      "models/io/k8s/apps/v1/apps.go",
      "models/io/k8s/core/meta/v1/meta.go",
      "models/io/k8s/core/v1/core.go",
      "models/io/k8s/resource/v1/resource.go",
      "models/io/k8s/runtime/v1/runtime.go",
      "models/io/k8s/util/v1/intstr.go",
  };
  EXPECT_EQ(got, want);
  std::string apps = Read(**tree, "models/io/k8s/apps/v1/apps.go");
  // The import alias and the qualified type are checked together: an import alone would not show
  // that the pod template is taken from the core package, and the absent PodSpec declaration shows
  // that no second copy was left behind.
  EXPECT_NE(apps.find("\tcorev1 \"dev.morvane.io/models/io/k8s/core/v1\"\n"), std::string::npos);
  EXPECT_NE(apps.find("*corev1.PodTemplateSpec"), std::string::npos);
  EXPECT_EQ(apps.find("type PodSpec"), std::string::npos);  // core types live in their own package
  std::string meta = Read(**tree, "models/io/k8s/core/meta/v1/meta.go");
  EXPECT_EQ(meta.find("metacorev1"), std::string::npos);
  // The int-or-string helpers carry the names Kubernetes code uses.
  std::string intstr = Read(**tree, "models/io/k8s/util/v1/intstr.go");
  // The declarations with "=" are aliases, so callers can pass and compare plain int and string
  // values without conversion. The signatures also fix the receivers: the As methods take the
  // value, while From and Merge take a pointer because they change it.
  for (std::string_view decl : {"type Int = int", "type String = string", "func (t IntOrString) AsInt() (Int, error)",
                                "func (t *IntOrString) FromInt(v Int) error", "func (t *IntOrString) MergeInt(v Int) error",
                                "func (t IntOrString) AsString() (String, error)",
                                "func (t *IntOrString) FromString(v String) error",
                                "func (t *IntOrString) MergeString(v String) error"}) {
    EXPECT_NE(intstr.find(decl), std::string::npos) << decl;
  }
  // Numbered method names must be gone after the renaming. The open parenthesis limits the search
  // to functions being declared or called.
  EXPECT_EQ(intstr.find("IntOrString0("), std::string::npos);
  EXPECT_EQ(intstr.find("IntOrString1("), std::string::npos);
  ExpectGolden("testdata/golden/openapi/apps.go", apps);
  ExpectGolden("testdata/golden/openapi/core.go", Read(**tree, "models/io/k8s/core/v1/core.go"));
  ExpectGolden("testdata/golden/openapi/intstr.go", intstr);
  ExpectGolden("testdata/golden/openapi/meta.go", meta);
}

TEST(GoGeneratorTest, Inputs) {
  struct Case {
    std::string label;
    bool openapi;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want;  // files below models other than go.mod and go.sum; empty: no tree
    std::string error;
  };
  // Used for an accepted file and for "crd.YAML", so those cases differ in the file name alone:
  // the YAML extension is matched by case, unlike ".json" in the OpenAPI cases.
  std::string two_versions = CRD("Thing", {"v1alpha1", "v1beta1"});
  // The core group appears in both spellings, as an empty string for Pod and as "core" for Other.
  // Neither may produce a file of its own; the expected tree holds just the shared core package.
  const std::string gvk_doc = R"({"components": {"schemas": {
      "io.k8s.api.core.v1.Pod": {"type": "object", "x-kubernetes-group-version-kind": [{"group": "", "version": "v1", "kind": "Pod"}]},
      "io.k8s.api.core.v1.Other": {"type": "object", "x-kubernetes-group-version-kind": [{"group": "core", "version": "v1", "kind": "Other"}]}}}})";
  // The documents made here differ only in the name of one property, so they compete for the same
  // output file and the property tells which one was kept. The entry's group "example.org" and
  // version "v1" give org/example/v1/example.go.
  auto group_doc = [](std::string_view field) {
    return fmt::format(R"({{"components": {{"schemas": {{"org.example.v1.Widget": {{"type": "object",
        "properties": {{"{}": {{"type": "string"}}}},
        "x-kubernetes-group-version-kind": [{{"group": "example.org", "version": "v1", "kind": "Widget"}}]}}}}}}}})",
                       field);
  };
  // Three outcomes are encoded: a non-empty error means the generation fails with exactly that
  // message; an empty error with an empty file list means success with a null tree; otherwise the
  // listed files are expected, in sorted order.
  const std::vector<Case> cases = {
      {"no YAML files", false, {{"a.txt", "x"}}, {}, ""},
      {"YAML files of other kinds", false, {{"a.yaml", "kind: ConfigMap\napiVersion: v1\n"}}, {}, ""},
      {"crd.YAML is not read", false, {{"crd.YAML", two_versions}}, {}, ""},
      {"two versions give two packages",
       false,
       {{"deep/er/crd.yml", two_versions}},
       {"io/k8s/meta/v1/meta.go", "org/example/v1alpha1/thing.go", "org/example/v1beta1/thing.go"},
       ""},
      {"a version that is no package name",
       false,
       {{"crd.yaml", CRD("Thing", {"v1-alpha"})}},
       {},
       "failed to fix missing imports: parsing failed: invalid package name \"v1-alpha\""},
      {"a kind that would leave its folder",
       false,
       {{"crd.yaml", CRD("../../Evil", {"v1"})}},
       {},
       "failed to create go schema file: invalid path element \"..\""},
      {"a YAML file that does not parse", false, {{"bad.yaml", "a: [b"}}, {}, "failed to parse file \"bad.yaml\": yaml: line 1: did not find expected ',' or ']'"},
      {"OpenAPI documents without component schemas",
       true,
       {{"a.json", R"({"components": {"schemas": {}}})"}, {"b.json", "not json"}, {"c.json", "[1]"}},
       {},
       ""},
      {"api.JSON is read, only shared packages for core-group kinds",
       true,
       {{"api.JSON", gvk_doc}},
       {"io/k8s/core/v1/core.go"},
       ""},
      {"two documents of one group and version: the later wins",
       true,
       {{"a.json", group_doc("first")}, {"b.json", group_doc("second")}},
       {"org/example/v1/example.go"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto gen = NewGoGenerator();
    auto in = Tree(c.files);
    auto tree = c.openapi ? gen->GenerateFromOpenAPI(ctx::Background(), in, kRunner)
                          : gen->GenerateFromCRD(ctx::Background(), in, kRunner);
    // Error cases end here, since a failed Result has no tree to look at.
    if (!c.error.empty()) {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(tree) << tree.error().Message();
    if (c.want.empty()) {
      EXPECT_FALSE(*tree);
      continue;
    }
    ASSERT_TRUE(*tree);
    std::vector<std::string> got;
    for (const auto& f : Files(**tree)) {
      std::string p = fs::Clean(f);
      // The prefix "models/" has 7 characters, so substr(7) leaves the path as the cases write it.
      // The two module files come with every tree and are left out to keep the table short.
      if (p != "models/go.mod" && p != "models/go.sum") got.push_back(p.substr(7));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  // The file list above cannot show which of two documents won, as both give the same path. This
  // second generation looks at the content: only the property of b.json, the later one, may
  // remain.
  auto tree = NewGoGenerator()->GenerateFromOpenAPI(
      ctx::Background(), Tree({{"a.json", group_doc("first")}, {"b.json", group_doc("second")}}), kRunner);
  ASSERT_TRUE(tree && *tree);
  std::string text = Read(**tree, "models/org/example/v1/example.go");
  EXPECT_NE(text.find("json:\"second,omitempty\""), std::string::npos);
  EXPECT_EQ(text.find("json:\"first,omitempty\""), std::string::npos);
}

// Four threads share a single generator object, so this would show state kept in it between or
// during calls. The expected text comes from a run made before the threads start.
TEST(GoGeneratorTest, ParallelGenerationsAgree) {
  auto gen = NewGoGenerator();
  auto once = [&] {
    auto tree = gen->GenerateFromCRD(ctx::Background(), schematest::FixtureTree(), kRunner);
    EXPECT_TRUE(tree && *tree);
    // ASSERT macros need a function returning void, so the lambda uses EXPECT and returns an empty
    // string when there is no tree to read.
    return tree && *tree ? Read(**tree, "models/org/example/storage/v1beta2/bucket.go") : "";
  };
  std::string want = once();
  std::vector<std::future<std::string>> runs;
  // The explicit async policy forces a thread per call. With the default policy the calls could be
  // deferred and run one after another inside get().
  for (int i = 0; i < 4; i++) runs.push_back(std::async(std::launch::async, once));
  for (auto& r : runs) EXPECT_EQ(r.get(), want);
}

// The contents of every file of a tree, by path.
std::map<std::string, std::string> Contents(fs::Fs& tree) {
  // Keyed by cleaned path in an ordered map, so comparing two results covers file names and
  // contents at once and does not depend on the walk order.
  std::map<std::string, std::string> out;
  for (const auto& f : Files(tree)) out[fs::Clean(f)] = Read(tree, f);
  return out;
}

// Files are generated on several threads and written in order: the tree is
// the one a single thread makes, run after run, and a later file at the
// same path still replaces an earlier one.
TEST(GoGeneratorTest, TreesDoNotDependOnThreads) {
  std::vector<std::pair<std::string, std::string>> files;
  // 24 kinds in 3 versions make 72 files to generate, enough work to be spread over several
  // threads. The two-digit names sort in the order of their numbers.
  for (int i = 0; i < 24; i++) {
    files.emplace_back(fmt::format("crds/thing{:02}.yaml", i),
                       CRD(fmt::format("Thing{}", i), {"v1alpha1", "v1beta1", "v1"}));
  }
  std::string dup = CRD("Dup", {"v1"});
  files.emplace_back("crds/dup1.yaml", dup);
  // Both Dup files share group, kind and version and so write to the same path. The copy differs
  // in its property, "last:" for "size:", each 5 characters long; the text has a single version,
  // so replacing the first occurrence is enough.
  dup.replace(dup.find("size:"), 5, "last:");
  files.emplace_back("crds/dup2.yaml", dup);
  files.emplace_back("xrd/network.yaml", schematest::Fixture("xrd/xnetworks.platform.example.org.yaml"));
  auto in = Tree(files);

  auto collected = openapi::CollectOpenAPIs(*in);
  ASSERT_TRUE(collected) << collected.error().Message();
  // One worker gives the reference tree. The collected list is passed by value from an lvalue, so
  // it is copied here.
  auto one = GenerateFromCollected(*collected, 1);
  ASSERT_TRUE(one) << one.error().Message();
  std::map<std::string, std::string> want = Contents(**one);
  // go.mod, go.sum, meta, 3 versions of 24 kinds, Dup, XNetwork and Network.
  EXPECT_EQ(want.size(), 2 + 1 + 3 * 24 + 1 + 2);
  // Indexing a map inserts an empty entry when the key is missing, so this has to stay after the
  // size check. With a missing file, the search for "last" would then fail on the empty text.
  std::string dup_file = want["models/org/example/v1/dup.go"];
  EXPECT_NE(dup_file.find("json:\"last,omitempty\""), std::string::npos);
  EXPECT_EQ(dup_file.find("json:\"size,omitempty\""), std::string::npos);

  // These runs go through the public entry point, which collects again and uses its default number
  // of workers. Several runs give different thread timings a chance to show.
  for (int run = 0; run < 3; run++) {
    auto tree = NewGoGenerator()->GenerateFromCRD(ctx::Background(), in, kRunner);
    ASSERT_TRUE(tree) << tree.error().Message();
    ASSERT_TRUE(*tree);
    EXPECT_EQ(Contents(**tree), want) << "run " << run;
  }
}

// The error of a generation is that of the first file that fails in the
// order of the input, whichever thread gets there first.
TEST(GoGeneratorTest, TheFirstFailureInInputOrderIsReported) {
  // The two inputs fail at different stages: the bad version while the source is generated, the
  // bad kind only when the file is written. When the bad kind comes first, its later-stage error
  // must still win over the generation error of the last file.
  const std::string bad_package = CRD("Thing", {"v1-alpha"});
  const std::string bad_path = CRD("../../Evil", {"v1"});
  const std::string package_error = "failed to fix missing imports: parsing failed: invalid package name \"v1-alpha\"";
  const std::string path_error = "failed to create go schema file: invalid path element \"..\"";
  struct Case {
    std::string first, last, want;
  };
  // Both orders are tried, so a generator that favoured one kind of error, or one stage, would
  // fail in one of the two.
  for (const auto& c : {Case{bad_package, bad_path, package_error}, Case{bad_path, bad_package, path_error}}) {
    // By name, a.yaml and z.yaml enclose m00.yaml to m15.yaml. The sixteen good files between them
    // give the threads other work, so the last file's failure may turn up before the first one's.
    std::vector<std::pair<std::string, std::string>> files = {{"a.yaml", c.first}, {"z.yaml", c.last}};
    for (int i = 0; i < 16; i++) files.emplace_back(fmt::format("m{:02}.yaml", i), CRD(fmt::format("Ok{}", i), {"v1"}));
    auto in = Tree(files);
    for (int run = 0; run < 3; run++) {
      auto tree = NewGoGenerator()->GenerateFromCRD(ctx::Background(), in, kRunner);
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().Message(), c.want);
    }
  }
}

// The round trip of fixture objects through the generated types, as a Go
// test placed beside the models.
constexpr std::string_view kRoundTripCRD = R"(package v1alpha1

import (
	"encoding/json"
	"reflect"
	"testing"
)

func TestRoundTrip(t *testing.T) {
	in := []byte(`{"apiVersion":"platform.example.org/v1alpha1","kind":"XNetwork",` +
		`"metadata":{"name":"n","labels":{"a":"b"},"creationTimestamp":"2024-05-01T10:00:00Z"},` +
		`"spec":{"parameters":{"region":"eu-west-1","cidrBlock":"10.0.0.0/16","subnets":3},` +
		`"writeConnectionSecretToRef":{"name":"n-conn","namespace":"crossplane-system"}},` +
		`"status":{"networkId":"net-1"}}`)
	var x XNetwork
	if err := json.Unmarshal(in, &x); err != nil {
		t.Fatal(err)
	}
	if *x.Spec.Parameters.Region != "eu-west-1" || *x.Spec.Parameters.Subnets != 3 {
		t.Fatalf("fields not read: %+v", x.Spec.Parameters)
	}
	if *x.Kind != XNetworkKindXNetwork {
		t.Fatalf("kind %q", *x.Kind)
	}
	sameAfterRoundTrip(t, in, &x)

	claim := []byte(`{"apiVersion":"platform.example.org/v1alpha1","kind":"Network",` +
		`"metadata":{"name":"n","namespace":"team-a"},` +
		`"spec":{"parameters":{"region":"eu-west-1"},"writeConnectionSecretToRef":{"name":"n-conn"}}}`)
	var c Network
	if err := json.Unmarshal(claim, &c); err != nil {
		t.Fatal(err)
	}
	sameAfterRoundTrip(t, claim, &c)
}

func sameAfterRoundTrip(t *testing.T, in []byte, v interface{}) {
	t.Helper()
	out, err := json.Marshal(v)
	if err != nil {
		t.Fatal(err)
	}
	var a, b interface{}
	if err := json.Unmarshal(in, &a); err != nil {
		t.Fatal(err)
	}
	if err := json.Unmarshal(out, &b); err != nil {
		t.Fatal(err)
	}
	if !reflect.DeepEqual(a, b) {
		t.Fatalf("round trip changed the object:\n%s\n%s", in, out)
	}
}
)";

// Exercises what the apps document adds to the CRD case: maxSurge is the number 1 and
// maxUnavailable the string "25%", both of one int-or-string type, and the limits mix "500m" with
// the number 1024. The final comparison is between decoded values, so key order does not matter,
// but a number turned into a string or an extra null field would be noticed. Being in package v1
// itself, the test names the model types without a qualifier.
constexpr std::string_view kRoundTripApps = R"(package v1

import (
	"encoding/json"
	"reflect"
	"testing"

	intstrv1 "dev.morvane.io/models/io/k8s/util/v1"
)

func TestRoundTrip(t *testing.T) {
	in := []byte(`{"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web"},` +
		`"spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},` +
		`"strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":1,"maxUnavailable":"25%"}},` +
		`"template":{"spec":{"containers":[{"name":"web","image":"nginx","ports":[{"containerPort":80}],` +
		`"resources":{"limits":{"cpu":"500m","memory":1024}}}]}}}}`)
	var d Deployment
	if err := json.Unmarshal(in, &d); err != nil {
		t.Fatal(err)
	}
	surge, err := d.Spec.Strategy.RollingUpdate.MaxSurge.AsInt()
	if err != nil || surge != 1 {
		t.Fatalf("maxSurge %v %v", surge, err)
	}
	unavailable, err := d.Spec.Strategy.RollingUpdate.MaxUnavailable.AsString()
	if err != nil || unavailable != "25%" {
		t.Fatalf("maxUnavailable %v %v", unavailable, err)
	}
	var half intstrv1.IntOrString
	if err := half.FromString("50%"); err != nil {
		t.Fatal(err)
	}
	if b, err := json.Marshal(half); err != nil || string(b) != `"50%"` {
		t.Fatalf("FromString %s %v", b, err)
	}
	if *d.Spec.Strategy.Type != DeploymentStrategyTypeRollingUpdate {
		t.Fatalf("strategy %q", *d.Spec.Strategy.Type)
	}
	out, err := json.Marshal(&d)
	if err != nil {
		t.Fatal(err)
	}
	var a, b interface{}
	if err := json.Unmarshal(in, &a); err != nil {
		t.Fatal(err)
	}
	if err := json.Unmarshal(out, &b); err != nil {
		t.Fatal(err)
	}
	if !reflect.DeepEqual(a, b) {
		t.Fatalf("round trip changed the object:\n%s\n%s", in, out)
	}
}
)";

// Goes from cheap to costly checks: canonical form, then vet over the whole module, then a test of
// one package. The order also keeps the added test file out of the first two, which look at the
// generated sources.
TEST(GoGeneratorTest, GeneratedModulesAreCanonicalCompileAndRoundTrip) {
  QO_REQUIRE_PEER(go, "go");
  QO_REQUIRE_PEER(gofmt, "gofmt");
  struct Case {
    std::string label;
    bool openapi;
    std::string test_dir;  // below models
    std::string_view test;
  };
  // The test folder must match the package clause inside the Go text, v1alpha1 or v1, because a Go
  // folder holds a single package.
  const std::vector<Case> cases = {
      {"CRDs and XRDs", false, "org/example/platform/v1alpha1", kRoundTripCRD},
      {"an apps/v1 OpenAPI document", true, "io/k8s/apps/v1", kRoundTripApps},
  };
  // One scratch folder serves both cases; the "crd" and "openapi" subfolders keep their modules
  // apart.
  peer::TempDir scratch("qo-gomodels");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto gen = NewGoGenerator();
    auto tree = c.openapi ? gen->GenerateFromOpenAPI(ctx::Background(), AppsTree(), kRunner)
                          : gen->GenerateFromCRD(ctx::Background(), schematest::FixtureTree(), kRunner);
    ASSERT_TRUE(tree) << tree.error().Message();
    ASSERT_TRUE(*tree);
    std::string root = scratch.Path(c.openapi ? "openapi" : "crd");
    gotest::WriteTree(**tree, root);
    std::string models = root + "/models";

    // gofmt lists the files whose formatting it would change, so an empty list means that all are
    // in canonical form. The listing comes before anything else touches the module.
    auto listed = gotest::GofmtList(gofmt, models);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(*listed, "") << "not in gofmt's form";

    // Done before the first go command and after the gofmt listing, so that the listing sees the
    // tree just as it was generated.
    gotest::ReplaceRuntimeModules(models, scratch.str());
    auto vet = gotest::Go(go, models, scratch.str(), {"vet", "./..."});
    EXPECT_TRUE(vet) << vet.error().Message();

    // The name must end in "_test.go" for the go tool to treat it as a test. The path is relative
    // to the scratch folder and leads into the module written under root.
    scratch.Put((c.openapi ? "openapi/models/" : "crd/models/") + c.test_dir + "/roundtrip_test.go", c.test);
    auto test = gotest::Go(go, models, scratch.str(), {"test", "./" + c.test_dir + "/"});
    EXPECT_TRUE(test) << test.error().Message();
  }
  // Go marks its module cache read-only; give the folder back to the test.
  std::filesystem::path cache = scratch / "gomodcache";
  // The folder may not exist, for instance when no module was downloaded, and the iterator would
  // throw on a missing path.
  if (std::filesystem::exists(cache)) {
    for (auto& e : std::filesystem::recursive_directory_iterator(cache)) {
      // Files in a read-only folder cannot be deleted, so the owner's rights are added to every
      // entry below the cache. The add option leaves the other permission bits as they are.
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    }
  }
}

}  // namespace
}  // namespace qo::schemas::golang
