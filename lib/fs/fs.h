// File-system abstraction.
//
// Code that reads or writes files takes an `Fs` so that tests, overlays and
// confined views can stand in for the disk:
//   - NewOsFs():              the operating system's file system;
//   - NewMemMapFs():          an in-memory tree (files, folders, symlinks);
//   - NewBasePathFs(src, b):  `src` seen through folder `b`, confined to it;
//   - NewReadOnlyFs(src):     `src` with every change refused;
//   - NewCopyOnWriteFs(b, l): read-only base `b` under writable layer `l`;
//   - NewEmbedFs(bundle):     files compiled into the binary, read-only.
//
// Paths use '/' as separator. Errors are qo::Error values whose text follows
// Go's *PathError ("open /x/y: no such file or directory") and whose kind
// classifies them (kNotExist, kExist, kPermission, kNotDir, kIsDir, ...).
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::embed {
class Bundle;
}

namespace qo::fs {

// ---------------------------------------------------------------------------
// Modes, file information, errors.

// Go's fs.FileMode bits: type bits at the top, Unix permission bits below.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeAppend = 1u << 30;
inline constexpr FileMode kModeExclusive = 1u << 29;
inline constexpr FileMode kModeTemporary = 1u << 28;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeSetuid = 1u << 23;
inline constexpr FileMode kModeSetgid = 1u << 22;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeSticky = 1u << 20;
inline constexpr FileMode kModeIrregular = 1u << 19;
inline constexpr FileMode kModeType = kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket |
                                      kModeDevice | kModeCharDevice | kModeIrregular;
inline constexpr FileMode kModePerm = 0777;

// Go's FileMode.String(): "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx", ...
std::string FormatMode(FileMode mode);

// Modification times, in nanoseconds since the Unix epoch.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  FileMode mode = 0;
  Time mod_time{};

  bool IsDir() const { return (mode & kModeDir) != 0; }
  bool IsRegular() const { return (mode & kModeType) == 0; }
  bool IsSymlink() const { return (mode & kModeSymlink) != 0; }
  FileMode Perm() const { return mode & kModePerm; }
};

inline constexpr ErrorKind kPathError{"*fs.PathError"};
inline constexpr ErrorKind kNotExist{"fs.ErrNotExist"};
inline constexpr ErrorKind kExist{"fs.ErrExist"};
inline constexpr ErrorKind kPermission{"fs.ErrPermission"};
inline constexpr ErrorKind kNotDir{"syscall.ENOTDIR"};
inline constexpr ErrorKind kIsDir{"syscall.EISDIR"};
// A path or link of a base-path view that would lead outside its folder.
inline constexpr ErrorKind kOutsideBase{"fs.ErrOutsideBase"};
// The walk callback's request to leave out the rest of a folder.
inline constexpr ErrorKind kSkipDir{"fs.SkipDir"};

// Details of a path error, attached as payload.
struct PathErrorInfo : ErrorPayload {
  std::string op;
  std::string path;
  std::string new_path;  // second path of a link error (rename, symlink)
  int errnum = 0;  // 0 when not a system error number
  std::string text;
};

// "op path: text" for a system error number, classified by its kind
// (ENOENT → kNotExist, EEXIST/ENOTEMPTY → kExist, EACCES/EPERM → kPermission,
// ENOTDIR → kNotDir, EISDIR → kIsDir).
Error PathError(std::string_view op, std::string_view path, int errnum);
// "op old new: text" (Go's *LinkError), classified like PathError.
Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int errnum);
// The same error reported under other paths (used by views that rename
// paths); errors without PathErrorInfo come back unchanged.
Error WithPath(const Error& err, std::string_view path);
Error WithPaths(const Error& err, std::string_view old_path, std::string_view new_path);
// Go's text for a system error number ("no such file or directory").
std::string ErrnoText(int errnum);
// The walk sentinel "skip this directory" (kind kSkipDir).
Error SkipDir();

