/*
 * Turns Set-Cookie header lines into Cookie values, formats a cookie as a name=value pair, and
 * keeps a jar that decides which cookies go with a URL. The free functions hold no state. The jar
 * stores entries under a key of domain, path and name, with mu_ guarding the entries, the clock
 * override and the sequence counter. Storing resolves domain, path and expiry up front, so lookup
 * merely matches, drops what has expired and sorts.
 */
#include "lib/http/cookie.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include <arpa/inet.h>

#include "lib/http/header.h"
#include "lib/http/url.h"

namespace qo::http {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{} \t";
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Space and comma pass here, which dates in Expires rely on; CookiePair quotes values that contain
// them.
bool ValidValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::optional<std::string> ParseValue(std::string_view raw, bool allow_quote) {
  // The size check stops a lone quote from counting as both ends. It stays in raw and the byte
  // check then rejects it.
  if (allow_quote && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char c : raw) {
    if (!ValidValueByte(c)) return std::nullopt;
  }
  return std::string(raw);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Parses the two date forms Go accepts in "Expires".
std::optional<std::chrono::system_clock::time_point> ParseExpires(const std::string& v) {
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%a, %d-%b-%Y %H:%M:%S GMT",
                          "%a, %d %b %Y %H:%M:%S UTC", "%a, %d-%b-%Y %H:%M:%S UTC"}) {
    std::tm tm{};
    const char* end = strptime(v.c_str(), fmt, &tm);
    // Requiring the end of the string rejects a date with trailing text. timegm then reads the
    // fields as UTC, independent of the local time zone.
    if (end != nullptr && *end == '\0') {
      return std::chrono::system_clock::from_time_t(timegm(&tm));
    }
  }
  return std::nullopt;
}

bool HasDotSuffix(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s[s.size() - suffix.size() - 1] == '.' &&
         s.substr(s.size() - suffix.size()) == suffix;
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Cuts at the last slash: /a/b gives /a, /a/ gives /a, and /a gives /.
std::string DefaultPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  size_t i = path.rfind('/');
  if (i == 0) return "/";
  return std::string(path.substr(0, i));
}

}  // namespace

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  line = TrimSpace(line);
  std::vector<std::string_view> parts;
  // Splits on semicolons before quotes are looked at, so a="b;c" leaves the value "b, whose stray
  // quote makes the whole line fail.
  while (true) {
    size_t semi = line.find(';');
    parts.push_back(line.substr(0, semi));
    if (semi == std::string_view::npos) break;
    line = line.substr(semi + 1);
  }
  std::string_view first = TrimSpace(parts[0]);
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimSpace(first.substr(0, eq));
  if (!IsToken(name)) return std::nullopt;
  auto value = ParseValue(first.substr(eq + 1), true);
  if (!value) return std::nullopt;
  Cookie c;
  c.name = std::string(name);
  c.value = *value;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = TrimSpace(parts[i]);
    if (part.empty()) continue;
    size_t e = part.find('=');
    std::string attr = Lower(part.substr(0, e));
    std::string_view raw_val = e == std::string_view::npos ? std::string_view() : part.substr(e + 1);
    auto val = ParseValue(raw_val, false);
    // A bad attribute is skipped without losing the cookie, whereas a bad name or value above
    // rejects the line.
    if (!val) continue;
    if (attr == "samesite") {
      std::string lv = Lower(*val);
      c.same_site = lv == "lax" ? "Lax" : lv == "strict" ? "Strict" : lv == "none" ? "None" : "";
    } else if (attr == "secure") {
      c.secure = true;
    } else if (attr == "httponly") {
      c.http_only = true;
    } else if (attr == "domain") {
      c.domain = *val;
    } else if (attr == "max-age") {
      const std::string& v = *val;
      bool ok = !v.empty() && std::all_of(v.begin() + (v[0] == '-' ? 1 : 0), v.end(), ::isdigit) &&
                v != "-";
      if (!ok || v.size() > 10) continue;
      long secs = std::stol(v);
      // Leading zeros are refused, so 007 is ignored while a plain 0 goes on.
      if (secs != 0 && v[0] == '0') continue;
      // Zero must become -1 because SetCookies reads a max_age of 0 as not given. Max-Age=0
      // therefore deletes the cookie.
      c.max_age = secs <= 0 ? -1 : static_cast<int>(secs);
    } else if (attr == "expires") {
      c.expires = ParseExpires(*val);
    } else if (attr == "path") {
      c.path = *val;
    }
  }
  return c;
}

