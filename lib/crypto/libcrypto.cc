#include "lib/crypto/libcrypto.h"

#include <dlfcn.h>

namespace qo::crypto {

Result<LibCryptoLoader> LibCryptoLoader::Open() {
  // dlopen is thread-safe; the result, and the reason of a failure, is kept
  // so that every caller sees the first answer.
  static const Result<void*> handle = []() -> Result<void*> {
    void* h = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = dlerror();
      return Fail(std::string("cannot load libcrypto: ") + (e != nullptr ? e : "not found"));
    }
    return h;
  }();
  if (!handle) return Fail(handle.error());
  return LibCryptoLoader(*handle);
}

void* LibCryptoLoader::Symbol(const char* name) {
  void* p = dlsym(handle_, name);
  if (p == nullptr && missing_.empty()) missing_ = name;
  return p;
}

Status LibCryptoLoader::Check() const {
  if (!missing_.empty()) return Fail("cannot load libcrypto: no symbol " + missing_);
  return Ok();
}

}  // namespace qo::crypto
