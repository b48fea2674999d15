// KCL import paths of generated model folders.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qo::kcl {

// The aliases already used in one generated file; owned by its writer.
using AliasRegister = std::set<std::string>;

// The KCL import path of a generated model folder and an import alias unique
// in `used` (which is updated). The path is taken from the first "models" in
// `path` onwards ('\' and '/' both separate folders; '-' becomes '_'). The
// alias joins the last two path elements, or more while the shorter one is
// taken; when every length is taken the longest is returned anyway. Both are
// empty (and `used` is unchanged) when the path has no "models" or nothing
// after it.
std::pair<std::string, std::string> FormatKclImportPath(std::string_view path, AliasRegister& used);

}  // namespace qo::kcl
