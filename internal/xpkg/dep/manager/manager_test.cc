// The dependency manager against a real registry holding the diamond graph,
// and the dependency conversions.
#include "internal/xpkg/dep/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/xpkg/dep/dep.h"
#include "internal/xpkg/dep/deptest/graph.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::xpkg::dep::manager {
namespace {

ctx::Ctx Bg() { return ctx::Background(); }

// "name:version" of each package, in list order, with the host and
// organization cut off.
std::vector<std::string> Names(const std::vector<ParsedPackage>& pkgs, const std::string& prefix) {
  // Expects each name to begin with the prefix; the cut is by length alone and does not compare
  // the text.
  std::vector<std::string> out;
  for (const auto& p : pkgs) out.push_back(p.Name().substr(prefix.size()) + ":" + p.Version());
  return out;
}

// Counts the registry requests a resolver makes.
class CountingResolver final : public ImageResolver {
 public:
  Result<std::string> ResolveDigest(const ctx::Ctx& ctx, const Dependency& dep) const override {
    // The interface methods are const, so the counters are mutable; they are atomic because a
    // manager may be used from several threads at once.
    ++calls;
    return r_.ResolveDigest(ctx, dep);
  }
  Result<ResolvedImage> ResolveImage(const ctx::Ctx& ctx, const Dependency& dep) const override {
    ++calls;
    // Just this method fetches an image, so downloads tells real fetches apart from mere questions
    // about tags and digests, which raise calls alone.
    ++downloads;
    return r_.ResolveImage(ctx, dep);
  }
  Result<std::string> ResolveTag(const ctx::Ctx& ctx, const Dependency& dep) const override {
    ++calls;
    return r_.ResolveTag(ctx, dep);
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> downloads{0};

 private:
  Resolver r_;
};

// Gives each test its own registry filled with the diamond graph and its own empty cache folder.
// Managers made within one test share the cache and the counting resolver, so one manager sees
// what another stored, and counts add up across them. Tests therefore compare with a count taken
// beforehand.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The access log is needed by the test that proves cache-only resolution sends no requests.
    QO_REQUIRE_REGISTRY(reg, {.access_log = true});
    reg_ = std::move(reg);
    auto pushed = deptest::Push(Bg(), reg_->Host(), deptest::Diamond());
    ASSERT_TRUE(pushed) << pushed.error().Message();
    pushed_ = *pushed;
    prefix_ = pushed_.host + "/" + pushed_.org + "/";
    auto c = cache::NewLocal(dir_.path().string());
    ASSERT_TRUE(c);
    cache_ = *c;
    resolver_ = std::make_shared<CountingResolver>();
  }

  // With skip set, the manager trusts cached packages instead of comparing their digests. A
  // failure is recorded and yields null.
  std::shared_ptr<Manager> Make(bool skip = false) {
    auto m = New({WithCache(cache_), WithResolver(resolver_), WithSkipCacheUpdateIfExists(skip)});
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : nullptr;
  }
  Dependency App(std::string constraint = ">=v0.0.0") const {
    return {.package = pushed_.Package("app"), .constraints = std::move(constraint)};
  }

  std::unique_ptr<registry::Registry> reg_;
  deptest::Pushed pushed_;
  std::string prefix_;
  peer::TempDir dir_{"qo-depmgr"};
  std::shared_ptr<cache::Local> cache_;
  std::shared_ptr<CountingResolver> resolver_;
};

