/*
 * Finds the project schema's YAML among the embedded files, or gives an empty view.
 */
#include "pkg/apis/project/crd.h"

#include "embed/pkg_apis_project_crds.h"

namespace qo::project {

std::string_view ProjectCRD() {
  return embed::pkg_apis_project_crds().Find("meta.dev.morvane.io_projects.yaml").value_or(std::string_view());
}

}  // namespace qo::project
