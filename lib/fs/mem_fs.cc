// An in-memory file system: a tree of nodes under one mutex.
#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "lib/fs/fs.h"

namespace qo::fs {

namespace {

// Keeps files, folders and links as nodes in memory and serves the Fs and File interfaces from
// them. Path operations lock the shared state, turn the path into a folder, a name and a node
// through Resolve, then read or change that node or the folder's map. An open file holds its node
// rather than a path, so reads and writes go on after the entry is renamed, replaced or removed.
// The file system and its open files share one mutex, which guards the tree, the file bytes and
// the times.
constexpr int kMaxLinkHops = 40;

// Serves files, folders and links alike; the type bits in mode decide which of data, target and
// children is in use.
struct Node {
  FileMode mode = 0;  // type and permission bits
  Time mtime{};
  std::string data;    // file bytes
  std::string target;  // link target
  std::map<std::string, std::shared_ptr<Node>> children;  // folder entries

  bool IsDir() const { return (mode & kModeDir) != 0; }
  bool IsLink() const { return (mode & kModeSymlink) != 0; }
};

using NodePtr = std::shared_ptr<Node>;

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

FileInfo InfoOf(const Node& n, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.mode = n.mode;
  fi.mod_time = n.mtime;
  if (n.IsLink()) {
    fi.size = static_cast<int64_t>(n.target.size());
  } else if (!n.IsDir()) {
    fi.size = static_cast<int64_t>(n.data.size());
  }
  return fi;
}

// Shared by the file system and each open file, so the mutex lives until the last of them is gone.
struct State {
  std::mutex mu;
  NodePtr root;
};

// Where a path leads: the folder holding it, its name there and the node
// (null when the last element does not exist).
struct Lookup {
  // Null only for the root. A null node therefore comes with a parent, and callers may insert into
  // it after checking node alone.
  NodePtr parent;
  std::string name;
  NodePtr node;
};

// Resolves `path` from the root. Links in the middle are always followed,
// the last one only when `follow_last`. Fails with an errno.
std::expected<Lookup, int> Resolve(const NodePtr& root, std::string_view path, bool follow_last) {
  // Clean resolves ".." in the caller's path as text, before links are looked at: "l/../x" is "/x"
  // even when l is a link. Only ".." from link targets reaches the loop.
  std::vector<std::string> queue = PathElements(Clean(std::string("/") + std::string(path)));
  std::reverse(queue.begin(), queue.end());  // pop from the back
  // The nodes from the root to the current one, matched one for one by their entry names, so ".."
  // steps back by popping both. The root stays at index 0.
  std::vector<NodePtr> stack{root};
  std::vector<std::string> names{""};
  int hops = 0;
  while (!queue.empty()) {
    std::string c = std::move(queue.back());
    queue.pop_back();
    if (c == "." || c.empty()) continue;
    if (c == "..") {
      if (stack.size() > 1) {
        stack.pop_back();
        names.pop_back();
      }
      continue;
    }
    const NodePtr& cur = stack.back();
    if (!cur->IsDir()) return std::unexpected(ENOTDIR);
    auto it = cur->children.find(c);
    if (it == cur->children.end()) {
      // Only a missing last element is a result rather than an error: it tells callers where a new
      // entry would go.
      if (!queue.empty()) return std::unexpected(ENOENT);
      return Lookup{cur, c, nullptr};
    }
    NodePtr child = it->second;
    if (child->IsLink() && (!queue.empty() || follow_last)) {
      // 40 links pass and the 41st fails, which ends loops such as a link to itself.
      if (++hops > kMaxLinkHops) return std::unexpected(ELOOP);
      // A relative target goes on from the folder holding the link, still the top of the stack; an
      // absolute one starts over at the root.
      if (IsAbs(child->target)) {
        stack.resize(1);
        names.resize(1);
      }
      auto tparts = PathElements(child->target);
      // Pushed last element first, so the target is walked before the rest of the path. With x
      // left and target "a/b" the queue becomes x, b, a and pops a, b, x.
      for (auto r = tparts.rbegin(); r != tparts.rend(); ++r) queue.push_back(*r);
      // A target of "/" has no elements either but leads to the root; an empty one leads nowhere.
      if (tparts.empty() && !IsAbs(child->target)) return std::unexpected(ENOENT);
      continue;
    }
    stack.push_back(child);
    names.push_back(c);
  }
  if (stack.size() == 1) return Lookup{nullptr, "/", root};
  return Lookup{stack[stack.size() - 2], names.back(), stack.back()};
}

// An open handle with its own position and flags on a node that other handles may share.
// Operations on the node reject a closed handle first, then take the file system's mutex.
class MemFile : public File {
 public:
  MemFile(std::shared_ptr<State> st, NodePtr node, std::string name, int flags)
      : st_(std::move(st)), node_(std::move(node)), name_(std::move(name)), flags_(flags) {}

