#include "lib/kube/portforward.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

#include <fmt/format.h>

#include "lib/http/spdy.h"
#include "lib/http/upgrade.h"
#include "lib/kube/credentials.h"

namespace qo::kube {

namespace {

constexpr size_t kChunk = 32 * 1024;
// What one turn of the loop reads from the server before it looks at the
// local connections and the context again.
constexpr size_t kReadPerTurn = 256 * 1024;
// Local bytes are read only while less than this waits to be sent.
constexpr size_t kSendBackPressure = 1 << 20;

// One local connection and its two streams.
struct Forward {
  int fd = -1;
  uint32_t error_id = 0;
  uint32_t data_id = 0;
  // From the pod, not yet taken by the local client.
  std::string to_local;
  bool local_eof = false;    // the client ended its side (FIN sent)
  bool remote_fin = false;   // the pod ended its side
  bool write_shut = false;   // ... and the client has been told
  bool error_done = false;
  std::string error_text;
};

Result<int> Listen(const std::string& address, int port) {
  std::string host = address == "localhost" ? "127.0.0.1" : address;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]:" + port_text : host + ":" + port_text;
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("unable to listen on {}: {}", shown, gai_strerror(rc)));
  }
  std::string last = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail(Errorf("unable to listen on {}: {}", shown, last));
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// The SPDY session and the local connections it carries, served by one
// thread. Nothing here blocks: sockets are non-blocking, frames for the
// server wait in `out_`, bytes for a local client in its Forward.
class Session {
 public:
  Session(http::UpgradedConn& conn, const PortForwardOptions& opts, int listener)
      : conn_(conn), opts_(opts), listener_(listener), local_port_(BoundPort(listener)) {}
  ~Session() {
    for (auto& f : forwards_) ::close(f.fd);
  }

  int local_port() const { return local_port_; }

  // Serves until `ctx` ends (Ok) or the session breaks.
  Status Run(const ctx::Ctx& ctx) {
    // What came with the reply's head is taken first.
    bool more_from_server = true;
    for (;;) {
      std::vector<pollfd> fds = {{ctx.WaitFd(), POLLIN, 0},
                                 {listener_, POLLIN, 0},
                                 {conn_.Fd(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}};
      std::vector<Forward*> polled;
      for (auto& f : forwards_) {
        short events = 0;
        if (!f.local_eof && out_.size() < kSendBackPressure) events |= POLLIN;
        if (!f.to_local.empty()) events |= POLLOUT;
        // Nothing asked: left out, so that a closed client does not wake
        // the loop over and over.
        fds.push_back({events != 0 ? f.fd : -1, events, 0});
        polled.push_back(&f);
      }
      int n = ::poll(fds.data(), fds.size(), more_from_server ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errorf("poll: {}", std::strerror(errno)));
      if (ctx.Done()) return Ok();
      if (more_from_server || (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        more_from_server = QO_TRY(FromServer());
      }
      if (fds[1].revents != 0) QO_TRY(Accept());
      for (size_t k = 0; k < polled.size(); ++k) {
        Forward& f = *polled[k];
        short got = fds[3 + k].revents;
        if (f.fd < 0 || got == 0) continue;
        if ((got & (POLLOUT | POLLERR | POLLHUP)) != 0 && !f.to_local.empty()) ToLocal(f);
        if (f.fd >= 0 && (got & (POLLIN | POLLHUP | POLLERR)) != 0 && !f.local_eof) QO_TRY(FromLocal(f));
      }
      QO_TRY(Flush());
      Reap();
    }
  }

 private:
  Status Send(const spdy::Frame& frame) {
    auto bytes = QO_TRY(codec_.Encode(frame));
    out_ += bytes;
    if (out_.size() > kMaxUnsent) {
      return Fail(Errorf("the server does not read what is sent to it ({} bytes waiting)", out_.size()));
    }
    return Ok();
  }

  // Hands the server what it takes now.
  Status Flush() {
    while (!out_.empty()) {
      size_t n = QO_TRY(conn_.WriteSome(out_));
      if (n == 0) break;
      out_.erase(0, n);
    }
    return Ok();
  }

  Status Accept() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return Ok();  // none waiting, or the client went away before it was taken
      Forward f;
      f.fd = fd;
      std::string request = std::to_string(next_request_++);
      std::string port = std::to_string(opts_.remote_port);
      f.error_id = next_stream_;
      f.data_id = next_stream_ + 2;
      next_stream_ += 4;
      QO_TRY(Send(spdy::Frame::SynStream(f.error_id, {{"streamtype", "error"}, {"port", port}, {"requestid", request}})));
      // Nothing is written on the error stream.
      QO_TRY(Send(spdy::Frame::Data(f.error_id, "", spdy::kFlagFin)));
      QO_TRY(Send(spdy::Frame::SynStream(f.data_id, {{"streamtype", "data"}, {"port", port}, {"requestid", request}})));
      forwards_.push_back(std::move(f));
    }
  }

