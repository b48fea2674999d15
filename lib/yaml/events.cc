/*
 * Reads YAML text as a series of events with their positions, from the scanner as long as it copes
 * and from libyaml otherwise. The reader hands out the scanner's events one at a time, a document
 * at once in store. When the scanner gives up, libyaml starts again from the beginning, the events
 * already delivered are skipped, and the reader stays with libyaml from then on. The text is held
 * as a view, so it must outlive the reader. A printed form of the events is the same for both
 * sources, which lets them be compared.
 */
#include "lib/yaml/events.h"

#include <yaml.h>

#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/scanner.h"

namespace qo::yaml::events {
namespace {

// Counts switches from the scanner to libyaml over all readers in the process; using libyaml
// directly does not add to it. Atomic, as readers may work on several threads.
std::atomic<size_t> fallbacks{0};

// Converts libyaml's marks (which count characters) to byte offsets, walking
// a cursor forwards or backwards from the last position asked for.
class OffsetMap {
 public:
  explicit OffsetMap(std::string_view text) : text_(text) {
    // libyaml's character count leaves out a leading byte order mark, so character 0 is byte 3
    // there.
    if (text_.starts_with("\xEF\xBB\xBF")) base_ = 3;
    ascii_ = true;
    for (unsigned char c : text_) {
      if (c >= 0x80) {
        ascii_ = false;
        break;
      }
    }
    byte_ = base_;
  }

  size_t ByteOffset(size_t char_index) {
    // Plain ASCII has one byte per character, so no walk is needed.
    if (ascii_) return char_index + base_;
    // `char_` and `byte_` move together, and a step takes a lead byte with its continuation bytes:
    // in "é:" character 1 is byte 2. Marks mostly grow, so starting from the last position avoids
    // walking the text again for each one. An index past the end stops at the text's size.
    while (char_ < char_index && byte_ < text_.size()) {
      byte_++;
      while (byte_ < text_.size() && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) byte_++;
      char_++;
    }
    // An event can start before the place where the last mark was, so the cursor must be able to
    // go back.
    while (char_ > char_index && byte_ > base_) {
      byte_--;
      while (byte_ > base_ && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) byte_--;
      char_--;
    }
    return byte_;
  }

  Pos Convert(const yaml_mark_t& m) { return Pos{m.index, m.line, m.column, ByteOffset(m.index)}; }

