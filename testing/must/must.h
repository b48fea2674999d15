// The value of a Result in a test, without undefined behaviour when there is
// none: a failed Result throws, and GoogleTest reports the exception (with
// the error's message and the caller's line) as a failure of the test.
//
//   EXPECT_EQ(Must(layer->Digest(ctx)), want);
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

#include "lib/errors/errors.h"

namespace qo::testing {

template <typename T>
T Must(Result<T> r, std::source_location loc = std::source_location::current()) {
  if (!r) {
    throw std::runtime_error(std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ": " +
                             r.error().Message());
  }
  return std::move(*r);
}

inline void Must(Status s, std::source_location loc = std::source_location::current()) {
  if (!s) {
    throw std::runtime_error(std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ": " +
                             s.error().Message());
  }
}

}  // namespace qo::testing
