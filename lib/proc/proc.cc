/*
 * Starts child processes, moves data through their pipes and reaps them. Spawn turns a Command
 * into posix_spawn actions and hands back the pid with the parent's pipe ends; Pump then runs a
 * poll loop over the pipes, the pidfd and the context until the child is finished. Run does both
 * on the calling thread, while Process runs Pump on a thread of its own and lets other threads
 * query, signal or stop the child. Two locks divide the shared state: the one in Spawned covers
 * the reaped flag, the one in Process::Impl the captured output and the final state.
 */
#include "lib/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace qo::proc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPipeSize = 1 << 20;

// errno as Go's syscall.Errno prints it ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter unless a second capital follows: "No such file or directory" starts in
  // lower case, but a leading acronym is left as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// A descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Resets to -1 after closing, so a repeated Close or the destructor cannot close a number that
  // has since been reused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a new descriptor above the standard three so that dup2 onto 0-2 in
// the child never meets itself (which would leave close-on-exec set).
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // F_DUPFD_CLOEXEC with 3 picks the lowest free number from 3 up. The original is then closed, so
  // the caller must use the returned number.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Returns the read end first, then the write end. Both are close-on-exec; the copy that dup2 makes
// in the child is not.
Result<std::pair<Fd, Fd>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  Fd r(AboveStdio(p[0]));
  Fd w(AboveStdio(p[1]));
  if (!r.valid() || !w.valid()) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  return std::make_pair(std::move(r), std::move(w));
}

// Pump serves several pipes from one thread, so neither a read nor a write may block it. The
// child's end is a separate open file and stays blocking.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Returns null for a signal that is not listed, such as a real-time one; ExitState::String then
// prints the number.
const char* SignalName(int sig) {
  static const std::map<int, const char*> names = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGSTKFLT, "stack fault"},
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
      {SIGPWR, "power failure"},
      {SIGSYS, "bad system call"},
  };
  auto it = names.find(sig);
  return it == names.end() ? nullptr : it->second;
}

Error ExecError(std::string_view name, std::string_view what) {
  return New(fmt::format("exec: \"{}\": {}", name, what)).WithKind(kExecError);
}

// Go's findExecutable: nothing when `file` is an executable regular file.
std::optional<std::string> CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fmt::format("stat {}: {}", file, ErrnoText(errno));
  // Directories usually have execute bits too, so they are ruled out before the permission check.
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  if (::eaccess(file.c_str(), X_OK) == 0) return std::nullopt;
  int err = errno;
  // ENOSYS and EPERM are taken to mean that eaccess itself is unavailable, for instance under a
  // system call filter. The mode bits then decide: one execute bit for anybody is enough.
  if (err != ENOSYS && err != EPERM) return ErrnoText(err);
  if (st.st_mode & 0111) return std::nullopt;
  return ErrnoText(EACCES);
}

