#include "cmd/qo/project/simulation/simulation.h"

#include <sstream>

#include <fmt/format.h>

#include "cmd/qo/project/flags.h"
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

constexpr const char* kGroupHelp =
    "The control plane group that the control plane is contained in. This defaults to the group specified in the "
    "current context.";

// A client of the Space that holds the current kubeconfig context, and the
// group of that context when `group` is empty.
Result<std::shared_ptr<kube::Client>> SpaceClient(const morvane::Context& c, std::string& group,
                                                  std::string_view kubeconfig_failure) {
  auto config = navctx::GetSpacesKubeconfig(ctx::Background(), c);
  if (!config) return Fail(Wrap(config.error(), std::string(kubeconfig_failure)));
  auto rest = kubeconfig::BuildClientConfig(*fs::NewOsFs(), *config, {});
  if (!rest) return Fail(Wrap(rest.error(), "failed to get REST config for space client"));
  auto client = QO_TRY(kube::Client::New(*rest));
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
  s.Flag(&CreateCmd::Name, "name").Short('n').Help("The name of the simulation resource.");
  s.Flag(&CreateCmd::Tag, "tag").Help("An existing tag of the project to simulate. The project is built and pushed "
                                      "when not given.");
  s.Flag(&CreateCmd::Output, "output")
      .Short('o')
      .Type("path")
      .Help("Output the results of the simulation to the provided file. Defaults to standard out if not specified.");
  s.Flag(&CreateCmd::TerminateOnFinish, "terminate-on-finish")
      .Default("true")
      .Help("Terminate the simulation after the results are printed.");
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

Status CreateCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  concurrency_ = std::max<uint32_t>(1, MaxConcurrency);
  auto abs = fs::Abs(ProjectFile);
  auto files = abs ? dependency::ReadProject(ProjectFile, pctx.Stderr()) : Result<dependency::ProjectFiles>(Fail(""));
  if (!files) return Fail("this is not a project directory");
  files_ = std::move(*files);
  files_.project.Default();
  proj_dir_ = fs::Dir(*abs);
  if (!function_identifier) function_identifier = builder::DefaultFunctionIdentifier();
  m_ = QO_TRY(dependency::MakeManager(c, files_, GitFlags, CacheDir, locations, ProjectFile));
  space_ = QO_TRY(SpaceClient(c, ControlPlaneGroup, "cannot get spaces kubeconfig"));
  return Ok();
}

