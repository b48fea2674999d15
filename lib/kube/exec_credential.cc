/*
 * Runs an external credential plugin and keeps what it returns. ForConfig shares one authenticator
 * per distinct plugin configuration across the process, and Get serves its cached credential until
 * it expires. Refresh replaces a credential the caller has already used. Both go through
 * RunLocked, which describes the request in an environment variable, runs the command, checks its
 * JSON output and stores the result. A mutex per authenticator is held throughout, so simultaneous
 * callers wait for one run instead of starting several.
 */
#include "lib/kube/exec_credential.h"

#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "lib/gofmt/time.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/json/write.h"
#include "lib/kube/klog/klog.h"
#include "lib/proc/proc.h"

namespace qo::kube {
namespace {

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kV1beta1 = "client.authentication.k8s.io/v1beta1";

// Starts with line breaks because it is appended straight to the "not found" message.
constexpr std::string_view kInstallHintVerboseHelp =
    "\n\nIt looks like you are trying to use a client-go credential plugin that is not installed.\n\n"
    "To learn more about this feature, consult the documentation available at:\n"
    "      https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins";

std::string Base64(const kubeconfig::Bytes& b) {
  std::string out;
  json::AppendBase64(out, b.data(), b.size());
  return out;
}

// A member of another type counts as missing, so callers need to test only for the empty string.
std::string StringField(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

ExecAuthenticator::ExecAuthenticator(kubeconfig::ExecConfig exec, json::Value cluster, Options options)
    : exec_(std::move(exec)), cluster_(std::move(cluster)), options_(std::move(options)) {}

Result<std::shared_ptr<ExecAuthenticator>> ExecAuthenticator::New(kubeconfig::ExecConfig exec, json::Value cluster,
                                                                  Options options) {
  if (exec.api_version != kV1 && exec.api_version != kV1beta1) {
    return Fail(Errorf("exec plugin: invalid apiVersion {:?}", exec.api_version));
  }
  return std::shared_ptr<ExecAuthenticator>(
      new ExecAuthenticator(std::move(exec), std::move(cluster), std::move(options)));
}

// Only the server is always written; the other members appear just when they are set.
json::Value ExecAuthenticator::ClusterInfo(const kubeconfig::RestConfig& config) {
  json::Value c = json::Value::object();
  c["server"] = config.host;
  if (!config.server_name.empty()) c["tls-server-name"] = config.server_name;
  if (config.insecure) c["insecure-skip-tls-verify"] = true;
  if (!config.ca_data.empty()) c["certificate-authority-data"] = Base64(config.ca_data);
  if (!config.proxy_url.empty()) c["proxy-url"] = config.proxy_url;
  if (config.disable_compression) c["disable-compression"] = true;
  if (!config.exec_cluster_config.is_null()) c["config"] = config.exec_cluster_config;
  return c;
}

Result<std::shared_ptr<ExecAuthenticator>> ExecAuthenticator::ForConfig(const kubeconfig::RestConfig& config) {
  if (!config.exec) return Fail("exec plugin: no exec configuration");
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<ExecAuthenticator>>();
  json::Value cluster = config.exec->provide_cluster_info ? ClusterInfo(config) : json::Value();
  // Authenticators are shared when both texts are equal. Without provide_cluster_info the second
  // part is "null", so different clusters with the same plugin settings share one credential. The
  // key must be built before the cluster value is moved into New.
  std::string key = QO_TRY(json::Marshal(json::ToJSON(*config.exec))) + "\n" + cluster.dump();
  // Held from lookup to insertion so that two threads cannot create separate authenticators for
  // one key. The plugin itself does not run under this lock.
  std::lock_guard lock(mu);
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  auto auth = QO_TRY(New(*config.exec, std::move(cluster)));
  (*cache)[key] = auth;
  return auth;
}

std::chrono::system_clock::time_point ExecAuthenticator::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Waits while a plugin is running, because the run holds the same mutex.
int ExecAuthenticator::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

Result<ExecCredential> ExecAuthenticator::Get(const ctx::Ctx& ctx) {
  std::lock_guard lock(mu_);
  // A credential without an expiry is reused until Refresh drops it. One whose expiry equals the
  // current time is already too old.
  if (cached_ && (!cached_->expiry || Now() < *cached_->expiry)) return *cached_;
  return RunLocked(ctx);
}

Result<ExecCredential> ExecAuthenticator::Refresh(const ctx::Ctx& ctx, const ExecCredential& used) {
  std::lock_guard lock(mu_);
  // If the cache no longer holds the used credential, another caller has replaced it. When A and B
  // both used T1 and A has fetched T2, B gets T2 without another run.
  if (cached_ && *cached_ != used && (!cached_->expiry || Now() < *cached_->expiry)) return *cached_;
  // Cleared before the run, so that if the plugin fails, Get cannot hand out the old credential
  // again.
  cached_.reset();
  return RunLocked(ctx);
}

// The caller must hold the mutex, as this changes the run counter and the cache.
Result<ExecCredential> ExecAuthenticator::RunLocked(const ctx::Ctx& ctx) {
  // Whether the plugin may talk to the user.
  const std::string& mode = exec_.interactive_mode.empty() ? std::string(kubeconfig::kIfAvailableExecInteractiveMode)
                                                           : exec_.interactive_mode;
  bool terminal = options_.stdin_is_terminal ? options_.stdin_is_terminal() : ::isatty(0) == 1;
  bool interactive = false;
  // A plugin that requires a terminal fails before it is started when there is none. A mode
  // matching neither branch leaves the run non-interactive.
  if (mode == kubeconfig::kAlwaysExecInteractiveMode) {
    if (!terminal) return Fail("exec plugin cannot support interactive mode: standard input is not a terminal");
    interactive = true;
  } else if (mode == kubeconfig::kIfAvailableExecInteractiveMode) {
    interactive = terminal;
  }

  json::OrderedValue spec = json::OrderedValue::object();
  // The two JSON types differ, so the cluster is carried over as text. It is null, and left out,
  // when the configuration does not ask for cluster information.
  if (!cluster_.is_null()) spec["cluster"] = json::OrderedValue::parse(cluster_.dump());
  spec["interactive"] = interactive;
  json::OrderedValue info;
  info["kind"] = "ExecCredential";
  info["apiVersion"] = exec_.api_version;
  info["spec"] = std::move(spec);

  proc::Command cmd;
  cmd.args.push_back(exec_.command);
  if (exec_.args) cmd.args.insert(cmd.args.end(), exec_.args->begin(), exec_.args->end());
  if (exec_.env) {
    for (const auto& e : *exec_.env) cmd.extra_env.push_back(e.name + "=" + e.value);
  }
  cmd.extra_env.push_back("KUBERNETES_EXEC_INFO=" + QO_TRY(json::Marshal(info)));
  // The plugin gets our standard input only when interactive, while its error output is inherited
  // in either case. Standard output is read below as the reply.
  cmd.stdin_source = interactive ? proc::Source::Inherit() : proc::Source::None();
  cmd.stderr_sink = proc::Sink::Inherit();
  // Counted before the start, so failed runs are included.
  ++runs_;
  if (klog::V(4)) klog::Info(4, fmt::format("exec plugin: running {}", exec_.command));
  auto done = proc::Run(ctx, cmd);
  if (!done) {
    if (qo::Is(done.error(), proc::kExecError)) {
      std::string msg = fmt::format("exec: executable {} not found{}", exec_.command, kInstallHintVerboseHelp);
      if (!exec_.install_hint.empty()) msg += "\n\n" + exec_.install_hint;
      return Fail(msg);
    }
    // After cancellation the error is passed on without the "exec" prefix.
    if (ctx.Err()) return Fail(done.error());
    return Fail(Wrap(done.error(), "exec"));
  }
  if (!done->state.Success()) {
    return Fail(Errorf("exec: executable {} failed with exit code {}", exec_.command, done->state.code));
  }

  auto out = json::Parse(done->stdout_data);
  if (!out) return Fail(Wrap(out.error(), "decoding stdout"));
  if (!out->is_object()) return Fail("decoding stdout: the plugin's output is not a JSON object");
  std::string kind = StringField(*out, "kind");
  if (kind.empty()) return Fail(Errorf("decoding stdout: Object 'Kind' is missing in '{}'", done->stdout_data));
  std::string api_version = StringField(*out, "apiVersion");
  // The reply must use the very version that was configured: v1 is refused when v1beta1 was asked
  // for, although New accepts both.
  if (api_version != exec_.api_version) {
    return Fail(Errorf("exec plugin is configured to use API version {}, plugin returned version {}",
                       exec_.api_version, api_version));
  }
  if (kind != "ExecCredential") {
    return Fail(Errorf("decoding stdout: no kind {:?} is registered for version {:?}", kind, api_version));
  }
  auto status = out->find("status");
  if (status == out->end() || !status->is_object()) return Fail("exec plugin didn't return a status field");
  ExecCredential cred;
  cred.token = StringField(*status, "token");
  cred.client_certificate_data = StringField(*status, "clientCertificateData");
  cred.client_key_data = StringField(*status, "clientKeyData");
  if (cred.token.empty() && cred.client_certificate_data.empty() && cred.client_key_data.empty()) {
    return Fail("exec plugin didn't return a token or cert/key pair");
  }
  // True when exactly one of the two is empty. A token does not make up for half a pair.
  if (cred.client_certificate_data.empty() != cred.client_key_data.empty()) {
    return Fail("exec plugin returned only certificate or key, not both");
  }
  if (std::string expiry = StringField(*status, "expirationTimestamp"); !expiry.empty()) {
    auto t = gofmt::ParseRFC3339(expiry);
    // An unreadable expiry fails the run; treating it as absent would keep the credential
    // indefinitely.
    if (!t) return Fail(Wrap(t.error(), "decoding stdout"));
    cred.expiry = t->ToTimePoint();
  }
  // Stored only after every check has passed, so a failed run never puts a partial credential in
  // the cache.
  cached_ = cred;
  return cred;
}

}  // namespace qo::kube
