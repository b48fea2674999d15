#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/git/git.h"
#include "lib/json/base64.h"
#include "lib/proc/proc.h"
#include "testing/gitserver/gitserver.h"
#include "testing/httptest/proxy.h"
#include "testing/peer/peer.h"

namespace qo::git {
namespace {

namespace stdfs = std::filesystem;

std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every file of a worktree (outside .git), relative to it, sorted.
std::vector<std::string> Files(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(stdfs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Key authentication (the providers have virtual members, so no designated
// initialisers).
SSHAuthProvider KeyAuth(std::string user, std::string key, std::string passphrase, std::string known_hosts) {
  SSHAuthProvider a;
  a.Username = std::move(user);
  a.PrivateKeyPath = std::move(key);
  a.Passphrase = std::move(passphrase);
  a.KnownHostsFile = std::move(known_hosts);
  return a;
}

SSHAgentAuthProvider AgentAuth(std::string user, bool insecure) {
  SSHAgentAuthProvider a;
  a.Username = std::move(user);
  a.InsecureIgnoreHostKey = insecure;
  return a;
}

// One repository whose default branch is "trunk" (not "main"):
//   c1 (tag v1): README.md, apis/a.yaml=a1, apis/sub/b.yaml, other/x.txt
//   c2 (trunk):  apis/a.yaml=a2
//   c3 (feature, from c2): feature.txt
class CloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = peer::FindProgram("git");
    if (!found) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage("git"));
    }
    git_ = *found;
    auto repos = gitserver::Repos::Make();
    ASSERT_TRUE(repos) << repos.error().Message();
    repos_ = std::move(*repos);
    ASSERT_TRUE(repos_->Create("app", "trunk"));
    auto c1 = repos_->Commit("app", "trunk",
                             {{"README.md", "top\n"},
                              {"apis/a.yaml", "a1\n"},
                              {"apis/sub/b.yaml", "b\n"},
                              {"other/x.txt", "x\n"}});
    ASSERT_TRUE(c1) << c1.error().Message();
    auto c2 = repos_->Commit("app", "trunk", {{"apis/a.yaml", "a2\n"}});
    ASSERT_TRUE(c2) << c2.error().Message();
    auto c3 = repos_->Commit("app", "feature", {{"feature.txt", "f\n"}});
    ASSERT_TRUE(c3) << c3.error().Message();
    ASSERT_TRUE(repos_->Tag("app", "v1", *c1));
    c1_ = *c1;
    c2_ = *c2;
    c3_ = *c3;
  }

  std::string NewDir() { return repos_->Scratch("clone" + std::to_string(++clones_)); }

