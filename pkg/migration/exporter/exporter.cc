/*
 * Copies a control plane's resources into a temporary folder of YAML files and packs that folder
 * into one archive. Export drives the run: it resolves the exclusions, optionally pauses
 * resources, scans the CRDs, exports custom types and then native ones, writes the manifest and
 * packs. Each type passes through ExportType, which hands pages from a fetcher to a persister
 * after cleaning them. The exclusion set is shared state that must be resolved before a type is
 * tested against it, and the counts gathered per type end up in the manifest.
 */
#include "pkg/migration/exporter/exporter.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>

#include "lib/fs/temp.h"
#include "lib/gofmt/sprintf.h"
#include "lib/gofmt/time.h"
#include "lib/kube/errors.h"
#include "lib/yaml/writer.h"
#include "pkg/migration/archive.h"
#include "pkg/migration/category/category.h"
#include "pkg/migration/crossplane/crossplane.h"
#include "pkg/migration/spinner.h"

namespace qo::migration::exporter {

namespace {

const kube::GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};

// Null, a value that is not an array, and elements that are not strings are tolerated, so an
// optional CRD field needs no check by the caller.
std::vector<std::string> Strings(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& s : *v) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

// Used for single types, where "not found" means the type is skipped, so repeating the call would
// only cost time.
bool Retriable(const Error& e) { return IsConnectionRefused(e); }
// Used for the CRD scan, which has no skip path: a "not found" there is tried again and, if it
// lasts, fails the export.
bool RetriableOrNotFound(const Error& e) { return IsConnectionRefused(e) || kube::IsNotFound(e); }

// A type the cluster does not serve: skipped, not failed.
bool NotServed(const Error& e) { return kube::IsNotFound(e) || kube::IsNoMatchError(e); }

// The folder the export works in: in the user's own temporary folder,
// mode 0700 from its creation (it holds the exported Secrets), named by the
// process so that what a killed export left is removed by the next one;
// removed with its contents on destruction.
Result<fs::TempPath> MakeExportFolder() {
  std::string root = QO_TRY(fs::UserTempDir());
  return fs::MakeOwnedTempDir(fs::NewOsFs(), root, "qo-export-", "", 0700);
}

}  // namespace

// The few CRD fields the export needs. Keeping these instead of the whole objects lets the large
// schemas go with each page.
struct ControlPlaneStateExporter::CRDInfo {
  std::string name;
  std::string group;
  std::string kind;
  std::vector<std::string> categories;
  // Version name to whether it has the status subresource.
  std::map<std::string, bool> status_by_version;
  // apiVersion and kind of each owner reference.
  std::vector<std::pair<std::string, std::string>> owners;
};

// --- fetching ---------------------------------------------------------------

bool UnstructuredFetcher::NamespaceInScope(const std::string& name) const {
  // An empty include set admits every namespace, and exclusion wins over inclusion: with included
  // {a, b} and excluded {b}, only a is in scope.
  return (included_.empty() || included_.contains(name)) && !excluded_.contains(name);
}

// Decides from the object alone, so its kind and apiVersion must be filled in before the call;
// without a kind, the tests on Namespace, ConfigMap, Secret and Lock would not match.
bool UnstructuredFetcher::ShouldSkip(const json::Value& object) const {
  std::string kind = kube::NestedString(object, {"kind"});
  std::string name = kube::NestedString(object, {"metadata", "name"});
  std::string ns = kube::NestedString(object, {"metadata", "namespace"});
  // A Namespace object has no metadata.namespace, so its own name is tested. Other cluster-scoped
  // objects pass both namespace tests.
  if (kind == "Namespace" && !NamespaceInScope(name)) return true;
  if (!ns.empty() && !NamespaceInScope(ns)) return true;
  if (kind == "ConfigMap" && name == "kube-root-ca.crt") return true;
  // These Secrets belong to one installation. The prefix test on the type covers Helm's release
  // records, such as "helm.sh/release.v1", whatever their names.
  if (kind == "Secret" && (name == "crossplane-root-ca" || name == "crossplane-tls-client" ||
                           name == "crossplane-tls-server" ||
                           kube::NestedString(object, {"type"}).starts_with("helm.sh/release")))
    return true;
  const json::Value* owners = kube::NestedField(object, {"metadata", "ownerReferences"});
  // One owner from a package API group is enough to leave the object out, since the package
  // manager creates such objects itself. ManagedResourceDefinition is exempt and is exported even
  // with such an owner.
  if (owners != nullptr && owners->is_array() && !owners->empty() && kind != "ManagedResourceDefinition") {
    for (const auto& o : *owners) {
      std::string av = kube::NestedString(o, {"apiVersion"});
      if (av.starts_with("pkg.crossplane.io") || av.starts_with("pkg.morvane.io")) return true;
    }
  }
  if (kind == "Lock" && kube::NestedString(object, {"apiVersion"}).starts_with("pkg.crossplane.io")) return true;
  return false;
}

