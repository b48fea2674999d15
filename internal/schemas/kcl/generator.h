// The KCL model generator ("kcl"): from CRDs and XRDs through the KCL
// tool's CRD importer in a container, from OpenAPI documents in process.
#pragma once

#include <string>

#include "internal/schemas/generator.h"

namespace qo::schemas::kcl {

class KclGenerator : public Interface {
 public:
  // Imports every CRD (and the CRDs of every XRD) of `input` with
  // `kcl import -m crd` in the KCL schema image, then places the tool's
  // files into models/<group reversed>/<version>/ (TransformStructureKcl).
  // No tree, and no container, when `input` holds no CRD or XRD.
  Result<fs::FsPtr> GenerateFromCRD(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                    const SchemaRunner& runner) const override;
  // GenerateKCLFromOpenAPI; the runner is not used.
  Result<fs::FsPtr> GenerateFromOpenAPI(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                        const SchemaRunner& runner) const override;
  std::string Language() const override { return "kcl"; }
};

// The shell script that runs the importer once per ".yaml" and ".yml" file
// below the working folder, stopping at the first failure.
std::string ImportScript();

}  // namespace qo::schemas::kcl
