// Read-only views: of another file system, and of embedded files.
#include <algorithm>
#include <cerrno>

#include "lib/embed/embed.h"
#include "lib/fs/fs.h"

namespace qo::fs {

namespace {

// The access mode is a value under O_ACCMODE, not a set of independent bits, so it is masked and
// compared. Creating, truncating and appending count as writing even with O_RDONLY, since O_RDONLY
// | O_CREAT could still make a file.
bool Writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

// Refuses every changing operation with EPERM before the source hears of it, and passes lookups
// straight through, so their errors are the source's own. The source is shared and nothing is
// cached here: changes made to it by other holders show up in this view.
class ReadOnlyFs : public Fs {
 public:
  explicit ReadOnlyFs(FsPtr source) : source_(std::move(source)) {}
  std::string Name() const override { return "ReadOnlyFs"; }

  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) override {
    if (Writes(flags)) return Fail(PathError("open", name, EPERM));
    // Only flags without any write intent get this far. The file returned is the source's own
    // object, not a wrapper.
    return source_->OpenFile(name, flags, perm);
  }
  Status Mkdir(std::string_view name, FileMode) override { return Fail(PathError("mkdir", name, EPERM)); }
  Status MkdirAll(std::string_view name, FileMode) override { return Fail(PathError("mkdir", name, EPERM)); }
  Status Remove(std::string_view name) override { return Fail(PathError("remove", name, EPERM)); }
  Status RemoveAll(std::string_view name) override { return Fail(PathError("remove", name, EPERM)); }
  Status Rename(std::string_view o, std::string_view n) override { return Fail(LinkError("rename", o, n, EPERM)); }
  Result<FileInfo> Stat(std::string_view name) override { return source_->Stat(name); }
  Result<FileInfo> Lstat(std::string_view name) override { return source_->Lstat(name); }
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) override { return source_->ReadDir(name); }
  Status Chmod(std::string_view name, FileMode) override { return Fail(PathError("chmod", name, EPERM)); }
  Status Chtimes(std::string_view name, Time, Time) override { return Fail(PathError("chtimes", name, EPERM)); }
  Status Symlink(std::string_view t, std::string_view l) override { return Fail(LinkError("symlink", t, l, EPERM)); }
  Result<std::string> Readlink(std::string_view name) override { return source_->Readlink(name); }
  Status ReplaceFile(std::string_view name, std::string_view, FileMode, std::string_view) override {
    return Fail(PathError("open", name, EPERM));
  }

 private:
  FsPtr source_;
};

// A read-only file over bytes that outlive it, or a folder listing.
class StaticFile : public File {
 public:
  StaticFile(std::string name, FileInfo info, std::string_view data, std::vector<FileInfo> entries)
      : name_(std::move(name)), info_(std::move(info)), data_(data), entries_(std::move(entries)) {}
  const std::string& Name() const override { return name_; }
  Result<size_t> Read(std::span<char> buf) override {
    if (info_.IsDir()) return Fail(PathError("read", name_, EISDIR));
    // Returning zero bytes means end of file. The test also protects the unsigned subtraction
    // below: Seek may leave pos_ past the end, and with 10 bytes and pos_ 12 the difference would
    // wrap to a huge count.
    if (pos_ >= data_.size()) return size_t{0};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Write(std::string_view) override { return Fail(PathError("write", name_, EBADF)); }
  // With 10 bytes of data, SEEK_END and offset -3 give position 7, and the next Read returns at
  // most 3 bytes. A `whence` other than SEEK_SET or SEEK_CUR counts from the end. A position past
  // the end is accepted, while a negative one fails and leaves pos_ as it was.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                                               : static_cast<int64_t>(data_.size());
    if (base + offset < 0) return Fail(PathError("seek", name_, EINVAL));
    pos_ = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(pos_);
  }
  Result<FileInfo> Stat() override { return info_; }
  // Hands out the whole listing taken when the folder was opened. There is no read position, so a
  // second call returns the same entries again.
  Result<std::vector<FileInfo>> ReadDir() override {
    if (!info_.IsDir()) return Fail(PathError("readdir", name_, ENOTDIR));
    return entries_;
  }
  Status Truncate(int64_t) override { return Fail(PathError("truncate", name_, EBADF)); }
  // Sync and Close have nothing to flush or release, because the object holds no descriptor and
  // does not own the data.
  Status Sync() override { return Ok(); }
  Status Close() override { return Ok(); }

 private:
  std::string name_;
  FileInfo info_;
  std::string_view data_;
  size_t pos_ = 0;
  std::vector<FileInfo> entries_;
};

