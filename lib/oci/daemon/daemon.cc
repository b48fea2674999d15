/*
 * Fetches an image from a Docker engine by saving its archive to a temporary file and opening that
 * as a tarball. The copy must be complete and the descriptor closed before the archive is opened
 * by path.
 */
#include "lib/oci/daemon/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/docker/client.h"
#include "lib/fs/fs.h"
#include "lib/fs/temp.h"
#include "lib/oci/tarball/tarball.h"

namespace qo::oci::daemon {

namespace {

// A file descriptor sink.
class FdSink : public v1::Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fs::PathError("write", "image archive", errno));
      }
      // write may take just part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
};

}  // namespace

Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const name::Reference& ref) {
  auto client = QO_TRY(docker::Client::FromEnv());
  auto body = QO_TRY(client->ImageSave(ctx, {ref.String()}));

  fs::OwnedFile made = QO_TRY(fs::OpenUserTempFile("daemon-image-", ".tar"));
  int fd = made.fd;
  std::string tmp = std::move(made.path);
  FdSink sink(fd);
  auto copied = v1::Copy(*body, sink);
  // Closed whether or not the copy worked, so the descriptor does not leak, and checked because
  // close can report a late write error.
  int closed = ::close(fd);
  if (!copied || closed != 0) {
    ::unlink(tmp.c_str());
    if (!copied) return Fail(copied.error());
    return Fail(fs::PathError("close", tmp, errno));
  }
  // From here on the archive owns the file.
  auto tb = QO_TRY(tarball::Tarball::OpenTemporary(tmp));
  return tb->ImageAt(0);
}

}  // namespace qo::oci::daemon
