// A stand-in for qo-otlp in tests: writes what it was started with to the
// file named by QO_FAKE_SENDER_REPORT (its open descriptors with their
// targets, whether it leads its own session, and the hand-off it read), then
// writes QO_FAKE_SENDER_OUTPUT, if set, to its standard output and exits
// with QO_FAKE_SENDER_STATUS (default 0).
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  std::string report;
  DIR* d = opendir("/proc/self/fd");
  int own = d ? dirfd(d) : -1;
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[PATH_MAX] = {0};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    report += "fd " + std::string(e->d_name) + " " + (n > 0 ? std::string(target, n) : "?") + "\n";
  }
  if (d) closedir(d);
  report += std::string("session leader ") + (getsid(0) == getpid() ? "yes" : "no") + "\n";
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;) in.append(buf, n);
  report += "stdin " + std::to_string(in.size()) + "\n";
  if (const char* path = std::getenv("QO_FAKE_SENDER_REPORT")) {
    std::string tmp = std::string(path) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fwrite(report.data(), 1, report.size(), f);
      std::fclose(f);
      std::rename(tmp.c_str(), path);
    }
  }
  if (const char* out = std::getenv("QO_FAKE_SENDER_OUTPUT")) std::fputs(out, stdout);
  const char* status = std::getenv("QO_FAKE_SENDER_STATUS");
  return status ? std::atoi(status) : 0;
}
