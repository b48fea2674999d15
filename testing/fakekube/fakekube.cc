/*
 * Wraps an apiserver::Server and steps into its request handling as its interceptor. A request
 * passes Admit, which records it and checks the token, then Before, where hooks or a queued
 * failure may answer in place of the server, and After once it has been answered. Store methods go
 * straight to the server's store and so meet neither the token check nor the hooks. One mutex
 * guards the token, hooks, failures, recorded requests and port-forward settings, and it is
 * released before a hook runs. With port forwarding on, a second listener stands in front and URL
 * names that one.
 */
#include "testing/fakekube/fakekube.h"

#include <cctype>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "lib/json/base64.h"
#include "lib/kube/apiserver/object.h"
#include "testing/fakekube/portforward.h"
#include "testing/httptest/tls.h"

namespace qo::fakekube {

// Static because it runs in the constructor's initializer list, before the object is complete.
// Token, tls and port_forward are not passed on, since this class handles them itself.
apiserver::Server::Options FakeKube::ServerOptions(const Options& options, const std::string& cert_pem,
                                                   const std::string& key_pem) {
  apiserver::Server::Options o;
  o.cert_pem = cert_pem;
  o.key_pem = key_pem;
  o.host = options.host;
  o.port = options.port;
  o.check_namespaces = options.check_namespaces;
  o.bookmark_interval = options.bookmark_interval;
  o.git_version = options.git_version;
  o.read_only = options.read_only;
  o.error_prefix = "fakekube: ";
  return o;
}

// Makes a new CA on each call, so two TLS servers do not trust each other's certificates. Without
// TLS all three strings stay empty, and Kubeconfig reads an empty CA as plain HTTP.
FakeKube::TLSMaterial FakeKube::MakeTLS(bool tls) {
  if (!tls) return {};
  auto ca = httptest::TestCA::Make("fakekube CA");
  auto leaf = ca.IssueServer({"localhost"}, {"127.0.0.1", "::1"});
  return TLSMaterial{ca.cert_pem(), leaf.cert_pem, leaf.key_pem};
}

FakeKube::FakeKube() : FakeKube(Options{}) {}

// Delegates so that MakeTLS runs once and the CA kept for clients is the one that signed the
// server's certificate.
FakeKube::FakeKube(Options options) : FakeKube(options, MakeTLS(options.tls)) {}

// Members initialize in the order the class declares them: options_ has to come before server_ and
// token_, which are built from it.
FakeKube::FakeKube(Options options, TLSMaterial tls)
    : options_(std::move(options)),
      ca_pem_(std::move(tls.ca_pem)),
      server_(ServerOptions(options_, tls.cert_pem, tls.key_pem)),
      token_(options_.token) {
  server_.SetInterceptor(this);
}

// Stops before the members go: the mutex, hooks and request list are declared after server_ and so
// are destroyed ahead of it, while a request still being served would use them.
FakeKube::~FakeKube() { Stop(); }

// The server starts first because the front listener hands its port to each connection.
Status FakeKube::Start() {
  if (auto st = server_.Start(); !st) return Fail(Wrap(st.error(), "fakekube"));
  if (options_.port_forward) {
    if (options_.tls) return Fail("fakekube: port forwarding is served over plain HTTP only");
    front_ = std::make_unique<httptest::Listener>();
    if (auto st = front_->ListenTCP(); !st) return Fail(Wrap(st.error(), "fakekube"));
    front_->Serve([this](int fd) { ServeFront(*this, fd, front_->stop_fd(), server_.port()); });
  }
  return Ok();
}

// The front is stopped before the server its connections are pointed at.
void FakeKube::Stop() {
  if (front_) front_->Stop();
  server_.Stop();
}

// The front's port wins when there is one, so kubeconfigs written from this URL lead clients
// through the listener that handles port forwards.
std::string FakeKube::URL() const {
  if (front_) return fmt::format("http://127.0.0.1:{}", front_->port());
  return server_.URL();
}

// Port 80 of pod web in namespace default is stored as "default/web:80"; naming the same port
// again replaces its backend.
void FakeKube::ForwardPodPort(const std::string& ns, const std::string& pod, int port, int backend_port) {
  std::lock_guard lock(mu_);
  backends_[fmt::format("{}/{}:{}", ns, pod, port)] = backend_port;
}

std::optional<int> FakeKube::PodPortBackend(const std::string& ns, const std::string& pod, int port) const {
  std::lock_guard lock(mu_);
  auto it = backends_.find(fmt::format("{}/{}:{}", ns, pod, port));
  if (it == backends_.end()) return std::nullopt;
  return it->second;
}

void FakeKube::ServePortForwardWith(PortForwardServer serve) {
  std::lock_guard lock(mu_);
  port_forward_server_ = std::move(serve);
}

// Returns a copy, so the caller can run it for as long as a connection lasts without holding mu_.
FakeKube::PortForwardServer FakeKube::PortForwardServerInUse() const {
  std::lock_guard lock(mu_);
  return port_forward_server_;
}

// An exact, case-sensitive match of the whole header value: "bearer x" does not pass for token x.
bool FakeKube::Authorized(std::string_view authorization) const {
  std::lock_guard lock(mu_);
  return token_.empty() || authorization == "Bearer " + token_;
}

// URL() needs the listening port, so call this after Start when the port is picked by the system.
// The token is the one given at construction; SetToken does not change it here.
std::string FakeKube::Kubeconfig() const {
  std::string cluster = fmt::format("    server: {}\n", URL());
  // Plain HTTP has no CA, and the line is then left out rather than written with an empty value.
  if (!ca_pem_.empty()) {
    std::string b64;
    json::AppendBase64(b64, reinterpret_cast<const uint8_t*>(ca_pem_.data()), ca_pem_.size());
    cluster += fmt::format("    certificate-authority-data: {}\n", b64);
  }
  std::string user = options_.token.empty() ? "  user: {}\n" : fmt::format("  user:\n    token: {}\n", options_.token);
  return fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n{}  name: fakekube\ncontexts:\n- context:\n    cluster: "
      "fakekube\n    namespace: default\n    user: fakekube\n  name: fakekube\ncurrent-context: fakekube\nusers:\n- "
      "name: fakekube\n{}preferences: {{}}\n",
      cluster, user);
}

