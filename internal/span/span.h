// Places in text files: byte offsets, 1-based lines and byte columns, the
// UTF-16 columns editors send, and the file URIs files are keyed by.
//
//   auto conv = span::NewContentConverter("a.yaml", text);
//   auto [line, col] = QO_TRY(conv.ToPosition(offset));
//   int64_t off = QO_TRY(conv.ToOffset(line, col));
//   span::URI uri = span::URIFromPath("/work/a b.yaml");   // file:///work/a%20b.yaml
//   std::string path = QO_TRY(uri.Filename());
//
// A path and the URI an editor sends for the same file give the same URI:
// both directions upper-case drive letters and escape alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::span {

// A file:// URI, or for other inputs the text as given.
class URI {
 public:
  URI() = default;
  explicit URI(std::string text) : text_(std::move(text)) {}
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Whether the text begins with "file://".
  bool IsFile() const;
  // The file's path, with the platform's separators. The empty URI gives
  // the empty path. Errors: "only file URIs are supported, got %q from %q",
  // or the URI parser's.
  Result<std::string> Filename() const;
  auto operator<=>(const URI&) const = default;

 private:
  std::string text_;
};

// The canonical form of a URI an editor sent: a third slash after
// "file://", escapes decoded and applied again as URIFromPath does, the
// drive letter upper-cased. Texts not beginning with "file://" come back
// unchanged, and so does a file URI whose escapes cannot be decoded.
URI URIFromURI(std::string_view text);
// The URI of a path: "$GOROOT" expanded, made absolute (unless a drive
// path), the drive letter upper-cased behind a "/", separators as "/", and
// escaped. The empty path gives the empty URI.
URI URIFromPath(std::string_view path);

// A place in a file: 1-based line and byte column (0 when not set) and
// 0-based byte offset (-1 when not set).
struct PointValue {
  int64_t Line = 0;
  int64_t Column = 0;
  int64_t Offset = -1;

  bool HasPosition() const { return Line >= 1; }
  bool HasOffset() const { return Offset >= 0; }
  bool IsValid() const { return HasPosition() || HasOffset(); }
  auto operator<=>(const PointValue&) const = default;
};

void to_json(json::Value& j, const PointValue& p);
void from_json(const json::Value& j, PointValue& p);

class Converter;

class Point {
 public:
  Point() = default;
  explicit Point(PointValue v) : v_(v) {}
  int64_t Line() const { return v_.Line; }
  int64_t Column() const { return v_.Column; }
  bool HasPosition() const { return v_.HasPosition(); }
  bool HasOffset() const { return v_.HasOffset(); }
  bool IsValid() const { return v_.IsValid(); }
  // The byte offset. Asking a point without one is a mistake of the caller
  // ("offset not set in %v").
  Result<int64_t> Offset() const;
  const PointValue& raw() const { return v_; }
  PointValue& raw() { return v_; }
  auto operator<=>(const Point&) const = default;

 private:
  PointValue v_;
};

// A point; an offset of 0 given for a point after the first line counts as
// not set.
Point NewPoint(int64_t line, int64_t column, int64_t offset);
// The point that is neither a position nor an offset.
Point InvalidPoint();

class Span {
 public:
  Span() : start_(InvalidPoint()), end_(InvalidPoint()) {}
  Span(URI uri, Point start, Point end) : uri_(std::move(uri)), start_(start), end_(end) {}
  const URI& uri() const { return uri_; }
  const Point& Start() const { return start_; }
  const Point& End() const { return end_; }
  bool IsValid() const { return start_.IsValid(); }
  // Fills what the span lacks: line and column from offsets
  // (`with_positions`), offsets from lines and columns (`with_offsets`).
  Status update(const Converter& c, bool with_positions, bool with_offsets);
  auto operator<=>(const Span&) const = default;

 private:
  URI uri_;
  Point start_;
  Point end_;
};

// A span over `start`..`end`; an end that is invalid or all zero becomes the
// start.
Span New(URI uri, Point start, Point end);
Span InvalidSpan();

struct Position {
  int64_t line = 0;
  int64_t column = 0;
  auto operator<=>(const Position&) const = default;
};

class Converter {
 public:
  virtual ~Converter() = default;
  virtual Result<int64_t> ToOffset(int64_t line, int64_t column) const = 0;
  virtual Result<Position> ToPosition(int64_t offset) const = 0;
};

// The line table of one file: its name, size and the offsets at which its
// lines start. A line starts at 0 when the content is not empty and after
// every line feed that is not the last byte.
struct LineTable {
  std::string name;
  int64_t size = 0;
  std::vector<int64_t> lines;
};

class FileConverter : public Converter {
 public:
  explicit FileConverter(std::shared_ptr<const LineTable> table) : table_(std::move(table)) {}
  // Errors: "line is not valid", "line is beyond end of file %v", "column is
  // beyond end of file", "line is not in file", "invalid pos".
  Result<int64_t> ToOffset(int64_t line, int64_t column) const override;
  // Errors: "offset %v is past the end of the file %v". A negative offset
  // counts as 0; the size gives the line after the last, column 1.
  Result<Position> ToPosition(int64_t offset) const override;
  const LineTable& table() const { return *table_; }

 private:
  std::shared_ptr<const LineTable> table_;
};

class TokenConverter : public Converter {
 public:
  explicit TokenConverter(FileConverter file) : file_(std::move(file)) {}
  Result<int64_t> ToOffset(int64_t line, int64_t column) const override { return file_.ToOffset(line, column); }
  Result<Position> ToPosition(int64_t offset) const override { return file_.ToPosition(offset); }

 private:
  FileConverter file_;
};

TokenConverter NewContentConverter(std::string_view filename, std::string_view content);

// Moves `p` (normally the start of a line) to the 1-based UTF-16 column
// `chr` of `content`, counting characters outside the Basic Multilingual
// Plane as two columns and stopping at the line's end. Errors:
// "FromUTF16Column: point is missing offset", "FromUTF16Column: offset (%v)
// greater than length of content (%v)", "FromUTF16Column: chr goes beyond
// the content".
Result<Point> FromUTF16Column(Point p, int64_t chr, std::string_view content);

}  // namespace qo::span
