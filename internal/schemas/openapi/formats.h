// The string formats that the Kubernetes API server checks in custom
// resources ("format" of a schema), with the same notion of a valid value.
//
//   if (auto name = KnownFormat(schema_format)) ...   // "date-time" -> "datetime"
//   bool ok = FormatValid(*name, value);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qo::schemas::openapi {

// The registry's name of `format` (dashes removed) when it is one the API
// server checks: bsonobjectid, byte, cidr, creditcard, date, datetime,
// duration, email, hexcolor, hostname, ipv4, ipv6, isbn, isbn10, isbn13,
// mac, password, rgbcolor, ssn, uri, uuid, uuid3, uuid4, uuid5. Other formats
// are dropped from schemas, as the API server drops them.
std::optional<std::string> KnownFormat(std::string_view format);

// Whether `value` is valid for the known format `name`.
bool FormatValid(std::string_view name, std::string_view value);

}  // namespace qo::schemas::openapi
