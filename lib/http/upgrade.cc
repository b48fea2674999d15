/*
 * Opens a connection, asks the server to switch protocols with an HTTP/1.1 Upgrade request and
 * hands back the raw byte stream. DialUpgrade dials with DialPlain or DialTLS, sends the request
 * and reads the reply through Beast, then returns the same connection for the new protocol. Conn
 * hides whether a socket or libcurl moves the bytes; both kinds report "not ready" instead of
 * blocking, and WaitFd does the waiting so that a context can end it. Bytes that arrive right
 * behind the reply head are kept and come out of Read first.
 */
#include "lib/http/upgrade.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "lib/http/beast_stream.h"
#include "lib/http/curl_api.h"
#include "lib/http/field_check.h"
#include "lib/json/json.h"

namespace qo::http {

namespace beast = boost::beast;

namespace {

// Waits until `fd` is ready for `events` or the context ends.
Status WaitFd(const ctx::Ctx& ctx, int fd, short events) {
  // An ended context fails even when the descriptor is ready.
  if (auto err = ctx.Err()) return Fail(*err);
  pollfd fds[2] = {{fd, events, 0}, {ctx.WaitFd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("poll: {}", std::strerror(errno)));
    // The context is looked at before the descriptor, so cancellation wins when both are ready.
    if (fds[1].revents != 0 && ctx.Done()) return Fail(*ctx.Err());
    // Error and hang-up conditions count as ready too; the caller's next read or write then
    // reports the actual cause.
    if (fds[0].revents != 0) return Ok();
  }
}

// What both transports share. DialUpgrade fills head_ and pending_ after the handshake, before the
// caller gets the connection.
class Conn : public UpgradedConn {
 public:
  const Response& head() const override { return head_; }
  Response head_;
  std::string pending_;  // bytes read past the head

  Result<std::optional<size_t>> Read(char* buf, size_t len) override {
    // Kept bytes are served alone and not topped up from the socket: with 10 pending and a len of
    // 4, the first call returns 4 and the next can return the other 6.
    if (!pending_.empty()) {
      size_t n = std::min(len, pending_.size());
      std::memcpy(buf, pending_.data(), n);
      pending_.erase(0, n);
      return std::optional<size_t>(n);
    }
    return RawRead(buf, len);
  }
  // No value means nothing is available yet, 0 means the end of the stream, and any other number
  // is the count of bytes read. Callers must keep the first two apart.
  virtual Result<std::optional<size_t>> RawRead(char* buf, size_t len) = 0;

