/*
 * Provides the fixed image without layers and the fixed index without entries. Both marshal their
 * documents once in the constructor and hand out those same bytes afterwards, so their digests
 * stay stable.
 */
#include "lib/oci/empty/empty.h"

namespace qo::oci::empty {

namespace {

class EmptyImage : public v1::Image {
 public:
  // The config is marshalled first because the manifest records its size and digest; a config
  // changed later would no longer match.
  EmptyImage() : config_(v1::ConfigFile().Marshal()) {
    v1::Manifest m;
    m.media_type = v1::kOCIManifestSchema1;
    m.config = {.media_type = std::string(v1::kOCIConfigJSON),
                .size = static_cast<int64_t>(config_.size()),
                .digest = v1::SHA256(config_)};
    manifest_ = v1::MarshalManifest(m);
  }
  Result<std::string> MediaType(const ctx::Ctx&) const override { return std::string(v1::kOCIManifestSchema1); }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return manifest_; }
  Result<std::string> RawConfigFile(const ctx::Ctx&) const override { return config_; }
  Result<std::vector<v1::LayerPtr>> Layers(const ctx::Ctx&) const override {
    return std::vector<v1::LayerPtr>{};
  }

 private:
  std::string config_;
  std::string manifest_;
};

class EmptyIndex : public v1::ImageIndex {
 public:
  EmptyIndex() {
    v1::IndexManifest m;
    m.media_type = v1::kOCIImageIndex;
    manifest_ = v1::MarshalIndexManifest(m);
  }
  Result<std::string> MediaType(const ctx::Ctx&) const override { return std::string(v1::kOCIImageIndex); }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return manifest_; }
  // With nothing listed, a lookup of any digest fails with kNotFound, which callers can test for
  // by kind.
  Result<v1::ImagePtr> Image(const ctx::Ctx&, const v1::Hash& h) const override {
    return Fail(Errorf("index has no image {}", h).WithKind(v1::kNotFound));
  }
  Result<v1::IndexPtr> Index(const ctx::Ctx&, const v1::Hash& h) const override {
    return Fail(Errorf("index has no index {}", h).WithKind(v1::kNotFound));
  }

 private:
  std::string manifest_;
};

}  // namespace

v1::ImagePtr Image() {
  // A function-local static is built on the first call, safely across threads, and shared by later
  // callers. That works because the object has no state that changes.
  static const v1::ImagePtr img = std::make_shared<EmptyImage>();
  return img;
}

v1::IndexPtr Index() {
  static const v1::IndexPtr idx = std::make_shared<EmptyIndex>();
  return idx;
}

}  // namespace qo::oci::empty
