// URLs (Go's net/url as sprig exposes it) and host name lookups.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/chart/funcs.h"
#include "lib/gofmt/quote.h"
#include "lib/http/url.h"

namespace qo::chart::funcs {

namespace {

// Splits URLs into dictionaries and builds them back, following Go's rules. ParseUrl fills a Url
// by cutting pieces off the text in a fixed order: fragment, scheme, query, authority, path.
// UrlString does the reverse and escapes each piece according to its Part. Most pieces are held
// decoded, while the query and user information stay as written. urlJoin reuses ParseUrl to check
// the user information it is given, and name resolution is stubbed with an empty string.
enum class Part { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

// The parameter is unsigned because isalnum is undefined for negative values, which a plain char
// can hold for bytes above 127.
bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Whether `c` is written as %XX in that part of a URL.
bool ShouldEscape(unsigned char c, Part part) {
  // Order matters: unreserved characters are settled first, then the host's own list, then the
  // characters whose meaning depends on the part.
  if (Unreserved(c)) return false;
  if (part == Part::kHost) {
    return std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos;
  }
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        // In a path only '?' has to be escaped from this group, since it would start the query
        // when the text is parsed again; '/' must stay, as it separates segments.
        case Part::kPath: return c == '?';
        // These four would end the name or password early, or be taken for the separator between
        // them.
        case Part::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kQueryComponent: return true;
        case Part::kFragment: return false;
        default: return true;
      }
    default: break;
  }
  if (part == Part::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  // Everything else is escaped, including '%', spaces, '#' and non-ASCII bytes. Escaping '%' keeps
  // a decoded path such as "a%b" intact, as "a%25b".
  return true;
}

// Writes an escaped byte as '%' and two uppercase hex digits, high half first: a space, 0x20,
// becomes "%20". Multi-byte characters are escaped byte by byte.
std::string Escape(std::string_view s, Part part) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes %XX in either letter case: "%41" gives 4*16 + 1 = 65, the letter 'A'. A '+' is left as
// it is and not read as a space.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist and be hex. The error quotes at most three characters, fewer when the
    // text ends early.
    if (i + 2 >= s.size() || gofmt::HexDigitValue(s[i + 1]) < 0 || gofmt::HexDigitValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Fail(fmt::format("invalid URL escape \"{}\"", bad));
    }
    out += static_cast<char>(gofmt::HexDigitValue(s[i + 1]) * 16 + gofmt::HexDigitValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Fragment, host and path are decoded, raw_query and userinfo are kept as written. When ParseUrl
// sets opaque, host and path stay empty. has_user tells empty user information, as in "//@host",
// from none at all.
struct Url {
  std::string scheme, opaque, userinfo, host, path, raw_query, fragment;
  bool has_user = false;
};

// Go's url.Parse.
Result<Url> ParseUrl(std::string_view raw) {
  auto fail = [&](std::string_view why) -> std::unexpected<Error> { return Fail(fmt::format("parse \"{}\": {}", raw, why)); };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = raw;
  // The fragment is cut off first, because a '?', ':' or '/' after the '#' belongs to it and must
  // not steer the later steps.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return fail(frag.error().Message());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return u;
  auto scheme = http::SplitScheme(rest);
  if (!scheme) return fail(scheme.error().Message());
  u.scheme = Lower(std::string(scheme->first));
  rest = scheme->second;
  // A lone '?' at the very end is dropped, leaving raw_query empty, so UrlString does not write it
  // back. Otherwise the first '?' splits off the query, and later ones are part of it.
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    // A scheme followed by no slash, as in "mailto:a", has no host or path: the remaining text is
    // kept undecoded in opaque.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':'), slash = rest.find('/');
    // Without a scheme, a colon before the first slash could be confused with one, so it is
    // refused. UrlString avoids producing such text by prefixing "./".
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = "";
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last '@' separates the user information, so earlier ones remain part of it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      // Decoded only to find bad escapes; the raw text is stored so that UserText can still tell
      // an escaped ':' from the separator.
      auto user = Unescape(authority.substr(0, at));
      if (!user) return fail(user.error().Message());
      u.userinfo = std::string(authority.substr(0, at));
      u.has_user = true;
      host = authority.substr(at + 1);
    }
    // The port, when there is one, is digits.
    size_t colon = host.rfind(':');
    size_t bracket = host.rfind(']');
    // A colon counts as a port mark only after the closing bracket: in "[::1]" there is none, in
    // "[::1]:80" the last one is. An empty port, as in "host:", passes because all_of is true for
    // an empty range.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      std::string_view port = host.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return fail(fmt::format("invalid port \"{}\" after host", host.substr(colon)));
      }
    }
    auto h = Unescape(host);
    if (!h) return fail(h.error().Message());
    u.host = *h;
  }
  auto path = Unescape(rest);
  if (!path) return fail(path.error().Message());
  u.path = *path;
  return u;
}

