// qo kvd web-ui open through the built program: a port-forward to the web
// UI's pod through fakekube's port-forward server, which kubectl checks in
// lib/kube's tests; curl reaches the pod's backend through the printed
// address, and an interrupt ends the command with status 0.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include <httplib.h>

#include "cmd/qo/kvd/webui/webui.h"
#include "lib/proc/proc.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/execplugin/execplugin.h"
#include "testing/fakekube/fakekube.h"
#include "testing/hostilespdy/hostilespdy.h"
#include "testing/httptest/listener.h"
#include "testing/httptest/server.h"
#include "testing/peer/peer.h"

namespace qo::cmd::kvd::webui {
namespace {

using namespace std::chrono_literals;

// Runs the built program as a child process against a fake API server and checks its output, exit
// code and forwarded traffic. The fixture starts an echo server, maps the pod's port to it and
// writes the kubeconfig into the sandbox. A test then seeds the Service and Pod it needs, starts
// an OpenRun and mostly waits for the printed address before it connects. Tests of broken or
// hanging sessions first install a hostilespdy server as the port-forward handler. Cases that fail
// at the lookup of the service or pod run the program to its end instead.
constexpr const char* kService = R"(apiVersion: v1
kind: Service
metadata: {name: webui, namespace: crossplane-system}
spec:
  selector: {app: webui}
  ports: [{name: metrics, port: 9090, targetPort: 9090}, {name: http, port: 80, targetPort: ui}]
)";
// The Service lists its http port second and names the target ui, which the second container here
// resolves to 8080. Taking the first port or the first container would give 9090, where the
// fixture has put no backend.
constexpr const char* kPod = R"(apiVersion: v1
kind: Pod
metadata: {name: webui-0, namespace: crossplane-system, labels: {app: webui}}
spec:
  containers:
  - {name: sidecar, image: s, ports: [{containerPort: 9090, name: metrics}]}
  - {name: ui, image: u, ports: [{containerPort: 8080, name: ui}]}
status: {phase: Running}
)";

