/*
 * Turns the cloud's error record into a qo::Error and finds it again: ToError attaches a copy of
 * the record as payload, and Find and IsNotFound look for it in an error's chain.
 */
#include "sdk/errors/errors.h"

#include <memory>

namespace qo::sdk::errors {

std::string Error::Text() const {
  if (!detail) return title;
  return title + ": " + *detail;
}

qo::Error Error::ToError() const {
  auto payload = std::make_shared<Error>(*this);
  return qo::Error::Make(Text(), {}, kAPIError, std::nullopt, std::move(payload));
}

const Error* Find(const qo::Error& err) { return qo::As<Error>(err); }

bool IsNotFound(const qo::Error& err) {
  const Error* e = Find(err);
  return e != nullptr && e->IsNotFound();
}

}  // namespace qo::sdk::errors