 private:
  std::string_view text_;
  bool ascii_ = true;
  size_t base_ = 0;
  size_t char_ = 0;
  size_t byte_ = 0;
};

// Line and column of a byte offset, for errors that libyaml reports by offset.
Mark MarkAtOffset(std::string_view text, size_t offset) {
  Mark m;
  m.offset = offset;
  // Continuation bytes add no column: for offset 4 in "a\né!" this counts one line break and one
  // column.
  for (size_t i = 0; i < offset && i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      m.line++;
      m.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      m.column++;
    }
  }
  return m;
}

// Anchors and tags are optional and come as null when absent, which gives an empty view.
std::string_view View(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// A libyaml parser over a text.
class Libyaml {
 public:
  explicit Libyaml(std::string_view text) : text_(text), offsets_(text) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps the pointer without copying the text, so the text has to live as long as this
    // object.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Libyaml() {
    Release();
    yaml_parser_delete(&parser_);
  }
  Libyaml(const Libyaml&) = delete;
  Libyaml& operator=(const Libyaml&) = delete;

  // The next event other than the stream's start, or false at its end.
  Result<bool> Next(Event* out) {
    for (;;) {
      // Frees the previous event's strings before the parser overwrites the structure that holds
      // them.
      Release();
      if (!yaml_parser_parse(&parser_, &event_)) return Fail(ParserError());
      // Set after a successful parse, so a failed one leaves nothing for the destructor to free.
      live_ = true;
      if (event_.type == YAML_STREAM_END_EVENT) return false;
      if (Convert(out)) return true;
    }
  }

 private:
  void Release() {
    if (live_) yaml_event_delete(&event_);
    live_ = false;
  }

  // Returns false for a type without a counterpart, such as the stream's start, and the caller
  // then takes the next event. `out` is reset first because a case fills just the fields it has:
  // an alias must not keep the tag or value of the event before it.
  bool Convert(Event* out) {
    const yaml_event_t& e = event_;
    *out = Event{};
    out->start = offsets_.Convert(e.start_mark);
    out->end = offsets_.Convert(e.end_mark);
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        out->type = Event::kDocumentStart;
        // Implicit means the text has no "---" marker for this document; at its end, no "...".
        out->implicit = e.data.document_start.implicit != 0;
        return true;
      case YAML_DOCUMENT_END_EVENT:
        out->type = Event::kDocumentEnd;
        out->implicit = e.data.document_end.implicit != 0;
        return true;
      case YAML_SCALAR_EVENT:
        out->type = Event::kScalar;
        out->anchor = View(e.data.scalar.anchor);
        out->tag = View(e.data.scalar.tag);
        // Built with the length, since a scalar may contain a zero byte from an escape, at which a
        // plain C string would end.
        out->value = std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: out->style = ScalarStyle::kSingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: out->style = ScalarStyle::kDoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: out->style = ScalarStyle::kLiteral; break;
          case YAML_FOLDED_SCALAR_STYLE: out->style = ScalarStyle::kFolded; break;
          default: out->style = ScalarStyle::kPlain; break;
        }
        return true;
      case YAML_ALIAS_EVENT:
        out->type = Event::kAlias;
        out->anchor = View(e.data.alias.anchor);
        return true;
      case YAML_SEQUENCE_START_EVENT:
        out->type = Event::kSequenceStart;
        out->anchor = View(e.data.sequence_start.anchor);
        out->tag = View(e.data.sequence_start.tag);
        out->flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        return true;
      case YAML_MAPPING_START_EVENT:
        out->type = Event::kMappingStart;
        out->anchor = View(e.data.mapping_start.anchor);
        out->tag = View(e.data.mapping_start.tag);
        out->flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        return true;
      case YAML_SEQUENCE_END_EVENT:
        out->type = Event::kSequenceEnd;
        return true;
      case YAML_MAPPING_END_EVENT:
        out->type = Event::kMappingEnd;
        return true;
      default:
        return false;
    }
  }

  // The parser's error as Go's YAML library reports it: "yaml: line L:
  // problem" with L the problem's line (counted from 0 by the parser, from 1
  // for scanner errors) or else the context's, and no line at all when both
  // are on the first line or the input could not be decoded.
  Error ParserError() {
    std::string problem = parser_.problem ? parser_.problem : "unknown problem parsing YAML content";
    Mark mark;
    if (parser_.error == YAML_READER_ERROR) {
      // A decoding error comes with a byte offset and no usable mark, so line and column are
      // counted from the text.
      mark = MarkAtOffset(text_, parser_.problem_offset);
    } else if (parser_.error == YAML_MEMORY_ERROR) {
      return New("yaml: out of memory");
    } else {
      OffsetMap map(text_);
      const Pos p = map.Convert(parser_.problem_mark);
      mark = Mark{p.offset, p.line, p.column};
    }
    size_t line = 0;
    if (parser_.problem_mark.line != 0) {
      line = parser_.problem_mark.line + (parser_.error == YAML_SCANNER_ERROR ? 1 : 0);
    } else if (parser_.context_mark.line != 0) {
      line = parser_.context_mark.line;
    }
    // The message must be built first, as `problem` is moved away below.
    std::string msg = line != 0 ? fmt::format("yaml: line {}: {}", line, problem) : "yaml: " + problem;
    return Error::Make(std::move(msg), {}, kSyntaxError, std::nullopt,
                       std::make_shared<Location>(mark, std::move(problem)));
  }

  std::string_view text_;
  OffsetMap offsets_;
  yaml_parser_t parser_;
  yaml_event_t event_;
  // Whether `event_` holds memory that still has to be freed.
  bool live_ = false;
};

