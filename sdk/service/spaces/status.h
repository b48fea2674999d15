// Kubernetes Status replies and the errors made from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/apis/meta/meta.h"

namespace qo::sdk::spaces {

struct StatusCause {
  std::string type;
  std::string message;
  std::string field;
  static constexpr std::string_view kName = "StatusCause";
  static constexpr auto kFields =
      json::Fields(json::Field(&StatusCause::type, "reason", json::kOmitEmpty),
                   json::Field(&StatusCause::message, "message", json::kOmitEmpty),
                   json::Field(&StatusCause::field, "field", json::kOmitEmpty));
};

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

// A Kubernetes Status object (apiVersion "v1", kind "Status").
struct KubeStatus {
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::string status;  // "Success" or "Failure"
  std::string message;
  std::string reason;  // "NotFound", "AlreadyExists", ...
  std::optional<StatusDetails> details;
  int32_t code = 0;
  static constexpr std::string_view kName = "Status";
  static constexpr auto kFields = json::Fields(
      json::Inline(&KubeStatus::type_meta), json::Field(&KubeStatus::metadata, "metadata"),
      json::Field(&KubeStatus::status, "status", json::kOmitEmpty),
      json::Field(&KubeStatus::message, "message", json::kOmitEmpty),
      json::Field(&KubeStatus::reason, "reason", json::kOmitEmpty),
      json::Field(&KubeStatus::details, "details", json::kOmitEmpty),
      json::Field(&KubeStatus::code, "code", json::kOmitEmpty));
};

// Errors made from a Status reply; their text is the status message.
inline constexpr ErrorKind kStatusError{"*errors.StatusError"};

// The payload of such errors.
struct StatusErrorInfo : ErrorPayload {
  explicit StatusErrorInfo(KubeStatus s) : status(std::move(s)) {}
  KubeStatus status;
};

Error NewStatusError(KubeStatus status);

// The Status carried by `err` (anywhere in its chain), or null.
const KubeStatus* StatusOf(const Error& err);
// The reason of the Status carried by `err`, or "".
std::string ReasonForError(const Error& err);
// Reason NotFound, or no reason and code 404.
bool IsNotFound(const Error& err);
// Reason AlreadyExists.
bool IsAlreadyExists(const Error& err);
// Reason Conflict, or no reason and code 409.
bool IsConflict(const Error& err);

}  // namespace qo::sdk::spaces
