// An in-process Kubernetes API server for tests, on 127.0.0.1 over plain
// HTTP or TLS (a certificate from a CA made when it is constructed), also run as the
// `fakekube` program. The serving core is lib/kube/apiserver; this layer adds
// what tests need of it: bearer tokens, request hooks and recorded requests,
// injected failures, and kubeconfigs.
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
//   - Services (but ExternalName) get a cluster IP when made without one,
//     and keep it;
//   - CustomResourceDefinitions, once stored, serve their group/versions
//     with their scope, names, short names, categories and status
//     subresource, and get Established and NamesAccepted conditions;
//   - namespaced objects need their namespace to exist (unless turned off).
// Workload controllers are testing/fakekube/controllers.h's.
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
#include "lib/kube/apiserver/request.h"
#include "lib/kube/apiserver/resource.h"
#include "lib/kube/apiserver/server.h"
#include "lib/kube/apiserver/status.h"
#include "lib/kube/apiserver/table.h"
#include "testing/httptest/listener.h"

namespace qo::fakekube {

using apiserver::GVR;
using apiserver::Reply;
using apiserver::RequestInfo;
using apiserver::ResourceType;
using apiserver::TableFor;

class FakeKube : private apiserver::Server::Interceptor {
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
    // Serve pods' "portforward" subresource over SPDY/3.1 as the real
    // server does (protocol portforward.k8s.io), to the backends that
    // ForwardPodPort names. Plain HTTP only; the server then listens on a
    // port of its own choosing.
    bool port_forward = false;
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
  int port() const { return server_.port(); }
  // The CA certificate (PEM) signing the server certificate; empty for HTTP.
  const std::string& CAPEM() const { return ca_pem_; }
  // A kubeconfig (context "fakekube", namespace "default") for this server,
  // with the CA and token inlined.
  std::string Kubeconfig() const;
  // Writes Kubeconfig() to `path` (through a temporary file, mode 0600).
  Status WriteKubeconfig(const std::filesystem::path& path) const;

  // The store's methods (lib/kube/apiserver/store.h), errors starting
  // "fakekube: ". Scan's `fn` must not call back into this FakeKube. Pod
  // logs are served at GET .../pods/NAME/log; a container without text set
  // has an empty log. Mutate changes a stored object through `fn` as a
  // controller would, as an update of the whole object (and of its status,
  // where that has its own endpoint); an error when it is missing.
  // Registers the kinds a real cluster has beyond the built-in ones, which
  // charts install: RBAC (roles, cluster roles and their bindings),
  // networking (ingresses, ingress classes), apps (stateful sets, replica
  // sets, daemon sets), policy (pod disruption budgets) and admissionregistration
  // webhooks.
  void RegisterClusterKinds();
  void Register(ResourceType type);
  std::optional<ResourceType> Lookup(const std::string& api_version, const std::string& kind) const;
  std::vector<ResourceType> Types() const;
  Status Seed(std::string_view yaml);
  Result<json::Value> Put(json::Value object);
  std::optional<json::Value> Get(const GVR& gvr, const std::string& ns, const std::string& name) const;
  std::vector<json::Value> List(const GVR& gvr, const std::string& ns = "") const;
  void Scan(const GVR& gvr, const std::string& after,
            const std::function<bool(const std::string& key, const json::Value&)>& fn) const;
  Result<json::Value> Mutate(const GVR& gvr, const std::string& ns, const std::string& name,
                             const std::function<void(json::Value&)>& fn);
  Status Remove(const GVR& gvr, const std::string& ns, const std::string& name);
  Result<json::Value> Restore(json::Value object);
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

  // With the port_forward option: a forward to `port` of the pod reaches
  // 127.0.0.1:`backend_port`. A forward to a pod that does not exist is
  // refused with 404 NotFound; one to a port without a backend gets the
  // connection refusal on its error stream.
  void ForwardPodPort(const std::string& ns, const std::string& pod, int port, int backend_port);
  std::optional<int> PodPortBackend(const std::string& ns, const std::string& pod, int port) const;
  // With the port_forward option: an upgrade that passes the checks (the
  // credentials, the pod) is handed to `serve` instead of the server's own
  // SPDY side: the connection (which `serve` must not close), the bytes
  // read past the request's head and the descriptor that becomes readable
  // when the server stops. `serve` writes the reply itself, so it may also
  // refuse or mangle it. An empty one restores the server's own.
  using PortForwardServer = std::function<void(int fd, std::string rest, int stop_fd)>;
  void ServePortForwardWith(PortForwardServer serve);
  PortForwardServer PortForwardServerInUse() const;
  // Whether a request carries the bearer token (always, without one).
  bool Authorized(std::string_view authorization) const;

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
  int OpenWatches() const { return server_.OpenWatches(); }

 private:
  struct Failure {
    std::string verb;
    Reply reply;
  };
  // The CA certificate, and the server certificate and key it signed.
  struct TLSMaterial {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
  };
  static TLSMaterial MakeTLS(bool tls);
  FakeKube(Options options, TLSMaterial tls);

  std::optional<Reply> Admit(const RequestInfo& info) override;
  std::optional<Reply> Before(const RequestInfo& info) override;
  void After(const RequestInfo& info, int code) override;

  static apiserver::Server::Options ServerOptions(const Options& options, const std::string& cert_pem,
                                                  const std::string& key_pem);

  Options options_;
  std::string ca_pem_;
  apiserver::Server server_;

  mutable std::mutex mu_;
  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::deque<Failure> failures_;
  std::vector<RequestInfo> requests_;
  std::string token_;
  std::map<std::string, int> backends_;
  PortForwardServer port_forward_server_;
  std::unique_ptr<httptest::Listener> front_;
};

}  // namespace qo::fakekube
