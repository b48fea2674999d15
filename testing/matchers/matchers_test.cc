/*
 * Checks the three matchers on succeeding and failing results, covering both the verdict and the
 * explanation text. Good and Bad supply most of the values; Explain runs a matcher outside
 * EXPECT_THAT, so a mismatch can be inspected without failing the test.
 */
#include "testing/matchers/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Result<std::string> Good() { return std::string("value"); }
Result<std::string> Bad() { return Fail(New("the server went away")); }

// What a matcher says about `v`, and whether it matched.
template <typename M, typename V>
std::pair<bool, std::string> Explain(const M& m, const V& v) {
  ::testing::StringMatchResultListener listener;
  bool ok = ::testing::ExplainMatchResult(m, v, &listener);
  return {ok, listener.str()};
}

TEST(MatchersTest, IsOk) {
  EXPECT_THAT(Good(), IsOk());
  EXPECT_THAT(Status(Ok()), IsOk());
  auto [ok, why] = Explain(IsOk(), Bad());
  EXPECT_FALSE(ok);
  EXPECT_EQ(why, "which failed: the server went away");
}

TEST(MatchersTest, IsOkAndHoldsNamesTheErrorInsteadOfDereferencing) {
  EXPECT_THAT(Good(), IsOkAndHolds("value"));
  EXPECT_THAT(Good(), IsOkAndHolds(StartsWith("val")));
  EXPECT_THAT(Result<int>(5), IsOkAndHolds(5));
  // Bad holds no value, so the matcher has to return before it looks at one; the exact text shows
  // that it stopped at the error.
  auto [failed_ok, failed_why] = Explain(IsOkAndHolds("value"), Bad());
  EXPECT_FALSE(failed_ok);
  EXPECT_EQ(failed_why, "which failed: the server went away");
  auto [other_ok, other_why] = Explain(IsOkAndHolds("other"), Good());
  EXPECT_FALSE(other_ok);
  // PrintToString puts quotes around the string, hence the escaped ones; a substring leaves room
  // for what the inner matcher adds.
  EXPECT_THAT(other_why, HasSubstr("\"value\""));
}

TEST(MatchersTest, HasErrorMessage) {
  EXPECT_THAT(Bad(), HasErrorMessage("the server went away"));
  EXPECT_THAT(Bad(), HasErrorMessage(HasSubstr("went away")));
  EXPECT_THAT(Bad(), Not(HasErrorMessage("something else")));
  auto [ok, why] = Explain(HasErrorMessage("x"), Good());
  EXPECT_FALSE(ok);
  EXPECT_EQ(why, "which succeeded");
}

}  // namespace
}  // namespace qo
