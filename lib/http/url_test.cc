#include "lib/http/url.h"

#include <gtest/gtest.h>

#include "lib/http/client.h"
#include "lib/http/header.h"

namespace qo::http {
namespace {

TEST(URLTest, ResolveReference) {
  struct Case {
    std::string base, ref, want;
  };
  const Case cases[] = {
      {"https://api.example.com", "v1/organizations/7", "https://api.example.com/v1/organizations/7"},
      {"https://api.example.com/api", "v1/self", "https://api.example.com/v1/self"},
      {"https://api.example.com/api/", "v1/self", "https://api.example.com/api/v1/self"},
      {"https://api.example.com/api/", "/v1/self", "https://api.example.com/v1/self"},
      {"https://api.example.com/api/", "v1/spaces?limit=5&x=%2F", "https://api.example.com/api/v1/spaces?limit=5&x=%2F"},
      {"https://api.example.com/a/b", "../c", "https://api.example.com/c"},
      {"https://api.example.com/a", "https://other.example.com/x", "https://other.example.com/x"},
      {"https://api.example.com/a", "//cdn.example.com/x", "https://cdn.example.com/x"},
      // Escaped bytes stay escaped: an encoded "/" is not a separator.
      {"https://r.example.com/v2/a/b", "c%2Fd", "https://r.example.com/v2/a/c%2Fd"},
      {"https://r.example.com/v2/a%2Fb/c", "d", "https://r.example.com/v2/a%2Fb/d"},
      {"https://r.example.com/x", "/v2/org%2Frepo/blobs?n=%2F", "https://r.example.com/v2/org%2Frepo/blobs?n=%2F"},
      {"https://h.example.com/a/b/", "c/./d/../e/..", "https://h.example.com/a/b/c/"},
      {"https://h.example.com/a/b?q=1#f", "", "https://h.example.com/a/b?q=1#f"},
      {"https://h.example.com/a/b?q=1#f", "#g", "https://h.example.com/a/b?q=1#g"},
      {"https://h.example.com/a/b?q=1#f", "?r=2", "https://h.example.com/a/b?r=2"},
      {"https://h.example.com/a/b", "../../../c", "https://h.example.com/c"},
      {"https://h.example.com/a", "https://o.example.com/x/../y", "https://o.example.com/y"},
  };
  for (const Case& c : cases) {
    auto got = ResolveReference(c.base, c.ref);
    ASSERT_TRUE(got) << c.base << " + " << c.ref << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.ref;
  }
  auto bad = ResolveReference("not a url", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse \"not a url\": ")) << bad.error().Message();
}

TEST(URLTest, ParseAcceptsAndRejectsLikeGo) {
  struct Case {
    std::string in;
    std::string error;  // empty: accepted
    std::string scheme, host, path;
  };
  const Case cases[] = {
      {"https://user@h.example:443/a/b?x=1#f", "", "https", "h.example:443", "/a/b"},
      {"HTTP://H", "", "http", "H", ""},
      {"relative/path", "", "", "", "relative/path"},
      {"/abs", "", "", "", "/abs"},
      {"http://[::1]:80/", "", "http", "[::1]:80", "/"},
      {"mailto:x@y", "", "mailto", "", "x@y"},
      {"http://h/a b", "", "http", "h", "/a%20b"},
      {":nope", "parse \":nope\": missing protocol scheme"},
      {"https://bad host", "parse \"https://bad host\": invalid character \" \" in host name"},
      {"https://a/b{c}", "", "https", "a", "/b%7Bc%7D"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::string scheme(got->scheme());
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(std::string(got->encoded_host_and_port()), c.host);
    EXPECT_EQ(std::string(got->encoded_path()), c.path);
  }
  auto relative = ParseURL("relative/path");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "parse \"relative/path\": missing protocol scheme");
}

TEST(URLTest, PathSegmentEscapesOneSegmentAndRefusesRetargeting) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  } cases[] = {
      {"acme", "acme"},
      {"my repo", "my%20repo"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"a?x=1", "a%3Fx=1"},
      {"a#frag", "a%23frag"},
      {"50%", "50%25"},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"...", "..."},
      {"user@org:1", "user@org:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PathSegment("repository", c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with("invalid repository name \"")) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(QueryEscape("morvane:org:a b/c"), "morvane%3Aorg%3Aa+b%2Fc");
  EXPECT_EQ(PathEscape("a b+c"), "a%20b+c");
}

TEST(URLTest, PathSegmentsKeepNestingButRefuseEmptyAndDotSegments) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  } cases[] = {
      {"configs", "configs"},
      {"team/configs", "team/configs"},
      {"a b/c?d#e", "a%20b/c%3Fd%23e"},
      {"a/b/c", "a/b/c"},
      {"a/../b", ""},
      {"../b", ""},
      {"a/.", ""},
      {"a//b", ""},
      {"a/", ""},
      {"/a", ""},
      {"..", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PathSegments("repository", c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with("invalid repository name \"")) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(URLTest, HostsPortsAndRedaction) {
  struct Case {
    std::string url, hostname, canonical;
  };
  const Case cases[] = {
      {"http://Example.COM/x", "example.com", "example.com:80"},
      {"https://example.com:8443/", "example.com", "example.com:8443"},
      {"https://[::1]/", "::1", "[::1]:443"},
      {"socks5://proxy/", "proxy", "proxy:1080"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(Hostname(*u), c.hostname) << c.url;
    EXPECT_EQ(CanonicalAddr(*u), c.canonical) << c.url;
  }
  auto u = ParseURL("https://me:secret@example.com/p");
  ASSERT_TRUE(u);
  EXPECT_EQ(Redacted(*u), "https://me:***@example.com/p");
  EXPECT_EQ(WithoutUserinfo(*u), "https://example.com/p");

  std::string host, port;
  EXPECT_TRUE(SplitHostPort("[::1]:80", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "80");
  EXPECT_FALSE(SplitHostPort("::1:80", host, port));
  EXPECT_FALSE(SplitHostPort("example.com", host, port));
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

TEST(HeaderTest, CanonicalKeysAndCaseInsensitiveAccess) {
  const std::pair<std::string, std::string> keys[] = {
      {"content-type", "Content-Type"},
      {"x-request-id", "X-Request-Id"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"foo bar", "foo bar"},
      {"", ""},
  };
  for (const auto& [in, want] : keys) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;

  Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Add("X-One", "1");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("set-cookie"), "a=1");
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(ClientNamesTest, MethodOp) {
  EXPECT_EQ(MethodOp(""), "Get");
  EXPECT_EQ(MethodOp("GET"), "Get");
  EXPECT_EQ(MethodOp("DELETE"), "Delete");
  EXPECT_EQ(MethodOp("propfind"), "propfind");
}

}  // namespace
}  // namespace qo::http
