#include "lib/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace qo::crypto {

Status RandomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("random bytes: {}", std::strerror(errno)));
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return Ok();
}

}  // namespace qo::crypto
