#include "testing/faultproxy/faultproxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace qo::faultproxy {

namespace {

// Reads until the end of the request head; `head` gets it (without the
// blank line), `rest` whatever came after. False when the peer closed or
// the proxy stops first.
bool ReadHead(int fd, int stop_fd, std::string& head, std::string& rest) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end);
      rest = buf.substr(end + 4);
      return true;
    }
    if (buf.size() > (1 << 20)) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return false;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Status FaultProxy::Start() {
  QO_TRY(listener_.ListenTCP());
  listener_.Serve([this](int fd) { Handle(fd); });
  return Ok();
}

void FaultProxy::Handle(int fd) {
  std::string head, rest;
  if (!ReadHead(fd, listener_.stop_fd(), head, rest)) {
    ::close(fd);
    return;
  }
  std::istringstream lines(head);
  std::string request_line;
  std::getline(lines, request_line);
  if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
  bool upload = request_line.starts_with("POST ") && request_line.find("/blobs/uploads/") != std::string::npos;
  if (upload && seen_.fetch_add(1) < options_.fail_uploads) {
    failed_.fetch_add(1);
    std::string body = R"({"errors":[{"code":"BLOB_UPLOAD_INVALID","message":"upload refused by the fault proxy"}]})";
    std::string reply =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    httptest::WriteAll(fd, reply);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return;
  }
  if (upload) relayed_.fetch_add(1);
  // One request per connection: both sides are asked to close after it.
  std::string out = request_line + "\r\n";
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Lower(line).starts_with("connection:")) continue;
    out += line + "\r\n";
  }
  out += "Connection: close\r\n\r\n" + rest;
  int up = httptest::DialLoopback(upstream_port_);
  if (up < 0) {
    ::close(fd);
    return;
  }
  if (httptest::WriteAll(up, out)) httptest::Splice(fd, up, listener_.stop_fd());
  ::close(up);
  ::close(fd);
}

}  // namespace qo::faultproxy
