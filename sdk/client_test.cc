/*
 * Tests the client at three levels: the pure helpers that join paths and encode parameters, the
 * requests NewRequest prepares without sending, and whole exchanges in which Do talks to a
 * FakeCloud or a raw listener. A test that sends first registers a reply for a method and path,
 * then builds a request against the fake's address, runs Do, and checks the decoded record, the
 * error or the request the fake saw last. The DoTest fixture builds a new fake and client for each
 * test, so registered replies do not carry over.
 */
#include "sdk/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "lib/http/client.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/httptest/listener.h"

namespace qo::sdk {
namespace {

using fakecloud::FakeCloud;
using fakecloud::Reply;

// The modifier may capture `base` by reference because NewClient applies it before returning, and
// base_url then holds its own copy.
std::shared_ptr<HTTPClient> ClientFor(const std::string& base) {
  return NewClient({[&](HTTPClient& c) { c.base_url = base; }});
}

// An empty last element leaves no trailing slash, and a leading slash survives. ".." removes the
// element before it, so "v1/a" with "../b" gives "v1/b"; a relative path with nothing left to
// remove keeps its "..", hence "../..".
TEST(JoinPathTest, Table) {
  struct Case {
    std::vector<std::string_view> elems;
    std::string want;
  } cases[] = {
      {{"v1/organizations", ""}, "v1/organizations"},
      {{"v1/repositories", "acme/configs//"}, "v1/repositories/acme/configs"},
      {{"", ""}, ""},
      {{"/v1/users", "7/tokens"}, "/v1/users/7/tokens"},
      {{"v1/a", "../b"}, "v1/b"},
      {{"v1//a/./b/"}, "v1/a/b"},
      {{"", "apis/x/spaces?labelSelector=a%2Fb&limit=5"}, "apis/x/spaces?labelSelector=a%2Fb&limit=5"},
      {{"..", ".."}, "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.elems), c.want) << c.want;
}

TEST(EscapeTest, ParamsUseTheSharedQueryEscaper) {
  EXPECT_EQ(QueryEscape("morvane:org:a b/c"), "morvane%3Aorg%3Aa+b%2Fc");
  // Sorting goes by name only and must be stable: the two "b" values stay in the given order, 2
  // before 1.
  EXPECT_EQ(EncodeParams({{"b", "2"}, {"a", "x"}, {"b", "1"}}), "a=x&b=2&b=1");
}

// The slash at the end of the base decides what is kept: "/api" loses its last segment and gives
// "/v1/self", while "/api/" gives "/api/v1/self". A prefix with a leading slash replaces the base
// path altogether, and surplus ".." elements stop at the root.
TEST(NewRequestTest, ResolvesAgainstBase) {
  struct Case {
    std::string base, prefix, path, want;
  } cases[] = {
      {"https://api.example.test", "v1/organizations", "7", "https://api.example.test/v1/organizations/7"},
      {"https://api.example.test", "v1/organizations", "", "https://api.example.test/v1/organizations"},
      {"https://api.example.test/api", "v1/self", "", "https://api.example.test/v1/self"},
      {"https://api.example.test/api/", "v1/self", "", "https://api.example.test/api/v1/self"},
      {"https://api.example.test/api/", "/v1/users", "7/tokens", "https://api.example.test/v1/users/7/tokens"},
      {"https://api.example.test", "", "apis/g/v1/namespaces/o/spaces?limit=2",
       "https://api.example.test/apis/g/v1/namespaces/o/spaces?limit=2"},
      {"https://api.example.test", "v1/repositories", "a%2Fb/c", "https://api.example.test/v1/repositories/a%2Fb/c"},
      // As Go resolves it; the fragment is never sent.
      {"https://api.example.test/x/y?q=1#f", "", "", "https://api.example.test/x/y?q=1#f"},
      {"https://api.example.test/x/y", "", "?a=b", "https://api.example.test/x/y?a=b"},
      {"https://api.example.test/x/y", "../../..", "z", "https://api.example.test/z"},
  };
  for (const auto& c : cases) {
    // The client is a temporary that is gone after this statement, so the prepared request has to
    // own its URL and headers.
    auto req = ClientFor(c.base)->NewRequest(ctx::Background(), "GET", c.prefix, c.path);
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    EXPECT_EQ(req->http.url, c.want);
    EXPECT_EQ(req->http.header.Get("User-Agent"), "qo-sdk-go");
    EXPECT_FALSE(req->http.header.Has("Content-Type"));
    // No body means an absent optional, not an empty string, and no Content-Type goes with it.
    EXPECT_FALSE(req->http.body.has_value());
  }
}

// Empty labels are left out of the JSON, so a Note with only a text encodes to a single key; the
// body test below relies on this.
struct Note {
  std::string text;
  std::map<std::string, std::string> labels;
  static constexpr auto kFields =
      json::Fields(json::Field(&Note::text, "text"), json::Field(&Note::labels, "labels", json::kOmitEmpty));
};
struct Empty {
  static constexpr auto kFields = json::Fields();
};

TEST(NewRequestTest, JSONBodyUnescapedWithNewline) {
  auto c = ClientFor("https://x.test");
  auto req = c->NewRequest(ctx::Background(), "POST", "v1/notes", "", Note{"a<b & c>d", {}});
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->http.body, "{\"text\":\"a<b & c>d\"}\n");
  EXPECT_EQ(req->http.header.Get("Content-Type"), "application/json");
  auto empty = c->NewRequest(ctx::Background(), "POST", "v1/notes", "", Empty{});
  ASSERT_TRUE(empty.has_value());
  // A record without fields is still an object, "{}", and gets the newline too.
  EXPECT_EQ(empty->http.body, "{}\n");
}

class DoTest : public testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here returns before client_ is set, and the framework then skips the test
    // body, so no test uses a null client.
    ASSERT_TRUE(cloud_.Start());
    client_ = ClientFor(cloud_.URL());
  }
  // Sends GET v1/`path`. A null `out` picks the Do overload without a result, which leaves the
  // body unread; with a note, even an empty body goes to the decoder.
  Status Call(const std::string& path, Note* out) {
    auto req = client_->NewRequest(ctx::Background(), "GET", "v1", path);
    if (!req) return Fail(req.error());
    return out ? client_->Do(*req, out) : client_->Do(*req);
  }
  FakeCloud cloud_;
  std::shared_ptr<HTTPClient> client_;
};

TEST_F(DoTest, Replies) {
  cloud_.Respond("GET", "/v1/no-content", Reply::Empty(204));
  cloud_.Respond("GET", "/v1/note", Reply::JSON(200, R"({"text":"hi","labels":{"a":"b"}})"));
  cloud_.Respond("GET", "/v1/missing", Reply::Error(404, "Not Found", "no such organization"));
  cloud_.Respond("GET", "/v1/gateway", Reply::Text(502, "upstream down"));
  cloud_.Respond("GET", "/v1/gateway-empty", Reply::Empty(502));
  // A status that is zero or absent does not count as a cloud error, so for this reply and the
  // next the message falls back to the HTTP reason phrase and the raw body.
  cloud_.Respond("GET", "/v1/zero", Reply::JSON(400, R"({"status":0,"title":"x"})"));
  cloud_.Respond("GET", "/v1/nostatus", Reply::JSON(400, R"({"title":"x"})"));
  // The status inside the body wins over the HTTP one: this 500 is reported as 409.
  cloud_.Respond("GET", "/v1/conflict", Reply::JSON(500, R"({"status":409,"title":"Conflict"})"));
  // A detail that is present but empty still adds the separator, giving "Forbidden: ".
  cloud_.Respond("GET", "/v1/empty-detail", Reply::JSON(403, R"({"status":403,"title":"Forbidden","detail":""})"));
  cloud_.Respond("GET", "/v1/bad-json", Reply::JSON(200, "{"));
  // A huge page that is no cloud error: 2 KiB of it make the detail.
  const std::string page(10 << 20, 'p');
  cloud_.Respond("GET", "/v1/huge", Reply::Text(502, page));
  // The same reply can pass or fail depending on with_result: the 204 and its empty body succeed
  // without a result but fail to decode with one. "unknown" has no registered reply and gets the
  // fake's own 404.
  struct Case {
    std::string path;
    bool with_result;
    std::string error;  // empty: success
    int status;         // of the cloud error, 0 for other errors
  } cases[] = {
      {"no-content", false, "", 0},
      {"no-content", true, "unexpected end of JSON input", 0},
      {"note", false, "", 0},
      {"note", true, "", 0},
      {"missing", false, "Not Found: no such organization", 404},
      {"missing", true, "Not Found: no such organization", 404},
      {"gateway", true, "Bad Gateway: upstream down", 502},
      {"gateway-empty", false, "Bad Gateway", 502},
      {"zero", false, R"(Bad Request: {"status":0,"title":"x"})", 400},
      {"nostatus", false, R"(Bad Request: {"title":"x"})", 400},
      {"conflict", false, "Conflict", 409},
      {"empty-detail", false, "Forbidden: ", 403},
      {"bad-json", true, "unexpected end of JSON input", 0},
      {"unknown", false, "Not Found: no /v1/unknown", 404},
      {"huge", false, "Bad Gateway: " + page.substr(0, 2048), 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Note note;
    Status st = Call(c.path, c.with_result ? &note : nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    const errors::Error* e = errors::Find(st.error());
    // A decoding failure is not an error reply from the cloud, so the chain must hold no
    // errors::Error.
    if (c.status == 0) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->status, c.status);
      EXPECT_EQ(errors::IsNotFound(st.error()), c.status == 404);
    }
  }
  // The table only shows that decoding succeeds; this call checks the decoded values.
  Note note;
  ASSERT_TRUE(Call("note", &note));
  EXPECT_EQ(note.text, "hi");
  EXPECT_EQ(note.labels.at("a"), "b");
}

TEST_F(DoTest, RequestIDAddedToEveryRequest) {
  cloud_.Respond("GET", "/v1/x", Reply::Empty(204));
  auto req = client_->NewRequest(ctx::Background(), "GET", "v1", "x");
  ASSERT_TRUE(req);
  ASSERT_TRUE(client_->Do(*req));
  auto first = cloud_.Last().header.Values("X-Request-Id");
  ASSERT_EQ(first.size(), 1u);
  // The pattern fixes the version digit to 4 and the variant digit to 8, 9, a or b, as in a random
  // UUID.
  EXPECT_TRUE(std::regex_match(first[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first[0];
  // The same request is sent again with a value of its own. Do takes it as const, so the
  // identifier of the first send is not kept in it: the fake sees "mine" and one new UUID, two
  // values rather than three.
  req->http.header.Add("X-Request-Id", "mine");
  ASSERT_TRUE(client_->Do(*req));
  auto second = cloud_.Last().header.Values("X-Request-Id");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], "mine");
  EXPECT_NE(second[1], first[0]);
}

// Each failure must stay recognizable by its kind through Is, however much text is wrapped around
// it.
TEST_F(DoTest, TransportFailures) {
  // A peer that reads the request and closes without a reply.
  httptest::Listener dropper;
  ASSERT_TRUE(dropper.ListenTCP());
  dropper.Serve([](int fd) {
    // The request is read before closing because closing a socket with unread input may reset the
    // connection instead of ending it.
    char buf[4096];
    (void)read(fd, buf, sizeof buf);
    close(fd);
  });
  auto dropped = ClientFor("http://127.0.0.1:" + std::to_string(dropper.port()));
  auto req = dropped->NewRequest(ctx::Background(), "DELETE", "v1/teams", "t");
  ASSERT_TRUE(req);
  Status st = dropped->Do(*req);
  ASSERT_FALSE(st);
  // The expected prefix has nothing in the place of the ID and writes the method as Go does,
  // "Delete" for DELETE.
  EXPECT_THAT(st.error().Message(), testing::StartsWith("failed to perform request with ID: : Delete \""));
  EXPECT_TRUE(Is(st.error(), http::kConnectionDropped));

  // A reply slower than the client's time-out.
  cloud_.Route("GET", "/v1/slow", [](const fakecloud::Call&) {
    Reply r = Reply::JSON(200, "{}");
    // Five seconds against a time-out of 200 ms leaves a wide margin on a slow machine.
    r.delay = std::chrono::seconds(5);
    return r;
  });
  // With changes a copy, so client_ keeps its longer time-out for the checks that follow.
  auto impatient = client_->With({[](HTTPClient& c) {
    c.http = c.http.With([](http::Options& o) { o.timeout = std::chrono::milliseconds(200); });
  }});
  auto slow = impatient->NewRequest(ctx::Background(), "GET", "v1", "slow");
  ASSERT_TRUE(slow);
  st = impatient->Do(*slow);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), testing::StartsWith("failed to perform request with ID: : Get \""));
  EXPECT_TRUE(Is(st.error(), http::kTimeout)) << st.error().Message();

