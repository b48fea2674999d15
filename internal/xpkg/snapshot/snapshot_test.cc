/*
 * Each test writes a small package folder to a temporary directory, builds a snapshot of it
 * through a factory with a fake dependency manager, and compares the diagnostics with exact
 * ranges, severities and messages. The test and the factory share the fake, so a test that needs
 * packages puts them in after making its fixture and before calling NewSnapshot. Tests of edits go
 * through UpdateContent, then ReParseFile, then Validate. The columns expected are counted by hand
 * from the YAML texts, so a change of spacing in a text moves them.
 */
#include "internal/xpkg/snapshot/snapshot.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/xpkg/snapshot/builders.h"
#include "internal/xpkg/snapshot/content.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/projecttest/projecttest.h"

namespace qo::lsp {
// GoogleTest finds these printers by argument-dependent lookup, so they have to stand in the
// namespace of the types they print.
void PrintTo(const Range& r, std::ostream* os) { *os << r.Format(); }
// A missing severity prints as 0. The source is not printed, so two diagnostics that differ only
// there look the same in a failure.
void PrintTo(const Diagnostic& d, std::ostream* os) {
  *os << "\n  " << d.range.Format() << " sev=" << d.severity.value_or(0) << " " << d.message;
}
}  // namespace qo::lsp

namespace qo::xpkg::snapshot {
namespace {

// A dependency manager over packages given by the test.
class FakeDeps final : public DepManager {
 public:
  // Both maps are keyed by the package name as the metadata file writes it, registry host
  // included.
  std::map<std::string, ParsedPackage> packages;
  std::map<std::string, std::vector<std::string>> versions;
  // The version constraint is not applied here: the caller gets the whole list and has to match
  // it. An unknown package gives an empty list, not an error.
  Result<std::vector<std::string>> Versions(const ctx::Ctx&, const Dependency& dep) const override {
    auto it = versions.find(dep.package);
    return it == versions.end() ? std::vector<std::string>{} : it->second;
  }
  // Packages the map lacks are left out without an error, as for a dependency that is not in the
  // cache. A dependency listed twice gives one entry, since emplace keeps the first.
  Result<std::map<std::string, ParsedPackage>> View(const ctx::Ctx&, const std::vector<Dependency>& deps) const override {
    std::map<std::string, ParsedPackage> out;
    for (const Dependency& d : deps) {
      if (auto it = packages.find(d.package); it != packages.end()) out.emplace(*it);
    }
    return out;
  }
  // The fake keeps no hold on the channel it returns, so it never sends an event on it.
  dep::cache::EventChannelPtr Watch() const override { return std::make_shared<dep::cache::EventChannel>(); }
};

// The schema has one required string, one integer and one list of strings, so an object can break
// each rule apart from the others. Tests also rewrite pieces of this text by exact match; if the
// spacing changes, find() returns npos and replace() throws.
constexpr std::string_view kCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: buckets.example.org}
spec:
  group: example.org
  names: {kind: Bucket, plural: buckets}
  scope: Cluster
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            required: [region]
            properties:
              region: {type: string}
              size: {type: integer}
              labels: {type: array, items: {type: string}}
)";

// One definition gives two kinds, the composite XNet and its claim Net, and both take `cidr` as a
// string.
const std::string kXRD = projecttest::XRD({.group = "example.org",
                                           .kind = "XNet",
                                           .version = "v1alpha1",
                                           .spec_properties = "cidr: {type: string}\n",
                                           .claim_kind = "Net",
                                           .api_version = "apiextensions.crossplane.io/v1"});

// Lines: 0 apiVersion, 1 kind, 2 metadata, 3 spec, 4 region, 5 size, 6 labels...
constexpr std::string_view kObjects = R"(apiVersion: example.org/v1
kind: Bucket
metadata: {name: b}
spec:
  region: eu
  size: "big"
  labels: [ok, 7]
---
apiVersion: example.org/v1
kind: Bucket
metadata: {name: noregion}
spec:
  size: 3
---
apiVersion: example.org/v9
kind: Thing
metadata: {name: t}
---
apiVersion: example.org/v1alpha1
kind: Net
metadata: {name: net, namespace: default}
spec:
  cidr: 10
  compositionUpdatePolicy: Automatic
