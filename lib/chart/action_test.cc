// Install, upgrade, rollback and uninstall against fakekube, with helm
// reading the release history we write and us upgrading what helm
// installed.
#include <gtest/gtest.h>

#include "lib/chart/action.h"
#include "lib/chart/chart.h"
#include "lib/chart/release.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "testing/chart/helm.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"

namespace qo::chart {
namespace {

using Json = nlohmann::json;

const fakekube::GVR kConfigMaps{"", "v1", "configmaps"};
const fakekube::GVR kSecrets{"", "v1", "secrets"};
const fakekube::GVR kServices{"", "v1", "services"};

// A chart with CRDs, a custom resource of them, plain objects, an optional
// ConfigMap and two weighted hooks.
void WriteAppChart(const peer::TempDir& dir, std::string_view version = "0.1.0") {
  dir.Put("app/Chart.yaml", fmt::format("apiVersion: v2\nname: app\nversion: {}\nappVersion: \"2.0\"\n", version));
  dir.Put("app/values.yaml", "greeting: hello\nextra: false\nport: 80\n");
  dir.Put("app/crds/widgets.yaml", fakekube::CRD({.group = "example.org", .kind = "Widget", .namespaced = true}));
  dir.Put("app/templates/widget.yaml",
          "apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: {{ .Release.Name }}-w\nspec:\n  size: 3\n");
  dir.Put("app/templates/config.yaml",
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-config\ndata:\n"
          "  greeting: {{ .Values.greeting | quote }}\n  revision: {{ .Release.Revision | quote }}\n"
          "{{- if .Values.extra }}\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-extra\n"
          "data: {a: b}\n{{- end }}\n");
  dir.Put("app/templates/service.yaml",
          "apiVersion: v1\nkind: Service\nmetadata:\n  name: {{ .Release.Name }}\nspec:\n  ports:\n"
          "  - port: {{ .Values.port }}\n");
  dir.Put("app/templates/hooks.yaml",
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-pre\n  annotations:\n"
          "    helm.sh/hook: pre-install,pre-upgrade\n    helm.sh/hook-weight: \"-1\"\ndata: {at: pre}\n---\n"
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-done\n  annotations:\n"
          "    helm.sh/hook: post-install\n    helm.sh/hook-delete-policy: hook-succeeded\ndata: {at: post}\n");
  dir.Put("app/templates/NOTES.txt", "Thanks for installing {{ .Chart.Name }}.\n");
}

class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.WriteKubeconfig(dir_ / "kubeconfig"));
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: apps}\n"));
    WriteAppChart(dir_);
    config_.emplace(fakekube::ClientFor(kube_));
    config_->namespace_ = "apps";
    config_->sleep = [](const ctx::Ctx&, std::chrono::milliseconds) {};
  }

  std::shared_ptr<Chart> AppChart() {
    auto c = Load(dir_.Path("app"));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }

  // helm's JSON answer to `args` against fakekube; fails the test when helm
  // fails. Skips (or fails in CI) when helm is missing.
  Json HelmJson(std::vector<std::string> args) {
    args.push_back("--namespace=apps");
    args.push_back("--output=json");
    auto out = helm_.Run(args, {"KUBECONFIG=" + dir_.Path("kubeconfig")});
    EXPECT_TRUE(out.ok) << out.stderr_text;
    auto j = Json::parse(out.stdout_text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out.stdout_text;
    return j;
  }

  std::vector<std::string> Statuses(std::string_view name) {
    std::vector<std::string> out;
    SecretStorage store(cfg().client, "apps");
    auto h = store.History(ctx::Background(), name);
    if (!h) return out;
    for (const auto& r : *h) out.push_back(r.info.status);
    return out;
  }

  peer::TempDir dir_{"qo-chart-action"};
  fakekube::FakeKube kube_;
  testing_chart::Helm helm_;
  std::optional<ActionConfig> config_;
  const ActionConfig& cfg() const { return *config_; }
};

