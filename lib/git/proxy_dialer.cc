#include "lib/git/proxy_dialer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/http/url.h"
#include "lib/json/base64.h"

namespace qo::git {
namespace {

// Connects to host:port over TCP; -1 with errno's text in `err` on failure.
int ConnectTCP(const std::string& host, const std::string& port, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    err = ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    err = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

Result<size_t> BufferedConn::Read(char* buf, size_t n) {
  if (!pending_.empty()) {
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return Fail(Errorf("read: {}", std::strerror(errno)));
  }
}

Status BufferedConn::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return Ok();
}

Status BufferedConn::Close() {
  std::call_once(close_once_, [this] {
    watcher_.Stop();
    ::close(fd_);
  });
  return Ok();
}

Result<std::unique_ptr<BufferedConn>> DialThroughProxy(const ctx::Ctx& ctx,
                                                       std::string_view proxy_url,
                                                       std::string_view target) {
  auto u = QO_TRY(http::ParseURL(proxy_url));
  std::string scheme(u.scheme());
  if (scheme != "http") {
    return Fail(Errorf("proxy scheme {:?} is not supported (only \"http\")", scheme));
  }
  std::string host = http::Hostname(u);
  std::string port = http::Port(u);
  if (port.empty()) port = "80";
  std::string addr = http::JoinHostPort(host, port);

  std::string err;
  int fd = ConnectTCP(host, port, err);
  if (fd < 0) return Fail(Wrap(New(err), fmt::format("failed to connect to proxy {}", addr)));

  // Until the tunnel is handed out, ending the context shuts the socket so
  // that a blocked read or write returns.
  auto watcher = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  auto fail = [&](std::string_view phrase, std::string why) {
    watcher.Stop();
    ::close(fd);
    return Fail(Wrap(New(std::move(why)), phrase));
  };

  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (u.has_userinfo()) {
    std::string cred = std::string(u.user()) + ":" + std::string(u.password());
    std::string enc;
    json::AppendBase64(enc, reinterpret_cast<const uint8_t*>(cred.data()), cred.size());
    req += "Proxy-Authorization: Basic " + enc + "\r\n";
  }
  req += "\r\n";
  for (std::string_view rest = req; !rest.empty();) {
    ssize_t r = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("failed to send CONNECT request", std::strerror(errno));
    rest.remove_prefix(static_cast<size_t>(r));
  }

  std::string buf;
  size_t end = std::string::npos;
  char chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (ctx.Done()) return fail("failed to read proxy response", ctx.Err()->Message());
    if (buf.size() > 64 * 1024) return fail("failed to read proxy response", "answer too long");
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("failed to read proxy response", std::strerror(errno));
    if (r == 0) {
      return fail("failed to read proxy response",
                  ctx.Done() ? ctx.Err()->Message() : "unexpected EOF");
    }
    buf.append(chunk, static_cast<size_t>(r));
  }
  std::string status_line = buf.substr(0, buf.find("\r\n"));
  // "HTTP/1.1 407 Proxy Authentication Required" -> "407 Proxy Authentication Required"
  size_t sp = status_line.find(' ');
  if (status_line.rfind("HTTP/", 0) != 0 || sp == std::string::npos) {
    return fail("failed to read proxy response", "malformed HTTP response " + status_line);
  }
  std::string status = status_line.substr(sp + 1);
  if (status.substr(0, 3) != "200" || (status.size() > 3 && status[3] != ' ')) {
    watcher.Stop();
    ::close(fd);
    return Fail(Errorf("proxy CONNECT failed with status: {}", status));
  }
  // The watcher stays until the connection is closed.
  return std::make_unique<BufferedConn>(fd, buf.substr(end + 4), std::move(watcher));
}

}  // namespace qo::git
