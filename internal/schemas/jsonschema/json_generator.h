// The "json" model generator: one JSON Schema (Draft 2020-12) file per
// component schema of the source's OpenAPI documents.
//
// From CRDs and XRDs (GenerateFromCRD) the documents are those of every
// version of every CRD, XRDs counting as the CRDs derived from them; from
// OpenAPI sources (GenerateFromOpenAPI) they are the ".json" files of the
// input that read as OpenAPI 3 documents with at least one component schema.
// Component schemas of all documents are merged by name (a later document
// wins) and each is written to models/<name>.schema.json, its name's "."
// turned into "-" (io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta gives
// models/io-k8s-apimachinery-pkg-apis-meta-v1-ObjectMeta.schema.json), in
// compact JSON with <, > and & escaped and no final newline.
//
// Each schema is first read as the OpenAPI 3.0 model holds it (a "$ref"
// stands alone, its siblings dropped; members the model lacks dropped), then
// as a JSON Schema: the keywords are written in the order of
// kKeywordOrder, "type" as one string, bounds as numbers; vendor extensions,
// "nullable", "example" and the like are dropped; an empty schema is written
// true. Then (MutateJSONSchema) references to components become references
// to the sibling files, and objects that do not say whether they admit other
// keys are closed ("additionalProperties": false), except objects that
// preserve unknown fields (x-kubernetes-preserve-unknown-fields), which
// admit any ("additionalProperties": true).
//
// The generator runs in process; it ignores the context and the runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/schemas/generator.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::schemas::jsonschema {

class JSONGenerator final : public Interface {
 public:
  // Models from the CRDs and XRDs of `input`; no tree and no error when it
  // holds none. Errors of the collection pass through unchanged; a schema
  // that does not convert fails with "failed to generate jsonschema for %s".
  Result<fs::FsPtr> GenerateFromCRD(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                    const SchemaRunner& runner) const override;
  // Models from the OpenAPI documents (".json", exactly) of `input`; files
  // that do not read as a document are passed over. No tree and no error
  // when no document has a component schema. A failed walk is "failed to
  // walk OpenAPI filesystem", a failed read "failed to read OpenAPI file %q".
  Result<fs::FsPtr> GenerateFromOpenAPI(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                        const SchemaRunner& runner) const override;
  std::string Language() const override { return "json"; }
};

GeneratorPtr NewJSONGenerator();

// The JSON Schema keywords in the order they are written.
extern const std::vector<std::string_view> kKeywordOrder;

// The JSON Schema for one OpenAPI schema (see the top of this file), before
// MutateJSONSchema: true, false or an object of the keywords. A keyword of
// the wrong type fails ("type" given as a list, a boolean
// "exclusiveMinimum", ...).
Result<json::Value> OAPISchemaToJSONSchema(const json::Value& oapi);

// Rewrites component references to sibling files and closes objects, in
// place, through allOf, anyOf, oneOf, not, items, additionalProperties and
// properties.
json::Value& MutateJSONSchema(json::Value& schema);

// The compact text of a JSON Schema with its keywords in kKeywordOrder.
Result<std::string> MarshalJSONSchema(const json::Value& schema);

// The file name of the component schema `name`
// ("io.k8s.api.core.v1.Pod" gives "io-k8s-api-core-v1-Pod.schema.json").
std::string SchemaFileName(std::string_view name);

// Writes the merged component schemas of `docs` (OpenAPI documents as JSON)
// below models/ of a new in-memory tree.
Result<fs::FsPtr> WriteModels(const std::vector<const json::Value*>& docs);

}  // namespace qo::schemas::jsonschema
