// The local development control plane end to end: the stand-in kind makes
// node containers on the test engine and serves each cluster's API with
// fakekube; the registry container runs the real docker-registry; KVD and
// ingress-nginx come from fixture charts in a test registry; helm, kubectl
// and the engine read back what was made.
#include "internal/ctp/local.h"
#include "internal/ctp/spaces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/json/base64.h"
#include "lib/kube/kubeconfig/codec.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/proc/proc.h"
#include "testing/chart/helm.h"
#include "testing/dockerd/dockerd.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/httptest/tls.h"
#include "testing/kind/kind.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::ctp {
namespace {

namespace stdfs = std::filesystem;

TEST(LocalPartsTest, PortMappings) {
  struct Case {
    std::string text;
    bool ingress;
    std::string want;  // "none", "H:C", or the error
  };
  std::vector<Case> cases = {
      {"", true, "0:80"},          {"", false, "none"},
      {"8080:80", false, "8080:80"}, {"8080:80/tcp", true, "8080:80"},
      {"80", true, "invalid port mapping: 80"}, {"a:80", false, "invalid port mapping: a:80"},
      {"80:", true, "invalid port mapping: 80:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = CreatePortMappings(c.text, c.ingress);
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want);
    } else if (!*got) {
      EXPECT_EQ("none", c.want);
    } else {
      EXPECT_EQ(fmt::format("{}:{}", (*got)->host_port, (*got)->container_port), c.want);
    }
  }
}

TEST(LocalPartsTest, KindConfigMergeAndNames) {
  auto config = KindConfig(PortMapping{0, 80}, true, "/home/me/ca.pem");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(*config, R"(kind: Cluster
apiVersion: kind.x-k8s.io/v1alpha4
nodes:
- role: control-plane
  extraMounts:
  - containerPath: /etc/ssl/certs/qo-custom-ca.pem
    hostPath: /home/me/ca.pem
    readOnly: true
  extraPortMappings:
  - containerPort: 80
    hostPort: 0
    protocol: TCP
  kubeadmConfigPatches:
  - |-
    kind: InitConfiguration
    nodeRegistration:
      kubeletExtraArgs:
        node-labels: "ingress-ready=true"
containerdConfigPatches:
- |
  [plugins."io.containerd.grpc.v1.cri".registry]
  config_path = "/etc/containerd/certs.d"
)");
  auto plain = KindConfig(std::nullopt, false, "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("extraPortMappings"), std::string::npos);
  EXPECT_EQ(plain->find("kubeadmConfigPatches"), std::string::npos);

  EXPECT_EQ(MergeCABundles({"CA\n\n", "USER"}), "CA\nUSER\n");
  EXPECT_EQ(MergeCABundles({"CA", ""}), "CA\n");
  EXPECT_EQ(MergeCABundles({}), "");

  EXPECT_EQ(LocalName(std::string(60, 'a')), std::string(49, 'a'));
  EXPECT_TRUE(ValidateLocalName("dev-1"));
  EXPECT_TRUE(ValidateLocalName(std::string(49, 'a') + "-"));  // cut before the check
  for (std::string bad : {"", "Dev", "-dev", "dev-", "dev;rm -rf", "a/b", "dev.local"}) {
    auto r = ValidateLocalName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("invalid control plane name \"")) << r.error().Message();
  }
  auto images = LocalDevImages();
  ASSERT_TRUE(images);
  EXPECT_EQ(*images, (std::vector<std::string>{
                         "xpkg.morvane.io/morvane/kind-node@sha256:"
                         "a1ed56cfb0e7b93589bdf97c8cd566405a265939e3620fc4f5de89adff580ae5",
                         "xpkg.morvane.io/morvane/olareg:v0.1.2", "xpkg.morvane.io/morvane/postgres:14"}));
}

// The peers every end-to-end case shares, made once per test program.
struct Peers {
  dockerd::Daemon* daemon = nullptr;
  std::unique_ptr<registry::Registry> reg;
  std::string error;
};

Peers& Shared() {
  static Peers peers;
  return peers;
}

