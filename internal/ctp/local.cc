/*
 * Creates, finds and removes a development control plane that runs in a kind cluster beside a
 * registry container serving images from a host folder. Creation goes from cluster to registry
 * certificate, registry container and Helm charts, since later steps use what earlier ones leave
 * in the cluster. Finding rebuilds the same handle from running containers, with no state file, so
 * both paths must derive identical names from the cluster name, such as NAME-registry. Sideloading
 * writes OCI layouts straight into the registry's folder and then adds an ImageConfig that
 * redirects pulls to it.
 */
#include "internal/ctp/local.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/ctp/certs/certs.h"
#include "internal/docker/docker.h"
#include "internal/imageutil/imageutil.h"
#include "internal/install/helm/installer.h"
#include "internal/install/ingressnginx/ingressnginx.h"
#include "internal/kvd/versions.h"
#include "internal/project/push/push.h"
#include "internal/xpkg/index.h"
#include "lib/crypto/sha256.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layout/layout.h"
#include "lib/docker/client.h"
#include "lib/gofmt/quote.h"
#include "lib/json/base64.h"
#include "lib/kube/errors.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "lib/kube/kubeconfig/codec.h"
#include "lib/proc/proc.h"
#include "lib/tar/tar.h"
#include "lib/yaml/writer.h"

