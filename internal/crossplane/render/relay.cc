/*
 * Relays TCP connections from the renderer to its functions, passing bytes on unchanged while
 * reading the HTTP/2 frame headers to learn which calls were answered. Start resolves the targets,
 * opens one listening socket for each usable one, and then starts a single thread whose poll loop
 * handles all connections. Bytes read from one side go through that direction's scanner and then
 * into the other side's pending buffer. The list of calls is shared with other threads under a
 * mutex; connections belong to the loop thread. Listeners must be in place before the thread
 * starts, and it must be joined before the remaining sockets are closed.
 */
#include "internal/crossplane/render/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace qo::crossplane::render {

namespace {

// The bytes every HTTP/2 client sends before its first frame.
constexpr size_t kClientPrefaceSize = 24;
// Frame types and the flag as HTTP/2 numbers them. END_STREAM has this meaning on DATA and HEADERS
// frames, which is why the type is tested together with the flag.
constexpr uint8_t kFrameData = 0x0;
constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFrameRstStream = 0x3;
constexpr uint8_t kFlagEndStream = 0x1;
// A side's bytes waiting to be written; reading from the other side pauses
// beyond this.
constexpr size_t kMaxPending = 1 << 20;

// Sets the descriptor to -1 after closing, so a second call does nothing and cannot close a number
// the system has since given to another socket.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A host containing a colon is an IPv6 address and needs brackets, or its last group could not be
// told from the port.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Reads the frame headers of one direction of an HTTP/2 connection and
// hands each to `on_frame`; frame payloads are skipped.
class FrameScanner {
 public:
  // The preface is the number of bytes to pass over before the first frame: 24 for what the client
  // sends, 0 for what the server sends.
  explicit FrameScanner(size_t preface) : preface_left_(preface) {}

  // Input may be cut anywhere, even inside a header; the members carry the position from one call
  // to the next. Bytes must be fed once and in order, since one lost byte would shift all later
  // frame boundaries. The callback runs as soon as the 9 header bytes are complete, before the
  // payload has arrived.
  template <typename OnFrame>
  void Feed(const uint8_t* data, size_t size, OnFrame&& on_frame) {
    while (size > 0) {
      if (preface_left_ > 0) {
        size_t n = std::min(preface_left_, size);
        preface_left_ -= n;
        data += n;
        size -= n;
        continue;
      }
      if (skip_ > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, size));
        skip_ -= n;
        data += n;
        size -= n;
        continue;
      }
      // Takes only what the header still lacks: with 4 bytes held and 100 available, n is 5 and
      // the other 95 are handled by the next rounds of the loop.
      size_t n = std::min(sizeof header_ - have_, size);
      std::memcpy(header_ + have_, data, n);
      have_ += n;
      data += n;
      size -= n;
      if (have_ < sizeof header_) continue;
      have_ = 0;
      // The payload length is 24 bits, high byte first: bytes 0, 1, 2 give 256 + 2 = 258 bytes to
      // skip. A length of 0 leads straight to the next header.
      skip_ = (uint64_t{header_[0]} << 16) | (uint64_t{header_[1]} << 8) | header_[2];
      // The top bit of the stream field is reserved in HTTP/2 and masked out, so 0x80000001 is
      // stream 1.
      uint32_t stream = ((uint32_t{header_[5]} << 24) | (uint32_t{header_[6]} << 16) |
                         (uint32_t{header_[7]} << 8) | header_[8]) &
                        0x7fffffffu;
      on_frame(header_[3], header_[4], stream);
    }
  }

 private:
  size_t preface_left_;
  uint8_t header_[9] = {};
  size_t have_ = 0;
  uint64_t skip_ = 0;
};

// The two vectors run in parallel: upstream_len[k] is the length of upstream[k], which connect
// needs because IPv4 and IPv6 addresses differ in size.
struct Listener {
  int fd = -1;
  std::string function;
  std::vector<sockaddr_storage> upstream;
  std::vector<socklen_t> upstream_len;
};

// One side of a relayed connection: its socket, the bytes waiting to be
// written to it, and whether it has said it sends no more.
struct Side {
  int fd = -1;
  std::string pending;
  bool read_closed = false;   // it sent EOF
  bool write_closed = false;  // we shut down our writing half to it
};

// Lives in a std::list, so pointers to it stay valid while others are added or removed. Handlers
// set dead rather than erase it; the loop removes it at the end of the round.
struct Connection {
  const Listener* listener = nullptr;
  Side client;    // the renderer
  Side upstream;  // the function
  // While true, nothing is read from or sent to the upstream socket; what the client sends
  // meanwhile collects in upstream.pending.
  bool connecting = true;
  // The index of the address to try next. It only grows, so each address is tried at most once per
  // connection.
  size_t next_address = 0;
  bool dead = false;
  FrameScanner from_client{kClientPrefaceSize};
  FrameScanner from_upstream{0};
  // Stream to the index of its call.
  std::map<uint32_t, size_t> streams;
};

}  // namespace

