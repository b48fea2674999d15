/*
 * Turns path text into segments and back, and applies such paths to a JSON value. ParseFieldPath
 * yields the FieldPath that the other functions take. A path with wildcards goes through
 * ExpandWildcards before DeleteField, which rejects a wildcard it reaches. A missing field ends
 * either walk quietly, but a step of the wrong kind is an error in DeleteField and expands to
 * nothing in Expand, where a wildcard over a scalar is what fails.
 */
#include "internal/diff/fieldpath.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"

namespace qo::diff {

namespace {

// Decides whether FormatFieldPath may write a key bare. A leading digit is accepted, so "0"
// passes, while "a.b/c" fails on its dot.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Text that gives nullopt is taken as a map key by the caller. "12" becomes 1 * 10 + 2 = 12, and
// "-1" gives nothing. The limit of 18 digits keeps the sum within a 64-bit size_t.
std::optional<size_t> ParseIndex(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

Error ParseError(std::string_view text, std::string_view why) {
  return Errorf("cannot parse path {}: {}", gofmt::Quote(text), why);
}

}  // namespace

// Each turn of the loop consumes one segment together with a "." right behind it. "l[2].x" gives
// the field l, then index 2 with its dot, then the field x.
Result<FieldPath> ParseFieldPath(std::string_view text) {
  FieldPath out;
  size_t i = 0;
  bool expect_field = true;  // at the start or after a "."
  while (i < text.size()) {
    char c = text[i];
    if (c == '[') {
      size_t close;
      std::string key;
      bool quoted = false;
      if (i + 1 < text.size() && (text[i + 1] == '\'' || text[i + 1] == '"')) {
        char q = text[i + 1];
        size_t end = text.find(q, i + 2);
        // The next matching quote ends the key and "]" must follow at once. There is no escape, so
        // a key that holds one kind of quote needs the other kind around it.
        if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ']') {
          return Fail(ParseError(text, fmt::format("unterminated quote at position {}", i + 1)));
        }
        key = std::string(text.substr(i + 2, end - i - 2));
        close = end + 1;
        quoted = true;
      } else {
        close = text.find(']', i + 1);
        if (close == std::string_view::npos) {
          return Fail(ParseError(text, fmt::format("unterminated [ at position {}", i)));
        }
        key = std::string(text.substr(i + 1, close - i - 1));
      }
      if (key.empty() && !quoted) return Fail(ParseError(text, fmt::format("empty [] at position {}", i)));
      // Quotes make a key literal: ['*'] names the key "*" and ['0'] the key "0", whereas [*] is a
      // wildcard and [0] a position.
      if (!quoted && key == "*") {
        PathSegment s = PathSegment::Field("*");
        s.wildcard = true;
        out.push_back(s);
      } else if (auto idx = quoted ? std::nullopt : ParseIndex(key)) {
        out.push_back(PathSegment::Index(*idx));
      } else {
        out.push_back(PathSegment::Field(std::move(key)));
      }
      i = close + 1;
      expect_field = false;
      if (i < text.size() && text[i] == '.') {
        ++i;
        expect_field = true;
        if (i == text.size()) return Fail(ParseError(text, "ends with \".\""));
      }
      continue;
    }
    // Reached after a bracket without a dot behind it, as in "a[0]b"; a bare name ends at "[", at
    // its dot or at the end of the text.
    if (!expect_field) return Fail(ParseError(text, fmt::format("unexpected '{}' at position {}", c, i)));
    size_t end = i;
    while (end < text.size() && text[end] != '.' && text[end] != '[') ++end;
    if (end == i) return Fail(ParseError(text, fmt::format("empty field name at position {}", i)));
    std::string name(text.substr(i, end - i));
    PathSegment s = PathSegment::Field(name);
    s.wildcard = name == "*";
    out.push_back(std::move(s));
    i = end;
    expect_field = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      expect_field = true;
      if (i == text.size()) return Fail(ParseError(text, "ends with \".\""));
    }
  }
  if (out.empty()) return Fail(ParseError(text, "empty path"));
  return out;
}

std::string FormatFieldPath(const FieldPath& path) {
  std::string out;
  for (const auto& s : path) {
    if (s.type == PathSegment::Type::kIndex) {
      out += fmt::format("[{}]", s.index);
    } else if (s.wildcard) {
      out += "[*]";
    } else if (IsIdentifier(s.field)) {
      if (!out.empty()) out += '.';
      out += s.field;
    } else {
      out += "['" + s.field + "']";
    }
  }
  return out;
}