// Reads the type page by page over all namespaces and gives each page to `page` before asking for
// the next. A failing callback ends the loop, and its error is returned unwrapped, which lets
// ExportType tell it from a listing error.
Status UnstructuredFetcher::FetchResources(const ctx::Ctx& ctx, const kube::GroupVersionResource& gvr,
                                           const PageFunc& page) const {
  std::string token;
  do {
    auto list = kube_.List(ctx, gvr, "", {.limit = page_size_, .continue_token = token});
    if (!list) return Fail(Wrap(list.error(), gofmt::Sprintf("cannot list %q resources", TypeFolderName(gvr))));
    // An absent continue token reads as empty, which ends the loop after this page.
    token = kube::NestedString(*list, {"metadata", "continue"});
    std::vector<json::Value> kept;
    if (auto items = list->find("items"); items != list->end() && items->is_array()) {
      // Built-in kinds leave apiVersion and kind out of list items.
      std::string api_version = kube::NestedString(*list, {"apiVersion"});
      std::string list_kind = kube::NestedString(*list, {"kind"});
      // Dropping the four letters of "List" turns "SecretList" into "Secret". A kind without that
      // ending gives no guess, and the items stay as they are.
      std::string kind = list_kind.ends_with("List") ? list_kind.substr(0, list_kind.size() - 4) : "";
      for (auto& item : *items) {
        if (!item.is_object()) continue;
        if (!item.contains("apiVersion") && !api_version.empty()) item["apiVersion"] = api_version;
        if (!item.contains("kind") && !kind.empty()) item["kind"] = kind;
        // This must come after the two lines above, because ShouldSkip compares the kind. The item
        // is moved out of the reply, not copied, to keep memory use to about one page.
        if (!ShouldSkip(item)) kept.push_back(std::move(item));
      }
    }
    // The callback also runs when the filter left nothing, so it must accept an empty page.
    QO_TRY(page(kept));
  } while (!token.empty());
  return Ok();
}

// --- persisting -------------------------------------------------------------

std::string FileSystemPersister::PathFor(std::initializer_list<std::string_view> parts) const {
  std::string out = root_;
  for (auto p : parts) out = fs::Join(out, p);
  return out;
}

// Writes one page below the root, as TYPE/cluster/NAME.yaml or TYPE/namespaces/NS/NAME.yaml. It
// may be called many times for one type. Directories get mode 0700 and files 0600, since the
// objects may be Secrets.
Status FileSystemPersister::PersistResources(const ctx::Ctx& ctx, const std::string& type,
                                             const std::vector<json::Value>& objects) {
  // Returning before the directory is made means that a type without exported objects leaves
  // neither a folder nor a metadata file.
  if (objects.empty()) return Ok();
  QO_TRY_WRAP(fs_.MkdirAll(PathFor({type}), 0700), gofmt::Sprintf("cannot create directory resource group %q", type));
  // The metadata goes out with the first page that has objects, and the flag is set only once the
  // write succeeded. Native types carry no metadata, so they skip this block.
  if (meta_ && !meta_written_) {
    auto text = yaml::JSONToYAML(json::ToJSON(*meta_));
    if (!text) return Fail(Wrap(text.error(), "cannot marshal type meta to yaml"));
    std::string path = PathFor({type, kTypeMetaFile});
    QO_TRY_WRAP(fs::WriteFile(fs_, path, *text, 0600), gofmt::Sprintf("cannot write type metadata to %q", path));
    meta_written_ = true;
  }
  for (const auto& obj : objects) {
    // Checked for each object, so that a cancelled export stops between two files and not only at
    // the next page.
    if (auto e = ctx.Err()) return Fail(*e);
    std::string name = kube::NestedString(obj, {"metadata", "name"});
    std::string ns = kube::NestedString(obj, {"metadata", "namespace"});
    // The name becomes a file name, so it is checked before any path is built from it. Kubernetes
    // allows wider names for some kinds: a ClusterRole called "system:node" fails here because of
    // the colon, and the whole export stops with it.
    if (!IsDNSSubdomain(name))
      return Fail(gofmt::Sprintf(
          "cannot export %s %q: the import accepts only lower-case DNS subdomain names; leave the type out with "
          "--exclude-resources",
          type, name));
    if (!ns.empty() && !IsDNSLabel(ns))
      return Fail(gofmt::Sprintf(
          "cannot export %s %q: its namespace %q is not a lower-case DNS label, which the import requires", type, name,
          ns));
    std::string dir = ns.empty() ? PathFor({type, "cluster"}) : PathFor({type, "namespaces", ns});
    QO_TRY_WRAP(fs_.MkdirAll(dir, 0700), gofmt::Sprintf("cannot create directory %q for resource %q", type, name));
    auto text = yaml::JSONToYAML(obj);
    if (!text) return Fail(Wrap(text.error(), "cannot marshal resource to yaml"));
    std::string path = fs::Join(dir, name + ".yaml");
    QO_TRY_WRAP(fs::WriteFile(fs_, path, *text, 0600), gofmt::Sprintf("cannot write resource to %q", path));
  }
  return Ok();
}

