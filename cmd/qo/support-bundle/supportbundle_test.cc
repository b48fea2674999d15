// The support-bundle commands through the built binary, against fakekube,
// with the real tar, grep and kubectl on what they write and serve.
#include "cmd/qo/support-bundle/supportbundle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "lib/proc/proc.h"
#include "internal/supportbundle/collect/collecttest/testcluster.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/cmdtest/killsoak.h"
#include "testing/fakekube/client.h"
#include "testing/peer/peer.h"

namespace qo::cmd::supportbundle {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

using ::qo::supportbundle::testcluster::Read;
namespace testcluster = ::qo::supportbundle::testcluster;

// Each test runs the real commands against a seeded fake cluster, inside a sandbox whose default
// kubeconfig points at that cluster. A test that needs to run without a cluster has to override
// KUBECONFIG itself.
class SupportBundleCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testcluster::Seed(kube_);
    ASSERT_TRUE(kube_.Start());
    // The kubeconfig's parent folder has to exist before the file can be written into it. The
    // later tests compare this file with kube_.Kubeconfig() to prove that serve left it alone.
    stdfs::create_directories(sandbox_.Kubeconfig().parent_path());
    ASSERT_TRUE(kube_.WriteKubeconfig(sandbox_.Kubeconfig()));
    stdfs::create_directories(sandbox_.WorkDir());
  }

  // Runs a peer program in the work folder.
  proc::Completed Peer(const std::string& program, std::vector<std::string> args) {
    // The program goes in front because the argument list carries the executable as its first
    // entry.
    args.insert(args.begin(), program);
    auto r = proc::Run(ctx::Background(), {.args = args, .dir = sandbox_.WorkDir().string()});
    EXPECT_TRUE(r) << r.error().Message();
    // A program that can't be started is recorded as a failure, but the test goes on with a
    // default result, so callers still check the exit state.
    return r ? *r : proc::Completed{};
  }

  fakekube::FakeKube kube_;
  cmdtest::Sandbox sandbox_;
};

