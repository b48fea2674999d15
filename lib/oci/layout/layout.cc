/*
 * Stores and reads images in a folder where each blob is named by its digest and index.json lists
 * the entry points. Writing goes from the leaves up: layers and config, then the manifest, then
 * any enclosing index, and index.json last, so a failure partway leaves unlisted blobs and not an
 * entry for an image that was not written. Reading goes down from index.json or a digest to a
 * manifest, and layer blobs are opened only when a layer is read. A Layout holds nothing but its
 * folder path, so images and indexes keep their own copy of it.
 */
#include "lib/oci/layout/layout.h"

#include <sys/stat.h>

#include <mutex>

#include "lib/ctx/task_group.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "lib/oci/layer/layer.h"

namespace qo::oci::layout {

namespace {

// Written by Create. Open asks only for the key and does not compare the version.
constexpr std::string_view kLayoutFile = R"({"imageLayoutVersion":"1.0.0"})";

Error Bad(const std::string& dir, std::string_view what) {
  return Errorf("invalid image layout {}: {}", dir, what).WithKind(kBadLayout);
}

// An image whose manifest Layout::Image has already read and parsed. The raw bytes are kept beside
// the parsed form because the digest covers the exact bytes, which marshalling again might change.
class LayoutImage : public v1::Image {
 public:
  LayoutImage(Layout l, v1::Descriptor desc, std::string manifest, v1::Manifest m)
      : layout_(std::move(l)), desc_(std::move(desc)), raw_(std::move(manifest)), m_(std::move(m)) {}

  Result<std::string> MediaType(const ctx::Ctx&) const override {
    // The manifest's own field wins, then the descriptor's, then the OCI default. Layout::Image
    // copies the descriptor's type from the manifest, so an image made there goes from an empty
    // field straight to the default.
    if (!m_.media_type.empty()) return m_.media_type;
    return desc_.media_type.empty() ? std::string(v1::kOCIManifestSchema1) : desc_.media_type;
  }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return raw_; }
  Result<std::string> RawConfigFile(const ctx::Ctx&) const override {
    // Held during the read as well, so simultaneous callers read the blob once. A failed read
    // leaves config_ unset, and the next call tries again.
    std::lock_guard lock(mu_);
    if (!config_) config_ = QO_TRY(layout_.ReadBlob(m_.config.digest));
    return *config_;
  }
  Result<std::vector<v1::LayerPtr>> Layers(const ctx::Ctx& ctx) const override {
    // Diff IDs stand only in the config, so a config that cannot be read fails the whole call.
    std::vector<v1::Hash> diff_ids = QO_TRY(ConfigFile(ctx)).DiffIDs();
    std::vector<v1::LayerPtr> out;
    for (size_t i = 0; i < m_.layers.size(); ++i) {
      const v1::Descriptor& d = m_.layers[i];
      // as_is keeps the stored bytes as they are, which the manifest's digest and size describe;
      // passing both spares a pass over the blob.
      layer::Options o{.as_is = true, .media_type = d.media_type, .digest = d.digest, .size = d.size,
                       .annotations = d.annotations, .urls = d.urls};
      // Paired by position. With three layers and two diff IDs, the third layer gets none and has
      // to work it out from its data.
      if (i < diff_ids.size()) o.diff_id = diff_ids[i];
      // The opener may run after this image is gone, so it captures copies and not `this` or a
      // reference into m_.
      Layout l = layout_;
      v1::Hash h = d.digest;
      out.push_back(layer::FromOpener([l, h](const ctx::Ctx&) { return l.Blob(h); }, std::move(o)));
    }
    return out;
  }

