// The three interfaces every producer implements and every consumer takes:
// Layer, Image and ImageIndex. See lib/oci/v1/v1.h for an overview.
//
// Contracts shared by all three:
//   - every method may be called from several threads at once;
//   - methods that may read, compute or fetch take a ctx::Ctx and stop with
//     its error once it ends; streams returned by Compressed/Uncompressed
//     keep the ctx they were opened with and check it between reads;
//   - values (digests, sizes, manifests) are stable: calling twice gives the
//     same answer, so producers may compute them once and keep them;
//   - bytes handed out by a producer that read them from outside (a file, a
//     registry) have been, or are while streaming, checked against their
//     digest: a mismatch is an error of kind kDigestMismatch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/v1/config.h"
#include "lib/oci/v1/hash.h"
#include "lib/oci/v1/manifest.h"
#include "lib/oci/v1/media_types.h"

namespace qo::oci::v1 {

// Something asked for by digest that is not there.
inline constexpr ErrorKind kNotFound{"oci.notFound"};

class Layer;
class Image;
class ImageIndex;
using LayerPtr = std::shared_ptr<const Layer>;
using ImagePtr = std::shared_ptr<const Image>;
using IndexPtr = std::shared_ptr<const ImageIndex>;

// A layer: a tar of file-system changes, usually stored compressed.
class Layer {
 public:
  virtual ~Layer() = default;
  // The digest of the stored (compressed) blob.
  virtual Result<Hash> Digest(const ctx::Ctx& ctx) const = 0;
  // The digest of the uncompressed tar.
  virtual Result<Hash> DiffID(const ctx::Ctx& ctx) const = 0;
  // The size of the stored blob in bytes.
  virtual Result<int64_t> Size(const ctx::Ctx& ctx) const = 0;
  virtual Result<std::string> MediaType(const ctx::Ctx& ctx) const = 0;
  // The stored blob, from its start.
  virtual Result<SourcePtr> Compressed(const ctx::Ctx& ctx) const = 0;
  // The tar, from its start.
  virtual Result<SourcePtr> Uncompressed(const ctx::Ctx& ctx) const = 0;
  // How a manifest refers to this layer. By default media type, size and
  // digest; layers that came with a descriptor (urls, annotations) or were
  // given annotations return those too.
  virtual Result<v1::Descriptor> Descriptor(const ctx::Ctx& ctx) const;
};

// An image: a manifest, its config and its layers.
class Image {
 public:
  virtual ~Image() = default;
  // The manifest's media type.
  virtual Result<std::string> MediaType(const ctx::Ctx& ctx) const = 0;
  // The manifest's bytes exactly as stored or sent (the digest is of these).
  virtual Result<std::string> RawManifest(const ctx::Ctx& ctx) const = 0;
  // The config blob's bytes.
  virtual Result<std::string> RawConfigFile(const ctx::Ctx& ctx) const = 0;
  // The layers, bottom first, as the manifest lists them.
  virtual Result<std::vector<LayerPtr>> Layers(const ctx::Ctx& ctx) const = 0;

  // The sha256 of RawManifest.
  virtual Result<Hash> Digest(const ctx::Ctx& ctx) const;
  // The length of RawManifest.
  virtual Result<int64_t> Size(const ctx::Ctx& ctx) const;
  virtual Result<v1::Manifest> Manifest(const ctx::Ctx& ctx) const;
  virtual Result<v1::ConfigFile> ConfigFile(const ctx::Ctx& ctx) const;
  // The config blob's digest (from the manifest).
  virtual Result<Hash> ConfigName(const ctx::Ctx& ctx) const;
  // The layer whose blob has digest `h` (the config blob included, as a
  // layer-shaped blob); an error of kind kNotFound when there is none.
  virtual Result<LayerPtr> LayerByDigest(const ctx::Ctx& ctx, const Hash& h) const;
  // The layer whose tar has digest `h`, found through the config's diff IDs.
  virtual Result<LayerPtr> LayerByDiffID(const ctx::Ctx& ctx, const Hash& h) const;
};

// An index (or Docker manifest list) of images and further indexes.
class ImageIndex {
 public:
  virtual ~ImageIndex() = default;
  virtual Result<std::string> MediaType(const ctx::Ctx& ctx) const = 0;
  virtual Result<std::string> RawManifest(const ctx::Ctx& ctx) const = 0;
  // The image whose manifest has digest `h`; kNotFound when the index does
  // not list it.
  virtual Result<ImagePtr> Image(const ctx::Ctx& ctx, const Hash& h) const = 0;
  // The child index with digest `h`.
  virtual Result<IndexPtr> Index(const ctx::Ctx& ctx, const Hash& h) const = 0;

  virtual Result<Hash> Digest(const ctx::Ctx& ctx) const;
  virtual Result<int64_t> Size(const ctx::Ctx& ctx) const;
  virtual Result<v1::IndexManifest> IndexManifest(const ctx::Ctx& ctx) const;
};

// The config blob as a Layer (digest, size and bytes; its "diff ID" is its
// digest), for code that moves blobs without caring what they are.
Result<LayerPtr> ConfigLayer(const ctx::Ctx& ctx, const Image& img);

// How an index refers to `img`: media type, size and digest of its manifest.
Result<v1::Descriptor> DescriptorOf(const ctx::Ctx& ctx, const Image& img);
Result<v1::Descriptor> DescriptorOf(const ctx::Ctx& ctx, const ImageIndex& idx);

// A layer over bytes kept in memory that are already the stored blob
// (configs, small artifacts): Uncompressed returns the same bytes.
LayerPtr BlobLayer(std::string data, std::string media_type);

}  // namespace qo::oci::v1
