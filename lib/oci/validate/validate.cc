/*
 * Cross-checks the values that layers, images and indexes report against the bytes they deliver.
 * Layer hashes the streams of one layer, Image compares manifest, config and layers and then calls
 * Layer for each layer, and Index descends into its children through Image or itself. Mismatches
 * are gathered in a list and returned together as one error, so a single run shows them all. A
 * call that fails outright mostly ends the check at once through QO_TRY, without the mismatches
 * gathered before it.
 */
#include "lib/oci/validate/validate.h"

#include "lib/tar/gzip.h"

namespace qo::oci::validate {

namespace {

// What a stream turned out to be after reading it to its end: the hash of its bytes and how many
// there were.
struct Sums {
  v1::Hash digest;
  int64_t size = 0;
};

// Pulls the stream through a HashingSource in 64 KiB pieces and throws the data away, so memory
// use does not grow with the blob. The source is used up afterwards.
Result<Sums> HashStream(v1::Source& src) {
  v1::HashingSource h(src);
  char buf[64 * 1024];
  for (;;) {
    size_t n = QO_TRY(h.Read(std::span<char>(buf, sizeof buf)));
    // A read of zero bytes marks the end of the stream. Count and Sum are complete only after
    // that.
    if (n == 0) break;
  }
  Sums s;
  s.size = h.Count();
  s.digest = h.Sum();
  return s;
}

// Records a failure and carries on. The message is an ordinary argument, so it is formatted even
// when the check passes.
void Check(std::vector<Error>& errs, bool ok, std::string msg) {
  if (!ok) errs.push_back(New(std::move(msg)));
}

// An empty list means success. Otherwise the errors become one, with a prefix such as "invalid
// layer sha256:...".
Status Joined(std::vector<Error> errs, std::string_view what) {
  if (errs.empty()) return Ok();
  return Fail(Wrapf(*Join(std::move(errs)), "invalid {}", what));
}

}  // namespace

Status Layer(const ctx::Ctx& ctx, const v1::Layer& layer) {
  v1::Hash digest = QO_TRY(layer.Digest(ctx));
  v1::Hash diff_id = QO_TRY(layer.DiffID(ctx));
  int64_t size = QO_TRY(layer.Size(ctx));
  std::string mt = QO_TRY(layer.MediaType(ctx));
  std::vector<Error> errs;
  {
    // The block releases this stream before the uncompressed one is opened.
    v1::SourcePtr c = QO_TRY(layer.Compressed(ctx));
    Sums s = QO_TRY(HashStream(*c));
    Check(errs, s.digest == digest, fmt::format("compressed stream hashes to {}, Digest() is {}", s.digest, digest));
    Check(errs, s.size == size, fmt::format("compressed stream is {} bytes, Size() is {}", s.size, size));
  }
  {
    v1::SourcePtr u = QO_TRY(layer.Uncompressed(ctx));
    Sums s = QO_TRY(HashStream(*u));
    Check(errs, s.digest == diff_id, fmt::format("uncompressed stream hashes to {}, DiffID() is {}", s.digest, diff_id));
  }
  // The first compressed stream has been consumed, so the blob is opened again and unpacked here,
  // independently of what Uncompressed() returned. A zstd layer takes neither branch and relies on
  // the stream checks above.
  if (v1::IsGzipLayer(mt)) {
    v1::SourcePtr c = QO_TRY(layer.Compressed(ctx));
    tar::GzipReader gz(*c);
    Sums s = QO_TRY(HashStream(gz));
    Check(errs, s.digest == diff_id, fmt::format("compressed stream decompresses to {}, DiffID() is {}", s.digest, diff_id));
  } else if (v1::IsUncompressedLayer(mt)) {
    // With no compression the blob is the tar itself, so both hashes cover the same bytes.
    Check(errs, digest == diff_id, fmt::format("uncompressed layer type {} with digest {} and diff ID {}", mt, digest, diff_id));
  }
  return Joined(std::move(errs), fmt::format("layer {}", digest));
}

Status Image(const ctx::Ctx& ctx, const v1::Image& img) {
  std::vector<Error> errs;
  std::string raw = QO_TRY(img.RawManifest(ctx));
  v1::Hash digest = QO_TRY(img.Digest(ctx));
  // The raw bytes are hashed, not a manifest written out again, since any difference in formatting
  // would change the digest.
  Check(errs, v1::SHA256(raw) == digest, fmt::format("manifest hashes to {}, Digest() is {}", v1::SHA256(raw), digest));
  Check(errs, static_cast<int64_t>(raw.size()) == QO_TRY(img.Size(ctx)), "manifest length differs from Size()");
  v1::Manifest m = QO_TRY(v1::ParseManifest(raw));
  std::string mt = QO_TRY(img.MediaType(ctx));
  // The mediaType key may be missing from a manifest; only one that is present has to agree.
  Check(errs, m.media_type.empty() || m.media_type == mt,
        fmt::format("manifest says media type {}, MediaType() is {}", m.media_type, mt));
  std::string config = QO_TRY(img.RawConfigFile(ctx));
  Check(errs, v1::SHA256(config) == m.config.digest,
        fmt::format("config hashes to {}, the manifest says {}", v1::SHA256(config), m.config.digest));
  Check(errs, static_cast<int64_t>(config.size()) == m.config.size,
        fmt::format("config is {} bytes, the manifest says {}", config.size(), m.config.size));
  Check(errs, QO_TRY(img.ConfigName(ctx)) == m.config.digest, "ConfigName() differs from the manifest");
  v1::ConfigFile cfg = QO_TRY(v1::ConfigFile::Parse(config));
  auto diff_ids = cfg.DiffIDs();
  auto layers = QO_TRY(img.Layers(ctx));
  Check(errs, layers.size() == m.layers.size(),
        fmt::format("{} layers, the manifest lists {}", layers.size(), m.layers.size()));
  Check(errs, layers.size() == diff_ids.size(),
        fmt::format("{} layers, the config lists {} diff IDs", layers.size(), diff_ids.size()));
  // Differing counts were recorded above and do not stop the loop, so both lists are
  // bounds-checked. With three layers and two diff IDs, layer 2 skips only the diff ID comparison.
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& l = layers[i];
    v1::Hash ld = QO_TRY(l->Digest(ctx));
    if (i < m.layers.size()) {
      const auto& d = m.layers[i];
      Check(errs, d.digest == ld, fmt::format("layer {}: digest {}, the manifest says {}", i, ld, d.digest));
      Check(errs, d.size == QO_TRY(l->Size(ctx)), fmt::format("layer {}: size differs from the manifest", i));
      Check(errs, d.media_type == QO_TRY(l->Descriptor(ctx)).media_type,
            fmt::format("layer {}: media type differs from the manifest", i));
    }
    if (i < diff_ids.size()) {
      v1::Hash di = QO_TRY(l->DiffID(ctx));
      Check(errs, diff_ids[i] == di, fmt::format("layer {}: diff ID {}, the config says {}", i, di, diff_ids[i]));
    }
    // Only the success of the lookup is checked, not which layer it returns.
    auto by_digest = img.LayerByDigest(ctx, ld);
    Check(errs, by_digest.has_value(), fmt::format("layer {}: LayerByDigest fails", i));
    if (auto st = Layer(ctx, *l); !st) errs.push_back(Wrapf(st.error(), "layer {}", i));
  }
  return Joined(std::move(errs), fmt::format("image {}", digest));
}

