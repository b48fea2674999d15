// A copy-on-write overlay: a read-only base under a writable layer.
#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "lib/fs/fs.h"

namespace qo::fs {

namespace {

// Overlays a writable layer on a base that is only read. An operation takes `mu_`, turns its name
// into a path with Resolve, which follows links through the merged view, and asks Locate whether
// the layer, the base or neither shows that path. Reads go to the side found, and folder listings
// are merged from both. Changes first bring what they need into the layer, through CopyUp for
// existing entries and PrepareNew for new ones, and then run there. Removed base entries are
// remembered in `whiteouts_`, which Locate consults before either side.
bool Writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

bool IsRoot(const std::string& p) { return p == "." || p == "/"; }

// Ancestors of a cleaned path, outermost first, without the root.
std::vector<std::string> Ancestors(const std::string& p) {
  std::vector<std::string> out;
  // For "a/b/c" this collects a/b and a, and the return below turns them into a, a/b.
  // CopyUpParents depends on that order, since a folder can only be made once its parent exists.
  for (std::string d = Dir(p); !IsRoot(d); d = Dir(d)) out.push_back(d);
  return {out.rbegin(), out.rend()};
}

// kNone covers both a path that neither side has and one that a whiteout hides.
enum class Where { kNone, kLayer, kBase };

class CopyOnWriteFs;

// A folder opened through the overlay: lists the merged entries.
class MergedDir : public File {
 public:
  MergedDir(FilePtr inner, std::vector<FileInfo> entries)
      : inner_(std::move(inner)), entries_(std::move(entries)) {}
  const std::string& Name() const override { return inner_->Name(); }
  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Status Write(std::string_view data) override { return inner_->Write(data); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return inner_->Seek(offset, whence); }
  Result<FileInfo> Stat() override { return inner_->Stat(); }
  // A snapshot taken when the folder was opened: later changes to the overlay do not show, and a
  // repeated call gives the full list again.
  Result<std::vector<FileInfo>> ReadDir() override { return entries_; }
  Status Truncate(int64_t size) override { return inner_->Truncate(size); }
  Status Sync() override { return inner_->Sync(); }
  Status Close() override { return inner_->Close(); }

 private:
  FilePtr inner_;
  std::vector<FileInfo> entries_;
};

class CopyOnWriteFs : public Fs {
 public:
  CopyOnWriteFs(FsPtr base, FsPtr layer) : base_(std::move(base)), layer_(std::move(layer)) {}
  std::string Name() const override { return "CopyOnWriteFs"; }

  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) override {
    std::lock_guard lock(mu_);
    std::string p = QO_TRY(Resolve("open", name, true));
    Where w = Locate(p);
    // O_RDONLY combined with O_CREAT, O_TRUNC or O_APPEND counts as writing too, because such an
    // open could change the base.
    if (!Writes(flags)) {
      if (w == Where::kNone) return Fail(PathError("open", name, ENOENT));
      FsPtr& src = w == Where::kLayer ? layer_ : base_;
      auto f = QO_TRY(src->OpenFile(p, flags, perm));
      auto st = f->Stat();
      if (st && st->IsDir()) {
        // `f` comes from one side only, so its own listing would miss the other side's entries and
        // show hidden ones.
        auto entries = QO_TRY(Merged("open", name, p));
        return FilePtr(new MergedDir(std::move(f), std::move(entries)));
      }
      return f;
    }
    if (w == Where::kBase) {
      // Refused before the copy; the layer would refuse it as well, but only after the file had
      // been copied up for nothing.
      if ((flags & O_CREAT) && (flags & O_EXCL)) return Fail(PathError("open", name, EEXIST));
      // The layer must hold the old content before it opens the file, or a write in the middle or
      // an append would start from a missing file.
      QO_TRY(CopyUp(p));
    } else if (w == Where::kNone) {
      if (!(flags & O_CREAT)) return Fail(PathError("open", name, ENOENT));
      QO_TRY(PrepareNew("open", name, p));
    }
    return layer_->OpenFile(p, flags, perm);
  }

  Status Mkdir(std::string_view name, FileMode perm) override {
    std::lock_guard lock(mu_);
    std::string p = QO_TRY(Resolve("mkdir", name, false));
    if (Locate(p) != Where::kNone) return Fail(PathError("mkdir", name, EEXIST));
    QO_TRY(PrepareNew("mkdir", name, p));
    return layer_->Mkdir(p, perm);
  }

