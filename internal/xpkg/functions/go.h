// The Go function builder: compiles the function folder's main package with
// the local Go toolchain for each architecture and lays the program on the
// toolchain table's Go base image (a multi-platform index).
#pragma once

#include <memory>

#include "internal/xpkg/functions/functions.h"

namespace qo::xpkg::functions {

std::unique_ptr<Builder> NewGoBuilder(const BuilderSettings& settings);

// Where the program lands in the image; it is the image's entry point.
inline constexpr const char* kGoFunctionPath = "usr/local/bin/function";

}  // namespace qo::xpkg::functions
