// qo space: the version bounds, cloud defaults, features and prerequisite
// lists; `space init` through the built program into fakekube with
// prerequisite charts from a test registry (read back by helm), and `space
// list` against the fake cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "cmd/qo/space/defaults/defaults.h"
#include "cmd/qo/space/features/features.h"
#include "cmd/qo/space/mirror.h"
#include "cmd/qo/space/prerequisites/prerequisites.h"
#include "cmd/qo/space/versions.h"
#include "lib/json/parse.h"
#include "lib/yaml/reader.h"
#include "testing/chart/helm.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/controllers.h"
#include "testing/fakekube/fakekube.h"
#include "testing/kind/kind.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::cmd::space {
namespace {

namespace fsys = std::filesystem;

// Tests the `space` commands at two levels: tables of cases call the version, feature,
// cloud-default and prerequisite code directly, and command tests run the built program in a
// Sandbox against a fake cluster, a fake cloud and a registry. SpaceClusterTest carries helm, the
// cluster and the sandbox for the init, installed-Space and connect fixtures. Each of those starts
// the cluster first and then writes its kubeconfig into the sandbox, where the program finds it.
// The tests judge a run by its exit code and output and by what reached the fakes, with helm
// reading the releases back.
std::string FixtureDir() { return std::string(QO_TEST_SRCDIR_PATH) + "/testdata"; }

// What tells that cert-manager is installed.
constexpr char kCertManagerCRD[] = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: certificates.cert-manager.io}
spec:
  group: cert-manager.io
  names: {kind: Certificate, plural: certificates, singular: certificate, listKind: CertificateList}
  scope: Namespaced
  versions: [{name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}]
)";

// Discards what the code under test prints.
qoterm::Printer& QuietPrinter() {
  // Made on the first call and kept by the static pointer until the process ends, so the returned
  // reference stays valid for prerequisites, which store a plain pointer to their printer.
  static std::shared_ptr<qoterm::Printer> printer =
      qoterm::NewPrinter(qoterm::DiscardWriter(), qoterm::DiscardWriter(), "", false);
  return *printer;
}

// Each row calls CheckVersion with the prefix "P". An empty `want` means the version is accepted;
// otherwise the error has to begin with `want`.
TEST(VersionBoundsTest, Checks) {
  struct Case {
    std::string name;
    VersionConstraints list;
    std::string version;
    std::string want;  // empty: accepted
  };
  // Entries are tried in order and the first that fails gives the message: 1.5.0 meets ">= 1.0"
  // and fails both ">= 2.0" and ">= 3.0", and "second" is reported. The version is parsed even
  // when there is nothing to compare it with: with an empty list 0.0.1 passes but "latest" is an
  // error.
  const std::vector<Case> cases = {
      {"release above the bound", TargetConstraints(), "1.0.0", ""},
      {"pre-release admitted by -0", TargetConstraints(), "1.0.0-rc.1", ""},
      {"leading v", TargetConstraints(), "v1.12.0", ""},
      {"below the bound", TargetConstraints(), "0.9.0",
       "P: target version must be 1.0 or later. Use qo < 0.20.0 to install earlier versions."},
      {"first failing entry wins", {{">= 1.0", "first"}, {">= 2.0", "second"}, {">= 3.0", "third"}}, "1.5.0",
       "P: second"},
      {"empty list", {}, "0.0.1", ""},
      {"no version", {}, "latest", "failed to parse version \"latest\": Invalid Semantic Version"},
      {"bad constraint", {{">= nope", "m"}}, "1.0.0", "failed to parse constraint \">= nope\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckVersion("P", c.list, c.version);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // Compares just the first `want.size()` characters, because the "bad constraint" row ends at
      // the colon and the constraint parser's own words follow it. A message shorter than `want`
      // gives a shorter substring and so fails the comparison.
      EXPECT_EQ(st.error().Message().substr(0, c.want.size()), c.want);
    }
  }
}

// Covers the way from the chart's annotation text to a verdict: first the parsing alone, then
// QoVersionBounds on a chart that carries the annotation, then the bound on the chart's own
// version.
TEST(VersionBoundsTest, ChartAnnotation) {
  struct Case {
    std::string name;
    std::string text;
    VersionConstraints want;
    std::string want_error;
  };
  // Entries are separated by ";" and each is split at its first ":", so ">= 1.0: see: docs" keeps
  // "see: docs" as its message. Blank text means no constraints, but a trailing ";" leaves an
  // empty last entry, which is an error and not ignored.
  const std::vector<Case> cases = {
      {"empty", "  ", {}, ""},
      {"two entries trimmed", " >= 0.30 : too old ; < 2.0:too new", {{">= 0.30", "too old"}, {"< 2.0", "too new"}}, ""},
      {"message with a colon", ">= 1.0: see: docs", {{">= 1.0", "see: docs"}}, ""},
      {"trailing separator", ">= 1.0: m;", {}, "invalid constraint \"\" in the chart"},
      {"entry without colon", ">= 1.0", {}, "invalid constraint \">= 1.0\" in the chart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseChartQoConstraints(c.text);
    if (!c.want_error.empty()) {
      // ASSERT and not EXPECT: the test has to stop here on a success, since the next line reads
      // an error that would not exist.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  chart::Chart ch;
  ch.metadata.emplace();
  ch.metadata->version = "1.16.0";
  // The chart has no annotations yet, so it sets no bound on the qo version and 0.29.0 passes. The
  // same version is refused once the annotation asks for 0.30.
  EXPECT_TRUE(QoVersionBounds(ch, "v0.29.0"));
  ch.metadata->annotations = {{std::string(kQoVersionConstraintsAnnotation), ">= 0.30: needs a newer qo"}};
  auto st = QoVersionBounds(ch, "v0.29.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported qo version \"v0.29.0\": needs a newer qo");
  EXPECT_TRUE(QoVersionBounds(ch, "v0.30.0"));
  ch.metadata->annotations = {{std::string(kQoVersionConstraintsAnnotation), "bad;"}};
  // "bad;" holds two faulty entries, "bad" without a colon and the empty one after the separator.
  // The error names the first, and it is wrapped with the whole annotation text so that a chart's
  // maintainer can find it.
  st = QoVersionBounds(ch, "v0.30.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "qo version constraints \"bad;\" provided by the chart are invalid: invalid constraint \"bad\" in the chart");
  ch.metadata->annotations = {};
  ch.metadata->version = "0.9.0";
  // With the annotations emptied above, the refusal can come only from the chart's version: 0.9.0
  // is under the 1.0 bound that InitVersionBounds applies.
  st = InitVersionBounds(ch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "unsupported chart version \"0.9.0\": target version must be 1.0 or later. Use qo < 0.20.0 to install "
            "earlier versions.");

  // The border is 1.16.0 with its pre-releases included: 1.16.0-rc.1 counts as supported although
  // semantic versioning sorts it below 1.16.0. Text that is no version gives false and not an
  // error.
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{
           {"1.16.0", true}, {"v1.16.0", true}, {"1.16.0-rc.1", true}, {"1.15.9", false}, {"latest", false}}) {
    EXPECT_EQ(SupportsNativeRouterPortConfig(v), want) << v;
  }
}

// EnableFeatures reads chart values and adds the names of the features they turn on to the given
// flags.
TEST(FeaturesTest, FromValues) {
  struct Case {
    std::string name;
    std::string values;
    features::Flags want;
  };
  const std::string shared(features::kEnableSharedTelemetry), query(features::kEnableQueryAPI);
  // The storage rows show how two paths work together. The path outside "features" counts only
  // when the alpha storage path is there too: alone it gives nothing, but next to an alpha
  // "create": false it turns the query API on. With tessel itself disabled, even an alpha
  // "create": true has no effect. A switch has to be a JSON boolean, so the text "true" does not
  // count.
  const std::vector<Case> cases = {
      {"nothing", "{}", {}},
      {"observability alone", R"({"observability":{"enabled":true}})", {shared}},
      {"alpha observability", R"({"features":{"alpha":{"observability":{"enabled":true}}}})", {shared}},
      {"text true is not true", R"({"observability":{"enabled":"true"}})", {}},
      {"query API with alpha storage", R"({"features":{"alpha":{"tessel":{"enabled":true,
          "storage":{"postgres":{"create":true}}}}}})", {query}},
      {"no alpha storage path", R"({"features":{"alpha":{"tessel":{"enabled":true}}},
          "tessel":{"tessel":{"storage":{"postgres":{"create":true}}}}})", {}},
      {"alpha storage false, other path true", R"({"features":{"alpha":{"tessel":{"enabled":true,
          "storage":{"postgres":{"create":false}}}}},"tessel":{"tessel":{"storage":{"postgres":{"create":true}}}}})",
       {query}},
      {"alpha storage false alone", R"({"features":{"alpha":{"tessel":{"enabled":true,
          "storage":{"postgres":{"create":false}}}}}})", {}},
      {"tessel off", R"({"features":{"alpha":{"tessel":{"enabled":false,
          "storage":{"postgres":{"create":true}}}}}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty for each row, so what is compared below comes from that row's values alone.
    features::Flags got;
    features::EnableFeatures(got, nlohmann::json::parse(c.values));
    EXPECT_EQ(got, c.want);
  }
}

