/*
 * Puts a disk cache in front of an image's layers. CachingImage looks each layer up by digest
 * through Wrap: a hit becomes a CachedLayer, which reads the cached bytes but reports the
 * original's metadata, and a miss becomes a StoringLayer. Reading a StoringLayer's compressed
 * stream runs through a TeeSource, which copies the bytes to a file and commits it at the end if
 * the hash is right. The choice between hit and miss is made when the layer is asked for, not when
 * it is read.
 */
#include "lib/oci/cache/cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "lib/oci/layer/layer.h"

namespace qo::oci::cache {

Error ErrNotFound() { return New("layer was not found").WithKind(kNotFound); }

namespace {

// Passes `inner` through while writing it to `file`; at the end the bytes
// must hash to `want` before the file is committed.
class TeeSource : public v1::Source {
 public:
  TeeSource(v1::SourcePtr inner, std::unique_ptr<v1::AtomicFile> file, v1::Hash want)
      : inner_(std::move(inner)), file_(std::move(file)), want_(std::move(want)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = QO_TRY(inner_->Read(buf));
    // Without a file, because it was finished or a write failed, the stream is a plain
    // pass-through.
    if (!file_) return n;
    // A read of zero bytes marks the end of the stream, the one point where the hash covers the
    // whole blob.
    if (n == 0) {
      // A failed commit only costs the cache entry.
      if (hasher_.Sum() == want_) (void)file_->Commit();
      // Dropping the file also keeps a further read at the end from committing a second time.
      file_.reset();
      return n;
    }
    hasher_.Update(std::string_view(buf.data(), n));
    // A failed write, on a full disk for example, ends the caching but not the read: the caller
    // still gets its bytes.
    if (!file_->Write(std::string_view(buf.data(), n))) file_.reset();
    return n;
  }

 private:
  v1::SourcePtr inner_;
  std::unique_ptr<v1::AtomicFile> file_;
  v1::Hash want_;
  v1::Hasher hasher_;
};

// A layer whose compressed stream, read to its end, lands in the cache.
class StoringLayer : public v1::Layer {
 public:
  StoringLayer(v1::LayerPtr inner, std::string dir) : inner_(std::move(inner)), dir_(std::move(dir)) {}
  Result<v1::Hash> Digest(const ctx::Ctx& ctx) const override { return inner_->Digest(ctx); }
  Result<v1::Hash> DiffID(const ctx::Ctx& ctx) const override { return inner_->DiffID(ctx); }
  Result<int64_t> Size(const ctx::Ctx& ctx) const override { return inner_->Size(ctx); }
  Result<std::string> MediaType(const ctx::Ctx& ctx) const override { return inner_->MediaType(ctx); }
  Result<v1::Descriptor> Descriptor(const ctx::Ctx& ctx) const override { return inner_->Descriptor(ctx); }
  // This stream bypasses the cache: a caller that reads just the uncompressed form stores nothing.
  Result<v1::SourcePtr> Uncompressed(const ctx::Ctx& ctx) const override { return inner_->Uncompressed(ctx); }
  Result<v1::SourcePtr> Compressed(const ctx::Ctx& ctx) const override {
    // The digest is needed before the first byte flows, since it names the file and is the hash
    // the stream must match.
    v1::Hash d = QO_TRY(inner_->Digest(ctx));
    v1::SourcePtr src = QO_TRY(inner_->Compressed(ctx));
    std::error_code ec;
    // The error is ignored here because a folder that could not be made shows up as a failed
    // Create below.
    std::filesystem::create_directories(dir_, ec);
    auto file = v1::AtomicFile::Create(dir_ + "/" + d.String(), 0644);
    if (!file) return src;  // caching is best effort
    return v1::SourcePtr(std::make_unique<TeeSource>(std::move(src), std::move(*file), d));
  }

