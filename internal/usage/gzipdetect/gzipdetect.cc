/*
 * Lets the metadata decide first, so an object marked as gzip is accepted without reading a byte,
 * and peeks at the content otherwise.
 */
#include "internal/usage/gzipdetect/gzipdetect.h"

namespace qo::usage::gzipdetect {

Result<bool> IsGzip(tar::BufferedSource& in, std::string_view content_type, std::string_view content_encoding) {
  if (content_type == "application/gzip" || content_type == "application/x-gzip" || content_encoding == "gzip") {
    return true;
  }
  std::string_view head = QO_TRY(in.Peek(2));
  // Where char is signed, 0x8b would be negative and never match without the cast.
  return static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
}

}  // namespace qo::usage::gzipdetect
