/*
 * Turns a list of images into one tar archive that carries two tables of contents over the same
 * blobs: index.json for the OCI layout and manifest.json with tags, config and layer paths. Write
 * first compresses layers, merges entries with equal image digests and builds both tables in
 * memory. Only then does it stream the tables, followed by the blobs, using a set of digests to
 * store each blob once. WriteToFile runs the same path into an atomic file and commits it last.
 */
#include <set>

#include "lib/json/json.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/name/name.h"
#include "lib/oci/tarball/tarball.h"
#include "lib/tar/tar.h"

namespace qo::oci::tarball {

namespace {

std::string BlobPath(const v1::Hash& h) { return "blobs/" + h.Algorithm() + "/" + h.Hex(); }

// "repo:tag" as it will be written: the text given, with ":latest" added when
// it names no tag.
Result<std::pair<std::string, name::Tag>> NormalTag(const std::string& text) {
  // Tested before parsing, so a digest reference gets this message rather than whatever
  // name::Tag::New makes of it.
  if (text.find('@') != std::string::npos) {
    return Fail(Errorf("invalid tag {:?}: an archive's tags cannot hold a digest", text));
  }
  auto tag = name::Tag::New(text);
  if (!tag) return Fail(Wrapf(tag.error(), "invalid tag {:?}", text));
  std::string written = text;
  std::string suffix = ":" + tag->TagStr();
  // The parsed tag decides whether the text already names one. "repo:v1" ends with ":v1" and stays
  // as it is; "localhost:5000/app" parses with the default tag, does not end with ":latest" and
  // becomes "localhost:5000/app:latest", the port colon not being mistaken for a tag.
  if (!(written.size() > suffix.size() && written.ends_with(suffix) &&
        written.find('/', written.size() - suffix.size()) == std::string::npos)) {
    written += suffix;
  }
  return std::pair<std::string, name::Tag>(written, *tag);
}

// One distinct image of the archive, gathering the tags of every entry that has its digest. The
// image pointer comes from the first such entry.
struct Planned {
  v1::ImagePtr image;
  v1::Hash digest;
  std::vector<std::pair<std::string, std::string>> tags;  // written text, full name
};

tar::Header FileHeader(const std::string& name, int64_t size) {
  tar::Header h;
  h.name = name;
  h.size = size;
  h.mode = 0644;
  return h;
}

Status WriteFile(tar::Writer& w, const std::string& name, std::string_view data) {
  QO_TRY(w.WriteHeader(FileHeader(name, static_cast<int64_t>(data.size()))));
  return w.Write(data);
}

}  // namespace

Status Write(const ctx::Ctx& ctx, const std::vector<Entry>& images, v1::Sink& out, const WriteOptions& opts) {
  // Compress every distinct layer first, in parallel, so that sizes and
  // digests are known before the first header is written.
  std::vector<v1::LayerPtr> all_layers;
  for (const auto& e : images) {
    // The later loops dereference e.image without a check and rely on this one.
    if (e.image == nullptr) return Fail("tarball: an entry has no image");
    for (auto& l : QO_TRY(e.image->Layers(ctx))) all_layers.push_back(std::move(l));
  }
  QO_TRY(layer::Precompute(ctx, all_layers, opts.parallelism));

  std::vector<Planned> planned;
  for (const auto& e : images) {
    v1::Hash digest = QO_TRY(e.image->Digest(ctx));
    Planned* p = nullptr;
    for (auto& q : planned) {
      if (q.digest == digest) p = &q;
    }
    // p points into the vector and may dangle after a later emplace_back, so it is used only
    // within this iteration.
    if (p == nullptr) p = &planned.emplace_back(Planned{e.image, digest, {}});
    for (const auto& t : e.tags) {
      auto [written, tag] = QO_TRY(NormalTag(t));
      p->tags.emplace_back(written, tag.Name());
    }
  }

  std::vector<Description> manifest;
  v1::IndexManifest index;
  index.media_type = v1::kOCIImageIndex;
  for (const auto& p : planned) {
    Description d;
    d.config = BlobPath(QO_TRY(p.image->ConfigName(ctx)));
    for (const auto& [written, full] : p.tags) d.repo_tags.push_back(written);
    for (const auto& l : QO_TRY(p.image->Layers(ctx))) d.layers.push_back(BlobPath(QO_TRY(l->Digest(ctx))));
    manifest.push_back(std::move(d));
    v1::Descriptor desc = QO_TRY(v1::DescriptorOf(ctx, *p.image));
    // An untagged image still needs one descriptor to be found in the index. An image with two
    // tags gets two descriptors that differ only in their annotations.
    if (p.tags.empty()) index.manifests.push_back(desc);
    for (const auto& [written, full] : p.tags) {
      v1::Descriptor tagged = desc;
      tagged.annotations["io.containerd.image.name"] = full;
      // The last colon is the one before the tag: "localhost:5000/app:v1" gives "v1", while the
      // first colon would give the port.
      tagged.annotations["org.opencontainers.image.ref.name"] = full.substr(full.rfind(':') + 1);
      index.manifests.push_back(std::move(tagged));
    }
  }

  tar::Writer w(out);
  auto dir = [&](const std::string& name) -> Status {
    tar::Header h;
    h.typeflag = tar::kTypeDir;
    h.name = name;
    h.mode = 0755;
    return w.WriteHeader(h);
  };
  // Hash accepts and produces sha256 only, so this single algorithm directory covers what BlobPath
  // returns.
  QO_TRY(dir("blobs/"));
  QO_TRY(dir("blobs/sha256/"));
  QO_TRY(WriteFile(w, "oci-layout", R"({"imageLayoutVersion":"1.0.0"})"));
  QO_TRY(WriteFile(w, "index.json", v1::MarshalIndexManifest(index)));
  QO_TRY(WriteFile(w, "manifest.json", QO_TRY(json::Marshal(manifest))));

  // Shared by manifests, configs and layers across all images, so a base layer used by two images
  // is stored once.
  std::set<v1::Hash> written;
  for (const auto& p : planned) {
    QO_TRY(ctx.Check());
    if (written.insert(p.digest).second) {
      QO_TRY(WriteFile(w, BlobPath(p.digest), QO_TRY(p.image->RawManifest(ctx))));
    }
    v1::Hash config_name = QO_TRY(p.image->ConfigName(ctx));
    if (written.insert(config_name).second) {
      std::string config = QO_TRY(p.image->RawConfigFile(ctx));
      // The tables already written name this config by digest, so its bytes are checked before
      // they go in under that name.
      if (v1::SHA256(config) != config_name) return Fail(v1::DigestMismatch("config", config_name, v1::SHA256(config)));
      QO_TRY(WriteFile(w, BlobPath(config_name), config));
    }
    for (const auto& l : QO_TRY(p.image->Layers(ctx))) {
      QO_TRY(ctx.Check());
      v1::Hash digest = QO_TRY(l->Digest(ctx));
      if (!written.insert(digest).second) continue;
      int64_t size = QO_TRY(l->Size(ctx));
      v1::SourcePtr src = QO_TRY(l->Compressed(ctx));
      // The tar header promises exactly size bytes under this digest. A stream that is shorter,
      // longer or different fails the whole write.
      v1::VerifyingSource checked(std::move(src), digest, size);
      QO_TRY(w.WriteHeader(FileHeader(BlobPath(digest), size)));
      QO_TRY_WRAP(w.WriteFrom(checked), fmt::format("writing layer {}", digest));
    }
  }
  return w.Close();
}

Status WriteToFile(const ctx::Ctx& ctx, const std::string& path, const std::vector<Entry>& images,
                   const WriteOptions& opts) {
  auto file = QO_TRY(v1::AtomicFile::Create(path));
  // A failed Write returns here, so Commit is reached only with a complete archive.
  QO_TRY(Write(ctx, images, *file, opts));
  return file->Commit();
}

}  // namespace qo::oci::tarball
