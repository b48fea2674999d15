/*
 * Builds a complete image in memory and serves it through v1::Image. RandomImage makes the layers
 * in parallel, then derives the config from their diff IDs and the manifest from the digests of
 * the layers and config. That order matters because each step hashes the results of the one
 * before. MemoryImage returns the finished strings unchanged, and BlobBytes adds up the sizes a
 * manifest declares.
 */
#include "bench/registry/bench_image.h"

#include <cstring>
#include <random>

#include <fmt/format.h>

#include "lib/ctx/task_group.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::bench {

namespace v1 = oci::v1;

namespace {

// An image over blobs held in memory.
class MemoryImage : public v1::Image {
 public:
  MemoryImage(std::vector<v1::LayerPtr> layers, std::string config, std::string manifest)
      : layers_(std::move(layers)), config_(std::move(config)), manifest_(std::move(manifest)) {}
  Result<std::string> MediaType(const ctx::Ctx&) const override { return std::string(v1::kOCIManifestSchema1); }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return manifest_; }
  Result<std::string> RawConfigFile(const ctx::Ctx&) const override { return config_; }
  Result<std::vector<v1::LayerPtr>> Layers(const ctx::Ctx&) const override { return layers_; }

 private:
  std::vector<v1::LayerPtr> layers_;
  std::string config_;
  std::string manifest_;
};

}  // namespace

Result<v1::ImagePtr> RandomImage(int layers, size_t layer_bytes, uint32_t seed) {
  struct Made {
    std::string gz;
    v1::Hash diff_id;
  };
  // Sized up front so that each task fills only its own slot, without a lock, and layer order
  // doesn't depend on which task finishes first.
  std::vector<Made> made(static_cast<size_t>(layers));
  // Each layer: a tar of one file of random bytes, gzip at level 1 (random
  // bytes do not shrink, so the blobs are as large as the files). Made in
  // parallel.
  QO_TRY(ctx::ParallelFor(ctx::Background(), made.size(), 0, [&](const ctx::Ctx&, size_t i) -> Status {
    // Content depends only on seed and index: seed 1 and layer 2 give 1000005.
    std::mt19937_64 rng(seed * 1000003u + i);
    std::string data(layer_bytes, '\0');
    // Only whole 8-byte words are filled. A 20-byte layer gets 16 random bytes and keeps 4 zeros.
    for (size_t k = 0; k + 8 <= data.size(); k += 8) {
      uint64_t r = rng();
      std::memcpy(data.data() + k, &r, 8);
    }
    tar::StringSink tar_bytes;
    tar::Writer w(tar_bytes);
    QO_TRY(w.WriteHeader({.name = fmt::format("layer{}.bin", i), .size = static_cast<int64_t>(data.size()),
                          .mode = 0644}));
    QO_TRY(w.Write(data));
    QO_TRY(w.Close());
    // The diff ID covers the uncompressed tar, so it is taken after Close has finished the
    // archive.
    made[i].diff_id = v1::SHA256(tar_bytes.data());
    made[i].gz = QO_TRY(tar::Gzip(tar_bytes.data(), 1));
    return Ok();
  }));
  v1::ConfigFile cfg;
  cfg.SetPlatform({.architecture = "amd64", .os = "linux"});
  std::vector<v1::Hash> diff_ids;
  v1::Manifest m;
  m.media_type = std::string(v1::kOCIManifestSchema1);
  std::vector<v1::LayerPtr> ls;
  for (Made& l : made) {
    diff_ids.push_back(l.diff_id);
    // Size and digest describe the gzip bytes and must be read before l.gz is moved away below.
    m.layers.push_back({.media_type = std::string(v1::kOCILayer),
                        .size = static_cast<int64_t>(l.gz.size()),
                        .digest = v1::SHA256(l.gz)});
    ls.push_back(v1::BlobLayer(std::move(l.gz), std::string(v1::kOCILayer)));
  }
  cfg.SetDiffIDs(diff_ids);
  std::string config = cfg.Marshal();
  m.config = {.media_type = std::string(v1::kOCIConfigJSON),
              .size = static_cast<int64_t>(config.size()),
              .digest = v1::SHA256(config)};
  return v1::ImagePtr(std::make_shared<MemoryImage>(std::move(ls), std::move(config), v1::MarshalManifest(m)));
}

int64_t BlobBytes(const v1::Image& img) {
  auto m = img.Manifest(ctx::Background());
  // An unreadable manifest counts as 0 bytes, not as an error.
  if (!m) return 0;
  int64_t n = m->config.size;
  for (const auto& l : m->layers) n += l.size;
  return n;
}

}  // namespace qo::bench
