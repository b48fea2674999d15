/*
 * Finds peer programs, waits until a started peer is ready, and gives tests ports, folders and
 * environment changes that last as long as an object does. The waits share one loop, Poll, which
 * gets an attempt to repeat and a check that the answer comes from the peer's own process. For
 * sockets that check reads /proc in two steps: first the inodes of the sockets listening on the
 * port or path, then the descriptors of the process and its descendants, looking for one of those
 * inodes.
 */
#include "testing/peer/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

namespace qo::peer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool InCI() {
  const char* ci = std::getenv("CI");
  // The match is exact: CI=1 or CI=TRUE counts as outside CI.
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string ToolsDir() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
  };
  // A variable that is set but empty counts as unset and the next one is tried.
  if (auto dir = env("QO_TOOLS_DIR"); !dir.empty()) return dir;
  if (auto dir = env("XDG_CACHE_HOME"); !dir.empty()) return dir + "/qo-tools";
  if (auto dir = env("HOME"); !dir.empty()) return dir + "/.cache/qo-tools";
  return "";
}

std::optional<std::string> FindProgram(std::string_view program) {
  // A program given with a slash is a path already, so the tools folder and the sbin folders are
  // left out and LookPath alone decides.
  bool has_slash = program.find('/') != std::string_view::npos;
  if (std::string tools = ToolsDir(); !tools.empty() && !has_slash) {
    if (auto p = proc::LookPathIn(program, tools + "/bin")) return *p;
  }
  if (auto p = proc::LookPath(program)) return *p;
  if (has_slash) return std::nullopt;
  if (auto p = proc::LookPathIn(program, "/usr/local/sbin:/usr/sbin:/sbin")) return *p;
  return std::nullopt;
}

std::string SharedDir(std::string_view name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> roots = {fs::path(QO_SOURCE_ROOT_PATH)};
  // A worktree's .git is a file naming its folder in the main repository,
  // whose "commondir" leads to the main .git folder.
  std::ifstream dotgit(fs::path(QO_SOURCE_ROOT_PATH) / ".git");
  std::string line;
  // In a main checkout .git is a folder, so no line is read from it and the source root stays the
  // one root to try.
  if (dotgit && std::getline(dotgit, line) && line.rfind("gitdir: ", 0) == 0) {
    fs::path gitdir = line.substr(8);
    std::ifstream common(gitdir / "commondir");
    std::string rel;
    if (common && std::getline(common, rel)) {
      // With a gitdir of /src/main/.git/worktrees/w and a commondir of "../..", the normal form is
      // "/src/main/.git/". Its trailing slash makes the filename empty, so one parent_path() drops
      // the slash and the next gives /src/main, the main checkout.
      fs::path main_git = (gitdir / rel).lexically_normal();
      if (main_git.filename().empty()) main_git = main_git.parent_path();
      roots.push_back(main_git.parent_path());
    }
  }
  // The checkout's own neighbour comes first, so it wins over the one beside the main checkout
  // when both exist.
  for (const auto& root : roots) {
    fs::path dir = (root / ".." / "shared" / name).lexically_normal();
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir.string();
  }
  return "";
}

std::string MissingMessage(std::string_view program) {
  return fmt::format("{} is not installed (scripts/setup installs the test peers); "
                     "skipping outside CI, failing in CI",
                     program);
}

namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Turns "Connection refused" into "connection refused", since the text is put in the middle of a
  // longer message.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Tries `attempt` every 10 ms; see WaitForTcp.
Status Poll(const ctx::Ctx& ctx, const std::string& what, std::chrono::milliseconds timeout,
            proc::Process* owner, const std::function<std::optional<std::string>()>& attempt,
            const std::function<Result<bool>(pid_t)>& owned_by) {
  auto deadline = Clock::now() + timeout;
  std::string last;
  for (;;) {
    // An attempt returns nothing on success and the reason on failure. It comes before the checks
    // for exit, context and deadline, so it runs at least once even with a timeout of 0, and
    // output printed just before the peer exited still counts.
    auto failure = attempt();
    if (!failure) {
      if (owner == nullptr) return Ok();
      auto owned = owned_by(owner->Pid());
      if (!owned) return Fail(Wrap(owned.error(), what));
      if (*owned) return Ok();
      // Someone else holds the socket while the peer still runs, so waiting longer is pointless
      // and this fails at once. If the peer has exited instead, control falls through to the exit
      // report below, which carries its stderr.
      if (owner->Running()) {
        return Fail(Errorf("{}: it answers, but not from the peer that was started (pid {})", what,
                           owner->Pid()));
      }
    }
    // Kept for the timeout message, which gives the latest reason.
    if (failure) last = *failure;
    if (owner != nullptr && !owner->Running()) {
      std::string err = owner->Stderr();
      // Keeps the end of a long stderr, where the cause of an exit usually stands: of 5000 bytes
      // the last 4096 remain, after "...".
      if (err.size() > 4096) err = "..." + err.substr(err.size() - 4096);
      return Fail(Errorf("{}: the peer exited ({}) before answering{}{}", what,
                         owner->Wait().String(), err.empty() ? "" : ":\n", err));
    }
    if (ctx.Done()) return Fail(Wrap(*ctx.Err(), what));
    if (Clock::now() >= deadline) {
      return Fail(Errorf("{}: no answer within {} ms: {}", what, timeout.count(), last));
    }
    ctx.WaitFor(std::chrono::milliseconds(10));
  }
}

