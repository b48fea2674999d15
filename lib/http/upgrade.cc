#include "lib/http/upgrade.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "lib/http/curl_api.h"

namespace qo::http {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxErrorBody = 64 * 1024;

// Waits until `fd` is ready for `events` or the context ends.
Status WaitFd(const ctx::Ctx& ctx, int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {ctx.WaitFd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("poll: {}", std::strerror(errno)));
    if (fds[1].revents != 0 && ctx.Done()) return Fail(*ctx.Err());
    if (fds[0].revents != 0) return Ok();
  }
}

class Conn : public UpgradedConn {
 public:
  const Response& head() const override { return head_; }
  Response head_;
  std::string pending_;  // bytes read past the head

  Result<std::optional<size_t>> Read(char* buf, size_t len) override {
    if (!pending_.empty()) {
      size_t n = std::min(len, pending_.size());
      std::memcpy(buf, pending_.data(), n);
      pending_.erase(0, n);
      return std::optional<size_t>(n);
    }
    return RawRead(buf, len);
  }
  virtual Result<std::optional<size_t>> RawRead(char* buf, size_t len) = 0;
};

class PlainConn : public Conn {
 public:
  explicit PlainConn(int fd) : fd_(fd) {}
  ~PlainConn() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  Result<std::optional<size_t>> RawRead(char* buf, size_t len) override {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<size_t>();
    return Fail(Errorf("read: {}", std::strerror(errno)));
  }
  Status Write(const ctx::Ctx& ctx, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        QO_TRY(WaitFd(ctx, fd_, POLLOUT));
        continue;
      }
      return Fail(Errorf("write: {}", std::strerror(errno)));
    }
    return Ok();
  }

 private:
  int fd_;
};

class CurlConn : public Conn {
 public:
  CurlConn(CURL* easy, int fd) : easy_(easy), fd_(fd) {}
  ~CurlConn() override { Curl().easy_cleanup(easy_); }
  int Fd() const override { return fd_; }
  Result<std::optional<size_t>> RawRead(char* buf, size_t len) override {
    size_t n = 0;
    CURLcode rc = Curl().easy_recv(easy_, buf, len, &n);
    if (rc == CURLE_OK) return std::optional<size_t>(n);
    if (rc == CURLE_AGAIN) return std::optional<size_t>();
    return Fail(Errorf("read: {}", Curl().easy_strerror(rc)));
  }
  Status Write(const ctx::Ctx& ctx, std::string_view data) override {
    while (!data.empty()) {
      size_t n = 0;
      CURLcode rc = Curl().easy_send(easy_, data.data(), data.size(), &n);
      if (rc == CURLE_OK) {
        data.remove_prefix(n);
        continue;
      }
      if (rc == CURLE_AGAIN) {
        QO_TRY(WaitFd(ctx, fd_, POLLOUT));
        continue;
      }
      return Fail(Errorf("write: {}", Curl().easy_strerror(rc)));
    }
    return Ok();
  }

 private:
  CURL* easy_;
  int fd_;
};

Result<std::unique_ptr<Conn>> DialPlain(const ctx::Ctx& ctx, const std::string& host, const std::string& port) {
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
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
      auto st = WaitFd(ctx, fd, POLLOUT);
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (st && err == 0) {
        ::freeaddrinfo(res);
        return std::unique_ptr<Conn>(new PlainConn(fd));
      }
      last = st ? std::strerror(err) : st.error().Message();
    } else {
      last = std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail(Errorf("dial tcp {}:{}: {}", host, port, last));
}

Result<std::unique_ptr<Conn>> DialTLS(const ctx::Ctx& ctx, const boost::urls::url& url, const TLSOptions& tls) {
  const CurlAPI& api = Curl();
  if (!api.ok()) return Fail(New(api.error));
  CURL* easy = api.easy_init();
  if (easy == nullptr) return Fail("curl_easy_init failed");
  std::string target = fmt::format("https://{}/", std::string(url.encoded_host_and_port()));
  api.easy_setopt(easy, CURLOPT_URL, target.c_str());
  api.easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_PROXY, "");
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
  // The connection is made, and the handshake done, before the context is
  // looked at again; libcurl's own connect time-out bounds it.
  api.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  CURLcode rc = api.easy_perform(easy);
  if (rc != CURLE_OK) {
    api.easy_cleanup(easy);
    return Fail(Errorf("dial tls {}: {}", std::string(url.encoded_host_and_port()), api.easy_strerror(rc)));
  }
  if (auto err = ctx.Err()) {
    api.easy_cleanup(easy);
    return Fail(*err);
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  api.easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd);
  return std::unique_ptr<Conn>(new CurlConn(easy, static_cast<int>(fd)));
}

