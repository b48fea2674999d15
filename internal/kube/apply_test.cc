// ApplyResources against an API server that learns kinds at run time.
#include <gtest/gtest.h>

#include "internal/kube/retry.h"
#include "internal/kube/watch.h"
#include "testing/fakekube/client.h"

namespace qo::kube_helpers {
namespace {

using std::chrono::milliseconds;

const std::string kWidgetCRD = fakekube::CRD({.group = "example.io", .kind = "Widget", .status_subresource = true});

// This manifest names no namespace, so the tests look the widget up under an empty one; the
// ConfigMap below is looked up in "default".
const std::string kWidget = R"({"apiVersion":"example.io/v1","kind":"Widget","metadata":{"name":"w"},"spec":{"size":3}})";
const std::string kConfigMap =
    R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","namespace":"default"},"data":{"a":"1"}})";

// Gives each test its own fake API server and a client for it. The Backoff from Recording captures
// this fixture and writes to waits_, so it must not outlive the test.
class DiscoveryApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    // The client is made from the running server, so it can be filled in only after Start.
    client_.emplace(fakekube::ClientFor(kube_));
  }
  // A back-off that records its waits and runs `on_wait` with the count.
  Backoff Recording(std::function<void(int)> on_wait = nullptr) {
    // A constant random source makes the waits repeatable, so a test can compare them exactly.
    return Backoff{.cap = std::chrono::seconds(2), .random = [] { return 0.0; },
                   .sleep = [this, on_wait](const ctx::Ctx& c, std::chrono::nanoseconds d) -> Status {
                     // Nothing really sleeps. The wait is recorded before the callback runs, so
                     // the count passed to it includes the current wait.
                     waits_.push_back(std::chrono::duration_cast<milliseconds>(d));
                     if (on_wait) on_wait(static_cast<int>(waits_.size()));
                     // Checked after the callback, so a cancel made inside it ends this same wait
                     // with the context's error.
                     return c.Check();
                   }};
  }
  fakekube::FakeKube kube_;
  std::optional<kube::Client> client_;
  std::vector<milliseconds> waits_;
};

TEST_F(DiscoveryApplyTest, KindServedLaterIsAppliedAfterGrowingWaits) {
  // The CRD arrives while the third wait runs.
  auto backoff = Recording([this](int n) {
    if (n == 3) {
      ASSERT_TRUE(kube_.Seed(kWidgetCRD));
    }
  });
  auto st = ApplyResources({}, *client_, DiscoveryMapper(*client_), {kConfigMap, kWidget}, backoff);
  ASSERT_TRUE(st) << st.error().Message();
  // The waits double from 500 ms to the 2 s cap. Exactly three entries also show that no wait
  // followed once the kind was served.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000)}));
  auto widget = kube_.Get({"example.io", "v1", "widgets"}, "", "w");
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->at("spec").at("size"), 3);
  EXPECT_TRUE(kube_.Get({"", "v1", "configmaps"}, "default", "c"));
}

TEST_F(DiscoveryApplyTest, NeverServedKindEndsWithTheContext) {
  auto [c, cancel] = ctx::WithCancel({});
  // Cancelling in the second wait is what ends the retries here, since the kind is never seeded.
  auto backoff = Recording([cancel = cancel](int n) {
    if (n == 2) cancel();
  });
  auto st = ApplyResources(c, *client_, DiscoveryMapper(*client_), {kWidget}, backoff);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to apply resource Widget/w: context canceled");
}

TEST_F(DiscoveryApplyTest, DefaultsApplyAtOnceWhenServed) {
  ASSERT_TRUE(kube_.Seed(kWidgetCRD));
  // Passes neither mapper nor back-off, so this covers the defaults. The CRD is seeded beforehand,
  // so both kinds are known at the first attempt.
  auto st = ApplyResources({}, *client_, {kWidget, kConfigMap});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(kube_.Get({"example.io", "v1", "widgets"}, "", "w"));
  for (const auto& r : kube_.Requests()) {
    if (r.verb == "patch") {
      // This content type marks a server-side apply, as opposed to the other patch kinds.
      EXPECT_EQ(r.content_type, "application/apply-patch+yaml");
    }
  }
}