std::vector<std::pair<std::string, std::string>> CreateCmd::LabelOptions() const {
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

Status CreateCmd::Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) {
  Repository = QO_TRY(pusher::DetermineRepository(c, files_.project, Repository));
  devrun::ProjectView view = QO_TRY(devrun::OverlayProject(ctx, files_.project, proj_dir_, Repository));

  std::vector<sim::Option> opts;
  if (!Name.empty()) opts.push_back(sim::WithName(Name));
  auto started = sim::Start(ctx, *space_, ControlPlaneGroup, SourceControlPlaneName, opts);
  if (!started) return Fail(Wrap(started.error(), "failed to start simulation"));
  sim::Run run = std::move(*started);

  builder::ImageTagMap images;
  QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    ctx::TaskGroup group(ctx);
    group.Go([&](const ctx::Ctx& gctx) -> Status {
      async::SendEvent(events, kInitializing, async::EventStatusStarted);
      Status st = run.WaitForCondition(gctx, *space_, sim::AcceptingChanges(), {sim::WithTimeout(kWaitLimit)});
      async::SendEvent(events, kInitializing, st ? async::EventStatusSuccess : async::EventStatusFailure);
      return st;
    });
    if (Tag.empty()) {
      group.Go([&](const ctx::Ctx& gctx) -> Status {
        auto b = builder::NewBuilder({builder::BuildWithMaxConcurrency(concurrency_),
                                      builder::BuildWithFunctionIdentifier(function_identifier)});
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
  if (!NoBuildCache && !images.empty()) QO_TRY(devrun::UseLayerCache(ctx, images, BuildCacheDir));

  kube::Client simulated = QO_TRY(SimulatedClient(ctx, c, run));

  std::string tag;
  if (!Tag.empty()) {
    tag = QO_TRY(name::Tag::New(fmt::format("{}:{}", Repository, Tag), {.strict = true})).String();
  } else {
    auto p = pusher::NewPusher({pusher::PushWithMorvaneContext(&c), pusher::PushWithTransport(remote::TransportOptions{}),
                                pusher::PushWithAuthKeychain(c.RegistryKeychain()),
                                pusher::PushWithMaxConcurrency(concurrency_)});
    QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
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
    if (Timeout.count() != 0) std::tie(install_ctx, cancel) = ctx::WithTimeout(ctx, Timeout);
    Status installed = printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
      return kube_helpers::InstallConfiguration(install_ctx, simulated, files_.project.metadata.name, tag, events);
    });
    cancel();
    QO_TRY(installed);
  }

  if (!Wait) {
    std::string title = fmt::format("Simulation running as {}/{}", run.simulation().metadata.namespace_,
                                    run.simulation().metadata.name);
    return Step(printer, title, [] { return Ok(); });
  }
  // The pause ends early when the command is interrupted.
  QO_TRY(Step(printer, kSimulating, [&]() -> Status { return ctx::Sleep(ctx, CompleteAfter); }));
  QO_TRY(run.Complete(ctx, *space_));
  return Finish(ctx, c, printer, *space_, run, CompleteAfter + kCompleteSlack, Output, TerminateOnFinish);
}

void CompleteCmd::Describe(qo::cli::Schema<CompleteCmd>& s) {
  s.Embed(&CompleteCmd::requirer);
  ProjectFileFlag(s, &CompleteCmd::ProjectFile);
  s.Arg(&CompleteCmd::Name, "name").Required().Help("Name of the simulation.");
  s.Flag(&CompleteCmd::Output, "output")
      .Short('o')
      .Type("path")
      .Help("Output the results of the simulation to the provided file. Defaults to standard out if not specified.");
  s.Flag(&CompleteCmd::TerminateOnFinish, "terminate-on-finish")
      .Default("true")
      .Help("Terminate the simulation after the results are printed.");
  s.Flag(&CompleteCmd::ControlPlaneGroup, "control-plane-group").Short('g').Help(kGroupHelp);
}

Status CompleteCmd::AfterApply(morvane::Context& c) {
  space_ = QO_TRY(SpaceClient(c, ControlPlaneGroup, "cannot get kubeconfig for space"));
  return Ok();
}

Status CompleteCmd::Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) const {
  sim::Run run = QO_TRY(sim::GetExisting(ctx, *space_, ControlPlaneGroup, Name, {}));
  QO_TRY(SimulatedClient(ctx, c, run));
  QO_TRY(run.Complete(ctx, *space_));
  return Finish(ctx, c, printer, *space_, run, kWaitLimit, Output, TerminateOnFinish);
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Embed(&DeleteCmd::requirer);
  ProjectFileFlag(s, &DeleteCmd::ProjectFile);
  s.Arg(&DeleteCmd::Name, "name").Required().Help("Name of the simulation.");
  s.Flag(&DeleteCmd::ControlPlaneGroup, "control-plane-group").Short('g').Help(kGroupHelp);
}

Status DeleteCmd::AfterApply(morvane::Context& c) {
  space_ = QO_TRY(SpaceClient(c, ControlPlaneGroup, "cannot get spaces kubeconfig"));
  return Ok();
}

Status DeleteCmd::Run(const ctx::Ctx& ctx) const {
  // The simulated control plane is not needed to delete: a simulation that
  // never got one can be deleted too.
  sim::Run run = QO_TRY(sim::GetExisting(ctx, *space_, ControlPlaneGroup, Name, {}));
  return run.Delete(ctx, *space_);
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::Create, "create").Help("Start a new project simulation and wait for the results.");
  s.Cmd(&Cmd::Complete, "complete").Help("Force complete an in-progress project simulation");
  s.Cmd(&Cmd::Delete, "delete").Help("Delete a control plane simulation.");
}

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