  // Clones every ref class, with and without a sparse path, from `url`.
  void CloneEveryRefClass(const std::string& url, const AuthProvider& auth = HTTPSAuthProvider{}) {
    struct Case {
      std::string name;
      std::string ref;
      std::string path;
      std::string want_hash;
      std::string want_head;
      std::vector<std::string> want_files;
      std::string want_a;  // apis/a.yaml, when checked out
    };
    const std::vector<std::string> all_c2 = {"README.md", "apis/a.yaml", "apis/sub/b.yaml",
                                             "other/x.txt"};
    const std::vector<std::string> all_c1 = all_c2;
    const std::vector<std::string> all_c3 = {"README.md", "apis/a.yaml", "apis/sub/b.yaml",
                                             "feature.txt", "other/x.txt"};
    const std::vector<std::string> apis = {"apis/a.yaml", "apis/sub/b.yaml"};
    const Case cases[] = {
        {"remote default", "", "", c2_, "refs/heads/trunk", all_c2, "a2\n"},
        {"branch", "feature", "", c3_, "refs/heads/feature", all_c3, "a2\n"},
        {"full branch name", "refs/heads/feature", "", c3_, "refs/heads/feature", all_c3, "a2\n"},
        {"tag", "refs/tags/v1", "", c1_, "HEAD", all_c1, "a1\n"},
        {"commit", c1_, "", c1_, "HEAD", all_c1, "a1\n"},
        {"commit in capitals", Upper(c1_), "", c1_, "HEAD", all_c1, "a1\n"},
        {"commit on a full branch name", "refs/heads/" + c1_, "", c1_, "HEAD", all_c1, "a1\n"},
        {"sparse remote default", "", "apis", c2_, "refs/heads/trunk", apis, "a2\n"},
        {"sparse branch", "feature", "apis/", c3_, "refs/heads/feature", apis, "a2\n"},
        {"sparse tag", "refs/tags/v1", "apis/sub", c1_, "HEAD", {"apis/sub/b.yaml"}, ""},
        {"sparse commit", c1_, "other", c1_, "HEAD", {"other/x.txt"}, ""},
        {"sparse single file", "", "apis/a.yaml", c2_, "refs/heads/trunk", {"apis/a.yaml"}, "a2\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string dir = NewDir();
      auto head = DefaultCloner{}.CloneRepository(ctx::Background(), dir, auth,
                                                  {.Repo = url, .RefName = c.ref, .Path = c.path});
      ASSERT_TRUE(head) << head.error().Message();
      EXPECT_EQ(head->hash, c.want_hash);
      EXPECT_EQ(head->name, c.want_head);
      EXPECT_EQ(Files(dir), c.want_files);
      if (!c.want_a.empty()) {
        EXPECT_EQ(ReadFile(stdfs::path(dir) / "apis/a.yaml"), c.want_a);
      }
      // No tags beyond the one asked for.
      auto tags = repos_->Git(dir, {"tag", "--list"});
      ASSERT_TRUE(tags) << tags.error().Message();
      EXPECT_EQ(*tags, c.ref == "refs/tags/v1" ? "v1\n" : "");
    }
  }

  // The failures each ref class can meet.
  void RefusesWhatIsNotThere(const std::string& url) {
    struct Case {
      std::string name;
      std::string ref;
      std::string path;
      std::string want_prefix;
    };
    const std::string missing_hash(40, 'e');
    const Case cases[] = {
        {"missing branch", "nope", "", "failed to clone repository from \"" + url + "\": "},
        {"39 hex digits name a branch", c1_.substr(0, 39), "",
         "failed to clone repository from \"" + url + "\": "},
        {"41 hex digits name a branch", c1_ + "a", "",
         "failed to clone repository from \"" + url + "\": "},
        {"missing path", "", "nowhere", "failed to sparse checkout path \"nowhere\": "},
        {"missing path at a tag", "refs/tags/v1", "feature.txt",
         "failed to sparse checkout path \"feature.txt\": "},
        {"missing commit", missing_hash, "", "failed to checkout commit " + missing_hash + ": "},
        {"missing path at a commit", c1_, "feature.txt",
         "failed to sparse checkout commit " + c1_ + " with path \"feature.txt\": "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto head = DefaultCloner{}.CloneRepository(ctx::Background(), NewDir(), HTTPSAuthProvider{},
                                                  {.Repo = url, .RefName = c.ref, .Path = c.path});
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().Message().rfind(c.want_prefix, 0), 0u) << head.error().Message();
    }
  }

  std::string git_;
  std::unique_ptr<gitserver::Repos> repos_;
  std::string c1_, c2_, c3_;
  int clones_ = 0;
};

TEST_F(CloneTest, FileURL) {
  CloneEveryRefClass(repos_->FileURL("app"));
  RefusesWhatIsNotThere(repos_->FileURL("app"));
}

TEST_F(CloneTest, GitDaemon) {
  auto daemon = gitserver::Daemon::Start(ctx::Background(), *repos_, git_);
  ASSERT_TRUE(daemon) << daemon.error().Message();
  CloneEveryRefClass((*daemon)->URL("app"));
  RefusesWhatIsNotThere((*daemon)->URL("app"));
}

TEST_F(CloneTest, SmartHTTP) {
  auto server = gitserver::HttpServer::Start(*repos_, git_);
  ASSERT_TRUE(server) << server.error().Message();
  CloneEveryRefClass((*server)->URL("app"));
}

TEST_F(CloneTest, OverSSHWithAKey) {
  QO_REQUIRE_PEER(sshd, "sshd");
  auto server = gitserver::SshServer::Start(ctx::Background(), *repos_, sshd);
  ASSERT_TRUE(server) << server.error().Message();
  const auto& s = **server;
  std::string url = s.URL("app");
  CloneEveryRefClass(url, KeyAuth(s.User(), s.Key(), "", s.KnownHosts()));

  // A key behind a passphrase: the passphrase reaches ssh through a private
  // askpass program and nowhere else.
  std::string dir = NewDir();
  auto head = DefaultCloner{}.CloneRepository(
      ctx::Background(), dir,
      KeyAuth(s.User(), s.ProtectedKey(), s.Passphrase(), s.KnownHosts()),
      {.Repo = url, .RefName = "feature"});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->hash, c3_);
  EXPECT_EQ(ReadFile(stdfs::path(dir) / ".git/config").find(s.Passphrase()), std::string::npos);

