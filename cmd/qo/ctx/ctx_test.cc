// `qo ctx` through the built program, against Spaces served by fakekube and
// the organization's Spaces served by fakecloud; kubectl reads every
// kubeconfig the command writes.
#include <gtest/gtest.h>

#include <csignal>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "lib/json/json.h"
#include "lib/kube/kubeconfig/codec.h"
#include "lib/proc/proc.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/accounts.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/sandbox.h"
#include "testing/fakekube/space.h"
#include "testing/peer/peer.h"

namespace qo::cmd {
namespace {

using cmdtest::RunResult;

// Writes the configuration file with one profile, the default.
void WriteProfile(const cmdtest::Sandbox& sb, const std::string& name, const profile::Profile& p) {
  // A failed ASSERT in this helper ends only the helper, not the test that called it, which then
  // runs on without a usable profile file.
  config::Config cfg;
  ASSERT_TRUE(cfg.AddOrUpdateMorvaneProfile(name, p));
  // The tests pass no profile name on the command line, so the profile has to be the default for
  // `qo ctx` to pick it up.
  cfg.Morvane.Default = name;
  auto text = config::Encode(cfg);
  ASSERT_TRUE(text) << text.error().Message();
  sb.WriteFile("home/.qo/config.json", *text);
}

// Gives back a marker in angle brackets instead of failing, so that an EXPECT_EQ on the result
// shows which step went wrong: no file, a file that does not parse, or no such profile.
std::string StoredPath(const cmdtest::Sandbox& sb, const std::string& name) {
  auto text = sb.ReadFile("home/.qo/config.json");
  if (!text) return "<no config>";
  auto cfg = config::Parse(*text);
  if (!cfg) return "<bad config>";
  auto p = cfg->GetMorvaneProfile(name);
  return p ? p->CurrentKubeContext : "<no profile>";
}

// Each test gets its own Space, local cluster and sandbox. The Space has the group "team" with the
// control plane ctp1, and the group "empty" with nothing in it. local_ plays the user's own
// cluster, whose context "fakekube" is the current one when a test begins. Members are destroyed
// in reverse order, so the sandbox goes before the servers.
class CtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_PEER(kubectl, "kubectl");
    kubectl_ = kubectl;
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    ASSERT_TRUE(space_.AddGroup("empty"));
    auto ctp = space_.AddControlPlane("team", "ctp1");
    ASSERT_TRUE(ctp) << ctp.error().Message();
    // This namespace is the marker of ctp1: a listing that contains it came from the control
    // plane, not from the Space or the local cluster.
    ASSERT_TRUE((*ctp)->Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: only-in-ctp1}\n"));
    ASSERT_TRUE(local_.Start());
    sb_.WriteFile("home/.kube/config", local_.Kubeconfig());
    // Probes and ingress reads get time enough on a busy machine.
    sb_.SetEnv("QO_CTX_INGRESS_TIMEOUT", "1m");
  }

  // Stores the Space's kubeconfig inside the profile. Its context name, spacectx, becomes the
  // second part of every path under this profile, as in "disconnected/spacectx/team/ctp1".
  void UseDisconnectedProfile() {
    profile::Profile p;
    p.Type = "disconnected";
    auto kc = kubeconfig::Load(space_.Kubeconfig("spacectx"));
    ASSERT_TRUE(kc) << kc.error().Message();
    p.SpaceKubeconfig = *kc;
    WriteProfile(sb_, "disc", p);
  }

  // kubectl on the sandbox's kubeconfig (or `file`); stdout, or the failure.
  std::string Kubectl(std::vector<std::string> args, const std::string& file = "") {
    args.insert(args.begin(), kubectl_);
    // Bounds each request, so that a server which does not answer gives a failure text instead of
    // a hanging test.
    args.push_back("--request-timeout=10s");
    std::string kubeconfig = file.empty() ? sb_.Kubeconfig().string() : file;
    // The sandbox's environment (HOME, the cloud endpoints), which exec
    // credential plugins inherit from kubectl.
    std::vector<std::string> env;
    for (const auto& [k, v] : sb_.Env()) env.push_back(k + "=" + v);
    env.push_back("KUBECONFIG=" + kubeconfig);
    auto res = proc::Run(ctx::Background(), proc::Command{.args = args, .extra_env = env});
    // Failures come back as text in place of the output, so a comparison that fails prints the
    // reason beside the expected value.
    if (!res) return "run failed: " + res.error().Message();
    if (!res->state.Success()) return "kubectl failed: " + res->stderr_data;
    return res->stdout_data;
  }

