// Steps shared by the generators that run a tool over a private work tree.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::schemas {

// The kind of the first YAML document of `data` ("" when it has none);
// "failed to parse file %q" (`path`) when the text is not YAML.
Result<std::string> ReadKind(std::string_view data, std::string_view path);

// A new in-memory tree holding every file of `folder` of `work` below
// "models" (folders 0755, files 0644). A missing folder is an error naming
// it.
Result<fs::FsPtr> CopyIntoModels(const fs::FsPtr& work, std::string_view folder);

}  // namespace qo::schemas
