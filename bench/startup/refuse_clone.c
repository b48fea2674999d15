/* Preloaded by bench/startup/order under valgrind: clone() fails with
 * ENOSYS. valgrind supports only the clone()s of threads and fork, and ends
 * the run at any other (the telemetry hand-off's); failing it lets the
 * program go on to its end. */
#include <errno.h>

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  (void)fn;
  (void)stack;
  (void)flags;
  (void)arg;
  errno = ENOSYS;
  return -1;
}