namespace {

// Appends one path to out for each match of the steps from i on, starting at the value at. The
// shared prefix holds the concrete steps down to that value; each push is popped after the
// recursive call so that the next sibling starts from the same prefix.
Status Expand(const json::Value& at, const FieldPath& path, size_t i, FieldPath& prefix,
              std::vector<FieldPath>& out) {
  // Past the last wildcard the path is taken as it is, whether or not the
  // field exists.
  if (std::none_of(path.begin() + static_cast<long>(i), path.end(), [](const PathSegment& p) { return p.wildcard; })) {
    FieldPath full = prefix;
    full.insert(full.end(), path.begin() + static_cast<long>(i), path.end());
    out.push_back(std::move(full));
    return Ok();
  }
  const PathSegment& s = path[i];
  if (s.wildcard) {
    if (at.is_array()) {
      for (size_t k = 0; k < at.size(); ++k) {
        prefix.push_back(PathSegment::Index(k));
        QO_TRY(Expand(at[k], path, i + 1, prefix, out));
        prefix.pop_back();
      }
      return Ok();
    }
    if (at.is_object()) {
      for (auto it = at.begin(); it != at.end(); ++it) {
        prefix.push_back(PathSegment::Field(it.key()));
        QO_TRY(Expand(it.value(), path, i + 1, prefix, out));
        prefix.pop_back();
      }
      return Ok();
    }
    // A null counts as an empty list. A text or number fails, and the message names the path up to
    // and including this wildcard, such as "status.conditions[*]".
    if (at.is_null()) return Ok();
    return Fail(Errorf("{}: wildcard over a value that is neither a list nor a map",
                       FormatFieldPath(FieldPath(path.begin(), path.begin() + static_cast<long>(i) + 1))));
  }
  const json::Value* next = nullptr;
  if (s.type == PathSegment::Type::kField && at.is_object()) {
    auto it = at.find(s.field);
    if (it != at.end()) next = &*it;
  } else if (s.type == PathSegment::Type::kIndex && at.is_array() && s.index < at.size()) {
    next = &at[s.index];
  }
  // Nothing lies below a missing or mistyped step, so nothing expands.
  if (next == nullptr) return Ok();
  prefix.push_back(s);
  QO_TRY(Expand(*next, path, i + 1, prefix, out));
  prefix.pop_back();
  return Ok();
}

}  // namespace

Result<std::vector<FieldPath>> ExpandWildcards(const json::Value& obj, const FieldPath& path) {
  std::vector<FieldPath> out;
  FieldPath prefix;
  QO_TRY(Expand(obj, path, 0, prefix, out));
  return out;
}

// Walks a pointer down into obj, so the erase at the last step changes the caller's value in
// place. Erasing shifts later list elements: deleting l[0] and then l[1] from [1,2,3] leaves [2],
// so several positions of one list have to be deleted from the highest down.
Status DeleteField(json::Value& obj, const FieldPath& path) {
  json::Value* at = &obj;
  for (size_t i = 0; i < path.size(); ++i) {
    const PathSegment& s = path[i];
    bool last = i + 1 == path.size();
    // Tested before the step itself, so whatever lies below a null, even a wildcard, counts as
    // missing.
    if (at->is_null()) return Ok();
    if (s.wildcard) return Fail(Errorf("{}: wildcards must be expanded first", FormatFieldPath(path)));
    if (s.type == PathSegment::Type::kField) {
      if (!at->is_object()) {
        return Fail(Errorf("{}: not an object",
                           FormatFieldPath(FieldPath(path.begin(), path.begin() + static_cast<long>(i)))));
      }
      auto it = at->find(s.field);
      if (it == at->end()) return Ok();
      if (last) {
        at->erase(it);
        return Ok();
      }
      at = &*it;
    } else {
      if (!at->is_array()) {
        return Fail(Errorf("{}: not an array",
                           FormatFieldPath(FieldPath(path.begin(), path.begin() + static_cast<long>(i)))));
      }
      if (s.index >= at->size()) return Ok();
      if (last) {
        at->erase(s.index);
        return Ok();
      }
      at = &(*at)[s.index];
    }
  }
  return Ok();
}

}  // namespace qo::diff
