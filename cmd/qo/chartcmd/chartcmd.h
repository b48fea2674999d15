// What the work of the chart commands (`qo kvd`, `qo kvd web-ui`, `qo alpha
// atrium`, `qo controlplane connector`) shares in the program beside qo
// (cmd/qo/rendercmd/program.h): the release's install manager and values
// parser that an after-apply hook builds for Run, and the install, upgrade
// and uninstall steps of Run.
//
//   Status InstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
//     auto opts = chartcmd::BundleOptions(params.bundle);
//     opts.push_back(install::helm::Wait());
//     auto w = std::make_shared<chartcmd::Work>();
//     w->manager = QO_TRY(install::helm::NewInstaller(kubeconfig, kChart, kNamespace, repo, opts));
//     QO_TRY(w->LoadValues(defaults, params));
//     work = w;
//     return Ok();
//   }
//   Status InstallCmd::DoRun(const ctx::Ctx& ctx, ..., qoterm::Printer& printer) {
//     auto installed = QO_TRY(chartcmd::Apply(ctx, chartcmd::WorkOf(work), printer, "Installing KVD",
//                                             chartcmd::Change::kInstall, version));
//     printer.PrintSuccess(fmt::format("KVD {} installed", installed));
//     return Ok();
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/install/helm/installer.h"
#include "internal/install/install.h"
#include "internal/qoterm/printer.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::cmd::chartcmd {

// What an after-apply hook builds for Run. A command keeps it in its
// `std::shared_ptr<void> work` member (its header is part of qo, which does
// not link the install manager).
struct Work {
  std::unique_ptr<install::helm::Installer> manager;
  std::unique_ptr<install::ParameterParser> parser;

  // Loads `params.file` over `defaults` (install::LoadParameters; a file
  // that does not decode as YAML of an object fails with `decode_failure`)
  // and makes the parser of `params.set` over the result.
  Status LoadValues(install::Values defaults, const install::CommonParams& params,
                    std::string_view decode_failure = install::kReadParametersFailure);
};

// The work a hook stored, as the type it made (`Work` or a type of the
// command's own that extends it).
template <class W = Work>
W& WorkOf(const std::shared_ptr<void>& work) {
  return *static_cast<W*>(work.get());
}

// The manager's options for --bundle: the local chart archive when given,
// else none.
std::vector<install::helm::InstallerOption> BundleOptions(const std::optional<std::string>& bundle);

// The filter of KVD chart versions: every version with --unstable, else
// "MAJOR.MINOR.PATCH-qo.N" ones only.
install::helm::VersionFilter KVDVersionFilter(bool unstable);

// What Apply does with the release.
enum class Change { kInstall, kUpgrade };

// Runs the manager under `ctx`; under the spinner `title` parses the
// values (failure: "unable to parse install parameters", or "unable to
// parse upgrade parameters" for an upgrade) and installs or upgrades the
// release to `version` (empty: the newest the manager's filter allows).
// Gives the release's version afterwards. The manager's errors are
// returned unchanged.
Result<std::string> Apply(const ctx::Ctx& ctx, Work& w, qoterm::Printer& printer, std::string_view title,
                          Change change, const std::string& version);

// The work of an uninstall: a manager of the release `chart` in `ns` that
// waits for the removal.
Result<std::shared_ptr<void>> UninstallWork(const kubeconfig::RestConfig& kubeconfig, std::string_view chart,
                                            std::string_view ns);

// Runs the manager under `ctx` and uninstalls the release; its error is
// returned unchanged.
Status Uninstall(const ctx::Ctx& ctx, Work& w);

}  // namespace qo::cmd::chartcmd
