#include "internal/kube/writer.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/gofmt/duration.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::kubewriter {

Result<std::chrono::nanoseconds> IngressTimeout() {
  const char* v = std::getenv(std::string(kIngressTimeoutEnv).c_str());
  if (v == nullptr || *v == '\0') return std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultIngressTimeout);
  auto d = gofmt::ParseDuration(v);
  if (!d) return Fail(Wrap(d.error(), "invalid QO_CTX_INGRESS_TIMEOUT"));
  return *d;
}

namespace {

struct CopiedContext {
  kubeconfig::Context context;
  kubeconfig::Cluster cluster;
  kubeconfig::AuthInfo user;
};

// The context `name` of `config` with the cluster and user it names.
Result<CopiedContext> CopyContext(const kubeconfig::Config& config, const std::string& name) {
  const kubeconfig::Context* c = config.FindContext(name);
  if (c == nullptr) return Fail(Errorf("context \"{}\" not found in kubeconfig", name));
  const kubeconfig::Cluster* cl = config.FindCluster(c->cluster);
  if (cl == nullptr) return Fail(Errorf("cluster \"{}\" not found in kubeconfig", c->cluster));
  const kubeconfig::AuthInfo* u = config.FindAuthInfo(c->auth_info);
  if (u == nullptr) return Fail(Errorf("authinfo \"{}\" not found in kubeconfig", c->auth_info));
  return CopiedContext{*c, *cl, *u};
}

// Stores `copy` under `name` as context, cluster and user, the context
// pointing at the other two. The entries keep no file of origin, so the
// saving step writes them to the file that holds an entry of that name, or
// the default file.
void StoreAs(kubeconfig::Config& config, const std::string& name, CopiedContext copy) {
  copy.context.cluster = name;
  copy.context.auth_info = name;
  auto origin = [&](const auto& map) -> std::string {
    auto it = map.find(name);
    return it == map.end() ? std::string() : it->second.location_of_origin;
  };
  copy.context.location_of_origin = origin(config.contexts);
  copy.cluster.location_of_origin = origin(config.clusters);
  copy.user.location_of_origin = origin(config.auth_infos);
  config.contexts[name] = std::move(copy.context);
  config.clusters[name] = std::move(copy.cluster);
  config.auth_infos[name] = std::move(copy.user);
}

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const char* h = std::getenv("USERPROFILE"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

}  // namespace

Result<Merged> MergeConfigs(const kubeconfig::Config& out, const kubeconfig::Config& in, std::string target) {
  Merged m{out, out.current_context};
  if (target.empty()) target = in.current_context;
  CopiedContext incoming = QO_TRY(CopyContext(in, in.current_context));
  if (m.previous == target) {
    m.previous = target + std::string(kPreviousSuffix);
    CopiedContext replaced = QO_TRY(CopyContext(m.config, target));
    StoreAs(m.config, m.previous, std::move(replaced));
  }
  StoreAs(m.config, target, std::move(incoming));
  m.config.current_context = target;
  return m;
}

Status VerifyKubeConfig(const ctx::Ctx& ctx, const kubeconfig::Config& config) {
  auto timeout = QO_TRY(IngressTimeout());
  auto fsys = fs::NewOsFs();
  kubeconfig::RestConfig rc = QO_TRY(kubeconfig::BuildClientConfig(*fsys, config, {}));
  kube::Client client = QO_TRY(kube::Client::New(rc));
  auto [probe_ctx, cancel] = ctx::WithTimeout(ctx, std::chrono::duration_cast<ctx::Clock::duration>(timeout));
  http::Request req;
  req.method = "GET";
  req.url = "/version";
  auto resp = client.Raw(probe_ctx, std::move(req));
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Fail(Errorf("the server could not answer the version request (status {})", resp->status_code));
  }
  return Ok();
}

Result<std::string> LastContextPath() {
  std::string home = HomeFolder();
  if (home.empty()) return Fail("HOME or USERPROFILE environment variable not set");
  return fs::Join({home, ".kube", "kubectx"});
}

Result<std::string> ReadLastContext() {
  std::string path = QO_TRY(LastContextPath());
  auto fsys = fs::NewOsFs();
  auto data = fs::ReadUserFile(*fsys, path, fs::UserFileKind{"last-context file", 1 << 20});
  if (!data) {
    if (Is(data.error(), fs::kNotExist)) return std::string();
    return Fail(data.error());
  }
  return *data;
}

Status WriteLastContext(const std::string& name) {
  std::string path = QO_TRY(LastContextPath());
  auto fsys = fs::NewOsFs();
  if (auto st = fsys->MkdirAll(fs::Dir(path), 0755); !st) {
    return Fail(Wrap(st.error(), "failed to create parent directories"));
  }
  return fs::WriteFileAtomic(*fsys, path, name, 0644);
}

FileWriter::FileWriter(std::shared_ptr<morvane::Context> qo_ctx, std::string file_override, std::string kube_context)
    : qo_ctx_(std::move(qo_ctx)),
      file_override_(std::move(file_override)),
      kube_context_(std::move(kube_context)),
      write_last_context_(WriteLastContext),
      verify_(VerifyKubeConfig),
      modify_config_([](const kubeconfig::PathOptions& access, const std::function<Status(kubeconfig::Config&)>& change,
                        bool relativize) {
        auto fsys = fs::NewOsFs();
        return kubeconfig::ModifyConfigWith(*fsys, access, change, relativize);
      }) {}

kubeconfig::PathOptions FileWriter::OutputAccess() const {
  if (file_override_.empty()) return qo_ctx_->Kubecfg->ConfigAccess();
  // As the only entry of a file list, a missing override file reads as an
  // empty kubeconfig and is the file that receives the new entries.
  kubeconfig::PathOptions access;
  access.env_files = {file_override_};
  return access;
}

Result<kubeconfig::Config> FileWriter::LoadOutputKubeconfig() const {
  auto fsys = fs::NewOsFs();
  // The stored form (paths as written), which the saving step compares
  // its changes against.
  return OutputAccess().StartingConfig(*fsys);
}

Status FileWriter::Write(const ctx::Ctx& ctx, const kubeconfig::Config& config) {
  // The merge is tried and probed first; the one saved is made again from
  // the kubeconfig as read under its locks, so that what other commands
  // wrote since is kept.
  kubeconfig::Config out = QO_TRY(LoadOutputKubeconfig());
  Merged merged = QO_TRY(MergeConfigs(out, config, kube_context_));
  QO_TRY(verify_(ctx, merged.config));
  std::string previous;
  QO_TRY(modify_config_(
      OutputAccess(),
      [&](kubeconfig::Config& current) -> Status {
        Merged now = QO_TRY(MergeConfigs(current, config, kube_context_));
        current = std::move(now.config);
        previous = std::move(now.previous);
        return Ok();
      },
      false));
  (void)write_last_context_(previous);  // the switch has happened; the record is a convenience
  return Ok();
}

std::shared_ptr<FileWriter> NewFileWriter(std::shared_ptr<morvane::Context> qo_ctx, std::string file_override,
                                          std::string kube_context) {
  return std::make_shared<FileWriter>(std::move(qo_ctx), std::move(file_override), std::move(kube_context));
}

}  // namespace qo::kubewriter
