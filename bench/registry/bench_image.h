// The image the registry benchmarks move: `layers` gzip layers, each a tar
// of one file of `layer_bytes` random bytes (which gzip cannot shrink, so
// the blobs are as large as the files), made once in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/errors/errors.h"
#include "lib/oci/v1/v1.h"

namespace qo::bench {

Result<oci::v1::ImagePtr> RandomImage(int layers, size_t layer_bytes, uint32_t seed = 1);

// The bytes of an image's blobs (layers and config), for MB/s figures.
int64_t BlobBytes(const oci::v1::Image& img);

}  // namespace qo::bench
