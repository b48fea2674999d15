/*
 * Reads a connection's first request into a buffer, then either answers it as a pod port forward
 * or replays the buffered bytes to the API server and splices the two sockets together. A forward
 * runs on the calling thread in one poll loop over the stop descriptor, the client and the
 * backends: client frames become backend writes, and backend bytes become data frames. Streams
 * come in pairs, an error and a data stream with the same request id, and that id keys the table
 * of connections. The error stream must be opened first, because opening the data stream dials the
 * backend and a failed dial is reported on the error stream.
 */
#include "testing/fakekube/portforward.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/http/spdy.h"
#include "testing/fakekube/fakekube.h"

namespace qo::fakekube {

namespace {

struct Head {
  std::string method;
  std::string path;
  std::map<std::string, std::string> fields;  // lower-case names
};

// Expects the request line and fields with their CRLFs but without the closing blank line. The
// path lies between the first and the last space and loses its query: "POST /a/b?ports=80
// HTTP/1.1" gives POST and "/a/b".
Head ParseHead(const std::string& text) {
  Head h;
  size_t eol = text.find("\r\n");
  std::string line = text.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 != std::string::npos && sp2 > sp1) {
    h.method = line.substr(0, sp1);
    h.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (auto q = h.path.find('?'); q != std::string::npos) h.path.resize(q);
  }
  size_t at = eol + 2;
  while (at < text.size()) {
    size_t next = text.find("\r\n", at);
    if (next == std::string::npos) next = text.size();
    std::string field = text.substr(at, next - at);
    at = next + 2;
    auto colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string name = field.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are lowered first so that lookups need one spelling. A repeated field keeps its last
    // value, and a line without a colon was skipped above.
    h.fields[name] = value;
  }
  return h;
}

void ReplyStatus(int fd, int code, const std::string& reason, const std::string& message) {
  // The message goes into the JSON text as it is, so callers must escape quotes themselves, as the
  // "not found" message in ServeFront does.
  std::string body = fmt::format(
      R"({{"kind":"Status","apiVersion":"v1","metadata":{{}},"status":"Failure","message":"{}","reason":"{}","code":{}}})",
      message, reason, code);
  std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                 "Connection: close\r\n\r\n{}",
                                 code, reason, body.size(), body);
  (void)httptest::WriteAll(fd, text);
}

// One forwarded connection of the SPDY session.
struct Pair {
  uint32_t error_id = 0;
  uint32_t data_id = 0;
  int port = 0;
  // -1 stands for no socket: not dialed yet, refused, or closed by a reset.
  int backend = -1;
  // Takes the backend out of the poll set. A socket at end of file stays readable, so without this
  // the loop would spin. The socket itself stays open for client data until the session ends.
  bool backend_eof = false;
};

class SpdyServer {
 public:
  SpdyServer(FakeKube& kube, int fd, int stop_fd, std::string ns, std::string pod)
      : kube_(kube), fd_(fd), stop_fd_(stop_fd), ns_(std::move(ns)), pod_(std::move(pod)) {}
  // Closes the backends but not the client's descriptor, which ServeFront closes after Run
  // returns.
  ~SpdyServer() {
    for (auto& [id, p] : pairs_) {
      if (p.backend >= 0) ::close(p.backend);
    }
  }

