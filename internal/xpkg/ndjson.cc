/*
 * Splits a byte stream into lines and sorts the JSON on them into a package. Parse pulls lines
 * from a LineReader until it gives nothing, trying the object scheme before the metadata scheme; a
 * document with neither apiVersion nor kind becomes the image's identity. An error from reading,
 * JSON or the context ends the loop, and the partly filled package is dropped.
 */
#include "internal/xpkg/ndjson.h"

#include <array>

namespace qo::xpkg {

// For the input "a\nbc" the first call returns "a\n" and leaves pos_ at 2. The next finds no line
// feed, moves "bc" to the front, reads 0 bytes, sets eof_ and returns "bc"; the one after returns
// nothing.
Result<std::optional<std::string>> LineReader::Read() {
  while (true) {
    // Bytes before scan_ are known to hold no line feed: each byte is
    // searched once, however long the line.
    size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = scan_ = nl + 1;
      if (line == "\n") continue;
      return std::optional<std::string>(std::move(line));
    }
    scan_ = buf_.size();
    if (eof_) {
      if (pos_ >= buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(pos_);
      pos_ = scan_ = buf_.size();
      return std::optional<std::string>(std::move(line));
    }
    // Only the unfinished line moves to the front, once: after that pos_
    // stays 0 until its line feed comes.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    std::array<char, kChunk> chunk;
    size_t n = QO_TRY(in_.Read(chunk));
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk.data(), n);
    }
  }
}

namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

Result<CachedPackage> NDJSONParser::Parse(const ctx::Ctx& ctx, v1::Source* in) const {
  CachedPackage pkg;
  if (in == nullptr) return pkg;
  LineReader lines(*in);
  while (true) {
    QO_TRY(ctx.Check());
    auto line = QO_TRY(lines.Read());
    if (!line) break;
    if (Blank(*line)) continue;
    auto doc = json::Parse(*line);
    if (!doc) return Fail(doc.error());
    if (doc->is_object() && (doc->contains("apiVersion") || doc->contains("kind"))) {
      // The scheme gets a copy, since the metadata scheme needs the document if this fails. The
      // error can be dropped: a missing kind or version fails again below with the same message.
      if (auto o = objects_.Decode(*doc)) {
        pkg.MutableObjects().push_back(std::move(*o));
        continue;
      }
      auto m = meta_.Decode(std::move(*doc));
      if (m) {
        pkg.MutableMeta().push_back(std::move(*m));
        continue;
      }
      if (Is(m.error(), kNotRegistered)) continue;
      return Fail(m.error());
    }
    ImageMeta im;
    // A "null" line is no error: it sets an empty ImageMeta, replacing one read earlier.
    if (!doc->is_null()) {
      if (!doc->is_object()) {
        return Fail(Errorf("json: cannot decode {} as xpkg.ImageMeta",
                           json::detail::KindName(*doc)));
      }
      QO_TRY(json::DecodeInto(*doc, im));
    }
    pkg.SetImageMeta(std::move(im));
  }
  return pkg;
}

Result<NDJSONParser> NewNDJSONParser() {
  auto meta = BuildMetaScheme();
  if (!meta) return Fail("failed to build meta scheme for package parser");
  auto objs = BuildObjectScheme();
  if (!objs) return Fail("failed to build object scheme for package parser");
  return NDJSONParser(std::move(*meta), std::move(*objs));
}

}  // namespace qo::xpkg
