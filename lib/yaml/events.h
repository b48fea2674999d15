// Parse events of a YAML stream. The block-style YAML that Kubernetes files
// are written in is read by a scanner of our own; anything else (anchors,
// tags, directives, complex keys, tabs, multi-line flow collections, any
// error) is read by libyaml, which also words every error. Both give the same
// events with the same positions.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/yaml/node.h"

namespace qo::yaml::events {

// A position as libyaml counts it: `index` and `column` in characters, the
// index from the start of the text after any byte order mark; `offset` is
// the same place in bytes of the whole text.
struct Pos {
  size_t index = 0;
  size_t line = 0;
  size_t column = 0;
  size_t offset = 0;
  bool operator==(const Pos&) const = default;
};

struct Event {
  enum Type { kDocumentStart, kDocumentEnd, kScalar, kSequenceStart, kSequenceEnd, kMappingStart, kMappingEnd, kAlias };
  Type type = kScalar;
  std::string_view anchor;  // alias: the name referred to
  std::string_view tag;
  std::string_view value;
  ScalarStyle style = ScalarStyle::kPlain;  // scalars
  bool flow = false;                        // collections
  bool implicit = false;                    // documents: without "---" / "..."
  Pos start;
  Pos end;
};

// Reads the events of a UTF-8 text in order. Strings in an event stay valid
// until the next call.
class Reader {
 public:
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next event, or false at the end of the stream.
  Result<bool> Next(Event* ev);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// For tests: every event of `text` as one line with all its fields, read by
// libyaml alone, by our scanner alone (nullopt when it hands any part of the
// text to libyaml), or by Reader.
enum class Via { kLibyaml, kScanner, kReader };
Result<std::optional<std::vector<std::string>>> EventLines(std::string_view text, Via via);

// How many times this process has handed a text (from some document on) to
// libyaml.
size_t Fallbacks();

}  // namespace qo::yaml::events
