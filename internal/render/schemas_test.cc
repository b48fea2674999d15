// Gathering the OpenAPI schemas of a render.
#include "internal/render/schemas.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/dependency/models/models.h"
#include "internal/xpkg/dep/resolver.h"
#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"
#include "testing/projecttest/projecttest.h"

namespace qo::render {
namespace {

// Writes a file, making its folders.
Status Put(fs::Fs& fsys, std::string_view path, std::string_view text) {
  // The folders are made first, so callers can name nested paths directly.
  QO_TRY(fsys.MkdirAll(fs::Dir(path), 0755));
  return fs::WriteFile(fsys, path, text, 0644);
}

namespace v2alpha1 = project::v2alpha1;

// The names of the component schemas of every document, in list order.
std::vector<std::string> Components(const std::vector<json::Value>& docs) {
  // The list follows the documents in order, and tests rely on that to check which source or file
  // came first.
  std::vector<std::string> out;
  for (const json::Value& d : docs) {
    // The document is const, so indexing could not create a missing key. Documents without
    // components have to be skipped before the lookup.
    if (!d.contains("components")) continue;
    for (const auto& [name, schema] : d["components"]["schemas"].items()) out.push_back(name);
  }
  return out;
}

// For checks where position does not matter, or where a document may bring further components
// along.
bool HasComponent(const std::vector<json::Value>& docs, std::string_view name) {
  auto names = Components(docs);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Doubled braces are how the format string writes a literal brace. Doc("core.Pod") gives
// {"openapi":"3.0.0","components":{"schemas":{"core.Pod":{"type":"object"}}}}.
std::string Doc(std::string_view component) {
  return fmt::format(R"({{"openapi":"3.0.0","components":{{"schemas":{{"{}":{{"type":"object"}}}}}}}})", component);
}

// Files that must be ignored carry a component named after the reason, so an unexpected entry in
// the result explains itself. The two unreadable files, broken.json and list.json, must not keep
// batch.json from being loaded.
TEST(LoadSchemasFromFSTest, ReadsJSONFilesOfTheKnownFolders) {
  auto fsys = fs::NewMemMapFs();
  const std::pair<std::string, std::string> files[] = {
      {"api/openapi-spec/v3/apis__apps__v1.json", Doc("apps.Deployment")},
      {"api/openapi-spec/v3/api__v1.json", Doc("core.Pod")},
      {"api/openapi-spec/v3/nested/deeper.json", Doc("not.Recursive")},
      {"api/openapi-spec/swagger.json", Doc("not.AKnownFolder")},
      {"v3/batch.json", Doc("batch.Job")},
      {"v3/broken.json", "{not json"},
      {"v3/list.json", "[1, 2]"},
      {"v3/upper.JSON", Doc("not.LowerCase")},
      {"v3/readme.md", Doc("not.JSON")},
      {"root.json", Doc("root.Thing")},
  };
  for (const auto& [path, text] : files) ASSERT_THAT(Put(*fsys, path, text), IsOk());
  // A folder whose name ends in .json must be skipped as a folder and not opened as a file.
  ASSERT_THAT(fsys->MkdirAll("v3/folder.json", 0755), IsOk());

  // Folders come in their fixed order and files by name within each. The api__v1.json file
  // precedes apis__apps__v1.json because "_" sorts before "s", hence core.Pod first.
  EXPECT_EQ(Components(LoadSchemasFromFS(*fsys)),
            (std::vector<std::string>{"core.Pod", "apps.Deployment", "batch.Job", "root.Thing"}));
  EXPECT_TRUE(LoadSchemasFromFS(*fs::NewMemMapFs()).empty());
}

// Only the start of each message is fixed here, since the cause after the colon comes from the
// file system or the JSON parser.
TEST(LoadSchemaFileTest, Failures) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_THAT(fs::WriteFile(*fsys, "bad.json", "{", 0644), IsOk());
  EXPECT_THAT(LoadSchemaFile(*fsys, "missing.json"),
              HasErrorMessage(::testing::StartsWith("cannot read file \"missing.json\": ")));
  EXPECT_THAT(LoadSchemaFile(*fsys, "bad.json"),
              HasErrorMessage(::testing::StartsWith("cannot parse OpenAPI JSON from \"bad.json\": ")));
}

// One version and one property are enough: the version gives exactly one schema document, and the
// group and kind give the names the tests look for.
const std::string kXRD = projecttest::XRD({.group = "example.org",
                                           .kind = "XBucket",
                                           .version = "v1alpha1",
                                           .spec_properties = "size: {type: string, default: small}\n"});

// Goes through LoadXRD and not a hand-built record, so the tests use the same parsing and
// conversion as a render.
Result<xrdv1::CompositeResourceDefinition> XRD() {
  auto fsys = fs::NewMemMapFs();
  QO_TRY(fs::WriteFile(*fsys, "xrd.yaml", kXRD, 0644));
  return LoadXRD(*fsys, "xrd.yaml");
}

TEST(DeriveCompositeCRDTest, GivesTheCRDThatDefaultsTheXR) {
  auto xrd = XRD();
  ASSERT_THAT(xrd, IsOk());
  auto crd = DeriveCompositeCRD(*xrd);
  ASSERT_THAT(crd, IsOk());
  EXPECT_EQ((*crd)["metadata"]["name"], "xbuckets.example.org");
  EXPECT_EQ((*crd)["spec"]["scope"], "Namespaced");  // v2 without scope, as Crossplane defaults it
  // One document per version, and this XRD has a single version.
  EXPECT_EQ(CrdToSchemas(*crd).size(), 1u);
}

// A project with API and package dependencies, and a dependency manager
// whose caches live in memory.
class LoadAllSchemasTest : public ::testing::Test {
 protected:
  // The project gets its spec and name before the manager is built from it. Tests add dependencies
  // to the project later and hand that project to LoadAllSchemas, which reads the lists from its
  // argument.
  void SetUp() override {
    project_.spec.emplace();
    project_.metadata.name = "demo";
    auto m = dependency::NewDependencyManager(
        nullptr, logging::Discard(), project_, project_fs_,
        {dependency::WithCacheFS(cache_fs_),
         dependency::WithSourceFactory(
             dependency::models::NewSourceFactory(std::make_shared<xpkg::dep::LocalFetcher>(), {}))});
    ASSERT_THAT(m, IsOk());
    manager_ = std::move(*m);
  }