// Reads until `conn` has given the whole head of the reply.
Status ReadHead(const ctx::Ctx& ctx, Conn& conn, std::string& head, std::string& rest) {
  char buf[4096];
  for (;;) {
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      rest = head.substr(end + 4);
      head.resize(end + 2);
      return Ok();
    }
    if (head.size() > kMaxHead) return Fail("reply head too long");
    auto n = QO_TRY(conn.RawRead(buf, sizeof(buf)));
    if (!n) {
      QO_TRY(WaitFd(ctx, conn.Fd(), POLLIN));
      continue;
    }
    if (*n == 0) return Fail("connection closed before the reply");
    head.append(buf, *n);
  }
}

std::string ErrorText(const std::string& body) {
  // A Kubernetes Status carries its message in "message".
  auto at = body.find("\"message\":\"");
  if (at != std::string::npos) {
    at += 11;
    std::string out;
    for (size_t i = at; i < body.size() && body[i] != '"'; ++i) {
      if (body[i] == '\\' && i + 1 < body.size()) ++i;
      out.push_back(body[i]);
    }
    return out;
  }
  return body;
}

}  // namespace

Result<std::unique_ptr<UpgradedConn>> DialUpgrade(const ctx::Ctx& ctx, const UpgradeRequest& req) {
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) return Fail(Errorf("parse {:?}: invalid URL", req.url));
  boost::urls::url url(*parsed);
  std::string scheme(url.scheme());
  std::string host(url.host_address());
  std::string port(url.port());
  std::unique_ptr<Conn> conn;
  if (scheme == "http") {
    conn = QO_TRY(DialPlain(ctx, host, port.empty() ? "80" : port));
  } else if (scheme == "https") {
    conn = QO_TRY(DialTLS(ctx, url, req.tls));
  } else {
    return Fail(Errorf("unsupported protocol scheme {:?}", scheme));
  }

  std::string path(url.encoded_target());
  if (path.empty()) path = "/";
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, path,
                                 std::string(url.encoded_host_and_port()));
  if (!req.user_agent.empty()) text += "User-Agent: " + req.user_agent + "\r\n";
  for (const auto& [name, value] : req.header) text += name + ": " + value + "\r\n";
  text += "Connection: Upgrade\r\nUpgrade: " + req.protocol + "\r\nContent-Length: 0\r\n\r\n";
  QO_TRY(conn->Write(ctx, text));

  std::string head, rest;
  QO_TRY(ReadHead(ctx, *conn, head, rest));
  // Status line and fields.
  size_t eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  int code = 0;
  if (status_line.size() >= 12 && status_line.starts_with("HTTP/1.")) code = std::atoi(status_line.c_str() + 9);
  Response& resp = conn->head_;
  resp.status = code;
  size_t at = eol + 2;
  while (at < head.size()) {
    size_t next = head.find("\r\n", at);
    std::string line = head.substr(at, next - at);
    at = next + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    resp.header.Add(line.substr(0, colon), value);
  }
  if (code != 101) {
    std::string body = rest;
    size_t want = static_cast<size_t>(std::max(0L, std::atol(resp.header.Get("Content-Length").c_str())));
    want = std::min(want, kMaxErrorBody);
    char buf[4096];
    while (body.size() < want) {
      auto n = conn->RawRead(buf, sizeof(buf));
      if (!n) break;
      if (!*n) {
        if (!WaitFd(ctx, conn->Fd(), POLLIN)) break;
        continue;
      }
      if (**n == 0) break;
      body.append(buf, **n);
    }
    return Fail("unable to upgrade connection: " + (body.empty() ? status_line : ErrorText(body)));
  }
  std::string got = resp.header.Get("Upgrade");
  if (strcasecmp(got.c_str(), req.protocol.c_str()) != 0) {
    return Fail(Errorf("unable to upgrade connection: the server switched to {:?}", got));
  }
  conn->pending_ = std::move(rest);
  return std::unique_ptr<UpgradedConn>(std::move(conn));
}

}  // namespace qo::http
