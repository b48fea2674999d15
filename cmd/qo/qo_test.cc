// Command tests: run the built program.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/peer/peer.h"

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string ReadFd(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs `argv` with a private HOME, telemetry off, and the environment
// changed by `env` (an empty value removes the variable).
Outcome Exec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars.erase("COMP_LINE");
  vars.erase("PRETTY");
  vars.erase("KUBECONFIG");
  // A private home for the configuration file, and telemetry off: nothing
  // is written outside the test's folder or sent off the machine.
  static const qo::peer::TempDir home("qo-cmd-home");
  vars["HOME"] = home.str();
  vars["DO_NOT_TRACK"] = "1";
  // Shells and tmux keep their runtime files there, not in /tmp.
  vars["XDG_RUNTIME_DIR"] = home.str();
  vars["TMUX_TMPDIR"] = home.str();
  for (const auto& [k, v] : env) {
    if (v.empty()) vars.erase(k);
    else vars[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Outcome o;
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.out = ReadFd(fileno(out));
  o.err = ReadFd(fileno(err));
  std::fclose(out);
  std::fclose(err);
  return o;
}

std::string Qo() {
  const char* bin = std::getenv("QO_BIN");
  return bin ? bin : "qo";
}

std::vector<std::string> QoArgs(std::vector<std::string> args) {
  args.insert(args.begin(), Qo());
  return args;
}

struct CommandCase {
  std::string label;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  std::vector<std::string> out_has;
  std::vector<std::string> out_lacks;
  std::optional<std::string> out_exact;
  std::optional<std::string> err_exact;
};

TEST(QoCommandTest, Table) {
  const std::string license =
      "qo is licensed under the Apache License 2.0: https://www.apache.org/licenses/LICENSE-2.0\n";
  std::vector<CommandCase> cases = {
      {"no arguments prints help without the long description", {}, {}, 0,
       {"Usage: qo <command> [flags]\n", "Configure qo\n", "  license    ", "Run \"qo <command> --help\" for more information on a command.\n"},
       {"The Morvane CLI", "alpha", "Commands:"}, std::nullopt, ""},
      {"help shows the long description", {"help"}, {}, 0,
       {"Usage: qo <command> [flags]\n\n  # The Morvane CLI\n", "report issues"}, {"alpha"}, std::nullopt, ""},
      {"--help at the root", {"--help"}, {}, 0, {"Usage: qo <command> [flags]"}, {"The Morvane CLI", "alpha"},
       std::nullopt, ""},
      {"help of a command", {"license", "-h"}, {}, 0,
       {"Usage: qo license [flags]\n\nShow license information.\n\nFlags:\n  -h, --help  "}, {}, std::nullopt, ""},
      {"flag rows", {"--help"}, {}, 0,
       {"      --format=\"default\"    Format for get/list commands. Can be: json, yaml, default\n",
        "  -q, --quiet  ", "      --pretty              Pretty print output ($PRETTY).\n"},
       {}, std::nullopt, ""},
      {"bad enum value is a command-line error", {"--format", "xml", "license"}, {}, 80, {}, {}, "",
       "qo: error: --format must be one of \"default\",\"json\",\"yaml\" but got \"xml\"\n"},
      {"environment value that does not decode", {"license"}, {{"PRETTY", "maybe"}}, 1, {}, {}, "",
       "qo: error: --pretty: $PRETTY: expected a boolean value but got \"maybe\"\n"},
      {"license", {"license"}, {}, 0, {}, {}, license, ""},
      {"license with flags after the command", {"license", "--format=json", "--pretty"}, {}, 0, {}, {}, license, ""},
      {"quiet suppresses the license line", {"-q", "license"}, {}, 0, {}, {}, "", ""},
      {"silent suppresses the license line", {"license", "--silent"}, {}, 0, {}, {}, "", ""},
      {"unknown command", {"nope"}, {}, 80, {}, {}, "", "qo: error: unexpected argument nope\n"},
      {"unknown flag", {"license", "--nope"}, {}, 80, {}, {}, "", "qo: error: unknown flag --nope\n"},
      {"extra argument", {"license", "x"}, {}, 80, {}, {}, "", "qo: error: unexpected argument x\n"},
      {"completion for bash", {"completion"}, {{"SHELL", "/bin/bash"}}, 0, {}, {},
       "complete -C " + Qo() + " qo\n", ""},
      {"completion --uninstall changes nothing", {"completion", "--uninstall"}, {{"SHELL", "/usr/bin/bash"}}, 0, {},
       {}, "complete -C " + Qo() + " qo\n", ""},
      {"completion for zsh", {"completion"}, {{"SHELL", "/bin/zsh"}}, 0,
       {"bashcompinit", "complete -o nospace -C " + Qo() + " qo\n"}, {}, std::nullopt, ""},
      {"completion for fish", {"completion"}, {{"SHELL", "/usr/bin/fish"}}, 0,
       {"commandline -cp", "complete -f -c qo -a"}, {}, std::nullopt, ""},
      {"completion for another shell fails", {"completion"}, {{"SHELL", "/bin/tcsh"}}, 1, {}, {}, "",
       "qo: error: unsupported shell \"tcsh\": expected bash, zsh or fish\n"},
      {"completion request lists commands", {}, {{"COMP_LINE", "qo "}, {"COMP_POINT", "3"}}, 0, {}, {},
       "completion\nconfig\nhelp\nlicense\nversion\nproject\n", ""},
      {"completion request for an enum value", {}, {{"COMP_LINE", "qo --format y"}}, 0, {}, {}, "yaml\n", ""},
      {"completion request honours the cursor", {}, {{"COMP_LINE", "qo lic and more"}, {"COMP_POINT", "6"}}, 0, {}, {},
       "license\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = Exec(QoArgs(c.args), c.env);
    EXPECT_EQ(o.status, c.status) << o.err;
    for (const auto& s : c.out_has) EXPECT_NE(o.out.find(s), std::string::npos) << "missing: " << s << "\n" << o.out;
    for (const auto& s : c.out_lacks) EXPECT_EQ(o.out.find(s), std::string::npos) << "unexpected: " << s << "\n" << o.out;
    if (c.out_exact) { EXPECT_EQ(o.out, *c.out_exact); }
    if (c.err_exact) { EXPECT_EQ(o.err, *c.err_exact); }
  }
}

// The registration printed for bash works in a real bash: the shell runs the
// program with the line in COMP_LINE and the program offers candidates.
TEST(QoCompletionTest, RegistersInRealBash) {
  if (access("/bin/bash", X_OK) != 0) {
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "bash is required";
    GTEST_SKIP() << "bash not found";
  }
  // Bash's `complete -C CMD` runs CMD with COMP_LINE/COMP_POINT exported and
  // the program name, the current word and the previous word as arguments.
  std::string script =
      "set -e\n"
      "source <(\"$QO\" completion)\n"
      "spec=$(complete -p qo)\n"
      "echo \"$spec\"\n"
      "cmd=${spec#complete -C }; cmd=${cmd% qo}\n"
      "ask() { COMP_LINE=\"$1\" COMP_POINT=${#1} COMP_TYPE=9 COMP_KEY=9 eval \"$cmd qo '$2' '$3'\"; }\n"
      "echo '--'; ask 'qo li' li qo\n"
      "echo '--'; ask 'qo --format ' '' --format\n"
      "echo '--'; ask 'qo license --q' --q license\n";
  Outcome o = Exec({"/bin/bash", "--norc", "--noprofile", "-c", script}, {{"QO", Qo()}, {"SHELL", "/bin/bash"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "complete -C '" + Qo() + "' qo\n--\nlicense\n--\ndefault\njson\nyaml\n--\n--quiet\n");
}

// What a person sees: Tab in an interactive bash completes the word.
TEST(QoCompletionTest, TabCompletesInInteractiveBash) {
  bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
  if (access("/usr/bin/tmux", X_OK) != 0 || access("/bin/bash", X_OK) != 0) {
    if (ci) FAIL() << "tmux and bash are required";
    GTEST_SKIP() << "tmux or bash not found";
  }
  auto dir = std::filesystem::temp_directory_path() / ("qo_compl_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(Qo(), dir / "bin" / "qo");
  std::string sock = (dir / "tmux.sock").string();
  std::string shell = "env -i HOME=" + dir.string() + " PATH=" + (dir / "bin").string() +
                      ":/usr/bin:/bin SHELL=/bin/bash TERM=xterm PS1='$ ' bash --norc --noprofile";
  auto tmux = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"/usr/bin/tmux", "-S", sock, "-f", "/dev/null"});
    return Exec(a, {{"TMUX", ""}});
  };
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "t", "-x", "150", "-y", "40", shell}).status, 0);
  auto screen_has = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      Outcome o = tmux({"capture-pane", "-p", "-t", "t"});
      if (o.out.find(text) != std::string::npos) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return tmux({"capture-pane", "-p", "-t", "t"}).out;
  };
  tmux({"send-keys", "-t", "t", "source <(qo completion)", "Enter"});
  tmux({"send-keys", "-t", "t", "echo ready", "Enter"});
  std::string miss = screen_has("\nready\n");
  EXPECT_EQ(miss, "");
  tmux({"send-keys", "-t", "t", "qo lic", "Tab"});
  miss = screen_has("$ qo license");
  EXPECT_EQ(miss, "") << "screen:\n" << miss;
  tmux({"send-keys", "-t", "t", "--", "--fo", "Tab"});
  miss = screen_has("$ qo license --format");
  EXPECT_EQ(miss, "") << "screen:\n" << miss;
  tmux({"send-keys", "-t", "t", "Tab", "Tab"});
  miss = screen_has("yaml");
  EXPECT_EQ(miss, "") << "screen:\n" << miss;
  tmux({"kill-server"});
  std::error_code ec;  // the server may still be removing its socket
  std::filesystem::remove_all(dir, ec);
}

