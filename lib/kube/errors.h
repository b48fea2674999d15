// Kubernetes API status errors.
//
// A failed request whose reply is a Status object (or a bare HTTP error)
// becomes an Error of kind kStatusError carrying a StatusInfo payload. The
// text is the server's message, as kubectl prints it:
// `configmaps "x" not found`.
//
//   if (kube::IsNotFound(err)) ...
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/write.h"

namespace qo::kube {

inline constexpr ErrorKind kStatusError{"*errors.StatusError"};

// Reasons the API server gives (metav1.StatusReason).
namespace reason {
inline constexpr std::string_view kUnknown = "";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kGone = "Gone";
inline constexpr std::string_view kInvalid = "Invalid";
inline constexpr std::string_view kServerTimeout = "ServerTimeout";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view kUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kExpired = "Expired";
inline constexpr std::string_view kServiceUnavailable = "ServiceUnavailable";
}  // namespace reason

// The Status object of a failed request.
struct StatusInfo : ErrorPayload {
  std::string reason;
  int code = 0;
  std::string message;
  json::Value status;  // the whole Status object (null when the server sent none)
};

// An error of kind kStatusError reading `message`.
Error NewStatusError(std::string reason, int code, std::string message,
                     json::Value status = nullptr);

// The error for a reply with HTTP status `code` and `body`: the Status the
// body holds, else the generic text for the code, with " (verb resource
// name)" appended when a resource is known.
Error ErrorFromResponse(int code, std::string_view body, std::string_view verb,
                        std::string_view resource, std::string_view name);

// The status of the first status error in the chain, or nullptr.
const StatusInfo* StatusOf(const Error& err);
// The reason of the chain's status error ("" when none or unknown).
std::string ReasonForError(const Error& err);

// True when the chain holds a status error with that reason, or with a
// reason this library does not know and the HTTP code that goes with it.
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsInvalid(const Error& err);
bool IsGone(const Error& err);
bool IsForbidden(const Error& err);
bool IsUnauthorized(const Error& err);
bool IsBadRequest(const Error& err);
bool IsMethodNotSupported(const Error& err);
bool IsNotAcceptable(const Error& err);
bool IsUnsupportedMediaType(const Error& err);
bool IsRequestEntityTooLarge(const Error& err);
bool IsTimeout(const Error& err);
bool IsServerTimeout(const Error& err);
bool IsInternalError(const Error& err);
bool IsServiceUnavailable(const Error& err);
bool IsTooManyRequests(const Error& err);

}  // namespace qo::kube
