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
      {"a group without a sub-command", {"config"}, {}, 80, {}, {}, "",
       "qo: error: expected one of \"get\", \"set\"\n"},
      {"alpha without a sub-command", {"alpha"}, {}, 80, {}, {}, "",
       "qo: error: expected one of \"controlplane\", \"trace\", \"query\", \"get\", \"xpkg\"\n"},
      {"alpha help lists the alpha commands", {"alpha", "--help"}, {}, 0,
       {"Usage: qo alpha",
        "Commands:\n"
        "  alpha controlplane (ctp)    Interact with control planes.\n"
        "  alpha trace                 Trace a Crossplane resource.\n"
        "  alpha query                 Query objects in one or many control planes.\n"
        "  alpha get                   Get objects in the current control plane.\n"
        "  alpha xpkg                  Manage Crossplane packages.\n"},
       {}, std::nullopt, ""},
      {"the alpha groups list their alpha commands", {"alpha", "xpkg", "--help"}, {}, 0,
       {"  alpha xpkg xp-extract", "  alpha xpkg batch", "  alpha xpkg append"}, {"  alpha xpkg build"},
       std::nullopt, ""},
      {"completion for bash", {"completion"}, {{"SHELL", "/bin/bash"}}, 0,
       {" " + Qo() + " \"$1\" \"$2\" \"$3\"", "\ncomplete -F _qo_complete qo\n"}, {}, std::nullopt, ""},
      {"completion --uninstall changes nothing", {"completion", "--uninstall"}, {{"SHELL", "/usr/bin/bash"}}, 0,
       {"\ncomplete -F _qo_complete qo\n"}, {}, std::nullopt, ""},
      {"completion for zsh", {"completion"}, {{"SHELL", "/bin/zsh"}}, 0,
       {" " + Qo() + " 2>/dev/null", "\ncompdef _qo_complete qo\n"}, {}, std::nullopt, ""},
      {"completion for fish", {"completion"}, {{"SHELL", "/usr/bin/fish"}}, 0,
       {"commandline -cp", "complete -f -c qo -a"}, {}, std::nullopt, ""},
      {"completion for another shell fails", {"completion"}, {{"SHELL", "/bin/tcsh"}}, 1, {}, {}, "",
       "qo: error: unsupported shell \"tcsh\": expected bash, zsh or fish\n"},
      {"completion request lists commands", {}, {{"COMP_LINE", "qo "}, {"COMP_POINT", "3"}}, 0, {}, {},
       "organization\ntoken\nteam\nrobot\nrepository\ncontrolplane\ngroup\nproject\ndependency\ncomposition\n"
       "operation\nfunction\nexample\nxrd\ntest\nspace\nkvd\nctx\nresource\n"
       "completion\nconfig\n"
       "profile\nhelp\nlicense\nlogin\nlogout\nversion\nmirror\nsupport-bundle\nxpls\n",
       ""},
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

// The program's help lists the command groups in their declared order.
TEST(QoCommandTest, HelpListsGroupsInOrder) {
  Outcome o = Exec(QoArgs({"--help"}));
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> titles;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ' && line.back() != '.' && !line.starts_with("Usage:")) titles.push_back(line);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Flags:", "Manage Morvane Resources", "Develop with Crossplane",
                                              "Self-Hosted Spaces", "Configure qo", "Utilities", "Troubleshoot"}))
      << o.out;
}

bool InCI() { return std::getenv("CI") && std::string(std::getenv("CI")) == "true"; }

