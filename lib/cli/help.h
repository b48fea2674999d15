// Help pages: usage line, help text, long description, arguments, flags in
// groups and sub-commands, laid out in two columns fitted to the console.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/parser.h"

namespace qo::cli {

// Column count of the console on `fd`, capped at 120; 0 when `fd` is not a
// console.
int ConsoleWidth(int fd);

// Re-flows documentation text: blank lines separate paragraphs, indented
// lines are preformatted blocks printed after `pre_indent`, paragraphs are
// filled to `width` (0: 80 columns; negative: no limit) evening out the right
// edge and preferring breaks after punctuation.
std::vector<std::string> DocToText(std::string_view text, std::string_view pre_indent, int width);

// Lines of a help page; indented writers share the line list.
class HelpWriter {
 public:
  HelpWriter(int width, std::function<std::string(const Param&)> value_help);

  void Print(std::string_view text);
  void Wrap(std::string_view text);
  HelpWriter Indent() const;

  int width() const { return width_; }
  const std::vector<std::string>& lines() const { return *lines_; }
  std::string ValueHelp(const Param& p) const { return value_help_(p); }

 private:
  std::string indent_;
  int width_;
  std::shared_ptr<std::vector<std::string>> lines_;
  std::function<std::string(const Param&)> value_help_;
};

// The help text of a flag with its environment variables appended
// ("Pretty print output ($PRETTY).").
std::string DefaultValueHelp(const Param& p);

// The left cell of a flag row.
std::string FormatFlag(bool have_short, const Param& p);

// Two-column rows; an empty row gives an empty line.
void WriteTwoColumns(HelpWriter& w, const std::vector<std::pair<std::string, std::string>>& rows);

struct HelpLayout {
  int width = 0;
  // When set, the long description is rendered by this function and added as
  // one block without a blank line before it; otherwise it is re-flowed
  // after a blank line.
  std::function<std::string(std::string_view)> render_markdown;
};

// Writes the help of the selected node (or the program) into lines.
std::vector<std::string> HelpLines(Context& ctx, const HelpLayout& layout);

}  // namespace qo::cli
