// The render commands run in qo-render, a program written beside qo with the
// same command tree: rendering needs the RPC runtime (function calls, the
// context function), which qo keeps out of every other start. qo parses and
// validates the command line as usual, then its render command replaces the
// process with qo-render on the same arguments; qo-render installs the real
// hooks before it parses.
//
//   Status renderCmd::AfterApply(cli::Context& pctx, morvane::Context& c) {
//     if (auto& h = rendercmd::ProgramHooks<renderCmd>::after_apply) return h(*this, pctx, c);
//     return rendercmd::ExecRenderProgram();
//   }
#pragma once

#include <functional>
#include <string>

#include "internal/logging/logging.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::cmd::rendercmd {

// The implementations of a render command's hooks; empty in qo.
template <class Cmd>
struct ProgramHooks {
  static inline std::function<Status(Cmd&, qo::cli::Context&, morvane::Context&)> after_apply;
  static inline std::function<Status(Cmd&, const ctx::Ctx&, qo::cli::Context&, morvane::Context&, logging::Logger&,
                                     qoterm::Printer&)>
      run;
};

// The file name of the render program.
inline constexpr const char* kRenderProgram = "qo-render";

// Where the render program is: beside the running executable.
std::string RenderProgramPath();

// Replaces this process with the render program on this process's own
// arguments. Returns only on failure: "cannot start the render program %q"
// and the system's reason.
Status ExecRenderProgram();

}  // namespace qo::cmd::rendercmd
