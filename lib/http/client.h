// The program's HTTP client: libcurl underneath for every request, loaded on
// the first one (or ahead, by PreloadCurl).
//
//   http::Client client({.base_url = "https://api.example.com", .user_agent = ua,
//                        .jar = jar});
//   auto resp = QO_TRY(client.Do(ctx, {.method = "POST", .url = "v1/things",
//                                      .body = payload}));
//   if (resp.status_code != 200) ...
//
// One Client serves a whole command and every thread in it: copies share the
// connection pool (connections, DNS answers and TLS sessions are reused
// across requests). Requests may stream their body from a reader and
// responses may stream theirs into a sink. Redirects are followed as Go's
// http.Client follows them; transport failures come back as errors reading
// like Go's (`Get "https://x/y": dial tcp 127.0.0.1:1: connect: connection
// refused`), with kinds to test for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/http/cookie.h"
#include "lib/http/header.h"

namespace qo::http {

// Kinds of transport failures (found with qo::Is anywhere in the chain).
// Cancellation and context deadlines give the context's own errors
// (qo::ctx::kCanceled, qo::ctx::kDeadlineExceeded).
// The outer error of every transport failure: `Method "URL": reason`.
inline constexpr ErrorKind kURLError{"*url.Error"};
// The peer refused the connection.
inline constexpr ErrorKind kConnectionRefused{"*net.OpError"};
// The host name did not resolve.
inline constexpr ErrorKind kHostNotFound{"*net.DNSError"};
// The client's time-out or the connect time-out passed. A context deadline
// gives the context's own error (qo::ctx::kDeadlineExceeded) instead.
inline constexpr ErrorKind kTimeout{"*http.timeoutError"};
// The TLS handshake failed (untrusted or mismatched certificate, rejected
// client certificate, protocol error).
inline constexpr ErrorKind kTLS{"*tls.CertificateVerificationError"};
// The peer closed or reset the connection before the reply was complete.
inline constexpr ErrorKind kConnectionDropped{"*errors.errorString"};
// The redirect limit was reached.
inline constexpr ErrorKind kTooManyRedirects{"*errors.errorString"};

// The idle limit of exchanges whose client and request set none, and the
// environment variable that overrides it.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{60000};
inline constexpr std::string_view kIdleTimeoutEnv = "QO_HTTP_IDLE_TIMEOUT";

// The most reply body Do holds in memory unless the request says otherwise.
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{64} << 20;

// The slowest transfer an exchange with an idle limit keeps up: averaged
// over the idle limit, fewer bytes a second than this either way end it.
inline constexpr int64_t kMinBytesPerSecond = 8;

// Bounds that hold for every reply whatever the server sends: header and
// trailer fields together at most 10 MiB ("reply from HOST:PORT: header and
// trailer fields exceed 10485760 bytes"), at most five interim (1xx) replies
// ("net/http: too many 1xx informational responses"), and Content-Length
// fields that are numbers and agree ("http: message cannot contain multiple
// Content-Length headers; got ["5" "7"]").

// The idle limit from QO_HTTP_IDLE_TIMEOUT, or kDefaultIdleTimeout when it
// is unset or empty. A value that is not a Go duration, or is negative,
// gives "invalid QO_HTTP_IDLE_TIMEOUT: CAUSE".
Result<std::chrono::milliseconds> IdleTimeoutFromEnvironment();

// Fills `buf` with up to `len` bytes of a request body and returns how many;
// 0 means the body is complete. An error aborts the request and is returned
// by Do unchanged.
using BodyReader = std::function<Result<size_t>(char* buf, size_t len)>;

// Receives the body of a response piece by piece. An error aborts the
// transfer and is returned by Do unchanged.
using BodySink = std::function<Status(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  // An absolute URL, or a reference resolved against the client's base URL.
  std::string url;
  Header header;
  // The body, held in memory. Mutually exclusive with `body_reader`.
  std::optional<std::string> body;
  // A streamed body of `content_length` bytes (-1: unknown, sent chunked).
  BodyReader body_reader;
  int64_t content_length = -1;
  // Opens a fresh reader of the same body, so that a 307/308 redirect can
  // send it again; without it such a redirect is returned to the caller.
  std::function<Result<BodyReader>()> get_body;
  // When false, 3xx replies are returned as they are.
  bool follow_redirects = true;
  // Overrides the client's time-out for this request when not zero.
  std::chrono::milliseconds timeout{0};
  // Overrides the client's idle limit for this request when set (zero: none,
  // e.g. for a watch that may stay quiet for long).
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The most bytes of reply body Do holds, counted after decoding; a longer
  // body fails the request with "reply from HOST:PORT: body exceeds N
  // bytes". 0 for kDefaultMaxBodyBytes, negative for no limit (for a caller
  // that knows the document may be large). Stream and Open hand the body on
  // as it comes and are not limited.
  int64_t max_body_bytes = 0;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1", "HTTP/2.0"
  Header header;
  // The whole body (Do), or empty when it went to a sink (Stream).
  std::string body;
  // Fields sent after the body (HTTP/2 trailers, chunked trailers), filled
  // by Do and Stream once the body is complete.
  Header trailer;
  // The URL of the request that produced this reply (after redirects).
  std::string url;
  // The certificates the server presented (PEM, leaf first), filled by Do
  // when TLSOptions::peer_certificates asks for them.
  std::vector<std::string> peer_certificates;
};

// Called once the status and header of the final reply are in, before its
// body. An error aborts the transfer and is returned by Stream unchanged.
using HeadHook = std::function<Status(const Response& head)>;

struct TLSOptions {
  // Trusted roots: PEM text or a file. Either replaces the system's roots.
  std::string ca_pem;
  std::string ca_file;
  // The client certificate and key: PEM text or files.
  std::string cert_pem;
  std::string key_pem;
  std::string cert_file;
  std::string key_file;
  // PEM files whose certificates are trusted besides the roots above (the
  // system's when neither ca_pem nor ca_file is given); one that cannot be
  // read fails the request, naming it.
  std::vector<std::string> extra_ca_files;
  // Folders of hashed certificates (as c_rehash makes them) searched besides
  // the system's.
  std::vector<std::string> extra_ca_dirs;
  // Accepts any server certificate.
  bool insecure_skip_verify = false;
  // The name checked against the server certificate (and sent as SNI) in
  // place of the URL's host.
  std::string server_name;
  // Keep the server's certificate chain for Response::peer_certificates
  // (Do only).
  bool peer_certificates = false;
};

enum class HTTPVersion {
  kDefault,  // HTTP/2 over TLS when the server offers it, HTTP/1.1 otherwise
  kHTTP1,    // HTTP/1.1 only
  // HTTP/2 from the first byte, also without TLS (h2c), as gRPC speaks it;
  // over TLS the server must agree to HTTP/2.
  kHTTP2PriorKnowledge,
};

struct Options {
  // Requests with a relative URL are resolved against it.
  std::string base_url;
  // "User-Agent" for requests that set none (Go's default when empty).
  std::string user_agent;
  TLSOptions tls;
  // The proxy: none to read HTTPS_PROXY/HTTP_PROXY/NO_PROXY from the
  // environment as Go does, "" for direct connections, or a proxy URL used
  // for every request.
  std::optional<std::string> proxy;
  // Cookies are taken from and stored into this jar when set.
  std::shared_ptr<CookieJar> jar;
  // Limit for a whole exchange, redirects and body included; 0 for none.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing a connection.
  std::chrono::milliseconds connect_timeout{30000};
  // Ends an exchange once no byte has moved for this long, either way (the
  // request body, the reply's head or body), with an error of kind kTimeout
  // naming the server: "no data from HOST:PORT for 1m0s"; and once fewer
  // than kMinBytesPerSecond have moved on average over this long ("less
  // than 8 bytes a second to or from HOST:PORT for 1m0s"), so that a server
  // dripping a byte now and then is not waited for either. Zero for none.
  // When unset: the environment's QO_HTTP_IDLE_TIMEOUT (a Go duration such
  // as "90s" or "250ms"; "0" for none), else kDefaultIdleTimeout. A pulled
  // body (Open) counts as idle only while its reader waits in Read.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Talks HTTP over this unix socket instead of TCP (the URL's host is only
  // sent in the Host header).
  std::string unix_socket;
  // Connects elsewhere for a "host:port", without a name lookup, as a custom
  // dialer would: {"api.example.test:443", "127.0.0.1:8443"}.
  std::map<std::string, std::string> connect_to;
  HTTPVersion http_version = HTTPVersion::kDefault;
  // Runs before every request that is sent, redirects included, e.g. to add
  // an "x-request-id" header.
  std::function<void(const ctx::Ctx&, Request&)> on_request;
  int max_redirects = 10;
};

// A reply whose body the caller reads, as Go's Response.Body. Closing it (or
// destroying it) before the end abandons the transfer.
class ResponseStream {
 public:
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Status and header of the reply (its body field stays empty).
  const Response& head() const;
  // Reads up to `len` bytes of the body; 0 at its end. Transport failures,
  // cancellation and time-outs of the body come back here (without the
  // method and URL prefix, as Go's body reads).
  Result<size_t> Read(char* buf, size_t len);
  // Reads the rest of the body.
  Result<std::string> ReadAll();
  void Close();

