// Buffered byte streams with look-ahead, and the end-of-stream sentinel.
//
//   tar::BufferedSource in(body, 4096);
//   auto head = QO_TRY(in.Peek(2));     // looks without consuming
//   if (tar::IsEOF(err)) ...            // the stream ended
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/tar/tar.h"

namespace qo::tar {

// The one end-of-stream error ("EOF"). Streams and readers built on them
// return this very value when there is nothing more; callers test with
// IsEOF (identity through any wrapping), never by text.
const Error& EndOfStream();
bool IsEOF(const Error& err);

// Reads from `in` through a buffer of `size` bytes. Not safe for concurrent
// use; `in` must outlive it.
class BufferedSource : public Source {
 public:
  explicit BufferedSource(Source& in, size_t size = 4096);

  // Up to buf.size() bytes, from the buffer first; 0 at the end.
  Result<size_t> Read(std::span<char> buf) override;
  // The next `n` bytes (n <= buffer size) without consuming them. Fewer
  // than `n` left before the end gives EndOfStream(); a read failure is returned.
  Result<std::string_view> Peek(size_t n);
  // The next byte, consumed; EndOfStream() at the end.
  Result<char> ReadByte();
  size_t BufferSize() const { return buf_.size(); }

 private:
  // Reads once more into the buffer; false at the end of `in`.
  Result<bool> Fill();

  Source& in_;
  std::string buf_;
  size_t r_ = 0;  // next unread byte
  size_t w_ = 0;  // end of buffered bytes
  bool eof_ = false;
};

}  // namespace qo::tar