std::vector<std::string> BuildEnv(const Command& cmd) {
  std::vector<std::string> base;
  // A set env replaces the parent's environment entirely, even when it is empty; extra_env is
  // added in either case.
  if (cmd.env) {
    base = *cmd.env;
  } else {
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  }
  for (const auto& e : cmd.extra_env) base.push_back(e);
  // Later entries win, as with Go's dedupEnv; the first position is kept.
  std::vector<std::string> out;
  std::map<std::string, size_t> index;
  // For A=1, B=2, A=3 the result is A=3, B=2: the third entry overwrites slot 0. An entry without
  // '=' is its own key, because substr up to npos takes the whole string.
  for (auto& e : base) {
    std::string key = e.substr(0, e.find('='));
    auto it = index.find(key);
    if (it != index.end()) {
      out[it->second] = std::move(e);
    } else {
      index.emplace(key, out.size());
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Gives a descriptor that becomes readable when the child exits. On -1 Pump falls back to checking
// the child at intervals.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// A child and the parent's ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  // The child leads its own process group, so its pid is also the group's id.
  bool own_group = false;
  Fd pidfd;
  Fd stdin_w;
  std::string stdin_data;
  Fd stdout_r;
  Fd stderr_r;
  int cancel_signal = SIGTERM;
  // Time between cancel_signal and SIGKILL; zero or less means SIGKILL straight away.
  std::chrono::milliseconds kill_grace{0};
  std::mutex mu;          // guards `reaped` against Signal from other threads
  bool reaped = false;
};

Status SendSignal(Spawned& sp, int sig) {
  std::lock_guard lock(sp.mu);
  // After reaping, the kernel may give the pid to another process, so nothing is sent any more.
  if (sp.reaped) return Fail("os: process already finished");
  int rc;
  if (sp.own_group) {
    // A negative pid addresses the whole group, so descendants that stayed in it get the signal
    // too.
    rc = ::kill(-sp.pid, sig);
  } else {
#ifdef SYS_pidfd_send_signal
    // A pidfd refers to the process itself and not to a number that may be reused.
    if (sp.pidfd.valid()) {
      rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, sp.pidfd.get(), sig, nullptr, 0));
    } else {
      rc = ::kill(sp.pid, sig);
    }
#else
    rc = ::kill(sp.pid, sig);
#endif
  }
  if (rc != 0) return Fail(Errorf("os: {}", ErrnoText(errno)));
  return Ok();
}

// Ties the two posix_spawn objects to a scope, so that each early return in Spawn destroys them.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

using OutputFn = std::function<void(std::string_view)>;

