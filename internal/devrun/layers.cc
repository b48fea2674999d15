#include "internal/devrun/layers.h"

#include "internal/xpkg/cache.h"
#include "lib/ctx/task_group.h"
#include "lib/oci/cache/cache.h"

namespace qo::devrun {

namespace v1 = qo::oci::v1;

namespace {

// An image whose layers were looked up once: the layer cache is asked per
// layer when the image is wrapped, not again each time a writer lists the
// layers.
class FixedLayersImage : public v1::Image {
 public:
  FixedLayersImage(v1::ImagePtr img, std::vector<v1::LayerPtr> layers)
      : img_(std::move(img)), layers_(std::move(layers)) {}
  Result<std::string> MediaType(const ctx::Ctx& ctx) const override { return img_->MediaType(ctx); }
  Result<std::string> RawManifest(const ctx::Ctx& ctx) const override { return img_->RawManifest(ctx); }
  Result<std::string> RawConfigFile(const ctx::Ctx& ctx) const override { return img_->RawConfigFile(ctx); }
  Result<std::vector<v1::LayerPtr>> Layers(const ctx::Ctx&) const override { return layers_; }

 private:
  v1::ImagePtr img_;
  std::vector<v1::LayerPtr> layers_;
};

}  // namespace

Status UseLayerCache(const ctx::Ctx& ctx, ImageTagMap& images, const std::string& cache_dir) {
  oci::cache::CachePtr cache = xpkg::NewValidatingCache(oci::cache::NewFilesystemCache(cache_dir));
  // Layer digests, which a lookup needs, are computed on all cores first.
  std::vector<v1::LayerPtr> all;
  for (const auto& [tag, img] : images) {
    for (const v1::LayerPtr& l : QO_TRY(img->Layers(ctx))) all.push_back(l);
  }
  QO_TRY(ctx::ParallelFor(ctx, all.size(), 0, [&](const ctx::Ctx& c, size_t i) -> Status {
    QO_TRY(all[i]->Digest(c));
    return Ok();
  }));
  std::vector<v1::ImagePtr*> slots;
  for (auto& [tag, img] : images) slots.push_back(&img);
  return ctx::ParallelFor(ctx, slots.size(), 0, [&](const ctx::Ctx& c, size_t i) -> Status {
    v1::ImagePtr& img = *slots[i];
    auto layers = QO_TRY(oci::cache::Image(img, cache)->Layers(c));
    img = std::make_shared<FixedLayersImage>(img, std::move(layers));
    return Ok();
  });
}

}  // namespace qo::devrun
