// A view of a folder of another file system, confined to that folder.
#include <algorithm>
#include <cerrno>

#include "lib/fs/fs.h"

namespace qo::fs {

// Presents one folder of a source file system as a file system of its own and refuses names and
// links that lead out of it. An operation hands its name to Resolve, which walks it element by
// element from `base_`, reads links through the source and returns a source path or an error. The
// operation then calls the source with that path and puts the caller's names back into any error;
// BaseFile does the same for opened files. The view keeps no state beyond the source and two
// spellings of the base, so links are read afresh on each call.
bool IsOsFs(const Fs& fs);

namespace {

// Counted over one whole Resolve call, not per element: the 40th link is still followed, the 41st
// gives ELOOP. This is what ends a cycle such as a -> b -> a.
constexpr int kMaxLinkHops = 40;

// `errnum` stays 0 because no system call failed; the kind kOutsideBase identifies the case. The
// payload matters to views stacked on this one, since WithPath leaves errors without a
// PathErrorInfo unchanged.
Error Outside(std::string_view op, std::string_view name) {
  auto info = std::make_shared<PathErrorInfo>();
  info->op = op;
  info->path = name;
  info->text = "path leads outside the base folder";
  std::string msg = fmt::format("{} {}: {}", op, name, info->text);
  return Error::Make(std::move(msg), {}, kOutsideBase, std::nullopt, std::move(info));
}

Error LinkOutside(std::string_view op, std::string_view name, std::string_view link, std::string_view target) {
  auto info = std::make_shared<PathErrorInfo>();
  info->op = op;
  info->path = name;
  info->text = fmt::format("symbolic link {} points outside the base folder to {}", link, target);
  std::string msg = fmt::format("{} {}: {}", op, name, info->text);
  return Error::Make(std::move(msg), {}, kOutsideBase, std::nullopt, std::move(info));
}

// An open file reporting the name it was opened by in the view.
class BaseFile : public File {
 public:
  BaseFile(FilePtr inner, std::string name) : inner_(std::move(inner)), name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  Result<size_t> Read(std::span<char> buf) override { return Fix(inner_->Read(buf)); }
  Status Write(std::string_view data) override { return Fix(inner_->Write(data)); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return Fix(inner_->Seek(offset, whence)); }
  Result<FileInfo> Stat() override { return Fix(inner_->Stat()); }
  Result<std::vector<FileInfo>> ReadDir() override { return Fix(inner_->ReadDir()); }
  Status Truncate(int64_t size) override { return Fix(inner_->Truncate(size)); }
  Status Sync() override { return Fix(inner_->Sync()); }
  Status Close() override { return Fix(inner_->Close()); }

