// The per-command `Context`: the chosen profile with its login session, the
// configuration it came from, the organization, the Morvane domain and the
// endpoints derived from it, the TLS switch, the logger, and a deferred
// loader of the user's kubeconfig.
//
// Commands get one by embedding a requirer:
//
//   struct Cmd {
//     morvane::RequiresContext requirer;
//     static void Describe(cli::Schema<Cmd>& s) { s.Embed(&Cmd::requirer); ... }
//     Status Run(morvane::Context& ctx) const;
//   };
//
// The root command's after-apply hook finds the deepest requirer on the
// parsed path (BindContext), builds the Context through it and binds it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "internal/config/config.h"
#include "internal/logging/logging.h"
#include "internal/morvane/flags.h"
#include "internal/profile/profile.h"
#include "internal/profile/session.h"
#include "lib/cli/parser.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "lib/kube/kubeconfig/loader.h"
#include "lib/oci/authn/authn.h"
#include "sdk/client.h"

namespace qo::morvane {

// The host labels that precede the domain's host in the derived endpoints.
inline constexpr std::string_view kAPILabel = "api";
inline constexpr std::string_view kAuthLabel = "auth";
inline constexpr std::string_view kProxyLabel = "proxy";
inline constexpr std::string_view kRegistryLabel = "xpkg";
inline constexpr std::string_view kAccountsLabel = "accounts";
// The path of the proxy endpoint.
inline constexpr std::string_view kProxyPath = "/v1/controlPlanes";
// A session that expires within this margin counts as expired.
inline constexpr std::chrono::seconds kSessionMargin = profile::kSessionMargin;

// The kind of the error of a cloud request that the cloud answered with 401
// while it carried the profile's session: "the session of profile %q has
// expired; run `qo login` to sign in again" (or "was refused by the Morvane
// cloud" for a session that has not expired). It wraps the cloud's error.
inline constexpr ErrorKind kSessionRefused{"SessionRefused"};

// Reads the user's kubeconfig on first use (KUBECONFIG, else
// ~/.kube/config; or the --kubeconfig file alone) and keeps what it read
// for the rest of the run. Never prompts. Safe for concurrent use.
class KubeconfigLoader {
 public:
  KubeconfigLoader(fs::FsPtr fs, std::string explicit_path, std::string context_override);

  // The merged kubeconfig as stored in the files (no overrides applied).
  Result<kubeconfig::Config> RawConfig();
  // The merged kubeconfig with the --kubecontext override applied.
  Result<kubeconfig::Config> MergedConfig();
  // The name of the current context: the override when given, else the
  // merged current-context.
  Result<std::string> CurrentContext();
  // Where the kubeconfig was read from, for writing changes back.
  kubeconfig::PathOptions ConfigAccess() const;

  const std::string& ExplicitPath() const { return explicit_path_; }
  const std::string& ContextOverride() const { return overrides_.current_context; }

 private:
  Result<kubeconfig::Config> Load();

  fs::FsPtr fs_;
  std::string explicit_path_;
  kubeconfig::Overrides overrides_;
  kubeconfig::LoadingRules rules_;
  std::mutex mu_;
  std::optional<Result<kubeconfig::Config>> loaded_;
};

class Context {
 public:
  using Option = std::function<void(Context&)>;

  // Name of the chosen profile; empty when none was chosen.
  std::string ProfileName;
  // The chosen profile, or an empty one.
  profile::Profile Profile;
  // The configuration as read at the start of the run; commands that change
  // profiles change it and write it back through CfgSrc.
  config::Config Cfg;
  std::shared_ptr<config::Source> CfgSrc;
  std::string Organization;
  std::shared_ptr<KubeconfigLoader> Kubecfg;
  boost::urls::url Domain;
  boost::urls::url APIEndpoint;
  boost::urls::url AuthEndpoint;
  boost::urls::url ProxyEndpoint;
  boost::urls::url RegistryEndpoint;
  boost::urls::url AccountsEndpoint;
  // Skip TLS certificate verification for the cloud clients.
  bool InsecureSkipTLSVerify = false;
  logging::Logger Log;
  int DebugLevel = 0;

  // Routes the Kubernetes client's log output into the logger when
  // DebugLevel is 2 or more, and makes the logger the process-wide
  // controller logger. Process-wide; the last call wins.
  void SetupLogging();
  // Replaces the logger by one that lets only fatal messages through, and
  // routes library logging into it (for full-screen views).
  void HideLogging();

  // Whether the profile's session can still be used: not empty, and without
  // expiry or expiring more than 30 seconds after `now`. The token is read
  // without verifying its signature. Errors: "failed to parse token: ...",
  // "failed to get token expiration: ...".
  Result<bool> HasValidSession(std::chrono::system_clock::time_point now) const;
  Result<bool> HasValidSession() const { return HasValidSession(std::chrono::system_clock::now()); }

