// The render commands run in qo-render, a program written beside qo with the
// same command tree: rendering needs the RPC runtime (function calls, the
// context function), which qo keeps out of every other start. qo parses and
// validates the command line as usual, then its render command replaces the
// process with qo-render on the same arguments; qo-render installs the real
// hooks before it parses.
//
//   Status RenderCmd::AfterApply(cli::Context& pctx, morvane::Context& c) {
//     return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
//   }
//   // or, for both hooks at once, inside the struct: QO_RENDERCMD_HOOKS();
//   // qo-render's main, before parsing:
//   rendercmd::InstallProgramHooks<RenderCmd>();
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

// Installs `Cmd`'s DoAfterApply and DoRun as its hooks (in the render
// program's main, before parsing).
template <class Cmd>
void InstallProgramHooks() {
  ProgramHooks<Cmd>::after_apply = [](Cmd& cmd, qo::cli::Context& pctx, morvane::Context& c) {
    return cmd.DoAfterApply(pctx, c);
  };
  ProgramHooks<Cmd>::run = [](Cmd& cmd, const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c,
                              logging::Logger& log, qoterm::Printer& printer) {
    return cmd.DoRun(ctx, pctx, c, log, printer);
  };
}

// The file name of the render program.
inline constexpr const char* kRenderProgram = "qo-render";

// Where the render program is: beside the running executable.
std::string RenderProgramPath();

// Replaces this process with the render program on this process's own
// arguments. Returns only on failure: "cannot start the render program %q"
// and the system's reason.
Status ExecRenderProgram();

// A render command's hooks, in qo and in the render program alike: the
// installed work where there is some, else the hand-over.
template <class Cmd>
Status AfterApplyOrHandOver(Cmd& cmd, qo::cli::Context& pctx, morvane::Context& c) {
  if (auto& h = ProgramHooks<Cmd>::after_apply) return h(cmd, pctx, c);
  return ExecRenderProgram();
}

template <class Cmd>
Status RunOrHandOver(Cmd& cmd, const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c,
                     logging::Logger& log, qoterm::Printer& printer) {
  if (auto& h = ProgramHooks<Cmd>::run) return h(cmd, ctx, pctx, c, log, printer);
  return ExecRenderProgram();
}

}  // namespace qo::cmd::rendercmd

// Declares a command's AfterApply and Run hooks as the hand-over above: in qo
// they replace the process with the render program, there they call the
// command's DoAfterApply and DoRun. Used inside the command's struct:
//   struct InstallCmd { ...; QO_RENDERCMD_HOOKS(); Status DoAfterApply(...); ... };
#define QO_RENDERCMD_HOOKS()                                                                                      \
  ::qo::Status AfterApply(::qo::cli::Context& pctx, ::qo::morvane::Context& c) {                                  \
    return ::qo::cmd::rendercmd::AfterApplyOrHandOver(*this, pctx, c);                                            \
  }                                                                                                               \
  ::qo::Status Run(const ::qo::ctx::Ctx& ctx, ::qo::cli::Context& pctx, ::qo::morvane::Context& c,                \
                   ::qo::logging::Logger& log, ::qo::qoterm::Printer& printer) {                                   \
    return ::qo::cmd::rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);                                \
  }                                                                                                               \
  static_assert(true)
