// The schema of the project kind in both versions, as a
// CustomResourceDefinition compiled into the program. Reading a project file
// does not apply it: validation is the model's own.
#pragma once

#include <string_view>

namespace qo::project {

// The YAML text of the CustomResourceDefinition projects.meta.dev.morvane.io.
std::string_view ProjectCRD();

}  // namespace qo::project
