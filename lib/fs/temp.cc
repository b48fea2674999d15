// Temporary files and folders named by their owner's process ID.
#include "lib/fs/temp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

namespace qo::fs {

namespace {

// Must agree with the width 12 and the 48-bit mask in OwnedName, or OwnerOf would no longer
// recognise the names made there.
constexpr size_t kRandomDigits = 12;
// Counts all tries, the first one included.
constexpr int kAttempts = 16;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Prefix "w-", process 42 and random value 0xbeef give "w-42-00000000beef". The padding keeps the
// digit count fixed, which OwnerOf relies on. Each thread has its own generator, so no lock is
// needed.
std::string OwnedName(std::string_view prefix, std::string_view suffix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}{}-{:012x}{}", prefix, ::getpid(), rng() & 0xffffffffffffULL, suffix);
}

std::optional<int64_t> OwnerOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  // from_chars accepts a minus sign, hence the test for a positive number. A number too large for
  // int64_t is reported through `ec`.
  if (ec != std::errc() || end == rest.data() || pid <= 0) return std::nullopt;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  // The length is tested first, so the indexing here and in the loop stays within the name.
  // Whatever follows the 12 digits is accepted as the suffix.
  if (rest.size() < 1 + kRandomDigits || rest[0] != '-') return std::nullopt;
  for (size_t i = 1; i <= kRandomDigits; ++i) {
    if (!IsLowerHex(rest[i])) return std::nullopt;
  }
  return pid;
}

// Signal 0 delivers nothing and only asks whether the process exists. Any error but ESRCH, such as
// EPERM for another user's process, counts as alive. An ID that has since been reused also counts
// as alive, so those leftovers stay for now. IDs below 1 are turned away because kill would take
// them as process groups.
bool ProcessGone(int64_t pid) {
  if (pid <= 0 || pid == static_cast<int64_t>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

int RemoveStale(Fs& fs, std::string_view dir, std::string_view prefix) {
  auto entries = fs.ReadDir(dir);
  if (!entries) return 0;
  int removed = 0;
  for (const FileInfo& e : *entries) {
    auto owner = OwnerOf(e.name, prefix);
    if (!owner || !ProcessGone(*owner)) continue;
    if (fs.RemoveAll(Join(dir, e.name))) ++removed;
  }
  return removed;
}

TempPath& TempPath::operator=(TempPath&& o) noexcept {
  // The path held so far is removed before the new one is taken over, so assigning an object to
  // itself must be skipped or it would delete its own path.
  if (this != &o) {
    (void)Remove();
    fs_ = std::move(o.fs_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

Status TempPath::Remove() {
  if (path_.empty() || !fs_) return Ok();
  // The path is given up before the removal is tried, so a failed removal is reported once and not
  // repeated by the destructor.
  std::string path = std::exchange(path_, {});
  return fs_->RemoveAll(path);
}

Result<TempPath> MakeOwnedTempDir(const FsPtr& fs, std::string_view dir, std::string_view prefix,
                                  std::string_view suffix, FileMode perm) {
  RemoveStale(*fs, dir, prefix);
  for (int attempt = 0;; ++attempt) {
    std::string path = Join(dir, OwnedName(prefix, suffix));
    auto made = fs->Mkdir(path, perm);
    if (made) return TempPath(fs, std::move(path));
    // Only a name that is already taken is worth another try with fresh digits. Other errors, such
    // as a missing `dir`, are returned at once.
    if (!Is(made.error(), kExist) || attempt + 1 >= kAttempts) return Fail(made.error());
  }
}

Result<TempPath> MakeOwnedTempFile(const FsPtr& fs, std::string_view dir, std::string_view prefix,
                                   std::string_view suffix, FileMode perm) {
  RemoveStale(*fs, dir, prefix);
  for (int attempt = 0;; ++attempt) {
    std::string path = Join(dir, OwnedName(prefix, suffix));
    auto f = fs->OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, perm);
    if (f) {
      // Takes ownership before Close, so that if Close fails the early return destroys `out` and
      // the new file is removed.
      TempPath out(fs, std::move(path));
      QO_TRY((*f)->Close());
      return out;
    }
    if (!Is(f.error(), kExist) || attempt + 1 >= kAttempts) return Fail(f.error());
  }
}

Result<OwnedFile> OpenOwnedTempFile(std::string_view dir, std::string_view prefix, std::string_view suffix) {
  auto osfs = NewOsFs();
  RemoveStale(*osfs, dir, prefix);
  for (int attempt = 0;; ++attempt) {
    std::string path = Join(dir, OwnedName(prefix, suffix));
    // O_EXCL makes the call fail with EEXIST on any existing name, a link included, so a file that
    // was already there is never opened.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return OwnedFile{fd, std::move(path)};
    if (errno != EEXIST || attempt + 1 >= kAttempts) return Fail(PathError("open", path, errno));
  }
}

Result<std::string> UserTempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  uid_t uid = ::getuid();
  std::string dir = Join(base, fmt::format("qo-{}", uid));
  // Creating first and looking afterwards leaves no gap between a check and the creation. Only
  // EEXIST goes on to the checks of the existing folder.
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  if (errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  struct stat st {};
  // lstat describes a link itself, so a link to a suitable folder fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(PathError("lstat", dir, errno));
  // The mask 077 covers all group and other bits: 0700 passes, while 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return Fail(Errorf("temporary folder {} is not private to this user (owner {}, mode {:04o})", dir, st.st_uid,
                       st.st_mode & 07777));
  }
  return dir;
}

Result<std::string> MakeUserTempDir(std::string_view prefix, std::string_view suffix) {
  std::string dir = QO_TRY(UserTempDir());
  TempPath made = QO_TRY(MakeOwnedTempDir(NewOsFs(), dir, prefix, suffix, 0700));
  // Without Keep, the destructor of `made` would remove the folder on return.
  return made.Keep();
}

Result<OwnedFile> OpenUserTempFile(std::string_view prefix, std::string_view suffix) {
  std::string dir = QO_TRY(UserTempDir());
  return OpenOwnedTempFile(dir, prefix, suffix);
}

}  // namespace qo::fs