namespace qo::ctp {

namespace {

namespace stdfs = std::filesystem;

const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kIngresses{"networking.k8s.io", "v1", "ingresses"};

// `kind ARGS...`; its standard output, or an error with its standard error.
Result<std::string> Kind(const ctx::Ctx& ctx, std::vector<std::string> args) {
  // The program comes from the settings and goes in front, so callers pass the arguments alone.
  args.insert(args.begin(), LocalSettings().kind);
  auto r = QO_TRY(proc::Run(ctx, {.args = args}));
  // A kind process that ran but exited with a failure is turned into an error here. Trailing line
  // ends are cut from its standard error so that the text can sit inside a longer message.
  if (!r.state.Success()) {
    std::string err = r.stderr_data;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return Fail(fmt::format("{}: {}", r.state.String(), err));
  }
  return r.stdout_data;
}

// Blank lines are dropped, so empty output gives an empty list and not a list with one empty name.
// For example "a\n\nb\n" gives "a" and "b".
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

Result<std::vector<std::string>> ListClusters(const ctx::Ctx& ctx) {
  return Lines(QO_TRY(Kind(ctx, {"get", "clusters"})));
}

Result<std::vector<KindNode>> ListNodes(const ctx::Ctx& ctx, std::string_view name) {
  std::vector<KindNode> nodes;
  for (auto& n : Lines(QO_TRY(Kind(ctx, {"get", "nodes", "--name", std::string(name)})))) nodes.push_back({n});
  return nodes;
}

std::string Base64(std::string_view data) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return out;
}

// FindLocalDevControlPlane uses this. EnsureLocalDevControlPlane does the two steps itself because
// it also needs the REST configuration for the Helm installs.
Result<kube::Client> ClientOf(const kubeconfig::Config& config) {
  auto rest = kubeconfig::BuildClientConfig(*fs::NewOsFs(), config, {});
  if (!rest) return Fail(Wrap(rest.error(), "cannot get rest config"));
  auto client = kube::Client::New(*rest);
  if (!client) return Fail(Wrap(client.error(), "cannot construct control plane client"));
  return std::move(*client);
}

// The first published port of the node container on 0.0.0.0 other than the
// API server's, as "HOST:CONTAINER"; `fallback` when there is none.
std::string GetExistingClusterPortMapping(const ctx::Ctx& ctx, std::string_view name, std::string fallback) {
  // A failed lookup, here or in the two calls below, gives the fallback and no error. A caller
  // therefore cannot tell a cluster without a published port from one that could not be inspected.
  auto summary = internal_docker::GetContainerByName(ctx, std::string(name) + "-control-plane", false);
  if (!summary || !*summary) return fallback;
  auto client = docker::Client::FromEnv();
  if (!client) return fallback;
  auto inspect = (*client)->ContainerInspect(ctx, (*summary)->ID);
  if (!inspect) return fallback;
  for (const auto& [port, bindings] : inspect->NetworkSettings.Ports) {
    // Docker's keys look like "80/tcp", and atoi stops at the slash. A binding of host port 8080
    // under that key gives "8080:80".
    int container_port = std::atoi(port.c_str());
    for (const auto& b : bindings) {
      // Bindings on other addresses do not count, such as the loopback one that kind gives its API
      // server by default.
      if (b.HostIp != "0.0.0.0") continue;
      int host_port = std::atoi(b.HostPort.c_str());
      if (host_port == 6443) continue;
      return fmt::format("{}:{}", host_port, container_port);
    }
  }
  return fallback;
}

struct KindCluster {
  std::vector<KindNode> nodes;
  kubeconfig::Config kubeconfig;
  std::string port_mapping;
};

// Reuses the cluster with exactly this name or creates it, then reads its kubeconfig from a
// temporary file, so the user's own kubeconfig is not touched. For an existing cluster the ingress
// flag, node image and CA bundle have no effect, as they matter at creation. The CA bundle
// argument is a host path, not certificate text.
Result<KindCluster> EnsureKindCluster(const ctx::Ctx& ctx, const std::string& name, const std::string& port_text,
                                      bool ingress, const std::string& node_image, const std::string& ca_bundle) {
  std::string tmpl = (stdfs::temp_directory_path() / "qo-XXXXXX.kubeconfig").string();
  // The suffix length tells mkstemps where the X characters end. It rewrites them in place, so
  // from here on the string holds the real path. The descriptor is closed because kind opens the
  // file by path.
  int fd = mkstemps(tmpl.data(), static_cast<int>(std::string_view(".kubeconfig").size()));
  if (fd < 0) return Fail(Wrap(New(std::strerror(errno)), "failed to create temporary kubeconfig"));
  close(fd);
  // Deletes its file on every way out of the function, so the cluster credentials do not stay in
  // the temporary folder. The error code keeps the removal from throwing inside a destructor.
  struct Remove {
    std::string path;
    ~Remove() { std::error_code ec; stdfs::remove(path, ec); }
  } remove{tmpl};

  auto clusters = ListClusters(ctx);
  if (!clusters) return Fail(Wrap(clusters.error(), "failed to list kind clusters"));
  KindCluster out;
  if (std::find(clusters->begin(), clusters->end(), name) != clusters->end()) {
    out.port_mapping = GetExistingClusterPortMapping(ctx, name, port_text);
    auto exported = Kind(ctx, {"export", "kubeconfig", "--name", name, "--kubeconfig", tmpl});
    if (!exported) return Fail(Wrap(exported.error(), "failed to get kubeconfig for kind cluster"));
  } else {
    auto mapping = QO_TRY(CreatePortMappings(port_text, ingress));
    auto config = KindConfig(mapping, ingress, ca_bundle);
    if (!config) return Fail(Wrap(config.error(), "failed to marshal kind config"));
    std::string config_path = tmpl + ".kind.yaml";
    // Declared before the file is written, so a failed write is cleaned up as well.
    Remove remove_config{config_path};
    {
      // The inner block ends the stream's life, which closes the file before kind is started to
      // read it.
      std::ofstream f(config_path, std::ios::binary);
      f << *config;
      if (!f) return Fail("failed to create kind cluster: cannot write the cluster configuration");
    }
    auto created = Kind(ctx, {"create", "cluster", "--name", name, "--config", config_path, "--image", node_image,
                              "--kubeconfig", tmpl});
    if (!created) return Fail(Wrap(created.error(), "failed to create kind cluster"));
    // With ingress and no port text the cluster is asked for host port 0, which leaves the choice
    // of port open. The real number is known once the node container runs, so it is read back from
    // Docker.
    out.port_mapping = ingress ? GetExistingClusterPortMapping(ctx, name, port_text) : port_text;
  }
  std::ifstream in(tmpl, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in) return Fail(Wrap(New("cannot read " + tmpl), "failed to load kubeconfig"));
  auto config = kubeconfig::Load(buf.str());
  if (!config) return Fail(Wrap(config.error(), "failed to parse kubeconfig"));
  out.kubeconfig = std::move(*config);
  auto nodes = ListNodes(ctx, name);
  if (!nodes) return Fail(Wrap(nodes.error(), "failed to list kind cluster nodes"));
  out.nodes = std::move(*nodes);
  return out;
}

// Just the exact text "true" disables telemetry. A missing key or another spelling such as "True"
// counts as enabled.
bool TelemetryDisabled(const morvane::Context& qctx) {
  auto it = qctx.Cfg.Morvane.Configuration.find("telemetry.disabled");
  return it != qctx.Cfg.Morvane.Configuration.end() && it->second == "true";
}

std::string Image(std::string_view repo_and_tag) { return LocalSettings().registry_host + "/" + std::string(repo_and_tag); }

Status EnsureKVD(const ctx::Ctx& ctx, const kubeconfig::RestConfig& rest, const morvane::Context& qctx,
                 const LocalConfig& local) {
  auto mgr = install::helm::NewInstaller(rest, "crossplane", kCrossplaneSystem, LocalSettings().kvd_chart_repo,
                                         {install::helm::WithVersionFilter(kvd::StableVersionFilter),
                                          install::helm::Wait()});
  if (!mgr) return Fail(Wrap(mgr.error(), "failed to build new helm manager"));
  (*mgr)->ctx = ctx;
  auto current = (*mgr)->GetCurrentVersion();
  if (current) {
    if (!local.crossplane_version.empty() && local.crossplane_version != *current) {
      return Fail(fmt::format("existing cluster has wrong crossplane version installed: got {}, want {}", *current,
                              local.crossplane_version));
    }
    return Ok();
  }
  // The chart takes repository and tag as separate values. The image is rewritten first and split
  // afterwards, so a configured mirror shows up in the repository part.
  std::string postgres = imageutil::RewriteImage(Image("morvane/postgres:14"), local.image_configs);
  auto tag = name::Tag::New(postgres, {.strict = true});
  if (!tag) return Fail(Wrapf(tag.error(), "invalid postgres image {}", gofmt::Quote(postgres)));
  // The registry CA entry refers to the ConfigMap that EnsureLocalRegistryCertificate writes,
  // which is why the certificate step has to run before this one.
  json::Value values{
      {"args", {"--enable-dependency-version-upgrades", "--enable-operations", "--package-runtime=External"}},
      {"registryCaBundleConfig", {{"name", kLocalRegistryCertConfigMap}, {"key", "ca.crt"}}},
      {"morvane", {{"telemetry", {{"disabled", TelemetryDisabled(qctx)}}}}},
      {"rbac", {{"clusterAdmin", local.cluster_admin}}},
      {"tessel",
       {{"tessel",
         {{"storage",
           {{"postgres",
             {{"sidecarImage", {{"repository", tag->Context().Name()}, {"tag", tag->TagStr()}}}}}}}}}}}};
  if (local.skip_prometheus) values["morvane"]["manager"]["prometheus"]["disabled"] = true;
  // Null means that no custom values were given and is accepted. A list or a scalar cannot be
  // merged into a map and is refused before anything is installed.
  if (!local.helm_values.is_null() && !local.helm_values.is_object()) {
    return Fail(Wrap(New("values must be a map"), "failed to merge custom helm values"));
  }
  // Merged after the defaults and the Prometheus switch are in place.
  if (local.helm_values.is_object()) MergeMaps(values, local.helm_values);
  if (auto ok = (*mgr)->Install(local.crossplane_version, values, {}); !ok) {
    return Fail(Wrap(ok.error(), "failed to install crossplane"));
  }
  return Ok();
}

// Sends all paths of the WebUI host to port 80 of the webui service in the same namespace.
// Kubernetes accepts an Ingress before a controller runs, so this can come ahead of the
// ingress-nginx install.
Status EnsureWebUIIngress(const ctx::Ctx& ctx, const kube::Client& client) {
  kube::Object ingress{
      {"apiVersion", "networking.k8s.io/v1"},
      {"kind", "Ingress"},
      {"metadata",
       {{"name", "webui-ingress"},
        {"namespace", kCrossplaneSystem},
        {"annotations", {{"nginx.ingress.kubernetes.io/rewrite-target", "/"}}}}},
      {"spec",
       {{"ingressClassName", "nginx"},
        {"rules", json::Value::array({{{"host", LocalSettings().webui_host},
                                       {"http",
                                        {{"paths", json::Value::array({{{"path", "/"},
                                                                        {"pathType", "Prefix"},
                                                                        {"backend",
                                                                         {{"service",
                                                                           {{"name", "webui"},
                                                                            {"port", {{"number", 80}}}}}}}}})}}}}})}}}};
  if (auto ok = CreateIfAbsent(ctx, client, kIngresses, kCrossplaneSystem, ingress); !ok) {
    return Fail(Wrap(ok.error(), "failed to create webui ingress"));
  }
  return Ok();
}

// Needs the namespace first, because the release is installed into it.
Status EnsureIngress(const ctx::Ctx& ctx, const kube::Client& client, const kubeconfig::RestConfig& rest) {
  kube::Object ns{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ingress-nginx"}}}};
  if (auto ok = CreateIfAbsent(ctx, client, kNamespaces, "", ns); !ok) {
    return Fail(Wrap(ok.error(), "failed to create ingress-nginx namespace"));
  }
  const std::string& repo = LocalSettings().ingress_chart_repo;
  // Checked before the Helm manager is built, so an address without a scheme, such as
  // charts.example.com, fails with a message that names the repository setting.
  if (!repo.starts_with("https://") && !repo.starts_with("http://") && !repo.starts_with("oci://")) {
    return Fail(Wrap(New("unsupported scheme in " + repo), "failed to parse ingress-nginx repo URL"));
  }
  auto mgr = install::helm::NewInstaller(rest, "ingress-nginx", "ingress-nginx", repo, {install::helm::Wait()});
  if (!mgr) return Fail(Wrap(mgr.error(), "failed to build new helm manager for ingress"));
  (*mgr)->ctx = ctx;
  // An installed release is kept whatever its version, unlike crossplane, where a requested
  // version is compared.
  if ((*mgr)->GetCurrentVersion()) return Ok();
  if (auto ok = (*mgr)->Install(kIngressNginxVersion, ingressnginx::GetValues("NodePort"), {}); !ok) {
    return Fail(Wrap(ok.error(), "failed to install ingress-nginx"));
  }
  return Ok();
}

}  // namespace

// One instance for the process, built on the first call. The reference is mutable, so a changed
// value, for example another kind binary, is seen by later calls throughout this code.
Settings& LocalSettings() {
  static Settings settings;
  return settings;
}

// Cuts the name to the cluster limit. Creating and finding both go through here, so a long name
// leads to the same cluster each time, and two names that differ only past the limit share one.
std::string LocalName(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kMaxClusterNameLength)));
}