// Shows the bundle's list of files as a tree. A folder exists only because some file path starts
// with its name and a slash, so an empty folder can't appear, except for the root. Names go
// through Key before any lookup, and the binary searches in Info and Entries need Files() to be
// sorted by path.
class EmbedFs : public Fs {
 public:
  explicit EmbedFs(const embed::Bundle& bundle) : bundle_(bundle) {}
  std::string Name() const override { return "EmbedFs"; }

  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode) override {
    if (Writes(flags)) return Fail(PathError("open", name, EPERM));
    std::string key = Key(name);
    auto info = Info(key);
    if (!info) return Fail(PathError("open", name, ENOENT));
    std::string_view data;
    std::vector<FileInfo> entries;
    if (info->IsDir()) {
      entries = Entries(key);
    } else {
      // Info reports a non-folder only after Find succeeded for this same key, so there is a value
      // to dereference.
      data = *bundle_.Find(key);
    }
    return FilePtr(new StaticFile(std::string(name), *info, data, std::move(entries)));
  }
  Status Mkdir(std::string_view name, FileMode) override { return Fail(PathError("mkdir", name, EPERM)); }
  Status MkdirAll(std::string_view name, FileMode) override { return Fail(PathError("mkdir", name, EPERM)); }
  Status Remove(std::string_view name) override { return Fail(PathError("remove", name, EPERM)); }
  Status RemoveAll(std::string_view name) override { return Fail(PathError("remove", name, EPERM)); }
  Status Rename(std::string_view o, std::string_view n) override { return Fail(LinkError("rename", o, n, EPERM)); }
  Result<FileInfo> Stat(std::string_view name) override { return StatOp("stat", name); }
  Result<FileInfo> Lstat(std::string_view name) override { return StatOp("lstat", name); }
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) override {
    std::string key = Key(name);
    auto info = Info(key);
    if (!info) return Fail(PathError("open", name, ENOENT));
    if (!info->IsDir()) return Fail(PathError("readdir", name, ENOTDIR));
    return Entries(key);
  }
  Status Chmod(std::string_view name, FileMode) override { return Fail(PathError("chmod", name, EPERM)); }
  Status Chtimes(std::string_view name, Time, Time) override { return Fail(PathError("chtimes", name, EPERM)); }
  Status Symlink(std::string_view t, std::string_view l) override { return Fail(LinkError("symlink", t, l, EPERM)); }
  Result<std::string> Readlink(std::string_view name) override {
    if (!Info(Key(name))) return Fail(PathError("readlink", name, ENOENT));
    // The name exists but the bundle has no links, and EINVAL is what readlink reports for
    // something that is not a link.
    return Fail(PathError("readlink", name, EINVAL));
  }

 private:
  // The bundle path of a name: cleaned, without a leading '/'; "" for the root.
  static std::string Key(std::string_view name) {
    // The slash put in front makes ".." stop at the root: "../a/./b" is cleaned as "/../a/./b" to
    // "/a/b", which gives the key "a/b". An empty name becomes "/" and so the empty key.
    std::string c = Clean(std::string("/") + std::string(name));
    return c == "/" ? std::string() : c.substr(1);
  }

  // Describes the file or folder at a key already made by Key, or returns nothing when neither
  // exists. An exact file match is tried first, and only then is the key tested as a folder.
  std::optional<FileInfo> Info(const std::string& key) const {
    FileInfo fi;
    fi.name = key.empty() ? "." : Base(key);
    if (!key.empty()) {
      if (auto data = bundle_.Find(key)) {
        fi.mode = 0444;
        fi.size = static_cast<int64_t>(data->size());
        return fi;
      }
    }
    // The closing slash keeps a file "ab/c" from making "a" look like a folder.
    std::string prefix = key.empty() ? "" : key + "/";
    auto files = bundle_.Files();
    // In sorted order all paths with this prefix form one run that begins at the first path not
    // less than the prefix. Looking at that single entry therefore decides whether the folder
    // exists.
    auto it = std::lower_bound(files.begin(), files.end(), prefix,
                               [](const embed::File& f, const std::string& p) { return f.path < p; });
    if (it == files.end() || !it->path.starts_with(prefix)) {
      // Every path starts with the root's empty prefix, so the root gets here only when the bundle
      // has no files. It still counts as a folder then.
      if (!key.empty()) return std::nullopt;
    }
    fi.mode = kModeDir | 0555;
    return fi;
  }

  // Lists the direct children of a folder. With files "a/x", "a/y/1" and "a/y/2" and key "a", the
  // remainders are "x", "y/1" and "y/2", which give a file x and one folder y. A missing folder
  // would give an empty list, so callers check with Info first.
  std::vector<FileInfo> Entries(const std::string& key) const {
    std::string prefix = key.empty() ? "" : key + "/";
    std::vector<FileInfo> out;
    auto files = bundle_.Files();
    auto it = std::lower_bound(files.begin(), files.end(), prefix,
                               [](const embed::File& f, const std::string& p) { return f.path < p; });
    for (; it != files.end() && it->path.starts_with(prefix); ++it) {
      std::string_view rest = it->path.substr(prefix.size());
      size_t slash = rest.find('/');
      FileInfo fi;
      if (slash == std::string_view::npos) {
        fi.name = rest;
        fi.mode = 0444;
        fi.size = static_cast<int64_t>(it->data.size());
      } else {
        fi.name = rest.substr(0, slash);
        fi.mode = kModeDir | 0555;
        // Files below one subfolder stand next to each other in path order, so comparing with the
        // last entry is enough to list the subfolder once.
        if (!out.empty() && out.back().name == fi.name) continue;
      }
      out.push_back(std::move(fi));
    }
    // Path order is not name order: "a-b" sorts before "a/x" because '-' is less than '/', yet the
    // folder name "a" belongs before "a-b".
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

  // Stat and Lstat share this because there are no links to follow. `op` only changes the error
  // text.
  Result<FileInfo> StatOp(std::string_view op, std::string_view name) {
    auto info = Info(Key(name));
    if (!info) return Fail(PathError(op, name, ENOENT));
    return *info;
  }

  // Held by value: the reference given to the constructor is not kept.
  embed::Bundle bundle_;
};

}  // namespace

FsPtr NewReadOnlyFs(FsPtr source) { return std::make_shared<ReadOnlyFs>(std::move(source)); }

FsPtr NewEmbedFs(const embed::Bundle& bundle) { return std::make_shared<EmbedFs>(bundle); }

}  // namespace qo::fs