// Drops a numeric or empty port, then the brackets: "[::1]:80" becomes "::1". In a bare "[::1]"
// the text after the last colon is "1]", not digits, so nothing is cut before the brackets go.
std::string Hostname(const std::string& host) {
  std::string h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string::npos) {
    std::string_view port = std::string_view(h).substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      h = h.substr(0, colon);
    }
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// The user information as Go writes it: the name and password escaped.
std::string UserText(const std::string& userinfo) {
  size_t colon = userinfo.find(':');
  // Decoding before escaping keeps existing escapes from being escaped twice; text that does not
  // decode is escaped as it stands.
  auto part = [](std::string_view s) { return Escape(Unescape(s).value_or(std::string(s)), Part::kUserPassword); };
  if (colon == std::string::npos) return part(userinfo);
  return part(std::string_view(userinfo).substr(0, colon)) + ":" + part(std::string_view(userinfo).substr(colon + 1));
}

// Go's URL.String.
std::string UrlString(const Url& u) {
  std::string out;
  // A non-empty opaque replaces user, host and path altogether; only scheme, query and fragment
  // are written with it.
  if (!u.opaque.empty()) {
    if (!u.scheme.empty()) out = u.scheme + ":";
    out += u.opaque;
  } else {
    if (!u.scheme.empty()) out = u.scheme + ":";
    if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
      if (!u.host.empty() || !u.path.empty() || u.has_user) out += "//";
      if (u.has_user) out += UserText(u.userinfo) + "@";
      if (!u.host.empty()) out += Escape(u.host, Part::kHost);
    }
    std::string path = Escape(u.path, Part::kPath);
    // Keeps host and path apart: host "h" and path "p" give "//h/p", not "//hp".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += "/";
    // With nothing written before it, a path like "a:b" would read as scheme "a", so it becomes
    // "./a:b".
    if (out.empty()) {
      size_t colon = path.find(':'), slash = path.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out = "./";
    }
    out += path;
  }
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + Escape(u.fragment, Part::kFragment);
  return out;
}

// Absent keys and nil-like values both read as "", so urlJoin accepts partial dictionaries; other
// values are turned into text by StrVal.
std::string Field(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() || IsNilish(it->second) ? "" : StrVal(it->second);
}

}  // namespace

void AddNetwork(FuncMap& f) {
  f["urlParse"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> {
    auto u = ParseUrl(a[0].AsString());
    if (!u) return Fail("unable to parse url: " + u.error().Message());
    ValueMap m;
    m["scheme"] = Str(u->scheme);
    m["host"] = Str(u->host);
    m["hostname"] = Str(Hostname(u->host));
    m["path"] = Str(u->path);
    m["query"] = Str(u->raw_query);
    m["opaque"] = Str(u->opaque);
    m["fragment"] = Str(u->fragment);
    // Written through UserText, so name and password come out escaped in a uniform way.
    m["userinfo"] = Str(u->has_user ? UserText(u->userinfo) : "");
    return Value(std::move(m));
  });
  f["urlJoin"] = Function::Typed({Param::kMap}, false, [](Args a) -> Result<Value> {
    const ValueMap& m = a[0].AsMap();
    Url u;
    // The path, host and fragment are expected undecoded of any escapes: UrlString escapes them
    // again, so a path "a b" gives "a%20b" while "a%20b" gives "a%2520b". The query is copied as
    // it is.
    u.scheme = Field(m, "scheme");
    u.host = Field(m, "host");
    u.path = Field(m, "path");
    u.raw_query = Field(m, "query");
    u.opaque = Field(m, "opaque");
    u.fragment = Field(m, "fragment");
    std::string userinfo = Field(m, "userinfo");
    if (!userinfo.empty()) {
      // The text is wrapped in a made-up URL so that ParseUrl applies its own checks; only the
      // user information is taken from the result.
      auto parsed = ParseUrl("proto://" + userinfo + "@host");
      if (!parsed) return Fail("unable to parse userinfo in dict: " + parsed.error().Message());
      u.userinfo = parsed->userinfo;
      u.has_user = true;
    }
    return Str(UrlString(u));
  });
  // Rendering never resolves names: helm answers with an empty text unless
  // DNS lookups are enabled, which charts rendered here cannot ask for.
  f["getHostByName"] = Function::Typed({Param::kString}, false, [](Args) -> Result<Value> { return Str(""); });
}

}  // namespace qo::chart::funcs
