/*
 * Renders Markdown as text for a terminal. RenderMarkdownWith parses the source with cmark-gfm,
 * picks a Theme, lets Renderer turn the node tree into lines and adds the page margin. In
 * Renderer, Blocks and Block recurse through the block nodes with a shrinking width, Inlines
 * flattens inline nodes to styled spans, FillLines wraps the spans into lines of pieces, and Emit
 * writes the pieces as text. A width of 0 means no wrapping. RenderMarkdown chooses the options
 * for standard output and falls back to the source text on failure.
 */
#include "internal/style/markdown.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/style/cmark_api.h"
#include "internal/style/highlight.h"
#include "internal/style/style.h"
#include "lib/term/width.h"

namespace qo::style {
namespace {

using term::AdaptiveColor;
using term::Color;
using term::Style;

AdaptiveColor Hex2(std::string_view light, std::string_view dark) { return AdaptiveColor::Hex(light, dark); }
AdaptiveColor Hex1(std::string_view both) { return AdaptiveColor::Hex(both, both); }

// A style document: how each element looks, and the markers written around
// elements (the plain style uses markers where colours would be).
struct Theme {
  bool plain = false;
  term::Renderer renderer;

  Style heading, strike, emph, strong, hr, link, link_text, image, image_text, code, code_block_bg;
  // Indexed by the TokenKind value; kCount gives the size, so the array grows with the enum.
  std::array<Style, static_cast<size_t>(TokenKind::kCount)> tokens;

