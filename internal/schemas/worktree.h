// Steps shared by the generators that run a tool over a private work tree.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::schemas {

// The kind of the first YAML document of `data` ("" when it has none);
// "failed to parse file %q" (`path`) when the text is not YAML.
Result<std::string> ReadKind(std::string_view data, std::string_view path);

// Visits every regular ".yaml" or ".yml" file of `input` (extensions
// compared exactly) in lexical order with its content and the kind of its
// first document. Fails with "failed to read file %q", ReadKind's error,
// the walk's error or the first error of `visit`.
using ObjectVisitor = std::function<Status(const std::string& path, const std::string& data, const std::string& kind)>;
Status ForEachYAMLFile(fs::Fs& input, const ObjectVisitor& visit);

// `s` split at every `sep` (Go's strings.Split: "" gives one empty piece).
std::vector<std::string> SplitAll(std::string_view s, std::string_view sep);

// A new in-memory tree holding every file of `folder` of `work` below
// "models" (folders 0755, files 0644). A missing folder is an error naming
// it.
Result<fs::FsPtr> CopyIntoModels(const fs::FsPtr& work, std::string_view folder);

}  // namespace qo::schemas
