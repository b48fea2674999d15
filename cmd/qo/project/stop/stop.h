// `qo project stop`: tears down the development control plane that
// `qo project run` made for the project in the current folder.
#pragma once

#include <string>

#include "internal/logging/logging.h"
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
  // In qo these hand the command over to qo-render, where the work below runs.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
             qoterm::Printer& printer);

  Status DoAfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
               qoterm::Printer& printer);

 private:
  internal_project::WithVersion project_;
};

// Gives qo-render the real hooks of `qo project stop`.
void InstallStop();

}  // namespace qo::cmd::project::stop
