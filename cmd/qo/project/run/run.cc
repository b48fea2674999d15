#include "cmd/qo/project/run/run.h"

#include <fmt/format.h>

#include "cmd/qo/project/flags.h"
#include "internal/ctp/spaces.h"
#include "internal/devrun/devrun.h"
#include "internal/install/install.h"
#include "internal/kube/install.h"
#include "internal/kube/retry.h"
#include "internal/qoterm/forms.h"
#include "lib/ctx/task_group.h"
#include "lib/gofmt/sprintf.h"
#include "lib/yaml/reader.h"

namespace qo::cmd::project::run {

namespace builder = qo::project::builder;
namespace pusher = qo::project::push;
namespace v2alpha1 = qo::project::v2alpha1;

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Embed(&Cmd::GitFlags);
  ProjectFileFlag(s, &Cmd::ProjectFile);
  s.Flag(&Cmd::Repository, "repository")
      .Help("Repository for the built package. Overrides the repository specified in the project file.");
  s.Flag(&Cmd::NoBuildCache, "no-build-cache").Default("false").Help("Don't cache image layers while building.");
  s.Flag(&Cmd::BuildCacheDir, "build-cache-dir")
      .Type("path")
      .Default("~/.qo/build-cache")
      .Help("Path to the build cache directory.");
  MaxConcurrencyFlag(s, &Cmd::MaxConcurrency);
  s.Flag(&Cmd::Tag, "tag").Short('t').Help(
      "Tag for the built package. If not provided, a semver tag will be generated.");
  s.Flag(&Cmd::ControlPlaneGroup, "control-plane-group")
      .Help("The control plane group that the control plane to use is contained in. This defaults to the group "
            "specified in the current context.");
  s.Flag(&Cmd::ControlPlaneName, "control-plane-name")
      .Help("Name of the control plane to use. It will be created if not found. Defaults to the project name.");
  s.Flag(&Cmd::ControlPlaneVersion, "control-plane-version")
      .Help("Version of Crossplane (or KVD) for the development control plane. Defaults to the latest compatible "
            "one.");
  s.Flag(&Cmd::ControlPlaneLabels, "control-plane-label")
      .Placeholder("KEY=VALUE")
      .Help("Label of a control plane created in a Space (key=value, repeatable); overrides the project file.");
  s.Flag(&Cmd::ControlPlaneAnnotations, "control-plane-annotation")
      .Placeholder("KEY=VALUE")
      .Help("Annotation of a control plane created in a Space (key=value, repeatable); overrides the project "
            "file.");
  s.Flag(&Cmd::SkipControlPlaneCheck, "skip-control-plane-check")
      .Default("false")
      .Help("Allow running on a non-development control plane, or one of another Crossplane version.");
  s.Flag(&Cmd::Local, "local")
      .Default("false")
      .Help("Use a local development control plane, even if Spaces is available.");
  s.Flag(&Cmd::LocalRegistryPath, "local-registry-path")
      .Type("path")
      .Help("Folder of the local registry's images. A system-dependent folder when not given.");
  s.Flag(&Cmd::NoUpdateKubeconfig, "no-update-kubeconfig")
      .Default("false")
      .Help("Do not update kubeconfig to use the development control plane as its current context.");
  s.Flag(&Cmd::UseCurrentContext, "use-current-context")
      .Default("false")
      .Help("Run the project with the current kubeconfig context rather than creating a new dev control plane.");
  s.Flag(&Cmd::CacheDir, "cache-dir")
      .Type("path")
      .EnvUnprefixed({"CACHE_DIR"})
      .Default("~/.qo/cache/")
      .Help("Directory used for caching dependencies.");
  s.Flag(&Cmd::Public, "public").Default("false").Help("Create new repositories with public visibility.");
  s.Flag(&Cmd::Timeout, "timeout")
      .Default("5m")
      .Help("Maximum time to wait for the project to become ready in the control plane. Set to zero to wait "
            "forever.");
  s.Flag(&Cmd::Ingress, "ingress")
      .Default("false")
      .Help("Install an ingress controller and an ingress for the web UI in a local control plane.");
  s.Flag(&Cmd::IngressPort, "ingress-port")
      .Placeholder("HOST:CONTAINER")
      .Help("Port mapping of the ingress (for example 8080:80). A free port is chosen when not given.");
  s.Flag(&Cmd::ClusterAdmin, "cluster-admin")
      .Default("true")
      .Negatable()
      .Help("Grant Crossplane cluster-admin rights in a local control plane.");
  s.Flag(&Cmd::DefaultMRAP, "default-mrap")
      .Default("true")
      .Negatable()
      .Help("Keep the chart's default ManagedResourceActivationPolicy in a local control plane.");
  s.Flag(&Cmd::InitResources, "init-resources")
      .Type("path")
      .Help("Resources (files or folders of YAML files) to apply before installing the project. Repeatable.");
  s.Flag(&Cmd::ExtraResources, "extra-resources")
      .Type("path")
      .Help("Resources (files or folders of YAML files) to apply after the project is ready. Repeatable.");
  s.Flag(&Cmd::SetHelmValues, "set-helm-values")
      .Placeholder("KEY=VALUE")
      .Help("Crossplane chart values of a local control plane (key=value, repeatable).");
  s.Flag(&Cmd::HelmValues, "helm-values")
      .Type("existingfile")
      .Help("YAML file of Crossplane chart values of a local control plane.");
  s.Embed(&Cmd::locations);
  s.Embed(&Cmd::charts);
}

