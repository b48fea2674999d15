// Install, upgrade, rollback and uninstall against fakekube, with helm
// reading the release history we write and us upgrading what helm
// installed.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/chart/action.h"
#include "lib/chart/chart.h"
#include "lib/chart/release.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "testing/chart/helm.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::chart {
namespace {

using Json = nlohmann::json;

// The fields are group, version and resource; the core API group is the empty string, which is why
// the first field is blank here and filled in for the Widget lookups further down.
const fakekube::GVR kConfigMaps{"", "v1", "configmaps"};
const fakekube::GVR kSecrets{"", "v1", "secrets"};
const fakekube::GVR kServices{"", "v1", "services"};

// A chart with CRDs, a custom resource of them, plain objects, an optional
// ConfigMap and two weighted hooks.
void WriteAppChart(const peer::TempDir& dir, std::string_view version = "0.1.0") {
  // The appVersion is quoted so that YAML reads the string "2.0" and not a number. The version is
  // a parameter because one test rewrites this chart as 0.2.0 to tell two revisions apart in the
  // history.
  dir.Put("app/Chart.yaml", fmt::format("apiVersion: v2\nname: app\nversion: {}\nappVersion: \"2.0\"\n", version));
  // These are the values a release falls back to when none are given. With extra false, the second
  // ConfigMap of config.yaml exists only in releases that ask for it.
  dir.Put("app/values.yaml", "greeting: hello\nextra: false\nport: 80\n");
  dir.Put("app/crds/widgets.yaml", fakekube::CRD({.group = "example.org", .kind = "Widget", .namespaced = true}));
  // The cluster knows this kind only once the CRD above is in place, so an install that applied
  // plain objects before CRDs would fail on it.
  dir.Put("app/templates/widget.yaml",
          "apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: {{ .Release.Name }}-w\nspec:\n  size: 3\n");
  // ConfigMap data must be strings, hence the quote on both values. Putting the revision into the
  // data shows whether an upgrade really rendered again. The "---" sits inside the if, so with
  // extra false the second document vanishes instead of staying behind empty.
  dir.Put("app/templates/config.yaml",
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-config\ndata:\n"
          "  greeting: {{ .Values.greeting | quote }}\n  revision: {{ .Release.Revision | quote }}\n"
          "{{- if .Values.extra }}\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-extra\n"
          "data: {a: b}\n{{- end }}\n");
  // The port is left unquoted because it has to reach the API as a number; the upgrade test
  // compares it with the integer 8080.
  dir.Put("app/templates/service.yaml",
          "apiVersion: v1\nkind: Service\nmetadata:\n  name: {{ .Release.Name }}\nspec:\n  ports:\n"
          "  - port: {{ .Values.port }}\n");
  // Annotation values are strings, so the weight is written as "-1" in quotes. The first hook has
  // no delete policy for success and so stays in the cluster after it ran, while the second is
  // removed as soon as it succeeds; the install test checks for both outcomes.
  dir.Put("app/templates/hooks.yaml",
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-pre\n  annotations:\n"
          "    helm.sh/hook: pre-install,pre-upgrade\n    helm.sh/hook-weight: \"-1\"\ndata: {at: pre}\n---\n"
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-done\n  annotations:\n"
          "    helm.sh/hook: post-install\n    helm.sh/hook-delete-policy: hook-succeeded\ndata: {at: post}\n");
  // The notes are rendered apart from the manifest and end up in the release's info.notes,
  // trailing newline included.
  dir.Put("app/templates/NOTES.txt", "Thanks for installing {{ .Chart.Name }}.\n");
}

// helm's JSON answer to `args` in namespace apps of the cluster whose
// kubeconfig is in `dir`; fails the test when helm fails.
Json HelmJsonAnswer(const testing_chart::Helm& helm, const peer::TempDir& dir, std::vector<std::string> args) {
  // The arguments are taken by value, so the flags appended here do not reach the caller's list.
  args.push_back("--namespace=apps");
  args.push_back("--output=json");
  auto out = helm.Run(args, {"KUBECONFIG=" + dir.Path("kubeconfig")});
  EXPECT_TRUE(out.ok) << out.stderr_text;
  // With exceptions turned off, text that is not JSON gives a discarded value. The test is then
  // marked as failed with the raw output, but execution goes on and the caller receives that
  // discarded value.
  auto j = Json::parse(out.stdout_text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out.stdout_text;
  return j;
}

// Gives a test its own cluster and temporary directory. The directory holds both the kubeconfig,
// through which the helm binary reaches the cluster, and the chart, so our actions and helm work
// on the same objects and the same release records.
class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp at once and gtest then skips the test body, so tests may use
    // config_ without checking that it was filled.
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.WriteKubeconfig(dir_ / "kubeconfig"));
    // Install creates its namespace only when create_namespace is set, so the one that most tests
    // share is seeded here.
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: apps}\n"));
    WriteAppChart(dir_);
    // ActionConfig cannot be built without a client, and a client needs the running server. That
    // is why the member is an optional filled in here.
    config_.emplace(fakekube::ClientFor(kube_));
    config_->namespace_ = "apps";
    // Doing nothing between readiness checks keeps tests that wait from spending real time on it.
    config_->sleep = [](const ctx::Ctx&, std::chrono::milliseconds) {};
  }

  // Reads the chart from disk on every call, so a test that rewrites the files must call this
  // again to see the change. On a load error it marks the test as failed and returns null, which
  // callers have to assert on before dereferencing.
  std::shared_ptr<Chart> AppChart() {
    auto c = Load(dir_.Path("app"));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }

  Json HelmJson(std::vector<std::string> args) { return HelmJsonAnswer(helm_, dir_, std::move(args)); }

  // Gives the statuses of a release's revisions in the order of its history, which the tests
  // expect to be oldest first. A history that cannot be read gives an empty list too, so calling
  // back() on the result needs a release known to have records.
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

