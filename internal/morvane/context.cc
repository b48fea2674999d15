/*
 * Builds the per-run Context from the command-line flags and the configuration file, and connects
 * it to logging and the kubeconfig. BindContext finds the requirer for the selected command, which
 * calls NewFromFlags and then SetupLogging. The kubeconfig is read only when a KubeconfigLoader
 * method first needs it. The controller logger is process-wide state behind its own mutex.
 */
#include "internal/morvane/context.h"

#include "internal/logging/klog.h"
#include "internal/profile/session.h"

namespace qo::morvane {

// ---------------------------------------------------------------------------
// Kubeconfig loader.

KubeconfigLoader::KubeconfigLoader(fs::FsPtr fs, std::string explicit_path, std::string context_override)
    : fs_(std::move(fs)), explicit_path_(std::move(explicit_path)) {
  overrides_.current_context = std::move(context_override);
  rules_ = kubeconfig::LoadingRules::FromEnvironment();
  // Must follow the assignment above, which replaces the whole rules_ object.
  rules_.explicit_path = explicit_path_;
}

Result<kubeconfig::Config> KubeconfigLoader::Load() {
  std::lock_guard lock(mu_);
  // The result is kept whether it succeeded or failed, so a failed read is not retried. Holding
  // the lock through the read makes concurrent first callers wait and share that one result.
  if (!loaded_) loaded_ = kubeconfig::LoadMerged(*fs_, rules_);
  return *loaded_;
}

Result<kubeconfig::Config> KubeconfigLoader::RawConfig() { return Load(); }

Result<kubeconfig::Config> KubeconfigLoader::MergedConfig() {
  kubeconfig::Config raw = QO_TRY(Load());
  // Load returns a copy, so the override never reaches the cached configuration that RawConfig
  // returns.
  return kubeconfig::ApplyOverrides(std::move(raw), overrides_);
}

Result<std::string> KubeconfigLoader::CurrentContext() {
  // An override is returned without reading any file, so nothing here checks that the context
  // exists.
  if (!overrides_.current_context.empty()) return overrides_.current_context;
  kubeconfig::Config raw = QO_TRY(Load());
  return raw.current_context;
}

kubeconfig::PathOptions KubeconfigLoader::ConfigAccess() const {
  return kubeconfig::PathOptions::FromEnvironment(explicit_path_);
}

// ---------------------------------------------------------------------------
// Logging.

namespace {

std::mutex& ControllerMu() {
  static std::mutex mu;
  return mu;
}
logging::Logger& ControllerSlot() {
  // Allocated once and never deleted, so the logger stays usable while other static objects are
  // destroyed at exit.
  static logging::Logger* logger = new logging::Logger(logging::Discard());
  return *logger;
}

logging::Logger NewLogger(logging::Level level) {
  return logging::NewJSONLogger(logging::JSONOptions{.level = level, .name = "qo"});
}

}  // namespace

// Returns a copy made under the lock; a reference would let callers read the slot while
// SetupLogging assigns it.
logging::Logger ControllerLogger() {
  std::lock_guard lock(ControllerMu());
  return ControllerSlot();
}

void Context::SetupLogging() {
  // Below level 2 klog's current routing is left as it is, also when HideLogging calls this.
  if (DebugLevel >= 2) logging::SetKlogLogger(DebugLevel, Log);
  std::lock_guard lock(ControllerMu());
  ControllerSlot() = Log;
}

void Context::HideLogging() {
  Log = NewLogger(logging::Level::kFatal);
  // zl_ has to follow Log, or zl() would keep handing out the sink of the replaced logger.
  zl_ = Log.sink();
  SetupLogging();
}

// ---------------------------------------------------------------------------
// Session.

Result<bool> Context::HasValidSession(std::chrono::system_clock::time_point now) const {
  return profile::SessionUsable(Profile.Session, now);
}

// ---------------------------------------------------------------------------
// Construction.

Context::Option Context::AllowMissingProfile() {
  return [](Context& c) { c.allow_missing_profile_ = true; };
}

boost::urls::url DeriveEndpoint(const boost::urls::url& domain, std::string_view label) {
  boost::urls::url u = domain;
  std::string host = std::string(label) + "." + std::string(domain.encoded_host());
  u.set_encoded_host(host);
  return u;
}

Result<std::shared_ptr<Context>> NewFromFlags(const Flags& flags, std::vector<Context::Option> options) {
  std::string path = QO_TRY(config::GetDefaultPath());
  auto c = std::make_shared<Context>();
  c->fs_ = fs::NewOsFs();
  c->cfg_path_ = path;
  // Options must run before the profile lookup, which reads allow_missing_profile_.
  for (auto& o : options) o(*c);

  auto src = config::NewFSSource({config::FSSource::WithFS(c->fs_), config::FSSource::WithPath(c->cfg_path_)});
  QO_TRY(src->Initialize());
  c->Cfg = QO_TRY(src->GetConfig());
  c->CfgSrc = src;

  if (!flags.Profile.empty()) {
    auto p = c->Cfg.GetMorvaneProfile(flags.Profile);
    if (p) {
      c->Profile = std::move(*p);
    } else if (!c->allow_missing_profile_) {
      return Fail(p.error());
    }
    // Set even when the lookup failed and was allowed to, so the Context then carries the
    // requested name with an empty profile.
    c->ProfileName = flags.Profile;
  } else if (auto def = c->Cfg.GetDefaultMorvaneProfile()) {
    c->ProfileName = def->first;
    c->Profile = std::move(def->second);
  }

  if (!flags.Organization.empty()) {
    c->Organization = flags.Organization;
  } else if (!flags.Account.empty()) {
    c->Organization = flags.Account;
  } else {
    c->Organization = c->Profile.Organization;
  }

  // With a domain flag the profile's domain is not even parsed, so an invalid stored one fails
  // only when the flag is absent.
  if (flags.Domain.value) {
    c->Domain = *flags.Domain.value;
  } else {
    std::string text = c->Profile.Domain.empty() ? std::string(config::kDefaultDomain) : c->Profile.Domain;
    auto parsed = ParseURL(text);
    if (!parsed) return Fail(Wrap(parsed.error(), "invalid domain in profile"));
    c->Domain = std::move(*parsed);
  }

  // An override is taken whole, without the label; only derived endpoints get it.
  auto endpoint = [&](const URLFlag& override_flag, std::string_view label) {
    return override_flag.value ? *override_flag.value : DeriveEndpoint(c->Domain, label);
  };
  c->APIEndpoint = endpoint(flags.APIEndpoint, kAPILabel);
  c->AuthEndpoint = endpoint(flags.AuthEndpoint, kAuthLabel);
  if (flags.ProxyEndpoint.value) {
    c->ProxyEndpoint = *flags.ProxyEndpoint.value;
  } else {
    c->ProxyEndpoint = DeriveEndpoint(c->Domain, kProxyLabel);
    c->ProxyEndpoint.set_path(kProxyPath);
  }
  c->RegistryEndpoint = endpoint(flags.RegistryEndpoint, kRegistryLabel);
  c->AccountsEndpoint = endpoint(flags.AccountsEndpoint, kAccountsLabel);

  c->InsecureSkipTLSVerify = flags.InsecureSkipTLSVerify;
  c->DebugLevel = flags.Debug;

  c->Log = NewLogger(flags.Debug >= 1 ? logging::Level::kDebug : logging::Level::kInfo);
  c->zl_ = c->Log.sink();

  c->Kubecfg = std::make_shared<KubeconfigLoader>(c->fs_, flags.Kube.Kubeconfig, flags.Kube.Context);
  return c;
}

Result<std::shared_ptr<Context>> RequiresContext::GetMorvaneContext() {
  auto c = QO_TRY(NewFromFlags(flags));
  // Runs only after construction succeeded, so a failure leaves the process-wide loggers
  // untouched.
  c->SetupLogging();
  return c;
}

Result<std::shared_ptr<Context>> RequiresContextAllowMissingProfile::GetMorvaneContext() {
  auto c = QO_TRY(NewFromFlags(flags, {Context::AllowMissingProfile()}));
  c->SetupLogging();
  return c;
}

Result<std::shared_ptr<Context>> BindContext(qo::cli::Context& ctx) {
  for (qo::cli::Node* n = ctx.Selected(); n != nullptr; n = n->parent) {
    ContextRequirer* requirer = n->Provided<ContextRequirer>();
    if (requirer == nullptr) continue;
    auto c = requirer->GetMorvaneContext();
    // A failing requirer ends the search; parents are not tried instead.
    if (!c) return Fail(Wrap(c.error(), "failed to construct morvane context"));
    ctx.Bind<Context>(*c);
    return *c;
  }
  // A null pointer here is a success, so callers must check the pointer as well as the result.
  return std::shared_ptr<Context>();
}

}  // namespace qo::morvane
