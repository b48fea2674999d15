// Random bytes from the kernel's generator (getrandom).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/errors/errors.h"

namespace qo::crypto {

// Fills `out` with `n` bytes suitable for keys and identifiers.
Status RandomBytes(uint8_t* out, size_t n);

}  // namespace qo::crypto
