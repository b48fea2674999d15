// Operations on whole file trees shared by the builders, generators and
// caches: walking, copying between file systems, packing a tree into a tar
// archive, linking generated folders, and writable copies of embedded files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/embed/embed.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/tar/tar.h"

namespace qo::filesystem {

// Visits `root` ('\' read as '/', "" as ".") and everything below it. The
// root's information follows links; each entry's information is the one its
// folder's listing gives (links are not entered). Folders come before their
// entries; returning fs::SkipDir() for a folder leaves it out, for a file it
// ends the rest of the file's folder. A failure to read the root or to list
// a folder is handed to the callback, whose answer is returned.
Status Walk(fs::Fs& fsys, std::string_view root, const fs::WalkFunc& fn);

// Copies every file of `from` to the same path in `to` (parents made with
// 0755, files written with 0644, existing files replaced; links read through;
// empty folders not created). The first failure is returned unchanged and
// what was copied stays.
Status CopyFilesBetweenFs(fs::Fs& from, fs::Fs& to);

// Settings of one FSToTar call.
struct FsToTarConfig {
  // Disk folder against which links found in the tree are resolved; without
  // it a link in the tree is an error.
  std::optional<std::string> symlink_base_path;
  // Disk folder that resolved links must stay inside (default: the
  // symlink_base_path). A link leading elsewhere is an error naming the link.
  std::optional<std::string> symlink_root;
  std::optional<int64_t> uid_override;
  std::optional<int64_t> gid_override;
  // Path prefixes left out (plain text prefix comparison).
  std::vector<std::string> excludes;
};

using FSToTarOption = std::function<void(FsToTarConfig&)>;

FSToTarOption WithSymlinkBasePath(std::string path);
FSToTarOption WithSymlinkRoot(std::string path);
FSToTarOption WithUIDOverride(int64_t uid);
FSToTarOption WithGIDOverride(int64_t gid);
FSToTarOption WithExcludePrefix(std::string prefix);

// Packs the tree of `fsys` into an uncompressed tar archive under `prefix`:
// a folder entry for the prefix (mode 0777, no time), then every folder and
// file as prefix/path in walk order (sorted names), with the modes, sizes and
// times the file system gives and the owner IDs of the overrides (0 without
// them). Links are packed as what they point to (a file as a file, a folder
// as its files) when a symlink base path is set and the target lies inside
// the symlink root; dangling links are left out.
Result<std::string> FSToTar(fs::Fs& fsys, std::string_view prefix, const std::vector<FSToTarOption>& opts = {});

// FSToTar writing the archive to `out` as it goes (for example through a
// gzip stream) instead of returning it; on failure `out` holds a partial
// archive that the caller discards.
Status WriteFSToTar(tar::Sink& out, fs::Fs& fsys, std::string_view prefix, const std::vector<FSToTarOption>& opts = {});

// Makes `target_path` in `target_fs` a relative symbolic link to `source_path`
// in `source_fs`, replacing what stands there. Both must be base-path views.
Status CreateSymlink(fs::Fs& target_fs, std::string_view target_path, fs::Fs& source_fs, std::string_view source_path);

// True when "." does not exist, is a folder without entries, or is an empty
// file.
Result<bool> IsFsEmpty(fs::Fs& fsys);

// Copies `src` to `dst` (whose folder must exist) when `src` exists.
Status CopyFileIfExists(fs::Fs& fsys, std::string_view src, std::string_view dst);

// Folders (walk order, the root included) that directly hold a non-folder
// entry matching `pattern` (shell-style; a malformed pattern matches
// nothing), with the walk's error; folders found before an error are kept.
struct NestedFolders {
  std::vector<std::string> folders;
  std::optional<Error> error;
};
NestedFolders FindNestedFoldersWithPattern(fs::Fs& fsys, std::string_view root, std::string_view pattern);

// A writable file system holding every embedded file at its root (by base
// name; a later file of the same name wins), as a copy-on-write overlay so
// that writes never change the embedded copy.
Result<fs::FsPtr> EmbedCopyOnWriteFs(const embed::Bundle& bundle);

}  // namespace qo::filesystem
