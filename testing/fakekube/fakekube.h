// An in-process Kubernetes API server for tests, on 127.0.0.1 over plain
// HTTP or TLS (a certificate from a CA made at start), also run as the
// `fakekube` program.
//
//   fakekube::FakeKube kube({.tls = true, .token = "secret"});
//   ASSERT_TRUE(kube.Start());
//   ASSERT_TRUE(kube.WriteKubeconfig(dir / "kubeconfig"));
//   ASSERT_TRUE(kube.Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x, namespace: default}\n"));
//   ... kubectl or our client against kube.URL() ...
//   auto cm = kube.Get({"", "v1", "configmaps"}, "default", "x");
//
// What it serves, as the real server answers it:
//   - discovery: /version, /api, /api/v1, /apis, /apis/{g}, /apis/{g}/{v}
//     (the unaggregated forms), made from the registered resources;
//   - OpenAPI v3: /openapi/v3 and one document per group-version with the
//     resource paths, their operations (the group, version and kind they
//     serve, the fieldValidation parameter) and open object schemas, enough
//     for kubectl to leave validation to the server (fieldValidation is
//     accepted, unknown fields are kept); OpenAPI v2 is not served (404);
//   - bodies in JSON or YAML, and in protobuf for the kinds kubectl's typed
//     clients create (ConfigMap, Secret, Namespace, ServiceAccount); others
//     get 415 UnsupportedMediaType;
//   - for every resource: get, list (labelSelector, fieldSelector over
//     metadata.name and metadata.namespace, limit and continue, all
//     namespaces), create (generateName), update (409 on a stale
//     resourceVersion), patch (merge, strategic merge read as merge, JSON
//     patch, server-side apply read as a merge that creates when missing;
//     apply needs fieldManager), delete (finalizers hold an object with a
//     deletionTimestamp until they are removed), deletecollection, watch
//     (JSON events per line, bookmarks on request, timeoutSeconds) and the
//     status subresource where registered; dryRun=All answers without
//     storing; lists and gets asked for as a meta.k8s.io Table get one;
//   - errors as Status bodies (kind Status, apiVersion v1, metadata {},
//     status Failure, message, reason, details, code);
//   - objects get uid, resourceVersion (one counter for the whole store),
//     creationTimestamp, and generation (bumped on changes outside metadata
//     and, with a status subresource, status) for kinds that carry one;
//   - CustomResourceDefinitions, once stored, serve their group/versions
//     with their scope, names, short names, categories and status
//     subresource, and get Established and NamesAccepted conditions;
//   - namespaced objects need their namespace to exist (unless turned off).
// Built in: namespaces, configmaps, secrets, serviceaccounts, pods,
// services, events, endpoints, nodes, deployments (apps/v1) and
// customresourcedefinitions (apiextensions.k8s.io/v1); namespaces default,
// kube-system, kube-public and kube-node-lease exist from the start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qo::fakekube {

// A group, version and resource ("" is the core group).
struct GVR {
  std::string group;
  std::string version;
  std::string resource;
  auto operator<=>(const GVR&) const = default;
  // "v1" or "apps/v1".
  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
};

// A served resource.
struct ResourceType {
  GVR gvr;
  std::string kind;
  std::string singular;  // lower-case kind when empty
  bool namespaced = true;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  bool status_subresource = false;
  // Objects carry metadata.generation.
  bool generation = false;
  // Objects of a built-in kind leave apiVersion and kind out of list items.
  bool builtin = true;
};

// What a hook sees of a request.
struct RequestInfo {
  std::string method;
  // get, list, watch, create, update, patch, delete, deletecollection; empty
  // for requests outside the resource paths (discovery, /version).
  std::string verb;
  // The path, percent-decoded.
  std::string path;
  // The request target exactly as it arrived (path and query, escapes
  // kept): what a client put in its request line.
  std::string target;
  GVR gvr;
  std::string namespace_;
  std::string name;
  std::string subresource;
  std::multimap<std::string, std::string> query;
  std::string content_type;
  std::string body;
};