  struct Case {
    std::string name;
    SSHAuthProvider auth;
    std::string want;  // in the error
  };
  std::string empty_known_hosts = repos_->Scratch("empty_known_hosts");
  std::ofstream(empty_known_hosts).close();
  const Case failures[] = {
      {"wrong passphrase", KeyAuth(s.User(), s.ProtectedKey(), "wrong", s.KnownHosts()), "Permission denied"},
      {"missing passphrase", KeyAuth(s.User(), s.ProtectedKey(), "", s.KnownHosts()), "Permission denied"},
      {"unknown host", KeyAuth(s.User(), s.Key(), "", empty_known_hosts), "Host key verification failed"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto failed = DefaultCloner{}.CloneRepository(ctx::Background(), NewDir(), c.auth, {.Repo = url});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Message().find("failed to clone repository from \"" + url + "\""), std::string::npos)
        << failed.error().Message();
    EXPECT_NE(failed.error().Message().find(c.want), std::string::npos) << failed.error().Message();
  }
  // An unknown host is refused, not recorded.
  EXPECT_EQ(ReadFile(empty_known_hosts), "");

  auto missing_key = DefaultCloner{}.CloneRepository(ctx::Background(), NewDir(),
                                                     KeyAuth("", repos_->Scratch("nokey"), "", ""),
                                                     {.Repo = url});
  ASSERT_FALSE(missing_key);
  EXPECT_NE(missing_key.error().Message().find("read private key"), std::string::npos) << missing_key.error().Message();
}

TEST_F(CloneTest, OverSSHWithTheAgent) {
  QO_REQUIRE_PEER(sshd, "sshd");
  QO_REQUIRE_PEER(agent, "ssh-agent");
  auto server = gitserver::SshServer::Start(ctx::Background(), *repos_, sshd);
  ASSERT_TRUE(server) << server.error().Message();
  const auto& s = **server;
  std::string sock = repos_->Scratch("agent.sock");
  proc::Command agent_cmd{.args = {agent, "-D", "-a", sock}};
  agent_cmd.stdout_sink = proc::Sink::Discard();
  auto agent_proc = proc::Process::Start(ctx::Background(), agent_cmd);
  ASSERT_TRUE(agent_proc) << agent_proc.error().Message();
  for (int i = 0; i < 500 && !stdfs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  peer::ScopedEnv env("SSH_AUTH_SOCK", sock);
  proc::Command add{.args = {"ssh-add", s.Key()}};
  add.extra_env = {"SSH_AUTH_SOCK=" + sock};
  auto added = proc::Run(ctx::Background(), add);
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_TRUE(added->state.Success()) << added->stderr_data;

  std::string dir = NewDir();
  auto head = DefaultCloner{}.CloneRepository(
      ctx::Background(), dir, AgentAuth(s.User(), true),
      {.Repo = s.URL("app"), .RefName = "refs/tags/v1", .Path = "apis"});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->hash, c1_);
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"apis/a.yaml", "apis/sub/b.yaml"}));

  // Checking host keys against the user's own known hosts, which do not
  // name this private server.
  auto refused = DefaultCloner{}.CloneRepository(ctx::Background(), NewDir(),
                                                 AgentAuth(s.User(), false), {.Repo = s.URL("app")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("Host key verification failed"), std::string::npos)
      << refused.error().Message();
}

