/*
 * Walks file trees and, on top of that, packs them into tar archives, copies them and searches
 * them. Packing goes through the Walk defined here, which hands links to the callback as links;
 * the callback sends files and folders to AddToTar and links to AddSymlinkToTar, which reads the
 * real disk instead of the given file system. The tar writer and the settings are shared by one
 * packing call, and a header must be written before the body that belongs to it. Errors travel up
 * as return values, with the skip marker as the one that steers a walk instead of failing it.
 */
#include "internal/filesystem/filesystem.h"

#include <algorithm>

#include "lib/tar/tar.h"

namespace qo::filesystem {

namespace {

// Visits one path whose information is known.
Status WalkAt(fs::Fs& fsys, const std::string& path, const fs::FileInfo& info, const fs::WalkFunc& fn) {
  // The callback runs before the folder is opened, so skipping a folder costs no listing. A skip
  // answered for a file is returned as it is, and the caller's loop decides what it ends.
  if (auto r = fn(path, &info, nullptr); !r) {
    if (info.IsDir() && Is(r.error(), fs::kSkipDir)) return Ok();
    return r;
  }
  if (!info.IsDir()) return Ok();
  auto dir = fsys.Open(path);
  // The callback gets the same path a second time, now with the error, and its answer stands for
  // the whole folder.
  if (!dir) return fn(path, &info, &dir.error());
  auto entries = (*dir)->ReadDir();
  (void)(*dir)->Close();
  if (!entries) return fn(path, &info, &entries.error());
  for (const fs::FileInfo& e : *entries) {
    // Below "." the children are named "a" and not "./a"; for other roots Clean removes a doubled
    // slash, so "a/" gives "a/b".
    std::string child = path == "." ? e.name : fs::Clean(path + "/" + e.name);
    if (auto r = WalkAt(fsys, child, e, fn); !r) {
      // A skip that comes from a file leaves this loop, dropping the later siblings, and is caught
      // one level up, where the entry is the folder itself. Other errors end the walk.
      if (e.IsDir() && Is(r.error(), fs::kSkipDir)) continue;
      return r;
    }
  }
  return Ok();
}

// Expects the file's header to be written already. The result is kept in a variable so that the
// file is closed even when copying fails.
Status CopyBody(fs::Fs& fsys, const std::string& path, tar::Writer& tw) {
  auto f = QO_TRY(fsys.Open(path));
  tar::FileSource src(*f);
  auto r = tw.WriteFrom(src);
  (void)f->Close();
  return r;
}

void ApplyOverrides(const FsToTarConfig& cfg, tar::Header& h) {
  if (cfg.uid_override) h.uid = *cfg.uid_override;
  if (cfg.gid_override) h.gid = *cfg.gid_override;
}

Status AddToTar(tar::Writer& tw, const FsToTarConfig& cfg, std::string_view prefix, fs::Fs& fsys,
                const std::string& path, const fs::FileInfo& info) {
  std::string name = fs::Clean(std::string(prefix) + "/" + path);
  if (info.IsDir()) {
    // The walk's root "." cleans to the prefix itself ("/src/." becomes "/src"), whose entry
    // WriteFSToTar has already written; without this return it would appear twice.
    if (name == fs::Clean(prefix)) return Ok();
    auto h = QO_TRY(tar::FileInfoHeader(info, ""));
    h.name = name;
    ApplyOverrides(cfg, h);
    return tw.WriteHeader(h);
  }
  // Links were sent elsewhere by the caller, so this catches pipes, devices and the like, before a
  // header is written or the file is opened.
  if (!info.IsRegular()) return Fail(Errorf("unhandled file mode {}", fs::FormatMode(info.mode)));
  auto h = QO_TRY(tar::FileInfoHeader(info, ""));
  h.name = name;
  ApplyOverrides(cfg, h);
  QO_TRY(tw.WriteHeader(h));
  return CopyBody(fsys, path, tw);
}

// Bounds the recursion for links found inside linked folders, where a link back to a parent folder
// would otherwise never end. Depth starts at 0, so depth 40 still passes and 41 fails.
constexpr int kMaxLinkDepth = 40;

// Packs what the link at `path` (relative to the tree) points to.
Status AddSymlinkToTar(tar::Writer& tw, const FsToTarConfig& cfg, std::string_view prefix, const std::string& path,
                       const std::string& root, int depth) {
  auto os = fs::NewOsFs();
  // The link is looked up on disk under the base path, not in the file system being packed, so
  // `path` must mean the same place in both.
  auto resolved = fs::EvalSymlinks(fs::Join(*cfg.symlink_base_path, path));
  if (!resolved) return Ok();  // cannot be resolved: left out
  auto exists = fs::Exists(*os, *resolved);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  std::string target = QO_TRY(fs::Abs(*resolved));
  // The target is absolute with its links resolved, and so is `root` when it could be resolved, so
  // real places are compared and not two spellings of them.
  if (!fs::HasPathPrefix(target, root)) {
    return Fail(Errorf("symbolic link {} resolves to {}, outside {}", path, target, root));
  }
  if (depth > kMaxLinkDepth) return Fail(Errorf("symbolic link {}: too many levels of symbolic links", path));
  return fs::Walk(*os, target, [&](const std::string& p, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    // Linked folders get no entry of their own; their names show only in the paths of the files
    // below, and an empty one leaves no trace.
    if (info->IsDir()) return Ok();
    // When the link points to a file, the walk visits just the target, Rel gives "." and the name
    // stays `path`. For a folder "model" holding "deep/d.py" the name becomes "model/deep/d.py".
    // These names still lead through the outer link on disk, so a nested link can be resolved from
    // the base path again.
    std::string rel = QO_TRY(fs::Rel(target, p));
    std::string in_tree = fs::Clean(path + "/" + rel);
    if (info->IsSymlink()) {
      // A link inside the linked folder obeys the same rules.
      return AddSymlinkToTar(tw, cfg, prefix, in_tree, root, depth + 1);
    }
    if (!info->IsRegular()) return Fail(Errorf("unhandled file mode {}", fs::FormatMode(info->mode)));
    auto h = QO_TRY(tar::FileInfoHeader(*info, ""));
    h.name = fs::Clean(std::string(prefix) + "/" + in_tree);
    ApplyOverrides(cfg, h);
    QO_TRY(tw.WriteHeader(h));
    return CopyBody(*os, p, tw);
  });
}

}  // namespace

Status Walk(fs::Fs& fsys, std::string_view root, const fs::WalkFunc& fn) {
  std::string r(root);
  std::replace(r.begin(), r.end(), '\\', '/');
  if (r.empty()) r = ".";
  auto info = fsys.Stat(r);
  // There is no information to pass on, so the callback receives null and has to test the error
  // first.
  if (!info) return fn(r, nullptr, &info.error());
  auto res = WalkAt(fsys, r, *info, fn);
  // A skip answered for a file directly under the root has no outer loop to catch it, so it is
  // turned into a normal end here.
  if (!res && Is(res.error(), fs::kSkipDir)) return Ok();
  return res;
}

Status CopyFilesBetweenFs(fs::Fs& from, fs::Fs& to) {
  return fs::Walk(from, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    if (info->IsDir()) return Ok();
    // Parents are made per file, just before the write, so folders without files are never
    // created. The content is held in memory as a whole.
    QO_TRY(to.MkdirAll(fs::Dir(path), 0755));
    auto data = QO_TRY(fs::ReadFile(from, path));
    return fs::WriteFile(to, path, data, 0644);
  });
}