  // Some bytes, waiting for them (0 at the end).
  Result<size_t> ReadWait(const ctx::Ctx& ctx, std::span<char> buf) {
    // Reads before it waits, because a TLS library may already hold decrypted bytes that poll on
    // the socket would not show. It bypasses pending_, which is still empty during the handshake.
    for (;;) {
      auto n = QO_TRY(RawRead(buf.data(), buf.size()));
      if (n) return *n;
      QO_TRY(WaitFd(ctx, Fd(), POLLIN));
    }
  }
};

// Owns the descriptor and closes it. DialPlain opens it non-blocking, which the EAGAIN branches
// below rely on.
class PlainConn : public Conn {
 public:
  explicit PlainConn(int fd) : fd_(fd) {}
  ~PlainConn() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  Result<std::optional<size_t>> RawRead(char* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
      return Fail(Errorf("read: {}", std::strerror(errno)));
    }
  }
  Result<size_t> WriteSome(std::string_view data) override {
    for (;;) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default kills the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      // Zero tells Write to wait until the socket can take more.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return Fail(Errorf("write: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

// Owns the curl handle, and through it the connection: cleaning up the handle closes the socket.
// fd_ is kept for polling only and must not be closed here.
class CurlConn : public Conn {
 public:
  CurlConn(CURL* easy, int fd) : easy_(easy), fd_(fd) {}
  ~CurlConn() override { Curl().easy_cleanup(easy_); }
  int Fd() const override { return fd_; }
  Result<std::optional<size_t>> RawRead(char* buf, size_t len) override {
    size_t n = 0;
    CURLcode rc = Curl().easy_recv(easy_, buf, len, &n);
    // CURLE_OK with n == 0 is the end of the stream, while CURLE_AGAIN means no data yet.
    if (rc == CURLE_OK) return std::optional<size_t>(n);
    if (rc == CURLE_AGAIN) return std::optional<size_t>();
    return Fail(Errorf("read: {}", Curl().easy_strerror(rc)));
  }
  Result<size_t> WriteSome(std::string_view data) override {
    size_t n = 0;
    CURLcode rc = Curl().easy_send(easy_, data.data(), data.size(), &n);
    if (rc == CURLE_OK) return n;
    if (rc == CURLE_AGAIN) return size_t{0};
    return Fail(Errorf("write: {}", Curl().easy_strerror(rc)));
  }

 private:
  CURL* easy_;
  int fd_;
};

// Tries the resolved addresses in turn and returns the first that connects. If none does, the
// error carries the reason from the last failed connect.
Result<std::unique_ptr<Conn>> DialPlain(const ctx::Ctx& parent, const std::string& host, const std::string& port,
                                        std::chrono::milliseconds timeout) {
  // One deadline covers all addresses together, not each of them.
  auto [ctx, cancel] = ctx::WithTimeout(parent, timeout);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("dial tcp {}:{}: {}", host, port, gai_strerror(rc)));
  }
  std::string last = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
    // attempt ends, whether it worked or not, so SO_ERROR has to be read for the outcome.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
      auto st = WaitFd(ctx, fd, POLLOUT);
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (st && err == 0) {
        ::freeaddrinfo(res);
        return std::unique_ptr<Conn>(new PlainConn(fd));
      }
      // The wait itself ended, through the context or a poll error, so trying further addresses
      // would be pointless.
      if (!st) {
        ::close(fd);
        ::freeaddrinfo(res);
        // The caller's own cancellation and poll errors pass through unchanged; only the local
        // deadline becomes an i/o timeout.
        if (parent.Err() || !ctx.Err()) return Fail(st.error());
        return Fail(Errorf("dial tcp {}:{}: i/o timeout", host, port));
      }
      last = std::strerror(err);
    } else {
      last = std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail(Errorf("dial tcp {}:{}: {}", host, port, last));
}

// libcurl's progress callback: a non-zero answer ends the handshake when
// the context has ended.
int AbortWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const ctx::Ctx*>(ctx)->Done() ? 1 : 0;
}