  Status Remove(std::string_view name) override {
    std::lock_guard lock(mu_);
    std::string p = QO_TRY(Resolve("remove", name, false));
    Where w = Locate(p);
    if (w == Where::kNone) return Fail(PathError("remove", name, ENOENT));
    auto st = QO_TRY(LstatAt(w, p));
    if (st.IsDir()) {
      // Emptiness is judged on the merged view. A layer folder without entries may still show
      // entries of the base, and a base folder with entries counts as empty once whiteouts hide
      // them all.
      auto entries = QO_TRY(Merged("remove", name, p));
      if (!entries.empty()) return Fail(PathError("remove", name, ENOTEMPTY));
    }
    if (w == Where::kLayer) QO_TRY(layer_->Remove(p));
    // Without the whiteout the base's entry would show through again once the layer's copy is
    // gone. An entry that lived only in the layer needs none.
    if (base_->Lstat(p)) Whiteout(p);
    return Ok();
  }

  Status Rename(std::string_view old_name, std::string_view new_name) override {
    std::lock_guard lock(mu_);
    std::string from = QO_TRY(Resolve("rename", old_name, false));
    std::string to = QO_TRY(Resolve("rename", new_name, false));
    Where w = Locate(from);
    if (w == Where::kNone) return Fail(LinkError("rename", old_name, new_name, ENOENT));
    // Comes after the check for a missing source, so renaming a missing path to itself still
    // fails, and before the prefix test below, which a path passes against itself.
    if (from == to) return Ok();
    auto src = QO_TRY(LstatAt(w, from));
    // Refuses to move a folder into its own tree, as in "a" to "a/b".
    if (src.IsDir() && HasPathPrefix(to, from)) return Fail(LinkError("rename", old_name, new_name, EINVAL));
    Where tw = Locate(to);
    if (tw != Where::kNone) {
      auto dst = QO_TRY(LstatAt(tw, to));
      if (dst.IsDir() && !src.IsDir()) return Fail(LinkError("rename", old_name, new_name, EISDIR));
      if (!dst.IsDir() && src.IsDir()) return Fail(LinkError("rename", old_name, new_name, ENOTDIR));
      if (dst.IsDir()) {
        auto entries = QO_TRY(Merged("rename", new_name, to));
        if (!entries.empty()) return Fail(LinkError("rename", old_name, new_name, ENOTEMPTY));
      }
    } else {
      auto parent = ParentDir("rename", new_name, to);
      if (!parent) return Fail(WithPaths(parent.error(), old_name, new_name));
    }
    // The layer can only move what it holds, so the whole visible tree below `from` is copied up
    // first, even the files that nobody changed.
    QO_TRY(CopyUpTree(from));
    QO_TRY(CopyUpParents(to));
    if (tw == Where::kLayer) QO_TRY(layer_->RemoveAll(to));
    Unhide(to);
    if (auto r = base_->Lstat(to); r && r->IsDir()) HideChildren(to);
    if (auto r = layer_->Rename(from, to); !r) return Fail(WithPaths(r.error(), old_name, new_name));
    // Set only after the layer's rename succeeded, so a failure there leaves `from` visible.
    if (base_->Lstat(from)) Whiteout(from);
    return Ok();
  }

  Result<FileInfo> Stat(std::string_view name) override { return StatOp("stat", name, true); }
  Result<FileInfo> Lstat(std::string_view name) override { return StatOp("lstat", name, false); }

  Result<std::vector<FileInfo>> ReadDir(std::string_view name) override {
    std::lock_guard lock(mu_);
    std::string p = QO_TRY(Resolve("open", name, true));
    Where w = Locate(p);
    if (w == Where::kNone) return Fail(PathError("open", name, ENOENT));
    auto st = QO_TRY((w == Where::kLayer ? layer_ : base_)->Stat(p));
    if (!st.IsDir()) return Fail(PathError("readdirent", name, ENOTDIR));
    return Merged("open", name, p);
  }

  Status Chmod(std::string_view name, FileMode mode) override {
    std::lock_guard lock(mu_);
    std::string p = QO_TRY(ForChange("chmod", name));
    return layer_->Chmod(p, mode);
  }

  Status Chtimes(std::string_view name, Time atime, Time mtime) override {
    std::lock_guard lock(mu_);
    std::string p = QO_TRY(ForChange("chtimes", name));
    return layer_->Chtimes(p, atime, mtime);
  }

