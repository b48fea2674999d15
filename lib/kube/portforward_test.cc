// Port forwarding against fakekube's port-forward server: kubectl proves the
// server speaks the real protocol, then our client reaches the same pod
// backend; curl goes through both.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include <httplib.h>

#include "lib/http/spdy.h"
#include "lib/http/upgrade.h"
#include "lib/kube/portforward.h"
#include "lib/proc/proc.h"
#include "testing/execplugin/execplugin.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/fakekube/kubectl_forward.h"
#include "testing/hostilespdy/hostilespdy.h"
#include "testing/httptest/listener.h"
#include "testing/httptest/server.h"
#include "testing/peer/peer.h"

namespace qo::kube {
namespace {

using namespace std::chrono_literals;

// curl's answer for `url`, or its error text.
std::string Curl(const std::string& curl, const std::string& url) {
  // The 20 second limit turns a forward that hangs into a failed comparison instead of a stuck
  // test. With -sS curl prints no progress meter but still prints its errors.
  auto r = proc::Run(ctx::Background(), {.args = {curl, "-sS", "--max-time", "20", url}});
  if (!r) return "error: " + r.error().Message();
  // Stderr is appended, so anything curl complains about breaks the exact comparison and shows up
  // in the failure text.
  return r->stdout_data + r->stderr_data;
}

bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Our forwarder in a task of its own, until it is cancelled or ends.
class Forwarder {
 public:
  // Keeps only a reference to `client`, which must outlive the task, but copies `opts`, since the
  // thread goes on after the constructor returns. The thread is started in the body, when all
  // members exist; started from the initialiser of `task_`, it could use `mu_` and `cv_` before
  // they are constructed.
  Forwarder(const Client& client, PortForwardOptions opts) {
    task_ = std::thread([this, &client, opts] {
      // Blocks for the whole life of the forward. The callback runs on this thread, between
      // listening and serving, and publishes the port to whoever waits in Port.
      auto st = PortForward(ctx_, client, opts, [this](int port) {
        std::lock_guard lock(mu_);
        port_ = port;
        cv_.notify_all();
      });
      // Taken only after PortForward has returned, so it cannot deadlock with the lock taken in
      // the callback.
      std::lock_guard lock(mu_);
      result_ = st;
      cv_.notify_all();
    });
  }
  // The task must be joined before the members go: it uses the mutex and the condition variable,
  // and destroying a joinable std::thread ends the process.
  ~Forwarder() { (void)Cancel(); }

  // The local port once it listens; 0 when it failed first.
  int Port() {
    // Waiting for the port alone would hang when the upgrade or the listen fails, as the callback
    // is then not called. The result wakes this wait too, and `port_` is still 0.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return port_ != 0 || result_.has_value(); });
    return port_;
  }
  // Its result once it has ended on its own within `limit`.
  std::optional<Status> WaitEnd(std::chrono::seconds limit) {
    // Empty when the time runs out first. A limit of 0 seconds makes this a plain check of whether
    // the forward has ended.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return result_.has_value(); });
    return result_;
  }
  // Cancels it and returns its result.
  Status Cancel() {
    // May be called again, as the destructor does after a test has called it: the joinable check
    // skips a second join and the stored result is returned. After the join no other thread writes
    // `result_`, so it is read without the lock.
    cancel_();
    if (task_.joinable()) task_.join();
    return result_.value_or(Ok());
  }
  // Empty both while the forward runs and after it ended with Ok, so an empty text alone does not
  // tell the two apart.
  std::string ErrorText() {
    std::lock_guard lock(mu_);
    return result_ && !*result_ ? result_->error().Message() : "";
  }

