/*
 * Turns a time range into readers of the usage events stored in S3. Each window becomes one
 * listing request per hour, and each request becomes a reader that does no I/O until its first
 * Read. That read lists the hour's objects and chains one reader per object, so listing errors
 * surface from Read and not from WindowIterator::Next.
 */
#include "internal/usage/aws/aws.h"

namespace qo::usage::aws {

Result<std::pair<std::vector<ListObjectsV2Input>, time::Range>> ListObjectsV2InputIterator::Next() {
  time::Range w = QO_TRY(it_.Next());
  std::vector<ListObjectsV2Input> out;
  // The end is exclusive: a window from 00:00 to 02:00 yields the prefixes of hours 00 and 01.
  for (gofmt::Time h = w.Start; h.Before(w.End); h = h.Add(std::chrono::hours(1))) {
    out.push_back({bucket_, time::HourPrefix(account_, h)});
  }
  return std::make_pair(std::move(out), w);
}

Result<ListObjectsV2InputIterator> NewListObjectsV2InputIterator(std::string bucket, std::string account,
                                                                 std::chrono::nanoseconds window,
                                                                 const gofmt::Time& start, const gofmt::Time& end) {
  auto it = QO_TRY(time::NewWindowIterator(start, end, window));
  ListObjectsV2InputIterator out;
  out.bucket_ = std::move(bucket);
  out.account_ = std::move(account);
  out.it_ = it;
  return out;
}

event::ReaderPtr NewGetObjectInputEventReader(const qo::aws::S3Client& client, std::string bucket, std::string key) {
  return std::make_unique<event::reader::ObjectReader>(
      [&client, bucket = std::move(bucket), key = std::move(key)](const ctx::Ctx& ctx)
          -> Result<event::reader::OpenedObject> {
        auto obj = QO_TRY(client.GetObject(ctx, bucket, key));
        return event::reader::OpenedObject{event::reader::ResponseBody(std::move(obj.body)), obj.content_type,
                                           obj.content_encoding};
      });
}

Result<model::MXPGVKEvent> ListObjectsV2InputEventReader::Read(const ctx::Ctx& ctx) {
  if (!objects_) {
    std::vector<event::ReaderPtr> readers;
    std::string token;
    bool first = true;
    // An empty token stands both for the first page and for no further page; the flag tells the
    // two apart, so at least one request is made.
    while (first || !token.empty()) {
      first = false;
      auto page = QO_TRY(client_.ListObjectsV2(ctx, input_.Bucket, input_.Prefix, token));
      for (auto& key : page.keys) readers.push_back(NewGetObjectInputEventReader(client_, input_.Bucket, key));
      token = page.next_continuation_token;
    }
    // Stored only after the last page, so objects_ being set means that the listing is complete.
    objects_ = std::make_unique<event::reader::MultiReader>(std::move(readers));
  }
  return objects_->Read(ctx);
}

Status ListObjectsV2InputEventReader::Close() {
  // Before a successful listing no object has been opened, so there is nothing to close.
  if (!objects_) return Ok();
  return objects_->Close();
}

Result<event::Window> WindowIterator::Next() {
  auto [requests, range] = QO_TRY(requests_.Next());
  std::vector<event::ReaderPtr> readers;
  for (auto& r : requests) readers.push_back(std::make_unique<ListObjectsV2InputEventReader>(client_, std::move(r)));
  return event::Window{std::make_unique<event::reader::MultiReader>(std::move(readers)), range};
}

Result<std::unique_ptr<WindowIterator>> NewWindowIterator(const qo::aws::S3Client& client, std::string bucket,
                                                          std::string account, std::chrono::nanoseconds window,
                                                          const gofmt::Time& start, const gofmt::Time& end) {
  auto requests = QO_TRY(NewListObjectsV2InputIterator(std::move(bucket), std::move(account), window, start, end));
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<WindowIterator>(new WindowIterator(client, std::move(requests)));
}

}  // namespace qo::usage::aws
