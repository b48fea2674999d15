// kubectl against the fake server, and our client beside it: both must see
// the same objects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "lib/json/parse.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "lib/proc/proc.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"

namespace qo::fakekube {
namespace {

using namespace std::chrono_literals;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// Each test gets its own server, temporary directory and client. It runs kubectl as a child
// process, reads the same store through client_, and checks with Refusals that the server turned
// nothing down along the way.
class KubectlSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_PEER(kubectl, "kubectl");
    kubectl_ = kubectl;
    // Every answer kubectl gets, to check it found what it looked for.
    kube_.AfterRequest([this](const RequestInfo& info, int code) {
      // The callback is registered before Start, so the record begins with the first request.
      // Refusals reads the list under the same mutex.
      std::lock_guard lock(mu_);
      answers_.push_back(fmt::format("{} {} {}", info.method, info.path, code));
    });
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.WriteKubeconfig(dir_ / "kubeconfig"));
    // Our client reads the same file kubectl does.
    kubeconfig::DeferredLoader loader({.explicit_path = (dir_ / "kubeconfig").string()});
    auto rc = loader.ClientConfig();
    ASSERT_TRUE(rc) << rc.error().Message();
    auto c = kube::Client::New(*rc);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::make_unique<kube::Client>(std::move(*c));
  }

  // Puts the kubectl path in front of the arguments and a request timeout behind them, so that a
  // stuck request fails the test instead of hanging it. HOME lies in the temporary directory,
  // which keeps the user's own kubectl settings and cache out of the run. The working directory is
  // the same one, so a test can name a file it wrote as plain "cm.yaml".
  proc::Command Command(std::vector<std::string> args) const {
    args.insert(args.begin(), kubectl_);
    args.push_back("--request-timeout=10s");
    return proc::Command{.args = args,
                         .extra_env = {"KUBECONFIG=" + (dir_ / "kubeconfig").string(), "HOME=" + (dir_ / "home").string()},
                         .dir = dir_.str()};
  }

  // Runs kubectl; returns stdout, failing the test when it fails.
  std::string Kubectl(std::vector<std::string> args) {
    auto res = proc::Run(ctx::Background(), Command(args));
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. A
    // kubectl that could not be run yields an empty string; one that ran but exited with an error
    // fails the test with its stderr, and its stdout is still returned.
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    if (!res) return "";
    EXPECT_TRUE(res->state.Success()) << "kubectl " << ::testing::PrintToString(args) << ": " << res->stderr_data;
    return res->stdout_data;
  }

  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before kubectl starts. Writing the same name again replaces the file.
  void Write(std::string_view name, std::string_view text) const { std::ofstream(dir_ / name) << text; }

  // Answers other than 2xx, but for `expected` paths.
  std::vector<std::string> Refusals(const std::set<std::string>& expected = {}) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& a : answers_) {
      // An answer reads "METHOD path code", cut at its first and last space. For "GET /version
      // 200" these are at 3 and 12, which gives the code "200" and the 8 characters "/version" as
      // the path.
      std::string code = a.substr(a.rfind(' ') + 1);
      std::string path = a.substr(a.find(' ') + 1, a.rfind(' ') - a.find(' ') - 1);
      if (!code.starts_with("2") && !expected.contains(path)) out.push_back(a);
    }
    return out;
  }

  // Guards answers_, which the server's callback fills while the test reads it.
  std::mutex mu_;
  std::vector<std::string> answers_;

  std::string kubectl_;
  // Declared after mu_ and answers_, so it is destroyed before them and its callback does not
  // outlast what it writes to.
  FakeKube kube_{FakeKube::Options{.tls = true, .token = "smoke-token"}};
  peer::TempDir dir_{"qo-kubectl-smoke"};
  std::unique_ptr<kube::Client> client_;
  ctx::Ctx ctx_;
};

