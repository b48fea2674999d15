/* rss_probe PROGRAM [ARG...]: runs PROGRAM with this environment and its
 * standard output on /dev/null, then prints the peak memory of that process
 * (max RSS in KiB) and its exit status: "KIB STATUS".
 *
 * A process's max RSS includes the memory of whoever started it up to the
 * exec (the kernel keeps the larger of the two), so the starter must be
 * smaller than what it measures: this is plain C with libc alone, where a
 * Python or C++ test harness would report its own size. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: rss_probe PROGRAM [ARG...]\n");
    return 2;
  }
  pid_t pid = vfork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  if (pid < 0) {
    perror("rss_probe: vfork");
    return 2;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("rss_probe: wait4");
    return 2;
  }
  printf("%ld %d\n", usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
