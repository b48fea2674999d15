/*
 * Serves small reads and look-ahead from one fixed buffer whose unread bytes lie between r_ and
 * w_. The reading methods call Fill when that range runs short; Fill appends one read from the
 * source and sets eof_ on a zero-byte read, after which the source is not read again.
 */
#include "lib/tar/bufio.h"

#include <algorithm>
#include <cstring>

namespace qo::tar {

const Error& EndOfStream() {
  static const Error err("EOF");
  return err;
}

bool IsEOF(const Error& err) { return Is(err, EndOfStream()); }

BufferedSource::BufferedSource(Source& in, size_t size) : in_(in), buf_(std::max<size_t>(size, 16), '\0') {}

Result<bool> BufferedSource::Fill() {
  if (eof_) return false;
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) return true;
  size_t n = QO_TRY(in_.Read(std::span<char>(buf_.data() + w_, buf_.size() - w_)));
  if (n == 0) {
    eof_ = true;
    return false;
  }
  w_ += n;
  return true;
}

Result<size_t> BufferedSource::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (r_ == w_) {
    // Large reads bypass the buffer.
    if (buf.size() >= buf_.size()) {
      if (eof_) return 0;
      size_t n = QO_TRY(in_.Read(buf));
      if (n == 0) eof_ = true;
      return n;
    }
    r_ = w_ = 0;
    if (!QO_TRY(Fill())) return 0;
  }
  size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

Result<std::string_view> BufferedSource::Peek(size_t n) {
  // Clamped because Fill returns true without reading when the buffer is full, so a larger n would
  // loop forever.
  n = std::min(n, buf_.size());
  while (w_ - r_ < n) {
    if (!QO_TRY(Fill())) return Fail(EndOfStream());
  }
  return std::string_view(buf_.data() + r_, n);
}

Result<char> BufferedSource::ReadByte() {
  if (r_ == w_) {
    r_ = w_ = 0;
    if (!QO_TRY(Fill())) return Fail(EndOfStream());
  }
  return buf_[r_++];
}

}  // namespace qo::tar
