/*
 * Turns a failed service reply into an Error whose text names the operation and whose payload
 * keeps the parsed details, which ReplyErrorInfo hands back.
 */
#include "lib/aws/errors.h"

#include <pugixml.hpp>

#include <fmt/format.h>

namespace qo::aws {

Error ReplyError(std::string_view service, std::string_view op, int status, std::string_view body,
                 const ErrorKind& kind) {
  auto info = std::make_shared<APIErrorInfo>();
  info->status = status;
  pugi::xml_document doc;
  if (doc.load_buffer(body.data(), body.size())) {
    pugi::xml_node error = doc.child("Error");
    pugi::xml_node outer = doc.child("ErrorResponse");
    // A missing node yields empty strings in pugixml, so XML of another shape passes through with
    // code and message empty.
    if (!error) error = outer.child("Error");
    info->code = error.child_value("Code");
    info->message = error.child_value("Message");
    // The Query form puts RequestId beside Error, the REST form inside it.
    info->request_id = outer ? outer.child_value("RequestId") : error.child_value("RequestId");
  }
  if (info->code.empty() && status == 404) info->code = "NotFound";
  std::string text = fmt::format("operation error {}: {}, https response error StatusCode: {}", service, op, status);
  if (!info->request_id.empty()) text += fmt::format(", RequestID: {}", info->request_id);
  if (!info->code.empty()) text += fmt::format(", api error {}: {}", info->code, info->message);
  return Error::Make(std::move(text), {}, kind, std::nullopt, info);
}

const APIErrorInfo* ReplyErrorInfo(const Error& err) { return As<APIErrorInfo>(err); }

}  // namespace qo::aws
