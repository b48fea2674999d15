/*
 * Creates the folder of a new embedded function and, on request, puts a step calling it at the
 * front of a pipeline file. AfterApply must run first: it reads the project and fills the members
 * that Run works with. Run then checks the name and the pipeline, resolves dependencies, generates
 * the files in the chosen language, copies them into the folder and edits the pipeline last.
 * Pipelines are edited as plain JSON values behind the `pipeline` interface, one class serving the
 * supported kinds through a different path to the step list. Failures come back as Status or
 * Result values, wrapped with the stage that failed.
 */
#include "cmd/qo/function/generate.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/qo/function/templates.h"
#include "cmd/qo/project/flags.h"
#include "cmd/qo/rendercmd/flags.h"
#include "cmd/qo/scaffold/scaffold.h"
#include "internal/filesystem/filesystem.h"
#include "internal/qoterm/forms.h"
#include "internal/xpkg/workspace/kinds.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"
#include "pkg/apis/project/v2alpha1/dns.h"

namespace qo::cmd::functioncmd {

namespace {

// Compared as a whole with the document's apiVersion, so a Composition of another version of the
// group is refused as an unknown kind.
constexpr std::string_view kCompositionAPIVersion = "apiextensions.crossplane.io/v1";
constexpr std::string_view kOpsAPIVersion = "ops.crossplane.io/v1alpha1";
// The placeholder step of a generated operation, which a real function
// replaces.
constexpr std::string_view kPlaceholderFunction = "crossplane-contrib-function-dummy";

// The largest pipeline file read.
constexpr fs::UserFileKind kPipelineFile{"pipeline file", 16 << 20};

// A string member of an object; empty when absent or of another type.
std::string StringAt(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A separator is added once `out` has text: {"kcl", "go"} with " " gives "kcl go", and an empty
// list gives "".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// The steps of both kinds of pipeline live in a list at `path` below the
// object's top.
class listPipeline : public pipeline {
 public:
  // Takes ownership of the object. `operation` turns on the replacement of the placeholder step in
  // addStep; for a composition a step with that function's name is kept like any other.
  listPipeline(json::Value object, std::vector<std::string> path, bool operation)
      : object_(std::move(object)), path_(std::move(path)), operation_(operation) {}

  // The reference points into this pipeline and is valid as long as the pipeline lives;
  // addPipelineStep takes a copy before working on it.
  const json::Value& Object() const override { return object_; }

  void addStep(const std::string& step, const std::string& function_ref) override {
    // Steps() creates the list if it is absent, so even a pipeline without steps can be added to.
    // The reference names the array itself and stays good through the erase and insert below.
    json::Value& steps = Steps();
    for (const auto& s : steps) {
      // Both names have to match: the same step name with another function still gets a new step.
      // The step name is compared first, so a list element that is no object gives "" there and
      // its functionRef isn't looked up.
      if (StringAt(s, "step") == step && StringAt(s.value("functionRef", json::Value::object()), "name") == function_ref) {
        return;
      }
    }
    // An operation made with the placeholder function gets the real one
    // instead.
    if (operation_ && steps.size() == 1 &&
        StringAt(steps[0].value("functionRef", json::Value::object()), "name") == kPlaceholderFunction) {
      // Happens just when the placeholder is the sole step. For an operation, [dummy] plus fn1
      // becomes [fn1], while [dummy, other] plus fn1 becomes [fn1, dummy, other].
      steps.erase(steps.begin());
    }
    // The nested braces build objects, not arrays, because each inner pair begins with a string:
    // {"step": ..., "functionRef": {"name": ...}}.
    steps.insert(steps.begin(), json::Value{{"step", step}, {"functionRef", {{"name", function_ref}}}});
  }

 private:
  // Walks `path_` from the top and returns the list at its end, filling gaps on the way. For an
  // object without "spec" and the path spec, pipeline, it adds an empty "spec", then an empty
  // "pipeline" object, which the last check turns into an empty list.
  json::Value& Steps() {
    json::Value* at = &object_;
    for (const auto& key : path_) {
      // An explicit null, as an empty YAML key gives, is treated like an absent key.
      if (!at->contains(key) || (*at)[key].is_null()) (*at)[key] = json::Value::object();
      at = &(*at)[key];
    }
    // Replaces whatever is not a list. convertToPipeline has the step list decoded before it makes
    // the pipeline, so a list of the wrong shape is meant to fail there and not be overwritten
    // here.
    if (!at->is_array()) *at = json::Value::array();
    return *at;
  }

  json::Value object_;
  std::vector<std::string> path_;
  bool operation_;
};

// Wraps `err` as the pipeline read does.
Error ReadFailure(const Error& err) { return Wrap(err, "failed to read pipeline"); }

}  // namespace

// For the other languages the result is a view of the caller's own text and must not outlive it.
std::string_view SchemaLanguage(std::string_view language) {
  return language == "go-templating" ? std::string_view("json") : language;
}

Status validateLanguageAgainstSchemas(std::string_view language, const std::vector<std::string>& schema_languages) {
  if (schema_languages.empty()) return Ok();
  // The comparison and the advice at the end of the message use the schema language, while the
  // start of the message names the function language: go-templating is refused with the advice to
  // add "json".
  std::string_view schema = SchemaLanguage(language);
  if (std::find(schema_languages.begin(), schema_languages.end(), schema) != schema_languages.end()) return Ok();
  return Fail(Errorf("cannot generate a {} function: the project only generates [{}] schemas; add {} to "
                     "spec.schemas.languages or choose a different language",
                     gofmt::Quote(language), Join(schema_languages, " "), gofmt::Quote(schema)));
}

// In each supported branch DecodePipeline runs before the object is moved into the pipeline, and
// just its failure matters: the pipeline keeps the JSON object, not the typed form. An absent or
// non-string apiVersion or kind becomes "" and ends at the unknown-kind error.
Result<std::unique_ptr<pipeline>> convertToPipeline(json::Value object) {
  if (!object.is_object()) return Fail("the document is not an object");
  std::string api_version = StringAt(object, "apiVersion");
  std::string kind = StringAt(object, "kind");
  // The typed forms of the kinds: a step list of the wrong shape fails as
  // their decoding does.
  meta::GroupVersionKind gvk = meta::ParseGroupVersion(api_version).WithKind(kind);
  if (api_version == kCompositionAPIVersion && kind == "Composition") {
    QO_TRY(xpkg::workspace::DecodePipeline(object, gvk));
    return std::unique_ptr<pipeline>(
        new listPipeline(std::move(object), {"spec", "pipeline"}, /*operation=*/false));
  }
  if (api_version == kOpsAPIVersion && kind == "Operation") {
    QO_TRY(xpkg::workspace::DecodePipeline(object, gvk));
    return std::unique_ptr<pipeline>(new listPipeline(std::move(object), {"spec", "pipeline"}, /*operation=*/true));
  }
  // These two kinds wrap an operation in a template, so their steps lie two levels deeper than an
  // Operation's.
  if (api_version == kOpsAPIVersion && (kind == "CronOperation" || kind == "WatchOperation")) {
    QO_TRY(xpkg::workspace::DecodePipeline(object, gvk));
    return std::unique_ptr<pipeline>(new listPipeline(
        std::move(object), {"spec", "operationTemplate", "spec", "pipeline"}, /*operation=*/true));
  }
  return Fail(Errorf("unknown pipeline gvk {}", gvk.String()));
}

// Called twice for one command: by Run as an early check, and by addPipelineStep for the edit.
// Each failure gets the same outer prefix, with the stage inside it where there is one, as in
// "failed to read pipeline: failed to unmarshal pipeline: ...".
Result<std::unique_ptr<pipeline>> readAndUnmarshalPipeline(fs::Fs& proj_fs, const std::string& path) {
  auto text = fs::ReadUserFile(proj_fs, path, kPipelineFile);
  if (!text) return Fail(ReadFailure(Wrap(text.error(), "failed to read pipeline file")));
  auto object = yaml::YAMLToJSON(*text);
  if (!object) return Fail(ReadFailure(Wrap(object.error(), "failed to unmarshal pipeline")));
  auto p = convertToPipeline(std::move(*object));
  if (!p) return Fail(ReadFailure(p.error()));
  return p;
}

Result<std::string> FunctionReferenceName(std::string_view repository, std::string_view name) {
  // For repository xpkg.example.com/acme/platform and fn1 the text handed on is
  // "xpkg.example.com/acme/platform_fn1"; the registry host is not part of the resulting label.
  auto label = scaffold::FunctionStepName(fmt::format("{}_{}", repository, name));
  if (!label) return Fail(Wrap(label.error(), "error unable to parse the function repo"));
  return label;
}

void generateCmd::Describe(qo::cli::Schema<generateCmd>& s) {
  s.Embed(&generateCmd::GitFlags);
  s.Arg(&generateCmd::Name, "name").Help("Name for the new Function.");
  s.Arg(&generateCmd::PipelinePath, "pipeline-path")
      .Optional()
      .Help("Path to a composition or operation that will use the new function.");
  project::ProjectFileFlag(s, &generateCmd::ProjectFile);
  s.Flag(&generateCmd::Repository, "repository")
      .Help("Repository for the built package. Overrides the repository specified in the project file.");
  rendercmd::CacheDirFlag(s, &generateCmd::CacheDir);
  // The values listed here and the branches in Run have to agree: a language added here alone is
  // accepted by the parser and then fails in Run as unsupported.
  s.Flag(&generateCmd::Language, "language")
      .Short('l')
      .Default("go-templating")
      .Enum({"go", "go-templating", "kcl", "python"})
      .Telemetry()
      .Help("Language for function.");
}

Status generateCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  auto read = dependency::ReadProject(ProjectFile, pctx.Stderr());
  if (!read) return Fail(read.error());
  files_ = std::make_unique<dependency::ProjectFiles>(std::move(*read));
  auto& proj = files_->project;
  // The defaults go in before anything below reads the spec; a project file that sets no paths
  // still needs a functions folder for `fsPath`.
  proj.spec->Default();
  // Made absolute, so the function folder is found relative to the project file, not to the
  // directory the command is started in.
  dir_ = fs::Dir(QO_TRY(fs::Abs(ProjectFile)));
  modelsFS = fs::NewBasePathFs(files_->proj_fs, ".qo");
  QO_TRY(validateLanguageAgainstSchemas(Language, ::qo::project::v2alpha1::GetLanguages(proj.spec->schemas)));
  // For example "functions/fn1". The name is not yet checked at this point; Run checks it before
  // it touches the folder.
  fsPath = proj.spec->paths->functions + "/" + Name;
  projectRepository = proj.spec->repository;
  functionFS = fs::NewBasePathFs(fs::NewOsFs(), fs::Join(dir_, fsPath));
  m = QO_TRY(dependency::MakeManager(c, *files_, GitFlags, CacheDir, dependency::LocationFlags{}, ProjectFile));
  return Ok();
}

Status generateCmd::addPipelineStep(const std::string& function_ref) {
  fs::Fs& proj_fs = *files_->proj_fs;
  // Taken before the read and in scope until the function returns, so the read, the edit and the
  // write happen as one unit for those who use the same lock.
  auto lock = fs::LockFile(proj_fs, PipelinePath);
  if (!lock) return Fail(Wrap(lock.error(), "failed to add pipeline step"));
  // The file is read again, not carried over from Run's check, because dependency work and file
  // generation lie between the two and the file may have changed meanwhile.
  std::unique_ptr<pipeline> p = QO_TRY(readAndUnmarshalPipeline(proj_fs, PipelinePath));
  p->addStep(Name, function_ref);
  json::Value object = p->Object();
  // An empty template metadata is what a typed write would add; one that
  // says something is the user's.
  std::vector<yaml::MarshalOption> removals = {yaml::RemoveField("status")};
  // The contains() test comes first because operator[] on this non-const object would add an
  // absent "spec" to what gets written.
  if (const auto* spec = object.contains("spec") ? &object["spec"] : nullptr;
      spec != nullptr && spec->is_object() && spec->contains("operationTemplate")) {
    const json::Value& tmpl = (*spec)["operationTemplate"];
    if (tmpl.is_object() && tmpl.contains("metadata") &&
        (tmpl["metadata"].is_null() || (tmpl["metadata"].is_object() && tmpl["metadata"].empty()))) {
      removals.push_back(yaml::RemoveField("spec.operationTemplate.metadata"));
    }
  }
  // The whole text is made before the file is opened for writing, so a failure here leaves the
  // pipeline file as it was.
  auto text = yaml::MarshalUnstructured(object, removals);
  if (!text) return Fail(Wrap(text.error(), "failed to marshal pipeline to yaml"));
  if (Status st = fs::WriteUserFile(proj_fs, PipelinePath, *text, 0644); !st) {
    return Fail(Wrap(st.error(), "failed to write pipeline to file"));
  }
  return Ok();
}

Status generateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) {
  if (auto errs = ::qo::project::IsDNS1035Label(Name); !errs.empty()) {
    return Fail(Errorf("'{}' is not a valid function name. DNS-1035 constraints: {}", Name, Join(errs, "; ")));
  }
  fs::Fs& proj_fs = *files_->proj_fs;
  // Everything a pipeline step needs is checked before anything is
  // resolved or written.
  std::string function_ref;
  if (!PipelinePath.empty()) {
    // A failed check is reported in the same way as a file that isn't there.
    auto exists = fs::Exists(proj_fs, PipelinePath);
    if (!exists || !*exists) return Fail(Errorf("file {} does not exist", gofmt::Quote(PipelinePath)));
    // The parsed pipeline is dropped; the call is made for its errors alone.
    QO_TRY(readAndUnmarshalPipeline(proj_fs, PipelinePath));
    auto ref = FunctionReferenceName(projectRepository, Name);
    if (!ref) return Fail(Wrap(ref.error(), "failed to add pipeline step"));
    function_ref = *ref;
  }

  std::string full = fs::Join(dir_, fsPath);
  auto empty = filesystem::IsFsEmpty(*functionFS);
  if (!empty) {
    printer.PrintError("Failed to check if the filesystem is empty:", empty.error().Message());
    return Fail(empty.error());
  }
  if (!*empty) {
    auto yes = qoterm::Confirm(fmt::format("The folder '{}' is not empty. Do you want to overwrite its contents?", full),
                               false);
    // A prompt that fails, for instance without a terminal, counts as a no, so a script can't
    // overwrite a filled folder unasked.
    if (!yes || !*yes) {
      printer.PrintError("The operation was cancelled. The function folder must be empty to proceed with the generation.");
      return Fail("operation cancelled by user");
    }
  }

  auto& proj = files_->project;
  // Comes before the generators, which are given the models folder and may look at what this step
  // put there.
  QO_TRY(printer.WrapWithSuccessSpinner("Checking dependencies", [&]() -> Status {
    QO_TRY(m->AddAll(ctx, proj.spec->depends_on));
    return m->AddAllAPIDependencies(ctx, proj.spec->api_dependencies);
  }));

  FunctionFiles inputs{.name = Name,
                       .functions_dir = proj.spec->paths->functions,
                       .fs_path = fsPath,
                       .source = proj.spec->package_metadata.source,
                       .proj_fs = files_->proj_fs,
                       .models_fs = modelsFS};
  // Starts out as a failure, so a language without a branch below ends in the error after the
  // chain and not in an empty folder.
  Result<fs::FsPtr> files = Fail("unsupported language");
  if (Language == "go") {
    files = generateGoFiles(inputs);
  } else if (Language == "go-templating") {
    files = generateGoTemplatingFiles(inputs);
  } else if (Language == "kcl") {
    files = generateKCLFiles(inputs);
  } else if (Language == "python") {
    files = generatePythonFiles(inputs);
  }
  if (!files) return Fail(Wrapf(files.error(), "failed to handle {}", Language));

  QO_TRY(printer.WrapWithSuccessSpinner("Generating Function Folder", [&]() -> Status {
    // Made through the operating system's filesystem by its full path, because `functionFS` is
    // rooted at this very folder and it may not exist yet.
    if (Status s = fs::NewOsFs()->MkdirAll(full, 0755); !s) {
      return Fail(Wrap(s.error(), "failed to copy files to function target"));
    }
    if (Status s = filesystem::CopyFilesBetweenFs(**files, *functionFS); !s) {
      return Fail(Wrap(s.error(), "failed to copy files to function target"));
    }
    // Done after the copy, inside the same spinner, so a link that can't be made fails the folder
    // step and the pipeline is left alone.
    if (Language == "kcl") {
      if (Status s = filesystem::CreateSymlink(*functionFS, "model", *modelsFS, "kcl/models"); !s) {
        return Fail(Wrap(s.error(), "error creating models symlink"));
      }
    }
    return Ok();
  }));

  // Last on purpose: the pipeline names the function only once its folder has been written.
  if (!PipelinePath.empty()) {
    QO_TRY(printer.WrapWithSuccessSpinner("Adding Pipeline Step", [&]() { return addPipelineStep(function_ref); }));
  }
  printer.Printfln("successfully created Function and saved to %s", full);
  return Ok();
}

std::string generateCmd::Help() const {
  // A test looks for the compose-xcluster example word for word, and the first example relies on
  // the default language and the default functions folder; a change to any of these has to be made
  // here too.
  return "The `generate` command creates an embedded function of the project in the specified language, in the\n"
         "project's functions folder, and optionally adds it as the first step of a composition's or an\n"
         "operation's pipeline. The project's dependencies are resolved and their models generated first, so\n"
         "that the function can use them.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# A function in the default language (go-templating), in functions/fn1:\n"
         "qo function generate fn1\n"
         "\n"
         "# A function in Python:\n"
         "qo function generate fn2 --language python\n"
         "\n"
         "# A KCL function added to the pipeline of a composition:\n"
         "qo function generate compose-xcluster apis/xcluster/composition.yaml --language kcl\n"
         "\n"
         "# A Go function added to the pipeline of an operation:\n"
         "qo function generate check-pod-logs operations/watch-pods/operation.yaml --language go\n"
         "```\n";
}

}  // namespace qo::cmd::functioncmd
