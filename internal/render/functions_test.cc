// The Function objects of a render: package functions from the project's
// dependencies, the engine's architecture and the renderer image defaults.
#include "internal/render/functions.h"

#include <gtest/gtest.h>

#include "internal/project/project.h"
#include "internal/render/schemas.h"
#include "internal/version/build.h"
#include "internal/xpkg/dep/deptest/graph.h"
#include "testing/httptest/server.h"
#include "testing/matchers/matchers.h"
#include "testing/registry/registry.h"

namespace qo::render {
namespace {

namespace v2alpha1 = project::v2alpha1;

// An image config with a single prefix rule: a reference beginning with `from` has that part
// replaced by `to`, and the remainder, tag included, is kept.
v2alpha1::ImageConfig Rewrite(std::string from, std::string to) {
  return {.match_images = {{.type = "Prefix", .prefix = std::move(from)}}, .rewrite_image = {.prefix = std::move(to)}};
}

TEST(FunctionManifestTest, NamesByRepositoryPathAndReferencesThePackage) {
  struct Case {
    std::string name;
    std::string dep;
    std::string version;
    std::vector<v2alpha1::ImageConfig> configs;
    std::string want_name;
    std::string want_package;
  };
  // A version that is a digest is joined with "@", any other with ":". For the name, the registry
  // and its port are dropped, slashes and dots become dashes and underscores vanish:
  // acme/fn.auto_ready gives acme-fn-autoready. Rewrites apply to the package alone, so a mirror
  // does not change the name a pipeline step refers to.
  const Case cases[] = {
      {"tag", "xpkg.example.io/acme/function-patch", "v1.2.0", {}, "acme-function-patch",
       "xpkg.example.io/acme/function-patch:v1.2.0"},
      {"digest", "xpkg.example.io/acme/function-patch", "sha256:0123abcd", {}, "acme-function-patch",
       "xpkg.example.io/acme/function-patch@sha256:0123abcd"},
      {"registry with a port is not part of the name", "127.0.0.1:5000/acme/fn.auto_ready", "v1", {},
       "acme-fn-autoready", "127.0.0.1:5000/acme/fn.auto_ready:v1"},
      {"a rewrite moves the package, never the name", "xpkg.example.io/acme/function-patch", "v1",
       {Rewrite("xpkg.example.io/acme", "mirror.example.com/acme-mirror")}, "acme-function-patch",
       "mirror.example.com/acme-mirror/function-patch:v1"},
      {"a rewrite for other images changes nothing", "xpkg.example.io/acme/function-patch", "v1",
       {Rewrite("other.example.io", "mirror.example.com")}, "acme-function-patch",
       "xpkg.example.io/acme/function-patch:v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fn = FunctionManifest(c.dep, c.version, c.configs);
    // Fatal, since the checks below dereference the result; one failing row ends the whole table.
    ASSERT_THAT(fn, IsOk());
    EXPECT_EQ(fn->metadata.name, c.want_name);
    EXPECT_EQ(fn->spec.package, c.want_package);
    EXPECT_TRUE(fn->metadata.annotations.empty());
    // FunctionManifest leaves the type fields empty, so code that needs them has to set them
    // itself.
    EXPECT_EQ(fn->api_version, "");
    EXPECT_EQ(fn->kind, "");
  }
}

TEST(FunctionManifestTest, RefusesNamesWithoutARegistry) {
  // The first two have no registry: a leading part without a dot or a port is not taken as a host.
  // The third has one, but its repository contains capitals, which image references do not allow.
  for (std::string_view dep : {"acme/function-patch", "function-patch", "xpkg.example.io/Acme/Bad"}) {
    SCOPED_TRACE(dep);
    EXPECT_THAT(FunctionManifest(dep, "v1", {}),
                HasErrorMessage(::testing::StartsWith(fmt::format("failed to parse function name reference for {}: ",
                                                                  dep))));
  }
}

// A resolver that answers with fixed packages and records what it was asked.
class FixedResolver : public TransitivePackageResolver {
 public:
  // The answer is a Result, so the same class serves for a resolver that fails. It is returned by
  // copy and can be asked for again.
  explicit FixedResolver(Result<std::map<std::string, xpkg::ParsedPackage>> answer) : answer_(std::move(answer)) {}
  Result<std::map<std::string, xpkg::ParsedPackage>> GetTransitiveParsedPackages(
      const ctx::Ctx&, const std::vector<pkgmeta::Dependency>& deps) const override {
    asked_ = deps;
    return answer_;
  }
  // Mutable because the interface method is const but has to record its argument.
  mutable std::vector<pkgmeta::Dependency> asked_;

 private:
  Result<std::map<std::string, xpkg::ParsedPackage>> answer_;
};

xpkg::ParsedPackage Pkg(std::string kind, std::string name, std::string version) {
  xpkg::ParsedPackage p;
  p.Kind = std::move(kind);
  p.DepName = std::move(name);
  p.Ver = std::move(version);
  return p;
}

TEST(LoadFunctionsTest, KeepsFunctionPackagesOncePerNameSorted) {
  v2alpha1::Project project;
  project.spec.emplace();
  project.spec->depends_on = {pkgmeta::Dependency{.configuration = "xpkg.example.io/acme/app", .version = "v1"}};
  // The map keys carry no meaning beyond their order. Entries b and c are dropped for their kind.
  // Entries d and e both give the name acme-function-alpha although their registries differ, and
  // d, which comes first in the map, is kept. The result is sorted by name, so alpha comes before
  // zeta although zeta is stored first.
  FixedResolver resolver(std::map<std::string, xpkg::ParsedPackage>{
      {"a", Pkg("Function", "xpkg.example.io/acme/function-zeta", "v0.1.0")},
      {"b", Pkg("Provider", "xpkg.example.io/acme/provider-aws", "v1.0.0")},
      {"c", Pkg("Configuration", "xpkg.example.io/acme/app", "v1")},
      {"d", Pkg("Function", "xpkg.example.io/acme/function-alpha", "sha256:00ff")},
      {"e", Pkg("Function", "other.example.io/acme/function.alpha", "v9")},
  });
  auto fns = LoadFunctions(ctx::Background(), project, resolver);
  ASSERT_THAT(fns, IsOk());
  ASSERT_EQ(fns->size(), 2u);
  EXPECT_EQ((*fns)[0].metadata.name, "acme-function-alpha");
  EXPECT_EQ((*fns)[0].spec.package, "xpkg.example.io/acme/function-alpha@sha256:00ff");
  EXPECT_EQ((*fns)[1].metadata.name, "acme-function-zeta");
  // The resolver must be handed the project's dependencies as they are, with nothing filtered
  // beforehand.
  EXPECT_EQ(resolver.asked_, project.spec->depends_on);
}

TEST(LoadFunctionsTest, Failures) {
  // The project has no spec at all, which must be accepted: the resolver is still asked, and its
  // error is the one reported.
  v2alpha1::Project project;
  FixedResolver broken(Fail("registry down"));
  EXPECT_THAT(LoadFunctions(ctx::Background(), project, broken),
              HasErrorMessage("failed to resolve dependencies: registry down"));

  // One package with an unusable name fails the whole load, and the message arrives without a
  // further prefix.
  FixedResolver bad_name(std::map<std::string, xpkg::ParsedPackage>{{"a", Pkg("Function", "function-x", "v1")}});
  EXPECT_THAT(LoadFunctions(ctx::Background(), project, bad_name),
              HasErrorMessage(::testing::StartsWith("failed to parse function name reference for function-x: ")));

  // An empty answer is a valid result and not an error.
  FixedResolver none(std::map<std::string, xpkg::ParsedPackage>{});
  EXPECT_THAT(LoadFunctions(ctx::Background(), project, none), IsOkAndHolds(::testing::IsEmpty()));
}

// The project's dependency graph pushed to a real registry and resolved
// into a package cache held in memory:
//   app (Configuration) -> net (Configuration) -> provider-acme, function-auto
//                       -> function-patch, function.patch (same DNS label)
class LoadFunctionsRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_REGISTRY(reg, {});
    reg_ = std::move(reg);
    using xpkg::dep::deptest::Package;
    // Three function packages are in reach, one of them through net, but the two patch functions
    // share the name acme-function-patch, so two functions are expected. Two packages have a
    // second version, which shows that a range such as >=v0.1.0 picks the highest, v0.2.0.
    const std::vector<Package> graph = {
        {.name = "app", .kind = "Configuration", .versions = {"v1.0.0"},
         .deps = {{"net", ">=v1.0.0"}, {"function-patch", ">=v1.0.0"}, {"function.patch", ">=v1.0.0"}}},
        {.name = "net", .kind = "Configuration", .versions = {"v1.0.0"},
         .deps = {{"provider-acme", ">=v1.0.0"}, {"function-auto", ">=v0.1.0"}}},
        {.name = "provider-acme", .kind = "Provider", .versions = {"v1.0.0"}},
        {.name = "function-auto", .kind = "Function", .versions = {"v0.1.0", "v0.2.0"}},
        {.name = "function-patch", .kind = "Function", .versions = {"v1.0.0", "v1.1.0"}},
        {.name = "function.patch", .kind = "Function", .versions = {"v1.0.0"}},
    };
    auto pushed = xpkg::dep::deptest::Push(ctx::Background(), reg_->Host(), graph);
    ASSERT_THAT(pushed, IsOk());
    // Kept because the tests need the registry's host and the full package names, which are not
    // known before the push.
    pushed_ = *pushed;
  }

