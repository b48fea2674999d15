// The chart install manager against fakekube, with charts pushed by helm to
// the test registry and served by a loopback HTTP chart repository.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/install/helm/installer.h"
#include "internal/kvd/versions.h"
#include "lib/chart/release.h"
#include "testing/chart/helm.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/httptest/server.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::install::helm {
namespace {

using Json = nlohmann::json;
const fakekube::GVR kConfigMaps{"", "v1", "configmaps"};
// Appended to chart 0.2.0 below, where the server refuses to create it. The upgrade then fails on
// a kind the server knows, after its revision has been recorded.
const std::string kService = "apiVersion: v1\nkind: Service\nmetadata: {name: app-svc}\n";

// Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
// server and the helm wrapper that may still use paths in it.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    // None of the installers in these tests is given CreateNamespace, so the namespace their
    // releases go into is seeded here.
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: apps}\n"));
  }

  // Packages chart "app" at `version` with helm into dir_/pkg, its
  // ConfigMap followed by the documents of `extra`.
  std::string Package(const std::string& version, const std::string& extra = "") {
    // One source folder per version, while the archives share pkg. Several versions can therefore
    // lie side by side there, which the repository index relies on.
    std::string src = dir_.Path("src-" + version);
    dir_.Put("src-" + version + "/Chart.yaml", "apiVersion: v2\nname: app\nversion: " + version + "\n");
    dir_.Put("src-" + version + "/values.yaml", "greeting: hello\n");
    // The ConfigMap carries both a value and the chart's own version, so reading this one object
    // back tells which chart was applied and with which values.
    dir_.Put("src-" + version + "/templates/cm.yaml",
             "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-config\ndata:\n"
             "  greeting: {{ .Values.greeting | quote }}\n  version: {{ .Chart.Version | quote }}\n" +
                 (extra.empty() ? "" : "---\n" + extra));
    auto out = helm_.Run({"package", src, "--destination", dir_.Path("pkg")});
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // string does not allow.
    EXPECT_TRUE(out.ok) << out.stderr_text;
    return dir_.Path("pkg/app-" + version + ".tgz");
  }

  void Push(const registry::Registry& reg, const std::string& archive) {
    auto out = helm_.Run({"push", archive, "oci://" + reg.Host() + "/charts", "--plain-http"});
    // A failure here leaves only this helper. The test goes on and fails later, where the version
    // is missed.
    ASSERT_TRUE(out.ok) << out.stderr_text;
  }

  // A fresh list on each call, so a test can append its own options. The home option captures this
  // fixture, so an installer holding it must not outlive the test.
  std::vector<InstallerOption> Common() {
    return {WithCacheDir(dir_.Path("cache")), WithHome([this]() -> Result<std::string> { return dir_.Path("home"); }),
            AnonymousAuth()};
  }

  std::string Live(std::string_view key) {
    auto cm = kube_.Get(kConfigMaps, "apps", "app-config");
    if (!cm) return "<none>";
    return (*cm)["data"].value(std::string(key), std::string("<unset>"));
  }

  peer::TempDir dir_{"qo-install"};
  fakekube::FakeKube kube_;
  testing_chart::Helm helm_;
};

