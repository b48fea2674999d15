// Recreates the state of a migration archive in a target cluster.
//
//   importer::ControlPlaneStateImporter im(client, discovery, mapper, {.InputArchive = "xp-state.tar.gz"});
//   for (const Error& problem : im.PreflightChecks(ctx)) ...
//   QO_TRY(im.Import(ctx));
//
// Order: the base types (namespaces, config maps, secrets, runtime and
// store configurations, compositions, XRDs, packages), then a wait until
// the packages are installed and healthy and the XRDs established, then
// every other type folder in byte order with its status. Claims, composites
// and managed resources arrive paused; composites and claims are unpaused
// at the end, managed resources only on request. Every step reports through
// migration::NewSpinner.
//
// The archive is untrusted input (pkg/migration/archive.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/kube/client.h"
#include "lib/kube/discovery.h"
#include "lib/kube/rest_mapper.h"
#include "pkg/migration/archive.h"
#include "pkg/migration/category/category.h"
#include "pkg/migration/meta/v1alpha1/types.h"
#include "pkg/migration/spinner.h"

namespace qo::migration::importer {

// The field manager of every server-side apply.
inline constexpr std::string_view kFieldManager = "qo-controlplane-migrator";

// The base types, imported first and in this order.
const std::vector<std::string>& BaseTypes();

struct Options {
  std::string InputArchive;
  bool UnpauseAfterImport = false;
  std::string LanyardClusterID;
  std::string LanyardClaimNamespace;
};

// Time as the waits see it; tests replace both.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<Status(const ctx::Ctx&, std::chrono::nanoseconds)> sleep =
      [](const ctx::Ctx& c, std::chrono::nanoseconds d) { return ctx::Sleep(c, d); };
};

// The tree of an archive: a file system and the folder that is its root.
struct Tree {
  fs::FsPtr fs;
  std::string root;
  std::string Path(std::string_view rel) const { return fs::Join(root, rel); }
};

// The objects and the type record of one type folder.
struct TypeFolder {
  std::vector<json::Value> objects;
  std::optional<v1alpha1::TypeMeta> meta;
};

// Reads type folders of an export.
class ResourceReader {
 public:
  virtual ~ResourceReader() = default;
  virtual Result<TypeFolder> ReadResources(const std::string& type) const = 0;
};

// Creates or changes objects in the target cluster.
class ResourceApplier {
 public:
  virtual ~ResourceApplier() = default;
  virtual Status ApplyResources(const ctx::Ctx& ctx, const std::vector<json::Value>& objects, bool apply_status) = 0;
  // Gets each object afresh, changes it with `modify` and updates it.
  virtual Status ModifyResources(const ctx::Ctx& ctx, const std::vector<json::Value>& objects,
                                 const category::ModifyFunc& modify) = 0;
};

// Reads the type folders of an archive's tree.
class FileSystemReader : public ResourceReader {
 public:
  explicit FileSystemReader(const Tree& tree) : tree_(tree) {}
  // A missing folder gives nothing. Every file must be "metadata.yaml" or
  // match kObjectPathPattern ("invalid path %q for YAML file, should match
  // regexp %q"), and every object file must hold one object.
  Result<TypeFolder> ReadResources(const std::string& type) const override;

 private:
  const Tree& tree_;
};

class UnstructuredResourceApplier : public ResourceApplier {
 public:
  UnstructuredResourceApplier(const kube::Client& client, kube::RESTMapper& mapper, const Clock& clock)
      : client_(client), mapper_(mapper), clock_(clock) {}

