/*
 * Builds changed images and indexes as wrappers around a base, which itself stays untouched. Each
 * free function packs its change into an ImageChange or IndexChange and returns a new MutatedImage
 * or MutatedIndex, so several edits form a chain of wrappers. Reading the outermost manifest asks
 * the base for its own, applies the one change on top and caches the serialized result under a
 * mutex. The functions that go through Config are the exception to this laziness: they read the
 * base config at once.
 */
#include "lib/oci/mutate/mutate.h"

#include <mutex>
#include <set>

#include "lib/fs/fs.h"
#include "lib/oci/layer/layer.h"
#include "lib/tar/tar.h"

namespace qo::oci::mutate {

namespace {

// Fields left empty or unset keep what the base says. The functions below fill one field per
// wrapper, so the order of the calls decides which change wins.
struct ImageChange {
  std::vector<Addendum> adds;
  std::optional<v1::ConfigFile> config;
  std::map<std::string, std::string> annotations;
  std::optional<std::string> media_type;
  std::optional<std::string> config_media_type;
};

bool HistoryEmpty(const v1::History& h) { return h == v1::History{}; }

// The config, its digest in the manifest and the media type come from one Compute result, so they
// agree with each other.
class MutatedImage : public v1::Image {
 public:
  MutatedImage(v1::ImagePtr base, ImageChange ch) : base_(std::move(base)), ch_(std::move(ch)) {}

  Result<std::string> MediaType(const ctx::Ctx& ctx) const override { return QO_TRY(Compute(ctx)).media_type; }
  Result<std::string> RawManifest(const ctx::Ctx& ctx) const override { return QO_TRY(Compute(ctx)).manifest; }
  Result<std::string> RawConfigFile(const ctx::Ctx& ctx) const override { return QO_TRY(Compute(ctx)).config; }
  // Base layers come first and the added ones after them, the same order in which Compute extends
  // the diff IDs and the manifest. No manifest is built for this.
  Result<std::vector<v1::LayerPtr>> Layers(const ctx::Ctx& ctx) const override {
    auto layers = QO_TRY(base_->Layers(ctx));
    for (const auto& a : ch_.adds) layers.push_back(a.layer);
    return layers;
  }
  Result<v1::LayerPtr> LayerByDigest(const ctx::Ctx& ctx, const v1::Hash& h) const override {
    for (const auto& a : ch_.adds) {
      if (QO_TRY(a.layer->Digest(ctx)) == h) return a.layer;
    }
    // The config can be fetched by digest like a layer. This has to be the new config, since the
    // base knows only its own.
    if (QO_TRY(ConfigName(ctx)) == h) return v1::ConfigLayer(ctx, *this);
    return base_->LayerByDigest(ctx, h);
  }

 private:
  struct Computed {
    std::string manifest;
    std::string config;
    std::string media_type;
  };

  // Runs the whole computation under the lock, so concurrent first readers wait and share one
  // result. The mutex is not recursive: code in here must use base_ and ch_, not this object's own
  // accessors, which would lock again.
  Result<Computed> Compute(const ctx::Ctx& ctx) const {
    std::lock_guard lock(mu_);
    if (computed_) return *computed_;
    v1::Manifest m = QO_TRY(base_->Manifest(ctx));
    // Without a replacement config or new layers the base's bytes are kept exactly. Parsing and
    // marshalling them again could change the bytes and with them the digest.
    std::string config = ch_.config ? ch_.config->Marshal() : QO_TRY(base_->RawConfigFile(ctx));
    if (!ch_.adds.empty()) {
      std::vector<v1::LayerPtr> layers;
      for (const auto& a : ch_.adds) {
        if (a.layer == nullptr) return Fail("mutate: an addendum has no layer");
        layers.push_back(a.layer);
      }
      // Takes the whole list in one call, because the loop below asks for diff IDs and descriptors
      // one layer at a time.
      QO_TRY(layer::Precompute(ctx, layers));
      v1::ConfigFile cfg = ch_.config ? *ch_.config : QO_TRY(v1::ConfigFile::Parse(config));
      auto diff_ids = cfg.DiffIDs();
      for (const auto& a : ch_.adds) {
        diff_ids.push_back(QO_TRY(a.layer->DiffID(ctx)));
        v1::History h = a.history;
        // Never uses the current time, which would give a new digest on every run. An entry
        // without a time takes the config's, and if that is empty too, kZeroTime.
        if (HistoryEmpty(h) || h.created.empty()) h.created = cfg.Created().empty() ? std::string(v1::kZeroTime) : cfg.Created();
        cfg.AppendHistory(h);
        v1::Descriptor d = QO_TRY(a.layer->Descriptor(ctx));
        // An empty list means no change, so URLs already in the layer's descriptor stay.
        if (!a.urls.empty()) d.urls = a.urls;
        m.layers.push_back(std::move(d));
      }
      cfg.SetDiffIDs(diff_ids);
      config = cfg.Marshal();
    }
    std::string media_type = m.media_type.empty() ? QO_TRY(base_->MediaType(ctx)) : m.media_type;
    // Changing the manifest's type also resets the config's type to the matching family. Calling
    // MediaType after ConfigMediaType therefore overrides the earlier choice; call them the other
    // way round to keep a custom config type.
    if (ch_.media_type) {
      media_type = *ch_.media_type;
      m.media_type = media_type;
      m.config.media_type =
          std::string(v1::IsDocker(media_type) ? v1::kDockerConfigJSON : v1::kOCIConfigJSON);
    }
    if (ch_.config_media_type) m.config.media_type = *ch_.config_media_type;
    // Digest and size must be taken from the final bytes, so this stays below every step that
    // changes config.
    m.config.digest = v1::SHA256(config);
    m.config.size = static_cast<int64_t>(config.size());
    for (const auto& [k, v] : ch_.annotations) m.annotations[k] = v;
    // Set last, after the steps that can fail. An error above leaves the cache empty, and the next
    // call tries again.
    computed_ = Computed{v1::MarshalManifest(m), std::move(config), std::move(media_type)};
    return *computed_;
  }

