/*
 * Brings paths and editor URIs into one escaped form, and converts between byte offsets and line
 * and column. The URI functions decode first, fix the drive letter and then escape, so that equal
 * files end in equal text. For places, NewContentConverter scans the content once into a table of
 * line starts, which copies of the converter share and do not change. Span::update asks a
 * converter for what its two points lack, and errors come back through Result or Status.
 */
#include "internal/span/span.h"

#include <algorithm>
#include <cstdlib>

#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/sprintf.h"
#include "lib/http/url.h"

namespace qo::span {

namespace {

// The folder "$GOROOT" stands for when the variable is not set: where the
// distribution's Go toolchain lives.
constexpr std::string_view kDefaultGoroot = "/usr/lib/go";

// Takes an unsigned char because the ranges above 0x7F would be missed by a negative char; callers
// cast before the call.
bool IsLetter(unsigned char c) {
  // Letters of Latin-1: ASCII letters and the accented ranges (not × and ÷).
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c != 0xD7 && c != 0xF7) || c == 0xAA ||
         c == 0xB5 || c == 0xBA;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The third byte is required but not looked at: "c:x" counts as a drive path, "c:" alone does not.
bool IsWindowsDrivePath(std::string_view p) {
  return p.size() >= 3 && IsLetter(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

bool IsWindowsDriveURIPath(std::string_view p) {
  return p.size() >= 4 && p[0] == '/' && IsLetter(static_cast<unsigned char>(p[1])) && p[2] == ':';
}

// The bytes EscapePath leaves as they are. "/" has to be among them to keep the separators, and
// ":" to keep "/C:/" readable as a drive.
bool Unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a UTF-8 character gives one escape per byte: é (C3 A9) becomes "%C3%A9".
// The digits are always upper case, because URIs are compared as text.
std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes; false when one is malformed.
bool UnescapePath(std::string_view in, std::string& out) {
  // `out` is rebuilt from empty and holds only a part of the path when false is returned, so
  // callers must then drop it.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3,
    // so the escape is malformed.
    if (i + 2 >= in.size()) return false;
    int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return true;
}

Result<std::string> FileNameOf(const URI& uri) {
  // The empty URI is answered before parsing, since it has no scheme and would otherwise fail the
  // check for "file".
  if (uri.empty()) return std::string();
  auto u = http::Parse(uri.str());
  if (!u) return Fail(u.error());
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "file") {
    return Fail(gofmt::Sprintf("only file URIs are supported, got %q from %q", scheme, uri.str()));
  }
  std::string path = u->path();
  // Drops the slash a URI puts before a drive: "/c:/Work/a.yaml" becomes "C:/Work/a.yaml".
  if (IsWindowsDriveURIPath(path)) {
    path = path.substr(1);
    path[0] = Upper(path[0]);
  }
  return path;
}

std::string PointText(const PointValue& p) { return gofmt::Sprintf("{%d %d %d}", p.Line, p.Column, p.Offset); }

}  // namespace

// --- URIs -------------------------------------------------------------------

bool URI::IsFile() const { return text_.starts_with("file://"); }

Result<std::string> URI::Filename() const {
  // Paths use "/" on every platform this program runs on.
  return FileNameOf(*this);
}

URI URIFromURI(std::string_view text) {
  if (!text.starts_with("file://")) return URI(std::string(text));
  std::string rest(text.substr(7));
  if (!rest.starts_with("/")) rest.insert(rest.begin(), '/');
  std::string path;
  // Decoding comes before the drive check because editors may escape the colon: "/c%3A/Work" shows
  // its drive only as "/c:/Work". On a bad escape the original text is returned, not the
  // half-decoded path.
  if (!UnescapePath(rest, path)) return URI(std::string(text));
  if (IsWindowsDriveURIPath(path)) path[1] = Upper(path[1]);
  return URI("file://" + EscapePath(path));
}

URI URIFromPath(std::string_view in) {
  if (in.empty()) return URI();
  std::string path(in);
  if (path.size() >= 7) {
    std::string head = path.substr(0, 7);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    // The first seven characters are compared in upper case, so "$goroot/src" is expanded too. A
    // GOROOT that is set but empty counts as not set.
    if (head == "$GOROOT") {
      const char* goroot = std::getenv("GOROOT");
      path = std::string(goroot != nullptr && *goroot != '\0' ? std::string_view(goroot) : kDefaultGoroot) +
             path.substr(7);
    }
  }
  if (!IsWindowsDrivePath(path)) {
    // When no absolute path can be found, the path stays as given. Drive paths skip this step, as
    // they have no leading "/" and would look relative.
    if (auto abs = fs::Abs(path)) path = *abs;
  } else {
    path = "/" + path;
    path[1] = Upper(path[1]);
  }
  return URI("file://" + EscapePath(path));
}

// --- points and spans ---------------------------------------------------------

void to_json(json::Value& j, const PointValue& p) {
  j = json::Value{{"line", p.Line}, {"column", p.Column}, {"offset", p.Offset}};
}

void from_json(const json::Value& j, PointValue& p) {
  // Starts from the defaults, so a key that is absent or not an integer leaves 0 for line and
  // column and -1 for the offset, whatever `p` held before.
  p = PointValue{};
  if (auto it = j.find("line"); it != j.end() && it->is_number_integer()) p.Line = it->get<int64_t>();
  if (auto it = j.find("column"); it != j.end() && it->is_number_integer()) p.Column = it->get<int64_t>();
  if (auto it = j.find("offset"); it != j.end() && it->is_number_integer()) p.Offset = it->get<int64_t>();
}

Result<int64_t> Point::Offset() const {
  if (!v_.HasOffset()) return Fail(gofmt::Sprintf("offset not set in %s", PointText(v_)));
  return v_.Offset;
}

Point NewPoint(int64_t line, int64_t column, int64_t offset) {
  PointValue p{line, column, offset};
  if (offset == 0 && line > 1) p.Offset = -1;
  return Point(p);
}

Point InvalidPoint() { return Point(PointValue{0, 0, -1}); }

Span New(URI uri, Point start, Point end) {
  // The all-zero end needs its own test: its offset 0 makes it valid, though it usually comes from
  // fields nobody filled in.
  if (!end.IsValid() || end.raw() == PointValue{0, 0, 0}) end = start;
  return Span(std::move(uri), start, end);
}

Span InvalidSpan() { return Span(URI(), InvalidPoint(), InvalidPoint()); }

namespace {

Status UpdatePosition(PointValue& p, const Converter& c) {
  auto pos = c.ToPosition(p.Offset);
  if (!pos) return Fail(pos.error());
  p.Line = pos->line;
  p.Column = pos->column;
  return Ok();
}

Status UpdateOffset(PointValue& p, const Converter& c) {
  auto off = c.ToOffset(p.Line, p.Column);
  if (!off) return Fail(off.error());
  p.Offset = *off;
  return Ok();
}

}  // namespace

// Works on the stored points through references. If converting the end fails, what was already
// filled into the start stays there.
Status Span::update(const Converter& c, bool with_positions, bool with_offsets) {
  if (!IsValid()) return Fail("cannot add information to an invalid span");
  PointValue& s = start_.raw();
  PointValue& e = end_.raw();
  // Only the start decides whether positions are filled. A valid start without a position must
  // have an offset, so there is something to convert.
  if (with_positions && !s.HasPosition()) {
    QO_TRY(UpdatePosition(s, c));
    // Equal offsets share one lookup. The whole start is copied, line and column included.
    if (e.Offset == s.Offset) {
      e = s;
    } else {
      QO_TRY(UpdatePosition(e, c));
    }
  }
  // An end that lacks its offset is reason enough, and the start's offset is then computed again
  // from its line and column as well.
  if (with_offsets && (!s.HasOffset() || (e.HasPosition() && !e.HasOffset()))) {
    QO_TRY(UpdateOffset(s, c));
    if (e.Line == s.Line && e.Column == s.Column) {
      e.Offset = s.Offset;
    } else {
      QO_TRY(UpdateOffset(e, c));
    }
  }
  return Ok();
}

// --- line tables --------------------------------------------------------------

namespace {

// Positions in the table count from 1, so a file of 3 bytes has the positions 1 to 4, the last
// being its end.
constexpr int64_t kBase = 1;

// The offset of a position (base plus offset) of the table.
Result<int64_t> OffsetIn(const LineTable& t, int64_t pos) {
  if (pos < kBase || pos > kBase + t.size) return Fail("invalid pos");
  return pos - kBase;
}

struct FilePosition {
  std::string filename;
  int64_t line = 0;
  int64_t column = 0;
};

Result<FilePosition> PositionFromOffset(const LineTable& t, int64_t off) {
  if (off > t.size) return Fail(gofmt::Sprintf("offset %v is past the end of the file %v", off, t.size));
  if (off < 0) off = 0;
  // The number of line starts at or before the offset.
  auto it = std::upper_bound(t.lines.begin(), t.lines.end(), off);
  int64_t line = it - t.lines.begin();
  int64_t start = line > 0 ? t.lines[static_cast<size_t>(line - 1)] : 0;
  if (off == t.size) return FilePosition{t.name, line + 1, 1};
  return FilePosition{t.name, line, off - start + 1};
}

}  // namespace

Result<Position> FileConverter::ToPosition(int64_t off) const {
  auto p = PositionFromOffset(*table_, off);
  if (!p) return Fail(p.error());
  return Position{p->line, p->column};
}

Result<int64_t> FileConverter::ToOffset(int64_t line, int64_t column) const {
  const LineTable& t = *table_;
  if (line < 0) return Fail("line is not valid");
  // The line after the last stands for the end of the file, the counterpart of what
  // PositionFromOffset returns for the size.
  int64_t last = static_cast<int64_t>(t.lines.size()) + 1;
  if (line > last) return Fail(gofmt::Sprintf("line is beyond end of file %v", last));
  if (line == last) {
    if (column <= 1) return t.size;
    return Fail("column is beyond end of file");
  }
  if (line == 0) return Fail("line is not in file");
  int64_t pos = kBase + t.lines[static_cast<size_t>(line - 1)] + column - 1;
  return OffsetIn(t, pos);
}

TokenConverter NewContentConverter(std::string_view filename, std::string_view content) {
  auto t = std::make_shared<LineTable>();
  t->name = std::string(filename);
  t->size = static_cast<int64_t>(content.size());
  if (!content.empty()) t->lines.push_back(0);
  // Stops before the last byte, so a final line feed opens no line: "ab\n" has the single start 0.
  // Writing i + 1 on the left keeps the unsigned size from wrapping when the content is empty.
  for (size_t i = 0; i + 1 < content.size(); ++i) {
    if (content[i] == '\n') t->lines.push_back(static_cast<int64_t>(i + 1));
  }
  return TokenConverter(FileConverter(std::move(t)));
}

Result<Point> FromUTF16Column(Point p, int64_t chr, std::string_view content) {
  if (!p.HasOffset()) return Fail("FromUTF16Column: point is missing offset");
  // Comes before the check against the content, so column 1 is accepted even for a point at the
  // end of the text.
  if (chr <= 1) return p;
  int64_t off = p.raw().Offset;
  if (off >= static_cast<int64_t>(content.size())) {
    return Fail(gofmt::Sprintf("FromUTF16Column: offset (%v) greater than length of content (%v)", off,
                               content.size()));
  }
  std::string_view rest = content.substr(static_cast<size_t>(off));
  // `count` is the UTF-16 column reached so far, while Column and Offset grow by bytes. The line
  // number is not touched, which is why a line feed ends the walk.
  for (int64_t count = 1; count < chr;) {
    if (rest.empty()) return Fail("FromUTF16Column: chr goes beyond the content");
    auto r = gofmt::DecodeRune(rest);
    if (r.rune == U'\n') break;
    if (r.rune >= 0x10000) {
      ++count;
      // `chr` points into the middle of a surrogate pair, so the point stays before the character.
      // In "a😀b" columns 2 and 3 both give offset 1, and column 4 gives offset 5.
      if (count >= chr) break;
    }
    ++count;
    p.raw().Column += r.width;
    p.raw().Offset += r.width;
    rest.remove_prefix(static_cast<size_t>(r.width));
  }
  return p;
}

}  // namespace qo::span
