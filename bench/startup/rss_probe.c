/* rss_probe [-t] PROGRAM [ARG...]: runs PROGRAM with this environment and
 * its standard output on /dev/null, then prints the peak memory of that
 * process (max RSS in KiB) and its exit status: "KIB STATUS". With -t it
 * also prints the wall time from just before the fork to the reap, read
 * from the monotonic clock (nanosecond resolution), and the CPU time (user
 * plus system, of PROGRAM and the children it waited for), both in seconds:
 * "KIB STATUS WALL CPU".
 *
 * A process's max RSS includes the memory of whoever started it up to the
 * exec (the kernel keeps the larger of the two), so the starter must be
 * smaller than what it measures: this is plain C with libc alone, where a
 * Python or C++ test harness would report its own size. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int timed = argc > 1 && strcmp(argv[1], "-t") == 0;
  char** program = argv + 1 + timed;
  if (argc < 2 + timed) {
    fprintf(stderr, "usage: rss_probe [-t] PROGRAM [ARG...]\n");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = vfork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(program[0], program);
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
  clock_gettime(CLOCK_MONOTONIC, &end);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!timed) {
    printf("%ld %d\n", usage.ru_maxrss, code);
    return 0;
  }
  double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  double cpu = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("%ld %d %.6f %.6f\n", usage.ru_maxrss, code, wall, cpu);
  return 0;
}
