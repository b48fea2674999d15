/*
 * Builds help pages as a list of lines. HelpLines prints the usage line for the selected node,
 * then PrintNodeDetail adds its texts, arguments, flags and sub-commands section by section
 * through a HelpWriter. Tables go through WriteTwoColumns, which re-flows the right cells with
 * DocToText, and that in turn breaks paragraphs with Fill. Indented writers are copies that append
 * to the same list, so the page comes out in the order of the calls. A width of zero means no
 * console: page text is filled to 80 columns, but table cells are not wrapped.
 */
#include "lib/cli/help.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>

#include "lib/fs/stream.h"

namespace qo::cli {

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.pop_back();
  return s;
}

// Returns a view into the caller's text, which must outlive it. The casts are needed because
// isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Display length: code points.
int TextLen(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such
    // as 0xC3 0xA9 counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool EndsWithPunct(std::string_view w) {
  if (w.empty()) return false;
  char c = w.back();
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')';
}

// Fills words into lines no longer than width where possible, minimising the
// squared slack of every line but the last, with a small preference for
// breaking after punctuation.
std::vector<std::string> Fill(const std::vector<std::string>& words, int width) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  size_t n = words.size();
  // No limit: the whole paragraph becomes one line.
  if (width < 0) {
    std::string line;
    for (size_t i = 0; i < n; ++i) line += (i ? " " : "") + words[i];
    out.push_back(line);
    return out;
  }
  std::vector<int> len(n);
  for (size_t i = 0; i < n; ++i) len[i] = TextLen(words[i]);
  // Stands for "not yet reached", and is kept well below the maximum so that adding the cost of a
  // line cannot overflow.
  const long long kInf = LLONG_MAX / 4;
  std::vector<long long> cost(n + 1, kInf);
  std::vector<size_t> next(n + 1, n);
  cost[n] = 0;
  // cost[i] is the cheapest layout of the words from i to the end, and next[i] is where its second
  // line starts. Going backwards means cost[j + 1] is already final when it is read.
  for (size_t i = n; i-- > 0;) {
    // Starts at -1 because the loop counts a blank before each word, also before the first: "aaa"
    // gives -1 + 1 + 3 = 3.
    int line_len = -1;
    for (size_t j = i; j < n; ++j) {
      line_len += 1 + len[j];
      // The test on j lets a word wider than the limit take a line of its own, so each position
      // gets a finite cost.
      if (line_len > width && j > i) break;
      long long c;
      if (j + 1 == n) {
        c = 0;
      } else {
        long long slack = width - line_len;
        // "aaa bb cc ddddd" at width 6: breaking after "bb" costs 0+3 and leaves "cc" alone for
        // 16+3, 22 in all; "aaa" then "bb cc" costs 9+3 and 1+3, 16 in all, and wins. The 3 is
        // width / 2, charged when a line does not end in punctuation.
        c = slack < 0 ? 0 : slack * slack;
        if (!EndsWithPunct(words[j])) c += width / 2;
      }
      // The strict comparison keeps the shorter line when two breaks cost the same.
      if (cost[j + 1] + c < cost[i]) {
        cost[i] = cost[j + 1] + c;
        next[i] = j + 1;
      }
    }
  }
  for (size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (size_t j = i; j < next[i]; ++j) line += (j > i ? " " : "") + words[j];
    out.push_back(line);
  }
  return out;
}

// Fills in ${env}, ${enum} and ${default}: variables are listed as "$A, $B", enum values as "a,b",
// and a missing default becomes empty text. Text put in by one step is searched by the later ones,
// so the order of the three calls counts.
std::string Interpolate(const Param& p, std::string text) {
  auto replace = [&](std::string_view var, const std::string& value) {
    std::string key = "${" + std::string(var) + "}";
    for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), value);
  };
  std::string envs;
  for (size_t i = 0; i < p.envs.size(); ++i) envs += (i ? ", " : "") + ("$" + p.envs[i]);
  std::string enums;
  for (size_t i = 0; i < p.enum_values.size(); ++i) enums += (i ? "," : "") + p.enum_values[i];
  replace("env", envs);
  replace("enum", enums);
  replace("default", p.default_value.value_or(""));
  return text;
}

}  // namespace

int ConsoleWidth(int fd) {
  if (!isatty(fd)) return 0;
  struct winsize ws{};
  // A console that reports zero columns is treated like no console, since callers give 0 that
  // meaning.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 0;
  return std::min<int>(ws.ws_col, 120);
}