---
apiVersion: example.org/v1alpha1
kind: XNet
metadata: {name: x}
spec:
  cidr: "a😀é"
  compositionUpdatePolicy: Automatic
  bogus: {deep: [1]}
)";

// Members are built in this order and destroyed in reverse, so the directory exists before the
// factory is made from it and outlives the fixture's hold on the factory.
struct Fixture {
  peer::TempDir dir{"qo-snapshot"};
  std::shared_ptr<FakeDeps> deps = std::make_shared<FakeDeps>();
  std::shared_ptr<Factory> factory;

  // `files` maps a path relative to the folder to its text. All of them are on disk before the
  // factory is given the folder.
  explicit Fixture(const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) dir.Put(name, text);
    auto f = Factory::New(dir.str(), {WithDepManager(deps)});
    // A fatal ASSERT cannot be used in a constructor, because it returns a value.
    EXPECT_TRUE(f) << f.error().Message();
    factory = *f;
  }
  span::URI URI(std::string_view rel) const { return span::URIFromPath(dir.Path(rel)); }
};

// Builds a diagnostic that starts and ends on one line. Lines and columns count from zero and `c2`
// is one past the end: the 7 in `  labels: [ok, 7]` is 15 to 16. Severity 1 is an error and 2 a
// warning in the language server protocol.
lsp::Diagnostic D(int64_t line, int64_t c1, int64_t c2, std::optional<int> severity, std::string message) {
  return lsp::Diagnostic{
      .range = {{line, c1}, {line, c2}}, .severity = severity, .source = "xpls", .message = std::move(message)};
}

