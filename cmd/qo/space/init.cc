/*
 * Runs the install of a Space as a chain of steps and holds the pieces upgrade shares with it. In
 * AfterApply, SpaceChart::Connect makes the client, built-in chart values are merged with the
 * user's --set pairs, MakeManagers turns them into helm_params, and MakePrereqs derives features
 * and prerequisites from those. Each step uses what an earlier one stored, so their order is
 * fixed. Run then works on that state: it settles the account, installs prerequisites, creates the
 * pull secret, deploys the chart, waits for the host cluster on versions below 1.7.0 and saves the
 * profile last.
 */
#include "cmd/qo/space/init.h"

#include <fmt/format.h>

#include "cmd/qo/space/versions.h"
#include "internal/install/helm/installer.h"
#include "internal/kube/watch.h"
#include "internal/qoterm/forms.h"
#include "internal/resources/resources.h"
#include "internal/version/build.h"
#include "lib/kube/kubeconfig/loader.h"
#include "lib/semver/semver.h"

namespace qo::cmd::space {
namespace {

const kube::GroupVersionResource kHostClusters{"internal.spaces.morvane.io", "v1alpha1", "xhostclusters"};

}  // namespace

Status InstallPrereqs(const prerequisites::InstallStatus& status, qoterm::Printer& printer) {
  // The pointers belong to the Manager that made the status, so it must outlive this call. They
  // are installed in the order of its list, which puts Crossplane ahead of the providers that need
  // it.
  size_t n = status.NotInstalled.size();
  for (size_t i = 0; i < n; ++i) {
    prerequisites::Prerequisite* p = status.NotInstalled[i];
    std::string title = fmt::format("[{}/{}]: Installing {}", i + 1, n, p->GetName());
    QO_TRY(printer.WrapWithSuccessSpinner(title, [p] { return p->Install(); }));
  }
  return Ok();
}

Result<bool> EnsurePrereqs(const prerequisites::Manager& prereqs, bool yes, std::string_view check_failed,
                           std::string_view what, qoterm::Printer& printer) {
  auto status = prereqs.Check();
  if (!status) {
    // A text ending in a colon is printed with the error's message, as for init's "error checking
    // prerequisites status:"; other texts are printed alone. The error is returned either way.
    if (check_failed.ends_with(':')) {
      printer.PrintError(check_failed, status.error().Message());
    } else {
      printer.PrintError(check_failed);
    }
    return Fail(status.error());
  }
  if (!status->NotInstalled.empty()) {
    printer.PrintWarning("One or more required prerequisites are not installed:");
    printer.Println();
    for (auto* p : status->NotInstalled) printer.Println("❌ " + p->GetName());
    if (!yes) {
      bool install = QO_TRY(qoterm::Confirm("Would you like to install them now?", false));
      if (!install) {
        printer.PrintError("prerequisites must be met in order to proceed with " + std::string(what));
        // Declining is a result and not an error, so the caller can stop with Ok, as InitCmd::Run
        // does.
        return false;
      }
    }
    QO_TRY(InstallPrereqs(*status, printer));
  }
  printer.PrintInfo("Required prerequisites met!");
  return true;
}

Status ApplyPullSecret(const ctx::Ctx& ctx, const registry::pullsecret::Manager& pull_secret, int steps,
                       qoterm::Printer& printer) {
  // `steps` only shapes the title: init passes 3, giving "[1/3]", which must agree with the
  // "[2/3]" and "[3/3]" spelled out in its Run.
  return printer.WrapWithSuccessSpinner(
      fmt::format("[1/{}]: Creating pull secret {}", steps, registry::pullsecret::kSecretName), [&]() -> Status {
        auto st = pull_secret.CreateOrUpdate(ctx);
        if (!st) return Fail(Wrap(st.error(), "failed to create image pull secret"));
        return Ok();
      });
}

void OutputNextSteps(qoterm::Printer& printer) {
  printer.Println();
  printer.PrintInfo("Next Steps 👇");
  printer.Println();
  printer.Println(std::string("👉 Check out Morvane Spaces docs @ ") + std::string(kDocsOverview));
}

void ApplyRegistryValue(const registry::Flags& flags, install::Values& values) {
  // Writes into the values after parsing, so a non-default repository replaces a "registry" given
  // with --set or --file.
  if (!flags.IsDefaultRepository()) values["registry"] = flags.Repository;
}

void SpaceChart::Describe(qo::cli::Schema<SpaceChart>& s) {
  s.Flag(&SpaceChart::Set, "set").Help(std::string(install::CommonParams::kSetHelp));
  s.Flag(&SpaceChart::File, "file").Short('f').Type("existingfile").Help(std::string(install::CommonParams::kFileHelp));
  s.Flag(&SpaceChart::Bundle, "bundle").Type("existingfile").Help(std::string(install::CommonParams::kBundleHelp));
  s.Embed(&SpaceChart::Registry);
}

Result<kubeconfig::RestConfig> SpaceChart::Connect(morvane::Context& c) {
  // Connect must come before MakeManagers, which dereferences k_client and reads the credentials
  // completed here.
  QO_TRY(Registry.AfterApply());
  kubeconfig::RestConfig rest = QO_TRY(c.GetKubeconfig());
  k_client = QO_TRY(kube::Client::New(rest));
  return rest;
}

Status SpaceChart::MakeManagers(const kubeconfig::RestConfig& rest,
                                std::vector<install::helm::InstallerOption> options) {
  pull_secret.emplace(registry::pullsecret::NewManagerFromFlags(*k_client, registry::pullsecret::kSecretName,
                                                                registry::pullsecret::kNamespace, Registry));

  std::vector<install::helm::InstallerOption> opts = {
      install::helm::WithBasicAuth(Registry.Username, Registry.Password)};
  if (!Bundle.empty()) opts.push_back(install::helm::WithChart(Bundle));
  // The caller's options follow the credentials and --bundle; Wait is added for every caller.
  for (auto& o : options) opts.push_back(std::move(o));
  opts.push_back(install::helm::Wait());
  helm_mgr = QO_TRY(install::helm::NewManager(rest, kSpacesChart, kSpacesNamespace, Registry.flags.Repository, opts));

  // An unset --file is passed on as no file, not as an empty path.
  std::optional<std::string> file;
  if (!File.empty()) file = File;
  install::Values values = QO_TRY(install::LoadParameters(install::Values::object(), file));
  install::Parser parser(std::move(values), Set);
  helm_params = QO_TRY_WRAP(parser.Parse(), "unable to parse install parameters");
  return Ok();
}

Status SpaceChart::MakePrereqs(const kubeconfig::RestConfig& rest, const std::optional<defaults::CloudConfig>& cloud,
                               const std::string& version, qoterm::Printer& printer) {
  // Starts from an empty set so that a repeated call keeps nothing from the one before. Needs the
  // helm_params that MakeManagers fills.
  features.clear();
  features::EnableFeatures(features, helm_params);
  prereqs = QO_TRY(prerequisites::New(rest, cloud, features, version, printer));
  return Ok();
}

void InitCmd::Describe(qo::cli::Schema<InitCmd>& s) {
  s.Embed(&InitCmd::requirer);
  s.Embed(&InitCmd::spaces);
  s.Arg(&InitCmd::Version, "version").Help("Morvane Spaces version to install.");
  s.Flag(&InitCmd::Yes, "yes").Default("false").Help("Answer yes to all questions");
  s.Flag(&InitCmd::PublicIngress, "public-ingress").Default("false").Help("For AKS,EKS,GKE expose ingress publically");
}

Status InitCmd::BeforeApply() {
  spaces.Set.clear();
  return Ok();
}

Status InitCmd::AfterApply(morvane::Context& c, qoterm::Printer& printer) {
  kubeconfig::RestConfig rest = QO_TRY(spaces.Connect(c));

  std::map<std::string, std::string>& set = spaces.Set;
  std::string cluster_type;
  // A clusterType pair from --set is handed to defaults::GetConfig; without one it gets an empty
  // string.
  if (auto it = set.find("clusterType"); it != set.end()) cluster_type = it->second;
  defaults::CloudConfig cloud = QO_TRY(defaults::GetConfig(spaces.k_client, cluster_type, printer));
  // Must be set before MakePrereqs, where it decides the service type of the ingress controller.
  cloud.PublicIngress = PublicIngress;
  if (PublicIngress) printer.PrintWarning("Public ingress will be exposed");

  // These defaults travel as --set pairs, so they win over the same keys in --file.
  std::map<std::string, std::string> built_in = {{"authentication.hubIdentities", "true"},
                                                 {"authorization.hubRBAC", "true"}};
  if (SupportsNativeRouterPortConfig(Version)) {
    if (cloud.PublicIngress) {
      built_in["router.proxy.service.type"] = "LoadBalancer";
      if (cloud.ClusterType == "eks") {
        // The escaped dots keep the annotation name in one piece, as in Helm's --set syntax; a
        // bare dot would start a nested key.
        built_in["router.proxy.service.annotations.service\\.beta\\.kubernetes\\.io/aws-load-balancer-type"] =
            "external";
        built_in["router.proxy.service.annotations.service\\.beta\\.kubernetes\\.io/aws-load-balancer-scheme"] =
            "internet-facing";
        built_in["router.proxy.service.annotations.service\\.beta\\.kubernetes\\.io/aws-load-balancer-nlb-target-type"] =
            "ip";
      } else if (cloud.ClusterType == "gke") {
        built_in["router.proxy.service.annotations.cloud\\.google\\.com/l4-rbs"] = "enabled";
      }
    } else if (cloud.ClusterType == "kind") {
      // A kind cluster has no cloud load balancer, so the router asks for port 443 on the node
      // itself.
      built_in["router.proxy.hostPort"] = "443";
    }
  }
  // Copied last so that the user's pair wins: --set authorization.hubRBAC=false replaces the
  // "true" above.
  for (const auto& [k, v] : set) built_in[k] = v;
  set = std::move(built_in);

  QO_TRY(spaces.MakeManagers(rest, {}));
  return spaces.MakePrereqs(rest, cloud, Version, printer);
}

Status InitCmd::Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) {
  ApplyRegistryValue(spaces.Registry.flags, spaces.helm_params);
  // An account from --set or --file comes first, then the context's organization, then
  // "disconnected".
  if (!spaces.helm_params.contains("account")) {
    spaces.helm_params["account"] = c.Organization.empty() ? std::string("disconnected") : c.Organization;
  }
  // The type test must come first, because get<std::string>() throws on a value that is not a
  // string. An account the user set to "disconnected" gets the same warning as the default.
  if (spaces.helm_params["account"].is_string() && spaces.helm_params["account"].get<std::string>() == "disconnected") {
    printer.PrintWarning(
        "No Morvane organization name was provided. Spaces initialized without an organization cannot be attached "
        "to the Morvane console! This cannot be changed later.");
    if (!Yes) {
      bool yes = QO_TRY(
          qoterm::Confirm("Would you like to proceed with the default Morvane organization \"disconnected\"?", false));
      if (!yes) {
        printer.PrintError(
            "Not proceeding without an Morvane organization; pass the --organization flag or create a profile (`qo "
            "login` or `qo profile create`).");
        return Ok();
      }
    }
  }

  if (!QO_TRY(EnsurePrereqs(*spaces.prereqs, Yes, "error checking prerequisites status:", "installation", printer))) {
    return Ok();
  }
  printer.PrintInfo("Proceeding with Morvane Spaces installation...");
  // The secret is made before the chart because the chart's install waits for its components,
  // whose images are pulled with it.
  QO_TRY(ApplyPullSecret(ctx, *spaces.pull_secret, 3, printer));
  QO_TRY(printer.WrapWithSuccessSpinner("[2/3]: Initializing Space components", [&] { return DeploySpace(); }));
  QO_TRY(printer.WrapWithSuccessSpinner("[3/3]: Starting Space Components", [&] { return WaitForHostCluster(ctx); }));

  // Left to the end so that a failed install does not change the saved profiles.
  std::string name = QO_TRY(EnsureProfile(c));
  printer.PrintSuccess(
      fmt::format("Your Morvane Space is Ready! Using new Morvane profile \"{}\" for your new Space.", name));
  OutputNextSteps(printer);
  return Ok();
}

