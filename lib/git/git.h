// Cloning one ref of a git repository through the `git` command.
//
//   qo::git::DefaultCloner cloner;
//   qo::git::HTTPSAuthProvider auth{.Username = "x-access-token", .Password = token};
//   auto head = cloner.CloneRepository(ctx, "/work/dep", auth,
//                                      {.Repo = url, .RefName = "refs/tags/v1.2.0", .Path = "apis"});
//
// Clones are shallow (depth 1, no tags) and fetch only the ref asked for.
// Credentials never reach git's command line, the process list, the clone's
// configuration or any file left behind: passwords and passphrases are handed
// to git by an askpass program that reads them from a private folder removed
// when the command ends, and git's own credential helpers are switched off so
// that nothing stores them.
#pragma once

#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::git {

// How git authenticates to the remote.
struct AuthMethod {
  enum class Kind { kNone, kBasic, kSSHKey, kSSHAgent };
  Kind kind = Kind::kNone;
  std::string username;
  // kBasic: the password or token.
  std::string password;
  // kSSHKey: the private key file and its passphrase.
  std::string private_key_path;
  std::string passphrase;
  // SSH: the known-hosts file host keys are checked against; empty for the
  // user's own.
  std::string known_hosts_file;
  // kSSHAgent: accept every host key without checking.
  bool insecure_ignore_host_key = false;
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual Result<AuthMethod> GetAuthMethod() const = 0;
};

// HTTP Basic authentication; none when both fields are empty.
struct HTTPSAuthProvider final : AuthProvider {
  std::string Username;
  std::string Password;
  HTTPSAuthProvider() = default;
  HTTPSAuthProvider(std::string username, std::string password)
      : Username(std::move(username)), Password(std::move(password)) {}
  Result<AuthMethod> GetAuthMethod() const override;
};

// Public-key authentication with a key file; host keys are checked against
// the user's known hosts.
struct SSHAuthProvider final : AuthProvider {
  std::string Username;  // "git" when empty
  std::string PrivateKeyPath;
  std::string Passphrase;
  // Where the accepted host keys are; empty for the user's known hosts.
  std::string KnownHostsFile;
  Result<AuthMethod> GetAuthMethod() const override;
};

// Authentication through the running SSH agent (SSH_AUTH_SOCK).
struct SSHAgentAuthProvider final : AuthProvider {
  std::string Username;  // "git" when empty
  bool InsecureIgnoreHostKey = false;
  Result<AuthMethod> GetAuthMethod() const override;
};

// True for "ssh://" addresses (any letter case) and for scp-like addresses
// ("git@host:org/repo.git"): anything without "://" that holds a ':'.
bool IsSSHURL(std::string_view url);

// The user of an SSH address: between "ssh://" and the first '@', or before
// the first '@' of an address without "://"; empty otherwise.
std::string ExtractSSHUsername(std::string_view url);

struct CloneOptions {
  // The repository address.
  std::string Repo;
  // Empty (the remote's default branch), a branch with or without
  // "refs/heads/", a tag as "refs/tags/NAME", or a 40-hex commit hash.
  std::string RefName;
  // Carried for callers; the cloner does not read it.
  std::string Directory;
  // When set, only this path of the repository is written to the worktree.
  std::string Path;
  // When set, the HTTP(S) proxy for the transfer.
  std::string ProxyURL;
};

// The reference HEAD points at after a clone: "refs/heads/NAME" on a branch,
// "HEAD" when detached (tags and commits), and the commit it resolves to.
struct Reference {
  std::string name;
  std::string hash;
};

class Cloner {
 public:
  virtual ~Cloner() = default;
  // Clones into `dir` (created; it must not exist or be empty). Ending `ctx`
  // stops git and every process it started.
  virtual Result<Reference> CloneRepository(const ctx::Ctx& ctx, const std::string& dir,
                                            const AuthProvider& auth,
                                            const CloneOptions& opts) const = 0;
};

class DefaultCloner final : public Cloner {
 public:
  Result<Reference> CloneRepository(const ctx::Ctx& ctx, const std::string& dir,
                                    const AuthProvider& auth,
                                    const CloneOptions& opts) const override;

 private:
  Result<Reference> Clone(const ctx::Ctx& ctx, const std::string& dir, const AuthMethod& method,
                          const CloneOptions& opts, const std::string& repo_text) const;
};

// The address with any password (or token) in its user information replaced
// by "xxxxx", for messages.
std::string RedactURL(std::string_view url);

}  // namespace qo::git
