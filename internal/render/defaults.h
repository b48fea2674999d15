// Defaulting a composite resource (XR) from the schema of its CRD, the way
// the Kubernetes API server defaults objects on admission.
#pragma once

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::render {

// Writes into `xr` (an object's field map) the defaults that the `crd`
// (a CustomResourceDefinition of apiextensions.k8s.io/v1, as a JSON value)
// declares for the XR's version. In every object present in the XR (the XR
// itself, nested objects, array items, objects a default has just set), a
// field with a schema default that the object lacks gets a copy of that
// default; a null in a field not marked nullable counts as lacking. Present
// fields keep their values; a default inside an object the XR lacks is not
// applied unless that object is itself defaulted.
//
// Errors, without a cause: "apiVersion not found in xr" (missing or not a
// string), "invalid apiVersion format in xr: %s" (not exactly GROUP/VERSION),
// "matching CRD version not found for xr version: %s" (no such version, or
// the first one of that name has no schema), and the errors of reading the
// version's schema as a structural schema.
Status DefaultValues(json::Value& xr, const json::Value& crd);

}  // namespace qo::render