  Status Symlink(std::string_view target, std::string_view link) override {
    std::lock_guard lock(mu_);
    std::string p = QO_TRY(Resolve("symlink", link, false));
    if (Locate(p) != Where::kNone) return Fail(LinkError("symlink", target, link, EEXIST));
    if (auto r = PrepareNew("symlink", link, p); !r) return Fail(WithPaths(r.error(), target, link));
    return layer_->Symlink(target, p);
  }

  Result<std::string> Readlink(std::string_view name) override {
    std::lock_guard lock(mu_);
    std::string p = QO_TRY(Resolve("readlink", name, false));
    Where w = Locate(p);
    if (w == Where::kNone) return Fail(PathError("readlink", name, ENOENT));
    return (w == Where::kLayer ? layer_ : base_)->Readlink(p);
  }

 private:
  // Whether a whiteout hides `p` (itself or a folder above it).
  bool Hidden(const std::string& p) const {
    // A whiteout on "a" also hides "a/b/c", found through its ancestor. Entries of the layer are
    // hidden just the same, so whatever creates an entry has to lift its whiteout first.
    if (whiteouts_.empty()) return false;
    if (whiteouts_.count(p)) return true;
    for (const auto& a : Ancestors(p)) {
      if (whiteouts_.count(a)) return true;
    }
    return false;
  }

  // The path with links resolved in the merged view: every relative link in
  // the middle, and the last element when `follow_last`. An absolute link
  // target is left to the file system that holds the link.
  Result<std::string> Resolve(std::string_view op, std::string_view name, bool follow_last) {
    // Links are followed here rather than by either side, because a link in the layer may name a
    // file that only the base has. For "a/l/x" with l holding "../b", the stack [a, l] drops l,
    // the ".." drops a, and b and x follow, giving "b/x".
    std::string c = Clean(name);
    bool rooted = IsAbs(c);
    std::vector<std::string> queue;
    for (size_t i = 0; i <= c.size();) {
      size_t j = c.find('/', i);
      if (j == std::string::npos) j = c.size();
      if (j > i) queue.emplace_back(c.substr(i, j - i));
      i = j + 1;
    }
    std::reverse(queue.begin(), queue.end());
    std::vector<std::string> stack;
    auto joined = [&] {
      std::string p = rooted ? "/" : "";
      for (size_t i = 0; i < stack.size(); i++) p += (i ? "/" : "") + stack[i];
      return p.empty() ? std::string(".") : p;
    };
    int hops = 0;
    while (!queue.empty()) {
      std::string part = std::move(queue.back());
      queue.pop_back();
      if (part == ".") continue;
      if (part == ".." && !stack.empty() && stack.back() != "..") {
        stack.pop_back();
        continue;
      }
      // The parent of the root is the root. In a relative path a leading ".." is kept instead,
      // since there is nothing to cancel it against.
      if (part == ".." && rooted) continue;
      stack.push_back(part);
      if (part == ".." || (queue.empty() && !follow_last)) continue;
      std::string p = joined();
      Where w = Locate(p);
      if (w == Where::kNone) break;  // missing: the operation reports it
      auto st = LstatAt(w, p);
      if (!st) break;
      if (!st->IsSymlink()) continue;
      auto target = (w == Where::kLayer ? layer_ : base_)->Readlink(p);
      // Leaves the link in the path and ends the walk; the loop at the end appends the remaining
      // elements as they are.
      if (!target || IsAbs(*target)) break;
      // Links are counted over the whole path, so a cycle ends with ELOOP at the 41st.
      if (++hops > 40) return Fail(PathError(op, name, ELOOP));
      // A relative target starts from the folder that holds the link, so the link's own name goes
      // first.
      stack.pop_back();
      std::vector<std::string> tparts;
      for (size_t i = 0; i <= target->size();) {
        size_t j = target->find('/', i);
        if (j == std::string::npos) j = target->size();
        if (j > i) tparts.emplace_back(target->substr(i, j - i));
        i = j + 1;
      }
      for (auto r = tparts.rbegin(); r != tparts.rend(); ++r) queue.push_back(*r);
    }
    while (!queue.empty()) {
      stack.push_back(std::move(queue.back()));
      queue.pop_back();
    }
    return Clean(joined());
  }

