// The error reply of the Morvane cloud API, and the error value every failed
// cloud API call returns.
//
//   auto org = orgs.Get(ctx, 7);
//   if (!org && errors::IsNotFound(org.error())) ...
//   if (const errors::Error* e = errors::Find(err)) e->status ...
#pragma once

#include <optional>
#include <string>

#include "lib/errors/errors.h"
#include "lib/json/record.h"

namespace qo::sdk::errors {

// Errors made from a cloud API error reply (found with qo::Is in a chain).
inline constexpr ErrorKind kAPIError{"*errors.Error"};

// The cloud API's error reply: {"status": 404, "title": "...", "detail": "..."}.
struct Error : ErrorPayload {
  // The status the error reports (the HTTP status when built from the reply
  // itself).
  int status = 0;
  std::string title;
  std::optional<std::string> detail;

  // The title, then ": " and the detail when one is present (even empty).
  std::string Text() const;
  bool IsNotFound() const { return status == 404; }

  // A qo::Error whose message is Text() and whose payload is this record.
  qo::Error ToError() const;

  static constexpr std::string_view kName = "Error";
  static constexpr auto kFields =
      json::Fields(json::Field(&Error::status, "status"), json::Field(&Error::title, "title"),
                   json::Field(&Error::detail, "detail", json::kOmitEmpty));
};

// The cloud API error in the chain of `err`, or null.
const Error* Find(const qo::Error& err);

// True when `err` carries a cloud API error with status 404.
bool IsNotFound(const qo::Error& err);

}  // namespace qo::sdk::errors
