// A private Docker engine for tests: the Debian `dockerd` started on a unix
// socket in a folder of its own.
//
//   TEST(RunTest, Busybox) {
//     QO_REQUIRE_DOCKERD(daemon);                  // skip here, fail in CI
//     auto image = daemon->Busybox(ctx);            // "qo-test/busybox:latest"
//     setenv("DOCKER_HOST", daemon->Host().c_str(), 1);
//     ...
//   }
//
// Isolation. The daemon runs in a network namespace and a mount namespace of
// its own (`unshare`): its bridges, container addresses, published ports
// (served by docker-proxy on the namespace's loopback) and storage mounts
// (overlay2, or vfs where overlay fails) never show on the machine; a test
// that talks to containers enters the namespace (EnterNetwork). `/run`
// is a private tmpfs inside it, and it reads no /etc/docker/daemon.json. Its
// data root, exec root, pid file, socket and containerd all live below one
// folder made with mkdtemp, so two test runs on one machine never meet, and
// nothing touches /var/run/docker.sock or the user's ~/.docker. Nothing can
// be pulled from the internet (the namespace has no route out): test images
// are made locally, e.g. with Busybox() or Load().
//
// Availability. Running it needs root, `dockerd`, `unshare` and the `docker`
// command; when one is missing the test is skipped outside CI and fails in CI
// (QO_REQUIRE_DOCKERD). A daemon that is there but does not start is an error.
//
// Clean-up. Stop() (also run by the destructor) removes every container with
// its volumes, stops the daemon and its containerd (and any shim left over,
// by its pid), unmounts what is still mounted below the folder and removes
// the folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::dockerd {

// The reference Busybox() gives the busybox-static image.
inline constexpr std::string_view kBusyboxImage = "qo-test/busybox:latest";

struct Options {
  // The storage driver; empty tries overlay2 first and vfs when the daemon
  // cannot start with it. The environment variable QO_DOCKERD_STORAGE_DRIVER
  // overrides an empty value.
  std::string storage_driver;
};

class Daemon {
 public:
  // Starts a daemon and waits until its API answers (at most a minute).
  static Result<std::unique_ptr<Daemon>> Start(const ctx::Ctx& ctx, Options opts = {});

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // Removes the containers, stops the daemon and removes its folder. Safe to
  // call more than once.
  Status Stop();

  // "unix:///tmp/qo-dockerd-XXXXXX/docker.sock": the value for DOCKER_HOST.
  const std::string& Host() const { return host_; }
  const std::string& SocketPath() const { return socket_; }
  // The daemon's private folder.
  const std::string& Dir() const { return dir_; }
  // "overlay2" or "vfs".
  const std::string& StorageDriver() const { return driver_; }
  // The daemon's process id.
  pid_t Pid() const;
  // The docker command the harness runs (the Debian package's).
  const std::string& DockerCommand() const { return docker_; }

  // The environment for a docker command (or any client) aimed at this
  // daemon: the current environment without DOCKER_* variables, plus
  // DOCKER_HOST and DOCKER_CONFIG (an empty private folder, so neither
  // ~/.docker nor a CLI context is read).
  std::vector<std::string> Env() const;

  // Runs `docker ARGS...` against this daemon and gives its standard output;
  // a failure carries its standard error.
  Result<std::string> Docker(const ctx::Ctx& ctx, std::vector<std::string> args,
                             std::string stdin_data = {}) const;

  // Imports the busybox-static program as an image (`/bin/busybox` with a
  // link for every applet in /bin, PATH=/bin, CMD ["sh"]) under
  // kBusyboxImage, once per daemon; gives the reference.
  Result<std::string> Busybox(const ctx::Ctx& ctx);

  // Imports a program of this machine as an image `image` whose entry point
  // it is: the program, the shared libraries `ldd` names for it and
  // `extra_files`, each at its own absolute path. Gives `image`.
  Result<std::string> ImportProgram(const ctx::Ctx& ctx, const std::string& program, const std::string& image,
                                    const std::vector<std::string>& extra_files = {}) const;

  // Moves the calling thread into the daemon's network namespace, where its
  // bridges live and ports published on 127.0.0.1 answer. Threads the
  // caller starts afterwards (a gRPC server's, say) are there too; call it
  // before starting any that open connections. The daemon's socket stays
  // reachable.
  Status EnterNetwork() const;

  // `docker build -q -t TAG DIR` with the classic builder (it needs no
  // BuildKit and pulls nothing for a base image the daemon has); gives the
  // image ID.
  Result<std::string> Build(const ctx::Ctx& ctx, const std::string& tag, const std::string& context_dir) const;

  // `docker load -i PATH` (a docker-save or OCI layout tarball); gives the
  // lines the daemon printed ("Loaded image: ...").
  Result<std::string> Load(const ctx::Ctx& ctx, const std::string& path) const;

  // IDs of all containers, running or not.
  Result<std::vector<std::string>> ContainerIDs(const ctx::Ctx& ctx) const;

  // Removes every container (forcibly, with its anonymous volumes), every
  // network but the predefined ones and every volume; images stay.
  Status Reset(const ctx::Ctx& ctx) const;

  // The tail of the daemon's log (at most `max` bytes), for failure messages.
  std::string LogTail(size_t max = 4096) const;

 private:
  Daemon() = default;
  Status Launch(const ctx::Ctx& ctx, const std::string& driver);
  void Sweep();

  std::string dir_;
  std::string socket_;
  std::string host_;
  std::string driver_;
  std::string docker_;
  std::string busybox_;
  std::unique_ptr<proc::Process> process_;
  int stop_fd_ = -1;  // the harness's end of the wrapper's stop pipe
  bool stopped_ = false;
};

// The shell script the daemon runs under, inside its namespaces, as
// `sh -c SCRIPT sh DIR DAEMON ARGS...`: it starts DAEMON and stops it
// (SIGTERM) when its standard input reaches its end, then exits with the
// daemon's status, removing DIR after such a stop. For tests of the harness.
std::string_view WrapperScript();

// Why the harness cannot run here (not root, a program missing), or nothing
// when it can.
std::optional<std::string> Unavailable();

// The daemon shared by all tests of this process: started on first use,
// stopped when the tests end. Tests sharing it must not rely on it being
// empty; use unique names. Fails with the start error for every caller when
// the daemon did not start.
Result<Daemon*> Shared();

// Stops the shared daemon, if it runs; later calls of Shared() fail. Test
// binaries need not call it (it runs when the tests end). Other programs
// (benchmarks) call it before they return from main: the exit handler that
// would stop it otherwise runs after the timers the stop uses are gone.
void StopShared();

}  // namespace qo::dockerd

// Declares `qo::dockerd::Daemon* var`, the shared daemon, or leaves the test
// by QO_PEER_UNAVAILABLE when the harness cannot run here; a daemon that
// fails to start fails the test.
#define QO_REQUIRE_DOCKERD(var)                                                 \
  ::qo::dockerd::Daemon* var = nullptr;                                         \
  if (auto qo_dockerd_why_ = ::qo::dockerd::Unavailable()) {                    \
    QO_PEER_UNAVAILABLE(*qo_dockerd_why_);                                      \
  } else if (auto qo_dockerd_shared_ = ::qo::dockerd::Shared()) {               \
    var = *qo_dockerd_shared_;                                                  \
  } else                                                                        \
    GTEST_FAIL() << qo_dockerd_shared_.error().Message()