// `qo kvd web-ui open --no-browser` running in the background, with both
// of its output streams collected.
class OpenRun {
 public:
  explicit OpenRun(const cmdtest::Sandbox& sb) {
    proc::Command cmd{.args = {cmdtest::QoBinary(), "kvd", "web-ui", "open", "--no-browser"}};
    std::vector<std::string> env;
    for (const auto& [k, v] : sb.Env()) env.push_back(k + "=" + v);
    cmd.env = env;
    cmd.dir = sb.WorkDir().string();
    // The callbacks hold this object's address, so an OpenRun must stay where it was built for as
    // long as the program runs.
    cmd.stdout_sink = proc::Sink::Callback([this](std::string_view s) { Append(out_, s); });
    cmd.stderr_sink = proc::Sink::Callback([this](std::string_view s) { Append(err_, s); });
    cmd.cancel_signal = SIGINT;
    auto p = proc::Process::Start(run_ctx_, cmd);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) process_.emplace(std::move(*p));
  }
  ~OpenRun() {
    // A test that returned early on a failed assertion leaves the program running, so it is killed
    // here. The wait that follows runs before any member is destroyed.
    if (process_ && process_->Running()) (void)process_->Signal(SIGKILL);
    if (process_) process_->Wait();
  }

  // The address of "The web UI is available at: ...", once printed; empty
  // when the program ended first or a minute passed.
  std::string Address() {
    // Output comes in pieces, so the pattern asks for the newline after the port. Without it a
    // first piece ending in "localhost:80" would match as port 80 although "80" and a newline were
    // still to come for port 8080.
    static const std::regex kAvailable(R"(The web UI is available at: (http://localhost:\d+)\n)");
    std::smatch m;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return std::regex_search(out_, m, kAvailable) || ended_; });
    // The match points into out_, which a later Append may reallocate, so the address is copied
    // while the lock is still held.
    return m.empty() ? "" : std::string(m[1]);
  }
  // Waits until stderr holds `text` (a minute at most).
  bool WaitForError(const std::string& text) {
    std::unique_lock lock(mu_);
    // The whole of err_ is searched after each wake-up, so text that came before the call, or that
    // was split over two pieces, is found too.
    return cv_.wait_for(lock, 60s, [&] { return err_.find(text) != std::string::npos; });
  }
  pid_t Pid() const { return process_ ? process_->Pid() : 0; }
  // Ctrl+C.
  void Interrupt() { (void)process_->Signal(SIGINT); }
  // The exit code once it has ended (-1 after a minute).
  int Wait() {
    // A program that never started also gives -1, which differs from both exit codes the tests
    // expect, 0 and 1.
    if (!process_) return -1;
    auto end = process_->WaitFor(60s);
    std::lock_guard lock(mu_);
    ended_ = true;
    return end ? end->code : -1;
  }
  std::string Out() {
    // The program may still be writing, so the caller gets a copy made under the lock and not a
    // reference.
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // Both streams share one mutex and one condition variable. A waiter can therefore be woken by
  // output it does not care about, and the predicates in Address and WaitForError test again
  // before they return.
  void Append(std::string& to, std::string_view s) {
    std::lock_guard lock(mu_);
    to += s;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool ended_ = false;
  ctx::Ctx run_ctx_ = ctx::Background();
  // Declared last and so destroyed first, before the strings, the mutex and the condition variable
  // that its output callbacks use.
  std::optional<proc::Process> process_;
};

// The local port of "http://localhost:PORT".
int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The most memory the process has held (VmHWM), in bytes.
size_t PeakRSS(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "VmHWM: 51200 kB", the six characters of the label are cut off, stoul
    // skips the blanks and stops at the unit, and 51200 * 1024 gives 52428800 bytes.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Googletest builds a new fixture for each test, so servers, seeded objects and sandbox files do
// not carry over. The Service and Pod are left to the tests, because one of them is about their
// absence.
class WebUIOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reply repeats the request path, so a matching body shows that this very request came
    // through the forward.
    echo_.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("web ui: " + req.path, "text/plain");
    });
    ASSERT_TRUE(echo_.Start());
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: crossplane-system}\n"));
    // Connections to port 8080 of webui-0 end at the echo server, whatever port that one listens
    // on.
    kube_.ForwardPodPort("crossplane-system", "webui-0", 8080, echo_.port());
    sb_.WriteFile("home/.kube/config", kube_.Kubeconfig());
  }
  void TearDown() override { kube_.Stop(); }

  httptest::Server echo_;
  fakekube::FakeKube kube_{{.port_forward = true}};
  cmdtest::Sandbox sb_;
};