std::vector<std::string> DocToText(std::string_view text, std::string_view pre_indent, int width) {
  // This also strips the indentation of the very first line, so a text always opens with a
  // paragraph and never with a preformatted block.
  text = Trim(text);
  if (width == 0) width = 80;
  std::vector<std::string_view> raw;
  for (size_t i = 0; i <= text.size();) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    raw.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  auto blank = [](std::string_view l) { return Trim(l).empty(); };
  auto indented = [&](std::string_view l) { return !blank(l) && (l[0] == ' ' || l[0] == '\t'); };
  std::vector<std::string> out;
  // Set after the first block, so blocks are parted by exactly one empty line however many the
  // source has, with none at the top.
  bool need_blank = false;
  size_t i = 0;
  while (i < raw.size()) {
    if (blank(raw[i])) {
      ++i;
      continue;
    }
    if (need_blank) out.emplace_back();
    need_blank = true;
    if (indented(raw[i])) {
      // A preformatted block: indented lines and blank lines between them.
      size_t end = i;
      // end moves only past lines with text, so blank lines inside the block are kept and those
      // after it are left to the outer loop.
      for (size_t k = i; k < raw.size() && (indented(raw[k]) || blank(raw[k])); ++k) {
        if (!blank(raw[k])) end = k + 1;
      }
      // The smallest indentation in the block is removed and deeper lines keep the difference:
      // with leads of 3 and 5, the first line loses its indentation and the second keeps two
      // blanks. A tab counts as one character.
      size_t common = std::string::npos;
      for (size_t k = i; k < end; ++k) {
        if (blank(raw[k])) continue;
        size_t lead = raw[k].find_first_not_of(" \t");
        common = std::min(common, lead);
      }
      for (size_t k = i; k < end; ++k) {
        if (blank(raw[k])) {
          out.emplace_back();
        } else {
          out.push_back(TrimRight(std::string(pre_indent) + std::string(raw[k].substr(common))));
        }
      }
      i = end;
      continue;
    }
    std::vector<std::string> words;
    // An indented line ends the paragraph even without a blank line before it; the next round then
    // starts a block and puts an empty line between them.
    for (; i < raw.size() && !blank(raw[i]) && !indented(raw[i]); ++i) {
      std::string_view l = raw[i];
      size_t k = 0;
      while (k < l.size()) {
        while (k < l.size() && std::isspace(static_cast<unsigned char>(l[k]))) ++k;
        size_t s = k;
        while (k < l.size() && !std::isspace(static_cast<unsigned char>(l[k]))) ++k;
        if (k > s) words.emplace_back(l.substr(s, k - s));
      }
    }
    for (auto& line : Fill(words, width)) out.push_back(std::move(line));
  }
  return out;
}

HelpWriter::HelpWriter(int width, std::function<std::string(const Param&)> value_help)
    : width_(width), lines_(std::make_shared<std::vector<std::string>>()), value_help_(std::move(value_help)) {}

// Trailing blanks are removed after the indentation is added, so an empty text gives a truly empty
// line in an indented writer too.
void HelpWriter::Print(std::string_view text) { lines_->push_back(TrimRight(indent_ + std::string(text))); }

void HelpWriter::Wrap(std::string_view text) {
  for (const auto& line : DocToText(text, "    ", width_)) Print(line);
}

// The copy shares the line list with this writer but has its own indentation and width. A width of
// 0 becomes -2, which DocToText takes as no limit.
HelpWriter HelpWriter::Indent() const {
  HelpWriter w = *this;
  w.indent_ += "  ";
  w.width_ -= 2;
  return w;
}

std::string DefaultValueHelp(const Param& p) {
  std::string help = Interpolate(p, p.help);
  // Looks at the raw help, because the marker is gone from the interpolated text. Help that places
  // the variables itself gets no suffix.
  if (p.envs.empty() || p.help.find("${env}") != std::string::npos) return help;
  std::string suffix = "(";
  for (size_t i = 0; i < p.envs.size(); ++i) suffix += (i ? ", " : "") + ("$" + p.envs[i]);
  suffix += ")";
  if (!help.empty() && help.back() == '.') return help.substr(0, help.size() - 1) + " " + suffix + ".";
  if (help.empty()) return suffix;
  return help + " " + suffix;
}

