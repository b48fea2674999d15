/*
 * Streams an account's events out of a bucket, window by window. Each window becomes a listing
 * query and a reader; that reader lists objects page by page and opens one at a time through
 * ObjectReader. Requests are made only as events are read, so going through the windows alone
 * costs no listing.
 */
#include "internal/usage/gcp/gcp.h"

namespace qo::usage::gcp {

Result<std::pair<gcs::Query, time::Range>> QueryIterator::Next() {
  time::Range w = QO_TRY(it_.Next());
  gcs::Query q;
  q.start_offset = time::HourPrefix(account_, w.Start);
  // The end prefix of one window is the start prefix of the next when they adjoin; as the end is
  // excluded, no object is listed in both.
  q.end_offset = time::HourPrefix(account_, w.End);
  return std::make_pair(std::move(q), w);
}

Result<QueryIterator> NewQueryIterator(std::string account, const gofmt::Time& start, const gofmt::Time& end,
                                       std::chrono::nanoseconds window) {
  QueryIterator out;
  out.it_ = QO_TRY(time::NewWindowIterator(start, end, window));
  out.account_ = std::move(account);
  return out;
}

event::ReaderPtr NewObjectHandleEventReader(BucketHandle bucket, gcs::ObjectAttrs attrs) {
  return std::make_unique<event::reader::ObjectReader>(
      [bucket = std::move(bucket), attrs = std::move(attrs)](const ctx::Ctx& ctx) -> Result<event::reader::OpenedObject> {
        auto body = QO_TRY(bucket.client->Read(ctx, bucket.name, attrs.name));
        return event::reader::OpenedObject{event::reader::ResponseBody(std::move(body)), attrs.content_type,
                                           attrs.content_encoding};
      });
}

Result<std::optional<gcs::ObjectAttrs>> ObjectIteratorEventReader::NextObject(const ctx::Ctx& ctx) {
  while (true) {
    if (page_ && index_ < page_->items.size()) return std::optional<gcs::ObjectAttrs>(page_->items[index_++]);
    // Checked after the page's items, so the last page is handed out in full before the listing
    // ends. An empty page that has a next token just leads to another request.
    if (done_) return std::optional<gcs::ObjectAttrs>();
    gcs::Query q = query_;
    if (page_) q.page_token = page_->next_page_token;
    gcs::ListPage next = QO_TRY(bucket_.client->List(ctx, bucket_.name, q));
    // The token is looked at before the page is moved away. Nothing changes until the listing
    // succeeds, so a call after a failure asks for the same page again.
    done_ = next.next_page_token.empty();
    page_ = std::move(next);
    index_ = 0;
  }
}

Result<model::MXPGVKEvent> ObjectIteratorEventReader::Read(const ctx::Ctx& ctx) {
  while (true) {
    if (!current_) {
      auto attrs = QO_TRY(NextObject(ctx));
      if (!attrs) return Fail(event::EndOfStream());
      current_ = NewObjectHandleEventReader(bucket_, std::move(*attrs));
    }
    auto e = current_->Read(ctx);
    if (e || !event::IsEOF(e.error())) return e;
    auto closed = current_->Close();
    // The object is dropped before its close failure is returned, so a later Read goes on with the
    // next object.
    current_.reset();
    QO_TRY(closed);
  }
}

Status ObjectIteratorEventReader::Close() {
  if (!current_) return Ok();
  return current_->Close();
}

Result<model::MXPGVKEvent> QueryEventReader::Read(const ctx::Ctx& ctx) {
  // Built once and kept, because it holds the position in the listing.
  if (!objects_) objects_ = std::make_unique<ObjectIteratorEventReader>(bucket_, query_);
  return objects_->Read(ctx);
}

Status QueryEventReader::Close() {
  if (!objects_) return Ok();
  return objects_->Close();
}

Result<event::Window> WindowIterator::Next() {
  auto [query, range] = QO_TRY(queries_.Next());
  return event::Window{std::make_unique<QueryEventReader>(bucket_, std::move(query)), range};
}

Result<std::unique_ptr<WindowIterator>> NewWindowIterator(BucketHandle bucket, std::string account,
                                                          const gofmt::Time& start, const gofmt::Time& end,
                                                          std::chrono::nanoseconds window) {
  auto queries = QO_TRY(NewQueryIterator(std::move(account), start, end, window));
  // The constructor is private, which rules out make_unique here.
  return std::unique_ptr<WindowIterator>(new WindowIterator(std::move(bucket), std::move(queries)));
}

}  // namespace qo::usage::gcp
