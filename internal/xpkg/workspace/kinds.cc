/*
 * Maps a kind to the place of its function pipeline and decodes the steps found there; both
 * functions branch on the same kinds, so a kind added to one belongs in the other.
 */
#include "internal/xpkg/workspace/kinds.h"

#include "internal/xpkg/object.h"

namespace qo::xpkg::workspace {

std::vector<std::string_view> PipelinePath(const meta::GroupVersionKind& gvk) {
  if (gvk == kCompositionV1 || gvk == kOperationV1Alpha1) return {"spec", "pipeline"};
  if (gvk == kCronOperationV1Alpha1 || gvk == kWatchOperationV1Alpha1) {
    return {"spec", "operationTemplate", "spec", "pipeline"};
  }
  return {};
}

Result<std::optional<std::vector<PipelineStep>>> DecodePipeline(const json::Value& object,
                                                                const meta::GroupVersionKind& gvk) {
  // A failed decode returns its error here; a missing "pipeline" key gives an empty list, distinct
  // from the nullopt below.
  if (gvk == kCompositionV1) return QO_TRY(json::FromJSON<Composition>(object)).spec.pipeline;
  if (gvk == kOperationV1Alpha1) return QO_TRY(json::FromJSON<Operation>(object)).spec.pipeline;
  if (gvk == kCronOperationV1Alpha1 || gvk == kWatchOperationV1Alpha1) {
    return QO_TRY(json::FromJSON<ScheduledOperation>(object)).spec.operation_template.spec.pipeline;
  }
  return std::nullopt;
}

}  // namespace qo::xpkg::workspace
