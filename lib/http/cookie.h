// Cookies and a cookie jar with the rules of Go's net/http/cookiejar (no
// public suffix list).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qo::http {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // Absolute expiry; none for a session cookie.
  std::optional<std::chrono::system_clock::time_point> expires;
  // Go's MaxAge: 0 unset, < 0 delete now, > 0 seconds to live.
  int max_age = 0;
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty
};

// Parses one Set-Cookie header value. Returns none for a line that is not a
// cookie (no "=", invalid name or value). Unknown attributes are ignored.
std::optional<Cookie> ParseSetCookie(std::string_view line);

// "name=value", the value quoted when it holds a space or a comma; invalid
// bytes are dropped.
std::string CookiePair(const Cookie& c);

// Stores cookies by domain and path and hands back those a URL may receive.
// Safe for concurrent use; share one jar across the requests of a command.
class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // Stores the cookies as set by a reply from `url` (http and https only).
  // Cookies for a domain the URL's host does not belong to are dropped;
  // max-age below zero or an expiry in the past removes a stored cookie.
  void SetCookies(std::string_view url, const std::vector<Cookie>& cookies);
  // The cookies to send to `url`: domain, path and secure rules applied,
  // longest path first, then oldest first. Only name and value are set.
  std::vector<Cookie> Cookies(std::string_view url);

  // Overrides the clock, for tests.
  void SetNowForTesting(std::function<Clock::time_point()> now);

 private:
  struct Entry {
    std::string name, value, domain, path;
    bool secure = false, http_only = false, host_only = false;
    std::optional<Clock::time_point> expires;
    Clock::time_point creation;
    uint64_t seq = 0;
  };
  Clock::time_point Now() const;

  std::mutex mu_;
  std::function<Clock::time_point()> now_;
  // Keyed by "domain;path;name".
  std::map<std::string, Entry> entries_;
  uint64_t next_seq_ = 0;
};

}  // namespace qo::http