// Checks the cut name and not the full one, as cutting can leave a hyphen at the end. Characters
// past the limit have no influence on the result.
Status ValidateLocalName(std::string_view name) {
  std::string cut = LocalName(name);
  auto ok = [&] {
    // Tested first because front() and back() below are undefined on an empty string.
    if (cut.empty()) return false;
    for (char c : cut) {
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
        return false;
      }
    }
    return cut.front() != '-' && cut.back() != '-';
  }();
  if (!ok) {
    return Fail(fmt::format("invalid control plane name {}: a DNS-1123 label must consist of lower case "
                            "alphanumeric characters or '-', and must start and end with an alphanumeric character",
                            gofmt::Quote(cut)));
  }
  return Ok();
}

// The order is part of the contract: callers take the node image at index 0 and the registry image
// at index 1. The names are not yet rewritten, so callers apply the image configurations
// themselves.
Result<std::vector<std::string>> LocalDevImages() {
  std::string node = Image("morvane/kind-node@" + std::string(kKindNodeDigest));
  // The node image is pinned by digest and so is not a tag reference. A made-up tag on the same
  // repository checks that the configured registry host forms a valid name.
  if (!name::Tag::New(Image("morvane/kind-node:probe"))) return Fail("invalid kind node image " + node);
  return std::vector<std::string>{node, Image("morvane/olareg:v0.1.2"), Image("morvane/postgres:14")};
}