  RunResult Ctx(std::vector<std::string> args) {
    args.insert(args.begin(), "ctx");
    return sb_.Run(args);
  }

  std::string kubectl_;
  fakekube::FakeSpace space_{{.token = "space-token"}};
  fakekube::FakeKube local_{{.tls = true, .token = "local-token"}};
  cmdtest::Sandbox sb_;
};

// The steps form one chain: each starts from the kubeconfig, the last-context file and the stored
// path that the step before left, so they cannot be reordered on their own.
TEST_F(CtxTest, DisconnectedPathsSwapsAndPrintedKubeconfigs) {
  UseDisconnectedProfile();

  RunResult r = Ctx({"disconnected/spacectx/team/ctp1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Kubeconfig context \"morvane\": Morvane disconnected/spacectx/team/ctp1\n");
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(Kubectl({"config", "current-context"}), "morvane\n");
  EXPECT_NE(Kubectl({"get", "ns", "-o", "name"}).find("namespace/only-in-ctp1"), std::string::npos);
  // The kubectx file holds the name of the context that "-" goes back to. Here it is the one that
  // was current before the switch.
  EXPECT_EQ(sb_.ReadFile("home/.kube/kubectx").value_or("<none>"), "fakekube");
  EXPECT_EQ(StoredPath(sb_, "disc"), "disconnected/spacectx/team/ctp1");
  // The user's own context is untouched.
  EXPECT_EQ(Kubectl({"get", "ns", "-o", "name", "--context", "fakekube"}).find("only-in-ctp1"), std::string::npos);

  // Two steps up from the control plane: ctp1 to the group team, then team to the Space. With
  // --short only the path is printed.
  r = Ctx({"../..", "--short"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "disconnected/spacectx\n");
  std::string space_ns = Kubectl({"get", "ns", "-o", "name"});
  EXPECT_NE(space_ns.find("namespace/team"), std::string::npos) << space_ns;
  // The new context takes the name "morvane", which the ctp1 context held until now. The old one
  // is kept as "morvane-previous", and that name is what the next "-" looks up.
  EXPECT_EQ(sb_.ReadFile("home/.kube/kubectx").value_or("<none>"), "morvane-previous");
  EXPECT_EQ(StoredPath(sb_, "disc"), "disconnected/spacectx");

  // "-" brings the control plane back, a second "-" the Space.
  r = Ctx({"-"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Switched kubeconfig context to: Morvane disconnected/spacectx/team/ctp1\n");
  EXPECT_NE(Kubectl({"get", "ns", "-o", "name"}).find("namespace/only-in-ctp1"), std::string::npos);
  // A swap updates the profile as well, so the stored path follows the kubeconfig and not just the
  // last path typed.
  EXPECT_EQ(StoredPath(sb_, "disc"), "disconnected/spacectx/team/ctp1");
  r = Ctx({"-", "-s"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "disconnected/spacectx\n");
  EXPECT_NE(Kubectl({"get", "ns", "-o", "name"}).find("namespace/team"), std::string::npos);

  // "." writes nothing and records the path; with -f - it prints the
  // kubeconfig, which kubectl reads and uses.
  std::string before = sb_.ReadFile("home/.kube/config").value_or("");
  // The relative path starts at the Space, where the last swap ended, and goes down to the group
  // team.
  r = Ctx({"./team", "-f", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(sb_.ReadFile("home/.kube/config").value_or(""), before);
  auto printed = sb_.WriteFile("printed.yaml", r.stdout_text);
  // A group is expressed as the namespace of the context, so the printed kubeconfig for team must
  // carry "team" there.
  EXPECT_EQ(Kubectl({"config", "view", "-o", "jsonpath={.contexts[0].context.namespace}"}, printed.string()), "team");
  EXPECT_NE(Kubectl({"get", "controlplanes", "-o", "name"}, printed.string()).find("ctp1"), std::string::npos);
  // Printing moves nothing, so the profile still names the Space and not the group just printed.
  EXPECT_EQ(StoredPath(sb_, "disc"), "disconnected/spacectx");
  r = Ctx({"."});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Kubeconfig context \"morvane\": Morvane disconnected/spacectx\n");
  EXPECT_EQ(sb_.ReadFile("home/.kube/config").value_or(""), before);
}

TEST_F(CtxTest, PathsThatLeadNowhereChangeNothing) {
  // The current context is still the local cluster's, yet the errors for ".." below name
  // disconnected/spacectx: under this profile the Space is the starting place, and nothing lies
  // above it.
  UseDisconnectedProfile();
  std::string before = sb_.ReadFile("home/.kube/config").value_or("");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "spacectxx" shows that a name must match as a whole, and "empty/ctp1" that a control plane is
  // looked up in its own group, since ctp1 exists in team. "./team/../.." goes down to team and
  // back to the Space, and its second ".." is then refused, with the place reached so far in the
  // message.
  std::vector<Case> cases = {
      {{"acme/eu-1"}, "context \"acme/eu-1\" is not available in the current profile"},
      {{"disconnected/spacectxx"}, "context \"disconnected/spacectxx\" is not available in the current profile"},
      {{"disconnected/spacectx/nope"}, "\"nope\" not found in: disconnected/spacectx"},
      {{"disconnected/spacectx/empty/ctp1"}, "\"ctp1\" not found in: disconnected/spacectx/empty"},
      {{".."}, "cannot move to parent context from: disconnected/spacectx"},
      {{"./team/../.."}, "cannot move to parent context from: disconnected/spacectx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = Ctx(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // The whole of stderr is compared, so a further warning or a second error line fails the case.
    EXPECT_EQ(r.stderr_text, "qo: error: " + c.error + "\n");
    EXPECT_EQ(r.stdout_text, "");
  }
  EXPECT_EQ(sb_.ReadFile("home/.kube/config").value_or(""), before);
  // A failed move must not record a last context either, or a later "-" would swap to a place the
  // user never left.
  EXPECT_FALSE(sb_.ReadFile("home/.kube/kubectx"));
}

TEST_F(CtxTest, AKillDuringTheProbeLeavesTheKubeconfigWhole) {
  UseDisconnectedProfile();
  std::string before = sb_.ReadFile("home/.kube/config").value_or("");
  // The Space holds the probe's version request until the program is gone.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool probing = false, released = false;
  };
  // Shared ownership, because the hook belongs to space_, which outlives this test's body, and so
  // may still hold the gate when the local variables are gone.
  auto gate = std::make_shared<Gate>();
  space_.Hub().OnRequest([gate](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
    // Only the version request is held. For other paths the hook gives no reply of its own, so the
    // lookups before the probe go through.
    if (!info.path.ends_with("/version")) return std::nullopt;
    std::unique_lock lock(gate->mu);
    gate->probing = true;
    gate->cv.notify_all();
    // Waiting gives up the mutex, which lets the test thread take it to read `probing` and later
    // to set `released`.
    gate->cv.wait(lock, [&] { return gate->released; });
    return fakekube::Reply::Status(503, "ServiceUnavailable", "gone");
  });
  // Started directly and not through Ctx(), which returns only when the program has ended: the
  // test needs the process handle to signal it midway. The sandbox's environment and directory are
  // therefore passed by hand.
  proc::Command cmd;
  cmd.args = {cmdtest::QoBinary(), "ctx", "disconnected/spacectx/team"};
  cmd.env.emplace();
  for (const auto& [k, v] : sb_.Env()) cmd.env->push_back(k + "=" + v);
  // A long limit, so that the probe is still waiting when the signal arrives.
  cmd.env->push_back("QO_CTX_INGRESS_TIMEOUT=10m");
  cmd.dir = sb_.WorkDir().string();
  auto p = proc::Process::Start(ctx::Background(), cmd);
  ASSERT_TRUE(p) << p.error().Message();
  {
    // Woken by the probe; the program ending early is noticed on the next turn.
    std::unique_lock lock(gate->mu);
    while (!gate->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return gate->probing || !p->Running(); })) {
    }
  }
  ASSERT_TRUE(p->Signal(SIGKILL));
  proc::ExitState st = p->Wait();
  {
    // Only after Wait() has returned: a reply sent while the program was alive could let it go on,
    // and the test would no longer show what a kill in mid-probe leaves behind.
    std::lock_guard lock(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  // Tells the kill apart from a program that ended by itself, in which case the unchanged file
  // below would prove nothing.
  EXPECT_EQ(st.signal, SIGKILL) << p->Stderr();
  EXPECT_EQ(sb_.ReadFile("home/.kube/config").value_or(""), before);
  // The kubeconfig must be the sole entry: no temporary file, no lock and no record of a last
  // context.
  for (const auto& name : sb_.List("home/.kube")) EXPECT_EQ(name, "config");
}

// Twenty processes add a context to the same file at once. If two of them read the same old
// content and then wrote in turn, the later write would drop the other's context, and its name
// would be missing from the list at the end.
TEST_F(CtxTest, ParallelSwitchesUnderDistinctNamesKeepEveryContext) {
  UseDisconnectedProfile();
  constexpr int kRuns = 20;
  // Sized before the threads start, so that each writes its own element and no element moves. The
  // results are read only after every join.
  std::vector<RunResult> runs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // `i` is captured by value because the loop changes it while threads run. The format pads to
    // two digits, giving c00 to c19.
    threads.emplace_back([&, i] { runs[i] = Ctx({"disconnected/spacectx/team/ctp1", "--context", fmt::format("c{:02}", i)}); });
  }
  for (auto& t : threads) t.join();
  // The context that was there before the runs has to survive them too.
  std::vector<std::string> want = {"fakekube"};
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(runs[i].exit_code, 0) << runs[i].Describe();
    want.push_back(fmt::format("c{:02}", i));
  }
  // Both lists are sorted the same way, so the order in which kubectl prints the names does not
  // matter.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  std::istringstream names(Kubectl({"config", "get-contexts", "-o", "name"}));
  for (std::string line; std::getline(names, line);) got.push_back(line);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // One context is used for real, since a complete list of names says nothing about the clusters
  // and users behind them.
  EXPECT_NE(Kubectl({"get", "ns", "-o", "name", "--context", "c07"}).find("namespace/only-in-ctp1"), std::string::npos);
  // No lock or temporary file is left (kubectl keeps its cache there too).
  for (const auto& name : sb_.List("home/.kube")) EXPECT_TRUE(name == "config" || name == "kubectx" || name == "cache") << name;
}

// The place the kubeconfig already points at, asked for under another
// context name or into another file, is still written there.
TEST_F(CtxTest, ThePlaceAlreadyReachedUnderAnotherNameOrFileIsWritten) {
  UseDisconnectedProfile();
  const std::string path = "disconnected/spacectx/team/ctp1";
  // From here on the current context, "first", points at the path, so the next call differs from
  // it in nothing but the name.
  RunResult r = Ctx({path, "--context", "first"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  r = Ctx({path, "--context", "second"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Kubeconfig context \"second\": Morvane disconnected/spacectx/team/ctp1\n");
  EXPECT_EQ(Kubectl({"config", "current-context"}), "second\n");
  // Writing "second" must leave "first" usable, not rename it or take away its cluster or user.
  EXPECT_NE(Kubectl({"get", "ns", "-o", "name", "--context", "first"}).find("namespace/only-in-ctp1"),
            std::string::npos);
  // The same name again writes nothing.
  std::string before = sb_.ReadFile("home/.kube/config").value_or("");
  r = Ctx({path, "--context", "second"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(sb_.ReadFile("home/.kube/config").value_or(""), before);
  // Another file gets the context although the default kubeconfig is there.
  const std::string other = (sb_.Root() / "other.yaml").string();
  r = Ctx({path, "--context", "second", "--file", other});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(Kubectl({"get", "ns", "-o", "name"}, other).find("namespace/only-in-ctp1"), std::string::npos);
  EXPECT_EQ(sb_.ReadFile("home/.kube/config").value_or(""), before);
}

TEST_F(CtxTest, CloudSpacesOfTheOrganization) {
  fakecloud::FakeCloud cloud;
  // Builds a Space as the cloud lists it. The labels, the connection status and the API address
  // are what the cases below vary; the address, where there is one, is the same fake server's.
  auto space = [&](const std::string& name, json::Value labels, const std::string& connection, std::string api) {
    json::Value s = {{"metadata", {{"name", name}, {"labels", labels}}},
                     {"status", {{"apiURL", api}, {"connection", {{"status", connection}}}}}};
    cloud.AddSpace("acme", s);
  };
  space("eu-1", json::Value::object(), "", space_.Hub().URL());
  space("b-space", json::Value::object(), "", space_.Hub().URL());
  space("0-down", json::Value::object(), "unreachable", space_.Hub().URL());
  // A legacy Space behaves as if it were not listed ("not found"), while an unreachable one, one
  // marked inaccessible and one without an API address are found but refused ("cannot enter").
  space("old", {{"spaces.morvane.io/mode", "legacy"}}, "", space_.Hub().URL());
  space("paid", {{"spaces.morvane.io/inaccessible", "true"}}, "", space_.Hub().URL());
  space("Paid2", {{"spaces.morvane.io/inaccessible", "True"}}, "", space_.Hub().URL());
  space("noapi", json::Value::object(), "", "");
  ASSERT_TRUE(cloud.Start());
  profile::Profile p;
  p.Type = "cloud";
  p.Organization = "acme";
  p.Session = "space-token";
  p.TokenType = "user";
  WriteProfile(sb_, "default", p);
  // Every call in this test needs these options, so `with` appends them after the path and the
  // other arguments.
  std::vector<std::string> conn = {"--override-api-endpoint", cloud.URL(), "--insecure-skip-tls-verify"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), conn.begin(), conn.end());
    return Ctx(args);
  };

  // Reaching the Space lists the organization's Spaces with the session;
  // going below it needs the organization-scoped credential.
  RunResult r = with({"acme/EU-1", "-f", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto kc = kubeconfig::Load(r.stdout_text);
  ASSERT_TRUE(kc) << kc.error().Message();
  const auto* user = kc->FindAuthInfo("morvane");
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(user->exec);
  // The user entry holds a command to run and no stored token. kubectl runs it to obtain a
  // credential; its environment names the organization and the profile to act for.
  EXPECT_EQ(user->exec->args, (std::vector<std::string>{"organization", "token"}));
  ASSERT_TRUE(user->exec->env);
  ASSERT_EQ(user->exec->env->size(), 2u);
  EXPECT_EQ((*user->exec->env)[0].name, "ORGANIZATION");
  EXPECT_EQ((*user->exec->env)[0].value, "acme");
  EXPECT_EQ((*user->exec->env)[1].value, "default");
  EXPECT_EQ(user->exec->interactive_mode, "IfAvailable");
  const auto* cluster = kc->FindCluster("morvane");
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(cluster->server, "https://" + space_.Host());
  const auto* context = kc->FindContext("morvane");
  ASSERT_NE(context, nullptr);
  // No namespace, because the path stops at the Space. A path to a group would put the group's
  // name here.
  EXPECT_EQ(context->namespace_, "");
  auto ext = context->extensions.find("spaces.morvane.io/space");
  ASSERT_NE(ext, context->extensions.end());
  // The path asked for "EU-1" and the extension says "eu-1": the Space is found without regard to
  // case and written in its own spelling. Both sides are parsed JSON, so key order is irrelevant.
  EXPECT_EQ(ext->second, json::Value::parse(R"({"apiVersion":"morvane.io/v1alpha1","kind":"SpaceExtension",)"
                                            R"("spec":{"cloud":{"organization":"acme","space":"eu-1"}}})"));

  struct Case {
    std::string path;
    std::string error;
  };
  // "acme" alone fails because an organization is a place to pass through, not one a context can
  // point at. "acmeeu-1" lacks the slash, so its first part is not the organization's name. ".."
  // fails at the organization, where this profile starts while the kubeconfig points at the local
  // cluster.
  std::vector<Case> cases = {
      {"acme/0-down", "cannot enter \"0-down\" in: acme"},
      {"acme/paid", "cannot enter \"paid\" in: acme"},
      {"acme/old", "\"old\" not found in: acme"},
      {"acme/noapi", "cannot enter \"noapi\" in: acme"},
      {"acme", "cannot move context to: acme"},
      {"acmeeu-1", "context \"acmeeu-1\" is not available in the current profile"},
      {"..", "cannot move to parent context from: acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // With "-f -" nothing would be saved even if a case succeeded, so each case starts from the
    // same place.
    r = with({c.path, "-f", "-"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stderr_text, "qo: error: " + c.error + "\n");
  }
  // "True" with a capital letter is not the inaccessible mark.
  r = with({"acme/Paid2", "-f", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
}

// The cloud road: after a login against the fake cloud, a path below a
// cloud Space writes a context whose user runs `qo organization token`, and
// kubectl reaches the Space through it.
TEST_F(CtxTest, CloudRoadAfterLogin) {
  fakecloud::FakeCloud cloud;
  fakecloud::Accounts accounts(cloud);
  accounts.AddUser("alice", "pw");
  cloud.AddOrganization({{"id", 1}, {"name", "acme"}, {"role", "owner"}});
  // The Space checks no credential, so that the test sees the exchange on
  // the cloud's side.
  fakekube::FakeSpace open;
  ASSERT_TRUE(open.Start());
  ASSERT_TRUE(open.AddGroup("team"));
  ASSERT_TRUE(open.AddControlPlane("team", "ctp1"));
  // No labels and no connection status: a Space that lacks both can still be entered.
  cloud.AddSpace("acme", {{"metadata", {{"name", "eu-1"}}}, {"status", {{"apiURL", open.Hub().URL()}}}});
  ASSERT_TRUE(cloud.Start());
  // Puts the fake cloud's endpoints into the sandbox, which is why the commands below pass no
  // endpoint option, and why kubectl's credential plugin reaches the same cloud.
  fakecloud::Connect(sb_, cloud);

  // "-p -" takes the password from standard input.
  RunResult r = sb_.Run({.args = {"login", "-u", "alice", "-p", "-"}, .stdin_data = "pw\n"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The Space's API address is trusted through the TLS switch here: its CA is
  // the test's own.
  r = Ctx({"acme/eu-1/team", "--insecure-skip-tls-verify"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Kubeconfig context \"morvane\": Morvane acme/eu-1/team\n");
  auto kc = kubeconfig::Load(sb_.ReadFile("home/.kube/config").value_or(""));
  ASSERT_TRUE(kc) << kc.error().Message();
  const auto* user = kc->FindAuthInfo("morvane");
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(user->exec);
  // The entry names the very program that wrote it, so kubectl does not have to find `qo` by a
  // search.
  EXPECT_EQ(user->exec->command, cmdtest::QoBinary());
  EXPECT_EQ(user->exec->args, (std::vector<std::string>{"organization", "token"}));
  // Switching to a group already needed an organization-scoped credential, so the count is above
  // zero here. It is the baseline for the check after kubectl has run.
  size_t exchanged = accounts.AccessTokens().size();
  EXPECT_GT(exchanged, 0u);

  std::string ctps = Kubectl({"get", "controlplanes", "-o", "name"});
  EXPECT_EQ(ctps, "controlplane.spaces.morvane.io/ctp1\n");
  // A higher count proves that kubectl ran the plugin and that the plugin made an exchange of its
  // own with the cloud.
  EXPECT_GT(accounts.AccessTokens().size(), exchanged);
  EXPECT_EQ(StoredPath(sb_, "default"), "acme/eu-1/team");
}

}  // namespace
}  // namespace qo::cmd
