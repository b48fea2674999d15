// `qo project ai configure-tools` through the built program: which files
// each assistant gets, what they hold, and what is refused.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/cmdtest/cmdtest.h"

namespace qo::cmd::project::ai {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The first "demo" in this text is the project's name. A later test replaces just that one to get
// a second project, so the word must not appear earlier.
constexpr std::string_view kProject = R"(apiVersion: meta.dev.morvane.io/v2alpha1
kind: Project
metadata:
  name: demo
spec:
  repository: xpkg.example.com/demo/demo
)";
// Written out here rather than taken from the program, so a change of image or tag in the
// generated files fails the tests until it is made here too.
constexpr std::string_view kImage = "xpkg.morvane.io/morvane/marketplace-mcp-server:v0.1.0";

// Every file below `dir`, relative to it, sorted.
std::vector<std::string> FilesBelow(const std::filesystem::path& dir) {
  // Only regular files are listed, so an empty folder left behind would not show. The iterator
  // throws when `dir` does not exist, so callers need the folder in place.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  // Directory iteration has no set order. Sorting by bytes puts dot files first and capitals
  // before small letters: `.mcp.json`, `CLAUDE.md`, `morvane.yaml`.
  std::sort(out.begin(), out.end());
  return out;
}

// Missing or invalid text is recorded as a failure and gives an empty Value, so the caller goes on
// to its own comparison instead of reading through an empty optional.
json::Value Parsed(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  if (!text) return json::Value();
  auto v = json::Parse(*text);
  EXPECT_TRUE(v.has_value()) << *text;
  return v ? *v : json::Value();
}

// The registration of the marketplace server as the assistants read it;
// the keys in the order the files give them.
json::Value Server(const std::string& config_dir, bool copilot) {
  // The volume argument joins the folder, the mount point and the read-only mark: for `/h/.qo` it
  // is `/h/.qo/:/mcp/.qo:ro`.
  json::Value args = json::Value::array({"run", "--rm", "-i", "-v", config_dir + "/:/mcp/.qo:ro", kImage});
  json::Value server = json::Value::object();
  // The order of these assignments matters, since callers compare dumped text: Copilot's entry has
  // `type` before `command` and `tools` after `args`, and the others have neither key.
  if (copilot) server["type"] = "local";
  server["command"] = "docker";
  server["args"] = args;
  if (copilot) server["tools"] = json::Value::array({"*"});
  return json::Value{{"mcpServers", {{"morvane-marketplace", server}}}};
}