// Has three outcomes besides an error. Empty text without ingress gives no mapping, empty text
// with ingress gives host port 0 to container port 80, and "8080:80" gives 8080 and 80.
Result<std::optional<PortMapping>> CreatePortMappings(std::string_view text, bool ingress) {
  if (text.empty()) {
    if (ingress) return std::optional<PortMapping>(PortMapping{0, 80});
    return std::optional<PortMapping>();
  }
  PortMapping m;
  // Consumes the leading digits of the text. The limit of five digits keeps stoi from overflowing,
  // and the range test then rejects values such as 99999 that pass the length check. Port 0 is
  // accepted.
  auto number = [](std::string_view& s, int& out) {
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == 0 || i > 5) return false;
    out = std::stoi(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    return out <= 65535;
  };
  std::string_view s = text;
  // The host number must be followed directly by a colon, so "8080" alone and ":80" are both
  // refused.
  if (!number(s, m.host_port) || s.empty() || s.front() != ':') return Fail(fmt::format("invalid port mapping: {}", text));
  s.remove_prefix(1);
  if (!number(s, m.container_port)) return Fail(fmt::format("invalid port mapping: {}", text));
  return std::optional<PortMapping>(m);
}

Result<std::string> KindConfig(const std::optional<PortMapping>& mapping, bool ingress, std::string_view ca_bundle) {
  // Fields in the order of kind's own types, as its YAML writer gives them.
  json::OrderedValue node{{"role", "control-plane"}};
  // The bundle is passed as a path, and the caller has already made it absolute. The mount is
  // read-only, so the node cannot change the user's file.
  if (!ca_bundle.empty()) {
    node["extraMounts"] = json::OrderedValue::array(
        {{{"containerPath", std::string(kCABundleNodePath)}, {"hostPath", std::string(ca_bundle)}, {"readOnly", true}}});
  }
  if (mapping) {
    node["extraPortMappings"] = json::OrderedValue::array(
        {{{"containerPort", mapping->container_port}, {"hostPort", mapping->host_port}, {"protocol", "TCP"}}});
  }
  // The label is given to kubeadm's init step, so the node carries it from the moment it registers
  // and a node selector can match it.
  if (ingress) {
    node["kubeadmConfigPatches"] = json::OrderedValue::array(
        {"kind: InitConfiguration\nnodeRegistration:\n  kubeletExtraArgs:\n    node-labels: \"ingress-ready=true\""});
  }
  // The containerd patch names the folder that ConfigureContainerdLocalRegistry fills later. It
  // has to be set when the cluster is created. After that containerd looks up host files there on
  // each pull, with no restart.
  json::OrderedValue config{
      {"kind", "Cluster"},
      {"apiVersion", "kind.x-k8s.io/v1alpha4"},
      {"nodes", json::OrderedValue::array({node})},
      {"containerdConfigPatches",
       json::OrderedValue::array({"[plugins.\"io.containerd.grpc.v1.cri\".registry]\nconfig_path = \"/etc/containerd/certs.d\"\n"})}};
  return yaml::JSONToYAML(config, {.sort_keys = false});
}

// Gives each bundle exactly one final newline, so the last line of one certificate never runs into
// the first line of the next. For example "A\n\n", "" and "B" become "A\nB\n".
std::string MergeCABundles(const std::vector<std::string>& bundles) {
  std::string out;
  for (std::string_view b : bundles) {
    while (!b.empty() && b.back() == '\n') b.remove_suffix(1);
    if (b.empty()) continue;
    out.append(b);
    out.push_back('\n');
  }
  return out;
}

std::string LocalDevControlPlane::Info() const {
  return fmt::format("💻 Local dev control plane running in kind cluster {}.", gofmt::Quote(name_));
}

std::string IngressLocalDevControlPlane::Info() const {
  std::string info = LocalDevControlPlane::Info();
  if (std::string addr = WebUIAddress(); !addr.empty()) info += "\n🌐 WebUI endpoint: " + addr;
  return info;
}

// Takes the host part of the mapping, so "8080:80" gives port 8080. An empty mapping gives an
// empty address, and Info then leaves out the WebUI line.
std::string IngressLocalDevControlPlane::WebUIAddress() const {
  if (port_mapping_.empty()) return "";
  return fmt::format("http://{}:{}", LocalSettings().webui_host, port_mapping_.substr(0, port_mapping_.find(':')));
}

// The force flag is ignored. The cluster goes first, then the registry container, and the folder
// last because the container has it mounted. A failure in the first two steps returns early and
// leaves the folder in place.
Status LocalDevControlPlane::Teardown(const ctx::Ctx& ctx, bool) {
  QO_TRY(ctx.Check());
  if (auto ok = Kind(ctx, {"delete", "cluster", "--name", name_}); !ok) {
    return Fail(Wrap(ok.error(), "failed to delete the local control plane"));
  }
  if (auto ok = TeardownLocalRegistry(ctx, registry_container_id_); !ok) {
    return Fail(Wrap(ok.error(), "failed to tear down registry"));
  }
  // The folder is unknown when FindLocalDevControlPlane saw no registry container with the
  // expected mount. An error while deleting is dropped, as cluster and container are gone by then.
  if (!registry_dir_.empty()) {
    std::error_code ec;
    stdfs::remove_all(registry_dir_, ec);
  }
  return Ok();
}