Result<std::unique_ptr<Spawned>> Spawn(const Command& cmd) {
  if (cmd.args.empty()) return Fail(New("exec: no command").WithKind(kExecError));
  std::string path = cmd.path;
  if (path.empty()) path = QO_TRY(LookPath(cmd.args[0]));
  // Checked in the parent because posix_spawn reports a bare error number, which would not tell a
  // bad directory from a bad program.
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return Fail(Errorf("chdir {}: {}", cmd.dir, ErrnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("chdir {}: {}", cmd.dir, ErrnoText(ENOTDIR)));
  }

  auto sp = std::make_unique<Spawned>();
  sp->own_group = cmd.new_process_group || cmd.new_session || !cmd.terminal.empty();
  sp->cancel_signal = cmd.cancel_signal;
  sp->kill_grace = cmd.kill_grace;
  SpawnAttrs a;
  // The copies must stay open until posix_spawn has run. A write end kept after that would stop
  // Pump from ever seeing end of file on the pipe.
  std::vector<Fd> child_ends;  // closed in the parent after spawning

  auto open_file = [&](const std::string& p, int flags) -> Result<int> {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Errorf("open {}: {}", p, ErrnoText(errno)));
    fd = AboveStdio(fd);
    child_ends.emplace_back(fd);
    return fd;
  };

  if (!cmd.terminal.empty()) {
    // With a terminal the three standard descriptors all point at it, and the command's source and
    // sinks are not consulted. The child is a session leader by then, so opening the terminal
    // without O_NOCTTY can make it the controlling one.
    posix_spawn_file_actions_addopen(&a.actions, 0, cmd.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&a.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&a.actions, 0, 2);
  } else {
    const Source& in = cmd.stdin_source;
    switch (in.kind()) {
      case Source::Kind::kNone:
        posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
        break;
      case Source::Kind::kInherit:
        break;
      case Source::Kind::kBytes: {
        auto [r, w] = QO_TRY(Pipe());
        // A Linux pipe usually holds 65536 bytes, so a larger one is requested only for more data
        // than that. A refusal does no harm, as Pump writes in pieces.
        if (in.data().size() > 65536) ::fcntl(w.get(), F_SETPIPE_SZ, kPipeSize);
        posix_spawn_file_actions_adddup2(&a.actions, r.get(), 0);
        child_ends.push_back(std::move(r));
        SetNonBlocking(w.get());
        sp->stdin_w = std::move(w);
        sp->stdin_data = in.data();
        break;
      }
      case Source::Kind::kFd:
        posix_spawn_file_actions_adddup2(&a.actions, in.fd(), 0);
        break;
    }
    // Adds the actions for one output descriptor. Only capture and callback sinks fill read_end;
    // for the others it stays invalid and Pump leaves it out of the poll.
    auto setup_sink = [&](const Sink& s, int target, Fd& read_end) -> Status {
      switch (s.kind()) {
        case Sink::Kind::kCapture:
        case Sink::Kind::kCallback: {
          auto [r, w] = QO_TRY(Pipe());
          // A larger pipe means fewer wake-ups for bulky output; the
          // system's limit may refuse it, which only costs speed.
          ::fcntl(r.get(), F_SETPIPE_SZ, kPipeSize);
          posix_spawn_file_actions_adddup2(&a.actions, w.get(), target);
          child_ends.push_back(std::move(w));
          SetNonBlocking(r.get());
          read_end = std::move(r);
          break;
        }
        case Sink::Kind::kDiscard:
          posix_spawn_file_actions_addopen(&a.actions, target, "/dev/null", O_WRONLY, 0);
          break;
        case Sink::Kind::kInherit:
          break;
        case Sink::Kind::kFd:
          posix_spawn_file_actions_adddup2(&a.actions, s.fd(), target);
          break;
        case Sink::Kind::kFile: {
          int flags = O_WRONLY | O_CREAT | (s.append() ? O_APPEND : O_TRUNC);
          // The file is opened in the parent, so a relative path refers to the parent's directory
          // and an error can name the file.
          int fd = QO_TRY(open_file(s.path(), flags));
          posix_spawn_file_actions_adddup2(&a.actions, fd, target);
          break;
        }
        case Sink::Kind::kStdout:
          if (target == 1) return Fail("stdout cannot be sent to stdout");
          posix_spawn_file_actions_adddup2(&a.actions, 1, target);
          break;
      }
      return Ok();
    };
    // The child performs the actions in the order they were added. Stdout has to come first, since
    // a stderr sink of kind kStdout copies whatever descriptor 1 is at that moment.
    QO_TRY(setup_sink(cmd.stdout_sink, 1, sp->stdout_r));
    QO_TRY(setup_sink(cmd.stderr_sink, 2, sp->stderr_r));
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&a.actions, cmd.dir.c_str());
  // Has to be the last action, because the dup2 calls above read from descriptors above 2. It also
  // closes inherited ones that lack close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);

  // Blocked and ignored signals survive exec. The child therefore starts with an empty mask and
  // the default SIGPIPE action, whatever this process has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, def;
  sigemptyset(&empty);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&a.attr, &empty);
  posix_spawnattr_setsigdefault(&a.attr, &def);
  // A new session already brings a new process group, so only one of the flags is set. Group 0
  // below means a group named after the child's own pid.
  if (cmd.new_session || !cmd.terminal.empty()) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&a.attr, 0);
  }
  posix_spawnattr_setflags(&a.attr, flags);

  std::vector<std::string> env = BuildEnv(cmd);
  // The arrays hold pointers into cmd.args and env, which must stay unchanged until posix_spawn
  // returns. Both end with a null pointer, as exec requires.
  std::vector<char*> argv, envp;
  for (const auto& s : cmd.args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (const auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &a.actions, &a.attr, argv.data(), envp.data());
  // The error number is the return value; posix_spawn does not report through errno.
  if (rc != 0) return Fail(Errorf("fork/exec {}: {}", path, ErrnoText(rc)));
  sp->pid = pid;
  // The child has not been waited for yet, so its pid cannot have been reused, even if it has
  // already exited.
  sp->pidfd = Fd(PidfdOpen(pid));
  return sp;
}