// ---------------------------------------------------------------------------
// Paths ('/' separated, as Go's package path).

std::string Clean(std::string_view path);

// The non-empty elements of a slash-separated path ("/a//b/" gives a, b).
std::vector<std::string> PathElements(std::string_view path);
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::initializer_list<std::string_view> parts);
std::string Base(std::string_view path);
std::string Dir(std::string_view path);
inline bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }
// filepath.Rel: `target` relative to `base`; both absolute or both relative.
Result<std::string> Rel(std::string_view base, std::string_view target);
// Shell file-name matching as Go's path.Match: '*', '?', '[...]', '\\'.
// A malformed pattern gives an error "syntax error in pattern".
Result<bool> Match(std::string_view pattern, std::string_view name);
// True when `path` is `root` or lies below it (both cleaned).
bool HasPathPrefix(std::string_view path, std::string_view root);

// ---------------------------------------------------------------------------
// Files and file systems.

// An open file or folder. Not safe for concurrent use.
class File {
 public:
  virtual ~File() = default;
  // The name it was opened by.
  virtual const std::string& Name() const = 0;
  // Reads up to buf.size() bytes; 0 at the end of the file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data` (at the end with O_APPEND).
  virtual Status Write(std::string_view data) = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new offset.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<FileInfo> Stat() = 0;
  // The folder's entries sorted by name; each describes the entry itself
  // (a link is reported as a link).
  virtual Result<std::vector<FileInfo>> ReadDir() = 0;
  virtual Status Truncate(int64_t size) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

using FilePtr = std::unique_ptr<File>;

// A held lock on a file (see Fs::TryLock and LockFile). Destroying it
// releases the lock.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // Releases the lock; later calls do nothing.
  virtual Status Release() = 0;
};

using FileLockPtr = std::unique_ptr<FileLock>;

class Fs {
 public:
  virtual ~Fs() = default;
  // A short name of the implementation ("OsFs", "MemMapFs", ...).
  virtual std::string Name() const = 0;

  // Opens with POSIX flags (O_RDONLY, O_WRONLY, O_RDWR, O_APPEND, O_CREAT,
  // O_EXCL, O_TRUNC); `perm` applies to a created file.
  virtual Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) = 0;
  Result<FilePtr> Open(std::string_view name) { return OpenFile(name, O_RDONLY, 0); }
  Result<FilePtr> Create(std::string_view name) {
    return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
  }

  virtual Status Mkdir(std::string_view name, FileMode perm) = 0;
  // Makes the folder and any missing parents; an existing folder is fine.
  virtual Status MkdirAll(std::string_view name, FileMode perm);
  // Removes a file, link or empty folder.
  virtual Status Remove(std::string_view name) = 0;
  // Removes the path and everything below it; a missing path is fine.
  virtual Status RemoveAll(std::string_view name);
  virtual Status Rename(std::string_view old_name, std::string_view new_name) = 0;
  // Information about the path, following links.
  virtual Result<FileInfo> Stat(std::string_view name) = 0;
  // Information about the path itself (a link is not followed).
  virtual Result<FileInfo> Lstat(std::string_view name) = 0;
  // The folder's entries sorted by name (each as by Lstat).
  virtual Result<std::vector<FileInfo>> ReadDir(std::string_view name);
  virtual Status Chmod(std::string_view name, FileMode mode) = 0;
  virtual Status Chtimes(std::string_view name, Time atime, Time mtime) = 0;
  // Makes `link` a symbolic link holding `target`.
  virtual Status Symlink(std::string_view target, std::string_view link) = 0;
  virtual Result<std::string> Readlink(std::string_view name) = 0;

  // Replaces the file `name` (a link there is replaced, not followed) by a
  // file holding `data` with exactly the permission bits `perm`, in one
  // step: readers see the old or the new file, never a part. The new file
  // is written under no name at all where the file system allows it, else
  // as `temp_name` (in the same folder), which is created with mode 0600,
  // given `perm` and renamed over `name`; a failure removes it. A process
  // killed midway may leave `temp_name` behind (WriteUserFile cleans up).
  virtual Status ReplaceFile(std::string_view name, std::string_view data, FileMode perm,
                             std::string_view temp_name);

  // One attempt at the lock of `name`: the lock file `<name>.lock`, as
  // kubectl takes it (created only when absent, removed on release). Null,
  // without error, when another holder has it. On the operating system's
  // file system a lock left by a killed process of ours is broken; a lock
  // file made by another program is respected until it is removed. Other
  // file systems lock within the process. See LockFile for waiting.
  virtual Result<FileLockPtr> TryLock(std::string_view name);
};

