/*
 * Checks the transport from both ends: its parsing and error texts on fixed input, then whole
 * exchanges against servers run by the test. The exchanges follow one path: start a server, build
 * a Transport (which pings it and may fetch a token), send a request with Do, then compare the
 * reply with what the server counted. Waits go through an injected sleeper, so the back-off can be
 * compared exactly and costs no time. A reply with a failing status is still a successful Do;
 * CheckStatus is what turns it into an error, so tests look at the two separately.
 */
#include "lib/oci/remote/transport.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "testing/httptest/listener.h"
#include "testing/httptest/server.h"
#include "testing/registry/registry.h"

namespace qo::remote {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function. A
// host that does not parse is reported and an empty registry is returned, which lets the calling
// test go on to its own checks.
name::Registry Reg(const std::string& host) {
  auto r = name::Registry::New(host);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : name::Registry();
}

// A sleeper that records the waits instead of waiting.
struct RecordingSleeper {
  // Held by shared_ptr because the Sleeper is copied along with the options into the transport,
  // while the test must still see what that copy recorded.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  Sleeper Fn() const {
    // The lambda captures the pointer and not `this`, so the function stays valid after the
    // RecordingSleeper is gone. The vector has no lock: only one thread at a time may sleep
    // through it.
    auto w = waits;
    return [w](const ctx::Ctx&, std::chrono::milliseconds d) -> Status {
      w->push_back(d);
      return Ok();
    };
  }
};

// The cases cover where splitting at commas is not enough: the comma in "pull,push" lies inside
// quotes and belongs to the scope, while the one after Negotiate starts a new challenge. Keys are
// expected in lower case ("Realm" gives "realm"), an unquoted value may contain "://", and \"
// inside quotes becomes a plain quote. An empty header gives no challenges.
TEST(ChallengeTest, Parses) {
  struct Case {
    std::string header;
    std::vector<Challenge> want;
  } cases[] = {
      {R"(Basic realm="registry")", {{"basic", {{"realm", "registry"}}}}},
      {R"(Bearer realm="https://auth.example.com/token",service="registry.example.com",scope="repository:a/b:pull,push")",
       {{"bearer",
         {{"realm", "https://auth.example.com/token"},
          {"service", "registry.example.com"},
          {"scope", "repository:a/b:pull,push"}}}}},
      {R"(Bearer Realm=https://x/token, Service="a \"q\"")", {{"bearer", {{"realm", "https://x/token"}, {"service", "a \"q\""}}}}},
      {R"(Negotiate, Basic realm="r")", {{"negotiate", {}}, {"basic", {{"realm", "r"}}}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ParseChallenges(c.header);
    // Fatal, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].scheme, c.want[i].scheme);
      EXPECT_EQ(got[i].params, c.want[i].params);
    }
  }
}

// The cases fix the order of preference: codes from the JSON body first, then the HTTP status,
// with the HTML note added when the body is a page. Several errors are joined with "; ", and one
// without a message shows its code alone ("A: one; B"). "garbage" is valid JSON whose "errors" is
// a string and not a list, so it falls back to the status text.
TEST(CheckStatusTest, Messages) {
  struct Case {
    std::string label;
    int status;
    std::string content_type;
    std::string body;
    std::string want;
  } cases[] = {
      {"registry error", 404, "application/json",
       R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":{"Tag":"v1"}}]})",
       "GET http://r/v2/a/manifests/v1: MANIFEST_UNKNOWN: manifest unknown"},
      {"two errors", 400, "application/json",
       R"({"errors":[{"code":"A","message":"one"},{"code":"B"}]})", "GET http://r/v2/a/manifests/v1: A: one; B"},
      {"html", 404, "text/html", "<html><body>nope</body></html>",
       "GET http://r/v2/a/manifests/v1: unexpected status code 404 Not Found (the reply is an HTML page, not a "
       "registry's answer)"},
      {"html without type", 502, "", "  <!DOCTYPE html><p>",
       "GET http://r/v2/a/manifests/v1: unexpected status code 502 Bad Gateway (the reply is an HTML page, not a "
       "registry's answer)"},
      {"garbage", 500, "application/json", R"({"errors":"x"})",
       "GET http://r/v2/a/manifests/v1: unexpected status code 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The URL in the expected texts comes from the reply, the method from CheckStatus's argument.
    http::Response resp{.status_code = c.status, .body = c.body, .url = "http://r/v2/a/manifests/v1"};
    // Set only when given, so "html without type" has no Content-Type header at all and must be
    // recognised by its body, past the leading blanks.
    if (!c.content_type.empty()) resp.header.Set("Content-Type", c.content_type);
    auto st = CheckStatus(resp, "GET", {200});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // The status stays readable from the error even when the message shows only registry codes, as
    // in the first two cases.
    EXPECT_TRUE(IsStatus(st.error(), c.status));
    EXPECT_TRUE(Is(st.error(), kTransportError));
  }
  // A match with any one of the expected statuses is enough, and no body is needed.
  http::Response ok{.status_code = 201};
  EXPECT_TRUE(CheckStatus(ok, "PUT", {201, 202}));
}

TEST(TransportTest, RetriesServerErrorsWithBackOff) {
  httptest::Server srv;
  std::atomic<int> calls{0};
  srv.Get("/v2/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  srv.Get("/v2/a/tags/list", [&](const httplib::Request&, httplib::Response& res) {
    // Calls 1 and 2 get 503, call 3 falls through to the 200. The ping has its own handler, so it
    // is not counted.
    if (++calls < 3) {
      res.status = 503;
      return;
    }
    res.set_content(R"({"name":"a","tags":[]})", "application/json");
  });
  ASSERT_TRUE(srv.Start());
  RecordingSleeper sleeper;
  TransportOptions opts{.retry = {.attempts = 4, .initial = 100ms, .factor = 2, .sleep = sleeper.Fn()}};
  auto t = Transport::New(ctx::Background(), Reg(fmt::format("127.0.0.1:{}", srv.port())), nullptr, {}, opts);
  ASSERT_TRUE(t) << t.error().Message();
  // A loopback host is asked over HTTP first, and the 200 to that ping settles the scheme.
  EXPECT_EQ((*t)->Scheme(), "http");
  auto resp = (*t)->Do(ctx::Background(), {.url = (*t)->URL("/v2/a/tags/list")});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(calls.load(), 3);
  // Two failures make two waits: 100 ms, then 100 * 2 = 200 ms. The third try succeeds and is
  // followed by none.
  EXPECT_EQ(*sleeper.waits, (std::vector<std::chrono::milliseconds>{100ms, 200ms}));

  // Always failing: the last reply comes back after `attempts` tries.
  calls = -100;
  // The transport still writes to this same vector, which holds the two waits of the first
  // request.
  sleeper.waits->clear();
  resp = (*t)->Do(ctx::Background(), {.url = (*t)->URL("/v2/a/tags/list")});
  // Running out of tries on a 503 is not an error of Do: the caller gets the last reply and judges
  // its status.
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 503);
  // Four tries raise the counter from -100 to -96, far below the 3 at which the handler would
  // start to succeed.
  EXPECT_EQ(calls.load(), -96);
  // One wait between each pair of tries, so 4 tries make 3; there is no wait after the last.
  EXPECT_EQ(sleeper.waits->size(), 3u);
}

