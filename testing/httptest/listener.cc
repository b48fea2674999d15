/*
 * Runs each accepted connection on its own thread and ends them all through one eventfd. A
 * listener is bound with ListenTCP() or ListenUnix(), then started with Serve(), whose accept loop
 * polls the socket together with the stop descriptor. Stop() makes that descriptor readable, joins
 * the accept thread and then the handlers, so handlers have to watch it too. The free functions
 * below are the dialing, writing and relaying steps that such handlers use.
 */
#include "testing/httptest/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qo::httptest {

// The counter is never read back, so after one write it stays readable for every thread that polls
// it.
Listener::Listener() { stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Listener::~Listener() {
  // Handlers may still be polling stop_fd_, so they are joined before it is closed.
  Stop();
  if (stop_fd_ >= 0) close(stop_fd_);
}

Status Listener::ListenTCP() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() below reads the choice back. If binding fails,
  // the socket stays in listen_fd_ for Stop() to close.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 128) != 0) {
    return Fail(Errorf("listen on 127.0.0.1: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return Ok();
}

Status Listener::ListenUnix(const std::string& path) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so the path has to be shorter than sun_path: on
  // Linux, with 108 bytes, 107 characters fit.
  if (path.size() >= sizeof(addr.sun_path)) return Fail(Errorf("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket file left at this path would make bind() fail with EADDRINUSE.
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 128) != 0) {
    return Fail(Errorf("listen on {}: {}", path, std::strerror(errno)));
  }
  // Set only after success, so Stop() does not remove a path this listener failed to bind.
  unix_path_ = path;
  return Ok();
}

void Listener::Serve(Handler handler) {
  // The handler is stored before the thread starts, because the loop reads it without a lock.
  handler_ = std::move(handler);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void Listener::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Stop() may have begun after poll() returned; the connection is then dropped without starting
    // a handler.
    if (stopped_) {
      close(fd);
      return;
    }
    // Finished threads stay in the list until Stop() joins them.
    conns_.emplace_back([this, fd] { handler_(fd); });
  }
}

void Listener::Stop() {
  // Only the first call does the work. It must not come from a handler, which would then join its
  // own thread.
  if (stopped_.exchange(true)) return;
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof(one)) < 0) {
    // The descriptor is a counter; a failed write leaves it readable anyway.
  }
  // With the accept thread gone, nothing can add to conns_ after the swap below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (!unix_path_.empty()) unlink(unix_path_.c_str());
}

int DialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteAll(int fd, std::string_view data, int stop_fd) {
  while (!data.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    // POLLOUT promises some room, not enough for all of `data`. MSG_DONTWAIT sends what fits and
    // returns to poll(), where the stop is seen.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Splice(int a, int b, int stop_fd) {
  char buf[64 * 1024];
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    // poll() skips negative descriptors, so a side that has ended is no longer watched while the
    // other still flows. If `a` ends after its request, the reply from `b` still gets through.
    pollfd fds[3] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      int from = i == 0 ? a : b;
      int to = i == 0 ? b : a;
      ssize_t n = recv(from, buf, sizeof(buf), 0);
      if (n <= 0) {
        // Half-close: pass the end of stream on; a reset ends both ways.
        if (n < 0) return;
        shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
        continue;
      }
      if (!WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace qo::httptest
