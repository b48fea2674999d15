// Writes the Crossplane state of one cluster into a migration archive
// (pkg/migration/archive.h).
//
//   exporter::ControlPlaneStateExporter e(client, discovery, mapper,
//                                         {.OutputArchive = "xp-state.tar.gz", ...});
//   QO_TRY(e.Export(ctx));
//
// Exported: every object of the CRD types that belong to Crossplane (owned
// by a package revision or an XRD, or of a group ending in ".crossplane.io"
// or ".morvane.io") and of the extra types named by the user; dropped:
// objects the target recreates itself or that belong to the source
// installation. Every step reports through migration::NewSpinner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/kube/client.h"
#include "lib/kube/discovery.h"
#include "lib/kube/rest_mapper.h"
#include "pkg/migration/meta/v1alpha1/types.h"

namespace qo::migration::exporter {

struct Options {
  std::string OutputArchive;
  std::vector<std::string> IncludeNamespaces;
  std::vector<std::string> ExcludeNamespaces;
  std::vector<std::string> IncludeExtraResources;
  std::vector<std::string> ExcludeResources;
  bool PauseBeforeExport = false;
};

// Objects are listed in pages of this many.
inline constexpr int64_t kPageSize = 500;

// Lists the objects of one resource, page by page. The page function may
// take the objects (they are not used again).
class ResourceFetcher {
 public:
  virtual ~ResourceFetcher() = default;
  using PageFunc = std::function<Status(std::vector<json::Value>& objects)>;
  virtual Status FetchResources(const ctx::Ctx& ctx, const kube::GroupVersionResource& gvr,
                                const PageFunc& page) const = 0;
};

// Stores the objects of one type folder, a page at a time.
class ResourcePersister {
 public:
  virtual ~ResourcePersister() = default;
  virtual Status PersistResources(const ctx::Ctx& ctx, const std::string& type,
                                  const std::vector<json::Value>& objects) = 0;
};

// Lists the objects of one resource from the cluster, page by page,
// dropping those the export leaves out.
class UnstructuredFetcher : public ResourceFetcher {
 public:
  UnstructuredFetcher(const kube::Client& kube, int64_t page_size, std::set<std::string> included_namespaces,
                      std::set<std::string> excluded_namespaces)
      : kube_(kube),
        page_size_(page_size),
        included_(std::move(included_namespaces)),
        excluded_(std::move(excluded_namespaces)) {}

  // Lists every object in all namespaces and hands the kept ones of each
  // page to `page`. Errors: "cannot list \"RESOURCE.GROUP\" resources: CAUSE",
  // or the page function's error.
  Status FetchResources(const ctx::Ctx& ctx, const kube::GroupVersionResource& gvr,
                        const PageFunc& page) const override;

  bool NamespaceInScope(const std::string& name) const;
  bool ShouldSkip(const json::Value& object) const;

 private:
  const kube::Client& kube_;
  int64_t page_size_;
  std::set<std::string> included_;
  std::set<std::string> excluded_;
};

// Writes objects below the export folder: `<type>/cluster/<name>.yaml` or
// `<type>/namespaces/<ns>/<name>.yaml`, and `<type>/metadata.yaml` for a
// type with a type record, all once the type has an object.
class FileSystemPersister : public ResourcePersister {
 public:
  FileSystemPersister(fs::Fs& fs, std::string root, std::optional<v1alpha1::TypeMeta> meta)
      : fs_(fs), root_(std::move(root)), meta_(std::move(meta)) {}

  // Writes the objects of one page. A name the import would refuse (not a
  // lower-case DNS subdomain, or a namespace that is no DNS label) fails the
  // export, so that no archive is made that cannot be imported.
  Status PersistResources(const ctx::Ctx& ctx, const std::string& type,
                          const std::vector<json::Value>& objects) override;

 private:
  std::string PathFor(std::initializer_list<std::string_view> parts) const;

  fs::Fs& fs_;
  std::string root_;
  std::optional<v1alpha1::TypeMeta> meta_;
  bool meta_written_ = false;
};

// Copies the objects of one resource from `fetcher` to `persister`, each
// page cleaned of the source cluster's fields before it is stored. Returns
// the number of objects stored. Errors: "cannot fetch resources: CAUSE",
// "cannot cleanup cluster specific data: CAUSE", "cannot persist resources:
// CAUSE".
Result<int64_t> ExportType(const ctx::Ctx& ctx, const ResourceFetcher& fetcher, ResourcePersister& persister,
                           const kube::GroupVersionResource& gvr);

class ControlPlaneStateExporter {
 public:
  ControlPlaneStateExporter(kube::Client client, std::shared_ptr<kube::CachedDiscovery> discovery,
                            std::shared_ptr<kube::RESTMapper> mapper, Options options);

  // The whole export; the archive appears at the output path only when
  // everything succeeded.
  Status Export(const ctx::Ctx& ctx);

  // Whether the export's extra resources (without the excluded ones)
  // include the core Secrets, however they are spelt ("secrets", "secret",
  // "secrets."): names the cluster does not serve are not counted.
  bool ExportsSecrets(const ctx::Ctx& ctx);

 private:
  struct CRDInfo;
  Result<std::vector<CRDInfo>> FetchAllCRDs(const ctx::Ctx& ctx) const;
  bool ShouldExport(const CRDInfo& crd) const;
  Result<std::pair<kube::GroupVersionResource, int64_t>> ExportCrossplaneResources(const ctx::Ctx& ctx, fs::Fs& fs,
                                                                                   const std::string& root,
                                                                                   const CRDInfo& crd);
  Result<int64_t> ExportNativeResource(const ctx::Ctx& ctx, const kube::GroupVersionResource& gvr, fs::Fs& fs,
                                       const std::string& root);
  Result<int64_t> ExportResources(const ctx::Ctx& ctx, const kube::GroupVersionResource& gvr, fs::Fs& fs,
                                  const std::string& root, std::optional<v1alpha1::TypeMeta> meta);
  Status ExportMetadata(const ctx::Ctx& ctx, fs::Fs& fs, const std::string& root,
                        const std::map<std::string, int64_t>& native, const std::map<std::string, int64_t>& custom);
  Status PauseResources(const ctx::Ctx& ctx, const std::string& category);
  // The resource a name of the flags stands for ("secrets", "deployments.apps").
  Result<kube::GroupVersionResource> ResolveNative(const ctx::Ctx& ctx, const std::string& name) const;
  // The excluded names and the folders they resolve to.
  bool IsExcluded(const std::string& folder) const;
  void ResolveExcluded(const ctx::Ctx& ctx);

  kube::Client client_;
  std::shared_ptr<kube::CachedDiscovery> discovery_;
  std::shared_ptr<kube::RESTMapper> mapper_;
  Options options_;
  std::set<std::string> excluded_;
};

}  // namespace qo::migration::exporter