Result<std::optional<json::Value>> GetHelmValues(const std::string& file, const std::map<std::string, std::string>& set) {
  if (file.empty() && set.empty()) return std::optional<json::Value>();
  install::Values base = install::Values::object();
  if (!file.empty()) {
    auto osfs = fs::NewOsFs();
    auto text = fs::ReadFile(*osfs, file);
    if (!text) return Fail(Wrap(text.error(), "unable to read helm values file"));
    auto parsed = yaml::YAMLToJSON(*text);
    if (!parsed) return Fail(Wrap(parsed.error(), "unable to parse helm values file"));
    if (parsed->is_object()) {
      base = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return Fail(Wrap(New("the file holds no map of values"), "unable to parse helm values file"));
    }
  }
  install::Parser parser(std::move(base), set);
  auto values = parser.Parse();
  if (!values) return Fail(Wrap(values.error(), "unable to parse helm value overrides"));
  return std::optional<json::Value>(std::move(*values));
}

std::optional<json::Value> ApplyDefaultMRAPOverride(std::optional<json::Value> values, bool default_mrap) {
  if (default_mrap) return values;
  json::Value out = values ? std::move(*values) : json::Value::object();
  if (!out.contains("provider") || !out["provider"].is_object()) out["provider"] = json::Value::object();
  out["provider"]["defaultActivations"] = nullptr;
  return out;
}

std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> MergeControlPlaneObjectMeta(
    const v2alpha1::Project& project, const std::map<std::string, std::string>& labels,
    const std::map<std::string, std::string>& annotations) {
  std::map<std::string, std::string> l, a;
  const auto& spec = project.spec;
  if (spec && spec->dev_control_plane && spec->dev_control_plane->spaces &&
      spec->dev_control_plane->spaces->metadata) {
    l = spec->dev_control_plane->spaces->metadata->labels;
    a = spec->dev_control_plane->spaces->metadata->annotations;
  }
  for (const auto& [k, v] : labels) l[k] = v;
  for (const auto& [k, v] : annotations) a[k] = v;
  return {std::move(l), std::move(a)};
}