// Follows one graph from an empty cache through a full fetch to answers given after the registry
// is gone.
TEST_F(ManagerTest, AddAllFetchesTheGraphAndResolveAnswersWithoutTheRegistry) {
  auto m = Make();
  auto got = m->AddAll(Bg(), App());
  ASSERT_TRUE(got) << got.error().Message();
  // The shared provider is listed once per path; the pre-release of app is
  // not taken by a constraint that names none.
  EXPECT_EQ(Names(got->packages, prefix_),
            (std::vector<std::string>{"app:v1.1.0", "net:v1.1.0", "provider-acme:v1.1.0", "db:v1.0.0",
                                      "provider-acme:v1.1.0"}));
  EXPECT_EQ(got->dependency.package, App().package);
  EXPECT_EQ(got->dependency.constraints, "v1.1.0");
  EXPECT_EQ(got->dependency.kind, "Configuration");
  EXPECT_EQ(got->dependency.api_version, "pkg.crossplane.io/v1");
  EXPECT_EQ(got->packages[0].Digest(), pushed_.digests.at("app:v1.1.0"));
  // The list has five entries but four distinct packages: the second visit to provider-acme finds
  // the entry stored by the first, and the digests agree.
  EXPECT_EQ(resolver_->downloads.load(), 4) << "the shared provider is downloaded once";

  // The cache answers alone: no request reaches the registry, and none is
  // needed once it is gone.
  // Known requests before and after mark the span in the access log.
  auto mark = [&](const std::string& tag) -> std::vector<std::string> {
    // A separate resolver sends the marking request, so the counters of the shared one do not
    // move.
    EXPECT_TRUE(Resolver().ResolveDigest(Bg(), App(tag)));
    const std::string want = "HEAD /v2/acme/app/manifests/" + tag;
    std::vector<std::string> seen;
    // Polls for up to about ten seconds, since the log line may appear later than the response
    // that the client has already received.
    for (int i = 0; i < 1000; ++i) {
      seen = reg_->Requests();
      if (!seen.empty() && seen.back() == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  };
  // The two marks use different tags. With the same tag, the second wait could be satisfied by the
  // line the first mark left behind.
  size_t before = mark("v1.0.0").size();
  ASSERT_TRUE(m->Resolve(Bg(), App()));
  auto after = mark("v1.1.0");
  // Cuts out what was logged after the first mark, up to and including the second mark's own
  // requests, which are the two forms allowed below.
  std::vector<std::string> between(after.begin() + static_cast<ptrdiff_t>(before), after.end());
  for (const auto& r : between) {
    EXPECT_TRUE(r == "GET /v2/" || r == "HEAD /v2/acme/app/manifests/v1.1.0") << "cache-only resolution asked " << r;
  }
  // From here on a request to the registry could not be answered, so the results must come from
  // the cache.
  reg_.reset();
  auto cached = m->Resolve(Bg(), App());
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(Names(cached->packages, prefix_), Names(got->packages, prefix_));
  EXPECT_EQ(cached->dependency.constraints, "v1.1.0");

  // The second dependency was never fetched, and the third admits v1.2.0-rc.1, which exists in the
  // registry but not in the cache. Both are left out without failing the call.
  auto view = m->View(Bg(), {App(), {.package = prefix_ + "never-fetched", .constraints = ">=v1.0.0"},
                             App(">=v1.2.0-rc.0")});
  ASSERT_TRUE(view) << view.error().Message();
  std::vector<std::string> names;
  for (const auto& [name, p] : view->Packages()) names.push_back(name.substr(prefix_.size()) + ":" + p.Version());
  // The names come sorted because the view is a map, and provider-acme appears once although two
  // paths lead to it.
  EXPECT_EQ(names, (std::vector<std::string>{"app:v1.1.0", "db:v1.0.0", "net:v1.1.0", "provider-acme:v1.1.0"}));

  // Cache-only misses are the not-found condition.
  struct Miss {
    std::string name;
    Dependency dep;
  };
  // The three cases fail at different points: no cached version matches, the constraint does not
  // parse, and the package has no cached versions.
  const Miss misses[] = {
      {"only older versions cached", App(">=v1.2.0")},
      {"not a semantic-version constraint", App("latest")},
      {"never fetched", {.package = prefix_ + "nothing", .constraints = ">=v0.0.0"}},
  };
  for (const auto& c : misses) {
    SCOPED_TRACE(c.name);
    auto r = m->Resolve(Bg(), c.dep);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), fs::kNotExist)) << r.error().Message();
  }
}

// Shows when an unchanged, a republished and a trusted cache entry lead to a download.
TEST_F(ManagerTest, CachedPackagesAreComparedWithTheRegistry) {
  auto m = Make();
  ASSERT_TRUE(m->AddAll(Bg(), App()));
  int downloads = resolver_->downloads.load();

  // Unchanged: nothing downloaded again.
  ASSERT_TRUE(m->AddAll(Bg(), App()));
  EXPECT_EQ(resolver_->downloads.load(), downloads);

  // db v1.0.0 is pushed again with other content: it is downloaded again,
  // except by a manager told to trust its cache.
  auto again = deptest::Push(Bg(), reg_->Host(),
                             {{.name = "db", .kind = "Configuration", .versions = {"v1.0.0"}, .deps = {}}});
  ASSERT_TRUE(again) << again.error().Message();
  // If both builds had the same digest, the download counts below would prove nothing.
  ASSERT_NE(again->digests.at("db:v1.0.0"), pushed_.digests.at("db:v1.0.0"));
  auto trusting = Make(/*skip=*/true);
  ASSERT_TRUE(trusting->AddAll(Bg(), App()));
  // The trusting manager still asks which tags match the ranges, but it takes the old db from the
  // cache without comparing digests.
  EXPECT_EQ(resolver_->downloads.load(), downloads);
  auto refreshed = m->AddAll(Bg(), App());
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_EQ(resolver_->downloads.load(), downloads + 1);
  // The new db has no dependencies, so it ends the list: app, net, provider-acme, db. The earlier
  // graph had a fifth entry, the provider below db.
  EXPECT_EQ(refreshed->packages.back().Digest(), again->digests.at("db:v1.0.0"));
  EXPECT_EQ(refreshed->packages.size(), 4u) << "the new db depends on nothing";
}

