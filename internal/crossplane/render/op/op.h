// Operations as the renderer takes them: a CronOperation or WatchOperation
// becomes the plain Operation it would create, and a watched resource is
// offered to every pipeline step as a required resource.
//
//   Operation op = QO_TRY(LoadOperation(fsys, "operations/nightly/operation.yaml"));
//   InjectWatchedResource(op, watched);   // when rendering for a watched resource
//
// The operation kinds are those of group ops.crossplane.io, version
// v1alpha1: Operation, CronOperation and WatchOperation.
#pragma once

#include <string_view>

#include "internal/crossplane/render/objects.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::crossplane::render::op {

inline constexpr std::string_view kGroupVersion = "ops.crossplane.io/v1alpha1";
inline constexpr std::string_view kOperationKind = "Operation";
inline constexpr std::string_view kCronOperationKind = "CronOperation";
inline constexpr std::string_view kWatchOperationKind = "WatchOperation";

// The requirement name under which functions find the watched resource.
inline constexpr std::string_view kWatchedResourceRequirement = "ops.crossplane.io/watched-resource";

// The Operation in the file at `path`. A CronOperation or WatchOperation
// gives a new Operation: the file's apiVersion, the metadata of its
// operationTemplate with the CronOperation's or WatchOperation's own name,
// the template's spec, no status; its schedule, watch and history settings
// are dropped. Errors: "cannot read operation file %q", "cannot unmarshal
// type metadata from %q", "cannot unmarshal Operation from %q" (likewise
// CronOperation, WatchOperation), each around its cause, and "not an
// operation type: KIND/GROUP/VERSION" (only VERSION for the core group).
Result<Operation> LoadOperation(fs::Fs& fsys, std::string_view path);

// Appends to the requiredResources of every pipeline step (creating its
// requirements when missing) one selector for `watched`: requirementName
// kWatchedResourceRequirement, its apiVersion, kind and metadata.name (an
// empty text for what is missing), and its metadata.namespace when not
// empty. LoadOperation has checked the shape of the pipeline; steps of any
// other shape are left alone.
void InjectWatchedResource(Operation& op, const json::Value& watched);

}  // namespace qo::crossplane::render::op
