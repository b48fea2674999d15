// Where a package's YAML comes from: a folder of files joined into one
// stream, or a fixed text. The builder asks a source for a fresh stream on
// every build.
//
//   auto src = NewFolderSource(fs::NewOsFs(), "package", {SkipContains(".qo/"), SkipNotYAML()});
//   StreamPtr s = QO_TRY(src->Init(ctx));
//   std::string text = QO_TRY(s->ReadAll());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::xpkg {

// The largest file a package source reads; a larger one is refused before
// it is read.
inline constexpr int64_t kMaxSourceFileSize = int64_t{1} << 30;

// A stream of a source: its bytes, and where each byte came from.
class Stream {
 public:
  virtual ~Stream() = default;
  // The whole stream. A second call returns the same bytes.
  virtual Result<std::string> ReadAll() = 0;
  // "file:line" (line from 1) of a byte offset of the stream, "" when the
  // stream cannot tell.
  virtual std::string Annotate(int64_t /*offset*/) const { return ""; }
  // Offsets (ascending, the first 0) where parts of the stream start that
  // are complete YAML streams of their own (the files of a folder); empty
  // when the stream cannot tell.
  virtual std::vector<int64_t> Parts() const { return {}; }
  // The stream's bytes, lent without a copy, when it holds them; valid while
  // the stream lives.
  virtual std::optional<std::string_view> Text() const { return std::nullopt; }
  // The bytes in [begin, end) are no longer needed: the stream may give
  // their memory back (ReadAll and Text then hold unspecified bytes there;
  // Annotate of other places still works).
  virtual void Release(int64_t /*begin*/, int64_t /*end*/) {}
  // A stream of parts it reads only when asked (the files of a folder, read
  // a group at a time by the parser, so that the whole folder is never held
  // at once) gives their sizes as they were listed; empty when it holds its
  // bytes.
  virtual std::vector<int64_t> PartSizes() const { return {}; }
  // Parts [first, last) of such a stream, read now, as a stream of their
  // own: its bytes are the whole stream's there (the lines "..." and "---"
  // after each part included) and its Annotate names their places (the
  // "---" after the last one is the next part's first line). A failed read
  // is an error of kind kSourceRead.
  virtual Result<std::unique_ptr<Stream>> ReadParts(size_t /*first*/, size_t /*last*/) {
    return Fail(New("the stream is not read in parts"));
  }
};

// The kind of an error reading a part of a stream (Stream::ReadParts).
inline constexpr ErrorKind kSourceRead{"xpkg.SourceRead"};
using StreamPtr = std::unique_ptr<Stream>;

// A source of a stream. Init fails with an error of kind fs::kNotExist when
// what it reads does not exist (callers treat that as "nothing there").
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<StreamPtr> Init(const ctx::Ctx& ctx) = 0;
  // Init for a reader that takes the stream in parts (PartSizes): a source
  // that can reads them only when asked. Others give Init's stream.
  virtual Result<StreamPtr> InitInParts(const ctx::Ctx& ctx) { return Init(ctx); }
};
using BackendPtr = std::shared_ptr<Backend>;

// A folder-reader filter: true leaves the path out (a folder with all below
// it). An error ends the read.
using FilterFn = std::function<Result<bool>(const std::string& path, const fs::FileInfo& info)>;

// Skips every path that contains `text`.
FilterFn SkipContains(std::string text);
// Skips files whose names do not end in ".yaml" or ".yml" (folders pass).
FilterFn SkipNotYAML();
// Skips files whose names end in `ext` (".tgz", say).
FilterFn SkipExtension(std::string ext);

// Walks `root` of `fsys` (names of each folder in byte order), passes every
// path through `filters` and streams the remaining regular files in walk
// order, each followed by the lines "..." and "---". Its InitInParts lists
// the files without reading them: they are read a group at a time
// (ReadParts), or all at once when the whole stream is asked for (ReadAll);
// a file that cannot be read then fails that call. Links are followed as
// fs::WalkFollowingLinks does, within `root`: a link that leads out of it
// fails Init with an error naming the link. A missing root fails
// Init with the file system's not-found error; a file larger than
// kMaxSourceFileSize fails it with "package file %s is larger than 1 GiB,
// the limit of a package file", before anything is read.
BackendPtr NewFolderSource(fs::FsPtr fsys, std::string root, std::vector<FilterFn> filters = {});
// Streams one file as it is (a Helm chart archive, say). A missing file
// fails Init with the not-found error; the size limit applies.
BackendPtr NewFileSource(fs::FsPtr fsys, std::string path);
// Streams `text`.
BackendPtr NewEchoSource(std::string text);

}  // namespace qo::xpkg