TEST_F(CloneTest, ClonesAreShallow) {
  std::string dir = NewDir();
  auto head = DefaultCloner{}.CloneRepository(ctx::Background(), dir, HTTPSAuthProvider{},
                                              {.Repo = repos_->FileURL("app")});
  ASSERT_TRUE(head) << head.error().Message();
  auto count = repos_->Git(dir, {"rev-list", "--count", "HEAD"});
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, "1\n");
}

// Process list lines (full command lines of every process).
std::string ProcessList() {
  auto out = proc::Output(ctx::Background(), {.args = {"ps", "-eww", "-o", "args"}});
  return out ? *out : "ps failed: " + out.error().Message();
}

TEST_F(CloneTest, TokenOverSmartHTTPLeavesNoTrace) {
  const std::string token = "tok-" + std::to_string(::getpid()) + "-Zq81";
  std::mutex mu;
  std::vector<std::string> snapshots;
  gitserver::HttpOptions opts;
  opts.username = "x-access-token";
  opts.password = token;
  opts.on_request = [&](const httplib::Request&) {
    std::string ps = ProcessList();
    std::lock_guard lock(mu);
    snapshots.push_back(std::move(ps));
  };
  auto server = gitserver::HttpServer::Start(*repos_, git_, opts);
  ASSERT_TRUE(server) << server.error().Message();

  // The helper's private files go to TMPDIR: point it at a folder we can
  // check for leftovers.
  std::string tmp = repos_->Scratch("tmp");
  stdfs::create_directories(tmp);
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  std::string dir = NewDir();
  auto head = DefaultCloner{}.CloneRepository(ctx::Background(), dir,
                                              HTTPSAuthProvider{"x-access-token", token},
                                              {.Repo = (*server)->URL("app"), .Path = "apis"});
  // A token written into the address is handled the same way.
  std::string in_url_dir = NewDir();
  std::string url_with_token = (*server)->URL("app");
  url_with_token.insert(url_with_token.find("://") + 3, "x-access-token:" + token + "@");
  auto in_url = DefaultCloner{}.CloneRepository(ctx::Background(), in_url_dir, HTTPSAuthProvider{},
                                                {.Repo = url_with_token, .RefName = "feature"});
  auto wrong = DefaultCloner{}.CloneRepository(ctx::Background(), NewDir(),
                                               HTTPSAuthProvider{"x-access-token", "not-" + token},
                                               {.Repo = (*server)->URL("app")});
  if (old_tmp) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->hash, c2_);
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"apis/a.yaml", "apis/sub/b.yaml"}));
  ASSERT_TRUE(in_url) << in_url.error().Message();
  EXPECT_EQ(in_url->hash, c3_);
  EXPECT_EQ(ReadFile(stdfs::path(in_url_dir) / ".git/config").find(token), std::string::npos);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message().find(token), std::string::npos) << wrong.error().Message();
  EXPECT_EQ(wrong.error().Message().rfind("failed to clone repository from", 0), 0u);

  // The server saw the token...
  bool authorized = false;
  for (const auto& r : (*server)->Requests()) {
    authorized = authorized || !r.header.Get("Authorization").empty();
  }
  EXPECT_TRUE(authorized);
  // ...but no process list taken during the clone shows it, while it shows
  // the clone itself.
  std::lock_guard lock(mu);
  ASSERT_FALSE(snapshots.empty());
  bool saw_clone = false;
  for (const auto& ps : snapshots) {
    EXPECT_EQ(ps.find(token), std::string::npos);
    saw_clone = saw_clone || ps.find((*server)->URL("app")) != std::string::npos;
  }
  EXPECT_TRUE(saw_clone) << snapshots.front();
  // Nothing in the clone and nothing left in TMPDIR.
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) {
      EXPECT_EQ(ReadFile(it->path()).find(token), std::string::npos) << it->path();
    }
  }
  // The private folders were made in the user's own folder there.
  std::vector<std::string> left;
  for (const auto& e : stdfs::recursive_directory_iterator(tmp)) left.push_back(stdfs::relative(e.path(), tmp).string());
  EXPECT_EQ(left, std::vector<std::string>{"qo-" + std::to_string(::getuid())});
}

