/*
 * Checks a loaded kubeconfig and turns its chosen context into the RestConfig a client connects
 * with. Choose picks the context and applies the overrides, ConfirmClientUsable gathers what is
 * wrong with its user and cluster, and BuildClientConfig copies settings only after that has
 * passed. The Validate functions append to one error list, so several problems can be reported at
 * once, and Invalid folds that list into a single error. DeferredLoader sits in front: it reads
 * and merges the files on first use, keeps the result and answers later calls from it.
 */
#include "lib/kube/kubeconfig/client_config.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <utility>

namespace qo::kubeconfig {

namespace {

constexpr std::string_view kEmptyConfigText =
    "no configuration has been provided, try setting KUBERNETES_MASTER environment variable";
constexpr std::string_view kEmptyClusterText = "cluster has no server defined";

// Folds the collected errors into one of kind kConfigurationInvalid. A single error follows the
// prefix directly; two errors a and b read "invalid configuration: [a, b]".
Error Invalid(std::vector<Error> errs) {
  std::string text;
  if (errs.size() == 1) {
    text = "invalid configuration: " + errs[0].Message();
  } else {
    text = "invalid configuration: [";
    for (size_t i = 0; i < errs.size(); ++i) {
      if (i > 0) text += ", ";
      text += errs[i].Message();
    }
    text += "]";
  }
  // Must be worked out before errs is moved from on the next line.
  bool empty = errs.size() == 1 && Is(errs[0], kEmptyConfig);
  Error e = Error::Make(std::move(text), std::move(errs), kConfigurationInvalid);
  // An empty configuration gets an outer error of kind kEmptyConfig around the
  // kConfigurationInvalid one, with the same text, so the more specific kind is on the outside.
  return empty ? Error::Make(e.Message(), {e}, kEmptyConfig) : e;
}

// The kind set here is what Invalid looks for, so the text alone would not mark the configuration
// as empty.
Error EmptyConfig() { return New(std::string(kEmptyConfigText)).WithKind(kEmptyConfig); }

// Accepts 1 to 63 lowercase letters, digits and hyphens, with no hyphen at either end: "a" and
// "kube-system" pass, "-a", "a-" and "Kube" do not.
bool IsDNS1123Label(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(s.front()) && alnum(s.back());
}

// The scheme of a proxy URL must be one a client can use.
std::optional<Error> CheckProxyURL(const std::string& url) {
  size_t colon = url.find(':');
  std::string scheme;
  if (colon != std::string::npos && colon > 0) {
    scheme = url.substr(0, colon);
    bool ok = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    for (char c : scheme) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (!ok) scheme.clear();
  }
  if (scheme.empty()) {
    return Errorf("parse \"{}\": first path segment in URL cannot contain colon", url);
  }
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https" && scheme != "socks5") {
    return Errorf("unsupported scheme \"{}\", must be http, https, or socks5", scheme);
  }
  return std::nullopt;
}

// Checks only that the names in a context lead somewhere; the user and cluster entries have their
// own validators. ConfirmUsable calls this, while ConfirmClientUsable does not and so accepts a
// context whose user is missing.
void ValidateContext(const std::string& name, const Context& ctx, const Config& config, std::vector<Error>& errs) {
  if (ctx.auth_info.empty()) {
    errs.push_back(Errorf("user was not specified for context \"{}\"", name));
  } else if (!config.auth_infos.contains(ctx.auth_info)) {
    errs.push_back(Errorf("user \"{}\" was not found for context \"{}\"", ctx.auth_info, name));
  }
  if (ctx.cluster.empty()) {
    errs.push_back(Errorf("cluster was not specified for context \"{}\"", name));
  } else if (!config.clusters.contains(ctx.cluster)) {
    errs.push_back(Errorf("cluster \"{}\" was not found for context \"{}\"", ctx.cluster, name));
  }
  if (!ctx.namespace_.empty() && !IsDNS1123Label(ctx.namespace_)) {
    errs.push_back(Errorf("namespace \"{}\" for context \"{}\" does not conform to the kubernetes DNS_LABEL rules",
                          ctx.namespace_, name));
  }
}

void ValidateCluster(fs::Fs& fs, const std::string& name, const Cluster& c, std::vector<Error>& errs) {
  // An entry read from a file is never blank: it has an origin.
  if (c == Cluster{}) {
    // Returning with just this one error matters: ConfirmClientUsable recognises a lone blank
    // cluster by this text and reports an empty configuration instead.
    errs.push_back(New(std::string(kEmptyClusterText)));
    return;
  }
  if (c.server.empty()) {
    errs.push_back(name.empty() ? New("default cluster has no server defined")
                                : Errorf("no server found for cluster \"{}\"", name));
  }
  if (!c.proxy_url.empty()) {
    if (auto err = CheckProxyURL(c.proxy_url)) {
      errs.push_back(Wrapf(*err, "invalid 'proxy-url' \"{}\" for cluster \"{}\"", c.proxy_url, name));
    }
  }
  if (!c.certificate_authority.empty() && !c.certificate_authority_data.empty()) {
    errs.push_back(Errorf(
        "certificate-authority-data and certificate-authority are both specified for {}. "
        "certificate-authority-data will override.",
        name));
  }
  // The file is opened only to learn whether that works; its content is not looked at. This
  // happens even when certificate-authority-data is set too.
  if (!c.certificate_authority.empty()) {
    auto f = fs.Open(c.certificate_authority);
    if (!f) {
      errs.push_back(Wrapf(f.error(), "unable to read certificate-authority {} for {} due to",
                           c.certificate_authority, name));
    }
  }
}

// A blank AuthInfo adds no errors, which lets callers pass one for a user that was not found and
// so allows anonymous access.
void ValidateAuthInfo(fs::Fs& fs, const std::string& name, const AuthInfo& a, std::vector<Error>& errs) {
  // Holds only the methods that exclude each other. A token with a username gives "found [token
  // basicAuth]", while a client certificate is not added and may accompany either.
  std::vector<std::string> methods;
  if (!a.token.empty()) methods.push_back("token");
  if (!a.username.empty() || !a.password.empty()) methods.push_back("basicAuth");
  // Key settings are examined only when a certificate is given, since a certificate needs its key
  // to be of use.
  if (!a.client_certificate.empty() || !a.client_certificate_data.empty()) {
    if (!a.client_certificate.empty() && !a.client_certificate_data.empty()) {
      errs.push_back(Errorf("client-cert-data and client-cert are both specified for {}. client-cert-data will "
                            "override.",
                            name));
    }
    if (!a.client_key.empty() && !a.client_key_data.empty()) {
      errs.push_back(Errorf("client-key-data and client-key are both specified for {}; client-key-data will "
                            "override",
                            name));
    }
    if (a.client_key.empty() && a.client_key_data.empty()) {
      errs.push_back(Errorf(
          "client-key-data or client-key must be specified for {} to use the clientCert authentication method.",
          name));
    }
    if (!a.client_certificate.empty()) {
      if (auto f = fs.Open(a.client_certificate); !f) {
        errs.push_back(Wrapf(f.error(), "unable to read client-cert {} for {} due to", a.client_certificate, name));
      }
    }
    if (!a.client_key.empty()) {
      if (auto f = fs.Open(a.client_key); !f) {
        errs.push_back(Wrapf(f.error(), "unable to read client-key {} for {} due to", a.client_key, name));
      }
    }
  }
  if (a.exec) {
    if (!a.auth_provider.is_null()) {
      errs.push_back(Errorf("authProvider cannot be provided in combination with an exec plugin for {}", name));
    }
    if (a.exec->command.empty()) {
      errs.push_back(Errorf("command must be specified for {} to use exec authentication plugin", name));
    }
    if (a.exec->api_version.empty()) {
      errs.push_back(Errorf("apiVersion must be specified for {} to use exec authentication plugin", name));
    }
    // The list is optional, so it is tested before the loop; each unnamed entry adds an error of
    // its own.
    if (a.exec->env) {
      for (const ExecEnvVar& v : *a.exec->env) {
        if (v.name.empty()) {
          errs.push_back(
              Errorf("env variable name must be specified for {} to use exec authentication plugin", name));
        }
      }
    }
    const std::string& mode = a.exec->interactive_mode;
    // An empty mode is an error here, so any default has to be filled in before validation.
    if (mode.empty()) {
      errs.push_back(Errorf("interactiveMode must be specified for {} to use exec authentication plugin", name));
    } else if (mode != kNeverExecInteractiveMode && mode != kIfAvailableExecInteractiveMode &&
               mode != kAlwaysExecInteractiveMode) {
      errs.push_back(Errorf("invalid interactiveMode for {}: \"{}\"", name, mode));
    }
  }
  if (methods.size() > 1) {
    errs.push_back(Errorf("more than one authentication method found for {}; found [{}], only one is allowed",
                          name, fmt::join(methods, " ")));
  }
  // The uid, groups and extra fields only qualify an impersonated user, so they are refused
  // without one. BuildClientConfig relies on this when it skips them for an empty user name.
  if ((!a.impersonate_uid.empty() || !a.impersonate_groups.empty() || !a.impersonate_user_extra.empty()) &&
      a.impersonate.empty()) {
    errs.push_back(Errorf("requesting uid, groups or user-extra for {} without impersonating a user", name));
  }
}

// The chosen context's name, the context (or a blank one) and whether it exists.
struct Chosen {
  std::string name;
  Context context;
  bool exists = false;
};

// Works on a copy of the context, so the overrides never reach the loaded config. The namespace
// override applies even when the context does not exist, and an empty name never counts as an
// existing context.
Chosen Choose(const Config& config, const Overrides& overrides) {
  Chosen c;
  c.name = overrides.current_context.empty() ? config.current_context : overrides.current_context;
  if (const Context* ctx = config.FindContext(c.name); ctx != nullptr && !c.name.empty()) {
    c.context = *ctx;
    c.exists = true;
  }
  if (!overrides.namespace_.empty()) c.context.namespace_ = overrides.namespace_;
  return c;
}

// The checks a client makes before connecting through the chosen context.
Status ConfirmClientUsable(fs::Fs& fs, const Config& config, const Chosen& chosen) {
  std::vector<Error> errs;
  // An empty name is not an error in itself. It leaves a blank context, whose missing cluster is
  // then reported as an empty configuration below.
  if (!chosen.name.empty() && !chosen.exists) {
    errs.push_back(Errorf("context was not found for specified context: {}", chosen.name));
  }
  const AuthInfo* user = config.FindAuthInfo(chosen.context.auth_info);
  ValidateAuthInfo(fs, chosen.context.auth_info, user ? *user : AuthInfo{}, errs);
  const Cluster* cluster = config.FindCluster(chosen.context.cluster);
  ValidateCluster(fs, chosen.context.cluster, cluster ? *cluster : Cluster{}, errs);
  // A blank cluster as the only problem means that nothing was configured. With a context name
  // that does not exist there is a second error, so both are listed and this case does not apply.
  if (errs.size() == 1 && errs[0].Message() == kEmptyClusterText) return Fail(Invalid({EmptyConfig()}));
  if (errs.empty()) return Ok();
  return Fail(Invalid(std::move(errs)));
}

// Text from a kubeconfig made safe to print: control and format characters
// (other than tab and line breaks) are shown as "U+001B"; invalid UTF-8 as
// U+FFFD. Escape sequences cannot drive the terminal.
std::string CleanANSIEscapeCodes(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Invalid input must still advance by a byte, or the loop would never end. Each such byte
    // becomes one U+FFFD, which is a printable symbol and is written as itself.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    p += n;
    left -= n;
    utf8proc_category_t cat = utf8proc_category(cp);
    // Covers tab, line feed, vertical tab, form feed and carriage return, which are control
    // characters too but are kept as they are.
    bool space_control = cp >= 0x09 && cp <= 0x0D;
    bool other = cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
                 cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN;
    // Only the character itself is replaced, not the sequence it starts: an escape followed by
    // "[31m" comes out as "U+001B[31m".
    if (other && !space_control) {
      out += fmt::format("U+{:04X}", cp);
      continue;
    }
    // Four bytes are enough for the UTF-8 form of any code point.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

// Any TLS setting counts, even when the host has no https scheme. BuildClientConfig uses the
// answer to decide whether the user's credentials are passed on.
bool IsTLS(const RestConfig& rc) {
  return rc.host.starts_with("https://") || rc.insecure || !rc.ca_file.empty() || !rc.ca_data.empty() ||
         !rc.cert_file.empty() || !rc.cert_data.empty() || !rc.server_name.empty();
}

}  // namespace

// Checks a context by name, or the current one when the name is empty, against the real file
// system. It is stricter than ConfirmClientUsable: a user or cluster that the context names but
// the config lacks is an error.
Status ConfirmUsable(const Config& config, const std::string& context_name) {
  fs::FsPtr os = fs::NewOsFs();
  if (IsConfigEmpty(config)) return Fail(Invalid({EmptyConfig()}));
  std::string name = context_name.empty() ? config.current_context : context_name;
  // Reached when the config has entries but no current context; this plain failure is not wrapped
  // by Invalid.
  if (name.empty()) return Fail("no context chosen");
  std::vector<Error> errs;
  const Context* ctx = config.FindContext(name);
  if (ctx == nullptr) {
    errs.push_back(Errorf("context was not found for specified context: {}", name));
  } else {
    ValidateContext(name, *ctx, config, errs);
    const AuthInfo* user = config.FindAuthInfo(ctx->auth_info);
    // A missing user or cluster is checked as a blank one. For the cluster this adds "cluster has
    // no server defined" to the error from ValidateContext.
    ValidateAuthInfo(*os, ctx->auth_info, user ? *user : AuthInfo{}, errs);
    const Cluster* cluster = config.FindCluster(ctx->cluster);
    ValidateCluster(*os, ctx->cluster, cluster ? *cluster : Cluster{}, errs);
  }
  if (errs.empty()) return Ok();
  return Fail(Invalid(std::move(errs)));
}

// Order matters here: validation comes first, then the connection and impersonation settings, and
// the credentials last, after the TLS check.
Result<RestConfig> BuildClientConfig(fs::Fs& fs, const Config& config, const Overrides& overrides) {
  Chosen chosen = Choose(config, overrides);
  QO_TRY(ConfirmClientUsable(fs, config, chosen));
  // The pointer cannot be null here: a missing cluster is validated as a blank one, which always
  // fails above.
  const Cluster& cluster = *config.FindCluster(chosen.context.cluster);
  const AuthInfo* user_ptr = config.FindAuthInfo(chosen.context.auth_info);
  AuthInfo user = user_ptr ? *user_ptr : AuthInfo{};

  RestConfig rc;
  rc.context_name = chosen.name;
  rc.cluster_name = chosen.context.cluster;
  rc.user_name = chosen.context.auth_info;
  rc.host = cluster.server;
  if (size_t scheme = rc.host.find("://"); scheme != std::string::npos) {
    size_t path = rc.host.find('/', scheme + 3);
    if (path != std::string::npos && path + 1 < rc.host.size()) {
      size_t cut = rc.host.find_first_of("?#", path);
      if (cut != std::string::npos) rc.host.resize(cut);
    }
  }
  rc.proxy_url = cluster.proxy_url;
  rc.disable_compression = cluster.disable_compression;
  rc.ca_file = cluster.certificate_authority;
  rc.ca_data = cluster.certificate_authority_data;
  rc.insecure = cluster.insecure_skip_tls_verify;
  rc.server_name = cluster.tls_server_name;
  if (!user.impersonate.empty()) {
    rc.impersonate_user = user.impersonate;
    rc.impersonate_uid = user.impersonate_uid;
    rc.impersonate_groups = user.impersonate_groups;
    rc.impersonate_extra = user.impersonate_user_extra;
  }
  if (!IsTLS(rc)) return rc;

  // An inline token wins over the token file, which is then not read here, though its path is
  // still passed on. With only a file, a failed read fails the whole call.
  if (!user.token.empty()) {
    rc.bearer_token = user.token;
    rc.bearer_token_file = user.token_file;
  } else if (!user.token_file.empty()) {
    rc.bearer_token = QO_TRY(fs::ReadFile(fs, user.token_file));
    rc.bearer_token_file = user.token_file;
  }
  if (!user.client_certificate.empty() || !user.client_certificate_data.empty()) {
    rc.cert_file = user.client_certificate;
    rc.cert_data = user.client_certificate_data;
    rc.key_file = user.client_key;
    rc.key_data = user.client_key_data;
  }
  if (!user.username.empty() || !user.password.empty()) {
    rc.username = user.username;
    rc.password = user.password;
  }
  rc.auth_provider = user.auth_provider;
  if (user.exec) {
    rc.exec = *user.exec;
    // The hint is text from the kubeconfig that ends up in the error for a missing plugin, so it
    // is cleaned before it can be printed.
    rc.exec->install_hint = CleanANSIEscapeCodes(rc.exec->install_hint);
    // The cluster entry, not the user, holds the plugin's extra configuration, so one plugin can
    // get different settings for each cluster.
    if (auto ext = cluster.extensions.find("client.authentication.k8s.io/exec"); ext != cluster.extensions.end()) {
      rc.exec_cluster_config = ext->second;
    }
  }
  return rc;
}

Result<std::string> ContextNamespace(fs::Fs& fs, const Config& config, const Overrides& overrides) {
  // An override is returned before any validation, so it works even with a broken config. Without
  // one the whole context must be usable, although only its namespace is wanted.
  if (!overrides.namespace_.empty()) return overrides.namespace_;
  Chosen chosen = Choose(config, overrides);
  QO_TRY(ConfirmClientUsable(fs, config, chosen));
  if (chosen.context.namespace_.empty()) return std::string("default");
  return chosen.context.namespace_;
}

// ---------------------------------------------------------------------------

DeferredLoader::DeferredLoader(LoadingRules rules, Overrides overrides, fs::FsPtr fs)
    : rules_(std::move(rules)), overrides_(std::move(overrides)), fs_(fs ? std::move(fs) : fs::NewOsFs()) {}

// The lock is held while the files are read, so callers arriving together share one load. A failed
// load stores nothing and is tried again on the next call; after a success, later changes to the
// files are not seen.
Result<std::shared_ptr<const Config>> DeferredLoader::Loaded() const {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    Config c = QO_TRY(LoadMerged(*fs_, rules_));
    loaded_ = std::make_shared<const Config>(std::move(c));
  }
  return loaded_;
}

// Returns a copy, so callers can change it without touching the shared config.
Result<Config> DeferredLoader::RawConfig() const { return *QO_TRY(Loaded()); }

Result<Config> DeferredLoader::MergedRawConfig() const { return ApplyOverrides(*QO_TRY(Loaded()), overrides_); }

Result<RestConfig> DeferredLoader::ClientConfig() const {
  auto config = QO_TRY(Loaded());
  // Passes the config as loaded, without ApplyOverrides; Choose applies the context and namespace
  // overrides during the build.
  return BuildClientConfig(*fs_, *config, overrides_);
}

Result<std::string> DeferredLoader::Namespace() const {
  // ContextNamespace makes the same check, but doing it here first avoids reading the files at
  // all.
  if (!overrides_.namespace_.empty()) return overrides_.namespace_;
  auto config = QO_TRY(Loaded());
  return ContextNamespace(*fs_, *config, overrides_);
}

// Built from the loading rules alone, so it neither reads the files nor fails when they are
// broken.
PathOptions DeferredLoader::ConfigAccess() const {
  PathOptions o;
  o.explicit_file = rules_.explicit_path;
  o.env_files = rules_.precedence;
  return o;
}

}  // namespace qo::kubeconfig
