/*
 * Assembles image indexes in memory and edits existing ones without changing the originals.
 * BuildIndex lists annotated images, ImageFromFiles packs folders into the kind of image that
 * Append can add, and FetchIndex turns a remote index or single image into an index to append to.
 * Each new index is a MemoryIndex with a fixed manifest, which may pass lookups on to the index it
 * was derived from. Nothing is pushed here; callers get the results back and do the writing.
 */
#include "internal/xpkg/index.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/filesystem/filesystem.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/name/name.h"
#include "lib/tar/gzip.h"

namespace qo::xpkg {

namespace {

// Serves a manifest that is serialized once, at construction, so each read of the raw bytes gives
// the same result. It holds only the images handed to it and asks the optional base for anything
// else its manifest lists.
class MemoryIndex : public v1::ImageIndex {
 public:
  MemoryIndex(v1::IndexManifest m, std::vector<v1::ImagePtr> images, v1::IndexPtr base)
      : manifest_(std::move(m)), raw_(v1::MarshalIndexManifest(manifest_)), images_(std::move(images)),
        base_(std::move(base)) {}
  Result<std::string> MediaType(const ctx::Ctx&) const override { return manifest_.media_type; }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return raw_; }
  Result<v1::IndexManifest> IndexManifest(const ctx::Ctx&) const override { return manifest_; }
  // Own images are tried before the base, and the not-found error appears only when there is no
  // base left to ask. An image whose digest cannot be computed ends the search with that error.
  Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const v1::Hash& h) const override {
    for (const v1::ImagePtr& img : images_) {
      if (QO_TRY(img->Digest(ctx)) == h) return img;
    }
    if (base_) return base_->Image(ctx, h);
    return Fail(New(fmt::format("image {} is not in the index", h.String())).WithKind(v1::kNotFound));
  }
  Result<v1::IndexPtr> Index(const ctx::Ctx& ctx, const v1::Hash& h) const override {
    // Nested indexes can only come from the base, since the constructor takes none.
    if (base_) return base_->Index(ctx, h);
    return Fail(New(fmt::format("index {} is not in the index", h.String())).WithKind(v1::kNotFound));
  }

 private:
  // Must stay declared before raw_: members are initialized in this order, and raw_ is made from
  // the manifest after it has been moved in here.
  v1::IndexManifest manifest_;
  std::string raw_;
  std::vector<v1::ImagePtr> images_;
  v1::IndexPtr base_;
};

bool KnownMediaType(std::string_view mt) { return v1::IsIndex(mt) || v1::IsImage(mt) || v1::IsSchema1(mt); }

}  // namespace

v1::IndexPtr NewIndex(v1::IndexManifest manifest, std::vector<v1::ImagePtr> images, v1::IndexPtr base) {
  return std::make_shared<MemoryIndex>(std::move(manifest), std::move(images), std::move(base));
}

// The two parts of the result are ordered differently: out.images follows the input, while the
// manifest is sorted by digest. Match them by digest, not by position.
Result<IndexResult> BuildIndex(const ctx::Ctx& ctx, const std::vector<v1::ImagePtr>& images) {
  IndexResult out;
  struct Entry {
    v1::Descriptor desc;
    std::string key;
  };
  std::vector<Entry> entries;
  std::vector<Error> digest_errors;
  for (const v1::ImagePtr& img : images) {
    v1::ImagePtr annotated = QO_TRY(AnnotateImage(ctx, img));
    std::string mt = QO_TRY(annotated->MediaType(ctx));
    v1::ConfigFile cfg = QO_TRY(annotated->ConfigFile(ctx));
    out.images.push_back(annotated);
    Entry e;
    e.desc.media_type = mt;
    auto digest = annotated->Digest(ctx);
    if (!digest) {
      // Digest failures are gathered so that one error can report every affected image; the other
      // steps stop at the first failure.
      digest_errors.push_back(digest.error());
      continue;
    }
    e.desc.digest = *digest;
    e.desc.size = QO_TRY(annotated->Size(ctx));
    // The platform is taken from the image's own config, so that clients can pick the right entry
    // from the index without opening each image.
    e.desc.platform = v1::Platform{.architecture = cfg.Architecture(), .os = cfg.OS(), .os_version = cfg.OSVersion()};
    e.key = digest->String();
    entries.push_back(std::move(e));
  }
  if (auto joined = Join(std::move(digest_errors))) return Fail(*joined);
  // Sorting by digest text makes the manifest, and with it the index's own digest, independent of
  // the order in which the images were passed. Duplicates are not merged: the same image given
  // twice is listed twice.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  v1::IndexManifest m;
  m.media_type = std::string(v1::kOCIImageIndex);
  for (Entry& e : entries) m.manifests.push_back(std::move(e.desc));
  out.index = NewIndex(std::move(m), out.images);
  return out;
}

