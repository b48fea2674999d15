// libcrypto (OpenSSL 3) opened when first used, so that a start of a program
// maps none of it and nothing links it. Each user keeps a table of the entry
// points it needs and loads it once:
//
//   struct Api {
//     decltype(&::BIO_free) BIO_free = nullptr;
//   };
//   const Result<Api>& LoadedApi() {
//     static const Result<Api> api =
//         crypto::LoadLibCrypto<Api>([](crypto::LibCryptoLoader& l, Api& a) { l.Bind(a.BIO_free, "BIO_free"); });
//     return api;
//   }
#pragma once

#include <concepts>
#include <string>

#include "lib/errors/errors.h"

namespace qo::crypto {

// Resolves entry points of the process's one handle on libcrypto.so.3.
class LibCryptoLoader {
 public:
  // Opens libcrypto.so.3 the first time (thread-safe; the handle stays open
  // for the life of the process) and answers with the same handle after.
  // Error: "cannot load libcrypto: REASON".
  static Result<LibCryptoLoader> Open();

  // Sets `fn` to the entry point `name`, or to null when libcrypto has none;
  // the first missing name is remembered for Check.
  template <typename Fn>
  LibCryptoLoader& Bind(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(Symbol(name));
    return *this;
  }

  // Ok when every Bind found its entry point; else "cannot load libcrypto:
  // no symbol NAME" for the first that did not.
  Status Check() const;

 private:
  explicit LibCryptoLoader(void* handle) : handle_(handle) {}
  void* Symbol(const char* name);

  void* handle_;
  std::string missing_;
};

// A table of entry points filled by `bind(loader, table)`, or the first error
// of opening libcrypto or of a missing entry point. Keep the result in a
// function-local static so that it is loaded once.
template <typename Table, std::invocable<LibCryptoLoader&, Table&> Bind>
Result<Table> LoadLibCrypto(Bind bind) {
  LibCryptoLoader loader = QO_TRY(LibCryptoLoader::Open());
  Table table;
  bind(loader, table);
  QO_TRY(loader.Check());
  return table;
}

}  // namespace qo::crypto
