/*
 * Connects to an OCI registry, works out how it wants callers to authenticate, and sends requests
 * with the matching credentials. New runs Ping first, because the scheme and challenge it settles
 * on drive everything after: URL, Authorize and the token fetches read them. For a bearer
 * challenge, FetchToken trades the credentials for a token covering the scopes gathered so far,
 * and WithRetries, shared by Do and Open, renews it after a 401. Two mutexes split the work:
 * refresh_mu_ lets one token fetch run at a time, while mu_ guards the token state for short reads
 * and writes.
 */
#include "lib/oci/remote/transport.h"

#include <algorithm>
#include <cctype>

#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/http/status.h"
#include "lib/http/url.h"
#include "lib/json/base64.h"
#include "lib/json/record.h"

namespace qo::remote {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so bytes above 127 go through unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trusts the Content-Type first, then sniffs the body past leading whitespace. The 15 bytes taken
// are enough for the longer prefix, "<!doctype html", which has 14.
bool LooksLikeHTML(const http::Response& resp) {
  std::string type = Lower(resp.header.Get("Content-Type"));
  if (type.starts_with("text/html")) return true;
  std::string_view body = resp.body;
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  std::string head = Lower(body.substr(i, 15));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

struct TokenReply {
  std::string token;
  std::string access_token;
  std::string refresh_token;
  static constexpr auto kFields = json::Fields(json::Field(&TokenReply::token, "token"),
                                               json::Field(&TokenReply::access_token, "access_token"),
                                               json::Field(&TokenReply::refresh_token, "refresh_token"));
};

// "Basic base64(user:password)".
std::string BasicAuthorization(const authn::AuthConfig& creds) {
  std::string raw = creds.Username + ":" + creds.Password;
  std::string b64;
  json::AppendBase64(b64, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  return "Basic " + b64;
}

// 501 and 429 are not in the list, so those replies go back to the caller after one try.
bool Retryable(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

}  // namespace

bool TransportErrorInfo::Has(std::string_view code) const {
  return std::any_of(errors.begin(), errors.end(), [&](const Diagnostic& d) { return d.code == code; });
}

// Turns an unexpected reply into an error that carries a TransportErrorInfo, which IsStatus and
// HasCode later look up. Do and Open hand back replies of whatever status, so their callers need a
// check like this one.
Status CheckStatus(const http::Response& resp, std::string_view method, std::initializer_list<int> expected) {
  if (std::find(expected.begin(), expected.end(), resp.status_code) != expected.end()) return Ok();
  auto info = std::make_shared<TransportErrorInfo>();
  info->status_code = resp.status_code;
  info->method = std::string(method);
  info->url = resp.url;
  // The registry's error body, read without trusting its shape.
  auto body = nlohmann::json::parse(resp.body, nullptr, false);
  // With exceptions turned off, the parser gives a discarded value for malformed JSON. That is not
  // an object, so an HTML or empty body skips this block and ends up in the status-code message
  // below.
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const auto& e : body["errors"]) {
      if (!e.is_object()) continue;
      Diagnostic d;
      if (auto it = e.find("code"); it != e.end() && it->is_string()) d.code = it->get<std::string>();
      if (auto it = e.find("message"); it != e.end() && it->is_string()) d.message = it->get<std::string>();
      // The detail may be any JSON value, so it is kept as serialized text.
      if (auto it = e.find("detail"); it != e.end() && !it->is_null()) d.detail = it->dump();
      info->errors.push_back(std::move(d));
    }
  }
  std::string text;
  for (const Diagnostic& d : info->errors) {
    if (!text.empty()) text += "; ";
    // Code "DENIED" with message "no access" gives "DENIED: no access"; if one of the two is
    // empty, the other stands alone.
    text += d.code.empty() ? d.message : d.message.empty() ? d.code : d.code + ": " + d.message;
  }
  if (text.empty()) {
    std::string status = resp.status;
    if (status.empty()) status = fmt::format("{} {}", resp.status_code, http::StatusText(resp.status_code));
    text = "unexpected status code " + status;
    if (LooksLikeHTML(resp)) text += " (the reply is an HTML page, not a registry's answer)";
  }
  std::string op = method == "HEAD" ? "HEAD" : http::MethodOp(method);
  for (char& c : op) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Error err = Error::Make(fmt::format("{} {}: {}", op, resp.url, text), {}, kTransportError, std::nullopt,
                          std::move(info));
  return Fail(err);
}

// An error without a TransportErrorInfo, such as a dropped connection, matches no status code.
bool IsStatus(const Error& err, int status_code) {
  const auto* info = As<TransportErrorInfo>(err);
  return info && info->status_code == status_code;
}

bool HasCode(const Error& err, std::string_view code) {
  const auto* info = As<TransportErrorInfo>(err);
  return info && info->Has(code);
}

// Splits a WWW-Authenticate value into challenges, lower-casing schemes and parameter names but
// leaving values as sent. For example, 'Bearer realm="r",service="s", Basic realm="x"' gives a
// bearer challenge with two parameters and a basic one with one.
std::vector<Challenge> ParseChallenges(std::string_view h) {
  std::vector<Challenge> out;
  size_t i = 0;
  // Commas count as whitespace, since they separate parameters and challenges alike.
  auto skip_ws = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || h[i] == ',')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < h.size() && h[i] != ' ' && h[i] != '\t' && h[i] != ',' && h[i] != '=') ++i;
    return std::string(h.substr(start, i - start));
  };
  while (true) {
    skip_ws();
    if (i >= h.size()) break;
    std::string scheme = token();
    if (scheme.empty()) break;
    Challenge c{Lower(scheme), {}};
    // Parameters: key=value or key="quoted", separated by commas, until the
    // next bare token (a new challenge).
    while (true) {
      size_t save = i;
      skip_ws();
      std::string key = token();
      // A word not followed by '=' is the next scheme, not a parameter. Rewinding to save lets the
      // outer loop read it again; in the example above that word is "Basic".
      if (key.empty() || i >= h.size() || h[i] != '=') {
        i = save;
        break;
      }
      ++i;  // '='
      std::string value;
      if (i < h.size() && h[i] == '"') {
        ++i;
        while (i < h.size() && h[i] != '"') {
          // A backslash escapes the next character, so \" adds a quote to the value instead of
          // ending it.
          if (h[i] == '\\' && i + 1 < h.size()) ++i;
          value += h[i++];
        }
        if (i < h.size()) ++i;
      } else {
        value = token();
      }
      c.params[Lower(key)] = value;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string RepositoryScope(const name::Repository& repo, std::string_view actions) {
  return fmt::format("repository:{}:{}", repo.RepositoryStr(), actions);
}

// Returns a transport only after the registry has answered and, for bearer, a first token has been
// obtained, so bad credentials can already fail here. A null auth means anonymous access.
Result<std::shared_ptr<Transport>> Transport::New(const ctx::Ctx& ctx, const name::Registry& registry,
                                                  authn::AuthenticatorPtr auth, std::vector<std::string> scopes,
                                                  const TransportOptions& options) {
  std::shared_ptr<Transport> t(new Transport());
  t->registry_ = registry;
  t->auth_ = auth ? std::move(auth) : authn::Anonymous();
  t->options_ = options;
  t->client_ = options.client.With([&](http::Options& o) {
    if (options.insecure) o.tls.insecure_skip_verify = true;
    if (!options.user_agent.empty()) o.user_agent = options.user_agent;
  });
  t->host_ = registry.RegistryStr();
  t->scopes_.insert(scopes.begin(), scopes.end());
  auto creds = t->auth_->Authorization(ctx);
  if (!creds) return Fail(creds.error());
  t->creds_ = std::move(*creds);
  // An explicit Username wins over Auth. The split is at the first colon, so "user:pa:ss" gives
  // the password "pa:ss"; text that does not decode or has no colon leaves the credentials as they
  // were.
  if (!t->creds_.Auth.empty() && t->creds_.Username.empty()) {
    // "auth" is base64 of "user:password".
    json::Base64Result d = json::DecodeBase64(t->creds_.Auth);
    if (!d.bad_at) {
      std::string text(d.bytes.begin(), d.bytes.end());
      size_t colon = text.find(':');
      if (colon != std::string::npos) {
        t->creds_.Username = text.substr(0, colon);
        t->creds_.Password = text.substr(colon + 1);
      }
    }
  }
  // Must come before the refresh: it fills in challenge_, which holds the realm the token is
  // fetched from.
  QO_TRY(t->Ping(ctx));
  if (t->challenge_.scheme == "bearer") QO_TRY(t->Refresh(ctx, ""));
  return t;
}

namespace {

constexpr auto kPingFactsLifetime = std::chrono::minutes(5);

// True for "localhost", 127.0.0.0/8 and ::1, with or without a port.
bool IsLoopback(std::string_view host) {
  std::string h(host);
  if (h.starts_with("[")) {
    // For "[::1]:5000" the bracket is at index 4, so three characters from index 1 give "::1".
    h = h.substr(1, h.find(']') - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  return h == "localhost" || h.starts_with("127.") || h == "::1";
}

}  // namespace

// Being loopback is not enough: plain HTTP must also be permitted, by the insecure option or by
// the registry's own scheme.
bool PlainHTTPFirst(const name::Registry& registry, bool insecure) {
  return (insecure || registry.Scheme() == "http") && IsLoopback(registry.RegistryStr());
}

// An expired entry counts as a miss but stays in the map until Put overwrites it. The steady clock
// keeps ages right when the wall clock is changed.
std::optional<PingCache::Facts> PingCache::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = facts_.find(key);
  if (it == facts_.end() || std::chrono::steady_clock::now() - it->second.second > kPingFactsLifetime) {
    return std::nullopt;
  }
  return it->second.first;
}

void PingCache::Put(const std::string& key, Facts facts) {
  std::lock_guard lock(mu_);
  facts_[key] = {std::move(facts), std::chrono::steady_clock::now()};
}

Status Transport::Ping(const ctx::Ctx& ctx) {
  // Loopback registries are usually plain HTTP and are asked that way
  // first; others over HTTPS first. A TLS server answers plain HTTP with
  // 400, and a plain server fails the TLS handshake, so only the right
  // scheme answers as a registry does (200, or 401 with a challenge).
  std::vector<std::string> schemes = {"https"};
  if (PlainHTTPFirst(registry_, options_.insecure)) {
    schemes.insert(schemes.begin(), "http");
  } else if (options_.insecure || registry_.Scheme() == "http") {
    schemes.push_back("http");
  }
  // Insecure transports get their own key, so a plain HTTP or unverified result is not reused by a
  // transport that demands verification.
  const std::string cache_key = host_ + (options_.insecure ? " insecure" : "");
  if (options_.pings) {
    if (auto facts = options_.pings->Get(cache_key)) {
      scheme_ = facts->scheme;
      challenge_ = facts->challenge;
      return Ok();
    }
  }
  std::optional<Error> tls_error;     // a certificate the HTTPS attempt refused
  std::optional<Error> other_error;   // the first other transport failure
  std::optional<http::Response> odd;  // a reply that is no registry's
  for (const std::string& scheme : schemes) {
    std::string url = scheme + "://" + host_ + "/v2/";
    auto resp = client_.Do(ctx, {.method = "GET", .url = url, .max_body_bytes = kMaxReplyBytes});
    if (!resp) {
      // A cancelled context ends the ping at once; otherwise the cancellation would be taken for a
      // failure of this scheme and the next one tried.
      if (auto err = ctx.Err()) return Fail(*err);
      if (scheme == "https" && Is(resp.error(), http::kTLS)) {
        tls_error = resp.error();
      } else if (!other_error) {
        other_error = resp.error();
      }
      continue;
    }
    if (resp->status_code != 200 && resp->status_code != 401) {
      // This text means a TLS server was asked in plain HTTP. It says nothing about the registry,
      // so it is not kept as the odd reply to report.
      bool tls_only = resp->body.find("HTTP request to an HTTPS server") != std::string::npos;
      if (!tls_only && !odd) odd = std::move(*resp);
      continue;
    }
    Challenge challenge;
    if (resp->status_code == 401) {
      // The first bearer or basic challenge in header order wins; other schemes are passed over.
      for (const Challenge& c : ParseChallenges(resp->header.Get("Www-Authenticate"))) {
        if (c.scheme == "bearer" || c.scheme == "basic") {
          challenge = c;
          break;
        }
      }
      if (challenge.scheme.empty()) {
        return Fail(Errorf("GET {}: 401 Unauthorized without a Basic or Bearer challenge", url));
      }
    }
    // After a 200 the challenge stays empty, and Authorize then adds no header.
    scheme_ = scheme;
    challenge_ = challenge;
    if (options_.pings) options_.pings->Put(cache_key, {scheme_, challenge_});
    return Ok();
  }
  // Nothing answered as a registry: the most telling failure.
  if (odd) return CheckStatus(*odd, "GET", {200, 401});
  if (tls_error) return Fail(Wrapf(*tls_error, "ping {}", host_));
  return Fail(Wrapf(*other_error, "ping {}", host_));
}

std::string Transport::URL(std::string_view path) const { return scheme_ + "://" + host_ + std::string(path); }

int Transport::TokenFetches() const {
  std::lock_guard lock(mu_);
  return token_fetches_;
}

// Fetches a token for the scope unless one was already fetched with it. Without a bearer challenge
// there is nothing to do.
Status Transport::EnsureScope(const ctx::Ctx& ctx, const std::string& scope) const {
  if (challenge_.scheme != "bearer") return Ok();
  // Threads asking for the same scope wait for the one fetching its token.
  std::lock_guard refreshing(refresh_mu_);
  {
    // mu_ is released before FetchToken, which locks it again. The order is refresh_mu_ first,
    // then mu_; taking them the other way round could deadlock.
    std::lock_guard lock(mu_);
    if (token_scopes_.contains(scope)) return Ok();
  }
  return FetchToken(ctx, scope);
}

// Unlike EnsureScope, fetches even if the scope is already recorded, because WithRetries calls it
// when the registry has just refused the current token.
Status Transport::Refresh(const ctx::Ctx& ctx, const std::string& extra_scope) const {
  std::lock_guard refreshing(refresh_mu_);
  return FetchToken(ctx, extra_scope);
}

// The caller must hold refresh_mu_. mu_ is taken only around the state changes, not during the
// request, so other threads can go on using the current token.
Status Transport::FetchToken(const ctx::Ctx& ctx, const std::string& extra_scope) const {
  // A ready-made registry token is used as it is, with no request and no scopes recorded.
  if (!creds_.RegistryToken.empty()) {
    std::lock_guard lock(mu_);
    token_ = creds_.RegistryToken;
    return Ok();
  }
  std::vector<std::string> scopes;
  std::string refresh;
  {
    std::lock_guard lock(mu_);
    // Scopes accumulate: the new token replaces the old one, so it must cover everything asked for
    // earlier as well.
    if (!extra_scope.empty()) scopes_.insert(extra_scope);
    scopes.assign(scopes_.begin(), scopes_.end());
    refresh = !creds_.IdentityToken.empty() ? creds_.IdentityToken : refresh_token_;
  }
  auto realm_it = challenge_.params.find("realm");
  if (realm_it == challenge_.params.end() || realm_it->second.empty()) {
    return Fail(Errorf("{}: Bearer challenge without a realm", host_));
  }
  const std::string& realm = realm_it->second;
  std::string service;
  if (auto it = challenge_.params.find("service"); it != challenge_.params.end()) service = it->second;
  auto parsed = http::ParseURL(realm);
  if (!parsed) return Fail(Wrap(parsed.error(), "token realm"));
  if (parsed->scheme() != "https" && parsed->scheme() != "http") {
    return Fail(Errorf("token realm {}: not an http or https URL", realm));
  }

  http::Request req;
  if (!refresh.empty()) {
    // OAuth2 refresh grant, the scopes space-separated in one parameter.
    boost::urls::url form;
    // The empty URL serves as a form encoder: its params escape each pair, and its encoded query
    // becomes the POST body.
    form.params().append({"grant_type", "refresh_token"});
    form.params().append({"service", service});
    form.params().append({"client_id", "qo"});
    form.params().append({"refresh_token", refresh});
    std::string joined;
    for (const std::string& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    if (!joined.empty()) form.params().append({"scope", joined});
    req = {.method = "POST", .url = realm, .body = std::string(form.encoded_query())};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  } else {
    // Starting from a copy of the realm keeps any query it already has. Here each scope gets its
    // own parameter, as in scope=a&scope=b.
    boost::urls::url u = *parsed;
    if (!service.empty()) u.params().append({"service", service});
    for (const std::string& s : scopes) u.params().append({"scope", s});
    bool has_user = !creds_.Username.empty() || !creds_.Password.empty();
    // Ask for a refresh token so that later scopes need no password.
    if (has_user) u.params().append({"offline_token", "true"});
    req = {.method = "GET", .url = std::string(u.buffer())};
    if (has_user) req.header.Set("Authorization", BasicAuthorization(creds_));
  }
  // Set after the branches because both assign a whole new request, which would reset it.
  req.max_body_bytes = kMaxReplyBytes;
  const RetryPolicy& rp = options_.retry;
  std::chrono::milliseconds wait = rp.initial;
  Result<http::Response> resp = Fail("token: not fetched");
  // With attempts = 3, initial = 100 ms and factor = 2, up to three requests go out, with waits of
  // 100 and 200 ms between them. An attempts value of 0 still sends one.
  for (int attempt = 0;; ++attempt) {
    resp = client_.Do(ctx, req);
    bool retry = resp ? Retryable(resp->status_code) : Is(resp.error(), http::kConnectionDropped);
    if (!retry || attempt + 1 >= std::max(1, rp.attempts)) break;
    QO_TRY(rp.sleep ? rp.sleep(ctx, wait) : ctx::Sleep(ctx, wait));
    wait = std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * rp.factor));
  }
  if (!resp) return Fail(Wrap(resp.error(), "fetching token"));
  QO_TRY_WRAP(CheckStatus(*resp, req.method, {200}), "fetching token");
  auto reply = json::Unmarshal<TokenReply>(resp->body);
  if (!reply) return Fail(Wrapf(reply.error(), "fetching token: reading the reply of {}", realm));
  std::string token = !reply->token.empty() ? reply->token : reply->access_token;
  if (token.empty()) return Fail(Errorf("fetching token: {} answered no token", realm));
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  // Records the scopes asked for, not those granted. If the server granted fewer, the 401 handling
  // in WithRetries asks again.
  token_scopes_.insert(scopes.begin(), scopes.end());
  // A reply without a refresh token leaves the earlier one in use.
  if (!reply->refresh_token.empty()) refresh_token_ = reply->refresh_token;
  ++token_fetches_;
  return Ok();
}

void Transport::Authorize(http::Request& req) const {
  if (challenge_.scheme == "basic") {
    if (creds_.Username.empty() && creds_.Password.empty()) return;
    req.header.Set("Authorization", BasicAuthorization(creds_));
  } else if (challenge_.scheme == "bearer") {
    // token_ can be replaced by a refresh on another thread while requests are being prepared.
    std::lock_guard lock(mu_);
    if (!token_.empty()) req.header.Set("Authorization", "Bearer " + token_);
  }
}

// Sends until a result is final, with at most one token refresh per call. The two callbacks read
// the status and challenge from T, so buffered and streamed replies share this loop. When attempts
// run out, the last result is returned as it is, even a 503.
template <typename T>
Result<T> Transport::WithRetries(const ctx::Ctx& ctx, http::Request& req,
                                 const std::function<Result<T>(http::Request&)>& send,
                                 const std::function<int(const T&)>& status_of,
                                 const std::function<std::string(const T&)>& challenge_of) const {
  const RetryPolicy& rp = options_.retry;
  std::chrono::milliseconds wait = rp.initial;
  bool refreshed = false;
  bool fresh_body = true;
  for (int attempt = 0;;) {
    // Each pass works on a fresh copy, so the Authorization header of a replaced token is not
    // carried over.
    http::Request r = req;
    if (!fresh_body) {
      // The earlier send may have consumed the reader, so a resend needs a new one from get_body.
      // can_resend below ensures that get_body is set whenever a second pass is reached with a
      // reader.
      if (r.body_reader) {
        auto reader = r.get_body();
        if (!reader) return Fail(reader.error());
        r.body_reader = std::move(*reader);
      }
    }
    Authorize(r);
    fresh_body = false;
    Result<T> res = send(r);
    bool can_resend = !req.body_reader || static_cast<bool>(req.get_body);
    // A refresh neither waits nor uses up an attempt, and the refreshed flag keeps it from
    // looping. A second 401 is not retryable and goes back to the caller.
    if (res && status_of(*res) == 401 && challenge_.scheme == "bearer" && !refreshed && can_resend) {
      // The registry may want a scope we do not hold yet: ask once more.
      refreshed = true;
      std::string scope;
      for (const Challenge& c : ParseChallenges(challenge_of(*res))) {
        if (c.scheme == "bearer") {
          if (auto it = c.params.find("scope"); it != c.params.end()) scope = it->second;
        }
      }
      QO_TRY(Refresh(ctx, scope));
      continue;
    }
    bool retry = res ? Retryable(status_of(*res)) : Is(res.error(), http::kConnectionDropped);
    ++attempt;
    if (!retry || !can_resend || attempt >= std::max(1, rp.attempts) || ctx.Done()) return res;
    QO_TRY(rp.sleep ? rp.sleep(ctx, wait) : ctx::Sleep(ctx, wait));
    wait = std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * rp.factor));
  }
}

Result<http::Response> Transport::Do(const ctx::Ctx& ctx, http::Request req) const {
  // Zero means the caller set no limit; the reply is buffered in memory, so it gets one.
  if (req.max_body_bytes == 0) req.max_body_bytes = kMaxReplyBytes;
  return WithRetries<http::Response>(
      ctx, req, [&](http::Request& r) { return client_.Do(ctx, r); },
      [](const http::Response& r) { return r.status_code; },
      [](const http::Response& r) { return r.header.Get("Www-Authenticate"); });
}

// Retries cover only the time until the reply's head arrives. A connection lost later, while the
// caller reads the stream, is not retried here.
Result<std::unique_ptr<http::ResponseStream>> Transport::Open(const ctx::Ctx& ctx, http::Request req) const {
  using Stream = std::unique_ptr<http::ResponseStream>;
  return WithRetries<Stream>(
      ctx, req, [&](http::Request& r) { return client_.Open(ctx, r); },
      [](const Stream& s) { return s->head().status_code; },
      [](const Stream& s) { return s->head().header.Get("Www-Authenticate"); });
}

}  // namespace qo::remote
