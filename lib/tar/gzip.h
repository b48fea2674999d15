// Streaming gzip compression and decompression (zlib).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/tar/tar.h"

namespace qo::tar {

// Compresses everything written into gzip members on `out`. The header
// carries no name and no time (as Go's gzip writer), so equal input gives
// equal output. Close must be called to finish the stream.
class GzipWriter : public Sink {
 public:
  // `level` is zlib's: 1 (fast) .. 9 (best), -1 for the default.
  explicit GzipWriter(Sink& out, int level = -1);
  ~GzipWriter() override;
  Status Write(std::string_view data) override;
  Status Close();

 private:
  Status Pump(int flush);
  struct State;
  std::unique_ptr<State> st_;
  Sink& out_;
  bool closed_ = false;
};

// Compresses what it reads from `in`, for readers that pull: the bytes are
// those GzipWriter writes for the same input and level.
class GzipCompressSource : public Source {
 public:
  explicit GzipCompressSource(Source& in, int level = -1);
  ~GzipCompressSource() override;
  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  std::unique_ptr<State> st_;
  Source& in_;
};

// Decompresses a gzip stream (several members read as one) from `in`.
class GzipReader : public Source {
 public:
  explicit GzipReader(Source& in);
  ~GzipReader() override;
  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  std::unique_ptr<State> st_;
  Source& in_;
};

// Whole-buffer helpers.
Result<std::string> Gzip(std::string_view data, int level = -1);
Result<std::string> Gunzip(std::string_view data);

// Compresses `data` into one gzip stream whose deflate data is made of
// pieces of `chunk` bytes compressed at once on up to `threads` workers of
// the process's pool (0: as many as it has; never more than one per 8
// pieces), each primed with the 32 KiB of input before it, as pigz does. The bytes depend only on the input, the level and the chunk size,
// so equal input gives equal output on any machine; they equal Gzip's when
// the input fits in one chunk. The header is Gzip's (no name, no time).
Result<std::string> GzipParallel(std::string_view data, int level = -1, size_t chunk = 128 << 10, int threads = 0);
// GzipParallel of the stream that `parts` make one after the other (the same
// bytes as over their concatenation, which is never made).
Result<std::string> GzipParallel(std::span<const std::string_view> parts, int level = -1, size_t chunk = 128 << 10,
                                 int threads = 0);

}  // namespace qo::tar