 private:
  // Serves both Status and Result, which test false on failure and can be built from Fail. Only
  // the path in the error changes; a success is handed on as it came.
  template <typename T>
  T Fix(T r) const {
    if (!r) return Fail(WithPath(r.error(), name_));
    return r;
  }
  FilePtr inner_;
  std::string name_;
};

}  // namespace

BasePathFs::BasePathFs(FsPtr source, std::string base) : source_(std::move(source)), base_(Clean(base)) {
  real_base_ = base_;
  if (IsOsFs(*source_)) {
    // Pins a relative base to an absolute path, so that a later change of the working folder does
    // not move the view. If Abs fails, the cleaned spelling stays.
    if (auto abs = Abs(base_); abs) {
      base_ = *abs;
      real_base_ = *abs;
    }
    // Absolute link targets may spell the base with its own links resolved. With base /data/p,
    // where /data links to /mnt, this holds /mnt/p, and a target /mnt/p/x still counts as inside.
    // If the base cannot be resolved, both spellings stay equal.
    if (auto real = EvalSymlinks(base_); real && IsAbs(*real)) real_base_ = *real;
  }
}

std::shared_ptr<BasePathFs> NewBasePathFs(FsPtr source, std::string base) {
  return std::make_shared<BasePathFs>(std::move(source), std::move(base));
}

bool BasePathFs::Inside(std::string_view p) const {
  return HasPathPrefix(p, base_) || HasPathPrefix(p, real_base_);
}

Result<std::string> BasePathFs::RealPath(std::string_view name) const {
  std::string c = Clean(name);
  // Cleaning comes first, so "a/../b" passes as "b" while "a/../../b" becomes "../b" and is
  // refused. An absolute name has no leading ".." left once cleaned: "/../b" is "/b", below the
  // base.
  if (c == ".." || c.starts_with("../")) return Fail(Outside("realpath", name));
  std::string rel = Clean("/" + c);
  if (rel == "/") return base_;
  return Join(base_, rel.substr(1));
}

Result<std::string> BasePathFs::Resolve(std::string_view op, std::string_view name, bool follow_last) const {
  std::string c = Clean(name);
  if (c == ".." || c.starts_with("../")) return Fail(Outside(op, name));
  std::vector<std::string> queue = PathElements(c);
  // Reversed so that back() is the next element. A link's target can then be pushed on top and is
  // walked before the rest of the name.
  std::reverse(queue.begin(), queue.end());
  std::vector<std::string> stack;  // elements below the base
  int hops = 0;
  auto current = [&] {
    std::string p = base_;
    for (const auto& s : stack) p += "/" + s;
    return p;
  };
  while (!queue.empty()) {
    std::string part = std::move(queue.back());
    queue.pop_back();
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      // Only link targets bring ".." here, as cleaning took it out of the name. The check on
      // `probe` below counts elements as text, but a link inside the target can shorten the stack:
      // from folder a, "l/../x" looks like a/x, yet if l links to the base itself, the ".." finds
      // an empty stack.
      if (stack.empty()) return Fail(Outside(op, name));
      stack.pop_back();
      continue;
    }
    stack.push_back(part);
    // The last element is not even looked up, so Remove, Rename and Lstat act on a link itself
    // rather than on what it names.
    if (queue.empty() && !follow_last) break;
    std::string here = current();
    auto st = source_->Lstat(here);
    // Also the usual way out when something is created: for a new d/f the Lstat of f fails and
    // base/d/f is returned.
    if (!st) {
      // Let the operation itself report the missing element.
      while (!queue.empty()) {
        stack.push_back(std::move(queue.back()));
        queue.pop_back();
      }
      break;
    }
    if (!st->IsSymlink()) continue;
    if (++hops > kMaxLinkHops) return Fail(PathError(op, name, ELOOP));
    auto target = source_->Readlink(here);
    if (!target) return Fail(WithPath(target.error(), name));
    std::string link_name = stack.empty() ? "." : "";
    for (size_t i = 0; i < stack.size(); i++) link_name += (i ? "/" : "") + stack[i];
    stack.pop_back();
    if (IsAbs(*target)) {
      std::string t = Clean(*target);
      std::string rest;
      // An absolute target is a path of the source, so the base is cut off and the walk restarts
      // from an empty stack. With base /srv/p, the target /srv/p/cfg/x leaves "/cfg/x", which
      // queues cfg and then x.
      if (HasPathPrefix(t, base_)) {
        rest = t.substr(base_.size());
      } else if (HasPathPrefix(t, real_base_)) {
        rest = t.substr(real_base_.size());
      } else {
        return Fail(LinkOutside(op, name, link_name, *target));
      }
      stack.clear();
      auto tp = PathElements(rest);
      for (auto r = tp.rbegin(); r != tp.rend(); ++r) queue.push_back(*r);
      continue;
    }
    // A relative target climbs from the link's folder; check it never leaves.
    std::vector<std::string> probe = stack;
    // Runs on a copy so that the failure can name the link. For a link a/l holding "../../x" the
    // probe starts as [a], the first ".." empties it and the second is refused.
    for (const auto& tp : PathElements(*target)) {
      if (tp == "..") {
        if (probe.empty()) return Fail(LinkOutside(op, name, link_name, *target));
        probe.pop_back();
      } else if (tp != ".") {
        probe.push_back(tp);
      }
    }
    auto tp = PathElements(*target);
    for (auto r = tp.rbegin(); r != tp.rend(); ++r) queue.push_back(*r);
  }
  return current();
}

Result<FilePtr> BasePathFs::OpenFile(std::string_view name, int flags, FileMode perm) {
  auto real = QO_TRY(Resolve("open", name, true));
  auto f = source_->OpenFile(real, flags, perm);
  if (!f) return Fail(WithPath(f.error(), name));
  return FilePtr(new BaseFile(std::move(*f), std::string(name)));
}

Status BasePathFs::Mkdir(std::string_view name, FileMode perm) {
  auto real = QO_TRY(Resolve("mkdir", name, false));
  if (auto r = source_->Mkdir(real, perm); !r) return Fail(WithPath(r.error(), name));
  return Ok();
}

