// Temporary work owned by one process, and the removal of what killed
// owners left behind.
//
//   std::string dir = QO_TRY(fs::UserTempDir());  // $TMPDIR/qo-UID, mode 0700
//   fs::TempPath work = QO_TRY(fs::MakeOwnedTempDir(osfs, dir, "report-update-"));
//   ... write below work.Path() ...
//   // removed with everything in it when `work` goes, unless work.Keep()
//
// Every temporary name carries its owner's process ID:
// PREFIX + PID + "-" + 12 hex digits + SUFFIX. Before a helper makes a new
// one it removes each entry of the folder named so with the same prefix
// whose process no longer exists (a process that is alive, or of another
// user, keeps its entries), so a command killed at any moment leaves
// nothing that outlives its next run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::fs {

// PREFIX + this process's ID + "-" + 12 random hex digits + SUFFIX.
std::string OwnedName(std::string_view prefix, std::string_view suffix = {});

// The owner's process ID of a name made by OwnedName with `prefix` (any
// suffix); nothing for names of another form.
std::optional<int64_t> OwnerOf(std::string_view name, std::string_view prefix);

// Whether no process with this ID exists (never true for this process or
// for IDs below 1).
bool ProcessGone(int64_t pid);

// Removes (with everything below them) the entries of `dir` named by
// OwnedName with `prefix` whose owner is gone. Returns how many went;
// failures (a missing folder included) are ignored.
int RemoveStale(Fs& fs, std::string_view dir, std::string_view prefix);

// Removes the temporary copies of `base` in `dir` that killed writers left
// beside it: named by TempFileName for a process that no longer exists, or
// in the older form (".BASE.tmp-" and 16 hex digits) and ten minutes old.
// Failures are ignored.
void RemoveStaleTemps(Fs& fs, const std::string& dir, std::string_view base);

// A temporary file or folder, removed with everything in it when the
// object is destroyed, unless kept. Movable, not copyable.
class TempPath {
 public:
  TempPath() = default;
  TempPath(FsPtr fs, std::string path) : fs_(std::move(fs)), path_(std::move(path)) {}
  TempPath(TempPath&& o) noexcept : fs_(std::move(o.fs_)), path_(std::exchange(o.path_, {})) {}
  TempPath& operator=(TempPath&& o) noexcept;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() { (void)Remove(); }

  const std::string& Path() const { return path_; }
  // Gives the path up: it is no longer removed (it was renamed into place,
  // or handed to someone else).
  std::string Keep() { return std::exchange(path_, {}); }
  // Removes it now; later calls do nothing.
  Status Remove();

 private:
  FsPtr fs_;
  std::string path_;
};

// Makes the folder `dir`/OwnedName(prefix, suffix) with exactly the
// permission bits `perm` from its creation (umask aside; never widened
// afterwards), after RemoveStale(dir, prefix). `dir` must exist.
Result<TempPath> MakeOwnedTempDir(const FsPtr& fs, std::string_view dir, std::string_view prefix,
                                  std::string_view suffix = {}, FileMode perm = 0700);

// Makes the empty file `dir`/OwnedName(prefix, suffix), created only when
// absent and with mode `perm`, after RemoveStale(dir, prefix).
Result<TempPath> MakeOwnedTempFile(const FsPtr& fs, std::string_view dir, std::string_view prefix,
                                   std::string_view suffix = {}, FileMode perm = 0600);

// A new file of the operating system's file system, open for reading and
// writing; the caller closes the descriptor and removes the file.
struct OwnedFile {
  int fd = -1;
  std::string path;
};

// Creates and opens (close-on-exec) the file `dir`/OwnedName(prefix,
// suffix), created only when absent, with mode 0600, after
// RemoveStale(dir, prefix).
Result<OwnedFile> OpenOwnedTempFile(std::string_view dir, std::string_view prefix, std::string_view suffix = {});

// The one folder of this user for temporary work of the operating system's
// file system: TMPDIR (else /tmp) + "/qo-" + user ID, made with mode 0700
// when missing. An existing one must be a folder (not a link) of this user
// that no one else may enter, else: "temporary folder PATH is not private
// to this user (owner UID, mode 0777)".
Result<std::string> UserTempDir();

// MakeOwnedTempDir (mode 0700) in UserTempDir(), given up at once: the
// caller removes the folder. Its path.
Result<std::string> MakeUserTempDir(std::string_view prefix, std::string_view suffix = {});

// OpenOwnedTempFile in UserTempDir().
Result<OwnedFile> OpenUserTempFile(std::string_view prefix, std::string_view suffix = {});

}  // namespace qo::fs
