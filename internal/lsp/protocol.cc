/*
 * Converts protocol values to and from JSON and applies a client's edits to a text. Incoming JSON
 * is checked shape by shape, from content change to range to position, and the first failure is
 * returned. ApplyChanges then turns each range into byte offsets through a ColumnMapper and
 * splices the new text in.
 */
#include "internal/lsp/protocol.h"

#include "lib/gofmt/sprintf.h"

namespace qo::lsp {

std::string Range::Format() const {
  return gofmt::Sprintf("%v:%v-%v:%v", start.line, start.character, end.line, end.character);
}

json::Value ToJSON(const Position& p) { return json::Value{{"line", p.line}, {"character", p.character}}; }

json::Value ToJSON(const Range& r) { return json::Value{{"start", ToJSON(r.start)}, {"end", ToJSON(r.end)}}; }

json::Value ToJSON(const Diagnostic& d) {
  json::Value j{{"range", ToJSON(d.range)}, {"source", d.source}, {"message", d.message}};
  // An unset severity leaves the key out altogether instead of writing null.
  if (d.severity) j["severity"] = *d.severity;
  return j;
}

json::Value ToJSON(const std::vector<Diagnostic>& ds) {
  json::Value out = json::Value::array();
  for (const Diagnostic& d : ds) out.push_back(ToJSON(d));
  return out;
}

namespace {

// `what` names the enclosing shape, not the key, so a bad "line" is reported as "invalid
// position".
Result<int64_t> Unsigned(const json::Value& v, std::string_view key, std::string_view what) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer() || it->get<int64_t>() < 0) {
    return Fail(gofmt::Sprintf("invalid %s", std::string(what)));
  }
  return it->get<int64_t>();
}

}  // namespace

Result<Position> PositionFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail("invalid position");
  Position p;
  p.line = QO_TRY(Unsigned(v, "line", "position"));
  p.character = QO_TRY(Unsigned(v, "character", "position"));
  return p;
}

Result<Range> RangeFromJSON(const json::Value& v) {
  if (!v.is_object() || !v.contains("start") || !v.contains("end")) return Fail("invalid range");
  Range r;
  r.start = QO_TRY(PositionFromJSON(v["start"]));
  r.end = QO_TRY(PositionFromJSON(v["end"]));
  return r;
}

Result<ContentChange> ContentChangeFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail("invalid content change");
  ContentChange c;
  auto text = v.find("text");
  if (text == v.end() || !text->is_string()) return Fail("invalid content change");
  c.text = text->get<std::string>();
  // An explicit null counts as no range; such a change parses here and is refused later by
  // ApplyChanges.
  if (auto r = v.find("range"); r != v.end() && !r->is_null()) c.range = QO_TRY(RangeFromJSON(*r));
  return c;
}

// converter_ reads uri_, not the moved-from parameter, which relies on uri_ being declared first.
// content_ is only a view, so the caller's text must outlive the mapper unchanged.
ColumnMapper::ColumnMapper(span::URI uri, std::string_view content)
    : uri_(std::move(uri)), converter_(span::NewContentConverter(uri_.str(), content)), content_(content) {}

Result<span::Point> ColumnMapper::Point(const Position& p) const {
  int64_t line = p.line + 1;
  int64_t offset = QO_TRY(converter_.ToOffset(line, 1));
  span::Point start = span::NewPoint(line, 1, offset);
  return span::FromUTF16Column(start, p.character + 1, content_);
}

Result<span::Span> ColumnMapper::RangeSpan(const Range& r) const {
  span::Point start = QO_TRY(Point(r.start));
  span::Point end = QO_TRY(Point(r.end));
  span::Span s = span::New(uri_, start, end);
  QO_TRY(s.update(converter_, true, true));
  return s;
}

// `text` is the function's own copy, so when a later change fails the partly edited copy is
// dropped and the caller gets only the error.
Result<std::string> ApplyChanges(const span::URI& uri, std::string text, const std::vector<ContentChange>& changes) {
  if (changes.empty()) return Fail("no content changes provided");
  for (const ContentChange& c : changes) {
    if (!c.range) return Fail("invalid range supplied");
    // Built anew for each change, because the previous splice moved the offsets and replaced the
    // text the old mapper viewed.
    ColumnMapper m(uri, text);
    span::Span s = QO_TRY(m.RangeSpan(*c.range));
    // Without the order check a reversed range would duplicate text: start 2 and end 1 in "abc\n"
    // with "x" would give "abxbc\n".
    if (!s.Start().HasOffset() || s.End().raw().Offset < s.Start().raw().Offset) {
      return Fail("invalid range supplied");
    }
    size_t start = static_cast<size_t>(s.Start().raw().Offset);
    size_t end = static_cast<size_t>(s.End().raw().Offset);
    text = text.substr(0, start) + c.text + text.substr(end);
  }
  return text;
}

}  // namespace qo::lsp
