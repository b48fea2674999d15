#include "internal/project/update.h"

#include "internal/yaml/yaml.h"

namespace qo::internal_project {

namespace {

constexpr fs::FileMode kProjectFileMode = 0644;

// Writes the file in place of the old one: readers see the old or the new
// content, a link stays a link, and the file keeps its permissions.
Status WriteProjectFile(fs::Fs& fsys, std::string_view path, std::string_view data) {
  return fs::WriteUserFile(fsys, path, data, kProjectFileMode);
}

// Reads the file for a rewrite and tells `dropped` about the keys the
// rewrite will lose.
Result<project::Versioned> ReadForRewrite(fs::Fs& fsys, std::string_view path, const DroppedKeysFunc& dropped) {
  std::vector<std::string> keys;
  project::Versioned read = QO_TRY(project::ParseVersionedForRewrite(fsys, path, &keys));
  if (dropped && !keys.empty()) dropped(keys);
  return read;
}

}  // namespace

Status Update(fs::Fs& fsys, std::string_view path, const ChangeFunc& change, const DroppedKeysFunc& dropped) {
  // Held until the file is written, so that no other writer's change is
  // lost in between.
  fs::FileLockPtr lock = QO_TRY(fs::LockFile(fsys, path));
  project::Versioned read = QO_TRY(ReadForRewrite(fsys, path, dropped));
  std::string data;
  if (read.IsV1()) {
    v2alpha1::Project v2 = QO_TRY(project::ConvertToV2WithoutDefaults(*read.V1));
    change(v2);
    v1alpha1::Project v1 = QO_TRY(project::ConvertToV1(v2));
    auto text = internal_yaml::Marshal(v1);
    if (!text) return Fail(Wrap(text.error(), "failed to marshal v1alpha1 project metadata"));
    data = std::move(*text);
  } else {
    change(*read.V2);
    auto text = internal_yaml::Marshal(*read.V2);
    if (!text) return Fail(Wrap(text.error(), "failed to marshal v2alpha1 project metadata"));
    data = std::move(*text);
  }
  if (auto st = WriteProjectFile(fsys, path, data); !st) {
    return Fail(Wrap(st.error(), "failed to write project metadata"));
  }
  return lock->Release();
}

Result<v2alpha1::Dependency> NormalizeDependency(const v2alpha1::Dependency& dep) {
  if (dep.api_version && dep.kind && dep.package) return dep;
  v2alpha1::Dependency out = dep;
  auto normal = [&](std::optional<std::string>& field, std::string_view kind) {
    out.api_version = std::string(kPackageAPIVersion);
    out.kind = std::string(kind);
    out.package = std::move(*field);
    field.reset();
  };
  if (out.provider) {
    normal(out.provider, kProviderKind);
  } else if (out.function) {
    normal(out.function, kFunctionKind);
  } else if (out.configuration) {
    normal(out.configuration, kConfigurationKind);
  } else {
    return Fail("unknown dependency type");
  }
  return out;
}

Status UpsertDependency(v2alpha1::Project& project, const v2alpha1::Dependency& dep) {
  v2alpha1::Dependency normal = QO_TRY(NormalizeDependency(dep));
  if (!project.spec) project.spec.emplace();
  auto& deps = project.spec->depends_on;
  bool matched = false;
  for (auto& entry : deps) {
    v2alpha1::Dependency existing = QO_TRY(NormalizeDependency(entry));
    if (existing.package != normal.package) continue;
    if (matched) return Fail("project contains duplicate dependencies");
    matched = true;
    existing.version = normal.version;
    entry = std::move(existing);
  }
  if (!matched) deps.push_back(std::move(normal));
  return Ok();
}

bool apiDepsEqual(const v2alpha1::APIDependencies& a, const v2alpha1::APIDependencies& b) {
  if (a.type != b.type) return false;
  if (a.type == "crd") {
    if (a.http && b.http) return a.http->url == b.http->url;
    return a.git && b.git && a.git->repository == b.git->repository && a.git->ref == b.git->ref &&
           a.git->path == b.git->path;
  }
  if (a.type == "k8s") return a.k8s && b.k8s && a.k8s->version == b.k8s->version;
  if (a.type == "crossplane") return a.crossplane && b.crossplane && a.crossplane->version == b.crossplane->version;
  return false;
}

Status UpsertAPIDependency(v2alpha1::Project& project, const v2alpha1::APIDependencies& dep) {
  if (!project.spec) project.spec.emplace();
  auto& deps = project.spec->api_dependencies;
  v2alpha1::APIDependencies* found = nullptr;
  for (auto& entry : deps) {
    if (apiDepsEqual(entry, dep)) return Ok();
    if (entry.type != dep.type) continue;
    bool same = (dep.type == "crd" && entry.git && dep.git && entry.git->repository == dep.git->repository) ||
                (dep.type == "k8s" && entry.k8s && dep.k8s) ||
                (dep.type == "crossplane" && entry.crossplane && dep.crossplane);
    if (same) {
      found = &entry;
      break;
    }
  }
  if (found != nullptr) {
    *found = dep;
  } else {
    deps.push_back(dep);
  }
  return Ok();
}

Status UpgradeToV2(fs::Fs& fsys, std::string_view path, const DroppedKeysFunc& dropped) {
  fs::FileLockPtr lock = QO_TRY(fs::LockFile(fsys, path));
  auto read = ReadForRewrite(fsys, path, dropped);
  if (!read) return Fail(Wrap(read.error(), "failed to parse project"));
  if (read->IsV2()) return Fail("project is already v2alpha1");
  auto v2 = project::ConvertToV2WithoutDefaults(*read->V1);
  if (!v2) return Fail(Wrap(v2.error(), "failed to convert v1alpha1 to v2alpha1"));
  v2->SetGroupVersionKind(v2alpha1::SchemeGroupVersion().WithKind(std::string(v2alpha1::kProjectKind)));
  auto text = internal_yaml::Marshal(*v2);
  if (!text) return Fail(Wrap(text.error(), "failed to marshal upgraded project to YAML"));
  if (auto st = WriteProjectFile(fsys, path, *text); !st) {
    return Fail(Wrap(st.error(), "failed to write upgraded project file"));
  }
  return lock->Release();
}

}  // namespace qo::internal_project