class LocalDevControlPlaneTest : public ::testing::Test {
 protected:
  // The registry goes before the shared engine does at exit.
  static void TearDownTestSuite() { Shared().reg.reset(); }
  void SetUp() override {
    QO_REQUIRE_LOCAL_CONTROL_PLANE_PEERS(d, helm_);
    Peers& peers = Shared();
    if (peers.daemon == nullptr) {
      peers.daemon = d;
      // Registry, containers and published ports live in the engine's
      // network namespace; so do this process's requests from now on.
      ASSERT_TRUE(d->EnterNetwork());
      auto reg = registry::Registry::Start(ctx::Background(), {});
      ASSERT_TRUE(reg) << reg.error().Message();
      peers.reg = std::move(*reg);
      env_.emplace_back(std::make_unique<peer::ScopedEnv>("DOCKER_HOST", d->Host()));
      auto pushed = kind::PushRegistryImage(ctx::Background(), *d, peers.reg->Host() + "/morvane/olareg:v0.1.2");
      ASSERT_TRUE(pushed) << pushed.error().Message();
      auto kvd = kind::PackageKVDChart(helm_, dir_.Path("charts"), "2.0.0-qo.1");
      ASSERT_TRUE(kvd) << kvd.error().Message();
      auto ingress = kind::PackageIngressChart(helm_, dir_.Path("charts"));
      ASSERT_TRUE(ingress) << ingress.error().Message();
      for (const auto& [archive, repo] : {std::pair{*kvd, "morvane"}, std::pair{*ingress, "ingress"}}) {
        auto out = helm_.Run({"push", archive, "oci://" + peers.reg->Host() + "/" + repo, "--plain-http"});
        ASSERT_TRUE(out.ok) << out.stderr_text;
      }
    }
    daemon_ = peers.daemon;
    env_.emplace_back(std::make_unique<peer::ScopedEnv>("DOCKER_HOST", daemon_->Host()));
    env_.emplace_back(std::make_unique<peer::ScopedEnv>("DOCKER_CONFIG", dir_.Path("docker-config")));
    env_.emplace_back(std::make_unique<peer::ScopedEnv>("DOCKER_CONTEXT", std::nullopt));
    env_.emplace_back(std::make_unique<peer::ScopedEnv>("HOME", dir_.Path("home")));
    standin_ = std::make_unique<kind::Standin>(*daemon_, dir_.Path("kind"));
    std::string host = Shared().reg->Host();
    LocalSettings().kind = kind::StandinPath();
    LocalSettings().kvd_chart_repo = "oci://" + host + "/morvane";
    LocalSettings().ingress_chart_repo = "oci://" + host + "/ingress";
    mirror_.match_images.push_back({.type = "Prefix", .prefix = "xpkg.morvane.io/morvane"});
    mirror_.rewrite_image.prefix = host + "/morvane";
  }
  void TearDown() override {
    if (daemon_ == nullptr) return;
    standin_.reset();
    (void)daemon_->Reset(ctx::Background());
  }

  EnsureDevControlPlaneConfig Config(const std::string& name, std::vector<EnsureDevControlPlaneOption> opts) {
    auto cfg = DefaultEnsureConfig();
    WithControlPlaneName(name)(cfg);
    WithImageConfigs({mirror_})(cfg);
    WithLocalRegistryDirectory(dir_.Path("registries"))(cfg);
    for (const auto& o : opts) o(cfg);
    return cfg;
  }
  std::string Docker(std::vector<std::string> args) {
    auto out = daemon_->Docker(ctx::Background(), std::move(args));
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : "";
  }
  // Runs a peer with the control plane's kubeconfig; its standard output.
  std::string WithKubeconfig(const DevControlPlane& cp, std::vector<std::string> args) {
    auto text = kubeconfig::Write(cp.Kubeconfig());
    EXPECT_TRUE(text);
    dir_.Put("cp.kubeconfig", text ? *text : "");
    auto r = proc::Run(ctx::Background(), {.args = args, .extra_env = {"KUBECONFIG=" + dir_.Path("cp.kubeconfig")}});
    EXPECT_TRUE(r && r->state.Success()) << (r ? r->stderr_data : r.error().Message());
    return r ? r->stdout_data : "";
  }
  std::string Helm(const DevControlPlane& cp, std::vector<std::string> args) {
    auto text = kubeconfig::Write(cp.Kubeconfig());
    dir_.Put("cp.kubeconfig", text ? *text : "");
    args.push_back("--kubeconfig=" + dir_.Path("cp.kubeconfig"));
    auto out = helm_.Run(args);
    EXPECT_TRUE(out.ok) << out.stderr_text;
    return out.stdout_text;
  }

