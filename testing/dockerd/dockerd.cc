#include "testing/dockerd/dockerd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/tar/tar.h"

extern char** environ;

namespace qo::dockerd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs inside the daemon's namespaces as `sh -c SCRIPT sh DIR dockerd ARGS...`.
// It mounts a private /run, starts the daemon, and stops it (SIGTERM) when its
// standard input, a pipe whose other end only the harness holds, reaches its
// end: when Stop() closes it, or when the test process died. Once the daemon
// has exited after such a stop, it removes the daemon's folder itself, so a
// test process that dies or crashes while stopping leaves nothing behind. A
// daemon that exits by itself (a failed start) keeps its folder and log for
// the harness to report.
constexpr const char* kWrapper = R"sh(
dir=$1; shift
exec 3<&0
mount -t tmpfs -o mode=0755 qo-dockerd-run /run || exit 97
# The namespace's loopback, for ports published on 127.0.0.1.
if command -v ip >/dev/null; then ip link set lo up; else busybox ip link set lo up; fi || exit 96
# Containers on one bridge talk to each other without a firewall in between,
# also where the machine has bridged traffic pass through iptables.
for f in /proc/sys/net/bridge/bridge-nf-call-iptables /proc/sys/net/bridge/bridge-nf-call-ip6tables; do
  if [ -w "$f" ]; then echo 0 >"$f"; fi
done
"$@" </dev/null 3<&- &
pid=$!
(
  while read -r line; do :; done
  : >"$dir/.stopping"
  kill -TERM "$pid" 2>/dev/null
) <&3 &
watcher=$!
exec 3<&-
wait "$pid"
rc=$?
# After a stop through the pipe the watcher has ended, and the wait above may
# have reaped it: its pid may belong to another process by now (a test of the
# same suite, say). Only a watcher still waiting for the pipe's end, which
# cannot have been reaped, is ended by its pid.
if [ -e "$dir/.stopping" ]; then rm -rf "$dir"; else kill "$watcher" 2>/dev/null; fi
exit $rc
)sh";

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

std::string_view WrapperScript() { return kWrapper; }

namespace {

// A folder below $TMPDIR, or /tmp when $TMPDIR would make the socket paths
// too long for sockaddr_un (containerd's socket sits four levels down).
Result<std::string> MakeDir() {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0' && std::strlen(t) < 48) {
    base = t;
  }
  std::string templ = base + "/qo-dockerd-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return Fail(Errorf("mkdtemp {}: {}", templ, ErrnoText(errno)));
  }
  return templ;
}

// The text of /proc/PID/FILE with NULs as spaces; empty when unreadable.
std::string ProcText(pid_t pid, const char* file) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file), std::ios::binary);
  std::string s;
  // A process that ends while its file is read makes the read fail with
  // ESRCH, which the stream buffer throws: that process is simply gone.
  try {
    s.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return "";
  }
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return pids;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A tar Sink that writes to a FILE.
class FileSink : public tar::Sink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  Status Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
      return Fail(Errorf("write: {}", ErrnoText(errno)));
    }
    return Ok();
  }

 private:
  std::FILE* f_;
};