// An answer a hook gives in place of the server's own.
struct Reply {
  int code = 200;
  // JSON text (or any text, for replies a real server should never give).
  std::string body;
  std::string content_type = "application/json";
  // A Status failure body as the server sends it ("details" only when
  // `details` is an object).
  static Reply Status(int code, std::string_view reason, std::string_view message,
                      json::Value details = json::Value());
  static Reply JSON(int code, const json::Value& body);
};

class FakeKube {
 public:
  struct Options {
    // Serve HTTPS with a certificate for 127.0.0.1 and localhost.
    bool tls = false;
    // When set, every request must carry "Authorization: Bearer <token>";
    // others get a 401 Unauthorized Status.
    std::string token;
    // The port on 127.0.0.1; 0 picks a free one.
    int port = 0;
    // Namespaced objects can only be made in namespaces that exist.
    bool check_namespaces = true;
    // Watches asked for bookmarks get one this often.
    std::chrono::milliseconds bookmark_interval{1000};
    // The version /version reports.
    std::string git_version = "v1.32.0";
    // The address to listen on ("::1" for IPv6 loopback).
    std::string host = "127.0.0.1";
    // Refuse every change over HTTP (create, update, patch, delete) with 405
    // MethodNotAllowed, and list only get, list and watch in discovery: a
    // replay of stored objects. Store methods still work.
    bool read_only = false;
  };

  FakeKube();
  explicit FakeKube(Options options);
  ~FakeKube();
  FakeKube(const FakeKube&) = delete;
  FakeKube& operator=(const FakeKube&) = delete;

  Status Start();
  // Ends every watch and stops serving.
  void Stop();

  // "http://127.0.0.1:PORT" or "https://..." (the host in brackets when it
  // is an IPv6 address).
  std::string URL() const;
  int port() const { return port_; }
  // The CA certificate (PEM) signing the server certificate; empty for HTTP.
  const std::string& CAPEM() const { return ca_pem_; }
  // A kubeconfig (context "fakekube", namespace "default") for this server,
  // with the CA and token inlined.
  std::string Kubeconfig() const;
  // Writes Kubeconfig() to `path` (through a temporary file, mode 0600).
  Status WriteKubeconfig(const std::filesystem::path& path) const;

  // Serves another resource (replacing one of the same group, version and
  // resource).
  void Register(ResourceType type);
  // The served resource of a group/version and kind.
  std::optional<ResourceType> Lookup(const std::string& api_version, const std::string& kind) const;
  // Every served resource, in registration order.
  std::vector<ResourceType> Types() const;

  // Stores the objects of a YAML or JSON stream (kind List items too), as a
  // create would, or as an update when the object exists.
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
  // with its store key, in place and as stored (apiVersion unchanged), under
  // the store's lock: `fn` must not call back into this FakeKube. Starts
  // after the key `after` when it is given (a position a previous scan
  // reported); stops when `fn` returns false. For servers that page through
  // many objects and answer with few of them.
  void Scan(const GVR& gvr, const std::string& after,
            const std::function<bool(const std::string& key, const json::Value&)>& fn) const;
  // Changes a stored object through `fn` as an update of the whole object
  // would (resourceVersion, generation, a watch event); an error when it is
  // missing.
  Result<json::Value> Mutate(const GVR& gvr, const std::string& ns, const std::string& name,
                             const std::function<void(json::Value&)>& fn);
  // Deletes a stored object as a DELETE would.
  Status Remove(const GVR& gvr, const std::string& ns, const std::string& name);

  // Stores an object as it was read elsewhere (a backup, a support bundle):
  // uid, creationTimestamp and status are kept, the namespace need not
  // exist, and the resourceVersion is the store's next one. A stored
  // CustomResourceDefinition serves its kinds as a created one does. An
  // error when no registered resource serves the object's kind.
  Result<json::Value> Restore(json::Value object);

  // Pod logs (logs.cc). GET .../pods/NAME/log answers with the text set for
  // the pod's container (the `container` query parameter; without it, the
  // pod's only container), honouring tailLines and limitBytes; the pod must
  // be stored. A container without text set has an empty log.
  void SetPodLog(const std::string& ns, const std::string& pod, const std::string& container, std::string text);

