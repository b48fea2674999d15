/*
 * Turns a language's embedded templates into the files of a new function folder, held in memory.
 * Each producer loads the parsed set, works out the values that tie the function to the project,
 * passes them as JSON to renderTemplates and returns the tree it filled. The keys written by the
 * ToJSON overloads are the names the templates look up, so the two must change together. A failure
 * at any step returns an error in place of the tree, which is why a half-filled tree does not
 * reach the caller.
 */
#include "cmd/qo/function/templates.h"

#include <fmt/format.h>

#include "cmd/qo/scaffold/scaffold.h"
#include "embed/cmd_qo_function_go_template.h"
#include "embed/cmd_qo_function_templates.h"
#include "internal/filesystem/filesystem.h"
#include "internal/kcl/kcl.h"
#include "lib/tar/tar.h"

namespace qo::cmd::functioncmd {

namespace {

constexpr std::string_view kModelsModule = "dev.morvane.io/models";

// The text is parsed before anything is appended, so a template that fails to parse leaves `set`
// as it was. The cleaned path serves both as the template's name and as the path of the file
// written later.
Status AddTemplate(TemplateSet& set, std::string path, std::string_view text) {
  lib_template::Template t{fs::Clean(path)};
  if (Status s = t.Parse(text); !s) return Fail(Wrapf(s.error(), "cannot parse template {}", path));
  set.templates.emplace_back(fs::Clean(path), std::move(t));
  return Ok();
}

// The templates of the Go set: every regular file of its archive.
Result<TemplateSet> LoadGoSet() {
  auto archive = embed::cmd_qo_function_go_template().Find("go.tar");
  if (!archive) return Fail("the Go function templates are missing from this build");
  tar::StringSource src(*archive);
  tar::Reader reader(src);
  TemplateSet set;
  while (true) {
    auto hdr = reader.Next();
    if (!hdr) return Fail(Wrap(hdr.error(), "cannot read the Go function templates"));
    // A null header marks the end of the archive; a read error has already returned above.
    if (!*hdr) break;
    // Folder entries can be skipped because renderTemplates makes folders from the file paths.
    if ((*hdr)->typeflag != tar::kTypeReg) continue;
    std::string body = QO_TRY(reader.ReadAll());
    QO_TRY(AddTemplate(set, (*hdr)->name, body));
  }
  return set;
}

json::Value Imports(const std::vector<goImport>& imports) {
  json::Value out = json::Value::array();
  for (const auto& i : imports) out.push_back({{"Module", i.Module}, {"Version", i.Version}, {"Replace", i.Replace}});
  return out;
}

// `path` with every '\' turned into '/'.
std::string Slashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

json::Value ToJSON(const goTemplateData& d) {
  return {{"ModulePath", d.ModulePath}, {"Imports", Imports(d.Imports)}};
}
json::Value ToJSON(const goTemplatingTemplateData& d) { return {{"ModelIndexPath", d.ModelIndexPath}}; }
json::Value ToJSON(const kclTemplateData& d) {
  json::Value imports = json::Value::array();
  for (const auto& i : d.Imports) imports.push_back({{"ImportPath", i.ImportPath}, {"Alias", i.Alias}});
  return {{"ModName", d.ModName}, {"Imports", std::move(imports)}};
}
json::Value ToJSON(const pythonTemplateData& d) {
  return {{"HasSchemas", d.HasSchemas}, {"SchemasPath", d.SchemasPath}};
}

Result<TemplateSet> LoadTemplateSet(std::string_view language) {
  if (language == "go") return LoadGoSet();
  // The trailing '/' ends the language name, so a prefix such as "go/" would not match
  // "go-templating/". It is also cut from the key: "python/function/fn.py" is stored as
  // "function/fn.py".
  std::string prefix = fmt::format("{}/", language);
  TemplateSet set;
  for (const auto& f : embed::cmd_qo_function_templates().Files()) {
    if (!f.path.starts_with(prefix)) continue;
    QO_TRY(AddTemplate(set, std::string(f.path.substr(prefix.size())), f.data));
  }
  // An unknown language also ends here, since no embedded path starts with its prefix.
  if (set.templates.empty()) return Fail(Errorf("no templates for the language {}", language));
  return set;
}

// Stops at the first failure and leaves the files written so far in `target`. The producers
// therefore render into a new file system and drop it on error.
Status renderTemplates(fs::Fs& target, const TemplateSet& set, const json::Value& data) {
  lib_template::Value value = lib_template::Value::FromJson(data);
  for (const auto& [name, t] : set.templates) {
    auto text = t.ExecuteToString(value);
    if (!text) return Fail(Wrapf(text.error(), "error writing template to file {}", name));
    std::string dir = fs::Dir(name);
    // A top-level file such as "go.mod" needs no folder, while "function/fn.py" needs "function"
    // before it can be written.
    Status made = dir.empty() || dir == "." ? Ok() : target.MkdirAll(dir, 0755);
    if (made) made = fs::WriteFile(target, name, *text, 0644);
    if (!made) return Fail(Wrapf(made.error(), "error creating file {}", name));
  }
  return Ok();
}

std::string GoModulePath(std::string_view source, std::string_view name) {
  std::string_view src = source;
  if (src.starts_with("https://")) src.remove_prefix(8);
  // Slash-path joining drops the empty parts and cleans the result.
  std::string joined;
  for (std::string_view part : {src, std::string_view("functions"), name}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  std::string module = fs::Clean(joined);
  if (!scaffold::IsGoModulePath(module)) module = fmt::format("{}/functions/{}", kPlaceholderModuleHost, name);
  return module;
}

Result<fs::FsPtr> generateGoFiles(const FunctionFiles& f) {
  TemplateSet set = QO_TRY(LoadTemplateSet("go"));
  // One ".." per element of the functions folder, and one for the function's.
  auto up = fs::Rel(fs::Join({"/", f.functions_dir, "fn"}), "/");
  if (!up) return Fail(Wrap(up.error(), "cannot determine path to models directory"));
  // For the functions folder "functions", `up` is "../.." and Replace becomes
  // "../../.qo/go/models". Go resolves that against the folder of go.mod, so just the depth counts
  // and "fn" can stand for the real name.
  goTemplateData data{.ModulePath = GoModulePath(f.source, f.name),
                      .Imports = {{.Module = std::string(kModelsModule),
                                   .Version = "v0.0.0",
                                   .Replace = fs::Join({*up, ".qo", "go", "models"})}}};
  fs::FsPtr out = fs::NewMemMapFs();
  QO_TRY(renderTemplates(*out, set, ToJSON(data)));
  return out;
}

Result<fs::FsPtr> generateGoTemplatingFiles(const FunctionFiles& f) {
  TemplateSet set = QO_TRY(LoadTemplateSet("go-templating"));
  // Both paths are relative to the project folder, so "functions/fn1" gives
  // "../../.qo/json/models/index.schema.json". The index itself need not exist yet.
  auto index = fs::Rel(f.fs_path, ".qo/json/models/index.schema.json");
  if (!index) return Fail(Wrap(index.error(), "cannot determine model path"));
  fs::FsPtr out = fs::NewMemMapFs();
  QO_TRY(renderTemplates(*out, set, ToJSON(goTemplatingTemplateData{.ModelIndexPath = *index})));
  return out;
}

Result<fs::FsPtr> generateKCLFiles(const FunctionFiles& f) {
  TemplateSet set = QO_TRY(LoadTemplateSet("kcl"));
  kclTemplateData data{.ModName = f.name};
  // Declared outside the loop so that one register is passed along from folder to folder.
  kcl::AliasRegister used;
  auto folders = filesystem::FindNestedFoldersWithPattern(*f.models_fs, "kcl/models", "*.k");
  for (const auto& folder : folders.folders) {
    auto [path, alias] = kcl::FormatKclImportPath(folder, used);
    if (path.empty()) continue;
    data.Imports.push_back({.ImportPath = path, .Alias = alias});
  }
  fs::FsPtr out = fs::NewMemMapFs();
  QO_TRY(renderTemplates(*out, set, ToJSON(data)));
  return out;
}

Result<fs::FsPtr> generatePythonFiles(const FunctionFiles& f) {
  TemplateSet set = QO_TRY(LoadTemplateSet("python"));
  // A missing file is a normal answer here and turns HasSchemas off; just a failed check is an
  // error.
  auto has = fs::Exists(*f.proj_fs, ".qo/python/pyproject.toml");
  if (!has) return Fail(Wrap(has.error(), "cannot check for the Python models"));
  auto schemas = fs::Rel(f.fs_path, ".qo/python");
  if (!schemas) return Fail(Wrap(schemas.error(), "cannot determine path to schemas directory"));
  fs::FsPtr out = fs::NewMemMapFs();
  if (Status s = out->MkdirAll("function", 0755); !s) return Fail(Wrap(s.error(), "cannot create function directory"));
  QO_TRY(renderTemplates(*out, set, ToJSON(pythonTemplateData{.HasSchemas = *has, .SchemasPath = Slashes(*schemas)})));
  // The set holds this file under its ".tmpl" name, so the rename has to follow the rendering that
  // creates it.
  if (Status s = out->Rename("pyproject.toml.tmpl", "pyproject.toml"); !s) {
    return Fail(Wrap(s.error(), "cannot rename pyproject.toml.tmpl"));
  }
  return out;
}

}  // namespace qo::cmd::functioncmd