Status FakeKube::WriteKubeconfig(const std::filesystem::path& path) const {
  // The temporary file sits beside the target, as in "kubeconfig.tmp1234" for process 1234, so the
  // rename stays on one file system and a reader sees the old file or the complete new one.
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp{}", getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return Fail(fmt::format("open {}: cannot create", tmp.string()));
    out << Kubeconfig();
    // Closing flushes the buffered text, so a write error such as a full disk shows in the stream
    // state tested next.
    out.close();
    if (!out) return Fail(fmt::format("write {}: failed", tmp.string()));
  }
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return Fail(fmt::format("rename {}: {}", path.string(), ec.message()));
  }
  return Ok();
}

void FakeKube::Register(ResourceType type) { server_.store().Register(std::move(type)); }

std::optional<ResourceType> FakeKube::Lookup(const std::string& api_version, const std::string& kind) const {
  return server_.store().Lookup(api_version, kind);
}

std::vector<ResourceType> FakeKube::Types() const { return server_.store().Types(); }

Status FakeKube::Seed(std::string_view yaml) { return server_.store().Seed(yaml); }

Result<json::Value> FakeKube::Put(json::Value object) { return server_.store().Put(std::move(object)); }

std::optional<json::Value> FakeKube::Get(const GVR& gvr, const std::string& ns, const std::string& name) const {
  return server_.store().Get(gvr, ns, name);
}

std::vector<json::Value> FakeKube::List(const GVR& gvr, const std::string& ns) const {
  return server_.store().List(gvr, ns);
}

void FakeKube::Scan(const GVR& gvr, const std::string& after,
                    const std::function<bool(const std::string& key, const json::Value&)>& fn) const {
  server_.store().Scan(gvr, after, fn);
}