// Checks which namespaces reach the printed template, with and without a cluster. The "*s*" case
// shows that include patterns replace the defaults: morvane-system contains an s too, yet it is
// absent because the pattern is matched against the cluster's own namespaces.
TEST_F(SupportBundleCmdTest, TemplateSelectsNamespaces) {
  struct Case {
    std::string label;
    std::vector<std::string> flags;
    bool cluster = true;
    // Order matters here, since the text is compared as one block: the defaults come out sorted,
    // the include matches in the cluster's order.
    std::string namespaces;  // the clusterResources list as written
  };
  std::vector<Case> cases = {
      {"defaults and labelled", {}, true, "      - app\n      - crossplane-system\n      - morvane-system\n"},
      {"no cluster", {}, false, "      - crossplane-system\n      - morvane-system\n"},
      {"glob in cluster order", {"--include-namespaces", "*s*"}, true,
       "      - crossplane-system\n      - kube-node-lease\n      - kube-system\n"},
      {"glob without cluster", {"--include-namespaces", "morvane-*"}, false, "      - morvane-*\n"},
      {"exclude", {"--exclude-namespaces", "app,kube-*"}, true, "      - crossplane-system\n      - morvane-system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"support-bundle", "template"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::map<std::string, std::string> env;
    // A kubeconfig path that doesn't exist leaves the command without a client. It still has to
    // exit with 0 and fall back to the defaults or to the patterns as typed.
    if (!c.cluster) env["KUBECONFIG"] = (sandbox_.Root() / "missing").string();
    auto r = sandbox_.Run({.args = args, .env = env});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    // The searched text runs from the clusterResources key to the end of the first document, so
    // one namespace too many, too few or out of order breaks the match.
    EXPECT_NE(r.stdout_text.find("  - clusterResources:\n      namespaces:\n" + c.namespaces + "status: {}\n---\n"),
              std::string::npos)
        << r.stdout_text;
    EXPECT_TRUE(r.stdout_text.starts_with("apiVersion: supportbundle.morvane.io/v1beta2\nkind: SupportBundle\n"));
  }
}

// Bad input has to end the command with exit code 1 and one exact message, before anything is
// collected or written.
TEST_F(SupportBundleCmdTest, BadPatternsAndConfigsFailBeforeCollecting) {
  // One bundle document followed by two Redactor documents: the file parses, but has one redactor
  // more than the loader accepts.
  sandbox_.WriteFile("work/two.yaml",
                     "apiVersion: supportbundle.morvane.io/v1beta2\nkind: SupportBundle\nspec: {}\n---\n"
                     "apiVersion: supportbundle.morvane.io/v1beta2\nkind: Redactor\n---\n"
                     "apiVersion: supportbundle.morvane.io/v1beta2\nkind: Redactor\n");
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string stderr_text;
  };
  // The "ok,[a" case shows that the flag is split at commas and that the message names the
  // malformed entry alone. The second case passes two.yaml, which would fail by itself, and still
  // expects the pattern error, so patterns are checked before the configuration is loaded.
  std::vector<Case> cases = {
      {"include", {"collect", "--include-namespaces", "ok,[a"},
       "qo: error: invalid include-namespaces pattern: pattern \"[a\": syntax error in pattern\n"},
      {"exclude with config", {"collect", "-c", "two.yaml", "--exclude-namespaces", "[^"},
       "qo: error: invalid exclude-namespaces pattern: pattern \"[^\": syntax error in pattern\n"},
      {"template", {"template", "--include-namespaces", "[z"},
       "qo: error: invalid include-namespaces pattern: pattern \"[z\": syntax error in pattern\n"},
      {"two redactors", {"collect", "-c", "two.yaml", "-o", "b.tar.gz"},
       "qo: error: failed to load support bundle config: multiple redactor documents found in file \"two.yaml\", "
       "only one redactor is supported\n"},
      {"missing config", {"collect", "-c", "none.yaml", "-o", "b.tar.gz"},
       "qo: error: failed to load support bundle config: failed to read config file \"none.yaml\": open none.yaml: "
       "no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"support-bundle"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = sandbox_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stderr_text, c.stderr_text);
  }
  // The work folder still holds just the input file, so no failed run left an archive or a partial
  // one behind.
  EXPECT_EQ(sandbox_.List("work"), std::vector<std::string>{"two.yaml"});
}

// Follows one bundle from collection through unpacking with tar to being served to kubectl, then
// checks shutdown, cleanup and the protection of an existing kubeconfig. Later steps depend on the
// archive and processes of earlier ones, so their order matters.
TEST_F(SupportBundleCmdTest, CollectThenServeToKubectl) {
  QO_REQUIRE_PEER(tar, "tar");
  QO_REQUIRE_PEER(grep, "grep");
  QO_REQUIRE_PEER(kubectl, "kubectl");

  auto r = sandbox_.Run({"support-bundle", "collect", "-o", "b.tar.gz", "--include-namespaces", "app,crossplane-system"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "✓ Collecting: cluster-resources\n\nSupport bundle collected successfully: b.tar.gz\n")
      << r.Describe();
  // The mask keeps the nine permission bits and drops special ones such as setuid. What remains
  // must be 0600, so that only the owner can read the cluster's data.
  EXPECT_EQ(stdfs::status(sandbox_.WorkDir() / "b.tar.gz").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // The layout, as tar shows it; no seeded secret anywhere.
  stdfs::create_directories(sandbox_.WorkDir() / "x");
  ASSERT_TRUE(Peer(tar, {"xzf", "b.tar.gz", "-C", "x"}).state.Success());
  auto roots = sandbox_.List("work/x");
  // The archive must unpack into a single top folder. The assertion also guards roots[0], which
  // the paths below are built from.
  ASSERT_EQ(roots.size(), 1u);
  std::string root = "work/x/" + roots[0];
  EXPECT_TRUE(roots[0].starts_with("support-bundle-")) << roots[0];
  EXPECT_EQ(sandbox_.List(root), (std::vector<std::string>{"cluster-info", "cluster-resources", "execution-data", "logs"}));
  EXPECT_TRUE(sandbox_.ReadFile(root + "/logs/app/api/server.log").has_value());
  EXPECT_EQ(sandbox_.ReadFile(root + "/logs/app/api/server.log").value_or(""), testcluster::kRedactedServerLog);
  // grep exits with 1 when it finds no match and with 2 on an error. Comparing with 1 exactly
  // keeps a failed search, such as one in a folder that isn't there, from passing as a bundle
  // without secrets.
  auto found = Peer(grep, {"-rl", "-e", "SEEDED", "-e", "U0VFREVE", "x"});
  EXPECT_EQ(found.state.code, 1) << "files holding seeded secrets:\n" << found.stdout_data;

  // Served to kubectl.
  std::map<std::string, std::string> env = sandbox_.Env();
  // The server is started directly instead of through sandbox_.Run because it has to keep running
  // while kubectl queries it, so the sandbox environment is passed by hand as KEY=value entries.
  std::vector<std::string> env_list;
  for (const auto& [k, v] : env) env_list.push_back(k + "=" + v);
  std::string tmpdir = env.at("TMPDIR");
  stdfs::create_directories(tmpdir);
  std::string kc = (sandbox_.WorkDir() / "replay-kubeconfig").string();
  auto server = proc::Process::Start(
      ctx::Background(), {.args = {cmdtest::QoBinary(), "support-bundle", "serve", "b.tar.gz", "-k", kc},
                          .env = env_list,
                          .dir = sandbox_.WorkDir().string(),
                          .new_process_group = true});
  ASSERT_TRUE(server) << server.error().Message();
  // kubectl may start only after this line has been printed; without the wait the first request
  // could arrive before the server is ready.
  ASSERT_TRUE(peer::WaitForOutput(ctx::Background(), *server, "Press Ctrl+C to stop the server", 30s))
      << server->Stdout() << server->Stderr();
  // The newlines on both sides require the setting to stand on a line of its own, ready to be
  // copied into a shell.
  EXPECT_NE(server->Stdout().find("\nKUBECONFIG=" + kc + "\n"), std::string::npos) << server->Stdout();

  auto kubectl_run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--kubeconfig", kc});
    // The timeout turns a server that doesn't answer into a failed request instead of a test that
    // hangs.
    args.push_back("--request-timeout=10s");
    auto k = Peer(kubectl, args);
    EXPECT_TRUE(k.state.Success()) << ::testing::PrintToString(args) << ": " << k.stderr_data;
    return k.stdout_data;
  };
  std::string pods = kubectl_run({"get", "pods", "-A"});
  EXPECT_NE(pods.find("api"), std::string::npos) << pods;
  EXPECT_NE(pods.find("crossplane-abc"), std::string::npos) << pods;
  // Collection was limited to app and crossplane-system, so a listing across all namespaces must
  // not show anything from elsewhere.
  EXPECT_EQ(pods.find("elsewhere"), std::string::npos) << pods;
  std::string dbs = kubectl_run({"get", "databases", "-A"});
  EXPECT_NE(dbs.find("orders"), std::string::npos) << dbs;
  EXPECT_NE(kubectl_run({"get", "environmentconfigs"}).find("env"), std::string::npos);
  // The log served through the API must equal the redacted text found in the archive, so serving
  // neither alters it nor brings the original back.
  EXPECT_EQ(kubectl_run({"logs", "-n", "app", "api", "-c", "server"}), testcluster::kRedactedServerLog);
  EXPECT_NE(kubectl_run({"get", "ns"}).find("crossplane-system"), std::string::npos);
  // Read-only.
  auto del = Peer(kubectl, {"--kubeconfig", kc, "delete", "pod", "-n", "app", "api", "--request-timeout=10s"});
  // This request goes through Peer because kubectl_run expects success, while a delete must be
  // refused.
  EXPECT_FALSE(del.state.Success());
  EXPECT_NE(del.stderr_data.find("MethodNotAllowed"), std::string::npos) << del.stderr_data;

  // SIGINT is what Ctrl+C sends. The server has to treat it as a normal stop and exit
  // successfully, and Wait must return before the temporary folder is inspected, since cleanup
  // happens while the server is shutting down.
  ASSERT_TRUE(server->Signal(SIGINT));
  proc::ExitState st = server->Wait();
  EXPECT_TRUE(st.Success()) << st.String() << server->Stderr();
  // Unpacked in the user's own temporary folder, which is empty again.
  const stdfs::path unpacked = stdfs::path(tmpdir) / ("qo-" + std::to_string(::getuid()));
  // is_empty throws when the path doesn't exist, so this also requires the per-user folder itself
  // to remain after its contents are removed.
  EXPECT_TRUE(stdfs::is_empty(unpacked)) << "left unpacked";

  // The replay kubeconfig may be replaced by a later replay, the user's
  // own kubeconfig never.
  auto again = sandbox_.Run(cmdtest::RunOptions{.args = {"support-bundle", "serve", "b.tar.gz", "-k", sandbox_.Kubeconfig().string()}});
  EXPECT_EQ(again.exit_code, 1) << again.Describe();
  EXPECT_EQ(again.stderr_text, "qo: error: failed to create kubeconfig: \"" + sandbox_.Kubeconfig().string() +
                                   "\" exists and is not a kubeconfig written by qo support-bundle serve; choose "
                                   "another path with --kubeconfig-path\n");
  // The refusal must come before any write: the user's kubeconfig still has its original content.
  EXPECT_EQ(Read(sandbox_.Kubeconfig().string()), kube_.Kubeconfig());
  EXPECT_TRUE(stdfs::is_empty(unpacked));
}

// Interrupts collection by killing it and checks that the work and temporary folders hold no
// leftovers beyond the kept paths. The reset removes a finished archive so that it can't be
// mistaken for the output of another run.
TEST_F(SupportBundleCmdTest, AKilledCollectionLeavesNothingTheNextRunKeeps) {
  const std::string tmp = cmdtest::UserTempFolder();
  cmdtest::KillSoakOptions o{
      .run = {.args = {"support-bundle", "collect", "-o", "b.tar.gz", "--include-namespaces", "app,crossplane-system"}},
      .watch = {"work", "tmp", tmp},
      .keep = {"work/b.tar.gz", tmp},
      .reset = [&] { stdfs::remove(sandbox_.WorkDir() / "b.tar.gz"); }};
  cmdtest::ExpectKillsLeaveNothing(sandbox_, o, "support-bundle collect");
}

// A plain text file is neither a folder nor a gzipped tar, so serve must fail with a message that
// names the path as the user typed it.
TEST_F(SupportBundleCmdTest, ServeRefusesWhatIsNotABundle) {
  sandbox_.WriteFile("work/notes.txt", "x");
  auto r = sandbox_.Run({"support-bundle", "serve", "notes.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            "qo: error: failed to read bundle from path \"notes.txt\": not a bundle folder or a .tar.gz archive\n");
}

}  // namespace
}  // namespace qo::cmd::supportbundle
