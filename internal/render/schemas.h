// The XRD of a render and the OpenAPI schemas a render hands to functions.
//
//   auto xrd = QO_TRY(LoadXRD(*project_fs, "apis/xbuckets/definition.yaml"));
//   json::Value crd = QO_TRY(DeriveCompositeCRD(xrd));
//   QO_TRY(DefaultValues(xr, crd));
//   std::vector<json::Value> schemas = LoadAllSchemas(ctx, &project, &xrd, manager, log);
//
// A schema is one OpenAPI v3 document in the form the Kubernetes API server
// publishes (components with named schemas). Schema gathering never fails:
// whatever cannot be found or read is left out.
#pragma once

#include <string_view>
#include <vector>

#include "internal/apideps/apideps.h"
#include "internal/dependency/dependency.h"
#include "internal/logging/logging.h"
#include "internal/render/xrd.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::render {

// The XRD file at `path` of the project file system, as a v1 XRD (a v2 XRD
// is converted with ConvertV2ToV1; fields the records do not know are
// dropped). Errors: "cannot read XRD file: <cause>", "cannot unmarshal XRD
// YAML: <cause>", "cannot convert unstructured to v1 XRD: <cause>", "cannot
// convert unstructured to v2 XRD: <cause>", and "unsupported XRD API
// version: %s" for any other apiVersion (empty when missing).
Result<xrdv1::CompositeResourceDefinition> LoadXRD(fs::Fs& project_fs, std::string_view path);

// The CRD Crossplane serves for the XRD's composite resource, as a JSON
// value (schemas::openapi::CreateCRDFromXRD).
Result<json::Value> DeriveCompositeCRD(const xrdv1::CompositeResourceDefinition& xrd);

// The schemas of a render, in this order: those of the project's "k8s" API
// dependencies found in the manager's API-dependency cache, those of the
// XRD's composite resource, and those of every CRD in the project's package
// dependencies (transitively, from the package cache). `project`, `xrd` and
// `manager` may each be null; what needs a missing one is skipped. Never
// fails; a failing dependency view is a debug message "failed to load
// dependency CRD schemas; continuing without them".
std::vector<json::Value> LoadAllSchemas(const ctx::Ctx& ctx, const project::v2alpha1::Project* project,
                                        const xrdv1::CompositeResourceDefinition* xrd,
                                        const dependency::DependencyManager* manager, const logging::Logger& log);

// The schemas of the "k8s" API dependencies held by the processor's cache
// (null processor or cache: none). A dependency naming a Kubernetes version
// (and no git reference) is looked up in the form the processor stores it
// (apideps::Processor::Normalize: the Kubernetes source repository at that
// version, path "api/openapi-spec"). Misses are skipped.
std::vector<json::Value> LoadCachedSchemas(const apideps::Processor* processor,
                                           const std::vector<project::v2alpha1::APIDependencies>& deps);

// The schemas of every apiextensions.k8s.io/v1 CRD in the packages of
// `deps` and their dependencies.
std::vector<json::Value> LoadDependencyCRDSchemas(const ctx::Ctx& ctx, const dependency::DependencyManager& manager,
                                                  const std::vector<pkgmeta::Dependency>& deps,
                                                  const logging::Logger& log);

// One document per version of the CRD (ToOpenAPI); none when it fails.
std::vector<json::Value> CrdToSchemas(const json::Value& crd);

// Every "*.json" file directly in "api/openapi-spec/v3", "v3" and "." of
// `fsys` (those that exist, in that order, files by name), read with
// LoadSchemaFile; files that fail are skipped.
std::vector<json::Value> LoadSchemasFromFS(fs::Fs& fsys);

// One OpenAPI v3 document. Errors: "cannot read file %q: <cause>", "cannot
// parse OpenAPI JSON from %q: <cause>".
Result<json::Value> LoadSchemaFile(fs::Fs& fsys, std::string_view path);

}  // namespace qo::render
