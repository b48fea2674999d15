/*
 * Declares the command line of the run command and passes its two entry points on. Describe ties
 * flags to the members of Cmd, and DoAfterApply and DoRun later read those members. AfterApply and
 * Run hold no logic of their own: they give this command to the rendercmd helpers, while the work
 * itself is in the two Do methods. DoAfterApply has to come before DoRun, because it fills the
 * private members that DoRun uses.
 */
#include "cmd/qo/project/run/run.h"

#include "cmd/qo/project/flags.h"
#include "cmd/qo/rendercmd/program.h"

namespace qo::cmd::project::run {

// Binds flags to members by pointer, so renaming a member leaves the command line as it is, while
// changing a quoted name changes what users type. Defaults are written as text here, and several
// repeat an initializer in Cmd (5m and five minutes for Timeout, for example); change both
// together.
void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  // DoAfterApply takes the kubeconfig path and the CA bundle path from these embedded flags.
  s.Embed(&Cmd::requirer);
  s.Embed(&Cmd::GitFlags);
  ProjectFileFlag(s, &Cmd::ProjectFile);
  // DoRun replaces this member with the repository it determines, so after that point it no longer
  // holds just what the user typed.
  s.Flag(&Cmd::Repository, "repository")
      .Help("Repository for the built package. Overrides the repository specified in the project file.");
  // Looked at after the build has finished: when set, DoRun leaves out the UseLayerCache step, and
  // BuildCacheDir then names no folder for it.
  s.Flag(&Cmd::NoBuildCache, "no-build-cache").Default("false").Help("Don't cache image layers while building.");
  s.Flag(&Cmd::BuildCacheDir, "build-cache-dir")
      .Type("path")
      .Default("~/.qo/build-cache")
      .Help("Path to the build cache directory.");
  // DoAfterApply raises a value of 0 to 1 before the builder and the pusher get it.
  MaxConcurrencyFlag(s, &Cmd::MaxConcurrency);
  s.Flag(&Cmd::Tag, "tag").Short('t').Help(
      "Tag for the built package. If not provided, a semver tag will be generated.");
  s.Flag(&Cmd::ControlPlaneGroup, "control-plane-group")
      .Help("The control plane group that the control plane to use is contained in. This defaults to the group "
            "specified in the current context.");
  s.Flag(&Cmd::ControlPlaneName, "control-plane-name")
      .Help("Name of the control plane to use. It will be created if not found. Defaults to the project name.");
  // One flag with three effects: it sets the version of a local control plane, sets the version
  // constraint of one in a Space, and makes ProjectSpecOverrides drop the project file's
  // crossplane section.
  s.Flag(&Cmd::ControlPlaneVersion, "control-plane-version")
      .Help("Version of Crossplane (or KVD) for the development control plane. Defaults to the latest compatible "
            "one.");
  s.Flag(&Cmd::ControlPlaneLabels, "control-plane-label")
      .Placeholder("KEY=VALUE")
      .Help("Label of a control plane created in a Space (key=value, repeatable); overrides the project file.");
  // DoAfterApply refuses the key in kReservedAnnotation, whatever value it is given.
  s.Flag(&Cmd::ControlPlaneAnnotations, "control-plane-annotation")
      .Placeholder("KEY=VALUE")
      .Help("Annotation of a control plane created in a Space (key=value, repeatable); overrides the project "
            "file.");
  // Has two effects: it is passed on as the option that skips the checks of an existing control
  // plane, and it suppresses the question DoRun asks for --use-current-context.
  s.Flag(&Cmd::SkipControlPlaneCheck, "skip-control-plane-check")
      .Default("false")
      .Help("Allow running on a non-development control plane, or one of another Crossplane version.");
  s.Flag(&Cmd::Local, "local")
      .Default("false")
      .Help("Use a local development control plane, even if Spaces is available.");
  s.Flag(&Cmd::LocalRegistryPath, "local-registry-path")
      .Type("path")
      .Help("Folder of the local registry's images. A system-dependent folder when not given.");
  // With --use-current-context the kubeconfig is left alone even when this flag is not given.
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
  // Bounds the installation of the configuration alone. The build, the push and the applying of
  // init and extra resources run under the command's own context.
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
  // The default is true, so the flag has to be negatable or there would be no plain way to switch
  // it off.
  s.Flag(&Cmd::ClusterAdmin, "cluster-admin")
      .Default("true")
      .Negatable()
      .Help("Grant Crossplane cluster-admin rights in a local control plane.");
  // Switched off, this makes ApplyDefaultMRAPOverride write a null into the chart values, over
  // anything the values file or the project file says there.
  s.Flag(&Cmd::DefaultMRAP, "default-mrap")
      .Default("true")
      .Negatable()
      .Help("Keep the chart's default ManagedResourceActivationPolicy in a local control plane.");
  // Both resource lists are read in DoAfterApply, so a wrong path ends the command before a
  // control plane is started or a package is built.
  s.Flag(&Cmd::InitResources, "init-resources")
      .Type("path")
      .Help("Resources (files or folders of YAML files) to apply before installing the project. Repeatable.");
  s.Flag(&Cmd::ExtraResources, "extra-resources")
      .Type("path")
      .Help("Resources (files or folders of YAML files) to apply after the project is ready. Repeatable.");
  // These pairs are applied over the values of the --helm-values file, so a key given in both
  // places takes its value from here.
  s.Flag(&Cmd::SetHelmValues, "set-helm-values")
      .Placeholder("KEY=VALUE")
      .Help("Crossplane chart values of a local control plane (key=value, repeatable).");
  s.Flag(&Cmd::HelmValues, "helm-values")
      .Type("existingfile")
      .Help("YAML file of Crossplane chart values of a local control plane.");
  // Handed to MakeManager together with GitFlags, CacheDir and the project file's path.
  s.Embed(&Cmd::locations);
  // Takes effect through charts.Apply() in DoAfterApply, ahead of DoRun's request for a control
  // plane.
  s.Embed(&Cmd::charts);
}

// Passes the command itself along, so that the helper can work with the parsed flags. Changes to
// validation belong in DoAfterApply.
Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

// The returned status is the helper's, unchanged. The steps of a run, and their order, are in
// DoRun.
Status Cmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

// The text is one literal joined from adjacent strings, so each output line needs its own \n. It
// describes precedence that is implemented in the merge functions and in DoAfterApply, and has to
// change along with them.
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