  std::string_view quote_token, bullet, numbered_suffix, task_done, task_open, rule;
  std::string_view emph_mark, strong_mark, strike_mark, code_mark;
  std::string_view table_bar, table_rule, table_cross;
  std::string_view image_arrow;
  bool heading_hashes = false;
  // With this set, a link prints as "docs (guide.md)"; otherwise the target follows the label
  // after a space, in the link style.
  bool link_in_parens = false;
};

Style Fg(AdaptiveColor c) { return Style().Foreground(c); }

// Leaves the emphasis and code marks empty, so Wrapped and code spans write no markers and the
// styles alone show the emphasis. Two name kinds depend on `dark` directly, because on one of the
// backgrounds they have no style.
Theme ColourTheme(bool dark, term::Profile profile) {
  Theme t;
  t.renderer = term::Renderer{profile, dark};
  AdaptiveColor accent = Hex2("#5e3ba5", "#af7efd");
  t.heading = Style().Bold().Foreground(accent);
  t.strike = Style().Strikethrough();
  t.emph = Style().Italic();
  t.strong = Style().Bold();
  t.hr = Fg(accent);
  t.link = Style().Underline().Foreground(accent);
  t.link_text = Style().Bold().Foreground(accent);
  t.image = Style().Underline();
  t.code = Fg(accent);
  t.code_block_bg = Style().Background(Hex1("#373737"));
  auto set = [&](TokenKind k, Style s) { t.tokens[static_cast<size_t>(k)] = s; };
  set(TokenKind::kError, Style().Foreground(Hex1("#ee56a5")).Background(Hex1("#030724")));
  set(TokenKind::kComment, Fg(Hex2("#183d54", "#f3807b")));
  set(TokenKind::kCommentPreproc, Fg(Hex1("#FF875F")));
  set(TokenKind::kKeyword, Fg(Hex2("#279EFC", "#00AAFF")));
  set(TokenKind::kKeywordReserved, Fg(Hex1("#FF5FD2")));
  set(TokenKind::kKeywordNamespace, Fg(Hex2("#FB406F", "#FF5F87")));
  set(TokenKind::kKeywordType, Fg(Hex2("#7049C2", "#6E6ED8")));
  set(TokenKind::kOperator, Fg(Hex2("#FF2626", "#EF8080")));
  set(TokenKind::kPunctuation, Fg(Hex2("#FA7878", "#E8E8A8")));
  // Names: unstyled on light backgrounds.
  set(TokenKind::kName, dark ? Fg(Hex1("#C4C4C4")) : Style());
  set(TokenKind::kNameBuiltin, Fg(Hex2("#0A1BB1", "#FF8EC7")));
  set(TokenKind::kNameTag, Fg(Hex2("#581290", "#B083EA")));
  set(TokenKind::kNameAttribute, Fg(Hex2("#8362CB", "#7A7AE6")));
  set(TokenKind::kNameClass, Style().Bold().Underline().Foreground(Hex2("#212121", "#F1F1F1")));
  set(TokenKind::kNameConstant, dark ? Style() : Fg(Hex1("#581290")));
  set(TokenKind::kNameDecorator, Fg(Hex2("#A3A322", "#FFFF87")));
  set(TokenKind::kNameFunction, Fg(Hex2("#019F57", "#00D787")));
  set(TokenKind::kNumber, Fg(Hex2("#22CCAE", "#6EEFC0")));
  set(TokenKind::kString, Fg(Hex2("#7E5B38", "#C69669")));
  set(TokenKind::kStringEscape, Fg(Hex2("#00AEAE", "#AFFFD7")));
  set(TokenKind::kDeleted, Fg(Hex1("#FD5B5B")));
  set(TokenKind::kInserted, Fg(Hex1("#00D787")));
  set(TokenKind::kEmph, Style().Italic());
  set(TokenKind::kStrong, Style().Bold());
  set(TokenKind::kSubheading, Fg(Hex1("#777777")));
  t.quote_token = "│ ";
  t.bullet = "• ";
  t.numbered_suffix = ". ";
  t.task_done = "[✓] ";
  t.task_open = "[ ] ";
  t.rule = "--------";
  t.table_bar = "│";
  t.table_rule = "─";
  t.table_cross = "┼";
  t.image_arrow = "→";
  return t;
}

// Uses ASCII markers in place of styles, which stay at their defaults: emphasis comes out as "*a*"
// and strong text as "**a**".
Theme PlainTheme() {
  Theme t;
  t.plain = true;
  t.renderer = term::Renderer{term::Profile::kNoColor, true};
  t.quote_token = "| ";
  t.bullet = "* ";
  t.numbered_suffix = ". ";
  t.task_done = "[x] ";
  t.task_open = "[ ] ";
  t.rule = "--------";
  t.emph_mark = "*";
  t.strong_mark = "**";
  t.strike_mark = "~~";
  t.code_mark = "`";
  t.table_bar = "|";
  t.table_rule = "-";
  t.table_cross = "+";
  t.image_arrow = "->";
  t.heading_hashes = true;
  t.link_in_parens = true;
  return t;
}

// A run of inline text in one style; `hard_break` marks a forced line break.
struct Span {
  std::string text;
  Style style;
  bool hard_break = false;
};

struct Piece {
  std::string text;
  Style style;
};
using Line = std::vector<Piece>;

// The view points into the node, so it is valid while the document lives. A null literal becomes
// an empty view, which callers can append as it is.
std::string_view Literal(cmark_node* n) {
  const char* s = Cmark().cmark_node_get_literal(n);
  return s ? std::string_view(s) : std::string_view();
}

std::string_view TypeName(cmark_node* n) {
  const char* s = Cmark().cmark_node_get_type_string(n);
  return s ? std::string_view(s) : std::string_view();
}

// Keeps 0 as 0, since that means no limit, and holds a limited width at 1 or more: Sub(3, 5) gives
// 1, where 0 would turn wrapping off.
int Sub(int width, int n) {
  if (width <= 0) return 0;
  return std::max(width - n, 1);
}

// Block methods return lines without newlines or page margin, and the caller puts its own prefix
// before them. The theme is held by reference and must outlive the renderer.
class Renderer {
 public:
  explicit Renderer(const Theme& theme) : t_(theme) {}