  struct State;

 private:
  friend class Client;
  explicit ResponseStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts loading and initialising libcurl on a thread of its own, for a
// command that knows it will make requests: the first request then finds it
// ready (or waits for the rest of it) instead of paying for the whole load.
// Once per process; a later call does nothing. An exit of the process waits
// for the load to end.
void PreloadCurl();

class Client {
 public:
  Client();
  explicit Client(Options options);

  const Options& options() const;

  // A client with other options sharing this client's connection pool.
  Client With(const std::function<void(Options&)>& modify) const;

  // Sends the request and reads the whole reply body into the response.
  // Every reply, whatever its status, is a response; errors are transport
  // failures, cancellation and time-outs.
  Result<Response> Do(const ctx::Ctx& ctx, const Request& req) const;

  // Sends the request and hands the final reply's body to `sink` as it
  // arrives, after `on_head` (when given) has seen the status and header.
  Result<Response> Stream(const ctx::Ctx& ctx, const Request& req, const BodySink& sink,
                          const HeadHook& on_head = nullptr) const;

  // Sends the request and returns the final reply once its head is in; the
  // caller reads the body from the stream (the client's time-out still runs
  // while it does). The stream keeps what it needs of this client alive.
  Result<std::unique_ptr<ResponseStream>> Open(const ctx::Ctx& ctx, const Request& req) const;

  class Impl;

 private:
  Client(std::shared_ptr<Impl> impl, std::shared_ptr<const Options> options);
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<const Options> options_;
};

// Go's url.Error operation text for a method: "Get", "Post", "Delete".
std::string MethodOp(std::string_view method);

}  // namespace qo::http