// The option owns its copy of the path, so it may outlive the argument and be applied to several
// settings.
FSToTarOption WithSymlinkBasePath(std::string path) {
  return [path = std::move(path)](FsToTarConfig& c) { c.symlink_base_path = path; };
}
FSToTarOption WithSymlinkRoot(std::string path) {
  return [path = std::move(path)](FsToTarConfig& c) { c.symlink_root = path; };
}
FSToTarOption WithUIDOverride(int64_t uid) {
  return [uid](FsToTarConfig& c) { c.uid_override = uid; };
}
FSToTarOption WithGIDOverride(int64_t gid) {
  return [gid](FsToTarConfig& c) { c.gid_override = gid; };
}
// Adds to a list, so repeated exclusions add up, whereas repeating one of the other options
// replaces the earlier value.
FSToTarOption WithExcludePrefix(std::string prefix) {
  return [prefix = std::move(prefix)](FsToTarConfig& c) { c.excludes.push_back(prefix); };
}

Result<std::string> FSToTar(fs::Fs& fsys, std::string_view prefix, const std::vector<FSToTarOption>& opts) {
  tar::StringSink sink;
  QO_TRY(WriteFSToTar(sink, fsys, prefix, opts));
  return std::move(sink.data());
}

Status WriteFSToTar(tar::Sink& out, fs::Fs& fsys, std::string_view prefix, const std::vector<FSToTarOption>& opts) {
  FsToTarConfig cfg;
  // Options run in the order given, before the first header is written, because the prefix folder
  // needs the owner overrides too.
  for (const auto& opt : opts) opt(cfg);

  tar::Writer tw(out);
  tar::Header top;
  top.typeflag = tar::kTypeDir;
  top.name = prefix;
  top.mode = 0777;
  ApplyOverrides(cfg, top);
  QO_TRY_WRAP(tw.WriteHeader(top), "failed to create prefix directory in tar archive");

  // The folder that resolved links must not leave.
  std::string root;
  if (cfg.symlink_base_path) {
    std::string r = cfg.symlink_root.value_or(*cfg.symlink_base_path);
    // Resolving turns a root such as "/p/fn/.." into "/p", the form in which link targets are
    // compared. If it cannot be resolved, the path is made absolute as given.
    auto real = fs::EvalSymlinks(r);
    root = QO_TRY_WRAP(fs::Abs(real ? *real : r), "failed to populate tar archive");
  }

  auto walked = filesystem::Walk(fsys, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    // Exclusions come before the link checks, so an excluded link causes no error even without a
    // base path. The comparison knows no path parts: ".venv" also leaves out ".venvrc".
    for (const auto& ex : cfg.excludes) {
      if (path.starts_with(ex)) {
        // Only a folder may answer with a skip; for a file it would also drop the siblings that
        // follow.
        if (info->IsDir()) return Fail(fs::SkipDir());
        return Ok();
      }
    }
    if (!info->IsSymlink()) return AddToTar(tw, cfg, prefix, fsys, path, *info);
    if (!cfg.symlink_base_path) return Fail(New("cannot follow symlinks unless base path is configured"));
    return AddSymlinkToTar(tw, cfg, prefix, path, root, 0);
  });
  if (!walked) return Fail(Wrap(walked.error(), "failed to populate tar archive"));
  QO_TRY_WRAP(tw.Close(), "failed to close tar archive");
  return Ok();
}

