/*
 * Runs the simulation commands once their flags are parsed. DoAfterApply must come first: it fills
 * the Space client and the control plane group, and for create also the loaded project and
 * dependency manager, which DoRun then uses. Create starts a simulation, builds and pushes the
 * project unless a tag is given, installs it into the simulated control plane, pauses and requests
 * completion. Complete picks up an existing simulation and requests completion at once. Both end
 * in Finish, which waits, computes the diff, outputs it and optionally terminates the simulation,
 * while delete just looks the simulation up and removes it.
 */
#include "cmd/qo/project/simulation/simulation.h"

#include <sstream>

#include <fmt/format.h>

#include "cmd/qo/rendercmd/program.h"
#include "internal/async/async.h"
#include "internal/ctx/nav.h"
#include "internal/devrun/devrun.h"
#include "internal/kube/install.h"
#include "internal/project/load.h"
#include "internal/project/push/push.h"
#include "internal/simulation/run.h"
#include "lib/ctx/task_group.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/sprintf.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/transport.h"

namespace qo::cmd::project::simulation {

namespace builder = qo::project::builder;
namespace pusher = qo::project::push;
namespace sim = qo::simulation;

namespace {

constexpr std::string_view kInitializing = "Initializing simulation";
constexpr std::string_view kSimulating = "Simulating changes";
constexpr std::string_view kWaitingComplete = "Waiting for Simulation to complete";
// The longest wait for the simulated control plane, and for a forced
// completion.
constexpr std::chrono::seconds kWaitLimit{300};
// What the completion wait allows beyond --complete-after.
constexpr std::chrono::seconds kCompleteSlack{60};

// A client of the Space that holds the current kubeconfig context, and the
// group of that context when `group` is empty.
Result<std::shared_ptr<kube::Client>> SpaceClient(const morvane::Context& c, std::string& group,
                                                  std::string_view kubeconfig_failure) {
  // The background context is used because the AfterApply step that leads here receives no context
  // of its own.
  auto config = navctx::GetSpacesKubeconfig(ctx::Background(), c);
  if (!config) return Fail(Wrap(config.error(), std::string(kubeconfig_failure)));
  auto rest = kubeconfig::BuildClientConfig(*fs::NewOsFs(), *config, {});
  if (!rest) return Fail(Wrap(rest.error(), "failed to get REST config for space client"));
  auto client = QO_TRY(kube::Client::New(*rest));
  // The group parameter is also an output: callers pass their ControlPlaneGroup field, and DoRun
  // later reads the resolved value from it. A given group is kept; an empty one becomes, say,
  // "team-a" if that is the current context's namespace, and "default" if the context is missing
  // or has no namespace.
  if (group.empty()) {
    const kubeconfig::Context* current = config->FindContext(config->current_context);
    group = current == nullptr || current->namespace_.empty() ? "default" : current->namespace_;
  }
  return std::make_shared<kube::Client>(std::move(client));
}

// A client of the simulated control plane (the package kinds need no
// registration with this client).
Result<kube::Client> SimulatedClient(const ctx::Ctx& ctx, const morvane::Context& c, const sim::Run& run) {
  auto rest = run.RESTConfig(ctx, c);
  if (!rest) return Fail(Wrap(rest.error(), "failed to get simulated control plane kubeconfig"));
  auto client = kube::Client::New(*rest);
  if (!client) return Fail(Wrap(client.error(), "failed to build simulated control plane client"));
  return std::move(*client);
}

// The installed Configuration itself is no change to report.
const std::vector<sim::GroupKind> kSkipped = {{"pkg.crossplane.io", "Configuration"}};

// One step under the spinners that reports `title` around `work`.
Status Step(qoterm::Printer& printer, std::string_view title, const std::function<Status()>& work) {
  // The final event is sent before the status is returned, so a failing step is shown as failed
  // and its error still reaches the caller.
  return printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    async::SendEvent(events, title, async::EventStatusStarted);
    Status st = work();
    async::SendEvent(events, title, st ? async::EventStatusSuccess : async::EventStatusFailure);
    return st;
  });
}

