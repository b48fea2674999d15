// The scanner of our own behind events::Reader: reads block-style YAML
// straight from the bytes into events, one document at a time, and gives up
// on anything it does not read exactly as libyaml does.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/yaml/events.h"

namespace qo::yaml::events {

class Scanner {
 public:
  explicit Scanner(std::string_view text);

  enum class Step { kDocument, kEnd, kGiveUp };
  // The events of the next document (start to end) in `out`, or kEnd after
  // the last one, or kGiveUp when the document (or what follows it, as far
  // as its end depends on it) is not for this scanner. After kGiveUp the
  // scanner is not used again.
  Step NextDocument(std::vector<Event>& out);

 private:
  enum class Ctx { kRoot, kValue, kEntry };
  struct At {  // a byte position with its line
    size_t pos = 0;
    size_t line = 0;
    size_t line_start = 0;
  };
  struct ScalarScan {
    std::string_view value;
    At start;
    At end;
    bool multi_line = false;
    bool colon = false;  // stopped at ':' followed by a blank
  };

  char C(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  char Cur() const { return C(p_); }
  bool AtEnd() const { return p_ >= s_.size(); }
  bool IsBreak(size_t i) const { return C(i) == '\n' || C(i) == '\r'; }
  bool IsBlankz(size_t i) const { return i >= s_.size() || C(i) == ' ' || C(i) == '\n' || C(i) == '\r'; }
  bool IsEntry(size_t i) const { return C(i) == '-' && IsBlankz(i + 1); }
  bool AtDocMarker() const;
  void NewLine();
  void SkipToToken();
  // Whether only blanks and a comment follow on the current line.
  bool RestOfLineEmpty() const;
  At Here() const { return At{p_, line_, line_start_}; }
  Pos MarkOf(const At& a) const;
  Pos HereMark() { return MarkOf(Here()); }
  // Where the next token starts, or the end of the stream as a collection
  // indented by `indent` sees it.
  Pos EndMark(int indent);
  size_t Column();
  size_t CharIndex(size_t pos) const;
  size_t WideBefore(size_t pos) const;  // how many wide characters start before `pos`

  void Emit(Event::Type type, Pos start, Pos end, bool flow = false);
  void EmitScalar(std::string_view value, ScalarStyle style, Pos start, Pos end);
  std::string& Store();

  bool Node(int parent_indent, Ctx ctx, Pos empty_mark, size_t depth);
  bool Mapping(int indent, const ScalarScan& first_key, ScalarStyle key_style, size_t depth);
  bool Sequence(int indent, bool indentless, size_t depth);
  bool Plain(int parent_indent, ScalarScan& out);
  bool Quoted(ScalarScan& out);
  bool BlockScalar(int parent_indent);
  bool BlockBreaks(int parent_indent, int* indent, std::string& breaks, At* end_mark);
  bool Flow(size_t depth);
  bool FlowPlain(ScalarScan& out);
  bool FlowNode(size_t depth);
  // A key scalar at the current position: plain or quoted on one line and
  // followed by ':' and a blank.
  bool Key(int parent_indent, ScalarScan& out, ScalarStyle& style);

  std::string_view s_;
  size_t base_ = 0;  // after a byte order mark
  bool usable_ = true;
  bool first_ = true;
  bool done_ = false;
  size_t p_ = 0;
  size_t line_ = 0;
  size_t line_start_ = 0;
  // Characters of more than one byte: where each starts, and the bytes
  // past the first of all of them up to each.
  std::vector<size_t> wide_starts_;
  std::vector<size_t> wide_extra_;
  mutable size_t wide_hint_ = 0;
  std::vector<Event>* out_ = nullptr;
  std::deque<std::string> store_;
};

}  // namespace qo::yaml::events