  std::vector<std::string> Blocks(cmark_node* parent, int width, bool tight = false) {
    std::vector<std::string> out;
    bool first = true;
    for (cmark_node* n = Cmark().cmark_node_first_child(parent); n; n = Cmark().cmark_node_next(n)) {
      std::vector<std::string> lines = Block(n, width);
      // A block without output is passed over before the separator is written, so it leaves no
      // doubled blank line.
      if (lines.empty()) continue;
      if (!first && !tight) out.emplace_back();
      first = false;
      out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
  }

 private:
  // Code blocks, HTML blocks and rules ignore the width and are not wrapped.
  std::vector<std::string> Block(cmark_node* n, int width) {
    switch (Cmark().cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        return Fill(Inlines(n, Style()), width);
      case CMARK_NODE_HEADING: {
        std::vector<Span> spans;
        if (t_.heading_hashes) {
          spans.push_back(Span{std::string(static_cast<size_t>(Cmark().cmark_node_get_heading_level(n)), '#') + " ", Style()});
        }
        auto rest = Inlines(n, t_.heading);
        spans.insert(spans.end(), rest.begin(), rest.end());
        return Fill(spans, width);
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        // The quoted blocks get the width left beside the bar: 78 of 80 columns for a two-column
        // token. Nested quotes shrink it again.
        std::vector<std::string> lines = Blocks(n, Sub(width, term::DisplayWidth(t_.quote_token)));
        for (auto& l : lines) l = Trimmed(std::string(t_.quote_token) + l);
        return lines;
      }
      case CMARK_NODE_LIST:
        return List(n, width);
      case CMARK_NODE_CODE_BLOCK:
        return CodeBlock(n);
      case CMARK_NODE_HTML_BLOCK:
        return SplitLines(Literal(n));
      case CMARK_NODE_THEMATIC_BREAK:
        return {t_.hr.Render(t_.rule, t_.renderer)};
      default:
        break;
    }
    std::string_view type = TypeName(n);
    if (type == "table") return Table(n, width);
    // Anything else (footnote definitions, unknown extension blocks): its
    // children as blocks, or its text.
    if (Cmark().cmark_node_first_child(n)) return Blocks(n, width);
    return SplitLines(Literal(n));
  }

  static std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  // Tabs become spaces up to the next multiple of 4 columns, so that code
  // keeps its layout and its background box has even edges.
  static std::string ExpandTabs(std::string_view text) {
    std::string out;
    int column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\t') {
        // At column 1 this gives 3 and at column 4 it gives 4, so a tab is at least one space
        // wide.
        int n = 4 - column % 4;
        out.append(static_cast<size_t>(n), ' ');
        column += n;
        continue;
      }
      out.push_back(c);
      // UTF-8 continuation bytes (10xxxxxx) do not count, so "é" moves the column by one although
      // it has two bytes.
      if (c == '\n') {
        column = 0;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        // Columns are counted per character here; wide characters before a
        // tab are rare in code.
        ++column;
      }
    }
    return out;
  }

  // Trailing newlines go first; text made of newlines alone gives no lines, and Blocks then skips
  // the block. Empty lines in the middle are kept.
  static std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> out;
    while (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return out;
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      out.push_back(Trimmed(std::string(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start))));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return out;
  }

