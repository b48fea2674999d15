/*
 * Creates a new test folder from embedded templates. AfterApply turns the flags and the project
 * file into a generateState, and Run works from that state: it checks the name, asks before
 * replacing, brings dependencies and schemas up to date, then renders and copies. GenerateFiles
 * renders into memory and leaves the disk alone, so a template error surfaces before the folder is
 * created. The schema steps have to come before rendering, because the KCL and Python scaffolds
 * depend on what is present in ".qo".
 */
#include "cmd/qo/tests/generate.h"

#include <fmt/format.h>

#include "cmd/qo/project/flags.h"
#include "embed/cmd_qo_tests_templates.h"
#include "internal/filesystem/filesystem.h"
#include "internal/kcl/kcl.h"
#include "internal/qoterm/forms.h"
#include "internal/schemas/runner/runner.h"
#include "lib/gofmt/quote.h"
#include "lib/template/template.h"

namespace qo::cmd::testcmd {

// Filled by AfterApply and read by Run, which therefore cannot be called first. The header just
// declares this type; the command holds it through a shared_ptr, which permits an incomplete type
// there.
struct generateState {
  dependency::ProjectFiles files;
  std::string dir;            // the project folder
  std::string rel_path;       // the test folder in the project
  std::string folder_name;
  std::string template_folder;
  fs::FsPtr target_fs;        // the test folder
  fs::FsPtr models_fs;        // the project's ".qo"
  std::unique_ptr<::qo::dependency::DependencyManager> m;
};

namespace {

// Stands in as the start of a Go module path when the project's source does not yield a valid one.
constexpr std::string_view kPlaceholderModuleHost = "example.com/qo-tests";

// Plain ASCII ranges, independent of the locale, as both label and module path rules need.
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Executes the template fully before touching the target, so a template that fails leaves no
// partial file.
Status RenderTemplate(fs::Fs& target, std::string_view name, std::string_view text, const json::Value& data) {
  lib_template::Template t{std::string(name)};
  QO_TRY(t.Parse(text));
  auto out = t.ExecuteToString(lib_template::Value::FromJson(data));
  if (!out) return Fail(Wrapf(out.error(), "error writing template to file {}", name));
  std::string dir = fs::Dir(name);
  // A name such as "test/__main__.py" needs its folder first; a name without a folder gives "."
  // and skips this.
  if (!dir.empty() && dir != ".") QO_TRY(target.MkdirAll(dir, 0755));
  if (Status s = fs::WriteFile(target, name, *out, 0644); !s) return Fail(Wrapf(s.error(), "error creating file {}", name));
  return Ok();
}

// Every embedded template below `prefix` ("kcl/compositiontest/"), by its
// path after the prefix.
Status RenderTemplates(fs::Fs& target, std::string_view prefix, const json::Value& data) {
  // Tells a prefix without templates from a successful run; otherwise an unknown kind would give
  // an empty scaffold and no error.
  bool any = false;
  for (const auto& f : embed::cmd_qo_tests_templates().Files()) {
    if (!f.path.starts_with(prefix)) continue;
    any = true;
    // The first failure ends the loop and leaves earlier files in the target. GenerateFiles passes
    // a fresh in-memory tree and drops it on error.
    QO_TRY(RenderTemplate(target, f.path.substr(prefix.size()), f.data, data));
  }
  if (!any) return Fail(Errorf("cannot parse templates {}", gofmt::Quote(std::string(prefix) + "**")));
  return Ok();
}

// A Go module path: dot-separated host first, then path elements of
// letters, digits and "-._~".
bool ValidModulePath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  size_t slash = p.find('/');
  // Without a slash, find gives npos and the whole path counts as the host.
  std::string_view host = p.substr(0, slash);
  // The host needs a dot, so "github.com/acme" passes and "acme/demo" does not.
  if (host.find('.') == std::string_view::npos) return false;
  for (char c : p) {
    if (!(Lower(c) || Digit(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/'))
      return false;
  }
  return p.find("//") == std::string_view::npos;
}

}  // namespace

// Both problems can be reported together: a 70-character name with a capital gives two messages.
// An empty name gives the second one.
std::vector<std::string> IsDNS1035Label(std::string_view name) {
  std::vector<std::string> errs;
  if (name.size() > 63) errs.push_back("must be no more than 63 characters");
  // The empty check comes first because front and back must not be called on an empty view.
  bool ok = !name.empty() && Lower(name.front()) && (Lower(name.back()) || Digit(name.back()));
  for (char c : name) ok = ok && (Lower(c) || Digit(c) || c == '-');
  if (!ok) {
    errs.push_back(
        "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
        "character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
        "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')");
  }
  return errs;
}

Result<fs::FsPtr> GenerateFiles(std::string_view language, std::string_view kind, std::string_view folder_name,
                                std::string_view rel_path, fs::Fs& models_fs, fs::Fs& proj_fs,
                                std::string_view source) {
  fs::FsPtr out = fs::NewMemMapFs();
  if (language == "kcl") {
    json::Value imports = json::Value::array();
    // Declared outside the loop so that one register serves all folders of this scaffold.
    kcl::AliasRegister used;
    auto folders = filesystem::FindNestedFoldersWithPattern(models_fs, "kcl/models", "*.k");
    for (const auto& folder : folders.folders) {
      // For example, the folder of models/io/morvane/dev/meta/v1alpha1 is imported as
      // models.io.morvane.dev.meta.v1alpha1 under the alias metav1alpha1. An empty path means the
      // folder is left out of the imports.
      auto [path, alias] = kcl::FormatKclImportPath(folder, used);
      if (path.empty()) continue;
      imports.push_back({{"ImportPath", path}, {"Alias", alias}});
    }
    QO_TRY(RenderTemplates(*out, fmt::format("kcl/{}/", kind), {{"ModName", folder_name}, {"Imports", imports}}));
    return out;
  }
  if (language == "python") {
    auto has = fs::Exists(proj_fs, ".qo/python/pyproject.toml");
    // The way from the test folder to the schemas: "tests/test-x" gives "../../.qo/python".
    auto schemas = fs::Rel(rel_path, ".qo/python");
    if (!schemas) return Fail(Wrap(schemas.error(), "cannot determine path to schemas directory"));
    // A failed existence check counts as no schemas, so the scaffold is still written, without the
    // models dependency.
    json::Value data = {{"HasSchemas", has.value_or(false)}, {"SchemasPath", *schemas}};
    QO_TRY(RenderTemplates(*out, fmt::format("python/{}/", kind), data));
    std::string text = QO_TRY(fs::ReadFile(*out, "pyproject.toml.tmpl"));
    // The template is embedded under a ".tmpl" name; Python tools look for "pyproject.toml", so
    // the rendered file takes that name.
    if (Status s = out->Rename("pyproject.toml.tmpl", "pyproject.toml"); !s)
      return Fail(Wrap(s.error(), "cannot rename pyproject.toml.tmpl"));
    (void)text;
    return out;
  }
  if (language == "go") {
    std::string src(source);
    if (src.starts_with("https://")) src = src.substr(8);
    std::string module = src.empty() ? "" : fs::Join({src, "tests", std::string(folder_name)});
    // Catches an empty source as well as one with characters a module path cannot have, such as
    // spaces.
    if (!ValidModulePath(module)) module = fmt::format("{}/tests/{}", kPlaceholderModuleHost, folder_name);
    // Rooting the path at "/" makes the result the climb back to the project: "/tests/test-x"
    // gives "../..", and the replace target below becomes "../../.qo/go/models".
    auto up = fs::Rel(fs::Join("/", rel_path), "/");
    if (!up) return Fail(Wrap(up.error(), "cannot determine path to models directory"));
    json::Value data = {{"ModulePath", module},
                        {"ModelsVersion", "v0.0.0"},
                        {"ModelsReplace", fs::Join({*up, ".qo", "go", "models"})}};
    QO_TRY(RenderTemplates(*out, fmt::format("go/{}/", kind), data));
    return out;
  }
  if (language == "go-templating") {
    // Relative to the test folder, so "tests/test-x" gives
    // "../../.qo/json/models/test.schema.json".
    auto model = fs::Rel(rel_path, ".qo/json/models/test.schema.json");
    if (!model) return Fail(Wrap(model.error(), "cannot determine model path"));
    QO_TRY(RenderTemplates(*out, fmt::format("go-templating/{}/", kind), {{"ModelIndexPath", *model}}));
    return out;
  }
  if (language == "yaml") {
    QO_TRY(RenderTemplates(*out, fmt::format("yaml/{}/", kind), json::Value::object()));
    return out;
  }
  return Fail(Errorf("unsupported language: {}", language));
}

void generateCmd::Describe(qo::cli::Schema<generateCmd>& s) {
  s.Arg(&generateCmd::Name, "name").Help("Name of the test; the folder's name is made from it.");
  s.Embed(&generateCmd::GitFlags);
  project::ProjectFileFlag(s, &generateCmd::ProjectFile);
  s.Flag(&generateCmd::CacheDir, "cache-dir")
      .Type("path")
      .EnvUnprefixed({"CACHE_DIR"})
      .Default("~/.qo/cache/")
      .Help("Directory used for caching dependency images.");
  // The values must match the language branches in GenerateFiles; a new language needs an entry in
  // both.
  s.Flag(&generateCmd::Language, "language")
      .Short('l')
      .Default("kcl")
      .Enum({"go", "go-templating", "kcl", "python", "yaml"})
      .Telemetry()
      .Help("Language of the test.");
  s.Flag(&generateCmd::E2E, "e2e").Help("Create an end-to-end test.");
  s.Flag(&generateCmd::Operation, "operation").Help("Create an operation test.");
}

Status generateCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  state_ = std::make_shared<generateState>();
  state_->folder_name = "test-" + Name;
  state_->template_folder = "compositiontest";
  if (E2E) {
    state_->folder_name = "e2etest-" + Name;
    state_->template_folder = "e2e";
  }
  // Checked after E2E and overwrites its values, so with both flags set the operation test wins.
  if (Operation) {
    state_->folder_name = "operationtest-" + Name;
    state_->template_folder = "operationtest";
  }
  state_->files = QO_TRY(dependency::ReadProject(ProjectFile, pctx.Stderr()));
  auto& proj = state_->files.project;
  // Defaults go in before paths->tests is read below, so a project file that names no tests folder
  // still gets one.
  proj.spec->Default();
  // The real folder is known just when the project file system is rooted at a base path; otherwise
  // the working directory is taken.
  auto* base = dynamic_cast<fs::BasePathFs*>(state_->files.proj_fs.get());
  state_->dir = base ? base->BasePath() : ".";
  state_->models_fs = fs::NewBasePathFs(state_->files.proj_fs, ".qo");
  state_->rel_path = proj.spec->paths->tests + "/" + state_->folder_name;
  state_->target_fs = fs::NewBasePathFs(fs::NewOsFs(), fs::Join(state_->dir, state_->rel_path));
  state_->m = QO_TRY(dependency::MakeManager(c, state_->files, GitFlags, CacheDir, {}, ProjectFile));
  return Ok();
}

Status generateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) {
  // The whole folder name is checked, prefix included, so the 63 characters leave 58 for the name
  // after "test-", 55 after "e2etest-" and 49 after "operationtest-". An empty name fails too,
  // since the label would end in "-".
  if (auto errs = IsDNS1035Label(state_->folder_name); !errs.empty()) {
    std::string joined;
    for (const auto& e : errs) joined += (joined.empty() ? "" : "; ") + e;
    return Fail(Errorf("'{}' is not a valid test name. DNS-1035 constraints: {}", state_->folder_name, joined));
  }
  std::string full = fs::Join(state_->dir, state_->rel_path);
  auto empty = filesystem::IsFsEmpty(*state_->target_fs);
  if (!empty) {
    printer.PrintError("Failed to check if the filesystem is empty:", empty.error().Message());
    return Fail(empty.error());
  }
  if (!*empty) {
    Status replace = qoterm::ConfirmReplace(
        fmt::format("The folder '{}' is not empty. Do you want to overwrite its contents?", full), full);
    if (!replace) {
      printer.PrintError("The operation was cancelled.");
      return replace;
    }
  }
  auto& proj = state_->files.project;
  // Must run before GenerateFiles, which lists the KCL models folders and looks for the Python
  // schemas in ".qo".
  QO_TRY(printer.WrapWithSuccessSpinner("Checking dependencies", [&]() -> Status {
    QO_TRY(state_->m->AddAll(ctx, proj.spec->depends_on));
    return state_->m->AddAllAPIDependencies(ctx, proj.spec->api_dependencies);
  }));
  // The schema manager may be null, in which case the schemas of the test kinds are skipped.
  if (const auto& sm = state_->m->SchemaManager()) {
    if (Status s = sm->AddMetaAPIs(ctx); !s) {
      return Fail(schemas::runner::WrapNoDocker(s.error(), "unable to generate meta apis schemas"));
    }
  }
  QO_TRY(printer.WrapWithSuccessSpinner("Generating Test Folder", [&]() -> Status {
    fs::FsPtr files = QO_TRY(GenerateFiles(Language, state_->template_folder, state_->folder_name, state_->rel_path,
                                          *state_->models_fs, *state_->files.proj_fs,
                                          proj.spec->package_metadata.source));
    // Follows the rendering on purpose: a failed render returns above and leaves no empty test
    // folder behind.
    QO_TRY(fs::NewOsFs()->MkdirAll(full, 0755));
    if (Status s = filesystem::CopyFilesBetweenFs(*files, *state_->target_fs); !s)
      return Fail(Wrap(s.error(), "failed to copy files to test target"));
    // The KCL scaffold reaches the models through a "model" link in its folder; for
    // "tests/test-xr" it points to "../../.qo/kcl/models".
    if (Language == "kcl") {
      if (Status s = filesystem::CreateSymlink(*state_->target_fs, "model", *state_->models_fs, "kcl/models"); !s)
        return Fail(Wrap(s.error(), "error creating models symlink"));
    }
    return Ok();
  }));
  printer.Printfln("Successfully created Test and saved to %s", full);
  return Ok();
}

// The folder names in the examples repeat the prefixes set in AfterApply, so the two have to
// change together.
std::string generateCmd::Help() const {
  return "Generate writes a new test folder below the project's tests folder. Supported languages: KCL (the "
         "default), Python, Go, Go templating and YAML.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# A composition test in KCL, in the folder tests/test-xbucket.\n"
         "qo test generate xbucket\n"
         "\n"
         "# The same in Python.\n"
         "qo test generate xbucket --language python\n"
         "\n"
         "# An end-to-end test in Python, in the folder tests/e2etest-xbucket.\n"
         "qo test generate xbucket --language python --e2e\n"
         "\n"
         "# A composition test in plain YAML.\n"
         "qo test generate xbucket --language yaml\n"
         "```\n";
}

}  // namespace qo::cmd::testcmd
