// Bordered tables: a header row, a separator under it and the data rows,
// every column as wide as its widest cell plus one space on each side.
//
//   +------+-----+        ╭──────┬─────╮
//   | NAME | AGE |        │ NAME │ AGE │
//   +------+-----+        ├──────┼─────┤
//   | ann  | 41  |        │ ann  │ 41  │
//   +------+-----+        ╰──────┴─────╯
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/term/ansi.h"

namespace qo::qoterm {

struct Border {
  std::string_view top, bottom, left, right;
  std::string_view top_left, top_right, bottom_left, bottom_right;
  std::string_view middle_left, middle_right, middle, middle_top, middle_bottom;
};

inline constexpr Border kASCIIBorder{"-", "-", "|", "|", "+", "+", "+", "+", "+", "+", "+", "+", "+"};
inline constexpr Border kRoundedBorder{"─", "─", "│", "│", "╭", "╮", "╰", "╯", "├", "┤", "┼", "┬", "┴"};

struct TableOptions {
  Border border = kASCIIBorder;
  // Applied to each header cell's text (not to its margins).
  std::optional<term::Style> header_style;
  term::Renderer renderer;
};

// The table's text, lines joined by "\n", with no final line break. Rows
// shorter than the widest row or the header get empty cells; a cell holding
// line breaks makes its row as tall as its line count.
std::string RenderTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                        const TableOptions& options);

}  // namespace qo::qoterm