// Makes one layer per direct subfolder of dir and labels it with the folder's name; loose files in
// dir are skipped. A folder "examples" becomes a layer whose entries lie under "examples" and
// whose annotation says "examples".
Result<v1::ImagePtr> ImageFromFiles(const ctx::Ctx& ctx, fs::FsPtr fsys, std::string_view dir) {
  std::vector<fs::FileInfo> entries = QO_TRY(fsys->ReadDir(dir));
  std::vector<oci::mutate::Addendum> adds;
  for (const fs::FileInfo& e : entries) {
    if (!e.IsDir()) continue;
    // Packing and compressing take no context, so cancellation is noticed between folders.
    QO_TRY(ctx.Check());
    auto sub = fs::NewBasePathFs(fsys, fs::Join(dir, e.name));
    std::string tarball = QO_TRY(filesystem::FSToTar(*sub, e.name));
    std::string gz = QO_TRY(tar::GzipParallel(tarball, 1));
    // A layer has two hashes: the digest covers the compressed bytes that travel, the diff ID the
    // plain tar that the image config refers to. Digest and size are taken from gz before it is
    // moved into the layer.
    v1::Hash digest = v1::SHA256(gz);
    v1::Hash diff_id = v1::SHA256(tarball);
    int64_t size = static_cast<int64_t>(gz.size());
    v1::LayerPtr l = oci::layer::FromBytes(std::move(gz), {.media_type = std::string(v1::kDockerLayer),
                                                           .digest = digest,
                                                           .diff_id = diff_id,
                                                           .size = size});
    adds.push_back({.layer = l, .annotations = {{std::string(kAnnotationKey), e.name}}});
  }
  if (adds.empty()) return EmptyBase();
  return oci::mutate::Append(EmptyBase(), std::move(adds));
}

// The option keeps its own copy and copies again when applied, so it can be used more than once
// and may outlive the argument.
AppendOpt WithAuth(remote::Options auth) {
  return [auth = std::move(auth)](AppendOptions& o) { o.auth = auth; };
}

// Looks for a usable type in three places: the descriptor, the document's "mediaType" field, and
// finally the document's shape. A document with only a "manifests" array counts as an OCI index;
// one with a "config" object counts as an OCI image, even if it has "manifests" too. If nothing
// fits, or the document is not a JSON object, the descriptor's type comes back unchanged and the
// caller has to deal with it.
std::string ManifestMediaType(const remote::Descriptor& desc) {
  const std::string& mt = desc.descriptor.media_type;
  if (KnownMediaType(mt)) return mt;
  auto doc = json::Parse(desc.manifest);
  if (!doc || !doc->is_object()) return mt;
  if (auto it = doc->find("mediaType"); it != doc->end() && it->is_string() && KnownMediaType(it->get<std::string>())) {
    return it->get<std::string>();
  }
  bool has_manifests = doc->contains("manifests") && (*doc)["manifests"].is_array();
  bool has_config = doc->contains("config") && (*doc)["config"].is_object();
  if (has_manifests && !has_config) return std::string(v1::kOCIImageIndex);
  if (has_config) return std::string(v1::kOCIManifestSchema1);
  return mt;
}