std::optional<std::string> TryConnect(int family, const sockaddr* addr, socklen_t len) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + ErrnoText(errno);
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc != 0 && errno == EINTR);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc == 0) return std::nullopt;
  return "connect: " + ErrnoText(err);
}


// `pid` and every process below it.
std::vector<pid_t> WithDescendants(pid_t pid) {
  std::vector<pid_t> all = {pid};
  // The list grows while it is walked, so children found here are searched for children in their
  // turn. The loop uses an index because push_back may move the elements.
  for (size_t i = 0; i < all.size(); ++i) {
    std::string task_dir = fmt::format("/proc/{}/task", all[i]);
    DIR* d = ::opendir(task_dir.c_str());
    // A process that has ended meanwhile adds no children and is no error.
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // The kernel lists children by the thread that created them, so every thread's folder has to
      // be read, not just the main thread's.
      std::ifstream children(task_dir + "/" + e->d_name + "/children");
      pid_t child;
      while (children >> child) all.push_back(child);
    }
    ::closedir(d);
  }
  return all;
}

// True when one of `pids` has a descriptor for a socket in `inodes`.
bool HoldsSocket(const std::vector<pid_t>& pids, const std::set<std::string>& inodes) {
  for (pid_t p : pids) {
    std::string fd_dir = fmt::format("/proc/{}/fd", p);
    DIR* d = ::opendir(fd_dir.c_str());
    // A process that is gone, or whose descriptors may not be read, is passed over as holding
    // nothing.
    if (d == nullptr) continue;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[128];
      // readlink does not end the text with a zero byte, so the length n is what bounds it.
      ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // The link of a socket reads like "socket:[12345]", 14 characters: substr(8, 14 - 9) cuts
      // out the five digits, the inode as the /proc/PID/net tables print it.
      std::string_view t(target, static_cast<size_t>(n));
      if (t.starts_with("socket:[") && t.ends_with("]") &&
          inodes.contains(std::string(t.substr(8, t.size() - 9)))) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (found) return true;
  }
  return false;
}

}  // namespace

Result<bool> ListensOnTcp(pid_t pid, int port) {
  // The tables of the peer's own network namespace (a peer may run in a
  // namespace of its own, as testing/dockerd's daemon does).
  std::set<std::string> inodes;
  // Both tables are needed: a peer listening on an IPv6 socket that also takes IPv4 connections is
  // listed in tcp6 alone.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth field when split at blanks, because the two queue sizes are joined
      // by a colon, and so are the timer's two numbers.
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (st != "0A") continue;  // LISTEN
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  // Also the result when the process is gone and its tables cannot be opened: that gives false,
  // not an error.
  if (inodes.empty()) return false;
  return HoldsSocket(WithDescendants(pid), inodes);
}

Result<bool> ListensOnUnix(pid_t pid, const std::string& path) {
  std::set<std::string> inodes;
  std::ifstream in(fmt::format("/proc/{}/net/unix", pid));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, st, inode, bound;
    // A socket without a name has no eighth field, so its row fails to parse and is skipped.
    if (!(fields >> num >> refs >> proto >> flags >> type >> st >> inode >> bound)) continue;
    // __SO_ACCEPTCON marks a listening socket.
    if (bound == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) inodes.insert(inode);
  }
  if (inodes.empty()) return false;
  return HoldsSocket(WithDescendants(pid), inodes);
}

namespace {
}  // namespace

Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into addr, in network
  // byte order.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Errorf("bind 127.0.0.1:0: {}", ErrnoText(err)));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is published only when both calls worked. The descriptor stays open without listen(),
  // and that makes the kernel refuse connections while the port remains taken.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = static_cast<int>(ntohs(addr.sin_port));
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

