// Validators made from definitions: the structural schemas of CRD versions
// and of the CRDs an XRD derives, and an XRD's own check of its schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/xpkg/snapshot/validator/validator.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::xpkg::snapshot {

// A schema validator for each version of an apiextensions.k8s.io/v1beta1
// CRD (the top-level validation schema serves every version).
Status ValidatorsFromV1Beta1CRD(const json::Value& crd, validator::Map& m);
// A schema validator for each version of an apiextensions.k8s.io/v1 CRD
// that has a schema.
Status ValidatorsFromV1CRD(const json::Value& crd, validator::Map& m);
// Validators for the composite resource and, when it has one, the claim of
// every version of an XRD (v1 or v2), from the CRDs Crossplane derives. An
// XRD whose own schema has problems gets none: the first problem is the
// error.
Status ValidatorsFromXRD(const json::Value& xrd, validator::Map& m);
// The XRD's own check under its own kind.
void ValidatorsForXRD(const json::Value& xrd, validator::Map& m);

// The problems Kubernetes would find in the schemas of the XRD's
// composite-resource CRD, as "path: text" lines; none when the CRD cannot
// be derived.
std::vector<std::pair<std::string, std::string>> CheckXRDSchema(const json::Value& xrd);

// A field path of a CRD made a path into the XRD document:
// "spec.validation" becomes "spec.versions[0].schema", bracketed property
// names become dot segments, and a "$" segment and what follows are cut.
std::string CleanFieldPath(std::string_view path);

}  // namespace qo::xpkg::snapshot