  peer::TempDir dir_{"qo-local-ctp"};
  testing_chart::Helm helm_;
  dockerd::Daemon* daemon_ = nullptr;
  std::vector<std::unique_ptr<peer::ScopedEnv>> env_;
  std::unique_ptr<kind::Standin> standin_;
  project::v2alpha1::ImageConfig mirror_;
  morvane::Context qctx_;
};

TEST_F(LocalDevControlPlaneTest, EnsureFindTeardownWithIngress) {
  std::string long_name = "qo-dev-" + std::string(53, 'x');
  std::string name = long_name.substr(0, 49);
  async::EventChannel events(16);
  auto cfg = Config(long_name, {WithIngress(true, ""), WithEventChannel(&events)});
  auto made = EnsureLocalDevControlPlane(ctx::Background(), qctx_, cfg);
  ASSERT_TRUE(made) << made.error().Message();
  auto* ingress = dynamic_cast<IngressLocalDevControlPlane*>(made->get());
  ASSERT_NE(ingress, nullptr);
  EXPECT_EQ((*made)->name(), name);
  events.Close();
  std::vector<std::string> seen;
  while (auto e = events.Receive()) seen.push_back(e->Status);
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "success"}));

  // The node: kind's labels, the node image asked for (rewritten), host port
  // 80 picked by the engine; the kind configuration as written.
  EXPECT_EQ(Docker({"inspect", "-f", "{{index .Config.Labels \"io.x-k8s.kind.cluster\"}} "
                                     "{{index .Config.Labels \"io.x-k8s.kind.image\"}}",
                    name + "-control-plane"}),
            name + " " + Shared().reg->Host() +
                "/morvane/kind-node@sha256:a1ed56cfb0e7b93589bdf97c8cd566405a265939e3620fc4f5de89adff580ae5\n");
  std::string port = Docker({"port", name + "-control-plane", "80/tcp"});
  ASSERT_TRUE(port.starts_with("0.0.0.0:")) << port;
  std::string host_port = port.substr(8, port.find('\n') - 8);
  EXPECT_EQ(ingress->port_mapping(), host_port + ":80");
  EXPECT_EQ(ingress->WebUIAddress(), "http://127.0.0.1.nip.io:" + host_port);
  EXPECT_EQ(ingress->Info(), "💻 Local dev control plane running in kind cluster \"" + name +
                                 "\".\n🌐 WebUI endpoint: http://127.0.0.1.nip.io:" + host_port);
  EXPECT_EQ(ingress->ShortDescription(), "kind cluster " + name);
  EXPECT_THAT(KindConfig(PortMapping{0, 80}, true, ""), IsOkAndHolds(dir_.Get("kind/" + name + "/config.yaml")));

  // The registry container on the kind network, its folder and the node's
  // containerd files.
  std::string registry = name + "-registry";
  EXPECT_EQ(Docker({"inspect", "-f", "{{.State.Running}} {{if index .NetworkSettings.Networks \"kind\"}}kind{{end}}",
                    registry}),
            "true kind\n");
  EXPECT_EQ(ingress->registry_container_id(), Docker({"inspect", "-f", "{{.Id}}", registry}).substr(0, 64));
  EXPECT_EQ(ingress->registry_dir(), dir_.Path("registries/" + name));
  std::string ca = dir_.Get("registries/" + name + "/.certs/ca.crt");
  EXPECT_TRUE(ca.starts_with("-----BEGIN CERTIFICATE-----"));
  std::string certs_d = "/etc/containerd/certs.d/" + registry + ":5000/";
  EXPECT_EQ(Docker({"exec", name + "-control-plane", "cat", certs_d + "hosts.toml"}),
            "server = \"https://" + registry + ":5000\"\n\n[host.\"https://" + registry + ":5000\"]\n  ca = \"ca.crt\"\n\n");
  EXPECT_EQ(Docker({"exec", name + "-control-plane", "cat", certs_d + "ca.crt"}), ca + "\n");

  // kubectl through the control plane's kubeconfig; helm reads the releases.
  EXPECT_EQ((*made)->Kubeconfig().current_context, "kind-" + name);
  std::string namespaces = WithKubeconfig(**made, {"kubectl", "get", "namespaces", "-o", "name"});
  EXPECT_NE(namespaces.find("namespace/crossplane-system"), std::string::npos) << namespaces;
  EXPECT_NE(namespaces.find("namespace/ingress-nginx"), std::string::npos) << namespaces;
  EXPECT_NE(WithKubeconfig(**made, {"kubectl", "get", "ingress", "-n", "crossplane-system", "-o", "name"})
                .find("webui-ingress"),
            std::string::npos);
  EXPECT_NE(Helm(**made, {"list", "-n", "crossplane-system"}).find("crossplane-2.0.0-qo.1"), std::string::npos);
  EXPECT_NE(Helm(**made, {"list", "-n", "ingress-nginx"}).find("ingress-nginx-4.12.1"), std::string::npos);
  std::string values = Helm(**made, {"get", "values", "crossplane", "-n", "crossplane-system", "-o", "json"});
  auto parsed = json::Value::parse(values, nullptr, false);
  EXPECT_EQ(parsed["args"], json::Value::parse(R"(["--enable-dependency-version-upgrades","--enable-operations",
      "--package-runtime=External"])"));
  EXPECT_EQ(parsed["registryCaBundleConfig"], json::Value::parse(R"({"name":"local-registry-cert","key":"ca.crt"})"));
  EXPECT_EQ(parsed["tessel"]["tessel"]["storage"]["postgres"]["sidecarImage"],
            json::Value({{"repository", Shared().reg->Host() + "/morvane/postgres"}, {"tag", "14"}}));
  EXPECT_EQ(parsed["morvane"], json::Value::parse(R"({"telemetry":{"disabled":false}})"));
  EXPECT_EQ(parsed["rbac"], json::Value::parse(R"({"clusterAdmin":false})"));
  std::string nginx = Helm(**made, {"get", "values", "ingress-nginx", "-n", "ingress-nginx", "-o", "json"});
  auto nginx_values = json::Value::parse(nginx, nullptr, false);
  EXPECT_EQ(nginx_values["controller"]["service"]["type"], "NodePort");

  // Found again by its long name; the registry's folder read from its mount.
  FindDevControlPlaneConfig find{.name = long_name};
  auto found = FindLocalDevControlPlane(ctx::Background(), qctx_, find);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(*found);
  auto* found_ingress = dynamic_cast<IngressLocalDevControlPlane*>(found->get());
  ASSERT_NE(found_ingress, nullptr);
  EXPECT_EQ(found_ingress->port_mapping(), host_port + ":80");
  EXPECT_EQ(found_ingress->registry_dir(), ingress->registry_dir());
  EXPECT_EQ(found_ingress->registry_container_id(), ingress->registry_container_id());

  // Ensured again: the registry is reused while its CA matches; a KVD
  // version that differs from the installed one is refused.
  auto again = EnsureLocalDevControlPlane(ctx::Background(), qctx_, Config(long_name, {WithIngress(true, "")}));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->registry_container_id(), ingress->registry_container_id());
  auto wrong = EnsureLocalDevControlPlane(ctx::Background(), qctx_,
                                          Config(long_name, {WithLocalCrossplaneVersion("2.0.0-qo.9")}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "existing cluster has wrong crossplane version installed: got 2.0.0-qo.1, want 2.0.0-qo.9");
  // A registry whose CA no longer matches is replaced, and the node files
  // written again.
  dir_.Put("registries/" + name + "/.certs/ca.crt", "stale");
  ASSERT_TRUE(daemon_->Docker(ctx::Background(), {"exec", name + "-control-plane", "rm", "-r", certs_d}));
  auto replaced = EnsureLocalDevControlPlane(ctx::Background(), qctx_, Config(long_name, {}));
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_NE((*replaced)->registry_container_id(), ingress->registry_container_id());
  EXPECT_EQ(Docker({"exec", name + "-control-plane", "cat", certs_d + "ca.crt"}), ca + "\n");

  // Teardown: no node, no registry, no folder, no cluster for kind.
  ASSERT_TRUE((*replaced)->Teardown(ctx::Background(), false));
  EXPECT_EQ(Docker({"ps", "-a", "--format", "{{.Names}}"}), "");
  EXPECT_FALSE(stdfs::exists(ingress->registry_dir()));
  EXPECT_EQ(Docker({"network", "inspect", "-f", "{{len .Containers}}", "kind"}), "0\n");
  auto gone = FindLocalDevControlPlane(ctx::Background(), qctx_, find);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(*gone);
}

