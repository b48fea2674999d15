// CRDs as the OpenAPI v3 documents a Kubernetes API server publishes for
// them, adjusted for typed models.
//
//   json::Value crd = QO_TRY(ReadCRD(yaml_text));
//   auto docs = QO_TRY(ToOpenAPI(crd));   // version name -> document
//   // docs["v1"]["components"]["schemas"]["org.example.v1.XBucket"] ...
//
// A document has "openapi" "3.0.0", an "info" block, empty "paths" (the API
// server's operations are left out: the model generators read only the
// schemas) and under "components"/"schemas":
//   - the kind, named by the reversed group, the version and the kind
//     ("org.example.v1.XBucket"): the version's schema in structural form
//     (the keys the API server keeps, int-or-string unfolded into
//     anyOf integer/string), with "apiVersion" and "kind" as the API server
//     types them and "metadata" referring to ObjectMeta; embedded resources
//     get apiVersion, kind and metadata too;
//   - the list kind (spec.names.listKind, or the kind + "List") with "items"
//     referring to the kind and "metadata" to ListMeta;
//   - the shared Kubernetes types they and the API's operations use:
//     ObjectMeta, ListMeta, Status, DeleteOptions, ... of
//     io.k8s.apimachinery.pkg.apis.meta.v1, and io.k8s.api.autoscaling.v1
//     Scale with its spec and status for a version with a scale subresource.
// A version without a schema gets a kind that is a bare object.
//
// CRDs are kept as JSON values in the form the apiextensions.k8s.io/v1 model
// gives them (see ReadCRD).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::schemas::openapi {

// Name prefix of the component schemas of a document.
inline constexpr std::string_view kComponentsPrefix = "#/components/schemas/";

// The CRD `doc` (its JSON form) as the apiextensions.k8s.io/v1 model reads
// it: the schema of every version checked and normalised
// (DecodeSchemaProps); members of the wrong type fail with Go's decoding
// text ("json: cannot unmarshal ...").
Result<json::Value> DecodeCRD(json::Value doc);
// The first YAML document of `text` read as a CRD (DecodeCRD).
Result<json::Value> ReadCRD(std::string_view text);

// One OpenAPI v3 document per version of `crd` (see the top of this file),
// keyed by version name. `crd` is changed in place: embedded resources of
// its schemas are rewritten first (UpdateSchemaPropertiesXEmbeddedResource).
// A CRD without versions fails with "crd has no versions"; a document that
// cannot be built with "failed to build OpenAPI v3 schema: <cause>".
Result<std::map<std::string, json::Value>> ToOpenAPI(json::Value& crd);

// Reads the CRD YAML `data` (named `name` in errors) and writes one OpenAPI
// document per version as YAML at the root of `fs`, named from the group
// with "." turned into "_", the version and the kind in lower case, joined by
// "_" ("example_org_v1_xbucket.yaml"), mode 0644, replacing earlier files.
// Returns the names written, in version-name order. Errors:
// "failed to unmarshal CRD file %q", ToOpenAPI's, "failed to marshal OpenAPI
// output to YAML", "failed to write OpenAPI file"; files written before a
// failure stay.
Result<std::vector<std::string>> FilesToOpenAPI(fs::Fs& fs, std::string_view data, std::string_view name);

// Makes an object that is both an embedded resource and free-form
// (x-kubernetes-embedded-resource and x-kubernetes-preserve-unknown-fields
// true) a plain object admitting any key: type "object",
// additionalProperties true, the embedded marker false, the preserve marker
// removed. Walks properties, additionalProperties and items, not allOf,
// anyOf, oneOf, not or definitions.
void UpdateSchemaPropertiesXEmbeddedResource(json::Value& schema);

// Pins the schema's "apiVersion" property to group/version (the version
// alone for the core group) and its "kind" property to `kind`, each as the
// default and the only enum value. Missing properties are not added.
void AddDefaultAPIVersionAndKind(json::Value& schema, std::string_view group, std::string_view version,
                                 std::string_view kind);

// The group with its dot-separated labels reversed ("example.org" gives
// "org.example").
std::string ReverseGroup(std::string_view group);

// The component name of a kind: reversed group, version and kind joined by
// "." ("org.example.v1alpha1.XBucket").
std::string ComponentName(std::string_view group, std::string_view version, std::string_view kind);

}  // namespace qo::schemas::openapi
