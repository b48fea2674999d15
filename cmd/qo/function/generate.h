// `qo function generate NAME [PIPELINE-PATH]`: a new embedded composition
// function of the project in its functions folder, in Go, go-templating
// (the default), KCL or Python, after the project's dependencies have been
// resolved and their models generated; with a pipeline path, the function
// also becomes the first step of that composition's or operation's
// pipeline. The pipeline file and the project's repository are checked
// before anything is resolved or written.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qo/dependency/dependency.h"
#include "internal/dependency/dependency.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::cmd::functioncmd {

// The schema language whose models a function language uses ("go-templating"
// reads the JSON schemas).
std::string_view SchemaLanguage(std::string_view language);

// Refuses a function language whose models the project does not generate;
// every language passes when `schema_languages` is empty.
Status validateLanguageAgainstSchemas(std::string_view language, const std::vector<std::string>& schema_languages);

// A composition's or an operation's function pipeline, in the object read
// from its file.
class pipeline {
 public:
  virtual ~pipeline() = default;
  // The object to write back.
  virtual const json::Value& Object() const = 0;
  // Puts the step calling the function `function_ref` in front of the
  // others, unless that very step is there already.
  virtual void addStep(const std::string& step, const std::string& function_ref) = 0;
};

// The pipeline of a decoded object, by its group, version and kind: a
// Composition of apiextensions.crossplane.io/v1, or an Operation,
// CronOperation or WatchOperation of ops.crossplane.io/v1alpha1. Other
// kinds fail with "unknown pipeline gvk GROUP/VERSION, Kind=KIND".
Result<std::unique_ptr<pipeline>> convertToPipeline(json::Value object);

// The pipeline in the file `path` of `proj_fs`; failures are wrapped as
// "failed to read pipeline".
Result<std::unique_ptr<pipeline>> readAndUnmarshalPipeline(fs::Fs& proj_fs, const std::string& path);

// The name by which a pipeline calls the project's function `name`: the
// DNS label of the repository path of "REPOSITORY_NAME" ("acme/platform"
// and fn1 give "acme-platformfn1"). Fails with "error unable to parse the
// function repo" when the project's repository names no registry.
Result<std::string> FunctionReferenceName(std::string_view repository, std::string_view name);

struct generateCmd {
  ::qo::dependency::GitFlags GitFlags;
  std::string Name;
  std::string PipelinePath;
  std::string ProjectFile = "morvane.yaml";
  std::string Repository;
  std::string CacheDir = "~/.qo/cache/";
  std::string Language = "go-templating";

  static void Describe(qo::cli::Schema<generateCmd>& s);
  // Reads the project, checks the language against its schema languages and
  // makes the dependency manager; nothing is written.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

 private:
  // Adds the step to the pipeline file: re-read under the file's lock, the
  // one step added, written back.
  Status addPipelineStep(const std::string& function_ref);

  std::unique_ptr<dependency::ProjectFiles> files_;
  std::string dir_;  // the project folder
  fs::FsPtr modelsFS;
  std::string fsPath;
  fs::FsPtr functionFS;
  std::string projectRepository;
  std::unique_ptr<::qo::dependency::DependencyManager> m;
};

}  // namespace qo::cmd::functioncmd
