/*
 * Builds the error values and HTTP replies that report failures as Kubernetes Status bodies.
 * Functions such as NotFound go through StatusError, which makes the finished reply at once and
 * attaches it to an Error as a payload. The Error can then be returned through code that knows
 * nothing of HTTP, until ReplyOf takes the reply out again.
 */
#include "lib/kube/apiserver/status.h"

#include <fmt/format.h>

#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {
namespace {

// A failure carrying the reply it should become.
struct StatusPayload : ErrorPayload {
  explicit StatusPayload(Reply r) : reply(std::move(r)) {}
  Reply reply;
};

// The "kind" here is the resource name, "configmaps" rather than "ConfigMap"; an empty name and
// the core group are left out.
json::Value Details(const ResourceType& t, const std::string& name) {
  json::Value d = json::Value::object();
  if (!name.empty()) d["name"] = name;
  if (!t.gvr.group.empty()) d["group"] = t.gvr.group;
  d["kind"] = t.gvr.resource;
  return d;
}

}  // namespace

Reply Reply::Status(int code, std::string_view reason, std::string_view message, json::Value details) {
  json::OrderedValue s;
  s["kind"] = "Status";
  s["apiVersion"] = "v1";
  s["metadata"] = json::OrderedValue::object();
  s["status"] = "Failure";
  s["message"] = message;
  s["reason"] = reason;
  // Only an object yields a "details" key: null leaves it out, while an empty object, as
  // NoResource passes, gives "details": {}.
  if (details.is_object()) {
    json::OrderedValue d = json::OrderedValue::object();
    // The list fixes the key order and drops other keys. Dumping and parsing again converts
    // between the two JSON types.
    for (const char* k : {"name", "group", "kind", "uid", "causes", "retryAfterSeconds"})
      if (details.contains(k)) d[k] = json::OrderedValue::parse(details[k].dump());
    s["details"] = std::move(d);
  }
  s["code"] = code;
  Reply r;
  r.code = code;
  r.body = DumpOrdered(s);
  return r;
}

Reply Reply::JSON(int code, const json::Value& body) {
  Reply r;
  r.code = code;
  r.body = Dump(body);
  return r;
}

// The message becomes both the Error's own text and the "message" of the body, so the two agree.
Error StatusError(int code, std::string_view reason, std::string_view message, json::Value details) {
  return qo::New(std::string(message))
      .WithPayload(std::make_shared<StatusPayload>(Reply::Status(code, reason, message, std::move(details))));
}

Error NotFound(const ResourceType& t, const std::string& name) {
  return StatusError(404, "NotFound", fmt::format("{} \"{}\" not found", Qualified(t.gvr), name), Details(t, name));
}

Error AlreadyExists(const ResourceType& t, const std::string& name) {
  return StatusError(409, "AlreadyExists", fmt::format("{} \"{}\" already exists", Qualified(t.gvr), name),
                     Details(t, name));
}

// Shares code 409 with AlreadyExists; the reason tells them apart.
Error Conflict(const ResourceType& t, const std::string& name, std::string_view why) {
  return StatusError(409, "Conflict",
                     fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", Qualified(t.gvr), name, why),
                     Details(t, name));
}

Error BadRequest(std::string_view message) { return StatusError(400, "BadRequest", message); }

// Unlike Details, this puts the kind itself, such as "Deployment", under "kind", and the message
// names it as "Deployment.apps".
Error Invalid(const ResourceType& t, const std::string& name, const std::string& field, const std::string& cause_reason,
              const std::string& cause_message) {
  json::Value details = json::Value::object();
  details["name"] = name;
  if (!t.gvr.group.empty()) details["group"] = t.gvr.group;
  details["kind"] = t.kind;
  details["causes"] = json::Value::array(
      {json::Value{{"reason", cause_reason}, {"message", cause_message}, {"field", field}}});
  return StatusError(422, "Invalid",
                     fmt::format("{} \"{}\" is invalid: {}: {}", QualifiedKind(t), name, field, cause_message),
                     std::move(details));
}

Error NoResource() {
  return StatusError(404, "NotFound", "the server could not find the requested resource", json::Value::object());
}

Error NotAllowed() {
  return StatusError(405, "MethodNotAllowed", "the server does not allow this method on the requested resource",
                     json::Value::object());
}

// An error without the payload becomes a 500 whose message and single cause both carry its text.
Reply ReplyOf(const Error& err) {
  if (auto* p = qo::As<StatusPayload>(err)) return p->reply;
  return Reply::Status(500, "InternalError", fmt::format("Internal error occurred: {}", err.Message()),
                       json::Value{{"causes", json::Value::array({json::Value{{"message", err.Message()}}})}});
}

}  // namespace qo::apiserver