  std::vector<std::string> List(cmark_node* list, int width) {
    bool ordered = Cmark().cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    bool tight = Cmark().cmark_node_get_list_tight(list) != 0;
    int number = ordered ? Cmark().cmark_node_get_list_start(list) : 0;
    int count = 0;
    // Counted beforehand because the last number sets the width for all markers. A list of three
    // starting at 9 ends at 11, so the first marker is padded to " 9. ".
    for (cmark_node* it = Cmark().cmark_node_first_child(list); it; it = Cmark().cmark_node_next(it)) ++count;
    int number_width = static_cast<int>(std::to_string(number + std::max(count - 1, 0)).size());
    std::vector<std::string> out;
    bool first = true;
    for (cmark_node* item = Cmark().cmark_node_first_child(list); item; item = Cmark().cmark_node_next(item), ++number) {
      std::string prefix;
      // A task box takes the place of the bullet or number; in an ordered list the number still
      // moves on.
      if (TypeName(item) == "tasklist") {
        prefix = std::string(Cmark().cmark_gfm_extensions_get_tasklist_item_checked(item) ? t_.task_done : t_.task_open);
      } else if (ordered) {
        std::string digits = std::to_string(number);
        prefix = std::string(static_cast<size_t>(std::max(0, number_width - static_cast<int>(digits.size()))), ' ') +
                 digits + std::string(t_.numbered_suffix);
      } else {
        prefix = std::string(t_.bullet);
      }
      // Measured in columns rather than bytes: "• " is four bytes but two columns.
      int indent = term::DisplayWidth(prefix);
      std::vector<std::string> lines = Blocks(item, Sub(width, indent), tight);
      // An item without content still shows its marker.
      if (lines.empty()) lines.emplace_back();
      if (!first && !tight) out.emplace_back();
      first = false;
      std::string pad(static_cast<size_t>(indent), ' ');
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
          out.push_back(Trimmed(prefix + lines[i]));
        } else {
          out.push_back(lines[i].empty() ? std::string() : pad + lines[i]);
        }
      }
    }
    return out;
  }

  std::vector<std::string> CodeBlock(cmark_node* n) {
    const char* info = Cmark().cmark_node_get_fence_info(n);
    std::string code = ExpandTabs(Literal(n));
    std::vector<std::string> out;
    const std::string margin = "  ";
    if (t_.plain) {
      for (auto& l : SplitLines(code)) out.push_back(l.empty() ? l : margin + l);
      // SplitLines returns nothing for an empty block; the added line keeps the block from
      // vanishing.
      if (out.empty()) out.emplace_back();
      return out;
    }
    auto lines = Highlight(info ? info : "", code);
    // The first pass finds the widest line and the second pads to it: with lines of 10 and 4
    // columns, the shorter gets 6 spaces.
    int block_width = 0;
    for (const auto& tokens : lines) {
      int w = 0;
      for (const auto& tok : tokens) w += term::DisplayWidth(tok.text);
      block_width = std::max(block_width, w);
    }
    // Every line is padded to the block's width so the background forms a box.
    for (const auto& tokens : lines) {
      Line line;
      int w = 0;
      for (const auto& tok : tokens) {
        Style s = t_.tokens[static_cast<size_t>(tok.kind)];
        // Tokens with a background of their own, such as kError, keep it; the others take the
        // block's.
        if (!s.background()) s = s.Inherit(t_.code_block_bg);
        line.push_back(Piece{tok.text, s});
        w += term::DisplayWidth(tok.text);
      }
      if (w < block_width) line.push_back(Piece{std::string(static_cast<size_t>(block_width - w), ' '), t_.code_block_bg});
      out.push_back(margin + Emit(line));
    }
    return out;
  }

  // The inline content of `n` as styled spans.
  std::vector<Span> Inlines(cmark_node* n, const Style& base) {
    std::vector<Span> spans;
    for (cmark_node* c = Cmark().cmark_node_first_child(n); c; c = Cmark().cmark_node_next(c)) Inline(c, base, spans);
    return spans;
  }

  // The plain text of an inline subtree (for comparing link text and URL).
  static std::string PlainText(cmark_node* n) {
    std::string out;
    for (cmark_node* c = Cmark().cmark_node_first_child(n); c; c = Cmark().cmark_node_next(c)) {
      out.append(Literal(c));
      out.append(PlainText(c));
    }
    return out;
  }

  // Appends the spans of one node to `out` in reading order. The style travels down the recursion:
  // each nested element combines the style it is given with its own, so strong text inside
  // emphasis gets both.
  void Inline(cmark_node* n, const Style& style, std::vector<Span>& out) {
    auto text = [&](std::string_view s, const Style& st) { out.push_back(Span{std::string(s), st}); };
    switch (Cmark().cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        text(Literal(n), style);
        return;
      case CMARK_NODE_SOFTBREAK:
        // A newline in the source is just a space here, at which FillLines may break the line or
        // not.
        text(" ", style);
        return;
      case CMARK_NODE_LINEBREAK:
        out.push_back(Span{"", style, true});
        return;
      case CMARK_NODE_CODE: {
        std::string s = std::string(t_.code_mark) + std::string(Literal(n)) + std::string(t_.code_mark);
        text(s, style.Inherit(t_.code));
        return;
      }
      case CMARK_NODE_EMPH:
        Wrapped(n, style.Inherit(t_.emph), t_.emph_mark, out);
        return;
      case CMARK_NODE_STRONG:
        Wrapped(n, style.Inherit(t_.strong), t_.strong_mark, out);
        return;
      case CMARK_NODE_LINK: {
        const char* url_c = Cmark().cmark_node_get_url(n);
        std::string url = url_c ? url_c : "";
        std::string label = PlainText(n);
        // Autolinks show their text once: "<https://x.io>", "www.x.io" (whose
        // URL gains "http://") and e-mail addresses (which gain "mailto:").
        bool has_label = !label.empty() && label != url && "mailto:" + label != url && "http://" + label != url &&
                         "https://" + label != url;
        // Prints the child nodes and not `label`, so that emphasis inside the link text keeps its
        // style.
        if (has_label) {
          for (cmark_node* c = Cmark().cmark_node_first_child(n); c; c = Cmark().cmark_node_next(c)) Inline(c, style.Inherit(t_.link_text), out);
        }
        if (url.empty()) return;
        if (!has_label) {
          text(label.empty() ? url : label, style.Inherit(t_.link));
        } else if (t_.link_in_parens) {
          text(" (" + url + ")", style);
        } else {
          text(" ", style);
          text(url, style.Inherit(t_.link));
        }
        return;
      }
      case CMARK_NODE_IMAGE: {
        const char* url_c = Cmark().cmark_node_get_url(n);
        // The picture is replaced by its alternative text and target, as in "Image: logo →
        // logo.png". An empty target leaves out the last part.
        text("Image: " + PlainText(n) + " " + std::string(t_.image_arrow), style.Inherit(t_.image_text));
        if (url_c && *url_c) {
          text(" ", style);
          text(url_c, style.Inherit(t_.image));
        }
        return;
      }
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        text("[^" + std::string(Literal(n)) + "]", style);
        return;
      default:
        break;
    }
    if (TypeName(n) == "strikethrough") {
      Wrapped(n, style.Inherit(t_.strike), t_.strike_mark, out);
      return;
    }
    if (Cmark().cmark_node_first_child(n)) {
      for (cmark_node* c = Cmark().cmark_node_first_child(n); c; c = Cmark().cmark_node_next(c)) Inline(c, style, out);
    } else {
      text(Literal(n), style);
    }
  }

  // The marks are spans of their own, but no space separates them from the text, so FillLines
  // keeps "**bold**" together as one word. An empty mark adds nothing.
  void Wrapped(cmark_node* n, const Style& style, std::string_view mark, std::vector<Span>& out) {
    if (!mark.empty()) out.push_back(Span{std::string(mark), style});
    for (cmark_node* c = Cmark().cmark_node_first_child(n); c; c = Cmark().cmark_node_next(c)) Inline(c, style, out);
    if (!mark.empty()) out.push_back(Span{std::string(mark), style});
  }

  // Fills spans into lines of at most `width` columns (0: one line per hard
  // break). Words never split; spaces between words carry the style of the
  // words around them only when both sides share it.
  std::vector<std::string> Fill(const std::vector<Span>& spans, int width) {
    std::vector<Line> lines = FillLines(spans, width);
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(Emit(l));
    return out;
  }

  // With `break_words`, a word wider than the width is cut to fit.
  std::vector<Line> FillLines(const std::vector<Span>& spans, int width, bool break_words = false) {
    std::vector<Line> lines(1);
    int line_width = 0;
    // A word can run over spans of different styles, as in "**bo**ld", and then has several
    // pieces. It is held back until a space, a break or the end shows that it is complete.
    Line word;
    int word_width = 0;
    // A space is remembered and not written, so it disappears when the line wraps at that point.
    bool space_pending = false;
    Style space_style;
    auto flush_word = [&] {
      if (word.empty()) return;
      Line& line = lines.back();
      if (!line.empty()) {
        // At width 10, with "hello" on the line and "world" waiting, 5 + 1 + 5 = 11 columns are
        // needed, so the word opens a new line. Without `break_words`, an empty line takes a word
        // of any width.
        if (width > 0 && line_width + (space_pending ? 1 : 0) + word_width > width) {
          lines.emplace_back();
          line_width = 0;
        } else if (space_pending) {
          Style s = line.back().style == word.front().style && space_style == word.front().style ? space_style : Style();
          line.push_back(Piece{" ", s});
          ++line_width;
        }
      }
      // A word that does not fit has already moved to a new line, so the cut starts at column 0:
      // at width 4, "abcdefghij" becomes "abcd", "efgh" and "ij".
      if (break_words && width > 0 && word_width > width - line_width) {
        // Too wide for any line: cut it between characters.
        for (auto& p : word) {
          std::string_view rest = p.text;
          while (!rest.empty()) {
            // Tested before each part and not after it, so a word that ends exactly at the edge
            // leaves no empty line behind.
            if (line_width >= width) {
              lines.emplace_back();
              line_width = 0;
            }
            std::string head = term::Truncate(rest, width - line_width, "");
            if (head.empty()) {
              if (line_width == 0) head = std::string(rest.substr(0, 1));  // a wide character on a 1-column line
              else {
                // The next character is wider than the room left; marking the line as full makes
                // the next round open a new one.
                line_width = width;
                continue;
              }
            }
            int w = term::DisplayWidth(head);
            lines.back().push_back(Piece{head, p.style});
            line_width += w;
            rest.remove_prefix(head.size());
          }
        }
      } else {
        for (auto& p : word) lines.back().push_back(std::move(p));
        line_width += word_width;
      }
      word.clear();
      word_width = 0;
      space_pending = false;
    };
    for (const auto& span : spans) {
      if (span.hard_break) {
        // The word before the break has to go out first, or it would land on the next line. The
        // new line is added even if the current one is empty, so two breaks in a row leave a blank
        // line.
        flush_word();
        lines.emplace_back();
        line_width = 0;
        space_pending = false;
        continue;
      }
      std::string_view s = span.text;
      size_t i = 0;
      while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n') {
          flush_word();
          // Leading spaces vanish and runs of spaces shrink to one. flush_word clears the flag
          // when it places a word, so it has to run before the flag is set.
          if (!lines.back().empty()) {
            space_pending = true;
            space_style = span.style;
          }
          ++i;
          continue;
        }
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
        std::string_view part = s.substr(i, j - i);
        if (!word.empty() && word.back().style == span.style) {
          word.back().text.append(part);
        } else {
          word.push_back(Piece{std::string(part), span.style});
        }
        word_width += term::DisplayWidth(part);
        i = j;
      }
    }
    flush_word();
    // Text of nothing but spaces gives no lines at all, which lets Blocks skip an empty paragraph.
    if (lines.size() == 1 && lines[0].empty()) return {};
    return lines;
  }

  // One line of pieces as text: neighbouring pieces of the same style share
  // one escape sequence.
  std::string Emit(const Line& line) {
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
      std::string text = line[i].text;
      size_t j = i + 1;
      while (j < line.size() && line[j].style == line[i].style) text.append(line[j++].text);
      out.append(t_.plain ? text : line[i].style.Render(text, t_.renderer));
      i = j;
    }
    return Trimmed(std::move(out));
  }

  // Works in three steps: collect the cells and their natural widths, shrink the widths to fit,
  // then wrap the cells and print each row as high as its tallest cell.
  std::vector<std::string> Table(cmark_node* table, int width) {
    uint16_t ncols = Cmark().cmark_gfm_extensions_get_table_columns(table);
    uint8_t* aligns = Cmark().cmark_gfm_extensions_get_table_alignments(table);
    if (ncols == 0) return {};
    struct Row {
      std::vector<std::vector<Span>> cells;
      bool header = false;
    };
    std::vector<Row> rows;
    std::vector<int> natural(ncols, 0);
    for (cmark_node* r = Cmark().cmark_node_first_child(table); r; r = Cmark().cmark_node_next(r)) {
      Row row;
      row.header = Cmark().cmark_gfm_extensions_get_table_row_is_header(r) != 0;
      // Surplus cells are dropped here and short rows are filled up below, so the later loops can
      // index all `ncols` cells.
      for (cmark_node* c = Cmark().cmark_node_first_child(r); c && row.cells.size() < ncols; c = Cmark().cmark_node_next(c)) {
        row.cells.push_back(Inlines(c, Style()));
      }
      row.cells.resize(ncols);
      for (size_t i = 0; i < ncols; ++i) {
        int w = 0;
        for (const auto& l : FillLines(row.cells[i], 0)) {
          int lw = 0;
          for (const auto& p : l) lw += term::DisplayWidth(p.text);
          w = std::max(w, lw);
        }
        natural[i] = std::max(natural[i], w);
      }
      rows.push_back(std::move(row));
    }
    // Columns take their natural width; when the table is too wide, the
    // widest columns give up room first (each keeps at least 3 columns).
    std::vector<int> widths = natural;
    if (width > 0) {
      // Three columns need six spaces and two bars, which makes 8.
      int overhead = 3 * ncols - 1;  // " x " per cell, "│" between cells
      auto total = [&] {
        int sum = overhead;
        for (int w : widths) sum += w;
        return sum;
      };
      // Takes one column at a time from the widest: widths 20 and 5 need 30 columns in all, and at
      // a limit of 20 the first shrinks to 10 while the second stays.
      while (total() > width) {
        auto widest = std::max_element(widths.begin(), widths.end());
        // With the widest column at 3 or less the loop gives up, and the table may then be wider
        // than `width`.
        if (*widest <= 3) break;
        --*widest;
      }
    }
    std::vector<std::string> out;
    for (const auto& row : rows) {
      std::vector<std::vector<std::string>> cell_lines(ncols);
      size_t height = 1;
      for (size_t i = 0; i < ncols; ++i) {
        // Long words are cut here, unlike in paragraphs, since an overlong one would push the bars
        // out of line. A column of width 0 has nothing but empty cells, so it does not matter that
        // 0 means no limit.
        for (const auto& l : FillLines(row.cells[i], widths[i], true)) cell_lines[i].push_back(Emit(l));
        height = std::max(height, cell_lines[i].size());
      }
      for (size_t h = 0; h < height; ++h) {
        std::string line;
        for (size_t i = 0; i < ncols; ++i) {
          if (i) line.append(t_.table_bar);
          std::string cell = h < cell_lines[i].size() ? cell_lines[i][h] : std::string();
          int pad = std::max(0, widths[i] - term::DisplayWidth(cell));
          char align = aligns ? static_cast<char>(aligns[i]) : 0;
          // A centred cell with 5 columns to spare gets 2 on the left and 3 on the right. Without
          // alignment data the text sits on the left.
          int left = align == 'r' ? pad : align == 'c' ? pad / 2 : 0;
          line.append(" ");
          line.append(static_cast<size_t>(left), ' ');
          line.append(cell);
          line.append(static_cast<size_t>(pad - left), ' ');
          line.append(" ");
        }
        out.push_back(Trimmed(std::move(line)));
      }
      if (row.header) {
        std::string rule;
        // Each stretch of the rule is 2 wider than its column, for the spaces beside the text, so
        // the crosses stand under the bars.
        for (size_t i = 0; i < ncols; ++i) {
          if (i) rule.append(t_.table_cross);
          for (int k = 0; k < widths[i] + 2; ++k) rule.append(t_.table_rule);
        }
        out.push_back(std::move(rule));
      }
    }
    return out;
  }

  const Theme& t_;
};