 private:
  // Declared ahead of `ctx_` and `cancel_`, which refer to its two halves: members are initialised
  // in declaration order.
  std::pair<ctx::Ctx, ctx::CancelFunc> cancellable_ = ctx::WithCancel(ctx::Background());
  const ctx::Ctx& ctx_ = cancellable_.first;
  ctx::CancelFunc& cancel_ = cancellable_.second;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  std::optional<Status> result_;
};

constexpr const char* kWebPod = R"(apiVersion: v1
kind: Pod
metadata: {name: web, namespace: default}
spec:
  containers:
  - name: web
    image: web
    ports: [{containerPort: 8080, name: http}]
status: {phase: Running}
)";

// Sets up a fake API server with the pod "web", whose port 8080 leads to a local HTTP server, so a
// request that gets through the forward is answered with its own path. Start, Stop and ErrorText
// drive one Forwarder at a time. `forwarder_` is declared after `client_` and so destroyed before
// it, which the reference it holds requires.
class PortForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoing the path gives each request its own answer: "/a" yields "hello from pod: /a", so an
    // answer meant for another request would be noticed.
    echo_.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello from pod: " + req.path, "text/plain");
    });
    // The echo server starts first because its port is handed to ForwardPodPort below. A failed
    // assertion in SetUp makes gtest skip the test body.
    ASSERT_TRUE(echo_.Start());
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed(kWebPod));
    kube_.ForwardPodPort("default", "web", 8080, echo_.port());
    // For kubectl only; our client gets its settings from RestConfigFor.
    ASSERT_TRUE(kube_.WriteKubeconfig(dir_ / "kubeconfig"));
  }

  // Runs our forwarder with the settings `rc` (fakekube's own when not
  // given) until the test stops it; returns the local port once it listens
  // (0 when it failed first).
  int Start(const PortForwardOptions& opts, std::optional<kubeconfig::RestConfig> rc = std::nullopt) {
    // The old forwarder goes first: its task may still be using the client that is replaced a few
    // lines below.
    forwarder_.reset();
    auto client = Client::New(rc.value_or(fakekube::RestConfigFor(kube_)));
    // EXPECT with a return of 0, because gtest's ASSERT macros work only in functions returning
    // void.
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) return 0;
    client_ = std::make_unique<Client>(std::move(*client));
    forwarder_ = std::make_unique<Forwarder>(*client_, opts);
    return forwarder_->Port();
  }

  // Keeps the ended forwarder, so ErrorText can still be asked afterwards. Ok when nothing was
  // started.
  Status Stop() { return forwarder_ ? forwarder_->Cancel() : Ok(); }
  std::string ErrorText() { return forwarder_ ? forwarder_->ErrorText() : ""; }

  // Cancels and joins the task while the servers it talks to are still there.
  void TearDown() override { forwarder_.reset(); }

  peer::TempDir dir_{"qo-portforward"};
  httptest::Server echo_;
  fakekube::FakeKube kube_{{.port_forward = true}};
  std::unique_ptr<Client> client_;
  std::unique_ptr<Forwarder> forwarder_;
};

// Runs the same requests through kubectl and then through our client. If the kubectl half fails,
// the fake server is the suspect; if only the second half does, our forwarder is.
TEST_F(PortForwardTest, KubectlAndOurClientReachThePodThroughTheServer) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  QO_REQUIRE_PEER(curl, "curl");

  // kubectl first: its SPDY client against the server.
  {
    // Lives only in this block, so kubectl's forward is over before ours starts.
    fakekube::KubectlPortForward oracle(kubectl, (dir_ / "kubeconfig").string(), dir_.Path("home"), "pod/web", 8080);
    int kubectl_port = oracle.Port();
    ASSERT_NE(kubectl_port, 0) << oracle.Output();
    EXPECT_EQ(Curl(curl, fmt::format("http://127.0.0.1:{}/a", kubectl_port)), "hello from pod: /a");
    // Each curl run opens a new connection, so the second request shows that the session outlives
    // the first connection.
    EXPECT_EQ(Curl(curl, fmt::format("http://127.0.0.1:{}/b", kubectl_port)), "hello from pod: /b");
  }

  // Our client, to the same backend.
  int port = Start({.ns = "default", .pod = "web", .remote_port = 8080});
  ASSERT_NE(port, 0) << ErrorText();
  EXPECT_EQ(Curl(curl, fmt::format("http://127.0.0.1:{}/ours", port)), "hello from pod: /ours");
  // The second connection on the same session: the first used streams 1 (error) and 3 (data), this
  // one uses 5 and 7.
  EXPECT_EQ(Curl(curl, fmt::format("http://127.0.0.1:{}/again", port)), "hello from pod: /again");
  // Cancelling a running session is its normal end, so the result is Ok and not "lost connection
  // to pod".
  auto st = Stop();
  EXPECT_TRUE(st) << st.error().Message();
  // The listener is gone with the forward.
  EXPECT_TRUE(CanBind(port));
}