TEST(DefaultsTest, ClusterTypes) {
  struct Case {
    std::string name;
    std::vector<std::string> provider_ids;
    std::string given;
    std::string want_type;
    bool want_public;
  };
  // A node without a provider ID is passed over, as the first row shows: its second node decides.
  // A given type wins over what the nodes say and is lower-cased, so "EKS" on a kind node gives
  // "eks". An unknown given type is kept as it is and gets public ingress; in this table "kind"
  // and "generic" are the two types that do not.
  const std::vector<Case> cases = {
      {"eks node", {"", "aws:///eu-west-1a/i-0abc"}, "", "eks", true},
      {"kind nodes", {"kind://docker/kind/kind-control-plane"}, "", "kind", false},
      {"gce", {"gce://project/zone/vm"}, "", "gke", true},
      {"azure", {"azure:///subscriptions/x"}, "", "aks", true},
      {"unknown providers", {"openstack:///x", "bare"}, "", "generic", false},
      {"no nodes", {}, "", "generic", false},
      {"given upper case", {"kind://docker/x"}, "EKS", "eks", true},
      {"given anything", {}, "foo", "foo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cluster for each row, since nodes left from an earlier row would take part in the
    // detection.
    fakekube::FakeKube kube;
    ASSERT_TRUE(kube.Start());
    for (size_t i = 0; i < c.provider_ids.size(); ++i) {
      json::Value node = {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", "n" + std::to_string(i)}}}};
      // The spec is left out altogether for an empty ID, so the row tests a node that has no spec
      // and not one with an empty provider ID.
      if (!c.provider_ids[i].empty()) node["spec"] = {{"providerID", c.provider_ids[i]}};
      ASSERT_TRUE(kube.Put(node));
    }
    std::optional<kube::Client> client = fakekube::ClientFor(kube);
    auto cfg = defaults::GetConfig(client, c.given, QuietPrinter());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->ClusterType, c.want_type);
    EXPECT_EQ(cfg->PublicIngress, c.want_public);
  }
  // With no type given and no client to read nodes through, there is nothing to detect from. That
  // is an error, unlike a cluster that answers with no nodes, which is "generic".
  auto none = defaults::GetConfig(std::nullopt, "", QuietPrinter());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no kubernetes client");
}

// A running cluster with none of the prerequisites on it. HOME points into a temporary folder
// during each test, so that the user's own files play no part.
class PrerequisitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube_.RegisterClusterKinds();
    ASSERT_TRUE(kube_.Start());
  }
  peer::TempDir dir_{"qo-prereq"};
  // Has to stay below dir_: members are built in the order they are declared, and this initialiser
  // already calls dir_.Path.
  peer::ScopedEnv home_{"HOME", dir_.Path("home")};
  fakekube::FakeKube kube_;
};

TEST_F(PrerequisitesTest, ListByVersionAndFeatures) {
  struct Case {
    std::string version;
    features::Flags flags;
    std::vector<std::string> want;
  };
  const std::string shared(features::kEnableSharedTelemetry), query(features::kEnableQueryAPI);
  // Both borders take pre-releases as the new version: 1.7.0-rc.1 already drops KVD and its
  // providers, and 1.16.0-rc.1 already drops ingress-nginx. The vectors are compared with their
  // order, which matters because the manager's order is the order of installing: KVD has to come
  // before the two providers, which refuse to install without it.
  const std::vector<Case> cases = {
      {"1.6.3", {}, {"kevard-crossplane", "provider-kubernetes", "provider-helm", "cert-manager", "ingress-nginx"}},
      {"1.7.0-rc.1", {}, {"cert-manager", "ingress-nginx"}},
      {"1.15.9", {shared}, {"cert-manager", "ingress-nginx", "opentelemetry-operator"}},
      {"1.16.0", {}, {"cert-manager"}},
      {"v1.16.0", {}, {"cert-manager"}},
      {"1.16.0-rc.1", {}, {"cert-manager"}},
      {"1.16.0", {shared, query}, {"cert-manager", "opentelemetry-operator", "cloudnative-pg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto m = prerequisites::New(fakekube::RestConfigFor(kube_), std::nullopt, c.flags, c.version, QuietPrinter());
    ASSERT_TRUE(m) << m.error().Message();
    std::vector<std::string> names;
    for (const auto& p : (*m)->List()) names.push_back(p->GetName());
    EXPECT_EQ(names, c.want);
  }
  auto bad = prerequisites::New(fakekube::RestConfigFor(kube_), std::nullopt, {}, "latest", QuietPrinter());
  ASSERT_FALSE(bad);
  // rfind with position 0 can match at the very start only, so this tests a prefix. What follows
  // the prefix is the version parser's text and is left open.
  EXPECT_EQ(bad.error().Message().rfind("invalid version format: ", 0), 0u) << bad.error().Message();
}

// Version 1.15.0 without features needs cert-manager and ingress-nginx, hence the two entries
// expected on the empty cluster.
TEST_F(PrerequisitesTest, CheckReadsTheMarkingDefinitions) {
  auto m = prerequisites::New(fakekube::RestConfigFor(kube_), std::nullopt, {}, "1.15.0", QuietPrinter());
  ASSERT_TRUE(m) << m.error().Message();
  auto status = (*m)->Check();
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(status->NotInstalled.size(), 2u);
  ASSERT_TRUE(kube_.Seed("apiVersion: networking.k8s.io/v1\nkind: IngressClass\nmetadata: {name: nginx}\n"
                         "spec: {controller: k8s.io/ingress-nginx}\n"));
  ASSERT_TRUE(kube_.Seed(kCertManagerCRD));
  // Asks the same manager again: it has to see the definition and the IngressClass seeded since
  // its first answer, which shows that nothing is cached between calls.
  status = (*m)->Check();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->NotInstalled.empty());
  // A read that fails for another reason ends the check.
  kube_.FailNext(500, "InternalError", "etcd is down", "get");
  status = (*m)->Check();
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Message().find("etcd is down"), std::string::npos) << status.error().Message();
}

// No KVD is on this cluster. The provider has to find that out before it writes, so the test also
// looks for a Provider object left behind.
TEST_F(PrerequisitesTest, ProviderNeedsKVD) {
  prerequisites::ProviderPrerequisite helm(prerequisites::ProviderSpecFor("provider-helm"), fakekube::ClientFor(kube_));
  auto st = helm.Install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "KVD is required to install provider-helm");
  EXPECT_TRUE(kube_.List({"pkg.crossplane.io", "v1", "providers"}).empty());
}