// The steps build on each other: each acts on the release and the cache folder that the steps
// before it left, so their order matters.
TEST_F(InstallerTest, OCIRegistryNewestFilteredCachedAndUpgraded) {
  if (!helm_.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  QO_REQUIRE_REGISTRY(reg, {});
  // By version order 1.2.0-rc.1 is the highest of the four, since the minor number counts before
  // the pre-release part. With the stable filter the expected choice is 1.1.0-qo.3, so the two
  // rules give different answers.
  for (const auto& v : {"1.0.0-qo.1", "1.1.0-qo.2", "1.2.0-rc.1", "1.1.0-qo.3"}) Push(*reg, Package(v));

  auto opts = Common();
  opts.push_back(WithVersionFilter(kvd::StableVersionFilter));
  // No scheme: an OCI repository.
  auto m = NewInstaller(fakekube::RestConfigFor(kube_), "app", "apps", reg->Host() + "/charts", opts);
  ASSERT_TRUE(m) << m.error().Message();
  // For OCI the whole reference is put together up front: scheme, repository path, then the chart
  // name as the last segment.
  EXPECT_EQ((*m)->chart_ref, "oci://" + reg->Host() + "/charts/app");

  auto cur = (*m)->GetCurrentVersion();
  ASSERT_FALSE(cur);
  EXPECT_EQ(cur.error().Message(), "could not identify installed release for app in namespace apps: release: not found");
  // The added context must not hide the cause: callers still have to recognise a missing release
  // from the wrapped error.
  EXPECT_TRUE(chart::IsReleaseNotFound(cur.error()));

  std::vector<std::string> seen;
  // The option is handed the loaded chart, so it shows which version an empty version string was
  // resolved to. One entry in the list also proves that it ran once.
  ASSERT_TRUE((*m)->Install("", {{"greeting", "hi"}}, {[&](const chart::Chart& c) -> Status {
                                 seen.push_back(c.metadata->version);
                                 return Ok();
                               }}));
  EXPECT_EQ(seen, (std::vector<std::string>{"1.1.0-qo.3"}));
  EXPECT_EQ(Live("greeting"), "hi");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("cache/app-1.1.0-qo.3.tgz")));
  // Nothing but the archive is left in the cache.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("cache")), {}), 1);
  // An install never turns into an upgrade: with the release present it fails and names the
  // installed version.
  auto again = (*m)->Install("", {}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "chart already installed with version 1.1.0-qo.3");

  // A named version is pulled even when the filter would refuse it; an
  // upgrade option can stop the upgrade before the cluster changes.
  auto refused = (*m)->Upgrade("1.2.0-rc.1", {}, {[](std::string_view current, const chart::Chart& c) -> Status {
                                   return Fail(fmt::format("no upgrade from {} to {}", current, c.metadata->version));
                                 }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no upgrade from 1.1.0-qo.3 to 1.2.0-rc.1");
  EXPECT_EQ(Live("version"), "1.1.0-qo.3");
  ASSERT_TRUE((*m)->Upgrade("1.2.0-rc.1", {}, {}));
  EXPECT_EQ(Live("version"), "1.2.0-rc.1");
  // Values are not carried over from the install: "hi" is gone and the chart's default is back,
  // because UpgradeReuseValues is not set.
  EXPECT_EQ(Live("greeting"), "hello");
  EXPECT_EQ(*(*m)->GetCurrentVersion(), "1.2.0-rc.1");

  // Without a filter "newest" includes pre-releases.
  auto unfiltered = NewInstaller(fakekube::RestConfigFor(kube_), "app", "apps", "oci://" + reg->Host() + "/charts", Common());
  ASSERT_TRUE(unfiltered);
  // The newest version is the one already deployed, yet the upgrade goes through and records
  // another revision, which the rollback below depends on.
  ASSERT_TRUE((*unfiltered)->Upgrade("", {}, {}));
  EXPECT_EQ(Live("version"), "1.2.0-rc.1");

  ASSERT_TRUE((*m)->Rollback());
  // Revision 1 was 1.1.0-qo.3, and revisions 2 and 3 were both 1.2.0-rc.1. Rolling back from 3
  // goes to 2, so the live version stays the same.
  EXPECT_EQ(Live("version"), "1.2.0-rc.1");
  ASSERT_TRUE((*m)->Uninstall());
  EXPECT_EQ(Live("version"), "<none>");

  // A version in the cache is loaded without the registry.
  auto offline = NewInstaller(fakekube::RestConfigFor(kube_), "app", "apps", "oci://127.0.0.1:1/charts", Common());
  ASSERT_TRUE(offline);
  // The upgrade above left this archive in the shared cache folder. The release was uninstalled
  // just before, so the same name can be installed again.
  auto cached = (*offline)->Install("1.2.0-rc.1", {}, {});
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(Live("version"), "1.2.0-rc.1");

  // The release from the offline install is still there to be upgraded. The filter accepts none of
  // the pushed versions, and the result is an error, not a fallback to an unfiltered choice.
  auto none = NewInstaller(fakekube::RestConfigFor(kube_), "app", "apps", reg->Host() + "/charts",
                           {WithCacheDir(dir_.Path("cache2")), AnonymousAuth(),
                            WithVersionFilter([](std::string_view v) { return v == "garbage"; })});
  ASSERT_TRUE(none);
  auto up = (*none)->Upgrade("", {}, {});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "could not pull chart: could not find suitable version to install");
}