TEST_F(PortForwardTest, ErrorsOfThePodSideAndOfTheServer) {
  QO_REQUIRE_PEER(curl, "curl");
  // A port without a backend: the error stream's text goes to the error
  // output, and the connection ends.
  std::FILE* err = std::tmpfile();
  // The fixture wires up only port 8080. The listener still comes up, because the pod's port is
  // first used when a local connection arrives.
  int port = Start({.ns = "default", .pod = "web", .remote_port = 9999, .err = err});
  ASSERT_NE(port, 0);
  (void)Curl(curl, fmt::format("http://127.0.0.1:{}/", port));
  // Joins the task before the file is read, so nothing is writing to it any more. Ok is expected:
  // an error reported for one connection does not end the session.
  EXPECT_TRUE(Stop());
  // A stream just written to must be repositioned before it is read.
  std::rewind(err);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, err);
  std::fclose(err);
  EXPECT_NE(std::string(buf, n).find(fmt::format("an error occurred forwarding {} -> 9999: error forwarding port 9999",
                                                 port)),
            std::string::npos)
      << std::string(buf, n);

  auto client = Client::New(fakekube::RestConfigFor(kube_));
  ASSERT_TRUE(client);
  // Called directly on the test's thread, since it returns by itself: the upgrade is refused
  // before any listening starts, so `ready` must not run.
  auto missing = PortForward(ctx::Background(), *client, {.ns = "default", .pod = "nope", .remote_port = 1},
                             [](int) { ADD_FAILURE() << "ready without a pod"; });
  ASSERT_FALSE(missing);
  // PortForward adds "error upgrading connection: "; the rest is the server's answer.
  EXPECT_EQ(missing.error().Message(), "error upgrading connection: unable to upgrade connection: pods \"nope\" not found");
}

TEST_F(PortForwardTest, ExecPluginCredentialsAreUsedAndRefreshedOnce) {
  QO_REQUIRE_PEER(curl, "curl");
  // The plugin's reply and the token the server accepts are set separately, which lets each step
  // below make them agree or differ.
  execplugin::Plugin plugin;
  plugin.ReplyToken(execplugin::kV1, "t1");
  kube_.SetToken("t1");
  kubeconfig::RestConfig rc = fakekube::RestConfigFor(kube_);
  rc.exec = plugin.Config(execplugin::kV1);

  int port = Start({.ns = "default", .pod = "web", .remote_port = 8080}, rc);
  ASSERT_NE(port, 0) << ErrorText();
  EXPECT_EQ(Curl(curl, fmt::format("http://127.0.0.1:{}/exec", port)), "hello from pod: /exec");
  EXPECT_TRUE(Stop());

  // The server's token changes; the plugin knows the new one: the refused
  // upgrade runs it again and is tried once more.
  kube_.SetToken("t2");
  plugin.ReplyToken(execplugin::kV1, "t2");
  port = Start({.ns = "default", .pod = "web", .remote_port = 8080}, rc);
  ASSERT_NE(port, 0) << ErrorText();
  EXPECT_EQ(Curl(curl, fmt::format("http://127.0.0.1:{}/rotated", port)), "hello from pod: /rotated");
  EXPECT_TRUE(Stop());
  // One run for t1 in the first Start and one for t2 after the server refused t1.
  EXPECT_EQ(plugin.Runs(), 2);

  // A plugin whose token is refused fails the upgrade with the server's
  // answer, after one more run.
  plugin.ReplyToken(execplugin::kV1, "wrong");
  kube_.SetToken("t3");
  // The credential kept from before, t2, is refused with 401, and the plugin runs again and
  // returns "wrong". That differs from t2, so the upgrade is tried a second time; it is refused
  // too, and Dial gives up after this second attempt. The run count therefore goes from 2 to 3,
  // not to 4.
  EXPECT_EQ(Start({.ns = "default", .pod = "web", .remote_port = 8080}, rc), 0);
  EXPECT_EQ(ErrorText(), "error upgrading connection: unable to upgrade connection: Unauthorized");
  EXPECT_EQ(plugin.Runs(), 3);
}