  const std::string& Name() const override { return name_; }

  Result<size_t> Read(std::span<char> buf) override {
    QO_TRY(CheckOpen("read"));
    std::lock_guard lock(st_->mu);
    if (node_->IsDir()) return Fail(PathError("read", name_, EISDIR));
    if ((flags_ & O_ACCMODE) == O_WRONLY) return Fail(PathError("read", name_, EBADF));
    const std::string& d = node_->data;
    // Returns 0 at the end of the file. This must come before the subtraction below, which would
    // wrap around for a position that Seek put past the end.
    if (pos_ >= static_cast<int64_t>(d.size())) return size_t{0};
    size_t n = std::min(buf.size(), d.size() - static_cast<size_t>(pos_));
    std::copy_n(d.data() + pos_, n, buf.data());
    pos_ += static_cast<int64_t>(n);
    return n;
  }

  Status Write(std::string_view data) override {
    QO_TRY(CheckOpen("write"));
    std::lock_guard lock(st_->mu);
    if (node_->IsDir()) return Fail(PathError("write", name_, EISDIR));
    if ((flags_ & O_ACCMODE) == O_RDONLY) return Fail(PathError("write", name_, EBADF));
    std::string& d = node_->data;
    // Append mode ignores the earlier position. The end is taken under the lock, so handles
    // appending to one node don't overwrite each other.
    if (flags_ & O_APPEND) pos_ = static_cast<int64_t>(d.size());
    size_t end = static_cast<size_t>(pos_) + data.size();
    // Only grows the file, so a write in the middle keeps the tail. A gap left by Seek becomes
    // zeros: 3 bytes, position 5 and 2 new bytes give size 7, with bytes 3 and 4 zero.
    if (d.size() < end) d.resize(end, '\0');
    std::copy(data.begin(), data.end(), d.begin() + pos_);
    pos_ = static_cast<int64_t>(end);
    node_->mtime = Now();
    return Ok();
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    QO_TRY(CheckOpen("seek"));
    std::lock_guard lock(st_->mu);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : static_cast<int64_t>(node_->data.size());
    if (base + offset < 0) return Fail(PathError("seek", name_, EINVAL));
    pos_ = base + offset;
    return pos_;
  }

  Result<FileInfo> Stat() override {
    QO_TRY(CheckOpen("stat"));
    std::lock_guard lock(st_->mu);
    return InfoOf(*node_, Base(name_));
  }

  Result<std::vector<FileInfo>> ReadDir() override {
    QO_TRY(CheckOpen("readdir"));
    std::lock_guard lock(st_->mu);
    if (!node_->IsDir()) return Fail(PathError("readdir", name_, ENOTDIR));
    std::vector<FileInfo> out;
    for (const auto& [n, child] : node_->children) out.push_back(InfoOf(*child, n));
    return out;
  }

  Status Truncate(int64_t size) override {
    QO_TRY(CheckOpen("truncate"));
    std::lock_guard lock(st_->mu);
    if (size < 0) return Fail(PathError("truncate", name_, EINVAL));
    if ((flags_ & O_ACCMODE) == O_RDONLY || node_->IsDir()) return Fail(PathError("truncate", name_, EBADF));
    // Cuts the file or extends it with zeros. pos_ stays and may lie past the new end, which Read
    // and Write allow for.
    node_->data.resize(static_cast<size_t>(size), '\0');
    node_->mtime = Now();
    return Ok();
  }

