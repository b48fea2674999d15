#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "lib/docker/client.h"
#include "lib/fs/fs.h"
#include "lib/oci/daemon/daemon.h"
#include "lib/oci/tarball/tarball.h"

namespace qo::oci::daemon {
namespace {

// One end of a socket pair. Sends never raise SIGPIPE: a reader that went
// away makes the write fail instead.
class SocketEnd : public v1::Sink, public tar::Source {
 public:
  explicit SocketEnd(int fd) : fd_(fd) {}
  ~SocketEnd() override { Close(); }
  SocketEnd(const SocketEnd&) = delete;
  SocketEnd& operator=(const SocketEnd&) = delete;

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fs::PathError("write", "image archive", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(fs::PathError("read", "image archive", errno));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

Status Write(const ctx::Ctx& ctx, const name::Tag& tag, const v1::ImagePtr& img) {
  auto client = QO_TRY(docker::Client::FromEnv());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(fs::PathError("socketpair", "image archive", errno));
  }
  SocketEnd reader(fds[0]);
  SocketEnd writer(fds[1]);

  // The archive is written on a task of its own while the engine reads it
  // here; closing the writer's end marks the end of the archive, closing the
  // reader's (when the engine gave up) makes the writer stop.
  Status written = Ok();
  std::atomic<bool> engine_done = false;
  bool write_failed_first = false;
  std::jthread producer([&] {
    written = tarball::Write(ctx, {{img, {tag.Name()}}}, writer);
    write_failed_first = !written && !engine_done.load();
    writer.Close();
  });
  auto loaded = client->ImageLoad(ctx, reader);
  engine_done = true;
  reader.Close();
  producer.join();
  // A write that failed because the engine stopped reading says less than
  // the engine's own answer.
  if (!written && (write_failed_first || loaded)) return written;
  if (!loaded) return Fail(loaded.error());
  return Ok();
}

}  // namespace qo::oci::daemon