  // The order is the rule of the overlay: whiteout, then layer, then base. Lstat makes a dangling
  // link count as present, so that it can be removed or block a Mkdir.
  Where Locate(const std::string& p) {
    if (Hidden(p)) return Where::kNone;
    if (layer_->Lstat(p)) return Where::kLayer;
    if (base_->Lstat(p)) return Where::kBase;
    return Where::kNone;
  }

  Result<FileInfo> LstatAt(Where w, const std::string& p) {
    return (w == Where::kLayer ? layer_ : base_)->Lstat(p);
  }

  Result<FileInfo> StatOp(std::string_view op, std::string_view name, bool follow) {
    std::lock_guard lock(mu_);
    std::string p = QO_TRY(Resolve(op, name, follow));
    Where w = Locate(p);
    if (w == Where::kNone) return Fail(PathError(op, name, ENOENT));
    FsPtr& src = w == Where::kLayer ? layer_ : base_;
    auto info = follow ? src->Stat(p) : src->Lstat(p);
    if (!info) return Fail(WithPath(info.error(), name));
    // After following a link the side reports the target's name, while the caller expects the one
    // it asked for.
    info->name = Base(Clean(name));
    return info;
  }

  void Whiteout(const std::string& p) {
    // Entries below `p` are hidden by `p` itself from now on.
    std::string prefix = IsRoot(p) ? "" : p + "/";
    // The set is sorted, so entries sharing the prefix are neighbours. For "a" the prefix "a/"
    // drops a/x and a/y but keeps a-b. Nothing is lost: Unhide rebuilds the entries for the
    // children if "a" is made again.
    for (auto it = whiteouts_.lower_bound(prefix); it != whiteouts_.end() && it->starts_with(prefix);) {
      it = whiteouts_.erase(it);
    }
    whiteouts_.insert(p);
  }

  // A new entry appears at `p`: lift its whiteout.
  void Unhide(const std::string& p) {
    // The whiteout of `p` also hid the base's entries below it, so it is replaced by one for each
    // child. If the base has a/x and a/y, making a removed "a" again leaves whiteouts on both, and
    // the new folder starts empty.
    if (whiteouts_.erase(p) == 0) return;
    HideChildren(p);
  }

  // Hides everything the base holds below the folder `p`.
  void HideChildren(const std::string& p) {
    // Direct children are enough, as Hidden checks ancestors for deeper paths. Where the base has
    // no folder at `p`, there is nothing to hide.
    auto st = base_->Lstat(p);
    if (!st || !st->IsDir()) return;
    if (auto entries = base_->ReadDir(p)) {
      for (const auto& e : *entries) whiteouts_.insert(Join(p, e.name));
    }
  }

  // The parent of `p` must be a folder of the overlay.
  Status ParentDir(std::string_view op, std::string_view name, const std::string& p) {
    std::string parent = Dir(p);
    // The root is taken to exist without a lookup.
    if (IsRoot(parent)) return Ok();
    Where w = Locate(parent);
    if (w == Where::kNone) return Fail(PathError(op, name, ENOENT));
    auto st = (w == Where::kLayer ? layer_ : base_)->Stat(parent);
    if (!st) return Fail(WithPath(st.error(), name));
    if (!st->IsDir()) return Fail(PathError(op, name, ENOTDIR));
    return Ok();
  }

  // The order matters: a bad parent fails before the layer is touched, and the whiteout is lifted
  // last, so a failure in the steps before it does not bring the removed base entry back.
  Status PrepareNew(std::string_view op, std::string_view name, const std::string& p) {
    QO_TRY(ParentDir(op, name, p));
    QO_TRY(CopyUpParents(p));
    Unhide(p);
    return Ok();
  }

  // Makes the folders above `p` in the layer, with the base's modes.
  Status CopyUpParents(const std::string& p) {
    for (const auto& a : Ancestors(p)) {
      if (layer_->Lstat(a)) continue;
      auto st = base_->Stat(a);
      // 0755 is the fallback for when the base cannot describe the folder.
      FileMode perm = st ? st->Perm() : 0755;
      // A folder that already exists is as good as one just made.
      if (auto r = layer_->Mkdir(a, perm); !r && !Is(r.error(), kExist)) return r;
      if (st) (void)layer_->Chtimes(a, st->mod_time, st->mod_time);
    }
    return Ok();
  }