class CallRelays::Loop {
 public:
  ~Loop() { Stop(); }

  // Both ends are non-blocking: the loop empties the pipe by reading until nothing is left, which
  // would otherwise hang.
  Status Init() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errorf("cannot make a pipe: {}", std::strerror(errno)));
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    return Ok();
  }

  // Takes no lock, so it must be called before Run.
  void Add(Listener l) { listeners_.push_back(std::move(l)); }

  void Run() {
    thread_ = std::thread([this] { Serve(); });
  }

  // May be called again, as the destructor does: the descriptors are then -1, the thread is no
  // longer joinable and the lists hold nothing open. It also works when Run was never called,
  // which is how a failed Start closes the listeners it had already opened.
  void Stop() {
    if (wake_write_ >= 0) {
      // Set before the byte is written, so the loop sees it once the byte has woken it.
      stopping_ = true;
      char b = 1;
      (void)!::write(wake_write_, &b, 1);
    }
    // The loop thread uses the lists and sockets without a lock, so they may be touched here only
    // after it has ended.
    if (thread_.joinable()) thread_.join();
    for (Connection& c : connections_) Drop(c);
    connections_.clear();
    for (Listener& l : listeners_) CloseFd(l.fd);
    CloseFd(wake_read_);
    CloseFd(wake_write_);
  }

  std::vector<RelayedCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // A list, because connections keep a pointer to their listener.
  std::list<Listener> listeners_;

 private:
  void Serve() {
    std::vector<pollfd> fds;
    // Runs parallel to fds: owners[k] tells whose socket fds[k] is. The order is the wake pipe,
    // the listeners, then two entries per connection, client before upstream.
    std::vector<std::pair<Connection*, bool>> owners;  // bool: upstream side
    while (!stopping_) {
      fds.clear();
      owners.clear();
      fds.push_back({wake_read_, POLLIN, 0});
      owners.emplace_back(nullptr, false);
      for (Listener& l : listeners_) {
        fds.push_back({l.fd, POLLIN, 0});
        owners.emplace_back(nullptr, false);
      }
      const size_t first_connection = fds.size();
      for (Connection& c : connections_) {
        short client_events = 0, upstream_events = 0;
        // Stops reading from one side while the other side's buffer is full, so a slow reader
        // holds back the sender instead of filling memory. The limit is checked before reading: at
        // 1048575 bytes one more read of 16384 is still allowed, giving 1064959.
        if (!c.client.read_closed && c.upstream.pending.size() < kMaxPending) client_events |= POLLIN;
        if (!c.client.pending.empty()) client_events |= POLLOUT;
        if (c.connecting) {
          // A non-blocking connect reports its end, good or bad, by making the socket writable.
          upstream_events = POLLOUT;
        } else {
          if (!c.upstream.read_closed && c.client.pending.size() < kMaxPending) upstream_events |= POLLIN;
          if (!c.upstream.pending.empty()) upstream_events |= POLLOUT;
        }
        fds.push_back({c.client.fd, client_events, 0});
        owners.emplace_back(&c, false);
        fds.push_back({c.upstream.fd, upstream_events, 0});
        owners.emplace_back(&c, true);
      }
      // Waits without a time limit, so Stop depends on the wake pipe to get the loop's attention.
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        char buf[64];
        while (::read(wake_read_, buf, sizeof buf) > 0) {
        }
      }
      size_t i = 1;
      for (Listener& l : listeners_) {
        // Connections accepted here have no entry in fds yet; they are first polled in the next
        // round.
        if (fds[i++].revents & POLLIN) Accept(l);
      }
      for (size_t k = first_connection; k < fds.size(); ++k) {
        auto [c, upstream_side] = owners[k];
        // The client entry comes first and may have marked the connection dead, in which case its
        // upstream entry must not be handled any more.
        if (c->dead || fds[k].revents == 0) continue;
        if (upstream_side) {
          Upstream(*c, fds[k].revents);
        } else {
          Client(*c, fds[k].revents);
        }
      }
      // Erasing waits until all events are handled, because owners still holds pointers to the
      // connections until then.
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->dead || Finished(*it)) {
          Drop(*it);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  static bool Finished(const Connection& c) {
    return c.client.read_closed && c.upstream.read_closed && c.client.pending.empty() && c.upstream.pending.empty();
  }

  void Accept(Listener& l) {
    for (;;) {
      // Accepts until the non-blocking listener has no more, so several waiting callers are taken
      // in one round.
      int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Connection& c = connections_.emplace_back();
      c.listener = &l;
      c.client.fd = fd;
      if (!ConnectNext(c)) c.dead = true;
    }
  }

  // Starts connecting to the function's next address; false when none is
  // left.
  bool ConnectNext(Connection& c) {
    // Closes the socket of the attempt that just failed; on the first attempt it is -1 and nothing
    // happens.
    CloseFd(c.upstream.fd);
    while (c.next_address < c.listener->upstream.size()) {
      const size_t k = c.next_address++;
      const auto* addr = reinterpret_cast<const sockaddr*>(&c.listener->upstream[k]);
      int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A connect that succeeds at once is still marked as connecting; the next poll finds the
      // socket writable and completes it by the same path.
      if (::connect(fd, addr, c.listener->upstream_len[k]) == 0 || errno == EINPROGRESS) {
        c.upstream.fd = fd;
        c.connecting = true;
        return true;
      }
      ::close(fd);
    }
    return false;
  }

  void Client(Connection& c, short revents) {
    if (revents & POLLOUT) Flush(c, c.client);
    // Also reads on a hang-up or error, so that data still in the socket and the end of the stream
    // are noticed.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[16384];
      ssize_t n = ::read(c.client.fd, buf, sizeof buf);
      if (n > 0) {
        c.from_client.Feed(buf, static_cast<size_t>(n), [&](uint8_t type, uint8_t, uint32_t stream) {
          if (stream == 0) return;
          // A call begins with the first HEADERS frame of a stream. Later ones on the same stream,
          // such as trailers, find it in the map and add no second call.
          if (type == kFrameHeaders && !c.streams.contains(stream)) {
            std::lock_guard lock(mu_);
            // The index stays valid because calls_ only grows. It must be taken before the push:
            // with 3 calls recorded, the new one gets index 3.
            c.streams[stream] = calls_.size();
            calls_.push_back({.function = c.listener->function, .answered = false});
          } else if (type == kFrameRstStream) {
            // Given up by the caller: what the function sends later is
            // no answer.
            c.streams.erase(stream);
          }
        });
        c.upstream.pending.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        // Before the connection is made the bytes stay queued; Upstream sends them once it is.
        if (!c.connecting) Flush(c, c.upstream);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A caller that has gone waits for nothing any more.
        c.client.read_closed = true;
        c.streams.clear();
        if (n < 0) c.dead = true;
      }
    }
    // Passes the caller's end of stream on to the function. If the connection is still being made,
    // Upstream does this later.
    if (c.client.read_closed && !c.connecting) ShutdownIfFlushed(c.upstream);
    // Closed both ways: nothing more can reach it.
    if ((revents & (POLLHUP | POLLERR)) && c.client.read_closed) c.dead = true;
  }

  void Upstream(Connection& c, short revents) {
    if (c.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(c.upstream.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      // The queued bytes have not been sent at this point, so the next address receives them from
      // the beginning.
      if (err != 0 || (revents & (POLLERR | POLLHUP))) {
        if (!ConnectNext(c)) c.dead = true;
        return;
      }
      c.connecting = false;
    }
    if (revents & POLLOUT) Flush(c, c.upstream);
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[16384];
      ssize_t n = ::read(c.upstream.fd, buf, sizeof buf);
      if (n > 0) {
        c.from_upstream.Feed(buf, static_cast<size_t>(n), [&](uint8_t type, uint8_t flags, uint32_t stream) {
          if (stream == 0) return;
          // A reset from the function (it may reset what its caller
          // abandoned) is no answer.
          if ((type == kFrameHeaders || type == kFrameData) && (flags & kFlagEndStream)) End(c, stream);
        });
        c.client.pending.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        Flush(c, c.client);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Later bytes for the client may still be queued, so the end of stream is passed on below
        // only if its buffer is empty.
        c.upstream.read_closed = true;
        if (n < 0) c.dead = true;
      }
    }
    if (c.client.read_closed) ShutdownIfFlushed(c.upstream);
    if (c.upstream.read_closed) ShutdownIfFlushed(c.client);
    if ((revents & (POLLHUP | POLLERR)) && c.upstream.read_closed) c.dead = true;
  }

  // Sends as much as the socket takes. What is left stays in pending, which makes the loop ask for
  // POLLOUT in the next round. MSG_NOSIGNAL turns a closed peer into an error here instead of a
  // SIGPIPE that would end the process.
  void Flush(Connection& c, Side& side) {
    while (!side.pending.empty()) {
      ssize_t n = ::send(side.fd, side.pending.data(), side.pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        side.pending.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      c.dead = true;
      return;
    }
  }

  // Shutting down with bytes still queued would cut them off, so nothing happens until pending is
  // empty. Only the writing half is closed, and the other direction can go on.
  static void ShutdownIfFlushed(Side& side) {
    if (side.pending.empty() && !side.write_closed && side.fd >= 0) {
      (void)::shutdown(side.fd, SHUT_WR);
      side.write_closed = true;
    }
  }

  // Streams not in the map, for instance those the caller has reset, are ignored, so their calls
  // stay unanswered. The mutex covers calls_ alone; the stream map is used by the loop thread.
  void End(Connection& c, uint32_t stream) {
    auto it = c.streams.find(stream);
    if (it == c.streams.end()) return;
    std::lock_guard lock(mu_);
    calls_[it->second].answered = true;
  }

  // Closes both sockets; the calls still open on the connection stay
  // unanswered.
  void Drop(Connection& c) {
    c.streams.clear();
    CloseFd(c.client.fd);
    CloseFd(c.upstream.fd);
  }

  int wake_read_ = -1;
  int wake_write_ = -1;
  // Atomic because Stop writes it from another thread while the loop reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::list<Connection> connections_;
  mutable std::mutex mu_;
  std::vector<RelayedCall> calls_;
};

