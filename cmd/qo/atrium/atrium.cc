#include "cmd/qo/atrium/atrium.h"

#include <fstream>

#include <fmt/format.h>

#include "cmd/qo/kvd/bind.h"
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

void InstallCmd::Describe(qo::cli::Schema<InstallCmd>& s) {
  s.Embed(&InstallCmd::params);
  s.Flag(&InstallCmd::version, "version").Default("1.0.0").Telemetry().Help("Atrium version to install.");
}

Status InstallCmd::Validate() const {
  if (version.empty()) return Ok();
  return install::ValidateVersion(version);
}

Status InstallCmd::AfterApply(const install::Context& ictx) {
  std::vector<install::helm::InstallerOption> opts;
  if (params.bundle) opts.push_back(install::helm::WithChart(*params.bundle));
  opts.push_back(install::helm::Wait());
  opts.push_back(install::helm::CreateNamespace(true));
  opts.push_back(install::helm::AnonymousAuth());
  auto m = install::helm::NewInstaller(ictx.kubeconfig, ::qo::atrium::kChart, ::qo::atrium::kNamespace,
                                       ::qo::atrium::kChartRepoURL, opts);
  if (!m) return Fail(Wrap(m.error(), "failed to create helm manager"));
  manager = std::move(*m);
  auto values = QO_TRY(LoadValues({{"global", {{"demo", {{"enabled", true}}}}}}, params.file));
  parser = std::make_unique<install::Parser>(std::move(values), params.set);
  return Ok();
}

Status InstallCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  manager->ctx = ctx;
  QO_TRY(printer.WrapWithSuccessSpinner("Installing Atrium", [&]() -> Status {
    auto values = parser->Parse();
    if (!values) return Fail(Wrap(values.error(), "unable to parse install parameters"));
    return manager->Install(version, *values, {});
  }));
  auto installed = QO_TRY(manager->GetCurrentVersion());
  printer.PrintSuccess(fmt::format("Atrium {} installed", installed));
  return Ok();
}

void OpenCmd::Describe(qo::cli::Schema<OpenCmd>& s) {
  s.Flag(&OpenCmd::browser, "browser").Default("true").Negatable().Telemetry().Help(
      "Open the web UI in a browser window.");
}

Status OpenCmd::Run(const ctx::Ctx& ctx, const kubeconfig::RestConfig& rest, qoterm::Printer& printer) const {
  auto client = kube::Client::New(rest);
  if (!client) return Fail(Wrap(client.error(), "failed to create client"));
  auto host = QO_TRY(WebUIHostname(ctx, *client));
  std::string address = "https://" + host;
  printer.Printfln("Atrium is available at: %s", address);
  if (!browser) return Ok();
  if (auto st = opener(ctx, address); !st) return Fail(Wrap(st.error(), "failed to open Atrium in browser"));
  return Ok();
}

Status UninstallCmd::AfterApply(const install::Context& ictx) {
  manager = QO_TRY(install::helm::NewInstaller(ictx.kubeconfig, ::qo::atrium::kChart, ::qo::atrium::kNamespace, "",
                                               {install::helm::Wait()}));
  return Ok();
}

Status UninstallCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  manager->ctx = ctx;
  return printer.WrapWithSuccessSpinner("Uninstalling Atrium", [&]() { return manager->Uninstall(); });
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::Install, "install").Help("Install Atrium.");
  s.Cmd(&Cmd::Open, "open").Help("Open the Atrium web UI.");
  s.Cmd(&Cmd::Uninstall, "uninstall").Help("Uninstall Atrium.");
}

Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  return kvd::BindInstallContext(ctx, mctx);
}

}  // namespace qo::cmd::atrium