  // Puts files for `dep` into the API-dependency cache.
  void Cache(const apideps::Record& dep, const std::vector<std::pair<std::string, std::string>>& files) {
    // The paths are relative to the root of the cached tree, so they must lie in one of the
    // folders LoadSchemasFromFS reads. The record passed to Store has to be in normalized form, as
    // that is what the lookup asks for.
    auto content = fs::NewMemMapFs();
    for (const auto& [path, text] : files) ASSERT_THAT(Put(*content, path, text), IsOk());
    // Checked first because the next line calls through the pointer.
    ASSERT_NE(manager_->APIDependencyCache(), nullptr);
    ASSERT_THAT(manager_->APIDependencyCache()->Store(dep, *content), IsOk());
  }

  v2alpha1::Project project_;
  fs::FsPtr project_fs_ = fs::NewMemMapFs();
  fs::FsPtr cache_fs_ = fs::NewMemMapFs();
  std::unique_ptr<dependency::DependencyManager> manager_;
};

// The first call leaves out every source. The second has a project and a manager but empty
// dependency lists, so neither cache is consulted.
TEST_F(LoadAllSchemasTest, NothingToGatherGivesAnEmptyList) {
  EXPECT_TRUE(LoadAllSchemas(ctx::Background(), nullptr, nullptr, nullptr, logging::Discard()).empty());
  EXPECT_TRUE(LoadAllSchemas(ctx::Background(), &project_, nullptr, manager_.get(), logging::Discard()).empty());
}

TEST_F(LoadAllSchemasTest, KubernetesAPIDependenciesComeFromTheCacheFirst) {
  // Taken from the default locations, so the cached record names the same repository that the
  // lookup derives from a bare Kubernetes version.
  const std::string k8s_repo = apideps::Locations{}.kubernetes_repository;
  // A Kubernetes version is cached as the Kubernetes repository at that tag.
  Cache({.type = "k8s", .git = v2alpha1::APIGitReference{k8s_repo, "v1.31.0", "api/openapi-spec"}},
        {{"v3/apis__apps__v1.json", Doc("io.k8s.api.apps.v1.Deployment")}});
  // A k8s dependency with a git reference of its own is looked up as written.
  Cache({.type = "k8s", .git = v2alpha1::APIGitReference{"https://git.example.com/apis", "main", ""}},
        {{"api/openapi-spec/v3/acme.json", Doc("com.example.Widget")}});
  // Other types are not read here even when cached.
  Cache({.type = "crd", .http = v2alpha1::APIHTTPReference{"https://example.com/crd.yaml"}},
        {{"v3/crd.json", Doc("com.example.FromWeb")}});

  // The order here is deliberately unlike the order of caching above: the Widget dependency is
  // listed before v1.31.0 although it was stored after it. The v1.30.0 entry checks that a miss
  // does not end the loop.
  project_.spec->api_dependencies = {
      {.type = "k8s", .k8s = v2alpha1::APIK8sReference{"v1.30.0"}},  // never cached
      {.type = "crd", .http = v2alpha1::APIHTTPReference{"https://example.com/crd.yaml"}},
      {.type = "k8s", .git = v2alpha1::APIGitReference{"https://git.example.com/apis", "main", ""}},
      {.type = "k8s", .k8s = v2alpha1::APIK8sReference{"v1.31.0"}},
  };
  auto xrd = XRD();
  ASSERT_THAT(xrd, IsOk());

  auto schemas = LoadAllSchemas(ctx::Background(), &project_, &*xrd, manager_.get(), logging::Discard());
  auto names = Components(schemas);
  // Guards the indexing below. The minimum of three is the two cached components plus at least one
  // from the XRD.
  ASSERT_GE(names.size(), 3u);
  // Results follow the project's list, so Widget comes first and the Deployment second, both ahead
  // of the schema derived from the XRD.
  EXPECT_EQ(names[0], "com.example.Widget");
  EXPECT_EQ(names[1], "io.k8s.api.apps.v1.Deployment");
  // The component name has the group reversed: example.org, v1alpha1 and XBucket give
  // org.example.v1alpha1.XBucket.
  EXPECT_TRUE(HasComponent(schemas, "org.example.v1alpha1.XBucket"));
  EXPECT_FALSE(HasComponent(schemas, "com.example.FromWeb"));

  // Without a manager only the XR's own schema is there.
  auto alone = LoadAllSchemas(ctx::Background(), &project_, &*xrd, nullptr, logging::Discard());
  EXPECT_TRUE(HasComponent(alone, "org.example.v1alpha1.XBucket"));
  EXPECT_FALSE(HasComponent(alone, "io.k8s.api.apps.v1.Deployment"));
}

TEST_F(LoadAllSchemasTest, AnXRDThatCannotBeDerivedAddsNothing) {
  auto xrd = XRD();
  ASSERT_THAT(xrd, IsOk());
  // A schema's type must be a string, so the number 7 makes the derivation fail while the XRD
  // record itself stays loadable.
  xrd->spec.versions[0].schema = json::Value{{"openAPIV3Schema", {{"type", 7}}}};
  // The project lists no dependencies, so the XRD is the only possible source and an empty list
  // shows that its failure was absorbed.
  EXPECT_TRUE(LoadAllSchemas(ctx::Background(), &project_, &*xrd, manager_.get(), logging::Discard()).empty());
}

TEST_F(LoadAllSchemasTest, AFailingDependencyViewIsOnlyADebugMessage) {
  // A version without a package name is refused as an invalid dependency, so the test needs no
  // package to fetch.
  project_.spec->depends_on = {pkgmeta::Dependency{.version = "v1.0.0"}};  // names no package
  std::string logged;
  // The sink appends to logged by reference, so that string has to be declared before the logger.
  // The level must be debug, or the message would be filtered out.
  auto log = logging::NewJSONLogger([&](std::string_view line) { logged += line; },
                                    {.level = logging::Level::kDebug});
  EXPECT_TRUE(LoadAllSchemas(ctx::Background(), &project_, nullptr, manager_.get(), log).empty());
  EXPECT_NE(logged.find("failed to load dependency CRD schemas; continuing without them"), std::string::npos)
      << logged;
  // The cause travels in the error field, apart from the fixed message, so both are checked.
  EXPECT_NE(logged.find("\"error\":\"invalid dependency"), std::string::npos) << logged;
}

}  // namespace
}  // namespace qo::render
