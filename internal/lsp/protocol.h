// The Language Server Protocol types the language server reads and writes,
// and the mapping from protocol positions (0-based line, UTF-16 code units)
// to byte offsets.
//
//   lsp::ColumnMapper m(uri, text);
//   span::Span s = QO_TRY(m.RangeSpan(change.range));      // offsets into text
//   json::Value j = lsp::ToJSON(diagnostics);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/span/span.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::lsp {

// Text synchronisation kinds.
inline constexpr int kSyncIncremental = 2;
// Diagnostic severities.
inline constexpr int kSeverityError = 1;
inline constexpr int kSeverityWarning = 2;
// Message types of window/showMessage.
inline constexpr int kMessageInfo = 3;
// Watch kinds: create, change and delete.
inline constexpr int kWatchAll = 7;

struct Position {
  int64_t line = 0;
  int64_t character = 0;
  auto operator<=>(const Position&) const = default;
};

struct Range {
  Position start;
  Position end;
  // "%v:%v-%v:%v": start line, start character, end line, end character.
  std::string Format() const;
  auto operator<=>(const Range&) const = default;
};

struct Diagnostic {
  lsp::Range range;
  std::optional<int> severity;  // omitted when unset
  std::string source;
  std::string message;
  bool operator==(const Diagnostic&) const = default;
};

// A change of textDocument/didChange; without a range it would replace the
// whole document.
struct ContentChange {
  std::optional<lsp::Range> range;
  std::string text;
};

// A document URI as a client sends it.
struct DocumentURI {
  std::string text;
  // The canonical file URI (span::URIFromURI).
  span::URI SpanURI() const { return span::URIFromURI(text); }
};

json::Value ToJSON(const Position& p);
json::Value ToJSON(const Range& r);
json::Value ToJSON(const Diagnostic& d);
// A list, never null: an empty list clears a client's marks.
json::Value ToJSON(const std::vector<Diagnostic>& ds);

// Readers of the protocol's parameter shapes; a member of the wrong type is
// an error ("invalid %s").
Result<Position> PositionFromJSON(const json::Value& v);
Result<Range> RangeFromJSON(const json::Value& v);
Result<ContentChange> ContentChangeFromJSON(const json::Value& v);

// Byte offsets of protocol positions in one text.
class ColumnMapper {
 public:
  ColumnMapper(span::URI uri, std::string_view content);
  // The point of a protocol position: the line's start (its offset from the
  // converter), then as many UTF-16 units along the line as the character
  // count says; a count past the line's end stops at the end. Errors: the
  // converter's, and span::FromUTF16Column's.
  Result<span::Point> Point(const Position& p) const;
  // The span of a protocol range, completed through the converter; an end
  // that is invalid or empty becomes the start.
  Result<span::Span> RangeSpan(const Range& r) const;

 private:
  span::URI uri_;
  span::TokenConverter converter_;
  std::string_view content_;
};

// `text` after the changes, each applied in order to the result of the one
// before. Errors, with nothing applied: "no content changes provided";
// "invalid range supplied" for a change without a range (whole-document
// replacements are not taken) or whose end comes before its start; the
// ColumnMapper's.
Result<std::string> ApplyChanges(const span::URI& uri, std::string text, const std::vector<ContentChange>& changes);

}  // namespace qo::lsp
