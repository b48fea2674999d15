/*
 * Prepares the engine, registry, charts and environment that tests of local control planes run
 * against. LocalControlPlanePeers::Start joins the engine's network, starts a registry, pushes an
 * image and a chart into it, and then creates a Standin. The Standin publishes its settings as
 * variables of this process, and Configure copies them from there into a sandbox, so the Standin
 * has to be alive at that point. Sweep finds the servers to end through pid files in the state
 * folder.
 */
#include "testing/kind/kind.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace qo::kind {

namespace stdfs = std::filesystem;

std::string StandinPath() { return std::string(QO_KIND_SOURCE_DIR) + "/kind"; }

Standin::Standin(dockerd::Daemon& daemon, const std::string& state_dir) : state_dir_(state_dir) {
  auto set = [&](const char* name, std::string value) {
    env_.push_back(std::make_unique<peer::ScopedEnv>(name, std::move(value)));
  };
  set("QO_KIND_STATE_DIR", state_dir);
  set("QO_KIND_FAKEKUBE", QO_KIND_FAKEKUBE_PROGRAM);
  set("QO_KIND_DOCKER", daemon.DockerCommand());
  // A constructor cannot return a Status, so a failed Busybox call falls back to the constant
  // image name.
  auto busybox = daemon.Busybox(ctx::Background());
  set("QO_KIND_NODE_IMAGE", busybox ? *busybox : std::string(dockerd::kBusyboxImage));
}

Standin::~Standin() { Sweep(); }

// Signals the process named in each cluster folder's pid file. A missing state folder or pid file
// is skipped, so the call can be repeated, as the destructor does after an explicit Sweep.
void Standin::Sweep() const {
  std::error_code ec;
  if (!stdfs::is_directory(state_dir_, ec)) return;
  for (const auto& cluster : stdfs::directory_iterator(state_dir_, ec)) {
    std::ifstream in(cluster.path() / "pid");
    pid_t pid = 0;
    // The negated pid addresses a process group: 4321 in the file becomes kill(-4321), which also
    // reaches children in that group. Zero is excluded because it would signal the caller's own
    // group.
    if (in >> pid && pid > 0) {
      ::kill(-pid, SIGTERM);
      std::error_code rec;
      stdfs::remove(cluster.path() / "pid", rec);
    }
  }
}

namespace {

// The registry's command line as the read-only OCI-layout registry takes it;
// the layouts below --dir are linked into docker-registry's storage (once
// at start and then every second, so sideloads show), and docker-registry
// serves them read-only over TLS.
constexpr std::string_view kRegistryScript = R"SH(#!/bin/sh
set -e
[ "$1" = serve ] || { echo "usage: serve --dir=D --tls-cert=C --tls-key=K" >&2; exit 2; }
shift
for a in "$@"; do
  case "$a" in
    --dir=*) DIR=${a#--dir=} ;;
    --tls-cert=*) CERT=${a#--tls-cert=} ;;
    --tls-key=*) KEY=${a#--tls-key=} ;;
    --api-push=false|--store-ro) ;;
    *) echo "unknown argument $a" >&2; exit 2 ;;
  esac
