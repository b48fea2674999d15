/*
 * Drives simulations from hooks on the hub and on the copied control planes. A create leads to
 * StartAccepting, which copies the source's store and notes the version of every copied object. A
 * successful write to the copy then marks the simulation changed, and the next get or list of it
 * runs Finish, which compares the copy with those notes. states_ links these steps. mu_ guards it
 * and is held just for the map access, not across calls to the hub or a control plane.
 */
#include "testing/fakekube/simulation.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/json/json.h"

namespace qo::fakekube {

namespace {

const GVR kSimulations{"spaces.morvane.io", "v1alpha1", "simulations"};
constexpr const char* kClonedState = "simulation.spaces.morvane.io/cloned-state";

// The cast to whole seconds keeps a fraction out of %S, so the text has the plain form of
// Kubernetes timestamps.
std::string Now() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Returns a complete conditions array with one entry, so assigning it replaces whatever conditions
// the simulation had. The transition time is the moment of the call.
json::Value Accepting(const std::string& status, const std::string& reason) {
  return json::Value::array(
      {{{"type", "AcceptingChanges"}, {"status", status}, {"reason", reason}, {"lastTransitionTime", Now()}}});
}

}  // namespace

ResourceType SimulationType() {
  return ResourceType{.gvr = kSimulations,
                      .kind = "Simulation",
                      .namespaced = true,
                      .categories = {"spaces"},
                      .status_subresource = true,
                      .generation = true,
                      .builtin = false};
}

// Both hooks capture `this`, so the controller must live for as long as the hub can still handle
// requests.
SimulationController::SimulationController(FakeSpace& space, Options options)
    : space_(space), options_(options) {
  space_.Hub().Register(SimulationType());
  // Returning no Reply leaves the answer to the hub, which then reads the store as BeforeHub left
  // it.
  space_.Hub().OnRequest([this](const RequestInfo& info) -> std::optional<Reply> {
    BeforeHub(info);
    return std::nullopt;
  });
  space_.Hub().AfterRequest([this](const RequestInfo& info, int code) { AfterHub(info, code); });
}

// Finishes due simulations ahead of the hub's answer, so the very read that finds a change already
// shows "Complete". An empty namespace or name in the request matches everything: a list of "team"
// finishes all due simulations of that group, a get of team/a at most that one.
void SimulationController::BeforeHub(const RequestInfo& info) {
  if (info.gvr != kSimulations || !options_.finish_after_changes) return;
  if (info.verb != "get" && info.verb != "list") return;
  // The keys are collected first because Finish locks mu_ itself, and locking a std::mutex twice
  // on one thread is undefined. Finish also writes to entries of the map being walked here.
  std::vector<std::pair<std::string, std::string>> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, st] : states_) {
      if (!st.changed || st.finished) continue;
      if (!info.namespace_.empty() && key.first != info.namespace_) continue;
      if (!info.name.empty() && key.second != info.name) continue;
      due.push_back(key);
    }
  }
  // An error from Finish is dropped and the read goes on.
  for (const auto& [group, name] : due) (void)Finish(group, name);
}

// Codes from 300 up are ignored, since a refused request gives the controller nothing to act on.
void SimulationController::AfterHub(const RequestInfo& info, int code) {
  if (info.gvr != kSimulations || code >= 300) return;
  if (info.verb == "create" && options_.start_on_create) {
    // The object just created is the newest of its namespace.
    std::string newest;
    uint64_t newest_rv = 0;
    for (const auto& obj : space_.Hub().List(kSimulations, info.namespace_)) {
      // Versions are compared as numbers because as text "9" would sort after "10". They must be
      // decimal: stoull throws on anything else.
      uint64_t rv = std::stoull(obj["metadata"].value("resourceVersion", "0"));
      if (rv >= newest_rv) {
        newest_rv = rv;
        newest = obj["metadata"].value("name", "");
      }
    }
    bool fresh;
    {
      std::lock_guard lock(mu_);
      // A simulation that already has a state is not copied a second time, and an empty namespace
      // leaves nothing to start.
      fresh = !newest.empty() && !states_.contains({info.namespace_, newest});
    }
    // The create has been handled by now, so a failure here, such as a controlPlaneName that names
    // no control plane, does not reach the client.
    if (fresh) (void)StartAccepting(info.namespace_, newest);
    return;
  }
  if (info.verb == "update" && options_.finish_after_changes) {
    auto obj = space_.Hub().Get(kSimulations, info.namespace_, info.name);
    if (obj && (*obj)["spec"].value("desiredState", "") == "Complete") {
      bool finished;
      {
        std::lock_guard lock(mu_);
        auto it = states_.find({info.namespace_, info.name});
        // A simulation without a state counts as finished, so one that was never started
        // (start_on_create off, for example) is not handed to Finish.
        finished = it == states_.end() || it->second.finished;
      }
      if (!finished) (void)Finish(info.namespace_, info.name);
    }
  }
}

