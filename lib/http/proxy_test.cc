/*
 * Checks which proxy, if there is one, is picked for a URL. Two table-driven tests build a
 * ProxySelector from a config and compare what ProxyFor returns: a proxy URL, no value for a
 * direct connection, or an error. The last test fills a ProxyConfig from a map in place of the
 * process environment, so its outcome does not depend on the machine it runs on. The tests share
 * no state.
 */
#include "lib/http/proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace qo::http {
namespace {

TEST(ProxyTest, NoProxyMatching) {
  struct Case {
    std::string no_proxy;
    std::string url;
    bool proxied;
  };
  const Case cases[] = {
      {"", "https://example.com/", true},
      {"", "https://localhost:8443/", false},
      {"", "http://127.0.0.5/", false},
      {"", "http://[::1]:80/", false},
      {"*", "https://example.com/", false},
      {"example.com", "https://example.com/", false},
      {"example.com", "https://api.example.com/", false},
      {"example.com", "https://notexample.com/", true},
      {"example.com", "https://API.Example.COM/", false},
      {".example.com", "https://example.com/", true},
      {".example.com", "https://api.example.com/", false},
      {"*.example.com", "https://example.com/", true},
      {"*.example.com", "https://a.b.example.com/", false},
      {"example.com:443", "https://example.com/", false},
      {"example.com:443", "http://example.com/", true},
      {"example.com:8080", "http://example.com:8080/x", false},
      {" other.org , example.com ", "https://example.com/", false},
      {"1.2.3.4", "http://1.2.3.4/", false},
      {"1.2.3.4", "http://1.2.3.5/", true},
      {"1.2.3.4:80", "http://1.2.3.4/", false},
      {"1.2.3.4:80", "https://1.2.3.4/", true},
      {"10.0.0.0/8", "http://10.200.3.4/", false},
      {"10.0.0.0/8", "http://11.0.0.1/", true},
      {"2001:db8::/32", "http://[2001:db8::1]/", false},
      {"2001:db8::/32", "http://[2001:db9::1]/", true},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", false},
      {"2001:db8::1", "https://[2001:db8::1]:8443/", false},
      // An entry without a host part is ignored.
      {":443", "https://example.com/", true},
      // Domain entries do not match IP hosts by address.
      {"example.com", "http://1.2.3.4/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " " + c.url);
    // Both schemes get the same proxy, so a direct connection can only come from no_proxy or the
    // built-in loopback exceptions.
    ProxySelector sel({.http_proxy = "http://proxy:3128", .https_proxy = "http://proxy:3128",
                       .no_proxy = c.no_proxy});
    auto got = sel.ProxyFor(c.url);
    // An error here ends the whole test, since got has no value to look into; a wrong answer below
    // only fails its own case.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->has_value(), c.proxied);
  }
}

TEST(ProxyTest, SettingsBySchemeAndForm) {
  struct Case {
    ProxyConfig config;
    std::string url;
    std::optional<std::string> want;
    std::string want_error;
  };
  const Case cases[] = {
      {{.https_proxy = "proxy:3128"}, "https://example.com/", "http://proxy:3128", ""},
      {{.https_proxy = "https://proxy:443"}, "https://example.com/", "https://proxy:443", ""},
      {{.https_proxy = "socks5://proxy:1080"}, "https://example.com/", "socks5://proxy:1080", ""},
      {{.http_proxy = "http://proxy:80"}, "https://example.com/", std::nullopt, ""},
      {{.https_proxy = "http://proxy:80"}, "http://example.com/", std::nullopt, ""},
      {{.http_proxy = "http://proxy:80", .cgi = true}, "http://example.com/", std::nullopt,
       "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"},
      {{.https_proxy = "http://proxy:80", .cgi = true}, "https://example.com/", "http://proxy:80", ""},
      {{.https_proxy = "http://proxy:80"}, "ws://example.com/", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ProxySelector(c.config).ProxyFor(c.url);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      // A failed result holds no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProxyTest, EnvironmentUpperCaseFirst) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}, {"http_proxy", "http://plain:1"},
      {"no_proxy", "internal"},          {"REQUEST_METHOD", "GET"},
  };
  // An unset name gives nullopt rather than an empty string, so the two stay distinct for the
  // reader.
  auto getenv = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  ProxyConfig c = ProxyConfig::FromEnvironment(getenv);
  // Both spellings are set and the upper-case one wins; http_proxy and no_proxy exist in lower
  // case only and are still found.
  EXPECT_EQ(c.https_proxy, "http://upper:1");
  EXPECT_EQ(c.http_proxy, "http://plain:1");
  EXPECT_EQ(c.no_proxy, "internal");
  // The presence of REQUEST_METHOD is what marks a CGI process.
  EXPECT_TRUE(c.cgi);
}

}  // namespace
}  // namespace qo::http
