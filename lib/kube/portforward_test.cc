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
#include "lib/kube/portforward.h"
#include "lib/proc/proc.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/httptest/server.h"
#include "testing/peer/peer.h"

namespace qo::kube {
namespace {

using namespace std::chrono_literals;

// curl's answer for `url`, or its error text.
std::string Curl(const std::string& curl, const std::string& url) {
  auto r = proc::Run(ctx::Background(), {.args = {curl, "-sS", "--max-time", "20", url}});
  if (!r) return "error: " + r.error().Message();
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

class PortForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello from pod: " + req.path, "text/plain");
    });
    ASSERT_TRUE(echo_.Start());
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed(R"(apiVersion: v1
kind: Pod
metadata: {name: web, namespace: default}
spec:
  containers:
  - name: web
    image: web
    ports: [{containerPort: 8080, name: http}]
status: {phase: Running}
)"));
    kube_.ForwardPodPort("default", "web", 8080, echo_.port());
    ASSERT_TRUE(kube_.WriteKubeconfig(dir_ / "kubeconfig"));
  }

  // Runs our forwarder in a task until the test cancels it; returns the
  // local port once it listens (0 when it failed first).
  int Start(const PortForwardOptions& opts) {
    auto client = Client::New(fakekube::RestConfigFor(kube_));
    EXPECT_TRUE(client);
    client_ = std::make_unique<Client>(std::move(*client));
    task_ = std::thread([this, opts] {
      auto st = PortForward(ctx_, *client_, opts, [this](int port) {
        std::lock_guard lock(mu_);
        port_ = port;
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      result_ = st;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return port_ != 0 || result_.has_value(); });
    return port_;
  }

  Status Stop() {
    cancel_();
    if (task_.joinable()) task_.join();
    return result_.value_or(Ok());
  }

  void TearDown() override {
    cancel_();
    if (task_.joinable()) task_.join();
  }

  peer::TempDir dir_{"qo-portforward"};
  httptest::Server echo_;
  fakekube::FakeKube kube_{{.port_forward = true}};
  std::pair<ctx::Ctx, ctx::CancelFunc> cancellable_ = ctx::WithCancel(ctx::Background());
  const ctx::Ctx& ctx_ = cancellable_.first;
  ctx::CancelFunc& cancel_ = cancellable_.second;
  std::unique_ptr<Client> client_;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  std::optional<Status> result_;
};

TEST_F(PortForwardTest, KubectlAndOurClientReachThePodThroughTheServer) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  QO_REQUIRE_PEER(curl, "curl");

  // kubectl first: its SPDY client against the server (with the WebSocket
  // transport, which the server does not serve, turned off).
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  proc::Command cmd{.args = {kubectl, "port-forward", "pod/web", ":8080", "--kubeconfig", (dir_ / "kubeconfig").string()},
                    .extra_env = {"HOME=" + dir_.Path("home"), "KUBECTL_PORT_FORWARD_WEBSOCKETS=false"}};
  cmd.stdout_sink = proc::Sink::Callback([&](std::string_view s) {
    std::lock_guard lock(mu);
    out += s;
    cv.notify_all();
  });
  auto [kubectl_ctx, kubectl_cancel] = ctx::WithCancel(ctx::Background());
  auto p = proc::Process::Start(kubectl_ctx, cmd);
  ASSERT_TRUE(p) << p.error().Message();
  std::smatch m;
  static const std::regex kForwarding(R"(Forwarding from 127\.0\.0\.1:(\d+) -> 8080)");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return std::regex_search(out, m, kForwarding); })) << out;
  }
  std::string kubectl_port = m[1];
  EXPECT_EQ(Curl(curl, "http://127.0.0.1:" + kubectl_port + "/a"), "hello from pod: /a");
  EXPECT_EQ(Curl(curl, "http://127.0.0.1:" + kubectl_port + "/b"), "hello from pod: /b");
  kubectl_cancel();
  p->Wait();

  // Our client, to the same backend.
  int port = Start({.ns = "default", .pod = "web", .remote_port = 8080});
  ASSERT_NE(port, 0) << (result_ ? result_->error().Message() : "");
  EXPECT_EQ(Curl(curl, fmt::format("http://127.0.0.1:{}/ours", port)), "hello from pod: /ours");
  EXPECT_EQ(Curl(curl, fmt::format("http://127.0.0.1:{}/again", port)), "hello from pod: /again");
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
  int port = Start({.ns = "default", .pod = "web", .remote_port = 9999, .err = err});
  ASSERT_NE(port, 0);
  (void)Curl(curl, fmt::format("http://127.0.0.1:{}/", port));
  EXPECT_TRUE(Stop());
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
  auto missing = PortForward(ctx::Background(), *client, {.ns = "default", .pod = "nope", .remote_port = 1},
                             [](int) { ADD_FAILURE() << "ready without a pod"; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "error upgrading connection: unable to upgrade connection: pods \"nope\" not found");
}

TEST(SpdyCodecTest, FramesRoundTripWithOneCompressionStreamPerDirection) {
  spdy::Codec out, in;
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
  EXPECT_TRUE(wire.empty());

  // A header block that does not decompress is an error, not a crash.
  std::string bad("\x80\x03\x00\x01\x00\x00\x00\x0e\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00garbage", 22);
  spdy::Codec fresh;
  EXPECT_FALSE(fresh.Decode(bad));
}

}  // namespace
}  // namespace qo::kube