// Blocks SIGPIPE on this thread for its lifetime, so that writing to a child
// that stopped reading yields EPIPE, and swallows a SIGPIPE raised meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before is not ours, and the destructor must leave it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      // A zero timeout only collects what is pending. This has to precede restoring the mask, or
      // the signal would be delivered at that point.
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

struct PumpResult {
  ExitState state;
  bool cancelled = false;
  // Holds the first I/O error only; later ones do not replace it.
  std::optional<Error> io_error;
};

// Feeds stdin, drains stdout/stderr into the callbacks and reaps the child,
// stopping it when `ctx` ends. Returns once the child is reaped and its
// output pipes are closed (or, after cancellation, once it is reaped).
PumpResult Pump(Spawned& sp, const ctx::Ctx& ctx, const OutputFn& on_stdout,
                const OutputFn& on_stderr) {
  SigpipeGuard guard;
  PumpResult res;
  size_t stdin_off = 0;
  // With nothing to send, closing at once lets the child read end of file.
  if (sp.stdin_w.valid() && sp.stdin_data.empty()) sp.stdin_w.Close();
  bool reaped = false;
  bool cancelling = false;
  bool killed = false;
  Clock::time_point kill_at{};
  std::string buf(256 * 1024, '\0');

  // Checks on the child without blocking. A wait that fails also counts as reaped, with the error
  // noted, because otherwise the loop would never end.
  auto try_reap = [&] {
    int status = 0;
    struct rusage usage {};
    pid_t r;
    do {
      // wait4 also returns resource usage; ru_maxrss is in KiB on Linux.
      r = ::wait4(sp.pid, &status, WNOHANG, &usage);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    {
      std::lock_guard lock(sp.mu);
      sp.reaped = true;
    }
    reaped = true;
    if (r == sp.pid) {
      res.state = ExitState::FromWaitStatus(status);
      res.state.peak_rss_kib = usage.ru_maxrss;
    } else if (!res.io_error) {
      res.io_error = Errorf("wait: {}", ErrnoText(errno));
    }
    sp.stdin_w.Close();
  };

  // Passes on what the pipe holds. A read that does not fill the buffer goes back to poll, which
  // reports any data that arrives later; a full one is followed by another read. Zero bytes mean
  // end of file and close the descriptor.
  auto drain = [&](Fd& fd, const OutputFn& fn) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        if (fn) fn(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (static_cast<size_t>(n) < buf.size()) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && !res.io_error) res.io_error = Errorf("read: {}", ErrnoText(errno));
      fd.Close();
      return;
    }
  };

  for (;;) {
    if (!reaped && !sp.pidfd.valid()) try_reap();
    if (reaped && !sp.stdout_r.valid() && !sp.stderr_r.valid()) break;
    // After cancellation the pipes are not waited for, since a descendant that outlives the child
    // could hold them open indefinitely.
    if (reaped && cancelling) break;

    std::vector<pollfd> fds;
    auto add = [&](int fd, short events) {
      fds.push_back(pollfd{fd, events, 0});
      return fds.size() - 1;
    };
    // SIZE_MAX marks a descriptor that is not polled in this round; ready() answers false for it.
    size_t i_in = sp.stdin_w.valid() ? add(sp.stdin_w.get(), POLLOUT) : SIZE_MAX;
    size_t i_out = sp.stdout_r.valid() ? add(sp.stdout_r.get(), POLLIN) : SIZE_MAX;
    size_t i_err = sp.stderr_r.valid() ? add(sp.stderr_r.get(), POLLIN) : SIZE_MAX;
    size_t i_pid = (!reaped && sp.pidfd.valid()) ? add(sp.pidfd.get(), POLLIN) : SIZE_MAX;
    // Left out once cancelling, because a descriptor that stays readable would make poll return at
    // once every time.
    size_t i_ctx = (!cancelling && ctx.Cancellable()) ? add(ctx.WaitFd(), POLLIN) : SIZE_MAX;

    // Waits without limit unless there is no pidfd, which means a look every 20 ms, or a kill is
    // due. The cast drops fractions, so 1 ms is added: 4.7 ms left becomes 5, and poll does not
    // wake before kill_at.
    int timeout = -1;
    if (!reaped && !sp.pidfd.valid()) timeout = 20;
    if (cancelling && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now());
      int ms = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    // Without poll the loop cannot go on, so the child is killed and waited for. EINTR falls
    // through instead: n is negative, ready() is false throughout, and the next round polls again.
    if (n < 0 && errno != EINTR) {
      if (!res.io_error) res.io_error = Errorf("poll: {}", ErrnoText(errno));
      if (!cancelling) {
        cancelling = true;
        (void)SendSignal(sp, SIGKILL);
        killed = true;
      }
      if (!reaped) {
        int status = 0;
        struct rusage usage {};
        ::wait4(sp.pid, &status, 0, &usage);
        res.state = ExitState::FromWaitStatus(status);
        res.state.peak_rss_kib = usage.ru_maxrss;
        std::lock_guard lock(sp.mu);
        sp.reaped = true;
      }
      break;
    }
    auto ready = [&](size_t i) { return i != SIZE_MAX && n > 0 && fds[i].revents != 0; };

    if (ready(i_ctx) || (!cancelling && ctx.Done())) {
      cancelling = true;
      // Set even if the child is already reaped and only its pipes are open; the check at the top
      // then ends the loop.
      res.cancelled = true;
      if (!reaped) {
        if (sp.kill_grace.count() <= 0 || sp.cancel_signal == SIGKILL) {
          (void)SendSignal(sp, SIGKILL);
          killed = true;
        } else {
          (void)SendSignal(sp, sp.cancel_signal);
          kill_at = Clock::now() + sp.kill_grace;
        }
      }
    }
    if (cancelling && !killed && !reaped && Clock::now() >= kill_at) {
      (void)SendSignal(sp, SIGKILL);
      killed = true;
    }
    if (ready(i_in)) {
      // An error on the write end means that nobody reads any more, so the rest of the input is
      // dropped.
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        sp.stdin_w.Close();
      } else {
        ssize_t w = ::write(sp.stdin_w.get(), sp.stdin_data.data() + stdin_off,
                            sp.stdin_data.size() - stdin_off);
        // The pipe may take only part of the data, so the offset moves on and the next round
        // continues from there. Closing after the last byte signals end of input.
        if (w > 0) {
          stdin_off += static_cast<size_t>(w);
          if (stdin_off == sp.stdin_data.size()) sp.stdin_w.Close();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // EPIPE: the child stopped reading, which is its business.
          if (errno != EPIPE && !res.io_error) res.io_error = Errorf("write: {}", ErrnoText(errno));
          sp.stdin_w.Close();
        }
      }
    }
    // Output comes before reaping: when cancelling, the loop ends right after the reap, and what
    // is ready now would be lost.
    if (ready(i_out)) drain(sp.stdout_r, on_stdout);
    if (ready(i_err)) drain(sp.stderr_r, on_stderr);
    if (ready(i_pid)) try_reap();
  }
  sp.stdin_w.Close();
  sp.stdout_r.Close();
  sp.stderr_r.Close();
  sp.pidfd.Close();
  return res;
}

}  // namespace