// --- the export -------------------------------------------------------------

ControlPlaneStateExporter::ControlPlaneStateExporter(kube::Client client,
                                                     std::shared_ptr<kube::CachedDiscovery> discovery,
                                                     std::shared_ptr<kube::RESTMapper> mapper, Options options)
    : client_(std::move(client)),
      discovery_(std::move(discovery)),
      mapper_(std::move(mapper)),
      options_(std::move(options)) {}

// Splits at the first dot only, as groups contain dots themselves: "buckets.s3.example.org" gives
// resource "buckets" and group "s3.example.org". A name without a dot has an empty group. The
// version is left empty for the mapper to choose.
Result<kube::GroupVersionResource> ControlPlaneStateExporter::ResolveNative(const ctx::Ctx& ctx,
                                                                           const std::string& name) const {
  std::string resource = name, group;
  if (auto dot = name.find('.'); dot != std::string::npos) {
    resource = name.substr(0, dot);
    group = name.substr(dot + 1);
  }
  return mapper_->ResourceFor(ctx, {group, "", resource});
}

// Stores each name as the user wrote it and, if the cluster knows it, under its folder name too,
// so that short or alternative spellings also match. A name that does not resolve is no error.
// Clearing first makes repeated calls give the same set.
void ControlPlaneStateExporter::ResolveExcluded(const ctx::Ctx& ctx) {
  excluded_.clear();
  for (const auto& name : options_.ExcludeResources) {
    excluded_.insert(name);
    if (auto gvr = ResolveNative(ctx, name)) excluded_.insert(TypeFolderName(*gvr));
  }
}

bool ControlPlaneStateExporter::IsExcluded(const std::string& folder) const { return excluded_.contains(folder); }

// Answers from the options and the mapper, without listing a Secret. It rebuilds the exclusion set
// itself, so it can be called before Export. Names that do not resolve are passed over.
bool ControlPlaneStateExporter::ExportsSecrets(const ctx::Ctx& ctx) {
  ResolveExcluded(ctx);
  for (const auto& name : options_.IncludeExtraResources) {
    if (excluded_.contains(name)) continue;
    auto gvr = ResolveNative(ctx, name);
    if (!gvr || IsExcluded(TypeFolderName(*gvr))) continue;
    // The group must be empty, the core group, so that a custom resource which also has the plural
    // "secrets" does not count.
    if (gvr->group.empty() && gvr->resource == "secrets") return true;
  }
  return false;
}

