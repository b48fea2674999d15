/*
 * Runs a docker-registry child process for each handle and, for Bearer auth, an in-process token
 * endpoint whose signed JWTs the child checks against a test CA. Start prepares credentials,
 * certificates and the auth and TLS parts of the configuration once, then tries ports in turn,
 * rewriting the configuration and calling Launch until one listens. The issuer and service names
 * must agree between the configuration and the issued claims. Request tracking has no channel of
 * its own: Requests parses the child's captured output, and Mark polls that result.
 */
#include "testing/registry/registry.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.h"
#include "lib/json/base64.h"

namespace qo::registry {
namespace {

using namespace std::chrono_literals;

// Each byte becomes two lowercase hex digits, so 8 bytes give 16 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// JWS parts use the URL-safe alphabet without padding. The single byte 0xFB encodes as "+w==" and
// comes out as "-w".
std::string Base64URL(std::string_view data) {
  std::string s;
  json::AppendBase64(s, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// The DER bytes of the first certificate in `pem`.
Result<std::string> CertDer(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!cert) return Fail("token signer: bad certificate");
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself; it is copied into a string
  // and then has to be released with OPENSSL_free.
  int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return Fail("token signer: cannot encode certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// An ES256 JWS signature (r || s, 32 bytes each) of `input`.
Result<std::string> SignES256(const std::string& key_pem, std::string_view input) {
  BIO* b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!key) return Fail("token signer: bad key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  // The first EVP_DigestSign call has no buffer and only reports the largest possible size. The
  // second signs and sets the real length, which can be shorter because DER integers vary in size,
  // hence the second resize.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return Fail("token signer: signing failed");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // OpenSSL returns an ECDSA signature as a DER structure, while a JWS carries the two bare
  // numbers, so it is decoded and laid out again.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return Fail("token signer: bad signature");
  std::string out(64, '\0');
  // Padding on the left to 32 bytes keeps s at offset 32 even when r has leading zero bytes. The
  // get0 pointers belong to `sig`, so they are read before it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

// "user:password" from a Basic Authorization header; nothing otherwise.
std::optional<std::pair<std::string, std::string>> BasicCredentials(const std::string& header) {
  // The scheme is matched with exact case, including the one space after it.
  if (header.size() < 6 || header.compare(0, 6, "Basic ") != 0) return std::nullopt;
  json::Base64Result decoded = json::DecodeBase64(std::string_view(header).substr(6));
  if (decoded.bad_at) return std::nullopt;
  std::string text(decoded.bytes.begin(), decoded.bytes.end());
  // Splitting at the first colon lets a password hold colons: "a:b:c" gives user "a" and password
  // "b:c".
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
}

}  // namespace

// Docker's token protocol over an httptest::Server.
class Registry::TokenServer {
 public:
  // The handlers capture `this`, so the object must stay at one address while the server runs; the
  // registry holds it through a unique_ptr.
  TokenServer(std::string username, std::string password, bool anonymous_pull, httptest::KeyPair signer)
      : username_(std::move(username)),
        password_(std::move(password)),
        anonymous_pull_(anonymous_pull),
        signer_(std::move(signer)) {
    server_.Get("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::string> user;
      std::string auth = req.get_header_value("Authorization");
      // No header means an anonymous request and leaves `user` empty. A header that is malformed
      // or wrong is refused instead of being treated as anonymous.
      if (!auth.empty()) {
        auto creds = BasicCredentials(auth);
        if (!creds || creds->first != username_ || creds->second != password_) {
          return Deny(res);
        }
        user = creds->first;
      }
      std::vector<std::string> scopes;
      for (auto [it, end] = req.params.equal_range("scope"); it != end; ++it) scopes.push_back(it->second);
      // A refresh token needs both the request for one and a logged-in user, because redeeming it
      // later grants the full user's rights.
      Issue(res, user, scopes, req.get_param_value("offline_token") == "true" && user.has_value());
    });
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      auto get = [&](const char* k) {
        auto it = form.find(k);
        return it == form.end() ? std::string() : it->second;
      };
      std::vector<std::string> scopes;
      for (auto [it, end] = form.equal_range("scope"); it != end; ++it) {
        // Several scopes may share one parameter, separated by spaces.
        std::string_view all = it->second;
        // Empty pieces are skipped, so "a  b" with two spaces yields just "a" and "b".
        while (!all.empty()) {
          size_t sp = all.find(' ');
          if (sp != 0) scopes.emplace_back(all.substr(0, sp));
          if (sp == std::string_view::npos) break;
          all.remove_prefix(sp + 1);
        }
      }
      std::string grant = get("grant_type");
      if (grant == "password") {
        if (get("username") != username_ || get("password") != password_) return Deny(res);
        return Issue(res, username_, scopes, true);
      }
      // The lock covers only this branch and is released before Issue runs. Issue locks the same
      // non-recursive mutex to store the new token, so holding it across that call would deadlock.
      // The presented token stays in the set and can be used again.
      if (grant == "refresh_token") {
        std::lock_guard lock(mu_);
        if (!refresh_tokens_.contains(get("refresh_token"))) return Deny(res);
      } else {
        res.status = 400;
        res.set_content(R"({"error":"unsupported_grant_type"})", "application/json");
        return;
      }
      Issue(res, username_, scopes, true);
    });
  }

  Status Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string Realm() const { return server_.URL() + "/token"; }
  std::vector<httptest::RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  static void Deny(httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
                    "application/json");
  }