// Keeps the number only. Spawn duplicates it in the child and does not close the parent's copy, so
// it stays the caller's to close.
Sink Sink::Fd(int fd) {
  Sink s(Kind::kFd);
  s.fd_ = fd;
  return s;
}

Sink Sink::File(std::string path, bool append) {
  Sink s(Kind::kFile);
  s.path_ = std::move(path);
  s.append_ = append;
  return s;
}

// The function is called from Pump, so on the caller's thread under Run but on the background
// thread under Process.
Sink Sink::Callback(std::function<void(std::string_view)> fn) {
  Sink s(Kind::kCallback);
  s.callback_ = std::move(fn);
  return s;
}

Source Source::Bytes(std::string data) {
  Source s(Kind::kBytes);
  s.data_ = std::move(data);
  return s;
}

Source Source::Fd(int fd) {
  Source s(Kind::kFd);
  s.fd_ = fd;
  return s;
}

// Code 3 gives "exit status 3", SIGKILL gives "signal: killed", and an unlisted signal 40 gives
// "signal: signal 40".
std::string ExitState::String() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string s = "signal: ";
  if (const char* name = SignalName(signal)) {
    s += name;
  } else {
    s += fmt::format("signal {}", signal);
  }
  if (core_dumped) s += " (core dumped)";
  return s;
}