Status CreateSymlink(fs::Fs& target_fs, std::string_view target_path, fs::Fs& source_fs, std::string_view source_path) {
  // Only a base-path view can tell where a path lies on disk, so other file systems are refused.
  // The target is checked before the source, which decides the error reported when both are wrong.
  auto* target_view = dynamic_cast<fs::BasePathFs*>(&target_fs);
  auto* source_view = dynamic_cast<fs::BasePathFs*>(&source_fs);
  auto not_view = [](const fs::Fs& f) { return Errorf("unexpected filesystem type {}", f.Name()); };
  if (target_view == nullptr) {
    return Fail(Wrapf(not_view(target_fs), "failed to get real path for targetPath: {}", target_path));
  }
  auto real_target = target_view->RealPath(target_path);
  if (!real_target) {
    return Fail(Wrapf(real_target.error(), "failed to get real path for targetPath: {}", target_path));
  }
  if (source_view == nullptr) {
    return Fail(Wrapf(not_view(source_fs), "failed to get real path for sourcePath: {}", source_path));
  }
  auto real_source = source_view->RealPath(source_path);
  if (!real_source) {
    return Fail(Wrapf(real_source.error(), "failed to get real path for sourcePath: {}", source_path));
  }
  // A relative link is read from the folder that holds it, so the path is computed from the link's
  // parent: from /p/fn to /p/.qo/kcl/models it is "../.qo/kcl/models". Both ends are made absolute
  // first to have a common start.
  auto parent = fs::Abs(fs::Dir(*real_target));
  if (!parent) {
    return Fail(Wrapf(parent.error(), "failed to get absolute path for symlink parent directory: {}",
                      fs::Dir(*real_target)));
  }
  auto source = fs::Abs(*real_source);
  if (!source) return Fail(Wrapf(source.error(), "failed to get absolute path for source path: {}", *real_source));
  auto rel = fs::Rel(*parent, *source);
  if (!rel) {
    return Fail(Wrapf(rel.error(), "failed to calculate relative symlink path from {} to {}", *parent, *source));
  }
  std::string link = fs::Join(*parent, fs::Base(target_path));
  // Works on the file system under the view, because `link` is a path on disk and not one inside
  // the view.
  fs::Fs& disk = *target_view->Source();
  // Lstat looks at the link itself, so a dangling link is found and removed too; creating a link
  // over an existing name would fail.
  if (disk.Lstat(link)) {
    if (auto r = disk.Remove(link); !r) {
      return Fail(Wrapf(r.error(), "failed to remove existing symlink or file at {}", link));
    }
  }
  if (auto r = disk.Symlink(*rel, link); !r) {
    std::string msg = fmt::format("failed to create symlink from {} to {}", *rel, link);
    if (r.error().Message().find("A required privilege is not held by the client") != std::string::npos) {
      return Fail(WrapWithMessage(
          r.error(), msg + ": " + r.error().Message() +
                         "\n\nOn Windows, creating symlinks requires either:\n  1. Running as Administrator, or\n"
                         "  2. Enabling Developer Mode (Settings > Update & Security > For developers > "
                         "Developer Mode)"));
    }
    return Fail(Wrap(r.error(), msg));
  }
  return Ok();
}