  // A project depending on app, its graph resolved into the cache.
  void Resolve() {
    ASSERT_THAT(fs::WriteFile(*project_fs_, "morvane.yaml",
                              "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: demo\n"
                              "spec:\n  repository: xpkg.example.com/acme/demo\n",
                              0644),
                IsOk());
    auto parsed = internal_project::ParseWithVersion(*project_fs_, "morvane.yaml");
    ASSERT_THAT(parsed, IsOk());
    // The cast to the concrete version is valid because the text written above declares v2alpha1.
    // The copy lets a test change the project after its graph is resolved.
    project_ = static_cast<const v2alpha1::Project&>(*parsed);
    auto m = dependency::NewDependencyManager(nullptr, logging::Discard(), project_, project_fs_,
                                              {dependency::WithCacheFS(cache_fs_)});
    ASSERT_THAT(m, IsOk());
    manager_ = std::move(*m);
    // Given as a range, so the manager has to look up the versions of app in the registry. This
    // has to happen before a test loads functions or schemas.
    ASSERT_THAT(manager_->Add(ctx::Background(), {.api_version = "pkg.crossplane.io/v1", .kind = "Configuration",
                                                  .package = pushed_.Package("app"), .version = ">=v1.0.0"}),
                IsOk());
  }

  // Declared first and so destroyed last: the registry outlives the manager that was used with it.
  std::unique_ptr<registry::Registry> reg_;
  xpkg::dep::deptest::Pushed pushed_;
  fs::FsPtr project_fs_ = fs::NewMemMapFs();
  fs::FsPtr cache_fs_ = fs::NewMemMapFs();
  v2alpha1::Project project_;
  std::unique_ptr<dependency::DependencyManager> manager_;
};

TEST_F(LoadFunctionsRegistryTest, GivesTheFunctionsOfTheWholeGraph) {
  // A fatal assertion inside Resolve returns from Resolve alone. The wrapper stops the test too,
  // before it would use a manager that was not made.
  ASSERT_NO_FATAL_FAILURE(Resolve());
  auto fns = LoadFunctions(ctx::Background(), project_, *manager_);
  ASSERT_THAT(fns, IsOk());
  ASSERT_EQ(fns->size(), 2u);
  EXPECT_EQ((*fns)[0].metadata.name, "acme-function-auto");
  EXPECT_EQ((*fns)[0].spec.package, pushed_.Package("function-auto") + ":v0.2.0");
  EXPECT_EQ((*fns)[1].metadata.name, "acme-function-patch");
  // Both packages have the same name and either may be the one that is kept, so the test accepts
  // both, each with its own highest version.
  EXPECT_THAT((*fns)[1].spec.package, ::testing::AnyOf(pushed_.Package("function-patch") + ":v1.1.0",
                                                       pushed_.Package("function.patch") + ":v1.0.0"));
}

TEST_F(LoadFunctionsRegistryTest, RewritesPackagesButNotNames) {
  ASSERT_NO_FATAL_FAILURE(Resolve());
  // The mirror is only named once the graph is cached: it does not exist.
  project_.spec->image_config = {Rewrite(pushed_.host + "/acme/function-auto", "mirror.example.com/fn-auto")};
  auto fns = LoadFunctions(ctx::Background(), project_, *manager_);
  ASSERT_THAT(fns, IsOk());
  ASSERT_EQ(fns->size(), 2u);
  EXPECT_EQ((*fns)[0].metadata.name, "acme-function-auto");
  EXPECT_EQ((*fns)[0].spec.package, "mirror.example.com/fn-auto:v0.2.0");
}

TEST_F(LoadFunctionsRegistryTest, DependencyCRDsBecomeSchemas) {
  ASSERT_NO_FATAL_FAILURE(Resolve());
  auto schemas = LoadAllSchemas(ctx::Background(), &project_, nullptr, manager_.get(), logging::Discard());
  std::vector<std::string> kinds;
  for (const auto& doc : schemas) {
    for (const auto& [name, schema] : doc["components"]["schemas"].items()) {
      // The documents can hold schemas of other types as well. The suffix picks out those of kind
      // Thing, whatever their group and version.
      if (name.ends_with(".Thing")) kinds.push_back(name);
    }
  }
  // The provider's one CRD; the configurations' XRDs are not CRDs.
  EXPECT_EQ(kinds.size(), 1u) << ::testing::PrintToString(kinds);
}

TEST(ApplyEngineDefaultsTest, FillsTheRendererImageOnlyWhenNothingIsChosen) {
  using crossplane::render::EngineFlags;
  struct Case {
    std::string name;
    EngineFlags in;
    std::string want_image;
  };
  // A version replaces the tag of the default image, an explicit image is left alone, and a binary
  // leaves the image empty even when a version is given, as no container is then needed.
  const Case cases[] = {
      {"nothing set", {}, "xpkg.morvane.io/morvane/crossplane:v2.3.1-qo.1"},
      {"a version", {.CrossplaneVersion = "v2.0.0"}, "xpkg.morvane.io/morvane/crossplane:v2.0.0"},
      {"an image", {.CrossplaneImage = "example.com/xp:v1"}, "example.com/xp:v1"},
      {"a binary", {.CrossplaneBinary = "/usr/bin/crossplane"}, ""},
      {"a binary and a version", {.CrossplaneVersion = "v2.0.0", .CrossplaneBinary = "/bin/xp"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are changed in place, so each row works on a copy and the original remains for
    // comparing the fields that must not change.
    EngineFlags flags = c.in;
    ApplyEngineDefaults(flags);
    EXPECT_EQ(flags.CrossplaneImage, c.want_image);
    EXPECT_EQ(flags.CrossplaneVersion, c.in.CrossplaneVersion);
    EXPECT_EQ(flags.CrossplaneBinary, c.in.CrossplaneBinary);
  }
}

// An engine that reports `arch` as its architecture.
class FakeEngine {
 public:
  explicit FakeEngine(std::string arch) {
    // A Docker client that negotiates its API version pings first and reads this header, then puts
    // the version into later paths, such as /v1.41/version. The pattern below accepts any such
    // number.
    srv_.Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("API-Version", "1.41");
      res.set_content("OK", "text/plain");
    });
    // The architecture is captured by value because the handler runs long after the constructor's
    // parameter is gone.
    srv_.Get(R"(/v[0-9.]+/version)", [arch](const httplib::Request&, httplib::Response& res) {
      res.set_content(json::Value{{"Version", "24.0.5"}, {"ApiVersion", "1.41"}, {"Os", "linux"}, {"Arch", arch}}
                          .dump(),
                      "application/json");
    });
    EXPECT_THAT(srv_.Start(), IsOk());
  }
  std::string Host() const { return "tcp://127.0.0.1:" + std::to_string(srv_.port()); }
  // Counts requests of every kind, the ping included, so zero means that the engine was not
  // contacted.
  size_t Calls() const { return srv_.Requests().size(); }

 private:
  httptest::Server srv_;
};

TEST(GetDockerDaemonArchitectureTest, AsksOnlyARemoteEngine) {
  const std::string own(version::Arch());
  struct Case {
    std::string name;
    std::string engine_arch;  // empty: no engine listens
    std::string host;         // "ENGINE": the fake engine's address
    std::string want;
    bool asked;
  };
  // With DOCKER_HOST unset or naming a unix socket, the engine is taken to be on this machine and
  // the program's own architecture is the answer. A TCP engine is asked, and aarch64 and x86_64
  // become arm64 and amd64, while other names such as s390x pass through. If asking fails, by a
  // refused connection or an address with an unclosed bracket, the answer falls back to the
  // program's own and no error is raised.
  const Case cases[] = {
      {"DOCKER_HOST unset", "aarch64", "", own, false},
      {"a unix socket", "aarch64", "unix:///var/run/docker.sock", own, false},
      {"a remote arm64 engine", "aarch64", "ENGINE", "arm64", true},
      {"a remote x86-64 engine", "x86_64", "ENGINE", "amd64", true},
      {"an engine that already speaks OCI", "arm64", "ENGINE", "arm64", true},
      {"another architecture as reported", "s390x", "ENGINE", "s390x", true},
      {"an engine that cannot be reached", "", "tcp://127.0.0.1:1", own, false},
      {"a malformed address", "", "tcp://[::1", own, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeEngine> engine;
    // A new engine for each row, so its request count starts at zero. Rows whose host is ENGINE
    // must name an architecture, because the next line dereferences the engine.
    if (!c.engine_arch.empty()) engine.emplace(c.engine_arch);
    std::string host = c.host == "ENGINE" ? engine->Host() : c.host;
    // The lookup is passed in, so the process environment is neither read nor changed. Every
    // variable but DOCKER_HOST appears empty, which keeps the developer's Docker settings out of
    // the result.
    docker::EnvOptions env{.getenv = [&](const char* name) -> std::string {
      return std::string_view(name) == "DOCKER_HOST" ? host : "";
    }};
    EXPECT_EQ(GetDockerDaemonArchitecture(ctx::Background(), env), c.want);
    if (engine) {
      // Compares whether there was contact, not how often, as one question may take several
      // requests.
      EXPECT_EQ(engine->Calls() > 0, c.asked);
    }
  }
}

}  // namespace
}  // namespace qo::render
