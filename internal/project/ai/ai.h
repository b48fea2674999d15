// Configuration files for AI coding assistants in a project folder: an
// instruction file describing the project's layout and working rules, and
// the registration of the maker's marketplace MCP server, which the
// assistant starts as a Docker container with the program's configuration
// folder mounted read-only.
//
//   auto files = QO_TRY(ai::Generate({ai::Tool::kClaude}, {.ProjectName = "demo", .QoConfigDir = dir}));
//   QO_TRY(ai::Write(*project_fs, files));
//
// or, as `qo project init` does, in one call for a project file's folder:
//
//   QO_TRY(ai::ConfigureTools(project_fs, "demo", {ai::Tool::kGemini, ai::Tool::kCursor}));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::internal_project::ai {

// The assistants, in the order their files are generated and written.
enum class Tool { kGemini, kClaude, kCursor, kCopilot };

// The tool's flag name without dashes ("gemini-cli", "claude-code",
// "cursor", "copilot"), and the tool of such a name.
std::string_view FlagName(Tool tool);
std::optional<Tool> ParseTool(std::string_view flag_name);
// "gemini", "claude", "cursor", "copilot": the name in messages.
std::string_view Name(Tool tool);

// The marketplace MCP server's image.
inline constexpr std::string_view kMarketplaceMCPImage = "xpkg.morvane.io/morvane/marketplace-mcp-server:v0.1.0";

// What the templates are filled with.
struct TemplateData {
  std::string ProjectName;
  // The program's configuration folder (internal/config GetQoConfigDir).
  std::string QoConfigDir;
  std::string MarketPlaceMCP = std::string(kMarketplaceMCPImage);
};

// The files of one assistant, by their path relative to the project
// folder:
//   gemini:  GEMINI.md, .gemini/settings.json
//   claude:  CLAUDE.md, .claude/settings.json, .mcp.json
//   cursor:  .cursor/rules/project.mdc, .cursor/mcp.json
//   copilot: .github/copilot-instructions.md, .github/copilot-mcp.json
// In the JSON files the values are written as JSON string contents
// (escaped), so that any folder name keeps them valid. Error: "failed to
// parse templates for the AI configurations" or "error writing template to
// file %v" wrapped around the template library's.
using Files = std::map<std::string, std::string>;
Result<Files> GenerateTemplates(Tool tool, const TemplateData& data);

// The files of every tool of `tools` (duplicates count once), generated in
// tool order; a later tool's file of the same path wins. Errors: "failed to
// handle <name> templates" around GenerateTemplates'.
Result<Files> Generate(const std::vector<Tool>& tools, const TemplateData& data);

// Writes each file at its path in `project_fs`, parent folders made with
// 0755, each file replaced atomically with mode 0644; other files stay.
// Error: "failed to copy files to target directories" around the first
// failure (files written before it stay).
Status Write(fs::Fs& project_fs, const Files& files);

// Generate with the project name and the configuration folder, then Write.
// No tool: "no tools specified; must specify at least one tool to
// configure". The configuration folder's failure: "failed to retrieve qo
// config" around it, wrapped as Generate wraps.
Status ConfigureTools(fs::Fs& project_fs, std::string_view project_name, const std::vector<Tool>& tools);

inline constexpr std::string_view kNoToolsError = "no tools specified; must specify at least one tool to configure";

}  // namespace qo::internal_project::ai
