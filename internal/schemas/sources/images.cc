// The images source: YAML documents below a path in container images.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/imageutil/imageutil.h"
#include "internal/schemas/sources/sources.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/sha256.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/tar/tar.h"

namespace qo::schemas::sources {
namespace v1 = oci::v1;
namespace mutate = oci::mutate;
namespace {

// A bounded byte pipe: one thread writes (the Sink side), another reads (the
// Source side). Closing either side ends the other: a writer after the
// reader closed gets an error, a reader after the writer closed gets the
// rest and then the end (or the writer's error).
class Pipe final : public tar::Sink, public tar::Source {
 public:
  // Blocks while the pipe is full and passes large data on in pieces: a write of 3 MiB needs the
  // reader to make room at least twice. An error may come after part of the data was already
  // queued.
  Status Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      cv_.wait(lock, [&] { return reader_closed_ || buffered_ < kCapacity; });
      if (reader_closed_) return Fail("read side of the image stream closed");
      size_t n = std::min(data.size(), kCapacity - buffered_);
      // Copied, because the caller's view need not outlive this call.
      chunks_.emplace_back(data.substr(0, n));
      buffered_ += n;
      data.remove_prefix(n);
      // Both sides wait on the same condition variable, so each change of state wakes all waiters,
      // and each rechecks its own condition.
      cv_.notify_all();
    }
    return Ok();
  }
  // Blocks until there is data or the writer is done, then returns what is there, which may be
  // less than the buffer holds. Zero means the end.
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || writer_done_; });
    // Looked at before the writer's error, so everything written ahead of a failure is still
    // delivered.
    if (chunks_.empty()) {
      if (writer_error_) return Fail(*writer_error_);
      return size_t{0};
    }
    size_t n = 0;
    while (n < buf.size() && !chunks_.empty()) {
      std::string& front = chunks_.front();
      // Takes part of a chunk when the buffer is smaller. A 10-byte chunk read 4 bytes at a time
      // moves offset_ to 4, then 8, and is dropped after the last 2 bytes.
      size_t k = std::min(buf.size() - n, front.size() - offset_);
      std::copy_n(front.data() + offset_, k, buf.data() + n);
      n += k;
      offset_ += k;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    }
    buffered_ -= n;
    cv_.notify_all();
    return n;
  }
  // Must be called on failure as well as success, or the reader waits forever for more data.
  void CloseWriter(const Status& st) {
    std::lock_guard lock(mu_);
    writer_done_ = true;
    if (!st) writer_error_ = st.error();
    cv_.notify_all();
  }
  void CloseReader() {
    std::lock_guard lock(mu_);
    reader_closed_ = true;
    cv_.notify_all();
  }

 private:
  // 1 MiB of unread bytes at most, which bounds the memory however large the image is.
  static constexpr size_t kCapacity = 1 << 20;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;  // read position in chunks_.front()
  // The unread bytes of all chunks together, never above kCapacity.
  size_t buffered_ = 0;
  bool writer_done_ = false;
  bool reader_closed_ = false;
  std::optional<Error> writer_error_;
};

// Looks only at the last extension and ignores case: "crds/A.YML" counts, "a.yaml.txt" does not.
bool IsYAMLName(std::string_view name) {
  std::string base = fs::Base(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot);
  // The parameter is unsigned because std::tolower is undefined for negative char values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".yaml" || ext == ".yml";
}

// Serves several images as one source. The version hash and the file tree are each computed on
// first use and then kept, so later calls do not contact the registry again.
class ImagesSource final : public Source {
 public:
  ImagesSource(std::vector<ImageSource> images, std::shared_ptr<const xpkg::dep::Fetcher> fetcher,
               std::vector<project::v2alpha1::ImageConfig> configs)
      : images_(std::move(images)), fetcher_(std::move(fetcher)), configs_(std::move(configs)) {}

  // Built from the references as given, before any rewriting, so a mirror set in the project does
  // not change the identity of the source.
  std::string ID() const override {
    std::string ids;
    for (const auto& img : images_) {
      if (!ids.empty()) ids += ";";
      ids += img.ref.Context().Name() + "/" + img.path;
    }
    return "images://" + ids;
  }

  SourceType Type() const override { return SourceType(kSourceTypeCRD); }

  // Hashes the digests of the images in list order, so a changed image or a changed order gives a
  // new version. Only descriptors are requested, no layers.
  Result<std::string> Version(const ctx::Ctx& ctx) override {
    if (!hash_.empty()) return hash_;
    crypto::Sha256 h;
    for (const auto& img : images_) {
      name::Reference ref = QO_TRY(Rewrite(img.ref));
      auto desc = fetcher_->Head(ctx, ref);
      if (!desc) return Fail(Wrapf(desc.error(), "failed to get descriptor for image {}", ref.Name()));
      h.Write(fmt::format("{}:{}", desc->digest.Algorithm(), desc->digest.Hex()));
    }
    // Set only once every image has answered; after a failure it stays empty and the next call
    // tries again.
    hash_ = crypto::DigestHex(h.Sum());
    return hash_;
  }

