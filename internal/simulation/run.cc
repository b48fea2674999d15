/*
 * Drives a simulation from the client side: it creates or fetches the Simulation object, polls it,
 * moves its desired state, and finally compares the simulated control plane with what was copied.
 * A run holds the latest decoded copy of that object, and creating, polling and updating replace
 * it with the server's answer. Connecting to the simulated control plane and building the
 * differences read the status of that copy, so they need one fetched after the server has filled
 * it in. Settings are passed as lists of small callables that are applied in order, so a later one
 * overrides an earlier one.
 */
#include "internal/simulation/run.h"

#include "internal/ctx/nav.h"
#include "internal/kube/config.h"
#include "internal/version/build.h"
#include "lib/fs/fs.h"
#include "lib/json/record.h"

namespace qo::simulation {

Option WithName(std::string name) {
  return [name = std::move(name)](Run&, Simulation& sim) {
    sim.metadata.name = name;
    // Start fills in a generated name before it applies options, so the prefix is cleared to leave
    // the fixed name as the only one.
    sim.metadata.generate_name.clear();
  };
}

Option WithCompleteAfter(std::chrono::nanoseconds d) {
  return [d](Run&, Simulation& sim) {
    // Assigns the whole list, so criteria set earlier are replaced and not added to.
    sim.spec.completion_criteria = {spaces::v1alpha1::CompletionCriterion{"Duration", meta::Duration{d}}};
  };
}

Option WithDebugPrintfFunc(DebugPrintf fn) {
  return [fn = std::move(fn)](Run& run, Simulation&) { run.debug_printf_ = fn; };
}

WaitConditionFunc AcceptingChanges() {
  return [](const Simulation& sim) -> Result<bool> {
    return sim.status.GetCondition("AcceptingChanges").status == "True";
  };
}

WaitConditionFunc Complete() {
  return [](const Simulation& sim) -> Result<bool> {
    // Both parts are needed: the desired state says that completion was asked for, the reason on
    // the condition says that it was reached.
    return sim.spec.desired_state == "Complete" &&
           sim.status.GetCondition("AcceptingChanges").reason == "SimulationComplete";
  };
}

WaitOption WithWaitContext(ctx::Ctx c) {
  return [c = std::move(c)](WaitOptions& o) { o.ctx = c; };
}
WaitOption WithImmediate(bool immediate) {
  return [immediate](WaitOptions& o) { o.immediate = immediate; };
}
WaitOption WithInterval(std::chrono::nanoseconds d) {
  return [d](WaitOptions& o) { o.interval = d; };
}
WaitOption WithTimeout(std::chrono::nanoseconds d) {
  return [d](WaitOptions& o) { o.timeout = d; };
}

// Repeats the check until it returns true, fails, or the time is up. A check that returns false
// just leads to another round.
Status Poll(const std::vector<WaitOption>& opts, const std::function<Result<bool>(const ctx::Ctx&)>& check) {
  WaitOptions o;
  for (const auto& opt : opts) opt(o);
  // One limit for the whole wait, covering pauses and checks together. The context passed to the
  // check carries it, so a running request is bound by it too.
  auto [wctx, cancel] =
      ctx::WithTimeout(o.ctx, std::chrono::duration_cast<ctx::Clock::duration>(o.timeout));
  bool first = true;
  while (true) {
    // Only the very first pause can be left out. With an interval of two seconds and immediate
    // set, checks start at about 0, 2 and 4 seconds, plus the time the checks take; without it, at
    // about 2, 4 and 6.
    if (!(first && o.immediate)) {
      QO_TRY(ctx::Sleep(wctx, std::chrono::duration_cast<ctx::Clock::duration>(o.interval)));
    }
    first = false;
    // Keeps a check from starting once the context has ended, which matters most for the first
    // round, where there may have been no pause to notice it.
    QO_TRY(wctx.Check());
    auto done = check(wctx);
    // A check cut short by the wait's end reports the end itself (time-out
    // or cancellation), not the interrupted request.
    if (!done && wctx.Done()) return Fail(*wctx.Err());
    if (!done) return Fail(done.error());
    if (*done) {
      cancel();
      return Ok();
    }
  }
}

namespace {

Result<Simulation> Decode(const kube::Object& obj) { return json::FromJSON<Simulation>(obj); }

kube::Object Encode(const Simulation& sim) { return kube::Object(json::ToJSON(sim)); }

}  // namespace

// Fills in defaults, lets the options change them, and creates the object. Errors from the request
// and from decoding the answer share one prefix.
Result<Run> Start(const ctx::Ctx& ctx, const kube::Client& client, const std::string& ns, const std::string& ctp,
                  const std::vector<Option>& opts) {
  Run run;
  Simulation& sim = run.simulation_;
  sim.type_meta.api_version = "spaces.morvane.io/v1alpha1";
  sim.type_meta.kind = "Simulation";
  sim.metadata.generate_name = ctp + "-";
  sim.metadata.namespace_ = ns;
  sim.spec.control_plane_name = ctp;
  sim.spec.desired_state = "AcceptingChanges";
  for (const auto& opt : opts) opt(run, sim);
  auto created = client.Create(ctx, kSimulations, ns, Encode(sim));
  if (!created) return Fail(Wrap(created.error(), "error creating simulation"));
  auto decoded = Decode(*created);
  if (!decoded) return Fail(Wrap(decoded.error(), "error creating simulation"));
  // Takes over the server's version, which holds the name generated from the prefix. Waiting,
  // updating and deleting all address the object by it.
  run.simulation_ = std::move(*decoded);
  return run;
}

Result<Run> GetExisting(const ctx::Ctx& ctx, const kube::Client& client, const std::string& ns,
                        const std::string& name, const std::vector<Option>& opts) {
  Run run;
  auto got = client.Get(ctx, kSimulations, ns, name);
  if (!got) return Fail(Wrap(got.error(), "error getting existing simulation"));
  auto decoded = Decode(*got);
  if (!decoded) return Fail(Wrap(decoded.error(), "error getting existing simulation"));
  run.simulation_ = std::move(*decoded);
  // Applied after decoding, because the assignment above would overwrite them. Here they change
  // only the local copy; nothing is sent.
  for (const auto& opt : opts) opt(run, run.simulation_);
  return run;
}

Status Run::WaitForCondition(const ctx::Ctx& ctx, const kube::Client& client, const WaitConditionFunc& condition,
                             const std::vector<WaitOption>& opts) {
  // Defaults go first and the caller's options behind them, so the caller can replace any of them,
  // the context included.
  std::vector<WaitOption> all = {WithWaitContext(ctx), WithImmediate(true), WithInterval(std::chrono::seconds(2))};
  all.insert(all.end(), opts.begin(), opts.end());
  // Copied, because the callback below overwrites simulation_ on each round.
  const std::string ns = simulation_.metadata.namespace_;
  const std::string name = simulation_.metadata.name;
  auto s = Poll(all, [&](const ctx::Ctx& wctx) -> Result<bool> {
    kube::Object got = QO_TRY(client.Get(wctx, kSimulations, ns, name));
    // Stored before the condition is tested, so after a time-out the run still shows the last
    // state that was read.
    simulation_ = QO_TRY(Decode(got));
    return condition(simulation_);
  });
  if (!s) return Fail(Wrap(s.error(), "error while waiting for simulation to complete"));
  return Ok();
}

// Shared by completing and terminating. It sends the whole held object with the new state and
// keeps the answer, so later calls work with what the server stored.
Status Run::SetDesiredState(const ctx::Ctx& ctx, const kube::Client& client, std::string_view state) {
  simulation_.spec.desired_state = std::string(state);
  kube::Object updated = QO_TRY(client.Update(ctx, kSimulations, simulation_.metadata.namespace_, Encode(simulation_)));
  simulation_ = QO_TRY(Decode(updated));
  return Ok();
}

Status Run::Complete(const ctx::Ctx& ctx, const kube::Client& client) {
  if (auto s = SetDesiredState(ctx, client, "Complete"); !s) {
    return Fail(Wrap(s.error(), "unable to complete simulation"));
  }
  return Ok();
}

Status Run::Terminate(const ctx::Ctx& ctx, const kube::Client& client) {
  if (auto s = SetDesiredState(ctx, client, "Terminated"); !s) {
    return Fail(Wrap(s.error(), "unable to terminate simulation"));
  }
  return Ok();
}

Status Run::Delete(const ctx::Ctx& ctx, const kube::Client& client) const {
  if (auto s = client.Delete(ctx, kSimulations, simulation_.metadata.namespace_, simulation_.metadata.name); !s) {
    return Fail(Wrap(s.error(), "unable to delete simulation"));
  }
  return Ok();
}

Result<kubeconfig::RestConfig> Run::RESTConfig(const ctx::Ctx& ctx, const morvane::Context& mctx) const {
  // The kubeconfig this command was pointed at (--kubeconfig and
  // --kubecontext included), so the simulated control plane is looked up in
  // the very Space the simulation was created in.
  if (!mctx.Kubecfg) return Fail("current kubeconfig is not pointed at a space cluster");
  kubeconfig::Config config = QO_TRY(mctx.Kubecfg->MergedConfig());
  navctx::StatePtr state = QO_TRY(navctx::DeriveState(ctx, mctx, config, kube_helpers::GetIngressHost));
  // Points into the object owned by state, which therefore has to stay alive until the kubeconfig
  // has been built.
  const navctx::Space* space = nullptr;
  // The kubeconfig may point at a Space, a group or a control plane; from the latter two the way
  // leads up through the parents. Any other state leaves the pointer null and is refused below.
  if (auto* s = dynamic_cast<const navctx::Space*>(state.get())) {
    space = s;
  } else if (auto* g = dynamic_cast<const navctx::Group*>(state.get())) {
    space = g->Space.get();
  } else if (auto* c = dynamic_cast<const navctx::ControlPlane*>(state.get())) {
    space = c->Group->Space.get();
  }
  if (space == nullptr) return Fail("current kubeconfig is not pointed at a space cluster");
  // The name is optional in the status and is checked here because it is dereferenced right after.
  if (!simulation_.status.simulated_control_plane_name) {
    return Fail("simulation has not been populated with a simulated control plane name");
  }
  kubeconfig::Config kc =
      QO_TRY(space->BuildKubeconfig(simulation_.metadata.namespace_, *simulation_.status.simulated_control_plane_name));
  auto fsys = fs::NewOsFs();
  kubeconfig::RestConfig rc = QO_TRY(kubeconfig::BuildClientConfig(*fsys, kc, {}));
  rc.user_agent = version::UserAgent();
  return rc;
}

// Connects, compares and remembers the result. Once a non-empty set is held it is returned as it
// is, and the skip list of a later call has no effect on it; an empty set is built anew.
Result<std::vector<diff::ResourceDiff>> Run::DiffSet(const ctx::Ctx& ctx, const morvane::Context& mctx,
                                                     const std::vector<GroupKind>& skip) {
  if (!diff_set_.empty()) return diff_set_;
  auto rc = RESTConfig(ctx, mctx);
  if (!rc) return Fail(Wrap(rc.error(), "unable to connect to simulated control plane"));
  auto built = CreateResourceDiffSet(ctx, *rc, simulation_.status.changes, skip);
  if (!built) return Fail(Wrap(built.error(), "error while creating resource diff set"));
  diff_set_ = std::move(*built);
  return diff_set_;
}

}  // namespace qo::simulation
