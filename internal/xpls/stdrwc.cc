#include "internal/xpls/stdrwc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo::xpls {

namespace {

// Room for a burst of messages in either direction (an editor opening a
// folder's documents, the diagnostics for each), so that neither side's
// writes wait while the other is busy writing too: a pipe as large as the
// system allows, a socket's buffer likewise. Other descriptors are left.
void Widen(int fd, int socket_buffer) {
  constexpr int kSize = 1 << 20;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISFIFO(st.st_mode)) {
    (void)::fcntl(fd, F_SETPIPE_SZ, kSize);
  } else if (S_ISSOCK(st.st_mode)) {
    (void)::setsockopt(fd, SOL_SOCKET, socket_buffer, &kSize, sizeof(kSize));
  }
}

}  // namespace

std::unique_ptr<jsonrpc::Stream> StdRWC() {
  Widen(STDIN_FILENO, SO_RCVBUF);
  Widen(STDOUT_FILENO, SO_SNDBUF);
  return jsonrpc::NewFdStream(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace qo::xpls
