/*
 * Plays one chosen fault against a port-forward client, on a connection that fakekube has already
 * accepted. Install() hands over a callback that runs State::Serve(), which counts the upgrade,
 * writes or withholds the 101 reply, sends any fault due right after it, and then loops over
 * decoding frames, answering new streams and flooding. The state is shared by the Server and its
 * callbacks: `upgrades` is guarded by the mutex, `sent` is atomic, and `fault` is set before any
 * callback exists.
 */
#include "testing/hostilespdy/hostilespdy.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <string_view>

#include "lib/http/spdy.h"
#include "testing/fakekube/fakekube.h"
#include "testing/httptest/listener.h"

namespace qo::hostilespdy {

namespace {

constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
    "X-Stream-Protocol-Version: portforward.k8s.io\r\n\r\n";

// Flooded streams stop here, so that a test never sends without bound.
constexpr size_t kFloodLimit = 64u << 20;

// Takes ints because a value such as 0x80 would be a narrowing error in a list of chars. Bytes are
// appended one at a time, so zeros stay in the string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The two streams that carry one requestid; an id of 0 means that stream has not been opened yet.
struct Streams {
  uint32_t error_id = 0;
  uint32_t data_id = 0;
};

}  // namespace

struct Server::State {
  Fault fault;
  // Totals the flood payload over all connections of this state, so they share one kFloodLimit.
  std::atomic<size_t> sent{0};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int upgrades = 0;

  // Serves one upgraded connection until the fault has played out, the
  // client closes or `stop_fd` becomes readable. Leaves `fd` open.
  void Serve(int fd, std::string rest, int stop_fd);
};

Server::Server(Fault fault) : state_(std::make_shared<State>()) { state_->fault = fault; }

size_t Server::sent() const { return state_->sent.load(); }

// The predicate also covers an upgrade that came before the call. False means the minute ran out.
bool Server::WaitForUpgrade() const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::minutes(1), [&] { return state_->upgrades > 0; });
}

void Server::Install(fakekube::FakeKube& kube) {
  // Captures the shared state and not `this`, so a connection still being served does not touch a
  // destroyed Server.
  kube.ServePortForwardWith([state = state_](int fd, std::string rest, int stop_fd) {
    state->Serve(fd, std::move(rest), stop_fd);
  });
}

