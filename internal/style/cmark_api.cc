/*
 * Binds the cmark-gfm functions at run time with dlopen and dlsym. Callers reach them through the
 * struct that Cmark returns and must look at its error before calling any of them.
 */
#include "internal/style/cmark_api.h"

#include <dlfcn.h>

#ifndef QO_CMARK_GFM_EXTENSIONS_SONAME
#define QO_CMARK_GFM_EXTENSIONS_SONAME "libcmark-gfm-extensions.so"
#endif

namespace qo::style {

namespace {

CmarkAPI Load() {
  CmarkAPI api;
  // The extensions library brings the core library with it; both are
  // searched through its handle.
  void* handle = dlopen(QO_CMARK_GFM_EXTENSIONS_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    api.error = std::string("cannot load the Markdown library: ") + (why ? why : "unknown error");
    return api;
  }
#define QO_CMARK_BIND(name)                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name));     \
  if (api.name == nullptr && api.error.empty()) api.error = "the Markdown library lacks " #name;
  QO_CMARK_FUNCTIONS(QO_CMARK_BIND)
#undef QO_CMARK_BIND
  if (!api.error.empty()) return CmarkAPI{.error = api.error};
  return api;
}

}  // namespace

const CmarkAPI& Cmark() {
  static const CmarkAPI api = Load();
  return api;
}

}  // namespace qo::style
