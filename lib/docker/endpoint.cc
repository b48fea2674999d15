/*
 * Works out which Docker engine to reach and with which TLS files, from environment variables and
 * the docker command's configuration folder. EndpointFromEnv takes DOCKER_HOST if set, else looks
 * for a context name and hands it to FromContext, else falls back to the default socket. Both
 * routes end in ParseHost, so a malformed host fails here and not when dialling. TLS files are
 * only looked up by name; their content is not read.
 */
#include "lib/docker/endpoint.h"

#include "lib/crypto/sha256.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <filesystem>

#include <fmt/format.h>

#include "lib/json/parse.h"

namespace qo::docker {

namespace {

// A getenv given in the options replaces the process environment entirely, with no fallback for
// names it lacks. Null from std::getenv becomes an empty string, so unset and empty look the same
// to callers.
std::string Env(const EnvOptions& opts, const char* name) {
  if (opts.getenv) return opts.getenv(name);
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The content of `path`; nothing when it does not exist.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
    return Fail(Errorf("open {}: permission denied", path));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return std::optional<std::string>(s.str());
}

std::string Sha256Hex(std::string_view text) { return crypto::Sha256Hex(text); }

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// TLS files in `dir` (ca.pem, cert.pem, key.pem), each only when present.
TLSConfig TLSFromDir(const std::string& dir, bool skip_verify) {
  TLSConfig tls;
  tls.insecure_skip_verify = skip_verify;
  if (FileExists(dir + "/ca.pem")) tls.ca_file = dir + "/ca.pem";
  // Certificate and key are taken only as a pair; with one missing, both stay empty and no client
  // certificate is used.
  if (FileExists(dir + "/cert.pem") && FileExists(dir + "/key.pem")) {
    tls.cert_file = dir + "/cert.pem";
    tls.key_file = dir + "/key.pem";
  }
  return tls;
}

// The context's folder is named by the SHA-256 of its name in hex, both under meta and under tls.
// A missing meta.json means that the context does not exist, while missing or mistyped fields
// inside it fall back to defaults.
Result<Endpoint> FromContext(const EnvOptions& opts, const std::string& dir, const std::string& name) {
  std::string id = Sha256Hex(name);
  std::string meta_path = fmt::format("{}/contexts/meta/{}/meta.json", dir, id);
  auto text = QO_TRY(ReadIfExists(meta_path));
  if (!text) return Fail(Errorf("context \"{}\" does not exist", name));
  auto meta = json::Parse(*text);
  if (!meta || !meta->is_object()) {
    return Fail(Errorf("parsing {}: {}", meta_path, meta ? "not an object" : meta.error().Message()));
  }
  Endpoint ep;
  const json::Value* docker = nullptr;
  if (auto eps = meta->find("Endpoints"); eps != meta->end() && eps->is_object()) {
    if (auto d = eps->find("docker"); d != eps->end() && d->is_object()) docker = &*d;
  }
  bool skip_verify = false;
  if (docker != nullptr) {
    if (auto h = docker->find("Host"); h != docker->end() && h->is_string()) ep.host = h->get<std::string>();
    if (auto s = docker->find("SkipTLSVerify"); s != docker->end() && s->is_boolean()) skip_verify = s->get<bool>();
  }
  if (ep.host.empty()) ep.host = kDefaultDockerHost;
  std::string tls_dir = fmt::format("{}/contexts/tls/{}/docker", dir, id);
  if (FileExists(tls_dir) || skip_verify) {
    ep.tls = TLSFromDir(tls_dir, skip_verify);
  } else if (ep.host.starts_with("https://")) {
    ep.tls = TLSConfig{};
  }
  (void)opts;
  return ep;
}

}  // namespace

std::string ConfigDir(const EnvOptions& opts) {
  std::string dir = Env(opts, "DOCKER_CONFIG");
  if (!dir.empty()) return dir;
  return Env(opts, "HOME") + "/.docker";
}

Result<Endpoint> EndpointFromEnv(const EnvOptions& opts) {
  std::string host = Env(opts, "DOCKER_HOST");
  std::string version = Env(opts, "DOCKER_API_VERSION");
  std::string dir = ConfigDir(opts);
  Endpoint ep;
  if (host.empty()) {
    std::string context = Env(opts, "DOCKER_CONTEXT");
    if (context.empty()) {
      auto text = QO_TRY(ReadIfExists(dir + "/config.json"));
      // An empty config.json counts as an absent one, since parsing it as JSON would fail.
      if (text && !text->empty()) {
        auto cfg = json::Parse(*text);
        if (!cfg) return Fail(Wrapf(cfg.error(), "loading config file {}/config.json", dir));
        if (cfg->is_object()) {
          if (auto c = cfg->find("currentContext"); c != cfg->end() && c->is_string()) {
            context = c->get<std::string>();
          }
        }
      }
    }
    // "default" names no stored context; it leads to the default socket below, where the TLS
    // variables apply.
    if (!context.empty() && context != "default") {
      ep = QO_TRY(FromContext(opts, dir, context));
      ep.api_version = version;
      // Run only for its error; the parsed parts are dropped, and Dial parses the host again.
      QO_TRY(ParseHost(ep.host, ep.tls.has_value()));
      return ep;
    }
    host = kDefaultDockerHost;
  }
  ep.host = host;
  ep.api_version = version;
  std::string verify = Env(opts, "DOCKER_TLS_VERIFY");
  std::string cert_path = Env(opts, "DOCKER_CERT_PATH");
  if (!verify.empty() || !cert_path.empty()) {
    // Any non-empty DOCKER_TLS_VERIFY turns checking on, even "0". With only DOCKER_CERT_PATH set,
    // verify is empty and the server goes unchecked. With only DOCKER_TLS_VERIFY, the files come
    // from the configuration folder.
    ep.tls = TLSFromDir(cert_path.empty() ? dir : cert_path, verify.empty());
  } else if (host.starts_with("https://")) {
    ep.tls = TLSConfig{};
  }
  QO_TRY(ParseHost(ep.host, ep.tls.has_value()));
  return ep;
}

}  // namespace qo::docker
