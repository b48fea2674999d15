/*
 * Passes a login code from a browser request to the waiting login, and the address of a result
 * page back to the browser. Serve accepts connections in one thread and gives each its own, where
 * Handle checks the request and then blocks in Handoff until PutRedirect or Shutdown. Those calls
 * and WaitCode meet in code_, redirect_ and closed_, guarded by mu_ with one condition variable,
 * while conn_mu_ guards the list of threads. Shutdown joins the threads before the destructor
 * closes the descriptors.
 */
#include "cmd/qo/login/callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "lib/crypto/random.h"

namespace qo::cmd::login {

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr size_t kPathBytes = 16;
constexpr size_t kMaxRequestHead = 16 * 1024;

Result<std::string> RandomPath() {
  uint8_t bytes[kPathBytes];
  QO_TRY(crypto::RandomBytes(bytes, sizeof bytes));
  std::string out;
  // Two digits per byte keep leading zeros, so 0x0a gives "0a" and the 16 bytes always give 32
  // characters.
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Error SysError(std::string_view op) { return New(std::string(op) + ": " + std::strerror(errno)); }

// Reads the request head (up to the empty line) within the read time-out;
// nothing when the peer is too slow, closes or sends too much.
std::optional<std::string> ReadHead(int fd) {
  std::string head;
  // The deadline is set once for the whole head, so a peer that sends a byte at a time cannot
  // extend it.
  auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The size is tested before each read of at most 2048 bytes, so head can grow to 16384 + 2048
    // = 18432 bytes, no further.
    if (left.count() <= 0 || head.size() > kMaxRequestHead) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

void WriteAll(int fd, std::string_view data) {
  auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  while (!data.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    // Without MSG_NOSIGNAL, writing to a browser that has closed the connection would raise
    // SIGPIPE, which by default ends the whole program.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Answer(int status, std::string_view reason, std::string_view location, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  if (!location.empty()) out += fmt::format("Location: {}\r\n", location);
  out += fmt::format("Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
  return out;
}

}  // namespace

CallbackServer::CallbackServer() = default;

Result<std::unique_ptr<CallbackServer>> CallbackServer::Start() {
  std::unique_ptr<CallbackServer> s(new CallbackServer());
  s->path_ = "/" + QO_TRY_WRAP(RandomPath(), "failed to create callback listener");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(SysError("socket"), "failed to create callback listener"));
  // Stored at once, so that the destructor closes the socket on every later error return.
  s->listen_fd_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    return Fail(Wrap(SysError("listen tcp 127.0.0.1:0"), "failed to create callback listener"));
  }
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Wrap(SysError("getsockname"), "failed to get callback listener port"));
  }
  s->port_ = ntohs(addr.sin_port);
  // The pipe has to exist before the thread starts, since Serve polls its read end from the first
  // round.
  if (pipe2(s->wake_, O_CLOEXEC) != 0) return Fail(Wrap(SysError("pipe"), "failed to create callback listener"));
  CallbackServer* self = s.get();
  s->serving_ = std::jthread([self] { self->Serve(); });
  return s;
}

CallbackServer::~CallbackServer() {
  Shutdown();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

std::string CallbackServer::Address() const { return fmt::format("http://127.0.0.1:{}{}", port_, path_); }

void CallbackServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a shutdown wins over a connection that is also pending.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::lock_guard lock(conn_mu_);
    connections_.emplace_back([this, conn] {
      Handle(conn);
      close(conn);
    });
  }
}

void CallbackServer::Handle(int fd) {
  auto head = ReadHead(fd);
  if (!head) return;
  // The request line: METHOD SP TARGET SP VERSION.
  std::string_view line = std::string_view(*head).substr(0, head->find_first_of("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // A line with a single space, such as "GET /x", has its first and last space at the same place,
  // 3, and so no version.
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    WriteAll(fd, Answer(400, "Bad Request", "", "bad request\n"));
    return;
  }
  std::string_view method = line.substr(0, sp1);
  auto target = boost::urls::parse_origin_form(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!target || method != "GET" || target->path() != path_) {
    WriteAll(fd, Answer(404, "Not Found", "", "not found\n"));
    return;
  }
  std::string code;
  size_t count = 0;
  for (const auto& param : target->params()) {
    if (param.key != "totp") continue;
    ++count;
    code = param.has_value ? std::string(param.value) : std::string();
  }
  // A missing or repeated parameter still goes on as an empty code, which ends the wait in
  // WaitCode at once.
  if (count != 1) code.clear();
  auto redirect = Handoff(std::move(code));
  if (!redirect) {
    WriteAll(fd, Answer(503, "Service Unavailable", "", "the login has ended\n"));
    return;
  }
  WriteAll(fd, Answer(303, "See Other", *redirect, ""));
}

std::optional<std::string> CallbackServer::Handoff(std::optional<std::string> code) {
  std::unique_lock lock(mu_);
  // Only the first code is stored. Once one is waiting or has been taken, a callback just waits
  // for the redirect.
  if (!code_taken_ && !code_) {
    code_ = std::move(code);
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return redirect_.has_value() || closed_; });
  return redirect_;
}

std::string CallbackServer::WaitCode(const ctx::Ctx& ctx, std::chrono::milliseconds timeout) {
  auto [wait_ctx, cancel] = ctx::WithTimeout(ctx, timeout);
  auto handle = wait_ctx.OnCancel([this] {
    // Taking mu_ before notifying keeps the wake-up from falling between WaitCode's test of the
    // predicate and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return code_.has_value() || wait_ctx.Done(); });
  std::string code;
  if (code_) {
    code = std::move(*code_);
    code_.reset();
    code_taken_ = true;
  }
  // The cancel callback locks mu_ itself, so the lock is given up before that callback is stopped.
  lock.unlock();
  handle.Stop();
  cancel();
  return code;
}

void CallbackServer::PutCode(std::string code) {
  std::lock_guard lock(mu_);
  code_ = std::move(code);
  cv_.notify_all();
}

void CallbackServer::PutRedirect(std::string address) {
  std::lock_guard lock(mu_);
  // The first address stays, so all callbacks are sent to the same page.
  if (!redirect_) redirect_ = std::move(address);
  cv_.notify_all();
}

void CallbackServer::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  // Serve polls without a time-out, and this byte wakes it. Nobody reads the byte, so the pipe
  // stays readable.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  // The accepting thread is joined first, so no connection can be added after the list is taken
  // below.
  if (serving_.joinable()) serving_.join();
  // Connections still reading a request end with their read time-out.
  std::vector<std::jthread> connections;
  {
    std::lock_guard lock(conn_mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

}  // namespace qo::cmd::login