  Status Sync() override { return CheckOpen("sync"); }

  Status Close() override {
    QO_TRY(CheckOpen("close"));
    closed_ = true;
    return Ok();
  }

 private:
  Status CheckOpen(std::string_view op) const {
    if (closed_) return Fail(PathError(op, name_, EBADF));
    return Ok();
  }

  std::shared_ptr<State> st_;
  NodePtr node_;
  std::string name_;
  int flags_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

class MemMapFs : public Fs {
 public:
  MemMapFs() : st_(std::make_shared<State>()) {
    st_->root = std::make_shared<Node>();
    st_->root->mode = kModeDir | 0755;
    st_->root->mtime = Now();
  }

  std::string Name() const override { return "MemMapFs"; }

  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) override {
    std::lock_guard lock(st_->mu);
    // Follows a link at the end too. When its target is missing, parent and name describe the
    // target's place, and O_CREAT makes the file there.
    auto l = Resolve(st_->root, name, true);
    if (!l) return Fail(PathError("open", name, l.error()));
    NodePtr node = l->node;
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (node == nullptr) {
      if (!(flags & O_CREAT)) return Fail(PathError("open", name, ENOENT));
      node = std::make_shared<Node>();
      node->mode = perm & (kModePerm | kModeSetuid | kModeSetgid | kModeSticky);
      node->mtime = Now();
      l->parent->children[l->name] = node;
      l->parent->mtime = node->mtime;
    } else {
      if ((flags & O_CREAT) && (flags & O_EXCL)) return Fail(PathError("open", name, EEXIST));
      // A folder can be opened only for reading, which is enough for ReadDir.
      if (node->IsDir() && (writing || (flags & O_TRUNC))) return Fail(PathError("open", name, EISDIR));
      if ((flags & O_TRUNC) && writing) {
        node->data.clear();
        node->mtime = Now();
      }
    }
    return FilePtr(new MemFile(st_, node, std::string(name), flags));
  }

  Status Mkdir(std::string_view name, FileMode perm) override {
    std::lock_guard lock(st_->mu);
    auto l = Resolve(st_->root, name, false);
    if (!l) return Fail(PathError("mkdir", name, l.error()));
    if (l->node != nullptr) return Fail(PathError("mkdir", name, EEXIST));
    auto node = std::make_shared<Node>();
    node->mode = kModeDir | (perm & (kModePerm | kModeSetuid | kModeSetgid | kModeSticky));
    node->mtime = Now();
    l->parent->children[l->name] = node;
    l->parent->mtime = node->mtime;
    return Ok();
  }

  Status Remove(std::string_view name) override {
    std::lock_guard lock(st_->mu);
    auto l = Resolve(st_->root, name, false);
    if (!l) return Fail(PathError("remove", name, l.error()));
    if (l->node == nullptr) return Fail(PathError("remove", name, ENOENT));
    if (l->parent == nullptr) return Fail(PathError("remove", name, EBUSY));
    if (l->node->IsDir() && !l->node->children.empty()) return Fail(PathError("remove", name, ENOTEMPTY));
    // Drops the tree's reference; handles still open on the node keep it alive.
    l->parent->children.erase(l->name);
    l->parent->mtime = Now();
    return Ok();
  }