 private:
  Layout layout_;
  v1::Descriptor desc_;
  std::string raw_;
  v1::Manifest m_;
  mutable std::mutex mu_;
  mutable std::optional<std::string> config_;
};

// Serves both index.json and nested index blobs. Image and Index look `h` up in the blob folder
// directly, without requiring that this index lists it.
class LayoutIndex : public v1::ImageIndex {
 public:
  LayoutIndex(Layout l, std::string raw, v1::IndexManifest m)
      : layout_(std::move(l)), raw_(std::move(raw)), m_(std::move(m)) {}
  Result<std::string> MediaType(const ctx::Ctx&) const override {
    return m_.media_type.empty() ? std::string(v1::kOCIImageIndex) : m_.media_type;
  }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return raw_; }
  Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const v1::Hash& h) const override {
    return layout_.Image(ctx, h);
  }
  Result<v1::IndexPtr> Index(const ctx::Ctx&, const v1::Hash& h) const override {
    std::string raw = QO_TRY(layout_.ReadBlob(h));
    auto m = QO_TRY(v1::ParseIndexManifest(raw));
    return v1::IndexPtr(std::make_shared<LayoutIndex>(layout_, std::move(raw), std::move(m)));
  }

 private:
  Layout layout_;
  std::string raw_;
  v1::IndexManifest m_;
};

}  // namespace

// Looks at the marker alone; index.json is first read by Index or AddToIndex. Any failure to read
// the marker is reported as kBadLayout.
Result<Layout> Layout::Open(const std::string& dir) {
  auto os = fs::NewOsFs();
  auto text = fs::ReadFile(*os, fs::Join(dir, "oci-layout"));
  if (!text) return Fail(Bad(dir, text.error().Message()));
  auto v = json::Parse(*text);
  if (!v || !v->is_object() || !v->contains("imageLayoutVersion")) {
    return Fail(Bad(dir, "oci-layout does not name a layout version"));
  }
  return Layout(dir);
}

Result<Layout> Layout::Create(const std::string& dir) {
  auto os = fs::NewOsFs();
  // An existing marker goes through Open's checks and is never overwritten.
  if (QO_TRY(fs::Exists(*os, fs::Join(dir, "oci-layout")))) return Open(dir);
  QO_TRY(os->MkdirAll(fs::Join({dir, "blobs", "sha256"}), 0755));
  QO_TRY(fs::WriteFileAtomic(*os, fs::Join(dir, "oci-layout"), kLayoutFile, 0644));
  // An index.json that is already there keeps its entries.
  if (!QO_TRY(fs::Exists(*os, fs::Join(dir, "index.json")))) {
    v1::IndexManifest m;
    m.media_type = v1::kOCIImageIndex;
    QO_TRY(fs::WriteFileAtomic(*os, fs::Join(dir, "index.json"), v1::MarshalIndexManifest(m), 0644));
  }
  return Layout(dir);
}

// For sha256 and hex "ab12" the path is <dir>/blobs/sha256/ab12.
std::string Layout::BlobPath(const v1::Hash& h) const { return fs::Join({dir_, "blobs", h.Algorithm(), h.Hex()}); }

// The digest is checked as the bytes go by, so a changed file still opens and the error comes from
// reading. Callers must read to the end before relying on the content.
Result<v1::SourcePtr> Layout::Blob(const v1::Hash& h) const {
  std::string p = BlobPath(h);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(Errorf("blob {} not found in {}", h, dir_).WithKind(v1::kNotFound));
  auto f = QO_TRY(v1::FileSection::Open(p));
  return v1::SourcePtr(std::make_unique<v1::VerifyingSource>(std::move(f), h, static_cast<int64_t>(st.st_size)));
}

// Holds the whole blob in memory, which suits manifests and configs. ReadAll reaches the end, so a
// returned string has passed the digest check.
Result<std::string> Layout::ReadBlob(const v1::Hash& h) const {
  auto src = QO_TRY(Blob(h));
  auto data = v1::ReadAll(*src);
  if (!data) return Fail(Wrapf(data.error(), "reading blob {} of {}", h, dir_));
  return std::move(*data);
}

Status Layout::WriteBlob(const ctx::Ctx& ctx, const v1::Hash& h, v1::Source& src) const {
  std::string p = BlobPath(h);
  struct stat st;
  // Presence is enough, because this code gives a file its final name only after its hash matched.
  // `src` is then left unread.
  if (::stat(p.c_str(), &st) == 0) return Ok();
  auto os = fs::NewOsFs();
  QO_TRY(os->MkdirAll(fs::Dir(p), 0755));
  auto out = QO_TRY(v1::AtomicFile::Create(p));
  v1::HashingSink hashing(out.get());
  // CtxSource takes ownership of its source, while `src` belongs to the caller, hence the
  // SourceRef between them.
  v1::CtxSource in(ctx, std::make_unique<v1::SourceRef>(src));
  QO_TRY_WRAP(v1::Copy(in, hashing), fmt::format("writing blob {}", h));
  // One pass both writes and hashes. The comparison must come before Commit, which puts the file
  // under its final name.
  v1::Hash got = hashing.Sum();
  if (got != h) return Fail(v1::DigestMismatch("blob", h, got));  // `out` removes the temporary file
  return out->Commit();
}