TEST_F(ActionTest, InstallUpgradeRollbackUninstallAsHelmSeesThem) {
  auto chart = AppChart();
  ASSERT_TRUE(chart);
  auto ctx = ctx::Background();

  auto rel = Install(ctx, cfg(), *chart, {{"greeting", "hi"}, {"extra", true}}, {.release_name = "web"});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->info.status, "deployed");
  EXPECT_EQ(rel->info.notes, "Thanks for installing app.\n");
  auto cm = kube_.Get(kConfigMaps, "apps", "web-config");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"]["greeting"], "hi");
  EXPECT_EQ((*cm)["metadata"]["annotations"]["meta.helm.sh/release-name"], "web");
  EXPECT_TRUE(kube_.Get(kConfigMaps, "apps", "web-extra"));
  EXPECT_TRUE(kube_.Get({"example.org", "v1", "widgets"}, "apps", "web-w")) << "CRDs go first";
  EXPECT_TRUE(kube_.Get(kConfigMaps, "apps", "web-pre")) << "pre-install hook";
  EXPECT_FALSE(kube_.Get(kConfigMaps, "apps", "web-done")) << "hook-succeeded deletes the hook";
  EXPECT_EQ(Install(ctx, cfg(), *chart, {}, {.release_name = "web"}).error().Message(),
            "cannot re-use a name that is still in use");

  // A field the cluster (or a person) set survives the upgrade; the
  // ConfigMap the new values drop goes away.
  ASSERT_TRUE(kube_.Mutate(kConfigMaps, "apps", "web-config", [](Json& o) { o["metadata"]["labels"]["owner"] = "ops"; }));
  rel = Upgrade(ctx, cfg(), "web", *chart, {{"greeting", "hey"}}, {});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->version, 2);
  cm = kube_.Get(kConfigMaps, "apps", "web-config");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"]["greeting"], "hey");
  EXPECT_EQ((*cm)["data"]["revision"], "2");
  EXPECT_EQ((*cm)["metadata"]["labels"]["owner"], "ops");
  EXPECT_FALSE(kube_.Get(kConfigMaps, "apps", "web-extra"));
  EXPECT_EQ(Statuses("web"), (std::vector<std::string>{"superseded", "deployed"}));

  // Reusing values keeps the last release's and merges the new over them.
  rel = Upgrade(ctx, cfg(), "web", *chart, {{"port", 8080}}, {.reuse_values = true});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->config, (Json{{"greeting", "hey"}, {"port", 8080}}));
  EXPECT_EQ((*kube_.Get(kServices, "apps", "web"))["spec"]["ports"][0]["port"], 8080);

  rel = Rollback(ctx, cfg(), "web", {.version = 1});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->version, 4);
  EXPECT_EQ(rel->info.description, "Rollback to 1");
  EXPECT_TRUE(kube_.Get(kConfigMaps, "apps", "web-extra"));
  EXPECT_EQ((*kube_.Get(kConfigMaps, "apps", "web-config"))["data"]["greeting"], "hi");
  EXPECT_EQ(Statuses("web"), (std::vector<std::string>{"superseded", "superseded", "superseded", "deployed"}));

  if (helm_.Found()) {
    auto list = HelmJson({"list"});
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["name"], "web");
    EXPECT_EQ(list[0]["revision"], "4");
    EXPECT_EQ(list[0]["status"], "deployed");
    EXPECT_EQ(list[0]["chart"], "app-0.1.0");
    EXPECT_EQ(list[0]["app_version"], "2.0");
    EXPECT_EQ(HelmJson({"get", "values", "web"}), (Json{{"extra", true}, {"greeting", "hi"}}));
    EXPECT_EQ(HelmJson({"get", "values", "web", "--revision=3"}), (Json{{"greeting", "hey"}, {"port", 8080}}));
    auto history = HelmJson({"history", "web"});
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[3]["description"], "Rollback to 1");
    auto manifest = helm_.Run({"get", "manifest", "web", "--namespace=apps"}, {"KUBECONFIG=" + dir_.Path("kubeconfig")});
    EXPECT_NE(manifest.stdout_text.find("name: web-extra"), std::string::npos) << manifest.stdout_text;
  } else if (peer::InCI()) {
    FAIL() << peer::MissingMessage("helm");
  }

  rel = Uninstall(ctx, cfg(), "web", {.keep_history = true});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_FALSE(kube_.Get(kConfigMaps, "apps", "web-config"));
  EXPECT_FALSE(kube_.Get(kServices, "apps", "web"));
  EXPECT_EQ(Statuses("web").back(), "uninstalled");
  if (helm_.Found()) {
    auto list = HelmJson({"list", "--uninstalled"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["status"], "uninstalled");
  }
  ASSERT_TRUE(Uninstall(ctx, cfg(), "web", {}));
  EXPECT_TRUE(Statuses("web").empty());
  EXPECT_TRUE(kube_.List(kSecrets, "apps").empty());
}

