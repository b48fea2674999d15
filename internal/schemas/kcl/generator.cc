/*
 * Turns CRDs and XRDs into KCL models with an importer run in a container, and hands OpenAPI input
 * to an in-process writer. The CRD path gathers files under workdir of an in-memory tree, has the
 * container produce models there, then rearranges them into sorted and copies that out. Each step
 * reads what the one before left in the shared tree, so their order is fixed.
 */
#include "internal/schemas/kcl/generator.h"

#include "internal/language/language.h"
#include "internal/schemas/kcl/transform.h"
#include "internal/schemas/kcl/writer.h"
#include "internal/schemas/openapi/xrd.h"
#include "internal/schemas/worktree.h"

namespace qo::schemas::kcl {

std::string ImportScript() {
  // The loop is the last part of the pipeline, so under set -e a failed import ends it and its
  // status becomes the script's.
  return "set -e\n"
         "find . -type f \\( -name '*.yaml' -o -name '*.yml' \\) | sort | while IFS= read -r f; do\n"
         "  kcl import -m crd -s \"$f\"\n"
         "done\n";
}

Result<fs::FsPtr> KclGenerator::GenerateFromCRD(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                                const SchemaRunner& runner) const {
  auto work = fs::NewMemMapFs();
  QO_TRY(work->MkdirAll("workdir", 0755));
  bool collected = false;
  QO_TRY(ForEachYAMLFile(*input, [&](const std::string& path, const std::string& data,
                                     const std::string& kind) -> Status {
    if (kind == "CompositeResourceDefinition") {
      auto written = QO_TRY(openapi::ProcessXRD(*work, data, path, "workdir"));
      collected = collected || !written.composite_path.empty() || !written.claim_path.empty();
    } else if (kind == "CustomResourceDefinition") {
      std::string dest = fs::Join("workdir", path);
      QO_TRY(work->MkdirAll(fs::Dir(dest), 0755));
      QO_TRY(fs::WriteFile(*work, dest, data, 0644));
      collected = true;
    }
    return Ok();
  }));
  // Returning before the image lookup keeps an input without CRDs or XRDs free of container work.
  if (!collected) return fs::FsPtr();

  auto image = language::Image(language::kKcl, language::kSchemaImage);
  if (!image) return Fail(Wrap(image.error(), "unable to get kcl schema image"));
  QO_TRY(runner.Generate(ctx, work, "workdir", "", *image, {"sh", "-c", ImportScript()}));
  QO_TRY(TransformStructureKcl(*work, "models", "sorted"));

  return CopyIntoModels(work, "sorted");
}

Result<fs::FsPtr> KclGenerator::GenerateFromOpenAPI(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                                    const SchemaRunner&) const {
  return GenerateKCLFromOpenAPI(ctx, *input);
}

}  // namespace qo::schemas::kcl
