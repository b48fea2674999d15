/*
 * Does the work of the run command: it turns flags and project file into a prepared state, then
 * carries a project from source to an installed configuration. DoAfterApply reads the project, the
 * resources and the chart values and creates the pusher and the dependency manager, so that bad
 * input fails before anything is started. DoRun relies on that state; it gets a control plane and
 * builds the images at the same time, then pushes, applies and installs one step after another.
 * The free functions combine project file settings with flags and depend on their arguments, apart
 * from the values file that GetHelmValues reads.
 */
#include "cmd/qo/project/run/run.h"

#include <fmt/format.h>

#include "cmd/qo/rendercmd/program.h"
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

// Starts from the file's map, or an empty one, and lets the parser put the pairs over it. With a
// file but no pairs the parser still runs, on an empty set.
Result<std::optional<json::Value>> GetHelmValues(const std::string& file, const std::map<std::string, std::string>& set) {
  if (file.empty() && set.empty()) return std::optional<json::Value>();
  install::Values base = install::Values::object();
  if (!file.empty()) {
    auto osfs = fs::NewOsFs();
    auto text = fs::ReadFile(*osfs, file);
    if (!text) return Fail(Wrap(text.error(), "unable to read helm values file"));
    auto parsed = yaml::YAMLToJSON(*text);
    if (!parsed) return Fail(Wrap(parsed.error(), "unable to parse helm values file"));
    // A document that parses to null counts as no values and keeps the empty base. Anything else
    // that is not a map, such as a list or a plain string, is an error.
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

// With no values and default_mrap false the result is {"provider":{"defaultActivations":null}}.
// Other keys under provider are kept.
std::optional<json::Value> ApplyDefaultMRAPOverride(std::optional<json::Value> values, bool default_mrap) {
  if (default_mrap) return values;
  json::Value out = values ? std::move(*values) : json::Value::object();
  // A provider that is absent or not a map is replaced by an empty map, since the next line
  // indexes into it.
  if (!out.contains("provider") || !out["provider"].is_object()) out["provider"] = json::Value::object();
  out["provider"]["defaultActivations"] = nullptr;
  return out;
}

// Copies the file's pairs first and then assigns the flags' pairs, so flags win key by key. File
// labels team=a and env=dev with the flag team=b give env=dev and team=b. No flag can remove a key
// that the file sets.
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

// Works on a copy, so the project keeps its crossplane section even when a version is given. The
// result can be an empty map, for example when crossplane was the sole key; DoRun then adds no
// option for it.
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

// Validates and prepares, and must succeed before DoRun is called. The order matters in places:
// files_ is needed by the value merge and the manager, and concurrency_ by the pusher.
Status Cmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  // The hand-over's Run asks for a logger; the Context's serves.
  pctx.Bind(std::make_shared<logging::Logger>(c.Log));
  kubeconfig_path_ = requirer.flags.Kube.Kubeconfig;
  ca_bundle_path_ = requirer.flags.CABundle;
  concurrency_ = std::max<uint32_t>(1, MaxConcurrency);
  // A path that cannot be made absolute and a project that cannot be read end in the same message;
  // the underlying cause is not shown.
  auto abs = fs::Abs(ProjectFile);
  auto files = abs ? dependency::ReadProject(ProjectFile, pctx.Stderr()) : Result<dependency::ProjectFiles>(Fail(""));
  if (!files) return Fail("this is not a project directory");
  files_ = std::move(*files);
  files_.project.Default();
  // Taken from the absolute path, so it does not depend on how ProjectFile was spelled.
  proj_dir_ = fs::Dir(*abs);

  init_resources_ = QO_TRY(devrun::LoadResources(InitResources, "init"));
  extra_resources_ = QO_TRY(devrun::LoadResources(ExtraResources, "extra"));
  if (ControlPlaneAnnotations.contains(std::string(kReservedAnnotation))) {
    return Fail(gofmt::Sprintf("annotation %q is reserved and may not be set", kReservedAnnotation));
  }

  auto values = QO_TRY(GetHelmValues(HelmValues, SetHelmValues));
  auto merged = devrun::MergeProjectHelmValues(files_.project, std::move(values));
  if (!merged) return Fail(merged.error());
  // Comes after the merge with the project file, so that the null is written last and no other
  // source can override it.
  helm_values_ = ApplyDefaultMRAPOverride(std::move(*merged), DefaultMRAP);

  // An identifier that was set beforehand, as tests do, is kept.
  if (!function_identifier) function_identifier = builder::DefaultFunctionIdentifier();
  pusher_ = pusher::NewPusher({pusher::PushWithMorvaneContext(&c), pusher::PushWithTransport(remote::TransportOptions{}),
                               pusher::PushWithAuthKeychain(c.RegistryKeychain()),
                               pusher::PushWithMaxConcurrency(concurrency_)});
  charts.Apply();
  m_ = QO_TRY(dependency::MakeManager(c, files_, GitFlags, CacheDir, locations, ProjectFile));
  return Ok();
}

// DoRun calls this after it has settled Repository, so the label holds the repository in use even
// when the flag was not given.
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

// Collects the options that hold for local and Spaces control planes alike, without deciding which
// kind is made. Version and spec options are added by DoRun. The events pointer is stored in an
// option, so the channel must outlive the use of the result.
std::vector<ctp::EnsureDevControlPlaneOption> Cmd::EnsureOptions(async::EventChannel* events,
                                                                 const std::string& name) const {
  // The spec must be set here; there is no check before the dereference.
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

// Runs the steps strictly in order, apart from the control plane and the build, which overlap. The
// first failing step ends the run, and what earlier steps made is not undone here.
Status Cmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context& c, logging::Logger&,
                  qoterm::Printer& printer) {
  // The question comes before any other work, so a refusal leaves everything untouched. Its
  // default is false: pressing Enter alone cancels.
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
  // A project named demo gets the control plane qo-demo unless the flag names another.
  std::string name = ControlPlaneName.empty() ? "qo-" + files_.project.metadata.name : ControlPlaneName;
  auto b = builder::NewBuilder(
      {builder::BuildWithMaxConcurrency(concurrency_), builder::BuildWithFunctionIdentifier(function_identifier)});

  // The Context lives for the whole run; the kubeconfig writer only borrows it.
  std::shared_ptr<morvane::Context> shared(std::shared_ptr<morvane::Context>(), &c);
  // Both are declared outside the spinner callback because later steps need them. Each is written
  // by one task of the group and read after Wait, so they need no lock.
  ctp::DevControlPlanePtr cp;
  builder::ImageTagMap images;
  QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    std::vector<ctp::EnsureDevControlPlaneOption> opts = EnsureOptions(events, name);
    std::optional<json::Value> overrides = QO_TRY(ProjectSpecOverrides(files_.project, ControlPlaneVersion));
    if (overrides && !overrides->empty()) opts.push_back(ctp::WithSpacesControlPlaneSpecOverrides(*overrides));
    // The user's version goes to both kinds of control plane, because it is not yet known here
    // which one will be made. Without it, the project file's own constraint is used for Spaces and
    // no local version is set.
    if (!ControlPlaneVersion.empty()) {
      opts.push_back(ctp::WithLocalCrossplaneVersion(ControlPlaneVersion));
      opts.push_back(ctp::WithSpacesCrossplaneVersionConstraint(ControlPlaneVersion));
    } else {
      opts.push_back(ctp::WithSpacesCrossplaneVersionConstraint(files_.project.CrossplaneVersionConstraint()));
    }
    // The tasks capture local variables by reference, so Wait must be reached before this callback
    // returns.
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

  // Has to sit between the build, which fills images, and the push, which reads them.
  if (!NoBuildCache) QO_TRY(devrun::UseLayerCache(ctx, images, BuildCacheDir));

  // Kept outside the callback because the installation below needs the tag that the push settled
  // on.
  std::string tag;
  QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    tag = QO_TRY(devrun::PushOrLoadPackages(ctx, files_.project, images, *cp, *pusher_,
                                            {.tag = Tag, .public_repositories = Public, .events = events}));
    return Ok();
  }));

  // Comes before the installation, so that the configuration can rely on these resources.
  QO_TRY(printer.WrapWithSuccessSpinner("Applying init resources", [&]() -> Status {
    return kube_helpers::ApplyResources(ctx, cp->Client(), init_resources_);
  }));

  {
    ctx::Ctx install_ctx = ctx;
    ctx::CancelFunc cancel;
    // A zero Timeout leaves install_ctx equal to the command's context, with no deadline of its
    // own.
    if (Timeout.count() != 0) std::tie(install_ctx, cancel) = ctx::WithTimeout(ctx, Timeout);
    Status installed = printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
      // --timeout 0: the wait goes on until the package is ready or the user interrupts.
      return kube_helpers::InstallConfiguration(
          install_ctx, cp->Client(), files_.project.metadata.name, tag, events, kube_helpers::DefaultBackoff,
          Timeout.count() == 0 ? kube_helpers::WaitLimit::kNone : kube_helpers::WaitLimit::kDefault);
    });
    cancel();
    QO_TRY(installed);
  }

  QO_TRY(printer.WrapWithSuccessSpinner("Applying extra resources", [&]() -> Status {
    return kube_helpers::ApplyResources(ctx, cp->Client(), extra_resources_);
  }));

  printer.Println(cp->Info());

  // A run on the current context has nothing to switch to, so it skips this as well.
  if (!UseCurrentContext && !NoUpdateKubeconfig) {
    std::string context = QO_TRY(devrun::PointKubeconfig(ctx, shared, *cp, kubeconfig_path_));
    printer.Printfln("Kubeconfig updated. Current context is %q.", context);
  }

  // The project in memory has the v2alpha1 type whatever the file says, so the file is parsed
  // again to learn its written version. This comes last so that the hint closes the output.
  auto reread = internal_project::ParseWithVersion(*view.fs, files_.proj_file);
  if (!reread) return Fail("this is not a project directory");
  if (reread->IsV1()) {
    printer.PrintInfo(
        "Consider upgrading to v2alpha1 project format for Crossplane v2 features. Run 'qo project upgrade' to "
        "upgrade.");
  }
  return Ok();
}

void InstallRun() { rendercmd::InstallProgramHooks<Cmd>(); }

}  // namespace qo::cmd::project::run
