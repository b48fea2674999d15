// Matchers for Result<T>, Status and Error, so that a failed call in a test
// is a failure message, never undefined behaviour from dereferencing an
// empty Result.
//
//   EXPECT_THAT(json::Marshal(v), IsOkAndHolds(R"({"a":1})"));
//   EXPECT_THAT(fs::Exists(fs, "x"), IsOkAndHolds(false));
//   ASSERT_THAT(client.Delete(ctx, gvr, "ns", "x"), IsOk());
//   EXPECT_THAT(Parse("%zz"), HasErrorMessage(testing::HasSubstr("invalid URL escape")));
//
// On a mismatch the message names the error of a failed call ("which failed:
// <message>") or the value that did not match. Every test binary can
// include this header (qo_test links it). The matchers live in namespace qo
// (not qo::testing, which would hide gtest's ::testing in tests inside qo).
#pragma once

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/errors/errors.h"

namespace qo {

// A Result or Status that holds a value.
MATCHER(IsOk, negation ? "failed" : "succeeded") {
  if (arg.has_value()) return true;
  *result_listener << "which failed: " << arg.error().Message();
  return false;
}

// A Result that holds a value matching `value_matcher` (a matcher or a value
// compared with ==).
MATCHER_P(IsOkAndHolds, value_matcher,
          std::string(negation ? "failed or holds a value that " : "succeeded and holds a value that ") +
              ::testing::PrintToString(value_matcher)) {
  if (!arg.has_value()) {
    *result_listener << "which failed: " << arg.error().Message();
    return false;
  }
  *result_listener << "whose value is " << ::testing::PrintToString(*arg) << " ";
  return ::testing::ExplainMatchResult(value_matcher, *arg, result_listener);
}

// A failed Result or Status whose error message matches `message_matcher`
// (a matcher, or the exact text).
MATCHER_P(HasErrorMessage, message_matcher,
          std::string(negation ? "succeeded or has an error message that is not " : "failed with a message that is ") +
              ::testing::PrintToString(message_matcher)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  std::string message = arg.error().Message();
  *result_listener << "whose message is " << ::testing::PrintToString(message) << " ";
  return ::testing::ExplainMatchResult(message_matcher, message, result_listener);
}

}  // namespace qo
