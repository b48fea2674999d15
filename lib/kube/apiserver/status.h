// Answers and failures as the Kubernetes API server sends them: a failure is
// a Status body (kind Status, apiVersion v1, metadata {}, status Failure,
// message, reason, details, code).
//
//   return std::unexpected(NotFound(type, name));      // in the store
//   Reply r = ReplyOf(err);                            // what goes back
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/apiserver/resource.h"

namespace qo::apiserver {

// An answer.
struct Reply {
  int code = 200;
  // JSON text (or any text, for replies a real server should never give).
  std::string body;
  std::string content_type = "application/json";
  // A Status failure body as the server sends it ("details" only when
  // `details` is an object).
  static Reply Status(int code, std::string_view reason, std::string_view message,
                      json::Value details = json::Value());
  static Reply JSON(int code, const json::Value& body);
};

// An error that becomes a Status reply with this code, reason and details.
Error StatusError(int code, std::string_view reason, std::string_view message, json::Value details = {});
Error NotFound(const ResourceType& t, const std::string& name);
Error AlreadyExists(const ResourceType& t, const std::string& name);
Error Conflict(const ResourceType& t, const std::string& name, std::string_view why);
Error BadRequest(std::string_view message);
Error Invalid(const ResourceType& t, const std::string& name, const std::string& field, const std::string& cause_reason,
              const std::string& cause_message);
// "the server could not find the requested resource".
Error NoResource();
// 405 MethodNotAllowed.
Error NotAllowed();

// The reply an error becomes: its own Status, or a 500 InternalError for
// any other failure.
Reply ReplyOf(const Error& err);

}  // namespace qo::apiserver