Status Layout::WriteImage(const ctx::Ctx& ctx, const v1::Image& img, int parallelism) const {
  auto layers = QO_TRY(img.Layers(ctx));
  std::vector<v1::LayerPtr> blobs;
  auto m = QO_TRY(img.Manifest(ctx));
  for (size_t i = 0; i < layers.size(); ++i) {
    // Foreign layers are not stored with the image; they stay where their urls say.
    if (i < m.layers.size() && !v1::IsDistributable(m.layers[i].media_type)) continue;
    blobs.push_back(layers[i]);
  }
  // The config is stored like another layer, so it shares the parallel loop below.
  blobs.push_back(QO_TRY(v1::ConfigLayer(ctx, img)));
  QO_TRY(ctx::ParallelFor(ctx, blobs.size(), std::max(0, parallelism), [&](const ctx::Ctx& c, size_t i) -> Status {
    // WriteBlob needs the expected digest before it sees data. For a layer that compresses its
    // input, this call does that work.
    v1::Hash h = QO_TRY(blobs[i]->Digest(c));
    auto src = QO_TRY(blobs[i]->Compressed(c));
    return WriteBlob(c, h, *src);
  }));
  // Reached only when all the blobs above were stored, so a failed write leaves no new manifest
  // referring to it.
  std::string raw = QO_TRY(img.RawManifest(ctx));
  v1::OwnedStringSource src(raw);
  return WriteBlob(ctx, v1::SHA256(raw), src);
}

// Goes depth first, children one after another; `parallelism` applies to the blobs within one
// image. An entry without a media type is taken for an image.
Status Layout::WriteIndex(const ctx::Ctx& ctx, const v1::ImageIndex& idx, int parallelism) const {
  auto m = QO_TRY(idx.IndexManifest(ctx));
  for (const auto& d : m.manifests) {
    if (v1::IsIndex(d.media_type)) {
      auto child = QO_TRY(idx.Index(ctx, d.digest));
      QO_TRY(WriteIndex(ctx, *child, parallelism));
    } else if (v1::IsImage(d.media_type) || d.media_type.empty()) {
      auto child = QO_TRY(idx.Image(ctx, d.digest));
      QO_TRY(WriteImage(ctx, *child, parallelism));
    }
  }
  std::string raw = QO_TRY(idx.RawManifest(ctx));
  v1::OwnedStringSource src(raw);
  return WriteBlob(ctx, v1::SHA256(raw), src);
}

// Reads, edits and replaces index.json without a lock, so appends to one folder must be made one
// at a time. A replaced entry moves to the end: with v1 and v2 listed, adding v1 again gives v2,
// v1.
Status Layout::AddToIndex(v1::Descriptor d, const AppendOptions& opts) const {
  auto os = fs::NewOsFs();
  std::string path = fs::Join(dir_, "index.json");
  std::string text = QO_TRY(fs::ReadFile(*os, path));
  auto m = v1::ParseIndexManifest(text);
  if (!m) return Fail(Bad(dir_, Wrap(m.error(), "index.json").Message()));
  // Merged before the search below, since the name usually arrives in the options. Without a name
  // nothing is removed, and adding the same image twice lists it twice.
  for (const auto& [k, v] : opts.annotations) d.annotations[k] = v;
  if (opts.platform) d.platform = opts.platform;
  if (auto ref = d.annotations.find(std::string(kRefName)); ref != d.annotations.end()) {
    std::erase_if(m->manifests, [&](const v1::Descriptor& e) {
      auto it = e.annotations.find(std::string(kRefName));
      return it != e.annotations.end() && it->second == ref->second;
    });
  }
  m->manifests.push_back(std::move(d));
  if (m->media_type.empty()) m->media_type = v1::kOCIImageIndex;
  return fs::WriteFileAtomic(*os, path, v1::MarshalIndexManifest(*m), 0644);
}

