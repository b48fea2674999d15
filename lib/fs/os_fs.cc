// The operating system's file system.
#include <dirent.h>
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
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", name_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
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
