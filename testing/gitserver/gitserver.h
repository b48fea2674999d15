// Git repositories made on the fly by a test and served the four ways a
// clone reaches them: as file:// addresses, by `git daemon` on a free
// loopback port, over smart HTTP (`git http-backend` behind an in-process
// loopback server, optionally behind Basic authentication), and over SSH (a
// private `sshd` on a loopback port that accepts the harness's own keys).
//
//   auto repos = qo::gitserver::Repos::Make();          // private folder
//   ASSERT_TRUE(repos) << repos.error().Message();
//   ASSERT_TRUE((*repos)->Create("app", "trunk"));
//   auto c1 = (*repos)->Commit("app", "trunk", {{"a/x.txt", "x"}});
//   QO_REQUIRE_GIT_DAEMON(daemon, **repos);
//   daemon->URL("app");                                  // git://127.0.0.1:PORT/app.git
//
// Everything lives in the Repos' temporary folder, removed with it; servers
// stop their processes (and the processes those started) when destroyed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "testing/httptest/server.h"
#include "testing/peer/peer.h"

namespace qo::gitserver {

class Repos {
 public:
  static Result<std::unique_ptr<Repos>> Make();
  Repos(const Repos&) = delete;
  Repos& operator=(const Repos&) = delete;

  // A bare repository NAME.git whose HEAD names `default_branch`.
  Status Create(const std::string& name, const std::string& default_branch = "main");
  // Writes `files` (path to content) on top of `branch` (made from the
  // current tip when new, or as the first commit), commits and publishes.
  // Returns the commit's hash.
  Result<std::string> Commit(const std::string& name, const std::string& branch,
                             const std::map<std::string, std::string>& files,
                             const std::string& message = "change");
  // An annotated tag `tag` on `rev`, published.
  Status Tag(const std::string& name, const std::string& tag, const std::string& rev);

  // The bare repository's folder and its file:// address.
  std::string Path(const std::string& name) const;
  std::string FileURL(const std::string& name) const;
  // The folder holding every bare repository.
  std::string Base() const;
  // The working tree that Commit writes `name`'s files into and commits
  // whole: a test adds there what Commit cannot write (symbolic links).
  std::string WorkTree(const std::string& name) const;
  // Makes the symbolic link `path` (folders made as needed) with the link
  // text `text` in the working tree, for the next Commit.
  Status Link(const std::string& name, const std::string& path, const std::string& text) const;
  // A private scratch folder below the Repos' folder, for a test's clones.
  std::string Scratch(const std::string& name) const;

  // Runs git in `dir` with the harness's fixed identity and configuration.
  Result<std::string> Git(const std::string& dir, std::vector<std::string> args) const;

 private:
  Repos() = default;
  peer::TempDir root_{"qo-gitserver"};
};

// `git daemon` serving every repository of a Repos.
class Daemon {
 public:
  static Result<std::unique_ptr<Daemon>> Start(const ctx::Ctx& ctx, const Repos& repos,
                                               const std::string& git_program);
  // "git://127.0.0.1:PORT/NAME.git".
  std::string URL(const std::string& name) const;
  int Port() const { return port_; }
  pid_t Pid() const { return process_.Pid(); }

 private:
  Daemon(proc::Process p, int port) : process_(std::move(p)), port_(port) {}
  proc::Process process_;
  int port_;
};

struct HttpOptions {
  // When set, every request needs Basic credentials with this user and
  // password (a token); others get 401 with a Basic challenge.
  std::string username;
  std::string password;
  // Called with each request before it is served (on the server's thread).
  std::function<void(const httplib::Request&)> on_request;
};

// Smart HTTP through `git http-backend`.
class HttpServer {
 public:
  static Result<std::unique_ptr<HttpServer>> Start(const Repos& repos,
                                                   const std::string& git_program,
                                                   HttpOptions options = {});
  ~HttpServer() { server_.Stop(); }
  // "http://127.0.0.1:PORT/NAME.git" (or with another host, for requests
  // that go through a proxy).
  std::string URL(const std::string& name, const std::string& host = "127.0.0.1") const;
  int Port() const { return server_.port(); }
  std::vector<httptest::RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  HttpServer() = default;
  void Serve(const httplib::Request& req, httplib::Response& res);
  std::string base_;
  std::string git_;
  HttpOptions options_;
  httptest::Server server_;
};

// A private `sshd` on a free loopback port serving the Repos to the
// current user by public key. Its host key, the client keys it accepts and a
// known-hosts file naming it live in the Repos' folder; nothing of the
// user's own SSH setup is read or written. sshd needs its privilege
// separation folder (/run/sshd) and root: Start fails otherwise.
class SshServer {
 public:
  static Result<std::unique_ptr<SshServer>> Start(const ctx::Ctx& ctx, const Repos& repos,
                                                  const std::string& sshd_program);
  // "ssh://USER@127.0.0.1:PORT/ABSOLUTE/PATH/NAME.git" (or with another
  // host, for connections that go through a proxy).
  std::string URL(const std::string& name, const std::string& host = "127.0.0.1") const;
  std::string User() const { return user_; }
  int Port() const { return port_; }
  // A known-hosts file that names this server's host key, for 127.0.0.1 and
  // for the host name proxy tests use ("git.invalid").
  std::string KnownHosts() const { return dir_ + "/known_hosts"; }
  // An accepted client key without a passphrase, and one protected by
  // Passphrase().
  std::string Key() const { return dir_ + "/id_plain"; }
  std::string ProtectedKey() const { return dir_ + "/id_protected"; }
  static constexpr const char* Passphrase() { return "correct horse battery"; }

 private:
  SshServer(proc::Process p, int port, std::string dir, std::string user, std::string base)
      : process_(std::move(p)), port_(port), dir_(std::move(dir)), user_(std::move(user)), base_(std::move(base)) {}
  proc::Process process_;
  int port_;
  std::string dir_;
  std::string user_;
  std::string base_;
};

}  // namespace qo::gitserver

// Declares `std::string var` with the git program, or leaves the test
// (skipped outside CI, failed in CI).
#define QO_REQUIRE_GIT(var) QO_REQUIRE_PEER(var, "git")
