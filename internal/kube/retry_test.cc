/*
 * Tests the retry loop, the error classification, the apply path and the string helpers. The loop
 * tests swap real sleeping for a Recorder that notes the requested waits, so they finish at once
 * and can compare exact durations. The ApplyTest fixture points a real client at a local HTTP
 * server, counts its PATCH requests and lets a test choose the reply by request number. Its mapper
 * is a fixed function, so discovery plays no part here.
 */
#include "internal/kube/retry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/httptest/server.h"

namespace qo::kube_helpers {
namespace {

using std::chrono::milliseconds;

// Stands in for time: the back-off it makes adds no jitter and appends to `waits` instead of
// sleeping. The sleeper captures `this`, so a Recorder must outlive the Backoff values made from
// it.
struct Recorder {
  std::vector<milliseconds> waits;
  Backoff Make(std::chrono::nanoseconds cap) {
    return Backoff{.cap = cap, .random = [] { return 0.0; },
                   .sleep = [this](const ctx::Ctx& c, std::chrono::nanoseconds d) -> Status {
                     // The cast drops fractions of a millisecond, which matters once jitter is
                     // added.
                     waits.push_back(std::chrono::duration_cast<milliseconds>(d));
                     // Reports the context's state, so a cancelled context ends the loop from the
                     // sleeper too.
                     return c.Check();
                   }};
  }
};

// Seven attempts have six waits between them. The doubling would reach 8 s after 4 s, and the cap
// holds it at 5 s from there on.
TEST(RetryTest, WaitsGrowToTheCap) {
  Recorder rec;
  int n = 0;
  ASSERT_TRUE(RetryWithBackoff({}, rec.Make(std::chrono::seconds(5)), [&](const ctx::Ctx&) -> Result<bool> { return ++n == 7; }));
  EXPECT_EQ(rec.waits, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                                  milliseconds(4000), milliseconds(5000), milliseconds(5000)}));
}

TEST(RetryTest, JitterAddsAtMostTenPercent) {
  Recorder rec;
  Backoff b = rec.Make(std::chrono::seconds(2));
  // Close to the top of the range [0,1): 500 ms plus 0.0999 of it is 549.95 ms, recorded as 549 ms
  // after truncation.
  b.random = [] { return 0.999; };
  int n = 0;
  ASSERT_TRUE(RetryWithBackoff({}, b, [&](const ctx::Ctx&) -> Result<bool> { return ++n == 2; }));
  ASSERT_EQ(rec.waits.size(), 1u);
  EXPECT_GE(rec.waits[0], milliseconds(549));
  EXPECT_LE(rec.waits[0], milliseconds(550));
}

// The step runs before the loop checks the context, so a cancelled context gives one failed
// attempt and then the context's error, or plain success if that attempt is done.
TEST(RetryTest, CancelledContextStillGetsOneAttempt) {
  auto [c, cancel] = ctx::WithCancel({});
  cancel();
  Recorder rec;
  int n = 0;
  auto st = RetryWithBackoff(c, rec.Make(std::chrono::seconds(2)), [&](const ctx::Ctx&) -> Result<bool> { ++n; return false; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(n, 1);
  n = 0;
  EXPECT_TRUE(RetryWithBackoff(c, rec.Make(std::chrono::seconds(2)), [&](const ctx::Ctx&) -> Result<bool> { return true; }));
}

// An error from the step passes through unwrapped and without a wait, unlike a false result.
TEST(RetryTest, StepErrorEndsAtOnce) {
  Recorder rec;
  auto st = RetryWithBackoff({}, rec.Make(std::chrono::seconds(2)), [](const ctx::Ctx&) -> Result<bool> { return Fail("nope"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "nope");
  EXPECT_TRUE(rec.waits.empty());
}

TEST(RetryTest, WaitsWithoutADeadlineGetOne) {
  // The deadline is computed at some moment between this reading and the later one, so the two
  // readings bracket it without a tolerance.
  auto before = ctx::Clock::now();
  auto [bounded, cancel] = WithDefaultDeadline({}, std::chrono::minutes(15));
  ASSERT_TRUE(bounded.Deadline());
  EXPECT_GE(*bounded.Deadline(), before + std::chrono::minutes(15));
  EXPECT_LE(*bounded.Deadline(), ctx::Clock::now() + std::chrono::minutes(15));
  cancel();

  auto [caller, caller_cancel] = ctx::WithTimeout({}, std::chrono::hours(2));
  auto [kept, kept_cancel] = WithDefaultDeadline(caller, std::chrono::minutes(15));
  EXPECT_EQ(kept.Deadline(), caller.Deadline()) << "the caller's own deadline stands, even a later one";
  kept_cancel();
  // Cancelling the derived context must not reach up to the caller's.
  EXPECT_FALSE(caller.Done());
  caller_cancel();
}

// Forbidden and NotFound count as passing, as does an error carrying no status at all. The two
// InternalError rows differ only in message, which shows that the typed patch text alone turns a
// 500 permanent.
TEST(PermanentErrorTest, Classification) {
  struct Case {
    Error err;
    bool permanent;
  } cases[] = {
      {kube::NewStatusError("Invalid", 422, "bad"), true},
      {kube::NewStatusError("BadRequest", 400, "bad"), true},
      {kube::NewStatusError("Unauthorized", 401, "no"), true},
      {kube::NewStatusError("Forbidden", 403, "no"), false},
      {kube::NewStatusError("NotFound", 404, "no"), false},
      {kube::NewStatusError("InternalError", 500, "failed to create typed patch object (x): boom"), true},
      {kube::NewStatusError("InternalError", 500, "boom"), false},
      {New("connection refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPermanentError(c.err), c.permanent) << c.err.Message();
}

// Without `reply_` the server echoes the request body as a successful result. With it, the test's
// function gets the response and the request number, counted from 1.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Patch(".*", [this](const httplib::Request& req, httplib::Response& res) {
      int n = ++patches_;
      if (reply_) {
        reply_(n, res);
        return;
      }
      res.set_content(req.body, "application/json");
    });
    ASSERT_TRUE(srv_.Start());
    kubeconfig::RestConfig rc;
    rc.host = srv_.URL();
    client_.emplace(kube::Client::New(rc).value());
  }
  // Only ConfigMap is namespaced; any other kind maps to a cluster-scoped "configurations"
  // resource in the object's own group and version.
  Mapper mapper_ = [](const ctx::Ctx&, const kube::GroupVersionKind& gvk) -> Result<Mapping> {
    if (gvk.kind == "ConfigMap") return Mapping{{"", "v1", "configmaps"}, true};
    return Mapping{{gvk.group, gvk.version, "configurations"}, false};
  };
  httptest::Server srv_;
  std::optional<kube::Client> client_;
  // Atomic because the server's handler increments it while the test body reads it.
  std::atomic<int> patches_{0};
  std::function<void(int, httplib::Response&)> reply_;
  Recorder rec_;
};

const std::string kCM = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"ns"}})";

