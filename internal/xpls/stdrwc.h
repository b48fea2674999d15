// The language server's transport: the process's standard input and
// output as one byte stream.
//
//   auto stream = xpls::StdRWC();   // reads fd 0, writes fd 1
#pragma once

#include <memory>

#include "lib/jsonrpc/jsonrpc.h"

namespace qo::xpls {

// A stream that reads standard input and writes standard output. Nothing
// else may write standard output while it is in use.
std::unique_ptr<jsonrpc::Stream> StdRWC();

}  // namespace qo::xpls