 private:
  v1::LayerPtr inner_;
  std::string dir_;
};

// Holds no index in memory: the folder is the whole state, so an entry another process adds is
// found by the next Get.
class FilesystemCache : public Cache {
 public:
  explicit FilesystemCache(std::string dir) : dir_(std::move(dir)) {}
  // Writes nothing itself; the entry appears once the returned layer's compressed stream has been
  // read to its end.
  Result<v1::LayerPtr> Put(const ctx::Ctx&, const v1::LayerPtr& layer) override {
    return v1::LayerPtr(std::make_shared<StoringLayer>(layer, dir_));
  }
  Result<v1::LayerPtr> Get(const ctx::Ctx& ctx, const v1::Hash& h) override {
    QO_TRY(ctx.Check());
    if (h.empty()) return Fail(ErrNotFound());
    std::string path = dir_ + "/" + h.String();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // ENOTDIR means a part of the path is not a folder, so the entry cannot exist and this
      // counts as a miss too. Other errors, such as a denied permission, are reported as they are.
      if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrNotFound());
      return Fail(fs::PathError("stat", path, errno));
    }
    // as_is serves the file byte for byte. Without it the layer code could gzip a blob that was
    // stored uncompressed, and its digest would no longer be `h`.
    return layer::FromFile(path, {.as_is = true});
  }
  Status Delete(const ctx::Ctx&, const v1::Hash& h) override {
    std::string path = dir_ + "/" + h.String();
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return Fail(fs::PathError("remove", path, errno));
    return Ok();
  }

 private:
  std::string dir_;
};

// A cached layer described as the image's own layer.
class CachedLayer : public v1::Layer {
 public:
  CachedLayer(v1::LayerPtr cached, v1::LayerPtr original) : cached_(std::move(cached)), original_(std::move(original)) {}
  // Metadata comes from the original because the cache file holds just the blob, not its media
  // type or annotations.
  Result<v1::Hash> Digest(const ctx::Ctx& ctx) const override { return original_->Digest(ctx); }
  Result<v1::Hash> DiffID(const ctx::Ctx& ctx) const override { return original_->DiffID(ctx); }
  Result<int64_t> Size(const ctx::Ctx& ctx) const override { return original_->Size(ctx); }
  Result<std::string> MediaType(const ctx::Ctx& ctx) const override { return original_->MediaType(ctx); }
  Result<v1::Descriptor> Descriptor(const ctx::Ctx& ctx) const override { return original_->Descriptor(ctx); }
  Result<v1::SourcePtr> Compressed(const ctx::Ctx& ctx) const override { return cached_->Compressed(ctx); }
  Result<v1::SourcePtr> Uncompressed(const ctx::Ctx& ctx) const override { return cached_->Uncompressed(ctx); }

 private:
  v1::LayerPtr cached_;
  v1::LayerPtr original_;
};

class CachingImage : public v1::Image {
 public:
  CachingImage(v1::ImagePtr img, CachePtr c) : img_(std::move(img)), c_(std::move(c)) {}
  Result<std::string> MediaType(const ctx::Ctx& ctx) const override { return img_->MediaType(ctx); }
  Result<std::string> RawManifest(const ctx::Ctx& ctx) const override { return img_->RawManifest(ctx); }
  Result<std::string> RawConfigFile(const ctx::Ctx& ctx) const override { return img_->RawConfigFile(ctx); }
  Result<std::vector<v1::LayerPtr>> Layers(const ctx::Ctx& ctx) const override {
    std::vector<v1::LayerPtr> out;
    for (const v1::LayerPtr& l : QO_TRY(img_->Layers(ctx))) out.push_back(QO_TRY(Wrap(ctx, l)));
    return out;
  }
  Result<v1::LayerPtr> LayerByDigest(const ctx::Ctx& ctx, const v1::Hash& h) const override {
    return Wrap(ctx, QO_TRY(img_->LayerByDigest(ctx, h)));
  }

 private:
  Result<v1::LayerPtr> Wrap(const ctx::Ctx& ctx, const v1::LayerPtr& l) const {
    v1::Hash d = QO_TRY(l->Digest(ctx));
    auto cached = c_->Get(ctx, d);
    if (cached) return v1::LayerPtr(std::make_shared<CachedLayer>(*cached, l));
    // Only a miss falls through to Put; any other cache error fails the call rather than being
    // hidden by a read from the source.
    if (!Is(cached.error(), kNotFound)) return Fail(cached.error());
    return c_->Put(ctx, l);
  }

  v1::ImagePtr img_;
  CachePtr c_;
};

}  // namespace

CachePtr NewFilesystemCache(std::string dir) { return std::make_shared<FilesystemCache>(std::move(dir)); }

v1::ImagePtr Image(v1::ImagePtr img, CachePtr c) { return std::make_shared<CachingImage>(std::move(img), std::move(c)); }

}  // namespace qo::oci::cache
