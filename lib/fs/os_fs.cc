// The operating system's file system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "lib/fs/fs.h"

namespace qo::fs {

namespace {

std::string Str(std::string_view s) { return std::string(s); }

FileInfo FromStat(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mod_time = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  FileMode m = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFBLK: m |= kModeDevice; break;
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFDIR: m |= kModeDir; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFSOCK: m |= kModeSocket; break;
    default: break;
  }
  if (st.st_mode & S_ISUID) m |= kModeSetuid;
  if (st.st_mode & S_ISGID) m |= kModeSetgid;
  if (st.st_mode & S_ISVTX) m |= kModeSticky;
  fi.mode = m;
  return fi;
}

mode_t ToSysMode(FileMode m) {
  mode_t out = m & 0777;
  if (m & kModeSetuid) out |= S_ISUID;
  if (m & kModeSetgid) out |= S_ISGID;
  if (m & kModeSticky) out |= S_ISVTX;
  return out;
}

// Writes all of `data` to `fd`.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

class OsFile : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const override { return name_; }

  Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Fail(PathError("read", name_, errno));
    }
  }

  Status Write(std::string_view data) override {
    if (int e = WriteAll(fd_, data); e != 0) return Fail(PathError("write", name_, e));
    return Ok();
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) return Fail(PathError("seek", name_, errno));
    return static_cast<int64_t>(r);
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", name_, errno));
    return FromStat(st, Base(name_));
  }

  Result<std::vector<FileInfo>> ReadDir() override {
    int dfd = ::dup(fd_);
    if (dfd < 0) return Fail(PathError("readdirent", name_, errno));
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
      int e = errno;
      ::close(dfd);
      return Fail(PathError("readdirent", name_, e));
    }
    ::rewinddir(dir);
    std::vector<FileInfo> out;
    while (true) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) {
          int e = errno;
          ::closedir(dir);
          return Fail(PathError("readdirent", name_, e));
        }
        break;
      }
      std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      if (::fstatat(fd_, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        int e = errno;
        ::closedir(dir);
        return Fail(PathError("lstat", Join(name_, n), e));
      }
      out.push_back(FromStat(st, std::string(n)));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

  Status Truncate(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return Fail(PathError("truncate", name_, errno));
    return Ok();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0 && errno != EINVAL) return Fail(PathError("sync", name_, errno));
    return Ok();
  }

  Status Close() override {
    if (fd_ < 0) return Fail(PathError("close", name_, EBADF));
    int r = ::close(fd_);
    fd_ = -1;
    if (r != 0 && errno != EINTR) return Fail(PathError("close", name_, errno));
    return Ok();
  }

 private:
  int fd_;
  std::string name_;
};

// Names the unnamed file open as `fd` (O_TMPFILE) `name`: through
// /proc/self/fd, else (with the privilege it needs) by the descriptor.
int LinkUnnamed(int fd, const std::string& name) {
  std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int e = errno;
  if (e == EEXIST) return e;
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return e;
}

// Errors of open(O_TMPFILE) that mean "not supported here".
bool NoTmpFile(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS; }

void SyncDir(const std::string& dir) {
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  (void)::fsync(d);
  ::close(d);
}

// What a lock file of ours holds, so that another process can tell it
// from a lock file of another program (kubectl's are empty).
constexpr std::string_view kLockMark = "qo ";

bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A lock file of ours: `fd` holds the flock of the file at `path`. The
// flock tells live holders from killed ones; the file at the path is what
// kubectl (and we) test for.
class OsLock : public FileLock {
 public:
  OsLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsLock() override { (void)Release(); }
  Status Release() override {
    if (fd_ < 0) return Ok();
    // Remove the file while the flock is held: nobody else removes it then.
    int err = 0;
    if (SameFile(fd_, path_) && ::unlink(path_.c_str()) != 0) err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err != 0 && err != ENOENT) return Fail(PathError("remove", path_, err));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

// One attempt at creating the lock file `path`: the held lock, null when
// the file exists, or an error.
Result<FileLockPtr> CreateLockFile(const std::string& path) {
  std::string content = fmt::format("{}{}\n", kLockMark, ::getpid());
  int fd = ::open(Dir(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Locked and filled before it gets its name: never seen empty or free.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && WriteAll(fd, content) == 0) {
      int e = LinkUnnamed(fd, path);
      if (e == 0) return FileLockPtr(new OsLock(fd, path));
      if (e == EEXIST) {
        ::close(fd);
        return FileLockPtr();
      }
    }
    ::close(fd);  // fall back to a named file below
  } else if (!NoTmpFile(errno)) {
    return Fail(PathError("open", path, errno));
  }
  fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return FileLockPtr();
    return Fail(PathError("open", path, errno));
  }
  // Another process may look at it before it is filled; it finds no mark
  // and leaves it alone.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (int e = WriteAll(fd, content); e != 0) {
    ::unlink(path.c_str());
    ::close(fd);
    return Fail(PathError("write", path, e));
  }
  return FileLockPtr(new OsLock(fd, path));
}

// Removes the lock file `path` when a killed process of ours left it: it
// holds our mark and nobody holds its flock. Returns whether it did.
bool BreakStaleLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;  // gone meanwhile: try again
  bool broken = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    char buf[64];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    bool ours = n >= static_cast<ssize_t>(kLockMark.size()) && std::string_view(buf, kLockMark.size()) == kLockMark;
    // Only a holder of the flock removes the file, so the file at the path
    // is still the one examined when it is removed.
    if (ours && SameFile(fd, path) && ::unlink(path.c_str()) == 0) broken = true;
  }
  ::close(fd);
  return broken;
}

}  // namespace