  v1::ImagePtr base_;
  ImageChange ch_;
  // Guards computed_. Both are mutable because the const accessors fill the cache.
  mutable std::mutex mu_;
  mutable std::optional<Computed> computed_;
};

struct IndexChange {
  std::vector<IndexAddendum> adds;
  std::map<std::string, std::string> annotations;
  std::optional<std::string> media_type;
};

// The index counterpart of MutatedImage. Only the manifest is cached; the media type is answered
// without building it.
class MutatedIndex : public v1::ImageIndex {
 public:
  MutatedIndex(v1::IndexPtr base, IndexChange ch) : base_(std::move(base)), ch_(std::move(ch)) {}

  Result<std::string> MediaType(const ctx::Ctx& ctx) const override {
    if (ch_.media_type) return *ch_.media_type;
    return base_->MediaType(ctx);
  }
  Result<std::string> RawManifest(const ctx::Ctx& ctx) const override {
    std::lock_guard lock(mu_);
    if (manifest_) return *manifest_;
    v1::IndexManifest m = QO_TRY(base_->IndexManifest(ctx));
    for (const auto& a : ch_.adds) {
      v1::Descriptor d;
      // When both image and index are set, the image wins.
      if (a.image) {
        d = QO_TRY(v1::DescriptorOf(ctx, *a.image));
        if (a.platform) {
          d.platform = a.platform;
        } else {
          auto p = QO_TRY(a.image->ConfigFile(ctx)).Platform();
          // Either an OS or an architecture is enough to record the platform. With neither, the
          // entry keeps whatever platform DescriptorOf gave it.
          if (!p.os.empty() || !p.architecture.empty()) d.platform = p;
        }
      } else if (a.index) {
        d = QO_TRY(v1::DescriptorOf(ctx, *a.index));
        // Unlike for images there is no fallback: without a platform in the addendum the entry has
        // none.
        d.platform = a.platform;
      } else {
        return Fail("mutate: an index addendum has neither an image nor an index");
      }
      // Replaces the descriptor's annotations rather than merging them, so an addendum without any
      // clears them.
      d.annotations = a.annotations;
      m.manifests.push_back(std::move(d));
    }
    if (ch_.media_type) m.media_type = *ch_.media_type;
    for (const auto& [k, v] : ch_.annotations) m.annotations[k] = v;
    manifest_ = v1::MarshalIndexManifest(m);
    return *manifest_;
  }
  Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const v1::Hash& h) const override {
    // Comparing digests makes the added images compute their manifests. The first match is
    // returned as the very pointer that was added; the loop does not look inside added indexes.
    for (const auto& a : ch_.adds) {
      if (a.image && QO_TRY(a.image->Digest(ctx)) == h) return a.image;
    }
    return base_->Image(ctx, h);
  }
  Result<v1::IndexPtr> Index(const ctx::Ctx& ctx, const v1::Hash& h) const override {
    for (const auto& a : ch_.adds) {
      if (a.index && QO_TRY(a.index->Digest(ctx)) == h) return a.index;
    }
    return base_->Index(ctx, h);
  }

 private:
  v1::IndexPtr base_;
  IndexChange ch_;
  mutable std::mutex mu_;
  mutable std::optional<std::string> manifest_;
};

}  // namespace

