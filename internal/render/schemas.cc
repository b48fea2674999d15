/*
 * Reads a render's XRD into the v1 record, derives the composite's CRD from it and gathers OpenAPI
 * documents for the functions. LoadAllSchemas joins three sources in a fixed order: cached API
 * dependencies, the XRD's own CRD, and the CRDs found in package dependencies. Both CRD sources
 * pass through CrdToSchemas, while cached files pass through LoadSchemasFromFS. Loading and
 * deriving an XRD return errors to the caller, whereas the gathering functions turn a failure into
 * fewer documents.
 */
#include "internal/render/schemas.h"

#include <utility>

#include <fmt/format.h>

#include "internal/schemas/openapi/openapi.h"
#include "internal/schemas/openapi/schema_props.h"
#include "internal/schemas/openapi/xrd.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"

namespace qo::render {
namespace {

namespace openapi = schemas::openapi;
using json::Value;

// A missing key, a value of another type and a non-object all read as "". An XRD with apiVersion:
// 1 is therefore reported as unsupported with an empty version.
std::string StringMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void Append(std::vector<Value>& to, std::vector<Value> from) {
  for (Value& v : from) to.push_back(std::move(v));
}

}  // namespace

Result<xrdv1::CompositeResourceDefinition> LoadXRD(fs::Fs& project_fs, std::string_view path) {
  auto data = fs::ReadFile(project_fs, path);
  if (!data) return Fail(Wrap(data.error(), "cannot read XRD file"));
  auto doc = yaml::YAMLToJSON(*data);
  if (!doc) return Fail(Wrap(doc.error(), "cannot unmarshal XRD YAML"));
  // Checked before the version is read, since a list or a scalar would otherwise be reported as an
  // unsupported version.
  if (!doc->is_object()) {
    return Fail(Wrap(New(fmt::format("cannot decode {} as map[string]interface {{}}",
                                     openapi::JSONTypeName(*doc))),
                     "cannot unmarshal XRD YAML"));
  }
  // This is a copy, so it stays usable after the document is moved into a record below.
  std::string api_version = StringMember(*doc, "apiVersion");
  if (api_version == kXRDAPIVersionV1) {
    auto xrd = json::FromJSON<xrdv1::CompositeResourceDefinition>(std::move(*doc));
    if (!xrd) return Fail(Wrap(xrd.error(), "cannot convert unstructured to v1 XRD"));
    return std::move(*xrd);
  }
  if (api_version == kXRDAPIVersionV2) {
    auto xrd = json::FromJSON<xrdv2::CompositeResourceDefinition>(std::move(*doc));
    if (!xrd) return Fail(Wrap(xrd.error(), "cannot convert unstructured to v2 XRD"));
    return ConvertV2ToV1(*xrd);
  }
  return Fail(fmt::format("unsupported XRD API version: {}", api_version));
}

Result<Value> DeriveCompositeCRD(const xrdv1::CompositeResourceDefinition& xrd) {
  Value decoded = QO_TRY(openapi::DecodeXRD(XRDToValue(xrd)));
  openapi::DerivedCRDs crds = QO_TRY(openapi::CreateCRDFromXRD(decoded));
  return std::move(crds.composite);
}

std::vector<Value> LoadAllSchemas(const ctx::Ctx& ctx, const project::v2alpha1::Project* project,
                                  const xrdv1::CompositeResourceDefinition* xrd,
                                  const dependency::DependencyManager* manager, const logging::Logger& log) {
  std::vector<Value> out;
  // Null stands for both a missing project and a project without a spec, so the conditions below
  // need one test for the two.
  const project::v2alpha1::ProjectSpec* spec = project && project->spec ? &*project->spec : nullptr;
  if (manager && spec && !spec->api_dependencies.empty()) {
    Append(out, LoadCachedSchemas(manager->APIDependencyProcessor(), spec->api_dependencies));
  }
  if (xrd) {
    // An XRD whose CRD cannot be derived adds nothing, and the error is dropped here without a log
    // message.
    if (auto crd = DeriveCompositeCRD(*xrd)) Append(out, CrdToSchemas(*crd));
  }
  if (manager && spec && !spec->depends_on.empty()) {
    Append(out, LoadDependencyCRDSchemas(ctx, *manager, spec->depends_on, log));
  }
  return out;
}

std::vector<Value> LoadCachedSchemas(const apideps::Processor* processor,
                                     const std::vector<project::v2alpha1::APIDependencies>& deps) {
  std::vector<Value> out;
  if (!processor || !processor->Cache() || deps.empty()) return out;
  for (const auto& dep : deps) {
    if (dep.type != "k8s") continue;
    // The lookup must use the normalized record, because entries are stored under that form. A
    // dependency on Kubernetes v1.31.0, for example, is found as a git reference to the Kubernetes
    // repository at that tag.
    auto files = processor->Cache()->Get(processor->Normalize(dep));
    // A failed lookup and a null file system both count as a miss.
    if (!files || !*files) continue;
    Append(out, LoadSchemasFromFS(**files));
  }
  return out;
}

std::vector<Value> LoadDependencyCRDSchemas(const ctx::Ctx& ctx, const dependency::DependencyManager& manager,
                                            const std::vector<pkgmeta::Dependency>& deps,
                                            const logging::Logger& log) {
  std::vector<Value> out;
  auto packages = manager.GetTransitiveParsedPackages(ctx, deps);
  // The packages are resolved as one set, so a single bad dependency leaves out the CRDs of all of
  // them.
  if (!packages) {
    log.Debug("failed to load dependency CRD schemas; continuing without them",
              {{"error", packages.error().Message()}});
    return out;
  }
  for (const auto& [name, pkg] : *packages) {
    for (const xpkg::Object& obj : pkg.Objs) {
      // The comparison covers group, version and kind, so CRDs of other API versions are passed
      // over.
      if (obj.GVK() != xpkg::kCRDV1) continue;
      Append(out, CrdToSchemas(obj.JSON()));
    }
  }
  return out;
}

std::vector<Value> CrdToSchemas(const Value& crd) {
  auto decoded = openapi::DecodeCRD(crd);
  if (!decoded) return {};
  auto docs = openapi::ToOpenAPI(*decoded);
  if (!docs) return {};
  std::vector<Value> out;
  out.reserve(docs->size());
  for (auto& [version, doc] : *docs) {
    // A version without a document is skipped, so the list can be shorter than the CRD's versions.
    if (!doc.is_null()) out.push_back(std::move(doc));
  }
  return out;
}

std::vector<Value> LoadSchemasFromFS(fs::Fs& fsys) {
  std::vector<Value> out;
  // The folder depends on where the cached tree was rooted: a whole repository has
  // api/openapi-spec/v3, a tree taken at api/openapi-spec has v3, and loose files lie at the root.
  for (std::string_view dir : {"api/openapi-spec/v3", "v3", "."}) {
    auto is_dir = fs::DirExists(fsys, dir);
    if (!is_dir || !*is_dir) continue;
    auto entries = fsys.ReadDir(dir);
    if (!entries) continue;
    for (const fs::FileInfo& e : *entries) {
      if (e.IsDir()) continue;
      std::string_view name = e.name;
      // The match is case-sensitive, so upper.JSON is not read.
      if (!name.ends_with(".json")) continue;
      if (auto doc = LoadSchemaFile(fsys, fs::Join(dir, name))) out.push_back(std::move(*doc));
    }
  }
  return out;
}

Result<Value> LoadSchemaFile(fs::Fs& fsys, std::string_view path) {
  auto data = fs::ReadFile(fsys, path);
  if (!data) return Fail(Wrapf(data.error(), "cannot read file {}", gofmt::Quote(path)));
  auto doc = json::Parse(*data);
  if (!doc) return Fail(Wrapf(doc.error(), "cannot parse OpenAPI JSON from {}", gofmt::Quote(path)));
  // Text such as [1, 2] is valid JSON and gets past the parser, but it cannot be an OpenAPI
  // document.
  if (!doc->is_object()) {
    return Fail(Wrapf(New(fmt::format("json: cannot decode {} as spec3.OpenAPI",
                                      openapi::JSONTypeName(*doc))),
                      "cannot parse OpenAPI JSON from {}", gofmt::Quote(path)));
  }
  return std::move(*doc);
}

}  // namespace qo::render
