// Usage events of an account from a Google Cloud Storage bucket: one
// listing per window, from the hour prefix of its start (included) to that
// of its end (excluded), streamed page by page, objects read one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/usage/event/event.h"
#include "internal/usage/event/reader/reader.h"
#include "internal/usage/time/time.h"
#include "lib/gcs/gcs.h"

namespace qo::usage::gcp {

// A bucket of a client; the client must outlive every reader.
struct BucketHandle {
  const gcs::Client* client = nullptr;
  std::string name;
};

class QueryIterator {
 public:
  bool More() const { return it_.More(); }
  Result<std::pair<gcs::Query, time::Range>> Next();

 private:
  friend Result<QueryIterator> NewQueryIterator(std::string, const gofmt::Time&, const gofmt::Time&,
                                                std::chrono::nanoseconds);
  std::string account_;
  time::WindowIterator it_;
};

Result<QueryIterator> NewQueryIterator(std::string account, const gofmt::Time& start, const gofmt::Time& end,
                                       std::chrono::nanoseconds window);

// The listed objects of one query, one object reader at a time. Close
// closes only the current object's reader.
class ObjectIteratorEventReader : public event::Reader {
 public:
  ObjectIteratorEventReader(BucketHandle bucket, gcs::Query query) : bucket_(std::move(bucket)), query_(std::move(query)) {}
  Result<model::MXPGVKEvent> Read(const ctx::Ctx& ctx) override;
  Status Close() override;

 private:
  // The next listed object; nothing at the end of the listing.
  Result<std::optional<gcs::ObjectAttrs>> NextObject(const ctx::Ctx& ctx);
  BucketHandle bucket_;
  gcs::Query query_;
  std::optional<gcs::ListPage> page_;
  size_t index_ = 0;
  bool done_ = false;
  event::ReaderPtr current_;
};

// The events of one window's query; the listing starts at the first read.
class QueryEventReader : public event::Reader {
 public:
  QueryEventReader(BucketHandle bucket, gcs::Query query) : bucket_(std::move(bucket)), query_(std::move(query)) {}
  Result<model::MXPGVKEvent> Read(const ctx::Ctx& ctx) override;
  Status Close() override;

 private:
  BucketHandle bucket_;
  gcs::Query query_;
  std::unique_ptr<ObjectIteratorEventReader> objects_;
};

// The events of one listed object (opened at the first read).
event::ReaderPtr NewObjectHandleEventReader(BucketHandle bucket, gcs::ObjectAttrs attrs);

class WindowIterator : public event::WindowIterator {
 public:
  bool More() override { return queries_.More(); }
  Result<event::Window> Next() override;

 private:
  friend Result<std::unique_ptr<WindowIterator>> NewWindowIterator(BucketHandle, std::string, const gofmt::Time&,
                                                                   const gofmt::Time&, std::chrono::nanoseconds);
  WindowIterator(BucketHandle bucket, QueryIterator queries) : bucket_(std::move(bucket)), queries_(std::move(queries)) {}
  BucketHandle bucket_;
  QueryIterator queries_;
};

Result<std::unique_ptr<WindowIterator>> NewWindowIterator(BucketHandle bucket, std::string account,
                                                          const gofmt::Time& start, const gofmt::Time& end,
                                                          std::chrono::nanoseconds window);

}  // namespace qo::usage::gcp
