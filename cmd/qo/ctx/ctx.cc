/*
 * Carries out the context command: it finds the place the kubeconfig points at now and moves it
 * elsewhere. Run derives that state and picks a writer, then opens the browser when there is no
 * argument, calls RunSwap for `-`, and RunNonInteractive for any other path. The swap edits the
 * kubeconfig itself under its locks, while the other two ways receive the writer chosen in Run.
 * Changes to the kubeconfig come before the report and the profile update, so an error on the way
 * returns before either.
 */
#include "cmd/qo/ctx/ctx.h"

#include "internal/kube/config.h"
#include "internal/qoterm/terminal.h"
#include "lib/kube/kubeconfig/codec.h"

namespace qo::cmd::ctxcmd {

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Arg(&Cmd::Argument, "argument")
      .Optional()
      .Help(".. to move to the parent, '-' for the previous context, '.' for the current context, or any relative "
            "path.");
  s.Flag(&Cmd::Short, "short").Short('s').Env({"QO_SHORT"}).Help("Short output.");
  // The default matters beyond naming: RunNonInteractive compares this value with the current
  // context to decide whether a write can be skipped.
  s.Flag(&Cmd::KubeContext, "context").Env({"QO_CONTEXT"}).Default("morvane").Help("Kubernetes context to operate on.");
  s.Flag(&Cmd::File, "file")
      .Short('f')
      .Help("Kubeconfig to modify when saving a new context. Overrides the --kubeconfig flag. Use '-' to write to "
            "standard output.");
}

std::string Cmd::Help() const {
  return "Selects a Morvane kubeconfig context: an organization's Space, a group of a Space or a control plane.\n"
         "\n"
         "Without an argument an interactive browser opens. A path moves the kubeconfig there: absolute paths start\n"
         "with the profile's organization (or `disconnected/<context>` for a disconnected profile), relative ones\n"
         "with `.` or `..`. `-` swaps back to the previous context.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "qo ctx acme/eu-1/team/ctp1\n"
         "qo ctx ../..\n"
         "qo ctx -\n"
         "qo ctx . -f - > space.yaml\n"
         "```\n";
}

// Stands in for the file writer when the file is `-`: the config goes to the printer as YAML and
// no file is changed.
Status PrintWriter::Write(const qo::ctx::Ctx&, const kubeconfig::Config& config) {
  std::string yaml = QO_TRY(kubeconfig::Write(config));
  printer_->PrintResult(yaml);
  return Ok();
}

Status Cmd::Run(const qo::ctx::Ctx& c, qo::cli::Context& cli, morvane::Context& qo_ctx,
                qoterm::Printer& printer) const {
  // The Context lives for the whole run; states and the writer only borrow it.
  std::shared_ptr<morvane::Context> shared(std::shared_ptr<morvane::Context>(), &qo_ctx);
  kubeconfig::Config current = QO_TRY(qo_ctx.Kubecfg->MergedConfig());
  // Derived before the argument is looked at, so a kubeconfig that cannot be resolved fails every
  // form of the command, `-` included.
  navctx::StatePtr state = QO_TRY(navctx::DeriveState(c, qo_ctx, current, kube_helpers::GetIngressHost));

  navctx::NavContext nav;
  nav.ingress_reader = navctx::NewIngressReader(qo_ctx, requirer.flags.CABundle);
  if (File == "-") {
    nav.context_writer = std::make_shared<PrintWriter>(printer);
  } else {
    nav.context_writer = kubewriter::NewFileWriter(shared, File, KubeContext);
  }
  if (Argument.empty()) return RunInteractive(c, cli, shared, nav, state);
  // Has to be tested before the last case, which would take `-` for a path.
  if (Argument == "-") return RunSwap(c, qo_ctx, printer);
  return RunNonInteractive(c, shared, printer, nav, state, current.current_context);
}

Status Cmd::RunNonInteractive(const qo::ctx::Ctx& c, const std::shared_ptr<morvane::Context>& qo_ctx,
                              qoterm::Printer& printer, const navctx::NavContext& nav,
                              const navctx::StatePtr& state, const std::string& current_context) const {
  // Resolves the argument from the current state without writing anything; a path that cannot be
  // reached returns here with the kubeconfig untouched.
  navctx::Reached reached = QO_TRY(navctx::GetKubeconfigNonInteractive(c, qo_ctx, nav, state, Argument));
  // Only a place the kubeconfig already points at through the context
  // asked for is left as it is: another --context name, or another file,
  // still gets its context.
  const bool already_there = reached.breadcrumbs.String() == state->GetBreadcrumbs().String() &&
                             current_context == KubeContext && File.empty();
  // For example, `qo ctx .` with `morvane` current writes nothing, while the same with `-f
  // out.yaml` does, because File is then not empty.
  if (!already_there) {
    QO_TRY(nav.context_writer->Write(c, reached.kubeconfig));
  }
  // Standard output carries the YAML here, so a status line would spoil it when piped. The profile
  // is not updated either, as no kubeconfig was switched.
  if (File == "-") return Ok();
  if (Short) {
    printer.Println(reached.breadcrumbs.String());
  } else {
    term::Renderer r = qoterm::OutputRenderer();
    printer.Printfln("Kubeconfig context %q: %s", KubeContext,
                     navctx::WithMorvanePrefix(reached.breadcrumbs.StyledString(r), r));
  }
  return navctx::UpdateProfile(*qo_ctx, reached.breadcrumbs);
}

Status Cmd::RunSwap(const qo::ctx::Ctx& c, morvane::Context& qo_ctx, qoterm::Printer& printer) const {
  std::string last = QO_TRY(kubewriter::ReadLastContext());
  auto fsys = fs::NewOsFs();
  kubeconfig::PathOptions access = qo_ctx.Kubecfg->ConfigAccess();
  // Read, changed and written under the kubeconfig's locks, so that a
  // parallel writer's change is not lost.
  navctx::Activated activated;
  // Filled by the callback below and used after it. A failure in there returns through QO_TRY, so
  // the code further down sees both values set.
  navctx::StatePtr state;
  QO_TRY(kubeconfig::ModifyConfigWith(
      *fsys, access,
      [&](kubeconfig::Config& config) -> Status {
        activated = QO_TRY(navctx::ActivateContext(config, last, KubeContext));
        state = QO_TRY(navctx::DeriveState(c, qo_ctx, activated.config, kube_helpers::GetIngressHost));
        // Replaces the config only after both calls have succeeded; an error leaves it as it was
        // read.
        config = activated.config;
        return Ok();
      },
      /*relativize_paths=*/true));
  // Comes after the kubeconfig has been modified: if that fails, the remembered context is
  // unchanged and a repeated `qo ctx -` aims at the same one.
  if (activated.changed) QO_TRY(kubewriter::WriteLastContext(activated.last));
  navctx::Breadcrumbs crumbs = state->GetBreadcrumbs();
  if (Short) {
    printer.Println(crumbs.String());
  } else {
    term::Renderer r = qoterm::OutputRenderer();
    printer.Printfln("Switched kubeconfig context to: %s", navctx::WithMorvanePrefix(crumbs.StyledString(r), r));
  }
  return navctx::UpdateProfile(qo_ctx, crumbs);
}

}  // namespace qo::cmd::ctxcmd
