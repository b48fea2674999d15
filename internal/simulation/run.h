// One simulation of a control plane, seen from the client: the Simulation
// object created (or loaded) in a group of a Space, waits for its states,
// moves to its next desired state, the REST configuration of the simulated
// control plane, and the differences the simulation recorded.
//
//   auto run = QO_TRY(simulation::Start(ctx, space, "team", "prod",
//                                       {simulation::WithCompleteAfter(std::chrono::minutes(2))}));
//   QO_TRY(run.WaitForCondition(ctx, space, simulation::AcceptingChanges(),
//                               {simulation::WithTimeout(std::chrono::minutes(5))}));
//   kubeconfig::RestConfig sim = QO_TRY(run.RESTConfig(ctx, mctx));
//   ... apply changes through `sim` ...
//   QO_TRY(run.WaitForCondition(ctx, space, simulation::Complete(), {}));
//   auto diffs = QO_TRY(run.DiffSet(ctx, mctx, {}));
//
// A Run only remembers the object; every operation that reads or writes it
// takes the Space's client. A Run is used by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diff/printer.h"
#include "internal/morvane/context.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "sdk/apis/spaces/v1alpha1/types.h"

namespace qo::simulation {

using spaces::v1alpha1::Simulation;

inline const kube::GroupVersionResource kSimulations{"spaces.morvane.io", "v1alpha1", "simulations"};

// The annotation in which the Space keeps, on every object of the simulated
// control plane, the object's JSON as it was when the control plane was
// copied.
inline constexpr std::string_view kClonedStateAnnotation = "simulation.spaces.morvane.io/cloned-state";

// Receives the debug lines of a run, formatted, each ending in "\n".
using DebugPrintf = std::function<void(const std::string& line)>;

// An API group and kind.
struct GroupKind {
  std::string group;
  std::string kind;
  bool operator==(const GroupKind&) const = default;
};

class Run;

// Changes a new run and its object before anything is written or after the
// object was read.
using Option = std::function<void(Run&, Simulation&)>;
// The object is named exactly `name` (no generated name).
Option WithName(std::string name);
// The Space completes the simulation by itself after `d` (replaces any
// earlier completion criteria).
Option WithCompleteAfter(std::chrono::nanoseconds d);
// Debug lines go to `fn`.
Option WithDebugPrintfFunc(DebugPrintf fn);

// Whether a wait is over, given the object as last read; an error ends it.
using WaitConditionFunc = std::function<Result<bool>(const Simulation&)>;
// The "AcceptingChanges" condition has status "True".
WaitConditionFunc AcceptingChanges();
// The desired state is "Complete" and the "AcceptingChanges" condition's
// reason is "SimulationComplete".
WaitConditionFunc Complete();

// How a wait polls. Without options: every 5 s, the first check after one
// interval, for at most 300 s, with no cancellation of its own.
struct WaitOptions {
  ctx::Ctx ctx;
  bool immediate = false;
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  std::chrono::nanoseconds timeout = std::chrono::seconds(300);
};
using WaitOption = std::function<void(WaitOptions&)>;
WaitOption WithWaitContext(ctx::Ctx c);
WaitOption WithImmediate(bool immediate);
WaitOption WithInterval(std::chrono::nanoseconds d);
WaitOption WithTimeout(std::chrono::nanoseconds d);

// Polls `check` as `opts` say until it gives true (success) or an error, or
// until the options' context ends or the time-out passes (the context's
// error). `check` gets a context that ends with the wait.
Status Poll(const std::vector<WaitOption>& opts, const std::function<Result<bool>(const ctx::Ctx&)>& check);

class Run {
 public:
  // The object as created or as last read.
  const Simulation& simulation() const { return simulation_; }

  // Reads the object every 2 s (the first read at once) until `condition`
  // holds; `opts` come after those defaults, so they may change them. Any
  // failure reads "error while waiting for simulation to complete: CAUSE".
  Status WaitForCondition(const ctx::Ctx& ctx, const kube::Client& client, const WaitConditionFunc& condition,
                          const std::vector<WaitOption>& opts);
  // Sets the desired state "Complete" and updates the whole object as last
  // read (so a stale resource version is refused). "unable to complete
  // simulation: CAUSE".
  Status Complete(const ctx::Ctx& ctx, const kube::Client& client);
  // The same with "Terminated"; "unable to terminate simulation: CAUSE".
  Status Terminate(const ctx::Ctx& ctx, const kube::Client& client);
  // Deletes the object; "unable to delete simulation: CAUSE".
  Status Delete(const ctx::Ctx& ctx, const kube::Client& client) const;

  // The REST configuration of the simulated control plane, reached through
  // the Space that the kubeconfig of `mctx` points into, as any control
  // plane of the simulation's group. Errors: "current kubeconfig is not
  // pointed at a space cluster", "simulation has not been populated with a
  // simulated control plane name".
  Result<kubeconfig::RestConfig> RESTConfig(const ctx::Ctx& ctx, const morvane::Context& mctx) const;

  // The differences the simulation recorded, built once and kept while not
  // empty. `skip` adds kinds to leave out. Errors: "unable to connect to
  // simulated control plane: CAUSE", "error while creating resource diff
  // set: CAUSE".
  Result<std::vector<diff::ResourceDiff>> DiffSet(const ctx::Ctx& ctx, const morvane::Context& mctx,
                                                  const std::vector<GroupKind>& skip);

  // Builds the differences of `changes` against the simulated control plane
  // at `config` (see diffset.cc).
  Result<std::vector<diff::ResourceDiff>> CreateResourceDiffSet(
      const ctx::Ctx& ctx, const kubeconfig::RestConfig& config,
      const std::vector<spaces::v1alpha1::SimulationChange>& changes, const std::vector<GroupKind>& skip) const;

 private:
  friend Result<Run> Start(const ctx::Ctx&, const kube::Client&, const std::string&, const std::string&,
                           const std::vector<Option>&);
  friend Result<Run> GetExisting(const ctx::Ctx&, const kube::Client&, const std::string&, const std::string&,
                                 const std::vector<Option>&);
  friend Option WithDebugPrintfFunc(DebugPrintf fn);

  void Debug(const std::string& line) const {
    if (debug_printf_) debug_printf_(line);
  }
  Status SetDesiredState(const ctx::Ctx& ctx, const kube::Client& client, std::string_view state);

  Simulation simulation_;
  std::vector<diff::ResourceDiff> diff_set_;
  DebugPrintf debug_printf_;
};

// Creates a Simulation of control plane `ctp` in group `ns` (named after the
// control plane with a generated suffix unless WithName says otherwise),
// after applying `opts` to the new run and object. "error creating
// simulation: CAUSE".
Result<Run> Start(const ctx::Ctx& ctx, const kube::Client& client, const std::string& ns, const std::string& ctp,
                  const std::vector<Option>& opts);
// Loads the Simulation `name` of group `ns`, then applies `opts` to the
// local copy only. "error getting existing simulation: CAUSE".
Result<Run> GetExisting(const ctx::Ctx& ctx, const kube::Client& client, const std::string& ns,
                        const std::string& name, const std::vector<Option>& opts);

// The kinds every diff set leaves out: revisions and runtime objects of
// Crossplane's packages and compositions.
const std::vector<GroupKind>& AlwaysSkipped();

// Removes, in place, the fields of an object that every copy changes
// (identity, bookkeeping, the cloned state itself, condition times); an
// annotation map left empty goes too.
// Errors: "unable to expand wildcards in ignored fields: CAUSE", "cannot
// delete field: CAUSE".
Status RemoveFieldsForDiff(json::Value& obj);

}  // namespace qo::simulation
