/*
 * Writes to stdio streams and keeps the first failure of each for a later question. WriteStream
 * and StreamError both report through Remember, which fills one mutex-guarded list for the whole
 * process. StreamError looks in that list first and examines the stream itself only when nothing
 * is recorded. GuardStandardDescriptors is separate and belongs before the program opens its own
 * files.
 */
#include "lib/fs/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "lib/fs/fs.h"

namespace qo::fs {

namespace {

std::string_view StreamName(std::FILE* stream) {
  if (stream == stdout) return "/dev/stdout";
  if (stream == stderr) return "/dev/stderr";
  return "stream";
}

struct Failures {
  std::mutex mu;
  std::vector<std::pair<std::FILE*, Error>> first;
};

Failures& Recorded() {
  // Allocated once and never destroyed, so failures can still be recorded while static objects are
  // being torn down at exit.
  static auto* f = new Failures();
  return *f;
}

// Returns the error of this call, even when an earlier one for the same stream is already kept and
// stays.
Error Remember(std::FILE* stream, int errnum) {
  Error err = PathError("write", StreamName(stream), errnum);
  std::lock_guard lock(Recorded().mu);
  for (const auto& [s, e] : Recorded().first) {
    if (s == stream) return err;
  }
  Recorded().first.emplace_back(stream, err);
  return err;
}

}  // namespace

Status WriteStream(std::FILE* stream, std::string_view data) {
  // Cleared so that an old value can't pass for the cause. If stdio fails without setting errno,
  // EIO is reported.
  errno = 0;
  size_t n = data.empty() ? 0 : std::fwrite(data.data(), 1, data.size(), stream);
  if (n != data.size() || std::fflush(stream) != 0) return Fail(Remember(stream, errno != 0 ? errno : EIO));
  return Ok();
}

std::optional<Error> StreamError(std::FILE* stream) {
  {
    std::lock_guard lock(Recorded().mu);
    for (const auto& [s, e] : Recorded().first) {
      if (s == stream) return e;
    }
  }
  errno = 0;
  if (std::fflush(stream) != 0) return Remember(stream, errno != 0 ? errno : EIO);
  if (!std::ferror(stream)) return std::nullopt;
  int fd = ::fileno(stream);
  int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
  // The error mark doesn't say what went wrong, so the descriptor's state has to decide between
  // the two errors.
  bool unwritable = flags < 0 || (flags & O_ACCMODE) == O_RDONLY;
  return Remember(stream, unwritable ? EBADF : EIO);
}

void GuardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open returns the lowest free number. As the loop goes upwards, that is normally `fd` itself,
    // and the copy below is needed only when it is not.
    int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened < 0) continue;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace qo::fs
