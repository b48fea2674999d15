/*
 * Checks constraint parsing and matching through the public interface, driven by two tables. One
 * pairs each constraint with versions it must accept and reject; the other pairs malformed text
 * with the exact error message.
 */
#include <gtest/gtest.h>

#include "lib/semver/semver.h"

namespace qo::semver {
namespace {

TEST(ConstraintsTest, Check) {
  struct Case {
    std::string constraint;
    std::vector<std::string> yes, no;
  };
  // Rows with a shortened version probe both edges of the span it covers: "=1.2" takes 1.2.9 but
  // neither 1.3.0 nor 1.1.9.
  const Case cases[] = {
      {"1.2.3", {"1.2.3", "v1.2.3+b"}, {"1.2.4", "1.2.3-rc.1"}},
      {"=1.2", {"1.2.0", "1.2.9"}, {"1.3.0", "1.1.9"}},
      {"1", {"1.0.0", "1.9.9"}, {"2.0.0", "0.9.0"}},
      {"1.2.x", {"1.2.0", "1.2.7"}, {"1.3.0"}},
      {"*", {"0.0.0", "5.4.3"}, {"1.0.0-rc.1"}},
      {"!=1.2.3", {"1.2.4", "1.2.2"}, {"1.2.3"}},
      {"!=1.2", {"1.3.0", "1.1.0"}, {"1.2.5"}},
      {">1.2.3", {"1.2.4", "2.0.0"}, {"1.2.3", "1.0.0"}},
      {">1.2", {"1.3.0", "2.0.0"}, {"1.2.9"}},
      {">1", {"2.0.0"}, {"1.9.9"}},
      {"<1.2.3", {"1.2.2", "0.1.0"}, {"1.2.3"}},
      {"<1.2", {"1.1.9"}, {"1.2.0"}},
      {">=1.2.3", {"1.2.3", "3.0.0"}, {"1.2.2"}},
      {"=>1.2.3", {"1.2.3"}, {"1.2.2"}},
      {"<=1.2.3", {"1.2.3", "1.0.0"}, {"1.2.4"}},
      {"<=1.2", {"1.2.9", "1.1.0"}, {"1.3.0"}},
      {"=<1", {"1.9.0"}, {"2.0.0"}},
      {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.3.0", "1.2.2"}},
      {"~>1.2", {"1.2.0", "1.2.9"}, {"1.3.0"}},
      {"~1", {"1.0.0", "1.9.0"}, {"2.0.0"}},
      {"~0.0.0", {"0.0.0", "3.2.1"}, {}},
      {"^1.2.3", {"1.2.3", "1.9.0"}, {"2.0.0", "1.2.2"}},
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.3.0", "1.0.0"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.4"}},
      {"^0.0", {"0.0.0", "0.0.9"}, {"0.1.0"}},
      {"^0", {"0.0.0", "0.9.9"}, {"1.0.0"}},
      {"^*", {"0.1.0", "9.0.0"}, {}},
      {">=1.2, <2", {"1.2.0", "1.9.9"}, {"2.0.0", "1.1.0"}},
      {">=1.2 <2", {"1.5.0"}, {"2.1.0"}},
      {"1.2 - 1.4.5", {"1.2.0", "1.4.5"}, {"1.4.6", "1.1.9"}},
      {"<1 || >=2", {"0.5.0", "2.0.0"}, {"1.5.0"}},
      // A pre-release is allowed only where the constraint names one.
      {">=v1.19.0 || >=v2.0.0-rc.0", {"v1.19.0", "v2.0.0", "v2.0.0-rc.0", "v2.1.0-rc.1"}, {"v1.18.9", "v1.20.0-rc.1"}},
      {"^v1.18.0-qo.0", {"v1.18.0-qo.0", "v1.19.3-qo.2", "v1.20.0"}, {"v2.0.0-qo.0", "v1.17.0-qo.9"}},
      {"^v2.0.0-qo.0", {"v2.0.0-qo.1", "v2.0.1"}, {"v1.20.0-qo.1", "v3.0.0-qo.0"}},
      {">= 1.0-0", {"1.0.0-0", "1.0.0", "2.3.4-rc.1"}, {"0.9.0"}},
  };
  for (const auto& c : cases) {
    auto cs = Constraints::Parse(c.constraint);
    // A failed parse ends the whole test, since the checks below read through cs; a wrong match
    // only records a failure and the loop goes on.
    ASSERT_TRUE(cs) << c.constraint << ": " << cs.error().Message();
    // String() must give back the input even where Parse rewrote it, as for "1.2 - 1.4.5".
    EXPECT_EQ(cs->String(), c.constraint);
    for (const auto& v : c.yes) EXPECT_TRUE(cs->Check(Version::Parse(v).value())) << c.constraint << " " << v;
    for (const auto& v : c.no) EXPECT_FALSE(cs->Check(Version::Parse(v).value())) << c.constraint << " " << v;
  }
}

TEST(ConstraintsTest, Improper) {
  struct Case {
    std::string constraint, want;
  };
  // The message names only the alternative that failed. For ">=1.0 || " the first one is valid and
  // the second is a single blank, hence two spaces after the colon.
  const Case cases[] = {
      {"", "improper constraint: "},
      {">=1.0 || ", "improper constraint:  "},
      {"abc", "improper constraint: abc"},
      {">>1.0", "improper constraint: >>1.0"},
      {"1.0 &&", "improper constraint: 1.0 &&"},
  };
  for (const auto& c : cases) {
    auto cs = Constraints::Parse(c.constraint);
    // The error may be read only once the parse is known to have failed.
    ASSERT_FALSE(cs) << c.constraint;
    EXPECT_EQ(cs.error().Message(), c.want) << c.constraint;
  }
}

}  // namespace
}  // namespace qo::semver
