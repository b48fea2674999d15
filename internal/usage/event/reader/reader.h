// Readers built from other readers and from stored objects.
//
//   reader::MultiReader all(std::move(readers));   // one after another
//   reader::ObjectReader obj([&](const ctx::Ctx& c) { return OpenObject(c); });
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/usage/encoding/json/decoder.h"
#include "internal/usage/event/event.h"
#include "lib/http/client.h"
#include "lib/tar/bufio.h"
#include "lib/tar/gzip.h"

namespace qo::usage::event::reader {

// Reads its readers in order, consumed from the front: a reader that ends is
// closed (a close failure is returned) and dropped. Close closes the readers
// still held, in order, and stops at the first failure.
class MultiReader : public Reader {
 public:
  MultiReader() = default;
  explicit MultiReader(std::vector<ReaderPtr> readers);
  Result<model::MXPGVKEvent> Read(const ctx::Ctx& ctx) override;
  Status Close() override;
  size_t size() const { return readers_.size(); }

 private:
  std::deque<ReaderPtr> readers_;
};

// A stored object's content as a byte stream that can be closed.
class ObjectStream : public tar::Source {
 public:
  virtual Status Close() = 0;
};

// An opened object: its content and what the store says of it.
struct OpenedObject {
  std::unique_ptr<ObjectStream> body;
  std::string content_type;
  std::string content_encoding;
};

using Opener = std::function<Result<OpenedObject>(const ctx::Ctx&)>;

// A store's reply body as an object stream.
std::unique_ptr<ObjectStream> ResponseBody(std::unique_ptr<http::ResponseStream> body);

// The events of one stored object, opened at the first Read: the content
// is buffered (4096 bytes), recognised as gzip by its metadata or its first
// two bytes, and streamed through the array decoder. An object shorter than
// two bytes that is not marked as gzip, and an empty gzip-marked object,
// hold no events. Every failure (opening, reading, a gzip or JSON error in
// the middle of the object) is returned; nothing is skipped.
class ObjectReader : public Reader {
 public:
  explicit ObjectReader(Opener open) : open_(std::move(open)) {}
  ~ObjectReader() override;
  Result<model::MXPGVKEvent> Read(const ctx::Ctx& ctx) override;
  // Closes the content stream; success when nothing was opened.
  Status Close() override;

 private:
  Opener open_;
  // Destroyed in reverse order: decoder, gzip, buffer, then the body.
  std::unique_ptr<ObjectStream> body_;
  std::unique_ptr<tar::BufferedSource> buffered_;
  std::unique_ptr<tar::GzipReader> gzip_;
  std::optional<encoding::MXPGVKEventDecoder> decoder_;
  bool closed_ = false;
};

}  // namespace qo::usage::event::reader