  Status FromLocal(Forward& f) {
    char buf[kChunk];
    ssize_t n = ::recv(f.fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return Ok();
    if (n <= 0) {
      f.local_eof = true;
      return Send(spdy::Frame::Data(f.data_id, "", spdy::kFlagFin));
    }
    return Send(spdy::Frame::Data(f.data_id, std::string(buf, static_cast<size_t>(n))));
  }

  // Gives the local client what it takes now.
  void ToLocal(Forward& f) {
    while (!f.to_local.empty()) {
      ssize_t n = ::send(f.fd, f.to_local.data(), f.to_local.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        // The client is gone: so is whatever it was still owed.
        Drop(f, spdy::kCancel);
        return;
      }
      f.to_local.erase(0, static_cast<size_t>(n));
      buffered_ -= static_cast<size_t>(n);
    }
    if (f.to_local.empty() && f.remote_fin && !f.write_shut) {
      ::shutdown(f.fd, SHUT_WR);
      f.write_shut = true;
    }
  }

  // Ends a local connection early: its streams are reset and whatever
  // arrives for them later is dropped.
  void Drop(Forward& f, uint32_t status) {
    (void)Send(spdy::Frame::RstStream(f.data_id, status));
    if (!f.error_done) (void)Send(spdy::Frame::RstStream(f.error_id, spdy::kCancel));
    buffered_ -= f.to_local.size();
    f.to_local.clear();
    ::close(f.fd);
    f.fd = -1;
  }

  void Report(const std::string& text) {
    std::string line =
        fmt::format("E an error occurred forwarding {} -> {}: {}\n", local_port_, opts_.remote_port, text);
    std::fwrite(line.data(), 1, line.size(), opts_.err);
    std::fflush(opts_.err);
  }

  Forward* ByStream(uint32_t id) {
    for (auto& f : forwards_) {
      if (f.fd >= 0 && (f.data_id == id || f.error_id == id)) return &f;
    }
    return nullptr;
  }

  // Takes in what the server sent and handles its whole frames. True when
  // the turn's share was read and more may be waiting.
  Result<bool> FromServer() {
    char buf[kChunk];
    size_t taken = 0;
    bool more = false;
    while (!more) {
      auto n = QO_TRY(conn_.Read(buf, sizeof(buf)));
      if (!n) break;
      if (*n == 0) return Fail("the server closed the connection");
      in_.append(buf, *n);
      taken += *n;
      more = taken >= kReadPerTurn;
      QO_TRY(Handle());
    }
    return more;
  }

  Status Handle() {
    while (auto frame = QO_TRY(codec_.Decode(in_))) {
      const spdy::Frame& f = *frame;
      if (f.control) {
        QO_TRY(Control(f));
        continue;
      }
      Forward* fw = ByStream(f.stream_id);
      if (fw == nullptr) continue;  // a stream already ended here
      if (f.stream_id == fw->data_id) {
        if (fw->to_local.size() + f.data.size() > kMaxStreamBuffer ||
            buffered_ + f.data.size() > kMaxBuffered) {
          Report(fmt::format("the local connection is not reading; closed with {} bytes waiting",
                             fw->to_local.size() + f.data.size()));
          Drop(*fw, spdy::kFlowControlError);
          continue;
        }
        fw->to_local += f.data;
        buffered_ += f.data.size();
        if (f.Fin()) fw->remote_fin = true;
        ToLocal(*fw);
        continue;
      }
      if (fw->error_text.size() + f.data.size() > kMaxErrorStream) {
        return Fail(Errorf("the error stream of a connection is longer than {} bytes", kMaxErrorStream));
      }
      fw->error_text += f.data;
      if (f.Fin()) {
        fw->error_done = true;
        if (!fw->error_text.empty()) Report(fw->error_text);
      }
    }
    return Ok();
  }

  Status Control(const spdy::Frame& f) {
    switch (f.type) {
      case spdy::kPing:
        return Send(spdy::Frame::Ping(f.value));
      case spdy::kGoAway:
        return Fail(Errorf("the server ended the session (GOAWAY, status {})", f.value));
      case spdy::kSynStream:
        return Send(spdy::Frame::RstStream(f.stream_id, spdy::kProtocolError));
      case spdy::kRstStream:
        if (Forward* fw = ByStream(f.stream_id); fw != nullptr && !(fw->remote_fin && fw->error_done)) {
          return Fail(Errorf("the server reset stream {} (status {})", f.stream_id, f.value));
        }
        return Ok();
      default:
        return Ok();  // SYN_REPLY, SETTINGS, WINDOW_UPDATE, HEADERS and types unknown here
    }
  }

  // Forgets the connections both sides have finished with.
  void Reap() {
    for (auto it = forwards_.begin(); it != forwards_.end();) {
      bool done = it->fd < 0 || (it->remote_fin && it->to_local.empty() && it->error_done);
      if (!done) {
        ++it;
        continue;
      }
      if (it->fd >= 0) ::close(it->fd);
      buffered_ -= it->to_local.size();
      it = forwards_.erase(it);
    }
  }

  http::UpgradedConn& conn_;
  const PortForwardOptions& opts_;
  int listener_;
  int local_port_;
  spdy::Codec codec_;
  std::string in_;
  std::string out_;
  // A list, so that pointers to its elements stay valid while others are
  // added.
  std::list<Forward> forwards_;
  size_t buffered_ = 0;  // bytes in every Forward's to_local
  uint32_t next_stream_ = 1;
  int next_request_ = 0;
};

// The upgraded connection, with the client's credentials; a 401 to the
// plugin's credential makes the plugin run again and the upgrade be tried
// once more.
Result<std::unique_ptr<http::UpgradedConn>> Dial(const ctx::Ctx& ctx, const Client& client, std::string url) {
  const kubeconfig::RestConfig& config = client.config();
  auto exec = QO_TRY(ExecAuthenticatorFor(config));
  http::UpgradeRequest req;
  req.url = std::move(url);
  req.protocol = "SPDY/3.1";
  req.user_agent = config.user_agent;
  auto used = QO_TRY(SetCredentials(ctx, config, exec.get(), req.header));
  for (int attempt = 0;; ++attempt) {
    req.header.Set("X-Stream-Protocol-Version", "portforward.k8s.io");
    req.tls = TLSOptionsFor(config, used);
    auto conn = http::DialUpgrade(ctx, req);
    if (conn || attempt > 0 || !used) return conn;
    const auto* refused = As<http::UpgradeRefused>(conn.error());
    if (refused == nullptr || refused->status_code != 401) return conn;
    auto fresh = exec->Refresh(ctx, *used);
    if (!fresh || *fresh == *used) return conn;
    used = std::move(*fresh);
    req.header = http::Header();
    QO_TRY(SetCredentials(ctx, config, nullptr, req.header));
    if (!used->token.empty()) req.header.Set("Authorization", "Bearer " + used->token);
  }
}

}  // namespace

Status PortForward(const ctx::Ctx& ctx, const Client& client, const PortForwardOptions& opts,
                   const std::function<void(int port)>& ready) {
  auto path = QO_TRY(Client::Path({"", "v1", "pods"}, opts.ns, opts.pod, "portforward"));
  std::string url = client.config().host;
  if (url.find("://") == std::string::npos) url = "https://" + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto conn = Dial(ctx, client, url + path);
  if (!conn) return Fail(Wrap(conn.error(), "error upgrading connection"));

  int listener = QO_TRY(Listen(opts.address, opts.local_port));
  Status result = Ok();
  {
    Session session(**conn, opts, listener);
    ready(session.local_port());
    result = session.Run(ctx);
  }
  ::close(listener);
  if (!result) return Fail(Wrap(result.error(), "lost connection to pod"));
  return Ok();
}

}  // namespace qo::kube