// Runs one ChartPrerequisite against two pods and then against one. Nothing here creates the
// definition that marks cloudnative-pg as installed, so the second Install does not stop early but
// goes through the wait again.
TEST_F(PrerequisitesTest, OperatorPodWaitNamesWhatItWaitedFor) {
  // Succeeds without touching the cluster, so that the outcome of Install depends on the wait for
  // the pod alone.
  struct NoChart : install::Manager {
    Result<std::string> GetCurrentVersion() override { return Fail("none"); }
    qo::Status Install(std::string_view, const install::Values&, const std::vector<install::Option>&) override {
      return Ok();
    }
    qo::Status Uninstall() override { return Ok(); }
    qo::Status Upgrade(std::string_view, const install::Values&, const std::vector<install::UpgradeOption>&) override {
      return Ok();
    }
  };
  // Two operator pods: the wait never decides.
  ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: cnpg-system}\n"));
  // Both pods are Ready and carry the label value the wait selects by. What keeps it from ending
  // is therefore their number and not their state.
  for (const char* name : {"a", "b"}) {
    auto put = (kube_.Put({{"apiVersion", "v1"},
                           {"kind", "Pod"},
                           {"metadata",
                            {{"name", name},
                             {"namespace", "cnpg-system"},
                             {"labels", {{"app.kubernetes.io/name", "cloudnative-pg"}}}}},
                           {"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}}));
    ASSERT_TRUE(put) << put.error().Message();
  }
  // One buffer takes both of the printer's streams, so the text is found whichever of them it is
  // written to.
  auto out = std::make_shared<qoterm::BufferWriter>();
  std::shared_ptr<qoterm::Printer> printer = qoterm::NewPrinter(out, out, "", false);
  prerequisites::ChartPrerequisite cnpg(prerequisites::ChartSpecFor("cloudnative-pg"), std::make_unique<NoChart>(),
                                        fakekube::ClientFor(kube_), printer.get());
  // Replaces the default of a poll every 2 seconds for up to 10 minutes: 300 ms at 10 ms steps
  // allows some 30 polls and keeps the expected timeout short.
  cnpg.wait = {std::chrono::milliseconds(10), std::chrono::milliseconds(300)};
  auto st = cnpg.Install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to wait for cloudnative-pg pod to be ready: timed out waiting for the cloudnative-pg pod");
  EXPECT_NE(out->Text().find("Cannot find the cloudnative-pg pod..."), std::string::npos) << out->Text();
  // One pod that turns ready ends the wait.
  ASSERT_TRUE(kube_.Remove({"", "v1", "pods"}, "cnpg-system", "b"));
  // Pod "a" was Ready from the start, so removing "b" is all it takes for the same object to
  // succeed.
  EXPECT_TRUE(cnpg.Install());
}

// Plays the controllers a real cluster runs (workloads roll out and become
// ready, Jobs complete) and records the order in which Secrets are created.
class Controllers {
 public:
  // Has to be made before the run under test, or the first Secrets go unrecorded and nothing rolls
  // out the workloads that run waits for. The hook below captures `this`, so the object must stay
  // alive while the cluster is serving requests.
  explicit Controllers(fakekube::FakeKube& kube, fakekube::Controllers::Options options = {})
      : workloads_(kube, std::move(options)) {
    kube.AfterRequest([this](const fakekube::RequestInfo& info, int code) {
      // Keeps successful creations only. An attempt that was refused, such as a 409 for a name
      // already taken, wrote nothing and would spoil the recorded order.
      if (info.verb != "create" || code >= 300 || info.gvr.resource != "secrets") return;
      auto body = json::Parse(info.body);
      if (!body || !body->is_object()) return;
      // The hook adds to the list while the cluster answers requests, and a test may read it at
      // the same time through Secrets(), so both take mu_.
      std::lock_guard lock(mu_);
      // Recorded as "namespace/name", both as the request gave them. A body without a name leaves
      // the part after the slash empty.
      secrets_.push_back(info.namespace_ + "/" + (*body)["metadata"].value("name", ""));
    });
  }
  // Returns a copy made under the lock, so the caller can walk through it while more Secrets
  // arrive.
  std::vector<std::string> Secrets() {
    std::lock_guard lock(mu_);
    return secrets_;
  }

 private:
  fakekube::Controllers workloads_;
  std::mutex mu_;
  std::vector<std::string> secrets_;
};

// What the command tests against a Space cluster start from: helm (the
// test is left without it), a fakekube cluster with the cluster kinds
// registered but not yet started (a fixture may register more kinds
// first), a sandbox and a private folder.
class SpaceClusterTest : public ::testing::Test {
 protected:
  explicit SpaceClusterTest(std::string_view dir) : dir_(dir) {}

  void SetUp() override {
    // Returning from here ends this SetUp alone. A derived SetUp that called it goes on running,
    // which is why each of them asks Ready() before it does anything else.
    if (!helm_.Found()) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
    }
    kube_.RegisterClusterKinds();
  }

  // Whether a fixture's own SetUp goes on after this one's.
  static bool Ready() { return !IsSkipped() && !HasFatalFailure(); }

  // The Spaces fixture chart packaged at `version`.
  std::string Package(const std::string& version) {
    // The version is set from outside, so one fixture chart can play any release. The file name
    // below follows helm's "name-version.tgz", for example "spaces-1.15.0.tgz".
    auto out = helm_.Run({"package", FixtureDir() + "/spaces", "--version", version, "--app-version", version,
                          "--destination", dir_.Path("bundles")});
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(out.ok) << out.stderr_text;
    return dir_.Path("bundles/spaces-" + version + ".tgz");
  }

  testing_chart::Helm helm_;
  peer::TempDir dir_;
  fakekube::FakeKube kube_;
  cmdtest::Sandbox s_;
};

// A cluster on which init has yet to run, with no prerequisite in place. The sandbox gets a
// kubeconfig of two contexts, of which the current one is the wrong one, and a token file to pass
// to init.
class InitTest : public SpaceClusterTest {
 protected:
  InitTest() : SpaceClusterTest("qo-space-init") {}

  void SetUp() override {
    SpaceClusterTest::SetUp();
    if (!Ready()) return;
    // cert-manager's start-up check runs as a Job hook.
    fakekube::ResourceType jobs;
    jobs.gvr = {"batch", "v1", "jobs"};
    jobs.kind = "Job";
    jobs.status_subresource = true;
    jobs.generation = true;
    // The kind has to be known before the cluster starts below, in the same way as the kinds the
    // base class registers.
    kube_.Register(jobs);
    ASSERT_TRUE(kube_.Start());
    // The kubeconfig's own current context points nowhere: --kubecontext
    // chooses the cluster, and the profile.
    auto doc = yaml::YAMLToJSON(kube_.Kubeconfig());
    ASSERT_TRUE(doc) << doc.error().Message();
    json::Value cfg = *doc;
    cfg["clusters"].push_back({{"name", "elsewhere"}, {"cluster", {{"server", "https://127.0.0.1:1"}}}});
    cfg["contexts"].push_back({{"name", "elsewhere"}, {"context", {{"cluster", "elsewhere"}, {"user", "fakekube"}}}});
    cfg["current-context"] = "elsewhere";
    // Written as JSON, which a YAML reader accepts, so the edited document need not be turned back
    // into YAML.
    s_.WriteFile("home/.kube/config", cfg.dump());
    s_.WriteFile("token.json", R"({"accessId":"robot-1","token":"secret-1"})");
  }

  // cert-manager at v1.11.0 (whose chart had no values schema) and
  // ingress-nginx, pushed where the prerequisites are pulled from.
  void PushPrerequisites(const registry::Registry& reg) {
    // Works on a copy because the schema file is deleted next: the shared chart itself is used by
    // others and must stay whole.
    std::string copy = dir_.Path("cert-manager");
    fsys::copy(fsys::path(testing_chart::SharedChartsDir()) / "cert-manager", copy, fsys::copy_options::recursive);
    fsys::remove(fsys::path(copy) / "values.schema.json");
    // The leading "v" is part of the chart version here and so ends up in the archive's name,
    // which the push below spells out as "cert-manager-v1.11.0.tgz".
    auto packaged = helm_.Run({"package", copy, "--version", "v1.11.0", "--app-version", "v1.11.0", "--destination",
                               dir_.Path("charts")});
    ASSERT_TRUE(packaged.ok) << packaged.stderr_text;
    auto ingress = kind::PackageIngressChart(helm_, dir_.Path("charts"));
    ASSERT_TRUE(ingress) << ingress.error().Message();
    // Both charts go under one repository path, each under its own name, which is the layout
    // expected of a prerequisite mirror. The test registry speaks plain HTTP, which helm has to be
    // told.
    for (const std::string& archive : {dir_.Path("charts/cert-manager-v1.11.0.tgz"), *ingress}) {
      auto pushed = helm_.Run({"push", archive, "oci://" + reg.Host() + "/prereqs", "--plain-http"});
      ASSERT_TRUE(pushed.ok) << pushed.stderr_text;
    }
    s_.SetEnv("QO_PREREQUISITE_CHART_REPOSITORY", reg.Host() + "/prereqs");
  }

  testing_chart::HelmOutput Helm(std::vector<std::string> args) {
    // The context has to be named: the sandbox's kubeconfig has "elsewhere" as its current one,
    // and helm would otherwise try to reach a port where nobody listens.
    args.insert(args.end(), {"--kubeconfig", s_.Kubeconfig().string(), "--kube-context", "fakekube"});
    return helm_.Run(args);
  }
};

TEST_F(InitTest, InstallsPrerequisitesThenTheSpaceAndMakesItsProfile) {
  if (testing_chart::SharedChartsDir().empty()) GTEST_SKIP() << "no shared charts beside the checkout";
  QO_REQUIRE_REGISTRY(reg, {});
  PushPrerequisites(*reg);
  // Made before the run because init waits for workloads and for cert-manager's Job, and nothing
  // else in the fake cluster would bring them to an end.
  Controllers controllers(kube_);
  std::string bundle = Package("1.15.0");
  const std::vector<std::string> args = {"space", "init", "1.15.0", "--bundle", bundle, "--token-file",
                                         (s_.Root() / "token.json").string(), "--yes", "--kubecontext", "fakekube",
                                         "--organization", "acme"};
  auto r = s_.Run(args);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Two counters appear in turn: "[n/2]" counts the prerequisites, "[n/3]" the steps for the Space
  // itself. Each line is looked for in both streams together, so the test does not fix which one
  // it is printed to.
  for (const char* line : {"Setting defaults for vanilla Kubernetes (type generic)",
                           "One or more required prerequisites are not installed:", "❌ cert-manager",
                           "❌ ingress-nginx", "[1/2]: Installing cert-manager", "[2/2]: Installing ingress-nginx",
                           "Required prerequisites met!", "[1/3]: Creating pull secret morvane-pull-secret",
                           "[2/3]: Initializing Space components", "[3/3]: Starting Space Components",
                           "Your Morvane Space is Ready! Using new Morvane profile \"fakekube\" for your new Space.",
                           "Next Steps"}) {
    EXPECT_NE((r.stdout_text + r.stderr_text).find(line), std::string::npos) << line << "\n" << r.Describe();
  }
  // The order of what was written: prerequisites, pull secret, Space.
  std::vector<std::string> written;
  // Drops the Secrets the charts themselves create and keeps helm's release records and the pull
  // secret, which mark the steps of the run.
  for (const auto& s : controllers.Secrets()) {
    if (s.find("sh.helm.release") != std::string::npos || s.ends_with("morvane-pull-secret")) written.push_back(s);
  }
  // Helm stores each revision of a release as a Secret named "sh.helm.release.v1.NAME.vREVISION",
  // so the order of creation is the order of the installs. The final "v1" shows that each release
  // was installed once and not upgraded afterwards.
  EXPECT_EQ(written, (std::vector<std::string>{"cert-manager/sh.helm.release.v1.cert-manager.v1",
                                               "ingress-nginx/sh.helm.release.v1.ingress-nginx.v1",
                                               "morvane-system/morvane-pull-secret",
                                               "morvane-system/sh.helm.release.v1.spaces.v1"}));

  // helm reads every release.
  auto list = Helm({"list", "-A", "-o", "json"});
  ASSERT_TRUE(list.ok) << list.stderr_text;
  // A set, because the order in which helm lists the releases says nothing about the run. Each
  // entry is "name-version", which checks the pulled version along with the chart.
  std::set<std::string> charts;
  for (const auto& rel : nlohmann::json::parse(list.stdout_text)) charts.insert(rel["chart"].get<std::string>());
  EXPECT_EQ(charts, (std::set<std::string>{"cert-manager-v1.11.0", "ingress-nginx-4.12.1", "spaces-1.15.0"}));
  auto values = Helm({"get", "values", "spaces", "-n", "morvane-system", "-o", "json"});
  ASSERT_TRUE(values.ok) << values.stderr_text;
  // The whole document is compared, so a value that init set beyond these would fail the test. The
  // account comes from --organization.
  EXPECT_EQ(nlohmann::json::parse(values.stdout_text),
            nlohmann::json::parse(R"({"account":"acme","authentication":{"hubIdentities":true},
                                      "authorization":{"hubRBAC":true}})"));
  auto cm_values = Helm({"get", "values", "cert-manager", "-n", "cert-manager", "-o", "json"});
  ASSERT_TRUE(cm_values.ok) << cm_values.stderr_text;
  // The value is the text "true" and not a boolean, and the comparison keeps them apart.
  EXPECT_EQ(nlohmann::json::parse(cm_values.stdout_text), nlohmann::json::parse(R"({"installCRDs":"true"})"));
  EXPECT_TRUE(kube_.Get({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "",
                        "certificates.cert-manager.io"));
  auto secret = kube_.Get({"", "v1", "secrets"}, "morvane-system", "morvane-pull-secret");
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["type"], "kubernetes.io/dockerconfigjson");

  // The profile is the cluster the run installed into.
  json::Value cfg = fakecloud::ReadConfig(s_);
  // The new profile bears the name of the context given by --kubecontext and becomes the default
  // one.
  EXPECT_EQ(cfg["morvane"]["default"], "fakekube") << cfg.dump(2);
  const json::Value& p = cfg["morvane"]["profiles"]["fakekube"];
  EXPECT_EQ(p["profileType"], "disconnected") << cfg.dump(2);
  EXPECT_EQ(p["organization"], "acme");
  std::string kubeconfig = p["spaceKubeconfig"].dump();
  EXPECT_NE(kubeconfig.find(kube_.URL()), std::string::npos) << kubeconfig;
  // The closing quote in the pattern pins it to port 1, the address of "elsewhere". Without it a
  // cluster port such as 12345 would match as well, since it begins with the same digit.
  EXPECT_EQ(kubeconfig.find("127.0.0.1:1\""), std::string::npos) << kubeconfig;

  // A second run finds the release.
  r = s_.Run(args);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_text.find("chart already installed with version 1.15.0"), std::string::npos) << r.Describe();
}

// Two runs that must leave the cluster without a release: one is refused over the chart's version,
// the other is declined at the question about the organization.
TEST_F(InitTest, RefusesVersionsOutsideTheConstraint) {
  // cert-manager's definition is there: nothing to install first.
  ASSERT_TRUE(kube_.Seed(kCertManagerCRD));
  // The bundle's version differs from the 1.16.0 on the command line on purpose. The list of
  // prerequisites follows the argument, and for 1.16.0 that is cert-manager alone, while the bound
  // is applied to the version inside the bundle.
  std::string bundle = Package("0.9.0");
  auto r = s_.Run({"space", "init", "1.16.0", "--bundle", bundle, "--token-file", (s_.Root() / "token.json").string(),
                   "--yes", "--kubecontext", "fakekube"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_text.find("qo: error: unsupported chart version \"0.9.0\": target version must be 1.0 or later. "
                               "Use qo < 0.20.0 to install earlier versions."),
            std::string::npos)
      << r.Describe();
  // Without an organization the Space would be "disconnected": said before
  // anything is installed.
  EXPECT_NE(r.stdout_text.find("No Morvane organization name was provided."), std::string::npos) << r.Describe();
  // With -q helm prints release names only, so empty output over all namespaces means that nothing
  // was installed.
  auto list = Helm({"list", "-A", "-q"});
  ASSERT_TRUE(list.ok) << list.stderr_text;
  EXPECT_EQ(list.stdout_text, "");
  EXPECT_FALSE(fakecloud::ReadConfig(s_)["morvane"]["profiles"].contains("fakekube"));

  // Declining a Space without an organization ends well and changes nothing.
  kube_.ClearRequests();
  // Runs without --yes and with a terminal, so that the question is asked and can be answered. The
  // request log was cleared just above, which leaves this run's requests alone for the check at
  // the end.
  r = s_.Run({.args = {"space", "init", "1.16.0", "--bundle", Package("1.16.0"), "--token-file",
                       (s_.Root() / "token.json").string(), "--kubecontext", "fakekube"},
              .dialogue = {{"Would you like to proceed with the default Morvane organization \"disconnected\"?", "n"}},
              .tty = true});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("Not proceeding without an Morvane organization"), std::string::npos) << r.Describe();
  // Reads are allowed, since the run may look at the cluster before it asks. What must not appear
  // is a request that creates something.
  for (const auto& req : kube_.Requests()) EXPECT_NE(req.verb, "create") << req.path;
}

// Without registry flags init pulls from the default registry, for which it needs the token file.
// This is settled before the cluster is contacted, so the request log stays empty. The test needs
// neither helm nor a release and therefore uses no fixture.
TEST(InitFlagsTest, MakerRegistryNeedsTokenFile) {
  cmdtest::Sandbox s;
  fakekube::FakeKube kube;
  ASSERT_TRUE(kube.Start());
  s.WriteFile("home/.kube/config", kube.Kubeconfig());
  auto r = s.Run({"space", "init", "1.16.0"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text, "qo: error: --token-file is required\n");
  EXPECT_TRUE(kube.Requests().empty());
}

// A signed-in profile in the organization "acme" and a cloud to answer it. No kubeconfig is
// written, as listing asks the cloud and not a cluster.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(ListTest, TableEmptyAndLoggedOut) {
  auto r = s_.Run({"space", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "No spaces found\n");
  r = s_.Run({"space", "list", "--format", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // An empty result prints the same sentence under --format json; it is not an empty JSON array.
  EXPECT_EQ(r.stdout_text, "No spaces found\n");
  // The organization in the path comes from the profile, as the command line names none.
  EXPECT_EQ(fakecloud::RequestLines(cloud_).back(), "GET /apis/morvane.io/v1alpha1/namespaces/acme/spaces");

  // The mode is kept as a label and not in the spec, where the provider and the region are. The
  // second Space has neither the label nor a region, to show that such a row is still printed.
  cloud_.AddSpace("acme", {{"metadata", {{"name", "eu-1"}, {"labels", {{"spaces.morvane.io/mode", "managed"}}}}},
                           {"spec", {{"provider", "aws"}, {"region", "eu-west-1"}}}});
  cloud_.AddSpace("acme", {{"metadata", {{"name", "lab"}}}, {"spec", {{"provider", "gcp"}}}});
  r = s_.Run({"space", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("NAME"), std::string::npos) << r.stdout_text;
  for (const char* col : {"MODE", "PROVIDER", "REGION", "eu-1", "managed", "eu-west-1"}) {
    EXPECT_NE(r.stdout_text.find(col), std::string::npos) << col << "\n" << r.stdout_text;
  }
  // The Space without a mode and region has both columns empty.
  std::string lab = r.stdout_text.substr(r.stdout_text.find("lab"));
  lab = lab.substr(0, lab.find('\n'));
  EXPECT_EQ(lab.find("managed"), std::string::npos) << lab;
  EXPECT_NE(lab.find("gcp"), std::string::npos) << lab;

  // Only the account lookup is refused, and that is enough to end the command. The hint to log in
  // goes to standard output, the error itself to standard error.
  cloud_.Respond("GET", "/v1/accounts/acme", fakecloud::Reply::Error(401, "Unauthorized"));
  r = s_.Run({"space", "list"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stdout_text, "You must be logged in and authorized to list Morvane Cloud Spaces\n");
  EXPECT_NE(r.stderr_text.find("qo: error: "), std::string::npos) << r.Describe();
}

}  // namespace
}  // namespace qo::cmd::space

namespace qo::cmd::space {
namespace {

// A cluster with the Spaces fixture installed by helm itself.
class InstalledSpaceTest : public SpaceClusterTest {
 protected:
  InstalledSpaceTest() : SpaceClusterTest("qo-space") {}

  void SetUp() override {
    SpaceClusterTest::SetUp();
    if (!Ready()) return;
    ASSERT_TRUE(kube_.Start());
    // Made before the first install so that it is there to roll out the workloads of whatever helm
    // or the program installs.
    controllers_ = std::make_unique<Controllers>(kube_);
    s_.WriteFile("home/.kube/config", kube_.Kubeconfig());
    s_.WriteFile("token.json", R"({"accessId":"robot-1","token":"secret-1"})");
    // What the prerequisites of any version look for.
    ASSERT_TRUE(kube_.Seed(kCertManagerCRD));
    ASSERT_TRUE(kube_.Seed("apiVersion: networking.k8s.io/v1\nkind: IngressClass\nmetadata: {name: nginx}\n"
                           "spec: {controller: k8s.io/ingress-nginx}\n"));
  }

  // Unlike the helper of InitTest this one names no context: the sandbox's kubeconfig is the
  // cluster's own, unchanged.
  testing_chart::HelmOutput Helm(std::vector<std::string> args) {
    args.insert(args.end(), {"--kubeconfig", s_.Kubeconfig().string()});
    return helm_.Run(args);
  }

  void InstallSpace(const std::string& version) {
    // Helm installs the Space directly, so these tests do not depend on init. The namespace is
    // created along with it if it is not there yet, which lets a test install again after a
    // destroy.
    auto out = Helm({"install", "spaces", Package(version), "-n", "morvane-system", "--create-namespace", "--set",
                     "account=acme"});
    ASSERT_TRUE(out.ok) << out.stderr_text;
  }

  // "spaces-VERSION" of the installed release, or "" without one.
  std::string InstalledChart() {
    auto out = Helm({"list", "-n", "morvane-system", "-o", "json"});
    EXPECT_TRUE(out.ok) << out.stderr_text;
    auto list = nlohmann::json::parse(out.stdout_text);
    // Takes the first entry, which is enough because these tests put no other release into the
    // namespace.
    return list.empty() ? "" : list[0]["chart"].get<std::string>();
  }

  std::unique_ptr<Controllers> controllers_;
};

TEST_F(InstalledSpaceTest, DestroyAsksForTheTypedWord) {
  InstallSpace("1.15.0");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string typed;  // empty: no terminal
    int want_status;
    std::vector<std::string> want_lines;
    bool want_release, want_namespace;
  };
  // The rows share one installed release and run in this order: the first two must leave it in
  // place for the next, and the last removes it. Declining has its own exit code, 10, apart from
  // the 1 of an error. The typed word is compared with its case but without surrounding blanks, so
  // "  CONFIRMED  " is accepted and "confirmed" is not.
  const std::vector<Case> cases = {
      {"no terminal", {}, "", 1, {"error getting user confirmation: refusing to prompt in non-interactive terminal"},
       true, true},
      {"lower case declines", {}, "confirmed", 10,
       {"DESTRUCTIVE COMMAND", "If you want to retain data, abort and run 'qo space destroy --orphan'",
        "Destruction was not confirmed"},
       true, true},
      {"orphan keeps the namespace", {"--orphan"}, "  CONFIRMED  ", 0,
       {"Removing Space API components.", "Control Planes will continue to run and no data will be lost"}, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"space", "destroy"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    cmdtest::RunResult r;
    if (c.typed.empty()) {
      r = s_.Run(args);
    } else {
      // The carriage return is what the Enter key sends on a terminal; without it the typed word
      // would not be submitted.
      r = s_.Run({.args = args, .dialogue = {{"To proceed, type: \"CONFIRMED\": ", c.typed + "\r"}}, .tty = true});
    }
    EXPECT_EQ(r.exit_code, c.want_status) << r.Describe();
    for (const auto& line : c.want_lines) {
      EXPECT_NE((r.stdout_text + r.stderr_text).find(line), std::string::npos) << line << "\n" << r.Describe();
    }
    // Compares two booleans, so one line covers both outcomes: the release is still there when the
    // row wants it, and gone when it does not.
    EXPECT_EQ(InstalledChart() == "spaces-1.15.0", c.want_release);
    EXPECT_EQ(kube_.Get({"", "v1", "namespaces"}, "", "morvane-system").has_value(), c.want_namespace);
  }
  // The orphaned Space's hooks did not run.
  EXPECT_FALSE(kube_.Get({"", "v1", "configmaps"}, "morvane-system", "spaces-pre-delete"));

  // Without a release the uninstall fails and nothing else happens.
  auto r = s_.Run({"space", "destroy", "--yes-really-delete-space-and-all-data"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_TRUE(kube_.Get({"", "v1", "namespaces"}, "", "morvane-system"));

  // The orphan row took the release away but kept the namespace, so the Space has to be installed
  // once more before it can be destroyed in full.
  InstallSpace("1.15.0");
  r = s_.Run({"space", "destroy", "--yes-really-delete-space-and-all-data"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // The long flag stands in for the typed word: neither the warning nor the question is printed.
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(InstalledChart(), "");
  auto ns = kube_.Get({"", "v1", "namespaces"}, "", "morvane-system");
  // Deleting a namespace takes time in Kubernetes: it is first marked with a deletion timestamp
  // and disappears later. Either state shows that the deletion was requested.
  EXPECT_TRUE(!ns || (*ns)["metadata"].contains("deletionTimestamp")) << (ns ? ns->dump() : "");
}

// Walks one release through refused, confirmed and plain version changes. The steps build on each
// other: 1.9.2 stays through the refusals, then goes down to 1.9.0 and up to 1.10.0.
TEST_F(InstalledSpaceTest, UpgradeWarnsAndAsksEvenWithYes) {
  QO_REQUIRE_REGISTRY(reg, {});
  for (const std::string v : {"1.9.0", "1.10.0", "1.11.0", "2.0.0", "0.9.0"}) {
    auto pushed = helm_.Run({"push", Package(v), "oci://" + reg->Host() + "/artifacts", "--plain-http"});
    ASSERT_TRUE(pushed.ok) << pushed.stderr_text;
  }
  InstallSpace("1.9.2");
  // --yes is among the flags of each registry run, yet it does not answer the question that
  // follows a version warning. Without a terminal that question ends the command.
  const std::vector<std::string> registry = {"--registry-repository", reg->Host() + "/artifacts",
                                             "--registry-username", "u", "--registry-password", "p", "--yes"};
  struct Case {
    std::string target;
    std::string want_warning;  // empty: none
  };
  // Each target breaks one rule against the installed 1.9.2: 1.11.0 leaves out 1.10, 2.0.0 changes
  // the major version, and 1.9.0 is a lower patch version.
  const std::vector<Case> refused = {
      {"1.11.0", "Upgrades which skip a minor version are not supported."},
      {"2.0.0", "Upgrades to a new major version are only supported for explicitly documented releases."},
      {"1.9.0", "Downgrades are not supported."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> args = {"space", "upgrade", c.target};
    args.insert(args.end(), registry.begin(), registry.end());
    auto r = s_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.stdout_text.find(c.want_warning), std::string::npos) << r.Describe();
    EXPECT_EQ(r.stderr_text, "qo: error: aborted\n");
    // Read back from the cluster after each refusal, which also makes sure that the next row is
    // compared with 1.9.2 again.
    EXPECT_EQ(InstalledChart(), "spaces-1.9.2");
  }
  // A warned downgrade answered yes says so in its title.
  std::vector<std::string> args = {"space", "upgrade", "1.9.0"};
  args.insert(args.end(), registry.begin(), registry.end());
  // The same target that was refused above goes through once a person at a terminal says yes.
  auto r = s_.Run({.args = args, .dialogue = {{"Are you sure you want to proceed?", "y"}}, .tty = true});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("[2/2]: Downgrading Space from v1.9.2 to v1.9.0"), std::string::npos) << r.Describe();
  EXPECT_EQ(InstalledChart(), "spaces-1.9.0");

  // The next minor version needs no question.
  args = {"space", "upgrade", "v1.10.0"};
  args.insert(args.end(), registry.begin(), registry.end());
  // Runs without a terminal, so a question would have ended it with "aborted" as above. Going from
  // 1.9.0 to 1.10.0 is one minor step; the "v" before the target makes no difference.
  r = s_.Run(args);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("[2/2]: Upgrading Space from v1.9.0 to v1.10.0"), std::string::npos) << r.Describe();
  EXPECT_NE(r.stdout_text.find("Your Morvane Space is Ready after Upgrade!"), std::string::npos) << r.Describe();
  EXPECT_EQ(InstalledChart(), "spaces-1.10.0");
  auto values = Helm({"get", "values", "spaces", "-n", "morvane-system", "-o", "json"});
  ASSERT_TRUE(values.ok) << values.stderr_text;
  // The registry that is not the default one becomes a chart value.
  EXPECT_EQ(nlohmann::json::parse(values.stdout_text)["registry"], reg->Host() + "/artifacts") << values.stdout_text;

  // A bundle is not compared; its version still must be 1.0 or later.
  r = s_.Run({"space", "upgrade", "1.16.0", "--bundle", Package("0.9.0"), "--token-file",
              (s_.Root() / "token.json").string()});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stdout_text.find("[2/2]: Upgrading Space from v1.10.0 to v1.16.0"), std::string::npos) << r.Describe();
  EXPECT_NE(r.stderr_text.find("unsupported target chart version 0.9.0: target version must be 1.0 or later."),
            std::string::npos)
      << r.Describe();
  // The check fails before the release is touched, so the version from the previous step is still
  // installed.
  EXPECT_EQ(InstalledChart(), "spaces-1.10.0");
}

// The cluster is empty, so the lookup of the installed version is the first thing to fail. The
// token file is valid, to keep that from being the reason.
TEST(UpgradeFlagsTest, NoReleaseFailsBeforeAnyChange) {
  cmdtest::Sandbox s;
  fakekube::FakeKube kube;
  ASSERT_TRUE(kube.Start());
  s.WriteFile("home/.kube/config", kube.Kubeconfig());
  s.WriteFile("token.json", R"({"accessId":"robot-1","token":"secret-1"})");
  auto r = s.Run({"space", "upgrade", "1.10.0", "--token-file", (s.Root() / "token.json").string()});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text.rfind("qo: error: failed to retrieve current version: ", 0), 0u) << r.Describe();
}

}  // namespace
}  // namespace qo::cmd::space

namespace qo::cmd::space {
namespace {

// Fixed IDs that the fake cloud gives to the robot and the token, so that tests can write out the
// DELETE paths and the stored record in full.
constexpr char kRobotID[] = "0b6e5a1c-2f4d-4c8e-9a71-3d5f6e7a8b90";
constexpr char kTokenID[] = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// A Space cluster made by init (spaces-config for acme) and a cloud that
// keeps robots and tokens.
class ConnectTest : public SpaceClusterTest {
 protected:
  ConnectTest() : SpaceClusterTest("qo-connect") {}

  void SetUp() override {
    SpaceClusterTest::SetUp();
    if (!Ready()) return;
    ASSERT_TRUE(kube_.Start());
    controllers_ = std::make_unique<Controllers>(kube_);
    // The namespace comes first because the ConfigMap after it lives there. Its "account" is how
    // connect learns which organization the Space belongs to, and without this ConfigMap it
    // reports that there is no Space.
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: morvane-system}\n"));
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: spaces-config, namespace: "
                           "morvane-system}\ndata:\n  config.yaml: 'account: \"acme\"'\n"));
    s_.WriteFile("home/.kube/config", kube_.Kubeconfig());

    cloud_.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
    // Answers from robots_, so a robot made or deleted through the routes below shows up in the
    // next listing, as it would in a real cloud. The handlers take mu_ because they share that
    // map.
    cloud_.Route("GET", "/v1/organizations/1/robots", [this](const fakecloud::Call&) {
      std::lock_guard lock(mu_);
      json::Value list = json::Value::array();
      for (const auto& [id, name] : robots_) {
        list.push_back({{"id", id}, {"name", name}, {"description", ""}, {"teamIDs", json::Value::array()},
                        {"tokenIDs", json::Value::array()}, {"createdAt", "2024-01-01T00:00:00Z"}});
      }
      return fakecloud::Reply::JSONValue(200, list);
    });
    cloud_.Route("POST", "/v2/robots", [this](const fakecloud::Call& c) {
      std::lock_guard lock(mu_);
      // The ID is the same each time, so a second creation would replace the name in the map and
      // not add a robot.
      robots_[kRobotID] = c.JSON()["data"]["attributes"].value("name", "");
      return fakecloud::Reply::JSON(201, std::string(R"({"data":{"type":"robots","id":")") + kRobotID + "\"}}");
    });
    cloud_.Route("DELETE", "/v2/robots/{id}", [this](const fakecloud::Call& c) {
      std::lock_guard lock(mu_);
      // Lets a test make the next deletions fail: each 500 uses up one count and leaves the robot
      // in place, so a later attempt finds it still there.
      if (fail_robot_deletes_ > 0) {
        --fail_robot_deletes_;
        return fakecloud::Reply::Error(500, "Internal Server Error");
      }
      robots_.erase(c.Var("id"));
      return fakecloud::Reply::Empty(204);
    });
    // By default a robot has no tokens to list. The test of the interrupt replaces this route,
    // since it depends on finding a token by its name.
    cloud_.Respond("GET", "/v2/robots/{id}/tokens", fakecloud::Reply::JSON(200, R"({"data":[]})"));
    // The "jwt" in the reply is the text that has to end up in the cluster's Secret and must not
    // show in the program's output; tests compare with it literally.
    cloud_.Respond("POST", "/v1/tokens",
                   fakecloud::Reply::JSON(201, std::string(R"({"data":{"type":"tokens","id":")") + kTokenID +
                                                   R"(","meta":{"jwt":"jwt-of-the-agent"}}})"));
    cloud_.Respond("DELETE", "/v1/tokens/{id}", fakecloud::Reply::Empty(204));
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }

  void PushAgent(const registry::Registry& reg) {
    auto out = helm_.Run({"package", FixtureDir() + "/agent", "--destination", dir_.Path("charts")});
    ASSERT_TRUE(out.ok) << out.stderr_text;
    // No version is passed to `helm package`, so this file name follows the version written in the
    // fixture chart and has to change together with it.
    auto pushed = helm_.Run({"push", dir_.Path("charts/agent-0.0.0-1116.g14cbfe6.tgz"),
                             "oci://" + reg.Host() + "/artifacts", "--plain-http"});
    ASSERT_TRUE(pushed.ok) << pushed.stderr_text;
  }

  // Expects the command words first, as in {"space", "connect"}: args[1] decides whether the
  // registry login is added. Disconnect is given the repository alone.
  std::vector<std::string> Args(const registry::Registry& reg, std::vector<std::string> args) {
    args.insert(args.end(), {"--registry-repository", reg.Host() + "/artifacts"});
    if (args[1] == "connect") args.insert(args.end(), {"--registry-username", "u", "--registry-password", "p"});
    return args;
  }

  // The cloud's changes, in order.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    // Leaves out the reads, whose number and order may change without harm, and keeps the requests
    // that change something, in the order they arrived.
    for (const auto& line : fakecloud::RequestLines(cloud_)) {
      if (line.rfind("GET ", 0) != 0) out.push_back(line);
    }
    return out;
  }

  // Connect notes here which Space, robot and token it made, and disconnect reads it to know what
  // to remove. The result is empty when the ConfigMap is not there.
  std::optional<json::Value> Record() { return kube_.Get({"", "v1", "configmaps"}, "morvane-system", "space-connect"); }

  // The cloud's changes of a first connection of "lab" that is undone after
  // its token was made: the console Space, robot and token, then their
  // deletions, newest first.
  static std::vector<std::string> MadeAndUndoneNewestFirst() {
    const std::string space = "/apis/morvane.io/v1alpha1/namespaces/acme/spaces";
    // The token goes before its robot and the robot before the Space. The last path holds the name
    // "lab", so this list fits only runs that connect under that name.
    return {"POST " + space,
            "POST /v2/robots",
            "POST /v1/tokens",
            std::string("DELETE /v1/tokens/") + kTokenID,
            std::string("DELETE /v2/robots/") + kRobotID,
            "DELETE " + space + "/lab"};
  }

  std::unique_ptr<Controllers> controllers_;
  fakecloud::FakeCloud cloud_;
  // Guards robots_ and fail_robot_deletes_ in the cloud's handlers, which run while the program
  // under test is at work.
  std::mutex mu_;
  std::map<std::string, std::string> robots_;
  int fail_robot_deletes_ = 0;
};

// Installing the agent comes after the Space, robot and token were made, so a registry without
// that chart fails the run at the point where there is most to undo.
TEST_F(ConnectTest, AFailedAgentInstallRemovesWhatTheRunMadeNewestFirst) {
  QO_REQUIRE_REGISTRY(reg, {});  // no agent chart in it
  auto r = s_.Run(Args(*reg, {"space", "connect", "lab"}));
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_text.find("failed to install Chart \"morvane-system/agent\""), std::string::npos) << r.Describe();
  EXPECT_EQ(Changes(), MadeAndUndoneNewestFirst()) << r.Describe();
  // The cluster keeps what was there before the run, and nothing of it.
  EXPECT_FALSE(Record());
  EXPECT_FALSE(kube_.Get({"", "v1", "secrets"}, "morvane-system", "space-token"));
  EXPECT_TRUE(kube_.Get({"", "v1", "namespaces"}, "", "morvane-system"));
  EXPECT_TRUE(cloud_.Spaces("acme").empty());
  // The reversals are named in order too.
  std::string out = r.stdout_text;
  size_t secret = out.find("Deleting Secret \"morvane-system/space-token\"");
  size_t robot = out.find("Deleting Robot \"acme/lab\"");
  size_t record = out.find("Deleting ConfigMap \"morvane-system/space-connect\".");
  // npos is the largest value of size_t, so one check at the end covers all three: if the first or
  // second text were not found, its position could not be smaller than the next one.
  EXPECT_TRUE(secret < robot && robot < record && record != std::string::npos) << out;
}

