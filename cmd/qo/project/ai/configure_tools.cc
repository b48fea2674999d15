/*
 * Writes configuration files for the chosen AI assistants into a project's folder. The parser
 * fills the flags, AfterApply checks that an assistant was chosen and loads the project, and Run
 * then does the work from the folder, file system and name that AfterApply stored. Run must
 * therefore come after a successful AfterApply. It renders all files in memory, looks for ones
 * that already exist, asks once if needed, and only then writes.
 */
#include <string>
#include <vector>

#include "cmd/qo/project/ai/ai.h"
#include "internal/config/config.h"
#include "internal/project/ai/ai.h"
#include "internal/project/load.h"
#include "internal/qoterm/forms.h"

namespace qo::cmd::project::ai {

namespace tools = ::qo::internal_project::ai;

namespace {

// Joins the assistant flags to the help heading declared for them; a flag given another name would
// leave this group.
constexpr std::string_view kToolingGroup = "tooling";

}  // namespace

// The default for the project file is also the member's initial value in the header, so the two
// should change together.
void ConfigureToolsCmd::Describe(qo::cli::Schema<ConfigureToolsCmd>& s) {
  s.DeclareGroup(std::string(kToolingGroup), "Tooling Provider Flags:");
  s.Flag(&ConfigureToolsCmd::ProjectFile, "project-file")
      .Short('f')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to project definition file.");
  s.Flag(&ConfigureToolsCmd::UseGemini, "gemini-cli")
      .Group(std::string(kToolingGroup))
      .Help("Generate gemini CLI configurations.");
  s.Flag(&ConfigureToolsCmd::UseClaude, "claude-code")
      .Group(std::string(kToolingGroup))
      .Help("Generate claude code CLI configurations.");
  s.Flag(&ConfigureToolsCmd::UseCursor, "cursor")
      .Group(std::string(kToolingGroup))
      .Help("Generate cursor configurations.");
  s.Flag(&ConfigureToolsCmd::UseCopilot, "copilot")
      .Group(std::string(kToolingGroup))
      .Help("Generate GitHub Copilot configurations.");
  s.Flag(&ConfigureToolsCmd::Yes, "yes").Help("Replace files that already exist without asking.");
}

// The flags are checked before the project is loaded, so a run without an assistant gets that
// message even outside a project. The members are set only once loading has succeeded.
Status ConfigureToolsCmd::AfterApply(qo::cli::Context& pctx) {
  if (!UseGemini && !UseClaude && !UseCursor && !UseCopilot) return Fail(std::string(tools::kNoToolsError));
  auto loaded = internal_project::LoadProject(ProjectFile, pctx.Stderr());
  if (!loaded) return Fail(loaded.error());
  project_dir_ = loaded->dir;
  project_fs_ = loaded->proj_fs;
  project_name_ = loaded->project.metadata.name;
  return Ok();
}

Status ConfigureToolsCmd::Run(qoterm::Printer& printer) const {
  // Not empty here, because AfterApply has refused a run without flags; `chosen.front()` below
  // depends on that. The order is fixed by these lines, not by the command line: `--cursor
  // --claude-code` still gives Claude first.
  std::vector<tools::Tool> chosen;
  if (UseGemini) chosen.push_back(tools::Tool::kGemini);
  if (UseClaude) chosen.push_back(tools::Tool::kClaude);
  if (UseCursor) chosen.push_back(tools::Tool::kCursor);
  if (UseCopilot) chosen.push_back(tools::Tool::kCopilot);
  // Every file is rendered before anything is written, so a template
  // failure leaves the project as it was.
  auto config_dir = config::GetQoConfigDir();
  // The folder's path goes into the generated files, so nothing can be rendered without it. The
  // error names just the first chosen tool, although the failure concerns them all.
  if (!config_dir) {
    return Fail(Wrapf(Wrap(config_dir.error(), "failed to retrieve qo config"), "failed to handle {} templates",
                      tools::Name(chosen.front())));
  }
  tools::Files files =
      QO_TRY(tools::Generate(chosen, {.ProjectName = project_name_, .QoConfigDir = *config_dir}));
  // A file the user may have edited (an instruction file most of all) is
  // replaced only when they say so.
  std::vector<std::string> existing;
  // Gathers every clash before asking, so the user answers one question for the whole run. A
  // failed check ends the run while the project is still untouched.
  for (const auto& [path, text] : files) {
    auto there = fs::Exists(*project_fs_, path);
    if (!there) return Fail(Wrap(there.error(), "failed to check if file exists"));
    if (*there) existing.push_back(path);
  }
  if (!existing.empty() && !Yes) {
    std::string list;
    // Puts the comma before each path but the first, so `a` and `b` become `a, b`. The wording
    // below then follows the count: "The file a already exists ... it?" or "The files a, b already
    // exist ... them?".
    for (const auto& path : existing) list += (list.empty() ? "" : ", ") + path;
    auto yes = qoterm::Confirm((existing.size() == 1 ? "The file " + list + " already exists"
                                                     : "The files " + list + " already exist") +
                                   " in " + project_dir_ + ". Do you want to overwrite " +
                                   (existing.size() == 1 ? "it?" : "them?"),
                               false);
    // A prompt that fails, as it does without a terminal, counts as a refusal. `yes` has to be
    // tested before it is dereferenced. Refusing drops the whole run, including files that did not
    // clash.
    if (!yes || !*yes) return Fail("operation cancelled by user");
  }
  // QO_TRY returns on a failed write, so the success message below is printed only when writing
  // has succeeded.
  QO_TRY(printer.WrapWithSuccessSpinner("Generating AI Tool Configurations",
                                        [&]() -> Status { return tools::Write(*project_fs_, files); }));
  printer.Println();
  printer.Printfln("Successfully created tooling configurations and saved to %s", project_dir_);
  printer.Println();
  return Ok();
}

// The tests search this text for whole phrases, such as "configuration folder mounted into it,
// read-only", so a line break placed inside one of them would make the help test fail.
std::string ConfigureToolsCmd::Help() const {
  return "The `configure-tools` command generates configuration that makes commonly used AI development tools more\n"
         "effective in a Morvane project: an instruction file describing the project's layout and how to work in\n"
         "it, and the registration of the Morvane Marketplace MCP server. The assistant starts that server as a\n"
         "Docker container with qo's configuration folder mounted into it, read-only. Files that already\n"
         "exist are replaced only after you agree (or with --yes).\n"
         "\n"
         "#### Supported Tools\n"
         "\n"
         "- Claude Code\n"
         "- Cursor\n"
         "- Gemini CLI\n"
         "- GitHub Copilot\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Configure Gemini CLI (creates GEMINI.md and .gemini/settings.json):\n"
         "qo project ai configure-tools --gemini-cli\n"
         "\n"
         "# Configure Claude Code (creates CLAUDE.md, .claude/settings.json and .mcp.json):\n"
         "qo project ai configure-tools --claude-code\n"
         "\n"
         "# Configure Cursor (creates .cursor):\n"
         "qo project ai configure-tools --cursor\n"
         "\n"
         "# Configure all three at once:\n"
         "qo project ai configure-tools --gemini-cli --claude-code --cursor\n"
         "```\n";
}

}  // namespace qo::cmd::project::ai
