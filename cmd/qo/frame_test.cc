// The program frame on a test command tree, each run in a child process.
#include "cmd/qo/frame.h"
#include "testing/peer/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qo::cmd {
namespace {

// Write end of the ready pipe. Start sets it after the fork, so it holds a descriptor in the child
// and stays -1 in the test process.
int g_ready_fd = -1;
// The descriptors open before Main ran (inherited from whatever started the
// test).
std::set<int> g_open_before;

struct WaitCmd {
  bool ignore = false;
  static void Describe(cli::Schema<WaitCmd>& s) { s.Flag(&WaitCmd::ignore, "ignore-cancel"); }
  Status Run(const ctx::Ctx& c) const {
    // The byte tells the test that the command is running; a test that reads it before calling
    // kill can't signal a child still on its way here.
    ssize_t n = write(g_ready_fd, "r", 1);
    (void)n;
    c.Wait();
    // pause returns whenever a signal handler has run, hence the loop: with the flag set the
    // command doesn't return on cancellation, and something else has to end the process.
    if (ignore) {
      while (true) pause();
    }
    return Fail(Wrap(*c.Err(), "waiting"));
  }
};

struct FailCmd {
  int status = 0;
  bool multi = false;
  static void Describe(cli::Schema<FailCmd>& s) {
    s.Flag(&FailCmd::status, "status");
    s.Flag(&FailCmd::multi, "multi");
  }
  Status Run() const {
    // The third line's own two spaces and the trailing blank lines test the report's layout: the
    // expected text keeps the former and drops the latter.
    Error e = New(multi ? "first line\nsecond line\n  third\n\n" : "failed");
    // Zero leaves the error without a status, so --status=0 acts like no flag.
    if (status) e = e.WithExitStatus(status);
    return Fail(Wrap(e, "run"));
  }
};

struct HookFailCmd {
  // The status 10 is attached to show that it has no effect: the case table expects exit 1 for
  // this hook's failure.
  Status AfterApply() const { return Fail(Wrap(New("hook failed").WithExitStatus(10), "after")); }
  void Run() const {}
};

struct SecretCmd {
  void Run() const { std::printf("secret ran\n"); }
};

// Prints every pipe this process holds that a started program would
// inherit (the test's own ready pipe aside).
struct FdsCmd {
  void Run() const {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(e.path().filename().c_str());
      if (fd <= 2 || fd == g_ready_fd || g_open_before.contains(fd)) continue;
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (!target.starts_with("pipe:")) continue;
      // fcntl gives -1 for a descriptor that is no longer open; the sign check below skips it
      // before the flag bits are looked at.
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) std::printf("inheritable pipe %d\n", fd);
    }
  }
};

struct TestRoot {
  WaitCmd wait;
  FailCmd fail;
  HookFailCmd hookfail;
  SecretCmd secret;
  FdsCmd fds;
  static void Describe(cli::Schema<TestRoot>& s) {
    s.Cmd(&TestRoot::fds, "fds").Hidden().Help("List inheritable pipes.");
    s.Cmd(&TestRoot::wait, "wait").Help("Wait for cancellation.");
    s.Cmd(&TestRoot::fail, "fail").Help("Fail.");
    s.Cmd(&TestRoot::hookfail, "hookfail").Help("Fail in a hook.");
    s.Cmd(&TestRoot::secret, "secret").Hidden().Help("Hidden.");
  }
};

// Output goes to temporary files, not pipes: the tests wait for the child before reading, and a
// child that filled a pipe would block with nobody reading it.
struct Child {
  pid_t pid;
  std::FILE* out;
  std::FILE* err;
  int ready;  // read end
};

Child Start(std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  Child c{0, std::tmpfile(), std::tmpfile(), fds[0]};
  c.pid = fork();
  if (c.pid == 0) {
    close(fds[0]);
    g_ready_fd = fds[1];
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      g_open_before.insert(std::atoi(e.path().filename().c_str()));
    }
    dup2(fileno(c.out), 1);
    dup2(fileno(c.err), 2);
    static TestRoot root;
    MainOptions o;
    o.name = "qtest";
    Main(root, std::move(args), std::move(o));
  }
  // If the parent kept this write end, its read of `ready` would hang when the child died before
  // sending its byte. With it closed the read gives end of file, and the test's assertion fails at
  // once.
  close(fds[1]);
  return c;
}

