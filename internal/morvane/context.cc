#include "internal/morvane/context.h"

#include <cmath>

#include "internal/logging/klog.h"
#include "lib/json/base64.h"

namespace qo::morvane {

// ---------------------------------------------------------------------------
// Kubeconfig loader.

KubeconfigLoader::KubeconfigLoader(fs::FsPtr fs, std::string explicit_path, std::string context_override)
    : fs_(std::move(fs)), explicit_path_(std::move(explicit_path)) {
  overrides_.current_context = std::move(context_override);
  rules_ = kubeconfig::LoadingRules::FromEnvironment();
  rules_.explicit_path = explicit_path_;
}

Result<kubeconfig::Config> KubeconfigLoader::Load() {
  std::lock_guard lock(mu_);
  if (!loaded_) loaded_ = kubeconfig::LoadMerged(*fs_, rules_);
  return *loaded_;
}

Result<kubeconfig::Config> KubeconfigLoader::RawConfig() { return Load(); }

Result<kubeconfig::Config> KubeconfigLoader::MergedConfig() {
  kubeconfig::Config raw = QO_TRY(Load());
  return kubeconfig::ApplyOverrides(std::move(raw), overrides_);
}

Result<std::string> KubeconfigLoader::CurrentContext() {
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
  static logging::Logger* logger = new logging::Logger(logging::Discard());
  return *logger;
}

logging::Logger NewLogger(logging::Level level) {
  return logging::NewJSONLogger(logging::JSONOptions{.level = level, .name = "qo"});
}

}  // namespace

logging::Logger ControllerLogger() {
  std::lock_guard lock(ControllerMu());
  return ControllerSlot();
}

void Context::SetupLogging() {
  if (DebugLevel >= 2) logging::SetKlogLogger(DebugLevel, Log);
  std::lock_guard lock(ControllerMu());
  ControllerSlot() = Log;
}

void Context::HideLogging() {
  Log = NewLogger(logging::Level::kFatal);
  zl_ = Log.sink();
  SetupLogging();
}

// ---------------------------------------------------------------------------
// Session.

namespace {

// Unpadded URL-safe base64 (JWT segments); padding is tolerated.
Result<std::string> DecodeSegment(std::string_view seg) {
  std::string std(seg);
  while (!std.empty() && std.back() == '=') std.pop_back();
  for (char& c : std) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      return Fail(Errorf("illegal base64 data at input byte {}", &c - std.data()));
    }
  }
  if (std.size() % 4 == 1) return Fail(Errorf("illegal base64 data at input byte {}", std.size() - 1));
  while (std.size() % 4 != 0) std.push_back('=');
  auto decoded = json::DecodeBase64(std);
  if (decoded.bad_at) return Fail(Errorf("illegal base64 data at input byte {}", *decoded.bad_at));
  return std::string(decoded.bytes.begin(), decoded.bytes.end());
}

// The claims of a JSON Web Token, read without verifying its signature.
Result<json::Value> UnverifiedClaims(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Fail("token is malformed: token contains an invalid number of segments");
  auto header_text = DecodeSegment(parts[0]);
  if (!header_text) return Fail(Wrap(header_text.error(), "token is malformed: could not base64 decode header"));
  auto header = json::Parse(*header_text);
  if (!header || !header->is_object()) return Fail("token is malformed: could not JSON decode header");
  auto claims_text = DecodeSegment(parts[1]);
  if (!claims_text) return Fail(Wrap(claims_text.error(), "token is malformed: could not base64 decode claim"));
  auto claims = json::Parse(*claims_text);
  if (!claims || !claims->is_object()) return Fail("token is malformed: could not JSON decode claim");
  return *claims;
}

}  // namespace

Result<bool> Context::HasValidSession(std::chrono::system_clock::time_point now) const {
  if (Profile.Session.empty()) return false;
  auto claims = UnverifiedClaims(Profile.Session);
  if (!claims) return Fail(Wrap(claims.error(), "failed to parse token"));
  auto it = claims->find("exp");
  if (it == claims->end() || it->is_null()) return true;
  if (!it->is_number()) return Fail(Wrap(New("invalid type for claim: exp is invalid"), "failed to get token expiration"));
  double exp = it->get<double>();
  if (!std::isfinite(exp)) return Fail(Wrap(New("invalid type for claim: exp is invalid"), "failed to get token expiration"));
  auto expiry = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(exp)));
  return now + kSessionMargin < expiry;
}

// ---------------------------------------------------------------------------
// Construction.

Context::Option Context::AllowMissingProfile() {
  return [](Context& c) { c.allowMissingProfile_ = true; };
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
  c->cfgPath_ = path;
  for (auto& o : options) o(*c);

  auto src = config::NewFSSource({config::FSSource::WithFS(c->fs_), config::FSSource::WithPath(c->cfgPath_)});
  QO_TRY(src->Initialize());
  c->Cfg = QO_TRY(src->GetConfig());
  c->CfgSrc = src;

  if (!flags.Profile.empty()) {
    auto p = c->Cfg.GetMorvaneProfile(flags.Profile);
    if (p) {
      c->Profile = std::move(*p);
    } else if (!c->allowMissingProfile_) {
      return Fail(p.error());
    }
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

  if (flags.Domain.value) {
    c->Domain = *flags.Domain.value;
  } else {
    std::string text = c->Profile.Domain.empty() ? std::string(config::kDefaultDomain) : c->Profile.Domain;
    auto parsed = ParseURL(text);
    if (!parsed) return Fail(Wrap(parsed.error(), "invalid domain in profile"));
    c->Domain = std::move(*parsed);
  }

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
    if (!c) return Fail(Wrap(c.error(), "failed to construct morvane context"));
    ctx.Bind<Context>(*c);
    return *c;
  }
  return std::shared_ptr<Context>();
}

}  // namespace qo::morvane