TEST_F(CloneTest, ThroughAProxy) {
  auto server = gitserver::HttpServer::Start(*repos_, git_);
  ASSERT_TRUE(server) << server.error().Message();
  httptest::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());
  // A host name that does not resolve: only the proxy can reach it.
  std::string url = (*server)->URL("app", "git.invalid");
  std::string dir = NewDir();
  auto head = DefaultCloner{}.CloneRepository(ctx::Background(), dir, HTTPSAuthProvider{},
                                              {.Repo = url, .RefName = "feature",
                                               .ProxyURL = proxy.URL()});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->hash, c3_);
  EXPECT_FALSE(proxy.Targets().empty());

  auto direct = DefaultCloner{}.CloneRepository(ctx::Background(), NewDir(), HTTPSAuthProvider{},
                                                {.Repo = url});
  EXPECT_FALSE(direct) << "the name resolved without the proxy";
}

TEST_F(CloneTest, OverSSHThroughAProxy) {
  QO_REQUIRE_PEER(sshd, "sshd");
  auto server = gitserver::SshServer::Start(ctx::Background(), *repos_, sshd);
  ASSERT_TRUE(server) << server.error().Message();
  const auto& s = **server;
  httptest::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());
  // A host name that does not resolve: only the proxy can reach it.
  std::string url = s.URL("app", "git.invalid");
  SSHAuthProvider auth = KeyAuth(s.User(), s.Key(), "", s.KnownHosts());
  std::string proxy_url = "http://tunnel:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  auto head = DefaultCloner{}.CloneRepository(ctx::Background(), NewDir(), auth,
                                              {.Repo = url, .RefName = "feature", .ProxyURL = proxy_url});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->hash, c3_);
  EXPECT_EQ(proxy.Targets(), (std::vector<std::string>{"git.invalid:" + std::to_string(s.Port())}));
  ASSERT_EQ(proxy.Authorizations().size(), 1u);
  std::string want = "Basic ";
  json::AppendBase64(want, reinterpret_cast<const uint8_t*>("tunnel:s3cret"), 13);
  EXPECT_EQ(proxy.Authorizations()[0], want);

  auto direct = DefaultCloner{}.CloneRepository(ctx::Background(), NewDir(), auth, {.Repo = url});
  EXPECT_FALSE(direct) << "the name resolved without the proxy";

  proxy.RejectConnectWith(403);
  auto rejected = DefaultCloner{}.CloneRepository(ctx::Background(), NewDir(), auth,
                                                  {.Repo = url, .ProxyURL = proxy_url});
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().Message().find("proxy CONNECT failed with status: 403"), std::string::npos)
      << rejected.error().Message();
  EXPECT_EQ(rejected.error().Message().find("s3cret"), std::string::npos) << rejected.error().Message();
}

// True when a live process has `needle` in its command line.
bool ProcessWith(const std::string& needle) {
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = ReadFile(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CloneTest, CancellationEndsGitAndItsChildren) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  bool released = false;
  gitserver::HttpOptions opts;
  opts.on_request = [&](const httplib::Request&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  auto server = gitserver::HttpServer::Start(*repos_, git_, opts);
  ASSERT_TRUE(server) << server.error().Message();
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };

  std::string url = (*server)->URL("app");
  auto [ctx, cancel] = ctx::WithCancel(ctx::Background());
  std::optional<Result<Reference>> result;
  std::thread t([&, ctx = ctx] {
    result = DefaultCloner{}.CloneRepository(ctx, NewDir(), HTTPSAuthProvider{}, {.Repo = url});
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived; });
  }
  EXPECT_TRUE(ProcessWith(url));  // git's HTTP helper is waiting on the server
  cancel();
  t.join();
  bool left = ProcessWith(url);
  release();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(Is(result->error(), ctx::Canceled())) << result->error().Message();
  EXPECT_FALSE(left) << "a git process outlived the cancelled clone";
}

}  // namespace
}  // namespace qo::git
