/*
 * Derives digests, sizes, parsed manifests and parsed configs from the raw bytes a producer
 * returns, so an implementation can supply little more than those bytes, the media type and the
 * layers. These defaults keep nothing: each call asks for the raw text again and hashes or parses
 * it anew. The lookups by digest are built on top of them. In-memory blobs give configs and small
 * artifacts the shape of a layer.
 */
#include "lib/oci/v1/image.h"

namespace qo::oci::v1 {

Result<v1::Descriptor> Layer::Descriptor(const ctx::Ctx& ctx) const {
  v1::Descriptor d;
  d.media_type = QO_TRY(MediaType(ctx));
  d.size = QO_TRY(Size(ctx));
  d.digest = QO_TRY(Digest(ctx));
  return d;
}

// Hashes the bytes as they were received. Encoding the parsed manifest again could change spacing
// or member order, and with them the digest.
Result<Hash> Image::Digest(const ctx::Ctx& ctx) const { return SHA256(QO_TRY(RawManifest(ctx))); }

Result<int64_t> Image::Size(const ctx::Ctx& ctx) const {
  return static_cast<int64_t>(QO_TRY(RawManifest(ctx)).size());
}

Result<v1::Manifest> Image::Manifest(const ctx::Ctx& ctx) const { return ParseManifest(QO_TRY(RawManifest(ctx))); }

Result<v1::ConfigFile> Image::ConfigFile(const ctx::Ctx& ctx) const {
  return v1::ConfigFile::Parse(QO_TRY(RawConfigFile(ctx)));
}

Result<Hash> Image::ConfigName(const ctx::Ctx& ctx) const { return QO_TRY(Manifest(ctx)).config.digest; }

// The config is compared before the layers. When two layers share a digest the first is returned,
// and an error from a layer's Digest ends the search.
Result<LayerPtr> Image::LayerByDigest(const ctx::Ctx& ctx, const Hash& h) const {
  if (QO_TRY(ConfigName(ctx)) == h) return ConfigLayer(ctx, *this);
  for (const auto& l : QO_TRY(Layers(ctx))) {
    if (QO_TRY(l->Digest(ctx)) == h) return l;
  }
  return Fail(Errorf("unknown blob {}", h).WithKind(kNotFound));
}

// Pairs the two lists by position, without asking a layer for its own DiffID. The loop stops at
// the shorter list: with three diff IDs and two layers, the third ID is reported as not found.
Result<LayerPtr> Image::LayerByDiffID(const ctx::Ctx& ctx, const Hash& h) const {
  auto diff_ids = QO_TRY(ConfigFile(ctx)).DiffIDs();
  auto layers = QO_TRY(Layers(ctx));
  for (size_t i = 0; i < diff_ids.size() && i < layers.size(); ++i) {
    if (diff_ids[i] == h) return layers[i];
  }
  return Fail(Errorf("unknown diff_id {}", h).WithKind(kNotFound));
}

Result<Hash> ImageIndex::Digest(const ctx::Ctx& ctx) const { return SHA256(QO_TRY(RawManifest(ctx))); }

Result<int64_t> ImageIndex::Size(const ctx::Ctx& ctx) const {
  return static_cast<int64_t>(QO_TRY(RawManifest(ctx)).size());
}

Result<v1::IndexManifest> ImageIndex::IndexManifest(const ctx::Ctx& ctx) const {
  return ParseIndexManifest(QO_TRY(RawManifest(ctx)));
}

namespace {

class MemoryBlob : public Layer {
 public:
  // The hash is taken from the member data_, as the parameter has been moved from by then. This
  // relies on data_ being declared before digest_.
  MemoryBlob(std::string data, std::string media_type)
      : data_(std::move(data)), media_type_(std::move(media_type)), digest_(SHA256(data_)) {}
  Result<Hash> Digest(const ctx::Ctx&) const override { return digest_; }
  Result<Hash> DiffID(const ctx::Ctx&) const override { return digest_; }
  Result<int64_t> Size(const ctx::Ctx&) const override { return static_cast<int64_t>(data_.size()); }
  Result<std::string> MediaType(const ctx::Ctx&) const override { return media_type_; }
  Result<SourcePtr> Compressed(const ctx::Ctx&) const override {
    // Each stream gets its own copy of the bytes, so it can outlive this object and be read
    // independently of other streams.
    return SourcePtr(std::make_unique<OwnedStringSource>(data_));
  }
  Result<SourcePtr> Uncompressed(const ctx::Ctx& ctx) const override { return Compressed(ctx); }

 private:
  std::string data_;
  std::string media_type_;
  Hash digest_;
};

}  // namespace

LayerPtr BlobLayer(std::string data, std::string media_type) {
  return std::make_shared<MemoryBlob>(std::move(data), std::move(media_type));
}

Result<LayerPtr> ConfigLayer(const ctx::Ctx& ctx, const Image& img) {
  auto m = QO_TRY(img.Manifest(ctx));
  std::string raw = QO_TRY(img.RawConfigFile(ctx));
  Hash got = SHA256(raw);
  // BlobLayer computes a digest for whatever bytes it is given, so a mismatch has to be caught
  // here, before the layer would carry a digest the manifest does not name.
  if (got != m.config.digest) return Fail(DigestMismatch("config", m.config.digest, got));
  std::string mt = m.config.media_type.empty() ? std::string(kOCIConfigJSON) : m.config.media_type;
  return BlobLayer(std::move(raw), std::move(mt));
}

namespace {
// A template because Image and ImageIndex have these three methods but no common base class.
template <typename T>
Result<v1::Descriptor> Describe(const ctx::Ctx& ctx, const T& manifest_owner) {
  v1::Descriptor d;
  d.media_type = QO_TRY(manifest_owner.MediaType(ctx));
  d.size = QO_TRY(manifest_owner.Size(ctx));
  d.digest = QO_TRY(manifest_owner.Digest(ctx));
  return d;
}
}  // namespace

Result<v1::Descriptor> DescriptorOf(const ctx::Ctx& ctx, const Image& img) { return Describe(ctx, img); }
Result<v1::Descriptor> DescriptorOf(const ctx::Ctx& ctx, const ImageIndex& idx) { return Describe(ctx, idx); }

}  // namespace qo::oci::v1