  // Copies the entry `p` of the base into the layer (a folder without its
  // entries), unless the layer has it.
  Status CopyUp(const std::string& p) {
    // The layer's entry may hold changes, which a second copy would overwrite with the base's old
    // content.
    if (layer_->Lstat(p)) return Ok();
    QO_TRY(CopyUpParents(p));
    auto st = QO_TRY(base_->Lstat(p));
    // Copied as a link, with its target text unchanged; following it would put a separate file in
    // its place.
    if (st.IsSymlink()) {
      auto target = QO_TRY(base_->Readlink(p));
      return layer_->Symlink(target, p);
    }
    if (st.IsDir()) {
      QO_TRY(layer_->Mkdir(p, st.Perm()));
    } else {
      auto data = QO_TRY(ReadFile(*base_, p));
      QO_TRY(WriteFile(*layer_, p, data, st.Perm()));
      // The mode given at creation can be narrowed by the process's umask and carries only
      // permission bits, so the exact mode, with setuid, setgid and sticky, is set afterwards.
      QO_TRY(layer_->Chmod(p, st.mode & (kModePerm | kModeSetuid | kModeSetgid | kModeSticky)));
    }
    (void)layer_->Chtimes(p, st.mod_time, st.mod_time);
    return Ok();
  }

  Status CopyUpTree(const std::string& p) {
    QO_TRY(CopyUp(p));
    auto st = QO_TRY(layer_->Lstat(p));
    // CopyUp makes a folder without its entries, so only folders need the descent. It also runs
    // when the layer already had the folder, since the base may hold entries that were not copied
    // yet.
    if (!st.IsDir()) return Ok();
    auto base_st = base_->Lstat(p);
    if (!base_st || !base_st->IsDir()) return Ok();
    auto entries = QO_TRY(base_->ReadDir(p));
    for (const auto& e : entries) {
      std::string child = Join(p, e.name);
      // Copying a hidden child would make a removed entry reappear under the new name after a
      // rename.
      if (Hidden(child)) continue;
      QO_TRY(CopyUpTree(child));
    }
    return Ok();
  }

  // Shared start of Chmod and Chtimes: follows links to the entry itself and makes sure the layer
  // has it, so the caller can apply the change there with the returned path.
  Result<std::string> ForChange(std::string_view op, std::string_view name) {
    std::string p = QO_TRY(Resolve(op, name, true));
    Where w = Locate(p);
    if (w == Where::kNone) return Fail(PathError(op, name, ENOENT));
    if (w == Where::kBase) QO_TRY(CopyUp(p));
    return p;
  }

  // The entries of folder `p`: the layer's over the base's visible ones.
  Result<std::vector<FileInfo>> Merged(std::string_view op, std::string_view name, const std::string& p) {
    // Keyed by name, which lets the layer replace the base's entry and yields the sorted order
    // that ReadDir promises. With a, b, c in the base, c hidden, and b, d in the layer, the result
    // is a from the base, then b and d from the layer.
    std::map<std::string, FileInfo> all;
    auto base_st = base_->Stat(p);
    if (base_st && base_st->IsDir() && !Hidden(p)) {
      auto entries = base_->ReadDir(p);
      if (!entries) return Fail(WithPath(entries.error(), name));
      for (auto& e : *entries) {
        if (!Hidden(Join(p, e.name))) all[e.name] = std::move(e);
      }
    }
    auto layer_st = layer_->Stat(p);
    if (layer_st && layer_st->IsDir()) {
      auto entries = layer_->ReadDir(p);
      if (!entries) return Fail(WithPath(entries.error(), name));
      for (auto& e : *entries) all[e.name] = std::move(e);
    }
    (void)op;
    std::vector<FileInfo> out;
    out.reserve(all.size());
    for (auto& [n, e] : all) out.push_back(std::move(e));
    return out;
  }

  // Held over the whole of an operation, so that no other call changes the overlay between Locate
  // and the step that relies on it. The private helpers other than StatOp do not lock and expect
  // the caller to hold it.
  std::recursive_mutex mu_;
  FsPtr base_;
  FsPtr layer_;
  // Cleaned paths of base entries that are to stay out of sight. They are kept in memory only, so
  // a new overlay starts without any.
  std::set<std::string> whiteouts_;
};

}  // namespace

FsPtr NewCopyOnWriteFs(FsPtr base, FsPtr layer) {
  return std::make_shared<CopyOnWriteFs>(std::move(base), std::move(layer));
}

}  // namespace qo::fs
