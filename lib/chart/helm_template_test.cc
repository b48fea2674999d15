// helm is the oracle: for the fixture charts in testdata (shaped after
// ingress-nginx, cert-manager and Crossplane), `helm template` and our
// renderer must give the same documents, in the same order, compared as data.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/chart/chart.h"
#include "lib/chart/engine.h"
#include "lib/chart/strvals.h"
#include "lib/proc/proc.h"
#include "lib/yaml/reader.h"
#include "testing/chart/helm.h"
#include "testing/peer/peer.h"

namespace qo::chart {
namespace {

struct Case {
  std::string label;
  std::string chart;                // folder below testdata (copied, with the metrics archive)
  std::string values;               // a values file, empty for none
  std::vector<std::string> sets;    // --set pairs
  std::string error;                // a part of the error both must report
};

class HelmTemplateTest : public ::testing::TestWithParam<Case> {};

TEST_P(HelmTemplateTest, SameDocumentsAsHelm) {
  const Case& c = GetParam();
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  peer::TempDir dir("qo-chart");
  std::string chart_dir = testing_chart::CopyFixture(c.chart, dir.str());
  std::vector<std::string> args = {"template", "my-release", chart_dir, "--namespace", "apps", "--include-crds"};
  Values user = Values::object();
  if (!c.values.empty()) {
    dir.Put("values.yaml", c.values);
    args.push_back("-f");
    args.push_back(dir.Path("values.yaml"));
    auto v = ReadValues(c.values);
    ASSERT_TRUE(v) << v.error().Message();
    user = MergeMaps(user, *v);
  }
  for (const auto& s : c.sets) {
    args.push_back("--set");
    args.push_back(s);
    ASSERT_TRUE(ParseInto(s, user)) << s;
  }
  auto theirs = helm.Run(args);

  auto loaded = Load(chart_dir);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  RenderOptions opts{.release_name = "my-release", .namespace_ = "apps"};
  auto ours = RenderChart(**loaded, user, opts);

  if (!c.error.empty()) {
    EXPECT_FALSE(theirs.ok) << theirs.stdout_text;
    EXPECT_NE(theirs.stderr_text.find(c.error), std::string::npos) << theirs.stderr_text;
    ASSERT_FALSE(ours) << TemplateText(*ours, true);
    EXPECT_NE(ours.error().Message().find(c.error), std::string::npos) << ours.error().Message();
    return;
  }
  ASSERT_TRUE(theirs.ok) << theirs.stderr_text;
  ASSERT_TRUE(ours) << ours.error().Message();
  auto want = testing_chart::Documents(theirs.stdout_text);
  auto got = testing_chart::Documents(TemplateText(*ours, true));
  ASSERT_TRUE(want) << want.error().Message();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), want->size()) << TemplateText(*ours, true) << "\n=== helm:\n" << theirs.stdout_text;
  for (size_t i = 0; i < want->size(); ++i) {
    SCOPED_TRACE((*want)[i].source);
    EXPECT_EQ((*got)[i].source, (*want)[i].source);
    EXPECT_EQ((*got)[i].doc.dump(2), (*want)[i].doc.dump(2));
  }
}

const char* kIngressValues = R"(
controller:
  replicaCount: 3
  podAnnotations:
    prometheus.io/scrape: "true"
  service:
    type: NodePort
    annotations:
      service.beta.kubernetes.io/aws-load-balancer-type: nlb
      multi: |
        line one
        line two
  metrics:
    enabled: true
  autoscaling:
    enabled: true
    minReplicas: 2
  admissionWebhooks:
    patch:
      priorityClassName: high
  extraArgs:
    v: 3
    enable-ssl-passthrough: false
commonLabels:
  team: edge
tcp:
  "9000": "default/tcp-svc:9000"
)";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, HelmTemplateTest,
    ::testing::Values(
        Case{"IngressDefaults", "ingress", "", {}, ""},
        Case{"IngressValues", "ingress", kIngressValues, {}, ""},
        Case{"IngressSets", "ingress", "", {"controller.replicaCount=2", "fullnameOverride=edge", "rbac.create=false",
                                           "controller.nodeSelector=null", "controller.config.keep-alive=75"}, ""},
        Case{"CertsDefaults", "certs", "", {}, ""},
        Case{"CertsCRDsAndGlobals", "certs",
             "installCRDs: true\nglobal:\n  logLevel: 4\n  commonLabels: {owner: sec}\n  leaderElection:\n    namespace: le\n"
             "extraArgs: [--enable-certificate-owner-ref=true]\nwebhook:\n  config: {apiVersion: v1, kind: WebhookConfiguration}\n",
             {"startupapicheck.enabled=false"}, ""},
        Case{"CertsSchemaViolation", "certs", "replicaCount: many\n", {}, "replicaCount"},
        Case{"CertsFail", "certs", "", {"installCRDs=true", "crds.enabled=true"},
             "ERROR: the deprecated .installCRDs option cannot be enabled"},
        Case{"CrossplaneDefaults", "crossplane", "", {}, ""},
        Case{"CrossplaneDependenciesOff", "crossplane", "", {"rbacManager.deploy=false", "tags.monitoring=false"}, ""},
        Case{"CrossplaneConditionFallsBack", "crossplane", "rbacManager:\n  deploy: notabool\nrbac-manager:\n  enabled: false\n",
             {}, ""},
        Case{"CrossplaneOverrides", "crossplane",
             "global:\n  registry: mirror.example.com\n  labels: {team: infra, env: prod}\nargs: [--debug]\n"
             "provider:\n  packages: [xpkg.example.io/provider-aws:v1]\nrbac-manager:\n  replicas: 5\n"
             "metrics:\n  port: 7000\nmetricsService:\n  protocol: UDP\nimagePullSecrets: [a, b]\n",
             {"image.tag=v9", "replicas=3", "extraEnvVarsCrossplane.LOG_LEVEL=null"}, ""},
        Case{"CrossplaneRequired", "crossplane", "", {"image.repository="}, "image.repository is required"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace qo::chart