// The server name is the registry container's name, since that is the host the nodes and
// Crossplane connect to. The namespace must exist already, because the certificate and the CA
// bundle are both stored in it.
Result<RegistryCertificate> EnsureLocalRegistryCertificate(const ctx::Ctx& ctx, const kube::Client& client,
                                                           std::string_view server_name, std::string_view extra_ca) {
  certs::TLSCertificateGenerator gen(
      std::string(kCrossplaneSystem), std::string(kCASecret),
      {certs::TLSCertificateGeneratorWithServerSecretName(std::string(kLocalRegistryTLSSecret),
                                                          {std::string(server_name)})});
  if (auto ok = gen.Run(ctx, client); !ok) return Fail(Wrap(ok.error(), "failed to generate local registry certificate"));
  // The generator returns only a status, so the certificate itself is read back from the cluster.
  auto secret = client.Get(ctx, kSecrets, kCrossplaneSystem, kLocalRegistryTLSSecret);
  if (!secret) return Fail(Wrap(secret.error(), "failed to retrieve local registry certificate"));
  // The local CA and the user's own bundle go into one file because the chart is pointed at a
  // single ConfigMap key. An empty extra bundle is skipped by the merge.
  std::string merged = MergeCABundles({certs::SecretValue(*secret, certs::kSecretCAKey), std::string(extra_ca)});
  // The binaryData field of a ConfigMap takes base64, hence the encoding.
  kube::Object cm{{"apiVersion", "v1"},
                  {"kind", "ConfigMap"},
                  {"metadata", {{"name", kLocalRegistryCertConfigMap}, {"namespace", kCrossplaneSystem}}},
                  {"binaryData", {{"ca.crt", Base64(merged)}}}};
  // A forced apply takes over fields that another manager owns, so a repeated run replaces an
  // older bundle and does not stop at a conflict.
  auto applied = client.Apply(ctx, kConfigMaps, kCrossplaneSystem, cm,
                              {.field_manager = std::string(kFieldOwner), .force = true});
  if (!applied) return Fail(Wrap(applied.error(), "failed to save local registry ca certificate"));
  return RegistryCertificate{std::move(*secret), std::move(*applied)};
}

