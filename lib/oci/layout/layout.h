// OCI image layouts: a folder with an "oci-layout" marker, an "index.json"
// listing images and indexes, and every blob under blobs/sha256/<hex>.
//
//   auto l = QO_TRY(layout::Layout::Create("out/"));
//   QO_TRY(l.AppendImage(ctx, img, {.annotations = {{layout::kRefName, "v1"}}}));
//   auto back = QO_TRY(l.ImageByRef(ctx, "v1"));
//
// Blobs are written under a temporary name, checked against their digest
// and renamed into place, so a blob file is either whole and right or
// absent; index.json is replaced atomically. Blobs read back are checked
// against their digests while they are read.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/v1/v1.h"

namespace qo::oci::layout {

// The annotation naming an index.json entry (a tag, say "v1").
inline constexpr std::string_view kRefName = "org.opencontainers.image.ref.name";

// A folder that is not a readable layout.
inline constexpr ErrorKind kBadLayout{"oci.badLayout"};

struct AppendOptions {
  // Annotations of the index.json entry. An entry that already carries the
  // same kRefName is replaced.
  std::map<std::string, std::string> annotations;
  // The platform of the entry; for images, by default the config's.
  std::optional<v1::Platform> platform;
  // Blobs written at once; 0: one per core.
  int parallelism = 0;
};

class Layout {
 public:
  // An existing layout; a folder without a valid "oci-layout" is an error
  // of kind kBadLayout.
  static Result<Layout> Open(const std::string& dir);
  // `dir` as a layout, made (folders, "oci-layout", an empty index.json)
  // when it is not one yet.
  static Result<Layout> Create(const std::string& dir);

  const std::string& path() const { return dir_; }
  // The index.json file as an index.
  Result<v1::IndexPtr> Index(const ctx::Ctx& ctx) const;
  // The image with manifest digest `h` (listed in index.json or not).
  Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const v1::Hash& h) const;
  // The image of the index.json entry annotated kRefName = `ref`; with an
  // empty `ref`, the only image index.json lists.
  Result<v1::ImagePtr> ImageByRef(const ctx::Ctx& ctx, const std::string& ref) const;

  // The blob `h`, checked while read; kNotFound when it is absent.
  Result<v1::SourcePtr> Blob(const v1::Hash& h) const;
  Result<std::string> ReadBlob(const v1::Hash& h) const;
  // Stores `src` as blob `h` unless it is there already. Bytes that do not
  // hash to `h` are refused and leave nothing behind.
  Status WriteBlob(const ctx::Ctx& ctx, const v1::Hash& h, v1::Source& src) const;
  // Stores every blob of the image (layers in parallel), manifest last.
  Status WriteImage(const ctx::Ctx& ctx, const v1::Image& img, int parallelism = 0) const;
  // Stores every blob of the index and of everything it lists.
  Status WriteIndex(const ctx::Ctx& ctx, const v1::ImageIndex& idx, int parallelism = 0) const;
  // Stores the image and lists it in index.json.
  Status AppendImage(const ctx::Ctx& ctx, const v1::ImagePtr& img, const AppendOptions& opts = {}) const;
  // Stores the index and lists it in index.json.
  Status AppendIndex(const ctx::Ctx& ctx, const v1::IndexPtr& idx, const AppendOptions& opts = {}) const;

 private:
  explicit Layout(std::string dir) : dir_(std::move(dir)) {}
  std::string BlobPath(const v1::Hash& h) const;
  Status AddToIndex(v1::Descriptor d, const AppendOptions& opts) const;
  std::string dir_;
};

// Writes `idx` and everything it refers to as the layout in `dir` (made when
// missing), with `idx`'s manifest as index.json.
Result<Layout> Write(const ctx::Ctx& ctx, const std::string& dir, const v1::ImageIndex& idx, int parallelism = 0);

}  // namespace qo::oci::layout