  // Kubeconfig access. "Raw" is the merged kubeconfig as stored, whose
  // current context is the stored one, not the --kubecontext override.
  //
  // The connection settings of the current context with --kubeconfig and
  // --kubecontext applied and the program's user agent; loader errors are
  // returned unchanged.
  Result<kubeconfig::RestConfig> GetKubeconfig() const;
  Result<kubeconfig::Config> GetRawKubeconfig() const;
  // Whether the raw current context is usable (it, its cluster and its user
  // exist and are consistent); false on any error.
  bool HasValidContext() const;
  // A client for GetKubeconfig's cluster. Errors: "unable to get kube
  // config: CAUSE", "error creating kube client: CAUSE".
  Result<kube::Client> BuildCurrentContextClient() const;
  // The raw current-context name.
  Result<std::string> GetCurrentContextName() const;
  // The raw current context with its cluster and, when it names one, its
  // user. `found` is false when the kubeconfig cannot be read, names no
  // current context or that context does not exist, or (see below) when the
  // user or cluster is missing.
  struct CurrentKubeContext {
    std::string name;
    std::optional<kubeconfig::Context> context;
    std::optional<kubeconfig::Cluster> cluster;
    std::optional<kubeconfig::AuthInfo> user;
    // With a user named: whether it exists; without: whether the cluster
    // exists.
    bool found = false;
  };
  CurrentKubeContext GetCurrentContext() const;
  // The namespace of the current context with the overrides applied,
  // "default" when it names none.
  Result<std::string> GetCurrentContextNamespace() const;
  // Where inside a Space the raw current context points: the Space's host
  // (without "https://"), the group (namespace) and the control plane
  // (name, empty when the context points at the Space itself). `found` is
  // false without a usable current context, cluster or server address.
  struct SpaceContextScope {
    std::string host;
    std::string group;
    std::string control_plane;
    bool found = false;
  };
  SpaceContextScope GetCurrentSpaceContextScope() const;

  // The sink behind Log.
  const std::shared_ptr<logging::Sink>& zl() const { return zl_; }
  const std::string& cfg_path() const { return cfg_path_; }

  // Lets a missing --profile pass (an empty profile under the given name).
  static Option AllowMissingProfile();

  // Cloud connections. Every client configured here identifies itself with
  // the program's user agent (version::UserAgent).
  //
  // The cloud API client configuration for the API endpoint: a cookie jar
  // holding the session (when not empty) as cookie "SID" for the API
  // endpoint, proxies from the environment, the TLS switch, and no overall
  // time limit. Never fails.
  sdk::Config BuildSDKConfig() const;
  // The same for the auth endpoint. The session cookie is still stored for
  // the API endpoint only, so the auth host does not receive it.
  sdk::Config BuildSDKAuthConfig() const;
  // A REST configuration for the cloud API's Kubernetes-style resources:
  // host the API endpoint, API path "/apis", the TLS switch, the session as
  // bearer token when not empty, and the session cookie "SID" added to
  // every request (with an empty value when there is no session), on the
  // client's own copy of the request. Never fails.
  kubeconfig::RestConfig BuildControllerClientConfig() const;
  // Registry credentials for pulls and pushes. A robot profile gets the
  // user's Docker configuration alone. Any other profile gets the program's
  // credential helper (the session, for the registry endpoint's host and
  // this profile) first, then the Docker configuration; a helper failure
  // falls through to the Docker configuration.
  authn::KeychainPtr RegistryKeychain() const;

 private:
  friend Result<std::shared_ptr<Context>> NewFromFlags(const Flags& flags, std::vector<Option> options);

  bool allow_missing_profile_ = false;
  std::string cfg_path_;
  fs::FsPtr fs_;
  std::shared_ptr<logging::Sink> zl_;
};

// The scope of `config`'s current context, as GetCurrentSpaceContextScope
// gives it for the loader's kubeconfig (`found` false without a current
// context, its cluster or a server address).
Context::SpaceContextScope SpaceContextScopeOf(const kubeconfig::Config& config);

// Builds the Context of a run: reads (creating when missing) the
// configuration file, chooses the profile (--profile, else the default),
// the organization (--organization, else --account, else the profile's),
// the domain (--domain, else the profile's, else the default) and the five
// endpoints (each override, else derived from the domain), and prepares the
// logger and the kubeconfig loader. Errors of the home folder and of the
// configuration file are returned unchanged; "profile not found with
// identifier: NAME"; "invalid domain in profile: ...".
Result<std::shared_ptr<Context>> NewFromFlags(const Flags& flags, std::vector<Context::Option> options = {});

// The endpoint for `label`: a copy of `domain` whose host is preceded by
// `label` and "."; scheme, user information, port, path and query kept.
boost::urls::url DeriveEndpoint(const boost::urls::url& domain, std::string_view label);

// The process-wide logger of the Kubernetes helpers (discarding until
// SetupLogging runs).
logging::Logger ControllerLogger();

// What the root's after-apply hook asks the selected command for.
class ContextRequirer {
 public:
  virtual ~ContextRequirer() = default;
  virtual Result<std::shared_ptr<Context>> GetMorvaneContext() = 0;
};

// Embedded by commands that need a Context and a profile (when --profile
// names one, it must exist).
struct RequiresContext : ContextRequirer {
  Flags flags;

  static void Describe(qo::cli::Schema<RequiresContext>& s) {
    s.Embed(&RequiresContext::flags);
    s.Provide<ContextRequirer>(&s.object());
  }
  Result<std::shared_ptr<Context>> GetMorvaneContext() override;
};

// Embedded by commands that must run before a profile exists (login, the
// profile commands): a missing --profile gives an empty profile.
struct RequiresContextAllowMissingProfile : ContextRequirer {
  Flags flags;

  static void Describe(qo::cli::Schema<RequiresContextAllowMissingProfile>& s) {
    s.Embed(&RequiresContextAllowMissingProfile::flags);
    s.Provide<ContextRequirer>(&s.object());
  }
  Result<std::shared_ptr<Context>> GetMorvaneContext() override;
};

// The root hook's Context step: from the selected node up to the root, the
// first node whose structure provides a ContextRequirer builds the Context,
// which is bound for injection and returned. No requirer: nothing is bound
// and the result is null. A failure reads "failed to construct morvane
// context: CAUSE".
Result<std::shared_ptr<Context>> BindContext(qo::cli::Context& ctx);

}  // namespace qo::morvane