namespace {
// Two overloads of one name let the generic lambda in Index pick the right check from the static
// type of the child.
Status Validate(const ctx::Ctx& ctx, const v1::Image& img) { return Image(ctx, img); }
Status Validate(const ctx::Ctx& ctx, const v1::ImageIndex& idx) { return Index(ctx, idx); }
}  // namespace

Status Index(const ctx::Ctx& ctx, const v1::ImageIndex& idx) {
  std::vector<Error> errs;
  std::string raw = QO_TRY(idx.RawManifest(ctx));
  v1::Hash digest = QO_TRY(idx.Digest(ctx));
  Check(errs, v1::SHA256(raw) == digest, fmt::format("index hashes to {}, Digest() is {}", v1::SHA256(raw), digest));
  v1::IndexManifest m = QO_TRY(v1::ParseIndexManifest(raw));
  // Checks one child (an image or an index) against its descriptor.
  auto check_child = [&](const v1::Descriptor& d, const auto& child) -> Status {
    // A child that cannot be fetched is noted and Ok returned, so that its siblings are still
    // checked.
    if (!child) {
      errs.push_back(Wrapf(child.error(), "child {}", d.digest));
      return Ok();
    }
    // Builds a fresh descriptor from the child itself, to compare with the one the index holds.
    auto cd = QO_TRY(v1::DescriptorOf(ctx, **child));
    Check(errs, cd.digest == d.digest && cd.size == d.size && cd.media_type == d.media_type,
          fmt::format("child {}: differs from its descriptor", d.digest));
    if (auto st = Validate(ctx, **child); !st) errs.push_back(st.error());
    return Ok();
  };
  for (const auto& d : m.manifests) {
    // The media type in the descriptor decides which accessor is asked for the child.
    if (v1::IsIndex(d.media_type)) {
      QO_TRY(check_child(d, idx.Index(ctx, d.digest)));
    } else if (v1::IsImage(d.media_type)) {
      QO_TRY(check_child(d, idx.Image(ctx, d.digest)));
    }
  }
  return Joined(std::move(errs), fmt::format("index {}", digest));
}

}  // namespace qo::oci::validate
