#include "lib/http/url.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qo::http {

Result<boost::urls::url> ParseURL(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) {
    if (text.find("://") == std::string_view::npos) {
      return Fail(Errorf("parse \"{}\": missing protocol scheme", text));
    }
    return Fail(Errorf("parse \"{}\": {}", text, r.error().message()));
  }
  boost::urls::url u(*r);
  return u;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return Fail(Errorf("parse \"{}\": {}", base, b.error().message()));
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return Fail(Errorf("parse \"{}\": {}", ref, r.error().message()));
  boost::urls::url dest;
  auto res = boost::urls::resolve(*b, *r, dest);
  if (!res) return Fail(Errorf("parse \"{}\": {}", ref, res.error().message()));
  return std::string(dest.buffer());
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