// Holds the store's lock from the lookup to the last write, so no other change comes between
// reading the object and storing it. `fn` runs under that lock and should only edit the value it
// is given, not call the store methods.
Result<json::Value> FakeKube::Mutate(const GVR& gvr, const std::string& ns, const std::string& name,
                                     const std::function<void(json::Value&)>& fn) {
  apiserver::Store& store = server_.store();
  auto lock = store.Lock();
  auto type = store.FindLocked(gvr);
  if (!type) return Fail(fmt::format("fakekube: no resource {}", gvr.GroupVersion() + "/" + gvr.resource));
  auto& objects = store.ObjectsLocked(*type);
  auto it = objects.find(apiserver::Store::Key(*type, ns, name));
  if (it == objects.end()) return std::unexpected(apiserver::NotFound(*type, name));
  json::Value obj = apiserver::AtVersion(it->second, *type);
  // Kept from before `fn` runs, to tell afterwards whether it touched the status; a missing status
  // reads as null.
  json::Value status_before = obj.value("status", json::Value());
  fn(obj);
  json::Value status_after = obj.value("status", json::Value());
  // Without a resourceVersion the update has nothing to be compared with for a stale-version
  // conflict.
  obj["metadata"].erase("resourceVersion");
  json::Value result = QO_TRY(store.UpdateLocked(*type, ns, name, obj, "", false, false));
  // A kind with a status subresource takes its status through a separate update. If `fn` sets
  // spec.replicas and status.readyReplicas, the first update carries the spec and this one the
  // status. It builds on the first one's result, so it continues from the object as just stored.
  if (type->status_subresource && status_after != status_before) {
    result["status"] = status_after;
    // `fn` removed the status, so the key goes too instead of staying behind as an explicit null.
    if (status_after.is_null()) result.erase("status");
    result = QO_TRY(store.UpdateLocked(*type, ns, name, result, "status", false, false));
  }
  return result;
}

Status FakeKube::Remove(const GVR& gvr, const std::string& ns, const std::string& name) {
  return server_.store().Remove(gvr, ns, name);
}

Result<json::Value> FakeKube::Restore(json::Value object) { return server_.store().Restore(std::move(object)); }

void FakeKube::SetPodLog(const std::string& ns, const std::string& pod, const std::string& container,
                         std::string text) {
  server_.store().SetPodLog(ns, pod, container, std::move(text));
}

// Hooks add up and run in the order they were added; there is no way to take one out again.
void FakeKube::OnRequest(BeforeHook before) {
  std::lock_guard lock(mu_);
  before_.push_back(std::move(before));
}

void FakeKube::AfterRequest(AfterHook after) {
  std::lock_guard lock(mu_);
  after_.push_back(std::move(after));
}

// Failures queue up, and each is used once. The reply is built here, so serving it later only
// copies it.
void FakeKube::FailNext(int code, std::string reason, std::string message, std::string verb) {
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{std::move(verb), Reply::Status(code, reason, message)});
}

std::vector<RequestInfo> FakeKube::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeKube::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeKube::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeKube::Mount(std::string prefix, FakeKube* child) { server_.Mount(std::move(prefix), &child->server_); }

// Records the request before checking it, so Requests() also shows those refused here. The token
// is copied under the lock, and a concurrent SetToken affects the next request, not this one.
std::optional<Reply> FakeKube::Admit(const RequestInfo& info) {
  std::string token;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(info);
    token = token_;
  }
  if (token.empty()) return std::nullopt;
  const std::string& auth = info.authorization;
  // As in a real cluster with anonymous access, a request without credentials is a known but
  // powerless user and gets 403, while a wrong token gets 401 below.
  if (auth.empty()) {
    static const std::set<std::string> kPublic = {"/version", "/healthz", "/livez", "/readyz"};
    if (kPublic.contains(info.path)) return std::nullopt;
    // No verb means the path names no resource, so the message speaks of the path instead.
    if (info.verb.empty()) {
      return Reply::Status(403, "Forbidden",
                           fmt::format("forbidden: User \"system:anonymous\" cannot get path \"{}\"", info.path),
                           json::Value::object());
    }
    // Getting configmap x in default reads: configmaps "x" is forbidden: User "system:anonymous"
    // cannot get resource "configmaps" in API group "" in the namespace "default".
    std::string message = fmt::format(
        "{} is forbidden: User \"system:anonymous\" cannot {} resource \"{}\" in API group \"{}\"{}",
        info.gvr.resource + (info.name.empty() ? "" : " \"" + info.name + "\""), info.verb, info.gvr.resource,
        info.gvr.group,
        info.namespace_.empty() ? std::string(" at the cluster scope")
                                : fmt::format(" in the namespace \"{}\"", info.namespace_));
    json::Value d{{"kind", info.gvr.resource}};
    if (!info.name.empty()) d["name"] = info.name;
    if (!info.gvr.group.empty()) d["group"] = info.gvr.group;
    return Reply::Status(403, "Forbidden", message, d);
  }
  if (auth != "Bearer " + token) return Reply::Status(401, "Unauthorized", "Unauthorized");
  return std::nullopt;
}

