// The client against small fake engines on unix sockets: cancellation,
// engine errors, chunked uploads and hijacked streams.
#include "lib/docker/client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/httptest/listener.h"
#include "testing/peer/peer.h"

namespace qo::docker {
namespace {

using namespace std::chrono_literals;

// A fake engine on a unix socket: `handler` serves each connection.
class FakeEngine {
 public:
  // The socket is already listening when the constructor returns, so a test can connect at once
  // without waiting for the serving thread.
  explicit FakeEngine(std::function<void(int)> handler) : path_(dir_.Path("engine.sock")) {
    EXPECT_TRUE(listener_.ListenUnix(path_));
    listener_.Serve([handler = std::move(handler)](int fd) {
      // Closing the descriptor after the handler returns is what gives the client its end of
      // stream, so a handler ends a raw stream simply by returning.
      handler(fd);
      ::close(fd);
    });
  }
  // The fixed version keeps the client from pinging first, so the first connection a handler sees
  // is the call under test.
  Endpoint endpoint() const { return {.host = "unix://" + path_, .api_version = "1.41"}; }

 private:
  // Members are initialised in this order: path_ is built from dir_, so dir_ has to come first. In
  // destruction the listener goes before the directory that holds its socket.
  peer::TempDir dir_;
  std::string path_;
  httptest::Listener listener_;
};

// Reads a request's head (up to the blank line).
std::string ReadHead(int fd) {
  // Reading one byte at a time stops exactly after the blank line, so a body that follows stays in
  // the socket for the handler. If the peer closes early, the partial head is returned.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  return head;
}

// Reads until the peer closes its writing half; gives what came.
std::string ReadToEnd(int fd) {
  std::string all;
  char buf[4096];
  // Both end of file (0) and a read error (-1) end the loop, so n is positive whenever it is cast.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

// The "!" uses the result of write, because GCC still warns about an ignored result when there is
// only a cast to void.
void Send(int fd, std::string_view s) { (void)!::write(fd, s.data(), s.size()); }

TEST(ClientTest, CancelClosesTheConnection) {
  std::atomic<bool> saw_close{false};
  FakeEngine engine([&](int fd) {
    ReadHead(fd);
    // Never answer; the client's cancellation must close the connection.
    char c;
    // A read of 0 means the peer closed its end; a byte or an error leaves the flag unset.
    if (::read(fd, &c, 1) == 0) saw_close = true;
  });
  Client client(engine.endpoint());
  auto [ctx, cancel] = ctx::WithCancel(ctx::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.ContainerWait(ctx, "abc");
  // Joined before the first ASSERT, since a failing ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ctx::kCanceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The fake sees the end of the connection once the call returned.
  for (int i = 0; i < 500 && !saw_close; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_close);
}

TEST(ClientTest, EngineErrorsCarryKindAndMessage) {
  FakeEngine engine([](int fd) {
    std::string head = ReadHead(fd);
    if (head.find("/containers/nope/json") != std::string::npos) {
      Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 39\r\n\r\n"
               "{\"message\":\"No such container: nope\"}\n\n");
    } else {
      // A plain-text body instead of JSON: the body itself becomes the message, with its trailing
      // line break trimmed.
      Send(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\noops\r\n");
    }
  });
  Client client(engine.endpoint());
  auto r = client.ContainerInspect(ctx::Background(), "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Error response from daemon: No such container: nope");
  EXPECT_TRUE(IsNotFound(r.error()));
  const APIError* api = As<APIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 404);

  auto other = client.ContainerStart(ctx::Background(), "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "Error response from daemon: oops");
  EXPECT_TRUE(Is(other.error(), kSystem));
}

TEST(ClientTest, NegotiatesTheVersionOnce) {
  std::vector<std::string> targets;
  FakeEngine engine([&](int fd) {
    std::string head = ReadHead(fd);
    // Keeps just the request line. Each call opens its own connection, so each request adds one
    // entry.
    targets.push_back(head.substr(0, head.find("\r\n")));
    if (head.starts_with("GET /_ping")) {
      Send(fd, "HTTP/1.1 200 OK\r\nAPI-Version: 1.38\r\nOSType: linux\r\nContent-Length: 2\r\n\r\nOK");
    } else {
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
    }
  });
  Endpoint ep = engine.endpoint();
  // Without a fixed version the client has to negotiate: the ping answers 1.38, older than the
  // client's 1.41, so 1.38 becomes the prefix.
  ep.api_version.clear();
  Client client(ep);
  ASSERT_TRUE(client.ImageList(ctx::Background()));
  ASSERT_TRUE(client.ContainerList(ctx::Background()));
  // Two calls make three requests, because the second call reuses the version found by the first.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "GET /_ping HTTP/1.1");
  EXPECT_EQ(targets[1], "GET /v1.38/images/json?all=0 HTTP/1.1");
  EXPECT_EQ(targets[2], "GET /v1.38/containers/json?all=0 HTTP/1.1");
}

// Names keep their "/" between repository parts and nothing else of them
// can change the resource a request addresses; query values arrive whole.
TEST(ClientTest, EscapesNamesAndQueryValuesInTheTarget) {
  std::vector<std::string> targets;
  FakeEngine engine([&](int fd) {
    std::string head = ReadHead(fd);
    targets.push_back(head.substr(0, head.find("\r\n")));
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  Client client(engine.endpoint());
  struct Case {
    std::function<bool()> call;
    std::string target;
  };
  // In an image name "/", ":" and "@" stay as they are, while in a container name "/" becomes %2F.
  // A space is %20 in the path but "+" in the query, where the filters travel as the JSON
  // {"label":{"a=b c&d":true}}.
  const Case cases[] = {
      {[&] { return bool(client.ImageInspect(ctx::Background(), "localhost:5000/team/app@sha256:ab")); },
       "GET /v1.41/images/localhost:5000/team/app@sha256:ab/json HTTP/1.1"},
      {[&] { return bool(client.ContainerInspect(ctx::Background(), "a b?c#d/e")); },
       "GET /v1.41/containers/a%20b%3Fc%23d%2Fe/json HTTP/1.1"},
      {[&] {
         return bool(client.ImageList(ctx::Background(), false, {{"label", {"a=b c&d"}}}));
       },
       "GET /v1.41/images/json?all=0&filters=%7B%22label%22%3A%7B%22a%3Db+c%26d%22%3Atrue%7D%7D HTTP/1.1"},
  };
  for (const auto& c : cases) {
    targets.clear();
    // The result is ignored because the fake answers "{}" to everything, which need not suit the
    // call; the target it recorded is what counts.
    c.call();
    ASSERT_EQ(targets.size(), 1u) << c.target;
    EXPECT_EQ(targets[0], c.target);
  }

  // A name that would climb out of its collection never leaves the client.
  targets.clear();
  for (std::string_view name : {"..", ".", ""}) {
    auto r = client.ContainerInspect(ctx::Background(), name);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("invalid container name"), std::string::npos) << r.error().Message();
  }
  // A ".." between two slashes is refused as well, although slashes are allowed in image names.
  auto image = client.ImageInspect(ctx::Background(), "team/../app");
  ASSERT_FALSE(image);
  EXPECT_TRUE(targets.empty());
}

TEST(ClientTest, StreamsUploadsChunkedAndReadsProgressErrors) {
  std::string got;
  FakeEngine engine([&](int fd) {
    std::string head = ReadHead(fd);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    // Read the chunked body to its last chunk.
    std::string body;
    char c;
    while (body.find("\r\n0\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) body += c;
    // The payload is all "p", so the end marker searched for above cannot occur inside the data.
    got = body;
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
             "1f\r\n{\"stream\":\"Loaded image: a\\n\"}\n\r\n"
             "18\r\n{\"error\":\"bad archive\"}\n\r\n0\r\n\r\n");
  });
  Client client(engine.endpoint());
  std::string payload(300000, 'p');
  tar::StringSource src(payload);
  // The status is 200, yet the call fails: the error arrives as the second progress message, after
  // a successful first one.
  auto r = client.ImageLoad(ctx::Background(), src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad archive");
  // The body arrived whole, in chunks.
  std::string joined;
  size_t pos = 0;
  // Undoes the chunking: a hex size, CRLF, that many bytes, CRLF. For "5\r\nppppp\r\n0\r\n\r\n",
  // eol is 1 and n is 5, the data starts at 3 and pos moves to 10, where the size 0 ends the loop.
  while (pos < got.size()) {
    size_t eol = got.find("\r\n", pos);
    size_t n = std::stoul(got.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    joined += got.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  EXPECT_EQ(joined, payload);
}

TEST(ClientTest, HijackKeepsBytesThatCameWithTheAnswer) {
  std::string stdin_seen;
  FakeEngine engine([&](int fd) {
    ReadHead(fd);
    // The upgrade answer and the first frame in one write.
    Send(fd, "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\n"
             "Upgrade: tcp\r\n\r\n" +
                 FrameHeader(1, 6) + "hello\n");
    // Blocks until CloseWrite, so the second frame is sent only after the client has ended its
    // input. Receiving it shows that output can still be read after the half-close.
    stdin_seen = ReadToEnd(fd);  // until the client's half-close
    Send(fd, FrameHeader(2, 4) + "bye\n");
  });
  Client client(engine.endpoint());
  auto conn = client.ContainerAttach(ctx::Background(), "c", {.stdin = true});
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("input"));
  // Needed before Demux: the fake waits for the end of input while Demux waits for the end of
  // output, so without it both would hang.
  ASSERT_TRUE((*conn)->CloseWrite());
  auto got = Demux(**conn);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->stdout_data, "hello\n");
  EXPECT_EQ(got->stderr_data, "bye\n");
  // Can be compared here because the fake stored it before sending the "bye" frame that Demux has
  // already returned.
  EXPECT_EQ(stdin_seen, "input");
}

TEST(ClientTest, ConnectionRefused) {
  // The directory exists but nothing listens at the path in it, so connecting fails, and the error
  // has to name the socket.
  peer::TempDir dir;
  Client client({.host = "unix://" + dir.Path("none.sock"), .api_version = "1.41"});
  auto r = client.Version(ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("none.sock"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace qo::docker