Result<std::optional<json::Value>> ProjectSpecOverrides(const v2alpha1::Project& project, const std::string& version) {
  const auto& spec = project.spec;
  if (!spec || !spec->dev_control_plane || !spec->dev_control_plane->spaces ||
      !spec->dev_control_plane->spaces->spec) {
    return std::optional<json::Value>();
  }
  json::Value overrides = *spec->dev_control_plane->spaces->spec;
  if (!overrides.is_object()) {
    return Fail(Wrap(New("cannot unmarshal " + std::string(overrides.type_name()) + " into a map"),
                     "failed to unmarshal control plane spec overrides"));
  }
  if (!version.empty()) overrides.erase("crossplane");
  return std::optional<json::Value>(std::move(overrides));
}

Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  kubeconfig_path_ = requirer.flags.Kube.Kubeconfig;
  ca_bundle_path_ = requirer.flags.CABundle;
  concurrency_ = std::max<uint32_t>(1, MaxConcurrency);
  auto abs = fs::Abs(ProjectFile);
  auto files = abs ? dependency::ReadProject(ProjectFile, pctx.Stderr()) : Result<dependency::ProjectFiles>(Fail(""));
  if (!files) return Fail("this is not a project directory");
  files_ = std::move(*files);
  files_.project.Default();
  proj_dir_ = fs::Dir(*abs);

  init_resources_ = QO_TRY(devrun::LoadResources(InitResources, "init"));
  extra_resources_ = QO_TRY(devrun::LoadResources(ExtraResources, "extra"));
  if (ControlPlaneAnnotations.contains(std::string(kReservedAnnotation))) {
    return Fail(gofmt::Sprintf("annotation %q is reserved and may not be set", kReservedAnnotation));
  }

  auto values = QO_TRY(GetHelmValues(HelmValues, SetHelmValues));
  auto merged = devrun::MergeProjectHelmValues(files_.project, std::move(values));
  if (!merged) return Fail(merged.error());
  helm_values_ = ApplyDefaultMRAPOverride(std::move(*merged), DefaultMRAP);

  if (!function_identifier) function_identifier = builder::DefaultFunctionIdentifier();
  pusher_ = pusher::NewPusher({pusher::PushWithMorvaneContext(&c), pusher::PushWithTransport(remote::TransportOptions{}),
                               pusher::PushWithAuthKeychain(c.RegistryKeychain()),
                               pusher::PushWithMaxConcurrency(concurrency_)});
  charts.Apply();
  m_ = QO_TRY(dependency::MakeManager(c, files_, GitFlags, CacheDir, locations, ProjectFile));
  return Ok();
}

std::vector<std::pair<std::string, std::string>> Cmd::LabelOptions() const {
  return {{"ProjectFile", ProjectFile},
          {"Repository", Repository},
          {"NoBuildCache", NoBuildCache ? "true" : "false"},
          {"BuildCacheDir", BuildCacheDir},
          {"MaxConcurrency", std::to_string(MaxConcurrency)},
          {"Tag", Tag},
          {"ControlPlaneGroup", ControlPlaneGroup},
          {"ControlPlaneName", ControlPlaneName},
          {"ControlPlaneVersion", ControlPlaneVersion},
          {"Local", Local ? "true" : "false"},
          {"UseCurrentContext", UseCurrentContext ? "true" : "false"},
          {"CacheDir", CacheDir}};
}

std::vector<ctp::EnsureDevControlPlaneOption> Cmd::EnsureOptions(async::EventChannel* events,
                                                                 const std::string& name) const {
  const v2alpha1::ProjectSpec& spec = *files_.project.spec;
  std::vector<ctp::EnsureDevControlPlaneOption> opts = {
      ctp::WithEventChannel(events),
      ctp::WithSpacesGroup(ControlPlaneGroup),
      ctp::WithControlPlaneName(name),
      ctp::SkipExistingControlPlaneChecks(SkipControlPlaneCheck),
      ctp::ForceLocal(Local),
      ctp::WithLocalRegistryDirectory(LocalRegistryPath),
      ctp::WithIngress(Ingress, IngressPort),
      ctp::WithClusterAdmin(ClusterAdmin),
      ctp::WithLocalHelmValues(helm_values_.value_or(json::Value::object())),
      ctp::WithImageConfigs(spec.image_config),
      ctp::WithCustomCABundle(ca_bundle_path_),
  };
  auto [labels, annotations] = MergeControlPlaneObjectMeta(files_.project, ControlPlaneLabels, ControlPlaneAnnotations);
  if (!labels.empty() || !annotations.empty()) {
    opts.push_back(ctp::WithSpacesObjectMeta(std::move(labels), std::move(annotations)));
  }
  return opts;
}

