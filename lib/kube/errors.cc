/*
 * Builds status errors from failed HTTP replies and answers questions about them later. A reply
 * body is first tried as a Status object, whose own reason, code and message are kept; otherwise
 * the HTTP code picks a reason and a generic text. Either way the result carries a StatusInfo
 * payload, which the Is... predicates look up in the error chain. They trust a known reason first
 * and use the code only when the reason is not in the table.
 */
#include "lib/kube/errors.h"

#include <array>

#include <fmt/format.h>

#include "lib/json/parse.h"

namespace qo::kube {

namespace {

// The empty reason is left out on purpose of the lookup: it must count as unknown so that the code
// can decide. The size must match the list, because a spare element would be an empty string and
// make "" a known reason.
constexpr std::array<std::string_view, 18> kKnownReasons = {
    reason::kUnauthorized,     reason::kForbidden,        reason::kNotFound,
    reason::kAlreadyExists,    reason::kConflict,         reason::kGone,
    reason::kInvalid,          reason::kServerTimeout,    reason::kTimeout,
    reason::kTooManyRequests,  reason::kBadRequest,       reason::kMethodNotAllowed,
    reason::kNotAcceptable,    reason::kRequestEntityTooLarge, reason::kUnsupportedMediaType,
    reason::kInternalError,    reason::kExpired,          reason::kServiceUnavailable,
};

bool KnownReason(std::string_view r) {
  for (auto k : kKnownReasons) {
    if (k == r) return true;
  }
  return false;
}

// A known reason settles the matter whatever the code says: "Forbidden" with 500 is not an
// internal error, while an empty reason with 504 is a timeout. Passing 0 as the code turns the
// fallback off.
bool ReasonOrCode(const Error& err, std::string_view want, int code) {
  const StatusInfo* s = StatusOf(err);
  if (s == nullptr) return false;
  if (s->reason == want) return true;
  return !KnownReason(s->reason) && code != 0 && s->code == code;
}

}  // namespace

std::optional<APIStatus> DecodeStatus(std::string_view body, json::Value* raw) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto kind = parsed->find("kind");
  // The type is checked before get_ref, which throws when the value is not a string.
  if (kind == parsed->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "Status") {
    return std::nullopt;
  }
  auto status = json::FromJSON<APIStatus>(*parsed);
  if (!status) return std::nullopt;
  // The parsed value is moved out only after decoding has succeeded, so on failure the caller's
  // value stays untouched.
  if (raw != nullptr) *raw = std::move(*parsed);
  return std::move(*status);
}

// The reason, code and message come from the arguments even when the given status object says
// otherwise. An object that does not decode is still kept as raw JSON, with the decoded form left
// empty.
Error NewStatusError(std::string reason, int code, std::string message, json::Value status) {
  auto info = std::make_shared<StatusInfo>();
  info->reason = std::move(reason);
  info->code = code;
  info->message = message;
  if (status.is_object()) {
    if (auto decoded = json::FromJSON<APIStatus>(status)) info->object = std::move(*decoded);
  }
  info->status = std::move(status);
  return Error::Make(std::move(message), {}, kStatusError, std::nullopt, std::move(info));
}

Error NewStatusError(const APIStatus& status, json::Value raw) {
  auto info = std::make_shared<StatusInfo>();
  info->reason = status.reason;
  info->code = status.code;
  info->message = status.message;
  info->object = status;
  info->status = std::move(raw);
  return Error::Make(status.message, {}, kStatusError, std::nullopt, std::move(info));
}

