// Operations shared by every file system, written over the Fs interface.
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "lib/fs/fs.h"
#include "lib/fs/walk.h"

namespace qo::fs {

Status Fs::MkdirAll(std::string_view name, FileMode perm) {
  // A failed Stat of whatever kind leads on to creation, so a path that can't be used gives the
  // error of the Mkdir that hits it.
  auto st = Stat(name);
  if (st) {
    if (st->IsDir()) return Ok();
    return Fail(PathError("mkdir", name, ENOTDIR));
  }
  std::string clean = Clean(name);
  std::string parent = Dir(clean);
  // Missing parents come first, since Mkdir makes a single level. For "a/b/c" with only "a"
  // present, the calls go down to "a", which passes at once, then "a/b" and "a/b/c" are made on
  // the way back. A parent equal to the path itself ends the recursion.
  if (parent != clean && parent != "." && parent != "/") {
    QO_TRY(MkdirAll(parent, perm));
  }
  auto made = Mkdir(name, perm);
  if (!made) {
    // Someone else may have made the folder since the Stat above. A folder found here counts as
    // success; otherwise the error of Mkdir stands.
    auto again = Lstat(name);
    if (again && again->IsDir()) return Ok();
    return made;
  }
  return Ok();
}

Status Fs::RemoveAll(std::string_view name) {
  // An empty name or one that cleans to "." would wipe the current folder, so both are refused
  // before anything is touched.
  if (name.empty() || Clean(name) == ".") {
    return Fail(PathError("RemoveAll", name, EINVAL));
  }
  // Lstat keeps a link to a folder from being entered: the link goes, its target's contents stay.
  auto st = Lstat(name);
  if (!st) {
    if (Is(st.error(), kNotExist)) return Ok();
    return Fail(st.error());
  }
  if (st->IsDir()) {
    auto entries = ReadDir(name);
    if (!entries) {
      if (Is(entries.error(), kNotExist)) return Ok();
      return Fail(entries.error());
    }
    for (const FileInfo& e : *entries) {
      QO_TRY(RemoveAll(Join(name, e.name)));
    }
  }
  auto rm = Remove(name);
  // An entry that vanished in the meantime is the wanted result, hence no error.
  if (!rm && !Is(rm.error(), kNotExist)) return rm;
  return Ok();
}

Result<std::vector<FileInfo>> Fs::ReadDir(std::string_view name) {
  auto f = QO_TRY(Open(name));
  auto entries = f->ReadDir();
  (void)f->Close();
  return entries;
}

Result<std::string> ReadFile(Fs& fs, std::string_view name) {
  auto f = QO_TRY(fs.Open(name));
  std::string out;
  // The size is only a hint for the buffer. The loop below reads until a read gives 0 bytes, so a
  // file that grew or reports no size is still read to its end.
  if (auto st = f->Stat(); st && st->IsRegular() && st->size > 0) {
    out.reserve(static_cast<size_t>(st->size));
  }
  char buf[65536];
  while (true) {
    auto n = f->Read(buf);
    if (!n) {
      (void)f->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  QO_TRY(f->Close());
  return out;
}

Status WriteFile(Fs& fs, std::string_view name, std::string_view data, FileMode perm) {
  auto f = QO_TRY(fs.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, perm));
  auto w = f->Write(data);
  // Close runs after a failed write too. The write's error wins, else that of Close, where some
  // file systems first report lost data.
  auto c = f->Close();
  if (!w) return w;
  return c;
}

// Writes a temporary file completely, then renames it over `name`, so a failure before the rename
// leaves the old content in place. Both names must lie on one file system for the rename to work.
Status Fs::ReplaceFile(std::string_view name, std::string_view data, FileMode perm, std::string_view temp_name) {
  // O_EXCL makes an existing temp_name fail here, before `cleanup` can remove a file this call
  // didn't create. Mode 0600 keeps the data private until Chmod sets the wanted mode.
  auto f = QO_TRY(OpenFile(temp_name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto cleanup = [&](const Error& err) -> Status {
    (void)Remove(temp_name);
    return Fail(err);
  };
  if (auto w = f->Write(data); !w) {
    (void)f->Close();
    return cleanup(w.error());
  }
  // Synced before the rename, or a crash could leave `name` pointing at data that never reached
  // the disk.
  if (auto s = f->Sync(); !s) {
    (void)f->Close();
    return cleanup(s.error());
  }
  if (auto c = f->Close(); !c) return cleanup(c.error());
  if (auto m = Chmod(temp_name, perm); !m) return cleanup(m.error());
  if (auto r = Rename(temp_name, name); !r) return cleanup(r.error());
  // Make the rename itself durable where the file system supports it.
  if (auto d = Open(Dir(Clean(name))); d) {
    (void)(*d)->Sync();
    (void)(*d)->Close();
  }
  return Ok();
}

namespace {

// Locks of file systems that have no lock files of their own: held within
// this process, by file system and cleaned name.
struct ProcessLocks {
  std::mutex mu;
  std::set<std::pair<const Fs*, std::string>> held;
};

ProcessLocks& Locks() {
  // Never deleted, so a lock released while static objects are destroyed at exit still finds the
  // table.
  static auto* locks = new ProcessLocks();
  return *locks;
}

class ProcessLock : public FileLock {
 public:
  explicit ProcessLock(std::pair<const Fs*, std::string> key) : key_(std::move(key)) {}
  ~ProcessLock() override { (void)Release(); }
  Status Release() override {
    if (released_) return Ok();
    // Once released, the key may belong to a new holder; the flag stops a second Release, or the
    // destructor, from erasing that holder's entry.
    released_ = true;
    std::lock_guard lock(Locks().mu);
    Locks().held.erase(key_);
    return Ok();
  }

 private:
  std::pair<const Fs*, std::string> key_;
  bool released_ = false;
};

}  // namespace

// Doesn't wait for a holder: a name already held gives a successful result with an empty
// FileLockPtr, so callers must test the pointer as well as the error. The key holds the address of
// this Fs, so two Fs objects don't exclude each other.
Result<FileLockPtr> Fs::TryLock(std::string_view name) {
  std::pair<const Fs*, std::string> key{this, Clean(name)};
  std::lock_guard lock(Locks().mu);
  if (!Locks().held.insert(key).second) return FileLockPtr();
  return FileLockPtr(new ProcessLock(std::move(key)));
}

Result<bool> Exists(Fs& fs, std::string_view name) {
  auto st = fs.Stat(name);
  if (st) return true;
  if (Is(st.error(), kNotExist)) return false;
  return Fail(st.error());
}

Result<bool> DirExists(Fs& fs, std::string_view name) {
  auto st = fs.Stat(name);
  if (st) return st->IsDir();
  if (Is(st.error(), kNotExist)) return false;
  return Fail(st.error());
}

Result<bool> IsEmpty(Fs& fs, std::string_view name) {
  auto exists = Exists(fs, name);
  if (!exists || !*exists) return Fail(Errorf("path \"{}\" does not exist", name));
  auto st = QO_TRY(fs.Stat(name));
  if (st.IsDir()) {
    auto entries = QO_TRY(fs.ReadDir(name));
    return entries.empty();
  }
  return st.size == 0;
}

namespace {

// Nested links to folders a walk follows before it calls the tree a loop.
constexpr int kMaxFolderLinks = 16;

struct Walker {
  Fs& fs;
  const WalkFunc& fn;
  bool follow_links;

  // The information of `child` as the walk reports it: the entry itself, or
  // with links followed what it leads to (under the link's name).
  Result<FileInfo> Entry(const std::string& child, const std::string& folder, int links) {
    FileInfo st = QO_TRY(fs.Lstat(child));
    if (!follow_links || !st.IsSymlink()) return st;
    auto target = fs.Stat(child);
    if (!target) return Fail(target.error());
    if (target->IsDir()) {
      // A link to a folder that holds it would be walked without end.
      auto text = fs.Readlink(child);
      // Only a relative target is compared by path: a link in "a/b" to ".." gives "a", which holds
      // "a/b", and is refused. An absolute or unreadable one leaves `to` empty, and the count of
      // links ends such a loop.
      std::string to = text && !IsAbs(*text) ? Clean(Join(folder, *text)) : "";
      std::string at = Clean(folder);
      if (links >= kMaxFolderLinks || (!to.empty() && (to == "." || to == at || HasPathPrefix(at, to)))) {
        return Fail(Errorf("symbolic link {} leads to a folder that holds it", child));
      }
    }
    target->name = st.name;
    return *target;
  }

  Status At(const std::string& path, const FileInfo& info, int links) {
    if (auto r = fn(path, &info, nullptr); !r) {
      // kSkipDir for a folder means its contents are left out while the walk goes on.
      if (info.IsDir() && Is(r.error(), kSkipDir)) return Ok();
      return r;
    }
    if (!info.IsDir()) return Ok();
    auto entries = fs.ReadDir(path);
    // The callback sees this folder a second time, now with the error, and decides whether the
    // walk continues.
    if (!entries) return fn(path, &info, &entries.error());
    for (const FileInfo& e : *entries) {
      std::string child = Join(path, e.name);
      auto st = Entry(child, path, links);
      if (!st) {
        if (auto r = fn(child, nullptr, &st.error()); !r && !Is(r.error(), kSkipDir)) return r;
        continue;
      }
      // `e` is the entry as listed and `st` what it leads to, so the count rises only on passing
      // through a link into a folder.
      if (auto r = At(child, *st, links + (e.IsSymlink() && st->IsDir() ? 1 : 0)); !r) {
        // kSkipDir from a file is passed up and ends its folder: with files a, b and c in "top/d",
        // returning it for b leaves out c, and the walk resumes after "top/d".
        if (!st->IsDir() || !Is(r.error(), kSkipDir)) return r;
      }
    }
    return Ok();
  }

  Status Run(std::string_view root) {
    std::string r(root);
    auto st = fs.Lstat(r);
    if (!st) return fn(r, nullptr, &st.error());
    return At(r, *st, 0);
  }
};

}  // namespace

Status Walk(Fs& fs, std::string_view root, const WalkFunc& fn) { return Walker{fs, fn, false}.Run(root); }

Status WalkFollowingLinks(Fs& fs, std::string_view root, const WalkFunc& fn) {
  return Walker{fs, fn, true}.Run(root);
}

}  // namespace qo::fs