// Takes one release through four revisions: 1 installs with greeting "hi" and the extra ConfigMap,
// 2 changes the greeting to "hey" and drops the extra one, 3 adds port 8080 over the reused
// values, and 4 rolls back to 1. Later expectations depend on this numbering, so a step added in
// between shifts them.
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
  // The name is taken because its latest revision is deployed. The refusal must also leave the
  // history alone, or the next upgrade would not get version 2.
  EXPECT_THAT(Install(ctx, cfg(), *chart, {}, {.release_name = "web"}),
              HasErrorMessage("cannot re-use a name that is still in use"));

  // A field the cluster (or a person) set survives the upgrade; the
  // ConfigMap the new values drop goes away.
  ASSERT_TRUE(kube_.Mutate(kConfigMaps, "apps", "web-config", [](Json& o) { o["metadata"]["labels"]["owner"] = "ops"; }));
  // Without reuse_values, the values of revision 1 are forgotten. Only the greeting is given, so
  // extra falls back to the chart's false and web-extra is no longer part of the manifest.
  rel = Upgrade(ctx, cfg(), "web", *chart, {{"greeting", "hey"}}, {});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->version, 2);
  cm = kube_.Get(kConfigMaps, "apps", "web-config");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"]["greeting"], "hey");
  EXPECT_EQ((*cm)["data"]["revision"], "2");
  EXPECT_EQ((*cm)["metadata"]["labels"]["owner"], "ops");
  EXPECT_FALSE(kube_.Get(kConfigMaps, "apps", "web-extra"));
  // Only one revision may count as deployed; a successful upgrade marks the one before it as
  // superseded.
  EXPECT_EQ(Statuses("web"), (std::vector<std::string>{"superseded", "deployed"}));

  // Reusing values keeps the last release's and merges the new over them.
  rel = Upgrade(ctx, cfg(), "web", *chart, {{"port", 8080}}, {.reuse_values = true});
  ASSERT_TRUE(rel) << rel.error().Message();
  // The config holds just the values supplied by the user, not the chart's defaults. Revision 2
  // had {"greeting": "hey"}, and merging in the port gives two keys, with no "extra": false among
  // them.
  EXPECT_EQ(rel->config, (Json{{"greeting", "hey"}, {"port", 8080}}));
  EXPECT_EQ((*kube_.Get(kServices, "apps", "web"))["spec"]["ports"][0]["port"], 8080);

  // A rollback does not bring the old record back to life. It adds a new revision, 4, with the
  // manifest and values of revision 1, which is why web-extra and the greeting "hi" return.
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
    // The JSON output of helm's list has the revision as a string, so this compares with "4" and
    // not with 4.
    EXPECT_EQ(list[0]["revision"], "4");
    EXPECT_EQ(list[0]["status"], "deployed");
    EXPECT_EQ(list[0]["chart"], "app-0.1.0");
    EXPECT_EQ(list[0]["app_version"], "2.0");
    // The current values are those of revision 1, carried over by the rollback, while revision 3
    // must still be readable with its own.
    EXPECT_EQ(HelmJson({"get", "values", "web"}), (Json{{"extra", true}, {"greeting", "hi"}}));
    EXPECT_EQ(HelmJson({"get", "values", "web", "--revision=3"}), (Json{{"greeting", "hey"}, {"port", 8080}}));
    auto history = HelmJson({"history", "web"});
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[3]["description"], "Rollback to 1");
    auto manifest = helm_.Run({"get", "manifest", "web", "--namespace=apps"}, {"KUBECONFIG=" + dir_.Path("kubeconfig")});
    EXPECT_NE(manifest.stdout_text.find("name: web-extra"), std::string::npos) << manifest.stdout_text;
  } else if (peer::InCI()) {
    // On a developer's machine without helm, only this block is passed over and the rest of the
    // test still runs; in CI a missing helm is a failure.
    FAIL() << peer::MissingMessage("helm");
  }

  // Keeping the history deletes the objects but leaves the records, with the latest one marked as
  // uninstalled.
  rel = Uninstall(ctx, cfg(), "web", {.keep_history = true});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_FALSE(kube_.Get(kConfigMaps, "apps", "web-config"));
  EXPECT_FALSE(kube_.Get(kServices, "apps", "web"));
  EXPECT_EQ(Statuses("web").back(), "uninstalled");
  if (helm_.Found()) {
    // By default helm lists only deployed and failed releases, so an uninstalled one has to be
    // asked for.
    auto list = HelmJson({"list", "--uninstalled"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["status"], "uninstalled");
  }
  // Uninstalling again, this time without keep_history, must work on a release whose objects are
  // already gone and clear its records. Afterwards the namespace holds no Secret at all.
  ASSERT_TRUE(Uninstall(ctx, cfg(), "web", {}));
  EXPECT_TRUE(Statuses("web").empty());
  EXPECT_TRUE(kube_.List(kSecrets, "apps").empty());
}

