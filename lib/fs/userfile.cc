// Reading, writing and locking the files the user owns.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "lib/fs/fs.h"
#include "lib/fs/temp.h"

namespace qo::fs {

namespace {

// The loop in FollowLinks runs 41 times, so a chain of 40 links still resolves: the last round
// looks at the file itself. A 41st link gives ELOOP.
constexpr int kMaxLinkHops = 40;

// An error about `name` that is no system error: "op name: text".
Error UserFileError(std::string_view op, std::string_view name, std::string text, const ErrorKind& kind) {
  auto info = std::make_shared<PathErrorInfo>();
  info->op = op;
  info->path = name;
  info->text = std::move(text);
  // Reads info->text because `text` has been moved from by now.
  std::string msg = fmt::format("{} {}: {}", op, name, info->text);
  return Error::Make(std::move(msg), {}, kind, std::nullopt, std::move(info));
}

// The file `name` finally names, following links (relative targets from
// the link's folder). A dangling link gives the missing file it names.
Result<std::string> FollowLinks(Fs& fs, std::string_view name) {
  std::string p = Clean(name);
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    auto info = fs.Lstat(p);
    if (!info) {
      if (Is(info.error(), kNotExist)) return p;
      return Fail(info.error());
    }
    if (!info->IsSymlink()) return p;
    std::string target = QO_TRY(fs.Readlink(p));
    p = IsAbs(target) ? Clean(target) : Join(Dir(p), target);
  }
  // Links that form a circle end here too. The error names the path the caller gave, not the link
  // reached last.
  return Fail(PathError("open", name, ELOOP));
}

// Temporary files older than this whose writer cannot be told (the form
// of the first build: ".NAME.tmp-" and 16 hex digits) count as left over.
constexpr auto kUnownedTempAge = std::chrono::minutes(10);

// Links are resolved first, so the new content replaces the target and the links stay as they are.
// The temporary file is placed in the target's folder, not the link's, since a rename cannot cross
// file systems.
Status WriteUserFileWithMode(Fs& fs, std::string_view name, std::string_view data, FileMode perm, bool keep_mode) {
  std::string target = QO_TRY(FollowLinks(fs, name));
  constexpr FileMode kPermBits = kModePerm | kModeSetuid | kModeSetgid | kModeSticky;
  FileMode mode = perm & kPermBits;
  auto st = fs.Stat(target);
  if (st) {
    if (st->IsDir()) return Fail(PathError("open", name, EISDIR));
    if (!st->IsRegular()) return Fail(UserFileError("write", name, "not a regular file", kNotRegular));
    // The mode of an existing file wins over `perm`: a 0640 file written with perm 0600 stays
    // 0640. A missing target takes `perm`.
    if (keep_mode) mode = st->mode & kPermBits;
  } else if (!Is(st.error(), kNotExist)) {
    return Fail(WithPath(st.error(), name));
  }
  std::string dir = Dir(target);
  std::string base = Base(target);
  RemoveStaleTemps(fs, dir, base);
  auto replaced = fs.ReplaceFile(target, data, mode, Join(dir, TempFileName(base)));
  // When a link was followed, the failing path is not the one the caller knows, so the message
  // names both. FollowLinks returns cleaned paths, hence the comparison with Clean(name).
  if (!replaced && target != Clean(name)) return Fail(Wrapf(replaced.error(), "write {} (a link to {})", name, target));
  return replaced;
}

}  // namespace

std::string TempFileName(std::string_view base) { return OwnedName("." + std::string(base) + ".tmp-"); }