// Keeps an existing container when the CA on disk equals the one in the cluster, and otherwise
// stops it and starts one with new certificate files. The certificates lie in .certs inside the
// served folder, so one bind mount brings both images and keys into the container.
Result<std::string> EnsureLocalRegistry(const ctx::Ctx& ctx, const std::vector<KindNode>& nodes,
                                        std::string_view container_name, std::string_view dir,
                                        const kube::Object& tls_secret, std::string_view image) {
  auto existing = internal_docker::GetContainerIDByName(ctx, container_name, true);
  if (!existing) return Fail(Wrap(existing.error(), "failed to look up existing registry container"));
  stdfs::path certs_dir = stdfs::path(dir) / ".certs";
  std::string ca = certs::SecretValue(tls_secret, certs::kSecretCAKey);
  if (*existing) {
    std::ifstream in(certs_dir / "ca.crt", std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    // A missing or unreadable file leaves the stream in a failed state and counts as a mismatch,
    // just like a different CA.
    if (in && buf.str() == ca) {
      if (auto ok = internal_docker::StartContainerByID(ctx, **existing); !ok) {
        return Fail(Wrap(ok.error(), "failed to start existing registry container"));
      }
      // Returns before the nodes are configured, so this path relies on an earlier run having
      // copied the same CA to them.
      return **existing;
    }
    if (auto ok = internal_docker::StopContainerByID(ctx, **existing); !ok) {
      return Fail(Wrap(ok.error(), "failed to tear down outdated registry"));
    }
  }
  std::error_code ec;
  stdfs::create_directories(certs_dir, ec);
  if (ec) return Fail("failed to create cert directory");
  stdfs::permissions(certs_dir, stdfs::perms(0755), ec);
  // Closes the stream before testing it, so an error while flushing is noticed too. The mode is
  // set explicitly because the umask could otherwise take away the read permission that the
  // container needs.
  auto put = [&](std::string_view file, std::string_view content, std::string_view phrase) -> Status {
    stdfs::path p = certs_dir / file;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    if (!f) return Fail(std::string(phrase));
    std::error_code pec;
    stdfs::permissions(p, stdfs::perms(0644), pec);
    if (pec) return Fail(std::string(phrase));
    return Ok();
  };
  QO_TRY(put("ca.crt", ca, "failed to write ca cert"));
  QO_TRY(put("tls.crt", certs::SecretValue(tls_secret, certs::kSecretCertKey), "failed to write tls cert"));
  // The registry container's user must read the key through the bind mount.
  QO_TRY(put("tls.key", certs::SecretValue(tls_secret, certs::kSecretKeyKey), "failed to write tls key"));
  // On kind's network the nodes can reach the registry by its container name. kind makes this
  // network along with a cluster, so the cluster step has to come first.
  auto network = internal_docker::GetNetworkIDByName(ctx, "kind");
  if (!network) return Fail(Wrap(network.error(), "failed to get kind network ID"));
  if (!*network) return Fail("missing kind network");
  std::string data(kRegistryDataPath);
  // The registry only serves: pushes are off and its store is read-only. Images arrive through the
  // mounted folder, where Sideload writes them from the host.
  auto id = internal_docker::StartContainer(
      ctx, container_name, image,
      {internal_docker::StartWithCommand({"serve", "--dir=" + data, "--api-push=false", "--store-ro",
                                          "--tls-cert=" + data + "/.certs/tls.crt",
                                          "--tls-key=" + data + "/.certs/tls.key"}),
       internal_docker::StartWithBindMount(std::string(dir), data), internal_docker::StartWithNetworkID(**network)});
  if (!id) return Fail(Wrap(id.error(), "failed to start registry container"));
  if (auto ok = ConfigureContainerdLocalRegistry(ctx, nodes, container_name, ca); !ok) {
    return Fail(Wrap(ok.error(), "failed to configure registry in kind cluster"));
  }
  return *id;
}

Status TeardownLocalRegistry(const ctx::Ctx& ctx, std::string_view container_id) {
  // An empty ID means that no registry container was found, which leaves nothing to stop.
  if (container_id.empty()) return Ok();
  if (auto ok = internal_docker::StopContainerByID(ctx, container_id); !ok) {
    return Fail(Wrap(ok.error(), "failed to stop registry container"));
  }
  return Ok();
}

// Builds one archive in memory and unpacks it under /etc on each node, so no shell is needed
// inside the node. The paths start with containerd/ and so land in /etc/containerd/certs.d, the
// folder set in KindConfig.
Status ConfigureContainerdLocalRegistry(const ctx::Ctx& ctx, const std::vector<KindNode>& nodes,
                                        std::string_view container_name, std::string_view ca) {
  // containerd picks the folder by the host and port of the image reference. For a container named
  // dev-registry it must be called dev-registry:5000.
  std::string host = fmt::format("{}:5000", container_name);
  // A relative ca path is resolved against the folder of hosts.toml, which is why ca.crt is put
  // next to it.
  std::string hosts = fmt::format("server = \"https://{0}:5000\"\n\n[host.\"https://{0}:5000\"]\n  ca = \"ca.crt\"\n",
                                  container_name);
  // The files as the echo of a shell would leave them: each ends in a newline.
  std::string ca_file = std::string(ca) + "\n", hosts_file = hosts + "\n";
  tar::StringSink sink;
  tar::Writer w(sink);
  // A tar header comes before its data and states the size, so the size is taken from the finished
  // body. Directories have an empty body and get a header alone.
  auto add = [&](const std::string& name, char type, std::string_view body, int64_t mode) -> Status {
    tar::Header h{.typeflag = type, .name = name, .size = static_cast<int64_t>(body.size()), .mode = mode};
    QO_TRY(w.WriteHeader(h));
    if (!body.empty()) QO_TRY(w.Write(body));
    return Ok();
  };
  QO_TRY(add("containerd/", tar::kTypeDir, "", 0755));
  QO_TRY(add("containerd/certs.d/", tar::kTypeDir, "", 0755));
  QO_TRY(add("containerd/certs.d/" + host + "/", tar::kTypeDir, "", 0755));
  QO_TRY(add("containerd/certs.d/" + host + "/ca.crt", tar::kTypeReg, ca_file, 0644));
  QO_TRY(add("containerd/certs.d/" + host + "/hosts.toml", tar::kTypeReg, hosts_file, 0644));
  // Closing writes the end marker of the archive, so it has to happen before the bytes are copied.
  QO_TRY(w.Close());
  auto client = QO_TRY(docker::Client::FromEnv());
  for (const auto& node : nodes) {
    // Reading uses up a source, so each node gets a new one over the same bytes.
    tar::StringSource src(sink.data());
    if (auto ok = client->CopyToContainer(ctx, node.name, "/etc", src, {}); !ok) {
      return Fail(Wrapf(ok.error(), "failed to configure containerd certs on node {}", node.name));
    }
  }
  return Ok();
}

// Existing pieces are reused where the steps allow it, so a second call with the same name mostly
// confirms what is there. On an error the pieces made so far are left in place, as nothing here
// rolls them back.
Result<std::shared_ptr<LocalDevControlPlane>> EnsureLocalDevControlPlane(const ctx::Ctx& ctx,
                                                                          const morvane::Context& qctx,
                                                                          const EnsureDevControlPlaneConfig& cfg) {
  async::SendEvent(cfg.event_chan, kLocalTitle, async::EventStatusStarted);
  // The steps sit in a lambda so that an early return, including those hidden in QO_TRY, still
  // reaches the single place below that sends the final event.
  auto run = [&]() -> Result<std::shared_ptr<LocalDevControlPlane>> {
    if (auto ok = internal_docker::Check(ctx); !ok) {
      return Fail(Wrap(ok.error(),
                       "failed to connect to Docker; local dev control planes require a Docker-compatible container runtime"));
    }
    // A session matters only when an organization is set. It is checked before the cluster is
    // created, so an expired login fails early.
    if (!qctx.Organization.empty()) {
      auto valid = qctx.HasValidSession();
      if (!valid) return Fail(Wrap(valid.error(), "failed to determine whether profile has a valid session"));
      if (!*valid) {
        return Fail("current profile is not logged in or login has expired; run `qo login` before proceeding");
      }
    }
    std::string name = LocalName(cfg.name);
    QO_TRY(ValidateLocalName(name));
    const LocalConfig& local = cfg.local_config;
    std::string ca_path, ca_bundle;
    // Both forms of the bundle are needed: the absolute path for the mount into the node, and the
    // content for the CA that Crossplane is given. Loading it here makes a bad bundle fail before
    // a cluster is made.
    if (!local.ca_bundle_path.empty()) {
      std::error_code ec;
      auto abs = stdfs::absolute(local.ca_bundle_path, ec);
      if (ec) return Fail(Wrap(New(ec.message()), "failed to resolve CA bundle path"));
      ca_path = abs.string();
      ca_bundle = QO_TRY(certs::LoadCABundle(ca_path));
    }
    std::string node_image = imageutil::RewriteImage(QO_TRY(LocalDevImages())[0], local.image_configs);
    KindCluster cluster = QO_TRY(EnsureKindCluster(ctx, name, local.port_mapping, local.ingress, node_image, ca_path));
    auto rest = kubeconfig::BuildClientConfig(*fs::NewOsFs(), cluster.kubeconfig, {});
    if (!rest) return Fail(Wrap(rest.error(), "cannot get rest config"));
    auto client = kube::Client::New(*rest);
    if (!client) return Fail(Wrap(client.error(), "cannot construct control plane client"));
    // Created by hand because the certificate and the pull secret are stored in it before Helm
    // runs.
    kube::Object ns{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kCrossplaneSystem}}}};
    if (auto ok = CreateIfAbsent(ctx, *client, kNamespaces, "", ns); !ok) {
      return Fail(Wrap(ok.error(), "failed to create crossplane-system namespace"));
    }
    std::string registry_name = name + "-registry";
    auto cert = EnsureLocalRegistryCertificate(ctx, *client, registry_name, ca_bundle);
    if (!cert) return Fail(Wrap(cert.error(), "cannot generate certificate for registry"));
    // Each cluster has its own subfolder named after it, so tearing one down does not delete the
    // images of another.
    stdfs::path parent = local.registry_dir.empty() ? stdfs::temp_directory_path() / "qo-local-registry"
                                                   : stdfs::path(local.registry_dir);
    stdfs::path dir = parent / name;
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    stdfs::permissions(dir, stdfs::perms(0755), ec);
    std::string registry_image = imageutil::RewriteImage(QO_TRY(LocalDevImages())[1], local.image_configs);
    std::string container_id =
        QO_TRY(EnsureLocalRegistry(ctx, cluster.nodes, registry_name, dir.string(), cert->secret, registry_image));
    // The pull secret is a core kind and can be written before Crossplane exists. The image
    // configuration below is a Crossplane kind, so it must wait until the chart has been
    // installed.
    QO_TRY(EnsureMorvanePullSecret(ctx, qctx, *client));
    QO_TRY(EnsureKVD(ctx, *rest, qctx, local));
    QO_TRY(EnsureMorvaneImageConfig(ctx, qctx, *client));
    LocalDevControlPlane cp(name, cluster.kubeconfig, *client, dir.string(), container_id);
    if (local.ingress) {
      QO_TRY(EnsureWebUIIngress(ctx, *client));
      QO_TRY(EnsureIngress(ctx, *client, *rest));
      return std::make_shared<IngressLocalDevControlPlane>(std::move(cp), cluster.port_mapping);
    }
    return std::make_shared<LocalDevControlPlane>(std::move(cp));
  };
  auto result = run();
  async::SendEvent(cfg.event_chan, kLocalTitle, result ? async::EventStatusSuccess : async::EventStatusFailure);
  return result;
}

