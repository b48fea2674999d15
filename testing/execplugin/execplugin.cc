/*
 * Plays the plugin with a shell script that trades small files with the test in one temporary
 * folder: the test writes `reply` and `exit`, the script writes `count`, `info` and `args`. The
 * script finds them through environment variables, which both forms of the configuration set, so
 * either form drives the same state. The files are read afresh on each run, so a test can change
 * the answer between runs.
 */
#include "testing/execplugin/execplugin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/json/parse.h"

namespace qo::execplugin {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, which Runs() takes for no run yet.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

}  // namespace

Plugin::Plugin() {
  // mkdtemp writes the final name into this array, so it must be writable.
  char tmpl[] = "/tmp/qo-exec-XXXXXX";
  dir_ = mkdtemp(tmpl);
  script_ = dir_ / "plugin.sh";
  // The count is raised before the reply is printed, so a run that exits with an error counts too.
  // Without an `exit` file the status is 0.
  WriteFile(script_,
            "#!/bin/sh\n"
            "n=$(cat \"$COUNT_FILE\" 2>/dev/null || echo 0)\n"
            "echo $((n + 1)) > \"$COUNT_FILE\"\n"
            "printf '%s' \"$KUBERNETES_EXEC_INFO\" > \"$INFO_FILE\"\n"
            "echo \"$@\" > \"$ARGS_FILE\"\n"
            "cat \"$REPLY_FILE\"\n"
            "exit $(cat \"$EXIT_FILE\" 2>/dev/null || echo 0)\n");
  ::chmod(script_.c_str(), 0755);
}

Plugin::~Plugin() {
  // With an error code remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

kubeconfig::ExecConfig Plugin::Config(const std::string& api_version) const {
  kubeconfig::ExecConfig c;
  c.command = script_.string();
  c.args = std::vector<std::string>{"get-token", "--fast"};
  c.api_version = api_version;
  c.interactive_mode = "Never";
  // These names must match the script's variables and the list in UserYAML().
  c.env = std::vector<kubeconfig::ExecEnvVar>{{"COUNT_FILE", (dir_ / "count").string(), {}},
                                               {"INFO_FILE", (dir_ / "info").string(), {}},
                                               {"ARGS_FILE", (dir_ / "args").string(), {}},
                                               {"REPLY_FILE", (dir_ / "reply").string(), {}},
                                               {"EXIT_FILE", (dir_ / "exit").string(), {}}};
  return c;
}

std::string Plugin::UserYAML(const std::string& api_version, int indent) const {
  std::string pad(static_cast<size_t>(indent), ' ');
  std::string out = fmt::format("{0}exec:\n{0}  apiVersion: {1}\n{0}  command: {2}\n{0}  args: [get-token, --fast]\n"
                                "{0}  interactiveMode: Never\n{0}  env:\n",
                                pad, api_version, script_.string());
  // With an indent of 4, `- name` starts after 6 spaces and `value` after 8.
  for (const auto& [name, file] : {std::pair{"COUNT_FILE", "count"}, std::pair{"INFO_FILE", "info"},
                                   std::pair{"ARGS_FILE", "args"}, std::pair{"REPLY_FILE", "reply"},
                                   std::pair{"EXIT_FILE", "exit"}}) {
    out += fmt::format("{0}  - name: {1}\n{0}    value: {2}\n", pad, name, (dir_ / file).string());
  }
  return out;
}

void Plugin::Reply(const std::string& text) const { WriteFile(dir_ / "reply", text); }

void Plugin::ReplyToken(const std::string& api_version, const std::string& token, const std::string& expiry) const {
  std::string status = fmt::format(R"("token":"{}")", token);
  if (!expiry.empty()) status += fmt::format(R"(,"expirationTimestamp":"{}")", expiry);
  // Doubled braces print as single ones, so token "t1" ends the text with
  // "status":{"token":"t1"}}. Nothing is escaped.
  Reply(fmt::format(R"({{"kind":"ExecCredential","apiVersion":"{}","status":{{{}}}}})", api_version, status));
}

void Plugin::ExitWith(int code) const { WriteFile(dir_ / "exit", std::to_string(code)); }

int Plugin::Runs() const {
  std::string n = ReadFile(dir_ / "count");
  // stoi stops at the newline echo adds: "2\n" gives 2.
  return n.empty() ? 0 : std::stoi(n);
}

json::Value Plugin::Info() const { return json::Parse(ReadFile(dir_ / "info")).value(); }

// Arguments are joined by spaces and end in a newline: "get-token --fast\n".
std::string Plugin::Args() const { return ReadFile(dir_ / "args"); }

}  // namespace qo::execplugin
