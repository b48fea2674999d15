// The CustomResourceDefinitions Crossplane serves for a
// CompositeResourceDefinition (XRD): one for the composite resource and, when
// the XRD offers a claim, one for the claim.
//
// This is the one derivation of XR and claim CRDs in the program: schema
// generation, render, scaffolding and the language server all call
// CreateCRDFromXRD (or ProcessXRD for files).
//
//   json::Value xrd = QO_TRY(ReadXRD(yaml_text));
//   DerivedCRDs crds = QO_TRY(CreateCRDFromXRD(xrd));
//   // crds.composite: the XR's CRD; crds.claim: set when spec.claimNames is
//
// What the derived CRDs hold, per version of the XRD (served as given,
// stored when referenceable, deprecation carried over, a status
// subresource):
//   - the schema: an object requiring "spec", with apiVersion, kind, metadata
//     (name a string of at most 63 characters, or the XRD's smaller limit),
//     and spec and status objects holding the XRD's own properties, required
//     lists, descriptions, oneOf and validation rules, plus the fields
//     Crossplane adds to them;
//   - the printer columns of the XRD followed by Crossplane's (SYNCED, READY,
//     COMPOSITION or CONNECTION-SECRET, AGE).
// The fields Crossplane adds depend on the XRD's scope:
//   - "LegacyCluster" (the default of apiextensions.crossplane.io/v1 XRDs):
//     a cluster-scoped XR whose spec has compositionRef,
//     compositionSelector, compositionRevisionRef,
//     compositionRevisionSelector, compositionUpdatePolicy, claimRef,
//     resourceRefs and writeConnectionSecretToRef, and whose status
//     has conditions, connectionDetails and claimConditionTypes;
//   - "Namespaced" (the default of apiextensions.crossplane.io/v2 XRDs) and
//     "Cluster": an XR of that scope whose spec has those composition fields
//     and resourceRefs under spec.crossplane, and whose status has
//     conditions.
// The claim CRD is namespaced and named by spec.claimNames; its spec has the
// composition fields, compositeDeletePolicy (defaulting to the XRD's
// spec.defaultCompositeDeletePolicy when set), resourceRef and
// writeConnectionSecretToRef; its status conditions and
// connectionDetails.
// Both CRDs carry the labels and annotations of spec.metadata, the category
// "composite" or "claim", and an owner reference to the XRD; their list kind
// is the kind + "List" when the XRD names none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::schemas::openapi {

// The XRD `doc` (its JSON form) as the apiextensions.crossplane.io/v1 model
// reads it; an XRD of another version (v2) reads the same way, keeping its
// apiVersion. Members of the wrong type fail with Go's decoding text.
Result<json::Value> DecodeXRD(const json::Value& doc);
// The first YAML document of `text` read as an XRD (DecodeXRD).
Result<json::Value> ReadXRD(std::string_view text);

struct DerivedCRDs {
  json::Value composite;             // the composite resource's CRD
  std::optional<json::Value> claim;  // the claim's CRD, when spec.claimNames is set
};

// The CRDs for the XRD `xrd` (as DecodeXRD gives it), described at the top
// of this file. Errors: "cannot derive composite CRD from XRD %q for
// Composite Resource: <cause>" and "... for Composite Resource Claim:
// <cause>" (a version whose schema does not read as a schema, claim names
// that repeat the composite resource's names).
Result<DerivedCRDs> CreateCRDFromXRD(const json::Value& xrd);

struct ProcessedXRD {
  std::string composite_path;  // empty when not written
  std::string claim_path;      // empty when not written
};

// Reads the XRD YAML `data` (named `name` in errors) and writes its CRDs as
// YAML to the folder `output_dir` of `fs`, which must exist, each named by
// its metadata.name + ".yaml" ("xbuckets.example.org.yaml"), mode 0644, each
// file replaced in one step (an existing one is overwritten). Errors:
// "failed to unmarshal XRD file %q", CreateCRDFromXRD's, "failed to marshal
// XR CRD to YAML", "failed to marshal claim CRD to YAML", a missing folder
// ("stat out: ..."), "%s is not a folder", and write errors unchanged; a
// file written before a failure stays.
Result<ProcessedXRD> ProcessXRD(fs::Fs& fs, std::string_view data, std::string_view name,
                                std::string_view output_dir);

}  // namespace qo::schemas::openapi