// Completion (forced or after the pause), the diff and, when asked, the
// termination.
Status Finish(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer, const kube::Client& space,
              sim::Run& run, std::chrono::nanoseconds limit, const std::string& output, bool terminate) {
  // The order matters: the diff is taken after the Complete condition is met, and termination
  // comes last. If waiting, diffing or writing the output fails, Terminate is not reached, so the
  // simulation is still there for another attempt.
  QO_TRY(Step(printer, kWaitingComplete, [&]() -> Status {
    return run.WaitForCondition(ctx, space, sim::Complete(), {sim::WithTimeout(limit)});
  }));
  std::vector<diff::ResourceDiff> diffs = QO_TRY(run.DiffSet(ctx, c, kSkipped));
  QO_TRY(OutputDiff(printer, diffs, output));
  if (terminate) QO_TRY(run.Terminate(ctx, space));
  return Ok();
}

}  // namespace

Status OutputDiff(qoterm::Printer& printer, const std::vector<diff::ResourceDiff>& diffs, const std::string& output) {
  // The diff is rendered in full before anything is output, so a rendering error neither touches
  // the file nor prints a partial result. The writer's second argument turns colours on just for
  // the printer case.
  std::ostringstream buffer;
  QO_TRY(diff::NewPrettyPrintWriter(buffer, output.empty())->Write(diffs));
  if (!output.empty()) {
    auto osfs = fs::NewOsFs();
    return fs::WriteFileAtomic(*osfs, output, buffer.str(), 0644);
  }
  printer.Println();
  printer.PrintResult(buffer.str());
  return Ok();
}

Status CreateCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  // The hand-over's Run asks for a logger; the Context's serves.
  pctx.Bind(std::make_shared<logging::Logger>(c.Log));
  // Zero is raised to 1, so the builder and the pusher get at least one worker; the default of 8
  // passes unchanged.
  concurrency_ = std::max<uint32_t>(1, MaxConcurrency);
  auto abs = fs::Abs(ProjectFile);
  // A path that cannot be made absolute and a project that cannot be read end in the same message
  // below; the underlying error is dropped. Past that check abs is known to hold a value, which
  // the use of *abs for proj_dir_ depends on.
  auto files = abs ? dependency::ReadProject(ProjectFile, pctx.Stderr()) : Result<dependency::ProjectFiles>(Fail(""));
  if (!files) return Fail("this is not a project directory");
  files_ = std::move(*files);
  files_.project.Default();
  proj_dir_ = fs::Dir(*abs);
  // An identifier set beforehand is kept, which is how tests put in their own.
  if (!function_identifier) function_identifier = builder::DefaultFunctionIdentifier();
  // The manager is built from files_ after the project's defaults are filled in. The build later
  // borrows it as a raw pointer, so the command object has to outlive the build.
  m_ = QO_TRY(dependency::MakeManager(c, files_, GitFlags, CacheDir, locations, ProjectFile));
  space_ = QO_TRY(SpaceClient(c, ControlPlaneGroup, "cannot get spaces kubeconfig"));
  return Ok();
}

std::vector<std::pair<std::string, std::string>> CreateCmd::LabelOptions() const {
  // These pairs become image labels during the build. DoRun has by then replaced Repository with
  // the determined one, so the label carries that value and not the raw flag. A new flag that
  // should show up in the labels has to be added here by hand.
  return {{"ProjectFile", ProjectFile},
          {"Repository", Repository},
          {"NoBuildCache", NoBuildCache ? "true" : "false"},
          {"BuildCacheDir", BuildCacheDir},
          {"MaxConcurrency", std::to_string(MaxConcurrency)},
          {"SourceControlPlaneName", SourceControlPlaneName},
          {"Tag", Tag},
          {"ControlPlaneGroup", ControlPlaneGroup},
          {"CacheDir", CacheDir}};
}