  // Server-side applies every object (and, with `apply_status`, its status
  // subresource), forced, under kFieldManager. A type the target does not
  // serve yet is waited for. Answers worth another try (409, 429, 5xx,
  // time-outs) are retried up to five attempts in all, 0.5 s apart and
  // doubling; the error is then the server's last answer. Fails with
  // "cannot apply resource KIND/NAME: CAUSE".
  Status ApplyResources(const ctx::Ctx& ctx, const std::vector<json::Value>& objects, bool apply_status) override;
  // For every object in order: its mapping, a fresh get, `modify` and an
  // update, retrying API status errors (a conflict, say) with the short
  // retry. Fails with "cannot apply resource KIND/NAME: CAUSE", where the
  // cause is "cannot get REST mapping", "cannot get resource", "cannot modify
  // resource" or "cannot update resource" with the error beneath.
  Status ModifyResources(const ctx::Ctx& ctx, const std::vector<json::Value>& objects,
                         const category::ModifyFunc& modify) override;
  // Waits (every crd_wait_interval, up to crd_wait_timeout) for the mapping of
  // the object's group and kind at its version.
  Result<kube::RESTMapping> WaitForRESTMapping(const ctx::Ctx& ctx, const json::Value& object);

  std::chrono::nanoseconds crd_wait_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds crd_wait_interval = std::chrono::seconds(3);

 private:
  const kube::Client& client_;
  kube::RESTMapper& mapper_;
  const Clock& clock_;
};

// Imports type folders, pausing what must arrive paused.
class PausingResourceImporter {
 public:
  PausingResourceImporter(const ResourceReader& reader, ResourceApplier& applier)
      : reader_(reader), applier_(applier) {}

  // Reads the type folder and applies its objects (with their status when
  // `apply_status` holds, the export did not pause the source and the type
  // record says the type has a status subresource). Claims, composites and
  // managed resources are paused on the way in unless the export paused
  // them already. With a connector cluster ID and claim namespace, claims
  // are renamed into that namespace (created first unless it is "default")
  // and composites' claim references follow. Returns how many objects were
  // read. Errors: "cannot get %q resources: CAUSE", "cannot apply %q
  // resources: CAUSE".
  Result<int64_t> ImportResources(const ctx::Ctx& ctx, const std::string& type, bool apply_status,
                                  bool paused_before_export, const std::string& cluster_id,
                                  const std::string& claim_namespace);

  // Unpauses every object of the category (the unpause rule of
  // category::Unpause).
  Status UnpauseResources(const ctx::Ctx& ctx, std::string_view category,
                          const category::APICategoryModifier& modifier);

 private:
  const ResourceReader& reader_;
  ResourceApplier& applier_;
};

class ControlPlaneStateImporter {
 public:
  ControlPlaneStateImporter(kube::Client client, std::shared_ptr<kube::CachedDiscovery> discovery,
                            std::shared_ptr<kube::RESTMapper> mapper, Options options, Clock clock = {});

  // Compares the target's Crossplane with the archive's: the version, and
  // every feature flag of the archive. An empty list means the checks pass.
  // Reads the archive (kept for Import).
  std::vector<Error> PreflightChecks(const ctx::Ctx& ctx);

  Status Import(const ctx::Ctx& ctx);

  // How long WaitForConditions waits in all, and between passes.
  std::chrono::nanoseconds condition_wait_timeout = std::chrono::minutes(10);
  std::chrono::nanoseconds condition_wait_interval = std::chrono::seconds(5);

 private:
  Status ReadArchive(const ctx::Ctx& ctx);
  Status WaitForConditions(const ctx::Ctx& ctx, Spinner& spinner, const std::string& group, const std::string& kind,
                           const std::vector<std::string>& condition_types);
  Status UnpauseCategory(const ctx::Ctx& ctx, PausingResourceImporter& importer, const std::string& category);

  kube::Client client_;
  std::shared_ptr<kube::CachedDiscovery> discovery_;
  std::shared_ptr<kube::RESTMapper> mapper_;
  Options options_;
  Clock clock_;
  std::optional<Tree> tree_;
  bool paused_before_export_ = false;
};

// "", "A", "A and B", "A, B, and C".
std::string PrintConditions(const std::vector<std::string>& types);

// The name a claim gets for the Lanyard connector: "claim-" and the first 16
// hexadecimal digits of SHA-256 over "NAME-x-NAMESPACE-x-CLUSTER".
std::string LanyardClaimName(std::string_view name, std::string_view ns, std::string_view cluster_id);

}  // namespace qo::migration::importer
