/*
 * Tests the peer helpers against real sockets and child processes. Shell scripts play peers that
 * print, exit or sleep, and the test binary also starts itself with a filter that picks one
 * disabled test, which then acts as a listening peer or as a test whose peer is missing. The
 * parent judges those children by the sockets they hold, or by their exit code and output. Exact
 * error texts are compared, so a change of wording in the helpers has to be made here too.
 */
#include "testing/peer/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qo::peer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A listening socket of the test's own.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a port be bound again soon after an earlier listener on it closed, though old
    // connections may linger in TIME_WAIT; WaitForTcp's cases reuse one port this way.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Nothing here calls accept(): the kernel completes connections into the queue of 16, which is
    // enough for a wait to succeed.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  explicit Listener(const std::string& unix_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, unix_path.data(), unix_path.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(PeerTest, FreePortIsBindable) {
  auto port = FreePort();
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_GT(*port, 0);
  EXPECT_LT(*port, 65536);
  Listener l(*port);
  EXPECT_TRUE(l.ok());
}

TEST(PeerTest, WaitForTcp) {
  auto port = FreePort();
  ASSERT_TRUE(port);
  struct Case {
    std::string name;
    std::string host;
    bool listening;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"answering", "127.0.0.1", true, ""},
      {"localhost", "localhost", true, ""},
      {"nobody listening", "127.0.0.1", false,
       fmt::format("waiting for 127.0.0.1:{}: no answer within 100 ms: connect: connection refused", *port)},
      {"not an address", "example.invalid", false,
       fmt::format("waiting for example.invalid:{}: not a loopback address literal", *port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Listener> l;
    // Lives for one round of the loop, so the port is closed again before the case where nobody
    // listens.
    if (c.listening) l.emplace(*port);
    auto start = std::chrono::steady_clock::now();
    Status s = WaitForTcp(ctx::Background(), c.host, *port, 100ms);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want_error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(PeerTest, WaitForLateListener) {
  TempDir dir;
  std::string sock = (dir / "peer.sock").string();
  // Declared before the thread that fills it, so that it is destroyed after the thread has been
  // joined.
  std::optional<Listener> l;
  std::jthread later([&] {
    // The delay lets the wait begin while the socket file does not exist yet, so its first
    // attempts are expected to fail and be repeated.
    std::this_thread::sleep_for(50ms);
    l.emplace(sock);
  });
  Status s = WaitForUnix(ctx::Background(), sock, 5s);
  EXPECT_TRUE(s) << s.error().Message();
  later.join();

  // Nothing makes this socket, so the wait runs out and its message must carry the reason of the
  // last attempt.
  Status missing = WaitForUnix(ctx::Background(), (dir / "none.sock").string(), 50ms);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);
}

TEST(PeerTest, WaitStopsWhenThePeerDiesOrTheContextEnds) {
  auto port = FreePort();
  ASSERT_TRUE(port);
  auto p = proc::Process::Start(ctx::Background(),
                                proc::Command{.args = {"sh", "-c", "echo bad flag >&2; exit 2"}});
  ASSERT_TRUE(p);
  auto start = std::chrono::steady_clock::now();
  // The 30 s timeout is far above the 5 s allowed below, so passing shows that the peer's exit
  // ended the wait.
  Status s = WaitForTcp(ctx::Background(), "127.0.0.1", *port, 30s, &*p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            fmt::format("waiting for 127.0.0.1:{}: the peer exited (exit status 2) before answering:\nbad flag\n",
                        *port));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Cancelled before the wait starts. Nobody listens on the port, so the first attempt fails and
  // the context check right after it ends the wait.
  cancel();
  Status cs = WaitForTcp(c, "127.0.0.1", *port, 30s);
  ASSERT_FALSE(cs);
  EXPECT_TRUE(Is(cs.error(), ctx::kCanceled));
}

TEST(PeerTest, WaitForOutput) {
  struct Case {
    std::string name;
    std::string script;
    std::string text;
    std::string want_error;  // empty: success; "%p" stands for the pid
  };
  // The scripts that stay alive end in exec, so the sleep takes over the shell's pid and no child
  // is left behind when the process is stopped.
  const std::vector<Case> cases = {
      {"on stdout", "sleep 0.05; echo listening on :5000; exec sleep 100", "listening on", ""},
      {"on stderr", "echo level=info msg=ready >&2; exec sleep 100", "msg=ready", ""},
      {"never printed", "echo starting; exec sleep 100", "ready",
       "waiting for \"ready\" from pid %p: no answer within 200 ms: not printed yet"},
      {"exits first", "echo fatal: bad config >&2; exit 1", "ready",
       "waiting for \"ready\" from pid %p: the peer exited (exit status 1) before answering:\nfatal: bad config\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = proc::Process::Start(ctx::Background(), proc::Command{.args = {"sh", "-c", c.script}});
    ASSERT_TRUE(p);
    // Only the case meant to time out gets the short limit, which its message quotes; the others
    // have 10 s so that a slow machine does not fail them.
    bool times_out = c.want_error.find("no answer") != std::string::npos;
    Status s = WaitForOutput(ctx::Background(), *p, c.text, times_out ? 200ms : 10000ms);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s);
    std::string want = c.want_error;
    // The pid is known only once the process runs, so it is filled in here.
    want.replace(want.find("%p"), 2, std::to_string(p->Pid()));
    EXPECT_EQ(s.error().Message(), want);
  }
}

TEST(PeerTest, TempDirIsRemoved) {
  fs::path kept;
  {
    TempDir dir("qo-peer");
    // A copy, since dir is gone when the path is checked after the block.
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(kept.filename().string().starts_with("qo-peer-"));
    fs::create_directories(dir / "a/b");
    std::ofstream(dir / "a/b/f") << "x";
    // Takes the write permission from "a", so that b cannot be deleted from it by an ordinary user
    // until the destructor gives the permission back.
    fs::permissions(dir / "a", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(PeerTest, FindProgram) {
  auto sh = FindProgram("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->starts_with("/"));
  EXPECT_FALSE(FindProgram("qo-no-such-peer"));
}

TEST(PeerTest, FindProgramPrefersTheToolsFolder) {
  TempDir tools;
  tools.Put("bin/sh", "#!/bin/false\n");
  // Put creates a plain file without the execute bit, so the fake sh needs it added;
  // "not-executable" below is left as it is.
  fs::permissions(tools / "bin/sh", fs::perms::owner_all);
  tools.Put("bin/not-executable", "");
  const char* old = std::getenv("QO_TOOLS_DIR");
  // Copied to a string, because the pointer from getenv may not survive the setenv below.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("QO_TOOLS_DIR", tools.str().c_str(), 1);
  EXPECT_EQ(ToolsDir(), tools.str());
  EXPECT_EQ(FindProgram("sh"), tools.Path("bin/sh"));
  // The tools folder has no "env", so the search must go on to PATH and agree with a plain lookup.
  EXPECT_EQ(FindProgram("env"), proc::LookPath("env").value_or(""));
  EXPECT_FALSE(FindProgram("not-executable"));
  // The checks above are all EXPECT, which do not leave the function, so the old value is put back
  // even when one fails.
  if (saved) {
    ::setenv("QO_TOOLS_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("QO_TOOLS_DIR");
  }
}

// Run only as a child process of the ownership tests: listens where the
// environment says, then waits to be killed.
TEST(PeerTest, DISABLED_ListenProbe) {
  // With neither variable set it stays empty, and the assertion below ends the child at once
  // instead of letting it sleep.
  std::optional<Listener> l;
  if (const char* port = std::getenv("PROBE_PORT")) l.emplace(std::atoi(port));
  if (const char* sock = std::getenv("PROBE_SOCK")) l.emplace(std::string(sock));
  ASSERT_TRUE(l && l->ok());
  // Bounds the life of a probe that nobody stops.
  std::this_thread::sleep_for(100s);
}

Result<proc::Process> StartProbe(std::string env) {
  // Starts this same binary: .path names the file to run, while "probe" is merely its argv[0].
  // Disabled tests must be allowed explicitly, and the filter keeps the child from running the
  // whole suite again.
  proc::Command cmd{.args = {"probe", "--gtest_also_run_disabled_tests",
                             "--gtest_filter=PeerTest.DISABLED_ListenProbe"},
                    .path = fs::read_symlink("/proc/self/exe").string(),
                    .extra_env = {std::move(env)},
                    .kill_grace = 0ms};
  return proc::Process::Start(ctx::Background(), cmd);
}

TEST(PeerTest, AnswerMustComeFromTheStartedPeer) {
  TempDir dir;
  auto port = FreePort();
  ASSERT_TRUE(port);
  std::string sock = (dir / "probe.sock").string();
  {
    auto tcp = StartProbe(fmt::format("PROBE_PORT={}", *port));
    ASSERT_TRUE(tcp);
    Status s = WaitForTcp(ctx::Background(), "127.0.0.1", *port, 10s, &*tcp);
    EXPECT_TRUE(s) << s.error().Message();
    EXPECT_EQ(ListensOnTcp(tcp->Pid(), *port), true);
    // This test's process is the probes' parent, so it counts as well.
    EXPECT_EQ(ListensOnTcp(::getpid(), *port), true);

    auto unix_probe = StartProbe("PROBE_SOCK=" + sock);
    ASSERT_TRUE(unix_probe);
    Status u = WaitForUnix(ctx::Background(), sock, 10s, &*unix_probe);
    EXPECT_TRUE(u) << u.error().Message();
    EXPECT_EQ(ListensOnUnix(unix_probe->Pid(), sock), true);
    // The probes are checked crosswise as well: each holds its own socket and not the other's, so
    // a match for any process would be noticed.
    EXPECT_EQ(ListensOnUnix(tcp->Pid(), sock), false);
    EXPECT_EQ(ListensOnTcp(unix_probe->Pid(), *port), false);
  }
  // The port is held by this test, not by the "peer" (a sleeping shell whose
  // child is the sleep: descendants are searched too, and hold nothing).
  Listener squatter(*port);
  // Binding works only if the probe above has let go of the port, which is why the probes live in
  // an inner block.
  ASSERT_TRUE(squatter.ok());
  // In a group of its own, so that stopping it stops the sleep too.
  auto impostor = proc::Process::Start(
      ctx::Background(), proc::Command{.args = {"sh", "-c", "sleep 100; :"}, .new_process_group = true});
  // The ":" after the sleep leaves the shell something to do, so it cannot simply turn into the
  // sleep, and the sleep stays a child to be searched.
  ASSERT_TRUE(impostor);
  // The connection succeeds at the first attempt, but the inode belongs to this test's process, so
  // the wait fails at once and does not use its 10 s.
  Status s = WaitForTcp(ctx::Background(), "127.0.0.1", *port, 10s, &*impostor);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            fmt::format("waiting for 127.0.0.1:{}: it answers, but not from the peer that was started (pid {})",
                        *port, impostor->Pid()));
}

// Run only by MissingPeerRule, in a child process.
TEST(PeerTest, DISABLED_MissingPeerProbe) {
  // Returns from the test by skipping or failing it, so the line below runs only if the macro lets
  // a missing program through; the parent looks for its text.
  QO_REQUIRE_PEER(path, "qo-no-such-peer");
  ADD_FAILURE() << "reached the body with " << path;
}

TEST(PeerTest, MissingPeerRule) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int want_code;
    std::string want_output;
  };
  const std::vector<Case> cases = {
      {"skipped outside CI", {"CI=false"}, 0, "[  SKIPPED ]"},
      {"skipped without CI", {}, 0, "[  SKIPPED ]"},
      {"failed in CI", {"CI=true"}, 1, "[  FAILED  ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without CI needs a child that does not inherit CI=true from this run, hence .env
    // here and not the .extra_env of StartProbe. Stderr joins stdout so that one string holds all
    // the output.
    proc::Command cmd{.args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=PeerTest.DISABLED_MissingPeerProbe"},
                      .env = c.env,
                      .stderr_sink = proc::Sink::Stdout()};
    cmd.path = fs::read_symlink("/proc/self/exe").string();
    auto r = proc::Run(ctx::Background(), cmd);
    ASSERT_TRUE(r) << r.error().Message();
    // GoogleTest exits with 0 when tests were merely skipped and with 1 when one failed, so the
    // code alone tells the two rules apart.
    EXPECT_EQ(r->state.code, c.want_code) << r->stdout_data;
    EXPECT_NE(r->stdout_data.find(c.want_output), std::string::npos) << r->stdout_data;
    EXPECT_NE(r->stdout_data.find("qo-no-such-peer is not installed"), std::string::npos) << r->stdout_data;
    EXPECT_EQ(r->stdout_data.find("reached the body"), std::string::npos) << r->stdout_data;
  }
}

}  // namespace
}  // namespace qo::peer
