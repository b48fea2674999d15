// Paths, modes and errors shared by every file system.
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/fs/fs.h"

namespace qo::fs {

// Works on modes, errors and paths as values and text, without asking a file system. Path errors
// carry a PathErrorInfo with their parts, from which WithPath and WithPaths build a new message
// for other paths. Clean brings a path to its shortest form, and Join, Dir and Rel are built on
// it. Match takes a pattern star by star: ScanChunk cuts off the text up to the next star and
// MatchChunk fits it to the name.
std::string FormatMode(FileMode m) {
  static constexpr std::string_view kTypes = "dalTLDpSugct?";
  std::string out;
  for (size_t i = 0; i < kTypes.size(); i++) {
    // Letter i belongs to bit 31 - i, from 'd' at bit 31 down to '?' at bit 19, so the letters
    // must stay in the order of the bits.
    if (m & (1u << (31 - i))) out += kTypes[i];
  }
  // A dash stands in when there is no type letter, so 0644 gives "-rw-r--r--". Several type bits
  // make the text longer.
  if (out.empty()) out = "-";
  static constexpr std::string_view kPerm = "rwxrwxrwx";
  for (size_t i = 0; i < 9; i++) {
    out += (m & (1u << (8 - i))) ? kPerm[i] : '-';
  }
  return out;
}

std::string ErrnoText(int errnum) {
  switch (errnum) {
    case ENOENT: return "no such file or directory";
    case EEXIST: return "file exists";
    case EACCES: return "permission denied";
    case EPERM: return "operation not permitted";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EINVAL: return "invalid argument";
    case ELOOP: return "too many levels of symbolic links";
    case EBADF: return "bad file descriptor";
    case EXDEV: return "invalid cross-device link";
    case ENAMETOOLONG: return "file name too long";
    case ENOSPC: return "no space left on device";
    case EROFS: return "read-only file system";
    case EBUSY: return "device or resource busy";
    default: break;
  }
  std::string text = strerror(errnum);
  // Lowers the first letter to match the texts above, but leaves a text that starts with two
  // capitals, such as an acronym.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Groups error numbers into kinds that callers can test for. A folder that isn't empty counts as
// kExist, like EEXIST.
static const ErrorKind& KindOf(int errnum) {
  switch (errnum) {
    case ENOENT: return kNotExist;
    case EEXIST:
    case ENOTEMPTY: return kExist;
    case EACCES:
    case EPERM: return kPermission;
    case ENOTDIR: return kNotDir;
    case EISDIR: return kIsDir;
    default: return kPathError;
  }
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  auto info = std::make_shared<PathErrorInfo>();
  info->op = op;
  info->path = path;
  info->errnum = errnum;
  info->text = ErrnoText(errnum);
  // Built before info is moved into the error. An example is "open a/b: no such file or
  // directory".
  std::string msg = fmt::format("{} {}: {}", op, path, info->text);
  return Error::Make(std::move(msg), {}, KindOf(errnum), std::nullopt, std::move(info));
}

Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int errnum) {
  auto info = std::make_shared<PathErrorInfo>();
  info->op = op;
  info->path = old_path;
  // A new_path that isn't empty marks an error with two paths; WithPath goes by it.
  info->new_path = new_path;
  info->errnum = errnum;
  info->text = ErrnoText(errnum);
  std::string msg = fmt::format("{} {} {}: {}", op, old_path, new_path, info->text);
  return Error::Make(std::move(msg), {}, KindOf(errnum), std::nullopt, std::move(info));
}

// Rebuilds the error for another path and keeps its kind, causes and exit status. An error without
// PathErrorInfo comes back unchanged, and one with two paths gets only the first replaced.
Error WithPath(const Error& err, std::string_view path) {
  const PathErrorInfo* info = err.OwnPayload<PathErrorInfo>();
  if (info == nullptr) return err;
  if (!info->new_path.empty()) return WithPaths(err, path, info->new_path);
  auto copy = std::make_shared<PathErrorInfo>(*info);
  copy->path = path;
  std::string msg = fmt::format("{} {}: {}", copy->op, path, copy->text);
  return Error::Make(std::move(msg), err.Causes(), err.Kind(), err.OwnExitStatus(), std::move(copy));
}

Error WithPaths(const Error& err, std::string_view old_path, std::string_view new_path) {
  const PathErrorInfo* info = err.OwnPayload<PathErrorInfo>();
  if (info == nullptr) return err;
  auto copy = std::make_shared<PathErrorInfo>(*info);
  copy->path = old_path;
  copy->new_path = new_path;
  std::string msg = fmt::format("{} {} {}: {}", copy->op, old_path, new_path, copy->text);
  return Error::Make(std::move(msg), err.Causes(), err.Kind(), err.OwnExitStatus(), std::move(copy));
}

Error SkipDir() {
  static const Error kErr = New("skip this directory").WithKind(kSkipDir);
  return kErr;
}

// Go's path.Clean.
std::string Clean(std::string_view p) {
  // Works on the text alone, so ".." removes the element before it even when that is a link.
  // "a//b/./../c" becomes "a/c".
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Cancels a real element. With none left, a rooted path drops the ".." ("/../a" is "/a") and
      // a relative one keeps it ("../a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are left out first, because "" and "b" joined by a slash would make the rooted "/b".
// After a non-empty a, a leading slash in b has no effect: "a" and "/b" give "a/b".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) s += '/';
    s += p;
    any = true;
  }
  if (!any) return "";
  return Clean(s);
}