// Compute takes annotations and media type from the layer's own descriptor, not from the addendum.
// Both are therefore folded into the layer here, and would be lost from the manifest without it.
v1::ImagePtr Append(v1::ImagePtr base, std::vector<Addendum> adds) {
  // Layers() hands out what the manifest says about each layer.
  for (auto& a : adds) {
    if (a.layer != nullptr && (!a.annotations.empty() || !a.media_type.empty())) {
      a.layer = layer::WithDescriptor(a.layer, a.annotations, a.media_type);
    }
  }
  return std::make_shared<MutatedImage>(std::move(base), ImageChange{.adds = std::move(adds)});
}

v1::ImagePtr AppendLayers(v1::ImagePtr base, std::vector<v1::LayerPtr> layers) {
  std::vector<Addendum> adds;
  for (auto& l : layers) adds.push_back({.layer = std::move(l)});
  return Append(std::move(base), std::move(adds));
}

v1::ImagePtr ConfigFile(v1::ImagePtr base, v1::ConfigFile cfg) {
  return std::make_shared<MutatedImage>(std::move(base), ImageChange{.config = std::move(cfg)});
}

// The edit runs once, before this returns, on a copy of the base's config. The result then carries
// that complete config as its replacement.
Result<v1::ImagePtr> Config(const ctx::Ctx& ctx, v1::ImagePtr base, const std::function<void(v1::ConfigFile&)>& edit) {
  v1::ConfigFile cfg = QO_TRY(base->ConfigFile(ctx));
  edit(cfg);
  return ConfigFile(std::move(base), std::move(cfg));
}

// Merges: existing labels stay unless the same key is given again. Env, Entrypoint and Cmd below
// hand over their whole list instead.
Result<v1::ImagePtr> Labels(const ctx::Ctx& ctx, v1::ImagePtr base, const std::map<std::string, std::string>& labels) {
  return Config(ctx, std::move(base), [&](v1::ConfigFile& c) {
    auto all = c.Labels();
    for (const auto& [k, v] : labels) all[k] = v;
    c.SetLabels(all);
  });
}

Result<v1::ImagePtr> Env(const ctx::Ctx& ctx, v1::ImagePtr base, const std::vector<std::string>& env) {
  return Config(ctx, std::move(base), [&](v1::ConfigFile& c) { c.SetEnv(env); });
}

Result<v1::ImagePtr> Entrypoint(const ctx::Ctx& ctx, v1::ImagePtr base, const std::vector<std::string>& entrypoint) {
  return Config(ctx, std::move(base), [&](v1::ConfigFile& c) { c.SetEntrypoint(entrypoint); });
}

Result<v1::ImagePtr> Cmd(const ctx::Ctx& ctx, v1::ImagePtr base, const std::vector<std::string>& cmd) {
  return Config(ctx, std::move(base), [&](v1::ConfigFile& c) { c.SetCmd(cmd); });
}

Result<v1::ImagePtr> Platform(const ctx::Ctx& ctx, v1::ImagePtr base, const v1::Platform& platform) {
  return Config(ctx, std::move(base), [&](v1::ConfigFile& c) { c.SetPlatform(platform); });
}

Result<v1::ImagePtr> CreatedAt(const ctx::Ctx& ctx, v1::ImagePtr base, const std::string& created) {
  return Config(ctx, std::move(base), [&](v1::ConfigFile& c) { c.SetCreated(created); });
}

v1::ImagePtr Annotations(v1::ImagePtr base, std::map<std::string, std::string> annotations) {
  return std::make_shared<MutatedImage>(std::move(base), ImageChange{.annotations = std::move(annotations)});
}

v1::ImagePtr MediaType(v1::ImagePtr base, std::string media_type) {
  return std::make_shared<MutatedImage>(std::move(base), ImageChange{.media_type = std::move(media_type)});
}

v1::ImagePtr ConfigMediaType(v1::ImagePtr base, std::string media_type) {
  return std::make_shared<MutatedImage>(std::move(base), ImageChange{.config_media_type = std::move(media_type)});
}

v1::IndexPtr AppendManifests(v1::IndexPtr base, std::vector<IndexAddendum> adds) {
  return std::make_shared<MutatedIndex>(std::move(base), IndexChange{.adds = std::move(adds)});
}

v1::IndexPtr IndexAnnotations(v1::IndexPtr base, std::map<std::string, std::string> annotations) {
  return std::make_shared<MutatedIndex>(std::move(base), IndexChange{.annotations = std::move(annotations)});
}

// Changes the type of the index itself; the entries keep their own media types.
v1::IndexPtr IndexMediaType(v1::IndexPtr base, std::string media_type) {
  return std::make_shared<MutatedIndex>(std::move(base), IndexChange{.media_type = std::move(media_type)});
}

}  // namespace qo::oci::mutate
