/*
 * Packs a folder tree into a gzip-compressed tar file and reads one back into memory, and holds
 * the rules for object paths and for the fields an exported object must lose. Packing streams each
 * file through the tar and gzip writers into a temporary file that is committed only after both
 * writers are closed. Unpacking walks the archive twice with the same checks: the first pass
 * stores nothing, and the second fills the tree through callbacks. Any error ends the walk, so a
 * partial tree is not returned.
 */
#include "pkg/migration/archive.h"

#include <fcntl.h>

#include <functional>

#include "lib/gofmt/sprintf.h"
#include "lib/oci/v1/io.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::migration {

namespace {

// Upper-case letters are left out on purpose: the names accepted here are lower-case only.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsObjectPath(std::string_view rel) {
  // kObjectPathPattern, spelt out.
  constexpr std::string_view kSuffix = ".yaml";
  // Only the last ".yaml" is cut off. For "namespaces/team-a/cfg.yaml" this leaves
  // "namespaces/team-a/cfg"; removing 11 characters gives "team-a/cfg", the slash at 6 ends the
  // label "team-a", and "cfg" is checked as the name.
  if (!rel.ends_with(kSuffix)) return false;
  rel.remove_suffix(kSuffix.size());
  if (rel.starts_with("cluster/")) {
    rel.remove_prefix(8);
  } else if (rel.starts_with("namespaces/")) {
    rel.remove_prefix(11);
    size_t slash = rel.find('/');
    if (slash == std::string_view::npos || !IsDNSLabel(rel.substr(0, slash))) return false;
    rel.remove_prefix(slash + 1);
  } else {
    return false;
  }
  // A slash still left here fails the label check, which is how deeper paths such as
  // "cluster/sub/x.yaml" are refused.
  return IsDNSSubdomain(rel);
}

