// Usage events of an account from an Azure Blob Storage container: per hour
// one flat listing of the hour's prefix, page by page, blob by blob.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/usage/event/event.h"
#include "internal/usage/event/reader/reader.h"
#include "internal/usage/time/time.h"
#include "lib/azure/azure.h"

namespace qo::usage::azure {

struct ListBlobsOptions {
  std::string Prefix;
};

class ListBlobsOptionsIterator {
 public:
  bool More() const { return it_.More(); }
  Result<std::pair<std::vector<ListBlobsOptions>, time::Range>> Next();

 private:
  friend Result<ListBlobsOptionsIterator> NewListBlobsOptionsIterator(std::string, const gofmt::Time&,
                                                                      const gofmt::Time&, std::chrono::nanoseconds);
  std::string account_;
  time::WindowIterator it_;
};

Result<ListBlobsOptionsIterator> NewListBlobsOptionsIterator(std::string account, const gofmt::Time& start,
                                                             const gofmt::Time& end, std::chrono::nanoseconds window);

// The blobs of one listing page, one blob reader at a time; "blob name is
// nil" for an item without a name.
class ListBlobsResponseEventReader : public event::Reader {
 public:
  ListBlobsResponseEventReader(const qo::azure::ContainerClient& c, qo::azure::ListBlobsPage page)
      : client_(c), page_(std::move(page)) {}
  Result<model::MXPGVKEvent> Read(const ctx::Ctx& ctx) override;
  Status Close() override;

 private:
  const qo::azure::ContainerClient& client_;
  qo::azure::ListBlobsPage page_;
  size_t index_ = 0;
  event::ReaderPtr current_;
};

// One hour's listing, page by page.
class PagerEventReader : public event::Reader {
 public:
  PagerEventReader(const qo::azure::ContainerClient& c, ListBlobsOptions opts) : client_(c), opts_(std::move(opts)) {}
  Result<model::MXPGVKEvent> Read(const ctx::Ctx& ctx) override;
  Status Close() override;

 private:
  const qo::azure::ContainerClient& client_;
  ListBlobsOptions opts_;
  bool started_ = false;
  bool failed_ = false;
  std::string marker_;
  std::unique_ptr<ListBlobsResponseEventReader> page_;
};

event::ReaderPtr NewBlobEventReader(const qo::azure::ContainerClient& c, std::string name, std::string content_type,
                                    std::string content_encoding);

class WindowIterator : public event::WindowIterator {
 public:
  bool More() override { return options_.More(); }
  Result<event::Window> Next() override;

 private:
  friend Result<std::unique_ptr<WindowIterator>> NewWindowIterator(const qo::azure::ContainerClient&, std::string,
                                                                   const gofmt::Time&, const gofmt::Time&,
                                                                   std::chrono::nanoseconds);
  WindowIterator(const qo::azure::ContainerClient& c, ListBlobsOptionsIterator options)
      : client_(c), options_(std::move(options)) {}
  const qo::azure::ContainerClient& client_;
  ListBlobsOptionsIterator options_;
};

// `client` must outlive the iterator and its readers.
Result<std::unique_ptr<WindowIterator>> NewWindowIterator(const qo::azure::ContainerClient& client, std::string account,
                                                          const gofmt::Time& start, const gofmt::Time& end,
                                                          std::chrono::nanoseconds window);

}  // namespace qo::usage::azure