using FsPtr = std::shared_ptr<Fs>;

// The operating system's file system. Relative names are relative to the
// process's working folder.
class OsFs;
FsPtr NewOsFs();

// On the operating system's file system: the path with every link resolved
// (filepath.EvalSymlinks), and the absolute form of a path (filepath.Abs).
Result<std::string> EvalSymlinks(std::string_view path);
Result<std::string> Abs(std::string_view path);
// The path of the running program (os.Executable).
Result<std::string> Executable();

// An empty in-memory file system; "x", "/x" and "./x" name the same file.
FsPtr NewMemMapFs();

// `source` seen through its folder `base`: "/a" and "a" both name base/a.
// No path may leave the folder: ".." above the root and links (absolute, or
// relative ones climbing out) that lead outside `base` fail with kOutsideBase.
// Links that stay inside are followed, absolute ones read as paths of
// `source`. Errors name the paths as given to this view.
class BasePathFs : public Fs {
 public:
  BasePathFs(FsPtr source, std::string base);
  std::string Name() const override { return "BasePathFs"; }
  const std::string& BasePath() const { return base_; }
  const FsPtr& Source() const { return source_; }
  // The path of `name` in the source (lexically joined, links not
  // resolved); fails with kOutsideBase when `name` climbs above the root.
  Result<std::string> RealPath(std::string_view name) const;

  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) override;
  Status Mkdir(std::string_view name, FileMode perm) override;
  Status Remove(std::string_view name) override;
  Status Rename(std::string_view old_name, std::string_view new_name) override;
  Result<FileInfo> Stat(std::string_view name) override;
  Result<FileInfo> Lstat(std::string_view name) override;
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) override;
  Status Chmod(std::string_view name, FileMode mode) override;
  Status Chtimes(std::string_view name, Time atime, Time mtime) override;
  Status Symlink(std::string_view target, std::string_view link) override;
  Result<std::string> Readlink(std::string_view name) override;
  Status ReplaceFile(std::string_view name, std::string_view data, FileMode perm,
                     std::string_view temp_name) override;
  Result<FileLockPtr> TryLock(std::string_view name) override;

 private:
  // The source path of `name` with links resolved inside the base (the last
  // element only when `follow_last`).
  Result<std::string> Resolve(std::string_view op, std::string_view name, bool follow_last) const;
  bool Inside(std::string_view source_path) const;

  FsPtr source_;
  std::string base_;       // cleaned
  std::string real_base_;  // base with its own links resolved (OsFs), else base_
};
std::shared_ptr<BasePathFs> NewBasePathFs(FsPtr source, std::string base);

// `source` with every change refused (kPermission, "operation not permitted").
FsPtr NewReadOnlyFs(FsPtr source);

// A writable overlay: reads see `layer` over `base`; changes go to `layer`
// only. Files of the base are copied up before they change; removing a path
// of the base records a whiteout that hides it (and all below it) from then
// on. The base is never written.
FsPtr NewCopyOnWriteFs(FsPtr base, FsPtr layer);

// Embedded files as a read-only file system; folders are implied by the
// files' paths. Files have mode 0444, folders 0555, no modification time.
FsPtr NewEmbedFs(const embed::Bundle& bundle);

// ---------------------------------------------------------------------------
// Helpers over any Fs.

