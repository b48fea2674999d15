// A Space's simulation controller for tests: serves the Simulation kind of
// spaces.morvane.io/v1alpha1 on a FakeSpace and plays the Space's part.
// Starting a simulation copies the source control plane's store into a new
// control plane of the group (each object carrying its JSON as copied in
// the annotation "simulation.spaces.morvane.io/cloned-state"); finishing
// it records which objects the simulated control plane created, deleted or
// changed since.
//
//   fakekube::FakeSpace space;
//   fakekube::SimulationController sims(space, {});   // before space.Start()
//   ... create a Simulation through the Space's API ...
//   ASSERT_TRUE(sims.StartAccepting("team", "prod-abc12"));
//   ... change the simulated control plane ...
//   ASSERT_TRUE(sims.Finish("team", "prod-abc12"));
//
// With the options below the controller drives simulations by itself, so
// that a client's waits end at their first check, never on a timer.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "lib/errors/errors.h"
#include "testing/fakekube/space.h"

namespace qo::fakekube {

// The Simulation kind as a Space serves it.
ResourceType SimulationType();

class SimulationController {
 public:
  struct Options {
    // Start every simulation as soon as it is created.
    bool start_on_create = true;
    // Finish an accepting simulation when it is read after its simulated
    // control plane has taken a change (or when its client asks for
    // "Complete").
    bool finish_after_changes = true;
  };

  SimulationController(FakeSpace& space, Options options);
  SimulationController(const SimulationController&) = delete;
  SimulationController& operator=(const SimulationController&) = delete;

  // Copies the source control plane into the simulated control plane
  // "NAME-sim" of the group, then reports the simulation accepting
  // changes. An error when the simulation or its source does not exist.
  Status StartAccepting(const std::string& group, const std::string& name);
  // Records the changes made in the simulated control plane since it was
  // copied into status.changes, sets the desired state "Complete" and the
  // reason "SimulationComplete".
  Status Finish(const std::string& group, const std::string& name);
  // The simulated control plane of a started simulation, or null.
  FakeKube* Simulated(const std::string& group, const std::string& name);

 private:
  struct Copied {
    std::string api_version;
    std::string kind;
    std::string resource_version;
  };
  struct State {
    FakeKube* simulated = nullptr;
    // (group/resource, namespace, name) -> the copy's identity and version.
    std::map<std::tuple<std::string, std::string, std::string>, Copied> copied;
    bool changed = false;
    bool finished = false;
  };

  void AfterHub(const RequestInfo& info, int code);
  void BeforeHub(const RequestInfo& info);

  FakeSpace& space_;
  Options options_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, State> states_;
};

}  // namespace qo::fakekube