ExitState ExitState::FromWaitStatus(int status) {
  ExitState s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

// The state and stderr travel with the error as ExitErrorInfo. A negative state.code is replaced
// by 1 for the error's own code.
Error ExitError(const ExitState& state, std::string stderr_data) {
  auto info = std::make_shared<ExitErrorInfo>();
  info->state = state;
  info->stderr_data = std::move(stderr_data);
  return Error::Make(state.String(), {}, kExitError, state.code >= 0 ? state.code : 1, info);
}

Status Completed::Check() const {
  if (state.Success()) return Ok();
  return Fail(ExitError(state, stderr_data));
}

// A child that exits with a failure still yields a Completed; Check turns its state into an error.
// Failure here means that it could not be started, was cancelled or hit an I/O error.
Result<Completed> Run(const ctx::Ctx& ctx, const Command& cmd) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto sp = QO_TRY(Spawn(cmd));
  Completed out;
  OutputFn on_out, on_err;
  if (cmd.terminal.empty()) {
    if (cmd.stdout_sink.kind() == Sink::Kind::kCapture) {
      on_out = [&](std::string_view d) { out.stdout_data.append(d); };
    } else {
      on_out = cmd.stdout_sink.callback();
    }
    if (cmd.stderr_sink.kind() == Sink::Kind::kCapture) {
      on_err = [&](std::string_view d) { out.stderr_data.append(d); };
    } else {
      on_err = cmd.stderr_sink.callback();
    }
  }
  PumpResult res = Pump(*sp, ctx, on_out, on_err);
  // Cancellation is reported ahead of an I/O error, which may merely follow from it. In both cases
  // the captured output is discarded.
  if (res.cancelled) return Fail(*ctx.Err());
  if (res.io_error) return Fail(*res.io_error);
  out.state = res.state;
  return out;
}

// Takes the command by value, since the stdout sink is replaced whatever the caller had set. A
// failed exit becomes an error here.
Result<std::string> Output(const ctx::Ctx& ctx, Command cmd) {
  cmd.stdout_sink = Sink::Capture();
  auto done = QO_TRY(Run(ctx, cmd));
  QO_TRY(done.Check());
  return std::move(done.stdout_data);
}

