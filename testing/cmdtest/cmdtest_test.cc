/*
 * Checks Sandbox and its Run method mostly through /bin/sh scripts that print what they see, so
 * exact output shows which environment, folder, streams and terminal the child was given. Each
 * test makes its own Sandbox, except the first, which runs no child program through one and
 * instead asks Ninja whether this test binary depends on qo. The table tests share one Sandbox
 * across their cases; settings for one case travel in RunOptions, while SetEnv applies to every
 * later run. Time-outs, interrupts and a missing program are read back from the RunResult.
 */
#include "testing/cmdtest/cmdtest.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qo::cmdtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CmdtestTest, CommandTestsAreBuiltAfterQo) {
  // A test binary that runs qo must depend on the qo target, or building
  // the test alone leaves it running a stale qo. Ask the build graph.
  fs::path qo = QoBinary();
  // Three steps up: /b/cmd/qo/qo gives /b/cmd/qo, then /b/cmd, then /b.
  fs::path build = qo.parent_path().parent_path().parent_path();  // <build>/cmd/qo/qo
  if (!fs::exists(build / "build.ninja")) GTEST_SKIP() << "not a Ninja build: " << build;
  // The link names the running test binary, so the question to Ninja is about this very test.
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string rel = fs::relative(self, build).string();
  // Both paths become relative to the build folder because the answer is compared with names in
  // that form. 2>&1 brings Ninja's error text into the pipe too, which the "unknown tool" check
  // below needs.
  std::string cmd = "ninja -C '" + build.string() + "' -t inputs '" + rel + "' 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A Ninja that lacks this tool cannot answer, so the test is skipped; any other non-zero status
  // is a failure.
  if (st != 0 && out.find("unknown tool") != std::string::npos) GTEST_SKIP() << "ninja without -t inputs";
  ASSERT_EQ(st, 0) << out;
  std::string want = fs::relative(qo, build).string();
  // The added newlines make this a match of one whole line, the first included: cmd/qo/qo is not
  // found inside cmd/qo/qo.o or old/cmd/qo/qo.
  EXPECT_NE(("\n" + out).find("\n" + want + "\n"), std::string::npos)
      << rel << " does not depend on " << want << " (qo_test: link testing_cmdtest or say RUNS_QO)";
}

TEST(CmdtestTest, RunsTheBuiltTool) {
  Sandbox s;
  // The vector type is spelled out because a bare {} would fit both overloads of Run.
  RunResult r = s.Run(std::vector<std::string>{});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_FALSE(r.timed_out);
}

// The sandbox as a program sees it, checked with a shell standing in for qo.
TEST(CmdtestTest, SandboxedRuns) {
  Sandbox s;
  s.SetEnv("QO_EXTRA", "from-sandbox");
  const std::string home = s.Home().string();
  struct Case {
    std::string name;
    RunOptions options;
    int want_code;
    std::string want_stdout;
    std::string want_stderr;
  };
  // The environment case lists names in sorted order, and tr turns the last newline into the
  // trailing space. TERM is absent because these runs have no terminal. The override case replaces
  // the sandbox's QO_EXTRA value "from-sandbox" with "x" for that run alone.
  std::vector<Case> cases = {
      {"home and config locations",
       {.args = {"-c", "echo $HOME; echo $KUBECONFIG; echo $DOCKER_CONFIG; pwd"}},
       0,
       home + "\n" + home + "/.kube/config\n" + home + "/.docker\n" + s.WorkDir().string() + "\n",
       ""},
      {"only the sandbox environment",
       {.args = {"-c", "env | cut -d= -f1 | sort | tr '\\n' ' '"}},
       0,
       "DOCKER_CONFIG DO_NOT_TRACK HOME KUBECONFIG PATH PWD QO_EXTRA TMPDIR ",
       ""},
      {"per-run env overrides",
       {.args = {"-c", "echo $QO_EXTRA $QO_RUN"}, .env = {{"QO_EXTRA", "x"}, {"QO_RUN", "y"}}},
       0,
       "x y\n",
       ""},
      {"stdin, streams and exit code",
       {.args = {"-c", "cat; echo oops >&2; exit 3"}, .stdin_data = "piped\n"},
       3,
       "piped\n",
       "oops\n"},
      {"no stdin and no terminal",
       {.args = {"-c", "cat; test -t 0 || echo not-a-tty"}},
       0,
       "not-a-tty\n",
       ""},
      {"working directory", {.args = {"-c", "pwd"}, .dir = "/usr"}, 0, "/usr\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set here for the whole table; without it the "-c" scripts would go to $QO_BIN.
    c.options.program = "/bin/sh";
    RunResult r = s.Run(c.options);
    EXPECT_EQ(r.exit_code, c.want_code) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.want_stdout);
    EXPECT_EQ(r.stderr_text, c.want_stderr);
  }
}

