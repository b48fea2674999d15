/*
 * Rearranges a generated KCL tree within one file system: TransformStructureKcl drives the steps,
 * while CopyFolder, CopyFile and PlaceByName do the copying and naming. The order matters, because
 * the meta types are edited in the source folder and only then copied with the rest of k8s. A last
 * walk over the source places the remaining files by name. A failing step ends the run with its
 * error, and what was written until then stays in the target.
 */
#include "internal/schemas/kcl/transform.h"

#include <vector>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/generator.h"
#include "internal/schemas/worktree.h"

namespace qo::schemas::kcl {

namespace {

constexpr std::string_view kMetaFolder = "k8s/apimachinery/pkg/apis/meta/v1";


void RemoveAll(std::string& s, std::string_view what) {
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i)) s.erase(i, what.size());
}

Status CopyFile(fs::Fs& fs, const std::string& src, const std::string& dst) {
  auto data = fs::ReadFile(fs, src);
  if (!data) return Fail(Wrapf(data.error(), "failed to open source file {}", src));
  auto file = fs.Create(dst);
  if (!file) return Fail(Wrapf(file.error(), "failed to create destination file {}", dst));
  auto written = (*file)->Write(*data);
  // Close runs before either result is checked, so a failed write still closes the file; the write
  // error is reported first.
  auto closed = (*file)->Close();
  if (!written) return Fail(Wrapf(written.error(), "failed to copy file from {} to {}", src, dst));
  if (!closed) return Fail(Wrapf(closed.error(), "failed to copy file from {} to {}", src, dst));
  return Ok();
}

// The place of an importer file by its name, or nothing when its name
// holds no API version after a group.
std::optional<std::string> PlaceByName(std::string_view file_name) {
  // For io_example_v2beta3_my_kind_swagger.k, v becomes 2, the folder example/io/v2beta3 and the
  // name mykindswagger.k, which ends as mykind.k.
  std::vector<std::string> pieces = SplitAll(file_name, "_");
  size_t v = 0;
  while (v < pieces.size() && !IsKnownAPIVersion(pieces[v])) ++v;
  if (v == pieces.size() || v == 0) return std::nullopt;
  std::string folder;
  // The test compares i before decrementing it, so the body sees v - 1 down to 0 and never uses a
  // wrapped unsigned index.
  for (size_t i = v; i-- > 0;) folder += pieces[i] + "/";
  folder += pieces[v];
  std::string name;
  for (size_t i = v + 1; i < pieces.size(); ++i) name += pieces[i];
  RemoveAll(name, "swagger");
  // example_org_v1_swagger has nothing left here; without this check its path would end in a
  // slash.
  if (name.empty()) return std::nullopt;
  return folder + "/" + name;
}

}  // namespace

Status CopyFolder(fs::Fs& fs, std::string_view src, std::string_view dst) {
  std::string root = fs::Clean(src);
  return filesystem::Walk(fs, root, [&](const std::string& path, const fs::FileInfo* info,
                                        const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    auto rel = fs::Rel(root, path);
    if (!rel) return Fail(Wrapf(rel.error(), "failed to determine relative path for {}", path));
    std::string target = fs::Join(dst, *rel);
    // CopyFile creates no folders, so this relies on the walk reporting a folder before its
    // contents.
    if (info->IsDir()) return fs.MkdirAll(target, 0755);
    if (!info->IsRegular()) return Ok();
    return CopyFile(fs, path, target);
  });
}

Status TransformStructureKcl(fs::Fs& fs, std::string_view source, std::string_view target) {
  std::string src = fs::Clean(source);
  std::string dst = fs::Clean(target);
  QO_TRY(fs.MkdirAll(dst, 0755));
  for (std::string_view name : {"kcl.mod", "kcl.mod.lock"}) {
    if (auto st = filesystem::CopyFileIfExists(fs, fs::Join(src, name), fs::Join(dst, name)); !st) {
      return Fail(Wrapf(st.error(), "failed to copy {}", name));
    }
  }

  // The meta types: managedFields holds anything, its own schema is dropped.
  std::string meta = fs::Join({src, kMetaFolder});
  std::string object_meta = fs::Join(meta, "object_meta.k");
  if (QO_TRY(fs::Exists(fs, object_meta))) {
    auto text = fs::ReadFile(fs, object_meta);
    if (!text) return Fail(Wrapf(text.error(), "failed to read {}", object_meta));
    std::string updated = *text;
    constexpr std::string_view kFrom = "managedFields?: [ManagedFieldsEntry]";
    // The replacement does not contain kFrom, so searching on from i comes to an end, and a second
    // run finds nothing to change.
    for (size_t i = updated.find(kFrom); i != std::string::npos; i = updated.find(kFrom, i)) {
      updated.replace(i, kFrom.size(), "managedFields?: any");
    }
    if (auto st = fs::WriteFile(fs, object_meta, updated, 0644); !st) {
      return Fail(Wrapf(st.error(), "failed to update {}", object_meta));
    }
  }
  std::string entry = fs::Join(meta, "managed_fields_entry.k");
  if (QO_TRY(fs::Exists(fs, entry))) {
    if (auto st = fs.Remove(entry); !st) return Fail(Wrapf(st.error(), "failed to remove {}", entry));
  }

  if (auto st = CopyFolder(fs, fs::Join(src, "k8s"), fs::Join(dst, "k8s")); !st) {
    return Fail(Wrap(st.error(), "failed to copy k8s directory"));
  }

  std::string k8s_prefix = fs::Join(src, "k8s");
  auto walked = filesystem::Walk(fs, src, [&](const std::string& path, const fs::FileInfo* info,
                                              const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    if (info->IsDir() || path.starts_with(k8s_prefix) || !info->IsRegular()) return Ok();
    // Only the base name counts, so equal names in different subfolders share one target and the
    // later copy replaces the earlier. kcl.mod has no version piece and is passed over here.
    auto place = PlaceByName(fs::Base(path));
    if (!place) return Ok();
    std::string out = fs::Join(dst, *place);
    // The group and version folders exist only once a file needs them, so they are made before the
    // copy.
    if (auto st = fs.MkdirAll(fs::Dir(out), 0755); !st) {
      return Fail(Wrapf(st.error(), "failed to create directory {}", fs::Dir(out)));
    }
    return CopyFile(fs, path, out);
  });
  if (!walked) return Fail(Wrap(walked.error(), "error processing directory"));
  return Ok();
}

}  // namespace qo::schemas::kcl