// What init set survives an upgrade that names none of it, so the Space
// still belongs to its organization and connects.
TEST_F(ConnectTest, InitThenUpgradeKeepsTheAccountAndConnects) {
  QO_REQUIRE_REGISTRY(reg, {});
  PushAgent(*reg);
  // init makes spaces-config itself; its prerequisites are there.
  ASSERT_TRUE(kube_.Remove({"", "v1", "configmaps"}, "morvane-system", "spaces-config"));
  ASSERT_TRUE(kube_.Seed(kCertManagerCRD));
  ASSERT_TRUE(kube_.Seed("apiVersion: networking.k8s.io/v1\nkind: IngressClass\nmetadata: {name: nginx}\n"
                         "spec: {controller: k8s.io/ingress-nginx}\n"));
  std::string token = s_.WriteFile("token.json", R"({"accessId":"robot-1","token":"secret-1"})").string();
  // No organization is given here, yet the values read back below hold "acme": init takes it from
  // the signed-in profile.
  auto init = s_.Run({"space", "init", "1.15.0", "--bundle", Package("1.15.0"), "--token-file", token, "--yes"});
  ASSERT_EQ(init.exit_code, 0) << init.Describe();
  auto up = s_.Run({"space", "upgrade", "1.16.0", "--bundle", Package("1.16.0"), "--token-file", token, "--set",
                    "router.replicas=2"});
  ASSERT_EQ(up.exit_code, 0) << up.Describe();
  auto values = helm_.Run({"get", "values", "spaces", "-n", "morvane-system", "-o", "json", "--kubeconfig",
                           s_.Kubeconfig().string()});
  ASSERT_TRUE(values.ok) << values.stderr_text;
  // The upgrade set just router.replicas, and the result has it next to all that init had set. Had
  // the old values been dropped, the account would be gone and connect could not match the
  // organization.
  EXPECT_EQ(nlohmann::json::parse(values.stdout_text),
            nlohmann::json::parse(R"({"account":"acme","authentication":{"hubIdentities":true},
                                      "authorization":{"hubRBAC":true},"router":{"replicas":2}})"));
  // Init has made the new Space's own profile the current one, so the signed-in profile has to be
  // named for the cloud to be reached.
  auto r = s_.Run(Args(*reg, {"space", "connect", "--profile", "default"}));
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(cloud_.Spaces("acme").size(), 1u);
}

