// Example objects for a CustomResourceDefinition, filled from the OpenAPI
// schema of its served storage version.
//
//   json::Value xr = QO_TRY(crd::GenerateExample(crd, /*required_only=*/true));
#pragma once

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::crd {

// An example object for the CRD `crd` (its JSON form). Every property of the
// schema, or with `required_only` only those its parent requires (at the top
// apiVersion, kind, spec and metadata), gets a placeholder: its default, its
// example, a random match of its pattern, its first enum value, or a value
// by type ("string", true, the integer minimum rounded up or 1, null for
// numbers, an empty map for objects, a one-item list for arrays). Every
// apiVersion and kind property, at any depth, names the CRD's group and
// version and its kind. Keys are filled in byte order.
//
// Error: "version not found: no served and storage version found in
// CustomResourceDefinition"; a selected version without a schema fails with
// "version %q has no OpenAPI schema".
Result<json::Value> GenerateExample(const json::Value& crd, bool required_only);

}  // namespace qo::crd