std::string Read(std::FILE* f) { return peer::ReadAll(f); }

int Wait(const Child& c) {
  int ws = 0;
  waitpid(c.pid, &ws, 0);
  close(c.ready);
  // A death by signal is reported as a shell does it: a child killed by SIGTERM (15) gives 143.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

struct StatusCase {
  std::string label;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(FrameTest, ExitStatusesAndErrorReport) {
  // In the multi-line case the continuation lines are indented by 14 columns, the width of "qtest:
  // error: "; "third" has two more of its own.
  std::vector<StatusCase> cases = {
      {"run error carrying a status exits with it", {"fail", "--status=10"}, 10, "", "qtest: error: run: failed\n"},
      {"run error without a status exits 1", {"fail"}, 1, "", "qtest: error: run: failed\n"},
      {"hook error exits 1 whatever it carries", {"hookfail"}, 1, "", "qtest: error: after: hook failed\n"},
      {"multi-line messages are indented under the prefix", {"fail", "--multi"}, 1, "",
       "qtest: error: run: first line\n              second line\n                third\n"},
      {"command-line error exits 80", {"fail", "--status=x"}, 80, "",
       "qtest: error: --status: expected a valid integer but got \"x\"\n"},
      {"hidden command runs", {"secret"}, 0, "secret ran\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Child child = Start(c.args);
    EXPECT_EQ(Wait(child), c.status);
    EXPECT_EQ(Read(child.out), c.out);
    EXPECT_EQ(Read(child.err), c.err);
  }
}

TEST(FrameTest, HiddenCommandIsNotListed) {
  Child child = Start({"--help"});
  EXPECT_EQ(Wait(child), 0);
  std::string out = Read(child.out);
  EXPECT_NE(out.find("  hookfail    Fail in a hook.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

TEST(FrameTest, FirstInterruptCancelsTheRun) {
  Child child = Start({"wait"});
  char b;
  ASSERT_EQ(read(child.ready, &b, 1), 1);
  kill(child.pid, SIGINT);
  EXPECT_EQ(Wait(child), 1);
  EXPECT_EQ(Read(child.err), "qtest: error: waiting: context canceled\n");
}

TEST(FrameTest, SignalPipeIsNotInheritedByStartedPrograms) {
  // The signal watcher runs before the command: its pipe must be
  // close-on-exec.
  Child child = Start({"fds"});
  EXPECT_EQ(Wait(child), 0);
  EXPECT_EQ(Read(child.out), "");
}

TEST(FrameTest, ExitHooksChangeSafelyWhileAnotherThreadReadsThem) {
  // Nested command runs rewrite the hooks while the signal watcher may run
  // the exit routine, which reads them: the two go through one lock.
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::thread reader([&] {
    while (!done) {
      // The hook is called from this thread's own copy, so the writer may replace the stored one
      // while the call is running.
      ExitHooks h = CurrentExitHooks();
      if (h.end_span) h.end_span();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    std::string big(64 + i % 64, 'x');  // captures too large for the small buffer
    UpdateExitHooks([&](ExitHooks& h) {
      // Reading `big` makes each call touch the captured string, whose 64 to 127 characters exceed
      // what std::function and std::string usually hold inline.
      h.end_span = [big, &calls] { calls += big.empty() ? 0 : 1; };
    });
  }
  done = true;
  reader.join();
  // The stored hook refers to the local `calls`, so it has to be cleared before this test returns.
  UpdateExitHooks([](ExitHooks& h) { h = ExitHooks{}; });
  EXPECT_FALSE(CurrentExitHooks().end_span);
}

TEST(FrameTest, SecondInterruptExits130) {
  for (int sig : {SIGINT, SIGTERM}) {
    Child child = Start({"wait", "--ignore-cancel"});
    char b;
    ASSERT_EQ(read(child.ready, &b, 1), 1);
    kill(child.pid, sig);
    // Two pending signals of the same number merge into one, so the pause gives the first time to
    // be taken before the second is sent.
    usleep(20000);
    kill(child.pid, sig);
    EXPECT_EQ(Wait(child), 130) << sig;
    EXPECT_EQ(Read(child.err), "");
  }
}

}  // namespace
}  // namespace qo::cmd