TEST_F(ActionTest, FailedInstallLeavesAFailedRecord) {
  auto chart = AppChart();
  ASSERT_TRUE(chart);
  // The Service already exists and belongs to nobody: nothing is installed.
  ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Service\nmetadata: {name: taken, namespace: apps}\n"));
  auto rel = Install(ctx::Background(), cfg(), *chart, {}, {.release_name = "taken"});
  ASSERT_FALSE(rel);
  EXPECT_NE(rel.error().Message().find("Service \"taken\" in namespace \"apps\" exists and cannot be imported"),
            std::string::npos)
      << rel.error().Message();
  EXPECT_TRUE(Statuses("taken").empty());

  // The server refuses a create halfway: the revision is recorded as failed.
  kube_.OnRequest([](const fakekube::RequestInfo& r) -> std::optional<fakekube::Reply> {
    if (r.verb == "create" && r.gvr.resource == "services") {
      return fakekube::Reply::Status(500, "InternalError", "etcd is gone");
    }
    return std::nullopt;
  });
  rel = Install(ctx::Background(), cfg(), *chart, {}, {.release_name = "broken"});
  ASSERT_FALSE(rel);
  EXPECT_EQ(Statuses("broken"), (std::vector<std::string>{"failed"}));
  auto last = GetRelease(ctx::Background(), cfg(), "broken");
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->info.description.rfind("Release \"broken\" failed: ", 0), 0u) << last->info.description;

  auto missing = GetRelease(ctx::Background(), cfg(), "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsReleaseNotFound(missing.error()));
  auto up = Upgrade(ctx::Background(), cfg(), "nothing", *chart, {}, {});
  ASSERT_FALSE(up);
  EXPECT_TRUE(IsReleaseNotFound(up.error()));
}

TEST_F(ActionTest, CreatesItsNamespace) {
  auto chart = AppChart();
  ASSERT_TRUE(chart);
  ActionConfig fresh(fakekube::ClientFor(kube_));
  fresh.namespace_ = "fresh";
  auto rel = Install(ctx::Background(), fresh, *chart, {}, {.release_name = "web", .create_namespace = true});
  ASSERT_TRUE(rel) << rel.error().Message();
  auto ns = kube_.Get({"", "v1", "namespaces"}, "", "fresh");
  ASSERT_TRUE(ns);
  EXPECT_EQ((*ns)["metadata"]["labels"]["name"], "fresh");
  EXPECT_TRUE(kube_.Get(kConfigMaps, "fresh", "web-config"));
  SecretStorage store(fresh.client, "fresh");
  EXPECT_TRUE(store.Last(ctx::Background(), "web")) << "the record lives in the release namespace";
}

