// `qo ctx`: points the user's kubeconfig at a place of the platform (an
// organization's Space, a group, a control plane), by path, by swapping
// back with "-", or through the interactive browser.
#pragma once

#include <string>

#include "internal/ctx/nav.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::ctxcmd {

struct Cmd {
  morvane::RequiresContext requirer;
  std::string Argument;
  bool Short = false;
  std::string KubeContext = "morvane";
  std::string File;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;
  // Derives the current state from the kubeconfig the Context names, then
  // browses (no argument), swaps back ("-") or resolves the path.
  Status Run(const qo::ctx::Ctx& c, qo::cli::Context& cli, morvane::Context& qo_ctx, qoterm::Printer& printer) const;

  // Resolves Argument from `state` and writes the place reached (unless the
  // kubeconfig's current context, `current_context`, is already the
  // --context asked for and points there, or the output is "-"), prints the
  // path and records it in the profile.
  Status RunNonInteractive(const qo::ctx::Ctx& c, const std::shared_ptr<morvane::Context>& qo_ctx,
                           qoterm::Printer& printer, const navctx::NavContext& nav, const navctx::StatePtr& state,
                           const std::string& current_context) const;
  // Makes the last context current again and records the one it replaces.
  Status RunSwap(const qo::ctx::Ctx& c, morvane::Context& qo_ctx, qoterm::Printer& printer) const;
  // The full-screen browser, from `state`.
  Status RunInteractive(const qo::ctx::Ctx& c, qo::cli::Context& cli, const std::shared_ptr<morvane::Context>& qo_ctx,
                        const navctx::NavContext& nav, const navctx::StatePtr& state) const;
};

// A writer that prints the kubeconfig as YAML instead of saving it.
class PrintWriter : public kubewriter::ContextWriter {
 public:
  explicit PrintWriter(qoterm::Printer& printer) : printer_(&printer) {}
  Status Write(const qo::ctx::Ctx& c, const kubeconfig::Config& config) override;

 private:
  qoterm::Printer* printer_;
};

}  // namespace qo::cmd::ctxcmd