// Writes the busybox rootfs archive to `path`.
Status WriteBusyboxRootfs(const ctx::Ctx& ctx, const std::string& busybox, const std::string& path) {
  auto list = QO_TRY_WRAP(proc::Output(ctx, {.args = {busybox, "--list"}}), "busybox --list");
  std::ifstream in(busybox, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (body.empty()) return Fail(Errorf("cannot read {}", busybox));

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Fail(Errorf("create {}: {}", path, ErrnoText(errno)));
  FileSink sink(f);
  tar::Writer w(sink);
  auto write = [&]() -> Status {
    auto dir = [&](std::string name, int64_t mode) {
      return w.WriteHeader({.typeflag = tar::kTypeDir, .name = std::move(name), .mode = mode});
    };
    auto file = [&](std::string name, std::string_view data, int64_t mode) -> Status {
      QO_TRY(w.WriteHeader({.typeflag = tar::kTypeReg,
                            .name = std::move(name),
                            .size = static_cast<int64_t>(data.size()),
                            .mode = mode}));
      return w.Write(data);
    };
    QO_TRY(dir("bin/", 0755));
    QO_TRY(dir("etc/", 0755));
    QO_TRY(dir("root/", 0700));
    QO_TRY(dir("tmp/", 01777));
    QO_TRY(file("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n", 0644));
    QO_TRY(file("etc/group", "root:x:0:\nnogroup:x:65534:\n", 0644));
    QO_TRY(file("bin/busybox", body, 0755));
    for (const std::string& applet : Lines(list)) {
      if (applet == "busybox" || applet.find('/') != std::string::npos) continue;
      QO_TRY(w.WriteHeader({.typeflag = tar::kTypeSymlink,
                            .name = "bin/" + applet,
                            .linkname = "busybox",
                            .mode = 0777}));
    }
    return w.Close();
  };
  Status st = write();
  if (std::fclose(f) != 0 && st) return Fail(Errorf("close {}: {}", path, ErrnoText(errno)));
  return st;
}

}  // namespace

std::optional<std::string> Unavailable() {
  if (::geteuid() != 0) {
    return std::string(
        "the private dockerd needs root (namespaces, mounts); skipping outside CI, failing in CI");
  }
  for (const char* program : {"dockerd", "unshare", "docker", "containerd", "runc"}) {
    if (!peer::FindProgram(program)) return peer::MissingMessage(program);
  }
  return std::nullopt;
}

Result<std::unique_ptr<Daemon>> Daemon::Start(const ctx::Ctx& ctx, Options opts) {
  if (auto why = Unavailable()) return Fail(*why);
  std::unique_ptr<Daemon> d(new Daemon());
  d->docker_ = ::access("/usr/bin/docker", X_OK) == 0 ? "/usr/bin/docker"
                                                       : *peer::FindProgram("docker");
  d->dir_ = QO_TRY(MakeDir());
  d->socket_ = d->dir_ + "/docker.sock";
  d->host_ = "unix://" + d->socket_;
  std::error_code ec;
  fs::create_directories(d->dir_ + "/cli", ec);
  {
    std::ofstream cfg(d->dir_ + "/daemon.json");
    cfg << "{}\n";
  }
  std::string driver = opts.storage_driver;
  if (driver.empty()) {
    if (const char* e = std::getenv("QO_DOCKERD_STORAGE_DRIVER"); e != nullptr && *e != '\0') driver = e;
  }
  if (!driver.empty()) {
    QO_TRY(d->Launch(ctx, driver));
    return d;
  }
  auto first = d->Launch(ctx, "overlay2");
  if (first) return d;
  auto second = d->Launch(ctx, "vfs");
  if (second) return d;
  Error err = Errorf("starting dockerd with overlay2 failed ({}); with vfs: {}", first.error().Message(),
                     second.error().Message());
  (void)d->Stop();
  return Fail(err);
}

