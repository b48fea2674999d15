// The project model commands work on: the newest project version, whatever
// version the file was written in, with the file's version and its
// Crossplane constraint remembered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "pkg/apis/project/versioned.h"

namespace qo::internal_project {

namespace v1alpha1 = project::v1alpha1;
namespace v2alpha1 = project::v2alpha1;
using project::Version;

// Development control planes of a project without its own Crossplane
// constraint run Crossplane matching these.
inline constexpr std::string_view kV1CrossplaneConstraint = "^v1.18.0-qo.0";
inline constexpr std::string_view kV2CrossplaneConstraint = "^v2.0.0-qo.0";

// A v2alpha1 project (every operation of Project applies to it) read from a
// file of `version`.
class WithVersion : public v2alpha1::Project {
 public:
  WithVersion() = default;
  WithVersion(v2alpha1::Project project, Version version, std::string explicit_crossplane_version)
      : v2alpha1::Project(std::move(project)),
        version_(std::move(version)),
        explicit_crossplane_version_(std::move(explicit_crossplane_version)) {}

  // The apiVersion of the file.
  const Version& version() const { return version_; }
  // spec.crossplane.version exactly as the file wrote it; empty when the
  // file had no spec.crossplane.
  const std::string& explicit_crossplane_version() const { return explicit_crossplane_version_; }

  bool IsV1() const { return version_ == project::kVersionV1Alpha1; }
  bool IsV2() const { return version_ == project::kVersionV2Alpha1; }

  // The Crossplane constraint for development control planes: the file's own
  // (trimmed), else "^v1.18.0-qo.0" for v1alpha1 files and "^v2.0.0-qo.0"
  // for any other.
  std::string CrossplaneVersionConstraint() const;

 private:
  Version version_;
  std::string explicit_crossplane_version_;
};

// Reads a project file of either version. A v1alpha1 project is converted
// with every default (and the v1alpha1 Crossplane constraint when it has
// none); a v2alpha1 project is kept exactly as read. Errors of
// ParseVersioned and of the conversion are returned unchanged. Keys of the
// file that no field takes go to `unknown_fields` when it is given (as
// ParseVersioned reports them).
Result<WithVersion> ParseWithVersion(fs::Fs& fsys, std::string_view path,
                                     std::vector<std::string>* unknown_fields = nullptr);

}  // namespace qo::internal_project