Result<std::string> LookPathIn(std::string_view file, std::string_view path_env) {
  std::string name(file);
  // A name with a slash is a path already and bypasses the search.
  if (name.find('/') != std::string::npos) {
    if (auto err = CheckExecutable(name)) return Fail(ExecError(name, *err));
    return name;
  }
  if (!name.empty()) {
    size_t start = 0;
    // Letting start equal the size makes a trailing colon count as an empty entry: for "/bin:" the
    // second round has start 5 and looks in ".". An empty path_env has no entries at all.
    while (start <= path_env.size() && !path_env.empty()) {
      size_t end = path_env.find(':', start);
      if (end == std::string_view::npos) end = path_env.size();
      std::string_view dir = path_env.substr(start, end - start);
      std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
      if (!CheckExecutable(candidate)) {
        // A match in a relative directory ends the search with an error, even if a later directory
        // has the program too.
        if (candidate[0] != '/') {
          return Fail(ExecError(name, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      start = end + 1;
    }
  }
  return Fail(ExecError(name, "executable file not found in $PATH"));
}

Result<std::string> LookPath(std::string_view file) {
  const char* path = std::getenv("PATH");
  return LookPathIn(file, path ? path : "");
}

struct Process::Impl {
  std::unique_ptr<Spawned> sp;
  pid_t pid = -1;
  ctx::Ctx ctx;
  ctx::CancelFunc stop;
  // Guards out, err and state, which the background thread writes.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  std::optional<ExitState> state;
  // Declared last so that it is destroyed first: its join finishes before the members it uses go
  // away.
  std::jthread thread;
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
// A child still held here is stopped and waited for before the other one takes its place.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (impl_) Stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
// Blocks until the child is reaped, which can take the whole grace period. A moved-from Process
// has no Impl and does nothing.
Process::~Process() {
  if (impl_) Stop();
}

Result<Process> Process::Start(const ctx::Ctx& ctx, const Command& cmd) {
  auto impl = std::make_unique<Impl>();
  impl->sp = QO_TRY(Spawn(cmd));
  impl->pid = impl->sp->pid;
  // A derived context lets Stop cancel this child alone, while the end of the caller's context
  // still reaches it.
  std::tie(impl->ctx, impl->stop) = ctx::WithCancel(ctx);
  // The thread and the callbacks use this raw pointer. Impl lives on the heap, so moving the
  // Process does not change its address.
  Impl* p = impl.get();
  OutputFn on_out, on_err;
  if (cmd.terminal.empty()) {
    if (cmd.stdout_sink.kind() == Sink::Kind::kCapture) {
      on_out = [p](std::string_view d) {
        std::lock_guard lock(p->mu);
        p->out.append(d);
      };
    } else {
      on_out = cmd.stdout_sink.callback();
    }
    if (cmd.stderr_sink.kind() == Sink::Kind::kCapture) {
      on_err = [p](std::string_view d) {
        std::lock_guard lock(p->mu);
        p->err.append(d);
      };
    } else {
      on_err = cmd.stderr_sink.callback();
    }
  }
  impl->thread = std::jthread([p, on_out = std::move(on_out), on_err = std::move(on_err)] {
    // Runs without holding mu, because the capture callbacks take it. The state is stored after
    // the last output, so whoever sees it also sees all that was captured.
    PumpResult res = Pump(*p->sp, p->ctx, on_out, on_err);
    std::lock_guard lock(p->mu);
    p->state = res.state;
    p->cv.notify_all();
  });
  return Process(std::move(impl));
}

pid_t Process::Pid() const { return impl_ ? impl_->pid : -1; }

// Stays true until Pump returns, so also while a descendant of an exited child keeps an output
// pipe open.
bool Process::Running() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return !impl_->state.has_value();
}

ExitState Process::Wait() {
  if (!impl_) return ExitState{};
  // The thread stores the state before it ends, so after the join the optional has a value. The
  // joinable test allows repeated calls.
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  return *impl_->state;
}

// Returns nullopt on timeout and leaves the child running. The thread is not joined here, so Wait
// still works afterwards.
std::optional<ExitState> Process::WaitFor(std::chrono::milliseconds timeout) {
  if (!impl_) return ExitState{};
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->state.has_value(); })) {
    return std::nullopt;
  }
  return impl_->state;
}

Status Process::Signal(int sig) {
  if (!impl_) return Fail("os: process not started");
  return SendSignal(*impl_->sp, sig);
}

// Cancelling makes Pump send cancel_signal and, after the grace period, SIGKILL. For a child that
// has finished, this only returns its state.
ExitState Process::Stop() {
  if (!impl_) return ExitState{};
  impl_->stop();
  return Wait();
}

// A copy of what has been captured so far, which may be called while the child runs. It stays
// empty unless the stdout sink is a capture.
std::string Process::Stdout() const {
  if (!impl_) return "";
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::string Process::Stderr() const {
  if (!impl_) return "";
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

}  // namespace qo::proc
