// The package cache's index file, package.ndjson: one compact JSON document
// per line, the image's identity (`ImageMeta`), its metadata object and its
// objects, in any order.
//
//   NDJSONParser p = QO_TRY(NewNDJSONParser());
//   CachedPackage pkg = QO_TRY(p.Parse(ctx, file));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/xpkg/object.h"
#include "internal/xpkg/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "lib/oci/v1/io.h"

namespace qo::xpkg {

namespace v1 = qo::oci::v1;

// A package image's identity. Its JSON form has these four keys in this
// order, none left out.
struct ImageMeta {
  std::string repo;      // registry host and path, no tag
  std::string registry;  // registry host
  std::string version;   // the tag or digest the package resolved to
  std::string digest;    // "sha256:<hex>"

  bool operator==(const ImageMeta&) const = default;
  static constexpr std::string_view kName = "ImageMeta";
  static constexpr auto kFields =
      json::Fields(json::Field(&ImageMeta::repo, "repo"), json::Field(&ImageMeta::registry, "registry"),
                   json::Field(&ImageMeta::version, "version"), json::Field(&ImageMeta::digest, "digest"));
};

// A parsed package.ndjson.
class CachedPackage : public Package {
 public:
  const ImageMeta& GetImageMeta() const { return pmeta_; }
  void SetImageMeta(ImageMeta m) { pmeta_ = std::move(m); }

 private:
  ImageMeta pmeta_;
};

// Reads lines of any length in time linear in the input; lines that are
// only a line feed are skipped.
class LineReader {
 public:
  explicit LineReader(v1::Source& in) : in_(in) {}
  // The next line with its line feed (none on a last line without one);
  // nothing at the end of the input.
  Result<std::optional<std::string>> Read();

 private:
  static constexpr size_t kChunk = 64 * 1024;
  v1::Source& in_;
  std::string buf_;
  size_t pos_ = 0;   // start of the next line in buf_
  size_t scan_ = 0;  // where the search for its line feed goes on
  bool eof_ = false;
};

class NDJSONParser {
 public:
  NDJSONParser(Scheme meta, Scheme objects) : meta_(std::move(meta)), objects_(std::move(objects)) {}
  // Reads every line: an object of the object scheme, else a metadata object
  // of the metadata scheme, else (a JSON object without apiVersion and
  // kind) the ImageMeta, a later one replacing an earlier one, keys matched
  // ignoring case. Lines of white space are skipped; so are objects of kinds
  // neither scheme knows (written by a newer program), which never replace
  // the ImageMeta. Any other line ends the parse with its decoding error. A
  // null input gives an empty package.
  Result<CachedPackage> Parse(const ctx::Ctx& ctx, v1::Source* in) const;

 private:
  Scheme meta_;
  Scheme objects_;
};

// Fails with "failed to build meta scheme for package parser" or "failed to
// build object scheme for package parser".
Result<NDJSONParser> NewNDJSONParser();

}  // namespace qo::xpkg
