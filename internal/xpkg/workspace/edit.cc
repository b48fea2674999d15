#include "internal/xpkg/workspace/edit.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/yaml/resolve.h"

namespace qo::xpkg::workspace {

Result<std::string> ApplyEdits(std::string_view text, std::vector<TextEdit> edits) {
  std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const TextEdit& e : edits) {
    if (e.begin > e.end || e.end > text.size()) return Fail("edit beyond end of text");
    if (e.begin < at) return Fail("overlapping edits");
    out.append(text.substr(at, e.begin - at));
    out.append(e.text);
    at = e.end;
  }
  out.append(text.substr(at));
  return out;
}

bool CanEditInPlace(std::string_view text) {
  return !(text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff"));
}

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Plain scalars we write: letters, digits and a few separators, starting
// with a letter or digit, reading back as the same string.
bool PlainSafe(std::string_view value, bool in_flow) {
  if (value.empty() || !IsAlnum(value.front())) return false;
  for (char c : value) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '@' || c == '+') continue;
    if (c == ':' && !in_flow) continue;
    return false;
  }
  return yaml::PlainReadsAsString(value);
}

std::string DoubleQuoted(std::string_view value) {
  // JSON's string escapes are all valid in YAML double-quoted scalars.
  return nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> ScalarReplacement(const yaml::Node& scalar, std::string_view value, bool in_flow) {
  if (scalar.kind != yaml::NodeKind::kScalar || !scalar.tag.empty() || !scalar.anchor.empty()) return std::nullopt;
  switch (scalar.style) {
    case yaml::ScalarStyle::kPlain:
      if (PlainSafe(value, in_flow)) return std::string(value);
      return DoubleQuoted(value);
    case yaml::ScalarStyle::kSingleQuoted: {
      bool printable = std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
      if (!printable) return DoubleQuoted(value);
      std::string out = "'";
      for (char c : value) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      out.push_back('\'');
      return out;
    }
    case yaml::ScalarStyle::kDoubleQuoted:
      return DoubleQuoted(value);
    case yaml::ScalarStyle::kLiteral:
    case yaml::ScalarStyle::kFolded:
      return std::nullopt;
  }
  return std::nullopt;
}

TextEdit DocumentReplacement(std::string_view text, const yaml::Node& root, std::string replacement) {
  size_t begin = std::min(root.start.offset, text.size());
  size_t end = std::min(std::max(root.end.offset, begin), text.size());
  size_t line_start = begin;
  while (line_start > 0 && text[line_start - 1] != '\n') --line_start;
  if (text.substr(line_start, begin - line_start).find_first_not_of(' ') == std::string_view::npos) {
    // An indented body: the written document starts at the line's start.
    begin = line_start;
  } else {
    // The body shares its line with "---": it moves to the next line.
    while (begin > line_start && text[begin - 1] == ' ') --begin;
    replacement = "\n" + std::move(replacement);
  }
  // A body ending inside its line (a flow collection) takes the line's
  // break with it, since the replacement ends with one.
  if (end > 0 && end < text.size() && text[end] == '\n' && text[end - 1] != '\n') ++end;
  return TextEdit{begin, end, std::move(replacement)};
}

}  // namespace qo::xpkg::workspace