bool IsDNSLabel(std::string_view name) {
  // The empty test must come first, because front() and back() are undefined on an empty view.
  if (name.empty() || !IsAlnum(name.front()) || !IsAlnum(name.back())) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

bool IsDNSSubdomain(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    // With "a..b" the second round starts at 2 and finds a dot at 2, so the label is empty and
    // refused. A trailing dot likewise leaves an empty last label.
    if (!IsDNSLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string TypeFolderName(const kube::GroupVersionResource& gvr) {
  return gvr.group.empty() ? gvr.resource : gvr.resource + "." + gvr.group;
}

Status CleanupClusterSpecificData(json::Value& object) {
  if (!object.is_object()) return Fail("cannot cleanup cluster specific data: object is not a map");
  auto meta = object.find("metadata");
  // An object with no metadata has nothing to lose and passes, while metadata that is present but
  // null is an error.
  if (meta == object.end()) return Ok();
  if (!meta->is_object()) return Fail("cannot cleanup cluster specific data: metadata is not a map");
  for (const char* field : {"generateName", "selfLink", "uid", "resourceVersion", "generation", "creationTimestamp",
                            "ownerReferences", "managedFields"}) {
    meta->erase(field);
  }
  return Ok();
}

namespace {

// Sends the gzip stream into the atomic file.
Status PackInto(const ctx::Ctx& ctx, fs::Fs& tree, std::string_view root, tar::Sink& file) {
  // The writers form a chain, tar into gzip into the file, so they have to be closed in the
  // opposite order of their creation.
  tar::GzipWriter gz(file);
  tar::Writer tw(gz);
  std::string root_s(root);
  auto walked = fs::Walk(tree, root_s, [&](const std::string& path, const fs::FileInfo* info,
                                           const Error* err) -> Status {
    // Runs once per visited path, so a cancelled context takes effect between entries, not in the
    // middle of copying a file.
    if (auto e = ctx.Err()) return Fail(*e);
    if (err != nullptr) return Fail(*err);
    // The root gets no entry of its own. Its relative name would be ".", which EntryName refuses,
    // so the archive could not be unpacked again.
    if (path == root_s) return Ok();
    auto rel = fs::Rel(root_s, path);
    if (!rel) return Fail(Wrap(rel.error(), gofmt::Sprintf("cannot get relative path for %q", path)));
    auto hdr = tar::FileInfoHeader(*info, "");
    if (!hdr) return Fail(Wrap(hdr.error(), gofmt::Sprintf("cannot create tar header for %q", path)));
    // Unpacking rebuilds the folders from this name alone, so it has to be the path below the
    // root.
    hdr->name = *rel;
    if (info->IsDir()) {
      QO_TRY_WRAP(tw.WriteHeader(*hdr), gofmt::Sprintf("cannot write tar header for %q", path));
      return Ok();
    }
    // One such entry fails the whole pack instead of being skipped; WalkArchive would refuse it on
    // reading anyway.
    if (!info->IsRegular()) return Fail(gofmt::Sprintf("cannot archive %q: not a regular file", path));
    auto f = tree.Open(path);
    if (!f) return Fail(Wrap(f.error(), gofmt::Sprintf("cannot open file %q", path)));
    QO_TRY_WRAP(tw.WriteHeader(*hdr), gofmt::Sprintf("cannot write tar header for %q", path));
    tar::FileSource src(**f);
    QO_TRY_WRAP(tw.WriteFrom(src), gofmt::Sprintf("cannot copy file data for %q", path));
    return Ok();
  });
  if (!walked) return Fail(Wrap(walked.error(), gofmt::Sprintf("walking directory %q", root)));
  // Closing the tar writer still sends its end marker through gzip, and closing gzip then writes
  // the final data and checksum. Both can fail, so both are checked before the file is committed.
  QO_TRY_WRAP(tw.Close(), "cannot close tar stream");
  QO_TRY_WRAP(gz.Close(), "cannot close gzip stream");
  return Ok();
}

}  // namespace

Status Pack(const ctx::Ctx& ctx, fs::Fs& tree, std::string_view root, std::string_view output) {
  auto file = oci::v1::AtomicFile::Create(std::string(output), 0600);
  if (!file) return Fail(Wrap(file.error(), gofmt::Sprintf("cannot create output file %q", output)));
  // A failure returns before Commit, which leaves an earlier file at `output` as it was.
  QO_TRY(PackInto(ctx, tree, root, **file));
  QO_TRY_WRAP((*file)->Commit(), gofmt::Sprintf("cannot write output file %q", output));
  return Ok();
}

namespace {

// A cleaned, relative entry name, or an error saying why it is refused.
Result<std::string> EntryName(std::string_view raw) {
  if (raw.empty()) return Fail("entry with an empty name");
  if (raw.front() == '/') return Fail(gofmt::Sprintf("absolute entry name %q", raw));
  // Cleaning comes before the check, so only a climb that survives it counts: "a/../../evil.yaml"
  // becomes "../evil.yaml" and is refused.
  std::string cleaned = fs::Clean(raw);
  for (const auto& part : fs::PathElements(cleaned)) {
    if (part == "..") return Fail(gofmt::Sprintf("entry name %q leads outside the archive", raw));
  }
  // A name that cleans to "." would mean the root itself. The prefix test also refuses a first
  // component that merely begins with two dots, such as "..data".
  if (cleaned == "." || cleaned.starts_with("..")) return Fail(gofmt::Sprintf("entry name %q leads outside the archive", raw));
  return cleaned;
}

}  // namespace

namespace {

// One reading of the archive at `path` from start to end, with every check
// and limit applied as the entries arrive. `dir` is called for a directory
// entry, `file` for a regular file with the entry's cleaned name, its header
// and the reader positioned at its body; without `file` the bodies are only
// decompressed and skipped, so nothing of the content is kept.
Status WalkArchive(const ctx::Ctx& ctx, std::string_view path, const UnpackLimits& limits,
                   const std::function<Status(const std::string&)>& dir,
                   const std::function<Status(const std::string&, const tar::Header&, tar::Reader&)>& file) {
  auto os = fs::NewOsFs();
  auto opened = os->Open(path);
  if (!opened) return Fail(Wrap(opened.error(), gofmt::Sprintf("cannot open archive %q", path)));
  tar::FileSource raw(**opened);
  tar::GzipReader gz(raw);
  tar::Reader tr(gz);
  int64_t entries = 0;
  int64_t total = 0;
  auto refuse = [&](const std::string& why) { return Fail(gofmt::Sprintf("cannot read archive %q: %s", path, why)); };
  while (true) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto next = tr.Next();
    if (!next) return Fail(Wrap(next.error(), gofmt::Sprintf("cannot read archive %q", path)));
    // A failed result is a read error, whereas a good result holding no header is the regular end
    // of the archive.
    if (!next->has_value()) return Ok();
    const tar::Header& hdr = **next;
    // Counts before comparing, so exactly max_entries entries pass: with a limit of 2 the third is
    // refused. Folders count too.
    if (++entries > limits.max_entries) return refuse(fmt::format("more than {} entries", limits.max_entries));
    auto name = EntryName(hdr.name);
    if (!name) return refuse(name.error().Message());
    if (hdr.typeflag == tar::kTypeDir) {
      QO_TRY(dir(*name));
      continue;
    }
    // A zero byte is the older tar mark for a regular file and is accepted alongside the usual
    // one.
    if (hdr.typeflag != tar::kTypeReg && hdr.typeflag != '\0')
      return refuse(gofmt::Sprintf("entry %q is not a regular file or directory", hdr.name));
    if (hdr.size > limits.max_file_bytes)
      return refuse(gofmt::Sprintf("entry %q is larger than %s", hdr.name, fs::FormatSize(limits.max_file_bytes)));
    // Adds the declared size before the body is read. Two files of 600 bytes under a limit of 1024
    // fail at the second, with 1200.
    total += hdr.size;
    if (total > limits.max_total_bytes)
      return refuse(fmt::format("content larger than {}", fs::FormatSize(limits.max_total_bytes)));
    if (file) QO_TRY(file(*name, hdr, tr));
  }
}

}  // namespace

Result<fs::FsPtr> Unpack(const ctx::Ctx& ctx, std::string_view path, const UnpackLimits& limits) {
  // The first reading keeps nothing: an archive beyond the limits (a gzip
  // bomb among them) is refused before any of its content is held.
  QO_TRY(WalkArchive(ctx, path, limits, [](const std::string&) { return Ok(); }, nullptr));

  fs::FsPtr tree = fs::NewMemMapFs();
  auto refuse = [&](const std::string& why) { return Fail(gofmt::Sprintf("cannot read archive %q: %s", path, why)); };
  // Opens the path afresh and applies every limit again, so a file that changed since the first
  // reading is still held to them.
  QO_TRY(WalkArchive(
      ctx, path, limits,
      [&](const std::string& name) -> Status {
        QO_TRY_WRAP(tree->MkdirAll(name, 0700), gofmt::Sprintf("cannot create directory %q", name));
        return Ok();
      },
      [&](const std::string& name, const tar::Header& hdr, tar::Reader& tr) -> Status {
        std::string data;
        // The declared size was compared with max_file_bytes before this callback runs, which
        // bounds the reservation.
        data.reserve(static_cast<size_t>(hdr.size));
        char buf[64 * 1024];
        while (true) {
          auto n = tr.Read(buf);
          if (!n) return Fail(Wrap(n.error(), gofmt::Sprintf("cannot read archive %q", path)));
          if (*n == 0) break;
          data.append(buf, *n);
          // Tested after each append, so the excess held is at most one 64 KiB buffer.
          if (static_cast<int64_t>(data.size()) > hdr.size)
            return refuse(gofmt::Sprintf("entry %q holds more than its declared size", hdr.name));
        }
        // An archive may hold a file without entries for its folders, so the parents are created
        // here as well.
        QO_TRY_WRAP(tree->MkdirAll(fs::Dir(name), 0700), gofmt::Sprintf("cannot create file %q", name));
        QO_TRY_WRAP(fs::WriteFile(*tree, name, data, 0600), gofmt::Sprintf("cannot write file %q", name));
        return Ok();
      }));
  return tree;
}

}  // namespace qo::migration
