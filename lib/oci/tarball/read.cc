/*
 * Opens an image archive by scanning its tar headers once into a map from cleaned name to body
 * offset and size, then parses manifest.json through that map. After that the archive is never
 * walked again: ImageAt resolves names with Find, reads and checks the config, and gives each
 * layer an opener that reads its section of the file on demand. Images and layers share ownership
 * of the Tarball, so a temporary file behind it is deleted only after the last of them is gone.
 * The manifest of an image is computed on first request and then kept.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "lib/fs/fs.h"
#include "lib/fs/temp.h"
#include "lib/json/json.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/name/name.h"
#include "lib/oci/tarball/tarball.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::oci::tarball {

namespace {

constexpr int64_t kMaxJSON = 64 << 20;  // manifest.json and configs: far below this

Error Bad(const std::string& path, std::string_view what) {
  return Errorf("invalid tarball {}: {}", path, what).WithKind(kBadTarball);
}
// Keeps the cause in the error chain: a config digest mismatch wrapped here still answers to
// v1::kDigestMismatch as well as to kBadTarball.
Error Bad(const std::string& path, const Error& cause) {
  return Wrapf(cause, "invalid tarball {}", path).WithKind(kBadTarball);
}

// Counts the bytes read, so that entry bodies can be found again by offset.
class CountingSource : public v1::Source {
 public:
  // Holds a reference only, so `in` must outlive this object.
  explicit CountingSource(v1::Source& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = QO_TRY(in_.Read(buf));
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  int64_t pos() const { return pos_; }

 private:
  v1::Source& in_;
  int64_t pos_ = 0;
};

// The name relative to the archive's root, or nothing when it leaves it.
std::optional<std::string> Inside(std::string_view name) {
  // Counts how deep the path is at each element, so a name that leaves the root midway is refused
  // even if it comes back: "a/../../b" goes 1, 0, -1 and fails, while "a/../b" goes 1, 0, 1 and
  // becomes "b".
  int depth = 0;
  for (const auto& el : fs::PathElements(name)) {
    if (el == "..") {
      if (--depth < 0) return std::nullopt;
    } else if (el != "." && !el.empty()) {
      ++depth;
    }
  }
  // The added slash makes absolute and relative names the same key: "/a/b", "./a/b" and "a/b" all
  // end as "a/b". Entries are stored and looked up in this form, so both sides must go through
  // Inside.
  std::string clean = fs::Clean("/" + std::string(name));
  return clean == "/" ? std::string(".") : clean.substr(1);
}

// The digest a blob's name promises: "blobs/sha256/<hex>", "<hex>.json",
// "sha256:<hex>" (older writers); nothing for other names.
std::optional<v1::Hash> DigestFromName(const std::string& name) {
  std::string base = fs::Base(name);
  // The suffix goes first, then the prefix, so "sha256:<hex>.json" is also reduced to its hex.
  // Whether the remainder is a digest is left to Hash::Parse: "layer.tar" fails there and yields
  // nothing.
  if (base.ends_with(".json")) base.resize(base.size() - 5);
  if (base.starts_with("sha256:")) base = base.substr(7);
  auto h = v1::Hash::Parse("sha256:" + base);
  if (!h) return std::nullopt;
  return *h;
}

// An image put together from parts that ImageAt has already loaded. The archive stores no manifest
// in the form needed here, so RawManifest builds one from the config bytes and the layers'
// descriptors.
class TarballImage : public v1::Image {
 public:
  TarballImage(std::shared_ptr<const Tarball> tb, std::string config, std::vector<v1::LayerPtr> layers)
      : tb_(std::move(tb)), config_(std::move(config)), layers_(std::move(layers)) {}

  Result<std::string> MediaType(const ctx::Ctx&) const override {
    return std::string(v1::kDockerManifestSchema2);
  }
  Result<std::string> RawConfigFile(const ctx::Ctx&) const override { return config_; }
  Result<std::vector<v1::LayerPtr>> Layers(const ctx::Ctx&) const override { return layers_; }
  Result<std::string> RawManifest(const ctx::Ctx& ctx) const override {
    // Held during the whole computation, so concurrent callers wait for one result instead of each
    // hashing the layers. A failure leaves manifest_ unset, and the next call tries again.
    std::lock_guard lock(mu_);
    if (manifest_) return *manifest_;
    QO_TRY(layer::Precompute(ctx, layers_));
    v1::Manifest m;
    m.media_type = v1::kDockerManifestSchema2;
    m.config = {.media_type = std::string(v1::kDockerConfigJSON),
                .size = static_cast<int64_t>(config_.size()),
                .digest = v1::SHA256(config_)};
    for (const auto& l : layers_) m.layers.push_back(QO_TRY(l->Descriptor(ctx)));
    manifest_ = v1::MarshalManifest(m);
    return *manifest_;
  }

 private:
  std::shared_ptr<const Tarball> tb_;  // keeps a temporary file alive
  std::string config_;
  std::vector<v1::LayerPtr> layers_;
  mutable std::mutex mu_;
  mutable std::optional<std::string> manifest_;
};

Result<std::string> ReadSection(const std::string& path, const Tarball::Section& s) {
  // The size comes from the archive's own header, so it is checked before anything of that length
  // is read into memory.
  if (s.size > kMaxJSON) return Fail(Errorf("{} bytes is too large for a JSON document", s.size));
  auto src = QO_TRY(v1::FileSection::Open(path, s.offset, s.size));
  return v1::ReadAll(*src, kMaxJSON);
}

// Whether a section of the archive starts with gzip's magic bytes.
Result<bool> IsGzipSection(const std::string& path, const Tarball::Section& s) {
  if (s.size < 2) return false;
  auto src = QO_TRY(v1::FileSection::Open(path, s.offset, 2));
  std::string head = QO_TRY(v1::ReadAll(*src, 2));
  return head.size() == 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
}

}  // namespace

// Runs after the last image or layer that shares this Tarball is gone, and also when Open fails
// halfway through, which removes a partly written copy.
Tarball::~Tarball() {
  if (temporary_) ::unlink(path_.c_str());
}

Result<std::shared_ptr<Tarball>> Tarball::Open(const std::string& path) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr because ImageAt calls shared_from_this.
  std::shared_ptr<Tarball> tb(new Tarball());
  tb->path_ = path;
  {
    auto f = v1::FileSection::Open(path, 0, -1);
    if (!f) return Fail(Wrap(f.error(), "cannot open tarball").WithKind(kBadTarball));
    char magic[2] = {0, 0};
    auto n = (*f)->Read(std::span<char>(magic, 2));
    if (!n) return Fail(Bad(path, n.error()));
    if (*n == 2 && static_cast<unsigned char>(magic[0]) == 0x1f && static_cast<unsigned char>(magic[1]) == 0x8b) {
      // A compressed archive: decompressed once into a temporary file.
      auto gz_in = QO_TRY(v1::FileSection::Open(path, 0, -1));
      tar::GzipReader gz(*gz_in);
      // Only a unique name is needed from this call: the descriptor is closed and AtomicFile
      // writes to the path instead.
      fs::OwnedFile made = QO_TRY(fs::OpenUserTempFile("tarball-", ".tar"));
      ::close(made.fd);
      std::string tmp = std::move(made.path);
      // path_ must point to the copy before temporary_ is set, or the destructor would delete the
      // caller's archive.
      tb->path_ = tmp;
      tb->temporary_ = true;  // removed by the destructor from here on
      auto out = QO_TRY(v1::AtomicFile::Create(tmp));
      auto copied = v1::Copy(gz, *out);
      if (!copied) return Fail(Bad(path, copied.error()));
      // The data has to be committed before the file is opened again by name below.
      QO_TRY(out->Commit());
    }
  }
  auto file = QO_TRY(v1::FileSection::Open(tb->path_, 0, -1));
  CountingSource counting(*file);
  tar::Reader r(counting);
  for (;;) {
    auto hdr = r.Next();
    if (!hdr) return Fail(Bad(path, hdr.error()));
    if (!*hdr) break;
    const tar::Header& h = **hdr;
    auto name = Inside(h.name);
    if (!name) return Fail(Bad(path, fmt::format("entry {:?} leaves the archive", h.name)));
    Entry e;
    e.type = h.typeflag;
    // Relies on the reader having consumed the header and none of the body when Next returns. For
    // a first entry with a single 512-byte header block, the offset is 512.
    e.offset = counting.pos();
    e.size = h.size;
    e.link = h.linkname;
    // A repeated name replaces the earlier entry, as it would when unpacking the tar.
    tb->entries_[*name] = std::move(e);
  }
  auto mf = tb->Find("manifest.json");
  if (!mf) return Fail(Bad(path, "no manifest.json (not an archive of images)"));
  auto text = ReadSection(tb->path_, *mf);
  if (!text) return Fail(Bad(path, Wrap(text.error(), "manifest.json")));
  auto manifest = json::Unmarshal<std::vector<Description>>(*text);
  if (!manifest) return Fail(Bad(path, Wrap(manifest.error(), "manifest.json")));
  for (const auto& d : *manifest) {
    if (d.config.empty()) return Fail(Bad(path, "manifest.json: an image has no config"));
  }
  tb->manifest_ = std::move(*manifest);
  return tb;
}

Result<std::shared_ptr<Tarball>> Tarball::OpenTemporary(const std::string& path) {
  auto tb = Open(path);
  // path_ differs from the argument only when Open made a decompressed copy. The given file is
  // then no longer needed and goes at once, just as it does on failure.
  if (!tb || (*tb)->path_ != path) ::unlink(path.c_str());
  if (tb && (*tb)->path_ != path) {
    // A compressed archive was decompressed into a temporary file of its own.
    return tb;
  }
  if (tb) (*tb)->temporary_ = true;
  return tb;
}

Result<Tarball::Section> Tarball::Find(const std::string& name) const {
  auto cur = Inside(name);
  if (!cur) return Fail(Bad(path_, fmt::format("{:?} leaves the archive", name)));
  // The limit ends link cycles. Sixteen lookups allow a chain of at most 15 links, since the last
  // lookup has to land on the file itself.
  for (int hops = 0; hops < 16; ++hops) {
    auto it = entries_.find(*cur);
    if (it == entries_.end()) return Fail(Bad(path_, fmt::format("no file {:?}", name)));
    const Entry& e = it->second;
    if (e.type == tar::kTypeSymlink || e.type == tar::kTypeLink) {
      // A hard link names its target from the archive's root, a symlink from its own folder:
      // "bbb/layer.tar" pointing to "../aaa/layer.tar" gives "aaa/layer.tar". An absolute symlink
      // target is taken from the archive's root, never from the host's.
      std::string target = e.type == tar::kTypeLink || fs::IsAbs(e.link) ? e.link : fs::Join(fs::Dir(*cur), e.link);
      cur = Inside(target);
      if (!cur) return Fail(Bad(path_, fmt::format("{:?} links outside the archive", name)));
      continue;
    }
    // Old tar writers mark regular files with a NUL type instead of '0'.
    if (e.type != tar::kTypeReg && e.type != '\0') return Fail(Bad(path_, fmt::format("{:?} is not a file", name)));
    return Section{e.offset, e.size};
  }
  return Fail(Bad(path_, fmt::format("{:?}: too many links", name)));
}

Result<v1::ImagePtr> Tarball::ImageAt(size_t index) const {
  if (index >= manifest_.size()) {
    return Fail(Errorf("tarball {} holds {} images, no image {}", path_, manifest_.size(), index).WithKind(v1::kNotFound));
  }
  const Description& d = manifest_[index];
  auto cs = QO_TRY(Find(d.config));
  auto config = ReadSection(path_, cs);
  if (!config) return Fail(Bad(path_, Wrapf(config.error(), "config {}", d.config)));
  // Only a name that carries a digest can be checked; a config under another name is accepted as
  // it is.
  if (auto want = DigestFromName(d.config)) {
    v1::Hash got = v1::SHA256(*config);
    if (got != *want) return Fail(Bad(path_, v1::DigestMismatch(fmt::format("config {}", d.config), *want, got)));
  }
  auto cfg = v1::ConfigFile::Parse(*config);
  if (!cfg) return Fail(Bad(path_, Wrapf(cfg.error(), "config {}", d.config)));
  auto diff_ids = cfg->DiffIDs();
  // Layers and diff IDs are paired by position below, so unequal counts would index past the end
  // of diff_ids.
  if (diff_ids.size() != d.layers.size()) {
    return Fail(Bad(path_, fmt::format("image {} lists {} layers, its config {} diff IDs", index, d.layers.size(),
                                       diff_ids.size())));
  }
  std::vector<v1::LayerPtr> layers;
  for (size_t i = 0; i < d.layers.size(); ++i) {
    Section s = QO_TRY(Find(d.layers[i]));
    // A gzip blob named by its digest (as this package's writer and OCI
    // layouts name them) needs no pass over its bytes to be pushed: the
    // digest and size are taken from the name and the archive's index, and
    // every read of the blob is checked against them.
    std::optional<v1::Hash> digest;
    // A layer such as "aaa/layer.tar" has no digest in its name and is not opened here at all. A
    // plain tar named by digest is left without one too, as the name is used only for gzip blobs.
    if (auto named = DigestFromName(d.layers[i]); named && QO_TRY(IsGzipSection(path_, s))) digest = named;
    // Each layer keeps the archive alive: the layers outlive the image when
    // another image is built on top of them, and the archive may be a
    // temporary file that goes with it.
    layers.push_back(layer::FromOpener(
        [tb = shared_from_this(), s](const ctx::Ctx&) -> Result<v1::SourcePtr> {
          // Each call opens its own section, so several readers of one layer do not disturb each
          // other's position.
          return v1::SourcePtr(QO_TRY(v1::FileSection::Open(tb->path(), s.offset, s.size)));
        },
        {.media_type = std::string(v1::kDockerLayer),
         .digest = digest,
         .diff_id = diff_ids[i],
         .size = digest ? std::optional<int64_t>(s.size) : std::nullopt}));
  }
  return v1::ImagePtr(std::make_shared<TarballImage>(shared_from_this(), std::move(*config), std::move(layers)));
}

Result<v1::ImagePtr> Tarball::Image(const std::string& tag) const {
  if (tag.empty()) {
    if (manifest_.size() != 1) {
      return Fail(Errorf("tarball {} holds {} images: name the one to read by its tag", path_, manifest_.size()));
    }
    return ImageAt(0);
  }
  auto want = name::Tag::New(tag);
  if (!want) return Fail(Wrapf(want.error(), "invalid tag {:?}", tag));
  for (size_t i = 0; i < manifest_.size(); ++i) {
    for (const auto& t : manifest_[i].repo_tags) {
      auto have = name::Tag::New(t);
      // Both sides are compared in full form, and the first image in manifest order wins. Stored
      // tags that do not parse are passed over instead of failing the lookup.
      if (have && have->Name() == want->Name()) return ImageAt(i);
    }
  }
  return Fail(Errorf("tag {:?} not found in tarball {}", tag, path_).WithKind(v1::kNotFound));
}

Result<std::vector<v1::ImagePtr>> Tarball::Images() const {
  std::vector<v1::ImagePtr> out;
  // One image that cannot be read fails the whole call.
  for (size_t i = 0; i < manifest_.size(); ++i) out.push_back(QO_TRY(ImageAt(i)));
  return out;
}

Result<v1::ImagePtr> ImageFromPath(const std::string& path, const std::string& tag) {
  auto tb = QO_TRY(Tarball::Open(path));
  return tb->Image(tag);
}

}  // namespace qo::oci::tarball