Status Layout::AppendImage(const ctx::Ctx& ctx, const v1::ImagePtr& img, const AppendOptions& opts) const {
  QO_TRY(WriteImage(ctx, *img, opts.parallelism));
  v1::Descriptor d = QO_TRY(v1::DescriptorOf(ctx, *img));
  // A platform in the options is applied by AddToIndex, so the config is consulted only when there
  // is none.
  if (!opts.platform) {
    // Charts and other artifacts carry a config that is no image config:
    // they have no platform.
    if (auto cfg = img->ConfigFile(ctx)) {
      auto p = cfg->Platform();
      if (!p.os.empty() || !p.architecture.empty()) d.platform = p;
    }
  }
  return AddToIndex(std::move(d), opts);
}

Status Layout::AppendIndex(const ctx::Ctx& ctx, const v1::IndexPtr& idx, const AppendOptions& opts) const {
  QO_TRY(WriteIndex(ctx, *idx, opts.parallelism));
  return AddToIndex(QO_TRY(v1::DescriptorOf(ctx, *idx)), opts);
}

Result<v1::IndexPtr> Layout::Index(const ctx::Ctx&) const {
  auto os = fs::NewOsFs();
  auto text = fs::ReadFile(*os, fs::Join(dir_, "index.json"));
  if (!text) return Fail(Bad(dir_, text.error().Message()));
  auto m = v1::ParseIndexManifest(*text);
  if (!m) return Fail(Bad(dir_, Wrap(m.error(), "index.json").Message()));
  // index.json has no digest to be checked against; its text is kept so that RawManifest returns
  // the file's exact bytes.
  return v1::IndexPtr(std::make_shared<LayoutIndex>(*this, std::move(*text), std::move(*m)));
}

Result<v1::ImagePtr> Layout::Image(const ctx::Ctx&, const v1::Hash& h) const {
  // ReadBlob has compared the bytes with `h` before they are parsed.
  std::string raw = QO_TRY(ReadBlob(h));
  auto m = v1::ParseManifest(raw);
  if (!m) return Fail(Wrapf(m.error(), "image {} in {}", h, dir_));
  // Built before `raw` and `*m` are moved from in the next statement.
  v1::Descriptor d{.media_type = m->media_type, .size = static_cast<int64_t>(raw.size()), .digest = h};
  return v1::ImagePtr(std::make_shared<LayoutImage>(*this, std::move(d), std::move(raw), std::move(*m)));
}

Result<v1::ImagePtr> Layout::ImageByRef(const ctx::Ctx& ctx, const std::string& ref) const {
  auto idx = QO_TRY(Index(ctx));
  auto m = QO_TRY(idx->IndexManifest(ctx));
  // Points into m.manifests, so `m` must stay alive and unchanged while these are used.
  std::vector<const v1::Descriptor*> images;
  for (const auto& d : m.manifests) {
    // Indexes are left out, so a name that only an index carries ends in kNotFound.
    if (!v1::IsIndex(d.media_type)) images.push_back(&d);
  }
  if (ref.empty()) {
    // None is refused just like several, which also keeps images[0] below within bounds.
    if (images.size() != 1) {
      return Fail(Errorf("layout {} lists {} images: name the one to read", dir_, images.size()));
    }
    return Image(ctx, images[0]->digest);
  }
  for (const auto* d : images) {
    auto it = d->annotations.find(std::string(kRefName));
    if (it != d->annotations.end() && it->second == ref) return Image(ctx, d->digest);
  }
  return Fail(Errorf("no image {:?} in layout {}", ref, dir_).WithKind(v1::kNotFound));
}

Result<Layout> Write(const ctx::Ctx& ctx, const std::string& dir, const v1::ImageIndex& idx, int parallelism) {
  Layout l = QO_TRY(Layout::Create(dir));
  QO_TRY(l.WriteIndex(ctx, idx, parallelism));
  auto os = fs::NewOsFs();
  // Replaces whatever entries Create found or made, and only after the blobs are stored. The raw
  // bytes are written so that the index keeps its digest.
  QO_TRY(fs::WriteFileAtomic(*os, fs::Join(dir, "index.json"), QO_TRY(idx.RawManifest(ctx)), 0644));
  return l;
}

}  // namespace qo::oci::layout