// Each supported shell, interactive in a terminal: the printed registration
// is loaded, Tab completes an enum value and a command, and the completed
// line runs.
TEST(QoCompletionTest, TabCompletesInEachShell) {
  bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
  struct Shell {
    std::string name;
    std::string path;
    std::string start;                // shell command line
    std::vector<std::string> setup;   // lines typed first
  };
  std::vector<Shell> shells = {
      {"bash", "/bin/bash", "bash --norc --noprofile", {"source <(qo completion)"}},
      // compinit is what a user's .zshrc normally runs.
      {"zsh", "/usr/bin/zsh", "zsh -f", {"autoload -U compinit && compinit -u", "source <(qo completion)"}},
      {"fish", "/usr/bin/fish", "fish --no-config", {"function fish_prompt; echo '$ '; end", "qo completion | source"}},
  };
  if (access("/usr/bin/tmux", X_OK) != 0) {
    if (ci) FAIL() << "tmux is required";
    GTEST_SKIP() << "tmux not found";
  }
  for (const auto& sh : shells) {
    SCOPED_TRACE(sh.name);
    if (access(sh.path.c_str(), X_OK) != 0) {
      if (ci) ADD_FAILURE() << sh.path << " is required";
      continue;
    }
    auto dir = std::filesystem::temp_directory_path() / ("qo_sh_" + sh.name + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink(Qo(), dir / "bin" / "qo");
    std::string sock = (dir / "tmux.sock").string();
    std::string cmd = "env -i HOME=" + dir.string() + " PATH=" + (dir / "bin").string() + ":/usr/bin:/bin SHELL=" +
                      sh.path + " TERM=xterm PS1='$ ' " + sh.start;
    auto tmux = [&](std::vector<std::string> a) {
      a.insert(a.begin(), {"/usr/bin/tmux", "-S", sock, "-f", "/dev/null"});
      return Exec(a, {{"TMUX", ""}});
    };
    auto wait_for = [&](const std::string& text) {
      for (int i = 0; i < 200; ++i) {
        std::string screen = tmux({"capture-pane", "-p", "-J", "-t", "t"}).out;
        if (screen.find(text) != std::string::npos) return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return "screen:\n" + tmux({"capture-pane", "-p", "-J", "-t", "t"}).out;
    };
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "t", "-x", "150", "-y", "40", cmd}).status, 0);
    for (const auto& line : sh.setup) tmux({"send-keys", "-t", "t", "-l", line}), tmux({"send-keys", "-t", "t", "Enter"});
    // The output differs from the typed line, so seeing it means the shell
    // has run everything before.
    tmux({"send-keys", "-t", "t", "-l", "echo ready-\"x\"y"});
    tmux({"send-keys", "-t", "t", "Enter"});
    EXPECT_EQ(wait_for("\nready-xy\n"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tmux({"send-keys", "-t", "t", "-l", "qo --format y"});
    tmux({"send-keys", "-t", "t", "Tab"});
    EXPECT_EQ(wait_for("qo --format yaml"), "");
    tmux({"send-keys", "-t", "t", "-l", " lic"});
    tmux({"send-keys", "-t", "t", "Tab"});
    EXPECT_EQ(wait_for(" license"), "");
    tmux({"send-keys", "-t", "t", "Enter"});
    EXPECT_EQ(wait_for("qo is licensed under the Apache License 2.0"), "");
    tmux({"kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
