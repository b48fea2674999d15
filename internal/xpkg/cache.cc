/*
 * Wraps a layer cache so that Get hands out a layer only when its digest equals the requested
 * hash; Put and Delete go straight to the wrapped cache.
 */
#include "internal/xpkg/cache.h"

namespace qo::xpkg {

namespace {

class ValidatingCache : public oci::cache::Cache {
 public:
  explicit ValidatingCache(oci::cache::CachePtr wrap) : wrap_(std::move(wrap)) {}
  Result<oci::v1::LayerPtr> Put(const ctx::Ctx& ctx, const oci::v1::LayerPtr& layer) override {
    return wrap_->Put(ctx, layer);
  }
  Result<oci::v1::LayerPtr> Get(const ctx::Ctx& ctx, const oci::v1::Hash& h) override {
    oci::v1::LayerPtr l = QO_TRY(wrap_->Get(ctx, h));
    auto d = l->Digest(ctx);
    // A digest that can't be computed counts as a mismatch. The caller gets "not found" even if
    // deleting the entry fails.
    if (!d || d->Algorithm() != h.Algorithm() || d->Hex() != h.Hex()) {
      (void)wrap_->Delete(ctx, h);
      return Fail(oci::cache::ErrNotFound());
    }
    return l;
  }
  Status Delete(const ctx::Ctx& ctx, const oci::v1::Hash& h) override { return wrap_->Delete(ctx, h); }

 private:
  oci::cache::CachePtr wrap_;
};

}  // namespace

oci::cache::CachePtr NewValidatingCache(oci::cache::CachePtr wrap) {
  return std::make_shared<ValidatingCache>(std::move(wrap));
}

}  // namespace qo::xpkg