TEST_F(KubectlSmokeTest, KubectlAndOurClientSeeTheSameObjects) {
  Write("cm.yaml",
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: from-kubectl\n  namespace: default\n"
        "  labels: {made-by: kubectl}\ndata:\n  a: \"1\"\n");
  std::string applied = Kubectl({"apply", "--server-side", "-f", "cm.yaml"});
  EXPECT_EQ(applied, "configmap/from-kubectl serverside-applied\n");
  // kubectl left validation to the server rather than failing without a
  // schema; apart from the object it applied, it found all it asked for.
  bool asked_openapi = false;
  // One matching request is enough: the flag stays true once any path equals the OpenAPI one.
  for (const auto& r : kube_.Requests()) asked_openapi |= r.path == "/openapi/v3";
  EXPECT_TRUE(asked_openapi);
  EXPECT_EQ(Refusals(), std::vector<std::string>{});

  kube::Object ours{{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "from-qo"}, {"namespace", "default"}, {"labels", {{"made-by", "qo"}}}}},
                    {"data", {{"b", "2"}}}};
  // The label made-by=qo sets this object apart from kubectl's own, which the selector query below
  // relies on.
  ASSERT_TRUE(client_->Apply(ctx_, kConfigMaps, "", ours, {.field_manager = "qo-cli", .force = true}));

  // The plain listing, as a Table.
  std::string table = Kubectl({"get", "configmaps"});
  EXPECT_TRUE(table.starts_with("NAME")) << table;
  EXPECT_NE(table.find("from-kubectl"), std::string::npos) << table;
  EXPECT_NE(table.find("from-qo"), std::string::npos) << table;
  // Both objects carry made-by with different values, so a server that ignored the selector would
  // print two lines and fail the exact comparison.
  std::string names = Kubectl({"get", "configmaps", "-l", "made-by=qo", "-o", "name"});
  EXPECT_EQ(names, "configmap/from-qo\n");

  // The same objects as JSON.
  for (const char* name : {"from-kubectl", "from-qo"}) {
    auto theirs = json::Parse(Kubectl({"get", "configmap", name, "-o", "json"}));
    ASSERT_TRUE(theirs) << name;
    auto mine = client_->Get(ctx_, kConfigMaps, "default", name);
    ASSERT_TRUE(mine) << mine.error().Message();
    // Whole objects are compared, the resource version included, so nothing may write to the
    // object between the two reads.
    EXPECT_EQ(*theirs, *mine) << name;
  }
  auto list = json::Parse(Kubectl({"get", "configmaps", "-o", "json"}));
  ASSERT_TRUE(list);
  auto our_list = client_->List(ctx_, kConfigMaps, "default");
  ASSERT_TRUE(our_list);
  // The sizes must match before the loop, which uses one index for both lists. Items are paired by
  // position, so both clients must also see them in the same order.
  ASSERT_EQ((*list)["items"].size(), (*our_list)["items"].size());
  for (size_t i = 0; i < (*list)["items"].size(); ++i) {
    const auto& item = (*list)["items"][i];
    EXPECT_EQ(item["metadata"], (*our_list)["items"][i]["metadata"]);
    EXPECT_EQ(item["data"], (*our_list)["items"][i]["data"]);
  }

  // A second apply by kubectl changes what our client reads.
  Write("cm.yaml",
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: from-kubectl\n  namespace: default\ndata:\n  a: \"3\"\n");
  // The same manager that set the value to "1" now sets it to "3", so the server-side apply meets
  // no ownership conflict and needs no force flag.
  Kubectl({"apply", "--server-side", "-f", "cm.yaml"});
  auto changed = client_->Get(ctx_, kConfigMaps, "default", "from-kubectl");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["data"]["a"], "3");
  EXPECT_EQ(Refusals(), std::vector<std::string>{});
}

TEST_F(KubectlSmokeTest, TypedCreatesReachOurClient) {
  // kubectl's typed clients send protobuf bodies.
  struct Case {
    std::vector<std::string> args;
    kube::GroupVersionResource gvr;
    std::string ns, name;
    // The keys to follow from the root of the object to the value compared with want, such as
    // metadata, labels, tier.
    std::vector<std::string> path;
    std::string want;
  };
  // The order of the rows matters: the service account goes into the namespace created just before
  // it, and the label is put on the config map of the first row. The Secret's expected value is
  // the base64 form of the literal, as Secret data is encoded in JSON. The namespace phase is not
  // on the command line, so the server has to supply it.
  const Case cases[] = {
      {{"create", "configmap", "settings", "--from-literal=mode=fast"}, {"", "v1", "configmaps"}, "default",
       "settings", {"data", "mode"}, "fast"},
      {{"create", "secret", "generic", "creds", "--from-literal=password=hunter2"}, {"", "v1", "secrets"}, "default",
       "creds", {"data", "password"}, "aHVudGVyMg=="},
      {{"create", "namespace", "team"}, {"", "v1", "namespaces"}, "", "team", {"status", "phase"}, "Active"},
      {{"create", "serviceaccount", "robot", "-n", "team"}, {"", "v1", "serviceaccounts"}, "team", "robot",
       {"metadata", "name"}, "robot"},
      {{"label", "configmap", "settings", "tier=web"}, {"", "v1", "configmaps"}, "default", "settings",
       {"metadata", "labels", "tier"}, "web"},
  };
  for (const auto& c : cases) {
    Kubectl(c.args);
    auto got = client_->Get(ctx_, c.gvr, c.ns, c.name);
    ASSERT_TRUE(got) << c.args[0] << " " << c.args[1] << ": " << got.error().Message();
    const json::Value* v = &*got;
    // Steps one key deeper each time without copying; the pointer stays valid because got lives
    // until the end of the iteration.
    for (const auto& key : c.path) v = &(*v)[key];
    EXPECT_EQ(*v, c.want) << c.args[0] << " " << c.args[1];
  }
  EXPECT_EQ(Refusals(), std::vector<std::string>{});
}