TEST(TransportTest, RetriesDroppedConnections) {
  // A server that answers the ping, then drops the first two connections
  // that ask for anything else in the middle of the reply.
  httptest::Listener l;
  ASSERT_TRUE(l.ListenTCP());
  // Atomic because the handler may run on another thread than the test. Only requests other than
  // the ping raise it.
  std::atomic<int> drops{0};
  l.Serve([&](int fd) {
    std::string req;
    char buf[4096];
    // One read may return only part of the request, so it reads on until the blank line that ends
    // the head. A TLS handshake need not contain that line, hence the early exit below.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      if (req[0] == '\x16') break;  // a TLS handshake: this server speaks plain HTTP only
    }
    if (req.empty() || req[0] == '\x16') {
      ::close(fd);
      return;
    }
    std::string reply;
    // The space after "/v2/" makes this match the ping alone; "/v2/x/blobs/..." goes on to the
    // counted branches.
    if (req.starts_with("GET /v2/ ")) {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    } else if (drops.fetch_add(1) < 2) {
      // Promises 100 bytes, sends 7 and closes, so the client has a good status line but an
      // incomplete body. This must count as a dropped connection and not as a short reply.
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial";
    } else {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone";
    }
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  });
  RecordingSleeper sleeper;
  // Three tries are exactly enough: two dropped replies and the complete one. With two, the
  // request would fail.
  TransportOptions opts{.retry = {.attempts = 3, .initial = 10ms, .factor = 2, .sleep = sleeper.Fn()}};
  auto t = Transport::New(ctx::Background(), Reg(fmt::format("127.0.0.1:{}", l.port())), nullptr, {}, opts);
  ASSERT_TRUE(t) << t.error().Message();
  auto resp = (*t)->Do(ctx::Background(), {.url = (*t)->URL("/v2/x/blobs/sha256:00")});
  ASSERT_TRUE(resp) << resp.error().Message();
  // An exact match, so the "partial" bytes of the earlier tries must not be left in the body.
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(sleeper.waits->size(), 2u);
}

