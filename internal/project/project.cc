/*
 * Parses a project file into the newest model and works out which Crossplane constraint applies to
 * it.
 */
#include "internal/project/project.h"

namespace qo::internal_project {

std::string WithVersion::CrossplaneVersionConstraint() const {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::string_view v(explicit_crossplane_version_);
  size_t b = v.find_first_not_of(kSpace);
  if (b != std::string_view::npos) {
    size_t e = v.find_last_not_of(kSpace);
    // For "  >=v2.1.0 " b is 2 and e is 9, which gives 8 characters.
    return std::string(v.substr(b, e - b + 1));
  }
  return std::string(IsV1() ? kV1CrossplaneConstraint : kV2CrossplaneConstraint);
}

Result<WithVersion> ParseWithVersion(fs::Fs& fsys, std::string_view path, std::vector<std::string>* unknown_fields) {
  project::Versioned read = QO_TRY(project::ParseVersioned(fsys, path, unknown_fields));
  if (read.IsV1()) {
    v1alpha1::Project& v1 = *read.V1;
    // Copied before the conversion, which fills in a default constraint. Read afterwards, a file
    // without one would seem to have set it.
    std::string explicit_version = v1.spec && v1.spec->crossplane ? v1.spec->crossplane->version : "";
    v2alpha1::Project v2 = QO_TRY(project::ConvertToV2(v1));
    return WithVersion(std::move(v2), read.version, std::move(explicit_version));
  }
  v2alpha1::Project& v2 = *read.V2;
  std::string explicit_version = v2.spec && v2.spec->crossplane ? v2.spec->crossplane->version : "";
  return WithVersion(std::move(v2), read.version, std::move(explicit_version));
}

}  // namespace qo::internal_project