  void Run(std::string in) {
    in_ = std::move(in);
    for (;;) {
      // Frames are drained before polling, since bytes already received with the request head
      // would not make poll return.
      if (!Drain()) return;
      std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
      // Runs parallel to the descriptors from index 2 on: keys[k] belongs to fds[2 + k]. Both are
      // rebuilt each round because Drain may open or close backends.
      std::vector<std::string> keys;
      for (auto& [id, p] : pairs_) {
        if (p.backend < 0 || p.backend_eof) continue;
        fds.push_back({p.backend, POLLIN, 0});
        keys.push_back(id);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the sockets, so a stop wins over pending data. Hang-ups and errors count as
      // well as readable input.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        char buf[32 * 1024];
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) return;
        in_.append(buf, static_cast<size_t>(n));
      }
      for (size_t k = 0; k < keys.size(); ++k) {
        if (fds[2 + k].revents == 0) continue;
        Pair& p = pairs_[keys[k]];
        char buf[32 * 1024];
        ssize_t n = ::recv(p.backend, buf, sizeof(buf), 0);
        // A failed read is handled below like an end of file.
        if (n > 0) {
          if (!Send(spdy::Frame::Data(p.data_id, std::string(buf, static_cast<size_t>(n))))) return;
          continue;
        }
        // The pod's side is done: both streams end, as the kubelet ends them.
        p.backend_eof = true;
        if (!Send(spdy::Frame::Data(p.data_id, "", spdy::kFlagFin)) ||
            !Send(spdy::Frame::Data(p.error_id, "", spdy::kFlagFin))) {
          return;
        }
      }
    }
  }

 private:
  bool Send(const spdy::Frame& f) {
    auto bytes = codec_.Encode(f);
    return bytes && httptest::WriteAll(fd_, *bytes);
  }

  // Handles every whole frame received; false when the session ends.
  bool Drain() {
    for (;;) {
      // A decoding error ends the session. An empty result means that no whole frame is left, and
      // Run has to receive more.
      auto frame = codec_.Decode(in_);
      if (!frame) return false;
      if (!*frame) return true;
      const spdy::Frame& f = **frame;
      if (f.control) {
        if (f.type == spdy::kPing) {
          if (!Send(spdy::Frame::Ping(f.value))) return false;
        } else if (f.type == spdy::kGoAway) {
          return false;
        } else if (f.type == spdy::kSynStream) {
          // The reply goes out before Open runs, because Open may already send data on this stream
          // when the dial fails.
          if (!Send(spdy::Frame::SynReply(f.stream_id))) return false;
          if (!Open(f)) return false;
        } else if (f.type == spdy::kRstStream) {
          // A reset of either stream closes the pair's backend. The -1 keeps Run from polling the
          // closed descriptor and the destructor from closing it again.
          for (auto& [id, p] : pairs_) {
            if ((p.data_id == f.stream_id || p.error_id == f.stream_id) && p.backend >= 0) {
              ::close(p.backend);
              p.backend = -1;
            }
          }
        }
        continue;
      }
      // The table is keyed by request id, so the stream id has to be searched for. Data on an
      // error stream matches no pair and is dropped.
      for (auto& [id, p] : pairs_) {
        if (p.data_id != f.stream_id || p.backend < 0) continue;
        if (!f.data.empty()) (void)httptest::WriteAll(p.backend, f.data);
        // Closes just the sending half: the backend sees the end of its input, while Run can still
        // read the rest of its answer.
        if (f.Fin()) ::shutdown(p.backend, SHUT_WR);
      }
    }
  }

  bool Open(const spdy::Frame& f) {
    std::string request = f.Header("requestid");
    // Whichever stream of the request comes first creates the pair, and the second one finds it.
    Pair& p = pairs_[request];
    p.port = std::atoi(f.Header("port").c_str());
    if (f.Header("streamtype") == "error") {
      p.error_id = f.stream_id;
      return true;
    }
    p.data_id = f.stream_id;
    auto backend = kube_.PodPortBackend(ns_, pod_, p.port);
    int fd = backend ? httptest::DialLoopback(*backend) : -1;
    if (fd < 0) {
      std::string msg = fmt::format("error forwarding port {} to pod {}: dial tcp 127.0.0.1:{}: connect: connection refused",
                                    p.port, pod_, p.port);
      p.backend_eof = true;
      // Returns whether the frames could be sent, not whether the dial worked, so a refused port
      // leaves the session and its other connections running.
      return Send(spdy::Frame::Data(p.error_id, msg, spdy::kFlagFin)) &&
             Send(spdy::Frame::Data(p.data_id, "", spdy::kFlagFin));
    }
    p.backend = fd;
    return true;
  }

  FakeKube& kube_;
  int fd_;
  int stop_fd_;
  std::string ns_;
  std::string pod_;
  spdy::Codec codec_;
  std::string in_;
  std::map<std::string, Pair> pairs_;
};

}  // namespace

void ServeFront(FakeKube& kube, int fd, int stop_fd, int api_port) {
  std::string in;
  char buf[8192];
  size_t end = std::string::npos;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // The size is tested before the append, so a head without its blank line can grow to at most
    // 65536 + 8192 bytes.
    if (n <= 0 || in.size() > 64 * 1024) break;
    in.append(buf, static_cast<size_t>(n));
  }
  if (end == std::string::npos) {
    ::close(fd);
    return;
  }
  // Cutting at end + 2 keeps the last field's CRLF and drops the blank line.
  Head head = ParseHead(in.substr(0, end + 2));
  static const std::regex kPortForward(R"(^/api/v1/namespaces/([^/]+)/pods/([^/]+)/portforward$)");
  std::smatch m;
  std::string upgrade = head.fields["upgrade"];
  bool spdy = upgrade.find("SPDY/3.1") != std::string::npos;
  if (head.method == "POST" && spdy && std::regex_match(head.path, m, kPortForward)) {
    std::string ns = m[1], pod = m[2];
    // Authorization comes before the pod lookup, so a caller without it gets 401 whether or not
    // the pod exists.
    if (!kube.Authorized(head.fields["authorization"])) {
      ReplyStatus(fd, 401, "Unauthorized", "Unauthorized");
    } else if (!kube.Get({"", "v1", "pods"}, ns, pod)) {
      ReplyStatus(fd, 404, "NotFound", fmt::format("pods \\\"{}\\\" not found", pod));
    } else if (auto serve = kube.PortForwardServerInUse()) {
      // Bytes past the blank line were already taken from the socket. They are handed on here, and
      // to SpdyServer below, or the first frames would be lost.
      serve(fd, in.substr(end + 4), stop_fd);
    } else {
      (void)httptest::WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
                                   "X-Stream-Protocol-Version: portforward.k8s.io\r\n\r\n");
      SpdyServer(kube, fd, stop_fd, ns, pod).Run(in.substr(end + 4));
    }
    ::close(fd);
    return;
  }
  // Everything else is the API server's.
  int api = httptest::DialLoopback(api_port);
  // The whole buffer is replayed, including any part of the body read along with the head, before
  // the remaining traffic is relayed.
  if (api >= 0 && httptest::WriteAll(api, in)) httptest::Splice(fd, api, stop_fd);
  if (api >= 0) ::close(api);
  ::close(fd);
}

}  // namespace qo::fakekube