// Ctrl+C while the cloud is slow to answer the token request, which it has
// carried out: the run still removes everything it made, newest first, the
// token found by its name.
TEST_F(ConnectTest, AnInterruptRemovesWhatTheRunMadeNewestFirst) {
  QO_REQUIRE_REGISTRY(reg, {});
  PushAgent(*reg);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  std::map<std::string, std::string> tokens;  // id -> name
  // Replaces the fixture's route. It stores the token first and delays the answer after that, so
  // the program is interrupted while a token exists whose ID it has not received.
  cloud_.Route("POST", "/v1/tokens", [&](const fakecloud::Call& c) {
    std::lock_guard lock(mu);
    tokens[kTokenID] = c.JSON()["data"]["attributes"].value("name", "");
    asked = true;
    cv.notify_all();
    auto reply = fakecloud::Reply::JSON(201, std::string(R"({"data":{"type":"tokens","id":")") + kTokenID +
                                                 R"(","meta":{"jwt":"jwt-of-the-agent"}}})");
    // Longer than the 25 seconds allowed below, so that a run which waits for this answer cannot
    // pass for one that was interrupted in time.
    reply.delay = std::chrono::seconds(30);
    return reply;
  });
  // Lists the stored token with its name, the one thing by which the run can recognise it, since
  // the ID was in the answer it did not wait for.
  cloud_.Route("GET", "/v2/robots/{id}/tokens", [&](const fakecloud::Call&) {
    std::lock_guard lock(mu);
    json::Value data = json::Value::array();
    for (const auto& [id, name] : tokens) {
      data.push_back({{"type", "tokens"}, {"id", id}, {"attributes", {{"name", name}}}});
    }
    return fakecloud::Reply::JSONValue(200, {{"data", data}});
  });
  cloud_.Route("DELETE", "/v1/tokens/{id}", [&](const fakecloud::Call& c) {
    std::lock_guard lock(mu);
    // An unknown ID is an error here, so a deletion counts only if the run found the right token.
    if (tokens.erase(c.Var("id")) == 0) return fakecloud::Reply::Error(404, "Not Found");
    return fakecloud::Reply::Empty(204);
  });
  auto started = std::chrono::steady_clock::now();
  auto r = s_.Run({.args = Args(*reg, {"space", "connect", "lab"}), .interrupt_when = [&] {
                     std::unique_lock lock(mu);
                     // Returns at once if the request has already come, as the predicate is
                     // checked before waiting. After 60 seconds it gives up, so a run that does
                     // not ask for a token cannot hang the test.
                     cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked; });
                   }});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_text.find("context canceled"), std::string::npos) << r.Describe();
  // The interrupt ends the token request at once, not when the cloud answers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << r.Describe();
  // The same list as after the failed agent install: an interrupt goes through the same reversal,
  // and the cleanup itself is not cut short by it.
  EXPECT_EQ(Changes(), MadeAndUndoneNewestFirst()) << r.Describe();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(tokens.empty());
  }
  EXPECT_TRUE(robots_.empty());
  EXPECT_TRUE(cloud_.Spaces("acme").empty());
  EXPECT_FALSE(Record());
  EXPECT_FALSE(kube_.Get({"", "v1", "secrets"}, "morvane-system", "space-token"));
}

