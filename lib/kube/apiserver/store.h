// The object store behind a server: the served resource types, the objects
// of each resource by namespace and name, one resource version counter for
// the whole store, the recent change events watches read, and pod logs.
//
//   apiserver::Store store;
//   QO_TRY(store.Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x, namespace: default}\n"));
//   auto cm = store.Get({"", "v1", "configmaps"}, "default", "x");
//
// The methods without "Locked" take the store's lock themselves; the others
// are for the request handlers, which hold it (Lock()) across a read and a
// change. Objects get uid, resourceVersion, creationTimestamp, and
// generation (bumped on changes outside metadata and, with a status
// subresource, status) for kinds that carry one. A stored
// CustomResourceDefinition serves its kinds and gets Established and
// NamesAccepted conditions; deleting a namespace deletes what it holds.
// Services other than ExternalName get a cluster IP (10.96.0.0/12) when
// created without one, and keep it when an update leaves it out.
// Namespaces default, kube-system, kube-public and kube-node-lease exist from
// the start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/apiserver/resource.h"

namespace qo::apiserver {

class Store {
 public:
  struct Options {
    // Namespaced objects can only be made in namespaces that exist.
    bool check_namespaces = true;
    // Put before the errors of the store's own methods ("fakekube: ").
    std::string name;
  };
  // A change, as watches see it.
  struct Event {
    uint64_t rv;
    std::string type;  // ADDED, MODIFIED, DELETED
    std::string gr;    // group/resource
    json::Value object;
  };
  // Objects of one resource by key ("ns/name", "/name" when cluster-scoped).
  using Objects = std::map<std::string, json::Value>;

  Store() : Store(Options{}) {}
  explicit Store(Options options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Serves another resource (replacing one of the same group, version and
  // resource).
  void Register(ResourceType type);
  // The served resource of a group/version and kind.
  std::optional<ResourceType> Lookup(const std::string& api_version, const std::string& kind) const;
  std::optional<ResourceType> Find(const GVR& gvr) const;
  // Every served resource, in registration order.
  std::vector<ResourceType> Types() const;

  // Stores the objects of a YAML or JSON stream (kind List items too), as a
  // create would, or as an update when the object exists; objects keep the
  // status they bring.
  Status Seed(std::string_view yaml);
  // Creates or updates one object (found by apiVersion and kind); returns it
  // as stored.
  Result<json::Value> Put(json::Value object);
  // The stored object, if any.
  std::optional<json::Value> Get(const GVR& gvr, const std::string& ns, const std::string& name) const;
  // The stored objects of a resource (all namespaces when `ns` is empty),
  // ordered by namespace and name.
  std::vector<json::Value> List(const GVR& gvr, const std::string& ns = "") const;
  // Hands the stored objects of a resource to `fn` in List's order, each
  // with its key, in place and as stored (apiVersion unchanged), under the
  // lock: `fn` must not call back into the store. Starts after the key
  // `after` when it is given; stops when `fn` returns false.
  void Scan(const GVR& gvr, const std::string& after,
            const std::function<bool(const std::string& key, const json::Value&)>& fn) const;
  // Deletes a stored object as a DELETE would.
  Status Remove(const GVR& gvr, const std::string& ns, const std::string& name);
  // Stores an object as it was read elsewhere (a backup, a support bundle):
  // uid, creationTimestamp and status are kept, the namespace need not
  // exist, and the resourceVersion is the store's next one. An error when no
  // registered resource serves the object's kind.
  Result<json::Value> Restore(json::Value object);
  // The log text of a pod's container.
  void SetPodLog(const std::string& ns, const std::string& pod, const std::string& container, std::string text);

  // Wakes every waiting watch for good.
  void Close();

  // For the request handlers.
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }
  // Waits, with the lock held through `lock`, until `until`, a close, or an
  // event after `after`.
  void WaitLocked(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until,
                  uint64_t after) const;
  bool ClosedLocked() const { return closed_; }
  std::optional<ResourceType> FindLocked(const GVR& gvr) const;
  std::optional<ResourceType> LookupLocked(const std::string& api_version, const std::string& kind) const;
  const std::vector<ResourceType>& TypesLocked() const { return types_; }
  Objects& ObjectsLocked(const ResourceType& type) { return objects_[GroupResource(type)]; }
  const Objects* FindObjectsLocked(const ResourceType& type) const;
  uint64_t VersionLocked() const { return rv_; }
  const std::deque<Event>& EventsLocked() const { return events_; }
  // The oldest resource version the events still reach back to.
  uint64_t OldestLocked() const { return oldest_rv_; }
  const std::map<std::string, std::string>& PodLogsLocked() const { return pod_logs_; }

  Result<json::Value> CreateLocked(const ResourceType& type, const std::string& ns, json::Value obj, bool dry_run);
  // Replaces an object (or its status, for subresource "status"); a stale
  // resourceVersion conflicts. `create_missing` creates one that is not
  // there.
  Result<json::Value> UpdateLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                                   json::Value obj, const std::string& subresource, bool dry_run,
                                   bool create_missing);
  // Deletes an object, or marks it deleted while finalizers hold it (`gone`
  // tells which).
  Result<json::Value> DeleteLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                                   bool dry_run, bool* gone);
  Result<json::Value> PutLocked(json::Value object);

  static std::string Key(const ResourceType& type, const std::string& ns, const std::string& name);
  static std::string GroupResource(const ResourceType& type) { return type.gvr.group + "/" + type.gvr.resource; }

 private:
  void EmitLocked(const ResourceType& type, std::string event_type, const json::Value& obj);
  void CRDChangedLocked(const json::Value& crd, bool deleted);

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool closed_ = false;
  std::vector<ResourceType> types_;
  // group/resource -> key -> object
  std::map<std::string, Objects> objects_;
  uint64_t rv_ = 1;
  // Cluster IPs handed out so far.
  uint32_t service_ips_ = 0;
  std::deque<Event> events_;
  uint64_t oldest_rv_ = 1;
  // "ns/pod/container" -> log text
  std::map<std::string, std::string> pod_logs_;
};

}  // namespace qo::apiserver
