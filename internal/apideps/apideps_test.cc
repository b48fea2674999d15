/*
 * Checks the cache keys, the choice of source for each kind of record, and the fetch-once
 * behaviour of cached sources, all without a network. RecordingFactory writes down each request as
 * one line of text, which the routing test compares with the expected line. TreeSource stands in
 * for a real source and counts its fetches, which shows whether the cache or the source answered.
 */
#include "internal/apideps/apideps.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/peer/peer.h"

namespace qo::apideps {
namespace {

using project::v2alpha1::APICrossplaneReference;
using project::v2alpha1::APIGitReference;
using project::v2alpha1::APIHTTPReference;
using project::v2alpha1::APIK8sReference;

// A source serving a fixed tree, counting its fetches.
class TreeSource final : public Source {
 public:
  // A null tree makes a source whose Resources fails with "unreachable".
  TreeSource(std::string id, std::string type, fs::FsPtr tree) : id_(std::move(id)), type_(std::move(type)), tree_(std::move(tree)) {}
  std::string ID() const override { return id_; }
  Result<std::string> Version(const ctx::Ctx&) override { return std::string("v"); }
  Result<fs::FsPtr> Resources(const ctx::Ctx&) override {
    // Counted before the null check, so failed fetches count as well.
    ++fetches;
    if (!tree_) return Fail("unreachable");
    return tree_;
  }
  std::string Type() const override { return type_; }
  int fetches = 0;

