/*
 * Moves one report archive between a bucket object and a local file, over S3 or Google Cloud
 * Storage. CloudStore::New creates the client that matches the provider and leaves the other
 * pointer null; Download and Upload then choose their branch by which pointer is set. Both
 * directions work on whole local files: a download is copied in chunks into a file, an upload
 * reads a file whose size was taken beforehand. An object that does not exist yet downloads as an
 * empty report, so a first update runs through the same merge as later ones.
 */
#include "cmd/qo/space/billing/report/cloud.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "cmd/qo/space/billing/report/report.h"
#include "lib/aws/config.h"
#include "lib/aws/s3.h"
#include "lib/fs/fs.h"
#include "lib/gcs/gcs.h"

namespace qo::cmd::space::billing::report {

namespace {

// A body reader over a file opened anew for each call.
std::function<Result<http::BodyReader>()> FileBody(const std::string& path) {
  // The path is captured by value, so the returned function does not depend on the caller's
  // string. The file sits in a shared_ptr because the reader is built from a copyable callable,
  // and the copies then share one open file and one read position.
  return [path]() -> Result<http::BodyReader> {
    auto osfs = fs::NewOsFs();
    auto f = osfs->Open(path);
    if (!f) return Fail(Wrap(f.error(), "failed to open file for upload"));
    std::shared_ptr<fs::File> file(std::move(*f));
    return http::BodyReader([file](char* buf, size_t len) -> Result<size_t> {
      return file->Read(std::span<char>(buf, len));
    });
  };
}

// Copies a stream into the file `path` (created or emptied).
template <typename ReadFn>
Status CopyInto(const std::string& path, ReadFn read) {
  auto osfs = fs::NewOsFs();
  // Without O_CREAT the open empties an existing file. UpdateCmd::Run meets this by passing a
  // temporary file that it has already created.
  auto f = QO_TRY(osfs->OpenFile(path, O_WRONLY | O_TRUNC, 0));
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = read(buf.data(), buf.size());
    if (!n) {
      (void)f->Close();
      return Fail(Wrap(n.error(), "failed to copy object data"));
    }
    // A read of zero bytes marks the end of the stream. An object of 150000 bytes needs at least
    // three reads that return data, since the buffer holds 65536.
    if (*n == 0) break;
    if (auto s = f->Write(std::string_view(buf.data(), *n)); !s) {
      (void)f->Close();
      return Fail(Wrap(s.error(), "failed to copy object data"));
    }
  }
  // The status of Close is returned because a failed write may be reported only at that point.
  return f->Close();
}

Status WriteEmpty(const std::string& path) {
  auto empty = EmptyReport();
  if (!empty) return Fail(Wrap(empty.error(), "failed to create empty report"));
  auto osfs = fs::NewOsFs();
  if (auto s = fs::WriteFile(*osfs, path, *empty, 0600); !s) return Fail(Wrap(s.error(), "failed to create empty report"));
  return Ok();
}

}  // namespace

struct CloudStore::Impl {
  std::string provider;
  std::string bucket;
  std::unique_ptr<aws::S3Client> s3;
  std::unique_ptr<gcs::Client> gcs;
};

Result<CloudStore> CloudStore::New(const ctx::Ctx&, const std::string& provider, const std::string& bucket,
                                   const std::string& endpoint) {
  CloudStore store;
  store.impl_ = std::make_shared<Impl>();
  store.impl_->provider = provider;
  store.impl_->bucket = bucket;
  if (provider == "aws") {
    auto cfg = aws::LoadDefaultConfig();
    if (!cfg) return Fail(Wrap(cfg.error(), "failed to load AWS config"));
    store.impl_->s3 = std::make_unique<aws::S3Client>(*cfg, aws::S3Options{.endpoint = endpoint});
    return store;
  }
  if (provider == "gcp") {
    auto creds = gcs::FindDefaultCredentials();
    if (!creds) return Fail(Wrap(creds.error(), "failed to create GCS client"));
    store.impl_->gcs = std::make_unique<gcs::Client>(gcs::ClientOptions{.endpoint = endpoint, .credentials = *creds});
    return store;
  }
  return Fail(fmt::format("unsupported provider: {}", provider));
}

Status CloudStore::Download(const ctx::Ctx& ctx, const std::string& key, const std::string& path) const {
  if (impl_->s3) {
    auto obj = impl_->s3->GetObject(ctx, impl_->bucket, key);
    if (!obj) {
      // Only the missing key turns into an empty report. Other failures must stop the update, or
      // the following upload would replace the stored report with one that holds just the new
      // data.
      if (Is(obj.error(), aws::kNoSuchKey)) return WriteEmpty(path);
      return Fail(Wrap(obj.error(), "failed to get object from S3"));
    }
    auto& body = *obj->body;
    auto s = CopyInto(path, [&](char* buf, size_t len) { return body.Read(buf, len); });
    // The body is closed before the copy's status is returned, so success and failure both release
    // it.
    body.Close();
    return s;
  }
  if (impl_->gcs) {
    auto reader = impl_->gcs->Read(ctx, impl_->bucket, key);
    if (!reader) {
      if (Is(reader.error(), gcs::kObjectNotExist)) return WriteEmpty(path);
      return Fail(Wrap(reader.error(), "failed to create object reader"));
    }
    auto& body = **reader;
    auto s = CopyInto(path, [&](char* buf, size_t len) { return body.Read(buf, len); });
    body.Close();
    return s;
  }
  return Fail(fmt::format("unsupported provider: {}", impl_->provider));
}

Status CloudStore::Upload(const ctx::Ctx& ctx, const std::string& key, const std::string& path) const {
  auto osfs = fs::NewOsFs();
  auto info = osfs->Stat(path);
  if (!info) return Fail(Wrap(info.error(), "failed to open file for upload"));
  if (impl_->s3) {
    // S3 receives the function itself and can ask for a body that starts at the first byte again;
    // the GCS branch below opens one reader and hands it over.
    if (auto s = impl_->s3->PutObject(ctx, impl_->bucket, key, FileBody(path), info->size); !s) {
      return Fail(Wrap(s.error(), "failed to write to S3"));
    }
    return Ok();
  }
  if (impl_->gcs) {
    auto body = FileBody(path)();
    if (!body) return Fail(body.error());
    if (auto s = impl_->gcs->Upload(ctx, impl_->bucket, key, std::move(*body), info->size); !s) {
      return Fail(Wrap(s.error(), "failed to write to GCS"));
    }
    return Ok();
  }
  return Fail(fmt::format("unsupported provider: {}", impl_->provider));
}

}  // namespace qo::cmd::space::billing::report
