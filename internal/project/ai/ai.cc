/*
 * Renders the embedded templates of the chosen assistants into a map from path to text, then
 * writes that map into a project folder. ConfigureTools chains the two halves: Generate calls
 * GenerateTemplates for each chosen tool and merges the results, and Write stores them. Rendering
 * ends before the first write, so a template error leaves the folder as it was.
 */
#include "internal/project/ai/ai.h"

#include <algorithm>

#include <fmt/format.h>

#include "embed/internal_project_ai_templates.h"
#include "internal/config/config.h"
#include "lib/json/json.h"
#include "lib/template/template.h"
#include "lib/template/value.h"

namespace qo::internal_project::ai {

namespace {

// Both ParseTool and Generate walk this list, so a tool left out of it can be neither parsed nor
// generated.
constexpr Tool kAllTools[] = {Tool::kGemini, Tool::kClaude, Tool::kCursor, Tool::kCopilot};

// The contents of a JSON string holding `s`, without the quotes.
std::string JSONStringContents(std::string_view s) {
  // The dump adds quotes and escapes: C:\a becomes "C:\\a", and cutting the first and last
  // character leaves C:\\a.
  std::string quoted = json::Value(std::string(s)).dump();
  return quoted.substr(1, quoted.size() - 2);
}

lib_template::Value DataValue(const TemplateData& data, bool json_file) {
  auto text = [&](const std::string& s) { return json_file ? JSONStringContents(s) : s; };
  return lib_template::Value::FromJson(json::Value{
      {"ProjectName", text(data.ProjectName)},
      {"QoConfigDir", text(data.QoConfigDir)},
      {"MarketPlaceMCP", text(data.MarketPlaceMCP)},
  });
}

}  // namespace

std::string_view FlagName(Tool tool) {
  switch (tool) {
    case Tool::kGemini: return "gemini-cli";
    case Tool::kClaude: return "claude-code";
    case Tool::kCursor: return "cursor";
    case Tool::kCopilot: return "copilot";
  }
  return "";
}

std::string_view Name(Tool tool) {
  switch (tool) {
    case Tool::kGemini: return "gemini";
    case Tool::kClaude: return "claude";
    case Tool::kCursor: return "cursor";
    case Tool::kCopilot: return "copilot";
  }
  return "";
}

std::optional<Tool> ParseTool(std::string_view flag_name) {
  for (Tool t : kAllTools) {
    if (FlagName(t) == flag_name) return t;
  }
  return std::nullopt;
}

Result<Files> GenerateTemplates(Tool tool, const TemplateData& data) {
  // The trailing slash keeps one tool's folder from matching another whose name merely begins the
  // same way. Folders go by Name, not FlagName.
  const std::string root = fmt::format("{}/", Name(tool));
  // Parsed first, all of them, so that a broken set writes nothing.
  std::map<std::string, lib_template::Template> parsed;
  for (const embed::File& f : embed::internal_project_ai_templates().Files()) {
    if (!f.path.starts_with(root)) continue;
    std::string rel(f.path.substr(root.size()));
    std::string base = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    lib_template::Template t(base);
    if (auto st = t.Parse(f.data); !st) {
      return Fail(Wrap(st.error(), "failed to parse templates for the AI configurations"));
    }
    parsed.emplace(fs::Clean(rel), std::move(t));
  }
  Files out;
  for (const auto& [path, t] : parsed) {
    // The data is built per file because the same value is escaped for a .json path and left plain
    // for others.
    auto text = t.ExecuteToString(DataValue(data, path.ends_with(".json")));
    if (!text) return Fail(Wrapf(text.error(), "error writing template to file {}", path));
    out[path] = std::move(*text);
  }
  return out;
}

Result<Files> Generate(const std::vector<Tool>& tools, const TemplateData& data) {
  Files out;
  for (Tool t : kAllTools) {
    // Walking the fixed list instead of `tools` gives the order and drops duplicates.
    if (std::find(tools.begin(), tools.end(), t) == tools.end()) continue;
    auto files = GenerateTemplates(t, data);
    if (!files) return Fail(Wrapf(files.error(), "failed to handle {} templates", Name(t)));
    for (auto& [path, text] : *files) out[path] = std::move(text);
  }
  return out;
}

Status Write(fs::Fs& project_fs, const Files& files) {
  for (const auto& [path, text] : files) {
    Status st = project_fs.MkdirAll(fs::Dir(path), 0755);
    if (st) st = fs::WriteFileAtomic(project_fs, path, text, 0644);
    if (!st) return Fail(Wrap(st.error(), "failed to copy files to target directories"));
  }
  return Ok();
}

Status ConfigureTools(fs::Fs& project_fs, std::string_view project_name, const std::vector<Tool>& tools) {
  // Must come before min_element below, which has nothing to point at in an empty list.
  if (tools.empty()) return Fail(std::string(kNoToolsError));
  auto dir = config::GetQoConfigDir();
  if (!dir) {
    // The lowest enum value is the tool Generate would start with, so {kCursor, kClaude} names
    // "claude" whatever the order given.
    return Fail(Wrapf(Wrap(dir.error(), "failed to retrieve qo config"), "failed to handle {} templates",
                      Name(*std::min_element(tools.begin(), tools.end()))));
  }
  Files files = QO_TRY(Generate(tools, {.ProjectName = std::string(project_name), .QoConfigDir = *dir}));
  return Write(project_fs, files);
}

}  // namespace qo::internal_project::ai
