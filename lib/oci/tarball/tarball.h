// Image archives in the form `docker save` writes and `docker load` reads:
// a tar with manifest.json listing, for each image, its config file, its
// repository tags and its layer files.
//
//   QO_TRY(tarball::WriteToFile(ctx, "images.tar", {{img, {"example.com/app:v1", "example.com/app:latest"}},
//                                                     {other, {}}}));  // untagged
//   auto tb = QO_TRY(tarball::Open("images.tar"));
//   v1::ImagePtr app = QO_TRY(tb->Image("example.com/app:v1"));
//
// Archives written here keep every blob under blobs/sha256/<hex> (the
// config, the layers as the images store them, the manifests) and also
// carry oci-layout and index.json, so they read as OCI image layouts too.
// The reader follows manifest.json wherever it points: `docker save`'s
// "<id>/layer.tar" folders (with their symlinks), "<hex>.json" configs,
// blobs/sha256 paths, plain or gzip layers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/v1/v1.h"

namespace qo::oci::tarball {

// An archive that cannot be read: damaged, truncated, or pointing outside itself.
inline constexpr ErrorKind kBadTarball{"oci.badTarball"};

// An image to write and the tags it goes by ("repo:tag"; a name without a
// tag gets ":latest"). No tags: the image is loaded untagged.
struct Entry {
  v1::ImagePtr image;
  std::vector<std::string> tags;
};

struct WriteOptions {
  // Layers compressed (digests computed) at once before writing; 0: one per core.
  int parallelism = 0;
};

// Writes the archive to `out` as one tar stream. Images that are the same
// (equal manifest digests) are written once with all their tags; blobs shared
// by several images are written once. A tag that is not a valid reference,
// or a layer whose bytes differ from what its digest promised, is an error
// (the stream is then incomplete: callers writing files should use
// WriteToFile).
Status Write(const ctx::Ctx& ctx, const std::vector<Entry>& images, v1::Sink& out, const WriteOptions& opts = {});

// Writes the archive to a temporary file beside `path` and renames it into
// place once complete; on any error nothing is left behind.
Status WriteToFile(const ctx::Ctx& ctx, const std::string& path, const std::vector<Entry>& images,
                   const WriteOptions& opts = {});

// One image as manifest.json describes it.
struct Description {
  std::string config;                 // path of the config file in the archive
  std::vector<std::string> repo_tags;
  std::vector<std::string> layers;    // paths of the layer files, bottom first

  static constexpr auto kFields =
      json::Fields(json::Field(&Description::config, "Config"), json::Field(&Description::repo_tags, "RepoTags"),
                   json::Field(&Description::layers, "Layers"));
};

// An archive opened for reading. Images read from it keep it open and read
// their blobs from the file when asked, checking them against their digests:
// config files named by digest must match it, layers must match the config's
// diff IDs.
class Tarball : public std::enable_shared_from_this<Tarball> {
 public:
  // Reads the archive's table of entries and its manifest.json. A gzip
  // compressed archive is first decompressed to a temporary file (removed
  // when the Tarball goes). Errors are of kind kBadTarball.
  static Result<std::shared_ptr<Tarball>> Open(const std::string& path);
  // Open for a temporary file the Tarball takes over: the file is removed
  // when the Tarball goes, or at once when it cannot be opened.
  static Result<std::shared_ptr<Tarball>> OpenTemporary(const std::string& path);
  ~Tarball();

  const std::vector<Description>& Manifest() const { return manifest_; }
  // The image tagged `tag` (compared as references: "alpine" finds
  // "docker.io/library/alpine:latest"); with an empty `tag`, the only image
  // of an archive that holds one.
  Result<v1::ImagePtr> Image(const std::string& tag) const;
  // The image at `index` in manifest.json.
  Result<v1::ImagePtr> ImageAt(size_t index) const;
  // All images, in manifest.json's order.
  Result<std::vector<v1::ImagePtr>> Images() const;

  // Where a file of the archive lies (symlinks inside the archive followed).
  struct Section {
    int64_t offset = 0;
    int64_t size = 0;
  };
  Result<Section> Find(const std::string& name) const;
  const std::string& path() const { return path_; }

 private:
  Tarball() = default;
  struct Entry {
    char type = '0';
    int64_t offset = 0;
    int64_t size = 0;
    std::string link;
  };
  std::string path_;
  bool temporary_ = false;
  std::map<std::string, Entry> entries_;
  std::vector<Description> manifest_;
};

// Opens `path` and returns the image tagged `tag` (see Tarball::Image).
Result<v1::ImagePtr> ImageFromPath(const std::string& path, const std::string& tag = "");

}  // namespace qo::oci::tarball
