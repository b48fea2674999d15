// qo kvd web-ui open through the built program: a port-forward to the web
// UI's pod through fakekube's port-forward server, which kubectl checks in
// lib/kube's tests; curl reaches the pod's backend through the printed
// address, and an interrupt ends the command with status 0.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include <httplib.h>

#include "cmd/qo/kvd/webui/webui.h"
#include "lib/proc/proc.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/fakekube.h"
#include "testing/httptest/server.h"
#include "testing/peer/peer.h"

namespace qo::cmd::kvd::webui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = R"(apiVersion: v1
kind: Service
metadata: {name: webui, namespace: crossplane-system}
spec:
  selector: {app: webui}
  ports: [{name: metrics, port: 9090, targetPort: 9090}, {name: http, port: 80, targetPort: ui}]
)";
constexpr const char* kPod = R"(apiVersion: v1
kind: Pod
metadata: {name: webui-0, namespace: crossplane-system, labels: {app: webui}}
spec:
  containers:
  - {name: sidecar, image: s, ports: [{containerPort: 9090, name: metrics}]}
  - {name: ui, image: u, ports: [{containerPort: 8080, name: ui}]}
status: {phase: Running}
)";

class WebUIOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("web ui: " + req.path, "text/plain");
    });
    ASSERT_TRUE(echo_.Start());
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: crossplane-system}\n"));
    kube_.ForwardPodPort("crossplane-system", "webui-0", 8080, echo_.port());
    sb_.WriteFile("home/.kube/config", kube_.Kubeconfig());
  }

  httptest::Server echo_;
  fakekube::FakeKube kube_{{.port_forward = true}};
  cmdtest::Sandbox sb_;
};

TEST_F(WebUIOpenTest, ForwardsToThePodOfTheServiceUntilInterrupted) {
  QO_REQUIRE_PEER(curl, "curl");
  ASSERT_TRUE(kube_.Seed(kService));
  ASSERT_TRUE(kube_.Seed(kPod));

  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  proc::Command cmd{.args = {cmdtest::QoBinary(), "kvd", "web-ui", "open", "--no-browser"}};
  std::vector<std::string> env;
  for (const auto& [k, v] : sb_.Env()) env.push_back(k + "=" + v);
  cmd.env = env;
  cmd.dir = sb_.WorkDir().string();
  cmd.stdout_sink = proc::Sink::Callback([&](std::string_view s) {
    std::lock_guard lock(mu);
    out += s;
    cv.notify_all();
  });
  cmd.cancel_signal = SIGINT;
  auto [run_ctx, interrupt] = ctx::WithCancel(ctx::Background());
  auto qo = proc::Process::Start(run_ctx, cmd);
  ASSERT_TRUE(qo) << qo.error().Message();
  static const std::regex kAvailable(R"(The web UI is available at: (http://localhost:(\d+))\n)");
  std::smatch m;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return std::regex_search(out, m, kAvailable); })) << out;
  }
  std::string address = m[1];
  int port = std::stoi(m[2]);
  EXPECT_NE(out.find("Port forwarding started; interrupt to stop\n"), std::string::npos) << out;

  auto r = proc::Run(ctx::Background(), {.args = {curl, "-sS", "--max-time", "20", address + "/overview"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "web ui: /overview") << r->stderr_data;

  // Ctrl+C ends it cleanly and frees the port.
  interrupt();
  auto end = qo->Wait();
  EXPECT_EQ(end.code, 0) << out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
}

TEST_F(WebUIOpenTest, ServicesThatLeadNowhere) {
  struct Case {
    std::string name;
    std::vector<std::string> objects;
    std::string error;
  };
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
    fakekube::FakeKube kube;
    ASSERT_TRUE(kube.Start());
    ASSERT_TRUE(kube.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: crossplane-system}\n"));
    for (const auto& o : c.objects) ASSERT_TRUE(kube.Seed(o)) << c.name;
    sb_.WriteFile("home/.kube/config", kube.Kubeconfig());
    auto r = sb_.Run({"kvd", "web-ui", "open", "--no-browser"});
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.Describe();
    EXPECT_NE(r.stderr_text.find(c.error), std::string::npos) << c.name << "\n" << r.Describe();
  }
}

TEST(WebUIAddressTest, HostsWithColonsAreBracketed) {
  EXPECT_EQ(Address("localhost", 8080), "http://localhost:8080");
  EXPECT_EQ(Address("::1", 8080), "http://[::1]:8080");
  EXPECT_EQ(Address("127.0.0.1", 1), "http://127.0.0.1:1");
}

}  // namespace
}  // namespace qo::cmd::kvd::webui
