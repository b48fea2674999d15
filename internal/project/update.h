// Changing project files in place, in the version they were written in, and
// merging dependencies into a project.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/project/project.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::internal_project {

// Crossplane's package API group and version, and its package kinds.
inline constexpr std::string_view kPackageAPIVersion = "pkg.crossplane.io/v1";
inline constexpr std::string_view kProviderKind = "Provider";
inline constexpr std::string_view kFunctionKind = "Function";
inline constexpr std::string_view kConfigurationKind = "Configuration";

using ChangeFunc = std::function<void(v2alpha1::Project&)>;

// Told, before a project file is rewritten, the keys of the file that no
// field of its version takes and that the rewrite therefore drops ("spec.x").
using DroppedKeysFunc = std::function<void(const std::vector<std::string>& keys)>;

// Reads the project file at `path`, lets `change` edit its v2alpha1 form
// (exactly what the file holds: no defaults) and writes the result back in
// the file's own version in one step (fs::WriteUserFile: a link stays a
// link, the file keeps its mode). A change of nothing but the dependency
// lists (`spec.dependsOn`, `spec.apiDependencies`) edits the file's text:
// changed entries are rewritten where they stand and new ones appended in
// the list's indentation, and every other byte (comments, key order,
// formatting, keys the version does not define) stays. Any other change
// rewrites the file from the model: keys the version does not define (told
// to `dropped` first), comments and formatting are not kept. A file of
// several YAML documents is refused (project::ParseVersionedForRewrite).
// The lock `<path>.lock` is held from the read to the write, so `change`
// sees every change written before. Nothing is written when anything before
// the write fails.
Status Update(fs::Fs& fsys, std::string_view path, const ChangeFunc& change, const DroppedKeysFunc& dropped = nullptr);

// A change that may fail: its error ends TryUpdate, unchanged, before
// anything is written.
using TryChangeFunc = std::function<Status(v2alpha1::Project&)>;
// Update with a change that may fail.
Status TryUpdate(fs::Fs& fsys, std::string_view path, const TryChangeFunc& change,
                 const DroppedKeysFunc& dropped = nullptr);

// The dependency named by apiVersion, kind and package: the given one when
// all three are present, else built from provider, function or
// configuration (checked in that order; the field used is cleared). Fails
// with "unknown dependency type".
Result<v2alpha1::Dependency> NormalizeDependency(const v2alpha1::Dependency& dep);

// Sets the version of the dependency of `project` naming the same package
// as `dep` (rewriting that entry into normal form), or appends `dep` in
// normal form. Fails with "project contains duplicate dependencies" when two
// entries name the package, and with "unknown dependency type" for an entry
// that names no package.
Status UpsertDependency(v2alpha1::Project& project, const v2alpha1::Dependency& dep);

// Whether two API dependencies name the same API at the same version.
bool ApiDepsEqual(const v2alpha1::APIDependencies& a, const v2alpha1::APIDependencies& b);

// Adds `dep` to the API dependencies of `project` unless an equal one is
// there. It replaces the first entry of its type from the same git
// repository ("crd"), or any entry with a k8s or crossplane source of its
// type; HTTP sources are added side by side.
Status UpsertAPIDependency(v2alpha1::Project& project, const v2alpha1::APIDependencies& dep);

// Rewrites a v1alpha1 project file as v2alpha1 (no defaults added), under
// the lock and with the checks and the writing of Update. Fails with
// "project is already v2alpha1" for a v2alpha1 file.
Status UpgradeToV2(fs::Fs& fsys, std::string_view path, const DroppedKeysFunc& dropped = nullptr);

}  // namespace qo::internal_project