std::string CookiePair(const Cookie& c) {
  std::string name;
  for (char ch : c.name) name.push_back(ch == '\n' || ch == '\r' ? '-' : ch);
  std::string value;
  for (unsigned char ch : c.value) {
    if (ValidValueByte(ch)) value.push_back(static_cast<char>(ch));
  }
  // Quotes are added after filtering, since the filter would strip them. A value of a b is sent as
  // "a b", which ParseValue unwraps again.
  if (value.find(' ') != std::string::npos || value.find(',') != std::string::npos) {
    value = "\"" + value + "\"";
  }
  return name + "=" + value;
}

void CookieJar::SetNowForTesting(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// Takes no lock itself; SetCookies and Cookies call it while holding mu_. An empty now_ falls back
// to the real clock.
CookieJar::Clock::time_point CookieJar::Now() const { return now_ ? now_() : Clock::now(); }

void CookieJar::SetCookies(std::string_view url, const std::vector<Cookie>& cookies) {
  if (cookies.empty()) return;
  auto u = ParseURL(url);
  if (!u) return;
  if (u->scheme() != "http" && u->scheme() != "https") return;
  std::string host = Hostname(*u);
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string def_path = DefaultPath(u->encoded_path());
  std::lock_guard lock(mu_);
  Clock::time_point now = Now();
  for (const Cookie& c : cookies) {
    Entry e;
    e.name = c.name;
    e.value = c.value;
    e.path = (c.path.empty() || c.path[0] != '/') ? def_path : c.path;
    // Domain and host-only flag.
    if (c.domain.empty()) {
      e.domain = host;
      e.host_only = true;
    } else if (IsIP(host)) {
      // An IP address has no parent domains, so a Domain attribute must equal it exactly and the
      // entry stays host-only.
      if (host != c.domain) continue;
      e.domain = host;
      e.host_only = true;
    } else {
      std::string d = c.domain;
      // One leading dot is dropped: .example.com becomes example.com, but ..example.com is
      // rejected on the next line.
      if (d[0] == '.') d = d.substr(1);
      if (d.empty() || d[0] == '.' || d.back() == '.') continue;
      d = Lower(d);
      if (host != d && !HasDotSuffix(host, d)) continue;
      e.domain = d;
    }
    // host_only is not in the key, so a host-only cookie and a domain cookie with equal domain,
    // path and name replace each other.
    std::string id = e.domain + ";" + e.path + ";" + e.name;
    bool remove = false;
    // Max-Age wins over Expires, which is consulted just when max_age is 0. With neither, the
    // entry has no expiry.
    if (c.max_age < 0) {
      remove = true;
    } else if (c.max_age > 0) {
      e.expires = now + std::chrono::seconds(c.max_age);
    } else if (c.expires) {
      if (*c.expires <= now) remove = true;
      e.expires = c.expires;
    }
    if (remove) {
      entries_.erase(id);
      continue;
    }
    e.secure = c.secure;
    e.http_only = c.http_only;
    // A replacement keeps its creation time and sequence number, so updating a value does not
    // change its place in the sort order.
    if (auto it = entries_.find(id); it != entries_.end()) {
      e.creation = it->second.creation;
      e.seq = it->second.seq;
    } else {
      e.creation = now;
      e.seq = next_seq_++;
    }
    entries_[id] = std::move(e);
  }
}

std::vector<Cookie> CookieJar::Cookies(std::string_view url) {
  std::vector<Cookie> out;
  auto u = ParseURL(url);
  if (!u) return out;
  if (u->scheme() != "http" && u->scheme() != "https") return out;
  bool https = u->scheme() == "https";
  std::string host = Hostname(*u);
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  std::lock_guard lock(mu_);
  Clock::time_point now = Now();
  // These pointers refer into entries_, so the lock must be held until the values are copied out.
  std::vector<const Entry*> selected;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // Expired entries are purged whatever their domain, before any matching.
    if (e.expires && *e.expires <= now) {
      it = entries_.erase(it);
      continue;
    }
    bool domain_ok = e.domain == host || (!e.host_only && HasDotSuffix(host, e.domain));
    // A prefix must end at a slash boundary: /foo covers /foo/bar but not /foobar.
    bool path_ok = path == e.path ||
                   (path.starts_with(e.path) && (e.path.back() == '/' || path[e.path.size()] == '/'));
    if (domain_ok && path_ok && (https || !e.secure)) selected.push_back(&e);
    ++it;
  }
  // Longer paths come first, then older cookies. Cookies first stored by one SetCookies call share
  // a creation time, so seq settles their order.
  std::sort(selected.begin(), selected.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    if (a->creation != b->creation) return a->creation < b->creation;
    return a->seq < b->seq;
  });
  for (const Entry* e : selected) out.push_back(Cookie{.name = e->name, .value = e->value});
  return out;
}

}  // namespace qo::http
