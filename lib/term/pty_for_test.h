// A pseudo-terminal pair for tests: `fd` is the terminal side, `master` the
// side a terminal emulator would hold.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace qo::term::ptytest {

struct Pty {
  int master = -1;
  int fd = -1;

  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name) fd = open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (fd >= 0) close(fd);
    if (master >= 0) close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return fd >= 0; }

  void SetSize(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(fd, TIOCSWINSZ, &ws);
  }

  // What has been written to the terminal side so far (non-blocking).
  std::string Drain() {
    std::string out;
    int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = read(master, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    fcntl(master, F_SETFL, flags);
    return out;
  }
};

}  // namespace qo::term::ptytest