// A manager that trusts its cache asks the registry nothing for a cached
// package pinned to one version or digest; a range may match a newer
// release, and a manager that does not trust its cache compares digests.
TEST_F(ManagerTest, TrustingManagerTakesPinnedPackagesFromTheCacheAlone) {
  const std::string provider = pushed_.Package("provider-acme");
  struct Case {
    std::string label;
    bool trusting;
    std::string constraint;
    bool asks_registry;
  };
  const Case cases[] = {
      {"one version, trusted cache", true, "v1.1.0", false},
      {"digest, trusted cache", true, pushed_.digests.at("provider-acme:v1.0.0"), false},
      {"range, trusted cache", true, ">=v1.0.0", true},
      {"one version, cache compared", false, "v1.1.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = Make(c.trusting);
    Dependency d{.package = provider, .constraints = c.constraint};
    // The first call makes sure the package is cached, so that the second shows what a cache hit
    // costs. The provider has no dependencies, hence the calls counted belong to this one package.
    auto first = m->AddAll(Bg(), d);
    ASSERT_TRUE(first) << first.error().Message();
    int calls = resolver_->calls.load();
    auto again = m->AddAll(Bg(), d);
    ASSERT_TRUE(again) << again.error().Message();
    // Compares two truth values: a case that expects no questions fails on a single extra call,
    // and one that expects them fails if the count stands still.
    EXPECT_EQ(resolver_->calls.load() > calls, c.asks_registry);
    EXPECT_EQ(again->packages.front().Digest(), first->packages.front().Digest());
    EXPECT_EQ(again->dependency.constraints, first->dependency.constraints);
  }
  // A damaged entry of a pinned package is fetched again, not trusted.
  auto m = Make(true);
  Dependency d{.package = provider, .constraints = "v1.1.0"};
  // The entry is a folder named by package and version, holding a file named by the digest.
  // Earlier cases have already cached v1.1.0, so the file is there to remove.
  std::string entry = dir_.path().string() + "/" + prefix_ + "provider-acme@v1.1.0";
  ASSERT_TRUE(fs::NewOsFs()->Remove(entry + "/" + pushed_.digests.at("provider-acme:v1.1.0")));
  int downloads = resolver_->downloads.load();
  auto refetched = m->AddAll(Bg(), d);
  ASSERT_TRUE(refetched) << refetched.error().Message();
  // A trusting manager does not stop at the failed read but goes on to the registry and downloads
  // the package once.
  EXPECT_EQ(resolver_->downloads.load(), downloads + 1);
}

// Contrasts the two ways of reading a damaged entry: the cache-only way reports an error, the
// registry way repairs it.
TEST_F(ManagerTest, DamagedEntriesAreFetchedAgain) {
  auto m = Make();
  ASSERT_TRUE(m->AddAll(Bg(), App()));
  // A store interrupted before its marker, as an older writer could leave.
  std::string entry = dir_.path().string() + "/" + prefix_ + "net@v1.1.0";
  auto os = fs::NewOsFs();
  ASSERT_TRUE(os->Remove(entry + "/" + pushed_.digests.at("net:v1.1.0")));
  auto cached = m->Resolve(Bg(), App());
  ASSERT_FALSE(cached) << "a damaged entry is never used";
  int downloads = resolver_->downloads.load();
  ASSERT_TRUE(m->AddAll(Bg(), App()));
  // One more download, for net alone; the other packages of the graph are intact and have
  // unchanged digests.
  EXPECT_EQ(resolver_->downloads.load(), downloads + 1);
  // The refetched package has replaced the damaged entry, so the cache alone can answer again.
  EXPECT_TRUE(m->Resolve(Bg(), App()));
}

// Two configurations depend on each other. The walk starts with loop-a, adds loop-b, then meets
// loop-a while it is still on the path and stops.
TEST_F(ManagerTest, CyclesEndWithAnErrorNamingThem) {
  auto pushed = deptest::Push(Bg(), reg_->Host(),
                              {{.name = "loop-a", .kind = "Configuration", .versions = {"v1.0.0"},
                                .deps = {{"loop-b", ">=v1.0.0"}}},
                               {.name = "loop-b", .kind = "Configuration", .versions = {"v1.0.0"},
                                .deps = {{"loop-a", ">=v1.0.0"}}}},
                              "cyc");
  ASSERT_TRUE(pushed) << pushed.error().Message();
  auto m = Make();
  Dependency a{.package = pushed->Package("loop-a"), .constraints = ">=v0.0.0"};
  const std::string want = "dependency cycle: " + pushed->Package("loop-a") + " -> " + pushed->Package("loop-b") +
                           " -> " + pushed->Package("loop-a");
  auto fetched = m->AddAll(Bg(), a);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Message(), want);
  // Both packages were stored before the cycle was noticed, so the cache-only walk runs into the
  // same cycle and gives the same message.
  auto cached = m->Resolve(Bg(), a);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().Message(), want);
}