// Gives host and port, or nothing for a target that cannot be relayed: another scheme, a unix
// socket, or a missing host or port. Start then leaves that function out.
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  if (target.starts_with("dns:")) {
    target.remove_prefix(4);
    // "dns://AUTHORITY/host:port" and "dns:///host:port".
    if (target.starts_with("//")) {
      size_t slash = target.find('/', 2);
      if (slash == std::string_view::npos) return std::nullopt;
      target.remove_prefix(slash + 1);
    }
  } else if (target.find("://") != std::string_view::npos || target.starts_with("unix:")) {
    return std::nullopt;
  }
  std::string_view host, port;
  if (target.starts_with('[')) {
    size_t close = target.find(']');
    // For "[H]:80" the bracket closes at 2 and the colon must be at 3; the host is then the one
    // character from 1, and the port starts at 4.
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') return std::nullopt;
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    // The last colon was taken as the port separator, so another one in the host means an IPv6
    // address without brackets, where the port cannot be told apart.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || port.empty()) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

Result<std::unique_ptr<CallRelays>> CallRelays::Start(std::string_view listen_host,
                                                      const std::map<std::string, std::string>& upstreams) {
  std::unique_ptr<CallRelays> relays(new CallRelays());
  relays->loop_ = std::make_unique<Loop>();
  QO_TRY(relays->loop_->Init());

  sockaddr_storage listen_addr{};
  socklen_t listen_len = 0;
  const std::string host(listen_host);
  // inet_pton also serves as the test for the address family: it returns 1 only for text that is
  // an address of that family, so host names are refused. The port stays 0 from the zeroed
  // storage, which lets the system pick a free one for each listener.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&listen_addr); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    listen_len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&listen_addr);
             ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    listen_len = sizeof(sockaddr_in6);
  } else {
    return Fail(Errorf("cannot relay function calls: {} is not an IP address", host));
  }

  for (const auto& [function, target] : upstreams) {
    auto split = SplitTarget(target);
    if (!split) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A name that does not resolve skips this function without failing the others; it gets no
    // entry in addresses_.
    if (::getaddrinfo(split->first.c_str(), split->second.c_str(), &hints, &found) != 0) continue;
    Listener l;
    l.function = function;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      sockaddr_storage s{};
      // Copied into storage large enough for any address family, because the list is freed right
      // after the loop.
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      l.upstream.push_back(s);
      l.upstream_len.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(found);
    if (l.upstream.empty()) continue;

    int fd = ::socket(listen_addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errorf("cannot relay function calls: {}", std::strerror(errno)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&listen_addr), listen_len) != 0 || ::listen(fd, 64) != 0) {
      // The text is taken before the close, which may change errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return Fail(Errorf("cannot relay function calls: cannot listen on {}: {}", host, why));
    }
    // Asks the socket for the port the system picked, since the address it was bound with still
    // says 0.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    const int port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                                : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    l.fd = fd;
    relays->addresses_[function] = JoinHostPort(host, std::to_string(port));
    relays->loop_->Add(std::move(l));
  }
  // Started last, after all listeners are added, because the loop reads that list without a lock.
  // Callers connecting earlier wait in the listen queue.
  relays->loop_->Run();
  return relays;
}

CallRelays::~CallRelays() {
  if (loop_) loop_->Stop();
}

std::vector<RelayedCall> CallRelays::Calls() const { return loop_->Calls(); }

// Searches from the newest call back, so with several unanswered it names the function called
// last. Calls the caller gave up also count, as they are never marked answered. It works on a
// copy, so the loop may record more meanwhile.
std::optional<std::string> CallRelays::Waiting() const {
  std::vector<RelayedCall> calls = Calls();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (!it->answered) return it->function;
  }
  return std::nullopt;
}

}  // namespace qo::crossplane::render