TEST_F(PortForwardTest, HeaderFieldsThatCannotGoOnTheWireAreNotSent) {
  struct Case {
    std::string label;
    std::string name;
    // A std::string, so that the value with a NUL can be given with its length of 3 and is not cut
    // at the zero byte.
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CR LF in a value", "X-Evil", "a\r\nX-Injected: yes",
       "error upgrading connection: net/http: invalid header field value for \"X-Evil\""},
      {"NUL in a value", "X-Nul", std::string("a\0b", 3),
       "error upgrading connection: net/http: invalid header field value for \"X-Nul\""},
      {"space in a name", "Bad Name", "v", "error upgrading connection: net/http: invalid header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kubeconfig::RestConfig rc = fakekube::RestConfigFor(kube_);
    // Adds the bad field through the caller's own header hook. The upgrade must fail on it before
    // there is a listener, hence port 0 below.
    rc.on_request_header = [&c](http::Header& h) { h.Add(c.name, c.value); };
    EXPECT_EQ(Start({.ns = "default", .pod = "web", .remote_port = 8080}, rc), 0);
    EXPECT_EQ(ErrorText(), c.error);
  }
}

// A fakekube whose port-forward upgrades a hostile server answers.
class HostileSessionTest : public ::testing::Test {
 protected:
  // There is no backend behind the pod here: each test installs a hostile server that answers the
  // upgrade itself.
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed(kWebPod));
    auto client = Client::New(fakekube::RestConfigFor(kube_));
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::make_unique<Client>(std::move(*client));
  }
  // The forwarders of these tests are locals of the test body, so they are cancelled and joined
  // before this runs.
  void TearDown() override { kube_.Stop(); }

  fakekube::FakeKube kube_{{.port_forward = true}};
  std::unique_ptr<Client> client_;
};

TEST_F(HostileSessionTest, SessionsThatEndOrBreakFailWithTheirCause) {
  using hostilespdy::Fault;
  struct Case {
    std::string label;
    Fault fault;
    std::string error;
  };
  // The first three cases fail inside the upgrade, so no port is ever reported; the others fail in
  // the running session and carry the "lost connection to pod" prefix. The reset names stream 3
  // because the first connection takes 1 for errors and 3 for data. 65536 is kMaxErrorStream, 64
  // << 10.
  const std::vector<Case> cases = {
      {"closed before the reply", Fault::kCloseBeforeReply,
       "error upgrading connection: error reading the upgrade reply: end of stream"},
      {"a reply that is not HTTP", Fault::kGarbageReply,
       "error upgrading connection: error reading the upgrade reply: bad version"},
      {"a reply head without end", Fault::kEndlessReplyHead,
       "error upgrading connection: error reading the upgrade reply: header limit exceeded"},
      {"closed after the upgrade", Fault::kCloseAfterUpgrade, "lost connection to pod: the server closed the connection"},
      {"bytes that are not frames", Fault::kGarbage, "lost connection to pod: spdy: frame too long"},
      {"another SPDY version", Fault::kBadVersion, "lost connection to pod: spdy: unsupported version 2"},
      {"a frame too short for its type", Fault::kShortFrame,
       "lost connection to pod: spdy: short control frame of type 3"},
      {"a header block that does not decompress", Fault::kBadHeaderBlock,
       "lost connection to pod: spdy: header block does not decompress"},
      {"a stream reset", Fault::kReset, "lost connection to pod: the server reset stream 3 (status 1)"},
      {"GOAWAY", Fault::kGoAway, "lost connection to pod: the server ended the session (GOAWAY, status 0)"},
      {"an error stream without end", Fault::kErrorWithoutFin,
       "lost connection to pod: the error stream of a connection is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the forwarder, so that the forwarder is destroyed, and its task joined,
    // first.
    hostilespdy::Server server(c.fault);
    server.Install(kube_);
    std::FILE* err = std::tmpfile();
    Forwarder forwarder(*client_, {.ns = "default", .pod = "web", .remote_port = 8080, .err = err});
    int port = forwarder.Port();
    // The stream faults need a connection to act on.
    int local = port != 0 ? httptest::DialLoopback(port) : -1;
    // Waits instead of cancelling, because the session has to break by itself: a cancelled one
    // would return Ok and hide the fault.
    auto end = forwarder.WaitEnd(30s);
    // Must stop the test here, as the next lines dereference `end`.
    ASSERT_TRUE(end.has_value()) << "the forward went on";
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().Message(), c.error);
    if (local >= 0) ::close(local);
    // The forwarder is still in scope, but its result is in, so PortForward has returned and no
    // longer writes to this file.
    std::fclose(err);
    kube_.ServePortForwardWith(nullptr);
  }
}