// The expected lists are exact, so a file too many fails just as a missing one does. The last case
// shows that two assistants together give the sum of their files.
TEST(ConfigureToolsTest, EachAssistantsFiles) {
  struct Case {
    std::string label;
    std::vector<std::string> flags;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"gemini", {"--gemini-cli"}, {".gemini/settings.json", "GEMINI.md"}},
      {"claude", {"--claude-code"}, {".claude/settings.json", ".mcp.json", "CLAUDE.md"}},
      {"cursor", {"--cursor"}, {".cursor/mcp.json", ".cursor/rules/project.mdc"}},
      {"copilot", {"--copilot"}, {".github/copilot-instructions.md", ".github/copilot-mcp.json"}},
      {"claude and cursor", {"--claude-code", "--cursor"},
       {".claude/settings.json", ".cursor/mcp.json", ".cursor/rules/project.mdc", ".mcp.json", "CLAUDE.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new sandbox for each case, so that files from one assistant cannot appear in the list of
    // the next.
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", kProject);
    std::vector<std::string> args = {"project", "ai", "configure-tools"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = s.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    // The line breaks around the message come from the empty lines that Run prints before and
    // after it.
    EXPECT_THAT(r.stdout_text, HasSubstr("\nSuccessfully created tooling configurations and saved to " +
                                         s.WorkDir().string() + "\n\n"));
    std::vector<std::string> want = c.files;
    // The project file lies in the same folder and is listed with the rest. Sorting again keeps
    // the list in the order FilesBelow returns.
    want.push_back("morvane.yaml");
    std::sort(want.begin(), want.end());
    EXPECT_THAT(FilesBelow(s.WorkDir()), ElementsAreArray(want));
  }
}

// All four assistants run at once in one project, which also shows that none of them overwrites
// another's file.
TEST(ConfigureToolsTest, WhatTheFilesHold) {
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kProject);
  auto r = s.Run({"project", "ai", "configure-tools", "--gemini-cli", "--claude-code", "--cursor", "--copilot"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The program derives its configuration folder from the home folder, and this path must appear
  // in each server registration.
  const std::string config_dir = (s.Home() / ".qo").string();

  // One instruction text for three assistants, titled with the project's
  // name; Copilot's has its own sections.
  auto instructions = s.ReadFile("work/CLAUDE.md");
  ASSERT_TRUE(instructions.has_value());
  EXPECT_THAT(*instructions, StartsWith("# Project: demo\n"));
  for (const char* section : {"## General Instructions", "## Project Structure", "## Authoring APIs",
                              "## Debugging A Control Plane", "`spec.resourceRefs[]`", "`morvane-marketplace`"}) {
    EXPECT_THAT(*instructions, HasSubstr(section));
  }
  // These compare optionals, so a file that was not written differs from the instructions and
  // fails here without a separate check.
  EXPECT_EQ(s.ReadFile("work/GEMINI.md"), instructions);
  EXPECT_EQ(s.ReadFile("work/.cursor/rules/project.mdc"), instructions);
  auto copilot = s.ReadFile("work/.github/copilot-instructions.md");
  ASSERT_TRUE(copilot.has_value());
  EXPECT_THAT(*copilot, StartsWith("# Project: demo\n"));
  for (const char* section : {"## Project Overview", "## Folder Structure", "`/.qo`", "## Debugging Guidelines",
                              "## API Development"}) {
    EXPECT_THAT(*copilot, HasSubstr(section));
  }

  // The registrations, key order included.
  json::Value plain = Server(config_dir, false);
  // Parsing and dumping both sides removes differences in spacing but keeps the order of keys, so
  // the layout of the files may change while their key order may not.
  EXPECT_EQ(Parsed(s.ReadFile("work/.mcp.json")).dump(), plain.dump());
  EXPECT_EQ(Parsed(s.ReadFile("work/.cursor/mcp.json")).dump(), plain.dump());
  EXPECT_EQ(Parsed(s.ReadFile("work/.github/copilot-mcp.json")).dump(), Server(config_dir, true).dump());
  json::Value gemini = Parsed(s.ReadFile("work/.gemini/settings.json"));
  // Gemini has one settings file for both purposes: it names the instruction file and holds the
  // same server entry that the others keep in a file of their own.
  EXPECT_EQ(gemini.dump(), json::Value({{"contextFileName", "GEMINI.md"}, {"mcpServers", plain["mcpServers"]}}).dump());
  // Claude's settings only enable the server by name; its definition is in `.mcp.json`. The two
  // names have to match.
  EXPECT_EQ(Parsed(s.ReadFile("work/.claude/settings.json")).dump(),
            json::Value({{"enabledMcpjsonServers", {"morvane-marketplace"}}}).dump());
}

// One sandbox is used throughout, and the order matters: the refusals need the user's own
// CLAUDE.md, the agreed run replaces it, and the later runs need the files which that run wrote.
TEST(ConfigureToolsTest, ExistingFilesAndOtherFolders) {
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kProject);
  s.WriteFile("work/CLAUDE.md", "my own notes\n");
  // Lies in a folder the command writes to but is not one of its files, so it must survive every
  // run.
  s.WriteFile("work/.claude/commands/review.md", "kept\n");
  const std::vector<std::string> args = {"project", "ai", "configure-tools", "--claude-code", "--cursor"};
  // Repeats Run's wording for a single file. The search needs it unbroken in the output, and with
  // the sandbox path it is long, so the terminal runs use 400 columns.
  const std::string question = "The file CLAUDE.md already exists in " + s.WorkDir().string() +
                               ". Do you want to overwrite it?";
  // An edited instruction file is replaced only when the user agrees:
  // without a terminal there is no answer, and "n" declines; either way
  // nothing at all is written.
  struct Refusal {
    std::string label;
    cmdtest::RunOptions options;
  };
  const std::vector<Refusal> refusals = {
      {"no terminal", {.args = args}},
      {"declined", {.args = args, .dialogue = {{"Do you want to overwrite it?", "n"}}, .tty = true, .columns = 400}},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.label);
    auto r = s.Run(c.options);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // Both streams are searched together, so one check serves the runs with and without a
    // terminal.
    EXPECT_THAT(r.stderr_text + r.stdout_text, HasSubstr("qo: error: operation cancelled by user"));
    if (c.options.tty) {
      EXPECT_THAT(r.stdout_text, HasSubstr(question));
    }
    EXPECT_EQ(s.ReadFile("work/CLAUDE.md"), "my own notes\n");
    // The Cursor files clash with nothing, yet they must be missing as well: a refusal stops the
    // whole run, not just the file in question.
    EXPECT_THAT(FilesBelow(s.WorkDir()),
                ElementsAreArray(std::vector<std::string>{".claude/commands/review.md", "CLAUDE.md", "morvane.yaml"}));
  }
  // The same arguments with the answer "y" go through, and CLAUDE.md is replaced as a whole, with
  // no trace of the notes at its start.
  auto first = s.Run({.args = args, .dialogue = {{"Do you want to overwrite it?", "y"}}, .tty = true, .columns = 400});
  ASSERT_EQ(first.exit_code, 0) << first.Describe();
  auto written = s.ReadFile("work/CLAUDE.md");
  ASSERT_TRUE(written.has_value());
  EXPECT_THAT(*written, StartsWith("# Project: demo\n"));
  EXPECT_EQ(s.ReadFile("work/.claude/commands/review.md"), "kept\n");
  // Asked once for every file that is there.
  auto several = s.Run(args);
  // All the generated files exist by now, and with no terminal to answer on, the run is refused
  // again.
  EXPECT_EQ(several.exit_code, 1) << several.Describe();
  EXPECT_THAT(several.stderr_text, HasSubstr("operation cancelled by user"));
  // Maps each path to its content, the project file and the user's own command file included.
  // Comparing two such maps shows added, lost and changed files at once.
  std::map<std::string, std::optional<std::string>> before;
  for (const std::string& f : FilesBelow(s.WorkDir())) before[f] = s.ReadFile("work/" + f);
  // Again with --yes: no question, the same files with the same bytes.
  std::vector<std::string> with_yes = args;
  with_yes.push_back("--yes");
  auto second = s.Run(with_yes);
  ASSERT_EQ(second.exit_code, 0) << second.Describe();
  std::map<std::string, std::optional<std::string>> after;
  for (const std::string& f : FilesBelow(s.WorkDir())) after[f] = s.ReadFile("work/" + f);
  EXPECT_EQ(after, before);

  // A project file elsewhere: the files go beside it, with its name.
  s.WriteFile("other/morvane.yaml", std::string(kProject).replace(kProject.find("demo"), 4, "elsewhere"));
  // The path is relative to the working folder, `work`, which has a project file of its own. The
  // one named by -f must win, and nothing for Gemini may appear in `work`.
  auto r = s.Run({"project", "ai", "configure-tools", "--gemini-cli", "-f", "../other/morvane.yaml"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(s.ReadFile("other/GEMINI.md"), ::testing::Optional(StartsWith("# Project: elsewhere\n")));
  EXPECT_FALSE(s.ReadFile("work/GEMINI.md").has_value());
}

// A home folder whose name JSON must escape still gives valid JSON that
// holds the folder as it is.
TEST(ConfigureToolsTest, ConfigFolderNameIsEscapedInJson) {
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kProject);
  // A quote, a backslash and spaces in the name. Pasted into JSON unescaped, the quote would end
  // the string early and the backslash would start an escape.
  const std::string home = (s.Root() / "a \"quoted\\ home").string();
  std::filesystem::create_directories(home);
  auto r = s.Run({.args = {"project", "ai", "configure-tools", "--claude-code"}, .env = {{"HOME", home}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Parsing undoes the escaping, so the result must match the plain folder name exactly. This
  // catches both missing and doubled escapes.
  EXPECT_EQ(Parsed(s.ReadFile("work/.mcp.json")).dump(), Server(home + "/.qo", false).dump());
}

// Each case must fail with exit code 1 and leave the folder as it was.
TEST(ConfigureToolsTest, Refusals) {
  struct Case {
    std::string label;
    std::string project;  // morvane.yaml's text; empty: none
    std::vector<std::string> args;
    std::string stderr_has;
  };
  // The first case has a valid project, so only the missing flags can be the cause. The last has
  // metadata without a name, and only the error prefix is checked there, which leaves the wording
  // open.
  const std::vector<Case> cases = {
      {"no assistant", std::string(kProject), {}, "qo: error: no tools specified; must specify at least one tool to "
                                                  "configure\n"},
      {"no project file", "", {"--cursor"}, "this is not a project directory"},
      {"an invalid project file", "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata: {}\n",
       {"--cursor"}, "qo: error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cmdtest::Sandbox s;
    // Needed for the case without a project file, where no WriteFile creates the folder and
    // FilesBelow would throw.
    std::filesystem::create_directories(s.WorkDir());
    if (!c.project.empty()) s.WriteFile("work/morvane.yaml", c.project);
    std::vector<std::string> args = {"project", "ai", "configure-tools"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_THAT(r.stderr_text, HasSubstr(c.stderr_has));
    // Nothing but the project file.
    EXPECT_THAT(FilesBelow(s.WorkDir()),
                ElementsAreArray(c.project.empty() ? std::vector<std::string>{} : std::vector<std::string>{"morvane.yaml"}));
  }
}

// Checks the help at three levels: the command's summary under `ai`, its own flags and long text,
// and the entry for `ai` under `project`.
TEST(ConfigureToolsTest, Help) {
  cmdtest::Sandbox s;
  auto group = s.Run({"project", "ai", "--help"});
  EXPECT_THAT(group.stdout_text, HasSubstr("configure-tools"));
  EXPECT_THAT(group.stdout_text, HasSubstr("Generate AI tooling configurations for the project."));
  auto r = s.Run({"project", "ai", "configure-tools", "--help"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // These cover the flag group's heading, the flags with their short form, and phrases from the
  // long help text, so a rewording there has to be repeated here.
  for (const char* text : {"Tooling Provider Flags:", "--gemini-cli", "Generate gemini CLI configurations.",
                           "--claude-code", "--cursor", "--copilot", "--yes", "-f, --project-file", "Supported Tools",
                           "configuration folder mounted into it, read-only"}) {
    EXPECT_THAT(r.stdout_text, HasSubstr(text));
  }
  EXPECT_THAT(s.Run({"project", "--help"}).stdout_text, HasSubstr("Generate AI tooling for a project."));
}

}  // namespace
}  // namespace qo::cmd::project::ai
