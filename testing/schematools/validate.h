// Objects checked by python3-jsonschema against a JSON Schema, or against a
// CRD's schema the way the JSON Schema models see them: the version's
// openAPIV3Schema converted as the JSON Schema generator converts it,
// metadata left to the API server.
//
//   QO_REQUIRE_JSONSCHEMA(python);
//   EXPECT_THAT(schematools::ValidateAgainstCRD(python, crd, example), IsOkAndHolds(""));
#pragma once

#include <string>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "testing/peer/peer.h"

namespace qo::schematools {

// Whether `python` can import jsonschema.
bool HasJSONSchema(const std::string& python);

// "" when `doc` is valid for the JSON Schema `schema`, else the message of
// the validator's best match. Errors: python could not run.
Result<std::string> ValidateAgainstSchema(const std::string& python, const json::Value& schema,
                                          const json::Value& doc);

// "" when `doc` is valid for the version named `version` of `crd` (its first
// version when empty), else the validator's message. Errors: the CRD has no
// such version or schema, the conversion, or python could not run.
Result<std::string> ValidateAgainstCRD(const std::string& python, const json::Value& crd, const json::Value& doc,
                                       std::string_view version = "");

}  // namespace qo::schematools

// Finds python3 with jsonschema into `var`, or leaves the test by the
// skip-or-fail rule.
#define QO_REQUIRE_JSONSCHEMA(var)                \
  QO_REQUIRE_PEER(var, "python3");                \
  if (::qo::schematools::HasJSONSchema(var)) {    \
  } else                                          \
    QO_PEER_UNAVAILABLE("python3-jsonschema is not installed (scripts/setup installs it)")