void Server::State::Serve(int fd, std::string rest, int stop_fd) {
  {
    std::lock_guard lock(mu);
    ++upgrades;
    cv.notify_all();
  }
  switch (fault) {
    case Fault::kNoReply: {
      // Waits for POLLRDHUP and not POLLIN, so bytes the client sends do not end the wait; its
      // close or the stop does.
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stop_fd, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      return;
    }
    case Fault::kCloseBeforeReply:
      return;
    // A failed write is ignored here: the frame loop below finds the closed connection, and
    // otherwise keeps it open until the client leaves.
    case Fault::kGarbageReply:
      (void)httptest::WriteAll(fd, "SSH-2.0-OpenSSH_9.2\r\n\r\n", stop_fd);
      break;
    case Fault::kEndlessReplyHead: {
      if (!httptest::WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\n", stop_fd)) return;
      std::string field = "X-Filler: " + std::string(1000, 'a') + "\r\n";
      // Bounded in practice: 1024 fields of 1012 bytes each, about 1 MB, and no blank line to end
      // the head.
      for (int i = 0; i < 1024; ++i) {
        if (!httptest::WriteAll(fd, field, stop_fd)) return;
      }
      break;
    }
    default:
      if (!httptest::WriteAll(fd, kSwitching, stop_fd)) return;
  }
  // One codec for the whole connection, because SPDY header compression carries its zlib state
  // from one frame to the next.
  spdy::Codec codec;
  auto send = [&](const spdy::Frame& f) {
    auto bytes = codec.Encode(f);
    return bytes && httptest::WriteAll(fd, *bytes, stop_fd);
  };
  switch (fault) {
    case Fault::kCloseAfterUpgrade: {
      // Ends its side, and reads what the client still sends until it
      // goes, so that the client sees the end rather than a reset.
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        // MSG_DONTWAIT keeps an interrupted poll() from turning into a blocking read that would
        // miss the stop.
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      }
    }
    case Fault::kGarbage:
      if (!httptest::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", stop_fd)) return;
      break;
    case Fault::kBadVersion:
      // PING, version 2.
      if (!httptest::WriteAll(fd, Bytes({0x80, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01}),
                              stop_fd)) {
        return;
      }
      break;
    case Fault::kShortFrame:
      // RST_STREAM with four bytes where eight belong.
      if (!httptest::WriteAll(fd, Bytes({0x80, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01}),
                              stop_fd)) {
        return;
      }
      break;
    case Fault::kGoAway:
      if (!send(spdy::Frame::GoAway(0, 0))) return;
      break;
    default:
      break;
  }

  std::map<std::string, Streams> requests;
  bool replied_once = false;
  uint32_t flood_id = 0;
  // Bytes that arrived along with the upgrade request may already hold frames, so decoding comes
  // before the first poll.
  std::string in = std::move(rest);
  for (;;) {
    for (;;) {
      auto frame = codec.Decode(in);
      // Either a decoding error or the lack of a whole frame ends this pass, and the outer loop
      // waits for more bytes.
      if (!frame || !*frame) break;
      const spdy::Frame& f = **frame;
      // A client that resets the flooded stream ends the flood; 0 stands for no stream to flood.
      if (f.control && f.type == spdy::kRstStream && f.stream_id == flood_id) flood_id = 0;
      if (!f.control || f.type != spdy::kSynStream || fault == Fault::kSilent) continue;
      if (fault == Fault::kBadHeaderBlock && !replied_once) {
        // SYN_REPLY whose header block is not zlib data.
        std::string frame_bytes = Bytes({0x80, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0b});
        // The stream id is written by hand in network byte order: id 5 gives 0, 0, 0, 5.
        frame_bytes += Bytes({static_cast<int>(f.stream_id >> 24), static_cast<int>((f.stream_id >> 16) & 0xff),
                              static_cast<int>((f.stream_id >> 8) & 0xff), static_cast<int>(f.stream_id & 0xff)});
        frame_bytes += "garbage";
        if (!httptest::WriteAll(fd, frame_bytes, stop_fd)) return;
        replied_once = true;
        // The stream is not entered in `requests`; later ones get proper replies.
        continue;
      }
      replied_once = true;
      if (!send(spdy::Frame::SynReply(f.stream_id))) return;
      std::string request = f.Header("requestid");
      Streams& s = requests[request];
      // The error stream has to be opened before its data stream, since the code below uses
      // error_id as soon as the data stream arrives.
      if (f.Header("streamtype") == "error") {
        s.error_id = f.stream_id;
        continue;
      }
      s.data_id = f.stream_id;
      // Request "0" is the first local connection and gets the fault; the others are completed at
      // once.
      if (request != "0") {
        if (!send(spdy::Frame::Data(s.data_id, "pong", spdy::kFlagFin)) ||
            !send(spdy::Frame::Data(s.error_id, "", spdy::kFlagFin))) {
          return;
        }
        continue;
      }
      switch (fault) {
        case Fault::kReset:
          if (!send(spdy::Frame::RstStream(s.data_id, spdy::kProtocolError))) return;
          break;
        case Fault::kErrorWithoutFin:
          flood_id = s.error_id;
          break;
        case Fault::kFlood:
          flood_id = s.data_id;
          break;
        default:
          break;
      }
    }

    // POLLOUT is asked for only during a flood, as an idle socket is nearly always writable and
    // the loop would spin. In 32 KiB chunks the limit is reached after 2048 frames.
    bool flooding = flood_id != 0 && sent.load() < kFloodLimit;
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Hang-ups and errors also go to recv(), which reports the end; otherwise poll() would keep
    // returning at once.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[32 * 1024];
      ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      if (n > 0) in.append(buf, static_cast<size_t>(n));
    }
    if (flooding && (fds[0].revents & POLLOUT) != 0) {
      std::string chunk(32 * 1024, 'x');
      if (!send(spdy::Frame::Data(flood_id, chunk))) return;
      sent += chunk.size();
    }
  }
}

}  // namespace qo::hostilespdy
