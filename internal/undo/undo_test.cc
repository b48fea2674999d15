/*
 * Tests Do, which hands an Undoer to a work function and, when the work fails, runs the reversals
 * registered on it. The reversals note their runs in local variables of each test, which are
 * checked after Do has returned. The cases cover run order and error joining, access to the
 * original causes, the context that reversals get, and the abort on late registration.
 */
#include "internal/undo/undo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qo::undo {
namespace {

TEST(UndoTest, ReversesNewestFirstAndJoinsErrors) {
  struct Case {
    std::string name;
    Status work_result;
    std::vector<std::string> reversal_errors;  // per step, "" for success
    std::string want;                          // "" for success
    std::vector<int> want_ran;
  };
  const std::vector<Case> cases = {
      {"success runs nothing", Ok(), {"", "", ""}, "", {}},
      {"newest first", Fail("boom"), {"", "", ""}, "boom", {2, 1, 0}},
      {"a failing reversal joins the work's error", Fail("boom"), {"", "undo b", ""}, "[boom, undo b]", {2, 1, 0}},
      {"every reversal runs after failures", Fail("boom"), {"undo a", "", "undo c"}, "[boom, undo c, undo a]",
       {2, 1, 0}},
      {"one repeated message stands alone", Fail("gone"), {"gone", "gone"}, "gone", {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> ran;
    Status st = Do([&](Undoer& u) -> Status {
      for (size_t i = 0; i < c.reversal_errors.size(); ++i) {
        // The index is captured by value because the reversals run after this loop has ended, when
        // i no longer exists. ran and c are used by reference and outlive Do.
        u.Undo([&, i](const ctx::Ctx&) -> Status {
          ran.push_back(static_cast<int>(i));
          if (c.reversal_errors[i].empty()) return Ok();
          return Fail(c.reversal_errors[i]);
        });
      }
      return c.work_result;
    });
    EXPECT_EQ(ran, c.want_ran);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      // Messages join in run order, not registration order: when steps 0 and 2 fail, step 2 runs
      // first, which gives "[boom, undo c, undo a]".
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(UndoTest, CausesStayReachable) {
  Error cause = New("not found");
  Error reversal = New("cannot delete");
  // Nothing registered: the work's very error comes back.
  Status st = Do([&](Undoer&) -> Status { return Fail(cause); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(cause));
  st = Do([&](Undoer& u) -> Status {
    u.Undo([&](const ctx::Ctx&) -> Status { return Fail(reversal); });
    return Fail(Wrap(cause, "failed to create Robot"));
  });
  ASSERT_FALSE(st);
  // The cause sits in a wrap inside the joined error, so Is has to look through both layers.
  EXPECT_TRUE(Is(st.error(), cause));
  EXPECT_TRUE(Is(st.error(), reversal));
  EXPECT_EQ(st.error().Message(), "[failed to create Robot: not found, cannot delete]");
}

// A work ended by its context's cancellation (an interrupt) or deadline is
// still reversed: the reversals get a live context of their own, which
// ends at the undo's own deadline.
TEST(UndoTest, ReversalsOutliveTheWorksContext) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "the work ran out of time" : "the work was interrupted");
    auto [work_ctx, cancel] = deadline ? ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(1))
                                       : ctx::WithCancel(ctx::Background());
    std::vector<std::string> seen;
    std::optional<ctx::Clock::time_point> undo_deadline;
    // Taken before Do starts, so the undo's seven seconds can't be counted from an earlier moment.
    // That makes the lower bound below hold however slowly the test runs.
    auto before = ctx::Clock::now();
    Status st = Do(
        [&](Undoer& u) -> Status {
          u.Undo([&](const ctx::Ctx& c) -> Status {
            seen.push_back(c.Err() ? c.Err()->Message() : "live");
            undo_deadline = c.Deadline();
            return Ok();
          });
          if (!deadline) cancel();
          // Blocks until the context has ended, through cancel() or the 1 ms timeout, so that
          // Err() holds a value when it is dereferenced.
          work_ctx.Wait();
          return Fail(*work_ctx.Err());
        },
        std::chrono::seconds(7));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), deadline ? "context deadline exceeded" : "context canceled");
    EXPECT_EQ(seen, std::vector<std::string>{"live"});
    ASSERT_TRUE(undo_deadline.has_value());
    EXPECT_GE(*undo_deadline, before + std::chrono::seconds(7));
  }
}

TEST(UndoDeathTest, RegisteringAfterTheWorkFailedAborts) {
  Undoer* kept = nullptr;
  EXPECT_DEATH(
      {
        (void)Do([&](Undoer& u) -> Status {
          kept = &u;
          // This body runs only once the work has failed, so its own Undo call comes too late.
          // EXPECT_DEATH confines the abort to a child process.
          u.Undo([&](const ctx::Ctx&) -> Status {
            kept->Undo([](const ctx::Ctx&) { return Ok(); });
            return Ok();
          });
          return Fail("boom");
        });
      },
      "Do func completed");
}

}  // namespace
}  // namespace qo::undo
