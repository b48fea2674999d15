/*
 * Runs both name checks over tables of values with the exact messages expected. An empty list
 * means the value is valid; otherwise both content and order of the messages must match.
 */
#include "pkg/apis/project/v2alpha1/dns.h"

#include <gtest/gtest.h>

namespace qo::project {
namespace {

TEST(IsDNS1123SubdomainTest, Values) {
  // The full text is spelled out here instead of built from the constants, so a change to wording
  // or pattern fails the test.
  const std::string pattern_msg =
      "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
      "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
      "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // Lengths 253 and 254 pin the limit from both sides. The run of 254 capital letters breaks both
  // rules and so pins the order of the messages.
  const Case cases[] = {
      {"fn-a", {}},
      {"a.b-c.d9", {}},
      {"0", {}},
      {std::string(253, 'a'), {}},
      {"", {pattern_msg}},
      {"Fn", {pattern_msg}},
      {"fn_a", {pattern_msg}},
      {"-fn", {pattern_msg}},
      {"fn-", {pattern_msg}},
      {"a..b", {pattern_msg}},
      {"a.", {pattern_msg}},
      {std::string(254, 'a'), {"must be no more than 253 characters"}},
      {std::string(254, 'A'), {"must be no more than 253 characters", pattern_msg}},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDNS1123Subdomain(c.value), c.want) << c.value;
}

TEST(IsDNS1035LabelTest, Values) {
  const std::string pattern_msg =
      "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
      "character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
      "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // "2demo" and "a.b" would pass as subdomains but not as labels, which must start with a letter
  // and hold no dot.
  const Case cases[] = {
      {"demo", {}},
      {"my-project-2", {}},
      {std::string(63, 'a'), {}},
      {"", {pattern_msg}},
      {"Demo", {pattern_msg}},
      {"my_project", {pattern_msg}},
      {"2demo", {pattern_msg}},
      {"demo-", {pattern_msg}},
      {"a.b", {pattern_msg}},
      {std::string(64, 'a'), {"must be no more than 63 characters"}},
      {std::string(64, 'A'), {"must be no more than 63 characters", pattern_msg}},
  };
  // The value is printed on a mismatch, since the cases share one expectation line.
  for (const auto& c : cases) EXPECT_EQ(IsDNS1035Label(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace qo::project
