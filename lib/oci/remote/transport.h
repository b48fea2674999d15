// The HTTP side of talking to an OCI registry: the /v2/ ping, Basic and
// Bearer authentication with scopes, retries, and the registry's error
// replies.
//
//   auto t = QO_TRY(remote::Transport::New(ctx, repo.Registry(), auth,
//                                          {remote::RepositoryScope(repo, "pull")}, opts));
//   auto resp = QO_TRY(t->Do(ctx, {.method = "HEAD", .url = t->URL("/v2/acme/app/manifests/v1")}));
//
// A Transport is made per registry and operation; it is safe for use by
// several threads (the token is shared under a mutex).
//
// Scheme: a registry that name::Registry calls plain-HTTP (loopback, private
// addresses, ".local", or one named insecure) and every registry when
// `insecure` is set may be spoken to over HTTP: loopback hosts are pinged
// over HTTP first and over HTTPS when that is not a registry's answer,
// others over HTTPS first. Other registries only over HTTPS. What a ping
// learnt is kept in `TransportOptions::pings` for a few minutes.
//
// Authentication: the ping's 401 challenge decides. "Basic" sends the
// credentials with every request. "Bearer" exchanges them at the realm for a
// token covering the scopes: GET with Basic credentials (or anonymously),
// or an OAuth2 POST with the refresh token when the credentials hold an
// identity token (or the token service handed one out earlier). A registry
// token in the credentials is sent as it is. A 401 whose challenge asks for
// a scope not yet held fetches a new token once and retries; a second 401
// is returned to the caller, so a registry that never accepts ends with an
// "unauthorized" error instead of a loop.
//
// Retries: replies 500, 502, 503 and 504, and connections dropped or reset
// before the reply was complete, are retried with exponential back-off up
// to `retry.attempts` tries, sleeping through `retry.sleep` (tests pass a
// sleeper that records instead of waiting). Requests with a streamed body
// are retried only when the request can reopen it (`get_body`).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/http/client.h"
#include "lib/oci/authn/authn.h"
#include "lib/oci/name/name.h"

namespace qo::remote {

// The kind of errors made from a registry's unexpected reply.
inline constexpr ErrorKind kTransportError{"*transport.Error"};

// One entry of a registry's error reply ({"errors":[{"code":...}]}).
struct Diagnostic {
  std::string code;     // "MANIFEST_UNKNOWN", "UNAUTHORIZED", ...
  std::string message;  // "manifest unknown"
  std::string detail;   // the "detail" value as JSON text, or empty
};

// The payload of kTransportError errors.
struct TransportErrorInfo : ErrorPayload {
  int status_code = 0;
  std::string method;
  std::string url;
  std::vector<Diagnostic> errors;
  // True when one of the errors has `code`.
  bool Has(std::string_view code) const;
};

// Checks a reply's status against the expected ones. Other statuses give a
// kTransportError: "GET URL: MANIFEST_UNKNOWN: manifest unknown; ..." from
// the registry's error body, or "GET URL: unexpected status code 404 Not
// Found" (with a note when the body is an HTML page, a sign that the host
// is no registry) when the body says nothing a registry would.
Status CheckStatus(const http::Response& resp, std::string_view method,
                   std::initializer_list<int> expected);

// True when `err` is a registry reply with this HTTP status or error code.
bool IsStatus(const Error& err, int status_code);
bool HasCode(const Error& err, std::string_view code);

// One challenge of a WWW-Authenticate header.
struct Challenge {
  std::string scheme;  // lower-case: "basic", "bearer"
  std::map<std::string, std::string> params;  // keys lower-case: "realm", "service", "scope"
};

// Parses a WWW-Authenticate value (RFC 7235: several challenges, quoted or
// token parameters). Text that does not parse gives what was read so far.
std::vector<Challenge> ParseChallenges(std::string_view header);

// True when the registry is asked over plain HTTP before HTTPS: a loopback
// registry that may be plain (insecure, or "http" by its name).
bool PlainHTTPFirst(const name::Registry& registry, bool insecure);

// "repository:NAME:ACTIONS" ("pull", "push,pull", "delete").
std::string RepositoryScope(const name::Repository& repo, std::string_view actions);
inline constexpr std::string_view kCatalogScope = "registry:catalog:*";

// The most reply body a registry request read whole may hold (manifests,
// listings, tokens, replies to uploads; registries refuse manifests over
// 4 MiB), so that a push's parallel uploads hold little whatever the
// registry sends. A request may ask for more with its own max_body_bytes.
inline constexpr int64_t kMaxReplyBytes = int64_t{4} << 20;

// Waits between retries; returns the context's error when it ends first.
using Sleeper = std::function<Status(const ctx::Ctx&, std::chrono::milliseconds)>;

struct RetryPolicy {
  // Tries in all, the first included.
  int attempts = 4;
  // The first wait; each later one is `factor` times longer.
  std::chrono::milliseconds initial{250};
  double factor = 3.0;
  // ctx::Sleep when empty.
  Sleeper sleep;
};

// What pings learnt about registries (scheme and challenge), kept for a few
// minutes so that the transports of one command (a copy opens one to read
// and one to write) need not ask again. Safe for use by several threads.
class PingCache {
 public:
  struct Facts {
    std::string scheme;
    Challenge challenge;
  };
  std::optional<Facts> Get(const std::string& key) const;
  void Put(const std::string& key, Facts facts);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<Facts, std::chrono::steady_clock::time_point>> facts_;
};

struct TransportOptions {
  // The HTTP client (TLS roots, proxies, time-outs); its connection pool is
  // shared.
  http::Client client;
  // Plain HTTP is allowed for every registry and certificates are not
  // checked.
  bool insecure = false;
  RetryPolicy retry;
  // "User-Agent" of every request; the client's when empty.
  std::string user_agent;
  // Shared by copies of these options; null to ping every time.
  std::shared_ptr<PingCache> pings = std::make_shared<PingCache>();
};

class Transport {
 public:
  // Pings the registry, learns its scheme and challenge, and (for Bearer)
  // fetches a token for `scopes`. Errors: the registry cannot be reached
  // over any scheme allowed, or its credentials are refused.
  static Result<std::shared_ptr<Transport>> New(const ctx::Ctx& ctx, const name::Registry& registry,
                                                authn::AuthenticatorPtr auth, std::vector<std::string> scopes,
                                                const TransportOptions& options);

