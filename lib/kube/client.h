// A Kubernetes API client over unstructured objects.
//
//   auto client = QO_TRY(kube::Client::New(rest_config));
//   kube::GroupVersionResource cms{"", "v1", "configmaps"};
//   json::Value cm = QO_TRY(client.Get(ctx, cms, "default", "x"));
//   QO_TRY(client.Apply(ctx, cms, "default", cm, {.field_manager = "qo-cli", .force = true}));
//
// Objects are JSON values (apiVersion, kind, metadata, ...), sent and
// received as the server writes them. Failed requests give status errors
// (lib/kube/errors.h); transport failures the HTTP client's errors.
//
// Server replies are data from the network: every reply (objects, lists,
// Status bodies, watch events, discovery documents) is decoded through a
// record or checked before use, so a reply of the wrong shape (wrong member
// types, truncated or non-JSON bodies, a JSON value that is not an object)
// is a clear error, never an abort.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/http/client.h"
#include "lib/json/path.h"
#include "lib/json/record.h"
#include "lib/json/write.h"
#include "lib/kube/errors.h"
#include "lib/kube/rate_limiter.h"
#include "lib/kube/exec_credential.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::kube {

using Object = json::Value;

struct GroupVersion {
  std::string group;
  std::string version;
  // "group/version", or the version alone for the core group.
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  // Reads an apiVersion text.
  static GroupVersion Parse(std::string_view api_version);
  bool operator==(const GroupVersion&) const = default;
  auto operator<=>(const GroupVersion&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  GroupVersion GV() const { return {group, version}; }
  // "group/version, Kind=kind" ("/v1, Kind=ConfigMap" for the core group).
  std::string String() const { return group + "/" + version + ", Kind=" + kind; }
  bool operator==(const GroupVersionKind&) const = default;
  auto operator<=>(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  GroupVersion GV() const { return {group, version}; }
  bool operator==(const GroupVersionResource&) const = default;
  auto operator<=>(const GroupVersionResource&) const = default;
};

// The group, version and kind an object declares.
GroupVersionKind GVKOf(const Object& obj);
// Reads a text member along a path ("metadata", "name"); "" when missing or
// not a text.
inline std::string NestedString(const Object& obj, std::initializer_list<std::string_view> path) {
  return json::FindString(obj, path);
}
// The value along a path of object members ("spec", "template"); null when a
// step is missing or not an object.
inline const json::Value* NestedField(const Object& obj, std::initializer_list<std::string_view> path) {
  return json::Find(obj, path);
}

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  int64_t limit = 0;
  std::string continue_token;
  std::string resource_version;
  std::optional<int64_t> timeout_seconds;
  bool allow_watch_bookmarks = false;
};

struct CreateOptions {
  std::string field_manager;
  bool dry_run = false;
};

enum class Propagation { kDefault, kOrphan, kBackground, kForeground };

struct DeleteOptions {
  Propagation propagation = Propagation::kDefault;
  std::optional<int64_t> grace_period_seconds;
};

enum class PatchType { kMerge, kJSON, kStrategicMerge, kApply };

struct PatchOptions {
  std::string field_manager;
  bool force = false;
  // "Strict", "Warn" or "Ignore": how the server treats unknown or
  // duplicate fields; the server's default when empty.
  std::string field_validation;
};

// What PodLogs asks for (the query parameters of a pod's log).
struct PodLogOptions {
  // The container; may be empty for a pod with one container.
  std::string container;
  std::optional<int64_t> tail_lines;
  std::optional<int64_t> limit_bytes;
  // The log of the previous run of the container.
  bool previous = false;
  bool timestamps = false;
};

// One event of a watch.
struct WatchEvent {
  std::string type;  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"
  Object object;
};

// A running watch. Next returns events until the server ends the stream
// (nothing), the context given to Watch ends (its error), or Stop is called.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next event; nothing once the stream has ended or was stopped.
  virtual Result<std::optional<WatchEvent>> Next() = 0;
  // Ends the watch; safe from any thread, and more than once. A Next
  // blocked on another thread returns nothing.
  virtual void Stop() = 0;
};

// An API resource as discovery lists it.
struct APIResource {
  std::string name;
  std::string singular_name;
  bool namespaced = false;
  std::string group;
  std::string version;
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;

  static constexpr std::string_view kName = "APIResource";
  static constexpr auto kFields = json::Fields(
      json::Field(&APIResource::name, "name"), json::Field(&APIResource::singular_name, "singularName"),
      json::Field(&APIResource::namespaced, "namespaced"), json::Field(&APIResource::group, "group"),
      json::Field(&APIResource::version, "version"), json::Field(&APIResource::kind, "kind"),
      json::Field(&APIResource::verbs, "verbs"), json::Field(&APIResource::short_names, "shortNames"),
      json::Field(&APIResource::categories, "categories"));
};

struct APIResourceList {
  std::string group_version;
  std::vector<APIResource> resources;