// An empty list succeeds without a request. In the second call the ConfigMap is patched before the
// empty entry is reached, hence the count of 1.
TEST_F(ApplyTest, AppliesInOrderAndStopsAtAnEmptyResource) {
  ASSERT_TRUE(ApplyResources({}, *client_, mapper_, {}, rec_.Make(std::chrono::seconds(2))));
  EXPECT_EQ(patches_, 0);
  auto st = ApplyResources({}, *client_, mapper_, {kCM, ""}, rec_.Make(std::chrono::seconds(2)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encountered an invalid or empty raw resource");
  EXPECT_EQ(patches_, 1);
  // The core group has no name, so the path starts with /api/v1 rather than /apis/; the query
  // carries the field manager and force flag.
  EXPECT_EQ(srv_.Last().target, "/api/v1/namespaces/ns/configmaps/a?fieldManager=qo-cli&force=true");
}

// NotFound is not permanent, so three 404 replies cost three waits and the fourth request
// succeeds. The last wait is exactly the 2 s cap.
TEST_F(ApplyTest, RetriesTransientFailuresWithGrowingWaits) {
  reply_ = [](int n, httplib::Response& res) {
    if (n <= 3) {
      res.status = 404;
      res.set_content(R"({"kind":"Status","status":"Failure","reason":"NotFound","code":404,"message":"the server could not find the requested resource"})", "application/json");
    } else {
      res.set_content("{}", "application/json");
    }
  };
  ASSERT_TRUE(ApplyResources({}, *client_, mapper_, {kCM}, rec_.Make(std::chrono::seconds(2))));
  EXPECT_EQ(rec_.waits, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000)}));
}

// Invalid ends the loop after a single request, and the error gains the kind and name as a prefix.
TEST_F(ApplyTest, InvalidIsNotRetriedAndNamesTheResource) {
  reply_ = [](int, httplib::Response& res) {
    res.status = 422;
    res.set_content(R"({"kind":"Status","status":"Failure","reason":"Invalid","code":422,"message":"ConfigMap \"a\" is invalid"})", "application/json");
  };
  auto st = ApplyResources({}, *client_, mapper_, {kCM}, rec_.Make(std::chrono::seconds(2)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to apply resource ConfigMap/a: ConfigMap \"a\" is invalid");
  EXPECT_EQ(patches_, 1);
  // Truncated JSON fails while parsing, before kind and name are known, so its prefix names no
  // resource.
  auto bad = ApplyResources({}, *client_, mapper_, {"{"}, rec_.Make(std::chrono::seconds(2)));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal resource: ")) << bad.error().Message();
}

TEST_F(ApplyTest, CancelledContextIsReportedWithTheResource) {
  // A 503 is not permanent, so the failure leads on to the loop's context check instead of being
  // returned itself.
  reply_ = [](int, httplib::Response& res) { res.status = 503; };
  auto [c, cancel] = ctx::WithCancel({});
  cancel();
  auto st = ApplyResources(c, *client_, mapper_, {kCM}, rec_.Make(std::chrono::seconds(2)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to apply resource ConfigMap/a: context canceled");
}

// The expected strings also pin the key order: username, password, auth. "dTpw" is "u:p" in
// base64, and "Og==" is the lone colon left when both credentials are empty.
TEST(HelpersTest, IngressHostAndPullSecret) {
  EXPECT_EQ(GetIngressHost("https://spaces.example.com"), "spaces.example.com");
  EXPECT_EQ(GetIngressHost("http://spaces.example.com"), "http://spaces.example.com");
  EXPECT_EQ(PullSecretContent("xpkg.example.com", "u", "p"),
            R"({"auths":{"xpkg.example.com":{"username":"u","password":"p","auth":"dTpw"}}})");
  EXPECT_EQ(PullSecretContent("r", "u", ""), R"({"auths":{"r":{"username":"u","auth":"dTo="}}})");
  EXPECT_EQ(PullSecretContent("r", "", ""), R"({"auths":{"r":{"auth":"Og=="}}})");
}

}  // namespace
}  // namespace qo::kube_helpers
