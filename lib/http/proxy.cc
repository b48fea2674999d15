/*
 * Decides whether a request goes through a proxy and which one. The ProxySelector constructor
 * sorts the exclusion list into address, CIDR and domain rules once. ProxyFor then asks UseProxy
 * about the target and, if it is not excluded, picks the setting for the URL's scheme and parses
 * it. Addresses are held in a 16-byte form so that IPv4 and IPv6 share the same comparison code.
 */
#include "lib/http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/http/url.h"

namespace qo::http {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Parses a proxy setting. A value without a usable scheme is read as a
// host[:port] of an "http" proxy.
Result<std::string> ParseProxy(const std::string& proxy) {
  auto u = ParseURL(proxy);
  if (u) {
    std::string scheme(u->scheme());
    // Other schemes fall through to the retry, because a plain host:port can itself parse as a URL
    // whose scheme is the host name.
    if (scheme == "http" || scheme == "https" || scheme == "socks5") return std::string(u->buffer());
  }
  auto h = ParseURL("http://" + proxy);
  if (h && !h->host().empty()) return std::string(h->buffer());
  // Reports the error from the setting as written, not from the retry with the added prefix.
  if (!u) return Fail(Errorf("invalid proxy address \"{}\": {}", proxy, u.error()));
  return Fail(Errorf("invalid proxy address \"{}\"", proxy));
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto get = [&](const char* name) -> std::string {
    if (getenv) return getenv(name).value_or("");
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  auto any = [&](const char* upper, const char* lower) {
    // A variable that is set but empty counts as unset, so the lower-case name is still tried.
    std::string v = get(upper);
    if (v.empty()) v = get(lower);
    return v;
  };
  ProxyConfig c;
  c.http_proxy = any("HTTP_PROXY", "http_proxy");
  c.https_proxy = any("HTTPS_PROXY", "https_proxy");
  c.no_proxy = any("NO_PROXY", "no_proxy");
  c.cgi = !get("REQUEST_METHOD").empty();
  return c;
}

std::optional<ProxySelector::IP> ProxySelector::ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr a4;
  if (s.find(':') == std::string::npos && inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool ProxySelector::Equal(const IP& a, const IP& b) { return a.bytes == b.bytes; }

ProxySelector::ProxySelector(ProxyConfig config) : config_(std::move(config)) {
  std::string_view rest = config_.no_proxy;
  while (true) {
    size_t comma = rest.find(',');
    // On the last entry comma is npos, and substr then takes all that is left.
    std::string p = ToLower(Trim(rest.substr(0, comma)));
    if (!p.empty()) {
      if (p == "*") {
        // The remaining entries no longer matter, since UseProxy tests this flag before the lists.
        all_ = true;
        return;
      }
      // CIDR block.
      if (size_t slash = p.find('/'); slash != std::string::npos) {
        auto ip = ParseIP(std::string_view(p).substr(0, slash));
        std::string bits_text = p.substr(slash + 1);
        // At most three digits keeps the number well within the range of atoi. An entry that fails
        // these checks is not dropped but goes on to be read as a host below.
        bool digits = !bits_text.empty() && bits_text.size() <= 3 &&
                      std::all_of(bits_text.begin(), bits_text.end(), ::isdigit);
        if (ip && digits) {
          int bits = std::atoi(bits_text.c_str());
          int max = ip->v4 ? 32 : 128;
          if (bits <= max) {
            cidrs_.push_back({*ip, ip->v4 ? bits + 96 : bits});
            goto next;
          }
        }
      }
      {
        std::string phost, pport;
        if (SplitHostPort(p, phost, pport)) {
          if (phost.empty()) goto next;  // malformed: no host part
        } else {
          // Without a port the entry does not split, so all of it is the host and the empty port
          // matches any port.
          phost = p;
          pport.clear();
        }
        if (auto ip = ParseIP(phost)) {
          ips_.push_back({*ip, pport});
          goto next;
        }
        if (phost.empty()) goto next;
        // Drops only the star: "*.example.com" becomes ".example.com", which leaves match_host
        // false below.
        if (phost.starts_with("*.")) phost = phost.substr(1);
        bool match_host = false;
        if (phost[0] != '.') {
          match_host = true;
          // "example.com" is stored as ".example.com" with match_host set, so one suffix test
          // covers subdomains and the flag admits the bare name.
          phost = "." + phost;
        }
        domains_.push_back({phost, pport, match_host});
      }
    }
  next:
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
}

bool ProxySelector::UseProxy(std::string_view addr) const {
  if (addr.empty()) return true;
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return false;
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip) {
    bool loopback = ip->v4 ? ip->bytes[12] == 127 : false;
    static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    if (!ip->v4 && ip->bytes == kV6Loopback) loopback = true;
    if (loopback) return false;
  }
  if (all_) return false;
  host = ToLower(Trim(host));
  if (ip) {
    for (const CIDRMatch& m : cidrs_) {
      // Without this test a block such as ::/0, with no bits to compare, would also take in every
      // IPv4 address.
      if (m.net.v4 != ip->v4) continue;
      bool in = true;
      for (int i = 0; i < m.bits && in; ++i) {
        // Bits are numbered from the most significant: i = 9 is byte 1, bit 6.
        int byte = i / 8, bit = 7 - i % 8;
        in = ((ip->bytes[byte] >> bit) & 1) == ((m.net.bytes[byte] >> bit) & 1);
      }
      if (in) return false;
    }
    for (const IPMatch& m : ips_) {
      if (Equal(m.ip, *ip) && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const DomainMatch& m : domains_) {
    // The stored leading dot makes the match start at a label, so notexample.com does not match
    // ".example.com".
    bool suffix = host.size() >= m.host.size() &&
                  host.compare(host.size() - m.host.size(), m.host.size(), m.host) == 0;
    if (suffix || (m.match_host && host == std::string_view(m.host).substr(1))) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

Result<std::optional<std::string>> ProxySelector::ProxyFor(std::string_view request_url) const {
  auto u = ParseURL(request_url);
  if (!u) return Fail(u.error());
  std::string scheme(u->scheme());
  // Exclusions come first, so an excluded host connects directly even when the proxy setting is
  // malformed or would be refused under CGI.
  if (!UseProxy(CanonicalAddr(*u))) return std::optional<std::string>();
  const std::string* setting = nullptr;
  if (scheme == "https") {
    setting = &config_.https_proxy;
  } else if (scheme == "http") {
    setting = &config_.http_proxy;
    if (!setting->empty() && config_.cgi) {
      return Fail(New(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
    }
  }
  // The pointer stays null for schemes other than http and https, which therefore connect
  // directly.
  if (setting == nullptr || setting->empty()) return std::optional<std::string>();
  auto p = ParseProxy(*setting);
  if (!p) return Fail(p.error());
  return std::optional<std::string>(*p);
}

}  // namespace qo::http
