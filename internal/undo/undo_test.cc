#include "internal/undo/undo.h"

#include <gtest/gtest.h>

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
        u.Undo([&, i]() -> Status {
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
    u.Undo([&]() -> Status { return Fail(reversal); });
    return Fail(Wrap(cause, "failed to create Robot"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), cause));
  EXPECT_TRUE(Is(st.error(), reversal));
  EXPECT_EQ(st.error().Message(), "[failed to create Robot: not found, cannot delete]");
}

TEST(UndoDeathTest, RegisteringAfterTheWorkFailedAborts) {
  Undoer* kept = nullptr;
  EXPECT_DEATH(
      {
        (void)Do([&](Undoer& u) -> Status {
          kept = &u;
          u.Undo([&]() -> Status {
            kept->Undo([] { return Ok(); });
            return Ok();
          });
          return Fail("boom");
        });
      },
      "Do func completed");
}

}  // namespace
}  // namespace qo::undo