// The first hook to give a reply ends the search, leaving later hooks unrun and queued failures in
// place for another request.
std::optional<Reply> FakeKube::Before(const RequestInfo& info) {
  std::vector<BeforeHook> before;
  {
    std::lock_guard lock(mu_);
    // Copied so that hooks run without mu_ and may themselves call OnRequest, FailNext or
    // Requests. The copy also means that a counter a lambda captures by value does not carry over
    // between requests; capture it by reference.
    before = before_;
  }
  for (const auto& hook : before)
    if (auto r = hook(info)) return r;
  // One lock covers both finding and erasing, so two simultaneous requests cannot use up the same
  // failure.
  std::lock_guard lock(mu_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    // The oldest match wins, not simply the oldest entry: with failures for "create" and then for
    // any verb queued, a get takes the second and the first waits for a create.
    if (it->verb.empty() || it->verb == info.verb) {
      // Copied out first, since erasing destroys the entry the iterator points to.
      Reply r = it->reply;
      failures_.erase(it);
      return r;
    }
  }
  return std::nullopt;
}

// Works on a copy of the list, as Before does, so a hook may add another, which first runs for a
// later request. Its result cannot change the answer, which has already been given.
void FakeKube::After(const RequestInfo& info, int code) {
  std::vector<AfterHook> after;
  {
    std::lock_guard lock(mu_);
    after = after_;
  }
  for (const auto& hook : after) hook(info, code);
}

void FakeKube::RegisterClusterKinds() {
  struct Kind {
    const char* group;
    const char* version;
    const char* resource;
    const char* kind;
    bool namespaced;
    bool status;
  };
  // The last two columns say whether the kind is namespaced and whether it has a status
  // subresource. The latter decides if Mutate writes status in a second update.
  const Kind kinds[] = {
      {"rbac.authorization.k8s.io", "v1", "roles", "Role", true, false},
      {"rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true, false},
      {"rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false, false},
      {"rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false, false},
      {"networking.k8s.io", "v1", "ingresses", "Ingress", true, true},
      {"networking.k8s.io", "v1", "ingressclasses", "IngressClass", false, false},
      {"apps", "v1", "statefulsets", "StatefulSet", true, true},
      {"apps", "v1", "replicasets", "ReplicaSet", true, true},
      {"apps", "v1", "daemonsets", "DaemonSet", true, true},
      {"policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true, true},
      {"admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations", "ValidatingWebhookConfiguration", false,
       false},
      {"admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations", "MutatingWebhookConfiguration", false,
       false},
  };
  for (const auto& k : kinds) {
    ResourceType t;
    t.gvr = {k.group, k.version, k.resource};
    t.kind = k.kind;
    t.singular = k.kind;
    // The singular is the kind in lower case, "ClusterRole" becoming "clusterrole"; plurals are
    // spelled out in the table because "ingresses" and "policies"-like forms do not follow from
    // adding an "s".
    for (auto& c : t.singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t.namespaced = k.namespaced;
    t.status_subresource = k.status;
    // Set for all of these kinds, including those without a status, so their objects carry
    // metadata.generation.
    t.generation = true;
    Register(t);
  }
}

}  // namespace qo::fakekube
