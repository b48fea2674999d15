#include "lib/http/url.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/gofmt/quote.h"

namespace qo::http {

Result<boost::urls::url> ParseURL(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) {
    if (text.find("://") == std::string_view::npos) {
      return Fail(Errorf("parse {}: missing protocol scheme", gofmt::Quote(text)));
    }
    return Fail(Errorf("parse {}: {}", gofmt::Quote(text), r.error().message()));
  }
  boost::urls::url u(*r);
  return u;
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