done
STORE=/var/lib/registry/docker/registry/v2
mkdir -p "$STORE/blobs" "$STORE/repositories"
link() { mkdir -p "$1"; printf '%s' "sha256:$2" > "$1/link"; }
sync_layouts() {
  find "$DIR" -name oci-layout | while read -r marker; do
    layout=$(dirname "$marker")
    repo=${layout#"$DIR"/}
    r="$STORE/repositories/$repo"
    for blob in "$layout"/blobs/sha256/*; do
      [ -f "$blob" ] || continue
      hex=$(basename "$blob")
      d="$STORE/blobs/sha256/$(echo "$hex" | cut -c1-2)/$hex"
      [ -f "$d/data" ] || { mkdir -p "$d"; cp "$blob" "$d/data.tmp"; mv "$d/data.tmp" "$d/data"; }
      [ -f "$r/_layers/sha256/$hex/link" ] || link "$r/_layers/sha256/$hex" "$hex"
      [ -f "$r/_manifests/revisions/sha256/$hex/link" ] || link "$r/_manifests/revisions/sha256/$hex" "$hex"
    done
    index=$(tr -d ' \n\t' < "$layout/index.json")
    digest=$(echo "$index" | grep -o '"digest":"sha256:[0-9a-f]*"' | head -n 1 | sed 's/.*sha256://; s/"//')
    ref=$(echo "$index" | grep -o '"org.opencontainers.image.ref.name":"[^"]*"' | head -n 1 | sed 's/.*":"//; s/"$//')
    tag=${ref##*:}
    [ -n "$digest" ] && [ -n "$tag" ] || continue
    t="$r/_manifests/tags/$tag"
    if [ "$(cat "$t/current/link" 2>/dev/null)" != "sha256:$digest" ]; then
      link "$t/index/sha256/$digest" "$digest"
      link "$t/current" "$digest"
    fi
  done
}
sync_layouts
( while sleep 1; do sync_layouts || true; done ) &
printf '%s\n' "version: 0.1" "log: {level: warn}" "storage:" "  filesystem: {rootdirectory: /var/lib/registry}" \
  "  maintenance:" "    readonly: {enabled: true}" "    uploadpurging: {enabled: false}" "http:" "  addr: :5000" \
  "  tls: {certificate: $CERT, key: $KEY}" > /etc/registry.yml
exec /usr/bin/docker-registry serve /etc/registry.yml
)SH";

// Replaces the file's content and creates missing folders. A failed create_directories needs no
// check of its own, since the file then cannot be opened and the stream test reports it.
Status Put(const stdfs::path& path, std::string_view text) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) return Fail("cannot write " + path.string());
  return Ok();
}

}  // namespace

Status PushRegistryImage(const ctx::Ctx& ctx, dockerd::Daemon& daemon, const std::string& reference) {
  std::string busybox = QO_TRY(daemon.Busybox(ctx));
  auto registry = peer::FindProgram("docker-registry");
  if (!registry) return Fail(peer::MissingMessage("docker-registry"));
  // The program with its libraries at their own paths, busybox's root on
  // top for the shell, and the script in front.
  std::string program_image = "qo-test/docker-registry-program:latest";
  QO_TRY(daemon.ImportProgram(ctx, *registry, program_image));
  peer::TempDir dir("qo-registry-image");
  QO_TRY(Put(dir.path() / "olareg", kRegistryScript));
  // Later layers win: busybox's files cover the program image's where both have one, and the RUN
  // steps below need the shell that busybox brings.
  std::string dockerfile = fmt::format("FROM {}\nCOPY --from={} / /\nCOPY olareg /bin/olareg\n", program_image, busybox);
  // The script executes /usr/bin/docker-registry. A program found at, say,
  // /usr/local/bin/docker-registry keeps that path in the image, so the link makes the fixed path
  // work.
  if (*registry != "/usr/bin/docker-registry") dockerfile += fmt::format("RUN ln -sf {} /usr/bin/docker-registry\n", *registry);
  dockerfile += "RUN chmod 0755 /bin/olareg\nENTRYPOINT [\"/bin/olareg\"]\n";
  QO_TRY(Put(dir.path() / "Dockerfile", dockerfile));
  QO_TRY(daemon.Build(ctx, reference, dir.str()));
  QO_TRY(daemon.Docker(ctx, {"push", reference}));
  // Without the local tag, a later use of the reference has to pull from the registry.
  QO_TRY(daemon.Docker(ctx, {"rmi", reference}));
  return Ok();
}

Result<std::string> PackageKVDChart(testing_chart::Helm& helm, const std::string& dir, const std::string& version) {
  std::string shared = testing_chart::SharedChartsDir();
  if (shared.empty()) return Fail(testing_chart::kSharedChartsMissing);
  stdfs::path src = stdfs::path(dir) / ("kvd-src-" + version) / "crossplane";
  std::error_code ec;
  // Leftovers of an earlier call must go, because without an overwrite option the copy reports an
  // error for a file that exists.
  stdfs::remove_all(src, ec);
  stdfs::create_directories(src.parent_path(), ec);
  stdfs::copy(shared + "/crossplane", src, stdfs::copy_options::recursive, ec);
  if (ec) return Fail("cannot copy the Crossplane chart: " + ec.message());
  std::ifstream in(src / "Chart.yaml");
  std::stringstream chart;
  chart << in.rdbuf();
  std::string text = chart.str();
  // The leading newline ties the match to an unindented key, so appVersion and the indented
  // version of a dependency are passed over.
  auto at = text.find("\nversion: ");
  if (at == std::string::npos) return Fail("Chart.yaml has no version");
  // Replaces up to the next newline, which stays: "\nversion: 1.0.0\n" becomes "\nversion:
  // 2.0.0-qo.1\n". Searching from at + 1 steps past the first newline; on a last line without one,
  // the count runs to the end of the text.
  text.replace(at, text.find('\n', at + 1) - at, "\nversion: " + version);
  QO_TRY(Put(src / "Chart.yaml", text));
  // On install this ConfigMap records the picked values as one JSON string, so a test can read
  // what the chart was given. Keys that are not set are left out.
  QO_TRY(Put(src / "templates" / "kvd-values.yaml",
             "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: kvd-values\n  namespace: {{ .Release.Namespace }}\n"
             "data:\n  values.json: {{ pick .Values \"args\" \"registryCaBundleConfig\" \"morvane\" \"rbac\" \"tessel\""
             " | toJson | quote }}\n"));
  auto out = helm.Run({"package", src.string(), "--destination", dir});
  if (!out.ok) return Fail("helm package: " + out.stderr_text);
  // helm names the archive after the chart's name and version, so this path relies on Chart.yaml
  // saying crossplane and on the version written above.
  return (stdfs::path(dir) / ("crossplane-" + version + ".tgz")).string();
}

Result<std::string> PackageIngressChart(testing_chart::Helm& helm, const std::string& dir) {
  stdfs::path src = stdfs::path(dir) / "ingress-src" / "ingress-nginx";
  QO_TRY(Put(src / "Chart.yaml", "apiVersion: v2\nname: ingress-nginx\nversion: 4.12.1\nappVersion: 1.12.1\n"));
  QO_TRY(Put(src / "values.yaml", "controller:\n  replicaCount: 1\n  service:\n    type: LoadBalancer\n"));
  // Each entry of controller.extraArgs turns into a flag: v: 2 gives --v=2. values.yaml sets none,
  // so the default rendering has no flags.
  QO_TRY(Put(src / "templates" / "controller.yaml", R"(apiVersion: networking.k8s.io/v1
kind: IngressClass
metadata:
  name: nginx
spec:
  controller: k8s.io/ingress-nginx
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: ingress-nginx-controller
  namespace: {{ .Release.Namespace }}
spec:
  replicas: {{ .Values.controller.replicaCount }}
  selector:
    matchLabels: {app: ingress-nginx}
  template:
    metadata:
      labels: {app: ingress-nginx}
    spec:
      containers:
      - name: controller
        image: registry.k8s.io/ingress-nginx/controller:v1.12.1
        args:
        {{- range $k, $v := .Values.controller.extraArgs }}
        - --{{ $k }}={{ $v }}
        {{- end }}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: ingress-values
  namespace: {{ .Release.Namespace }}
data:
  values.json: {{ .Values | toJson | quote }}
)"));
  auto out = helm.Run({"package", src.string(), "--destination", dir});
  if (!out.ok) return Fail("helm package: " + out.stderr_text);
  return (stdfs::path(dir) / "ingress-nginx-4.12.1.tgz").string();
}

// Names the first missing item in this order, so one report can hide another further down.
std::optional<std::string> MissingLocalPeer(const testing_chart::Helm& helm) {
  for (const char* p : {"docker-registry", "kubectl"}) {
    if (!peer::FindProgram(p)) return peer::MissingMessage(p);
  }
  if (!helm.Found()) return peer::MissingMessage("helm");
  if (testing_chart::SharedChartsDir().empty()) {
    return std::string(testing_chart::kSharedChartsMissing);
  }
  return std::nullopt;
}

Result<std::unique_ptr<LocalControlPlanePeers>> LocalControlPlanePeers::Start(dockerd::Daemon& daemon,
                                                                             testing_chart::Helm& helm,
                                                                             const std::string& dir) {
  std::unique_ptr<LocalControlPlanePeers> peers(new LocalControlPlanePeers());
  // Set before the first step that can fail: an early return destroys peers, and the destructor
  // resets the daemon through this pointer.
  peers->daemon_ = &daemon;
  QO_TRY(daemon.EnterNetwork());
  peers->registry_ = QO_TRY(registry::Registry::Start(ctx::Background(), {}));
  peers->env_.push_back(std::make_unique<peer::ScopedEnv>("DOCKER_HOST", daemon.Host()));
  const std::string& host = peers->registry_->Host();
  QO_TRY(PushRegistryImage(ctx::Background(), daemon, host + "/morvane/olareg:v0.1.2"));
  std::string kvd = QO_TRY(PackageKVDChart(helm, dir + "/charts", "2.0.0-qo.1"));
  auto pushed = helm.Run({"push", kvd, "oci://" + host + "/morvane", "--plain-http"});
  if (!pushed.ok) return Fail(New("helm push: " + pushed.stderr_text));
  peers->standin_ = std::make_unique<Standin>(daemon, dir + "/kind");
  return peers;
}

// The Standin goes first, ending the API servers while the registry and engine are still up; env_
// restores DOCKER_HOST after the body. After a failed Start the two pointers may be null, which
// reset accepts.
LocalControlPlanePeers::~LocalControlPlanePeers() {
  standin_.reset();
  registry_.reset();
  if (daemon_ != nullptr) (void)daemon_->Reset(ctx::Background());
}

Status LocalControlPlanePeers::Configure(cmdtest::Sandbox& sb) const {
  // These come from the Standin's constructor. A missing one is an error here rather than a
  // puzzling failure inside the sandbox.
  for (const char* name : {"QO_KIND_STATE_DIR", "QO_KIND_FAKEKUBE", "QO_KIND_DOCKER", "QO_KIND_NODE_IMAGE"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) return Fail(Errorf("the stand-in kind's {} is not set", name));
    sb.SetEnv(name, value);
  }
  sb.SetEnv("QO_KIND_CROSSPLANE", "1");
  sb.SetEnv("DOCKER_HOST", daemon_->Host());
  sb.SetEnv("PATH", std::filesystem::path(StandinPath()).parent_path().string() + ":" + sb.Env().at("PATH"));
  sb.SetEnv("QO_KVD_CHART_REPOSITORY", "oci://" + RegistryHost() + "/morvane");
  return Ok();
}

}  // namespace qo::kind
