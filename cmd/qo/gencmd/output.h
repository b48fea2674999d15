// What the generators of a project (example, xrd) share: writing the one
// file a generator makes into a folder of the project.
//
//   QO_TRY(gencmd::WriteGeneratedFile(projFS, "apis", "xnets/definition.yaml", text,
//                                     "The ... file '" + full + "' already exists. ...?",
//                                     "failed to write CompositeResourceDefinition (XRD) to file"));
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::cmd::gencmd {

// Writes `text` as the file `target` (relative to the project folder
// `folder`) of the project whose file system is `project_fs`. An existing
// file is replaced only when the user answers yes to `question` (the default
// answer is no; without a terminal there is no answer), else "operation
// cancelled by user" (saying why when no terminal could ask) and nothing
// changes. The folders are made (0755) and
// the file written in one step (0644). Errors: "failed to check if file
// exists", "failed to create directories for the specified output path",
// `write_failure`, each with its cause.
Status WriteGeneratedFile(const fs::FsPtr& project_fs, std::string_view folder, std::string_view target,
                          std::string_view text, std::string_view question, std::string_view write_failure);

}  // namespace qo::cmd::gencmd
