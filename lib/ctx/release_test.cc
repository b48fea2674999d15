#include "lib/ctx/release.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qo::ctx {
namespace {

TEST(ReleaseStackTest, ActionsRunOnceNewestFirst) {
  std::string order;
  {
    ReleaseStack outer;
    outer.Add([&] { order += "a"; });
    {
      ReleaseStack inner;
      inner.Add([&] { order += "b"; });
      inner.Add([&] { order += "c"; }, ReleaseStack::kSkipOnExit);
    }
    EXPECT_EQ(order, "cb");
    outer.Add([&] { order += "d"; });
    outer.RunAll();
    EXPECT_EQ(order, "cbda");
    outer.Add([&] { order += "e"; });
  }
  EXPECT_EQ(order, "cbdae");
}

// The early end of the program: the pending actions of every live stack
// run, the newest stack first, except those that may be skipped; the
// release context ends; nothing runs twice when the stacks end afterwards.
TEST(ReleaseStackTest, PendingReleasesRunBeforeAnEarlyExit) {
  std::string order;
  Ctx release_ctx = ReleaseContext();
  EXPECT_FALSE(release_ctx.Err());
  {
    ReleaseStack older;
    older.Add([&] { order += "network "; });
    older.Add([&] { order += "containers "; });
    older.Add([&] { order += "logs "; }, ReleaseStack::kSkipOnExit);
    ReleaseStack newer;
    newer.Add([&] { order += "renderer "; });
    // The watcher's thread, while the command's own thread holds the stacks.
    std::thread([] { RunPendingReleases(); }).join();
    EXPECT_EQ(order, "renderer containers network ");
    EXPECT_TRUE(release_ctx.Err());
    EXPECT_TRUE(ReleaseContext().Err());
  }
  EXPECT_EQ(order, "renderer containers network ");
}

}  // namespace
}  // namespace qo::ctx