// Changes nothing and reads all it needs from kind and Docker. A missing cluster is a success that
// holds a null pointer, so callers have to test the result and then the pointer.
Result<std::shared_ptr<LocalDevControlPlane>> FindLocalDevControlPlane(const ctx::Ctx& ctx, const morvane::Context&,
                                                                        const FindDevControlPlaneConfig& cfg) {
  std::string name = LocalName(cfg.name);
  QO_TRY(ValidateLocalName(name));
  auto clusters = ListClusters(ctx);
  if (!clusters) return Fail(Wrap(clusters.error(), "failed to list kind clusters"));
  if (std::find(clusters->begin(), clusters->end(), name) == clusters->end()) {
    return std::shared_ptr<LocalDevControlPlane>();
  }
  // This kind command prints the kubeconfig, so no temporary file is needed here.
  auto text = Kind(ctx, {"get", "kubeconfig", "--name", name});
  if (!text) return Fail(Wrap(text.error(), "failed to get kubeconfig for kind cluster"));
  auto config = kubeconfig::Load(*text);
  if (!config) return Fail(Wrap(config.error(), "failed to parse kubeconfig"));
  kube::Client client = QO_TRY(ClientOf(*config));
  std::string container_id, registry_dir;
  auto registry = internal_docker::GetContainerByName(ctx, name + "-registry", true);
  if (!registry) return Fail(Wrap(registry.error(), "failed to get registry container"));
  // A cluster without a registry container is still returned. The ID and the folder then stay
  // empty, and Teardown skips both of those steps.
  if (*registry) {
    container_id = (*registry)->ID;
    auto docker_client = docker::Client::FromEnv();
    if (!docker_client) return Fail(Wrap(docker_client.error(), "failed to get registry container"));
    auto inspect = (*docker_client)->ContainerInspect(ctx, container_id);
    if (!inspect) return Fail(Wrap(inspect.error(), "failed to get registry container"));
    // The mounts are read as raw JSON. The one that ends at the registry's data path gives the
    // host folder, which recovers a folder chosen by the user at creation without having it
    // stored.
    if (auto mounts = inspect->extra.find("Mounts"); mounts != inspect->extra.end() && mounts->second.is_array()) {
      for (const auto& m : mounts->second) {
        if (m.is_object() && kube::NestedString(m, {"Destination"}) == kRegistryDataPath) {
          registry_dir = kube::NestedString(m, {"Source"});
        }
      }
    }
  }
  LocalDevControlPlane cp(name, std::move(*config), std::move(client), registry_dir, container_id);
  std::string mapping = GetExistingClusterPortMapping(ctx, name, "");
  if (!mapping.empty()) return std::make_shared<IngressLocalDevControlPlane>(std::move(cp), mapping);
  return std::make_shared<LocalDevControlPlane>(std::move(cp));
}