Result<std::string> ReadFile(Fs& fs, std::string_view name);
// Creates or truncates the file (with `perm` when created) and writes `data`.
Status WriteFile(Fs& fs, std::string_view name, std::string_view data, FileMode perm);
// As WriteUserFile, but the file always gets `perm`, also when it exists.
Status WriteFileAtomic(Fs& fs, std::string_view name, std::string_view data, FileMode perm);

// ---------------------------------------------------------------------------
// Files the user owns (configuration, kubeconfig, project files, tokens).
// Every reader and writer of such files goes through these.

// Errors of ReadUserFile: the path is not a regular file (a device, a FIFO,
// a socket), or is larger than its kind allows.
inline constexpr ErrorKind kNotRegular{"fs.ErrNotRegular"};
inline constexpr ErrorKind kTooLarge{"fs.ErrTooLarge"};
// A lock that stayed taken for the whole wait of LockFile.
inline constexpr ErrorKind kLocked{"fs.ErrLocked"};

// What a user file may be: its kind as named in errors ("project file") and
// its largest size in bytes.
struct UserFileKind {
  std::string_view name;
  int64_t max_size;
};

// "4 MiB", "512 KiB", "100 bytes".
std::string FormatSize(int64_t bytes);

// Reads the file `name` (links followed) whole. Fails, naming `name` as
// given, when it is not a regular file ("read /dev/zero: not a regular
// file", kind kNotRegular; a folder gives EISDIR) or holds more than
// `kind.max_size` bytes ("read big.yaml: larger than 4 MiB, the limit for a
// project file", kind kTooLarge). A FIFO is refused without waiting for a
// writer.
Result<std::string> ReadUserFile(Fs& fs, std::string_view name, const UserFileKind& kind);

// Writes `data` as the new content of the file `name`, as one step: a link
// at `name` (or a chain of links) is followed to the file it finally names,
// which is replaced (ReplaceFile) while the links stay; an existing target
// keeps its permission bits, a new one gets `perm`. The temporary copy is
// mode 0600 from its first byte and unnamed where the file system allows
// it; temporary files of this writer left by killed processes beside the
// target are removed first. The target's folder must exist.
Status WriteUserFile(Fs& fs, std::string_view name, std::string_view data, FileMode perm);

// How long LockFile waits by default for a lock held by another process.
inline constexpr std::chrono::milliseconds kDefaultLockWait{5000};

// Takes the lock of `name` for a read-modify-write (Fs::TryLock), waiting
// up to `wait` while another process holds it; the folder of `name` is
// made (0755) when missing, as kubectl does. When the wait ends, fails with
// kind kLocked: "cannot lock NAME: NAME.lock is held by another process
// (waited 5s); if no qo or kubectl is running, remove NAME.lock".
Result<FileLockPtr> LockFile(Fs& fs, std::string_view name, std::chrono::milliseconds wait = kDefaultLockWait);

// The name WriteUserFile gives its temporary copy of `base` (a base name)
// before the rename: "." + base + ".tmp-" + process ID + "-" + random.
std::string TempFileName(std::string_view base);

// Whether the path exists (a dangling link counts as missing); other
// failures are returned.
Result<bool> Exists(Fs& fs, std::string_view name);
Result<bool> DirExists(Fs& fs, std::string_view name);
// A folder without entries or a file of size zero; a missing path fails
// with "path %q does not exist".
Result<bool> IsEmpty(Fs& fs, std::string_view name);

// Walk callback: the path, its information (null when reading it failed) and
// the failure (null when none). Returning SkipDir() for a folder leaves it
// out; any other error ends the walk with it.
using WalkFunc = std::function<Status(const std::string& path, const FileInfo* info, const Error* err)>;
// Visits `root` and everything below it, folders before their entries, names
// in sorted order, without following links (afero.Walk).
Status Walk(Fs& fs, std::string_view root, const WalkFunc& fn);

}  // namespace qo::fs
