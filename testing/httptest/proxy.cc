#include "testing/httptest/proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/http/header.h"
#include "lib/http/status.h"
#include "lib/http/url.h"

namespace qo::httptest {

Status ForwardProxy::Start() {
  QO_TRY(listener_.ListenTCP());
  // Handler threads use this object's members, so the listener has to be stopped before those are
  // destroyed.
  listener_.Serve([this](int fd) { Handle(fd); });
  return Ok();
}

std::string ForwardProxy::URL() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::vector<std::string> ForwardProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> ForwardProxy::Authorizations() const {
  std::lock_guard lock(mu_);
  return auths_;
}

// Owns `fd` and closes it on every way out.
void ForwardProxy::Handle(int fd) {
  // Read the request head.
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {listener_.stop_fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    end = head.find("\r\n\r\n");
    // Checked after the search, so the limit of 64 KiB ends only a head whose blank line has not
    // come yet.
    if (head.size() > 64 * 1024) break;
  }
  if (end == std::string::npos) {
    close(fd);
    return;
  }
  // What follows the head is already tunnel data or the start of a body, and is passed on later.
  // The head keeps its last CRLF so that each line search below finds an end.
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  // For "CONNECT a:443 HTTP/1.1" the spaces are at 7 and 13, so the target is the 5 characters
  // from 8.
  size_t sp2 = line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = sp2 == std::string::npos ? "HTTP/1.1" : line.substr(sp2 + 1);
  // Header lines after the request line.
  http::Header header;
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t e = head.find("\r\n", pos);
    std::string h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    header.Add(h.substr(0, colon), v);
  }
  {
    // Recorded before any check, so refused requests are listed too. Requests without credentials
    // add nothing to auths_, so the two lists need not line up.
    std::lock_guard lock(mu_);
    targets_.push_back(target);
    if (header.Has("Proxy-Authorization")) auths_.push_back(header.Get("Proxy-Authorization"));
  }
  auto reply = [&](int status) {
    WriteAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                             status, http::StatusText(status)));
  };
  std::string port;
  std::string forward;
  if (method == "CONNECT") {
    std::string host;
    if (!http::SplitHostPort(target, host, port)) {
      reply(400);
      close(fd);
      return;
    }
    if (int status = reject_status_.load(); status != 0) {
      reply(status);
      close(fd);
      return;
    }
  } else {
    auto u = http::ParseURL(target);
    if (!u) {
      reply(400);
      close(fd);
      return;
    }
    port = http::Port(*u).empty() ? "80" : http::Port(*u);
    std::string origin(u->encoded_resource());
    if (origin.empty()) origin.push_back('/');
    forward = fmt::format("{} {} {}\r\n", method, origin, version);
    // These two fields are meant for the proxy and must not reach the origin.
    header.Del("Proxy-Authorization");
    header.Del("Proxy-Connection");
    // Only this request is rewritten to origin form, so the connection
    // carries no other: the client opens a new one for its next request.
    header.Set("Connection", "close");
    for (const auto& [name, value] : header) {
      forward.append(name).append(": ").append(value).append("\r\n");
    }
    forward.append("\r\n").append(rest);
  }
  int upstream = DialLoopback(std::atoi(port.c_str()));
  if (upstream < 0) {
    reply(502);
    close(fd);
    return;
  }
  if (method == "CONNECT") {
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Early tunnel bytes go out before Splice() starts reading, which keeps them in order.
    if (!rest.empty()) WriteAll(upstream, rest);
  } else {
    WriteAll(upstream, forward);
  }
  Splice(fd, upstream, listener_.stop_fd());
  // Splice() closes neither side.
  close(upstream);
  close(fd);
}

}  // namespace qo::httptest