// The plain working case, from the printed address through one request to a clean end.
TEST_F(WebUIOpenTest, ForwardsToThePodOfTheServiceUntilInterrupted) {
  QO_REQUIRE_PEER(curl, "curl");
  ASSERT_TRUE(kube_.Seed(kService));
  ASSERT_TRUE(kube_.Seed(kPod));

  OpenRun qo(sb_);
  std::string address = qo.Address();
  ASSERT_FALSE(address.empty()) << qo.Out() << qo.Err();
  int port = PortOf(address);
  // Checked without waiting, so this line has to be in the output by the time the address is.
  EXPECT_NE(qo.Out().find("Port forwarding started; interrupt to stop\n"), std::string::npos) << qo.Out();

  auto r = proc::Run(ctx::Background(), {.args = {curl, "-sS", "--max-time", "20", address + "/overview"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "web ui: /overview") << r->stderr_data;

  // Ctrl+C ends it cleanly and frees the port.
  qo.Interrupt();
  EXPECT_EQ(qo.Wait(), 0) << qo.Out() << qo.Err();
  // The bind sets no SO_REUSEADDR, so it fails if the program's listener still holds the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
}

// The kubeconfig's user is an exec plugin; the server takes only the
// plugin's token. Credentials go only to servers the settings reach with
// TLS settings, and fakekube forwards ports over plain HTTP only: the
// cluster skips verification to count as one. (kubectl cannot be the
// oracle here: it runs no exec plugin for a plain HTTP server at all.)
TEST_F(WebUIOpenTest, ThroughAnExecPlugin) {
  QO_REQUIRE_PEER(curl, "curl");
  ASSERT_TRUE(kube_.Seed(kService));
  ASSERT_TRUE(kube_.Seed(kPod));
  execplugin::Plugin plugin;
  plugin.ReplyToken(execplugin::kV1, "from-plugin");
  kube_.SetToken("from-plugin");
  // Replaces the kubeconfig that SetUp wrote. The server was just told to expect the token, so the
  // user entry has to lead to the plugin.
  sb_.WriteFile("home/.kube/config",
                fmt::format("apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n    server: {}\n    insecure-skip-tls-verify: true\n"
                            "  name: fakekube\n"
                            "contexts:\n- context:\n    cluster: fakekube\n    namespace: crossplane-system\n"
                            "    user: plugin\n  name: fakekube\ncurrent-context: fakekube\nusers:\n- name: plugin\n"
                            "  user:\n{}",
                            kube_.URL(), plugin.UserYAML(execplugin::kV1, 4)));

  OpenRun qo(sb_);
  std::string address = qo.Address();
  ASSERT_FALSE(address.empty()) << qo.Out() << qo.Err();
  auto r = proc::Run(ctx::Background(), {.args = {curl, "-sS", "--max-time", "20", address + "/qo"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "web ui: /qo") << r->stderr_data;
  qo.Interrupt();
  EXPECT_EQ(qo.Wait(), 0) << qo.Out() << qo.Err();
  // Ties the token to the plugin having been run, and leaves open how often that happens.
  EXPECT_GE(plugin.Runs(), 1);
}

// Each round installs one fault, starts the program afresh and expects status 1 with the exact
// cause as the last text on stderr.
TEST_F(WebUIOpenTest, SessionsThatEndOrBreakFailWithTheirCause) {
  using hostilespdy::Fault;
  ASSERT_TRUE(kube_.Seed(kService));
  ASSERT_TRUE(kube_.Seed(kPod));
  struct Case {
    std::string label;
    Fault fault;
    std::string error;
    // Whether the forward starts before it fails.
    bool starts = true;
  };
  // The prefix tells the two phases apart: "failed to start port-forward" when the upgrade itself
  // fails, and "port-forward failed: lost connection to pod" once the address has been printed.
  const std::vector<Case> cases = {
      {"a reply that is not HTTP", Fault::kGarbageReply,
       "qo: error: failed to start port-forward: error upgrading connection: error reading the upgrade reply: bad "
       "version\n",
       false},
      {"early close", Fault::kCloseAfterUpgrade,
       "qo: error: port-forward failed: lost connection to pod: the server closed the connection\n"},
      {"garbage", Fault::kGarbage, "qo: error: port-forward failed: lost connection to pod: spdy: frame too long\n"},
      {"another version", Fault::kBadVersion,
       "qo: error: port-forward failed: lost connection to pod: spdy: unsupported version 2\n"},
      {"a short frame", Fault::kShortFrame,
       "qo: error: port-forward failed: lost connection to pod: spdy: short control frame of type 3\n"},
      {"a bad header block", Fault::kBadHeaderBlock,
       "qo: error: port-forward failed: lost connection to pod: spdy: header block does not decompress\n"},
      {"RST", Fault::kReset,
       "qo: error: port-forward failed: lost connection to pod: the server reset stream 3 (status 1)\n"},
      {"GOAWAY", Fault::kGoAway,
       "qo: error: port-forward failed: lost connection to pod: the server ended the session (GOAWAY, status 0)\n"},
      {"an error stream without FIN", Fault::kErrorWithoutFin,
       "qo: error: port-forward failed: lost connection to pod: the error stream of a connection is longer than "
       "65536 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    hostilespdy::Server server(c.fault);
    server.Install(kube_);
    OpenRun qo(sb_);
    // A case that fails before the forward starts prints no address, so none is waited for and no
    // local connection is made.
    std::string address = c.starts ? qo.Address() : "";
    // The stream faults need a connection to act on.
    int local = address.empty() ? -1 : httptest::DialLoopback(PortOf(address));
    EXPECT_EQ(qo.Wait(), 1) << qo.Out() << qo.Err();
    EXPECT_TRUE(qo.Err().ends_with(c.error)) << qo.Err();
    EXPECT_EQ(qo.Out().find("error"), std::string::npos) << qo.Out();
    if (local >= 0) ::close(local);
    // kube_ outlives the round but the hostile server does not, so its handler is taken out while
    // the server still exists.
    kube_.ServePortForwardWith(nullptr);
  }
}

// The client connects and then never calls recv, so the flood sent by the server has nowhere to
// go. The program has to notice this without buffering it all, and neither a second client nor the
// interrupt may have to wait for the stalled one.
TEST_F(WebUIOpenTest, AClientThatNeverReadsCostsBoundedMemoryAndBlocksNothing) {
  ASSERT_TRUE(kube_.Seed(kService));
  ASSERT_TRUE(kube_.Seed(kPod));
  hostilespdy::Server server(hostilespdy::Fault::kFlood);
  server.Install(kube_);
  OpenRun qo(sb_);
  std::string address = qo.Address();
  ASSERT_FALSE(address.empty()) << qo.Out() << qo.Err();
  int stalled = httptest::DialLoopback(PortOf(address));
  ASSERT_GE(stalled, 0);
  // Memory is measured only after this message, when the flood has met the stalled client.
  // Measured earlier, the figure could be low simply because little had arrived.
  ASSERT_TRUE(qo.WaitForError("the local connection is not reading")) << qo.Err();
  // The limit is 100 MiB, or 104857600 bytes. The kernel's figure is a high-water mark, so a short
  // peak before this point counts too.
  EXPECT_LT(PeakRSS(qo.Pid()), 100u << 20);

  // Another client is served meanwhile.
  int next = httptest::DialLoopback(PortOf(address));
  ASSERT_GE(next, 0);
  std::string got;
  char buf[64];
  // The reply may come in several pieces, so reading goes on until the connection is closed or
  // fails.
  for (ssize_t n; (n = ::recv(next, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "pong");
  ::close(next);

  // The stalled socket is still open here, so an exit that first waited for its data to drain
  // would miss the one-second limit.
  auto start = std::chrono::steady_clock::now();
  qo.Interrupt();
  EXPECT_EQ(qo.Wait(), 0) << qo.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(stalled);
}

// The forward has started and a client is connected, but the server sends nothing more. An
// interrupt at this stage is the normal way to stop, hence status 0.
TEST_F(WebUIOpenTest, CtrlCEndsItAtOnceWhenTheServerLeavesItHanging) {
  ASSERT_TRUE(kube_.Seed(kService));
  ASSERT_TRUE(kube_.Seed(kPod));
  hostilespdy::Server server(hostilespdy::Fault::kSilent);
  server.Install(kube_);
  OpenRun qo(sb_);
  std::string address = qo.Address();
  ASSERT_FALSE(address.empty()) << qo.Out() << qo.Err();
  int local = httptest::DialLoopback(PortOf(address));
  ASSERT_GE(local, 0);
  auto start = std::chrono::steady_clock::now();
  qo.Interrupt();
  EXPECT_EQ(qo.Wait(), 0) << qo.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(local);
}

// Here the interrupt comes before the forward has started. The start then counts as failed, so the
// status is 1 and the cause is the cancelled context, unlike the hanging session above.
TEST_F(WebUIOpenTest, CtrlCEndsItAtOnceWhenTheServerNeverAnswersTheUpgrade) {
  ASSERT_TRUE(kube_.Seed(kService));
  ASSERT_TRUE(kube_.Seed(kPod));
  hostilespdy::Server server(hostilespdy::Fault::kNoReply);
  server.Install(kube_);
  OpenRun qo(sb_);
  // No address is printed at this stage, so the test learns from the server's side that the
  // program is waiting for the upgrade reply.
  ASSERT_TRUE(server.WaitForUpgrade()) << qo.Err();
  auto start = std::chrono::steady_clock::now();
  qo.Interrupt();
  EXPECT_EQ(qo.Wait(), 1) << qo.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(qo.Err().ends_with(
      "qo: error: failed to start port-forward: error upgrading connection: context canceled\n"))
      << qo.Err();
}

TEST_F(WebUIOpenTest, ServicesThatLeadNowhere) {
  struct Case {
    std::string name;
    std::vector<std::string> objects;
    std::string error;
  };
  // The cases follow the lookup step by step: the service, its port named http, its selector, a
  // matching pod, the container port. Ports go by name, not number: a service port 80 named web
  // does not count as http, and a container port 80 named web does not satisfy the target ui.
  const std::vector<Case> cases = {
      {"no service", {},
       "failed to create port-forward: Service \"webui\" not found. Verify your kubeconfig is pointing at a KVD "
       "control plane and the web UI is enabled"},
      {"no http port",
       {"apiVersion: v1\nkind: Service\nmetadata: {name: webui, namespace: crossplane-system}\n"
        "spec: {selector: {app: webui}, ports: [{name: web, port: 80}]}\n"},
       "failed to create port-forward: failed to get service port: not found"},
      {"no selector",
       {"apiVersion: v1\nkind: Service\nmetadata: {name: webui, namespace: crossplane-system}\n"
        "spec: {ports: [{name: http, port: 80}]}\n"},
       "failed to create port-forward: failed to get pod for service \"webui\": service \"webui\" has no selector"},
      {"no pod", {kService},
       "failed to create port-forward: failed to get pod for service \"webui\": no pods match selector for service: "
       "webui"},
      {"no matching container port",
       {kService, "apiVersion: v1\nkind: Pod\nmetadata: {name: other, namespace: crossplane-system, labels: {app: "
                  "webui}}\nspec: {containers: [{name: c, image: c, ports: [{containerPort: 80, name: web}]}]}\n"},
       "failed to create port-forward: failed to get container port for pod \"other\": not found"},
  };
  for (const auto& c : cases) {
    // Each case has a server of its own, so objects seeded for one cannot satisfy the lookup of
    // the next. None gets as far as a forward, so the port_forward option is left out.
    fakekube::FakeKube kube;
    ASSERT_TRUE(kube.Start());
    ASSERT_TRUE(kube.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: crossplane-system}\n"));
    for (const auto& o : c.objects) ASSERT_TRUE(kube.Seed(o)) << c.name;
    // The sandbox is shared by all cases, so its kubeconfig is rewritten to lead to this round's
    // server.
    sb_.WriteFile("home/.kube/config", kube.Kubeconfig());
    auto r = sb_.Run({"kvd", "web-ui", "open", "--no-browser"});
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.Describe();
    EXPECT_NE(r.stderr_text.find(c.error), std::string::npos) << c.name << "\n" << r.Describe();
  }
}

// Without brackets the IPv6 address ::1 with port 8080 would read ::1:8080, where the port cannot
// be told from the address.
TEST(WebUIAddressTest, HostsWithColonsAreBracketed) {
  EXPECT_EQ(Address("localhost", 8080), "http://localhost:8080");
  EXPECT_EQ(Address("::1", 8080), "http://[::1]:8080");
  EXPECT_EQ(Address("127.0.0.1", 1), "http://127.0.0.1:1");
}

}  // namespace
}  // namespace qo::cmd::kvd::webui
