#include "internal/xpls/stdrwc.h"

#include <unistd.h>

namespace qo::xpls {

std::unique_ptr<jsonrpc::Stream> StdRWC() { return jsonrpc::NewFdStream(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace qo::xpls