TEST(TransportTest, CancelledWhileWaitingToRetry) {
  httptest::Server srv;
  srv.Get("/v2/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  srv.Get("/v2/a/tags/list", [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
  ASSERT_TRUE(srv.Start());
  // The same context is used for New and Do. It is still live during New, because the ping is
  // answered with 200 and nothing sleeps; the first 502 in Do is what leads to cancel().
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  TransportOptions opts{.retry = {.attempts = 5,
                                  .initial = 1h,
                                  .sleep = [cancel](const ctx::Ctx& cc, std::chrono::milliseconds d) {
                                    cancel();  // the user gives up while we wait
                                    // The context has already ended here, so this returns its
                                    // error at once in place of waiting the full hour.
                                    return ctx::Sleep(cc, d);
                                  }}};
  auto t = Transport::New(c, Reg(fmt::format("127.0.0.1:{}", srv.port())), nullptr, {}, opts);
  ASSERT_TRUE(t) << t.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto resp = (*t)->Do(c, {.url = (*t)->URL("/v2/a/tags/list")});
  ASSERT_FALSE(resp);
  // The context's error takes the place of the last 502 reply, and the tries that were left are
  // not made.
  EXPECT_TRUE(Is(resp.error(), ctx::kCanceled)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "context canceled");
  // Wide enough for a slow machine, yet far below the one hour that an ignored cancellation would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(TransportTest, UnauthorizedLoopEndsWithAnError) {
  // The token service hands out tokens the registry never accepts.
  httptest::Server srv;
  // Filled in after Start, when the server's URL is known. The challenge handler captures it by
  // reference and reads it per request, so it must be set before Transport::New sends the ping.
  std::string realm;
  std::atomic<int> token_calls{0};
  srv.Get("/token", [&](const httplib::Request&, httplib::Response& res) {
    ++token_calls;
    res.set_content(R"({"token":"useless"})", "application/json");
  });
  // Serves the ping and the listing alike: the ping teaches the transport the realm, and the
  // listing refuses whatever token that realm gave out.
  auto challenge = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer realm=\"" + realm + "\",service=\"s\",scope=\"repository:a:pull\"");
    res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
                    "application/json");
  };
  srv.Get("/v2/", challenge);
  srv.Get("/v2/a/tags/list", challenge);
  ASSERT_TRUE(srv.Start());
  realm = srv.URL() + "/token";
  auto t = Transport::New(ctx::Background(), Reg(fmt::format("127.0.0.1:{}", srv.port())), nullptr,
                          {"repository:a:pull"}, {});
  ASSERT_TRUE(t) << t.error().Message();
  auto resp = (*t)->Do(ctx::Background(), {.url = (*t)->URL("/v2/a/tags/list")});
  // The second 401 comes back as a reply; CheckStatus below makes the error from its body.
  ASSERT_TRUE(resp) << resp.error().Message();
  auto st = CheckStatus(*resp, "GET", {200});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "GET " + (*t)->URL("/v2/a/tags/list") + ": UNAUTHORIZED: authentication required");
  // The challenge names the very scope given to New, and the refusal still costs one new token,
  // but no more than one.
  EXPECT_EQ(token_calls.load(), 2);  // the first token, and one more try
}

TEST(TransportTest, HTMLInsteadOfARegistry) {
  httptest::Server srv;
  srv.Get("/v2/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html><body>Welcome to nginx!</body></html>", "text/html");
  });
  ASSERT_TRUE(srv.Start());
  auto t = Transport::New(ctx::Background(), Reg(fmt::format("127.0.0.1:{}", srv.port())), nullptr, {}, {});
  ASSERT_FALSE(t);
  // The host is loopback, so HTTPS is tried as well once the HTTP answer turns out not to be a
  // registry's. The error must still be the one from HTTP, which tells the user what is really
  // listening there.
  EXPECT_EQ(t.error().Message(), fmt::format("GET http://127.0.0.1:{}/v2/: unexpected status code 404 Not Found "
                                             "(the reply is an HTML page, not a registry's answer)",
                                             srv.port()));
}