namespace {

// Writes `dir` as a layout holding only an entry named `ref` (blobs of
// earlier sideloads stay).
Result<oci::layout::Layout> FreshLayout(const ctx::Ctx& ctx, const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  // This mode is narrower than what the registry container needs. Sideload widens it once the
  // images have been written.
  stdfs::permissions(dir, stdfs::perms(0750), ec);
  return oci::layout::Write(ctx, dir.string(), *oci::empty::Index());
}

// The ImageConfig that sends `prefix` to `rewrite`: "local-registry" for the
// first repository sideloaded, and one named after each further repository,
// so that every sideloaded project is pulled from the local registry.
Status EnsureLocalRegistryImageConfig(const ctx::Ctx& ctx, const kube::Client& client, const std::string& prefix,
                                      const std::string& rewrite) {
  auto object = [&](const std::string& name) {
    return kube::Object{{"apiVersion", "pkg.crossplane.io/v1beta1"},
                        {"kind", "ImageConfig"},
                        {"metadata", {{"name", name}}},
                        {"spec",
                         {{"matchImages", json::Value::array({{{"type", "Prefix"}, {"prefix", prefix}}})},
                          {"rewriteImage", {{"prefix", rewrite}}}}}};
  };
  std::string name(kLocalRegistryImageConfig);
  auto existing = client.Get(ctx, ImageConfigsResource(), "", name);
  if (existing) {
    const json::Value* match = kube::NestedField(*existing, {"spec", "matchImages"});
    // Looks at the first match entry alone. A missing, empty or malformed list counts as a
    // different repository and leads to a separate object.
    bool same = match != nullptr && match->is_array() && !match->empty() && (*match)[0].is_object() &&
                kube::NestedString((*match)[0], {"prefix"}) == prefix;
    if (same) return Ok();
    // The suffix is ten hexadecimal digits derived from the prefix, so the same repository gets
    // the same name each time and a repeated sideload finds its object again.
    name += "-" + crypto::Sha256Hex(prefix).substr(0, 10);
  } else if (!kube::IsNotFound(existing.error())) {
    // Only a missing object means that the plain name is free. Another error, such as denied
    // access, stops here.
    return Fail(Wrap(existing.error(), "failed to create image config"));
  }
  if (auto ok = CreateIfAbsent(ctx, client, ImageConfigsResource(), "", object(name)); !ok) {
    return Fail(Wrap(ok.error(), "failed to create image config"));
  }
  return Ok();
}

}  // namespace

// Each repository becomes its own layout below the registry folder. The repository path without
// its registry host names the subfolder, so acme/app goes to acme/app under it, and the same path
// is appended to the local registry's host for the rewrite.
Status LocalDevControlPlane::Sideload(const ctx::Ctx& ctx, const ImageTagMap& images, const name::Tag& tag) {
  std::string repository = tag.Context().Name();
  auto sorted = QO_TRY(project::push::SortImages(images, repository));
  std::string ref = tag.String();
  // Functions and configuration share these options, so their entries all carry the same reference
  // name.
  oci::layout::AppendOptions named{.annotations = {{std::string(oci::layout::kRefName), ref}}};
  for (const auto& [name, fn] : sorted.functions) {
    auto layout = QO_TRY(FreshLayout(ctx, stdfs::path(registry_dir_) / fn.repository.RepositoryStr()));
    // A function can have several images, so they are joined in an index, while the configuration
    // below is a single image.
    auto index = QO_TRY(xpkg::BuildIndex(ctx, fn.images));
    QO_TRY(layout.AppendIndex(ctx, index.index, named));
  }
  auto layout = QO_TRY(FreshLayout(ctx, stdfs::path(registry_dir_) / tag.Context().RepositoryStr()));
  QO_TRY(layout.AppendImage(ctx, sorted.configuration, named));

  // The registry container reads the folder as another user.
  std::error_code ec;
  // The folder is set separately because the walk below covers its contents and not the folder
  // itself. Directories get the execute bit, without which they could not be entered, and files
  // get read permission alone.
  stdfs::permissions(registry_dir_, stdfs::perms(0755), ec);
  for (auto it = stdfs::recursive_directory_iterator(registry_dir_, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code pec;
    bool dir = it->is_directory(pec);
    stdfs::permissions(it->path(), stdfs::perms(dir ? 0755 : 0644), pec);
    if (pec) ec = pec;
  }
  if (ec) return Fail(Wrap(New(ec.message()), "failed to adjust permissions on sideloaded images"));

  // Comes last, so pulls are redirected only once the images are in place and their modes have
  // been adjusted.
  return EnsureLocalRegistryImageConfig(ctx, client_, repository,
                                        registry_hostname_ + "/" + tag.Context().RepositoryStr());
}

}  // namespace qo::ctp
