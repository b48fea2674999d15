// Byte streams for blobs: the Source and Sink of lib/tar, with helpers to
// read them whole, copy them, read files or parts of files, and stop when a
// context ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/tar/tar.h"

namespace qo::oci::v1 {

// A Source returns 0 only at its end; a Sink takes bytes in order. Streams
// handed out by layers and images are owned by the caller.
using Source = tar::Source;
using Sink = tar::Sink;
using SourcePtr = std::unique_ptr<Source>;

// The whole of `src`. More than `limit` bytes (when >= 0) is an error.
Result<std::string> ReadAll(Source& src, int64_t limit = -1);
// Copies `src` to `dst` until the end; returns the number of bytes.
Result<int64_t> Copy(Source& src, Sink& dst);
// Reads `src` to its end and drops the bytes. A reader that stops early (it
// found the file it wanted in a layer's tar) calls it before keeping
// anything it read, so that the checks a stream makes at its end (a blob's
// digest and size, a gzip checksum) have been made; their error is returned.
Status Drain(Source& src);

// A Source over bytes it owns.
class OwnedStringSource : public Source {
 public:
  explicit OwnedStringSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads a file, or `length` bytes of it from `offset` (length < 0: to its
// end). Reads are positional, so several sections of one file can be read
// at once from different threads through different FileSections.
class FileSection : public Source {
 public:
  // Opens `path`; an error names the path and the reason.
  static Result<std::unique_ptr<FileSection>> Open(const std::string& path, int64_t offset = 0,
                                                   int64_t length = -1);
  ~FileSection() override;
  Result<size_t> Read(std::span<char> buf) override;

 private:
  FileSection(int fd, std::string path, int64_t offset, int64_t end)
      : fd_(fd), path_(std::move(path)), pos_(offset), end_(end) {}
  int fd_;
  std::string path_;
  int64_t pos_;
  int64_t end_;  // -1: the end of the file
};

// Passes `inner` through, failing with the context's error once it ends.
class CtxSource : public Source {
 public:
  CtxSource(ctx::Ctx ctx, SourcePtr inner) : ctx_(std::move(ctx)), inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<char> buf) override {
    QO_TRY(ctx_.Check());
    return inner_->Read(buf);
  }

 private:
  ctx::Ctx ctx_;
  SourcePtr inner_;
};

// A Sink that appends to a string the caller owns.
class StringRefSink : public Sink {
 public:
  explicit StringRefSink(std::string& out) : out_(out) {}
  Status Write(std::string_view data) override {
    out_.append(data);
    return Ok();
  }

 private:
  std::string& out_;
};

// Reads a Source owned by someone else (for APIs that take a SourcePtr).
class SourceRef : public Source {
 public:
  explicit SourceRef(Source& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }

 private:
  Source& inner_;
};

// A file written under a temporary name beside `path` (".NAME.tmp-PID-..."
// of fs::OwnedName, mode 0600 until the commit) and renamed to `path` by
// Commit, so readers see the whole file or none. Dropped without Commit
// (after an error, say), the temporary file is removed; one a killed
// process left is removed by the next Create for the same path.
class AtomicFile : public Sink {
 public:
  // Creates the temporary file; `mode` is the final file's permission bits.
  static Result<std::unique_ptr<AtomicFile>> Create(const std::string& path, int mode = 0644);
  ~AtomicFile() override;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  Status Write(std::string_view data) override;
  // Flushes, syncs and renames the file into place, then syncs the folder.
  Status Commit();

 private:
  AtomicFile(int fd, std::string path, std::string tmp) : fd_(fd), path_(std::move(path)), tmp_(std::move(tmp)) {}
  Status FlushBuffer();
  int fd_;
  std::string path_;
  std::string tmp_;
  std::string buf_;
  bool committed_ = false;
};

}  // namespace qo::oci::v1