TEST_F(LocalDevControlPlaneTest, PlainWithPortValuesAndCABundle) {
  auto ca = httptest::TestCA::Make("corporate root");
  dir_.Put("corp-ca.pem", ca.cert_pem());
  json::Value user_values = json::Value::parse(R"({"rbac":{"clusterAdmin":true},
      "tessel":{"tessel":{"extra":"kept"}}})");
  // Through the entry every caller uses: a kubeconfig outside any Space
  // gives the local variant.
  qctx_.Kubecfg = std::make_shared<morvane::KubeconfigLoader>(fs::NewOsFs(), dir_.Path("no-kubeconfig"), "");
  auto entry = EnsureDevControlPlane(
      ctx::Background(), qctx_,
      {WithControlPlaneName("qo-dev-plain"), WithImageConfigs({mirror_}), WithLocalRegistryDirectory(dir_.Path("registries")),
       WithIngress(false, "8080:80"), WithCustomCABundle(dir_.Path("corp-ca.pem")), WithLocalHelmValues(user_values),
       SkipPrometheus(true)});
  ASSERT_TRUE(entry) << entry.error().Message();
  auto made = std::dynamic_pointer_cast<LocalDevControlPlane>(*entry);
  ASSERT_TRUE(made);
  EXPECT_EQ(dynamic_cast<IngressLocalDevControlPlane*>(made.get()), nullptr);
  EXPECT_EQ(made->Info(), "💻 Local dev control plane running in kind cluster \"qo-dev-plain\".");
  EXPECT_EQ(Docker({"port", "qo-dev-plain-control-plane", "80/tcp"}), "0.0.0.0:8080\n");
  // The bundle is mounted into the node and trusted after the registry CA.
  EXPECT_EQ(Docker({"exec", "qo-dev-plain-control-plane", "cat", "/etc/ssl/certs/qo-custom-ca.pem"}), ca.cert_pem());
  std::string bundle = WithKubeconfig(*made, {"kubectl", "get", "configmap", "local-registry-cert", "-n",
                                               "crossplane-system", "-o", "jsonpath={.binaryData.ca\\.crt}"});
  auto decoded = json::DecodeBase64(bundle);
  std::string merged(decoded.bytes.begin(), decoded.bytes.end());
  std::string registry_ca = dir_.Get("registries/qo-dev-plain/.certs/ca.crt");
  EXPECT_EQ(merged, MergeCABundles({registry_ca, ca.cert_pem()}));
  auto parsed = json::Value::parse(
      Helm(*made, {"get", "values", "crossplane", "-n", "crossplane-system", "-o", "json"}), nullptr, false);
  EXPECT_EQ(parsed["rbac"]["clusterAdmin"], true);
  EXPECT_EQ(parsed["tessel"]["tessel"]["extra"], "kept");
  EXPECT_TRUE(parsed["tessel"]["tessel"]["storage"]["postgres"].is_object());
  EXPECT_EQ(parsed["morvane"]["manager"]["prometheus"]["disabled"], true);

  // A found plain cluster whose registry container is gone still tears down.
  auto id = Docker({"inspect", "-f", "{{.Id}}", "qo-dev-plain-registry"});
  Docker({"rm", "-f", "qo-dev-plain-registry"});
  auto nowhere = FindDevControlPlane(ctx::Background(), qctx_, {FindWithControlPlaneName("qo-dev-nowhere")});
  ASSERT_TRUE(nowhere) << nowhere.error().Message();
  EXPECT_FALSE(*nowhere);
  auto found = FindDevControlPlane(ctx::Background(), qctx_, {FindWithControlPlaneName("qo-dev-plain")});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(dynamic_cast<IngressLocalDevControlPlane*>(found->get()) != nullptr, true)
      << "the published port 8080 counts as the web UI's mapping";
  ASSERT_TRUE((*found)->Teardown(ctx::Background(), true));
  EXPECT_EQ(Docker({"ps", "-a", "--format", "{{.Names}}"}), "");
}

