/*
 * Does the cluster work of the atrium commands. For install and uninstall, DoAfterApply builds a
 * chartcmd::Work and keeps it type-erased in `work`, and DoRun hands it to the shared chartcmd
 * steps, so the hook must have succeeded before DoRun. Open keeps no such state: it makes a client
 * from the bound REST configuration, looks up the route's host and prints or opens the address.
 */
#include "cmd/qo/atrium/atrium.h"

#include <fmt/format.h>

#include "cmd/qo/chartcmd/chartcmd.h"
#include "cmd/qo/kvd/bind.h"
#include "internal/install/helm/installer.h"
#include "internal/atrium/atrium.h"

namespace qo::cmd::atrium {

namespace {

constexpr const char* kRoute = "atrium-webui";
const kube::GroupVersionResource kHTTPRoutes{"gateway.networking.k8s.io", "v1", "httproutes"};

}  // namespace

// Tells a missing route, which gets a hint to check the kubeconfig, from other lookup failures,
// which are wrapped. A route without usable host names is an error too, so a caller that gets a
// value can build an address from it.
Result<std::string> WebUIHostname(const ctx::Ctx& ctx, const kube::Client& client) {
  auto route = client.Get(ctx, kHTTPRoutes, ::qo::atrium::kNamespace, kRoute);
  if (!route) {
    if (kube::IsNotFound(route.error())) {
      return Fail(fmt::format("HTTPRoute \"{}\" not found in namespace \"{}\". Verify your kubeconfig is pointing at "
                              "a cluster where Atrium is installed (run `qo alpha atrium install`)",
                              kRoute, ::qo::atrium::kNamespace));
    }
    return Fail(Wrap(route.error(), "failed to get atrium-webui HTTPRoute"));
  }
  // `hosts` stays null when the spec or its host names are missing or null, which later gives the
  // "no hostnames" error; it points into `route`.
  const json::Value* spec = kube::NestedField(*route, {"spec"});
  const json::Value* hosts = nullptr;
  if (spec != nullptr && spec->is_object()) {
    auto it = spec->find("hostnames");
    if (it != spec->end() && !it->is_null()) hosts = &*it;
  }
  if (hosts != nullptr) {
    if (!hosts->is_array()) return Fail("failed to read hostnames from atrium-webui HTTPRoute");
    // Each entry is checked, though only the first is used: a number in second place fails the
    // lookup as well.
    for (const auto& h : *hosts) {
      if (!h.is_string()) return Fail("failed to read hostnames from atrium-webui HTTPRoute");
    }
  }
  if (hosts == nullptr || hosts->empty()) return Fail("atrium-webui HTTPRoute has no hostnames");
  return (*hosts)[0].get<std::string>();
}

// Needs the install context that Cmd::AfterApply bound.
Status InstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(kvd::BoundInstallContext(pctx));
  auto w = std::make_shared<chartcmd::Work>();
  auto opts = chartcmd::BundleOptions(params.bundle);
  opts.push_back(install::helm::Wait());
  opts.push_back(install::helm::CreateNamespace(true));
  opts.push_back(install::helm::AnonymousAuth());
  auto m = install::helm::NewInstaller(ictx->kubeconfig, ::qo::atrium::kChart, ::qo::atrium::kNamespace,
                                       ::qo::atrium::kChartRepoURL, opts);
  if (!m) return Fail(Wrap(m.error(), "failed to create helm manager"));
  w->manager = std::move(*m);
  // Demo mode is on by default. A parameters file with its own "global" replaces that subtree
  // whole, and --set values are applied over the result.
  QO_TRY(w->LoadValues({{"global", {{"demo", {{"enabled", true}}}}}}, params, "unable to parse parameters file"));
  // Stored last, so a failed hook leaves `work` as it was.
  work = w;
  return Ok();
}

Status InstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                         qoterm::Printer& printer) {
  // Apply gives back the version the release has afterwards, so the message stays right when
  // `version` is empty.
  auto installed = QO_TRY(chartcmd::Apply(ctx, chartcmd::WorkOf(work), printer, "Installing Atrium",
                                          chartcmd::Change::kInstall, version));
  printer.PrintSuccess(fmt::format("Atrium {} installed", installed));
  return Ok();
}

Status OpenCmd::DoAfterApply(qo::cli::Context&, morvane::Context&) { return Ok(); }

Status OpenCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context&, logging::Logger&,
                      qoterm::Printer& printer) {
  const kubeconfig::RestConfig* rest = pctx.bindings().Get<kubeconfig::RestConfig>();
  if (rest == nullptr) return Fail("no REST configuration is bound");
  auto client = kube::Client::New(*rest);
  if (!client) return Fail(Wrap(client.error(), "failed to create client"));
  auto host = QO_TRY(WebUIHostname(ctx, *client));
  std::string address = "https://" + host;
  // Printed before the browser is tried, so the user has the address even if opening it fails.
  printer.Printfln("Atrium is available at: %s", address);
  if (!browser) return Ok();
  if (auto st = opener(ctx, address); !st) return Fail(Wrap(st.error(), "failed to open Atrium in browser"));
  return Ok();
}

// Builds the manager only; nothing is removed until DoRun.
Status UninstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(kvd::BoundInstallContext(pctx));
  work = QO_TRY(chartcmd::UninstallWork(ictx->kubeconfig, ::qo::atrium::kChart, ::qo::atrium::kNamespace));
  return Ok();
}

Status UninstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                           qoterm::Printer& printer) {
  return printer.WrapWithSuccessSpinner("Uninstalling Atrium",
                                        [&]() { return chartcmd::Uninstall(ctx, chartcmd::WorkOf(work)); });
}

// Registers the program hooks of the three commands that do work.
void InstallRun() {
  rendercmd::InstallProgramHooks<InstallCmd>();
  rendercmd::InstallProgramHooks<OpenCmd>();
  rendercmd::InstallProgramHooks<UninstallCmd>();
}

}  // namespace qo::cmd::atrium