// Lets libcurl do the TCP connect and TLS handshake, then keeps the handle as the transport. On
// success the CurlConn takes the handle over; the failure paths after its creation clean it up.
Result<std::unique_ptr<Conn>> DialTLS(const ctx::Ctx& ctx, const boost::urls::url& url, const TLSOptions& tls,
                                      std::chrono::milliseconds timeout) {
  const CurlAPI& api = Curl();
  if (!api.ok()) return Fail(New(api.error));
  CURL* easy = api.easy_init();
  if (easy == nullptr) return Fail("curl_easy_init failed");
  std::string host(url.encoded_host_and_port());
  std::string port(url.port());
  // The CONNECT_TO entry below needs an explicit port even when the URL leaves it out.
  if (port.empty()) port = "443";
  // A server name of its own is the name checked and sent, on a
  // connection to the URL's host.
  std::string target = fmt::format("https://{}/", host);
  std::string connect_to;
  curl_slist* connect_list = nullptr;
  if (!tls.server_name.empty()) {
    target = fmt::format("https://{}:{}/", tls.server_name, port);
    connect_to = fmt::format("{}:{}:{}:{}", tls.server_name, port, std::string(url.encoded_host()), port);
    connect_list = api.slist_append(nullptr, connect_to.c_str());
    api.easy_setopt(easy, CURLOPT_CONNECT_TO, connect_list);
  }
  api.easy_setopt(easy, CURLOPT_URL, target.c_str());
  // Makes easy_perform stop once the connection and its TLS handshake are done, leaving it for
  // easy_send and easy_recv.
  api.easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_PROXY, "");
  // CURL_BLOB_COPY makes libcurl take its own copy, so the handle does not depend on `tls` staying
  // alive.
  curl_blob ca{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
  curl_blob cert{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_COPY};
  if (!tls.ca_pem.empty()) api.easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  if (!tls.ca_file.empty()) api.easy_setopt(easy, CURLOPT_CAINFO, tls.ca_file.c_str());
  if (!tls.cert_pem.empty()) api.easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
  if (!tls.cert_file.empty()) api.easy_setopt(easy, CURLOPT_SSLCERT, tls.cert_file.c_str());
  if (!tls.key_pem.empty()) api.easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
  if (!tls.key_file.empty()) api.easy_setopt(easy, CURLOPT_SSLKEY, tls.key_file.c_str());
  if (tls.insecure_skip_verify) {
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // At least 1, because libcurl reads 0 as its own default timeout.
  api.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  // libcurl calls the progress callback only while NOPROGRESS is off.
  api.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &AbortWhenDone);
  api.easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<ctx::Ctx*>(&ctx));
  CURLcode rc = api.easy_perform(easy);
  if (connect_list != nullptr) {
    // libcurl keeps a pointer to the list and does not copy it, so the option is cleared before
    // the list is freed.
    api.easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
    api.slist_free_all(connect_list);
  }
  // The handle outlives this call but the context may not, so the callback that reads it is
  // removed.
  api.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
  api.easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  // Comes before the check of rc: a cancelled handshake reports the context's error rather than
  // libcurl's aborted callback, and a handshake that finished just as the context ended is
  // dropped.
  if (auto err = ctx.Err()) {
    api.easy_cleanup(easy);
    return Fail(*err);
  }
  if (rc != CURLE_OK) {
    api.easy_cleanup(easy);
    return Fail(Errorf("dial tls {}: {}", host, api.easy_strerror(rc)));
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  api.easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd);
  return std::unique_ptr<Conn>(new CurlConn(easy, static_cast<int>(fd)));
}

// The text of a reply refusing the upgrade: a Kubernetes Status's message,
// else the body as it is.
std::string ErrorText(const std::string& body) {
  // {"message": "pod not found"} gives "pod not found"; text that is not JSON, or an object
  // without a string message, comes back whole.
  if (auto v = json::Parse(body); v && v->is_object()) {
    if (auto m = v->find("message"); m != v->end() && m->is_string()) return m->get<std::string>();
  }
  return body;
}

}  // namespace

// Sends all of `data`, in pieces if need be. A failure may come after part of it has gone out, so
// the caller cannot simply send the same data again. Empty data succeeds without a look at the
// context.
Status UpgradedConn::Write(const ctx::Ctx& ctx, std::string_view data) {
  while (!data.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    size_t n = QO_TRY(WriteSome(data));
    if (n > 0) {
      data.remove_prefix(n);
      continue;
    }
    QO_TRY(WaitFd(ctx, Fd(), POLLOUT));
  }
  return Ok();
}

