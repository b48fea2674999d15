/*
 * Declares the command line of the simulation commands: flags, arguments, defaults and help text
 * are bound to the command structs' fields in the Describe methods. AfterApply and Run do no work
 * here; they pass the command object, with its parsed fields, to the rendercmd helpers, which hand
 * the command over or reach the hooks registered for its type. Those hooks are DoAfterApply, which
 * prepares the project and the Space client, and then DoRun, which relies on that state. Cmd
 * groups create, complete and delete under one parent.
 */
#include "cmd/qo/project/simulation/simulation.h"

#include "cmd/qo/project/flags.h"
#include "cmd/qo/rendercmd/program.h"

namespace qo::cmd::project::simulation {

namespace {

// Shared by the three commands. An empty group is filled in later by DoAfterApply, from the
// current context's namespace or else with "default".
constexpr const char* kGroupHelp =
    "The control plane group that the control plane is contained in. This defaults to the group specified in the "
    "current context.";

}  // namespace

// Several defaults stand twice: as text here and as member initialisers in the struct, for example
// "60s" and seconds(60), or "5m" and minutes(5). Change both together, or a command built without
// the parser behaves differently from a parsed one. BuildCacheDir and CacheDir have their default
// here and start as empty strings in the struct.
void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Embed(&CreateCmd::requirer);
  s.Embed(&CreateCmd::GitFlags);
  ProjectFileFlag(s, &CreateCmd::ProjectFile);
  s.Flag(&CreateCmd::Repository, "repository")
      .Help("Repository for the built package. Overrides the repository specified in the project file.");
  s.Flag(&CreateCmd::NoBuildCache, "no-build-cache").Default("false").Help("Don't cache image layers while building.");
  s.Flag(&CreateCmd::BuildCacheDir, "build-cache-dir")
      .Type("path")
      .Default("~/.qo/build-cache")
      .Help("Path to the build cache directory.");
  MaxConcurrencyFlag(s, &CreateCmd::MaxConcurrency);
  s.Arg(&CreateCmd::SourceControlPlaneName, "source-control-plane-name")
      .Required()
      .Predictor("ctps")
      .Help("Name of the control plane to simulate.");
  // Left empty, no name option is passed when the simulation is started.
  s.Flag(&CreateCmd::Name, "name").Short('n').Help("The name of the simulation resource.");
  // The tag is joined to the repository, so "v1" with repository "host/org/app" installs
  // "host/org/app:v1". The project file is still read, since its metadata name is used for the
  // install.
  s.Flag(&CreateCmd::Tag, "tag").Help("An existing tag of the project to simulate. The project is built and pushed "
                                      "when not given.");
  s.Flag(&CreateCmd::Output, "output")
      .Short('o')
      .Type("path")
      .Help("Output the results of the simulation to the provided file. Defaults to standard out if not specified.");
  s.Flag(&CreateCmd::TerminateOnFinish, "terminate-on-finish")
      .Default("true")
      .Help("Terminate the simulation after the results are printed.");
  // With --wait=false the command returns once the project is installed, so --complete-after,
  // --output and --terminate-on-finish then have no effect.
  s.Flag(&CreateCmd::Wait, "wait").Default("true").Help("Wait for the simulation to complete and print the results.");
  s.Flag(&CreateCmd::CompleteAfter, "complete-after")
      .Default("60s")
      .Help("How long the simulated control plane runs before the simulation is completed.");
  s.Flag(&CreateCmd::ControlPlaneGroup, "control-plane-group").Short('g').Help(kGroupHelp);
  s.Flag(&CreateCmd::CacheDir, "cache-dir")
      .Type("path")
      .EnvUnprefixed({"CACHE_DIR"})
      .Default("~/.qo/cache/")
      .Help("Directory used for caching dependencies.");
  s.Flag(&CreateCmd::Public, "public").Default("false").Help("Create new repositories with public visibility.");
  s.Flag(&CreateCmd::Timeout, "timeout")
      .Default("5m")
      .Help("Maximum time to wait for the project to become ready in the simulated control plane. Set to zero to "
            "wait forever.");
  s.Embed(&CreateCmd::locations);
}

// The helper is chosen by the type of *this, so the hooks have to be registered for CreateCmd
// itself, as InstallSimulation does.
Status CreateCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

Status CreateCmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                      qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

// There is no flag for the waiting time: a forced completion is waited for up to the fixed
// kWaitLimit of 300 seconds.
void CompleteCmd::Describe(qo::cli::Schema<CompleteCmd>& s) {
  s.Embed(&CompleteCmd::requirer);
  ProjectFileFlag(s, &CompleteCmd::ProjectFile);
  // This names the simulation, whereas the positional argument of create names the control plane
  // to simulate.
  s.Arg(&CompleteCmd::Name, "name").Required().Help("Name of the simulation.");
  s.Flag(&CompleteCmd::Output, "output")
      .Short('o')
      .Type("path")
      .Help("Output the results of the simulation to the provided file. Defaults to standard out if not specified.");
  // When false, the simulation is left in place after the diff is written, and the delete command
  // can remove it later.
  s.Flag(&CompleteCmd::TerminateOnFinish, "terminate-on-finish")
      .Default("true")
      .Help("Terminate the simulation after the results are printed.");
  s.Flag(&CompleteCmd::ControlPlaneGroup, "control-plane-group").Short('g').Help(kGroupHelp);
}

Status CompleteCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

Status CompleteCmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                        qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

// Deleting prints no diff, so the output and termination flags of the other two commands are
// absent.
void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Embed(&DeleteCmd::requirer);
  ProjectFileFlag(s, &DeleteCmd::ProjectFile);
  s.Arg(&DeleteCmd::Name, "name").Required().Help("Name of the simulation.");
  s.Flag(&DeleteCmd::ControlPlaneGroup, "control-plane-group").Short('g').Help(kGroupHelp);
}

Status DeleteCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                      qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::Create, "create").Help("Start a new project simulation and wait for the results.");
  s.Cmd(&Cmd::Complete, "complete").Help("Force complete an in-progress project simulation");
  s.Cmd(&Cmd::Delete, "delete").Help("Delete a control plane simulation.");
}

// In the examples my-ctp is a control plane and my-ctp-abc12 a simulation; complete and delete
// take the latter.
std::string Cmd::Help() const {
  return "Manage project simulations.\n\n"
         "Simulations let you see what would change in a control plane after applying the latest version of a "
         "Morvane project, without changing the control plane itself.\n\n"
         "Examples:\n\n"
         "    # Create a simulation for the control plane my-ctp, wait for it to complete and show the results.\n"
         "    qo project simulation create my-ctp\n\n"
         "    # Force the completion of an in-progress simulation, for example one that is stuck or taking too "
         "long.\n"
         "    qo project simulation complete my-ctp-abc12\n\n"
         "    # Delete a simulation, removing its results and resources.\n"
         "    qo project simulation delete my-ctp-abc12\n";
}

}  // namespace qo::cmd::project::simulation