// Against the real registries: each kind of authentication lets a
// catalog request through with the right credentials.
TEST(TransportTest, RealRegistries) {
  struct Case {
    std::string label;
    registry::Options options;
  } cases[] = {
      {"plain", {}},
      {"basic", {.auth = registry::Auth::kBasic}},
      {"tls", {.tls = true}},
      {"bearer", {.auth = registry::Auth::kBearer}},
      {"bearer over tls", {.auth = registry::Auth::kBearer, .tls = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QO_REQUIRE_REGISTRY(reg, c.options);
    TransportOptions opts;
    // The test registry's own CA is passed in, so the TLS cases pass with certificates checked and
    // without `insecure`.
    opts.client = http::Client(http::Options{.tls = {.ca_pem = reg->CAPem()}});
    authn::AuthenticatorPtr auth =
        reg->Username().empty() ? authn::Anonymous() : authn::Basic(reg->Username(), reg->Password());
    // For the bearer cases the token is asked for with this scope in advance; the catalog request
    // needs it.
    auto t = Transport::New(ctx::Background(), Reg(reg->Host()), auth, {std::string(kCatalogScope)}, opts);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ((*t)->Scheme(), c.options.tls ? "https" : "http");
    auto resp = (*t)->Do(ctx::Background(), {.url = (*t)->URL("/v2/_catalog")});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200) << resp->body;

    if (c.options.auth != registry::Auth::kNone) {
      // Wrong credentials: refused with the registry's words.
      auto bad = Transport::New(ctx::Background(), Reg(reg->Host()), authn::Basic(reg->Username(), "wrong"),
                                {std::string(kCatalogScope)}, opts);
      // A wrong password can show up in two places: New fails, or New succeeds and the request is
      // refused. Both are folded into one Status, so the check for 401 below holds either way.
      Status st = bad ? Status(CheckStatus(*(*bad)->Do(ctx::Background(), {.url = (*bad)->URL("/v2/_catalog")}),
                                           "GET", {200}))
                      : Status(Fail(bad.error()));
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsStatus(st.error(), 401)) << st.error().Message();
    }
  }
}

TEST(TransportTest, UntrustedCertificateIsTheError) {
  QO_REQUIRE_REGISTRY(reg, {.tls = true});
  // Loopback is tried over HTTPS and HTTP; the certificate is what failed.
  auto t = Transport::New(ctx::Background(), Reg(reg->Host()), nullptr, {}, {});
  ASSERT_FALSE(t);
  // With two schemes tried there are two possible errors; the one from HTTPS must be reported,
  // since a complaint about HTTP would hide the certificate problem.
  EXPECT_TRUE(Is(t.error(), http::kTLS)) << t.error().Message();
  EXPECT_TRUE(t.error().Message().starts_with("ping " + reg->Host() + ": Get \"https://")) << t.error().Message();
  // --insecure: certificates are not checked.
  auto insecure = Transport::New(ctx::Background(), Reg(reg->Host()), nullptr, {}, {.insecure = true});
  ASSERT_TRUE(insecure) << insecure.error().Message();
  // `insecure` allows plain HTTP but does not force it: this registry speaks TLS, so the scheme is
  // still https.
  EXPECT_EQ((*insecure)->Scheme(), "https");
}

TEST(TransportTest, BearerScopesAndRefreshTokens) {
  QO_REQUIRE_REGISTRY(reg, {.auth = registry::Auth::kBearer});
  auto repo_a = name::Repository::New(reg->Host() + "/team/a");
  auto repo_b = name::Repository::New(reg->Host() + "/team/b");
  ASSERT_TRUE(repo_a && repo_b);
  auto t = Transport::New(ctx::Background(), repo_a->Registry(), authn::Basic(reg->Username(), reg->Password()),
                          {RepositoryScope(*repo_a, "pull")}, {});
  ASSERT_TRUE(t) << t.error().Message();
  // The token is fetched inside New, before any request is sent.
  EXPECT_EQ((*t)->TokenFetches(), 1);
  // The first token covers a's tags but not b's: the 401 for b names the
  // scope it wants and one more token (by refresh token, no password) is
  // fetched.
  auto a = (*t)->Do(ctx::Background(), {.url = (*t)->URL("/v2/team/a/tags/list")});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->status_code, 404) << a->body;  // known scope, no such repository yet
  auto b = (*t)->Do(ctx::Background(), {.url = (*t)->URL("/v2/team/b/tags/list")});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->status_code, 404) << b->body;
  // The request for a used the token from New; only the one for b added a fetch.
  EXPECT_EQ((*t)->TokenFetches(), 2);
  auto requests = reg->TokenRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The first exchange sends the user name and password by GET. The second is the OAuth2 POST
  // carrying the refresh token that the first reply handed out, so it has no Authorization header.
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_FALSE(requests[1].header.Has("Authorization"));

  // Anonymous: no token grants anything, the registry's refusal is returned.
  auto anon = Transport::New(ctx::Background(), repo_a->Registry(), authn::Anonymous(),
                             {RepositoryScope(*repo_a, "pull")}, {});
  // Lacking access is not an error of New; it shows only when something is requested.
  ASSERT_TRUE(anon) << anon.error().Message();
  auto denied = (*anon)->Do(ctx::Background(), {.url = (*anon)->URL("/v2/team/a/tags/list")});
  ASSERT_TRUE(denied) << denied.error().Message();
  EXPECT_EQ(denied->status_code, 401);
}

}  // namespace
}  // namespace qo::remote