  // "https://HOST" + path (path starts with "/v2/").
  std::string URL(std::string_view path) const;
  const std::string& Scheme() const { return scheme_; }
  const name::Registry& Registry() const { return registry_; }

  // Sends a request with the credentials, retrying as described above, and
  // returns the whole reply (whatever its status).
  Result<http::Response> Do(const ctx::Ctx& ctx, http::Request req) const;
  // The same, returning once the head is in; the caller reads the body.
  Result<std::unique_ptr<http::ResponseStream>> Open(const ctx::Ctx& ctx, http::Request req) const;

  // Adds a scope (a cross-repository mount needs pull on the source) and,
  // for a Bearer registry, fetches a token covering it when it is new.
  Status EnsureScope(const ctx::Ctx& ctx, const std::string& scope) const;

  // How many tokens were fetched so far (for tests and diagnostics).
  int TokenFetches() const;

 private:
  Transport() = default;
  Status Ping(const ctx::Ctx& ctx);
  // Fetches a token for the scopes held and `extra_scope`, one thread at a
  // time (FetchToken expects refresh_mu_ held).
  Status Refresh(const ctx::Ctx& ctx, const std::string& extra_scope) const;
  Status FetchToken(const ctx::Ctx& ctx, const std::string& extra_scope) const;
  void Authorize(http::Request& req) const;
  // One exchange with retries; `open` does the actual send.
  template <typename T>
  Result<T> WithRetries(const ctx::Ctx& ctx, http::Request& req,
                        const std::function<Result<T>(http::Request&)>& send,
                        const std::function<int(const T&)>& status_of,
                        const std::function<std::string(const T&)>& challenge_of) const;

  name::Registry registry_;
  authn::AuthenticatorPtr auth_;
  authn::AuthConfig creds_;
  TransportOptions options_;
  http::Client client_;
  std::string scheme_;
  std::string host_;
  // The ping's challenge: empty scheme when the registry needs nothing.
  Challenge challenge_;

  mutable std::mutex refresh_mu_;  // held while a token is fetched
  mutable std::mutex mu_;
  // Guarded by mu_.
  mutable std::set<std::string> scopes_;
  mutable std::set<std::string> token_scopes_;  // what the current token was asked for
  mutable std::string token_;          // the bearer token
  mutable std::string refresh_token_;  // handed out by the token service
  mutable int token_fetches_ = 0;
};

}  // namespace qo::remote
