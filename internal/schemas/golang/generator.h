// The "go" model generator: a Go module "dev.morvane.io/models" of typed
// models, built in memory and in process (no container; the context and
// the runner are not used).
//
// Output tree (paths below the language folder):
//   models/go.mod, models/go.sum
//   models/<group folders>/<version>/<name>.go   one file per CRD version
//       (name: the kind) or per API group and version of an OpenAPI
//       document (name: the group's first label)
//   models/io/k8s/...                             shared packages of the
//       Kubernetes types the files use (meta, core, runtime, intstr,
//       resource, autoscaling), package v1
// Group folders are the group's labels in reverse order
// (platform.example.org gives org/example/platform), except the
// Kubernetes groups of GoSchemaPath.
//
// Every document goes through a list of rewriting passes (passes.h) and the
// code generator (emitter.h); the files come out in gofmt's canonical form.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/schemas/generator.h"
#include "internal/schemas/golang/passes.h"
#include "internal/schemas/openapi/collect.h"
#include "lib/json/json.h"

namespace qo::schemas::golang {

class GoGenerator final : public Interface {
 public:
  // Models of the CRDs and XRDs (the CRDs derived from them) of `input`:
  // the shared meta package (models/io/k8s/meta/v1/meta.go, and
  // models/io/k8s/autoscaling/v1/autoscaling.go for scale subresources) and
  // one file per CRD version. No tree and no error when `input` holds none.
  // Errors: the collection's (openapi::CollectOpenAPIs) unchanged, and
  // GenerateGo's and WriteGoCode's.
  Result<fs::FsPtr> GenerateFromCRD(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                    const SchemaRunner& runner) const override;
  // Models of the OpenAPI documents of `input` (".json" in any case, with
  // at least one component schema; other files are passed over): the shared
  // packages of their Kubernetes types and one file per group and version
  // that has a schema of its own. No tree and no error when there is none.
  Result<fs::FsPtr> GenerateFromOpenAPI(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                        const SchemaRunner& runner) const override;
  std::string Language() const override { return "go"; }
};

GeneratorPtr NewGoGenerator();

// The content of models/go.mod and models/go.sum.
std::string_view GoMod();
std::string_view GoSum();

// The file of `name` (lower-cased) in `version` of `group`, relative to
// models: "platform.example.org", "XNetwork", "v1alpha1" give
// "org/example/platform/v1alpha1/xnetwork.go".
std::string GoSchemaPath(std::string_view group, std::string_view name, std::string_view version);

// A new tree holding models/go.mod and models/go.sum.
Result<fs::FsPtr> InitializeSchemaFS();

// Writes `source` to models/GoSchemaPath(...) of `out`, making its folders;
// a group, name or version that would leave its folder fails with "failed
// to create go schema file: invalid path element %q".
Status WriteGoCode(fs::Fs& out, std::string_view group, std::string_view name, std::string_view version,
                   std::string_view source);

// GenerateFromCRD after the collection: the models of the collected CRD
// versions. The files are generated on `workers` threads (0: one per core)
// and written in order: the tree and the error returned do not depend on
// the number of threads.
Result<fs::FsPtr> GenerateFromCollected(std::vector<openapi::CollectedOpenAPI> collected, int workers = 0);

// Runs `passes` over `doc` in order, generates package `package` from it,
// adds missing imports ("failed to fix
// missing imports: ...") and, for a shared package (`shared_prefix` not
// empty), renames the Kubernetes type names and drops the package's import
// of itself. Returns the source in canonical form.
Result<std::string> GenerateGo(json::Value& doc, std::string_view package, std::span<const Pass> passes,
                               std::string_view shared_prefix = {});

// The OpenAPI documents of `input` that GenerateFromOpenAPI reads, in walk
// order. Errors: the walk's, "failed to read file %q".
Result<std::vector<json::Value>> CollectOpenAPISpecs(fs::Fs& input);

// "group/version" from the first x-kubernetes-group-version-kind entry of
// a schema; empty for none, for the core group and for an empty version.
std::string ExtractGVKKey(const json::Value& schema);

}  // namespace qo::schemas::golang