// Polls `skopeo inspect ARGS` until it answers (the registry picks up new
// layouts within a second or so); gives its standard output.
std::string Skopeo(const std::string& skopeo, std::vector<std::string> args) {
  args.insert(args.begin(), {skopeo, "inspect", "--tls-verify=false"});
  std::string last;
  for (int i = 0; i < 240; ++i) {
    auto r = proc::Run(ctx::Background(), {.args = args});
    if (r && r->state.Success()) return r->stdout_data;
    last = r ? r->stderr_data : r.error().Message();
    ctx::Background().WaitFor(std::chrono::milliseconds(250));
  }
  ADD_FAILURE() << "skopeo inspect never answered: " << last;
  return "";
}

TEST_F(LocalDevControlPlaneTest, SideloadReadBackWithSkopeo) {
  QO_REQUIRE_PEER(skopeo, "skopeo");
  auto made = EnsureLocalDevControlPlane(ctx::Background(), qctx_, Config("qo-dev-side", {}));
  ASSERT_TRUE(made) << made.error().Message();
  std::string ip = Docker({"inspect", "-f", "{{(index .NetworkSettings.Networks \"kind\").IPAddress}}",
                           "qo-dev-side-registry"});
  ip = ip.substr(0, ip.find('\n'));
  ASSERT_FALSE(ip.empty());

  auto project = [](const std::string& repo, uint64_t seed) {
    ImageTagMap images;
    images[repo + ":configuration"] = oci::random::Image(256, 1, seed);
    for (const char* arch : {"amd64", "arm64"}) {
      auto img = oci::mutate::Platform(ctx::Background(), oci::random::Image(128, 1, seed + arch[1]),
                                       {.architecture = arch, .os = "linux"});
      EXPECT_TRUE(img);
      images[repo + "_fn:" + arch] = *img;
    }
    return images;
  };
  // Crossplane serves ImageConfigs; the stand-in cluster needs their kind.
  dir_.Put("imageconfig-crd.yaml", fakekube::CRD({.group = "pkg.crossplane.io", .kind = "ImageConfig",
                                                  .versions = {"v1beta1"}}));
  WithKubeconfig(**made, {"kubectl", "apply", "-f", dir_.Path("imageconfig-crd.yaml")});
  auto alpha = project("xpkg.example.com/acme/alpha", 1);
  auto tag = name::Tag::New("xpkg.example.com/acme/alpha:v1");
  ASSERT_TRUE(tag);
  auto sideloaded = (*made)->Sideload(ctx::Background(), alpha, *tag);
  ASSERT_TRUE(sideloaded) << sideloaded.error().Message();

  std::string config_digest = alpha["xpkg.example.com/acme/alpha:configuration"]->Digest(ctx::Background())->String();
  std::string inspected = Skopeo(skopeo, {"--format", "{{.Digest}}", "docker://" + ip + ":5000/acme/alpha:v1"});
  EXPECT_EQ(inspected, config_digest + "\n");
  auto fn_index = json::Value::parse(Skopeo(skopeo, {"--raw", "docker://" + ip + ":5000/acme/alpha_fn:v1"}), nullptr, false);
  EXPECT_EQ(fn_index["mediaType"], "application/vnd.oci.image.index.v1+json");
  EXPECT_EQ(fn_index["manifests"].size(), 2u);

  std::string ic = WithKubeconfig(**made, {"kubectl", "get", "imageconfigs.pkg.crossplane.io", "local-registry", "-o",
                                           "jsonpath={.spec.matchImages[0].prefix} {.spec.rewriteImage.prefix}"});
  EXPECT_EQ(ic, "xpkg.example.com/acme/alpha qo-dev-side-registry:5000/acme/alpha");

  // A second sideload into the repository leaves only its tag in the index.
  auto v2 = name::Tag::New("xpkg.example.com/acme/alpha:v2");
  ASSERT_TRUE((*made)->Sideload(ctx::Background(), alpha, *v2));
  auto index = json::Value::parse(dir_.Get("registries/qo-dev-side/acme/alpha/index.json"));
  ASSERT_EQ(index["manifests"].size(), 1u);
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], "xpkg.example.com/acme/alpha:v2");
  // Everything the registry reads is readable by others.
  for (const auto& e : stdfs::recursive_directory_iterator(dir_.Path("registries/qo-dev-side"))) {
    auto perms = e.status().permissions() & stdfs::perms::mask;
    EXPECT_EQ(perms, e.is_directory() ? stdfs::perms(0755) : stdfs::perms(0644)) << e.path();
  }

  // A second project is pulled from the local registry too; the first one's
  // ImageConfig stays as it was.
  auto beta = project("xpkg.example.com/acme/beta", 7);
  auto beta_tag = name::Tag::New("xpkg.example.com/acme/beta:v1");
  ASSERT_TRUE((*made)->Sideload(ctx::Background(), beta, *beta_tag));
  EXPECT_EQ(Skopeo(skopeo, {"--format", "{{.Digest}}", "docker://" + ip + ":5000/acme/beta:v1"}),
            beta["xpkg.example.com/acme/beta:configuration"]->Digest(ctx::Background())->String() + "\n");
  std::string all = WithKubeconfig(**made, {"kubectl", "get", "imageconfigs.pkg.crossplane.io", "-o",
                                            "jsonpath={range .items[*]}{.metadata.name} {.spec.matchImages[0].prefix} "
                                            "{.spec.rewriteImage.prefix}{\"\\n\"}{end}"});
  EXPECT_NE(all.find("local-registry xpkg.example.com/acme/alpha qo-dev-side-registry:5000/acme/alpha\n"),
            std::string::npos) << all;
  EXPECT_NE(all.find(" xpkg.example.com/acme/beta qo-dev-side-registry:5000/acme/beta\n"), std::string::npos) << all;

  // Without a configuration image nothing is written.
  ImageTagMap partial = project("xpkg.example.com/acme/gamma", 9);
  partial.erase("xpkg.example.com/acme/gamma:configuration");
  auto gamma_tag = name::Tag::New("xpkg.example.com/acme/gamma:v1");
  auto refused = (*made)->Sideload(ctx::Background(), partial, *gamma_tag);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to find configuration image");
  EXPECT_FALSE(stdfs::exists(dir_.Path("registries/qo-dev-side/acme/gamma_fn")));
  ASSERT_TRUE((*made)->Teardown(ctx::Background(), false));
}

