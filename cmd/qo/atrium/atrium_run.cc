#include "cmd/qo/atrium/atrium.h"

#include <fstream>

#include <fmt/format.h>

#include "cmd/qo/kvd/bind.h"
#include "internal/install/helm/installer.h"
#include "internal/atrium/atrium.h"
#include "lib/chart/chart.h"
#include "lib/yaml/reader.h"

namespace qo::cmd::atrium {

namespace {

constexpr const char* kRoute = "atrium-webui";
const kube::GroupVersionResource kHTTPRoutes{"gateway.networking.k8s.io", "v1", "httproutes"};

// The defaults with the parameters file over them, each top-level key of
// the file replacing its default whole.
Result<install::Values> LoadValues(install::Values defaults, const std::optional<std::string>& path) {
  if (!path) return defaults;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Fail(Wrap(New("open " + *path + ": no such file or directory"), "unable to read parameters file"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return Fail(Wrap(New("read " + *path + ": input/output error"), "unable to read parameters file"));
  auto parsed = yaml::YAMLToJSON(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "unable to parse parameters file"));
  if (parsed->is_null()) return defaults;
  if (!parsed->is_object()) {
    return Fail(Wrap(New("error unmarshaling JSON: json: the parameters are not an object"),
                     "unable to parse parameters file"));
  }
  // Numbers arrive as floats, as a YAML-to-JSON decode gives them.
  chart::FloatNumbers(*parsed);
  for (auto& [k, v] : parsed->items()) defaults[k] = v;
  return defaults;
}

// What the after-apply hook builds for Run.
struct Work {
  std::unique_ptr<install::helm::Installer> manager;
  std::unique_ptr<install::ParameterParser> parser;
};

Work& WorkOf(const std::shared_ptr<void>& work) { return *static_cast<Work*>(work.get()); }

}  // namespace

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
  const json::Value* spec = kube::NestedField(*route, {"spec"});
  const json::Value* hosts = nullptr;
  if (spec != nullptr && spec->is_object()) {
    auto it = spec->find("hostnames");
    if (it != spec->end() && !it->is_null()) hosts = &*it;
  }
  if (hosts != nullptr) {
    if (!hosts->is_array()) return Fail("failed to read hostnames from atrium-webui HTTPRoute");
    for (const auto& h : *hosts) {
      if (!h.is_string()) return Fail("failed to read hostnames from atrium-webui HTTPRoute");
    }
  }
  if (hosts == nullptr || hosts->empty()) return Fail("atrium-webui HTTPRoute has no hostnames");
  return (*hosts)[0].get<std::string>();
}

Status InstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(kvd::BoundInstallContext(pctx));
  auto w = std::make_shared<Work>();
  std::vector<install::helm::InstallerOption> opts;
  if (params.bundle) opts.push_back(install::helm::WithChart(*params.bundle));
  opts.push_back(install::helm::Wait());
  opts.push_back(install::helm::CreateNamespace(true));
  opts.push_back(install::helm::AnonymousAuth());
  auto m = install::helm::NewInstaller(ictx->kubeconfig, ::qo::atrium::kChart, ::qo::atrium::kNamespace,
                                       ::qo::atrium::kChartRepoURL, opts);
  if (!m) return Fail(Wrap(m.error(), "failed to create helm manager"));
  w->manager = std::move(*m);
  auto values = QO_TRY(LoadValues({{"global", {{"demo", {{"enabled", true}}}}}}, params.file));
  w->parser = std::make_unique<install::Parser>(std::move(values), params.set);
  work = w;
  return Ok();
}

Status InstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                         qoterm::Printer& printer) {
  Work& w = WorkOf(work);
  w.manager->ctx = ctx;
  QO_TRY(printer.WrapWithSuccessSpinner("Installing Atrium", [&]() -> Status {
    auto values = w.parser->Parse();
    if (!values) return Fail(Wrap(values.error(), "unable to parse install parameters"));
    return w.manager->Install(version, *values, {});
  }));
  auto installed = QO_TRY(w.manager->GetCurrentVersion());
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
  printer.Printfln("Atrium is available at: %s", address);
  if (!browser) return Ok();
  if (auto st = opener(ctx, address); !st) return Fail(Wrap(st.error(), "failed to open Atrium in browser"));
  return Ok();
}

Status UninstallCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context&) {
  const install::Context* ictx = QO_TRY(kvd::BoundInstallContext(pctx));
  auto w = std::make_shared<Work>();
  w->manager = QO_TRY(install::helm::NewInstaller(ictx->kubeconfig, ::qo::atrium::kChart, ::qo::atrium::kNamespace,
                                                  "", {install::helm::Wait()}));
  work = w;
  return Ok();
}

Status UninstallCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                           qoterm::Printer& printer) {
  Work& w = WorkOf(work);
  w.manager->ctx = ctx;
  return printer.WrapWithSuccessSpinner("Uninstalling Atrium", [&]() { return w.manager->Uninstall(); });
}

void InstallRun() {
  rendercmd::InstallProgramHooks<InstallCmd>();
  rendercmd::InstallProgramHooks<OpenCmd>();
  rendercmd::InstallProgramHooks<UninstallCmd>();
}

}  // namespace qo::cmd::atrium
