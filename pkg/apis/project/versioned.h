// Reading project files in whichever version they were written, and moving
// projects between the versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "pkg/apis/project/v1alpha1/project.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::project {

// The apiVersion of a project file, compared byte for byte.
using Version = std::string;
inline constexpr std::string_view kVersionV1Alpha1 = v1alpha1::kAPIVersion;
inline constexpr std::string_view kVersionV2Alpha1 = v2alpha1::kAPIVersion;

// The Crossplane constraint a v1alpha1 project without one is given when it
// becomes a v2alpha1 project.
inline constexpr std::string_view kV1DefaultCrossplaneVersion = ">=v1.19.0 || >=v2.0.0-rc.0";

// A project file read and validated in its own version, without defaults.
struct Versioned {
  Version version;
  std::optional<v1alpha1::Project> V1;  // set for v1alpha1 files
  std::optional<v2alpha1::Project> V2;  // set for v2alpha1 files

  bool IsV1() const { return version == kVersionV1Alpha1; }
  bool IsV2() const { return version == kVersionV2Alpha1; }
};

// The largest project file read.
inline constexpr fs::UserFileKind kProjectFileKind{"project file", 4 << 20};

// Reads `path` of `fsys` in its own version and validates it. The file
// must be a regular file of at most kProjectFileKind's size
// (fs::ReadUserFile); of several YAML documents the first is read. Errors:
// "failed to read project file %q: ...", "failed to parse project file: ...",
// "failed to convert v1alpha1 project from unstructured: ...",
// "invalid v1alpha1 project file: [...]" (and the v2alpha1 forms),
// "unsupported project API version: %s". When `unknown_fields` is given,
// the keys that no field of the file's version takes are appended to it as
// paths of keys ("spec.dependOn"; the keys of each mapping in byte order);
// they are ignored.
Result<Versioned> ParseVersioned(fs::Fs& fsys, std::string_view path,
                                 std::vector<std::string>* unknown_fields = nullptr);

// As ParseVersioned, for a file that is about to be rewritten from its
// model. Also fails when the file holds more than one (non-empty) YAML
// document, which a rewrite would lose: "project file %q holds %d YAML
// documents; only a project file with one document can be rewritten". When
// `dropped` is given, the keys that no field of the file's version takes
// (which the rewrite drops) are appended to it once each, as paths of keys
// ("spec.dependson"), the keys of each mapping in byte order.
Result<Versioned> ParseVersionedForRewrite(fs::Fs& fsys, std::string_view path, std::vector<std::string>* dropped);

// A new v1alpha1 project holding what `project` holds ("failed to convert
// v2alpha1 project to v1alpha1: ..." on failure).
Result<v1alpha1::Project> ConvertToV1(const v2alpha1::Project& project);

// A new v2alpha1 project with every default. `project` itself is given the
// v1alpha1 Crossplane constraint when it has none. Fails with "failed to
// convert v1alpha1 project to v2alpha1: ...".
Result<v2alpha1::Project> ConvertToV2(v1alpha1::Project& project);

// A new v2alpha1 project holding exactly what `project` holds, no defaults.
Result<v2alpha1::Project> ConvertToV2WithoutDefaults(const v1alpha1::Project& project);

}  // namespace qo::project
