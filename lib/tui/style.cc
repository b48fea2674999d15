/*
 * Turns text with inline style tags into runs of one style each. ParseTagged walks the brackets
 * and hands each candidate to ApplyTag, which reads colours through ParseColor and either yields a
 * whole new style or rejects the tag, leaving the bracket as plain text. StripTags and TaggedWidth
 * go through the same parser, so measured widths agree with what gets printed. Escape is the
 * inverse for literal text and must follow the parser's bracket rules.
 */
#include "lib/tui/style.h"

#include <algorithm>
#include <cctype>

#include "lib/term/width.h"
#include "lib/tui/color_names.h"

namespace qo::tui {
namespace {

bool IsHex(std::string_view s) {
  // An empty text passes, so the caller checks the length. The cast is needed because isxdigit is
  // undefined for negative char values.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What a tag's colour part means.
enum class PartKind { kKeep, kReset, kSet, kInvalid };

PartKind ReadColorPart(std::string_view part, Color* out) {
  if (part.empty()) return PartKind::kKeep;
  if (part == "-") return PartKind::kReset;
  // Handled before ParseColor, whose result for a failure is the same empty colour that "default"
  // stands for.
  if (Lower(part) == "default") {
    *out = Color();
    return PartKind::kSet;
  }
  Color c = ParseColor(part);
  if (c.IsNone()) return PartKind::kInvalid;
  *out = c;
  return PartKind::kSet;
}

uint8_t AttrOf(char c) {
  switch (c) {
    case 'b': return kBold;
    case 'd': return kDim;
    case 'i': return kItalic;
    case 'u': return kUnderline;
    case 'r': return kReverse;
    case 's': return kStrike;
    case 'l': return kBlink;
    default: return 0;
  }
}

// Applies the tag `inner` (the text between the brackets) to `cur`; false
// when it is not a tag.
bool ApplyTag(std::string_view inner, const Style& base, Style* cur) {
  if (inner.empty()) return false;
  std::string_view parts[3];
  int n = 0;
  size_t start = 0;
  while (true) {
    size_t colon = inner.find(':', start);
    // Checked before storing, so a fourth part, as in "a:b:c:d", rejects the tag instead of
    // running past the array.
    if (n == 3) return false;
    if (colon == std::string_view::npos) {
      parts[n++] = inner.substr(start);
      break;
    }
    parts[n++] = inner.substr(start, colon - start);
    start = colon + 1;
  }
  // Changes are gathered in a copy, so a tag that fails in a later part leaves the current style
  // untouched.
  Style next = *cur;
  Color c;
  switch (ReadColorPart(parts[0], &c)) {
    case PartKind::kInvalid: return false;
    case PartKind::kReset: next.fg = base.fg; break;
    case PartKind::kSet: next.fg = c; break;
    case PartKind::kKeep: break;
  }
  if (n > 1) {
    switch (ReadColorPart(parts[1], &c)) {
      case PartKind::kInvalid: return false;
      case PartKind::kReset: next.bg = base.bg; break;
      case PartKind::kSet: next.bg = c; break;
      case PartKind::kKeep: break;
    }
  }
  if (n > 2 && !parts[2].empty()) {
    if (parts[2] == "-") {
      next.attrs = base.attrs;
    } else {
      // The letters replace the whole set rather than add to it: "[::b]" followed by "[::u]" gives
      // underline without bold.
      uint8_t attrs = 0;
      for (char ch : parts[2]) {
        uint8_t a = AttrOf(ch);
        if (a == 0) return false;
        attrs |= a;
      }
      next.attrs = attrs;
    }
  }
  *cur = next;
  return true;
}

}  // namespace

Color ParseColor(std::string_view text) {
  if (text.empty()) return Color();
  if (text[0] == '#') {
    std::string_view hex = text.substr(1);
    if (hex.size() != 6 || !IsHex(hex)) return Color();
    return Color::Parse(text);
  }
  // Digits alone are a palette index from 0 to 255: "208" is valid, while "256" and "0208" give no
  // colour. The length limit also keeps the sum from overflowing.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 3) return Color();
    int v = 0;
    for (char c : text) v = v * 10 + (c - '0');
    if (v > 255) return Color();
    return Color::Ansi256(v);
  }
  std::string name = Lower(text);
  auto* begin = std::begin(internal::kNamedColors);
  auto* end = std::end(internal::kNamedColors);
  // The binary search relies on kNamedColors being sorted by name, with names in lower case. It
  // returns the first entry not below the name, hence the equality check after it.
  auto* it = std::lower_bound(begin, end, name,
                              [](const internal::NamedColor& a, const std::string& b) { return a.name < b; });
  if (it == end || it->name != name) return Color();
  return Color::Rgb(static_cast<uint8_t>(it->rgb >> 16), static_cast<uint8_t>(it->rgb >> 8),
                    static_cast<uint8_t>(it->rgb));
}

std::vector<Segment> ParseTagged(std::string_view text, const Style& base) {
  std::vector<Segment> out;
  Style cur = base;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    // Neighbouring runs of equal style merge, so "a[-]b" printed in the base style yields the
    // single segment "ab".
    if (!out.empty() && out.back().style == cur) {
      out.back().text += run;
    } else {
      out.push_back({run, cur});
    }
    run.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '[') {
      size_t next = text.find('[', i);
      if (next == std::string_view::npos) next = text.size();
      run.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    size_t close = text.find(']', i + 1);
    size_t open = text.find('[', i + 1);
    // Without a closing bracket ahead no further tag can form, so the rest is literal.
    if (close == std::string_view::npos) {
      run.append(text.substr(i));
      break;
    }
    std::string_view inner = text.substr(i + 1, close - i - 1);
    // "[...[]" is an escaped bracket: "[..." followed by "]".
    if (open != std::string_view::npos && open + 1 == close && open > i) {
      // "[red[]" comes out as the text "[red]" and is not tried as a tag.
      run.push_back('[');
      run.append(text.substr(i + 1, open - i - 1));
      run.push_back(']');
      i = close + 1;
      continue;
    }
    if (open != std::string_view::npos && open < close) {
      // Another "[" comes first: this one is literal.
      run.append(text.substr(i, open - i));
      // Resumes at the later bracket, which may open a real tag: "[a[red]b" gives "[a" and then a
      // red "b".
      i = open;
      continue;
    }
    Style tagged = cur;
    if (ApplyTag(inner, base, &tagged)) {
      // The pending text belongs to the old style, so it must be stored before the style changes.
      flush();
      cur = tagged;
    } else {
      run.append(text.substr(i, close - i + 1));
    }
    i = close + 1;
  }
  flush();
  return out;
}

std::string StripTags(std::string_view text) {
  std::string out;
  for (const Segment& s : ParseTagged(text, Style())) out += s.text;
  return out;
}

int TaggedWidth(std::string_view text) { return term::DisplayWidth(StripTags(text)); }

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '[') {
      out.push_back(text[i++]);
      continue;
    }
    size_t close = text.find(']', i + 1);
    size_t open = text.find('[', i + 1);
    // Such a bracket is already literal to ParseTagged and is copied as it is. Only the innermost
    // one needs the escape: "[a[red]" becomes "[a[red[]".
    if (close == std::string_view::npos || (open != std::string_view::npos && open < close)) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(text.substr(i, close - i));
    out.append("[]");
    i = close + 1;
  }
  return out;
}

}  // namespace qo::tui