// Covers failures at two stages. A conflict found before the first write leaves no record, so the
// name stays free; an error while objects are being created leaves a revision marked as failed.
TEST_F(ActionTest, FailedInstallLeavesAFailedRecord) {
  auto chart = AppChart();
  ASSERT_TRUE(chart);
  // The Service already exists and belongs to nobody: nothing is installed.
  ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Service\nmetadata: {name: taken, namespace: apps}\n"));
  // The chart names its Service after the release, so the release "taken" meets the seeded
  // Service, which lacks the metadata that would mark it as belonging to this release.
  auto rel = Install(ctx::Background(), cfg(), *chart, {}, {.release_name = "taken"});
  ASSERT_FALSE(rel);
  EXPECT_NE(rel.error().Message().find("Service \"taken\" in namespace \"apps\" exists and cannot be imported"),
            std::string::npos)
      << rel.error().Message();
  EXPECT_TRUE(Statuses("taken").empty());

  // The server refuses a create halfway: the revision is recorded as failed.
  kube_.OnRequest([](const fakekube::RequestInfo& r) -> std::optional<fakekube::Reply> {
    // Only the creation of Services is refused. Returning nullopt leaves a request to the fake
    // server's normal handling, so the record itself can still be written.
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
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check; the text of the underlying error follows and is left open.
  EXPECT_EQ(last->info.description.rfind("Release \"broken\" failed: ", 0), 0u) << last->info.description;

  auto missing = GetRelease(ctx::Background(), cfg(), "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsReleaseNotFound(missing.error()));
  auto up = Upgrade(ctx::Background(), cfg(), "nothing", *chart, {}, {});
  ASSERT_FALSE(up);
  // Upgrade has to pass the lookup error on in a form that IsReleaseNotFound still recognises,
  // since callers may use it to choose between installing and upgrading.
  EXPECT_TRUE(IsReleaseNotFound(up.error()));
}

TEST_F(ActionTest, CreatesItsNamespace) {
  auto chart = AppChart();
  ASSERT_TRUE(chart);
  // Built by hand because the fixture's config points at apps. No sleep function is set, which is
  // enough here since this install does not wait.
  ActionConfig fresh(fakekube::ClientFor(kube_));
  fresh.namespace_ = "fresh";
  auto rel = Install(ctx::Background(), fresh, *chart, {}, {.release_name = "web", .create_namespace = true});
  ASSERT_TRUE(rel) << rel.error().Message();
  // Namespaces are cluster-scoped, so the namespace argument is empty and "fresh" is the object's
  // name.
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
  // Values given to helm with --set must come back from its record as they were supplied, without
  // chart defaults; the upgrade below builds on them.
  EXPECT_EQ(current->config, (Json{{"greeting", "from-helm"}}));
  EXPECT_EQ(current->chart->metadata->version, "0.1.0");

  // Overwrites the chart helm installed from, so the chart has to be loaded again before the
  // upgrade. The files stay at 0.2.0 for helm's own upgrade at the end.
  WriteAppChart(dir_, "0.2.0");
  auto chart = AppChart();
  ASSERT_TRUE(chart);
  auto rel = Upgrade(ctx::Background(), cfg(), "made-by-helm", *chart, {{"extra", true}}, {.reuse_values = true});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ((*kube_.Get(kConfigMaps, "apps", "made-by-helm-config"))["data"]["greeting"], "from-helm");
  EXPECT_TRUE(kube_.Get(kConfigMaps, "apps", "made-by-helm-extra"));

  // The default version 0 means the revision before the latest. The latest is 2, so this returns
  // to 1, where extra was false, and the extra ConfigMap must go.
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
  // Revision 3 was written by our rollback. That helm marks it as superseded and adds revision 4
  // shows it accepted our record as its starting point.
  EXPECT_EQ(Statuses("made-by-helm"), (std::vector<std::string>{"superseded", "superseded", "superseded", "deployed"}));
}

// The kinds of one release created and deleted in helm's order: kinds helm
// ranks, and ones it does not (which come last, by name), spread over files.
TEST_F(ActionTest, CreatesAndDeletesInHelmsOrder) {
  if (!helm_.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  // Describes a resource type for the fake server to serve; the version is fixed at v1, and the
  // last argument tells namespaced types from cluster-scoped ones.
  auto type = [](std::string group, std::string resource, std::string kind, bool namespaced) {
    fakekube::ResourceType t;
    t.gvr = {std::move(group), "v1", std::move(resource)};
    t.kind = std::move(kind);
    t.namespaced = namespaced;
    return t;
  };
  kube_.Register(type("networking.k8s.io", "ingresses", "Ingress", true));
  kube_.Register(type("admissionregistration.k8s.io", "mutatingwebhookconfigurations", "MutatingWebhookConfiguration", false));
  kube_.Register(type("admissionregistration.k8s.io", "validatingwebhookconfigurations", "ValidatingWebhookConfiguration", false));
  kube_.Register(type("apiregistration.k8s.io", "apiservices", "APIService", false));
  kube_.Register(type("rbac.authorization.k8s.io", "roles", "Role", true));
  ASSERT_TRUE(kube_.Seed(fakekube::CRD({.group = "example.org", .kind = "Zed", .namespaced = true})));
  ASSERT_TRUE(kube_.Seed(fakekube::CRD({.group = "example.org", .kind = "Alpha", .namespaced = true})));
  // Doubled braces are how fmt writes a literal one, so four become the "{{" of the template. The
  // name ends in the length of the kind because object names must be lower case: a Role in release
  // "ours" is called "ours-4". Service and Ingress both end in 7, which is no clash as the kinds
  // differ.
  auto doc = [](std::string api, std::string kind) {
    return fmt::format("---\napiVersion: {}\nkind: {}\nmetadata:\n  name: '{{{{ .Release.Name }}}}-{}'\n", api, kind,
                       kind.size());
  };
  dir_.Put("order/Chart.yaml", "apiVersion: v2\nname: order\nversion: 0.1.0\n");
  // The kinds are mixed and split over two files, so creating them in file order would not give
  // helm's order. The document holding only a comment must not turn into an object.
  dir_.Put("order/templates/a.yaml", doc("admissionregistration.k8s.io/v1", "ValidatingWebhookConfiguration") +
                                         doc("example.org/v1", "Zed") + doc("v1", "Service") +
                                         "---\n# only a comment\n" + doc("v1", "ConfigMap"));
  dir_.Put("order/templates/b.yaml", doc("apiregistration.k8s.io/v1", "APIService") +
                                         doc("admissionregistration.k8s.io/v1", "MutatingWebhookConfiguration") +
                                         doc("networking.k8s.io/v1", "Ingress") + doc("example.org/v1", "Alpha") +
                                         doc("rbac.authorization.k8s.io/v1", "Role") + doc("v1", "ServiceAccount") +
                                         doc("v1", "Secret"));
  // Reads back from the server's request log which resources a release created or deleted, in
  // order. Both releases share one cluster and one log, so the name prefix is what separates them.
  auto sequence = [&](std::string_view verb, std::string_view release) {
    std::vector<std::string> kinds;
    for (const auto& r : kube_.Requests()) {
      std::string name = r.name;
      if (r.verb == "create") {
        auto body = json::Parse(r.body);
        // A create is sent to the collection, so its URL carries no object name and the name has
        // to come from the body.
        if (body) name = kube::NestedString(*body, {"metadata", "name"});
      }
      // The dash in the prefix matters: objects of the chart are called "ours-4" and the like,
      // while the Secrets with release records do not start that way and stay out of the sequence.
      if (r.verb != verb || name.rfind(std::string(release) + "-", 0) != 0) continue;
      kinds.push_back(r.gvr.resource);
    }
    return kinds;
  };
  auto kc = "KUBECONFIG=" + dir_.Path("kubeconfig");
  auto out = helm_.Run({"install", "theirs", dir_.Path("order"), "--namespace=apps"}, {kc});
  ASSERT_TRUE(out.ok) << out.stderr_text;
  out = helm_.Run({"uninstall", "theirs", "--namespace=apps", "--keep-history"}, {kc});
  ASSERT_TRUE(out.ok) << out.stderr_text;

  auto chart = Load(dir_.Path("order"));
  ASSERT_TRUE(chart) << chart.error().Message();
  auto rel = Install(ctx::Background(), cfg(), **chart, Json::object(), {.release_name = "ours"});
  ASSERT_TRUE(rel) << rel.error().Message();
  rel = Uninstall(ctx::Background(), cfg(), "ours", {});
  ASSERT_TRUE(rel) << rel.error().Message();

  EXPECT_EQ(sequence("create", "ours"), sequence("create", "theirs"));
  EXPECT_EQ(sequence("delete", "ours"), sequence("delete", "theirs"));
  // Two empty sequences would be equal as well, so the count is checked too: four objects from
  // a.yaml and seven from b.yaml.
  EXPECT_EQ(sequence("create", "ours").size(), 11u);
}

// A cluster of another Kubernetes version that serves ServiceMonitors.
class ClusterCapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.WriteKubeconfig(dir_ / "kubeconfig"));
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: apps}\n"));
    // Makes the cluster serve a kind outside the built-in groups, which templates can test for
    // through .Capabilities.APIVersions.
    ASSERT_TRUE(kube_.Seed(fakekube::CRD({.group = "monitoring.coreos.com", .kind = "ServiceMonitor", .namespaced = true})));
    config_.emplace(fakekube::ClientFor(kube_));
    config_->namespace_ = "apps";
    config_->sleep = [](const ctx::Ctx&, std::chrono::milliseconds) {};
  }

  Json HelmRelease(std::vector<std::string> args) { return HelmJsonAnswer(helm_, dir_, std::move(args)); }

  // The counterpart of HelmJsonAnswer for commands that must be refused: a success fails the test,
  // and the error text is returned for comparison with ours.
  std::string HelmFails(std::vector<std::string> args) {
    args.push_back("--namespace=apps");
    auto out = helm_.Run(args, {"KUBECONFIG=" + dir_.Path("kubeconfig")});
    EXPECT_FALSE(out.ok) << out.stdout_text;
    return out.stderr_text;
  }

  peer::TempDir dir_{"qo-chart-caps"};
  // The version is set explicitly so that tests can recognise it; seeing v1.29.4 in a result shows
  // it was read from this cluster.
  fakekube::FakeKube kube_{fakekube::FakeKube::Options{.git_version = "v1.29.4"}};
  testing_chart::Helm helm_;
  std::optional<ActionConfig> config_;
};