Status CreateCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context& c, logging::Logger&,
                          qoterm::Printer& printer) {
  // The resolved repository overwrites the flag's field because the overlay, the labels and the
  // tag reference below read it. This must therefore stay ahead of them.
  Repository = QO_TRY(pusher::DetermineRepository(c, files_.project, Repository));
  devrun::ProjectView view = QO_TRY(devrun::OverlayProject(ctx, files_.project, proj_dir_, Repository));

  std::vector<sim::Option> opts;
  if (!Name.empty()) opts.push_back(sim::WithName(Name));
  auto started = sim::Start(ctx, *space_, ControlPlaneGroup, SourceControlPlaneName, opts);
  if (!started) return Fail(Wrap(started.error(), "failed to start simulation"));
  sim::Run run = std::move(*started);

  builder::ImageTagMap images;
  // Waiting for the simulation to accept changes and building the project run side by side, so the
  // slower of the two sets the time taken. Both tasks write to variables of this function by
  // reference, and group.Wait() must return before those are read or go out of scope.
  QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    ctx::TaskGroup group(ctx);
    group.Go([&](const ctx::Ctx& gctx) -> Status {
      async::SendEvent(events, kInitializing, async::EventStatusStarted);
      Status st = run.WaitForCondition(gctx, *space_, sim::AcceptingChanges(), {sim::WithTimeout(kWaitLimit)});
      async::SendEvent(events, kInitializing, st ? async::EventStatusSuccess : async::EventStatusFailure);
      return st;
    });
    // With --tag no build task is added: images stays empty, and the layer cache and push steps
    // are skipped too.
    if (Tag.empty()) {
      group.Go([&](const ctx::Ctx& gctx) -> Status {
        auto b = builder::NewBuilder({builder::BuildWithMaxConcurrency(concurrency_),
                                      builder::BuildWithFunctionIdentifier(function_identifier)});
        // The build reads the overlaid file system and base path from view, while the project
        // definition itself comes from files_.
        images = QO_TRY(b->Build(gctx, c, files_.project, view.fs,
                                 {builder::BuildWithEventChannel(events),
                                  builder::BuildWithImageLabels(::qo::dependency::ImageLabels(LabelOptions())),
                                  builder::BuildWithDependencyManager(m_.get()),
                                  builder::BuildWithProjectBasePath(view.base_path)}));
        return Ok();
      });
    }
    return group.Wait();
  }));
  // This sits between build and push so that the push works with the images after the cache has
  // been applied.
  if (!NoBuildCache && !images.empty()) QO_TRY(devrun::UseLayerCache(ctx, images, BuildCacheDir));

  // Created after the wait above, once the simulation accepts changes; the install below goes
  // through this client.
  kube::Client simulated = QO_TRY(SimulatedClient(ctx, c, run));

  std::string tag;
  if (!Tag.empty()) {
    // Parsing the joined reference rejects a malformed tag here, before the install starts.
    // Repository "host/org/app" and tag "v1" give "host/org/app:v1".
    tag = QO_TRY(name::Tag::New(fmt::format("{}:{}", Repository, Tag), {.strict = true})).String();
  } else {
    auto p = pusher::NewPusher({pusher::PushWithMorvaneContext(&c), pusher::PushWithTransport(remote::TransportOptions{}),
                                pusher::PushWithAuthKeychain(c.RegistryKeychain()),
                                pusher::PushWithMaxConcurrency(concurrency_)});
    QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
      // The tag returned by the push is kept as text, so the install below treats a fresh build
      // and an existing tag alike.
      name::Tag pushed = QO_TRY(p->Push(ctx, files_.project, images,
                                        {pusher::PushWithEventChannel(events),
                                         pusher::PushWithCreatePublicRepositories(Public)}));
      tag = pushed.String();
      return Ok();
    }));
  }

  {
    ctx::Ctx install_ctx = ctx;
    ctx::CancelFunc cancel;
    // The deadline covers the install alone; starting, building, pushing and the later pause do
    // not count towards it.
    if (Timeout.count() != 0) std::tie(install_ctx, cancel) = ctx::WithTimeout(ctx, Timeout);
    Status installed = printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
      // --timeout 0: the wait goes on until the package is ready or the user interrupts.
      return kube_helpers::InstallConfiguration(
          install_ctx, simulated, files_.project.metadata.name, tag, events, kube_helpers::DefaultBackoff,
          Timeout.count() == 0 ? kube_helpers::WaitLimit::kNone : kube_helpers::WaitLimit::kDefault);
    });
    cancel();
    QO_TRY(installed);
  }

  // Nothing has asked for completion at this point, so the simulation goes on after the command
  // returns. The step does no work and just reports the group and name, such as
  // "default/my-ctp-abc12", which the complete and delete commands need.
  if (!Wait) {
    std::string title = fmt::format("Simulation running as {}/{}", run.simulation().metadata.namespace_,
                                    run.simulation().metadata.name);
    return Step(printer, title, [] { return Ok(); });
  }
  // The pause ends early when the command is interrupted.
  QO_TRY(Step(printer, kSimulating, [&]() -> Status { return ctx::Sleep(ctx, CompleteAfter); }));
  QO_TRY(run.Complete(ctx, *space_));
  // The wait limit grows with the flag: the default of 60 seconds plus 60 seconds of slack gives
  // 120 seconds.
  return Finish(ctx, c, printer, *space_, run, CompleteAfter + kCompleteSlack, Output, TerminateOnFinish);
}