Status BasePathFs::Remove(std::string_view name) {
  auto real = QO_TRY(Resolve("remove", name, false));
  // Names such as "/", "." and "a/.." resolve to the base itself. Without this check an empty base
  // folder would be removed from the source.
  if (real == base_) return Fail(PathError("remove", name, EBUSY));
  if (auto r = source_->Remove(real); !r) return Fail(WithPath(r.error(), name));
  return Ok();
}

Status BasePathFs::Rename(std::string_view old_name, std::string_view new_name) {
  auto from = QO_TRY(Resolve("rename", old_name, false));
  auto to = QO_TRY(Resolve("rename", new_name, false));
  if (auto r = source_->Rename(from, to); !r) return Fail(WithPaths(r.error(), old_name, new_name));
  return Ok();
}

Result<FileInfo> BasePathFs::Stat(std::string_view name) {
  auto real = QO_TRY(Resolve("stat", name, true));
  auto st = source_->Stat(real);
  if (!st) return Fail(WithPath(st.error(), name));
  // The source reports the name of the path it was given, which after following links, or for the
  // root of the view, is not the name asked for.
  st->name = Base(Clean(name));
  return st;
}

Result<FileInfo> BasePathFs::Lstat(std::string_view name) {
  auto real = QO_TRY(Resolve("lstat", name, false));
  auto st = source_->Lstat(real);
  if (!st) return Fail(WithPath(st.error(), name));
  st->name = Base(Clean(name));
  return st;
}

Result<std::vector<FileInfo>> BasePathFs::ReadDir(std::string_view name) {
  auto real = QO_TRY(Resolve("open", name, true));
  auto entries = source_->ReadDir(real);
  if (!entries) return Fail(WithPath(entries.error(), name));
  return entries;
}

Status BasePathFs::Chmod(std::string_view name, FileMode mode) {
  auto real = QO_TRY(Resolve("chmod", name, true));
  if (auto r = source_->Chmod(real, mode); !r) return Fail(WithPath(r.error(), name));
  return Ok();
}

Status BasePathFs::Chtimes(std::string_view name, Time atime, Time mtime) {
  auto real = QO_TRY(Resolve("chtimes", name, true));
  if (auto r = source_->Chtimes(real, atime, mtime); !r) return Fail(WithPath(r.error(), name));
  return Ok();
}

Status BasePathFs::Symlink(std::string_view target, std::string_view link) {
  auto real = QO_TRY(Resolve("symlink", link, false));
  std::string t(target);
  // An absolute target is a path of this view and is stored as a source path, the form Resolve
  // expects when it follows the link: "/cfg" over base /srv/p becomes /srv/p/cfg. A relative
  // target is stored as given and is checked when it is followed.
  if (IsAbs(target)) t = QO_TRY(RealPath(target));
  if (auto r = source_->Symlink(t, real); !r) return Fail(WithPaths(r.error(), target, link));
  return Ok();
}

Result<std::string> BasePathFs::Readlink(std::string_view name) {
  auto real = QO_TRY(Resolve("readlink", name, false));
  auto r = source_->Readlink(real);
  if (!r) return Fail(WithPath(r.error(), name));
  return r;
}

Status BasePathFs::ReplaceFile(std::string_view name, std::string_view data, FileMode perm,
                               std::string_view temp_name) {
  auto real = QO_TRY(Resolve("open", name, false));
  auto temp = QO_TRY(Resolve("open", temp_name, false));
  auto r = source_->ReplaceFile(real, data, perm, temp);
  if (r) return Ok();
  const PathErrorInfo* info = r.error().OwnPayload<PathErrorInfo>();
  if (info == nullptr) return r;
  // A second path marks a failed rename of the temporary file over `name`, hence the order temp,
  // then name. Errors with one path are matched against `temp` below to tell which of the two
  // files failed.
  if (!info->new_path.empty()) return Fail(WithPaths(r.error(), temp_name, name));
  return Fail(WithPath(r.error(), info->path == temp ? temp_name : name));
}

Result<FileLockPtr> BasePathFs::TryLock(std::string_view name) {
  auto real = QO_TRY(Resolve("open", name, false));
  auto lock = source_->TryLock(real);
  // The source locks through a file beside `name`, so the error names that file. A null lock,
  // meaning that another holder has it, is no error and passes through to the caller.
  if (!lock) return Fail(WithPath(lock.error(), std::string(name) + ".lock"));
  return lock;
}

}  // namespace qo::fs
