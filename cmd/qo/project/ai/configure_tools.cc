#include <vector>

#include "cmd/qo/project/ai/ai.h"
#include "internal/project/ai/ai.h"
#include "internal/project/load.h"

namespace qo::cmd::project::ai {

namespace tools = ::qo::internal_project::ai;

namespace {

constexpr std::string_view kToolingGroup = "tooling";

}  // namespace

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
}

Status ConfigureToolsCmd::AfterApply(qo::cli::Context& pctx) {
  if (!UseGemini && !UseClaude && !UseCursor && !UseCopilot) return Fail(std::string(tools::kNoToolsError));
  auto loaded = internal_project::LoadProject(ProjectFile, pctx.Stderr());
  if (!loaded) return Fail(loaded.error());
  proj_dir = loaded->dir;
  proj_fs = loaded->proj_fs;
  project_name = loaded->project.metadata.name;
  return Ok();
}

Status ConfigureToolsCmd::Run(qoterm::Printer& printer) const {
  std::vector<tools::Tool> chosen;
  if (UseGemini) chosen.push_back(tools::Tool::kGemini);
  if (UseClaude) chosen.push_back(tools::Tool::kClaude);
  if (UseCursor) chosen.push_back(tools::Tool::kCursor);
  if (UseCopilot) chosen.push_back(tools::Tool::kCopilot);
  QO_TRY(printer.WrapWithSuccessSpinner("Generating AI Tool Configurations",
                                        [&]() -> Status { return tools::ConfigureTools(*proj_fs, project_name, chosen); }));
  printer.Println();
  printer.Printfln("Successfully created tooling configurations and saved to %s", proj_dir);
  printer.Println();
  return Ok();
}

std::string ConfigureToolsCmd::Help() const {
  return "The `configure-tools` command generates configuration that makes commonly used AI development tools more\n"
         "effective in a Morvane project: an instruction file describing the project's layout and how to work in\n"
         "it, and the registration of the Morvane Marketplace MCP server.\n"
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
