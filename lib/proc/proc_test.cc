/*
 * Runs real programs such as sh, cat, dd and sleep through the proc library and compares exit
 * states, output bytes, error texts and timings with expected values. The larger tests are tables:
 * each row holds a Command and its expected outcome, and one loop runs every row under a trace
 * bearing its name. Commands go either through the blocking calls Run and Output, or through a
 * Process handle when the child must be observed while alive. Files needed by a test live in a
 * temporary directory owned by the fixture. Some tests briefly change process-wide state, such as
 * the working directory or a signal's action, and put it back before their later checks.
 */
#include "lib/proc/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qo::proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test an empty directory of its own, so files from one test can't affect another.
class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array rather than a pointer
    // to a literal. The finished name is copied to dir_ afterwards.
    char tmpl[] = "/tmp/qo-proc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates a file under dir_ and returns its full path. The stream is a temporary that closes at
  // the end of its statement, so the data is flushed and no write descriptor remains when a test
  // executes the file; Linux refuses to execute a file still open for writing. The permissions
  // replace the mode outright, so the umask has no influence.
  std::string Write(const std::string& name, const std::string& data, fs::perms perms) {
    std::string p = (dir_ / name).string();
    std::ofstream(p) << data;
    fs::permissions(p, perms);
    return p;
  }
  fs::path dir_;
};

// The script travels as one argument, so the shell alone interprets its quotes, `$` and
// redirections. Both output streams keep their default of being captured.
Command Sh(std::string script) { return Command{.args = {"sh", "-c", std::move(script)}}; }

TEST_F(ProcTest, RunOutcomes) {
  struct Case {
    std::string name;
    Command cmd;
    int code;
    int signal;
    std::string out;
    std::string err;
    std::string state;
  };
  // The signal rows use `$$`, the shell's own pid, so the shell itself dies by the signal and the
  // code is -1. printf repeats its format for each argument, so four arguments give four
  // `|`-terminated pieces, with `$HOME` and `*` unexpanded. The env rows supply no PATH, yet env
  // is found, because lookup uses the parent's. In the last row `true` exits without reading 8 MiB
  // of input; the resulting broken pipe must neither fail Run nor kill the parent.
  std::vector<Case> cases = {
      {"success", Sh("echo hi"), 0, 0, "hi\n", "", "exit status 0"},
      {"exit code", Sh("exit 3"), 3, 0, "", "", "exit status 3"},
      {"terminated by signal", Sh("kill -TERM $$"), -1, SIGTERM, "", "", "signal: terminated"},
      {"killed", Sh("kill -KILL $$"), -1, SIGKILL, "", "", "signal: killed"},
      {"streams kept apart", Sh("echo out; echo err >&2"), 0, 0, "out\n", "err\n", "exit status 0"},
      {"arguments passed verbatim",
       Command{.args = {"printf", "%s|", "a b", "\"c\"", "$HOME", "*"}}, 0, 0, "a b|\"c\"|$HOME|*|",
       "", "exit status 0"},
      {"stdin bytes", Command{.args = {"cat"}, .stdin_source = Source::Bytes("hello\nworld")}, 0, 0,
       "hello\nworld", "", "exit status 0"},
      {"empty stdin bytes", Command{.args = {"cat"}, .stdin_source = Source::Bytes("")}, 0, 0, "", "",
       "exit status 0"},
      {"no stdin reads end of file", Command{.args = {"cat"}}, 0, 0, "", "", "exit status 0"},
      {"environment replaced", Command{.args = {"env"}, .env = std::vector<std::string>{"A=1", "B=2"}},
       0, 0, "A=1\nB=2\n", "", "exit status 0"},
      {"extra env overrides in place",
       Command{.args = {"env"}, .env = std::vector<std::string>{"A=1", "B=2"}, .extra_env = {"A=3", "C=4"}},
       0, 0, "A=3\nB=2\nC=4\n", "", "exit status 0"},
      {"working directory", Command{.args = {"pwd"}, .dir = "/usr/lib"}, 0, 0, "/usr/lib\n", "",
       "exit status 0"},
      {"stderr into stdout", Command{.args = {"sh", "-c", "echo a; echo b >&2; echo c"},
                                     .stderr_sink = Sink::Stdout()},
       0, 0, "a\nb\nc\n", "", "exit status 0"},
      {"discarded output", Command{.args = {"sh", "-c", "echo a; echo b >&2"},
                                   .stdout_sink = Sink::Discard(), .stderr_sink = Sink::Discard()},
       0, 0, "", "", "exit status 0"},
      {"child ignoring a large stdin", Command{.args = {"true"}, .stdin_source = Source::Bytes(std::string(8 << 20, 'x'))},
       0, 0, "", "", "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = proc::Run(ctx::Background(), c.cmd);
    // Holds for the rows with exit code 3 or a signal too: Run fails only when the command could
    // not be run, and Check turns a bad exit into an error.
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->state.code, c.code);
    EXPECT_EQ(res->state.signal, c.signal);
    EXPECT_EQ(res->state.String(), c.state);
    EXPECT_EQ(res->stdout_data, c.out);
    EXPECT_EQ(res->stderr_data, c.err);
    EXPECT_EQ(res->state.Success(), c.code == 0 && c.signal == 0);
    EXPECT_EQ(static_cast<bool>(res->Check()), res->state.Success());
  }
}