// The flag in the result is true when the reference held a single image that was wrapped into a
// new index, and false when it was an index already.
Result<std::pair<v1::IndexPtr, bool>> Appender::FetchIndex(const ctx::Ctx& ctx) const {
  auto ref = name::ParseReference(remote_img_);
  if (!ref) return Fail(Wrap(ref.error(), "error fetching remote manifest"));
  auto desc = remote::Get(ctx, *ref, keychain_);
  if (!desc) return Fail(Wrap(desc.error(), "error fetching remote manifest"));
  std::string mt = ManifestMediaType(*desc);
  desc->descriptor.media_type = mt;
  // Schema 1 counts as a known type, so it gets this far. It needs its own branch to give advice,
  // since the final error would only say that the kind is unclear.
  if (v1::IsSchema1(mt)) {
    return Fail(fmt::format("unsupported media type \"{}\": schema 1 images cannot be appended to; re-push the "
                            "package as an OCI or Docker schema 2 image",
                            mt));
  }
  if (v1::IsIndex(mt)) {
    auto idx = remote::Index(ctx, *ref, keychain_);
    if (!idx) return Fail(Wrap(idx.error(), "error reading remote image index"));
    return std::pair{std::move(*idx), false};
  }
  if (v1::IsImage(mt)) {
    auto img = remote::Image(ctx, *ref, keychain_);
    if (!img) return Fail(Wrap(img.error(), "error reading remote image"));
    auto idx = ConvertImageToIndex(ctx, *img);
    if (!idx) return Fail(Wrap(idx.error(), "error converting single image to index"));
    return std::pair{std::move(*idx), true};
  }
  return Fail(fmt::format("cannot determine whether {} is an image index or a single image (media type \"{}\")",
                          remote_img_, mt));
}

// Replaces the extensions entry: a list of A, B and an old extensions image becomes A, B and the
// new one. Appending an image that is already listed returns the index as it is, so repeating the
// call changes nothing.
Result<v1::IndexPtr> Appender::Append(const ctx::Ctx& ctx, const v1::IndexPtr& index,
                                      const v1::ImagePtr& extensions, const std::vector<AppendOpt>& opts) const {
  AppendOptions ao{.auth = keychain_};
  for (const AppendOpt& o : opts) o(ao);
  auto digest = extensions->Digest(ctx);
  if (!digest) return Fail(Wrap(digest.error(), "error getting manifest digest"));
  auto m = index->IndexManifest(ctx);
  if (!m) return Fail(Wrap(m.error(), "error retrieving manifest list"));
  for (const v1::Descriptor& d : m->manifests) {
    if (d.digest == *digest) return index;
  }
  v1::IndexManifest out = *m;
  // Removes only entries marked as extensions; entries without the annotation, such as the
  // platform images, stay in their order.
  std::erase_if(out.manifests, [](const v1::Descriptor& d) {
    auto it = d.annotations.find(std::string(kAnnotationKey));
    return it != d.annotations.end() && it->second == kExtensionsAnnotation;
  });
  v1::Descriptor ext;
  // The image's own manifest type: Docker schema 2 for images of
  // ImageFromFiles; another type would make the entry lie about its target.
  ext.media_type = QO_TRY(extensions->MediaType(ctx));
  ext.digest = *digest;
  ext.size = QO_TRY(extensions->Size(ctx));
  // This mark is what the removal step above looks for the next time an extensions image is
  // appended.
  ext.annotations[std::string(kAnnotationKey)] = std::string(kExtensionsAnnotation);
  out.manifests.push_back(std::move(ext));
  // The new index holds just the extensions image itself. The old index goes along as the base,
  // because the other entries in the manifest are resolved through it.
  return NewIndex(std::move(out), {extensions}, index);
}

// Wraps one image in an index with a single entry, and the image keeps its digest. The entry has
// no platform set, unlike those made by BuildIndex.
Result<v1::IndexPtr> Appender::ConvertImageToIndex(const ctx::Ctx& ctx, const v1::ImagePtr& img) const {
  v1::Hash digest = QO_TRY(img->Digest(ctx));
  // Called for its error alone: an image with an unreadable manifest is turned down before an
  // index points to it.
  QO_TRY(img->Manifest(ctx));
  v1::Descriptor d;
  d.media_type = QO_TRY(img->MediaType(ctx));
  d.digest = digest;
  d.size = QO_TRY(img->Size(ctx));
  v1::IndexManifest m;
  m.media_type = std::string(v1::kOCIImageIndex);
  m.manifests.push_back(std::move(d));
  return NewIndex(std::move(m), {img});
}

}  // namespace qo::xpkg