Status Daemon::Launch(const ctx::Ctx& ctx, const std::string& driver) {
  // A previous attempt's daemon and data are gone before the next starts.
  if (process_) {
    process_->Stop();
    process_.reset();
    Sweep();
  }
  std::error_code ec;
  fs::remove_all(dir_ + "/data", ec);
  fs::remove_all(dir_ + "/exec", ec);
  fs::create_directories(dir_ + "/data", ec);
  fs::create_directories(dir_ + "/exec", ec);
  driver_ = driver;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  std::string dockerd = *peer::FindProgram("dockerd");
  proc::Command cmd{
      .args = {*peer::FindProgram("unshare"), "--net", "--mount", "--propagation", "private", "--",
               "/bin/sh", "-c", kWrapper, "sh", dir_,
               dockerd, "--host", host_, "--data-root", dir_ + "/data", "--exec-root", dir_ + "/exec",
               "--pidfile", dir_ + "/docker.pid", "--config-file", dir_ + "/daemon.json",
               "--storage-driver", driver, "--iptables=false", "--ip6tables=false", "--ip-masq=false",
               "--userland-proxy=true", "--log-level", "warn"},
      .stdin_source = proc::Source::Fd(fds[0]),
      .stdout_sink = proc::Sink::File(dir_ + "/dockerd.log", true),
      .stderr_sink = proc::Sink::File(dir_ + "/dockerd.log", true),
      .new_process_group = true,
      .kill_grace = std::chrono::milliseconds(15000),
  };
  auto started = proc::Process::Start(ctx::Background(), cmd);
  ::close(fds[0]);
  if (!started) {
    ::close(fds[1]);
    return Fail(Wrap(started.error(), "starting dockerd"));
  }
  process_ = std::make_unique<proc::Process>(std::move(*started));
  stop_fd_ = fds[1];

  auto ready = peer::WaitForUnix(ctx, socket_, 60s, process_.get());
  if (!ready) {
    return Fail(Errorf("{} ({}); daemon log:\n{}", ready.error().Message(), driver, LogTail()));
  }
  auto info = Docker(ctx, {"info", "--format", "{{.Driver}}"});
  if (!info) return Fail(Wrap(info.error(), "docker info"));
  std::string got(*info);
  while (!got.empty() && (got.back() == '\n' || got.back() == ' ')) got.pop_back();
  if (got != driver) return Fail(Errorf("dockerd runs with storage driver {}, not {}", got, driver));
  return Ok();
}

Daemon::~Daemon() { (void)Stop(); }

pid_t Daemon::Pid() const {
  std::ifstream in(dir_ + "/docker.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

std::vector<std::string> Daemon::Env() const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("DOCKER_")) continue;
    env.emplace_back(*e);
  }
  env.push_back("DOCKER_HOST=" + host_);
  env.push_back("DOCKER_CONFIG=" + dir_ + "/cli");
  return env;
}

Result<std::string> Daemon::Docker(const ctx::Ctx& ctx, std::vector<std::string> args,
                                   std::string stdin_data) const {
  std::vector<std::string> argv = {docker_};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  std::string shown = fmt::format("docker {}", fmt::join(std::vector<std::string>(argv.begin() + 1, argv.end()), " "));
  proc::Command cmd{.args = std::move(argv), .env = Env()};
  if (!stdin_data.empty()) cmd.stdin_source = proc::Source::Bytes(std::move(stdin_data));
  auto res = proc::Run(ctx, cmd);
  if (!res) return Fail(Wrap(res.error(), shown));
  if (!res->state.Success()) {
    return Fail(Errorf("{}: {}: {}", shown, res->state.String(), res->stderr_data));
  }
  return std::move(res->stdout_data);
}

Result<std::string> Daemon::Busybox(const ctx::Ctx& ctx) {
  if (!busybox_.empty()) return busybox_;
  auto busybox = peer::FindProgram("busybox");
  if (!busybox) return Fail(peer::MissingMessage("busybox (busybox-static)"));
  std::string archive = dir_ + "/busybox-rootfs.tar";
  QO_TRY_WRAP(WriteBusyboxRootfs(ctx, *busybox, archive), "writing the busybox rootfs");
  QO_TRY(Docker(ctx, {"import", "--change", "ENV PATH=/bin", "--change", R"(CMD ["sh"])", archive,
                      std::string(kBusyboxImage)}));
  std::error_code ec;
  fs::remove(archive, ec);
  busybox_ = kBusyboxImage;
  return busybox_;
}

Status Daemon::EnterNetwork() const {
  std::string path = fmt::format("/proc/{}/ns/net", Pid());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  int rc = ::setns(fd, CLONE_NEWNET);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Errorf("setns {}: {}", path, ErrnoText(err)));
  return Ok();
}