  // All images write into one tree. If two hold a file of the same name, the later image in the
  // list replaces the earlier one's.
  Result<fs::FsPtr> Resources(const ctx::Ctx& ctx) override {
    if (fs_) return fs_;
    auto mem = fs::NewMemMapFs();
    for (const auto& img : images_) {
      name::Reference ref = QO_TRY(Rewrite(img.ref));
      auto image = fetcher_->Fetch(ctx, ref);
      if (!image) return Fail(Wrapf(image.error(), "failed to fetch image {}", ref.Name()));
      QO_TRY(ReadImage(ctx, **image, ref.Name(), img.path, *mem));
    }
    // Kept only when complete: a failure halfway drops the partial tree, and the next call starts
    // over.
    fs_ = mem;
    return fs_;
  }

 private:
  Result<name::Reference> Rewrite(const name::Reference& ref) const {
    // Without rules the reference skips the round trip through text and parsing.
    if (configs_.empty()) return ref;
    std::string text = imageutil::RewriteImage(ref.String(), configs_);
    auto parsed = name::ParseReference(text, {.strict = true});
    if (!parsed) return Fail(Wrapf(parsed.error(), "failed to rewrite image {}", ref.String()));
    return *parsed;
  }

  // Copies the YAML files below `prefix` of the image's flattened file
  // system into `out`. The layers are flattened on a thread of their own
  // into a pipe read here, so no more than the pipe's capacity and one file
  // are in memory at a time.
  Status ReadImage(const ctx::Ctx& ctx, const v1::Image& image, const std::string& ref,
                   const std::string& prefix, fs::Fs& out) const {
    Pipe pipe;
    // Declared after the pipe, so the thread is joined before the pipe it uses is destroyed. A
    // failed extraction travels through CloseWriter and reaches the reader as a read error.
    std::jthread writer([&] { pipe.CloseWriter(mutate::Extract(ctx, image, pipe)); });
    Status st = ReadEntries(pipe, ref, prefix, out);
    // Must come before the join: if reading stopped early, the writer may be waiting for room in a
    // full pipe and would never end.
    pipe.CloseReader();
    writer.join();
    return st;
  }

  Status ReadEntries(tar::Source& src, const std::string& ref, const std::string& prefix, fs::Fs& out) const {
    tar::Reader tr(src);
    for (;;) {
      auto next = tr.Next();
      if (!next) return Fail(Wrapf(next.error(), "failed to read contents of image {}", ref));
      if (!*next) return Ok();
      const tar::Header& hdr = **next;
      // Old tar formats mark a regular file with a zero byte. Folders, links and devices are
      // skipped.
      if (hdr.typeflag != tar::kTypeReg && hdr.typeflag != '\0') continue;
      if (!hdr.name.starts_with(prefix) || !IsYAMLName(hdr.name)) continue;
      // Checked against the header before the content is read, so an oversized file never gets
      // into memory.
      if (hdr.size > kMaxDocumentSize) {
        return Fail(Errorf("failed to read {} from image {}: {} bytes is larger than {} bytes, the limit for a schema document",
                           hdr.name, ref, hdr.size, kMaxDocumentSize));
      }
      auto data = tr.ReadAll();
      if (!data) return Fail(Wrapf(data.error(), "failed to read {} from image {}", hdr.name, ref));
      std::string dir = fs::Dir(hdr.name);
      // A file at the top of the image has no folder to create.
      Status st = dir.empty() || dir == "." ? Ok() : out.MkdirAll(dir, 0755);
      if (st) st = fs::WriteFile(out, hdr.name, *data, 0600);
      if (!st) return Fail(Wrapf(st.error(), "failed to write {} to filesystem", hdr.name));
    }
  }

  std::vector<ImageSource> images_;
  std::shared_ptr<const xpkg::dep::Fetcher> fetcher_;
  std::vector<project::v2alpha1::ImageConfig> configs_;
  fs::FsPtr fs_;
  // Empty until Version has succeeded once.
  std::string hash_;
};

}  // namespace

ImageSource NewImageSource(name::Reference ref, std::string path) { return {std::move(ref), std::move(path)}; }

SourcePtr NewImagesSource(std::vector<ImageSource> images, std::shared_ptr<const xpkg::dep::Fetcher> fetcher,
                          std::vector<project::v2alpha1::ImageConfig> image_configs) {
  return std::make_shared<ImagesSource>(std::move(images), std::move(fetcher), std::move(image_configs));
}

}  // namespace qo::schemas::sources