std::string FormatFlag(bool have_short, const Param& p) {
  std::string out;
  if (p.short_name) {
    out = std::string("-") + p.short_name + ", ";
  } else if (have_short) {
    // Four blanks, as wide as "-o, ", keep the long names aligned when another flag in the table
    // has a short letter.
    out = "    ";
  }
  bool is_bool = p.value->IsBool();
  std::string name = p.name;
  // A negatable switch shows as "--[no-]all", or as "--name/word" when it has its own negation
  // word.
  if (is_bool && p.negatable && p.negation_word.empty()) {
    name = "[no-]" + name;
  } else if (is_bool && p.negatable) {
    name += "/" + p.negation_word;
  }
  out += "--" + name;
  if (!is_bool && !p.value->IsCounter()) out += "=" + p.FormatPlaceholder();
  return out;
}

void WriteTwoColumns(HelpWriter& w, const std::vector<std::pair<std::string, std::string>>& rows) {
  // The left column may take 37.5% of the width, but the limit is never below 30: a width of 98
  // gives 36, and 120 gives 45.
  int max_left = std::max(375 * w.width() / 1000, 30);
  int left = 0;
  for (const auto& row : rows) {
    int c = TextLen(row.first);
    // Cells at or over the limit do not widen the column; their help goes on the following lines
    // instead.
    if (c > left && c < max_left) left = c;
  }
  const int kPadding = 4;
  std::string offset(static_cast<size_t>(left + kPadding), ' ');
  for (const auto& row : rows) {
    if (row.first.empty() && row.second.empty()) {
      w.Print("");
      continue;
    }
    int right_width = w.width() - left - kPadding;
    if (w.width() <= 0) right_width = -1;
    else if (right_width == 0) right_width = -1;
    std::vector<std::string> lines = DocToText(row.second, "  ", right_width);
    // A row without help still needs one line, because lines[0] is read below.
    if (lines.empty()) lines.emplace_back();
    std::string line = row.first;
    int len = TextLen(row.first);
    size_t first = 0;
    // Cells under the limit were counted into left, so the padding is at least kPadding. For a
    // longer cell first stays 0 and all of the help is printed at the offset.
    if (len < max_left) {
      line += std::string(static_cast<size_t>(std::max(0, left - len) + kPadding), ' ') + lines[0];
      first = 1;
    }
    w.Print(line);
    for (size_t i = first; i < lines.size(); ++i) w.Print(offset + lines[i]);
  }
}