// Builds its result from nothing on every call, so a retry after a failed page starts at the first
// page and cannot return a CRD twice.
Result<std::vector<ControlPlaneStateExporter::CRDInfo>> ControlPlaneStateExporter::FetchAllCRDs(
    const ctx::Ctx& ctx) const {
  std::vector<CRDInfo> out;
  std::string token;
  do {
    auto list = client_.List(ctx, kCRDs, "", {.limit = kPageSize, .continue_token = token});
    if (!list) return Fail(Wrap(list.error(), "cannot list CRDs"));
    token = kube::NestedString(*list, {"metadata", "continue"});
    const json::Value* items = kube::NestedField(*list, {"items"});
    // In a do-while loop, continue jumps to the condition, so a page without items does not stop
    // the following pages from being read.
    if (items == nullptr || !items->is_array()) continue;
    for (const auto& crd : *items) {
      CRDInfo info;
      info.name = kube::NestedString(crd, {"metadata", "name"});
      info.group = kube::NestedString(crd, {"spec", "group"});
      info.kind = kube::NestedString(crd, {"spec", "names", "kind"});
      info.categories = Strings(kube::NestedField(crd, {"spec", "names", "categories"}));
      const json::Value* versions = kube::NestedField(crd, {"spec", "versions"});
      if (versions != nullptr && versions->is_array()) {
        for (const auto& v : *versions) {
          // Only the presence of the field matters: CRDs usually enable the subresource with an
          // empty object, "status: {}", and that counts as true.
          info.status_by_version[kube::NestedString(v, {"name"})] =
              kube::NestedField(v, {"subresources", "status"}) != nullptr;
        }
      }
      const json::Value* owners = kube::NestedField(crd, {"metadata", "ownerReferences"});
      if (owners != nullptr && owners->is_array()) {
        for (const auto& o : *owners)
          info.owners.emplace_back(kube::NestedString(o, {"apiVersion"}), kube::NestedString(o, {"kind"}));
      }
      out.push_back(std::move(info));
    }
  } while (!token.empty());
  return out;
}

// A CRD qualifies by its owner, by its name's suffix or by being asked for by name. The first two
// ways ignore the exclusions, so the caller must test IsExcluded as well, as Export does.
bool ControlPlaneStateExporter::ShouldExport(const CRDInfo& crd) const {
  for (const auto& [api_version, kind] : crd.owners) {
    if (api_version == "pkg.crossplane.io/v1") return true;
    // Covers the CRDs that Crossplane generates from a CompositeResourceDefinition, whose groups
    // are chosen by users and so match no suffix.
    if (api_version == "apiextensions.crossplane.io/v1" && kind == "CompositeResourceDefinition") return true;
  }
  if (crd.name.ends_with(".crossplane.io") || crd.name.ends_with(".morvane.io")) return true;
  const auto& extra = options_.IncludeExtraResources;
  return std::find(extra.begin(), extra.end(), crd.name) != extra.end() && !IsExcluded(crd.name);
}

// Makes a new fetcher and persister for each call, so page token, namespace sets and the metadata
// flag start afresh. A retried type is therefore read from its first page and its files are
// written again under the same paths.
Result<int64_t> ControlPlaneStateExporter::ExportResources(const ctx::Ctx& ctx, const kube::GroupVersionResource& gvr,
                                                           fs::Fs& fs, const std::string& root,
                                                           std::optional<v1alpha1::TypeMeta> meta) {
  std::string type = TypeFolderName(gvr);
  // The type name becomes a folder name, so it is checked before anything is listed or written.
  if (!IsDNSSubdomain(type))
    return Fail(gofmt::Sprintf("cannot export resources: the type name %q is not a lower-case DNS subdomain", type));
  UnstructuredFetcher fetcher(
      client_, kPageSize,
      std::set<std::string>(options_.IncludeNamespaces.begin(), options_.IncludeNamespaces.end()),
      std::set<std::string>(options_.ExcludeNamespaces.begin(), options_.ExcludeNamespaces.end()));
  FileSystemPersister persister(fs, root, std::move(meta));
  return ExportType(ctx, fetcher, persister, gvr);
}