TEST(CmdtestTest, TerminalRuns) {
  Sandbox s;
  struct Case {
    std::string name;
    RunOptions options;
    std::string want_stdout;
  };
  // stty prints rows before columns, so 132 columns and 40 rows read "40 132". In the echo case
  // the first "abc" comes from the terminal and the second from the script. The dialogue case
  // turns echo off, so "ann" and "pw" show only in the last line, and its bare echo supplies the
  // newline after the second prompt.
  std::vector<Case> cases = {
      {"all streams are the terminal",
       {.args = {"-c", "test -t 0 && test -t 1 && test -t 2 && echo tty; echo $TERM"}},
       "tty\nxterm-256color\n"},
      {"size is set", {.args = {"-c", "stty size"}, .columns = 132, .rows = 40}, "40 132\n"},
      {"both streams arrive together", {.args = {"-c", "echo out; echo err >&2"}}, "out\nerr\n"},
      {"typed input is echoed", {.args = {"-c", "read line; echo got:$line"}, .stdin_data = "abc\n"},
       "abc\ngot:abc\n"},
      {"dialogue types after each prompt",
       {.args = {"-c", "stty -echo; printf 'name? '; read a; printf 'secret? '; read b; echo; echo $a/$b"},
        .dialogue = {{"name? ", "ann\n"}, {"secret? ", "pw\n"}}},
       "name? secret? \nann/pw\n"},
      {"controlling terminal", {.args = {"-c", "echo hi > /dev/tty"}}, "hi\n"},
      {"TERM can be overridden", {.args = {"-c", "echo $TERM"}, .env = {{"TERM", "dumb"}}}, "dumb\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.options.program = "/bin/sh";
    c.options.tty = true;
    c.options.timeout = 10s;
    RunResult r = s.Run(c.options);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.want_stdout) << r.raw_tty;
    EXPECT_EQ(r.stderr_text, "");
  }
  // The terminal turns "\n" into "\r\n", and stdout_text undoes only that pair. The lone "\r"
  // between a and b is the program's own output and must survive.
  RunResult raw = s.Run({.args = {"-c", "printf 'a\\rb\\n'"}, .tty = true, .program = "/bin/sh"});
  EXPECT_EQ(raw.raw_tty, "a\rb\r\n");
  EXPECT_EQ(raw.stdout_text, "a\rb\n");
}

TEST(CmdtestTest, TimeOutStopsTheProgram) {
  Sandbox s;
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "terminal" : "pipes");
    auto start = std::chrono::steady_clock::now();
    // exec turns the shell into sleep, so the process being stopped is the sleeper itself and no
    // child of the shell is left holding the output open.
    RunResult r = s.Run({.args = {"-c", "echo started; exec sleep 100"},
                         .tty = tty,
                         .timeout = 1500ms,
                         .program = "/bin/sh"});
    EXPECT_TRUE(r.timed_out);
    // Well above the 1.5 s time-out to allow for a slow machine, yet far below the 100 s that
    // waiting for sleep would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(r.stdout_text, "started\n") << "output before the time-out is kept";
    EXPECT_NE(r.Describe().find("timed out"), std::string::npos);
  }
}

// A run with interrupt_when gets SIGINT once the test's condition holds,
// and reports how it ended as any other run does.
TEST(CmdtestTest, InterruptedRuns) {
  Sandbox s;
  const fs::path ready = s.WorkDir() / "ready";
  // The trap is set before the file is made, so once the file exists SIGINT leads to exit 7
  // instead of ending the shell by signal. The sleeps are short because a shell runs its trap only
  // after the foreground command ends.
  RunResult r = s.Run({.args = {"-c", "trap 'echo interrupted; exit 7' INT; touch ready; while :; do sleep 0.05; done"},
                       .timeout = 20s,
                       .program = "/bin/sh",
                       .interrupt_when = [&] {
                         // Gives up after 2000 waits of 5 ms, about 10 s, which is inside the 20 s
                         // time-out.
                         for (int i = 0; i < 2000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(5ms);
                       }});
  EXPECT_FALSE(r.timed_out) << r.Describe();
  EXPECT_EQ(r.exit_code, 7) << r.Describe();
  EXPECT_EQ(r.stdout_text, "interrupted\n");
  EXPECT_GT(r.peak_rss_kib, 0) << r.Describe();
}

TEST(CmdtestTest, FilesAndCleanup) {
  fs::path root;
  {
    // The inner scope destroys the sandbox before the last check looks for its folder.
    Sandbox s;
    root = s.Root();
    fs::path kube = s.WriteFile("home/.kube/config", "apiVersion: v1\n");
    EXPECT_EQ(kube, s.Kubeconfig());
    EXPECT_EQ(s.ReadFile("home/.kube/config"), "apiVersion: v1\n");
    EXPECT_FALSE(s.ReadFile("missing"));
    RunResult r = s.Run({.args = {"-c", "echo made > $HOME/out.txt"}, .program = "/bin/sh"});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    // The script wrote through $HOME and the test reads below the root, so both must mean the same
    // folder.
    EXPECT_EQ(s.ReadFile("home/out.txt"), "made\n");
    RunResult missing = s.Run({.program = "/qo-no-such-binary"});
    EXPECT_EQ(missing.exit_code, -1);
    EXPECT_NE(missing.Describe().find("could not start: exec: \"/qo-no-such-binary\""), std::string::npos)
        << missing.Describe();
  }
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace qo::cmdtest