// Drops trailing slashes but doesn't clean: "a/b/" gives "b", while "a/.." gives "..".
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  // Keeps the slash so that "/a" gives "/"; without it the empty rest would become ".".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return Clean(dir);
}

// Compares text, so both paths should be cleaned. A match has to end at an element border: "/a"
// holds "/a" and "/a/b" but not "/ab".
bool HasPathPrefix(std::string_view path, std::string_view root) {
  if (root == "/" ) return IsAbs(path);
  if (root == ".") return !IsAbs(path) && path != ".." && !path.starts_with("../");
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

// Skips empty elements: "/a//b/" gives a and b, and "/" gives none. "." and ".." are kept as they
// are.
std::vector<std::string> PathElements(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Steps up out of what basepath has beyond the common start, then down into the rest of targpath:
// from "/a/b" to "/a/c/d" is "../c/d".
Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath), targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // Left as ".", it would count as an element to step out of.
  if (base == ".") base = "";
  if (IsAbs(base) != IsAbs(targ)) {
    return Fail(Errorf("Rel: can't make {} relative to {}", targpath, basepath));
  }
  auto bp = PathElements(base), tp = PathElements(targ);
  size_t n = 0;
  while (n < bp.size() && n < tp.size() && bp[n] == tp[n]) n++;
  for (size_t k = n; k < bp.size(); k++) {
    // The name of the folder that ".." left is unknown, so there is no way back down into it.
    if (bp[k] == "..") return Fail(Errorf("Rel: can't make {} relative to {}", targpath, basepath));
  }
  std::string out;
  for (size_t k = n; k < bp.size(); k++) out += out.empty() ? ".." : "/..";
  for (size_t k = n; k < tp.size(); k++) {
    if (!out.empty()) out += '/';
    out += tp[k];
  }
  return out.empty() ? std::string(".") : out;
}

// --- Match, following Go's path.Match.

namespace {

const Error& BadPattern() {
  static const Error kErr = New("syntax error in pattern");
  return kErr;
}

// Splits off the leading run of stars and the chunk up to the next star.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  // Several stars in a row act as one. "*a[*]b*c" sets star, gives the chunk "a[*]b" and leaves
  // "*c".
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      // Steps over the escaped character, so an escaped star doesn't end the chunk. A lone
      // backslash at the end is left for MatchChunk to reject.
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Decodes one UTF-8 rune; invalid bytes count as one rune each.
char32_t DecodeRune(std::string_view s, size_t& width) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    width = 1;
    return c;
  }
  // The high bits of the first byte give the length, and 0 means that it can't start a rune. s
  // must not be empty.
  int n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || s.size() < static_cast<size_t>(n)) {
    width = 1;
    return 0xFFFD;
  }
  // Keeps the value bits of the first byte: C3 A9 gives 3 here, and the loop makes it 3 << 6 |
  // 0x29, which is 0xE9.
  char32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) {
      width = 1;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  width = static_cast<size_t>(n);
  return r;
}

Result<char32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(BadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(BadPattern());
  }
  size_t w = 0;
  char32_t r = DecodeRune(chunk, w);
  chunk.remove_prefix(w);
  // A closing bracket must still follow, so an empty rest is an error. MatchChunk relies on this
  // when it looks at chunk[0] after a bound.
  if (chunk.empty()) return Fail(BadPattern());
  return r;
}

// Matches `chunk` at the start of `s`; returns the rest of `s` or nothing.
Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk, std::string_view s) {
  // After a mismatch the loop still reads the chunk to its end, so that syntax errors are reported
  // either way.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t w = 0;
          r = DecodeRune(s, w);
          s.remove_prefix(w);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // Needs one range first, so "[]" goes on to GetEsc and fails as a bad pattern.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEsc(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = GetEsc(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // Takes one whole rune, which can be several bytes, but not a slash.
          if (s[0] == '/') failed = true;
          size_t w = 0;
          DecodeRune(s, w);
          s.remove_prefix(w);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  // No value means no match; an empty view means the chunk used up all of s.
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest when it holds no '/'.
      return name.find('/') == std::string_view::npos;
    }
    auto t = MatchChunk(chunk, name);
    if (!t) return Fail(t.error());
    // The last chunk must also reach the end of name; before that, what is left goes to the next
    // chunk.
    if (t->has_value() && ((*t)->empty() || !pattern.empty())) {
      name = **t;
      continue;
    }
    bool advanced = false;
    if (star) {
      // The star takes i + 1 bytes, never a slash. For "*.go" and "a.go.go" the fit after "a"
      // leaves ".go" over, so the search goes on until the star holds "a.go".
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        auto t2 = MatchChunk(chunk, name.substr(i + 1));
        if (!t2) return Fail(t2.error());
        if (t2->has_value()) {
          if (pattern.empty() && !(*t2)->empty()) continue;
          name = **t2;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // Check the rest of the pattern for syntax errors before failing.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      // An empty name is enough, as only errors count here: "b*[" against "a" gives a syntax error
      // instead of false.
      auto t3 = MatchChunk(chunk, "");
      if (!t3) return Fail(t3.error());
    }
    return false;
  }
  return name.empty();
}

}  // namespace qo::fs