// Floods a client that never reads. Once the kernel's socket buffers are full, the bytes collect
// in that connection's `to_local`; the frame that would take it past kMaxStreamBuffer, 4 MiB,
// makes the session report the connection and drop it, while the session itself goes on.
TEST_F(HostileSessionTest, AClientThatDoesNotReadHoldsUpOnlyItsOwnStream) {
  hostilespdy::Server server(hostilespdy::Fault::kFlood);
  server.Install(kube_);
  std::FILE* err = std::tmpfile();
  Forwarder forwarder(*client_, {.ns = "default", .pod = "web", .remote_port = 8080, .err = err});
  int port = forwarder.Port();
  ASSERT_NE(port, 0) << forwarder.ErrorText();
  int stalled = httptest::DialLoopback(port);
  ASSERT_GE(stalled, 0);

  // The stalled client's stream is dropped once its buffer is full; the
  // server then floods nobody, and the next client is served.
  std::string text;
  // Polls the error output for at most 600 times 50 ms, about 30 seconds.
  for (int i = 0; i < 600 && text.find("is not reading") == std::string::npos; ++i) {
    // Dropping one connection must not end the session, so a result at this point is a failure.
    ASSERT_FALSE(forwarder.WaitEnd(std::chrono::seconds(0)).has_value()) << forwarder.ErrorText();
    std::this_thread::sleep_for(50ms);
    std::fflush(err);
    std::rewind(err);
    char buf[4096] = {};
    text.assign(buf, std::fread(buf, 1, sizeof(buf) - 1, err));
  }
  // The byte count is left out of the expected text, since it depends on the size of the frame
  // that went over the limit.
  EXPECT_NE(text.find(fmt::format("E an error occurred forwarding {} -> 8080: the local connection is not reading; "
                                  "closed with ",
                                  port)),
            std::string::npos)
      << text;
  // The connection is closed only when more than this would be waiting, so a smaller total would
  // mean it was dropped too early.
  EXPECT_GE(server.sent(), kMaxStreamBuffer);

  int next = httptest::DialLoopback(port);
  ASSERT_GE(next, 0);
  std::string got;
  char buf[64];
  // Reads to the end of the stream, so the test also needs the pod's FIN to reach the local
  // client, not just the bytes.
  for (ssize_t n; (n = ::recv(next, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "pong");
  ::close(next);
  ::close(stalled);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(forwarder.Cancel());
  // Cancel includes the join, so this bounds the time the loop takes to wake from poll and close
  // everything.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Only after Cancel, because the session may write to the file for as long as it runs.
  std::fclose(err);
}

TEST_F(HostileSessionTest, CancellationEndsASessionTheServerLeftHanging) {
  hostilespdy::Server server(hostilespdy::Fault::kSilent);
  server.Install(kube_);
  Forwarder forwarder(*client_, {.ns = "default", .pod = "web", .remote_port = 8080});
  int port = forwarder.Port();
  ASSERT_NE(port, 0) << forwarder.ErrorText();
  int local = httptest::DialLoopback(port);
  ASSERT_GE(local, 0);
  // Opens a stream pair and sends data that gets no answer, so the session is idle in poll with a
  // live connection when it is cancelled.
  ASSERT_TRUE(httptest::WriteAll(local, "GET / HTTP/1.1\r\n\r\n"));
  auto start = std::chrono::steady_clock::now();
  auto st = forwarder.Cancel();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(local);
}

TEST_F(HostileSessionTest, CancellationEndsAnUpgradeTheServerNeverAnswers) {
  hostilespdy::Server server(hostilespdy::Fault::kNoReply);
  server.Install(kube_);
  Forwarder forwarder(*client_, {.ns = "default", .pod = "web", .remote_port = 8080});
  // Port is not asked here, as it would block until the upgrade ends. Waiting for the request to
  // arrive makes sure the cancellation hits a dial that is already waiting for its reply.
  ASSERT_TRUE(server.WaitForUpgrade());
  auto start = std::chrono::steady_clock::now();
  auto st = forwarder.Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Unlike a session cancelled while it runs, an upgrade cut short is an error, since the forward
  // never became ready. The wrapping must keep the cause, so that callers can still recognise a
  // cancellation.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error upgrading connection: context canceled");
  EXPECT_TRUE(Is(st.error(), ctx::Canceled()));
}

// A server whose listen queue is full never completes the connection: the
// dial ends at its own time-out, not at the system's minutes later.
TEST(UpgradeDialTest, AConnectionNeverTakenEndsAtTheConnectTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // `sin_port` is still 0, so the system picks a free port; getsockname below reads it back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  // The one connection the queue holds; the next one's SYN is dropped.
  int queued = httptest::DialLoopback(port);
  ASSERT_GE(queued, 0);

  // Without a bound of its own the dial would run into this deadline.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  // The connect limit of 300 ms is far below the context's 20 seconds, so it is the one that must
  // end the dial.
  auto conn = http::DialUpgrade(c, {.url = fmt::format("http://127.0.0.1:{}/upgrade", port),
                                    .protocol = "SPDY/3.1",
                                    .connect_timeout = 300ms});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", port));
  ::close(queued);
  ::close(listener);
}

TEST(SpdyCodecTest, FramesRoundTripWithOneCompressionStreamPerDirection) {
  // One codec only encodes and the other only decodes. Header compression keeps its state from
  // frame to frame, so the second SYN_STREAM can be read only by a decoder that has also read the
  // first.
  spdy::Codec out, in;
  // The 70000 byte frame has a length that does not fit in 16 bits, and the empty one with FIN
  // checks that a frame without data is still delivered.
  const std::vector<spdy::Frame> frames = {
      spdy::Frame::SynStream(1, {{"streamtype", "error"}, {"port", "80"}, {"requestid", "0"}}),
      spdy::Frame::SynStream(3, {{"streamtype", "data"}, {"port", "80"}, {"requestid", "0"}}),
      spdy::Frame::Data(3, std::string(70000, 'x')),
      spdy::Frame::Data(3, "", spdy::kFlagFin),
      spdy::Frame::SynReply(3),
      spdy::Frame::RstStream(5, spdy::kCancel),
      spdy::Frame::Ping(7),
      spdy::Frame::GoAway(3),
  };
  std::string wire;
  // All frames are joined into one string, so Decode has to find the borders between them by
  // itself.
  for (const auto& f : frames) {
    auto bytes = out.Encode(f);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    wire += *bytes;
  }
  // Fed a byte short, nothing is taken.
  std::string part = wire.substr(0, 7);
  auto none = in.Decode(part);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (const auto& want : frames) {
    // Each call takes one frame off the front of `wire`, in the order they were sent.
    auto got = in.Decode(wire);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->control, want.control);
    EXPECT_EQ((*got)->type, want.type);
    EXPECT_EQ((*got)->flags, want.flags);
    EXPECT_EQ((*got)->stream_id, want.stream_id);
    EXPECT_EQ((*got)->value, want.value);
    EXPECT_EQ((*got)->headers, want.headers);
    EXPECT_EQ((*got)->data, want.data);
  }
  // Bytes left over would mean that a frame was taken with the wrong length.
  EXPECT_TRUE(wire.empty());

  // A header block that does not decompress is an error, not a crash.
  std::string bad("\x80\x03\x00\x01\x00\x00\x00\x0e\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00garbage", 22);
  // A new codec, so the failure comes from this frame alone and not from compression state left by
  // the frames above.
  spdy::Codec fresh;
  EXPECT_FALSE(fresh.Decode(bad));
}

}  // namespace
}  // namespace qo::kube
