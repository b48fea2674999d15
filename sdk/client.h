// The Morvane cloud API client: joins an operation's path to a base address,
// sends an optional JSON body, turns replies outside 2xx into errors and
// decodes successful replies into the caller's record.
//
//   sdk::Config cfg = sdk::NewConfig({[&](sdk::Config& c) { c.client = session_client; }});
//   auto req = QO_TRY(cfg.client->NewRequest(ctx, "GET", "v1/organizations", "7"));
//   Organization org;
//   QO_TRY(cfg.client->Do(req, &org));
//
// Every service client (sdk/service/...) holds a Config and makes one
// NewRequest and one Do per operation. Clients are immutable after
// construction and serve concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/http/client.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "sdk/errors/errors.h"

namespace qo::sdk {

// The address of the Morvane cloud API used when nothing else is set.
inline constexpr std::string_view kDefaultBaseURL = "https://api.morvane.io";
inline constexpr std::string_view kDefaultUserAgent = "qo-sdk-go";

// A prepared request: the HTTP request (absolute URL) bound to its context.
struct Request {
  ctx::Ctx ctx;
  http::Request http;
};

// A reply being handled: its head and its body, read at most once from the
// wire. An error handler may read the body and put bytes back for Do.
class Reply {
 public:
  explicit Reply(std::unique_ptr<http::ResponseStream> stream);
  // For replies already read whole.
  explicit Reply(http::Response whole);
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  const http::Response& head() const { return head_; }
  int status_code() const { return head_.status_code; }
  // The rest of the body (or the bytes put back).
  Result<std::string> ReadAll();
  // Makes `bytes` the body that the next ReadAll returns.
  void PutBack(std::string bytes);
  // True once the body was read (or put back).
  bool body_read() const { return read_; }

 private:
  std::unique_ptr<http::ResponseStream> stream_;
  http::Response head_;
  std::optional<std::string> held_;
  bool read_ = false;
};

// Decides whether a reply is an error and turns it into one.
class ResponseErrorHandler {
 public:
  virtual ~ResponseErrorHandler() = default;
  virtual Status Handle(Reply& reply) const = 0;
};

// How much of a reply body an error message may carry: 2 KiB, as the
// Kubernetes client keeps, so that a huge or hostile page never becomes the
// error text.
inline constexpr size_t kMaxBodyInMessage = 2048;

// `body`, cut to kMaxBodyInMessage bytes.
inline std::string_view BodyForMessage(std::string_view body) {
  return body.size() > kMaxBodyInMessage ? body.substr(0, kMaxBodyInMessage) : body;
}

// No error for 2xx; otherwise the cloud's JSON error reply when the body
// holds one with a non-zero status, else an error with the HTTP status, its
// reason phrase as title and the body (when not empty, at most
// kMaxBodyInMessage bytes of it) as detail.
class DefaultErrorHandler : public ResponseErrorHandler {
 public:
  Status Handle(Reply& reply) const override;
};

// Decodes a reply body into the caller's result; null for no result.
using ResultDecoder = std::function<Status(std::string_view body)>;

// A decoder into `*out`, a record or any type lib/json reads.
template <typename T>
ResultDecoder DecodeInto(T* out) {
  if (out == nullptr) return nullptr;
  return [out](std::string_view body) -> Status {
    *out = QO_TRY(json::Unmarshal<T>(body));
    return Ok();
  };
}

class HTTPClient;
// Changes an HTTPClient in place.
using ClientModifierFn = std::function<void(HTTPClient&)>;

// The interface every service uses.
class Client {
 public:
  virtual ~Client() = default;

  // Sends the request; on success decodes the JSON reply body with `result`
  // when given (without a result the body is not read).
  virtual Status Do(const Request& req, const ResultDecoder& result) const = 0;

  // Prepares a request: `prefix` and `path` joined as path elements and
  // resolved against the base address; `body`, when given, is JSON text sent
  // as "application/json".
  virtual Result<Request> NewRequestText(const ctx::Ctx& ctx, std::string_view method,
                                         std::string_view prefix, std::string_view path,
                                         std::optional<std::string> body) const = 0;

  // A copy with the modifiers applied to the copy only.
  virtual std::shared_ptr<Client> With(const std::vector<ClientModifierFn>& modifiers) const = 0;