// Best effort: an unreadable folder or a failed removal is ignored, since neither should stop the
// write that follows. The prefix includes `base`, so temporary files of other targets are left
// alone.
void RemoveStaleTemps(Fs& fs, const std::string& dir, std::string_view base) {
  std::string prefix = "." + std::string(base) + ".tmp-";
  auto entries = fs.ReadDir(dir);
  if (!entries) return;
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (const FileInfo& e : *entries) {
    if (!e.name.starts_with(prefix) || !e.IsRegular()) continue;
    std::string_view rest = std::string_view(e.name).substr(prefix.size());
    bool stale = false;
    // A readable owner decides alone, without regard to age, so a slow writer that still runs
    // keeps its file.
    if (auto owner = OwnerOf(e.name, prefix)) {
      stale = ProcessGone(*owner);
    } else if (rest.size() == 16 &&
               std::all_of(rest.begin(), rest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      // A modification time in the future gives a negative age, and the file stays.
      stale = now - e.mod_time > kUnownedTempAge;
    }
    if (stale) (void)fs.Remove(Join(dir, e.name));
  }
}

// Uses a larger unit only if it divides the size exactly, so nothing is rounded: 65536 gives "64
// KiB", but 1536 gives "1536 bytes".
std::string FormatSize(int64_t bytes) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kMiB = 1024 * kKiB;
  constexpr int64_t kGiB = 1024 * kMiB;
  if (bytes >= kGiB && bytes % kGiB == 0) return fmt::format("{} GiB", bytes / kGiB);
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

Result<std::string> ReadUserFile(Fs& fs, std::string_view name, const UserFileKind& kind) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // flag changes nothing for the regular files that are read.
  auto f = QO_TRY(fs.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  // The result of Close is dropped so that the first error is the one reported.
  auto fail = [&](Error err) -> Result<std::string> {
    (void)f->Close();
    return Fail(std::move(err));
  };
  // Asks the open file and not the path, so the answer holds for the very file that is read below,
  // even if the name is replaced meanwhile.
  auto st = f->Stat();
  if (!st) return fail(st.error());
  if (st->IsDir()) return fail(PathError("read", name, EISDIR));
  if (!st->IsRegular()) return fail(UserFileError("read", name, "not a regular file", kNotRegular));
  auto too_large = [&] {
    return UserFileError("read", name,
                         fmt::format("larger than {}, the limit for a {}", FormatSize(kind.max_size), kind.name),
                         kTooLarge);
  };
  if (st->size > kind.max_size) return fail(too_large());
  std::string out;
  // The check above caps this at max_size. A negative size would turn into a huge size_t, so it
  // counts as 0.
  out.reserve(static_cast<size_t>(std::max<int64_t>(st->size, 0)));
  char buf[65536];
  while (true) {
    auto n = f->Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    // Files that grow while read, and files whose size says nothing
    // (/proc), are held to the limit too.
    if (static_cast<int64_t>(out.size()) > kind.max_size) return fail(too_large());
  }
  QO_TRY(f->Close());
  return out;
}

Status WriteUserFile(Fs& fs, std::string_view name, std::string_view data, FileMode perm) {
  return WriteUserFileWithMode(fs, name, data, perm, /*keep_mode=*/true);
}

// Unlike WriteUserFile, gives an existing file the mode `perm` too.
Status WriteFileAtomic(Fs& fs, std::string_view name, std::string_view data, FileMode perm) {
  return WriteUserFileWithMode(fs, name, data, perm, /*keep_mode=*/false);
}

Result<FileLockPtr> LockFile(Fs& fs, std::string_view name, std::chrono::milliseconds wait) {
  std::string dir = Dir(Clean(name));
  if (!QO_TRY(DirExists(fs, dir))) QO_TRY(fs.MkdirAll(dir, 0755));
  // A steady clock, so setting the system time neither shortens nor lengthens the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(500);
  while (true) {
    // An error ends the wait at once; a null lock means held, and is tried again.
    FileLockPtr lock = QO_TRY(fs.TryLock(name));
    if (lock) return lock;
    // Checked after the attempt, so even a wait of 0 tries once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    // The pauses run 0.5, 1, 2, 4, 8, 16, 32 and then 50 ms: short waits end quickly and long ones
    // cost little.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
  std::string lock_name = std::string(name) + ".lock";
  auto secs = std::chrono::duration<double>(wait).count();
  return Fail(Errorf("cannot lock {}: {} is held by another process (waited {}s); if no qo or kubectl is running, "
                     "remove {}",
                     name, lock_name, secs, lock_name)
                  .WithKind(kLocked));
}

}  // namespace qo::fs