// The registration printed for bash, loaded in a real bash and called as
// bash calls it on Tab: the candidates are cut to bash's own word (after
// "=") and quoted for the shell.
TEST(QoCompletionTest, RegistersInRealBash) {
  if (access("/bin/bash", X_OK) != 0) {
    if (InCI()) FAIL() << "bash is required";
    GTEST_SKIP() << "bash not found";
  }
  qo::peer::TempDir work("qo-compl-bash");
  work.Put("my file.yaml", "x");
  work.Put("models/a.yaml", "x");
  // COMP_WORDS as bash splits them: "=" is a word of its own.
  std::string script =
      "set -e\n"
      "cd \"$WORK\"\n"
      "source <(\"$QO\" completion)\n"
      "complete -p qo\n"
      "ask() { local line=$1 cur; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=$line; "
      "COMP_POINT=${#line}; cur=${COMP_WORDS[COMP_CWORD]}; cur=${cur#[\\\"\\']}; "
      "_qo_complete qo \"$cur\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
      "echo \"-- $line\"; printf '%s\\n' \"${COMPREPLY[@]}\"; }\n"
      "ask 'qo li' qo li\n"
      "ask 'qo --format ' qo --format ''\n"
      "ask 'qo --format=j' qo --format = j\n"
      "ask 'qo --format=' qo --format = ''\n"
      "ask 'qo license --q' qo license --q\n"
      "ask 'qo project upgrade -f my' qo project upgrade -f my\n"
      "ask \"qo project upgrade -f 'my\" qo project upgrade -f \"'my\"\n"
      "ask 'qo project upgrade -f \"my' qo project upgrade -f '\"my'\n"
      "ask 'qo project upgrade --project-file=mo' qo project upgrade --project-file = mo\n"
      "ask 'qo config set ' qo config set ''\n";
  Outcome o = Exec({"/bin/bash", "--norc", "--noprofile", "-c", script},
                   {{"QO", Qo()}, {"SHELL", "/bin/bash"}, {"WORK", work.str()}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "complete -F _qo_complete qo\n"
            "-- qo li\nlicense\n"
            "-- qo --format \ndefault\njson\nyaml\n"
            "-- qo --format=j\njson\n"
            "-- qo --format=\ndefault\njson\nyaml\n"
            "-- qo license --q\n--quiet\n"
            "-- qo project upgrade -f my\nmy\\ file.yaml\n"
            "-- qo project upgrade -f 'my\n'my file.yaml'\n"
            "-- qo project upgrade -f \"my\n\"my file.yaml\"\n"
            "-- qo project upgrade --project-file=mo\nmodels/\n"
            "-- qo config set \ntelemetry.disabled\n");
}

// An interactive shell in a tmux server of its own (a private socket in a
// private folder), started in a folder holding a few project files.
// Destruction stops the server, waits for it and the shell to be gone, and
// removes the folder: nothing is left running or in the temporary folder.
class TmuxShell {
 public:
  TmuxShell(const std::string& shell_path, const std::string& start) : dir_("qo-compl-tmux") {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(Qo(), dir_ / "bin" / "qo");
    dir_.Put("work/morvane.yaml", "x");
    dir_.Put("work/my file.yaml", "x");
    dir_.Put("work/other file.txt", "x");
    dir_.Put("work/third file.txt", "x");
    dir_.Put("work/models/a.yaml", "x");
    sock_ = dir_.Path("tmux.sock");
    std::string cmd = "env -i HOME=" + dir_.str() + " PATH=" + dir_.Path("bin") + ":/usr/bin:/bin SHELL=" + shell_path +
                      " TERM=xterm HISTFILE=/dev/null XDG_RUNTIME_DIR=" + dir_.str() + " PS1='$ ' " + start;
    started_ = Tmux({"new-session", "-d", "-s", "t", "-x", "150", "-y", "40", "-c", dir_.Path("work"), cmd}).status == 0;
    if (!started_) return;
    server_pid_ = std::atoi(Tmux({"display-message", "-p", "-t", "t", "#{pid}"}).out.c_str());
    shell_pid_ = std::atoi(Tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out.c_str());
  }
  ~TmuxShell() {
    if (!started_) return;
    Tmux({"kill-server"});
    for (int pid : {server_pid_, shell_pid_}) {
      for (int i = 0; i < 1000 && pid > 0 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(pid > 0 && Alive(pid)) << "process " << pid << " is still running";
    }
  }
  bool started() const { return started_; }

  // Types `text` literally, or presses a key by its tmux name ("Tab").
  void Type(const std::string& text) {
    if (!text.empty()) Tmux({"send-keys", "-t", "t", "-l", text});
  }
  void Press(const std::string& key) { Tmux({"send-keys", "-t", "t", key}); }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-J", "-t", "t"}).out; }
  // Types `text` and presses Tab; empty once the screen shows `want`.
  std::string TypeThenTab(const std::string& text, const std::string& want) {
    Type(text);
    Press("Tab");
    return WaitFor(want);
  }
  // Empty once the screen shows `text`; else the screen as last seen.
  std::string WaitFor(const std::string& text) {
    for (int i = 0; i < 800; ++i) {
      std::string screen = Screen();
      if (screen.find(text) != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "screen:\n" + Screen();
  }

 private:
  Outcome Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock_, "-f", "/dev/null"});
    return Exec(args, {{"TMUX", ""}});
  }
  // Running (a zombie waiting for its parent counts as gone).
  static bool Alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }

  qo::peer::TempDir dir_;
  std::string sock_;
  bool started_ = false;
  int server_pid_ = 0, shell_pid_ = 0;
};