// The free function is a pointer found at load time, so the deleter looks it up through Cmark when
// it runs.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { Cmark().cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { Cmark().cmark_node_free(n); }
};

}  // namespace

Result<std::string> RenderMarkdownWith(std::string_view markdown, const MarkdownOptions& options) {
  // Must come first: after a failed load the function pointers are null.
  if (!Cmark().error.empty()) return Fail(Cmark().error);
  static std::once_flag registered;
  // Registration is global to the library; call_once keeps concurrent first renders from doing it
  // twice.
  std::call_once(registered, [] { Cmark().cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(Cmark().cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES));
  if (!parser) return Fail("unable to create the Markdown parser");
  // The extensions have to be attached before the text is fed, since they take part in the
  // parsing. One that is missing fails the whole render.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* ext = Cmark().cmark_find_syntax_extension(name);
    if (!ext || !Cmark().cmark_parser_attach_syntax_extension(parser.get(), ext)) {
      return Fail(Errorf("unable to enable the Markdown extension {}", name));
    }
  }
  Cmark().cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(Cmark().cmark_parser_finish(parser.get()));
  if (!doc) return Fail("unable to parse Markdown");

  Theme theme = options.style == MarkdownStyle::kPlain ? PlainTheme()
                                                       : ColourTheme(options.style == MarkdownStyle::kDark, options.profile);
  // The document has a margin of two columns on both sides.
  constexpr int kMargin = 2;
  // 80 becomes 76 and 3 becomes 1; 0 is kept, as it stands for no wrapping.
  int content_width = options.width > 0 ? std::max(options.width - 2 * kMargin, 1) : 0;
  Renderer renderer(theme);
  std::vector<std::string> lines = renderer.Blocks(doc.get(), content_width);

  std::string out = "\n";
  for (const auto& line : lines) {
    if (!line.empty()) out.append(static_cast<size_t>(kMargin), ' ');
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

MarkdownOptions MarkdownOptionsFor(term::Terminal& term) {
  MarkdownOptions o;
  constexpr int kStdout = 1;
  o.width = std::min(term.Width(kStdout), 120);
  o.profile = term.ProfileFor(kStdout);
  // Colours need both a console and a colour profile; anything else gets the plain style. The
  // background is asked for just in the coloured case.
  if (!term.IsConsole(kStdout) || o.profile == term::Profile::kNoColor) {
    o.style = MarkdownStyle::kPlain;
  } else {
    o.style = term.DarkBackground() ? MarkdownStyle::kDark : MarkdownStyle::kLight;
  }
  return o;
}

std::string RenderMarkdown(std::string_view markdown) {
  auto rendered = RenderMarkdownWith(markdown, MarkdownOptionsFor(term::Default()));
  // A failure, such as a library that cannot be loaded, is not reported; the reader gets the
  // source unrendered.
  if (!rendered) return std::string(markdown);
  return *std::move(rendered);
}

}  // namespace qo::style
