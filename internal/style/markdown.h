// Markdown rendering for the terminal.
//
// Renders CommonMark with the GitHub extensions (tables, strikethrough,
// autolinks, task lists) as text for a terminal: paragraphs re-flowed to the
// word-wrap width, headings, emphasis, inline code, code blocks with syntax
// colours, nested bullet and numbered lists, task lists, block quotes, links,
// images, tables and horizontal rules. The document gets one empty line before
// it and a margin of two columns.
//
// Two colour style documents (light and dark backgrounds) and a plain style
// that writes ASCII markers ("# ", "*", "**", "`", "* ", "| ") and never an
// escape byte.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/term/ansi.h"
#include "lib/term/terminal.h"

namespace qo::style {

enum class MarkdownStyle { kPlain, kLight, kDark };

struct MarkdownOptions {
  MarkdownStyle style = MarkdownStyle::kPlain;
  // How colours are written in the light and dark styles (ignored by plain).
  term::Profile profile = term::Profile::kTrueColor;
  // The word-wrap width: lines, margins included, stay within it except for
  // words and code lines longer than the room. 0 leaves lines unwrapped.
  int width = 0;
};

// Renders `markdown` with the given options.
Result<std::string> RenderMarkdownWith(std::string_view markdown, const MarkdownOptions& options);

// The options for output on `term`'s standard output: the console's width
// capped at 120 (0 when it cannot be read); the plain style when standard
// output is not a console, else the dark style on a dark background and the
// light one otherwise.
MarkdownOptions MarkdownOptionsFor(term::Terminal& term);

// Renders `markdown` for the process's standard output; on any failure returns
// the input unchanged.
std::string RenderMarkdown(std::string_view markdown);

}  // namespace qo::style
