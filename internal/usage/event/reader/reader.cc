/*
 * Turns stored objects into streams of events and chains several readers into one. ObjectReader
 * opens its object on demand and stacks a buffer, a gzip layer where needed and the array decoder
 * over the body; each layer reads through the one below it. MultiReader drains its front reader,
 * closes it and moves on to the next.
 */
#include "internal/usage/event/reader/reader.h"

#include "internal/usage/gzipdetect/gzipdetect.h"

namespace qo::usage::event::reader {

namespace {

class ResponseStreamBody : public ObjectStream {
 public:
  explicit ResponseStreamBody(std::unique_ptr<http::ResponseStream> body) : body_(std::move(body)) {}
  Result<size_t> Read(std::span<char> buf) override { return body_->Read(buf.data(), buf.size()); }
  Status Close() override {
    body_->Close();
    return Ok();
  }

 private:
  std::unique_ptr<http::ResponseStream> body_;
};

}  // namespace

std::unique_ptr<ObjectStream> ResponseBody(std::unique_ptr<http::ResponseStream> body) {
  return std::make_unique<ResponseStreamBody>(std::move(body));
}

MultiReader::MultiReader(std::vector<ReaderPtr> readers) {
  for (auto& r : readers) readers_.push_back(std::move(r));
}

Result<model::MXPGVKEvent> MultiReader::Read(const ctx::Ctx& ctx) {
  // Readers without events are passed over within one call, so the caller sees the end only when
  // the last reader is done.
  while (!readers_.empty()) {
    auto e = readers_.front()->Read(ctx);
    if (e || !IsEOF(e.error())) return e;
    // Closing comes before dropping: a reader whose close fails stays at the front, and a later
    // Close tries it again.
    QO_TRY(readers_.front()->Close());
    readers_.pop_front();
  }
  return Fail(EndOfStream());
}

Status MultiReader::Close() {
  while (!readers_.empty()) {
    QO_TRY(readers_.front()->Close());
    readers_.pop_front();
  }
  return Ok();
}

ObjectReader::~ObjectReader() { (void)Close(); }

Result<model::MXPGVKEvent> ObjectReader::Read(const ctx::Ctx& ctx) {
  if (!decoder_) {
    if (body_ == nullptr) {
      OpenedObject obj = QO_TRY(open_(ctx));
      body_ = std::move(obj.body);
      buffered_ = std::make_unique<tar::BufferedSource>(*body_, 4096);
      // For an object too short to peek at, the end-of-stream error leaves here as the normal end
      // of the events.
      bool gz = QO_TRY(gzipdetect::IsGzip(*buffered_, obj.content_type, obj.content_encoding));
      tar::Source* in = buffered_.get();
      if (gz) {
        // The header is read now: an empty object ends here, a plain one
        // marked as gzip fails.
        auto head = buffered_->Peek(2);
        if (!head) return Fail(head.error());
        if (static_cast<unsigned char>((*head)[0]) != 0x1f || static_cast<unsigned char>((*head)[1]) != 0x8b) {
          return Fail("gzip: invalid header");
        }
        gzip_ = std::make_unique<tar::GzipReader>(*buffered_);
        in = gzip_.get();
      }
      auto dec = encoding::NewMXPGVKEventDecoder(*in);
      if (!dec) return Fail(dec.error());
      decoder_.emplace(std::move(*dec));
    }
  }
  // A body without a decoder means that set-up stopped early or the reader was closed. The object
  // is not opened again.
  if (!decoder_) return Fail(EndOfStream());
  if (!decoder_->More()) {
    QO_TRY(decoder_->Err());
    return Fail(EndOfStream());
  }
  return decoder_->Decode();
}

Status ObjectReader::Close() {
  if (closed_ || body_ == nullptr) return Ok();
  closed_ = true;
  // The layers that read through the body go before it is closed.
  decoder_.reset();
  gzip_.reset();
  return body_->Close();
}

}  // namespace qo::usage::event::reader