// Checks the URL and header fields before dialing, so bad input costs no connection. Until the
// final return `conn` owns the connection, and each error path closes it.
Result<std::unique_ptr<UpgradedConn>> DialUpgrade(const ctx::Ctx& ctx, const UpgradeRequest& req) {
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) return Fail(Errorf("parse {:?}: invalid URL", req.url));
  boost::urls::url url(*parsed);
  std::string scheme(url.scheme());
  if (scheme != "http" && scheme != "https") return Fail(Errorf("unsupported protocol scheme {:?}", scheme));
  QO_TRY(CheckFields(req.header));
  Header fixed;
  if (!req.user_agent.empty()) fixed.Set("User-Agent", req.user_agent);
  fixed.Set("Upgrade", req.protocol);
  QO_TRY(CheckFields(fixed));

  std::unique_ptr<Conn> conn;
  if (scheme == "http") {
    std::string port(url.port());
    // host_address gives an IPv6 address without its brackets, the form getaddrinfo takes.
    conn = QO_TRY(DialPlain(ctx, std::string(url.host_address()), port.empty() ? "80" : port, req.connect_timeout));
  } else {
    conn = QO_TRY(DialTLS(ctx, url, req.tls, req.connect_timeout));
  }

  // The reply, with its body when it refuses, must come in time.
  auto [reply_ctx, cancel] = ctx::WithTimeout(ctx, req.reply_timeout);
  auto fail = [&](const Error& err, std::string_view what) -> Error {
    // The outer context comes first because reply_ctx derives from it and ends along with it;
    // otherwise a cancelled call would be reported as a slow server.
    if (auto e = ctx.Err()) return *e;
    if (auto e = reply_ctx.Err()) return Wrap(New("timed out waiting for the server"), what);
    return Wrap(err, what);
  };
  BeastStream stream([&](std::span<char> b) { return conn->ReadWait(reply_ctx, b); },
                     [&](std::string_view d) { return conn->Write(reply_ctx, d); });

  std::string target(url.encoded_target());
  if (target.empty()) target = "/";
  beast::http::request<beast::http::empty_body> r{beast::http::string_to_verb(req.method), target, 11};
  // Beast has no verb for an unusual method, so its text is set directly.
  if (r.method() == beast::http::verb::unknown) r.method_string(req.method);
  r.set(beast::http::field::host, std::string(url.encoded_host_and_port()));
  for (const auto& [name, value] : fixed) r.set(name, value);
  // insert keeps repeated names as separate fields, where set would leave only the last value.
  for (const auto& [name, value] : req.header) r.insert(name, value);
  // Set after the caller's fields so that these two replace any Connection or Content-Length given
  // there.
  r.set(beast::http::field::connection, "Upgrade");
  r.set(beast::http::field::content_length, "0");
  boost::system::error_code ec;
  beast::http::write(stream, r, ec);
  if (ec) return Fail(fail(stream.ErrorFor(ec), "error sending the upgrade request"));

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.header_limit(kMaxUpgradeHead);
  parser.body_limit(kMaxUpgradeErrorBody);
  // Stops after the head, though `buffer` may by then hold bytes that follow it.
  beast::http::read_header(stream, buffer, parser, ec);
  if (ec) return Fail(fail(stream.ErrorFor(ec), "error reading the upgrade reply"));

  Response& resp = conn->head_;
  const auto& head = parser.get();
  resp.status_code = static_cast<int>(head.result_int());
  resp.proto = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  resp.status = fmt::format("{} {}", resp.status_code, std::string(head.reason()));
  for (const auto& field : head) resp.header.Add(std::string(field.name_string()), std::string(field.value()));

  if (resp.status_code != 101) {
    // What the server says about the refusal, as far as it fits and comes
    // in time; a body cut short still names the cause.
    std::string body;
    if (!parser.is_done()) {
      // `ec` is not treated as a failure: after a timeout or an early close, whatever part of the
      // body arrived is still used.
      beast::http::read(stream, buffer, parser, ec);
      body = parser.get().body();
      if (ec == beast::http::error::body_limit) body = body.substr(0, kMaxUpgradeErrorBody);
    }
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    // The payload lets callers act on the status code without parsing the message.
    auto refused = std::make_shared<UpgradeRefused>();
    refused->status_code = resp.status_code;
    return Fail(New("unable to upgrade connection: " + (body.empty() ? resp.status : ErrorText(body)))
                    .WithPayload(refused));
  }
  std::string got = resp.header.Get("Upgrade");
  // A 101 reply is not enough: the server must also name the requested protocol, in any letter
  // case.
  if (!EqualFold(got, req.protocol)) {
    return Fail(Errorf("unable to upgrade connection: the server switched to {:?}", got));
  }
  // These bytes already belong to the new protocol and will not arrive again, so dropping them
  // would lose the start of the server's stream.
  conn->pending_ = beast::buffers_to_string(buffer.data());
  return std::unique_ptr<UpgradedConn>(std::move(conn));
}

}  // namespace qo::http
