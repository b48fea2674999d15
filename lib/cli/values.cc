/*
 * Turns command-line text into the typed values that command members hold. TypedValue in values.h
 * picks a decoder by member type, and for lists and maps it first cuts the text with SplitList,
 * then handles each part. Failures come back as a Status or Result, and the decoders in detail
 * write their output only on success. Paths are resolved against HOME and the working folder at
 * the time of the call.
 */
#include "lib/cli/values.h"

#include "lib/fs/fs.h"
#include "lib/gofmt/duration.h"
#include "lib/gofmt/strconv.h"
#include "lib/http/url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>

namespace qo::cli {

Result<bool> ParseBool(std::string_view s) {
  auto b = gofmt::ParseBool(s);
  if (!b) return Fail(fmt::format("expected a boolean value but got \"{}\"", s));
  return *b;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) { return gofmt::ParseDuration(text); }

Result<URL> ParseURL(std::string_view text) {
  boost::urls::url parsed = QO_TRY(http::Parse(text));
  URL u;
  u.raw = std::string(text);
  u.scheme = std::string(parsed.scheme());
  for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  u.host = std::string(parsed.encoded_host_and_port());
  u.path = std::string(parsed.encoded_path());
  u.query = std::string(parsed.encoded_query());
  u.fragment = std::string(parsed.encoded_fragment());
  return u;
}

// Only "~" itself and a leading "~/" expand; "~bob/x" is taken as a relative path. If getcwd
// fails, the result stays relative.
std::string ExpandPath(std::string_view path) {
  std::string p(path);
  if (p == "~" || p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    p = std::string(home ? home : "") + p.substr(1);
  }
  if (!p.starts_with("/")) {
    // No fixed buffer: a working folder of any length makes the path
    // absolute (getcwd allocates what it needs).
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (cwd) p = std::string(cwd.get()) + "/" + p;
  }
  return fs::Clean(p);
}

namespace detail {

Status DecodeString(std::string& out, std::string_view text, const Param& p) {
  if (p.type == "path") {
    // Empty must stay empty here, since ExpandPath would turn it into the working folder.
    out = text.empty() ? std::string() : ExpandPath(text);
    return Ok();
  }
  if (p.type == "existingfile" || p.type == "existingdir") {
    if (text == "-" || text.empty()) {
      out = std::string(text);
      return Ok();
    }
    std::string path = ExpandPath(text);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
      return Fail(Errorf("{}: {}", path, std::strerror(errno)));
    }
    bool dir = S_ISDIR(st.st_mode);
    // Anything that is not a folder passes as "existingfile", including devices and pipes.
    if (p.type == "existingfile" && dir) return Fail(Errorf("\"{}\" exists but is a directory", path));
    if (p.type == "existingdir" && !dir) return Fail(Errorf("\"{}\" exists but is not a directory", path));
    out = path;
    return Ok();
  }
  out = std::string(text);
  return Ok();
}

Status DecodeInt(int64_t& out, std::string_view text, int64_t min, int64_t max) {
  auto bad = [&] { return Fail(Errorf("expected a valid integer but got \"{}\"", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so "-0x10" gives -16. A bare leading zero does not mean octal: "010"
  // is 10.
  if (s.size() > 2 && s[0] == '0') {
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (b == 'x') base = 16;
    if (b == 'o') base = 8;
    if (b == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return bad();
  unsigned __int128 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return bad();
    if (d >= base) return bad();
    v = v * base + d;
    // Stops long input before the 128-bit accumulator can wrap.
    if (v > (static_cast<unsigned __int128>(1) << 64)) return bad();
  }
  // Negating in 128 bits lets INT64_MIN through, whose magnitude 2^63 does not fit in int64_t.
  __int128 sv = neg ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  if (sv < min || sv > max) return Fail(Errorf("value \"{}\" out of range", text));
  out = static_cast<int64_t>(sv);
  return Ok();
}

Status DecodeDouble(double& out, std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  // strtod sets errno only on failure, so a stale ERANGE would reject a good number.
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE || std::isnan(d)) {
    return Fail(Errorf("expected a valid number but got \"{}\"", text));
  }
  out = d;
  return Ok();
}

// With sep ',', "a,b\,c," gives "a", "b,c" and "". A backslash before any other character is kept.
// Empty text gives no elements, but with sep 0 the whole text is one element, even when empty.
std::vector<std::string> SplitList(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (sep == 0) {
    out.emplace_back(text);
    return out;
  }
  if (text.empty()) return out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == sep) {
      cur += sep;
      ++i;
    } else if (text[i] == sep) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  out.push_back(std::move(cur));
  return out;
}

}  // namespace detail
}  // namespace qo::cli
