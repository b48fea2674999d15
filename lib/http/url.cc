#include "lib/http/url.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"

namespace qo::http {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters an RFC 3986 reference may hold as they are (the unreserved and
// reserved sets, and "%" of an escape).
bool AllowedInURI(unsigned char c) {
  if (Unreserved(c)) return true;
  return std::string_view(":/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Escape(std::string_view s, bool segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = Unreserved(c);
    if (segment && !keep) keep = c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else if (!segment && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The checks of Go's url.Parse that Boost.URL does not make, or makes with
// other texts.
Status GoChecks(std::string_view text) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("parse {}: {}", gofmt::Quote(text), why)); };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return fail(fmt::format("invalid URL escape {}", gofmt::Quote(text.substr(i, std::min<size_t>(3, text.size() - i)))));
    }
  }
  std::string_view rest = text.substr(0, text.find('#'));
  auto scheme = SplitScheme(rest);
  if (!scheme) return fail(scheme.error().Message());
  rest = scheme->second;
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view host = rest.substr(0, rest.find('/'));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // Go's host check: ASCII outside letters, digits and
    // -._~!$&'()*+,;=:[]<>" is refused ("%" escapes aside).
    for (unsigned char c : host) {
      if (c >= 0x80 || std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) !=
                                              std::string_view::npos) {
        continue;
      }
      return fail(fmt::format("invalid character {} in host name", gofmt::Quote(std::string(1, static_cast<char>(c)))));
    }
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return fail(fmt::format("invalid port {} after host", gofmt::Quote(":" + std::string(port))));
        }
      }
    }
  }
  return Ok();
}

}  // namespace

Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::make_pair(text.substr(0, i), text.substr(i + 1));
    }
    break;
  }
  return std::make_pair(std::string_view(), text);
}

Result<boost::urls::url> Parse(std::string_view text) {
  QO_TRY(GoChecks(text));
  auto r = boost::urls::parse_uri_reference(text);
  if (r) return boost::urls::url(*r);
  // Go takes bytes that RFC 3986 does not (a space, "<", non-ASCII) and
  // escapes them when it writes the URL back; so do we.
  std::string escaped;
  for (unsigned char c : text) {
    if (AllowedInURI(c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  auto again = boost::urls::parse_uri_reference(escaped);
  if (!again) return Fail(Errorf("parse {}: {}", gofmt::Quote(text), again.error().message()));
  return boost::urls::url(*again);
}

Result<boost::urls::url> ParseURL(std::string_view text) {
  boost::urls::url u = QO_TRY(Parse(text));
  if (!u.has_scheme()) return Fail(Errorf("parse {}: missing protocol scheme", gofmt::Quote(text)));
  return u;
}

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

std::string Unescape(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string EncodeForm(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

Result<std::string> PathSegment(std::string_view what, std::string_view name) {
  if (name.empty()) return Fail(Errorf("invalid {} name {}: must not be empty", what, gofmt::Quote(name)));
  if (name == "." || name == "..") {
    return Fail(Errorf("invalid {} name {}: must not be \".\" or \"..\"", what, gofmt::Quote(name)));
  }
  return PathEscape(name);
}

Result<std::string> PathSegments(std::string_view what, std::string_view name) {
  if (name.find('/') == std::string_view::npos) return PathSegment(what, name);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return Fail(Errorf("invalid {} name {}: a segment between \"/\" must not be empty, \".\" or \"..\"", what,
                         gofmt::Quote(name)));
    }
    if (!out.empty()) out += '/';
    out += PathEscape(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

namespace {

// Go's resolvePath: `ref` against the path of `base` (a relative `ref`
// replaces the last segment), with "." and ".." segments removed. Paths stay
// percent-encoded, so an escaped "/" never becomes a separator.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref.front() != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    size_t cut = remaining.find('/');
    found = cut != std::string_view::npos;
    elem = remaining.substr(0, cut);
    remaining = found ? remaining.substr(cut + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string rest = dst.substr(1);
      size_t index = rest.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += rest.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return Fail(Errorf("parse {}: {}", gofmt::Quote(base), b.error().message()));
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return Fail(Errorf("parse {}: {}", gofmt::Quote(ref), r.error().message()));
  boost::urls::url out;
  if (r->has_scheme() || r->has_authority()) {
    out = boost::urls::url(*r);
    if (!r->has_scheme()) out.set_scheme(b->scheme());
    out.set_encoded_path(ResolvePath(r->encoded_path(), ""));
    return std::string(out.buffer());
  }
  out = boost::urls::url(*b);
  if (r->encoded_path().empty() && !r->has_query()) {
    // Only a fragment, or nothing: the base's query stays, and its
    // fragment too unless the reference names one.
    if (r->has_fragment()) out.set_encoded_fragment(r->encoded_fragment());
  } else {
    if (r->has_query()) {
      out.set_encoded_query(r->encoded_query());
    } else {
      out.remove_query();
    }
    if (r->has_fragment()) {
      out.set_encoded_fragment(r->encoded_fragment());
    } else {
      out.remove_fragment();
    }
  }
  out.set_encoded_path(ResolvePath(b->encoded_path(), r->encoded_path()));
  return std::string(out.buffer());
}

std::string Hostname(const boost::urls::url_view& u) {
  std::string h = u.host_address();
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return h;
}

std::string Port(const boost::urls::url_view& u) { return std::string(u.port()); }

std::string CanonicalAddr(const boost::urls::url_view& u) {
  std::string port = Port(u);
  if (port.empty()) {
    std::string scheme(u.scheme());
    if (scheme == "http") port = "80";
    else if (scheme == "https") port = "443";
    else if (scheme == "socks5") port = "1080";
  }
  return JoinHostPort(Hostname(u), port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  std::string_view p = hostport.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // too many colons
  }
  if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

std::string Redacted(const boost::urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url copy(u);
  copy.set_encoded_password("***");
  return std::string(copy.buffer());
}

std::string WithoutUserinfo(const boost::urls::url_view& u) {
  if (!u.has_userinfo()) return std::string(u.buffer());
  boost::urls::url copy(u);
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

}  // namespace qo::http