  Status Rename(std::string_view old_name, std::string_view new_name) override {
    std::lock_guard lock(st_->mu);
    // Both lookups and all checks finish before anything changes, so a failed rename leaves the
    // tree as it was. A link at the end of either path is handled itself, not its target.
    auto from = Resolve(st_->root, old_name, false);
    if (!from) return Fail(LinkError("rename", old_name, new_name, from.error()));
    if (from->node == nullptr) return Fail(LinkError("rename", old_name, new_name, ENOENT));
    if (from->parent == nullptr) return Fail(LinkError("rename", old_name, new_name, EBUSY));
    auto to = Resolve(st_->root, new_name, false);
    if (!to) return Fail(LinkError("rename", old_name, new_name, to.error()));
    if (to->parent == nullptr) return Fail(LinkError("rename", old_name, new_name, EBUSY));
    if (to->node == from->node) return Ok();
    if (from->node->IsDir()) {
      // A folder cannot move below itself.
      std::string o = Clean("/" + std::string(old_name)), n = Clean("/" + std::string(new_name));
      if (HasPathPrefix(n, o)) return Fail(LinkError("rename", old_name, new_name, EINVAL));
    }
    // A folder replaces only an empty folder, and a file or link only another file or link.
    if (to->node != nullptr) {
      if (to->node->IsDir() && !from->node->IsDir()) return Fail(LinkError("rename", old_name, new_name, EISDIR));
      if (!to->node->IsDir() && from->node->IsDir()) return Fail(LinkError("rename", old_name, new_name, ENOTDIR));
      if (to->node->IsDir() && !to->node->children.empty()) {
        return Fail(LinkError("rename", old_name, new_name, ENOTEMPTY));
      }
    }
    NodePtr node = from->node;
    from->parent->children.erase(from->name);
    to->parent->children[to->name] = node;
    Time now = Now();
    from->parent->mtime = now;
    to->parent->mtime = now;
    return Ok();
  }

  Result<FileInfo> Stat(std::string_view name) override { return StatOp("stat", name, true); }
  Result<FileInfo> Lstat(std::string_view name) override { return StatOp("lstat", name, false); }

  Status Chmod(std::string_view name, FileMode mode) override {
    std::lock_guard lock(st_->mu);
    auto node = QO_TRY(Existing("chmod", name, true));
    // The type bits come from the node, so the argument can't turn a file into a folder.
    node->mode = (node->mode & kModeType) | (mode & (kModePerm | kModeSetuid | kModeSetgid | kModeSticky));
    return Ok();
  }

  Status Chtimes(std::string_view name, Time, Time mtime) override {
    std::lock_guard lock(st_->mu);
    auto node = QO_TRY(Existing("chtimes", name, true));
    node->mtime = mtime;
    return Ok();
  }

  Status Symlink(std::string_view target, std::string_view link) override {
    std::lock_guard lock(st_->mu);
    auto l = Resolve(st_->root, link, false);
    if (!l) return Fail(LinkError("symlink", target, link, l.error()));
    if (l->node != nullptr) return Fail(LinkError("symlink", target, link, EEXIST));
    auto node = std::make_shared<Node>();
    node->mode = kModeSymlink | 0777;
    // Stored as given and not checked, so the target may be missing; Resolve reads it when the
    // link is followed.
    node->target = target;
    node->mtime = Now();
    l->parent->children[l->name] = node;
    return Ok();
  }

  Result<std::string> Readlink(std::string_view name) override {
    std::lock_guard lock(st_->mu);
    auto node = QO_TRY(Existing("readlink", name, false));
    if (!node->IsLink()) return Fail(PathError("readlink", name, EINVAL));
    return node->target;
  }

 private:
  // The caller must hold st_->mu, which can't be locked twice by one thread. Turns the null node
  // that Resolve gives for a missing last element into ENOENT.
  Result<NodePtr> Existing(std::string_view op, std::string_view name, bool follow) {
    auto l = Resolve(st_->root, name, follow);
    if (!l) return Fail(PathError(op, name, l.error()));
    if (l->node == nullptr) return Fail(PathError(op, name, ENOENT));
    return l->node;
  }

  Result<FileInfo> StatOp(std::string_view op, std::string_view name, bool follow) {
    std::lock_guard lock(st_->mu);
    auto node = QO_TRY(Existing(op, name, follow));
    // Named after the path asked for: Stat through a link "l" reports "l" with the mode and size
    // of the target.
    return InfoOf(*node, Base(Clean(name)));
  }

  std::shared_ptr<State> st_;
};

}  // namespace

FsPtr NewMemMapFs() { return std::make_shared<MemMapFs>(); }

}  // namespace qo::fs
