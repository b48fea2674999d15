/*
 * Builds layers that can be read repeatedly, compressed or uncompressed, from input in either
 * form. The functions at the end turn bytes, files, streams or entry lists into an opener;
 * OpenerLayer calls it for each pass over the input, sniffs for gzip and stacks sources that
 * compress, decompress, hash or verify. Digest, diff ID and size come from the options when given,
 * otherwise from one pass in Compute, whose result is kept. Temporary files are held by shared
 * pointers, so each goes away with its last user.
 */
#include "lib/oci/layer/layer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "lib/ctx/task_group.h"
#include "lib/fs/fs.h"
#include "lib/fs/temp.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::oci::layer {

namespace {

using v1::Hash;
using v1::SourcePtr;

constexpr size_t kBuf = 256 * 1024;

// Replays the first bytes it peeked, then reads on.
class PeekedSource : public v1::Source {
 public:
  PeekedSource(SourcePtr inner, std::string head) : inner_(std::move(inner)), head_(std::move(head)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ < head_.size()) {
      // A read does not cross from the head into the inner stream: with two peeked bytes and a
      // ten-byte buffer it returns 2, and the next read goes to `inner_`.
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return inner_->Read(buf);
  }

 private:
  SourcePtr inner_;
  std::string head_;
  size_t pos_ = 0;
};

// Reads the first two bytes of `src` and tells whether they are gzip's magic;
// `src` is replaced by a stream that still starts at the beginning.
Result<bool> SniffGzip(SourcePtr& src) {
  std::string head(2, '\0');
  size_t got = 0;
  // A source may return one byte at a time, so this loops until it has two or the stream ends. A
  // one-byte or empty input leaves `got` below 2 and counts as not gzip.
  while (got < 2) {
    size_t n = QO_TRY(src->Read(std::span<char>(head.data() + got, 2 - got)));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  bool gz = got == 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
  src = std::make_unique<PeekedSource>(std::move(src), std::move(head));
  return gz;
}

class GzipCompressed : public v1::Source {
 public:
  // `gz_` reads through a reference to `*inner_`, so `inner_` must stay declared before it:
  // members are built in that order and destroyed in reverse.
  GzipCompressed(SourcePtr inner, int level) : inner_(std::move(inner)), gz_(*inner_, level) {}
  Result<size_t> Read(std::span<char> buf) override { return gz_.Read(buf); }

 private:
  SourcePtr inner_;
  tar::GzipCompressSource gz_;
};

class GzipDecompressed : public v1::Source {
 public:
  explicit GzipDecompressed(SourcePtr inner) : inner_(std::move(inner)), gz_(*inner_) {}
  Result<size_t> Read(std::span<char> buf) override { return gz_.Read(buf); }

 private:
  SourcePtr inner_;
  tar::GzipReader gz_;
};

// A file removed when the last layer using it goes.
struct TempFile {
  std::string path;
  ~TempFile() {
    // The path is empty when the file could not be created, and then there is nothing to remove.
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Copies what is read from `in` to a temporary file.
class TeeToTemp : public v1::Source {
 public:
  explicit TeeToTemp(v1::Source& in) : in_(in) {}
  ~TeeToTemp() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Must succeed before the first Read, which writes to `fd_`.
  Status Create() {
    file_ = std::make_shared<TempFile>();
    fs::OwnedFile made = QO_TRY(fs::OpenUserTempFile("layer-"));
    fd_ = made.fd;
    file_->path = std::move(made.path);
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = QO_TRY(in_.Read(buf));
    const char* p = buf.data();
    size_t left = n;
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(fs::PathError("write", file_->path, errno));
      p += w;
      left -= static_cast<size_t>(w);
    }
    return n;
  }
  // Sharing the file lets it outlive this source, whose destructor closes the descriptor but
  // leaves the path in place.
  std::shared_ptr<TempFile> file() const { return file_; }

 private:
  v1::Source& in_;
  int fd_ = -1;
  std::shared_ptr<TempFile> file_;
};

// The options decide what the layer is: `as_is` keeps the input's bytes, `uncompressed` makes the
// blob a plain tar, and neither makes it gzip. Input already in the wanted form is passed through
// unchanged.
class OpenerLayer : public v1::Layer {
 public:
  OpenerLayer(Opener open, Options opts) : open_(std::move(open)), opts_(std::move(opts)) {}

  Result<Hash> Digest(const ctx::Ctx& ctx) const override {
    // A given digest is returned without opening the input; it is checked when the content is
    // read.
    if (opts_.digest) return *opts_.digest;
    return QO_TRY(Compute(ctx)).digest;
  }
  Result<Hash> DiffID(const ctx::Ctx& ctx) const override {
    if (opts_.diff_id) return *opts_.diff_id;
    return QO_TRY(Compute(ctx)).diff_id;
  }
  Result<int64_t> Size(const ctx::Ctx& ctx) const override {
    if (opts_.size) return *opts_.size;
    return QO_TRY(Compute(ctx)).size;
  }
  Result<std::string> MediaType(const ctx::Ctx&) const override {
    if (!opts_.media_type.empty()) return opts_.media_type;
    // With `as_is` the `uncompressed` option has no effect on the content, so it must not change
    // the media type either.
    return std::string(opts_.uncompressed && !opts_.as_is ? v1::kOCIUncompressedLayer : v1::kOCILayer);
  }
  Result<v1::Descriptor> Descriptor(const ctx::Ctx& ctx) const override {
    v1::Descriptor d = QO_TRY(v1::Layer::Descriptor(ctx));
    d.annotations = opts_.annotations;
    d.urls = opts_.urls;
    return d;
  }

  Result<SourcePtr> Compressed(const ctx::Ctx& ctx) const override {
    std::shared_ptr<TempFile> spool;
    {
      std::lock_guard lock(mu_);
      // A spool is there only after Compute has compressed the input with `opts_.spool` set; until
      // then each call compresses again.
      if (facts_) spool = facts_->spool;
    }
    if (spool) {
      // The file lives as long as `spool`, which the stream keeps.
      class Spooled : public v1::Source {
       public:
        // `in_` is declared after `f_`, so the open stream is destroyed before the file can be
        // removed.
        Spooled(std::shared_ptr<TempFile> f, SourcePtr in) : f_(std::move(f)), in_(std::move(in)) {}
        Result<size_t> Read(std::span<char> buf) override { return in_->Read(buf); }

       private:
        std::shared_ptr<TempFile> f_;
        SourcePtr in_;
      };
      auto in = QO_TRY(v1::FileSection::Open(spool->path));
      return SourcePtr(std::make_unique<v1::CtxSource>(ctx, std::make_unique<Spooled>(spool, std::move(in))));
    }
    auto [src, gz_in] = QO_TRY(OpenSniffed(ctx));
    if (opts_.as_is) {
      // stored as it came
    } else if (gz_in && opts_.uncompressed) {
      src = std::make_unique<GzipDecompressed>(std::move(src));
    } else if (!gz_in && !opts_.uncompressed) {
      // The input is the plain tar here, so the diff ID has to be checked before compression
      // changes the bytes.
      if (opts_.diff_id) src = std::make_unique<v1::VerifyingSource>(std::move(src), *opts_.diff_id);
      // Must use the same level as Compute: another level can give other bytes, and so another
      // digest.
      src = std::make_unique<GzipCompressed>(std::move(src), opts_.gzip_level);
    }
    // Placed last because the digest names the blob as handed out, after any conversion. A size of
    // -1 is passed when none was given.
    if (opts_.digest) src = std::make_unique<v1::VerifyingSource>(std::move(src), *opts_.digest, opts_.size.value_or(-1));
    return SourcePtr(std::make_unique<v1::CtxSource>(ctx, std::move(src)));
  }

  Result<SourcePtr> Uncompressed(const ctx::Ctx& ctx) const override {
    if (opts_.media_type == v1::kOCILayerZStd) {
      return Fail(Errorf("layer of media type {} cannot be decompressed: only gzip is supported", opts_.media_type));
    }
    auto [src, gz_in] = QO_TRY(OpenSniffed(ctx));
    if (gz_in) {
      // The digest describes these gzip bytes unless the layer is to be an uncompressed one. In
      // that case it names the tar, and checking it here would refuse good input.
      if (opts_.digest && (opts_.as_is || !opts_.uncompressed)) {
        src = std::make_unique<v1::VerifyingSource>(std::move(src), *opts_.digest, opts_.size.value_or(-1));
      }
      src = std::make_unique<GzipDecompressed>(std::move(src));
    }
    // Checked on the tar, whether it was unpacked above or came in that form.
    if (opts_.diff_id) src = std::make_unique<v1::VerifyingSource>(std::move(src), *opts_.diff_id);
    return SourcePtr(std::make_unique<v1::CtxSource>(ctx, std::move(src)));
  }

 private:
  // `size` and `digest` describe the blob that Compressed hands out, `diff_id` the tar inside it.
  // For an uncompressed layer the two hashes are equal.
  struct Facts {
    Hash digest;
    Hash diff_id;
    int64_t size = 0;
    std::shared_ptr<TempFile> spool;  // the compressed blob, when kept
  };

  Result<std::pair<SourcePtr, bool>> OpenSniffed(const ctx::Ctx& ctx) const {
    QO_TRY(ctx.Check());
    SourcePtr src = QO_TRY(open_(ctx));
    bool gz = QO_TRY(SniffGzip(src));
    return std::pair<SourcePtr, bool>(std::move(src), gz);
  }

  // One pass over the input for the digest, diff ID and size. Computed once;
  // a failure (a cancelled context included) is not kept.
  Result<Facts> Compute(const ctx::Ctx& ctx) const {
    // Held for the whole pass, so a second caller waits and then finds the facts instead of
    // reading the input again. `mu_` is taken inside it and just briefly, which lets Compressed
    // look for a spool while a pass is running.
    std::lock_guard lock(compute_mu_);
    {
      std::lock_guard l2(mu_);
      if (facts_) return *facts_;
    }
    auto [raw, gz_in] = QO_TRY(OpenSniffed(ctx));
    v1::CtxSource in(ctx, std::move(raw));
    Facts f;
    if (opts_.as_is && !gz_in) {
      // Stored bytes that are not gzip are not unpacked, so one sum serves as both digest and diff
      // ID.
      v1::HashingSource blob(in);
      QO_TRY_WRAP(v1::Drain(blob), "reading layer");
      f.size = blob.Count();
      f.digest = f.diff_id = blob.Sum();
    } else if (gz_in && (opts_.as_is || !opts_.uncompressed) && opts_.diff_id) {
      // The uncompressed digest is known: the blob is not decompressed to
      // take it again (Uncompressed() checks it on every read).
      v1::HashingSource blob(in);
      QO_TRY_WRAP(Drain(blob), "reading layer");
      f.size = blob.Count();
      f.digest = blob.Sum();
      f.diff_id = *opts_.diff_id;
    } else if (gz_in && (opts_.as_is || !opts_.uncompressed)) {
      // Draining `tar` pulls the input through `blob` and then `gunzip`, so a single pass hashes
      // both the gzip bytes and what they unpack to.
      v1::HashingSource blob(in);
      tar::GzipReader gunzip(blob);
      v1::HashingSource tar(gunzip);
      QO_TRY_WRAP(v1::Drain(tar), "reading layer");
      f.size = blob.Count();
      f.digest = blob.Sum();
      f.diff_id = tar.Sum();
    } else if (!gz_in && !opts_.uncompressed) {
      // The chain runs from tar to blob: the input is hashed, compressed, then hashed and counted
      // again. If 10 MB of tar packs to 3 MB, `size` and `digest` describe the 3 MB and `diff_id`
      // the 10 MB.
      v1::HashingSource tar(in);
      tar::GzipCompressSource gzip(tar, opts_.gzip_level);
      v1::HashingSource blob(gzip);
      std::optional<TeeToTemp> tee;
      if (opts_.spool) {
        // The tee sits at the end of the chain, so the spool receives the very bytes that `blob`
        // hashed.
        tee.emplace(blob);
        QO_TRY(tee->Create());
      }
      QO_TRY_WRAP(v1::Drain(tee ? static_cast<v1::Source&>(*tee) : blob), "compressing layer");
      f.size = blob.Count();
      f.digest = blob.Sum();
      f.diff_id = tar.Sum();
      if (tee) f.spool = tee->file();
    } else if (gz_in) {
      // gzip input for a layer that is to be uncompressed: the blob is the unpacked tar, so its
      // length is the size and one sum gives both hashes.
      tar::GzipReader gunzip(in);
      v1::HashingSource tar(gunzip);
      QO_TRY_WRAP(v1::Drain(tar), "reading layer");
      f.size = tar.Count();
      f.digest = f.diff_id = tar.Sum();
    } else {
      v1::HashingSource tar(in);
      QO_TRY_WRAP(v1::Drain(tar), "reading layer");
      f.size = tar.Count();
      f.digest = f.diff_id = tar.Sum();
    }
    // A wrong digest or diff ID in the options returns before `facts_` is set, so a mismatch is
    // not remembered as a result.
    if (opts_.digest && *opts_.digest != f.digest) return Fail(v1::DigestMismatch("layer", *opts_.digest, f.digest));
    if (opts_.diff_id && *opts_.diff_id != f.diff_id) {
      return Fail(v1::DigestMismatch("layer diff_id", *opts_.diff_id, f.diff_id));
    }
    std::lock_guard l2(mu_);
    facts_ = f;
    return f;
  }

  Opener open_;
  Options opts_;
  mutable std::mutex compute_mu_;  // one computing pass at a time
  mutable std::mutex mu_;          // guards the cached values below
  mutable std::optional<Facts> facts_;
};

class DescribedLayer : public v1::Layer {
 public:
  DescribedLayer(v1::LayerPtr base, std::map<std::string, std::string> annotations, std::string media_type)
      : base_(std::move(base)), annotations_(std::move(annotations)), media_type_(std::move(media_type)) {}
  Result<Hash> Digest(const ctx::Ctx& ctx) const override { return base_->Digest(ctx); }
  Result<Hash> DiffID(const ctx::Ctx& ctx) const override { return base_->DiffID(ctx); }
  Result<int64_t> Size(const ctx::Ctx& ctx) const override { return base_->Size(ctx); }
  Result<std::string> MediaType(const ctx::Ctx& ctx) const override {
    if (!media_type_.empty()) return media_type_;
    return base_->MediaType(ctx);
  }
  Result<SourcePtr> Compressed(const ctx::Ctx& ctx) const override { return base_->Compressed(ctx); }
  Result<SourcePtr> Uncompressed(const ctx::Ctx& ctx) const override { return base_->Uncompressed(ctx); }
  Result<v1::Descriptor> Descriptor(const ctx::Ctx& ctx) const override {
    v1::Descriptor d = QO_TRY(base_->Descriptor(ctx));
    // An annotation given here replaces one of the same name from the base layer; the base's
    // others stay.
    for (const auto& [k, v] : annotations_) d.annotations[k] = v;
    if (!media_type_.empty()) d.media_type = media_type_;
    return d;
  }

 private:
  v1::LayerPtr base_;
  std::map<std::string, std::string> annotations_;
  std::string media_type_;
};

Result<std::string> CheckedPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return Fail(Errorf("invalid layer path {:?}: must be relative", path));
  // Looks at the path as given, before cleaning: "a/../b" is refused although it would clean to
  // "b".
  for (const auto& el : fs::PathElements(path)) {
    if (el == "..") return Fail(Errorf("invalid layer path {:?}: must not contain \"..\"", path));
  }
  std::string clean = fs::Clean(path);
  if (clean == ".") return Fail(Errorf("invalid layer path {:?}", path));
  return clean;
}

}  // namespace

// `open` is called anew for each pass over the input, so it must return a fresh stream from the
// beginning each time.
v1::LayerPtr FromOpener(Opener open, Options opts) {
  return std::make_shared<OpenerLayer>(std::move(open), std::move(opts));
}

v1::LayerPtr FromBytes(std::string data, Options opts) {
  // The opener holds the bytes by shared pointer, so copying it does not copy the data.
  auto shared = std::make_shared<const std::string>(std::move(data));
  return FromOpener(
      [shared](const ctx::Ctx&) -> Result<SourcePtr> { return SourcePtr(std::make_unique<tar::StringSource>(*shared)); },
      std::move(opts));
}

Result<v1::LayerPtr> FromFile(const std::string& path, Options opts) {
  // Opened once and dropped so that a missing file fails here and not at the first read. Later
  // streams open the path again, so the file must stay in place unchanged.
  QO_TRY(v1::FileSection::Open(path));
  return FromOpener(
      [path](const ctx::Ctx&) -> Result<SourcePtr> { return SourcePtr(QO_TRY(v1::FileSection::Open(path))); },
      std::move(opts));
}

// Reads `in` to its end before returning, which lets a source that can be read once back a layer
// that is read several times.
Result<v1::LayerPtr> FromStream(const ctx::Ctx& ctx, v1::Source& in, Options opts) {
  fs::OwnedFile made = QO_TRY(fs::OpenUserTempFile("layer-"));
  int fd = made.fd;
  auto file = std::make_shared<TempFile>();
  file->path = std::move(made.path);
  std::unique_ptr<char[]> buf(new char[kBuf]);
  // Errors are collected in `st` instead of returned at once, so that each way out of the loop
  // reaches the close below it.
  Status st = Ok();
  for (;;) {
    if (auto err = ctx.Err()) {
      st = Fail(*err);
      break;
    }
    auto n = in.Read(std::span<char>(buf.get(), kBuf));
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    const char* p = buf.get();
    size_t left = *n;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = Fail(fs::PathError("write", file->path, errno));
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    // The break on a failed write leaves just the inner loop; this one leaves the outer.
    if (!st) break;
  }
  ::close(fd);
  QO_TRY(st);  // the temporary file goes with `file`
  // The opener keeps `file`, and so the temporary file on disk, for as long as the layer can be
  // read.
  return FromOpener(
      [file](const ctx::Ctx&) -> Result<SourcePtr> { return SourcePtr(QO_TRY(v1::FileSection::Open(file->path))); },
      std::move(opts));
}

Result<std::string> TarOf(const std::vector<Entry>& entries) {
  tar::StringSink sink;
  tar::Writer w(sink);
  std::set<std::string> dirs;
  auto add_dir = [&](const std::string& dir) -> Status {
    // A folder gets one header however many entries lie in it, or if it is listed itself as well.
    if (!dirs.insert(dir).second) return Ok();
    tar::Header h;
    h.typeflag = tar::kTypeDir;
    h.name = dir + "/";
    h.mode = 0755;
    return w.WriteHeader(h);
  };
  for (const auto& e : entries) {
    std::string path = QO_TRY(CheckedPath(e.path));
    // Taken from the raw path because the cleaned one may have lost its trailing slash.
    // CheckedPath has refused an empty path, so back() is valid.
    bool is_dir = e.path.back() == '/';
    auto els = fs::PathElements(path);
    std::string prefix;
    // Writes the parents before the entry: "etc/app/conf" gives "etc/", then "etc/app/", and
    // leaves the last element to the code below.
    for (size_t i = 0; i + 1 < els.size(); ++i) {
      prefix = prefix.empty() ? els[i] : prefix + "/" + els[i];
      QO_TRY(add_dir(prefix));
    }
    if (is_dir) {
      QO_TRY(add_dir(path));
      continue;
    }
    tar::Header h;
    h.name = path;
    h.mode = e.mode;
    // An entry with a link becomes a symlink, and its `content` is ignored.
    if (!e.link.empty()) {
      h.typeflag = tar::kTypeSymlink;
      h.linkname = e.link;
      QO_TRY(w.WriteHeader(h));
      continue;
    }
    // The tar header precedes the data and states its length, so the size must be set before
    // WriteHeader.
    h.size = static_cast<int64_t>(e.content.size());
    QO_TRY(w.WriteHeader(h));
    QO_TRY(w.Write(e.content));
  }
  // Close finishes the archive, so it has to come before the bytes are taken from the sink.
  QO_TRY(w.Close());
  return std::move(sink.data());
}

Result<v1::LayerPtr> FromEntries(const std::vector<Entry>& entries, Options opts) {
  return FromBytes(QO_TRY(TarOf(entries)), std::move(opts));
}

v1::LayerPtr WithDescriptor(v1::LayerPtr base, std::map<std::string, std::string> annotations,
                            std::string media_type) {
  return std::make_shared<DescribedLayer>(std::move(base), std::move(annotations), std::move(media_type));
}

// Fills the layers' cached facts in parallel so that later calls need not wait. For an OpenerLayer
// the first call that has to compute does the pass and the other reuses it; values given in the
// options cost no read.
Status Precompute(const ctx::Ctx& ctx, const std::vector<v1::LayerPtr>& layers, int limit) {
  return ctx::ParallelFor(ctx, layers.size(), limit, [&](const ctx::Ctx& c, size_t i) -> Status {
    QO_TRY(layers[i]->Digest(c));
    QO_TRY(layers[i]->DiffID(c));
    return Ok();
  });
}

}  // namespace qo::oci::layer
