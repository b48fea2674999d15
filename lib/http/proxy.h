// Proxy selection from the environment, with the rules of Go's
// http.ProxyFromEnvironment.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::http {

// The three proxy settings.
struct ProxyConfig {
  std::string http_proxy;   // for "http" requests
  std::string https_proxy;  // for "https" requests
  std::string no_proxy;     // comma-separated exclusions
  // Set when the program runs as a CGI script (REQUEST_METHOD is set): an
  // HTTP_PROXY value then is refused, since a client can set it.
  bool cgi = false;

  // Reads HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and
  // NO_PROXY/no_proxy (upper case first; the first non-empty wins) through
  // `getenv` (the process environment by default).
  static ProxyConfig FromEnvironment(
      const std::function<std::optional<std::string>(const char*)>& getenv = nullptr);
};

// Chooses the proxy for a request URL.
//
// NO_PROXY entries: "*" disables proxies; an IP address ("1.2.3.4",
// "::1") or one with a port ("1.2.3.4:80", "[::1]:80"); a CIDR block
// ("10.0.0.0/8"); a domain ("example.com" matches example.com and its
// subdomains, ".example.com" and "*.example.com" only its subdomains),
// optionally with a port. Requests to "localhost" and to loopback addresses
// never use a proxy.
class ProxySelector {
 public:
  explicit ProxySelector(ProxyConfig config);

  // The proxy URL for the request URL, or none for a direct connection.
  // Errors: `invalid proxy address "X": ...` for a setting that is not a URL,
  // and the CGI refusal.
  Result<std::optional<std::string>> ProxyFor(std::string_view request_url) const;

  // Whether a request to `addr` ("host:port", the port always present) goes
  // through a proxy at all.
  bool UseProxy(std::string_view addr) const;

 private:
  struct IP {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
  };
  struct IPMatch {
    IP ip;
    std::string port;
  };
  struct CIDRMatch {
    IP net;
    int bits = 0;
  };
  struct DomainMatch {
    std::string host;  // always with a leading '.'
    std::string port;
    bool match_host = false;
  };
  static std::optional<IP> ParseIP(std::string_view text);
  static bool Equal(const IP& a, const IP& b);

  ProxyConfig config_;
  bool all_ = false;
  std::vector<IPMatch> ips_;
  std::vector<CIDRMatch> cidrs_;
  std::vector<DomainMatch> domains_;
};

}  // namespace qo::http
