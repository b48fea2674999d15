// `qo composition generate RESOURCE`: a pipeline-mode Composition for the
// composite type that an XRD, an XR or a claim of the project describes,
// with one step per function the project depends on (each with a starting
// input) and function-auto-ready last; with --input rgd the first step runs
// function-kro on a ResourceGraphDefinition's resources.
#pragma once

#include <map>
#include <memory>
#include <string>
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

namespace qo::cmd::composition {

struct GenerateCmd {
  ::qo::dependency::GitFlags GitFlags;
  std::string Resource;
  std::string Name;
  std::string Plural;
  std::string Input;
  std::string InputFile;
  std::string Path;
  std::string ProjectFile = "morvane.yaml";
  std::string Output = "file";
  std::string CacheDir = "~/.qo/cache/";

  static void Describe(qo::cli::Schema<GenerateCmd>& s);
  // Reads the project and makes its dependency manager; nothing is written.
  Status AfterApply(morvane::Context& c);
  // Adds the functions every composition needs to the project, then writes
  // or prints the composition.
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

 private:
  struct resourceFacts {
    std::string group, version, kind, plural;
    std::map<std::string, std::string> labels;
  };
  Result<resourceFacts> processResource() const;
  Result<json::Value> createPipelineFromProject(const ctx::Ctx& ctx);
  Status ensureFunction(const ctx::Ctx& ctx, std::vector<pkgmeta::Dependency>& fns, const std::string& package,
                        std::string_view label);
  Result<json::Value> createPipelineStep(const ctx::Ctx& ctx, const pkgmeta::Dependency& dep);
  Result<json::Value> createKroPipelineStep() const;

  std::unique_ptr<dependency::ProjectFiles> files;
  fs::FsPtr apisFS;
  std::string apisDir;
  std::string registry;
  std::unique_ptr<::qo::dependency::DependencyManager> depManager;
};

// The input a function's input definition (a CRD) starts with: the fixed
// documents of KCLInput, GoTemplate and Resources, else an example of the
// required fields.
Result<json::Value> setRawExtension(const json::Value& crd);

// The English plural of a kind: XNetwork -> XNetworks, Policy -> Policies,
// Address -> Addresses.
std::string Pluralize(std::string_view kind);

}  // namespace qo::cmd::composition
