// Images, layers and indexes of pseudo-random content for tests and
// benchmarks. The same seed gives the same bytes, so digests are stable;
// layer archives are generated as they are read, never held whole.
#pragma once

#include <cstdint>

#include "lib/errors/errors.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/v1/v1.h"

namespace qo::oci::random {

// A layer whose tar holds one file of `size` pseudo-random bytes.
// `compressible` makes the bytes text-like (gzip shrinks them about 3:1)
// instead of incompressible.
v1::LayerPtr Layer(int64_t size, uint64_t seed, layer::Options opts = {}, bool compressible = false);
// An image of `layers` such layers of `byte_size` each, for linux/amd64,
// with one history entry per layer.
v1::ImagePtr Image(int64_t byte_size, int layers, uint64_t seed = 0, layer::Options opts = {});
// An index of `images` such images, each with its own seed and a platform
// of its own (linux/amd64, linux/arm64/v8, linux/386, ...).
v1::IndexPtr Index(int64_t byte_size, int layers, int images, uint64_t seed = 0);

}  // namespace qo::oci::random
