// Errors of AWS service replies, one form for every service the program
// calls: "operation error SERVICE: OPERATION, https response error
// StatusCode: N, RequestID: ID, api error CODE: MESSAGE" (the request
// identifier and the api error part only when the reply names them).
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::aws {

// A service answered with an error (the code is also in the text).
inline constexpr ErrorKind kOperationError{"smithy.OperationError"};

// What an error reply said; the payload of every reply error.
struct APIErrorInfo : ErrorPayload {
  int status = 0;
  std::string code;
  std::string message;
  std::string request_id;
};

// The error for a failed reply of `service` ("S3", "IAM", "STS") to `op`.
// `body` is read as the XML error document of the REST ("<Error>") or the
// Query protocol ("<ErrorResponse><Error>"); anything else leaves code and
// message empty (a 404 without a body reads "NotFound"). `kind` is the
// error's kind (kOperationError unless a caller tells a code apart).
Error ReplyError(std::string_view service, std::string_view op, int status, std::string_view body,
                 const ErrorKind& kind = kOperationError);

// The reply's details, when `err` is (or wraps) a reply error.
const APIErrorInfo* ReplyErrorInfo(const Error& err);

}  // namespace qo::aws