TEST_F(KubectlSmokeTest, WatchShowsWhatOurClientChanges) {
  struct Case {
    const char* name;
    std::vector<std::string> output;
    std::string first, second;  // what kubectl prints for each object
  };
  // In the table a name is followed by column padding, hence the trailing space. With -o name the
  // whole line is known, newline included.
  const Case cases[] = {
      {"table", {}, "first ", "second "},
      {"names", {"-o", "name"}, "configmap/first\n", "configmap/second\n"},
  };
  for (const auto& c : cases) {
    // The cases share one server, so the second would otherwise find the objects of the first. In
    // the first round there is nothing to delete, and the results are ignored.
    for (const char* name : {"first", "second"}) (void)client_->Delete(ctx_, kConfigMaps, "default", name);
    {
      std::lock_guard lock(mu_);
      answers_.clear();  // our own deletes above may miss
    }
    kube::Object cm{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "first"}, {"namespace", "default"}}}};
    // Created before kubectl starts, so the first object is already there for its initial listing.
    ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "", cm)) << c.name;

    std::vector<std::string> args = {"get", "configmaps", "--watch"};
    args.insert(args.end(), c.output.begin(), c.output.end());
    // Started in the background, since a watch does not end by itself as the commands run through
    // Kubectl do.
    auto watcher = proc::Process::Start(ctx_, Command(args));
    ASSERT_TRUE(watcher) << watcher.error().Message();
    auto wait_for = [&](std::string_view text) {
      auto deadline = std::chrono::steady_clock::now() + 15s;
      // Polls every 20 ms until the text appears, 15 seconds pass or kubectl exits. The search
      // after the loop still catches output that arrived during the last sleep or just before the
      // exit.
      while (std::chrono::steady_clock::now() < deadline && watcher->Stdout().find(text) == std::string::npos &&
             watcher->Running()) {
        std::this_thread::sleep_for(20ms);
      }
      return watcher->Stdout().find(text) != std::string::npos;
    };
    ASSERT_TRUE(wait_for(c.first)) << c.name << ": " << watcher->Stdout() << watcher->Stderr();
    // The first object can be printed from the listing before the watch is open. Waiting for the
    // watch, at most 250 times 20 ms or 5 seconds, means the second object is created while
    // kubectl is watching.
    for (int i = 0; i < 250 && kube_.OpenWatches() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(kube_.OpenWatches(), 1) << c.name << ": kubectl is watching";

    cm["metadata"]["name"] = "second";
    ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "", cm));
    EXPECT_TRUE(wait_for(c.second)) << c.name << ": " << watcher->Stdout() << watcher->Stderr();
    watcher->Stop();
    // The server may notice the closed connection only some time after kubectl has gone, so it
    // gets up to 5 seconds to drop the watch.
    for (int i = 0; i < 250 && kube_.OpenWatches() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(kube_.OpenWatches(), 0) << c.name << ": the watch ends with kubectl";
    EXPECT_EQ(Refusals(), std::vector<std::string>{}) << c.name;
  }
}

// kubectl reads a long listing in chunks, following each answer's continue
// token: the table and the names both hold every object.
TEST_F(KubectlSmokeTest, ChunkedListingsHoldEveryObject) {
  // Seven objects in chunks of three take three list requests, of 3, 3 and 1 objects, so the last
  // chunk is a partial one.
  constexpr int kObjects = 7;
  for (int i = 0; i < kObjects; ++i) {
    kube::Object cm{{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", fmt::format("cm-{}", i)}, {"namespace", "default"}}}};
    ASSERT_TRUE(kube_.Put(cm));
  }
  struct Case {
    std::vector<std::string> output;
    size_t lines;  // with the table's heading
  } cases[] = {{{}, kObjects + 1}, {{"-o", "name"}, kObjects}};
  for (const auto& c : cases) {
    // The request log keeps growing over the test. This index marks where the current run begins,
    // so the requests of the earlier case are not counted again.
    size_t before = kube_.Requests().size();
    std::vector<std::string> args = {"get", "configmaps", "--chunk-size=3"};
    args.insert(args.end(), c.output.begin(), c.output.end());
    std::string out = Kubectl(args);
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.lines) << out;
    for (int i = 0; i < kObjects; ++i) EXPECT_NE(out.find(fmt::format("cm-{}", i)), std::string::npos) << out;
    int lists = 0;
    auto requests = kube_.Requests();
    // Only list requests count; whatever else kubectl asks, such as discovery, does not change the
    // sum.
    for (size_t i = before; i < requests.size(); ++i) lists += requests[i].verb == "list";
    EXPECT_EQ(lists, 3) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(Refusals(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qo::fakekube
