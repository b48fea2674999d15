/*
 * Turns a time range into readers of the usage events stored in Azure blobs. Each hour of a window
 * gets a PagerEventReader, which fetches a listing page only when the page before it is used up.
 * The page reader in turn opens its blobs one after another. At both levels the end of the inner
 * stream means moving on to the next item, while events and other errors go straight to the
 * caller.
 */
#include "internal/usage/azure/azure.h"

namespace qo::usage::azure {

Result<std::pair<std::vector<ListBlobsOptions>, time::Range>> ListBlobsOptionsIterator::Next() {
  time::Range w = QO_TRY(it_.Next());
  std::vector<ListBlobsOptions> out;
  // The end is exclusive: 00:00 to 02:00 gives the prefixes of hours 00 and 01.
  for (gofmt::Time h = w.Start; h.Before(w.End); h = h.Add(std::chrono::hours(1))) {
    out.push_back({time::HourPrefix(account_, h)});
  }
  return std::make_pair(std::move(out), w);
}

Result<ListBlobsOptionsIterator> NewListBlobsOptionsIterator(std::string account, const gofmt::Time& start,
                                                             const gofmt::Time& end, std::chrono::nanoseconds window) {
  ListBlobsOptionsIterator out;
  out.it_ = QO_TRY(time::NewWindowIterator(start, end, window));
  out.account_ = std::move(account);
  return out;
}

event::ReaderPtr NewBlobEventReader(const qo::azure::ContainerClient& c, std::string name, std::string content_type,
                                    std::string content_encoding) {
  return std::make_unique<event::reader::ObjectReader>(
      [&c, name = std::move(name), type = std::move(content_type),
       encoding = std::move(content_encoding)](const ctx::Ctx& ctx) -> Result<event::reader::OpenedObject> {
        auto body = QO_TRY(c.DownloadStream(ctx, name));
        return event::reader::OpenedObject{event::reader::ResponseBody(std::move(body)), type, encoding};
      });
}

Result<model::MXPGVKEvent> ListBlobsResponseEventReader::Read(const ctx::Ctx& ctx) {
  while (true) {
    if (!current_) {
      if (index_ >= page_.Items.size()) return Fail(event::EndOfStream());
      const auto& item = page_.Items[index_];
      if (!item.Name) return Fail("blob name is nil");
      current_ = NewBlobEventReader(client_, *item.Name, item.ContentType, item.ContentEncoding);
      // Advanced when the reader is created, so index_ names the next blob while current_ is being
      // read.
      ++index_;
    }
    auto e = current_->Read(ctx);
    if (e || !event::IsEOF(e.error())) return e;
    auto closed = current_->Close();
    // Dropped before the close result is checked: if closing failed, the next Read goes on with
    // the following blob and not with the finished one.
    current_.reset();
    QO_TRY(closed);
  }
}

Status ListBlobsResponseEventReader::Close() {
  if (!current_) return Ok();
  return current_->Close();
}

Result<model::MXPGVKEvent> PagerEventReader::Read(const ctx::Ctx& ctx) {
  while (true) {
    if (!page_) {
      // True before the first page and while the last page named a successor. For a single page
      // with an empty marker, the first check passes through started_ being false and the second
      // one ends the stream.
      bool more = !failed_ && (!started_ || !marker_.empty());
      if (!more) return Fail(event::EndOfStream());
      auto page = client_.ListBlobsFlat(ctx, opts_.Prefix, marker_);
      if (!page) {
        // The listing error is returned once; reads after it report the end of the stream.
        failed_ = true;
        return Fail(page.error());
      }
      started_ = true;
      // The marker has to be copied out before the page is moved into its reader.
      marker_ = page->NextMarker;
      page_ = std::make_unique<ListBlobsResponseEventReader>(client_, std::move(*page));
    }
    auto e = page_->Read(ctx);
    if (e || !event::IsEOF(e.error())) return e;
    // No Close is needed, as the page reader closes each blob when it reaches that blob's end.
    page_.reset();
  }
}

Status PagerEventReader::Close() {
  if (!page_) return Ok();
  return page_->Close();
}

Result<event::Window> WindowIterator::Next() {
  auto [options, range] = QO_TRY(options_.Next());
  std::vector<event::ReaderPtr> readers;
  for (auto& o : options) readers.push_back(std::make_unique<PagerEventReader>(client_, std::move(o)));
  return event::Window{std::make_unique<event::reader::MultiReader>(std::move(readers)), range};
}

Result<std::unique_ptr<WindowIterator>> NewWindowIterator(const qo::azure::ContainerClient& client, std::string account,
                                                          const gofmt::Time& start, const gofmt::Time& end,
                                                          std::chrono::nanoseconds window) {
  auto options = QO_TRY(NewListBlobsOptionsIterator(std::move(account), start, end, window));
  return std::unique_ptr<WindowIterator>(new WindowIterator(client, std::move(options)));
}

}  // namespace qo::usage::azure
