/*
 * Holds the steps that the chart commands share. A hook fills a Work with a manager and, for
 * installs and upgrades, a parser from LoadValues; Apply or Uninstall then sets the manager's
 * context and runs it. Apply uses both members without a null check, so both must be set before it
 * is called.
 */
#include "cmd/qo/chartcmd/chartcmd.h"

#include "internal/kvd/versions.h"

namespace qo::cmd::chartcmd {

// Only loads the file here; the --set values are handed to the parser and parsed later, in Apply.
Status Work::LoadValues(install::Values defaults, const install::CommonParams& params,
                        std::string_view decode_failure) {
  auto values = QO_TRY(install::LoadParameters(std::move(defaults), params.file, decode_failure));
  parser = std::make_unique<install::Parser>(std::move(values), params.set);
  return Ok();
}

// Returns a list that the caller extends with its own options.
std::vector<install::helm::InstallerOption> BundleOptions(const std::optional<std::string>& bundle) {
  std::vector<install::helm::InstallerOption> opts;
  if (bundle) opts.push_back(install::helm::WithChart(*bundle));
  return opts;
}

install::helm::VersionFilter KVDVersionFilter(bool unstable) {
  return unstable ? install::helm::VersionFilter(::qo::kvd::UnstableVersionFilter)
                  : install::helm::VersionFilter(::qo::kvd::StableVersionFilter);
}

Result<std::string> Apply(const ctx::Ctx& ctx, Work& w, qoterm::Printer& printer, std::string_view title,
                          Change change, const std::string& version) {
  // Set before any call on the manager, so its work runs under this command's context.
  w.manager->ctx = ctx;
  // Parsing happens inside the spinner, so a bad --set value is shown as a failure of the titled
  // step and the release is left untouched.
  QO_TRY(printer.WrapWithSuccessSpinner(std::string(title), [&]() -> Status {
    auto values = w.parser->Parse();
    if (change == Change::kUpgrade) {
      if (!values) return Fail(Wrap(values.error(), "unable to parse upgrade parameters"));
      return w.manager->Upgrade(version, *values, {});
    }
    if (!values) return Fail(Wrap(values.error(), "unable to parse install parameters"));
    return w.manager->Install(version, *values, {});
  }));
  return w.manager->GetCurrentVersion();
}

// Leaves `parser` null, as Uninstall does not use it; such a Work must not be given to Apply.
Result<std::shared_ptr<void>> UninstallWork(const kubeconfig::RestConfig& kubeconfig, std::string_view chart,
                                            std::string_view ns) {
  auto w = std::make_shared<Work>();
  w->manager = QO_TRY(install::helm::NewInstaller(kubeconfig, chart, ns, "", {install::helm::Wait()}));
  return std::shared_ptr<void>(std::move(w));
}

Status Uninstall(const ctx::Ctx& ctx, Work& w) {
  w.manager->ctx = ctx;
  return w.manager->Uninstall();
}

}  // namespace qo::cmd::chartcmd