// Each supported shell, interactive in a terminal: the printed registration
// is loaded and Tab completes "--flag=value" words, commands, file names
// (quoted, folders without a space so that their entries can follow) and
// configuration keys; the completed line runs.
TEST(QoCompletionTest, TabCompletesInEachShell) {
  struct Shell {
    std::string name;
    std::string path;
    std::string start;               // shell command line
    std::vector<std::string> setup;  // lines typed first
  };
  std::vector<Shell> shells = {
      {"bash", "/bin/bash", "bash --norc --noprofile", {"source <(qo completion)"}},
      // compinit is what a user's .zshrc normally runs; the registration
      // loads it when it has not run.
      {"zsh", "/usr/bin/zsh", "zsh -f", {"source <(qo completion)"}},
      {"fish", "/usr/bin/fish", "fish --no-config --private",
       {"function fish_prompt; echo '$ '; end", "qo completion | source"}},
  };
  if (access("/usr/bin/tmux", X_OK) != 0) {
    if (InCI()) FAIL() << "tmux is required";
    GTEST_SKIP() << "tmux not found";
  }
  for (const auto& sh : shells) {
    SCOPED_TRACE(sh.name);
    if (access(sh.path.c_str(), X_OK) != 0) {
      if (InCI()) ADD_FAILURE() << sh.path << " is required";
      continue;
    }
    TmuxShell t(sh.path, sh.start);
    ASSERT_TRUE(t.started());
    for (const auto& line : sh.setup) t.Type(line), t.Press("Enter");
    // The output differs from the typed line, so seeing it means the shell
    // has run everything before.
    t.Type("echo ready-\"x\"y");
    t.Press("Enter");
    ASSERT_EQ(t.WaitFor("\nready-xy\n"), "");
    struct Step {
      std::string type;  // typed, then Tab
      std::string want;  // the screen shows it
    };
    std::vector<Step> steps = {
        {"qo --format=j", "$ qo --format=json "},
        {"li", "$ qo --format=json license "},
    };
    for (const auto& step : steps) EXPECT_EQ(t.TypeThenTab(step.type, step.want), "") << step.type;
    EXPECT_EQ(t.Screen().find("--format=--format"), std::string::npos) << t.Screen();
    t.Press("Enter");
    EXPECT_EQ(t.WaitFor("qo is licensed under the Apache License 2.0"), "");

    // Lines that are completed and then erased (Ctrl-U, an ordinary key
    // that every shell reads in turn). Each completed text is new on the
    // screen.
    std::vector<Step> dropped = {
        {"qo project upgrade -f mor", "$ qo project upgrade -f morvane.yaml "},
        {"qo project upgrade -f my", "$ qo project upgrade -f my\\ file.yaml "},
        {"qo project upgrade -f other\\ f", "$ qo project upgrade -f other\\ file.txt "},
        {"qo project upgrade -f 'thi", "$ qo project upgrade -f 'third file.txt' "},
        {"qo project upgrade --project-file=mod", "$ qo project upgrade --project-file=models/"},
        {"qo config set tel", "$ qo config set telemetry.disabled "},
    };
    for (const auto& step : dropped) {
      EXPECT_EQ(t.TypeThenTab(step.type, step.want), "") << step.type;
      t.Press("C-u");
    }
    // A folder takes no space, so its entries complete next.
    EXPECT_EQ(t.TypeThenTab("qo project upgrade -f mod", "-f models/"), "");
    EXPECT_EQ(t.TypeThenTab("", "$ qo project upgrade -f models/a.yaml "), "");
  }
}

}  // namespace
