// Whether a stored object is gzip-compressed.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/tar/bufio.h"

namespace qo::usage::gzipdetect {

// True when the content type is "application/gzip" or "application/x-gzip"
// or the content encoding "gzip" (exact), else when the first two bytes,
// peeked without consuming them, are 0x1f 0x8b. A stream shorter than two
// bytes gives the end-of-stream error; a read failure is returned.
Result<bool> IsGzip(tar::BufferedSource& in, std::string_view content_type, std::string_view content_encoding);

}  // namespace qo::usage::gzipdetect
