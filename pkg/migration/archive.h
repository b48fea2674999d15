// The migration archive: a folder tree packed as tar inside gzip.
//
//   export.yaml                                     the manifest (ExportMeta)
//   <type>/metadata.yaml                            the type record (TypeMeta), CRD types only
//   <type>/cluster/<name>.yaml                      a cluster-scoped object
//   <type>/namespaces/<namespace>/<name>.yaml       a namespaced object
//
// `<type>` is "resource.group" ("providers.pkg.crossplane.io"), or the
// resource alone for the core group ("configmaps").
//
//   QO_TRY(migration::Pack(ctx, *os_fs, tmp_root, "xp-state.tar.gz"));
//   fs::FsPtr tree = QO_TRY(migration::Unpack(ctx, "xp-state.tar.gz"));
//
// An archive is read as untrusted input: Unpack refuses entries that could
// reach outside the tree (absolute names, ".." components), links, devices
// and other special entries, and stops at limits on the number of entries,
// the size of one file and the total size, so a crafted archive can neither
// write outside memory's tree nor exhaust memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "lib/kube/client.h"

namespace qo::migration {

// The default archive file name of export and import.
inline constexpr std::string_view kDefaultArchive = "xp-state.tar.gz";
// The manifest's name at the tree's root, and the type record's name in a
// type folder.
inline constexpr std::string_view kExportMetaFile = "export.yaml";
inline constexpr std::string_view kTypeMetaFile = "metadata.yaml";

// What an object file's path below its type folder must match.
inline constexpr std::string_view kObjectPathPattern =
    R"(^(cluster|namespaces\/[a-z0-9]([-a-z0-9]*[a-z0-9])?)\/[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*\.yaml$)";

// Whether `rel` (a path below a type folder, "/" separated) matches
// kObjectPathPattern.
bool IsObjectPath(std::string_view rel);
// A lower-case DNS subdomain ("a.b-c"), as object names must be to be
// imported; a DNS label (no dots) for namespaces. Neither limits length.
bool IsDNSSubdomain(std::string_view name);
bool IsDNSLabel(std::string_view name);

// The type folder name of a resource: "resource.group", or "resource".
std::string TypeFolderName(const kube::GroupVersionResource& gvr);

// Removes the metadata fields that belong to the source cluster:
// generateName, selfLink, uid, resourceVersion, generation,
// creationTimestamp, ownerReferences and managedFields.
Status CleanupClusterSpecificData(json::Value& object);

// Packs the tree below `root` of `tree` into a gzip-compressed tar file at
// `output`: folders before their contents, names in byte order, folders as
// directory entries and files as regular entries, named by their path below
// the root with "/" separators. The archive is written under a temporary
// name beside `output` (mode 0600) and renamed over it only when complete,
// so a failure leaves no archive that looks valid. A cancelled context
// stops the walk with its error.
Status Pack(const ctx::Ctx& ctx, fs::Fs& tree, std::string_view root, std::string_view output);

// Limits of Unpack.
struct UnpackLimits {
  int64_t max_entries = 500000;
  int64_t max_file_bytes = 16ll << 20;
  int64_t max_total_bytes = 2ll << 30;
};

// Reads the gzip-compressed tar file `path` into a new in-memory tree, in
// two readings: the first applies every check and limit while it streams
// and keeps nothing, so an archive beyond the limits never reaches memory;
// the second fills the tree. In the tree directory entries become folders
// (0700), regular files files (0600). Entry names are cleaned ("./a//b" is
// "a/b"); an absolute name, a ".." component, an entry that is neither a
// folder nor a regular file, or an archive beyond `limits` is refused with
// an error naming the entry.
Result<fs::FsPtr> Unpack(const ctx::Ctx& ctx, std::string_view path, const UnpackLimits& limits = {});

}  // namespace qo::migration