TEST_F(LocalDevControlPlaneTest, RefusalsBeforeAnythingStarts) {
  auto bad = EnsureLocalDevControlPlane(ctx::Background(), qctx_, Config("dev;touch /tmp/x", {}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid control plane name \"dev;touch /tmp/x\"")) << bad.error().Message();
  dir_.Put("not-a-bundle.pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  bad = EnsureLocalDevControlPlane(ctx::Background(), qctx_,
                                   Config("qo-dev-ca", {WithCustomCABundle(dir_.Path("not-a-bundle.pem"))}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid CA bundle in " + dir_.Path("not-a-bundle.pem") +
                                       ": no valid certificates found in CA bundle");
  bad = EnsureLocalDevControlPlane(ctx::Background(), qctx_, Config("qo-dev-port", {WithIngress(true, "80")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid port mapping: 80");
  // An organization needs a signed-in profile.
  morvane::Context signed_out = qctx_;
  signed_out.Organization = "acme";
  bad = EnsureLocalDevControlPlane(ctx::Background(), signed_out, Config("qo-dev-login", {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "current profile is not logged in or login has expired; run `qo login` before proceeding");
  EXPECT_EQ(Docker({"ps", "-a", "--format", "{{.Names}}"}), "");
  // No kind network: the registry cannot start.
  auto missing = EnsureLocalRegistry(ctx::Background(), {}, "qo-dev-none-registry", dir_.Path("none"),
                                     json::Value::object(), "unused");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing kind network");
}

}  // namespace
}  // namespace qo::ctp