  // Turns the scopes into the token's access list, signs the token and writes the JSON answer. A
  // missing user stands for an anonymous request.
  void Issue(httplib::Response& res, const std::optional<std::string>& user,
             const std::vector<std::string>& scopes, bool with_refresh) {
    nlohmann::ordered_json access = nlohmann::ordered_json::array();
    for (const std::string& scope : scopes) {
      // type:name:actions, where the name may hold a port's colon.
      size_t first = scope.find(':');
      size_t last = scope.rfind(':');
      // Cutting at the first and last colon keeps a port in the name:
      // "repository:localhost:5000/app:pull,push" gives type "repository", name
      // "localhost:5000/app" and actions "pull,push". A scope with fewer than two colons is
      // skipped.
      if (first == std::string::npos || first == last) continue;
      std::string type = scope.substr(0, first);
      std::string name = scope.substr(first + 1, last - first - 1);
      nlohmann::ordered_json actions = nlohmann::ordered_json::array();
      std::string_view list = std::string_view(scope).substr(last + 1);
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string action(list.substr(0, comma));
        // A logged-in user gets each action asked for, an anonymous one at most "pull". If nothing
        // is granted, the entry still goes in with an empty action list and the request is
        // answered with a token, not with a 401.
        if (user || (anonymous_pull_ && action == "pull")) actions.push_back(action);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      access.push_back({{"type", type}, {"name", name}, {"actions", actions}});
    }
    auto der = CertDer(signer_.cert_pem);
    if (!der) {
      res.status = 500;
      return;
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    nlohmann::ordered_json header = {{"typ", "JWT"}, {"alg", "ES256"}};
    std::string x5c;
    // The x5c header takes ordinary padded base64 of the DER bytes, unlike the URL-safe form used
    // for the token's three parts.
    json::AppendBase64(x5c, reinterpret_cast<const uint8_t*>(der->data()), der->size());
    header["x5c"] = nlohmann::ordered_json::array({x5c});
    // `iss` and `aud` must equal the issuer and service that Start writes into the registry's
    // configuration, or the token is rejected. The token becomes valid a minute before now and
    // lasts 300 seconds, the same figure as `expires_in` below.
    nlohmann::ordered_json claims = {
        {"iss", "qo-test-issuer"}, {"sub", user.value_or("")}, {"aud", kService},
        {"exp", now + 300},        {"nbf", now - 60},         {"iat", now},
        {"jti", RandomHex(8)},     {"access", access}};
    // The signature covers exactly this text, so the token reuses the string unchanged; dumping
    // the JSON again could break the match if anything differed.
    std::string input = Base64URL(header.dump()) + "." + Base64URL(claims.dump());
    auto sig = SignES256(signer_.key_pem, input);
    if (!sig) {
      res.status = 500;
      return;
    }
    std::string token = input + "." + Base64URL(*sig);
    // The token appears under both names, so clients that read either field find it.
    nlohmann::ordered_json body = {{"token", token}, {"access_token", token}, {"expires_in", 300}};
    if (with_refresh) {
      std::string refresh = RandomHex(16);
      // Requests can be handled on several threads at once, so the set is changed only under the
      // mutex.
      std::lock_guard lock(mu_);
      refresh_tokens_.insert(refresh);
      body["refresh_token"] = refresh;
    }
    res.set_content(body.dump(), "application/json");
  }

  std::string username_;
  std::string password_;
  bool anonymous_pull_;
  httptest::KeyPair signer_;
  httptest::Server server_;
  std::mutex mu_;
  std::set<std::string> refresh_tokens_;
};

// An early return destroys the half-built handle, which stops what was started and drops the
// temporary folder.
Result<std::unique_ptr<Registry>> Registry::Start(const ctx::Ctx& ctx, Options options) {
  std::string program = options.program;
  if (program.empty()) {
    auto found = peer::FindProgram("docker-registry");
    if (!found) return Fail(peer::MissingMessage("docker-registry"));
    program = *found;
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Registry> reg(new Registry());
  reg->options_ = options;
  reg->dir_ = std::make_unique<peer::TempDir>("qo-registry");
  if (reg->dir_->str().empty()) return Fail("registry: cannot make a temporary folder");
  const peer::TempDir& dir = *reg->dir_;
  std::filesystem::create_directories(dir / "data");

  std::string auth_yaml;
  if (options.auth != Auth::kNone) {
    reg->username_ = "qo-user";
    reg->password_ = "pw-" + RandomHex(8);
  }
  if (options.auth == Auth::kBasic) {
    auto htpasswd = peer::FindProgram("htpasswd");
    if (!htpasswd) return Fail(peer::MissingMessage("htpasswd"));
    // The htpasswd flags ask for bcrypt, print the entry to stdout rather than to a file, and take
    // the password from the command line.
    auto line = proc::Output(ctx, {.args = {*htpasswd, "-Bbn", reg->username_, reg->password_}});
    if (!line) return Fail(Wrap(line.error(), "registry: htpasswd"));
    dir.Put("htpasswd", *line);
    auth_yaml = fmt::format("auth:\n  htpasswd:\n    realm: qo-test\n    path: {}\n", dir.Path("htpasswd"));
  } else if (options.auth == Auth::kBearer) {
    httptest::TestCA token_ca = httptest::TestCA::Make("qo token CA");
    dir.Put("token-ca.pem", token_ca.cert_pem());
    // Only the CA certificate is written for the registry; the signer's key stays in this process.
    // The registry accepts a token when the certificate in its header chains to that CA.
    reg->tokens_ = std::make_unique<TokenServer>(reg->username_, reg->password_, options.anonymous_pull,
                                                 token_ca.IssueClient("qo token signer"));
    // The server is started before the configuration is composed because its URL becomes the realm
    // there.
    if (auto st = reg->tokens_->Start(); !st) return Fail(Wrap(st.error(), "registry: token server"));
    auth_yaml = fmt::format(
        "auth:\n  token:\n    realm: {}\n    service: {}\n    issuer: qo-test-issuer\n"
        "    rootcertbundle: {}\n",
        reg->tokens_->Realm(), kService, dir.Path("token-ca.pem"));
  }
  std::string tls_yaml;
  if (options.tls) {
    httptest::TestCA ca = httptest::TestCA::Make("qo registry CA");
    httptest::KeyPair server = ca.IssueServer();
    reg->ca_pem_ = ca.cert_pem();
    dir.Put("ca.pem", ca.cert_pem());
    dir.Put("server.pem", server.cert_pem);
    dir.Put("server-key.pem", server.key_pem);
    // The two-space indent nests this block under "http:", so in the configuration it must
    // directly follow that section's keys and come before the top-level auth block.
    tls_yaml = fmt::format("  tls:\n    certificate: {}\n    key: {}\n", dir.Path("server.pem"),
                           dir.Path("server-key.pem"));
  }

  // A port taken by another program between FreePort and the registry's
  // bind shows as a registry that exits or a port answered by someone
  // else: try again with another port.
  Error last = New("registry: not started");
  // Each attempt takes a new port and secret and overwrites config.yml. Credentials, certificates
  // and the data folder carry over between attempts.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = peer::FreePort();
    if (!port) return Fail(Wrap(port.error(), "registry: free port"));
    reg->port_ = *port;
    reg->host_ = fmt::format("127.0.0.1:{}", *port);
    std::string config = fmt::format(
        "version: 0.1\n"
        "log:\n  level: warn\n  accesslog:\n    disabled: {}\n"
        "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n    enabled: true\n"
        "  maintenance:\n    uploadpurging:\n      enabled: false\n"
        "http:\n  addr: {}\n  secret: {}\n{}"
        "{}",
        options.access_log ? "false" : "true", dir.Path("data"), reg->host_, RandomHex(16), tls_yaml, auth_yaml);
    dir.Put("config.yml", config);
    auto st = reg->Launch(ctx, program);
    if (st) return reg;
    last = st.error();
    // The failed process is dropped before the next attempt starts another. Only the last error
    // survives to be returned after five failures.
    reg->process_.reset();
  }
  return Fail(last);
}

Status Registry::Launch(const ctx::Ctx& ctx, const std::string& program) {
  auto process = proc::Process::Start(ctx, {.args = {program, "serve", dir_->Path("config.yml")},
                                            .new_process_group = true,
                                            .kill_grace = std::chrono::milliseconds(2000)});
  if (!process) return Fail(Wrap(process.error(), "registry: start"));
  // The process is stored in the handle before the wait, so after a failed wait Start can still
  // reset it and the destructor can still stop it.
  process_.emplace(std::move(*process));
  // The limit of 20 seconds applies to each attempt, so five timeouts can take about 100 seconds.
  if (auto st = peer::WaitForTcp(ctx, "127.0.0.1", port_, 20s, &*process_); !st) {
    return Fail(Wrap(st.error(), "registry: not listening"));
  }
  return Ok();
}

// The registry process is stopped first, while its token server is still up. The temporary folder
// goes last: members are destroyed in reverse order after this body, and the folder is declared
// before both.
Registry::~Registry() {
  if (process_) {
    process_->Stop();
    process_.reset();
  }
  if (tokens_) tokens_->Stop();
}

std::string Registry::URL() const { return (options_.tls ? "https://" : "http://") + host_; }
std::string Registry::CAFile() const { return ca_pem_.empty() ? std::string() : dir_->Path("ca.pem"); }
std::string Registry::StorageDir() const { return dir_->Path("data"); }

std::vector<httptest::RecordedRequest> Registry::TokenRequests() const {
  return tokens_ ? tokens_->Requests() : std::vector<httptest::RecordedRequest>{};
}

std::string Registry::TokenRealm() const { return tokens_ ? tokens_->Realm() : std::string(); }

// All of stdout comes before all of stderr, so the order of lines across the two streams says
// nothing about time.
std::string Registry::Output() const {
  if (!process_) return {};
  return process_->Stdout() + process_->Stderr();
}

// The match is by text alone, so an earlier HEAD of the same manifest would satisfy it too. Give
// each mark a repository and tag pair that has not been used for a HEAD before.
Result<size_t> Registry::Mark(const ctx::Ctx& ctx, const std::string& repository, const std::string& tag) const {
  const std::string path = "/v2/" + repository + "/manifests/" + tag;
  http::Options o;
  // The certificate comes from a test CA, so the client has to be given that root explicitly.
  if (options_.tls) o.tls.ca_pem = CAPem();
  // Any answer will do: the request only has to reach the log.
  QO_TRY(http::Client(std::move(o)).Do(ctx, {.method = "HEAD", .url = URL() + path}));
  const std::string want = "HEAD " + path;
  // The log line may reach the captured output after the response has arrived, hence the polling:
  // 1000 rounds of 10 ms, about 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    auto seen = Requests();
    // Searches from the newest entry down. Decrementing inside the condition avoids unsigned
    // wrap-around: size 3 visits 2, 1, 0, and an empty list visits nothing.
    for (size_t k = seen.size(); k-- > 0;) {
      if (seen[k] == want) return k;
    }
    QO_TRY(ctx.Check());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail(Errorf("the registry never logged {}", want));
}

std::vector<std::string> Registry::Requests() const {
  // Lines of the combined log format: HOST - - [TIME] "METHOD PATH PROTO" ...
  std::vector<std::string> out;
  // The views below point into this snapshot, so it must outlive the loop; the results are copied
  // into strings.
  std::string text = Output();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // The position moves on before any `continue`, so a skipped line cannot stall the loop.
    at = end + 1;
    size_t open = line.find("] \"");
    if (open == std::string_view::npos) continue;
    std::string_view request = line.substr(open + 3);
    // Cutting at the protocol turns `GET /v2/acme/app/tags/list HTTP/1.1" 200` into "GET
    // /v2/acme/app/tags/list". A line still being written that has not reached this point is
    // skipped and can appear in a later call.
    size_t proto = request.find(" HTTP/");
    if (proto == std::string_view::npos) continue;
    request = request.substr(0, proto);
    // The leading space ties the match to the start of the path, so only API requests are kept.
    if (request.find(" /v2/") == std::string_view::npos) continue;
    out.emplace_back(request);
  }
  return out;
}

}  // namespace qo::registry
