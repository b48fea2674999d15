#include "lib/kube/portforward.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "lib/http/spdy.h"
#include "lib/http/upgrade.h"
#include "lib/json/base64.h"

namespace qo::kube {

namespace {

constexpr size_t kChunk = 32 * 1024;

// One local connection: its descriptor and its two streams.
struct Forward {
  int fd = -1;
  uint32_t error_id = 0;
  uint32_t data_id = 0;
  bool local_eof = false;
  bool remote_done = false;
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
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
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

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class Session {
 public:
  Session(const ctx::Ctx& ctx, http::UpgradedConn& conn, const PortForwardOptions& opts)
      : ctx_(ctx), conn_(conn), opts_(opts) {}
  ~Session() {
    for (auto& f : forwards_) ::close(f.fd);
  }

  Status Send(const spdy::Frame& frame) {
    auto bytes = QO_TRY(codec_.Encode(frame));
    return conn_.Write(ctx_, bytes);
  }

  Status Accept(int listener) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return Ok();  // the client went away before it was taken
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
    return Ok();
  }

  Status FromLocal(Forward& f) {
    char buf[kChunk];
    ssize_t n = ::recv(f.fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Ok();
    if (n <= 0) {
      f.local_eof = true;
      return Send(spdy::Frame::Data(f.data_id, "", spdy::kFlagFin));
    }
    return Send(spdy::Frame::Data(f.data_id, std::string(buf, static_cast<size_t>(n))));
  }

  Forward* ByStream(uint32_t id) {
    for (auto& f : forwards_) {
      if (f.data_id == id || f.error_id == id) return &f;
    }
    return nullptr;
  }

  // Handles what the server sent; false when it ended the session.
  Result<bool> FromServer() {
    char buf[kChunk];
    for (;;) {
      auto n = QO_TRY(conn_.Read(buf, sizeof(buf)));
      if (!n) break;
      if (*n == 0) return false;
      in_.append(buf, *n);
    }
    while (auto frame = QO_TRY(codec_.Decode(in_))) {
      const spdy::Frame& f = *frame;
      if (f.control) {
        switch (f.type) {
          case spdy::kPing:
            QO_TRY(Send(spdy::Frame::Ping(f.value)));
            break;
          case spdy::kGoAway:
            return false;
          case spdy::kSynStream:
            QO_TRY(Send(spdy::Frame::RstStream(f.stream_id, spdy::kProtocolError)));
            break;
          case spdy::kRstStream:
            if (Forward* fw = ByStream(f.stream_id)) fw->remote_done = fw->error_done = true;
            break;
          default:
            break;  // SYN_REPLY, SETTINGS, WINDOW_UPDATE, HEADERS
        }
        continue;
      }
      Forward* fw = ByStream(f.stream_id);
      if (fw == nullptr) continue;
      if (f.stream_id == fw->data_id) {
        if (!f.data.empty() && !WriteAllFd(fw->fd, f.data)) fw->local_eof = true;
        if (f.Fin()) {
          ::shutdown(fw->fd, SHUT_WR);
          fw->remote_done = true;
        }
      } else {
        fw->error_text += f.data;
        if (f.Fin()) {
          fw->error_done = true;
          if (!fw->error_text.empty()) {
            std::string line = fmt::format("E an error occurred forwarding {} -> {}: {}\n", local_port_,
                                           opts_.remote_port, fw->error_text);
            std::fwrite(line.data(), 1, line.size(), opts_.err);
            std::fflush(opts_.err);
          }
        }
      }
    }
    return true;
  }

  // Closes the connections both sides have finished with.
  void Reap() {
    for (auto it = forwards_.begin(); it != forwards_.end();) {
      if (it->remote_done && it->error_done) {
        ::close(it->fd);
        it = forwards_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<Forward> forwards_;
  int local_port_ = 0;

 private:
  const ctx::Ctx& ctx_;
  http::UpgradedConn& conn_;
  const PortForwardOptions& opts_;
  spdy::Codec codec_;
  std::string in_;
  uint32_t next_stream_ = 1;
  int next_request_ = 0;
};

// The credentials and impersonation of `c` for a connection the client
// does not make itself.
Result<http::Header> UpgradeHeader(const kubeconfig::RestConfig& c) {
  http::Header h;
  if (c.exec) return Fail("port forwarding with exec credential plugins is not supported");
  if (!c.bearer_token.empty()) {
    h.Set("Authorization", "Bearer " + c.bearer_token);
  } else if (!c.bearer_token_file.empty()) {
    std::ifstream in(c.bearer_token_file, std::ios::binary);
    std::string token((std::istreambuf_iterator<char>(in)), {});
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    if (token.empty()) return Fail(Errorf("failed to read token file {:?}", c.bearer_token_file));
    h.Set("Authorization", "Bearer " + token);
  } else if (!c.username.empty() || !c.password.empty()) {
    std::string up = c.username + ":" + c.password;
    std::string enc;
    json::AppendBase64(enc, reinterpret_cast<const uint8_t*>(up.data()), up.size());
    h.Set("Authorization", "Basic " + enc);
  }
  if (!c.impersonate_user.empty()) h.Set("Impersonate-User", c.impersonate_user);
  if (!c.impersonate_uid.empty()) h.Set("Impersonate-Uid", c.impersonate_uid);
  for (const auto& g : c.impersonate_groups) h.Add("Impersonate-Group", g);
  for (const auto& [k, vs] : c.impersonate_extra) {
    for (const auto& v : vs) h.Add("Impersonate-Extra-" + k, v);
  }
  if (c.on_request_header) c.on_request_header(h);
  return h;
}

http::TLSOptions UpgradeTLS(const kubeconfig::RestConfig& c) {
  auto text = [](const auto& bytes) { return std::string(bytes.begin(), bytes.end()); };
  http::TLSOptions t;
  t.insecure_skip_verify = c.insecure;
  t.server_name = c.server_name;
  t.ca_file = c.ca_file;
  t.ca_pem = text(c.ca_data);
  t.cert_file = c.cert_file;
  t.cert_pem = text(c.cert_data);
  t.key_file = c.key_file;
  t.key_pem = text(c.key_data);
  return t;
}

}  // namespace

Status PortForward(const ctx::Ctx& ctx, const Client& client, const PortForwardOptions& opts,
                   const std::function<void(int port)>& ready) {
  auto path = QO_TRY(Client::Path({"", "v1", "pods"}, opts.ns, opts.pod, "portforward"));
  http::UpgradeRequest req;
  req.url = client.config().host;
  while (!req.url.empty() && req.url.back() == '/') req.url.pop_back();
  req.url += path;
  req.protocol = "SPDY/3.1";
  req.user_agent = client.config().user_agent;
  auto header = UpgradeHeader(client.config());
  if (!header) return Fail(Wrap(header.error(), "error upgrading connection"));
  req.header = std::move(*header);
  req.header.Set("X-Stream-Protocol-Version", "portforward.k8s.io");
  req.tls = UpgradeTLS(client.config());
  auto conn = http::DialUpgrade(ctx, req);
  if (!conn) return Fail(Wrap(conn.error(), "error upgrading connection"));

  int listener = QO_TRY(Listen(opts.address, opts.local_port));
  Session session(ctx, **conn, opts);
  session.local_port_ = BoundPort(listener);
  ready(session.local_port_);

  Status result = Ok();
  for (;;) {
    std::vector<pollfd> fds = {{ctx.WaitFd(), POLLIN, 0}, {listener, POLLIN, 0}, {(*conn)->Fd(), POLLIN, 0}};
    std::vector<size_t> which;
    for (size_t i = 0; i < session.forwards_.size(); ++i) {
      if (session.forwards_[i].local_eof) continue;
      fds.push_back({session.forwards_[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(Errorf("poll: {}", std::strerror(errno)));
      break;
    }
    if (ctx.Done()) break;
    if (fds[2].revents != 0) {
      auto alive = session.FromServer();
      if (!alive) {
        result = Fail(alive.error());
        break;
      }
      if (!*alive) {
        result = Fail("lost connection to pod");
        break;
      }
    }
    if (fds[1].revents != 0) {
      if (auto st = session.Accept(listener); !st) {
        result = st;
        break;
      }
    }
    bool failed = false;
    for (size_t k = 0; k < which.size(); ++k) {
      if (fds[3 + k].revents == 0) continue;
      if (auto st = session.FromLocal(session.forwards_[which[k]]); !st) {
        result = st;
        failed = true;
        break;
      }
    }
    if (failed) break;
    session.Reap();
  }
  ::close(listener);
  return result;
}

}  // namespace qo::kube