Status CompleteCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  // The hand-over's Run asks for a logger; the Context's serves.
  pctx.Bind(std::make_shared<logging::Logger>(c.Log));
  // This also resolves an empty ControlPlaneGroup, which the lookup in DoRun needs.
  space_ = QO_TRY(SpaceClient(c, ControlPlaneGroup, "cannot get kubeconfig for space"));
  return Ok();
}

Status CompleteCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context& c, logging::Logger&,
                          qoterm::Printer& printer) {
  sim::Run run = QO_TRY(sim::GetExisting(ctx, *space_, ControlPlaneGroup, Name, {}));
  // The client itself is discarded. The call makes the command fail before completion is requested
  // when no client for the simulated control plane can be built.
  QO_TRY(SimulatedClient(ctx, c, run));
  QO_TRY(run.Complete(ctx, *space_));
  // No pause precedes a forced completion, so the fixed limit of 300 seconds applies in place of
  // one derived from --complete-after.
  return Finish(ctx, c, printer, *space_, run, kWaitLimit, Output, TerminateOnFinish);
}

Status DeleteCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  // The hand-over's Run asks for a logger; the Context's serves.
  pctx.Bind(std::make_shared<logging::Logger>(c.Log));
  space_ = QO_TRY(SpaceClient(c, ControlPlaneGroup, "cannot get spaces kubeconfig"));
  return Ok();
}

Status DeleteCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context&, morvane::Context&, logging::Logger&,
                        qoterm::Printer&) {
  // The simulated control plane is not needed to delete: a simulation that
  // never got one can be deleted too.
  sim::Run run = QO_TRY(sim::GetExisting(ctx, *space_, ControlPlaneGroup, Name, {}));
  return run.Delete(ctx, *space_);
}

// Hooks are registered per command type, so a further command that goes through the rendercmd
// helpers needs its own line here. Cmd has none because it merely groups the others.
void InstallSimulation() {
  rendercmd::InstallProgramHooks<CreateCmd>();
  rendercmd::InstallProgramHooks<CompleteCmd>();
  rendercmd::InstallProgramHooks<DeleteCmd>();
}

}  // namespace qo::cmd::project::simulation