Result<bool> IsFsEmpty(fs::Fs& fsys) {
  auto st = fsys.Stat(".");
  if (!st) {
    // A view may stand on a folder that was never made; that counts as empty, while other failures
    // are reported.
    if (Is(st.error(), fs::kNotExist)) return true;
    return Fail(st.error());
  }
  return fs::IsEmpty(fsys, ".");
}

Status CopyFileIfExists(fs::Fs& fsys, std::string_view src, std::string_view dst) {
  auto exists = QO_TRY(fs::Exists(fsys, src));
  if (!exists) return Ok();
  // The source is opened first, so a failure there leaves an existing destination untouched.
  auto in = fsys.Open(src);
  if (!in) return Fail(Wrapf(in.error(), "failed to open source file {}", src));
  auto out = fsys.Create(dst);
  if (!out) return Fail(Wrapf(out.error(), "failed to create destination file {}", dst));
  char buf[65536];
  // Wrapped in a lambda so that an early return from a failed read or write still reaches the two
  // Close calls below.
  auto copy = [&]() -> Status {
    while (true) {
      auto n = QO_TRY((*in)->Read(buf));
      if (n == 0) return Ok();
      QO_TRY((*out)->Write(std::string_view(buf, n)));
    }
  };
  auto r = copy();
  (void)(*in)->Close();
  // Closing the destination can report a write that failed late, so its result is checked, but an
  // error from the copy itself comes first.
  auto c = (*out)->Close();
  if (!r) return Fail(Wrapf(r.error(), "failed to copy file from {} to {}", src, dst));
  if (!c) return Fail(Wrapf(c.error(), "failed to copy file from {} to {}", src, dst));
  return Ok();
}

NestedFolders FindNestedFoldersWithPattern(fs::Fs& fsys, std::string_view root, std::string_view pattern) {
  NestedFolders out;
  auto r = fs::Walk(fsys, root, [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    if (!info->IsDir()) return Ok();
    // The walk reports a folder before its entries, so the folder is listed here to judge it as a
    // whole.
    auto entries = QO_TRY(fsys.ReadDir(path));
    for (const auto& e : entries) {
      if (e.IsDir()) continue;
      auto m = fs::Match(pattern, e.name);
      if (m && *m) {
        out.folders.push_back(path);
        // One match is enough; without the break, a folder with two matching files would be added
        // twice.
        break;
      }
    }
    return Ok();
  });
  if (!r) out.error = r.error();
  return out;
}

Result<fs::FsPtr> EmbedCopyOnWriteFs(const embed::Bundle& bundle) {
  auto mem = fs::NewMemMapFs();
  auto src = fs::NewEmbedFs(bundle);
  QO_TRY(fs::Walk(*src, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    if (info->IsDir()) return Ok();
    auto data = QO_TRY(fs::ReadFile(*src, path));
    // Base drops the folders, so "x/a.yaml" lands at "a.yaml".
    auto f = QO_TRY(mem->Create(fs::Base(path)));
    QO_TRY(f->Write(data));
    return f->Close();
  }));
  // The filled layer is read-only and changes go to the second, empty one.
  return fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(mem), fs::NewMemMapFs());
}

}  // namespace qo::filesystem
