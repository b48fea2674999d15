// Helpers for tests that talk to a real peer program (a registry, dockerd,
// kubectl, git daemon...) started by the test itself.
//
//   TEST(PushTest, ToRegistry) {
//     QO_REQUIRE_PEER(registry, "docker-registry");   // skip here, fail in CI
//     qo::peer::TempDir dir;
//     int port = QO_TRY_OR_FAIL ... qo::peer::FreePort()
//     auto server = qo::proc::Process::Start(ctx, {.args = {registry, "serve", cfg}});
//     ASSERT_TRUE(qo::peer::WaitForTcp(ctx, "127.0.0.1", port, 10s, &*server));
//   }
//
// The rule: a missing peer skips the test with a message outside CI, and
// fails it when the environment has CI=true.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/proc/proc.h"

namespace qo::peer {

// True when the environment has CI=true.
bool InCI();

// The folder where scripts/setup installs peers the machine lacks (or has
// too old): $QO_TOOLS_DIR, else $XDG_CACHE_HOME/qo-tools, else
// $HOME/.cache/qo-tools. Empty when none of these is set.
std::string ToolsDir();

// The full path of `program`: looked up in ToolsDir()/bin first (what setup
// installed there replaces the machine's own), then on PATH, then in
// /usr/local/sbin, /usr/sbin and /sbin (where daemons live).
std::optional<std::string> FindProgram(std::string_view program);

// The message given when `program` is missing.
std::string MissingMessage(std::string_view program);

// The folder `name` of the data shared beside the checkout (../shared/NAME
// next to QO_SOURCE_ROOT, or next to the main checkout when this one is a
// git worktree), or "" when there is none. Tests that read it skip outside
// CI and fail in CI when it is missing.
std::string SharedDir(std::string_view name);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// read back, then released for the peer to take).
Result<int> FreePort();

// A TCP port on 127.0.0.1 that refuses connections for as long as this
// lives: it is bound without listening, so no other program of the machine
// (another test's server) can take it meanwhile, as it could a port that
// was merely closed. port() is 0 when nothing could be bound.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 whose connections are neither refused nor
// answered for as long as this lives: it listens with a queue of one, which
// a connection of its own fills, so the kernel drops every later attempt
// and a connect waits until its caller gives up. port() is 0 when it could
// not be made.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int queued_fd_ = -1;
  int port_ = 0;
};

// Waits until a TCP connection to host:port succeeds, until `timeout`, until
// `ctx` ends, or until `owner` (the peer's process, when given) has exited,
// whichever comes first; the error says which, with the peer's stderr when
// it was captured. With `owner`, an answer counts only when it comes from
// the owner (or a process it started): a port that another program took
// first is an error.
Status WaitForTcp(const ctx::Ctx& ctx, const std::string& host, int port,
                  std::chrono::milliseconds timeout, proc::Process* owner = nullptr);

// The same for a unix socket at `path`.
Status WaitForUnix(const ctx::Ctx& ctx, const std::string& path,
                   std::chrono::milliseconds timeout, proc::Process* owner = nullptr);

// Waits until `text` shows in the captured stdout or stderr of `owner` (a
// peer announcing that it is ready), with the same ends as WaitForTcp.
Status WaitForOutput(const ctx::Ctx& ctx, proc::Process& owner, std::string_view text,
                     std::chrono::milliseconds timeout);

// True when the process `pid` or one of its descendants holds a listening
// TCP socket on `port` (any local address), or a listening unix socket
// bound to `path`. Read from /proc, in the network namespace of `pid`.
Result<bool> ListensOnTcp(pid_t pid, int port);
Result<bool> ListensOnUnix(pid_t pid, const std::string& path);

// Everything written to `f` (a temporary file a test handed out as an
// output stream), read from its start.
std::string ReadAll(std::FILE* f);

// A private temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qo-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  // The path of `rel` below the folder, as text.
  std::string Path(std::string_view rel) const { return (path_ / rel).string(); }
  // Writes `text` to `rel`, making its folders.
  void Put(std::string_view rel, std::string_view text) const;
  // The content of `rel`; empty when it cannot be read.
  std::string Get(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or unsets it, for nothing) for the life of
// the object; its old value, or its absence, comes back on destruction.
// Tests that change HOME or other variables the code under test reads use
// it, so that a failing assertion cannot leave the change behind (every
// test binary fails a test that leaves HOME changed: cmake/test_env.cc).
//
//   peer::ScopedEnv home("HOME", dir.str());
//   peer::ScopedEnv no_kubeconfig("KUBECONFIG", std::nullopt);
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qo::peer

// Skips the current test with `message` outside CI; fails it in CI. Use in
// the test body or SetUp (it returns from the enclosing function).
#define QO_PEER_UNAVAILABLE(message)          \
  switch (0)                                  \
  case 0:                                     \
  default:                                    \
    if (::qo::peer::InCI()) {                 \
      GTEST_FAIL() << (message);              \
    } else                                    \
      GTEST_SKIP() << (message)

// Declares `std::string var` holding the path of `program`, or leaves the
// test by QO_PEER_UNAVAILABLE when the program is missing.
#define QO_REQUIRE_PEER(var, program)                                      \
  std::string var;                                                         \
  if (auto qo_peer_found_ = ::qo::peer::FindProgram(program)) {            \
    var = *qo_peer_found_;                                                 \
  } else                                                                   \
    QO_PEER_UNAVAILABLE(::qo::peer::MissingMessage(program))
