// `qo generate-docs`: the command tree as Markdown reference pages.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/parser.h"

namespace qo::cmd {

struct DocsNode {
  std::string Cmd;         // full path, e.g. "qo controlplane list"
  std::string ImportName;  // e.g. "QoControlplaneList"
  std::string ImportStr;   // "import QoControlplaneList from '/cli/qo_controlplane_list.md';"
};

struct IndexInput {
  std::string Version;
  std::vector<DocsNode> Nodes;
};

// Writes one page per visible command into <output-dir>/static/cli and the
// sorted index into <output-dir>/docs/reference/cli-reference.md. Folders
// are not created.
struct DocsCmd {
  std::string output_dir;
  static void Describe(qo::cli::Schema<DocsCmd>& s);
  Status AfterApply();
  Status Run(qo::cli::Context& ctx) const;
};

// Replaces every "<" with "&lt;".
std::string HtmlEscape(std::string_view text);

// Title-cases each word of `path` (split at spaces, hyphens and underscores),
// well-known acronyms in capitals, and joins them.
std::string ImportNameOf(std::string_view path);

// The page of one command.
std::string RenderDocsPage(const qo::cli::Node& node, std::string_view program);
// The index page.
std::string RenderDocsIndex(const IndexInput& input);

}  // namespace qo::cmd
