/*
 * Lays a table out in two passes: it measures the widest line of each column over headers and
 * rows, then builds each line to those widths. The lambdas for border lines and text lines share
 * the widths and the border, and their results are collected in one list that is joined at the
 * end.
 */
#include "internal/qoterm/table.h"

#include <algorithm>

#include "lib/term/width.h"

namespace qo::qoterm {

namespace {

// Keeps empty pieces, so the result has at least one entry: "" gives one empty line and "a\n"
// gives "a" and "". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Takes a string, not a char, because a rounded border's "─" is several bytes long.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace

std::string RenderTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                        const TableOptions& options) {
  const Border& b = options.border;
  size_t ncols = headers.size();
  for (const auto& r : rows) ncols = std::max(ncols, r.size());
  if (ncols == 0) return "";

  std::vector<int> widths(ncols, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t c = 0; c < row.size(); ++c) {
      for (auto line : SplitLines(row[c])) widths[c] = std::max(widths[c], term::DisplayWidth(line));
    }
  };
  measure(headers);
  for (const auto& r : rows) measure(r);

  auto rule = [&](std::string_view left, std::string_view fill, std::string_view cross, std::string_view right) {
    std::string line(left);
    for (size_t c = 0; c < ncols; ++c) {
      if (c > 0) line.append(cross);
      // The 2 stands for the margins that row_lines writes: a width of 4 gives six fill
      // characters, as wide as " NAME ".
      line += Repeat(fill, widths[c] + 2);
    }
    line.append(right);
    return line;
  };
  auto row_lines = [&](const std::vector<std::string>& row, const term::Style* style) {
    std::vector<std::vector<std::string_view>> cells(ncols);
    size_t height = 1;
    for (size_t c = 0; c < ncols; ++c) {
      // A missing cell counts as one empty line, so short rows still get all their borders.
      cells[c] = c < row.size() ? SplitLines(row[c]) : std::vector<std::string_view>{""};
      height = std::max(height, cells[c].size());
    }
    std::vector<std::string> out;
    for (size_t h = 0; h < height; ++h) {
      std::string line(b.left);
      for (size_t c = 0; c < ncols; ++c) {
        if (c > 0) line.append(b.left);
        std::string_view text = h < cells[c].size() ? cells[c][h] : std::string_view();
        line += ' ';
        line += style ? style->Render(text, options.renderer) : std::string(text);
        // Measures the unstyled text, because escape sequences take no columns. With a width of 4,
        // "ann" gets 4 - 3 + 1 = 2 spaces. The difference cannot be negative, since the first pass
        // measured this same line.
        line.append(static_cast<size_t>(widths[c] - term::DisplayWidth(text)) + 1, ' ');
      }
      line.append(b.right);
      out.push_back(std::move(line));
    }
    return out;
  };

  std::vector<std::string> lines;
  lines.push_back(rule(b.top_left, b.top, b.middle_top, b.top_right));
  if (!headers.empty()) {
    const term::Style* style = options.header_style ? &*options.header_style : nullptr;
    for (auto& l : row_lines(headers, style)) lines.push_back(std::move(l));
    lines.push_back(rule(b.middle_left, b.top, b.middle, b.middle_right));
  }
  for (const auto& r : rows) {
    for (auto& l : row_lines(r, nullptr)) lines.push_back(std::move(l));
  }
  lines.push_back(rule(b.bottom_left, b.bottom, b.middle_bottom, b.bottom_right));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace qo::qoterm
