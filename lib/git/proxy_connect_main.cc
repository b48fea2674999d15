// qo-proxy-connect HOST:PORT: ssh's ProxyCommand for clones over SSH through
// an HTTP(S) proxy. It asks the proxy named by QO_GIT_SSH_PROXY (passed in
// the environment, never on a command line: it may hold a password) for a
// tunnel to HOST:PORT, then copies standard input into the tunnel and the
// tunnel to standard output until the remote end closes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/git/proxy_dialer.h"

namespace {

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qo-proxy-connect HOST:PORT\n");
    return 2;
  }
  const char* proxy = std::getenv("QO_GIT_SSH_PROXY");
  if (proxy == nullptr || *proxy == '\0') {
    std::fprintf(stderr, "qo-proxy-connect: QO_GIT_SSH_PROXY is not set\n");
    return 2;
  }
  auto conn = qo::git::DialThroughProxy(qo::ctx::Background(), proxy, argv[1]);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().Message().c_str());
    return 1;
  }
  auto& c = **conn;
  int sock = c.fd();
  char buf[65536];
  // What the proxy sent right after its answer (the server's greeting, often)
  // is already read: hand it on before waiting on the socket.
  while (c.Pending() > 0) {
    auto got = c.Read(buf, sizeof buf);
    if (!got || *got == 0) return 1;
    if (!WriteAll(1, buf, *got)) return 1;
  }
  bool in_open = true;
  while (true) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {0, static_cast<short>(in_open ? POLLIN : 0), 0}};
    int n = ::poll(fds, in_open ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto got = c.Read(buf, sizeof buf);
      if (!got || *got == 0) break;
      if (!WriteAll(1, buf, *got)) return 1;
    }
    if (in_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(0, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        in_open = false;
        ::shutdown(sock, SHUT_WR);
      } else if (!c.Write(std::string_view(buf, static_cast<size_t>(r)))) {
        return 1;
      }
    }
  }
  return 0;
}
