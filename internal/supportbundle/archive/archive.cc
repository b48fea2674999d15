/*
 * Unpacks a bundle into a private folder, lets steps edit it there and packs it back over the
 * archive. Apply ties the parts together: MakeTempDir, Extract, FindBundleRoot, the steps, then
 * Repackage, with a TempDir removing the folder on each way out. Reading and writing are streamed
 * through a file, a gzip layer and a tar layer, so the file must outlive the layers built on it.
 * The archive itself is replaced by a rename at the very end, so an earlier failure leaves it
 * alone.
 */
#include "internal/supportbundle/archive/archive.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/fs/temp.h"
#include "lib/gofmt/quote.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::supportbundle {

namespace stdfs = std::filesystem;

namespace {

// Lets the gzip writer write to an open file. It borrows the file, which must stay open until the
// gzip writer is closed.
class FileSink : public tar::Sink {
 public:
  explicit FileSink(fs::File& f) : f_(f) {}
  Status Write(std::string_view data) override { return f_.Write(data); }

 private:
  fs::File& f_;
};

// The entry name made relative and checked: no absolute names, no ".."
// elements, nothing empty.
Result<std::string> EntryPath(std::string_view name) {
  if (fs::IsAbs(name)) return Fail(fmt::format("entry {} leads outside the bundle", gofmt::Quote(name)));
  std::vector<std::string> parts = fs::PathElements(name);
  std::string out;
  for (const auto& p : parts) {
    if (p == ".") continue;
    if (p == "..") return Fail(fmt::format("entry {} leads outside the bundle", gofmt::Quote(name)));
    if (!out.empty()) out += "/";
    out += p;
  }
  // An empty result means the bundle folder itself, as for "./"; the caller skips such an entry.
  if (out.empty()) return std::string();
  return out;
}

Status ExtractEntries(tar::Reader& reader, const std::string& dest, const ExtractOptions& options) {
  auto osfs = fs::NewOsFs();
  // Names this archive has created so far, relative to `dest`. They decide which paths run through
  // a link, which duplicates must be removed first and which files a hard link may name.
  std::set<std::string> links, files;
  int64_t total = 0;
  // Adds to the running total before the data is written, so an oversized file is refused by its
  // header. A total equal to the limit still passes.
  auto account = [&](int64_t n) -> Status {
    total += n;
    if (total > options.max_size)
      return Fail(fmt::format("the archive unpacks to more than {}", fs::FormatSize(options.max_size)));
    return Ok();
  };
  std::vector<char> buf(1 << 16);
  while (true) {
    auto next = QO_TRY(reader.Next());
    if (!next) return Ok();
    const tar::Header& h = *next;
    std::string rel = QO_TRY(EntryPath(h.name));
    if (rel.empty()) continue;
    // Nothing is written through a link made from the archive.
    for (std::string p = rel; !p.empty() && p != "."; p = fs::Dir(p)) {
      // Walks up from the entry to its parents: for "b/l/x" it tests "b/l", then "b". The entry's
      // own name is exempt, because a later entry may replace a link.
      if (p != rel && links.contains(p))
        return Fail(fmt::format("entry {} leads outside the bundle", gofmt::Quote(h.name)));
      if (fs::Dir(p) == p) break;
    }
    std::string path = fs::Join(dest, rel);
    std::string parent = fs::Dir(path);
    // Archives need not list a folder before the files in it.
    QO_TRY(osfs->MkdirAll(parent, 0700));
    switch (h.typeflag) {
      case tar::kTypeDir:
        QO_TRY(osfs->MkdirAll(path, 0700));
        break;
      case tar::kTypeReg:
      case '\0': {
        QO_TRY(account(h.size));
        // A later entry of the same name wins. The old one has to go first, since O_EXCL below
        // fails on an existing path.
        if (files.contains(rel) || links.contains(rel)) QO_TRY(osfs->Remove(path));
        // The mode is fixed at 0600; the one in the header is not applied.
        auto f = QO_TRY(osfs->OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        while (true) {
          size_t n = QO_TRY(reader.Read(std::span<char>(buf.data(), buf.size())));
          if (n == 0) break;
          QO_TRY(f->Write(std::string_view(buf.data(), n)));
        }
        QO_TRY(f->Close());
        files.insert(rel);
        links.erase(rel);
        break;
      }
      case tar::kTypeSymlink: {
        if (fs::IsAbs(h.linkname) || h.linkname.empty())
          return Fail(fmt::format("link {} leads outside the bundle", gofmt::Quote(h.name)));
        // Any ".." is refused, even in a target such as "a/../b" that would stay inside.
        for (const auto& p : fs::PathElements(h.linkname))
          if (p == "..") return Fail(fmt::format("link {} leads outside the bundle", gofmt::Quote(h.name)));
        if (files.contains(rel) || links.contains(rel)) QO_TRY(osfs->Remove(path));
        QO_TRY(osfs->Symlink(h.linkname, path));
        links.insert(rel);
        files.erase(rel);
        break;
      }
      case tar::kTypeLink: {
        // A hard link names its target from the archive's top, not from the link's own folder, so
        // the target gets the same check as an entry name.
        auto target = EntryPath(h.linkname);
        if (!target || !files.contains(*target))
          return Fail(fmt::format("link {} leads outside the bundle", gofmt::Quote(h.name)));
        // The link becomes an independent copy, so its bytes count towards the limit again.
        // Reading comes before the removal below, which keeps a link to its own name from losing
        // the data.
        auto data = QO_TRY(fs::ReadFile(*osfs, fs::Join(dest, *target)));
        QO_TRY(account(static_cast<int64_t>(data.size())));
        if (files.contains(rel) || links.contains(rel)) QO_TRY(osfs->Remove(path));
        QO_TRY(fs::WriteFile(*osfs, path, data, 0600));
        files.insert(rel);
        break;
      }
      default:
        break;  // devices, FIFOs: nothing a bundle needs
    }
  }
}

}  // namespace

Result<std::string> MakeTempDir(std::string_view pattern) {
  // The last "*" splits the pattern: "support-bundle-process-*" gives the prefix
  // "support-bundle-process-" and an empty suffix. Without a "*" the whole pattern is the prefix.
  size_t star = pattern.rfind('*');
  std::string_view prefix = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  std::string_view suffix = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  return fs::MakeUserTempDir(prefix, suffix);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

Status Extract(std::string_view archive, std::string_view dest, const ExtractOptions& options) {
  auto osfs = fs::NewOsFs();
  std::string path = fs::Clean(archive);
  auto f = osfs->Open(path);
  if (!f) return Fail(Wrap(f.error(), fmt::format("failed to open archive {}", gofmt::Quote(path))));
  tar::FileSource src(**f);
  tar::GzipReader gz(src);
  tar::Reader reader(gz);
  // On failure, the entries unpacked before the bad one stay in `dest`; the caller removes them.
  auto st = ExtractEntries(reader, std::string(dest), options);
  if (!st) return Fail(Wrap(st.error(), "failed to extract archive"));
  return Ok();
}

Result<std::string> FindBundleRoot(std::string_view dir) {
  auto osfs = fs::NewOsFs();
  auto entries = osfs->ReadDir(dir);
  if (!entries) return Fail(Wrap(entries.error(), "failed to read temp directory"));
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    std::string p = fs::Join(dir, e.name);
    if (e.name.find(kBundleMark) != std::string::npos) return p;
    // A failed check counts as "no such folder", and the search goes on.
    auto has = fs::DirExists(*osfs, fs::Join(p, kClusterResources));
    if (has && *has) return p;
  }
  return std::string(dir);
}

Status Repackage(std::string_view bundle_dir, std::string_view archive) {
  auto osfs = fs::NewOsFs();
  std::string dir = fs::Clean(bundle_dir);
  std::string out = fs::Clean(archive);
  std::string top = fs::Base(dir);
  // Copies a killed run left beside the archive go first.
  fs::RemoveStale(*osfs, fs::Dir(out), "." + fs::Base(out) + ".tmp-");
  // The temporary file shares the archive's folder so that the final rename stays on one file
  // system.
  std::string tmp = fs::Join(fs::Dir(out), fs::TempFileName(fs::Base(out)));
  auto write = [&]() -> Status {
    auto f = QO_TRY(osfs->OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
    FileSink sink(*f);
    tar::GzipWriter gz(sink);
    tar::Writer tw(gz);
    QO_TRY(fs::Walk(*osfs, dir, [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
      if (err) return Fail(*err);
      // With `dir` "/t/sb", the path "/t/sb/a/f" gives "a/f" and the entry name "sb/a/f"; `dir`
      // itself gives "" and becomes "sb/".
      std::string rel = path.size() > dir.size() ? path.substr(dir.size() + 1) : "";
      std::string name = rel.empty() ? top : top + "/" + rel;
      std::string link;
      // Links are stored as links, with their target text, rather than as the file they point to.
      if (info->IsSymlink()) link = QO_TRY(osfs->Readlink(path));
      auto hdr = QO_TRY(tar::FileInfoHeader(*info, link));
      hdr.name = info->IsDir() ? name + "/" : name;
      QO_TRY(tw.WriteHeader(hdr));
      if (info->IsRegular()) {
        auto in = QO_TRY(osfs->Open(path));
        tar::FileSource src(*in);
        QO_TRY(tw.WriteFrom(src));
      }
      return Ok();
    }));
    // The order matters: the tar end goes through the gzip layer, whose own end goes to the file.
    // Sync then puts the data on disk before the rename makes it visible under the archive's name.
    QO_TRY(tw.Close());
    QO_TRY(gz.Close());
    QO_TRY(f->Sync());
    QO_TRY(f->Close());
    return osfs->Rename(tmp, out);
  };
  auto st = write();
  if (!st) {
    (void)osfs->Remove(tmp);
    return Fail(Wrap(st.error(), "failed to archive bundle"));
  }
  return Ok();
}

Status Apply(const ctx::Ctx& ctx, std::string_view archive, const std::vector<Func>& steps) {
  if (steps.empty()) return Ok();
  auto dir = MakeTempDir("support-bundle-process-*");
  if (!dir) return Fail(Wrap(dir.error(), "failed to create temp directory"));
  // Declared before the first use of the folder, so each return below removes it.
  TempDir cleanup(*dir);
  if (auto st = Extract(archive, *dir); !st) return Fail(Wrap(st.error(), "failed to extract bundle"));
  auto root = FindBundleRoot(*dir);
  if (!root) return Fail(Wrap(root.error(), "failed to find bundle root directory"));
  for (const auto& step : steps)
    if (auto st = step(ctx, *root); !st) return Fail(Wrap(st.error(), "processor failed"));
  if (auto st = Repackage(*root, archive); !st) return Fail(Wrap(st.error(), "failed to repackage bundle"));
  return Ok();
}

}  // namespace qo::supportbundle
