// `qo project move`: gives a project a new repository, rewriting its
// project file and the pipeline steps that call the project's own
// functions.
#pragma once

#include <string>

#include "internal/morvane/context.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"

namespace qo::cmd::project::move {

struct Cmd {
  morvane::RequiresContext requirer;
  std::string NewRepository;
  std::string ProjectFile = "morvane.yaml";

  static void Describe(qo::cli::Schema<Cmd>& s);
  // An empty --project-file is refused (it would name the folder).
  Status Validate() const;
  // Completes the new repository with the Morvane registry when it names
  // none, and roots the project's file system at the project file's folder.
  Status AfterApply(morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx) const;
  std::string Help() const;

 private:
  std::string new_repo;
  fs::FsPtr proj_fs;
};

}  // namespace qo::cmd::project::move