 private:
  std::string id_, type_;
  fs::FsPtr tree_;
};

// Records what the processor asked for.
class RecordingFactory final : public SourceFactory {
 public:
  Result<SourcePtr> NewGitSource(const APIGitReference& ref, std::shared_ptr<const git::Cloner>,
                                 std::shared_ptr<const git::AuthProvider> auth, const std::string& proxy,
                                 const std::string& type) const override {
    std::string how = "https";
    // The provider's concrete type shows which way of signing in was chosen; anything but the SSH
    // agent is written as https.
    if (auto* ssh = dynamic_cast<const git::SSHAgentAuthProvider*>(auth.get())) how = "ssh-agent:" + ssh->Username;
    // Empty fields still leave their separating space, which is why some expected lines contain
    // two or three spaces in a row.
    last = fmt::format("git {} {} {} {} {} auth={}", ref.repository, ref.ref, ref.path, proxy, type, how);
    // The null tree does no harm here, because Process never asks a source for its files.
    return SourcePtr(std::make_shared<TreeSource>("git", type, nullptr));
  }
  Result<SourcePtr> NewHTTPSource(const APIHTTPReference& ref, const std::string& type) const override {
    last = fmt::format("http {} {}", ref.url, type);
    return SourcePtr(std::make_shared<TreeSource>("http", type, nullptr));
  }
  Result<SourcePtr> NewImagesSource(const std::vector<std::pair<std::string, std::string>>& images) const override {
    last = "images";
    for (const auto& [ref, path] : images) last += " " + ref + "#" + path;
    return SourcePtr(std::make_shared<TreeSource>("images", "crd", nullptr));
  }
  // Mutable because the factory methods are const yet have to record their call.
  mutable std::string last;
};

TEST(APIDependencyTest, KeysFollowTheDeclaration) {
  // Pins the actual digest, so an accidental change to the key text, which would orphan entries
  // already on disk, fails here.
  EXPECT_EQ(CalculateKey({.type = "crossplane", .crossplane = APICrossplaneReference{"v2.0.0"}}), "c1f411c2c1b9dd56");
  Record a{.type = "crd", .git = APIGitReference{"https://git.example/r", "main", "crds"}};
  Record b = a;
  b.git->path = "other";
  EXPECT_NE(CalculateKey(a), CalculateKey(b));
  Record both = a;
  // With both sources set the key must equal that of git alone, matching the order in which the
  // processor picks a source.
  both.http = APIHTTPReference{"https://example.com/x.yaml"};
  EXPECT_EQ(CalculateKey(both), CalculateKey(a)) << "git wins over http";
}

TEST(APIDependencyTest, ProcessRoutesByType) {
  auto factory = std::make_shared<RecordingFactory>();
  // Neither a cache nor an auth provider is set, so Process returns the factory's source unwrapped
  // and picks the provider from the address.
  Processor p(factory, {.proxy_url = "http://proxy:8080",
                        .locations = {.kubernetes_repository = "file:///k8s.git", .crossplane_registry = "reg:5000"}});
  struct Case {
    std::string name;
    Record dep;
    std::string want;  // what the factory was asked, or the error
    bool error = false;
  };
  // The expected line covers what the processor fills in itself: the repository and path for a
  // Kubernetes version, the proxy, the document type and both image references. The record with
  // git and a crossplane version goes to git, with the type crd.
  const Case cases[] = {
      {"k8s version becomes the Kubernetes repository", {.type = "k8s", .k8s = APIK8sReference{"v1.31.0"}},
       "git file:///k8s.git v1.31.0 api/openapi-spec http://proxy:8080 openapi auth=https"},
      {"k8s with its own git", {.type = "k8s", .git = APIGitReference{"git@host:o/r.git", "v1", ""}},
       "git git@host:o/r.git v1  http://proxy:8080 openapi auth=ssh-agent:git"},
      {"k8s with http only", {.type = "k8s", .http = APIHTTPReference{"https://x"}},
       "either Git or K8s configuration is required for K8s type", true},
      {"crossplane images", {.type = "crossplane", .crossplane = APICrossplaneReference{"v2.3.3-qo.3"}},
       "images reg:5000/morvane/crossplane:v2.3.3-qo.3#crds reg:5000/morvane/controller-manager:v2.3.3-qo.3#crds"},
      {"crossplane with git and version", {.type = "crossplane", .git = APIGitReference{"https://g/r", "", ""},
                                           .crossplane = APICrossplaneReference{"v2"}},
       "git https://g/r   http://proxy:8080 crd auth=https"},
      {"crossplane without version", {.type = "crossplane"}, "Crossplane configuration is required for Crossplane type",
       true},
      {"crd over http", {.type = "crd", .http = APIHTTPReference{"https://example.com/crd.yaml"}},
       "http https://example.com/crd.yaml crd"},
      {"crd with nothing", {.type = "crd"}, "no valid source configuration found for API dependency type crd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a case which never reaches the factory cannot pass on the line left by the
    // one before.
    factory->last.clear();
    auto got = p.Process(c.dep);
    if (c.error) {
      // An ASSERT, because reading the error of a successful result would be invalid.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(factory->last, c.want);
    }
  }
}

TEST(APIDependencyTest, CachedSourcesFetchOnce) {
  // The cache runs on the real filesystem here, so its folder creation and rename are exercised
  // for real, while the source tree below stays in memory.
  peer::TempDir dir("qo-apideps");
  auto cache = NewLocalCache(dir.path().string() + "/apideps");
  ASSERT_TRUE(cache) << cache.error().Message();
  auto tree = fs::NewMemMapFs();
  ASSERT_TRUE(tree->MkdirAll("api", 0755));
  ASSERT_TRUE(fs::WriteFile(*tree, "api/v3.json", "{}", 0644));
  Record dep{.type = "crd", .http = APIHTTPReference{"https://example.com/crd.yaml"}};

  auto src = std::make_shared<TreeSource>("http", "crd", tree);
  CachedSource first(src, *cache, dep);
  // This call misses, fetches and stores; the next one must be answered from disk, so the count
  // stays at 1.
  ASSERT_TRUE(first.Resources(ctx::Background()));
  auto again = first.Resources(ctx::Background());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(src->fetches, 1);
  EXPECT_EQ(fs::ReadFile(**again, "api/v3.json").value_or(""), "{}");
  auto entries = fs::NewOsFs()->ReadDir((*cache)->Root());
  ASSERT_TRUE(entries);
  // Exactly one entry, named by the key, shows that the temporary folder was renamed and not
  // copied.
  ASSERT_EQ(entries->size(), 1u) << "no temporary folder is left";
  EXPECT_EQ((*entries)[0].name, CalculateKey(dep));

  // A source that fails is reported; a miss on a record never stored asks it.
  auto broken = std::make_shared<TreeSource>("http", "crd", nullptr);
  // A different URL gives a different key, so the entry stored above cannot answer and the failing
  // source is asked.
  CachedSource other(broken, *cache, Record{.type = "crd", .http = APIHTTPReference{"https://example.com/b"}});
  auto failed = other.Resources(ctx::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to fetch resources from source: unreachable");
}

}  // namespace
}  // namespace qo::apideps
