/*
 * Declares the command line of `qo test run` and passes its two hooks on to the render program.
 * The parser fills the fields that Describe binds, then AfterApply and Run receive the filled
 * command. Both hooks hold no logic of their own: they give the command to rendercmd's hand-over
 * calls, and the work itself is in DoAfterApply and DoRun. AfterApply has to come first, because
 * it creates the state that the run reads. A new flag therefore needs a field, a binding here and
 * a reader in one of the two Do methods.
 */
#include "cmd/qo/tests/run.h"

#include "cmd/qo/project/flags.h"
#include "cmd/qo/rendercmd/flags.h"
#include "internal/qoterm/progress.h"

namespace qo::cmd::testcmd {

void runCmd::Describe(qo::cli::Schema<runCmd>& s) {
  // Progress goes to stderr so that stdout carries just the report, or a JSON list that another
  // program can parse as it stands.
  s.Provide<qoterm::ProgressOnStderr>(qoterm::ProgressOnStderr::Instance());
  s.Arg(&runCmd::Patterns, "patterns")
      .Help("Paths or glob patterns of test folders, usually below the project's tests folder (\"tests/*\").");
  s.Embed(&runCmd::GitFlags);
  s.Embed(&runCmd::EngineFlags);
  s.Embed(&runCmd::Charts);
  project::ProjectFileFlag(s, &runCmd::ProjectFile);
  s.Flag(&runCmd::Repository, "repository")
      .Help("Repository for the built packages. Overrides the repository specified in the project file.");
  rendercmd::NoBuildCacheFlag(s, &runCmd::NoBuildCache);
  rendercmd::BuildCacheDirFlag(s, &runCmd::BuildCacheDir);
  project::MaxConcurrencyFlag(s, &runCmd::MaxConcurrency);
  s.Flag(&runCmd::ControlPlaneGroup, "control-plane-group")
      .Help("The control plane group that the control plane to use is contained in. This defaults to the group "
            "specified in the current context.");
  // When left empty, an end-to-end run uses the project's name plus "-tavlin", so project demo
  // gets the prefix demo-tavlin.
  s.Flag(&runCmd::ControlPlaneNamePrefix, "control-plane-name-prefix")
      .Help("Prefix of the control plane names to use. They are created if not found.");
  s.Flag(&runCmd::ControlPlaneVersion, "control-plane-version")
      .Help("Crossplane version of the end-to-end control planes. Defaults to the latest compatible version.");
  s.Flag(&runCmd::SkipControlPlaneCheck, "skip-control-plane-check")
      .Help("Skip the checks on the target control plane (development annotation and Crossplane version), and "
            "the question of --use-current-context.");
  s.Flag(&runCmd::Local, "local").Help("Use a local dev control plane, even if Spaces is available.");
  // The default is stated here and again as the field's initialiser in run.h; change both
  // together. Being negatable is what lets a user turn off a flag that starts as true.
  s.Flag(&runCmd::ClusterAdmin, "cluster-admin")
      .Default("true")
      .Negatable()
      .Help("Allow Crossplane cluster-admin privileges in the local dev control plane.");
  s.Flag(&runCmd::LocalRegistryPath, "local-registry-path")
      .Type("path")
      .Help("Path of the local registry's images. The default depends on the system.");
  s.Flag(&runCmd::SkipControlPlaneCleanup, "skip-control-plane-cleanup")
      .Help("Keep the control plane after the test run.");
  s.Flag(&runCmd::UseCurrentContext, "use-current-context")
      .Help("Run the tests against the current kubeconfig context instead of a new development control plane.");
  rendercmd::CacheDirFlag(s, &runCmd::CacheDir);
  rendercmd::FunctionAnnotationsFlag(s, &runCmd::FunctionAnnotations);
  // The clash with --e2e is checked in DoAfterApply, not by the parser.
  s.Flag(&runCmd::FunctionLogs, "function-logs")
      .Telemetry()
      .Help("Write each test's rendered output and its function containers' logs into the output folder. Not "
            "allowed with --e2e.");
  // When empty, the base is _output/composition_test or _output/operation_test in the project
  // folder.
  s.Flag(&runCmd::OutputDir, "output-dir")
      .Type("path")
      .Placeholder("PATH")
      .Help("Base folder of the test artifacts; each run writes into a time-stamped folder below it.");
  // Looked up on the search path just for end-to-end runs, so the other kinds work on a machine
  // without kubectl.
  s.Flag(&runCmd::Kubectl, "kubectl")
      .Type("path")
      .EnvUnprefixed({"KUBECTL"})
      .Help("Absolute path of kubectl. Defaults to the one on the search path.");
  s.Flag(&runCmd::Public, "public").Help("Create new repositories with public visibility.");
  // Wins over --operation when both are given, since DoRun tests it first.
  s.Flag(&runCmd::E2E, "e2e").Help("Run the end-to-end tests.");
  s.Flag(&runCmd::Operation, "operation").Help("Run the operation tests.");
  // These pairs are laid over the values of --helm-values.
  s.Flag(&runCmd::SetHelmValues, "set-helm-values")
      .Placeholder("KEY=VALUE")
      .Help("Crossplane chart values for the local test control plane (key=value,...).");
  s.Flag(&runCmd::HelmValues, "helm-values")
      .Type("existingfile")
      .Help("YAML file of Crossplane chart values for the local test control plane.");
}

// Creates state_ through DoAfterApply; DoRun dereferences it without a check, so this hook must
// have succeeded before Run.
Status runCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

Status runCmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                   qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

// The default kind and the meaning of --operation and --e2e described here follow the branches of
// DoRun; keep the text in step with them.
std::string runCmd::Help() const {
  return "Run finds the test folders that the patterns name below the project's tests folder, builds their tests "
         "with each folder's language runner and runs the tests of one kind: composition tests by default, "
         "operation tests with --operation, end-to-end tests with --e2e. Composition and operation tests are "
         "rendered on this machine, with the project's functions built into the local Docker engine, and each "
         "test's expected resources are checked against what it rendered.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Run all composition tests below the tests folder.\n"
         "qo test run tests/*\n"
         "\n"
         "# Run the functions on a remote Docker daemon set through DOCKER_HOST.\n"
         "qo test run tests/* \\\n"
         "  --function-annotations=render.crossplane.io/runtime-docker-publish-address=0.0.0.0 \\\n"
         "  --function-annotations=render.crossplane.io/runtime-docker-target=192.168.1.100\n"
         "\n"
         "# Run the operation tests, or the end-to-end tests.\n"
         "qo test run tests/* --operation\n"
         "qo test run tests/* --e2e\n"
         "\n"
         "# Write each test's render output and function logs below _output, and print them.\n"
         "qo test run tests/* --function-logs --debug\n"
         "\n"
         "# End-to-end tests with a kubectl of your own and a given Crossplane version.\n"
         "qo test run tests/* --e2e --kubectl=/usr/local/bin/kubectl --control-plane-version=2.0.0\n"
         "```\n"
         "\n"
         "An end-to-end test keeps its resources for inspection when its spec sets skipDelete. End-to-end control "
         "planes follow the project's devControlPlane settings and trust the certificates of --ca-bundle.\n";
}

}  // namespace qo::cmd::testcmd
