#include "internal/otel/handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/fs/fs.h"

extern char** environ;

#ifndef QO_OTLP_SENDER
#define QO_OTLP_SENDER ""
#endif

namespace qo::otel {

namespace {

// ---- encoding: a magic line, then fixed-width little-endian integers and
// length-prefixed texts.

constexpr std::string_view kMagic = "qo-otlp hand-off 1\n";

enum Tag : uint8_t { kTagString = 0, kTagBool = 1, kTagInt = 2, kTagDouble = 3, kTagStrings = 4 };

class Writer {
 public:
  void U8(uint8_t v) { out_ += static_cast<char>(v); }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>(v >> (8 * i));
  }
  void Str(std::string_view s) {
    U64(s.size());
    out_.append(s);
  }
  template <size_t N>
  void Bytes(const std::array<uint8_t, N>& b) {
    out_.append(reinterpret_cast<const char*>(b.data()), N);
  }
  void Attrs(const std::vector<Attribute>& attrs) {
    U64(attrs.size());
    for (const auto& a : attrs) {
      Str(a.key);
      if (auto* s = std::get_if<std::string>(&a.value)) {
        U8(kTagString);
        Str(*s);
      } else if (auto* b = std::get_if<bool>(&a.value)) {
        U8(kTagBool);
        U8(*b ? 1 : 0);
      } else if (auto* i = std::get_if<int64_t>(&a.value)) {
        U8(kTagInt);
        U64(static_cast<uint64_t>(*i));
      } else if (auto* d = std::get_if<double>(&a.value)) {
        U8(kTagDouble);
        uint64_t bits;
        std::memcpy(&bits, d, sizeof bits);
        U64(bits);
      } else if (auto* l = std::get_if<std::vector<std::string>>(&a.value)) {
        U8(kTagStrings);
        U64(l->size());
        for (const auto& s : *l) Str(s);
      }
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return in_.empty(); }
  uint8_t U8() {
    if (!Need(1)) return 0;
    uint8_t v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return v;
  }
  uint64_t U64() {
    if (!Need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(in_[i])} << (8 * i);
    in_.remove_prefix(8);
    return v;
  }
  // A count of items that each take at least `min_size` bytes.
  size_t Count(size_t min_size) {
    uint64_t n = U64();
    if (!ok_ || n > in_.size() / min_size) {
      ok_ = false;
      return 0;
    }
    return static_cast<size_t>(n);
  }
  std::string Str() {
    uint64_t n = U64();
    if (!Need(n)) return {};
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  template <size_t N>
  void Bytes(std::array<uint8_t, N>& b) {
    if (!Need(N)) return;
    std::memcpy(b.data(), in_.data(), N);
    in_.remove_prefix(N);
  }
  std::vector<Attribute> Attrs() {
    std::vector<Attribute> out;
    size_t n = Count(9);
    for (size_t i = 0; i < n && ok_; ++i) {
      std::string key = Str();
      switch (U8()) {
        case kTagString:
          out.push_back(String(std::move(key), Str()));
          break;
        case kTagBool:
          out.push_back(Bool(std::move(key), U8() != 0));
          break;
        case kTagInt:
          out.push_back(Int(std::move(key), static_cast<int64_t>(U64())));
          break;
        case kTagDouble: {
          uint64_t bits = U64();
          double d;
          std::memcpy(&d, &bits, sizeof d);
          out.push_back(Attribute{std::move(key), Value(d)});
          break;
        }
        case kTagStrings: {
          std::vector<std::string> list;
          size_t m = Count(8);
          for (size_t j = 0; j < m && ok_; ++j) list.push_back(Str());
          out.push_back(Strings(std::move(key), std::move(list)));
          break;
        }
        default:
          ok_ = false;
      }
    }
    return out;
  }

 private:
  bool Need(uint64_t n) {
    if (!ok_ || n > in_.size()) return ok_ = false;
    return true;
  }
  std::string_view in_;
  bool ok_ = true;
};

uint64_t UnixNano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `fd` itself when above standard error, else a close-on-exec copy above
// it (the original closed).
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return copy;
}

bool IsExecutableFile(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// ---- the exporter

// What the sender's process is started with (see Export).
struct ChildArgs {
  std::string path;
  std::string argv0;
  char* argv[2];
  std::vector<char*> envp;
  int in = -1, out = -1, err = -1;
};

// The new process, up to the exec of the sender. It shares qo's memory and
// its thread's TLS, so it makes system calls only, through syscall(), which
// touches nothing but errno, and that only on a failure.
int StartSender(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  // Idle priority from here on, through the exec: the sender's start alone
  // (loading the RPC library) costs more CPU than the command did, and a
  // command run right after qo must not compete with it.
  sched_param idle{};
  ::syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, &idle);
  ::syscall(SYS_setsid);
  // dup3 (every descriptor is above 2, so never onto itself): not every
  // architecture has dup2.
  ::syscall(SYS_dup3, a->in, 0, 0);
  ::syscall(SYS_dup3, a->out, 1, 0);
  if (a->err >= 0) ::syscall(SYS_dup3, a->err, 2, 0);
  // Handlers and ignored signals back to their defaults, then unblocked.
  struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::syscall(SYS_execve, a->path.c_str(), a->argv, a->envp.data());
  ::syscall(SYS_exit, 127);
  return 127;
}

// Senders started without waiting for them: reaped when the next batch is
// handed off, so that a long-running qo collects no zombies.
std::mutex g_detached_mu;
std::vector<pid_t> g_detached;

void ReapDetached() {
  std::lock_guard lock(g_detached_mu);
  std::erase_if(g_detached, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

class HandOffExporter : public SpanExporter {
 public:
  explicit HandOffExporter(HandOffOptions options) : options_(std::move(options)) {}

  Status Export(const std::vector<SpanData>& spans, const Resource& resource, const std::string& scope,
                std::chrono::system_clock::time_point deadline) override {
    ReapDetached();
    HandOff h{options_.endpoint, options_.headers, options_.insecure, options_.debug, scope, resource, spans,
              UnixNano(deadline)};
    std::string payload = EncodeHandOff(h);

    int in = ::memfd_create("qo-otlp-hand-off", MFD_CLOEXEC);
    if (in < 0) return Fail(Errorf("telemetry hand-off: {}", std::strerror(errno)));
    if (!WriteAll(in, payload) || ::lseek(in, 0, SEEK_SET) != 0) {
      int e = errno;
      ::close(in);
      return Fail(Errorf("telemetry hand-off: {}", std::strerror(e)));
    }
    int result[2] = {-1, -1};
    if (options_.debug && ::pipe2(result, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(in);
      return Fail(Errorf("telemetry hand-off: {}", std::strerror(e)));
    }

    int devnull = options_.debug ? -1 : ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (!options_.debug && devnull < 0) {
      int e = errno;
      ::close(in);
      return Fail(Errorf("telemetry hand-off: /dev/null: {}", std::strerror(e)));
    }
    // Descriptors the child moves to 0, 1 and 2 must not be among them.
    in = AboveStdio(in);
    result[1] = AboveStdio(result[1]);
    devnull = AboveStdio(devnull);
    // The child shares qo's memory until it loads the sender (clone with
    // CLONE_VM, as posix_spawn does) but, unlike posix_spawn, qo does not
    // wait for that: it goes on at once, without copying its memory as fork
    // would. What the child reads is therefore never freed (a few hundred
    // bytes per hand-off), it runs on a stack of its own, and it makes raw
    // system calls only, with every signal blocked until its handlers are
    // reset (a handler must not run on qo's memory in another process).
    auto* child = new ChildArgs;
    child->path = options_.sender;
    child->argv0 = kSenderName;
    child->argv[0] = child->argv0.data();
    child->argv[1] = nullptr;
    for (char** e = environ; e && *e; ++e) child->envp.push_back(*e);
    child->envp.push_back(nullptr);
    child->in = in;
    child->out = options_.debug ? result[1] : devnull;
    child->err = options_.debug ? -1 : devnull;
    constexpr size_t kStackSize = 64 * 1024;
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    pid_t pid = -1;
    int fork_errno = ENOMEM;
    if (stack != MAP_FAILED) {
      sigset_t all, old;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &old);
      pid = ::clone(StartSender, static_cast<char*>(stack) + kStackSize, CLONE_VM | SIGCHLD, child);
      fork_errno = errno;
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ::close(in);
    if (devnull >= 0) ::close(devnull);
    if (options_.debug) ::close(result[1]);
    if (pid < 0) {
      if (options_.debug) ::close(result[0]);
      return Fail(Errorf("telemetry hand-off: starting {}: {}", options_.sender, std::strerror(fork_errno)));
    }
    if (!options_.debug) {
      std::lock_guard lock(g_detached_mu);
      g_detached.push_back(pid);
      return Ok();
    }
    return AwaitResult(pid, result[0], deadline);
  }

 private:
  // The sender's error text, read until it closes its output or `deadline`.
  Status AwaitResult(pid_t pid, int fd, std::chrono::system_clock::time_point deadline) {
    std::string text;
    bool done = false;
    while (!done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      char buf[4096];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        done = true;
      } else {
        text.append(buf, static_cast<size_t>(got));
      }
    }
    ::close(fd);
    if (!done) {
      std::lock_guard lock(g_detached_mu);
      g_detached.push_back(pid);
      return Fail("context deadline exceeded");
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return Fail(text);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Errorf("{} failed", kSenderName));
    return Ok();
  }

  HandOffOptions options_;
};

}  // namespace

std::string EncodeHandOff(const HandOff& h) {
  Writer w;
  w.Str(kMagic);
  w.U64(h.deadline_unix_nano);
  w.Str(h.endpoint);
  w.U8(h.insecure ? 1 : 0);
  w.U8(h.debug ? 1 : 0);
  w.U64(h.headers.size());
  for (const auto& [k, v] : h.headers) {
    w.Str(k);
    w.Str(v);
  }
  w.Str(h.scope);
  w.Attrs(h.resource.attributes);
  w.U64(h.spans.size());
  for (const auto& s : h.spans) {
    w.Bytes(s.trace_id);
    w.Bytes(s.span_id);
    w.Str(s.name);
    w.U64(s.start_unix_nano);
    w.U64(s.end_unix_nano);
    w.Attrs(s.attributes);
    w.U64(s.events.size());
    for (const auto& e : s.events) {
      w.Str(e.name);
      w.U64(e.time_unix_nano);
      w.Attrs(e.attributes);
    }
    w.U8(static_cast<uint8_t>(s.status));
    w.Str(s.status_message);
  }
  return w.Take();
}

Result<HandOff> DecodeHandOff(std::string_view data) {
  Reader r(data);
  HandOff h;
  if (r.Str() != kMagic) return Fail("not a telemetry hand-off");
  h.deadline_unix_nano = r.U64();
  h.endpoint = r.Str();
  h.insecure = r.U8() != 0;
  h.debug = r.U8() != 0;
  size_t headers = r.Count(16);
  for (size_t i = 0; i < headers && r.ok(); ++i) {
    std::string k = r.Str();
    h.headers[k] = r.Str();
  }
  h.scope = r.Str();
  h.resource.attributes = r.Attrs();
  size_t spans = r.Count(16 + 8 + 8 * 4);
  for (size_t i = 0; i < spans && r.ok(); ++i) {
    SpanData s;
    r.Bytes(s.trace_id);
    r.Bytes(s.span_id);
    s.name = r.Str();
    s.start_unix_nano = r.U64();
    s.end_unix_nano = r.U64();
    s.attributes = r.Attrs();
    size_t events = r.Count(24);
    for (size_t j = 0; j < events && r.ok(); ++j) {
      Event e;
      e.name = r.Str();
      e.time_unix_nano = r.U64();
      e.attributes = r.Attrs();
      s.events.push_back(std::move(e));
    }
    uint8_t status = r.U8();
    if (status > static_cast<uint8_t>(StatusCode::kError)) return Fail("malformed telemetry hand-off");
    s.status = static_cast<StatusCode>(status);
    s.status_message = r.Str();
    h.spans.push_back(std::move(s));
  }
  if (!r.ok() || !r.AtEnd()) return Fail("malformed telemetry hand-off");
  return h;
}

std::string SenderPath() {
  if (auto exe = fs::Executable()) {
    std::string beside = fs::Dir(*exe) + "/" + kSenderName;
    if (IsExecutableFile(beside)) return beside;
  }
  std::string built = QO_OTLP_SENDER;
  return IsExecutableFile(built) ? built : "";
}

Result<std::shared_ptr<SpanExporter>> NewHandOffExporter(HandOffOptions options) {
  if (options.endpoint.empty()) return Fail("no collector endpoint");
  if (options.sender.empty()) options.sender = SenderPath();
  if (!IsExecutableFile(options.sender)) {
    return Fail(Errorf("telemetry sender {} not found beside the executable", kSenderName));
  }
  return std::shared_ptr<SpanExporter>(std::make_shared<HandOffExporter>(std::move(options)));
}

int RunSender(int in_fd, int out_fd, const SendFunc& send) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      WriteAll(out_fd, Errorf("reading the telemetry hand-off: {}\n", std::strerror(errno)).Message());
      return 2;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  auto h = DecodeHandOff(data);
  if (!h) {
    WriteAll(out_fd, h.error().Message() + "\n");
    return 2;
  }
  // However the RPC library behaves, the sender ends shortly after the
  // deadline it was given.
  auto now = UnixNano(std::chrono::system_clock::now());
  uint64_t left_s = h->deadline_unix_nano > now ? (h->deadline_unix_nano - now) / 1000000000 : 0;
  ::alarm(static_cast<unsigned>(left_s + 2));
  auto st = send(*h);
  if (!st) {
    WriteAll(out_fd, st.error().Message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace qo::otel