  // A cancelled context.
  auto [cctx, cancel] = ctx::WithCancel(ctx::Background());
  // Cancelling comes before the request is prepared. NewRequest still succeeds, since it sends
  // nothing, and the cancellation shows up in Do.
  cancel();
  auto cancelled = client_->NewRequest(cctx, "GET", "v1", "slow");
  ASSERT_TRUE(cancelled);
  st = client_->Do(*cancelled);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ctx::Canceled()));

  // A reply cut off after its head fails (whether the cut is seen while the
  // head or the body is read).
  cloud_.Route("GET", "/v1/cut", [](const fakecloud::Call&) {
    Reply r = Reply::JSON(200, R"({"text":"a long enough reply body"})");
    r.drop = true;
    return r;
  });
  Note note;
  st = Call("cut", &note);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), testing::EndsWith("unexpected EOF"));
  EXPECT_TRUE(Is(st.error(), http::kConnectionDropped));
}

TEST_F(DoTest, WithLeavesOriginalUntouched) {
  auto other = client_->With({[](HTTPClient& c) {
    c.user_agent = "other/1";
    // Nothing has to listen at this address: the test only prepares requests and compares them.
    c.base_url = "http://127.0.0.1:1";
  }});
  auto a = client_->NewRequest(ctx::Background(), "GET", "v1", "x");
  auto b = other->NewRequest(ctx::Background(), "GET", "v1", "x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->http.header.Get("User-Agent"), "qo-sdk-go");
  EXPECT_EQ(b->http.header.Get("User-Agent"), "other/1");
  EXPECT_EQ(b->http.url, "http://127.0.0.1:1/v1/x");
  EXPECT_EQ(a->http.url, cloud_.URL() + "/v1/x");
}

TEST(DoTLSTest, TrustsTheGivenCA) {
  FakeCloud cloud({.tls = true});
  cloud.Seed("/v1/self", R"({"text":"secure"})");
  ASSERT_TRUE(cloud.Start());
  auto c = NewClient({[&](HTTPClient& h) {
    h.base_url = cloud.URL();
    // The fake's CA is set on a copy of the HTTP client, which then replaces the one in `h`.
    h.http = h.http.With([&](http::Options& o) { o.tls.ca_pem = cloud.CAPEM(); });
  }});
  auto req = c->NewRequest(ctx::Background(), "GET", "v1/self", "");
  ASSERT_TRUE(req);
  Note n;
  ASSERT_TRUE(c->Do(*req, &n));
  EXPECT_EQ(n.text, "secure");
  // Without the CA the handshake fails.
  auto untrusting = ClientFor(cloud.URL());
  // The prepared request holds an absolute URL, so another client can send it; trust in the
  // certificate depends on the options of the client that sends.
  Status st = untrusting->Do(*req, &n);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), http::kTLS)) << st.error().Message();
}

TEST(ConfigTest, Defaults) {
  Config cfg = NewConfig();
  auto* c = dynamic_cast<const HTTPClient*>(cfg.client.get());
  // The cast gives null for any other Client implementation, so this check must come before the
  // fields are read.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->base_url, "https://api.morvane.io");
  EXPECT_EQ(c->user_agent, "qo-sdk-go");
  EXPECT_EQ(c->http.options().timeout, std::chrono::seconds(10));
  EXPECT_EQ(c->http.options().jar, nullptr);
  // An option can replace the default client as a whole, not just adjust it.
  Config custom = NewConfig({[](Config& c) { c.client = ClientFor("https://other.test"); }});
  EXPECT_EQ(dynamic_cast<const HTTPClient*>(custom.client.get())->base_url, "https://other.test");
}

}  // namespace
}  // namespace qo::sdk