Result<std::string> Daemon::ImportProgram(const ctx::Ctx& ctx, const std::string& program, const std::string& image,
                                          const std::vector<std::string>& extra_files) const {
  // The program, the shared libraries ldd names for it, and the extra files,
  // each at its own path.
  std::vector<std::string> files = {program};
  auto ldd = proc::Output(ctx, {.args = {"ldd", program}});
  if (ldd) {
    for (const std::string& line : Lines(*ldd)) {
      std::istringstream in(line);
      std::string first, arrow, target;
      in >> first >> arrow >> target;
      if (arrow == "=>" && target.starts_with('/')) {
        files.push_back(target);
      } else if (first.starts_with('/')) {
        files.push_back(first);
      }
    }
  }
  files.insert(files.end(), extra_files.begin(), extra_files.end());
  std::string archive = dir_ + "/program-rootfs.tar";
  std::FILE* f = std::fopen(archive.c_str(), "wb");
  if (f == nullptr) return Fail(Errorf("create {}: {}", archive, ErrnoText(errno)));
  FileSink sink(f);
  tar::Writer w(sink);
  auto write = [&]() -> Status {
    // Every entry once: the engine refuses an archive that names a path
    // twice (a program under /tmp has "tmp/" as a parent; a library may be
    // both linked and asked for).
    std::set<std::string> written;
    auto dir = [&](const std::string& name, int64_t mode) -> Status {
      if (!written.insert(name).second) return Ok();
      return w.WriteHeader({.typeflag = tar::kTypeDir, .name = name, .mode = mode});
    };
    QO_TRY(dir("tmp/", 01777));
    for (const std::string& path : files) {
      std::string inside = path.substr(1);
      for (size_t slash = inside.find('/'); slash != std::string::npos; slash = inside.find('/', slash + 1)) {
        QO_TRY(dir(inside.substr(0, slash + 1), 0755));
      }
      if (!written.insert(inside).second) continue;
      std::ifstream in(path, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return Fail(Errorf("cannot read {}", path));
      QO_TRY(w.WriteHeader({.typeflag = tar::kTypeReg,
                            .name = inside,
                            .size = static_cast<int64_t>(body.size()),
                            .mode = 0755}));
      QO_TRY(w.Write(body));
    }
    return w.Close();
  };
  Status st = write();
  if (std::fclose(f) != 0 && st) st = Fail(Errorf("close {}: {}", archive, ErrnoText(errno)));
  if (st) {
    auto imported = Docker(ctx, {"import", "--change", fmt::format(R"(ENTRYPOINT ["{}"])", program), archive, image});
    if (!imported) st = Fail(imported.error());
  }
  std::error_code ec;
  fs::remove(archive, ec);
  if (!st) return Fail(st.error());
  return image;
}

Result<std::string> Daemon::Build(const ctx::Ctx& ctx, const std::string& tag, const std::string& context_dir) const {
  proc::Command cmd{.args = {docker_, "build", "-q", "-t", tag, context_dir}, .env = Env()};
  cmd.extra_env.push_back("DOCKER_BUILDKIT=0");
  auto res = proc::Run(ctx, cmd);
  if (!res) return Fail(Wrapf(res.error(), "docker build -t {}", tag));
  if (!res->state.Success()) {
    return Fail(Errorf("docker build -t {}: {}: {}{}", tag, res->state.String(), res->stdout_data, res->stderr_data));
  }
  std::string id = std::move(res->stdout_data);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

Result<std::string> Daemon::Load(const ctx::Ctx& ctx, const std::string& path) const {
  return Docker(ctx, {"load", "-i", path});
}

Result<std::vector<std::string>> Daemon::ContainerIDs(const ctx::Ctx& ctx) const {
  return Lines(QO_TRY(Docker(ctx, {"ps", "-a", "-q", "--no-trunc"})));
}

Status Daemon::Reset(const ctx::Ctx& ctx) const {
  auto ids = QO_TRY(ContainerIDs(ctx));
  if (!ids.empty()) {
    std::vector<std::string> args = {"rm", "-f", "-v"};
    args.insert(args.end(), ids.begin(), ids.end());
    QO_TRY(Docker(ctx, args));
  }
  QO_TRY(Docker(ctx, {"network", "prune", "-f"}));
  QO_TRY(Docker(ctx, {"volume", "prune", "-f"}));
  return Ok();
}

std::string Daemon::LogTail(size_t max) const {
  std::ifstream in(dir_ + "/dockerd.log", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.size() > max) s = "..." + s.substr(s.size() - max);
  return s;
}

void Daemon::Sweep() {
  // Containers of this daemon by ID (their folders in the data root), and the
  // daemon's own helpers (containerd, shims) by the folder in their command
  // lines. Each is killed by its pid.
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ + "/data/containers", ec)) {
    ids.insert(e.path().filename().string());
  }
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    for (pid_t pid : AllPids()) {
      if (pid == ::getpid()) continue;
      bool ours = ProcText(pid, "cmdline").find(dir_ + "/") != std::string::npos;
      if (!ours && !ids.empty()) {
        std::string cg = ProcText(pid, "cgroup");
        for (const std::string& id : ids) {
          if (cg.find(id) != std::string::npos) {
            ours = true;
            break;
          }
        }
      }
      if (ours && ::kill(pid, SIGKILL) == 0) any = true;
    }
    if (!any) break;
    std::this_thread::sleep_for(100ms);
  }
  // Mounts left below the folder in this namespace (there are none unless the
  // daemon ran without a mount namespace of its own), deepest first.
  std::vector<std::string> mounts;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream f(line);
    std::string id, parent, devs, root, point;
    if (f >> id >> parent >> devs >> root >> point && point.starts_with(dir_ + "/")) mounts.push_back(point);
  }
  std::sort(mounts.rbegin(), mounts.rend());
  for (const std::string& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
}

