// From a kubeconfig to what a Kubernetes client needs to connect: checks of
// the chosen context, the connection settings, and a loader that reads the
// files once, on first use.
//
//   kubeconfig::DeferredLoader kube(kubeconfig::LoadingRules::FromEnvironment(),
//                                   {.current_context = kubecontext_flag});
//   RestConfig rc = QO_TRY(kube.ClientConfig());
//   std::string ns = QO_TRY(kube.Namespace());
//
// Nothing here prompts, and no built-in server is assumed: a context
// without a server is an error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/kube/kubeconfig/loader.h"
#include "lib/kube/kubeconfig/model.h"

namespace qo::http {
class Header;
}  // namespace qo::http

namespace qo::kubeconfig {

// Errors of kind kConfigurationInvalid read "invalid configuration: X" (one
// problem) or "invalid configuration: [X, Y]"; the problems are its causes.
inline constexpr ErrorKind kConfigurationInvalid{"clientcmd.errConfigurationInvalid"};
// The problem of a config that names no server at all.
inline constexpr ErrorKind kEmptyConfig{"clientcmd.EmptyConfigError"};

// The standalone usability check of a context (`context_name`, or the
// current context when empty): it exists, names an existing cluster and
// user, its namespace is a DNS label, the cluster has a server, and the
// credentials are consistent. Fails with "no context chosen" when there is
// no context name, otherwise with a kConfigurationInvalid error.
Status ConfirmUsable(const Config& config, const std::string& context_name = "");

// Connection settings of one context.
struct RestConfig {
  // The server URL (for a URL with a path, without query and fragment).
  std::string host;
  // TLS.
  bool insecure = false;
  std::string server_name;
  std::string ca_file;
  Bytes ca_data;
  std::string cert_file;
  Bytes cert_data;
  std::string key_file;
  Bytes key_data;
  std::string proxy_url;
  bool disable_compression = false;
  // Credentials; set only for servers reached over TLS.
  std::string bearer_token;
  std::string bearer_token_file;
  std::string username;
  std::string password;
  json::Value auth_provider;  // null when none
  std::optional<ExecConfig> exec;
  // The cluster's "client.authentication.k8s.io/exec" extension, which an
  // exec plugin with provideClusterInfo receives as spec.cluster.config;
  // null when absent.
  json::Value exec_cluster_config;
  // Impersonation.
  std::string impersonate_user;
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::map<std::string, std::vector<std::string>> impersonate_extra;
  // Left for the caller.
  std::string user_agent;
  // Client-side request limits: `qps` requests a second on average, in
  // bursts of up to `burst`; a `qps` of 0 sets no limit.
  float qps = 0;
  int burst = 0;
  // The API root of clients of one group-version ("/api", "/apis");
  // clients that build their own paths ignore it.
  std::string api_path;
  // Runs on the client's own copy of the header fields of every request,
  // after the credentials are set (for a header such as a session cookie);
  // the caller's request is never changed.
  std::function<void(http::Header&)> on_request_header;
  // The context, cluster and user names it was made from.
  std::string context_name;
  std::string cluster_name;
  std::string user_name;
};

// The connection settings of the context chosen by `overrides` (or the
// current context), after the checks a client makes: a missing context,
// unusable credentials or cluster give a kConfigurationInvalid error, and a
// config naming no server at all "invalid configuration: no configuration
// has been provided, try setting KUBERNETES_MASTER environment variable"
// (kind kEmptyConfig too). A token file is read when the user has no token.
// Credentials are left out for a server reached without TLS.
Result<RestConfig> BuildClientConfig(fs::Fs& fs, const Config& config, const Overrides& overrides);

// The namespace of the chosen context: the override, else the context's,
// else "default". The same checks as BuildClientConfig apply (unless the
// namespace is overridden).
Result<std::string> ContextNamespace(fs::Fs& fs, const Config& config, const Overrides& overrides);

// Reads and merges the kubeconfig files on first use and keeps the result
// (a failed read is tried again on the next call). Safe for use by several
// threads.
class DeferredLoader {
 public:
  explicit DeferredLoader(LoadingRules rules, Overrides overrides = {}, fs::FsPtr fs = nullptr);

  // The merged files as stored, without the overrides.
  Result<Config> RawConfig() const;
  // The merged files with the overrides applied.
  Result<Config> MergedRawConfig() const;
  Result<RestConfig> ClientConfig() const;
  Result<std::string> Namespace() const;

  const LoadingRules& rules() const { return rules_; }
  const Overrides& overrides() const { return overrides_; }
  // Where changes to the raw config are written back (ModifyConfig).
  PathOptions ConfigAccess() const;

 private:
  Result<std::shared_ptr<const Config>> Loaded() const;

  LoadingRules rules_;
  Overrides overrides_;
  fs::FsPtr fs_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Config> loaded_;
};

}  // namespace qo::kubeconfig