class OsFs : public Fs {
 public:
  std::string Name() const override { return "OsFs"; }

  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) override {
    std::string n = Str(name);
    int fd;
    do {
      fd = ::open(n.c_str(), flags | O_CLOEXEC, ToSysMode(perm));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(PathError("open", name, errno));
    return FilePtr(new OsFile(fd, n));
  }

  Status Mkdir(std::string_view name, FileMode perm) override {
    if (::mkdir(Str(name).c_str(), ToSysMode(perm)) != 0) return Fail(PathError("mkdir", name, errno));
    return Ok();
  }

  Status Remove(std::string_view name) override {
    std::string n = Str(name);
    if (::unlink(n.c_str()) == 0) return Ok();
    int e = errno;
    if (::rmdir(n.c_str()) == 0) return Ok();
    int e1 = errno;
    // Report the more telling of the two failures, as Go does.
    if (e1 != ENOTDIR) e = e1;
    return Fail(PathError("remove", name, e));
  }

  Status Rename(std::string_view old_name, std::string_view new_name) override {
    if (::rename(Str(old_name).c_str(), Str(new_name).c_str()) != 0) {
      return Fail(LinkError("rename", old_name, new_name, errno));
    }
    return Ok();
  }

  Result<FileInfo> Stat(std::string_view name) override {
    struct stat st;
    if (::stat(Str(name).c_str(), &st) != 0) return Fail(PathError("stat", name, errno));
    return FromStat(st, Base(name));
  }

  Result<FileInfo> Lstat(std::string_view name) override {
    struct stat st;
    if (::lstat(Str(name).c_str(), &st) != 0) return Fail(PathError("lstat", name, errno));
    return FromStat(st, Base(name));
  }

  Status Chmod(std::string_view name, FileMode mode) override {
    if (::chmod(Str(name).c_str(), ToSysMode(mode)) != 0) return Fail(PathError("chmod", name, errno));
    return Ok();
  }

  Status Chtimes(std::string_view name, Time atime, Time mtime) override {
    auto to_ts = [](Time t) {
      auto ns = t.time_since_epoch().count();
      struct timespec ts;
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
      }
      return ts;
    };
    struct timespec times[2] = {to_ts(atime), to_ts(mtime)};
    if (::utimensat(AT_FDCWD, Str(name).c_str(), times, 0) != 0) {
      return Fail(PathError("chtimes", name, errno));
    }
    return Ok();
  }

  Status Symlink(std::string_view target, std::string_view link) override {
    if (::symlink(Str(target).c_str(), Str(link).c_str()) != 0) {
      return Fail(LinkError("symlink", target, link, errno));
    }
    return Ok();
  }

  Status ReplaceFile(std::string_view name, std::string_view data, FileMode perm,
                     std::string_view temp_name) override {
    std::string target = Str(name);
    std::string temp = Str(temp_name);
    std::string dir = Dir(Clean(target));
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (NoTmpFile(errno)) return Fs::ReplaceFile(name, data, perm, temp_name);
      return Fail(PathError("open", temp_name, errno));
    }
    auto fail = [&](Error err) -> Status {
      ::close(fd);
      return Fail(std::move(err));
    };
    if (int e = WriteAll(fd, data); e != 0) return fail(PathError("write", temp_name, e));
    if (::fsync(fd) != 0 && errno != EINVAL) return fail(PathError("sync", temp_name, errno));
    if (::fchmod(fd, ToSysMode(perm)) != 0) return fail(PathError("chmod", temp_name, errno));
    if (int e = LinkUnnamed(fd, temp); e != 0) {
      if (e == EEXIST) return fail(PathError("link", temp_name, e));
      ::close(fd);
      return Fs::ReplaceFile(name, data, perm, temp_name);
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return Fail(LinkError("rename", temp_name, name, e));
    }
    SyncDir(dir);
    return Ok();
  }

  Result<FileLockPtr> TryLock(std::string_view name) override {
    std::string path = Str(name) + ".lock";
    for (int attempt = 0; attempt < 3; ++attempt) {
      FileLockPtr lock = QO_TRY(CreateLockFile(path));
      if (lock) return lock;
      if (!BreakStaleLock(path)) return FileLockPtr();
    }
    return FileLockPtr();
  }

  Result<std::string> Readlink(std::string_view name) override {
    std::string n = Str(name);
    std::string buf(256, '\0');
    while (true) {
      ssize_t r = ::readlink(n.c_str(), buf.data(), buf.size());
      if (r < 0) return Fail(PathError("readlink", name, errno));
      if (static_cast<size_t>(r) < buf.size()) {
        buf.resize(static_cast<size_t>(r));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }
};

FsPtr NewOsFs() { return std::make_shared<OsFs>(); }

// Used by BasePathFs to resolve its own base once.
bool IsOsFs(const Fs& fs) { return dynamic_cast<const OsFs*>(&fs) != nullptr; }

Result<std::string> EvalSymlinks(std::string_view path) {
  std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Fail(PathError("lstat", path, errno));
  if (!IsAbs(path)) {
    // Keep relative paths relative to the working folder, as Go does.
    auto cwd = Abs(".");
    if (cwd) {
      auto rel = Rel(*cwd, buf);
      if (rel) return *rel;
    }
  }
  return std::string(buf);
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(PathError("getwd", ".", errno));
  return Join(buf, path);
}

Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qo::fs
