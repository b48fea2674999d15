// The function folders `qo function generate` writes: one built-in template
// set per language (Go, go-templating, KCL, Python), rendered with the
// values of the project and the function into an in-memory tree. Every set
// is wired to the project's generated models in its ".qo" folder: the Go
// module replaces the models module by that folder, the go-templating files
// name the JSON schema index as their editor schema, the KCL module depends
// on a local "model" folder (a link the command makes) and the Python
// project depends on the generated models package once it exists.
//
//   fs::FsPtr files = QO_TRY(generateGoFiles({.name = "fn1", .functions_dir = "functions",
//                                            .source = "github.com/acme/platform", ...}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "lib/template/template.h"

namespace qo::cmd::functioncmd {

// What the producers read of the project and the new function.
struct FunctionFiles {
  // The function's name (its folder's name).
  std::string name;
  // The project's functions folder (spec.paths.functions) and the function
  // folder below it, both relative to the project folder.
  std::string functions_dir;
  std::string fs_path;
  // The project file's spec.source.
  std::string source;
  // The project folder and its ".qo" folder.
  fs::FsPtr proj_fs;
  fs::FsPtr models_fs;
};

// The module whose stand-in a Go function's module path falls back to
// when the project's source is not a Go module path.
inline constexpr std::string_view kPlaceholderModuleHost = "example.com/qo-functions";

// Template data of each language, in the form the templates read.
struct goImport {
  std::string Module;
  std::string Version;
  std::string Replace;  // empty: no replacement
};
struct goTemplateData {
  std::string ModulePath;
  std::vector<goImport> Imports;
};
struct goTemplatingTemplateData {
  std::string ModelIndexPath;
};
struct kclImportStatement {
  std::string ImportPath;
  std::string Alias;
};
struct kclTemplateData {
  std::string ModName;
  std::vector<kclImportStatement> Imports;
};
struct pythonTemplateData {
  bool HasSchemas = false;
  std::string SchemasPath;
};

json::Value ToJSON(const goTemplateData& d);
json::Value ToJSON(const goTemplatingTemplateData& d);
json::Value ToJSON(const kclTemplateData& d);
json::Value ToJSON(const pythonTemplateData& d);

// One parsed template set: every template by its path in the set.
struct TemplateSet {
  std::vector<std::pair<std::string, lib_template::Template>> templates;
};

// The built-in set of `language` ("go", "go-templating", "kcl", "python"),
// parsed. The Go set is read from its tar archive. A set that does not parse
// is a fault of the build.
Result<TemplateSet> LoadTemplateSet(std::string_view language);

// Writes every template of `set`, executed with `data`, to the file of its
// (cleaned) path in `target`; folders are made as needed. Failures name the
// template: "error creating file %v", "error writing template to file %v".
Status renderTemplates(fs::Fs& target, const TemplateSet& set, const json::Value& data);

// The Go module path of the function: the project's source without
// "https://", then "functions" and the name; the placeholder host, then
// "/functions/" and the name, when that is not a Go module path.
std::string GoModulePath(std::string_view source, std::string_view name);

// The producers: the function's files in an in-memory tree.
Result<fs::FsPtr> generateGoFiles(const FunctionFiles& f);
Result<fs::FsPtr> generateGoTemplatingFiles(const FunctionFiles& f);
Result<fs::FsPtr> generateKCLFiles(const FunctionFiles& f);
Result<fs::FsPtr> generatePythonFiles(const FunctionFiles& f);

}  // namespace qo::cmd::functioncmd