namespace {

struct FlagGroup {
  std::string title, description;
  std::vector<std::vector<Param*>> levels;
};

// Sorts flags by group while keeping the command level each came from, so WriteFlags can part the
// levels. Ungrouped flags come first under "Flags:"; the other groups follow in the order they are
// first met. A group without a declaration uses its key as the title.
std::vector<FlagGroup> CollectFlagGroups(const Parser& parser, const std::vector<std::vector<Param*>>& levels) {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::vector<Param*>>> by_key;
  for (const auto& level : levels) {
    std::vector<std::string> level_keys;
    std::map<std::string, std::vector<Param*>> level_by_key;
    for (Param* f : level) {
      if (!f->group.empty() && std::find(keys.begin(), keys.end(), f->group) == keys.end()) {
        keys.push_back(f->group);
      }
      if (!level_by_key.count(f->group)) level_keys.push_back(f->group);
      level_by_key[f->group].push_back(f);
    }
    for (const auto& k : level_keys) by_key[k].push_back(level_by_key[k]);
  }
  std::vector<FlagGroup> out;
  if (by_key.count("")) out.push_back({"Flags:", "", by_key[""]});
  for (const auto& k : keys) {
    FlagGroup g{k, "", by_key[k]};
    if (const Group* meta = parser.FindGroup(k)) {
      g.title = meta->title;
      g.description = meta->description;
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Takes the writer by value so that callers can pass the temporary from Indent(), which
// WriteTwoColumns could not bind to.
void WriteFlags(HelpWriter w, const std::vector<std::vector<Param*>>& levels) {
  bool have_short = false;
  for (const auto& level : levels) {
    for (Param* f : level) have_short = have_short || f->short_name != 0;
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (size_t i = 0; i < levels.size(); ++i) {
    // A pair of empty cells makes WriteTwoColumns print an empty line between levels.
    if (i > 0) rows.emplace_back("", "");
    for (Param* f : levels[i]) {
      if (f->hidden) continue;
      rows.emplace_back(FormatFlag(have_short, *f), w.ValueHelp(*f));
    }
  }
  WriteTwoColumns(w, rows);
}

void PrintNodeDetail(HelpWriter& w, const Parser& parser, const Node& node, const HelpLayout& layout) {
  if (!node.help.empty()) {
    w.Print("");
    w.Wrap(node.help);
  }
  std::string detail = node.Detail();
  if (!detail.empty()) {
    if (layout.render_markdown) {
      // The rendered text goes in as a single entry of the line list, even when it contains line
      // breaks.
      w.Print(TrimRight(layout.render_markdown(detail)));
    } else {
      w.Print("");
      w.Wrap(detail);
    }
  }
  if (!node.positionals.empty()) {
    // Follows the text above directly; the leaf page in help_test.cc expects no empty line here.
    w.Print("Arguments:");
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& p : node.positionals) rows.emplace_back(p->Summary(), w.ValueHelp(*p));
    HelpWriter iw = w.Indent();
    WriteTwoColumns(iw, rows);
  }
  auto levels = node.AllFlags(true);
  if (!levels.empty()) {
    for (const FlagGroup& g : CollectFlagGroups(parser, levels)) {
      w.Print("");
      if (!g.title.empty()) w.Wrap(g.title);
      if (!g.description.empty()) {
        w.Indent().Wrap(g.description);
        w.Print("");
      }
      WriteFlags(w.Indent(), g.levels);
    }
  }
  // Direct children grouped by their own or their nearest ancestor's group.
  std::vector<std::string> keys;
  std::map<std::string, std::vector<const Node*>> by_key;
  for (const auto& c : node.children) {
    // Skipped before grouping, so a group with nothing but hidden commands gets no heading.
    if (c->hidden) continue;
    std::string key = c->ClosestGroup();
    // The key must be checked before the next line, which creates the entry; the other way round
    // no group would be recorded.
    if (!key.empty() && !by_key.count(key)) keys.push_back(key);
    by_key[key].push_back(c.get());
  }
  std::vector<std::pair<std::string, std::vector<const Node*>>> groups;
  if (by_key.count("")) groups.emplace_back("", by_key[""]);
  for (const auto& k : keys) groups.emplace_back(k, by_key[k]);
  for (const auto& [key, cmds] : groups) {
    std::string title = key.empty() ? "Commands:" : key;
    std::string description;
    if (const Group* meta = key.empty() ? nullptr : parser.FindGroup(key)) {
      title = meta->title;
      description = meta->description;
    }
    w.Print("");
    w.Wrap(title);
    if (!description.empty()) {
      w.Indent().Wrap(description);
      w.Print("");
    }
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Node* c : cmds) rows.emplace_back(c->Path(), c->help);
    HelpWriter iw = w.Indent();
    WriteTwoColumns(iw, rows);
  }
}

}  // namespace

std::vector<std::string> HelpLines(Context& ctx, const HelpLayout& layout) {
  HelpWriter w(layout.width, DefaultValueHelp);
  Parser& parser = ctx.parser();
  Node* sel = ctx.Selected();
  const std::string& name = parser.options().name;
  if (sel->type == NodeType::kApplication) {
    // Summary starts with its own blank for the program, so none is added here, unlike for a
    // command below.
    w.Print("Usage: " + name + sel->Summary());
    PrintNodeDetail(w, parser, *sel, layout);
    // A visible child command: the root's children are not expanded for
    // its help.
    auto visible = [](const auto& c) { return !c->hidden; };
    if (std::any_of(sel->children.begin(), sel->children.end(), visible)) {
      w.Print("");
      w.Print(fmt::format("Run \"{} <command> --help\" for more information on a command.", name));
    }
  } else {
    w.Print("Usage: " + name + " " + sel->Summary());
    PrintNodeDetail(w, parser, *sel, layout);
  }
  return w.lines();
}

Status DefaultHelpPrinter(const HelpOptions& options, Context& ctx) {
  (void)options;
  HelpLayout layout;
  // Output sent to a file or pipe gives 0, so table cells are then not wrapped.
  layout.width = ConsoleWidth(fileno(ctx.Stdout()));
  std::string out;
  for (const auto& line : HelpLines(ctx, layout)) out += line + "\n";
  (void)fs::WriteStream(ctx.Stdout(), out);  // fs::StreamError tells of a failure
  return Ok();
}

}  // namespace qo::cli
