/*
 * Stores the images of a build in one archive and reads them back. Write passes its entries to the
 * tarball writer through an atomic file, and Load walks the archive's manifest to rebuild the map
 * from tag to image.
 */
#include "internal/project/output/output.h"

#include <fstream>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"
#include "lib/oci/name/name.h"
#include "lib/oci/tarball/tarball.h"
#include "lib/oci/v1/io.h"

namespace qo::project::output {

namespace {

// The process's file-creation mask, read without changing it (umask(2)
// would change it for every thread for a moment). 022 when unknown.
int CreationMask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      try {
        // The line looks like "Umask: 0022". stoi skips the blank and reads octal, so Write
        // creates the file with 0666 & ~022 = 0644.
        return std::stoi(line.substr(6), nullptr, 8);
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

}  // namespace

std::string FileName(std::string_view project_name) { return fmt::format("{}.qopkg", project_name); }

Status Write(const ctx::Ctx& ctx, const std::string& path, const builder::ImageTagMap& images) {
  auto file = oci::v1::AtomicFile::Create(path, 0666 & ~CreationMask());
  if (!file) return Fail(Wrapf(file.error(), "failed to create output file {}", gofmt::Quote(path)));
  std::vector<oci::tarball::Entry> entries;
  entries.reserve(images.size());
  for (const auto& [tag, img] : images) entries.push_back({img, {tag}});
  if (auto st = oci::tarball::Write(ctx, entries, **file); !st) {
    return Fail(Wrap(st.error(), "failed to write package to file"));
  }
  // Until this commit the target path keeps its previous content, so the error returns above leave
  // it as it was.
  if (auto st = (*file)->Commit(); !st) return Fail(Wrap(st.error(), "failed to write package to file"));
  return Ok();
}

Result<builder::ImageTagMap> Load(const std::string& path) {
  auto tb = oci::tarball::Tarball::Open(path);
  if (!tb) return Fail(Wrap(tb.error(), "failed to read package file manifest"));
  builder::ImageTagMap out;
  const auto& manifest = (*tb)->Manifest();
  for (size_t i = 0; i < manifest.size(); ++i) {
    if (manifest[i].repo_tags.empty()) continue;
    const std::string& text = manifest[i].repo_tags.front();
    auto tag = name::Tag::New(text);
    if (!tag) return Fail(Wrapf(tag.error(), "failed to parse image tag {}", gofmt::Quote(text)));
    // `i` counts manifest entries including the untagged ones skipped above, so it stays the right
    // index into the archive.
    auto img = (*tb)->ImageAt(i);
    if (!img) return Fail(Wrapf(img.error(), "failed to load image {} from package", gofmt::Quote(tag->Name())));
    out[tag->Name()] = *img;
  }
  return out;
}

}  // namespace qo::project::output