TEST_F(ClusterCapabilitiesTest, ReadFromDiscovery) {
  auto caps = ClusterCapabilities(ctx::Background(), config_->client);
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ(caps->kube_version, "v1.29.4");
  // The minor version is a string taken from the middle of the full one: "v1.29.4" gives "29".
  EXPECT_EQ(caps->kube_minor, "29");
  auto has = [&](std::string_view v) {
    return std::find(caps->api_versions.begin(), caps->api_versions.end(), v) != caps->api_versions.end();
  };
  // Both forms are expected, with and without the kind. The core group has no prefix, so its
  // entries are "v1" and "v1/ConfigMap", while others start with the group, as in
  // "apps/v1/Deployment".
  for (std::string_view v : {"v1", "v1/ConfigMap", "apps/v1", "apps/v1/Deployment", "monitoring.coreos.com/v1",
                             "monitoring.coreos.com/v1/ServiceMonitor"}) {
    EXPECT_TRUE(has(v)) << v;
  }
  EXPECT_FALSE(has("policy/v1beta1")) << "only what the cluster serves";
  EXPECT_TRUE(std::is_sorted(caps->api_versions.begin(), caps->api_versions.end()));
}

TEST_F(ClusterCapabilitiesTest, InstallRendersWithTheClustersAsHelmDoes) {
  if (!helm_.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  std::string chart_dir = testing_chart::CopyFixture("platform", dir_.str());
  auto chart = Load(chart_dir);
  ASSERT_TRUE(chart) << chart.error().Message();
  // The same setting as helm's --set extra.enabled=true below; the two must stay in step or the
  // manifests cannot match.
  Json values = {{"extra", {{"enabled", true}}}};
  // helm's own render against this cluster, before anything is installed.
  Json theirs = HelmRelease({"install", "edge", chart_dir, "--dry-run=server", "--set", "extra.enabled=true"});

  // The config leaves capabilities unset, which is what makes Install ask the cluster for them.
  auto rel = Install(ctx::Background(), *config_, **chart, values, {.release_name = "edge"});
  ASSERT_TRUE(rel) << rel.error().Message();
  auto ours = testing_chart::Documents(rel->manifest);
  auto want = testing_chart::Documents(theirs.value("manifest", ""));
  ASSERT_TRUE(ours && want);
  // Equal sizes are asserted before the loop, which indexes both lists with the same i.
  ASSERT_EQ(ours->size(), want->size()) << rel->manifest << "\n=== helm:\n" << theirs.value("manifest", "");
  for (size_t i = 0; i < want->size(); ++i) {
    SCOPED_TRACE((*want)[i].source);
    // The documents are compared as parsed data after masking PEM text on both sides, so
    // differences in YAML layout do not count, but the order of documents does.
    EXPECT_EQ(testing_chart::MaskPEM((*ours)[i].doc).dump(2), testing_chart::MaskPEM((*want)[i].doc).dump(2));
  }
  // The gated template is in, and the cluster's version is what the chart saw.
  EXPECT_TRUE(kube_.Get({"monitoring.coreos.com", "v1", "servicemonitors"}, "apps", "edge-platform"));
  auto cluster = kube_.Get(kConfigMaps, "apps", "edge-platform-cluster");
  ASSERT_TRUE(cluster);
  EXPECT_EQ((*cluster)["data"]["kubeVersion"], "v1.29.4");

  // helm reads the release.
  auto got = helm_.Run({"get", "manifest", "edge", "--namespace=apps"}, {"KUBECONFIG=" + dir_.Path("kubeconfig")});
  // helm prints the stored manifest followed by a newline of its own, so apart from that the text
  // must match exactly.
  EXPECT_EQ(got.stdout_text, rel->manifest + "\n");
  auto list = helm_.Run({"list", "--namespace=apps", "--output=json"}, {"KUBECONFIG=" + dir_.Path("kubeconfig")});
  EXPECT_NE(list.stdout_text.find("\"status\":\"deployed\""), std::string::npos) << list.stdout_text;

  // An upgrade reads the cluster again.
  rel = Upgrade(ctx::Background(), *config_, "edge", **chart, {{"replicas", 3}}, {});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_NE(rel->manifest.find("kind: ServiceMonitor"), std::string::npos);
}

TEST_F(ClusterCapabilitiesTest, CRDsOfTheChartAreDiscoveredBeforeItRenders) {
  dir_.Put("gated/Chart.yaml", "apiVersion: v2\nname: gated\nversion: 0.1.0\n");
  dir_.Put("gated/crds/widgets.yaml", fakekube::CRD({.group = "example.org", .kind = "Widget", .namespaced = true}));
  // If the templates were rendered with capabilities read before the CRD was installed, the
  // condition would be false and the install would succeed with nothing in it. That is why the
  // test looks for the live object and not only for success.
  dir_.Put("gated/templates/widget.yaml",
           "{{- if .Capabilities.APIVersions.Has \"example.org/v1/Widget\" }}\napiVersion: example.org/v1\n"
           "kind: Widget\nmetadata:\n  name: w\n{{- end }}\n");
  auto chart = Load(dir_.Path("gated"));
  ASSERT_TRUE(chart) << chart.error().Message();
  auto rel = Install(ctx::Background(), *config_, **chart, Json::object(), {.release_name = "gated"});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_TRUE(kube_.Get({"example.org", "v1", "widgets"}, "apps", "w")) << rel->manifest;
}

TEST_F(ClusterCapabilitiesTest, SchemaRefusalsAsHelmInstallWordsThem) {
  if (!helm_.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  std::string chart_dir = testing_chart::CopyFixture("platform", dir_.str());
  auto chart = Load(chart_dir);
  ASSERT_TRUE(chart) << chart.error().Message();
  // A dry run is enough because the values are checked against the chart's schema before anything
  // is sent to the cluster.
  std::string theirs = HelmFails({"install", "edge", chart_dir, "--dry-run", "--set", "replicas=-1"});
  auto rel = Install(ctx::Background(), *config_, **chart, {{"replicas", -1}}, {.release_name = "edge"});
  ASSERT_FALSE(rel);
  std::string ours = rel.error().Message();
  while (!ours.empty() && ours.back() == '\n') ours.pop_back();
  // The prefix is added by helm's command line and is not part of our message, so it is put in
  // front here; trailing newlines were stripped above for the same reason of comparing only the
  // wording.
  EXPECT_EQ("INSTALLATION FAILED: " + ours, testing_chart::HelmError(theirs));
  EXPECT_FALSE(kube_.Get(kConfigMaps, "apps", "edge-platform-conf")) << "nothing is installed";
}

// Readiness reads what the server says through records: objects of a shape
// no server sends are an error naming the object, never a crash.
TEST_F(ActionTest, WaitingOnMalformedObjectsFailsCleanly) {
  struct Case {
    std::string label;
    Json live;  // what the server answers for the Deployment
    std::string error;
  };
  // In nlohmann::json a braced list of string-keyed pairs becomes an object, so "conditions" is an
  // object in the third case; a real list needs Json::array, as in the fourth. Some answers claim
  // to be a Pod, yet the error must still name the Deployment that was asked for.
  const std::vector<Case> cases = {
      {"StatusIsText", {{"kind", "Deployment"}, {"status", "broken"}}, "cannot decode string"},
      {"ReplicasIsText", {{"kind", "Deployment"}, {"spec", {{"replicas", "three"}}}}, "cannot decode string"},
      {"ConditionsAreNoList", {{"kind", "Pod"}, {"status", {{"conditions", {{"type", "Ready"}}}}}}, "cannot decode"},
      {"ConditionIsANumber", {{"kind", "Pod"}, {"status", {{"conditions", Json::array({5})}}}}, "cannot decode"},
      {"KindIsANumber", {{"kind", 5}}, "cannot decode number"},
  };
  dir_.Put("waits/Chart.yaml", "apiVersion: v2\nname: waits\nversion: 0.1.0\n");
  dir_.Put("waits/templates/d.yaml",
           "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Release.Name }}\nspec:\n  replicas: 1\n"
           "  selector: {matchLabels: {a: b}}\n  template:\n    metadata: {labels: {a: b}}\n"
           "    spec: {containers: [{name: c, image: x}]}\n");
  auto chart = Load(dir_.Path("waits"));
  ASSERT_TRUE(chart) << chart.error().Message();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // A separate release per case, w0 to w4, keeps the records and objects of one case out of the
    // next.
    std::string name = fmt::format("w{}", i);
    Json live = c.live;
    live["apiVersion"] = "apps/v1";
    live["metadata"] = {{"name", name}, {"namespace", "apps"}};
    // The handler is stored by the server and may outlive this iteration, so it shares ownership
    // of the flag; the flag is atomic because requests may be served on another thread.
    auto created = std::make_shared<std::atomic<bool>>(false);
    kube_.OnRequest([name, live, created](const fakekube::RequestInfo& r) -> std::optional<fakekube::Reply> {
      if (r.gvr.resource != "deployments") return std::nullopt;
      if (r.verb == "create") *created = true;
      // Until the create has been seen, a get goes to the fake server and finds nothing. Answering
      // with the malformed object earlier would make Install take the Deployment for one that
      // already exists, and it would stop before waiting.
      if (r.verb == "get" && r.name == name && *created) return fakekube::Reply::JSON(200, live);
      return std::nullopt;
    });
    auto rel = Install(ctx::Background(), cfg(), **chart, Json::object(),
                       {.release_name = name, .wait = true, .timeout = std::chrono::seconds(5)});
    ASSERT_FALSE(rel);
    EXPECT_NE(rel.error().Message().find(fmt::format("cannot tell whether Deployment \"{}\" is ready", name)),
              std::string::npos)
        << rel.error().Message();
    EXPECT_NE(rel.error().Message().find(c.error), std::string::npos) << rel.error().Message();
    // The objects were created before the wait failed, so this counts as a failed revision and
    // leaves a record.
    EXPECT_EQ(Statuses(name), (std::vector<std::string>{"failed"}));
  }
}

TEST(ThreeWayMergePatchTest, Cases) {
  struct Case {
    std::string label;
    // The previous manifest, the new manifest, the live object and the patch expected from the
    // three.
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
    // A null in a merge patch deletes the key. In "Nested", y was in the original and is gone from
    // the modified, so it becomes null, while z exists only in the live object and is left out.
    // "LiveDriftReverted" has no change between manifests, but the live 5 differs from 1, so the
    // patch sets 1. Lists cannot be merged by item and are sent whole.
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
  // Comparing the JSON forms checks the whole record at once, nested chart and timestamps
  // included.
  EXPECT_EQ(back->ToJson(), r.ToJson());
  // helm also reads records that are not compressed.
  std::string plain;
  // The two dump() calls make separate strings of equal content. The pointer stays valid because
  // the first temporary lives until the end of the full expression.
  json::AppendBase64(plain, reinterpret_cast<const uint8_t*>(r.ToJson().dump().data()), r.ToJson().dump().size());
  auto from_plain = DecodeRelease(plain);
  ASSERT_TRUE(from_plain) << from_plain.error().Message();
  EXPECT_EQ(from_plain->chart->templates[0].data, "kind: A\n");
  // "!" is not in the base64 alphabet, so decoding fails at the first step and must give an error.
  EXPECT_FALSE(DecodeRelease("!!"));
}

}  // namespace
}  // namespace qo::chart
