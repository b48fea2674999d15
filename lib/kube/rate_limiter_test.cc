#include "lib/kube/rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fakekube/client.h"

namespace qo::kube {
namespace {

using std::chrono::milliseconds;

// A clock the test moves, and a sleeper that records the waits and moves it.
struct FakeTime {
  RateLimiter::Clock::time_point now{};
  std::vector<milliseconds> waits;
  RateLimiter Limiter(double qps, int burst) {
    return RateLimiter(
        qps, burst, [this] { return now; },
        [this](const ctx::Ctx& ctx, RateLimiter::Clock::duration d) -> Status {
          QO_TRY(ctx.Check());
          waits.push_back(std::chrono::round<milliseconds>(d));
          now += d;
          return Ok();
        });
  }
};

TEST(RateLimiterTest, BurstThenSteadyRate) {
  FakeTime t;
  RateLimiter limiter = t.Limiter(10, 3);
  ctx::Ctx ctx;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.Wait(ctx));
  // Three at once, then one every 100 ms.
  EXPECT_EQ(t.waits, (std::vector<milliseconds>{milliseconds(100), milliseconds(100)}));
  // An idle second refills the bucket to its burst, not beyond.
  t.waits.clear();
  t.now += std::chrono::seconds(10);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(limiter.Wait(ctx));
  EXPECT_EQ(t.waits, (std::vector<milliseconds>{milliseconds(100)}));
}

TEST(RateLimiterTest, EndedContextGivesTheTokenBack) {
  FakeTime t;
  RateLimiter limiter = t.Limiter(1, 1);
  ctx::Ctx ok;
  ASSERT_TRUE(limiter.Wait(ok));
  auto [cancelled, cancel] = ctx::WithCancel(ok);
  cancel();
  auto st = limiter.Wait(cancelled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  // The refused request did not use up the next second's token.
  ASSERT_TRUE(limiter.Wait(ok));
  EXPECT_EQ(t.waits, (std::vector<milliseconds>{milliseconds(1000)}));
}

TEST(RateLimiterTest, ClientRequestsAreLimited) {
  fakekube::FakeKube kube;
  ASSERT_TRUE(kube.Start());
  kubeconfig::RestConfig rc = fakekube::RestConfigFor(kube);
  rc.qps = 20;
  rc.burst = 2;
  Client client = Client::New(rc).value();
  ctx::Ctx ctx;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(client.Get(ctx, {"", "v1", "namespaces"}, "", "default"));
  // Two at once, then four at 50 ms intervals.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(190));
}

}  // namespace
}  // namespace qo::kube