// Goes through the life of one connection in a single cluster: connect, connect again, a
// disconnect that breaks off, and one that finishes. Each step starts from what the one before
// left.
TEST_F(ConnectTest, ConnectRerunAndDisconnectWithResume) {
  QO_REQUIRE_REGISTRY(reg, {});
  PushAgent(*reg);
  auto r = s_.Run(Args(*reg, {"space", "connect"}));
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto spaces = cloud_.Spaces("acme");
  ASSERT_EQ(spaces.size(), 1u);
  std::string name = spaces[0]["metadata"]["name"];
  // With no name on the command line connect makes one up that starts with "connected-". The rest
  // differs, so the test takes it from the cloud's Space.
  EXPECT_EQ(name.rfind("connected-", 0), 0u) << name;
  EXPECT_NE(r.stdout_text.find("Space \"" + name + "\" is connected to Morvane Console"), std::string::npos)
      << r.Describe();
  auto rec = Record();
  ASSERT_TRUE(rec);
  // The whole record is compared. The Space is stored together with its organization, as
  // "acme/NAME", so that disconnect needs no other source for it.
  EXPECT_EQ((*rec)["data"], json::Value({{"space", "acme/" + name}, {"robotID", kRobotID}, {"tokenID", kTokenID}}));
  auto secret = kube_.Get({"", "v1", "secrets"}, "morvane-system", "space-token");
  ASSERT_TRUE(secret);
  // Kubernetes returns the data of a Secret in base64, so it is decoded before it is compared with
  // the text the cloud issued.
  auto token = json::DecodeBase64((*secret)["data"]["token"].get<std::string>());
  EXPECT_EQ(std::string(token.bytes.begin(), token.bytes.end()), "jwt-of-the-agent");
  // The token is never printed.
  EXPECT_EQ(r.stdout_text.find("jwt-of-the-agent"), std::string::npos);
  auto values = helm_.Run({"get", "values", "agent", "-n", "morvane-system", "-o", "json", "--kubeconfig",
                           s_.Kubeconfig().string()});
  ASSERT_TRUE(values.ok) << values.stderr_text;
  auto v = nlohmann::json::parse(values.stdout_text);
  EXPECT_EQ(v["global"]["space"], name);
  EXPECT_EQ(v["global"]["organization"], "acme");
  EXPECT_EQ(v["global"]["connect"]["url"], "tls://connect.morvane.io");
  // The image follows --registry-repository, so the cluster pulls the agent from the same place as
  // its chart.
  EXPECT_EQ(v["image"]["repository"], reg->Host() + "/artifacts/agent");
  EXPECT_FALSE(v.contains("extraArgs")) << v.dump();

  // A rerun without a name keeps the Space it made.
  r = s_.Run(Args(*reg, {"space", "connect"}));
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The name was made up in the first run, so the second can know it only from the record. Without
  // that it would have left a second Space in the cloud.
  EXPECT_EQ(cloud_.Spaces("acme").size(), 1u);
  EXPECT_NE(r.stdout_text.find("Reinstalling Chart \"morvane-system/agent\" 0.0.0-1116.g14cbfe6"), std::string::npos)
      << r.Describe();

  // A disconnect that fails half way resumes with what is left.
  fail_robot_deletes_ = 1;
  cloud_.ClearRequests();
  r = s_.Run(Args(*reg, {"space", "disconnect"}));
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_text.find(std::string("failed to delete Robot \"") + kRobotID + "\""), std::string::npos)
      << r.Describe();
  EXPECT_TRUE(cloud_.Spaces("acme").empty());
  rec = Record();
  ASSERT_TRUE(rec);
  // "space" has gone from the record because the Space was deleted before the robot's deletion
  // failed. What is left tells the next run where to go on.
  EXPECT_EQ((*rec)["data"], json::Value({{"robotID", kRobotID}, {"tokenID", kTokenID}}));
  cloud_.ClearRequests();
  r = s_.Run(Args(*reg, {"space", "disconnect"}));
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // Just one change is sent: the Space is not deleted a second time, and no request is made for
  // the token although its ID was still in the record.
  EXPECT_EQ(Changes(), std::vector<std::string>{std::string("DELETE /v2/robots/") + kRobotID});
  EXPECT_FALSE(Record());
  EXPECT_FALSE(kube_.Get({"", "v1", "secrets"}, "morvane-system", "space-token"));
  auto list = helm_.Run({"list", "-n", "morvane-system", "-q", "--kubeconfig", s_.Kubeconfig().string()});
  ASSERT_TRUE(list.ok) << list.stderr_text;
  // This cluster's Space was seeded as a ConfigMap and not installed by helm, so the agent was the
  // one release here and the list has to be empty now.
  EXPECT_EQ(list.stdout_text, "");
  EXPECT_NE(r.stdout_text.find("Space has been successfully disconnected from Morvane Console"), std::string::npos)
      << r.Describe();
}

