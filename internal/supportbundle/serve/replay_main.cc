// qo-bundle-server ROOT HOST PORT: serves an unpacked support bundle (see
// replay.h) for `qo support-bundle serve`, which starts it.
//
// Standard output: one line "ready URL" once the server answers.
// Standard error: "WARNING: ..." lines for what could not be loaded, and on
// failure one last line "import: ..." or "listen: ..." (exit status 1).
// SIGINT or SIGTERM stop the server (exit status 0); so does the death of
// the parent.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/supportbundle/serve/replay.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qo-bundle-server ROOT HOST PORT\n");
    return 2;
  }
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 0;  // the parent is already gone

  qo::supportbundle::ReplayOptions options{.root = argv[1], .host = argv[2], .port = std::atoi(argv[3])};
  options.warn = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto st = qo::supportbundle::RunReplay(
      options,
      [](const std::string& url) {
        std::printf("ready %s\n", url.c_str());
        std::fflush(stdout);
      },
      [&stop] {
        int sig = 0;
        sigwait(&stop, &sig);
      });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