TEST_F(DiscoveryApplyTest, WatchEndedByServerTimeout) {
  ASSERT_TRUE(kube_.Seed(kWidgetCRD));
  ASSERT_TRUE(kube_.Seed(R"({"apiVersion":"example.io/v1","kind":"Widget","metadata":{"name":"w"}})"));
  // The condition never holds, so only the timeout argument of 1 can end this watch.
  auto w = DynamicWatch({}, *client_, {"example.io", "v1", "widgets"}, "", 1,
                        [](const kube::Object&) -> Result<bool> { return false; });
  ASSERT_TRUE(w) << w.error().Message();
  auto st = w->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stopped watching before condition met");
  // The server may notice the closed connection slightly later than Wait returns, so this polls
  // for up to 100 x 10 ms, about one second.
  for (int i = 0; i < 100 && kube_.OpenWatches() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(kube_.OpenWatches(), 0);
}

TEST_F(DiscoveryApplyTest, WatchStoppedWhenTheConditionHolds) {
  ASSERT_TRUE(kube_.Seed(kWidgetCRD));
  ASSERT_TRUE(kube_.Seed(R"({"apiVersion":"example.io/v1","kind":"Widget","metadata":{"name":"w"}})"));
  // There is no timeout, so the condition has to end the watch. The widget was seeded before the
  // watch began, so an object that already exists must be delivered too.
  auto w = DynamicWatch({}, *client_, {"example.io", "v1", "widgets"}, "", std::nullopt,
                        [](const kube::Object& o) -> Result<bool> { return kube::NestedString(o, {"metadata", "name"}) == "w"; });
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Wait());
  for (int i = 0; i < 200 && kube_.OpenWatches() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(kube_.OpenWatches(), 0) << "the watch must end with the task";
}

TEST_F(DiscoveryApplyTest, DroppedResultEndsTheWatch) {
  ASSERT_TRUE(kube_.Seed(kWidgetCRD));
  {
    auto w = DynamicWatch({}, *client_, {"example.io", "v1", "widgets"}, "", std::nullopt,
                          [](const kube::Object&) -> Result<bool> { return false; });
    ASSERT_TRUE(w);
    // Waits until the watch is open; otherwise the later check for zero could pass on a watch that
    // had not started yet.
    for (int i = 0; i < 200 && kube_.OpenWatches() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(kube_.OpenWatches(), 1);
  }
  // Leaving the block destroyed the only result, with no call to Wait. The server gets up to three
  // seconds to see the watch close.
  for (int i = 0; i < 300 && kube_.OpenWatches() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(kube_.OpenWatches(), 0) << "nobody waits for the outcome any more";
}

// The condition belongs to the caller: once the last copy of the result is
// gone, the task that calls it has ended and released it.
TEST_F(DiscoveryApplyTest, DroppedResultReleasesTheCondition) {
  ASSERT_TRUE(kube_.Seed(kWidgetCRD));
  // The use count of this pointer shows how many copies of the condition are alive.
  auto token = std::make_shared<int>(0);
  {
    auto w = DynamicWatch({}, *client_, {"example.io", "v1", "widgets"}, "", std::nullopt,
                          [token](const kube::Object&) -> Result<bool> { return false; });
    ASSERT_TRUE(w);
    for (int i = 0; i < 200 && kube_.OpenWatches() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(kube_.OpenWatches(), 1);
    // One reference is the local token and the other sits in the running condition, so no further
    // copy of the condition remains.
    EXPECT_EQ(token.use_count(), 2);
  }
  // Checked at once, without polling: destroying the result must itself wait until the condition
  // is released.
  EXPECT_EQ(token.use_count(), 1) << "the watch task still holds the caller's condition";
}

}  // namespace
}  // namespace qo::kube_helpers