TEST_F(ConnectTest, DisconnectWithoutAClusterRemovesTheConsoleSideOnly) {
  cloud_.AddSpace("acme", {{"metadata", {{"name", "lab"}}}});
  // Puts the robot straight into the cloud's map under the Space's name. With no cluster there is
  // no record to hold its ID, so the name has to lead to it.
  robots_[kRobotID] = "lab";
  auto r = s_.Run({.args = {"space", "disconnect", "lab"},
                   .env = {{"KUBECONFIG", (s_.Root() / "absent").string()}},
                   .dialogue = {{"Are you sure you want to proceed?", "y"}},
                   .tty = true});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("Not connected to a Space cluster, would you like to only remove the Space "
                               "\"acme/lab\" from the Morvane Console?"),
            std::string::npos)
      << r.Describe();
  // The robot goes before the Space, the same order as when connect undoes its work.
  EXPECT_EQ(Changes(), (std::vector<std::string>{std::string("DELETE /v2/robots/") + kRobotID,
                                                 "DELETE /apis/morvane.io/v1alpha1/namespaces/acme/spaces/lab"}));
  EXPECT_TRUE(kube_.Requests().empty());
  // Without a name there is nothing to go by.
  r = s_.Run({.args = {"space", "disconnect"}, .env = {{"KUBECONFIG", (s_.Root() / "absent").string()}}});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text.rfind("qo: error: failed to get kube config: ", 0), 0u) << r.Describe();
}

