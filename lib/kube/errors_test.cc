/*
 * Checks how failed replies become status errors and how the predicates classify them. The cases
 * cover a full Status body, bare HTTP codes with generic texts, and reasons that are unknown or
 * disagree with the code.
 */
#include "lib/kube/errors.h"

#include <gtest/gtest.h>

namespace qo::kube {
namespace {

// The body's message must come through without the "(get configmaps x)" suffix, although verb,
// resource and name are passed.
TEST(StatusErrorTest, ServerStatusKeepsItsMessageAndReason) {
  Error e = ErrorFromResponse(
      404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"configmaps \"x\" not found","reason":"NotFound","details":{"name":"x","kind":"configmaps"},"code":404})",
      "get", "configmaps", "x");
  EXPECT_EQ(e.Message(), "configmaps \"x\" not found");
  EXPECT_TRUE(Is(e, kStatusError));
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_FALSE(IsAlreadyExists(e));
  // Wrapping must not hide the status, since the predicates search the whole chain.
  EXPECT_TRUE(IsNotFound(Wrap(e, "failed to get configuration")));
  ASSERT_NE(StatusOf(e), nullptr);
  // Reads the raw JSON kept beside the decoded record.
  EXPECT_EQ(StatusOf(e)->status["details"]["name"], "x");
}

// Each case pairs the exact text with the predicate that must hold. The two 409 rows differ only
// in verb, which decides between already exists and conflict, and the 403 row shows a body
// replacing the generic text.
TEST(StatusErrorTest, BareRepliesGetTheGenericTexts) {
  struct Case {
    int code;
    std::string body, verb, want;
    bool (*check)(const Error&);
  } cases[] = {
      {404, "", "get", "the server could not find the requested resource (get configmaps x)", IsNotFound},
      {409, "", "POST", "the server reported a conflict (post configmaps x)", IsAlreadyExists},
      {409, "", "PUT", "the server reported a conflict (put configmaps x)", IsConflict},
      {401, "", "get", "the server has asked for the client to provide credentials (get configmaps x)", IsUnauthorized},
      {403, "no way", "get", "no way (get configmaps x)", IsForbidden},
      {422, "", "patch", "the server rejected our request due to an error in our request (patch configmaps x)", IsInvalid},
      {500, "boom", "get", "an error on the server (\"boom\") has prevented the request from succeeding (get configmaps x)", IsInternalError},
      {503, "", "get", "the server is currently unable to handle the request (get configmaps x)", IsServiceUnavailable},
      {504, "", "get", "the server was unable to return a response in the time allotted, but may still be processing the request (get configmaps x)", IsTimeout},
      {429, "", "get", "the server has received too many requests and has asked us to try again later (get configmaps x)", IsTooManyRequests},
      {415, "", "patch", "the server was unable to respond with a content type that the client supports (patch configmaps x)", IsUnsupportedMediaType},
  };
  for (const auto& c : cases) {
    Error e = ErrorFromResponse(c.code, c.body, c.verb, "configmaps", "x");
    EXPECT_EQ(e.Message(), c.want) << c.code;
    EXPECT_TRUE(c.check(e)) << c.code;
  }
}

// Neither "SomethingNew" nor the empty reason is in the table of known reasons, so 500 and 504
// decide.
TEST(StatusErrorTest, UnknownReasonFallsBackToTheCode) {
  EXPECT_TRUE(IsInternalError(NewStatusError("SomethingNew", 500, "x")));
  EXPECT_TRUE(IsTimeout(NewStatusError("", 504, "x")));
  // A known reason decides on its own.
  EXPECT_FALSE(IsInternalError(NewStatusError("Forbidden", 500, "x")));
  // Code 500 alone would mean an internal error; the known reason takes precedence.
  EXPECT_TRUE(IsServerTimeout(NewStatusError("ServerTimeout", 500, "x")));
  // Matching text is not enough: an error without a status payload is never classified.
  EXPECT_FALSE(IsNotFound(New("configmaps \"x\" not found")));
}

}  // namespace
}  // namespace qo::kube