Error ErrorFromResponse(int code, std::string_view body, std::string_view verb,
                        std::string_view resource, std::string_view name) {
  json::Value raw;
  // Only an explicit "Success" is passed over, so a Status without a status member still counts as
  // a failure. A "Success" body on a failed request gets the generic text below.
  if (auto s = DecodeStatus(body, &raw); s && s->status != "Success") {
    // The code inside the Status wins over the HTTP code, which fills in only when the member is
    // missing or 0.
    int c = s->code != 0 ? s->code : code;
    std::string msg = s->message;
    if (msg.empty()) msg = fmt::format("the server responded with the status code {} but did not return more information", c);
    // The server's message is used without the verb and resource suffix that the generic texts
    // get.
    return NewStatusError(s->reason, c, std::move(msg), std::move(raw));
  }
  // At most 2 KiB of a body that is no Status goes into the message (as
  // client-go caps it): a huge or hostile page must not become the error.
  constexpr size_t kMaxBodyInMessage = 2048;
  if (body.size() > kMaxBodyInMessage) body = body.substr(0, kMaxBodyInMessage);
  std::string server_message(body);
  if (server_message.empty()) server_message = "unknown";
  // The reason stays empty for a code below 500 that has no case. A bare 410, for example, gets no
  // reason, yet IsGone still recognises it by its code.
  std::string r;
  std::string msg = fmt::format("the server responded with the status code {} but did not return more information", code);
  switch (code) {
    case 409:
      // A conflict while creating means the name is taken; for other verbs it is an ordinary
      // conflict. The comparison is exact, so it has to come before the verb is lower-cased.
      r = verb == "POST" || verb == "create" ? reason::kAlreadyExists : reason::kConflict;
      msg = "the server reported a conflict";
      break;
    case 404:
      r = reason::kNotFound;
      msg = "the server could not find the requested resource";
      break;
    case 400:
      r = reason::kBadRequest;
      msg = "the server rejected our request for an unknown reason";
      break;
    case 401:
      r = reason::kUnauthorized;
      msg = "the server has asked for the client to provide credentials";
      break;
    case 403:
      r = reason::kForbidden;
      msg = body.empty() ? "the server does not allow access to the requested resource" : std::string(body);
      break;
    case 405:
      r = reason::kMethodNotAllowed;
      msg = "the server does not allow this method on the requested resource";
      break;
    case 406:
      r = reason::kNotAcceptable;
      msg = "the server was unable to respond with a content type that the client supports";
      break;
    case 413:
      r = reason::kRequestEntityTooLarge;
      msg = "the server has rejected the request because the request entity is too large";
      break;
    case 415:
      r = reason::kUnsupportedMediaType;
      msg = "the server was unable to respond with a content type that the client supports";
      break;
    case 422:
      r = reason::kInvalid;
      msg = "the server rejected our request due to an error in our request";
      break;
    case 429:
      r = reason::kTooManyRequests;
      msg = "the server has received too many requests and has asked us to try again later";
      break;
    case 503:
      r = reason::kServiceUnavailable;
      msg = "the server is currently unable to handle the request";
      break;
    case 504:
      r = reason::kTimeout;
      msg = "the server was unable to return a response in the time allotted, but may still be processing the request";
      break;
    default:
      // Reached by codes such as 500 and 502, as 503 and 504 have their own cases. An empty body
      // reads as ("unknown") in the text.
      if (code >= 500) {
        r = reason::kInternalError;
        std::string quoted;
        json::AppendQuoted(quoted, server_message, false);
        msg = fmt::format("an error on the server ({}) has prevented the request from succeeding", quoted);
      }
  }
  if (!resource.empty()) {
    std::string v(verb);
    // The cast to unsigned char is needed because tolower is undefined for negative values. "POST"
    // on configmaps named x ends the message with "(post configmaps x)".
    for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name.empty()) {
      msg = fmt::format("{} ({} {})", msg, v, resource);
    } else {
      msg = fmt::format("{} ({} {} {})", msg, v, resource, name);
    }
  }
  return NewStatusError(std::move(r), code, std::move(msg));
}

// The pointer refers to the payload held by the error, so it must not be used after the error is
// gone.
const StatusInfo* StatusOf(const Error& err) { return As<StatusInfo>(err); }

std::string ReasonForError(const Error& err) {
  const StatusInfo* s = StatusOf(err);
  return s ? s->reason : std::string();
}

bool IsNotFound(const Error& e) { return ReasonOrCode(e, reason::kNotFound, 404); }
// No code is given because 409 is shared with conflicts; a 409 with an unknown reason counts as a
// conflict.
bool IsAlreadyExists(const Error& e) { return ReasonOrCode(e, reason::kAlreadyExists, 0); }
bool IsConflict(const Error& e) { return ReasonOrCode(e, reason::kConflict, 409); }
bool IsInvalid(const Error& e) { return ReasonOrCode(e, reason::kInvalid, 422); }
bool IsGone(const Error& e) { return ReasonOrCode(e, reason::kGone, 410); }
bool IsForbidden(const Error& e) { return ReasonOrCode(e, reason::kForbidden, 403); }
bool IsUnauthorized(const Error& e) { return ReasonOrCode(e, reason::kUnauthorized, 401); }
bool IsBadRequest(const Error& e) { return ReasonOrCode(e, reason::kBadRequest, 400); }
bool IsMethodNotSupported(const Error& e) { return ReasonOrCode(e, reason::kMethodNotAllowed, 405); }
bool IsNotAcceptable(const Error& e) { return ReasonOrCode(e, reason::kNotAcceptable, 406); }
bool IsUnsupportedMediaType(const Error& e) { return ReasonOrCode(e, reason::kUnsupportedMediaType, 415); }
bool IsRequestEntityTooLarge(const Error& e) { return ReasonOrCode(e, reason::kRequestEntityTooLarge, 413); }
bool IsTimeout(const Error& e) { return ReasonOrCode(e, reason::kTimeout, 504); }
// No code here either: with an unknown reason, 500 counts as an internal error and 504 as a
// timeout.
bool IsServerTimeout(const Error& e) { return ReasonOrCode(e, reason::kServerTimeout, 0); }
bool IsInternalError(const Error& e) { return ReasonOrCode(e, reason::kInternalError, 500); }
bool IsServiceUnavailable(const Error& e) { return ReasonOrCode(e, reason::kServiceUnavailable, 503); }
bool IsTooManyRequests(const Error& e) { return ReasonOrCode(e, reason::kTooManyRequests, 429); }

}  // namespace qo::kube
