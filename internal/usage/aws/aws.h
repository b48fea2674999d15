// Usage events of an account from an S3 bucket, window by window: per hour
// one listing of the hour's prefix (all pages, at the first read), then the
// hour's objects one after another.
//
//   auto it = QO_TRY(aws::NewWindowIterator(s3, "bucket", "acme", 1h, start, end));
//   QO_TRY(report::MaxResourceCountPerGVKPerMXP(ctx, *it, writer));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/usage/event/event.h"
#include "internal/usage/event/reader/reader.h"
#include "internal/usage/time/time.h"
#include "lib/aws/s3.h"

namespace qo::usage::aws {

struct ListObjectsV2Input {
  std::string Bucket;
  std::string Prefix;
};

// One listing request per hour of each window.
class ListObjectsV2InputIterator {
 public:
  bool More() const { return it_.More(); }
  // The requests of the next window in hour order, and the window.
  Result<std::pair<std::vector<ListObjectsV2Input>, time::Range>> Next();

 private:
  friend Result<ListObjectsV2InputIterator> NewListObjectsV2InputIterator(std::string, std::string,
                                                                          std::chrono::nanoseconds,
                                                                          const gofmt::Time&, const gofmt::Time&);
  std::string bucket_;
  std::string account_;
  time::WindowIterator it_;
};

Result<ListObjectsV2InputIterator> NewListObjectsV2InputIterator(std::string bucket, std::string account,
                                                                 std::chrono::nanoseconds window,
                                                                 const gofmt::Time& start, const gofmt::Time& end);

// The events of one hour: lists every page of the prefix at the first read
// (a failure keeps nothing, so that a later read lists again), then reads
// the objects in listing order.
class ListObjectsV2InputEventReader : public event::Reader {
 public:
  ListObjectsV2InputEventReader(const qo::aws::S3Client& client, ListObjectsV2Input input)
      : client_(client), input_(std::move(input)) {}
  Result<model::MXPGVKEvent> Read(const ctx::Ctx& ctx) override;
  Status Close() override;

 private:
  const qo::aws::S3Client& client_;
  ListObjectsV2Input input_;
  std::unique_ptr<event::reader::MultiReader> objects_;
};

// The events of one stored object (opened at the first read).
event::ReaderPtr NewGetObjectInputEventReader(const qo::aws::S3Client& client, std::string bucket, std::string key);

class WindowIterator : public event::WindowIterator {
 public:
  bool More() override { return requests_.More(); }
  Result<event::Window> Next() override;

 private:
  friend Result<std::unique_ptr<WindowIterator>> NewWindowIterator(const qo::aws::S3Client&, std::string, std::string,
                                                                   std::chrono::nanoseconds, const gofmt::Time&,
                                                                   const gofmt::Time&);
  WindowIterator(const qo::aws::S3Client& client, ListObjectsV2InputIterator requests)
      : client_(client), requests_(std::move(requests)) {}
  const qo::aws::S3Client& client_;
  ListObjectsV2InputIterator requests_;
};

// `client` must outlive the iterator and its readers.
Result<std::unique_ptr<WindowIterator>> NewWindowIterator(const qo::aws::S3Client& client, std::string bucket,
                                                          std::string account, std::chrono::nanoseconds window,
                                                          const gofmt::Time& start, const gofmt::Time& end);

}  // namespace qo::usage::aws