// The peak resident set comes back for the child and the children it
// waited for: a small one, and one whose grandchild touched 80 MiB.
TEST_F(ProcTest, PeakResidentSet) {
  auto small = proc::Run(ctx::Background(), Command{.args = {"true"}});
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_GT(small->state.peak_rss_kib, 0);
  // The limit is 40960 KiB. Because the figure can't fall below the spawning process's own peak,
  // memory used by earlier tests in this binary counts against it as well.
  EXPECT_LT(small->state.peak_rss_kib, 40 * 1024);

  // dd reads its single 80 MiB block into one buffer, so it touches at least 81920 KiB. The
  // trailing `true` keeps the shell alive as dd's parent, so the peak must come from a descendant
  // the child waited for, not from the child itself.
  auto big = proc::Run(ctx::Background(), Sh("dd if=/dev/zero of=/dev/null bs=80M count=1 2>/dev/null; true"));
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_GT(big->state.peak_rss_kib, 80 * 1024);

  // The handle's Wait has to report the same figure as Run does.
  auto p = Process::Start(ctx::Background(), Sh("dd if=/dev/zero of=/dev/null bs=80M count=1 2>/dev/null; true"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_GT(p->Wait().peak_rss_kib, 80 * 1024);
}

TEST_F(ProcTest, LargeOutputsWithoutDeadlock) {
  // Both streams well past the pipe buffer, written interleaved, plus a large
  // stdin echoed back while the parent is still writing it.
  const size_t big = 3 << 20;
  // Each of three rounds writes 1048576 bytes to each stream, giving 3145728, or 3 << 20, per
  // stream. The shell reads no stdin until the final cat, so the parent's write stalls once the
  // pipe is full. Draining one stream at a time, or finishing the input first, would leave both
  // processes waiting on each other.
  Command cmd = Sh(
      "i=0; while [ $i -lt 3 ]; do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; "
      "i=$((i+1)); done; cat");
  std::string input(2 << 20, 'i');
  cmd.stdin_source = Source::Bytes(input);
  auto r = proc::Run(ctx::Background(), cmd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->state.Success());
  EXPECT_EQ(r->stdout_data.size(), big + input.size());
  EXPECT_EQ(r->stderr_data.size(), big);
  // The zeros from the loop fill the first `big` bytes, so cat's echo begins exactly at that
  // offset. Total stdout is 3145728 + 2097152 = 5242880 bytes.
  EXPECT_EQ(r->stdout_data.substr(big), input);
}

TEST_F(ProcTest, StreamingSinks) {
  std::string chunks;
  int calls = 0;
  std::string file = (dir_ / "log.txt").string();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Command cmd = Sh("echo one; echo two; echo to-file >&2");
  // Chunk boundaries are not fixed: the two echoes may arrive together or apart. The test
  // therefore compares the joined text and asks for at least one call.
  cmd.stdout_sink = Sink::Callback([&](std::string_view d) {
    chunks.append(d);
    ++calls;
  });
  cmd.stderr_sink = Sink::File(file);
  ASSERT_TRUE(proc::Run(ctx::Background(), cmd));
  EXPECT_EQ(chunks, "one\ntwo\n");
  EXPECT_GE(calls, 1);
  // The first run created the file and this one must add to it; truncating would leave a single
  // line. The callback also runs again and extends `chunks`, which is why that was checked before
  // this point.
  cmd.stderr_sink = Sink::File(file, /*append=*/true);
  ASSERT_TRUE(proc::Run(ctx::Background(), cmd));
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "to-file\nto-file\n");

  Command to_fd = Sh("echo via-fd");
  // The few bytes written fit in the pipe's buffer, so the child can finish before anyone reads.
  to_fd.stdout_sink = Sink::Fd(p[1]);
  auto r = proc::Run(ctx::Background(), to_fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "");
  ::close(p[1]);
  char buf[64];
  // The write end is already closed here, so a child that wrote nothing gives end of file instead
  // of a read that blocks forever. A result of -1 must not become a string length, hence the clamp
  // to 0.
  ssize_t n = ::read(p[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "via-fd\n");
  ::close(p[0]);
}

TEST_F(ProcTest, ChildHygiene) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 exist in the child anyway, so a lower number would make the probe
  // meaningless.
  ASSERT_GE(leaked, 3);
  // `test` exits with 1 when the entry is absent and with a higher code on an error of its own, so
  // expecting exactly 1 separates the two.
  auto r = proc::Run(ctx::Background(), Sh(fmt::format("test -e /proc/self/fd/{}", leaked)));
  ::close(leaked);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state.code, 1) << "descriptor leaked into the child";

  // Ignored SIGPIPE and a blocked signal in the parent are not inherited.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  sigset_t set, prev;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, &prev);
  // grep is started directly and reads its own status, so the masks shown are those it was started
  // with, with no shell in between to alter them. The parent's mask and SIGPIPE action are
  // restored before the first assertion, so a failure can't leave them changed.
  auto status = Output(ctx::Background(), Command{.args = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  pthread_sigmask(SIG_SETMASK, &prev, nullptr);
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_NE(status->find("SigBlk:\t0000000000000000"), std::string::npos) << *status;
  // SIGPIPE is signal 13: bit 0x1000 of the mask.
  auto ign = status->substr(status->find("SigIgn:\t") + 8, 16);
  // Signal n occupies bit n-1, so 13 gives 1 << 12. Only that bit is tested, since other signals
  // may already be ignored by whatever launched the tests.
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & 0x1000, 0u) << *status;
}

TEST_F(ProcTest, StartErrors) {
  // The content is a valid script header, so the missing execute bit is the only reason it can't
  // run.
  std::string plain = Write("plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  std::string script = Write("script", "#!/bin/sh\necho ran\n", fs::perms::owner_all);
  struct Case {
    std::string name;
    Command cmd;
    std::string want;
    bool exec_kind;
  };
  // exec_kind separates failed program lookups, which carry kExecError, from failures in later
  // setup, which don't. The file `plain` shows both: as args[0] it fails with `exec: "...":
  // permission denied`, while as an explicit path it skips the lookup and fails with `fork/exec
  // ...: permission denied`.
  std::vector<Case> cases = {
      {"not on PATH", Command{.args = {"qo-no-such-program"}},
       "exec: \"qo-no-such-program\": executable file not found in $PATH", true},
      {"missing path", Command{.args = {"./qo-no-such-program"}},
       "exec: \"./qo-no-such-program\": stat ./qo-no-such-program: no such file or directory", true},
      {"not executable", Command{.args = {plain}}, "exec: \"" + plain + "\": permission denied", true},
      {"directory", Command{.args = {dir_.string()}}, "exec: \"" + dir_.string() + "\": is a directory",
       true},
      {"empty command", Command{}, "exec: no command", true},
      {"missing working directory", Command{.args = {"true"}, .dir = "/qo-no-such-dir"},
       "chdir /qo-no-such-dir: no such file or directory", false},
      {"working directory is a file", Command{.args = {"true"}, .dir = script},
       "chdir " + script + ": not a directory", false},
      {"explicit path not executable", Command{.args = {"x"}, .path = plain},
       "fork/exec " + plain + ": permission denied", false},
      {"unopenable output file",
       Command{.args = {"true"}, .stdout_sink = Sink::File("/qo-no-such-dir/out")},
       "open /qo-no-such-dir/out: no such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proc::Run(ctx::Background(), c.cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(Is(r.error(), kExecError), c.exec_kind);
  }
  // A counterpart with the execute bit set, run by its full path from the same directory, shows
  // that the location is not what makes `plain` fail.
  auto ok = Output(ctx::Background(), Command{.args = {script}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "ran\n");
}

TEST_F(ProcTest, LookPath) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  Write("a/tool", "", fs::perms::owner_read);  // not executable: skipped
  std::string b_tool = Write("b/tool", "", fs::perms::owner_all);
  std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  struct Case {
    std::string name;
    std::string file;
    std::string path_env;
    std::string want;  // path, or "!error text"
  };
  // With a before b in the path, the non-executable a/tool is passed over and b/tool wins; with a
  // alone nothing is found. The relative entry `b` does lead to an executable, but it is refused
  // with its own error rather than reported as missing.
  std::vector<Case> cases = {
      {"first executable match", "tool", a + ":" + b, b_tool},
      {"not found", "tool", a, "!exec: \"tool\": executable file not found in $PATH"},
      {"empty PATH", "sh", "", "!exec: \"sh\": executable file not found in $PATH"},
      {"empty name", "", "/usr/bin", "!exec: \"\": executable file not found in $PATH"},
      {"relative PATH entry", "tool", "b", "!exec: \"tool\": cannot run executable found relative to current directory"},
      {"slash bypasses PATH", b_tool, "", b_tool},
  };
  auto cwd = fs::current_path();
  // Makes the relative entry `b` resolve to the directory created above. This affects the whole
  // process and is undone after the loop, before TearDown deletes the directory.
  fs::current_path(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LookPathIn(c.file, c.path_env);
    // Expected paths here are absolute and start with '/', so a leading '!' can't be mistaken for
    // part of one.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
  fs::current_path(cwd);
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  // Uses the real PATH, whose directories vary by system, so only the ending is compared.
  EXPECT_TRUE(sh->ends_with("/sh"));
}

TEST_F(ProcTest, OutputReportsExitError) {
  // On a failing exit the caller gets an error instead of the partial stdout. The message is just
  // the exit description; the stderr text has to be fetched from the payload.
  auto r = Output(ctx::Background(), Sh("echo partial; echo oops >&2; exit 4"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 4");
  EXPECT_TRUE(Is(r.error(), kExitError));
  EXPECT_EQ(ExitStatus(r.error()), 4);
  const auto* info = As<ExitErrorInfo>(r.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->stderr_data, "oops\n");
  EXPECT_EQ(info->state.code, 4);
}

TEST_F(ProcTest, Cancellation) {
  // Each child says "ready" once its signal handling is in place; the
  // context is cancelled then, and the time to stop is measured from there.
  struct Case {
    std::string name;
    std::string script;
    bool own_group;
    std::chrono::milliseconds grace;
    std::chrono::milliseconds min, max;
  };
  // The first row uses exec so that SIGTERM reaches sleep itself; ending within 2000 ms of a 5000
  // ms grace shows that SIGKILL wasn't needed. In the others TERM is ignored, and the background
  // sleep inherits that, so only SIGKILL works: no sooner than 1000 ms in one, at once in the
  // other. A surviving sleep would also hold the stdout pipe open.
  const std::vector<Case> cases = {
      {"stops on SIGTERM", "echo ready; exec sleep 100", false, 5000ms, 0ms, 2000ms},
      // The group gets the signals, so the background sleep goes too.
      {"SIGKILL after the grace", "trap '' TERM; sleep 100 & echo ready; wait", true, 1000ms, 1000ms, 3500ms},
      {"grace zero kills at once", "trap '' TERM; sleep 100 & echo ready; wait", true, 0ms, 0ms, 900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cx, cancel] = ctx::WithCancel(ctx::Background());
    std::optional<std::chrono::steady_clock::time_point> ready_at;
    Command cmd = Sh(c.script);
    cmd.new_process_group = c.own_group;
    cmd.kill_grace = c.grace;
    // Cancelling happens inside the output callback, so Run must cope with its context ending
    // while it is delivering a chunk. Only the first "ready" sets the start time.
    cmd.stdout_sink = Sink::Callback([&, cancel = cancel](std::string_view d) {
      if (!ready_at && d.find("ready") != std::string_view::npos) {
        ready_at = std::chrono::steady_clock::now();
        cancel();
      }
    });
    auto r = proc::Run(cx, cmd);
    // If the child never became ready this gives about zero instead of reading an empty optional;
    // the next assertion then reports the real problem.
    auto took = std::chrono::steady_clock::now() - ready_at.value_or(std::chrono::steady_clock::now());
    ASSERT_TRUE(ready_at);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ctx::kCanceled)) << r.error().Message();
    EXPECT_GE(took, c.min);
    EXPECT_LT(took, c.max);
  }
  // A context that has already ended must prevent the start altogether. The script would leave a
  // file behind, so the file's absence proves that it never ran.
  auto [done, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  auto r = proc::Run(done, Sh("echo should-not-run > " + (dir_ / "ran").string()));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir_ / "ran"));

  // A timeout must be reported as its own error kind, distinct from an explicit cancel.
  auto [timed, _] = ctx::WithTimeout(ctx::Background(), 100ms);
  auto t = proc::Run(timed, Command{.args = {"sleep", "100"}});
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ctx::kDeadlineExceeded));
}

TEST_F(ProcTest, LongRunningProcess) {
  pid_t pid;
  {
    auto p = Process::Start(ctx::Background(), Sh("echo ready; echo warn >&2; exec sleep 100"));
    ASSERT_TRUE(p) << p.error().Message();
    // Copied out because the handle is gone when the pid is probed after the block.
    pid = p->Pid();
    EXPECT_TRUE(p->Running());
    // Output arrives while the child runs, so the test polls for up to 500 × 10 ms = 5 s rather
    // than expecting it straight after Start.
    for (int i = 0; i < 500 && p->Stdout().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(p->Stdout(), "ready\n");
    // A timeout gives an empty result and leaves the child running, as the probe with signal 0
    // confirms; that signal only tests for existence.
    EXPECT_FALSE(p->WaitFor(20ms));
    EXPECT_EQ(::kill(pid, 0), 0);
    // Dropping the handle stops the child.
  }
  // A zombie still answers signal 0, so this passes only if the destructor also reaped the child,
  // not merely killed it.
  EXPECT_NE(::kill(pid, 0), 0);

  auto p = Process::Start(ctx::Background(), Sh("exit 7"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait().code, 7);
  EXPECT_FALSE(p->Running());
  // Once reaped, the pid may belong to another process, so Signal has to fail instead of sending.
  EXPECT_FALSE(p->Signal(SIGTERM));

  auto s = Process::Start(ctx::Background(), Command{.args = {"sleep", "100"}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Signal(SIGINT));
  EXPECT_EQ(s->Wait().String(), "signal: interrupt");

  auto [cx, cancel] = ctx::WithCancel(ctx::Background());
  auto c = Process::Start(cx, Command{.args = {"sleep", "100"}});
  ASSERT_TRUE(c);
  cancel();
  // The bound exceeds the default 2 s grace, so even a forced kill would return in time; the
  // signal check then shows that SIGTERM was enough.
  auto st = c->WaitFor(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(ExitStateTest, Strings) {
  struct Case {
    ExitState state;
    std::string want;
  };
  // The fields are code, signal and core_dumped. A non-zero signal decides the text and the -1 is
  // not printed. Signal 40 has no name in the table of texts, so its number is used: "signal:
  // signal 40".
  for (const auto& c : std::vector<Case>{{{0, 0, false}, "exit status 0"},
                                         {{255, 0, false}, "exit status 255"},
                                         {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
                                         {{-1, SIGPIPE, false}, "signal: broken pipe"},
                                         {{-1, 40, false}, "signal: signal 40"}}) {
    EXPECT_EQ(c.state.String(), c.want);
  }
}

}  // namespace
}  // namespace qo::proc
