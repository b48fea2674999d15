/*
 * Opens libcurl at run time and fills a table of function pointers from it. The first call to Curl
 * runs Load, which looks up each entry point through Bind; later calls return the same table. A
 * failure is recorded as text in the table, so callers must check ok() before calling through a
 * pointer.
 */
#include "lib/http/curl_api.h"

#include <dlfcn.h>

namespace qo::http {

namespace {

// F is deduced from the table field, and the cast trusts that field's declared signature. Only the
// first missing name is kept in the error; later lookups still run.
template <typename F>
bool Bind(void* handle, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (fn == nullptr && error.empty()) error = std::string("libcurl lacks ") + name;
  return fn != nullptr;
}

CurlAPI Load() {
  CurlAPI api;
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, which must not reach the string concatenation.
    const char* why = dlerror();
    api.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
    return api;
  }
  std::string& e = api.error;
  Bind(handle, "curl_global_init", api.global_init, e);
  Bind(handle, "curl_easy_init", api.easy_init, e);
  Bind(handle, "curl_easy_cleanup", api.easy_cleanup, e);
  Bind(handle, "curl_easy_reset", api.easy_reset, e);
  Bind(handle, "curl_easy_setopt", api.easy_setopt, e);
  Bind(handle, "curl_easy_getinfo", api.easy_getinfo, e);
  Bind(handle, "curl_easy_strerror", api.easy_strerror, e);
  Bind(handle, "curl_easy_pause", api.easy_pause, e);
  Bind(handle, "curl_easy_perform", api.easy_perform, e);
  Bind(handle, "curl_easy_send", api.easy_send, e);
  Bind(handle, "curl_easy_recv", api.easy_recv, e);
  Bind(handle, "curl_multi_init", api.multi_init, e);
  Bind(handle, "curl_multi_cleanup", api.multi_cleanup, e);
  Bind(handle, "curl_multi_add_handle", api.multi_add_handle, e);
  Bind(handle, "curl_multi_remove_handle", api.multi_remove_handle, e);
  Bind(handle, "curl_multi_perform", api.multi_perform, e);
  Bind(handle, "curl_multi_poll", api.multi_poll, e);
  Bind(handle, "curl_multi_wakeup", api.multi_wakeup, e);
  Bind(handle, "curl_multi_info_read", api.multi_info_read, e);
  Bind(handle, "curl_share_init", api.share_init, e);
  Bind(handle, "curl_share_setopt", api.share_setopt, e);
  Bind(handle, "curl_share_cleanup", api.share_cleanup, e);
  Bind(handle, "curl_slist_append", api.slist_append, e);
  Bind(handle, "curl_slist_free_all", api.slist_free_all, e);
  // The library stays loaded for the life of the process.
  return api;
}

}  // namespace

const CurlAPI& Curl() {
  // Initialization of a function-local static runs once, with concurrent callers waiting for it. A
  // failed load is kept as well and is not retried.
  static const CurlAPI api = Load();
  return api;
}

}  // namespace qo::http
