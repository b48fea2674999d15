// `qo project build`: builds the project into its configuration package
// and one package per function and architecture, written together into
// "<output-dir>/<project name>.qopkg".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/qo/dependency/dependency.h"
#include "internal/dependency/dependency.h"
#include "internal/morvane/context.h"
#include "internal/project/builder/builder.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"

namespace qo::cmd::project::build {

struct Cmd {
  morvane::RequiresContext requirer;
  ::qo::dependency::GitFlags GitFlags;
  std::string ProjectFile = "morvane.yaml";
  std::string Repository;
  std::string OutputDir = "_output";
  bool NoBuildCache = false;
  std::string BuildCacheDir;
  uint32_t MaxConcurrency = 8;
  std::string CacheDir;
  dependency::LocationFlags locations;

  static void Describe(qo::cli::Schema<Cmd>& s);
  // Reads the project file (dependency::ReadProject: unknown keys are
  // warned of on standard error) and prepares the dependency manager.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer);
  std::string Help() const;

  // The function identifier builds use; tests replace it.
  qo::project::builder::FunctionIdentifierPtr function_identifier;

 private:
  // The command's options as the configuration package's build label
  // records them.
  std::vector<std::pair<std::string, std::string>> LabelOptions() const;

  fs::FsPtr output_fs;
  fs::FsPtr proj_fs;
  std::string proj_dir_;
  std::string project_file_name_;
  uint32_t concurrency = 1;
  // The project as read; the dependency manager refers to it.
  dependency::ProjectFiles files_;
  std::unique_ptr<::qo::dependency::DependencyManager> m;
};

}  // namespace qo::cmd::project::build
