/*
 * Exercises cookie parsing, pair formatting and the jar through their public calls alone. The jar
 * tests store cookies with SetCookies for one URL, then compare what Cookies returns for others,
 * so refused cookies show up only as absences. Within a jar test the steps share one jar and build
 * on each other, so their order matters.
 */
#include "lib/http/cookie.h"

#include <gtest/gtest.h>

namespace qo::http {
namespace {

using namespace std::chrono_literals;

TEST(CookieTest, ParseSetCookie) {
  auto c = ParseSetCookie(
      R"(sid="abc def"; Path=/api; Domain=.Example.com; Max-Age=60; Secure; HttpOnly; SameSite=lax)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "abc def");
  EXPECT_EQ(c->path, "/api");
  EXPECT_EQ(c->domain, ".Example.com");
  EXPECT_EQ(c->max_age, 60);
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(c->same_site, "Lax");

  // Max-Age=0 on the wire comes out as -1, because 0 in the struct already means that no max-age
  // was given.
  auto e = ParseSetCookie("a=b; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=0");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->expires);
  // 07:28:00 UTC on 21 October 2015 in Unix seconds.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*e->expires), 1445412480);
  EXPECT_EQ(e->max_age, -1);

  // In order: no equals sign, an empty name, a space inside the name, and a backslash inside a
  // quoted value.
  for (const char* bad : {"noequals", "=value", "bad name=1", "a=\"b\\c\""}) {
    EXPECT_FALSE(ParseSetCookie(bad)) << bad;
  }
  EXPECT_EQ(CookiePair({.name = "a", .value = "x y"}), "a=\"x y\"");
  // A semicolon would end the pair, so it is dropped, while the space above is kept by quoting.
  EXPECT_EQ(CookiePair({.name = "a", .value = "x;y"}), "a=xy");
}

TEST(CookieJarTest, DomainPathSecureAndExpiry) {
  CookieJar jar;
  auto now = std::chrono::system_clock::now();
  // The lambda captures the variable by reference, so adding to it later moves the jar's clock
  // without sleeping.
  jar.SetNowForTesting([&] { return now; });
  jar.SetCookies("https://www.example.com/app/login",
                 {
                     {.name = "host", .value = "1"},                              // host-only, path /app
                     {.name = "dom", .value = "2", .path = "/", .domain = "example.com"},
                     {.name = "sec", .value = "3", .path = "/", .secure = true},
                     {.name = "short", .value = "4", .path = "/", .max_age = 10},
                     {.name = "evil", .value = "5", .domain = "other.com"},       // foreign domain
                     {.name = "sub", .value = "6", .domain = "api.www.example.com"},  // not a parent
                 });
  struct Case {
    std::string url;
    std::string want;
  };
  // "host" comes first for its longer path, /app, and is missing for /application since a path
  // matches only at a slash boundary. The http case loses "sec", and notexample.com gets nothing
  // although its text ends in example.com.
  const Case cases[] = {
      {"https://www.example.com/app/x", "host=1; dom=2; sec=3; short=4"},
      {"https://www.example.com/application", "dom=2; sec=3; short=4"},
      {"http://www.example.com/app", "host=1; dom=2; short=4"},
      {"https://api.example.com/", "dom=2"},
      {"https://example.com/", "dom=2"},
      {"https://notexample.com/", ""},
      {"https://other.com/", ""},
  };
  auto join = [](const std::vector<Cookie>& cs) {
    std::string s;
    for (const Cookie& c : cs) s += (s.empty() ? "" : "; ") + c.name + "=" + c.value;
    return s;
  };
  for (const Case& c : cases) EXPECT_EQ(join(jar.Cookies(c.url)), c.want) << c.url;

  // Expiry and deletion.
  now += 11s;
  // Eleven seconds outlast the ten-second life of "short"; "host" is absent because / lies outside
  // /app.
  EXPECT_EQ(join(jar.Cookies("https://www.example.com/")), "dom=2; sec=3");
  // Deletion has to repeat the domain and path of the stored cookie, since both are part of its
  // key.
  jar.SetCookies("https://www.example.com/", {{.name = "dom", .path = "/", .domain = "example.com", .max_age = -1}});
  EXPECT_EQ(join(jar.Cookies("https://www.example.com/")), "sec=3");
  // Replacing keeps the original position (creation time).
  jar.SetCookies("https://www.example.com/", {{.name = "late", .value = "7", .path = "/"}});
  now += 1s;
  jar.SetCookies("https://www.example.com/", {{.name = "sec", .value = "8", .path = "/", .secure = true}});
  EXPECT_EQ(join(jar.Cookies("https://www.example.com/")), "sec=8; late=7");
}

TEST(CookieJarTest, IPHostsAndSchemes) {
  CookieJar jar;
  jar.SetCookies("http://127.0.0.1:8080/", {{.name = "SID", .value = "s"}});
  jar.SetCookies("http://127.0.0.1/", {{.name = "bad", .value = "x", .domain = "0.0.1"}});
  jar.SetCookies("ftp://127.0.0.1/", {{.name = "ftp", .value = "x"}});
  // The port differs from the one that set the cookie, yet SID is still returned. The other two
  // were refused: an IP address has no parent domain, and ftp is not an accepted scheme.
  auto got = jar.Cookies("http://127.0.0.1:9090/any");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "SID");
  EXPECT_TRUE(jar.Cookies("http://127.0.0.2/").empty());
}

}  // namespace
}  // namespace qo::http