TEST_F(InstallerTest, HTTPRepositoryAndRollbackOnError) {
  if (!helm_.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  // Three charts for three outcomes: 0.1.0 applies, 0.2.0 adds an object the server will refuse,
  // and 0.3.0 adds a kind the server does not know.
  Package("0.1.0");
  Package("0.2.0", kService);
  Package("0.3.0", "apiVersion: widgets.example.com/v1\nkind: Widget\nmetadata: {name: w}\n");
  // Must follow the packaging: the index lists only the archives that are in the folder when it is
  // written.
  auto out = helm_.Run({"repo", "index", dir_.Path("pkg")});
  ASSERT_TRUE(out.ok) << out.stderr_text;
  httptest::Server repo;
  // Serves the index and the archives alike from pkg, so /charts/app-0.1.0.tgz is read from
  // pkg/app-0.1.0.tgz. An empty body is answered as not found.
  repo.Get(R"(/charts/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body = dir_.Get("pkg/" + req.matches[1].str());
    if (body.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(body, "application/octet-stream");
  });
  ASSERT_TRUE(repo.Start());

  auto opts = Common();
  opts.push_back(RollbackOnError(true));
  auto m = NewInstaller(fakekube::RestConfigFor(kube_), "app", "apps", repo.URL() + "/charts", opts);
  ASSERT_TRUE(m) << m.error().Message();
  // Unlike with OCI, the reference is the bare chart name, to be looked up in the repository's
  // index.
  EXPECT_EQ((*m)->chart_ref, "app");
  ASSERT_TRUE((*m)->Install("0.1.0", {}, {}));
  EXPECT_EQ(Live("version"), "0.1.0");

  // The server refuses the Service that 0.2.0 adds.
  kube_.OnRequest([](const fakekube::RequestInfo& r) -> std::optional<fakekube::Reply> {
    // Set only after 0.1.0 is in, and limited to creating services. Other requests get no reply
    // here and are handled as usual, so the rollback itself can succeed.
    if (r.verb == "create" && r.gvr.resource == "services") {
      return fakekube::Reply::Status(403, "Forbidden", "services are not allowed");
    }
    return std::nullopt;
  });
  auto up = (*m)->Upgrade("0.2.0", {}, {});
  ASSERT_FALSE(up);
  // rfind with position 0 tests for a prefix. The cause that follows it is left open.
  EXPECT_EQ(up.error().Message().rfind("failed upgrade was rolled back: ", 0), 0u) << up.error().Message();
  EXPECT_EQ(Live("version"), "0.1.0");
  // Reads the stored releases directly, not through the installer, to see every revision and its
  // status.
  chart::SecretStorage store(fakekube::ClientFor(kube_), "apps");
  auto history = store.History(ctx::Background(), "app");
  ASSERT_TRUE(history);
  std::vector<std::string> statuses;
  for (const auto& r : *history) statuses.push_back(r.info.status);
  // Oldest first: 0.1.0 gave way, 0.2.0 failed, and the rollback added a third revision. A
  // rollback does not revive the first one.
  EXPECT_EQ(statuses, (std::vector<std::string>{"superseded", "failed", "deployed"}));

  // A kind the server does not know fails the upgrade before a revision is
  // recorded: nothing is rolled back, and the error says so.
  auto unknown = (*m)->Upgrade("0.3.0", {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message().rfind("failed upgrade recorded no revision, nothing needed rolling back: "
                                            "resource mapping not found for name: \"w\"",
                                            0),
            0u)
      << unknown.error().Message();
  EXPECT_EQ(Live("version"), "0.1.0");
  history = store.History(ctx::Background(), "app");
  ASSERT_TRUE(history);
  statuses.clear();
  for (const auto& r : *history) statuses.push_back(r.info.status);
  // Still three entries: neither the failed upgrade nor a rollback has added one.
  EXPECT_EQ(statuses, (std::vector<std::string>{"superseded", "failed", "deployed"}));

  auto missing = NewInstaller(fakekube::RestConfigFor(kube_), "other", "apps", repo.URL() + "/charts", Common());
  ASSERT_TRUE(missing);
  // The index is found but holds only "app", so the lookup fails before an archive is requested.
  auto in = (*missing)->Install("", {}, {});
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "could not pull chart: chart other not found in repository");
}

// A puller that leaves two files where one was expected.
class TwoFilePuller : public Puller {
 public:
  void SetDestDir(std::string dir) override { dir_ = std::move(dir); }
  // The version is ignored, since the files are the same whatever is asked for.
  void SetVersion(std::string) override {}
  Result<std::string> Run(const ctx::Ctx&, std::string_view) override {
    std::filesystem::create_directories(dir_);
    for (const char* n : {"a.tgz", "b.tgz"}) std::ofstream(dir_ + "/" + n) << "x";
    // Reports success with a path that exists, so it is the content of the folder, not an error
    // from the pull, that has to stop the install.
    return dir_ + "/a.tgz";
  }
  Result<std::vector<std::string>> ListVersions(const ctx::Ctx&, std::string_view) override {
    // An empty list does not end the install below: without a version or a filter it goes on to
    // the pull.
    return std::vector<std::string>{};
  }

 private:
  std::string dir_;
};

TEST_F(InstallerTest, LocalChartAndCorruptPulls) {
  auto opts = Common();
  opts.push_back(WithPuller([](Installer&) { return std::make_unique<TwoFilePuller>(); }));
  auto m = NewInstaller(fakekube::RestConfigFor(kube_), "app", "apps", "oci://127.0.0.1:1/charts", opts);
  ASSERT_TRUE(m) << m.error().Message();
  auto in = (*m)->Install("", {}, {});
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "corrupt chart tmp directory, consider removing cache (" + dir_.Path("cache") + ")");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("cache")), {}), 0)
      << "the temporary folder is removed";

  // A local archive: nothing is pulled and the cache stays empty.
  dir_.Put("bundle/Chart.yaml", "apiVersion: v2\nname: bundled\nversion: 3.1.4\n");
  dir_.Put("bundle/templates/cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: bundled}\ndata: {a: {{ .Values.a | quote }}}\n");
  auto loaded = chart::Load(dir_.Path("bundle"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Loading the folder and archiving the result gives a chart archive without the helm program, so
  // this test needs no check for it.
  auto archive = chart::Archive(**loaded);
  ASSERT_TRUE(archive);
  dir_.Put("bundle.tgz", *archive);
  opts = Common();
  opts.push_back(WithChart(dir_.Path("bundle.tgz")));
  opts.push_back(WithNoHooks());
  auto local = NewInstaller(fakekube::RestConfigFor(kube_), "bundled", "apps", "", opts);
  ASSERT_TRUE(local) << local.error().Message();
  int checks = 0;
  // The version asked for has no effect with a local archive: the chart's own 3.1.4 is what gets
  // recorded, as the check below shows.
  auto st = (*local)->Install("9.9.9", {{"a", "b"}},
                              {[&](const chart::Chart&) -> Status { return ++checks, Ok(); }});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(*(*local)->GetCurrentVersion(), "3.1.4");
  EXPECT_TRUE(kube_.Get(kConfigMaps, "apps", "bundled"));
  // The cache folder exists because the first half of the test made it; iterating over a missing
  // folder would throw.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("cache")), {}), 0);
}

// Another host is not an error: resolving succeeds there with anonymous access, so the credentials
// are not offered to it.
TEST(KeychainTest, StaticCredentialsOnlyForTheirHost) {
  auto chain = StaticKeychain("registry.example.com", "user", "secret");
  auto mine = chain->Resolve(ctx::Background(), "registry.example.com");
  ASSERT_TRUE(mine);
  auto cfg = (*mine)->Authorization(ctx::Background());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Username, "user");
  auto other = chain->Resolve(ctx::Background(), "elsewhere.example.com");
  ASSERT_TRUE(other);
  EXPECT_TRUE(authn::IsAnonymous(*other));
}

}  // namespace
}  // namespace qo::install::helm
