// The Python model generator ("python"): the source's CRDs, XRDs or OpenAPI
// documents become OpenAPI documents in a work tree, the data-model
// generator of the Python schema image turns them into pydantic modules in
// a container, and the modules are rearranged into one package tree below
// "models" (see postprocess.h).
#pragma once

#include <string>
#include <vector>

#include "internal/schemas/generator.h"
#include "lib/json/json.h"

namespace qo::schemas::python {

class PythonGenerator : public Interface {
 public:
  // No tree, and no container, when `input` holds no CRD or XRD.
  Result<fs::FsPtr> GenerateFromCRD(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                    const SchemaRunner& runner) const override;
  // No tree, and no container, when `input` holds no OpenAPI document
  // ("*.json", any case) to generate from: documents that only describe API
  // discovery are skipped, files that do not load are handed to the tool
  // as they are only beside a document that counts.
  Result<fs::FsPtr> GenerateFromOpenAPI(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                        const SchemaRunner& runner) const override;
  std::string Language() const override { return "python"; }
};

// The data-model generator's arguments.
const std::vector<std::string>& GeneratorCommand();

// True for a document whose schemas describe API discovery (a
// group-version-kind of kind APIVersions or APIGroup).
bool ShouldSkipOpenAPIFile(const json::Value& doc);

// Gives the apiVersion and kind properties of every schema with a
// group-version-kind their defaults.
void ProcessOpenAPIContent(json::Value& doc);

}  // namespace qo::schemas::python