// Depends only on the two interfaces, so the paging source and the destination can be replaced
// independently. It returns the number of objects persisted, not the number listed: those the
// fetcher filtered out are not counted.
Result<int64_t> ExportType(const ctx::Ctx& ctx, const ResourceFetcher& fetcher, ResourcePersister& persister,
                           const kube::GroupVersionResource& gvr) {
  std::string type = TypeFolderName(gvr);
  int64_t count = 0;
  // Pages are cleaned and written as they arrive, so that memory holds one
  // page of objects at a time.
  bool fetching = true;
  // The flag tells who failed. It is false while the callback works and true while the fetcher
  // does, so an error from cleaning or writing keeps its own prefix and is not also called a fetch
  // error.
  Status st = fetcher.FetchResources(ctx, gvr, [&](std::vector<json::Value>& objects) -> Status {
    fetching = false;
    for (auto& obj : objects) {
      Status clean = CleanupClusterSpecificData(obj);
      if (!clean) return Fail(Wrap(clean.error(), "cannot cleanup cluster specific data"));
    }
    Status persisted = persister.PersistResources(ctx, type, objects);
    if (!persisted) return Fail(Wrap(persisted.error(), "cannot persist resources"));
    // Added only after the page is written: pages of 3 and 2 objects give 5.
    count += static_cast<int64_t>(objects.size());
    fetching = true;
    return Ok();
  });
  if (!st && fetching) return Fail(Wrap(st.error(), "cannot fetch resources"));
  if (!st) return Fail(st.error());
  return count;
}

// Works on the version the mapper picks for the CRD's group and kind. The categories and the
// status flag are stored beside the objects as type metadata.
Result<std::pair<kube::GroupVersionResource, int64_t>> ControlPlaneStateExporter::ExportCrossplaneResources(
    const ctx::Ctx& ctx, fs::Fs& fs, const std::string& root, const CRDInfo& crd) {
  auto mapping = mapper_->MappingFor(ctx, {crd.group, crd.kind});
  if (!mapping) {
    return Fail(Wrap(Wrap(mapping.error(), gofmt::Sprintf("cannot get REST mapping for %q", crd.name)),
                     gofmt::Sprintf("cannot get GVR for %q", crd.name)));
  }
  v1alpha1::TypeMeta meta;
  meta.Categories = crd.categories;
  // The flag must describe the version being exported. With v1alpha1 false and v1 true, a mapping
  // to v1 records true; a version that the CRD does not list records false.
  auto it = crd.status_by_version.find(mapping->gvr.version);
  meta.WithStatusSubresource = it != crd.status_by_version.end() && it->second;
  auto count = ExportResources(ctx, mapping->gvr, fs, root, meta);
  if (!count) return Fail(Wrap(count.error(), gofmt::Sprintf("cannot export resources for %q", crd.name)));
  return std::make_pair(mapping->gvr, *count);
}

Result<int64_t> ControlPlaneStateExporter::ExportNativeResource(const ctx::Ctx& ctx,
                                                                const kube::GroupVersionResource& gvr, fs::Fs& fs,
                                                                const std::string& root) {
  auto count = ExportResources(ctx, gvr, fs, root, std::nullopt);
  if (!count) return Fail(Wrap(count.error(), gofmt::Sprintf("cannot export resources for %q", TypeFolderName(gvr))));
  return *count;
}

// Writes the manifest at the root of the export folder. It has to run after both export loops,
// whose counts it records, and before Pack, which archives that folder.
Status ControlPlaneStateExporter::ExportMetadata(const ctx::Ctx& ctx, fs::Fs& fs, const std::string& root,
                                                 const std::map<std::string, int64_t>& native,
                                                 const std::map<std::string, int64_t>& custom) {
  auto info = crossplane::CollectInfo(ctx, client_);
  if (!info) return Fail(Wrap(info.error(), "cannot get Crossplane info"));
  v1alpha1::ExportMeta meta;
  meta.Version = std::string(v1alpha1::kVersion);
  meta.ExportedAt = gofmt::FormatLayout(gofmt::LocalNow(), gofmt::kLayoutRFC3339Nano);
  meta.Options = {.IncludedNamespaces = options_.IncludeNamespaces,
                  .ExcludedNamespaces = options_.ExcludeNamespaces,
                  .IncludedExtraResources = options_.IncludeExtraResources,
                  .ExcludedResources = options_.ExcludeResources,
                  .PausedBeforeExport = options_.PauseBeforeExport};
  if (!info->Empty()) meta.Crossplane = *info;
  meta.Stats.NativeResources = native;
  meta.Stats.CustomResources = custom;
  // The total spans both maps: native {a: 2} and custom {b: 5, c: 0} give 7.
  for (const auto& [_, n] : native) meta.Stats.Total += n;
  for (const auto& [_, n] : custom) meta.Stats.Total += n;
  // The manifest keeps its keys in declaration order.
  auto text = yaml::JSONToYAML(json::ToJSON(meta), {.sort_keys = false});
  if (!text) return Fail(Wrap(text.error(), "cannot marshal export metadata to yaml"));
  QO_TRY_WRAP(fs::WriteFile(fs, fs::Join(root, kExportMetaFile), *text, 0600), "cannot write export metadata");
  return Ok();
}