Status InitCmd::DeploySpace() {
  // The check below captures its own copy of this string, so it does not depend on this function's
  // locals.
  std::string program(version::Version());
  return spaces.helm_mgr->Install(
      TrimV(Version), spaces.helm_params,
      {InitVersionBounds, [program](const chart::Chart& ch) { return QoVersionBounds(ch, program); }});
}

Status InitCmd::WaitForHostCluster(const ctx::Ctx& ctx) {
  // Brings both spellings to one form: "1.6.0" and "v1.6.0" both become "v1.6.0".
  std::string text = Version;
  if (text.empty() || text[0] != 'v') text = "v" + text;
  auto v = semver::Version::Parse(text);
  // The "-0" is the lowest prerelease, so v1.7.0-rc.1 is not below the bound and skips the wait,
  // while v1.6.0 waits.
  auto old = semver::Constraints::Parse("< v1.7.0-0");
  // A version that cannot be parsed also skips the wait instead of failing an install that has
  // already gone through.
  if (!v || !old || !old->Check(*v)) return Ok();
  auto watch = QO_TRY(kube_helpers::DynamicWatch(ctx, *spaces.k_client, kHostClusters, "", 600,
                                                 [](const kube::Object& obj) -> Result<bool> {
                                                   resources::HostCluster host{obj};
                                                   return host.GetCondition("Ready").status == "True";
                                                 }));
  return watch.Wait();
}