// Checks that a failed resolution names the package and the constraint as requested, for a version
// range and for a digest.
TEST_F(ManagerTest, RegistryErrorsNameTheDependency) {
  auto m = Make();
  auto got = m->AddAll(Bg(), App(">=v9.0.0"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to resolve " + App().package + ":>=v9.0.0: failed to resolve tag for package " + App().package +
                ": supplied version does not match an existing version. Latest available versions: "
                "[v1.0.0 v1.1.0 v1.2.0-rc.1]");
  auto digest = m->AddAll(Bg(), App("sha256:" + std::string(64, '0')));
  ASSERT_FALSE(digest);
  // Compares the beginning of the message alone, because what follows is the underlying error's
  // own wording.
  EXPECT_EQ(digest.error().Message().rfind("failed to resolve " + App().package + ":sha256:" + std::string(64, '0') +
                                               ": failed to resolve digest for package " + App().package + ": ",
                                           0),
            0u)
      << digest.error().Message();

  // A digest-pinned dependency is fetched, and read back from the cache.
  Dependency pinned = App(pushed_.digests.at("app:v1.0.0"));
  auto by_digest = m->AddAll(Bg(), pinned);
  ASSERT_TRUE(by_digest) << by_digest.error().Message();
  EXPECT_EQ(by_digest->dependency.constraints, pushed_.digests.at("app:v1.0.0"));
  // The root is read by its digest, while its dependency net is chosen from the cached versions by
  // range.
  EXPECT_TRUE(m->Resolve(Bg(), pinned));
}

// Covers the choice of the cut. In org/name@ the separator is present, so the constraint is empty
// and the any-version default does not apply. The sha256 case holds both separators and is cut at
// the @, which keeps the algorithm name with the digest.
TEST(DependencyTest, ReferencesBecomeDependencies) {
  const std::string hex(64, 'a');
  struct Case {
    std::string ref, package, constraint;
  };
  const Case cases[] = {
      {"registry:5000/org/name", "registry:5000/org/name", ">=v0.0.0"},
      {"org/name:v1.2.0", "org/name", "v1.2.0"},
      {"org/name@>=v1.0.0", "org/name", ">=v1.0.0"},
      {"org/name@", "org/name", ""},
      {"registry:5000/org/name:v1", "registry:5000/org/name", "v1"},
      {"org/name@sha256:" + hex, "org/name", "sha256:" + hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    Dependency d = dep::New(c.ref);
    EXPECT_EQ(d.package, c.package);
    EXPECT_EQ(d.constraints, c.constraint);
    // Splitting a reference says nothing about what kind of package it names, so these fields stay
    // unset.
    EXPECT_FALSE(d.type || d.kind || d.api_version);
  }
}

TEST(DependencyTest, ProjectEntriesConvertBothWays) {
  pkgmeta::Dependency only_version{.version = "v1"};
  EXPECT_FALSE(dep::ConvertToV1beta1(only_version).has_value());
  // With both fields filled in, the provider field supplies the package name and the type, and
  // package is passed over.
  pkgmeta::Dependency provider{.package = "x/other", .provider = "x/prov", .version = "v1"};
  auto p = dep::ConvertToV1beta1(provider);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->package, "x/prov");
  EXPECT_EQ(p->type, "Provider");

  auto meta = dep::ToMetaDependency(*p);
  EXPECT_EQ(meta.api_version, "pkg.crossplane.io/v1");
  EXPECT_EQ(meta.kind, "Provider");
  EXPECT_EQ(meta.package, "x/prov");
  EXPECT_EQ(meta.version, "v1");
  // The way back does not restore the provider field: the entry now states apiVersion, kind and
  // package instead.
  EXPECT_FALSE(meta.provider);
  // Since apiVersion and kind are both present, the type is not consulted and the differing
  // Function has no effect.
  Dependency full{.package = "x/cfg", .api_version = "pkg.crossplane.io/v1", .kind = "Configuration",
                  .type = "Function", .constraints = ">=v1"};
  EXPECT_EQ(dep::ToMetaDependency(full).kind, "Configuration");
}

}  // namespace
}  // namespace qo::xpkg::dep::manager