  // Hooks. `before` runs ahead of every request (after authentication); a
  // reply it gives is sent instead. `after` runs once a request has been
  // answered, with the code; it may call the store methods above.
  using BeforeHook = std::function<std::optional<Reply>(const RequestInfo&)>;
  using AfterHook = std::function<void(const RequestInfo&, int code)>;
  void OnRequest(BeforeHook before);
  void AfterRequest(AfterHook after);
  // The next request matching `verb` (any when empty) is answered with a
  // Status failure instead.
  void FailNext(int code, std::string reason, std::string message, std::string verb = "");

  // Accepts this bearer token from now on (an empty one turns the check
  // off), as a server whose credentials were rotated.
  void SetToken(std::string token);

  // Serves `child`'s whole API below `prefix` (a path such as
  // "/apis/g/v/namespaces/n/things/x/k8s", without a final "/"): a request
  // for the prefix or a path below it is answered by `child` as if the rest
  // were its whole path, with the child's store, token and hooks. The child
  // need not be started; it must stay alive until this server is stopped.
  void Mount(std::string prefix, FakeKube* child);

  // Requests seen so far.
  std::vector<RequestInfo> Requests() const;
  void ClearRequests();
  // Watches open right now.
  int OpenWatches() const { return open_watches_.load(); }

 private:
  struct Event {
    uint64_t rv;
    std::string type;
    std::string gr;  // group/resource
    json::Value object;
  };
  struct Failure {
    std::string verb;
    Reply reply;
  };
  struct Outcome {
    int code = 200;
    json::Value body;
    // Sent instead of `body` when set.
    std::string text;
    std::string content_type = "application/json";
  };

  void Serve(const httplib::Request& req, httplib::Response& res);
  Outcome Handle(const RequestInfo& info, const httplib::Request& req, httplib::Response& res,
                 bool* streaming);
  Outcome Discovery(const std::vector<std::string>& segs) const;
  Outcome OpenAPIV3(const std::vector<std::string>& segs) const;
  void Watch(const RequestInfo& info, const ResourceType& type, httplib::Response& res, int local_port,
             int remote_port, std::string as, std::string include);
  Outcome ResourceRequest(const RequestInfo& info, const ResourceType& type, const httplib::Request& req,
                          httplib::Response& res, bool* streaming);
  Outcome PodLog(const RequestInfo& info) const;

  // With mu_ held.
  std::optional<ResourceType> FindLocked(const GVR& gvr) const;
  std::optional<ResourceType> LookupLocked(const std::string& api_version, const std::string& kind) const;
  Result<json::Value> CreateLocked(const ResourceType& type, const std::string& ns, json::Value obj, bool dry_run);
  Result<json::Value> UpdateLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                                   json::Value obj, const std::string& subresource, bool dry_run,
                                   bool create_missing);
  Result<json::Value> DeleteLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                                   bool dry_run, bool* gone);
  Result<json::Value> PutLocked(json::Value object);
  void EmitLocked(const ResourceType& type, std::string event_type, const json::Value& obj);
  void CRDChangedLocked(const json::Value& crd, bool deleted);
  std::string Key(const ResourceType& type, const std::string& ns, const std::string& name) const;

  Options options_;
  std::string ca_pem_;
  std::string cert_pem_;
  std::string key_pem_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> open_watches_{0};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<ResourceType> types_;
  // group/resource -> key "ns/name" -> object
  std::map<std::string, std::map<std::string, json::Value>> objects_;
  uint64_t rv_ = 1;
  std::deque<Event> events_;
  uint64_t oldest_rv_ = 1;
  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::deque<Failure> failures_;
  std::vector<RequestInfo> requests_;
  std::string token_;
  // "ns/pod/container" -> log text
  std::map<std::string, std::string> pod_logs_;
  std::map<std::string, FakeKube*> mounts_;
};

// The meta.k8s.io/v1 Table the server answers for `items` (columns Name and
// Age; rows with the whole object for include "Object", none for "None",
// partial metadata otherwise).
json::Value TableFor(std::vector<json::Value> items, const std::string& include);

}  // namespace qo::fakekube