Status Cmd::Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) {
  if (UseCurrentContext && !SkipControlPlaneCheck) {
    std::string current = QO_TRY(c.GetCurrentContextName());
    auto yes = qoterm::Confirm(gofmt::Sprintf("Running a project on an existing control plane can be destructive.\n"
                                              "Are you sure you want to use kubeconfig context %q?",
                                              current),
                               false);
    if (!yes) return Fail(yes.error());
    if (!*yes) return Fail("operation canceled");
  }

  Repository = QO_TRY(pusher::DetermineRepository(c, files_.project, Repository));
  devrun::ProjectView view = QO_TRY(devrun::OverlayProject(ctx, files_.project, proj_dir_, Repository));
  std::string name = ControlPlaneName.empty() ? "qo-" + files_.project.metadata.name : ControlPlaneName;
  auto b = builder::NewBuilder(
      {builder::BuildWithMaxConcurrency(concurrency_), builder::BuildWithFunctionIdentifier(function_identifier)});

  // The Context lives for the whole run; the kubeconfig writer only borrows it.
  std::shared_ptr<morvane::Context> shared(std::shared_ptr<morvane::Context>(), &c);
  ctp::DevControlPlanePtr cp;
  builder::ImageTagMap images;
  QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    std::vector<ctp::EnsureDevControlPlaneOption> opts = EnsureOptions(events, name);
    std::optional<json::Value> overrides = QO_TRY(ProjectSpecOverrides(files_.project, ControlPlaneVersion));
    if (overrides && !overrides->empty()) opts.push_back(ctp::WithSpacesControlPlaneSpecOverrides(*overrides));
    if (!ControlPlaneVersion.empty()) {
      opts.push_back(ctp::WithLocalCrossplaneVersion(ControlPlaneVersion));
      opts.push_back(ctp::WithSpacesCrossplaneVersionConstraint(ControlPlaneVersion));
    } else {
      opts.push_back(ctp::WithSpacesCrossplaneVersionConstraint(files_.project.CrossplaneVersionConstraint()));
    }
    ctx::TaskGroup group(ctx);
    group.Go([&](const ctx::Ctx& gctx) -> Status {
      if (UseCurrentContext) {
        cp = QO_TRY(ctp::NewKubeconfigDevControlPlane(gctx, c));
      } else {
        cp = QO_TRY(ctp::EnsureDevControlPlane(gctx, c, opts));
      }
      return Ok();
    });
    group.Go([&](const ctx::Ctx& gctx) -> Status {
      images = QO_TRY(b->Build(gctx, c, files_.project, view.fs,
                               {builder::BuildWithEventChannel(events),
                                builder::BuildWithImageLabels(::qo::dependency::ImageLabels(LabelOptions())),
                                builder::BuildWithDependencyManager(m_.get()),
                                builder::BuildWithProjectBasePath(view.base_path)}));
      return Ok();
    });
    return group.Wait();
  }));

  if (!NoBuildCache) QO_TRY(devrun::UseLayerCache(ctx, images, BuildCacheDir));

  std::string tag;
  QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    tag = QO_TRY(devrun::PushOrLoadPackages(ctx, files_.project, images, *cp, *pusher_,
                                            {.tag = Tag, .public_repositories = Public, .events = events}));
    return Ok();
  }));

  QO_TRY(printer.WrapWithSuccessSpinner("Applying init resources", [&]() -> Status {
    return kube_helpers::ApplyResources(ctx, cp->Client(), init_resources_);
  }));

  {
    ctx::Ctx install_ctx = ctx;
    ctx::CancelFunc cancel;
    if (Timeout.count() != 0) std::tie(install_ctx, cancel) = ctx::WithTimeout(ctx, Timeout);
    Status installed = printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
      return kube_helpers::InstallConfiguration(install_ctx, cp->Client(), files_.project.metadata.name, tag, events);
    });
    cancel();
    QO_TRY(installed);
  }

  QO_TRY(printer.WrapWithSuccessSpinner("Applying extra resources", [&]() -> Status {
    return kube_helpers::ApplyResources(ctx, cp->Client(), extra_resources_);
  }));

  printer.Println(cp->Info());

  if (!UseCurrentContext && !NoUpdateKubeconfig) {
    std::string context = QO_TRY(devrun::PointKubeconfig(ctx, shared, *cp, kubeconfig_path_));
    printer.Printfln("Kubeconfig updated. Current context is %q.", context);
  }

  auto reread = internal_project::ParseWithVersion(*view.fs, files_.proj_file);
  if (!reread) return Fail("this is not a project directory");
  if (reread->IsV1()) {
    printer.PrintInfo(
        "Consider upgrading to v2alpha1 project format for Crossplane v2 features. Run 'qo project upgrade' to "
        "upgrade.");
  }
  return Ok();
}