TEST_F(ConnectTest, RefusesBeforeChangingAnything) {
  QO_REQUIRE_REGISTRY(reg, {});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_error;
  };
  // In the first row the cluster says "acme" and the flag says "other"; the message names the flag
  // that would settle it. In the second no record exists and no name is given, so there is nothing
  // to remove.
  const std::vector<Case> cases = {
      {"another organization", {"space", "connect", "--organization", "other"},
       "account of the space \"acme\" and account of the profile \"other\" mismatch; use `--organization=acme` to "
       "connect to the right organization"},
      {"nothing to disconnect", {"space", "disconnect"}, "failed to find Space to disconnect from Morvane Console"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearRequests();
    auto r = s_.Run(Args(*reg, c.args));
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.stderr_text.find(c.want_error), std::string::npos) << r.Describe();
    // Changes() leaves out the reads, so looking things up in the cloud is allowed before a
    // refusal.
    EXPECT_TRUE(Changes().empty());
  }
  ASSERT_TRUE(kube_.Remove({"", "v1", "configmaps"}, "morvane-system", "spaces-config"));
  // With spaces-config removed the cluster no longer shows that a Space was installed, and connect
  // points to init.
  auto r = s_.Run(Args(*reg, {"space", "connect"}));
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text, "qo: error: failed to detect space; please run `qo space init` first\n");
  EXPECT_FALSE(Record());
}

}  // namespace
}  // namespace qo::cmd::space

namespace qo::cmd::space {
namespace {

// `qo space mirror` is `qo mirror space-images` with the old short flags -t
// and -d as fallbacks of -o and -r, hidden outside the deprecated level.
TEST(SpaceMirrorTest, DeprecatedAliasOfSpaceImages) {
  cmdtest::Sandbox s;
  // Nothing reaches a registry: every connection goes to a closed port.
  s.SetEnv("HTTPS_PROXY", "http://127.0.0.1:1");
  s.SetEnv("HTTP_PROXY", "http://127.0.0.1:1");
  const std::vector<std::string> creds = {"--registry-username", "u", "--registry-password", "p", "-v", "1.9.0"};
  // Takes the arguments by value, so each call adds the login and the version to its own copy and
  // leaves the caller's list as it was.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), creds.begin(), creds.end());
    return args;
  };

  auto none = s.Run(with({"space", "mirror"}));
  EXPECT_EQ(none.exit_code, 1) << none.Describe();
  EXPECT_EQ(none.stderr_text, "qo: error: either --output-dir or --destination-registry must be specified\n");
  auto same = s.Run(with({"mirror", "space-images"}));
  // The text is compared with the other command's and not written out again, so the two commands
  // cannot drift apart in this check unnoticed.
  EXPECT_EQ(same.stderr_text, none.stderr_text);

  auto alias = s.Run(with({"space", "mirror", "-t", "by-alias"}));
  EXPECT_EQ(alias.exit_code, 1) << alias.Describe();
  EXPECT_TRUE(alias.stdout_text.starts_with(std::string(space::kMirrorDeprecation) + "\n")) << alias.Describe();
  // The run fails because the registry cannot be reached, but the output folder is made before
  // that. Its existence shows that -t was taken as the output directory.
  EXPECT_TRUE(std::filesystem::is_directory(s.WorkDir() / "by-alias")) << alias.Describe();

  auto both = s.Run(with({"space", "mirror", "-o", "by-flag", "-t", "not-used"}));
  EXPECT_TRUE(std::filesystem::is_directory(s.WorkDir() / "by-flag")) << both.Describe();
  // -t is a fallback: with -o given as well its value is ignored, and no folder is made for it.
  EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "not-used"));

  auto group = s.Run({"space", "--help"});
  EXPECT_EQ(group.exit_code, 0) << group.Describe();
  // Searches for the bare word, so neither the command nor its help text may appear in the group's
  // listing.
  EXPECT_EQ(group.stdout_text.find("mirror"), std::string::npos) << group.stdout_text;
  auto help = s.Run({"space", "mirror", "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.Describe();
  EXPECT_NE(help.stdout_text.find("qo mirror space-images --version=1.9.0"), std::string::npos) << help.stdout_text;
  // The short flag works, but its long name stays out of the help, so new users are not led to it.
  EXPECT_EQ(help.stdout_text.find("output-dir-alias"), std::string::npos) << help.stdout_text;
}

}  // namespace
}  // namespace qo::cmd::space
