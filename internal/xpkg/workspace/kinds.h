// The parts of Crossplane's kinds that the workspace and project moves read:
// composite resource definitions (their kinds and claim kinds) and function
// pipelines of compositions and operations. Decoding follows Go's
// encoding/json: keys these records do not name are ignored, a key of the
// wrong type fails the decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/apis/meta/meta.h"

namespace qo::xpkg::workspace {

inline const meta::GroupVersionKind kOperationV1Alpha1{"ops.crossplane.io", "v1alpha1", "Operation"};
inline const meta::GroupVersionKind kCronOperationV1Alpha1{"ops.crossplane.io", "v1alpha1", "CronOperation"};
inline const meta::GroupVersionKind kWatchOperationV1Alpha1{"ops.crossplane.io", "v1alpha1", "WatchOperation"};

struct CompositeResourceDefinitionNames {
  std::string kind;

  static constexpr std::string_view kName = "CompositeResourceDefinitionNames";
  static constexpr auto kFields = json::Fields(json::Field(&CompositeResourceDefinitionNames::kind, "kind"));
};

struct CompositeResourceDefinitionVersion {
  std::string name;
  bool referenceable = false;

  static constexpr std::string_view kName = "CompositeResourceDefinitionVersion";
  static constexpr auto kFields =
      json::Fields(json::Field(&CompositeResourceDefinitionVersion::name, "name"),
                   json::Field(&CompositeResourceDefinitionVersion::referenceable, "referenceable"));
};

struct CompositeResourceDefinitionSpec {
  std::string group;
  CompositeResourceDefinitionNames names;
  std::optional<CompositeResourceDefinitionNames> claim_names;
  std::vector<CompositeResourceDefinitionVersion> versions;

  static constexpr std::string_view kName = "CompositeResourceDefinitionSpec";
  static constexpr auto kFields =
      json::Fields(json::Field(&CompositeResourceDefinitionSpec::group, "group"),
                   json::Field(&CompositeResourceDefinitionSpec::names, "names"),
                   json::Field(&CompositeResourceDefinitionSpec::claim_names, "claimNames", json::kOmitEmpty),
                   json::Field(&CompositeResourceDefinitionSpec::versions, "versions"));
};

// apiextensions.crossplane.io/v1 CompositeResourceDefinition.
struct CompositeResourceDefinition {
  meta::ObjectMeta metadata;
  CompositeResourceDefinitionSpec spec;

  static constexpr std::string_view kName = "CompositeResourceDefinition";
  static constexpr auto kFields = json::Fields(json::Field(&CompositeResourceDefinition::metadata, "metadata"),
                                               json::Field(&CompositeResourceDefinition::spec, "spec"));
};

struct FunctionReference {
  std::string name;

  static constexpr std::string_view kName = "FunctionReference";
  static constexpr auto kFields = json::Fields(json::Field(&FunctionReference::name, "name"));
};

// One step of a function pipeline; the function's input, credentials and
// requirements are kept as written.
struct PipelineStep {
  std::string step;
  FunctionReference function_ref;
  json::Value input;
  json::Value credentials;
  json::Value requirements;

  static constexpr std::string_view kName = "PipelineStep";
  static constexpr auto kFields = json::Fields(
      json::Field(&PipelineStep::step, "step"), json::Field(&PipelineStep::function_ref, "functionRef"),
      json::Field(&PipelineStep::input, "input", json::kOmitEmpty),
      json::Field(&PipelineStep::credentials, "credentials", json::kOmitEmpty),
      json::Field(&PipelineStep::requirements, "requirements", json::kOmitEmpty));
};

struct CompositionSpec {
  std::optional<std::string> mode;
  std::vector<PipelineStep> pipeline;

  static constexpr std::string_view kName = "CompositionSpec";
  static constexpr auto kFields = json::Fields(json::Field(&CompositionSpec::mode, "mode", json::kOmitEmpty),
                                               json::Field(&CompositionSpec::pipeline, "pipeline", json::kOmitEmpty));
};

// apiextensions.crossplane.io/v1 Composition.
struct Composition {
  meta::ObjectMeta metadata;
  CompositionSpec spec;

  static constexpr std::string_view kName = "Composition";
  static constexpr auto kFields =
      json::Fields(json::Field(&Composition::metadata, "metadata"), json::Field(&Composition::spec, "spec"));
};

struct OperationSpec {
  std::vector<PipelineStep> pipeline;

  static constexpr std::string_view kName = "OperationSpec";
  static constexpr auto kFields = json::Fields(json::Field(&OperationSpec::pipeline, "pipeline", json::kOmitEmpty));
};

// ops.crossplane.io/v1alpha1 Operation.
struct Operation {
  meta::ObjectMeta metadata;
  OperationSpec spec;

  static constexpr std::string_view kName = "Operation";
  static constexpr auto kFields =
      json::Fields(json::Field(&Operation::metadata, "metadata"), json::Field(&Operation::spec, "spec"));
};

struct OperationTemplate {
  meta::ObjectMeta metadata;
  OperationSpec spec;

  static constexpr std::string_view kName = "OperationTemplate";
  static constexpr auto kFields = json::Fields(json::Field(&OperationTemplate::metadata, "metadata"),
                                               json::Field(&OperationTemplate::spec, "spec"));
};

struct ScheduledOperationSpec {
  OperationTemplate operation_template;

  static constexpr std::string_view kName = "ScheduledOperationSpec";
  static constexpr auto kFields =
      json::Fields(json::Field(&ScheduledOperationSpec::operation_template, "operationTemplate"));
};

// ops.crossplane.io/v1alpha1 CronOperation and WatchOperation: an
// operation template run on a schedule or on changes.
struct ScheduledOperation {
  meta::ObjectMeta metadata;
  ScheduledOperationSpec spec;

  static constexpr std::string_view kName = "ScheduledOperation";
  static constexpr auto kFields = json::Fields(json::Field(&ScheduledOperation::metadata, "metadata"),
                                               json::Field(&ScheduledOperation::spec, "spec"));
};

// Where a kind keeps its function pipeline, as keys from the object's top:
// {"spec", "pipeline"} for Compositions and Operations, {"spec",
// "operationTemplate", "spec", "pipeline"} for CronOperations and
// WatchOperations; empty for kinds without a pipeline.
std::vector<std::string_view> PipelinePath(const meta::GroupVersionKind& gvk);

// The pipeline steps of `object`, a generic object of kind `gvk`, read
// through the typed form of its kind: nothing for kinds without a pipeline,
// an empty list for an object without steps. Fails as the typed decode
// does ("json: cannot unmarshal ...").
Result<std::optional<std::vector<PipelineStep>>> DecodePipeline(const json::Value& object,
                                                                const meta::GroupVersionKind& gvk);

}  // namespace qo::xpkg::workspace
