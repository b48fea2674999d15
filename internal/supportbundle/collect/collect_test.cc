#include "internal/supportbundle/collect/collect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/supportbundle/collect/collecttest/testcluster.h"
#include "internal/supportbundle/processor/processor.h"
#include "lib/json/parse.h"
#include "testing/fakekube/client.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::supportbundle {
namespace {

namespace stdfs = std::filesystem;

// What the temporary folder holds once the work is done: the user's own
// folder, empty.
std::vector<std::string> Listing(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.push_back(stdfs::relative(e.path(), dir).string());
  return out;
}
std::vector<std::string> UserTempOnly() { return {"qo-" + std::to_string(::getuid())}; }

using testcluster::Read;

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testcluster::Seed(kube_);
    ASSERT_TRUE(kube_.Start());
    stdfs::create_directory(dir_ / "tmp");
  }

  Result<CollectResponse> Collect(SupportBundleSpec spec, std::vector<Func> processors = {}) {
    Collector c;
    return c.Collect(ctx_, {.Spec = std::move(spec),
                            .AdditionalRedactors = Redactor{.spec = DefaultRedactors()},
                            .RestConfig = fakekube::RestConfigFor(kube_),
                            .OutputPath = dir_.Path("b.tar.gz"),
                            .Processors = std::move(processors),
                            .Progress = [this](const std::string& t) { progress_.push_back(t); }});
  }

  // Unpacks the bundle; returns its root.
  stdfs::path Unpack() {
    stdfs::create_directories(dir_ / "out");
    EXPECT_TRUE(Extract(dir_.Path("b.tar.gz"), dir_.Path("out")));
    auto root = FindBundleRoot(dir_.Path("out"));
    EXPECT_TRUE(root);
    return root ? stdfs::path(*root) : stdfs::path();
  }

  fakekube::FakeKube kube_;
  peer::TempDir dir_;
  peer::ScopedEnv tmp_{"TMPDIR", dir_.Path("tmp")};
  ctx::Ctx ctx_;
  std::vector<std::string> progress_;
};

TEST_F(CollectTest, WritesTheLayoutWithoutSecrets) {
  auto resp = Collect(DefaultSpec({"app", "crossplane-system"}),
                      {processor::RedactConfigMaps, processor::RedactEnvironmentConfigs,
                       processor::RedactProviderKubernetesObjects});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->ArchivePath, dir_.Path("b.tar.gz"));
  stdfs::path root = Unpack();
  EXPECT_TRUE(root.filename().string().starts_with("support-bundle-")) << root;
  for (const char* rel : {"cluster-info/cluster_version.json", "cluster-resources/resources.json",
                          "cluster-resources/namespaces.json", "cluster-resources/custom-resource-definitions.json",
                          "cluster-resources/custom-resources/environmentconfigs.apiextensions.crossplane.io.json",
                          "cluster-resources/custom-resources/objects.kubernetes.crossplane.io.json",
                          "cluster-resources/custom-resources/databases.example.org/app.json",
                          "cluster-resources/pods/app.json", "cluster-resources/pods/crossplane-system.json",
                          "cluster-resources/secrets/app.json", "cluster-resources/configmaps/app.json",
                          "cluster-resources/deployments.apps", "logs/app/api/server.log", "logs/app/api/proxy.log",
                          "logs/crossplane-system/crossplane-abc/crossplane.log", "execution-data/summary.json"}) {
    if (std::string(rel) == "cluster-resources/deployments.apps") {
      EXPECT_FALSE(stdfs::exists(root / rel)) << "no deployments: no file";
      continue;
    }
    EXPECT_TRUE(stdfs::exists(root / rel)) << rel;
  }
  // Namespaces outside the selection stay out.
  EXPECT_FALSE(stdfs::exists(root / "cluster-resources/pods/other.json"));
  // Objects carry their kind, Secrets have no data.
  auto secrets = json::Parse(Read(root / "cluster-resources/secrets/app.json"));
  ASSERT_TRUE(secrets);
  EXPECT_EQ((*secrets)["items"][0]["kind"], "Secret");
  EXPECT_FALSE((*secrets)["items"][0].contains("data"));
  // The log keeps what is not secret.
  EXPECT_EQ(Read(root / "logs/app/api/server.log"), testcluster::kRedactedServerLog);

  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string text = Read(e.path());
    for (std::string_view seeded : {testcluster::kSeeded, testcluster::kSeededBase64})
      EXPECT_EQ(text.find(seeded), std::string::npos) << e.path() << " holds " << seeded << ":\n" << text;
  }
  EXPECT_EQ(progress_.front(), "logs/app");
  EXPECT_EQ(Listing(dir_ / "tmp"), UserTempOnly());
}

TEST_F(CollectTest, ChecksItsOptionsAndLeavesNothingOnFailure) {
  Collector c;
  EXPECT_THAT(c.Collect(ctx_, {}), HasErrorMessage("spec is required"));
  EXPECT_THAT(c.Collect(ctx_, {.Spec = SupportBundleSpec{}}), HasErrorMessage("rest config is required"));
  EXPECT_EQ(c.Collect(ctx_, {.Spec = SupportBundleSpec{}, .RestConfig = fakekube::RestConfigFor(kube_)})
                .error()
                .Message(),
            "output path is required");

  auto failed = Collect(DefaultSpec({"app"}), {[](const ctx::Ctx&, const std::string&) -> Status {
                          return Fail("boom");
                        }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to post-process bundle: processor failed: boom");
  EXPECT_FALSE(stdfs::exists(dir_ / "b.tar.gz"));
  EXPECT_EQ(Listing(dir_ / "tmp"), UserTempOnly());

  auto bad = Collector().Collect(
      ctx_, {.Spec = DefaultSpec({"app"}),
             .AdditionalRedactors = Redactor{.spec = {.redactors = {Redact{.name = "r", .removals = {.regex = {Regex{.redactor = "("}}}}}}},
             .RestConfig = fakekube::RestConfigFor(kube_),
             .OutputPath = dir_.Path("b.tar.gz")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed to collect support bundle: redactor \"r\": invalid regex \"(\": missing ): (");
}

TEST_F(CollectTest, FailuresOfOneKindDoNotStopTheCollection) {
  kube_.OnRequest([](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
    if (info.gvr.resource == "services" && info.verb == "list")
      return fakekube::Reply::Status(403, "Forbidden", "services is forbidden");
    if (info.subresource == "log" && info.name == "api")
      return fakekube::Reply::Status(500, "InternalError", "no logs today");
    return std::nullopt;
  });
  auto resp = Collect(DefaultSpec({"app"}));
  ASSERT_TRUE(resp) << resp.error().Message();
  stdfs::path root = Unpack();
  EXPECT_TRUE(stdfs::exists(root / "cluster-resources/services-errors.json"));
  auto summary = json::Parse(Read(root / "execution-data/summary.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["errors"].size(), 3u) << summary->dump();
  EXPECT_EQ(std::count_if(progress_.begin(), progress_.end(),
                          [](const std::string& p) { return p.starts_with("Error: "); }),
            3);
}

}  // namespace
}  // namespace qo::supportbundle