// Works in a fixed order: add the control plane, copy the store, install the change hook, record
// the state and write the status last. A client that sees AcceptingChanges "True" can therefore
// rely on the copy being complete.
Status SimulationController::StartAccepting(const std::string& group, const std::string& name) {
  auto sim = space_.Hub().Get(kSimulations, group, name);
  if (!sim) return Fail(fmt::format("fakekube: no simulation {}/{}", group, name));
  std::string source_name = (*sim)["spec"].value("controlPlaneName", "");
  FakeKube* source = space_.ControlPlane(group, source_name);
  if (source == nullptr) return Fail(fmt::format("fakekube: no control plane {}/{}", group, source_name));
  std::string simulated_name = name + "-sim";
  FakeKube* simulated = QO_TRY(space_.AddControlPlane(group, simulated_name));

  State st;
  st.simulated = simulated;
  std::vector<ResourceType> types = source->Types();
  // Kinds are registered even when the source holds no objects of them, so the copy serves the
  // same API and Finish can find new objects of those kinds.
  for (const auto& t : types) simulated->Register(t);
  for (const auto& t : types) {
    for (json::Value obj : source->List(t.gvr)) {
      // Taken before the annotation is added, so the annotation holds the object as the source had
      // it and not a copy of itself.
      json::Value clone = obj;
      obj["metadata"]["annotations"][kClonedState] = clone.dump();
      json::Value stored = QO_TRY(simulated->Restore(std::move(obj)));
      const json::Value& md = stored["metadata"];
      // The version comes from the stored result, not from the source, because Finish compares it
      // with the simulated store. A ConfigMap "app" in "default" gets the key ("/configmaps",
      // "default", "app"), as the core group is empty. Cluster-scoped objects have an empty
      // namespace.
      st.copied[{t.gvr.group + "/" + t.gvr.resource, md.value("namespace", ""), md.value("name", "")}] =
          Copied{t.gvr.GroupVersion(), t.kind, md.value("resourceVersion", "")};
    }
  }
  // The hook outlives this call, so it holds the names by value and looks the state up anew each
  // time. Reads and failed requests leave `changed` alone.
  simulated->AfterRequest([this, group, name](const RequestInfo& info, int code) {
    static const std::set<std::string> kWrites = {"create", "update", "patch", "delete", "deletecollection"};
    if (code >= 300 || !kWrites.contains(info.verb)) return;
    std::lock_guard lock(mu_);
    states_[{group, name}].changed = true;
  });
  {
    std::lock_guard lock(mu_);
    states_[{group, name}] = std::move(st);
  }
  QO_TRY(space_.Hub().Mutate(kSimulations, group, name, [&](json::Value& o) {
    o["status"]["simulatedControlPlaneName"] = simulated_name;
    o["status"]["conditions"] = Accepting("True", "SimulationRunning");
  }));
  return Ok();
}

// Compares the simulated store with the versions noted at the copy. A key not copied is a Create,
// a copied key with another version an Update, and a copied key no longer present a Delete.
Status SimulationController::Finish(const std::string& group, const std::string& name) {
  State st;
  {
    std::lock_guard lock(mu_);
    auto it = states_.find({group, name});
    if (it == states_.end()) return Fail(fmt::format("fakekube: simulation {}/{} was not started", group, name));
    // Set before the comparison starts, so that a read or update arriving meanwhile does not make
    // the hooks finish the simulation again. The comparison then works on a copy of the state,
    // without the lock.
    it->second.finished = true;
    st = it->second;
  }
  json::Value changes = json::Value::array();
  auto ref = [](const std::string& api_version, const std::string& kind, const std::string& ns,
                const std::string& obj_name) {
    json::Value r = {{"apiVersion", api_version}, {"kind", kind}, {"name", obj_name}};
    if (!ns.empty()) r["namespace"] = ns;
    return r;
  };
  // Gathers the keys still in the simulated store; the last loop needs them to tell which copies
  // are gone.
  std::set<std::tuple<std::string, std::string, std::string>> present;
  for (const auto& t : st.simulated->Types()) {
    for (const auto& obj : st.simulated->List(t.gvr)) {
      const json::Value& md = obj["metadata"];
      std::tuple<std::string, std::string, std::string> key{t.gvr.group + "/" + t.gvr.resource,
                                                            md.value("namespace", ""), md.value("name", "")};
      present.insert(key);
      auto it = st.copied.find(key);
      if (it == st.copied.end()) {
        changes.push_back({{"change", "Create"},
                           {"objectRef", ref(t.gvr.GroupVersion(), t.kind, std::get<1>(key), std::get<2>(key))}});
      } else if (it->second.resource_version != md.value("resourceVersion", "")) {
        // An object copied at version 12 and now at 15 is listed, one still at 12 is not. An
        // object deleted and created again under the same name also lands here if its version
        // differs, as its key was copied.
        changes.push_back({{"change", "Update"},
                           {"objectRef", ref(t.gvr.GroupVersion(), t.kind, std::get<1>(key), std::get<2>(key))}});
      }
    }
  }
  // Nothing is left in the store to describe a deleted object, so its API version and kind come
  // from the record made at the copy.
  for (const auto& [key, copy] : st.copied) {
    if (present.contains(key)) continue;
    changes.push_back(
        {{"change", "Delete"}, {"objectRef", ref(copy.api_version, copy.kind, std::get<1>(key), std::get<2>(key))}});
  }
  QO_TRY(space_.Hub().Mutate(kSimulations, group, name, [&](json::Value& o) {
    o["spec"]["desiredState"] = "Complete";
    o["status"]["conditions"] = Accepting("False", "SimulationComplete");
    // Without changes status.changes is not written at all, rather than set to an empty array.
    if (!changes.empty()) o["status"]["changes"] = changes;
  }));
  return Ok();
}

// The FakeSpace owns the returned server, so the pointer must not be used after the space is gone.
FakeKube* SimulationController::Simulated(const std::string& group, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = states_.find({group, name});
  return it == states_.end() ? nullptr : it->second.simulated;
}

}  // namespace qo::fakekube