UnansweredPort::UnansweredPort() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  queued_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With port_ still 0 the caller sees the failure; the destructor closes whichever of the two was
  // opened.
  if (listen_fd_ < 0 || queued_fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The order of the calls below matters: getsockname puts the chosen port into addr, which
  // connect then uses, and connect needs the socket to be listening. It succeeds without an
  // accept(), as the kernel completes the handshake by itself.
  socklen_t len = sizeof addr;
  // A backlog of 0 queues one connection; the queued one is never
  // accepted.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::listen(listen_fd_, 0) == 0 &&
      ::connect(queued_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    port_ = static_cast<int>(ntohs(addr.sin_port));
  }
}

UnansweredPort::~UnansweredPort() {
  if (queued_fd_ >= 0) ::close(queued_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

Status WaitForTcp(const ctx::Ctx& ctx, const std::string& host, int port,
                  std::chrono::milliseconds timeout, proc::Process* owner) {
  std::string what = fmt::format("waiting for {}:{}", host, port);
  // Names are not looked up: apart from "localhost", host must be a numeric address, or the wait
  // fails at once without polling.
  std::string ip = host == "localhost" ? "127.0.0.1" : host;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    // The callbacks refer to locals of this function, which is fine because Poll calls them before
    // it returns and keeps nothing.
    return Poll(
        ctx, what, timeout, owner,
        [&] { return TryConnect(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4); },
        [&](pid_t pid) { return ListensOnTcp(pid, port); });
  }
  std::string bare = ip;
  // An IPv6 address may come in the brackets of a URL: "[::1]" becomes "::1" for inet_pton, while
  // messages keep the caller's spelling.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (::inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    return Poll(
        ctx, what, timeout, owner,
        [&] { return TryConnect(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6); },
        [&](pid_t pid) { return ListensOnTcp(pid, port); });
  }
  return Fail(Errorf("{}: not a loopback address literal", what));
}

Status WaitForUnix(const ctx::Ctx& ctx, const std::string& path,
                   std::chrono::milliseconds timeout, proc::Process* owner) {
  std::string what = fmt::format("waiting for {}", path);
  sockaddr_un addr{};
  // The >= leaves room for the closing zero byte, which the zeroed addr supplies: with Linux's
  // 108-byte sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return Fail(Errorf("{}: socket path too long", what));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return Poll(
      ctx, what, timeout, owner,
      [&] { return TryConnect(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr); },
      [&](pid_t pid) { return ListensOnUnix(pid, path); });
}

Status WaitForOutput(const ctx::Ctx& ctx, proc::Process& owner, std::string_view text,
                     std::chrono::milliseconds timeout) {
  std::string what = fmt::format("waiting for \"{}\" from pid {}", text, owner.Pid());
  return Poll(
      ctx, what, timeout, &owner,
      [&]() -> std::optional<std::string> {
        // Each stream is searched by itself, so a text printed partly to stdout and partly to
        // stderr is not found.
        if (owner.Stdout().find(text) != std::string::npos) return std::nullopt;
        if (owner.Stderr().find(text) != std::string::npos) return std::nullopt;
        // No ownership check is needed after a match, since the text was read from the owner's own
        // output; the callback below just says true.
        return "not printed yet";
      },
      [](pid_t) -> Result<bool> { return true; });
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because the pointer from getenv may not outlive the change below. A variable that was
  // set but empty gives an old_ holding "", so it comes back empty and not unset.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = fmt::format("{}/{}-XXXXXX", base && *base ? base : "/tmp", prefix);
  // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << ErrnoText(errno);
    return;
  }
  // Set only on success: an empty path_ tells the destructor that there is nothing to remove.
  path_ = tmpl;
}

std::string ReadAll(std::FILE* f) {
  // Pushes out what is still buffered for writing before the position moves back to the start;
  // reading then leaves it at the end.
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

void TempDir::Put(std::string_view rel, std::string_view text) const {
  // An existing folder is no error, so several files can be put in the same one.
  fs::create_directories((path_ / rel).parent_path());
  std::ofstream(path_ / rel, std::ios::binary) << text;
}

std::string TempDir::Get(std::string_view rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Make everything writable first, so read-only folders made by a test
  // do not keep their contents behind (matters when not running as root).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator gives a folder before it enters it, so the permission arrives in time for its
    // contents to be listed. Links are left out because permissions() follows them and would
    // change a folder outside this one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

}  // namespace qo::peer
