/*
 * Table-driven tests of version parsing and ordering. Each row pairs an input with the text
 * expected back, and one expectation covers both outcomes by comparing either the printed version
 * or the error message. The lenient and strict parsers have separate tables, since an input such
 * as "v1.2.3" is accepted by one and refused by the other.
 */
#include "lib/semver/semver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qo::semver {
namespace {

TEST(VersionTest, Parse) {
  struct Case {
    std::string text, want;  // want: String(), or the error message
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"1.2", "1.2.0"},
      {"v2", "2.0.0"},
      {"1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
      {"v2.0.0-qo.0", "2.0.0-qo.0"},
      {"1.2-beta", "1.2.0-beta"},
      {"1.2.3-0", "1.2.3-0"},
      {"1.2.3-01", "version segment starts with 0"},
      {"1.2.3.4", "Invalid Semantic Version"},
      {"V1.2.3", "Invalid Semantic Version"},
      {"", "Invalid Semantic Version"},
      {"1.2.3-", "Invalid Semantic Version"},
      {"1.2.3-a..b", "Invalid Semantic Version"},
      {" 1.2.3", "Invalid Semantic Version"},
      {"99999999999999999999.0.0",
       "Error parsing version segment: strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto v = Version::Parse(c.text);
    // A row that parses where an error is wanted fails too, because the printed version differs
    // from the message.
    EXPECT_EQ(v ? v->String() : v.error().Message(), c.want) << c.text;
    if (v) {
      // The input is kept as written: "v2" prints as "2.0.0" but its original text stays "v2".
      EXPECT_EQ(v->Original(), c.text);
    }
  }
}

TEST(VersionTest, ParseStrict) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"1.2.3-rc.1+b", "1.2.3-rc.1+b"},
      {"v1.2.3", "invalid characters in version"},
      {"1.2", "Invalid Semantic Version"},
      {"01.2.3", "version segment starts with 0"},
      {"1.2.3-01", "version segment starts with 0"},
      {"1.2.3-a_b", "invalid prerelease string"},
      {"1.2.3+a_b", "invalid metadata string"},
      {"", "version string empty"},
  };
  for (const auto& c : cases) {
    auto v = Version::ParseStrict(c.text);
    EXPECT_EQ(v ? v->String() : v.error().Message(), c.want) << c.text;
  }
}

TEST(VersionTest, Precedence) {
  // Ascending, from the semver 2.0 examples and a few more.
  const char* ordered[] = {"0.9.9",        "1.0.0-0",      "1.0.0-1",      "1.0.0-2",     "1.0.0-10",
                           "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",        "1.0.1",       "1.1.0",
                           "1.10.0",       "2.0.0-rc.0",   "2.0.0"};
  std::vector<Version> vs;
  for (const char* t : ordered) vs.push_back(Version::Parse(t).value());
  // Every pair is compared in both directions and with itself, so a comparison that is right only
  // for neighbours or only one way round fails.
  for (size_t i = 0; i < vs.size(); ++i) {
    for (size_t j = 0; j < vs.size(); ++j) {
      EXPECT_EQ(vs[i].Compare(vs[j]), i < j ? -1 : (i > j ? 1 : 0)) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Neither build metadata nor the "v" prefix takes part in equality.
  EXPECT_EQ(Version::Parse("1.0.0+a").value(), Version::Parse("v1.0.0+b").value());
}

}  // namespace
}  // namespace qo::semver
