// Kubernetes API status errors.
//
// A failed request whose reply is a Status object (or a bare HTTP error)
// becomes an Error of kind kStatusError carrying a StatusInfo payload. The
// text is the server's message, as kubectl prints it:
// `configmaps "x" not found`.
//
//   if (kube::IsNotFound(err)) ...
//
// The one Status error model of the code base: the Kubernetes client and
// the cloud Spaces client (sdk/service/spaces) both make their errors here,
// so IsNotFound and friends recognise either. Replies are decoded through
// the APIStatus record: a body whose members have unexpected types is not a
// Status, never a crash.
#pragma once

#include <string>
#include <string_view>

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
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

// metav1.StatusCause.
struct StatusCause {
  std::string type;  // "reason" on the wire
  std::string message;
  std::string field;
  static constexpr std::string_view kName = "StatusCause";
  static constexpr auto kFields =
      json::Fields(json::Field(&StatusCause::type, "reason", json::kOmitEmpty),
                   json::Field(&StatusCause::message, "message", json::kOmitEmpty),
                   json::Field(&StatusCause::field, "field", json::kOmitEmpty));
};

// metav1.StatusDetails.
struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
  std::string uid;
  std::vector<StatusCause> causes;
  int32_t retry_after_seconds = 0;
  static constexpr std::string_view kName = "StatusDetails";
  static constexpr auto kFields = json::Fields(
      json::Field(&StatusDetails::name, "name", json::kOmitEmpty),
      json::Field(&StatusDetails::group, "group", json::kOmitEmpty),
      json::Field(&StatusDetails::kind, "kind", json::kOmitEmpty),
      json::Field(&StatusDetails::uid, "uid", json::kOmitEmpty),
      json::Field(&StatusDetails::causes, "causes", json::kOmitEmpty),
      json::Field(&StatusDetails::retry_after_seconds, "retryAfterSeconds", json::kOmitEmpty));
};

// A Status object (metav1.Status: apiVersion "v1", kind "Status").
struct APIStatus {
  std::string kind;
  std::string api_version;
  json::Value metadata;  // ListMeta, kept as sent
  std::string status;    // "Success" or "Failure"
  std::string message;
  std::string reason;  // "NotFound", "AlreadyExists", ...
  std::optional<StatusDetails> details;
  int32_t code = 0;
  static constexpr std::string_view kName = "Status";
  static constexpr auto kFields = json::Fields(
      json::Field(&APIStatus::kind, "kind", json::kOmitEmpty),
      json::Field(&APIStatus::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&APIStatus::metadata, "metadata", json::kOmitEmpty),
      json::Field(&APIStatus::status, "status", json::kOmitEmpty),
      json::Field(&APIStatus::message, "message", json::kOmitEmpty),
      json::Field(&APIStatus::reason, "reason", json::kOmitEmpty),
      json::Field(&APIStatus::details, "details", json::kOmitEmpty),
      json::Field(&APIStatus::code, "code", json::kOmitEmpty));
};

// The Status object `body` holds: a JSON object of kind "Status" whose
// members have their declared types. Anything else (another object, wrong
// member types, text that is not JSON) gives nothing; `raw`, when given,
// receives the parsed object.
std::optional<APIStatus> DecodeStatus(std::string_view body, json::Value* raw = nullptr);

// The Status object of a failed request.
struct StatusInfo : ErrorPayload {
  std::string reason;
  int code = 0;
  std::string message;
  json::Value status;  // the whole Status object (null when the server sent none)
  APIStatus object;    // the same, decoded (empty when the server sent none)
};

// An error of kind kStatusError reading `message`.
Error NewStatusError(std::string reason, int code, std::string message,
                     json::Value status = nullptr);
// An error of kind kStatusError for a Status object the server sent; its
// text is the status message as it is.
Error NewStatusError(const APIStatus& status, json::Value raw = nullptr);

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