// One file holds five objects: two of a CRD's kind, one of a kind without a definition, a claim
// and a composite. This shows that lines are counted from the start of the file and not from each
// "---".
TEST(SnapshotValidate, PlacesEveryProblemOnItsValue) {
  Fixture fx({{"crd.yaml", std::string(kCRD)}, {"xrd.yaml", std::string(kXRD)}, {"objects.yaml", std::string(kObjects)}});
  auto snap = fx.factory->NewSnapshot(ctx::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  auto ds = (*snap)->Validate(ctx::Background(), fx.URI("objects.yaml"));
  ASSERT_TRUE(ds) << ds.error().Message();
  const std::string bucket = " (example.org/v1, Kind=Bucket)";
  // The last object of the file adds nothing here: its `cidr` is a string, and the unknown field
  // `bogus` is not reported.
  std::vector<lsp::Diagnostic> want = {
      // A double-quoted value's range covers its quotes.
      // Properties are checked in name order.
      D(6, 15, 16, 1, "spec.labels[1] in body must be of type string: \"integer\"" + bucket),
      D(5, 8, 13, 1, "spec.size in body must be of type integer: \"string\"" + bucket),
      // A missing property is shown on its parent's first key.
      D(12, 2, 6, 1, "spec.region in body is required" + bucket),
      D(14, 12, 26, 2, "no definition found for resource (example.org/v9, Kind=Thing)"),
      D(22, 8, 10, 1, "spec.cidr in body must be of type string: \"integer\" (example.org/v1alpha1, Kind=Net)"),
  };
  // Comparing vectors checks the order too, so the order in which problems are found is part of
  // what is tested.
  EXPECT_EQ(*ds, want);
  // A path outside the snapshot is an error, not an empty list of problems.
  EXPECT_THAT((*snap)->Validate(ctx::Background(), fx.URI("missing.yaml")), HasErrorMessage("invalid path supplied"));
}

// Ranges count UTF-16 units: "😀" is two, "é" one.
TEST(SnapshotValidate, RangesCountUTF16Units) {
  Fixture fx({{"xrd.yaml", std::string(kXRD)},
              {"x.yaml", "apiVersion: example.org/v1alpha1\nkind: XNet\nmetadata: {name: x}\nspec: {cidr: 5}\n"}});
  auto snap = fx.factory->NewSnapshot(ctx::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  // An empty range inserts without removing anything. The 5 stood at column 13 and the inserted
  // text is 10 UTF-16 units long, which puts it at 23. Counting bytes would give 26 and counting
  // code points 22.
  ASSERT_TRUE((*snap)->UpdateContent(ctx::Background(), fx.URI("x.yaml"),
                                     {{lsp::Range{{3, 7}, {3, 7}}, "x: \"\xC3\xA9\xF0\x9F\x98\x80\", "}}));
  // UpdateContent takes a URI, but ReParseFile takes the file's path.
  ASSERT_TRUE((*snap)->ReParseFile(ctx::Background(), fx.dir.Path("x.yaml")));
  EXPECT_EQ(fx.dir.Get("x.yaml").find("x: "), std::string::npos) << "edits stay in the snapshot";
  auto ds = (*snap)->Validate(ctx::Background(), fx.URI("x.yaml"));
  ASSERT_TRUE(ds);
  // The inserted `x` is an unknown field and gives no problem, so the wrong `cidr` is the only
  // one.
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_EQ((*ds)[0].range, (lsp::Range{{3, 23}, {3, 24}}));
}

TEST(SnapshotEdit, AFixClearsAndRenamedObjectsAreDropped) {
  Fixture fx({{"crd.yaml", std::string(kCRD)},
              {"b.yaml", "apiVersion: example.org/v1\nkind: Bucket\nmetadata: {name: b}\nspec: {region: eu, size: x}\n"}});
  auto snap = fx.factory->NewSnapshot(ctx::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  span::URI uri = fx.URI("b.yaml");
  // The size is the string "x" where the CRD wants an integer. This first check makes sure there
  // is a problem for the edit to clear.
  ASSERT_EQ((*snap)->Validate(ctx::Background(), uri)->size(), 1u);
  // Fix the size and rename the object in one notification.
  ASSERT_TRUE((*snap)->UpdateContent(ctx::Background(), uri,
                                     {{lsp::Range{{3, 25}, {3, 26}}, "3"}, {lsp::Range{{2, 17}, {2, 18}}, "c"}}));
  ASSERT_TRUE((*snap)->ReParseFile(ctx::Background(), fx.dir.Path("b.yaml")));
  EXPECT_EQ((*snap)->Validate(ctx::Background(), uri)->size(), 0u);
  // Nodes are keyed by the identity of the object. If parsing again only added nodes, the old name
  // "b" would still be here beside "c" and the count would be 2.
  const auto& d = (*snap)->WorkspaceView().FileDetails().at(uri);
  ASSERT_EQ(d.Nodes.size(), 1u);
  EXPECT_EQ(d.Nodes.begin()->first.name, "c");

  // Only a file the snapshot already holds can be edited; an edit does not create one.
  EXPECT_THAT((*snap)->UpdateContent(ctx::Background(), fx.URI("none.yaml"), {{lsp::Range{}, "x"}}),
              HasErrorMessage("could not find corresponding file body for " + fx.dir.Path("none.yaml")));
  // In the protocol a change without a range replaces the whole document. UpdateContent refuses
  // such a change.
  EXPECT_THAT((*snap)->UpdateContent(ctx::Background(), uri, {{std::nullopt, "x"}}),
              HasErrorMessage("invalid range supplied"));
}

// Both files hold an object with the same kind and name. A table keyed by identity alone would
// keep one of them and lose the other's problem.
TEST(SnapshotValidate, TwoFilesWithOneIdentityAreBothReported) {
  const std::string obj = "apiVersion: example.org/v1\nkind: Bucket\nmetadata: {name: same}\nspec: {region: 1}\n";
  // The extra comment line moves the object in b.yaml down by one, so the line of each range tells
  // which file it was worked out from: 3 for a.yaml, 4 for b.yaml.
  Fixture fx({{"crd.yaml", std::string(kCRD)}, {"a.yaml", obj}, {"b.yaml", "# b\n" + obj}});
  auto snap = fx.factory->NewSnapshot(ctx::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  auto all = (*snap)->ValidateAllFiles(ctx::Background());
  // These checks are fatal because the first element is read below.
  ASSERT_EQ(all[fx.URI("a.yaml")].size(), 1u);
  ASSERT_EQ(all[fx.URI("b.yaml")].size(), 1u);
  EXPECT_EQ(all[fx.URI("a.yaml")][0].range.start.line, 3);
  EXPECT_EQ(all[fx.URI("b.yaml")][0].range.start.line, 4);
  // operator[] adds an empty entry for a missing key, so this holds whether or not the result
  // lists the file.
  EXPECT_EQ(all[fx.URI("crd.yaml")].size(), 0u);
}

// A definition in the folder replaces the dependency's of the same kind;
// the dependency's other kinds stay.
TEST(SnapshotLoad, FolderDefinitionsWinOverDependencies) {
  Fixture fx({{"crossplane.yaml",
               "apiVersion: meta.pkg.crossplane.io/v1\nkind: Configuration\nmetadata: {name: c}\nspec:\n  dependsOn:\n"
               "  - provider: xpkg.example.io/acme/provider-b\n    version: '>=v1.0.0'\n"},
              {"crd.yaml", std::string(kCRD)},
              {"o.yaml",
               "apiVersion: example.org/v1\nkind: Bucket\nmetadata: {name: b}\nspec: {region: eu, size: 1}\n---\n"
               "apiVersion: example.org/v1\nkind: Other\nmetadata: {name: o}\nspec: {count: x}\n"}});
  // The package's Bucket wants size a string; its Other wants count an integer.
  std::string dep_crd(kCRD);
  // The count given to replace() has to equal the length of the text searched for, here 21, or
  // characters around it are lost or left over. The spaces at the end keep the new text equally
  // long.
  dep_crd.replace(dep_crd.find("size: {type: integer}"), 21, "size: {type: string} ");
  auto bucket = yaml::YAMLToJSON(dep_crd);
  std::string other_crd(kCRD);
  other_crd.replace(other_crd.find("kind: Bucket, plural: buckets"), 29, "kind: Other, plural: others  ");
  other_crd.replace(other_crd.find("required: [region]"), 18, "required: []      ");
  other_crd.replace(other_crd.find("region: {type: string}"), 22, "count: {type: integer}");
  auto other = yaml::YAMLToJSON(other_crd);
  ASSERT_TRUE(bucket && other);
  ParsedPackage pkg;
  pkg.DepName = "xpkg.example.io/acme/provider-b";
  pkg.Kind = "Provider";
  // The package carries both definitions, so its Bucket competes with the folder's while its Other
  // has no rival.
  pkg.Objs = {Object(*KindOf(*bucket), *bucket), Object(*KindOf(*other), *other)};
  // NewSnapshot reads the dependencies, so the package has to be in the fake before that call.
  fx.deps->packages[pkg.DepName] = pkg;
  auto snap = fx.factory->NewSnapshot(ctx::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_NE((*snap)->Package("xpkg.example.io/acme/provider-b"), nullptr);
  auto ds = (*snap)->Validate(ctx::Background(), fx.URI("o.yaml"));
  ASSERT_TRUE(ds);
  // A size of 1 fits the folder's Bucket. Had the package's Bucket won, a second problem would ask
  // for a string. The problem on `count` shows that the package's Other is still in use.
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_EQ((*ds)[0].message, "spec.count in body must be of type integer: \"string\" (example.org/v1, Kind=Other)");
}

// A schema that breaks the rules does not make NewSnapshot fail. Its kind is left without a
// validator and the problem is shown when the XRD's own file is validated.
TEST(XRDCheck, BadSchemasAreShownOnTheXRDAndGiveNoValidators) {
  std::string bad(kXRD);
  // The property keeps a schema but loses its type, which is required of every property.
  bad.replace(bad.find("cidr: {type: string}"), 20, "cidr: {description: x}");
  Fixture fx({{"xrd.yaml", bad}});
  auto snap = fx.factory->NewSnapshot(ctx::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ((*snap)->Validator(GVK{"example.org", "v1alpha1", "XNet"}), nullptr);
  auto ds = (*snap)->Validate(ctx::Background(), fx.URI("xrd.yaml"));
  ASSERT_TRUE(ds);
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_EQ((*ds)[0].message,
            "spec.versions[0].schema.openAPIV3Schema.properties.spec.properties.cidr.type Required value: must not be "
            "empty for specified object fields");
  EXPECT_EQ((*ds)[0].severity, 1);
  // On the line of the property whose schema is wrong.
  EXPECT_EQ((*ds)[0].range.start.line, std::count(bad.begin(), bad.begin() + bad.find("cidr:"), '\n'));
}

TEST(XRDCheck, CleanFieldPath) {
  // The single-version prefix `spec.validation` becomes that of the first version, and property
  // names in brackets become dotted parts.
  EXPECT_EQ(CleanFieldPath("spec.validation.openAPIV3Schema.properties[spec].properties[a].items"),
            "spec.versions[0].schema.openAPIV3Schema.properties.spec.properties.a.items");
  // A number in brackets is a list index and stays as it is; empty brackets leave only a dot.
  EXPECT_EQ(CleanFieldPath("spec.versions[2].x[]"), "spec.versions[2].x.");
  // The path is cut at `$ref`, and what follows it is dropped.
  EXPECT_EQ(CleanFieldPath("spec.properties[a].$ref.b"), "spec.properties.a");
}

}  // namespace
}  // namespace qo::xpkg::snapshot

namespace qo::xpkg::snapshot {
namespace {

// Each text has to be one YAML document with a kind, since both results are dereferenced. With no
// objects, the package is known but defines nothing.
ParsedPackage Pkg(std::string name, std::string kind, std::vector<std::string_view> objects = {}) {
  ParsedPackage p;
  p.DepName = std::move(name);
  p.Kind = std::move(kind);
  for (std::string_view text : objects) {
    auto v = yaml::YAMLToJSON(text);
    EXPECT_TRUE(v);
    p.Objs.emplace_back(*KindOf(*v), *v);
  }
  return p;
}

// Gives a function an input kind of its own, with a string field that a step can get wrong.
constexpr std::string_view kInputCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: inputs.kcl.fn.example.org}
spec:
  group: kcl.fn.example.org
  names: {kind: KCLInput, plural: inputs}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              source: {type: string}
)";

// A step names its function by the package path without the registry host and with "-" for "/":
// xpkg.morvane.io/acme/function-kcl is acme-function-kcl. Each step after the first has one fault
// of its own, while the first has a proper reference and a wrong value inside its input.
TEST(CompositionValidate, StepsNameDependenciesAndTakeTheirInputs) {
  Fixture fx({{"crossplane.yaml",
               "apiVersion: meta.pkg.crossplane.io/v1\nkind: Configuration\nmetadata: {name: c}\nspec:\n  dependsOn:\n"
               "  - function: xpkg.morvane.io/acme/function-kcl\n    version: '>=v0.1.0'\n"
               "  - function: xpkg.morvane.io/acme/function-bare\n    version: '>=v0.1.0'\n"},
              {"composition.yaml", R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata: {name: c}
spec:
  compositeTypeRef: {apiVersion: example.org/v1alpha1, kind: XNet}
  mode: Pipeline
  pipeline:
  - step: ok
    functionRef: {name: acme-function-kcl}
    input: {apiVersion: kcl.fn.example.org/v1, kind: KCLInput, spec: {source: 5}}
  - step: missing
    functionRef: {name: acme-function-nope}
  - step: badkind
    functionRef: {name: acme-function-kcl}
    input: {apiVersion: other.example.org/v1, kind: Other}
  - step: noinput
    functionRef: {name: acme-function-bare}
    input: {apiVersion: x.example.org/v1, kind: X}
)"},
              {"other.yaml", R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata: {name: resources}
spec:
  mode: Resources
  pipeline: [{step: a, functionRef: {name: not-a-dependency}}]
)"}});
  fx.deps->packages["xpkg.morvane.io/acme/function-kcl"] =
      Pkg("xpkg.morvane.io/acme/function-kcl", "Function", {kInputCRD});
  // A package without objects has no input kinds, so any input given to it is reported.
  fx.deps->packages["xpkg.morvane.io/acme/function-bare"] = Pkg("xpkg.morvane.io/acme/function-bare", "Function");
  auto snap = fx.factory->NewSnapshot(ctx::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  auto ds = (*snap)->Validate(ctx::Background(), fx.URI("composition.yaml"));
  ASSERT_TRUE(ds) << ds.error().Message();
  std::vector<lsp::Diagnostic> want = {
      D(11, 24, 42, 2, "package does not depend on function \"acme-function-nope\""),
      D(9, 78, 79, 1, "spec.source in body must be of type string: \"integer\" (kcl.fn.example.org/v1, Kind=KCLInput)"),
      D(14, 24, 44, 2, "incorrect input type for step \"badkind\"; valid inputs: [kcl.fn.example.org/v1, Kind=KCLInput]"),
      D(17, 12, 22, 2, "function \"acme-function-bare\" does not take input"),
  };
  EXPECT_EQ(*ds, want);
  // Another mode than Pipeline is not checked.
  EXPECT_EQ((*snap)->Validate(ctx::Background(), fx.URI("other.yaml"))->size(), 0u);
}

// A project's own functions are named by its repository path, "_" and the
// folder's entry, as a DNS label.
TEST(CompositionValidate, ProjectFunctionsAreDependencies) {
  // The repository path org/proj with "_fn" added becomes org-projfn: the host is dropped, "/"
  // turns into "-" and "_" goes away. The composition sets no mode and its pipeline is checked all
  // the same.
  Fixture fx({{"upbound.yaml",
               "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata: {name: p}\n"
               "spec: {repository: xpkg.example.io/org/proj}\n"},
              {"functions/fn/main.k", "x = 1\n"},
              {"composition.yaml",
               "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata: {name: c}\nspec:\n"
               "  pipeline:\n  - {step: a, functionRef: {name: org-projfn}}\n  - {step: b, functionRef: {name: fn}}\n"}});
  auto snap = fx.factory->NewSnapshot(ctx::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  auto ds = (*snap)->Validate(ctx::Background(), fx.URI("composition.yaml"));
  ASSERT_TRUE(ds) << ds.error().Message();
  // Only step b is reported: the bare folder name is not enough to name the function.
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_EQ((*ds)[0].message, "package does not depend on function \"fn\"");
}

// Every metadata version that declares dependencies has them loaded from
// the cache, and their definitions validate the folder's objects.
TEST(SnapshotLoad, EveryMetadataVersionLoadsItsDependencies) {
  struct Case {
    std::string name, meta;
  } cases[] = {
      {"Configuration v1", "apiVersion: meta.pkg.crossplane.io/v1\nkind: Configuration\nmetadata: {name: c}\n"
                           "spec:\n  dependsOn:\n  - provider: xpkg.example.io/acme/provider-b\n    version: '>=v1.0.0'\n"},
      {"Configuration v1alpha1",
       "apiVersion: meta.pkg.crossplane.io/v1alpha1\nkind: Configuration\nmetadata: {name: c}\n"
       "spec:\n  dependsOn:\n  - provider: xpkg.example.io/acme/provider-b\n    version: '>=v1.0.0'\n"},
      {"Provider v1alpha1", "apiVersion: meta.pkg.crossplane.io/v1alpha1\nkind: Provider\nmetadata: {name: p}\n"
                            "spec:\n  dependsOn:\n  - provider: xpkg.example.io/acme/provider-b\n    version: '>=v1.0.0'\n"},
      {"Project v1alpha1", "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: Project\nmetadata: {name: p}\n"
                           "spec:\n  dependsOn:\n  - provider: xpkg.example.io/acme/provider-b\n    version: '>=v1.0.0'\n"},
  };
  // Each case gets its own folder and fake, so nothing loaded for one version can help the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx({{"crossplane.yaml", c.meta},
                {"o.yaml", "apiVersion: example.org/v1\nkind: Bucket\nmetadata: {name: b}\nspec: {size: 1}\n"}});
    fx.deps->packages["xpkg.example.io/acme/provider-b"] =
        Pkg("xpkg.example.io/acme/provider-b", "Provider", {kCRD});
    auto snap = fx.factory->NewSnapshot(ctx::Background());
    ASSERT_TRUE(snap) << snap.error().Message();
    EXPECT_NE((*snap)->Package("xpkg.example.io/acme/provider-b"), nullptr);
    auto ds = (*snap)->Validate(ctx::Background(), fx.URI("o.yaml"));
    ASSERT_TRUE(ds);
    ASSERT_EQ(ds->size(), 1u);
    EXPECT_EQ((*ds)[0].message, "spec.region in body is required (example.org/v1, Kind=Bucket)");
  }
}

// Of the five dependencies, three are wrong in different ways: the declared type, a package
// without any version, and a constraint that no version meets. The pinned digest matches, and the
// entry without a package name is passed over.
TEST(MetaValidate, DependenciesAreCheckedAgainstTheCache) {
  Fixture fx({{"crossplane.yaml", R"(apiVersion: meta.pkg.crossplane.io/v1
kind: Configuration
metadata: {name: c}
spec:
  dependsOn:
  - provider: xpkg.example.io/acme/cfg
    version: '>=v1.0.0'
  - provider: xpkg.example.io/acme/gone
    version: '>=v1.0.0'
  - provider: xpkg.example.io/acme/old
    version: '>=v2.0.0'
  - provider: xpkg.example.io/acme/pinned
    version: 'sha256:abc'
  - version: v1
)"},
              {"old/crossplane.yaml", "apiVersion: meta.pkg.crossplane.io/v1alpha1\nkind: Provider\nmetadata: {name: p}\n"}});
  fx.deps->packages["xpkg.example.io/acme/cfg"] = Pkg("xpkg.example.io/acme/cfg", "Configuration");
  fx.deps->versions["xpkg.example.io/acme/cfg"] = {"v1.0.0"};
  // An entry that is no semantic version must not break the matching of the others, and neither
  // 1.0.0 nor 1.5.0 meets >=v2.0.0. This package is only in `versions`, so there is no kind to
  // compare with the declared one.
  fx.deps->versions["xpkg.example.io/acme/old"] = {"v1.0.0", "v1.5.0", "not-semver"};
  fx.deps->versions["xpkg.example.io/acme/pinned"] = {"v1.0.0", "sha256:abc"};
  auto snap = fx.factory->NewSnapshot(ctx::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  auto meta = (*snap)->ValidateMeta(ctx::Background());
  ASSERT_TRUE(meta) << meta.error().Message();
  // The result pairs the metadata file with its problems. With two such files in the folder, the
  // one at the root is taken.
  EXPECT_EQ(meta->first, fx.URI("crossplane.yaml"));
  // These problems carry no severity. A wrong type or missing package is placed on the package
  // name, a missing version on the constraint with its quotes.
  std::vector<lsp::Diagnostic> want = {
      D(5, 14, 38, std::nullopt,
        "Incorrect package type. 'provider' does not match type for xpkg.example.io/acme/cfg of 'configuration'"),
      D(7, 14, 39, std::nullopt,
        "Package xpkg.example.io/acme/gone does not exist locally. Please run `qo dep update-cache` to fix."),
      D(10, 13, 23, std::nullopt,
        "Version matching >=v2.0.0 does not exist locally. Please run `qo dep update-cache` to fix."),
  };
  EXPECT_EQ(meta->second, want);
  // An older metadata version is named with its replacement; the current one is not.
  EXPECT_EQ(*(*snap)->Validate(ctx::Background(), fx.URI("old/crossplane.yaml")),
            std::vector<lsp::Diagnostic>{D(0, 12, 43, 2,
                                           "meta.pkg.crossplane.io/v1alpha1 is deprecated in favor of "
                                           "meta.pkg.crossplane.io/v1")});
}

TEST(MetaValidate, VersionMatch) {
  // One matching version is enough; v0.9.0 is too old, v1.2.0 fits.
  EXPECT_TRUE(VersionMatch(">=v1.0.0", {"v0.9.0", "v1.2.0"}));
  // "latest" cannot be compared as a version, so it does not match.
  EXPECT_FALSE(VersionMatch(">=v2.0.0", {"v1.2.0", "latest"}));
  // A digest is compared as a whole and not as a range.
  EXPECT_TRUE(VersionMatch("sha256:abc", {"sha256:abc"}));
  EXPECT_FALSE(VersionMatch("sha256:abc", {"sha256:abd"}));
}

}  // namespace
}  // namespace qo::xpkg::snapshot