Result<std::string> InitCmd::EnsureProfile(morvane::Context& c) {
  // A disconnected profile that already has a kubeconfig is reused: its name is returned and
  // nothing is written.
  if (c.Profile.Type == profile::kTypeDisconnected && c.Profile.SpaceKubeconfig) return c.ProfileName;
  kubeconfig::Config raw = QO_TRY_WRAP(c.Kubecfg->RawConfig(), "failed to get kubeconfig");
  // The Space is the cluster this run installed into: --kubecontext chose it.
  if (!c.Kubecfg->ContextOverride().empty()) raw.current_context = c.Kubecfg->ContextOverride();
  // Keeps only the entries the current context refers to, so the override above has to be applied
  // first.
  QO_TRY_WRAP(kubeconfig::MinifyConfig(raw), "failed to create kubeconfig for Morvane profile");
  // Drops the record of which local file each entry came from, since the config now lives in the
  // profile.
  for (auto& [n, e] : raw.clusters) e.location_of_origin.clear();
  for (auto& [n, e] : raw.auth_infos) e.location_of_origin.clear();
  for (auto& [n, e] : raw.contexts) e.location_of_origin.clear();

  profile::Profile p;
  // Identity and session are carried over from the profile in use; type and kubeconfig are what
  // make the new one a Space profile.
  p.ID = c.Profile.ID;
  p.TokenType = c.Profile.TokenType;
  p.Session = c.Profile.Session;
  p.Type = std::string(profile::kTypeDisconnected);
  p.Organization = c.Organization;
  p.Domain = std::string(c.Domain.buffer());
  // Copied before the move on the next line, which would leave raw.current_context unspecified.
  // The profile is thus named after the context.
  std::string name = raw.current_context;
  p.SpaceKubeconfig = std::move(raw);

  // Taken before the configuration is read again, so that the change is made to the stored state
  // and not to the older copy in c.Cfg. The lock object lives until the function returns.
  auto lock = QO_TRY_WRAP(c.CfgSrc->Lock(), "failed to save configuration");
  config::Config cfg = QO_TRY_WRAP(c.CfgSrc->GetConfig(), "failed to save configuration");
  QO_TRY_WRAP(cfg.AddOrUpdateMorvaneProfile(name, p), "failed to create profile for new space");
  QO_TRY_WRAP(cfg.SetDefaultMorvaneProfile(name), "failed to select default profile");
  QO_TRY_WRAP(c.CfgSrc->UpdateConfig(cfg), "failed to save configuration");
  // The copy in memory is replaced only once the write has succeeded.
  c.Cfg = std::move(cfg);
  return name;
}

}  // namespace qo::cmd::space