  // NewRequest without a body.
  Result<Request> NewRequest(const ctx::Ctx& ctx, std::string_view method, std::string_view prefix,
                             std::string_view path) const {
    return NewRequestText(ctx, method, prefix, path, std::nullopt);
  }

  // NewRequest with `body` encoded as JSON (no HTML escaping, ending with a
  // newline).
  template <typename B>
  Result<Request> NewRequest(const ctx::Ctx& ctx, std::string_view method, std::string_view prefix,
                             std::string_view path, const B& body) const {
    std::string text;
    QO_TRY(json::AppendValue(text, body, json::WriteOptions{.escape_html = false}));
    text.push_back('\n');
    return NewRequestText(ctx, method, prefix, path, std::move(text));
  }

  // Do without a result.
  Status Do(const Request& req) const { return Do(req, ResultDecoder()); }
  // Do decoding into `*out`.
  template <typename T>
  Status Do(const Request& req, T* out) const {
    return Do(req, DecodeInto(out));
  }
};

// The implementation of Client.
class HTTPClient : public Client {
 public:
  std::string base_url = std::string(kDefaultBaseURL);
  std::shared_ptr<const ResponseErrorHandler> error_handler;
  http::Client http;
  std::string user_agent = std::string(kDefaultUserAgent);

  Status Do(const Request& req, const ResultDecoder& result) const override;
  Result<Request> NewRequestText(const ctx::Ctx& ctx, std::string_view method, std::string_view prefix,
                                 std::string_view path, std::optional<std::string> body) const override;
  std::shared_ptr<Client> With(const std::vector<ClientModifierFn>& modifiers) const override;

  using Client::Do;
  using Client::NewRequest;
};

// The HTTP client of NewClient: a 10-second time-out, no cookie jar, proxies
// from the environment, and an "x-request-id" on every request.
http::Client DefaultHTTP();

// A new HTTPClient with the defaults, after applying `modifiers` in order.
std::shared_ptr<HTTPClient> NewClient(const std::vector<ClientModifierFn>& modifiers = {});

// Receives debug and info messages; nothing in the library writes to it.
using Logger = std::function<void(std::string_view level, std::string_view msg)>;

// The configuration every service client is built on.
struct Config {
  std::shared_ptr<const Client> client;
  Logger logger = [](std::string_view, std::string_view) {};
};

using ConfigOption = std::function<void(Config&)>;

// A Config holding NewClient() and a discarding logger, after the options.
Config NewConfig(const std::vector<ConfigOption>& options = {});

// Joins slash-separated path elements as Go's path.Join does: empty elements
// are skipped and the result is cleaned ("." and ".." resolved, repeated and
// trailing slashes dropped); all-empty gives "". A query ("?...") attached to
// the last element is kept as it is.
std::string JoinPath(const std::vector<std::string_view>& elems);

// Go's URL.ResolveReference (lib/http), which keeps an escaped "/" inside
// its segment.
using http::ResolveReference;

// The escapers and the path-segment functions of lib/http (url.h): a name
// from the user enters a request path only through PathSegment (one
// segment) or PathSegments (a nested repository name, one segment per part).
using http::PathEscape;
using http::PathSegment;
using http::PathSegments;
using http::QueryEscape;

// Query or form parameters in Go's url.Values.Encode form: sorted by name
// (values of one name in order), each name and value query-escaped.
using Params = std::vector<std::pair<std::string, std::string>>;
std::string EncodeParams(Params params);

// Adds parameters to the query of a prepared request and writes the whole
// query back in the sorted encoding.
Status AddQuery(Request& req, const Params& params);

// One operation: NewRequest without a body, then Do with `result`.
Status Call(const Client& client, const ctx::Ctx& ctx, std::string_view method, std::string_view prefix,
            std::string_view path, const ResultDecoder& result = nullptr);

// One operation with a JSON body.
template <typename B>
Status CallWithBody(const Client& client, const ctx::Ctx& ctx, std::string_view method, std::string_view prefix,
                    std::string_view path, const B& body, const ResultDecoder& result = nullptr) {
  Request req = QO_TRY(client.NewRequest(ctx, method, prefix, path, body));
  return client.Do(req, result);
}

}  // namespace qo::sdk