std::string Line(const Event& e) {
  // Indexed by the event's type, so the names must stand in the order of its enumerators; a new
  // type needs a name at its place.
  static constexpr std::string_view kTypes[] = {"doc-start", "doc-end", "scalar", "seq-start",
                                                "seq-end",   "map-start", "map-end", "alias"};
  auto pos = [](const Pos& p) { return fmt::format("{}:{}:{}@{}", p.line, p.column, p.index, p.offset); };
  return fmt::format("{} anchor={} tag={} value={} style={} flow={} implicit={} {}-{}", kTypes[e.type],
                     gofmt::Quote(e.anchor), gofmt::Quote(e.tag), gofmt::Quote(e.value), static_cast<int>(e.style),
                     e.flow, e.implicit, pos(e.start), pos(e.end));
}

}  // namespace

struct Reader::State {
  explicit State(std::string_view t) : text(t), scanner(t) {}
  // Kept besides the scanner so that libyaml can start over from the first byte.
  std::string_view text;
  Scanner scanner;
  std::vector<Event> document;
  // Index in `document` of the next event to hand out; equal to its size when another document is
  // needed.
  size_t next = 0;
  // Events handed out from the scanner over all documents, which is the number to skip after a
  // switch to libyaml.
  size_t delivered = 0;
  // Null while the scanner is in use; once set, it serves the remaining calls.
  std::unique_ptr<Libyaml> libyaml;
};

Reader::Reader(std::string_view text) : state_(std::make_unique<State>(text)) {}
Reader::~Reader() = default;

Result<bool> Reader::Next(Event* ev) {
  State& s = *state_;
  if (s.libyaml) return s.libyaml->Next(ev);
  // A loop rather than a single test, so a document without events leads to the next step instead
  // of a read past the end.
  while (s.next == s.document.size()) {
    switch (s.scanner.NextDocument(s.document)) {
      case Scanner::Step::kDocument:
        s.next = 0;
        break;
      case Scanner::Step::kEnd:
        return false;
      case Scanner::Step::kGiveUp: {
        // libyaml reads the text from the start; the events already given
        // are the same as its first ones.
        fallbacks++;
        s.document.clear();
        s.libyaml = std::make_unique<Libyaml>(s.text);
        // If 9 events were delivered before the scanner gave up, libyaml's first 9 are read into
        // `ev` and dropped, and the tenth is returned. An error met on the way is passed on.
        for (size_t i = 0; i < s.delivered; i++) {
          if (!QO_TRY(s.libyaml->Next(ev))) return false;
        }
        return s.libyaml->Next(ev);
      }
    }
  }
  *ev = s.document[s.next++];
  s.delivered++;
  return true;
}

Result<std::optional<std::vector<std::string>>> EventLines(std::string_view text, Via via) {
  std::vector<std::string> lines;
  Event ev;
  switch (via) {
    case Via::kLibyaml: {
      Libyaml lib(text);
      while (QO_TRY(lib.Next(&ev))) lines.push_back(Line(ev));
      break;
    }
    case Via::kScanner: {
      Scanner scanner(text);
      std::vector<Event> doc;
      for (;;) {
        const Scanner::Step step = scanner.NextDocument(doc);
        // An empty optional says that the scanner gave up, as distinct from an error; lines
        // gathered from earlier documents are dropped.
        if (step == Scanner::Step::kGiveUp) return std::optional<std::vector<std::string>>();
        if (step == Scanner::Step::kEnd) break;
        for (const Event& e : doc) lines.push_back(Line(e));
      }
      break;
    }
    case Via::kReader: {
      Reader reader(text);
      while (QO_TRY(reader.Next(&ev))) lines.push_back(Line(ev));
      break;
    }
  }
  return std::optional<std::vector<std::string>>(std::move(lines));
}

size_t Fallbacks() { return fallbacks.load(); }

}  // namespace qo::yaml::events