  static constexpr std::string_view kName = "APIResourceList";
  static constexpr auto kFields = json::Fields(json::Field(&APIResourceList::group_version, "groupVersion"),
                                               json::Field(&APIResourceList::resources, "resources"));
};

// An API group as discovery lists it ("" for the core group).
struct APIGroup {
  std::string name;
  // Versions, the preferred one first.
  std::vector<std::string> versions;
  std::string preferred_version;
};

class Client {
 public:
  // A client for the server of `config` with its TLS settings and
  // credentials (bearer token or token file, basic auth, client
  // certificate, or else an exec plugin, whose credential is shared by all
  // clients of the same settings and fetched again once after a 401, the
  // request then being sent once more).
  //
  // Requests are logged through lib/kube/klog at kubectl's levels: 6 the
  // method, URL, status and latency; 7 the request headers (credentials
  // and cookies masked) and status; 8 the response headers and bodies
  // (truncated; those of Secrets masked).
  static Result<Client> New(const kubeconfig::RestConfig& config);

  const kubeconfig::RestConfig& config() const { return *config_; }

  // The path of a resource collection or object:
  // /api/v1/namespaces/ns/configmaps/x/status. Every part is one escaped
  // path segment (lib/http's PathSegment): a name with "?" or "#" stays
  // inside its segment, and names that could address another resource
  // (empty parts, ".", "..", anything holding "/" or "%", as client-go
  // refuses them) are an error, so such a request is never sent.
  static Result<std::string> Path(const GroupVersionResource& gvr, std::string_view ns,
                                  std::string_view name = "", std::string_view subresource = "");
  // "/api/v1" or "/apis/group/version", checked as Path checks.
  static Result<std::string> GroupVersionPath(const GroupVersion& gv);

  Result<Object> Get(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                     std::string_view name, std::string_view subresource = "") const;
  Result<Object> List(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                      const ListOptions& opts = {}) const;
  // Creates the object in `ns` (its own metadata.namespace when empty); the
  // server fills metadata.name from metadata.generateName.
  Result<Object> Create(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                        const Object& obj, const CreateOptions& opts = {}) const;
  // Replaces the object (or its subresource, "status").
  Result<Object> Update(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                        const Object& obj, std::string_view subresource = "",
                        const CreateOptions& opts = {}) const;
  Status Delete(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                std::string_view name, const DeleteOptions& opts = {}) const;
  Result<Object> Patch(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                       std::string_view name, PatchType type, std::string_view body,
                       const PatchOptions& opts = {}, std::string_view subresource = "") const;
  // Server-side apply of `obj` (named by its metadata).
  Result<Object> Apply(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                       const Object& obj, const PatchOptions& opts,
                       std::string_view subresource = "") const;
  // Starts a watch; events stream until the server ends it or `ctx` ends.
  Result<std::unique_ptr<Watcher>> Watch(const ctx::Ctx& ctx, const GroupVersionResource& gvr,
                                         std::string_view ns, const ListOptions& opts = {}) const;

  // The log of a pod's container as text (logs.cc). Failures are status
  // errors, as for Get.
  Result<std::string> PodLogs(const ctx::Ctx& ctx, std::string_view ns, std::string_view pod,
                              const PodLogOptions& opts = {}) const;

  // Discovery.
  Result<APIResourceList> ServerResourcesForGroupVersion(const ctx::Ctx& ctx,
                                                         const GroupVersion& gv) const;
  // The group-versions the server serves ("v1", "apps/v1", ...), preferred
  // versions first within each group.
  Result<std::vector<GroupVersion>> ServerGroupVersions(const ctx::Ctx& ctx) const;
  // The API groups, the core group first, in the server's order.
  Result<std::vector<APIGroup>> ServerGroups(const ctx::Ctx& ctx) const;

  // A request to a path below the server's URL, with the client's
  // credentials. The reply is returned whatever its status.
  Result<http::Response> Raw(const ctx::Ctx& ctx, http::Request req) const;

 private:
  Client() = default;
  Result<Object> DoJSON(const ctx::Ctx& ctx, http::Request req, std::string_view verb,
                        std::string_view resource, std::string_view name) const;
  // Sets the credentials on `req`; returns the exec credential used, if any.
  Result<std::optional<ExecCredential>> Authorize(const ctx::Ctx& ctx, http::Request& req) const;
  // Waits for the request-rate limiter, when the settings set one.
  Status Throttle(const ctx::Ctx& ctx) const;
  // The transport for a request made with `cred`.
  http::Client Transport(const std::optional<ExecCredential>& cred) const;
  // After a 401 for a request made with `used`: a fresh credential set on
  // `req`, or nothing when there is none to try.
  std::optional<ExecCredential> Reauthorize(const ctx::Ctx& ctx, http::Request& req,
                                            const std::optional<ExecCredential>& used) const;

  std::shared_ptr<const kubeconfig::RestConfig> config_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<ExecAuthenticator> exec_;  // set when the exec plugin gives the credentials
  std::shared_ptr<RateLimiter> limiter_;     // set when the settings limit the request rate
  std::string base_;  // server URL without a final "/"
};

}  // namespace qo::kube
