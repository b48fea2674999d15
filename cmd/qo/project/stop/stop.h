// `qo project stop`: tears down the development control plane that
// `qo project run` made for the project in the current folder.
#pragma once

#include <string>

#include "internal/morvane/context.h"
#include "internal/project/project.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::project::stop {

struct Cmd {
  morvane::RequiresContext requirer;
  std::string ProjectFile = "morvane.yaml";
  std::string ControlPlaneGroup;
  std::string ControlPlaneName;
  bool SkipControlPlaneCheck = false;
  bool Force = false;
  bool Local = false;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status AfterApply(qo::cli::Context& pctx);
  Status Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) const;

 private:
  internal_project::WithVersion project_;
};

}  // namespace qo::cmd::project::stop