Status Daemon::Stop() {
  if (stopped_) return Ok();
  stopped_ = true;
  std::optional<Error> err;
  if (process_ && process_->Running()) {
    // No deadline here: Stop may run from an exit handler, after lib/ctx's
    // timer is gone.
    if (auto r = Reset(ctx::Background()); !r) err = r.error();
  }
  if (stop_fd_ >= 0) {
    // The wrapper may have exited already (a daemon that never started):
    // writing to its closed pipe must not end the test process by SIGPIPE.
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    if (::write(stop_fd_, "stop\n", 5) < 0 && errno == EPIPE) {
      timespec now{};
      sigtimedwait(&pipe_only, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::close(stop_fd_);
    stop_fd_ = -1;
  }
  if (process_) {
    // A loaded machine can take a while to stop the daemon and its containerd.
    if (!process_->WaitFor(90s)) process_->Stop();
    process_.reset();
  }
  Sweep();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec && !err) err = Errorf("removing {}: {}", dir_, ec.message());
  if (err) return Fail(*err);
  return Ok();
}

namespace {

std::mutex g_mu;
Daemon* g_daemon = nullptr;
std::optional<Error> g_error;
bool g_started = false;

// Stops the shared daemon when the tests end, while everything the stop
// uses (threads, timers of lib/ctx) still stands; other programs call
// StopShared themselves, and the exit handler is the last resort.
class SharedDaemonEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { StopShared(); }
};

}  // namespace

void StopShared() {
  std::lock_guard lock(g_mu);
  if (g_daemon != nullptr) {
    if (auto st = g_daemon->Stop(); !st) {
      std::fprintf(stderr, "testing/dockerd: %s\n", st.error().Message().c_str());
    }
    delete g_daemon;
    g_daemon = nullptr;
  }
}

Result<Daemon*> Shared() {
  std::lock_guard lock(g_mu);
  if (!g_started) {
    g_started = true;
    auto d = Daemon::Start(ctx::Background());
    if (d) {
      g_daemon = d->release();
      ::testing::AddGlobalTestEnvironment(new SharedDaemonEnvironment);
      std::atexit(StopShared);
    } else {
      g_error = d.error();
    }
  }
  if (g_daemon != nullptr) return g_daemon;
  if (!g_error) return Fail(New("the shared dockerd has already been stopped"));
  return Fail(Wrap(*g_error, "starting the shared dockerd"));
}

}  // namespace qo::dockerd