// Pauses one category and reports it on a spinner of its own. On failure the spinner is ended
// before returning, and objects changed up to then stay paused.
Status ControlPlaneStateExporter::PauseResources(const ctx::Ctx& ctx, const std::string& category) {
  auto s = NewSpinner(gofmt::Sprintf("Pausing all %s resources before export... ", category));
  s->Start();
  category::APICategoryModifier modifier(client_, discovery_);
  auto count = modifier.ModifyResources(ctx, category, category::Pause);
  if (!count) {
    s->UpdateText(s->Text() + "Failed!");
    s->Fail();
    return Fail(Wrap(count.error(), gofmt::Sprintf("cannot pause %s resources", category)));
  }
  s->UpdateText(s->Text() + gofmt::Sprintf("%d resources paused! ⏸️", *count));
  s->Success();
  return Ok();
}

// The order of the steps matters: cheap checks come before any change to the cluster, pausing
// before the listing of resources, and the manifest before the archive. Failures return at once,
// except that a type the cluster does not serve is passed over.
Status ControlPlaneStateExporter::Export(const ctx::Ctx& ctx) {
  auto os = fs::NewOsFs();
  // Checked first, so that a wrong path is reported before resources are paused and exported. A
  // failing Stat is accepted, since the archive normally does not exist yet.
  if (auto st = os->Stat(options_.OutputArchive); st && st->IsDir()) {
    return Fail(gofmt::Sprintf("output path %q is a directory; please specify a file path for the exported archive",
                               options_.OutputArchive));
  }
  auto tmp = MakeExportFolder();
  if (!tmp) return Fail(Wrap(tmp.error(), "cannot create temporary directory"));
  // This refers into `tmp`, which must stay alive until Pack has read the folder.
  const std::string& root = tmp->Path();
  // Needed before the scan: ShouldExport and IsExcluded read the set that this call fills.
  ResolveExcluded(ctx);

  if (options_.PauseBeforeExport) {
    // Goes from the claim down to the managed resources, and the first failing category ends the
    // export.
    for (const char* category : {"claim", "composite", "managed"}) {
      Status st = PauseResources(ctx, category);
      if (!st) return Fail(Wrap(st.error(), gofmt::Sprintf("unable to pause %s category complete", category)));
    }
  }

  // Scan.
  const std::string scan_title = "Scanning control plane for types to export... ";
  auto scan = NewSpinner(scan_title);
  scan->Start();
  std::vector<CRDInfo> crds;
  Status fetched = ShortRetry(ctx, RetriableOrNotFound, [&]() -> Status {
    // Assigned only when the whole listing succeeded, so a failed attempt leaves no partial list
    // behind.
    crds = QO_TRY(FetchAllCRDs(ctx));
    return Ok();
  });
  if (!fetched) {
    scan->UpdateText(scan->Text() + "Failed!");
    scan->Fail();
    return Fail(Wrap(fetched.error(), "cannot fetch CRDs"));
  }
  std::vector<CRDInfo> kept;
  for (auto& crd : crds) {
    // The second test extends the exclusions to Crossplane's own types, which ShouldExport accepts
    // without looking at them.
    if (ShouldExport(crd) && !IsExcluded(crd.name)) kept.push_back(std::move(crd));
  }
  crds.clear();
  scan->UpdateText(scan_title + gofmt::Sprintf("%d types found! 👀", kept.size()));
  scan->Success();

  // Crossplane resources.
  std::map<std::string, int64_t> custom;
  const std::string xp_title = gofmt::Sprintf("Exporting %d Crossplane resources...", kept.size());
  auto xp = NewSpinner(xp_title);
  xp->Start();
  for (size_t k = 0; k < kept.size(); ++k) {
    const CRDInfo& crd = kept[k];
    xp->UpdateText(gofmt::Sprintf("( %d / %d ) Exporting Crossplane resource %s...", k + 1, kept.size(), crd.name));
    std::pair<kube::GroupVersionResource, int64_t> done;
    Status st = ShortRetry(ctx, Retriable, [&]() -> Status {
      done = QO_TRY(ExportCrossplaneResources(ctx, *os, root, crd));
      return Ok();
    });
    // Tested before the general failure, because a CRD may exist while its type is not served, or
    // may be deleted after the scan. The type gets no entry in `custom` and so none in the
    // manifest.
    if (!st && NotServed(st.error())) {
      xp->UpdateText(xp->Text() + " skipped, resource not found.");
      continue;
    }
    if (!st) {
      xp->UpdateText(xp->Text() + "Failed!");
      xp->Fail();
      return Fail(Wrap(st.error(), gofmt::Sprintf("cannot export Crossplane resource %q", crd.name)));
    }
    // Keyed by folder name, which the native loop uses to recognise types already exported. A type
    // with no objects is still recorded, with 0.
    custom[TypeFolderName(done.first)] = done.second;
  }
  int64_t custom_total = 0;
  for (const auto& [_, n] : custom) custom_total += n;
  xp->UpdateText(xp_title + gofmt::Sprintf("%d resources exported! 📤", custom_total));
  xp->Success();

  // Native resources: the extra names without the excluded ones, each once.
  std::vector<std::string> natives;
  for (const auto& name : options_.IncludeExtraResources) {
    if (IsExcluded(name) || std::find(natives.begin(), natives.end(), name) != natives.end()) continue;
    natives.push_back(name);
  }
  std::map<std::string, int64_t> native;
  const size_t native_total = options_.IncludeExtraResources.size();
  const std::string native_title = gofmt::Sprintf("Exporting %d native resources...", native_total);
  auto nat = NewSpinner(native_title);
  nat->Start();
  for (const auto& name : natives) {
    nat->UpdateText(
        gofmt::Sprintf("( %d / %d ) Exporting native resource %s...", native.size() + 1, native_total, name));
    kube::GroupVersionResource gvr;
    // Empty means the type was deliberately passed over, which differs from a type that was
    // exported and had 0 objects.
    std::optional<int64_t> count;
    Status st = ShortRetry(ctx, Retriable, [&]() -> Status {
      // Resolving inside the retried step means that a refused connection during the lookup is
      // tried again too, not only one during the listing.
      auto resolved = ResolveNative(ctx, name);
      if (!resolved) return Fail(Wrap(resolved.error(), gofmt::Sprintf("cannot get GVR for %q", name)));
      gvr = *resolved;
      // A type that is excluded under another spelling, or that went out
      // already as a Crossplane resource, is not exported (or counted) again.
      if (IsExcluded(TypeFolderName(gvr)) || custom.contains(TypeFolderName(gvr))) return Ok();
      count = QO_TRY(ExportNativeResource(ctx, gvr, *os, root));
      return Ok();
    });
    if (!st && NotServed(st.error())) {
      nat->UpdateText(nat->Text() + " skipped, resource not found.");
      continue;
    }
    if (!st) {
      nat->UpdateText(nat->Text() + "Failed!");
      nat->Fail();
      return Fail(Wrap(st.error(), gofmt::Sprintf("cannot export native resource %q", name)));
    }
    // Keyed by the name as the user gave it, unlike `custom`. Types passed over have no count and
    // stay out of the manifest.
    if (count) native[name] = *count;
  }
  int64_t native_sum = 0;
  for (const auto& [_, n] : native) native_sum += n;
  nat->UpdateText(native_title + gofmt::Sprintf("%d resources exported! 📤", native_sum));
  nat->Success();

  Status meta = ExportMetadata(ctx, *os, root, native, custom);
  if (!meta) return Fail(Wrap(meta.error(), "cannot write export metadata"));

  const std::string archive_title = "Archiving exported state... ";
  auto arch = NewSpinner(archive_title);
  arch->Start();
  // Runs last, so an earlier failure returns before any archive is written to the output path.
  Status packed = Pack(ctx, *os, root, options_.OutputArchive);
  if (!packed) {
    arch->UpdateText(arch->Text() + "Failed!");
    arch->Fail();
    return Fail(Wrap(packed.error(), "cannot archive exported state"));
  }
  arch->UpdateText(archive_title + gofmt::Sprintf("archived to %q! 📦", options_.OutputArchive));
  arch->Success();
  return Ok();
}

}  // namespace qo::migration::exporter
