// Support-bundle archives: a gzip-compressed tar whose entries lie under
// one top folder, the bundle root (its name holds "support-bundle-").
//
//   QO_TRY(Apply(ctx, "bundle.tar.gz", {processor::RedactConfigMaps}));
//
// Archives are untrusted input: Extract refuses entries that would land
// outside the destination (absolute names, ".." elements, paths through a
// link), links whose target is absolute or climbs with "..", hard links to
// anything but a file unpacked before, and archives that unpack to more
// than a limit. Devices and FIFOs are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::supportbundle {

// One post-processing step over the bundle root folder.
using Func = std::function<Status(const ctx::Ctx& ctx, const std::string& root)>;

// The bundle layout names the steps rely on.
inline constexpr std::string_view kClusterResources = "cluster-resources";
inline constexpr std::string_view kCRDsFile = "custom-resource-definitions.json";
inline constexpr std::string_view kCustomResources = "custom-resources";
inline constexpr std::string_view kBundleMark = "support-bundle-";

// The most an archive may unpack to by default.
inline constexpr int64_t kMaxUnpackedSize = int64_t{8} << 30;

struct ExtractOptions {
  int64_t max_size = kMaxUnpackedSize;
};

// Unpacks a gzip tar archive into `dest` (an existing folder). Errors:
// "failed to open archive "PATH": CAUSE", "failed to extract archive: CAUSE"
// (CAUSE naming a refused entry: "entry "NAME" leads outside the bundle",
// "link "NAME" leads outside the bundle", "the archive unpacks to more than
// 8 GiB").
Status Extract(std::string_view archive, std::string_view dest, const ExtractOptions& options = {});

// The bundle root below `dir`: the first folder (in name order) whose name
// holds "support-bundle-" or that holds a folder "cluster-resources"; `dir`
// itself when none does. Error: "failed to read temp directory: CAUSE".
Result<std::string> FindBundleRoot(std::string_view dir);

// Writes a gzip tar of everything below `bundle_dir`, entries named from
// the folder's own name down, to a temporary file beside `archive`, and
// renames it over `archive` (mode 0600): a failure leaves `archive` as it
// was. Errors: "failed to archive bundle: CAUSE".
Status Repackage(std::string_view bundle_dir, std::string_view archive);

// Runs `steps` over the bundle in `archive`: unpacks it into a temporary
// folder ("support-bundle-process-*" in the system's temporary location,
// removed on return), finds the root, runs the steps in order and packs the
// result over the archive. No steps: the archive is not touched. Errors:
// "failed to create temp directory", "failed to extract bundle", "failed to
// find bundle root directory", "processor failed", "failed to repackage
// bundle", each with ": CAUSE".
Status Apply(const ctx::Ctx& ctx, std::string_view archive, const std::vector<Func>& steps);

// A new folder (mode 0700) in the user's temporary folder (fs::UserTempDir)
// named from `pattern`, its "*" replaced by the process's ID and a random
// part; folders of the pattern left by processes that are gone are removed
// first.
Result<std::string> MakeTempDir(std::string_view pattern);

// Removes a folder made by MakeTempDir with everything in it, when
// destroyed.
class TempDir {
 public:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qo::supportbundle