std::string Cmd::Help() const {
  return "The `run` command builds the project in the current folder and runs it on a development control plane "
         "for interactive testing. It:\n"
         "\n"
         "- builds the project's functions and its configuration package;\n"
         "- creates a development control plane, or reuses the one of the same name;\n"
         "- loads the packages into the control plane (a local one), or pushes them to the project's repository;\n"
         "- installs the project's configuration and waits until it is ready;\n"
         "- points the kubeconfig at the control plane.\n"
         "\n"
         "#### Development control planes\n"
         "\n"
         "A development control plane is either local, in a kind cluster on this machine's Docker engine, or a "
         "control plane in a Space group. When the current kubeconfig context is in a Space, the control plane is "
         "made in its group (or in `--control-plane-group`); otherwise, or with `--local`, it is local.\n"
         "\n"
         "A local control plane runs the latest KVD 2.0 or newer; one in a Space runs Crossplane 1.x for a "
         "project file of version v1alpha1 and 2.x for one of version v2alpha1. `--control-plane-version` "
         "chooses another version.\n"
         "\n"
         "A new local control plane pulls two images from the Morvane registry, its node image and its package "
         "registry image; the project's `spec.imageConfig` rewrites their names (for example to a mirror). It "
         "also trusts the certificates of `--ca-bundle`. Both only apply when the cluster is created.\n"
         "\n"
         "`--use-current-context` runs the project on the current kubeconfig context instead. This can be "
         "destructive: the project's resources are applied to whatever that context points at, so the command "
         "asks first (unless `--skip-control-plane-check`).\n"
         "\n"
         "#### The project file's devControlPlane section\n"
         "\n"
         "All of these apply only when the control plane is created:\n"
         "\n"
         "- `spaces.metadata`: labels and annotations of a control plane in a Space; `--control-plane-label` and "
         "`--control-plane-annotation` override them per run;\n"
         "- `spaces.spec`: merged over the ControlPlane's spec, the file winning; `--control-plane-version` wins "
         "over its `crossplane` section;\n"
         "- `local.helmValues`: chart values of a local control plane; `--helm-values` and `--set-helm-values` "
         "win.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Run the project on a development control plane:\n"
         "qo project run\n"
         "\n"
         "# Run it locally, even when the current context is in a Space:\n"
         "qo project run --local\n"
         "\n"
         "# Apply resources before the project is installed, and after it is ready:\n"
         "qo project run --init-resources=init/ --extra-resources=examples/\n"
         "\n"
         "# A local control plane with an ingress for the web UI on port 8080:\n"
         "qo project run --local --ingress --ingress-port=8080:80\n"
         "\n"
         "# A control plane of a given version with an extra label, without touching the kubeconfig:\n"
         "qo project run --control-plane-version=1.20.1 --control-plane-label=team=a --no-update-kubeconfig\n"
         "\n"
         "# Run on the current kubeconfig context:\n"
         "qo project run --use-current-context\n"
         "```\n";
}

}  // namespace qo::cmd::project::run