TEST_F(ActionTest, UpgradeAndRollBackWhatHelmInstalled) {
  if (!helm_.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  auto out = helm_.Run({"install", "made-by-helm", dir_.Path("app"), "--namespace=apps", "--set", "greeting=from-helm"},
                       {"KUBECONFIG=" + dir_.Path("kubeconfig")});
  ASSERT_TRUE(out.ok) << out.stderr_text;
  auto current = GetRelease(ctx::Background(), cfg(), "made-by-helm");
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(current->config, (Json{{"greeting", "from-helm"}}));
  EXPECT_EQ(current->chart->metadata->version, "0.1.0");

  WriteAppChart(dir_, "0.2.0");
  auto chart = AppChart();
  ASSERT_TRUE(chart);
  auto rel = Upgrade(ctx::Background(), cfg(), "made-by-helm", *chart, {{"extra", true}}, {.reuse_values = true});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ((*kube_.Get(kConfigMaps, "apps", "made-by-helm-config"))["data"]["greeting"], "from-helm");
  EXPECT_TRUE(kube_.Get(kConfigMaps, "apps", "made-by-helm-extra"));

  rel = Rollback(ctx::Background(), cfg(), "made-by-helm", {});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_FALSE(kube_.Get(kConfigMaps, "apps", "made-by-helm-extra"));
  auto history = HelmJson({"history", "made-by-helm"});
  ASSERT_EQ(history.size(), 3u) << history.dump();
  EXPECT_EQ(history[0]["status"], "superseded");
  EXPECT_EQ(history[1]["status"], "superseded");
  EXPECT_EQ(history[1]["chart"], "app-0.2.0");
  EXPECT_EQ(history[2]["status"], "deployed");
  EXPECT_EQ(history[2]["chart"], "app-0.1.0");

  // helm can take over again from our revisions.
  out = helm_.Run({"upgrade", "made-by-helm", dir_.Path("app"), "--namespace=apps", "--reuse-values"},
                  {"KUBECONFIG=" + dir_.Path("kubeconfig")});
  ASSERT_TRUE(out.ok) << out.stderr_text;
  EXPECT_EQ(Statuses("made-by-helm"), (std::vector<std::string>{"superseded", "superseded", "superseded", "deployed"}));
}

TEST(ThreeWayMergePatchTest, Cases) {
  struct Case {
    std::string label;
    Json original, modified, current, want;
  };
  for (const auto& c : std::vector<Case>{
           {"NoChange", {{"a", 1}}, {{"a", 1}}, {{"a", 1}}, Json::object()},
           {"Changed", {{"a", 1}}, {{"a", 2}}, {{"a", 1}}, {{"a", 2}}},
           {"DroppedByChart", {{"a", 1}, {"b", 2}}, {{"a", 1}}, {{"a", 1}, {"b", 2}}, {{"b", nullptr}}},
           {"LiveOnlyFieldKept", {{"a", 1}}, {{"a", 1}}, {{"a", 1}, {"status", "x"}}, Json::object()},
           {"LiveDriftReverted", {{"a", 1}}, {{"a", 1}}, {{"a", 5}}, {{"a", 1}}},
           {"Nested", {{"m", {{"x", 1}, {"y", 2}}}}, {{"m", {{"x", 1}}}}, {{"m", {{"x", 1}, {"y", 2}, {"z", 3}}}},
            {{"m", {{"y", nullptr}}}}},
           {"ListsReplaced", {{"l", {1, 2}}}, {{"l", {1}}}, {{"l", {1, 2}}}, {{"l", {1}}}},
       }) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ThreeWayMergePatch(c.original, c.modified, c.current), c.want);
  }
}

TEST(ReleaseCodecTest, RoundTripAndPlainJson) {
  Release r;
  r.name = "x";
  r.namespace_ = "ns";
  r.version = 3;
  r.info.status = "deployed";
  r.info.first_deployed = gofmt::Time{1700000000, 5, 0, {}};
  r.chart = std::make_shared<Chart>();
  r.chart->metadata = Metadata{.name = "c", .version = "1.0.0", .api_version = "v2"};
  r.chart->templates.push_back({"templates/a.yaml", "kind: A\n"});
  r.config = {{"k", "v"}};
  r.manifest = "---\nkind: A\n";
  auto data = EncodeRelease(r);
  ASSERT_TRUE(data) << data.error().Message();
  auto back = DecodeRelease(*data);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ToJson(), r.ToJson());
  // helm also reads records that are not compressed.
  std::string plain;
  json::AppendBase64(plain, reinterpret_cast<const uint8_t*>(r.ToJson().dump().data()), r.ToJson().dump().size());
  auto from_plain = DecodeRelease(plain);
  ASSERT_TRUE(from_plain) << from_plain.error().Message();
  EXPECT_EQ(from_plain->chart->templates[0].data, "kind: A\n");
  EXPECT_FALSE(DecodeRelease("!!"));
}

}  // namespace
}  // namespace qo::chart
