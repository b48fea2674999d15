/*
 * Obtains one branch, tag, commit or default head of a repository by running the git command, then
 * reports the ref and commit that HEAD ended on. CloneRepository asks the provider for
 * credentials, takes a password out of an http(s) address, and passes both to Clone, which builds
 * one Session and runs its git steps through Session::Git. The Session owns the folder that its
 * environment variables point into, so it has to outlive the last git step. A commit hash goes
 * through init, fetch and checkout, while a ref name goes through git clone. When a path is asked
 * for, its sparse pattern is written after the commit is present and before any worktree file is.
 */
#include "lib/git/git.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/fs/temp.h"
#include "lib/gofmt/quote.h"
#include "lib/proc/proc.h"
#include "lib/proc/shell.h"

#ifndef QO_PROXY_CONNECT
#define QO_PROXY_CONNECT ""
#endif

namespace qo::git {
namespace {

namespace stdfs = std::filesystem;
using proc::ShellQuote;

// A string shorter than the prefix is fine: substr clamps the length, and the comparison then
// fails.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts exactly 40 hex digits in either letter case. An abbreviated hash such as "1a2b3c4" fails
// the length test and is treated as a branch name by Clone.
bool IsCommitHash(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}


constexpr const char* kProxyConnectName = "qo-proxy-connect";

// The tunnel helper beside the running executable, else the one the build
// made; empty when neither is there.
std::string ProxyConnectPath() {
  if (auto exe = fs::Executable()) {
    std::string beside = fs::Dir(*exe) + "/" + kProxyConnectName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  std::string built = QO_PROXY_CONNECT;
  return !built.empty() && ::access(built.c_str(), X_OK) == 0 ? built : "";
}

// Creates `path` and writes all of `data`, failing if anything already exists there, a symbolic
// link included. The mode applies from the moment of creation, so a secret is at no point readable
// under wider permissions. A failed write leaves the partial file for the caller to deal with.
Status WritePrivateFile(const stdfs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Errorf("create {}: {}", path.string(), std::strerror(errno)));
  size_t off = 0;
  // write may accept fewer bytes than asked: with 10 bytes and a first result of 4, `off` becomes
  // 4 and the next call sends the other 6. Empty data skips the loop and leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return Fail(Errorf("write {}: {}", path.string(), std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not returned before this
  // check.
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", path.string(), std::strerror(errno)));
  return Ok();
}

// A private folder (0700) for the helpers and secrets of one command,
// removed with everything in it when the object goes away.
class PrivateDir {
 public:
  static Result<PrivateDir> Make() {
    // In the user's own temporary folder, named by the process, so that
    // what a killed command left is removed by the next.
    auto made = fs::MakeUserTempDir("git-");
    if (!made) return Fail(Wrap(made.error(), "create private folder"));
    return PrivateDir(*made);
  }
  // Empties the source path, so the destructor of the moved-from object does not delete the folder
  // its new owner still uses.
  PrivateDir(PrivateDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  // Assignment would have to remove the folder already held before taking another. With it
  // deleted, holders such as Session set theirs through optional::emplace.
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    if (path_.empty()) return;
    // The error code overload keeps remove_all from reporting file system errors by exception,
    // which must not leave a destructor. A failed removal is ignored.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  explicit PrivateDir(stdfs::path p) : path_(std::move(p)) {}
  stdfs::path path_;
};

// The environment and private files every git command of one clone runs
// with.
class Session {
 public:
  // Turns the credentials and options into environment variables, plus a private folder when a
  // password or passphrase has to be handed over. An early return through QO_TRY destroys the
  // local folder object and so removes whatever was already written.
  static Result<Session> Make(const AuthMethod& auth, const CloneOptions& opts) {
    Session s;
    std::vector<std::pair<std::string, std::string>> config;
    s.env_.push_back("GIT_TERMINAL_PROMPT=0");
    // Never ask the user's editor or pager for anything.
    s.env_.push_back("GIT_PAGER=cat");
    bool ssh = IsSSHURL(opts.Repo);
    if (auth.kind == AuthMethod::Kind::kBasic) {
      auto dir = QO_TRY(PrivateDir::Make());
      QO_TRY(WritePrivateFile(dir.path() / "username", auth.username, 0600));
      QO_TRY(WritePrivateFile(dir.path() / "password", auth.password, 0600));
      // Only the folder is quoted. The script appends /username or /password right after the
      // closing quote, and the shell joins the two into one word.
      std::string q = ShellQuote(dir.path().string());
      // git runs the askpass program with its prompt as the first argument. A prompt like
      // "Username for ..." selects the username file, and any other prompt gets the password.
      std::string script = fmt::format(
          "#!/bin/sh\n"
          "case \"$1\" in\n"
          "  [Uu]sername*) exec cat {0}/username ;;\n"
          "  *) exec cat {0}/password ;;\n"
          "esac\n",
          q);
      QO_TRY(WritePrivateFile(dir.path() / "askpass", script, 0700));
      s.env_.push_back("GIT_ASKPASS=" + (dir.path() / "askpass").string());
      // No credential helper of the user's may store (or offer) anything.
      config.emplace_back("credential.helper", "");
      // Moving the object does not rename the folder, so the askpass path already placed in the
      // environment stays valid.
      s.dir_.emplace(std::move(dir));
    }
    if (auth.kind == AuthMethod::Kind::kSSHKey || auth.kind == AuthMethod::Kind::kSSHAgent) {
      // BatchMode makes ssh fail rather than wait for an answer that nobody will give.
      std::string cmd = "ssh -o BatchMode=yes";
      if (auth.kind == AuthMethod::Kind::kSSHKey) {
        if (!auth.passphrase.empty()) {
          // BatchMode would refuse to ask for the passphrase.
          cmd = "ssh -o NumberOfPasswordPrompts=1 -o KbdInteractiveAuthentication=no "
                "-o PasswordAuthentication=no";
          auto dir = QO_TRY(PrivateDir::Make());
          QO_TRY(WritePrivateFile(dir.path() / "passphrase", auth.passphrase, 0600));
          std::string script = fmt::format("#!/bin/sh\nexec cat {}\n",
                                           ShellQuote((dir.path() / "passphrase").string()));
          QO_TRY(WritePrivateFile(dir.path() / "askpass", script, 0700));
          s.env_.push_back("SSH_ASKPASS=" + (dir.path() / "askpass").string());
          // Without force, ssh may prefer a terminal, or skip the askpass program when no display
          // is set.
          s.env_.push_back("SSH_ASKPASS_REQUIRE=force");
          s.dir_.emplace(std::move(dir));
        }
        // IdentitiesOnly keeps ssh from also offering the keys of a running agent, which could use
        // up the server's allowed attempts before this key is tried.
        cmd += " -o IdentitiesOnly=yes -i " + ShellQuote(auth.private_key_path);
      }
      if (auth.insecure_ignore_host_key) {
        // With /dev/null as the known-hosts file nothing is remembered, and the lower log level
        // keeps ssh's notice about the added host out of the stderr text that Git turns into
        // errors.
        cmd += " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
      } else {
        // An unknown host is refused, never asked about (the askpass program
        // would answer with the passphrase) and never recorded.
        cmd += " -o StrictHostKeyChecking=yes";
        if (!auth.known_hosts_file.empty()) cmd += " -o UserKnownHostsFile=" + ShellQuote(auth.known_hosts_file);
      }
      if (!auth.username.empty()) cmd += " -l " + ShellQuote(auth.username);
      s.env_.push_back("GIT_SSH_COMMAND=" + cmd);
    }
    if (!opts.ProxyURL.empty()) {
      // Through the environment, never the command line: the proxy address
      // may carry a password.
      if (ssh) {
        // ssh reaches the server through our CONNECT tunnel helper.
        std::string helper = ProxyConnectPath();
        if (helper.empty()) {
          return Fail(Errorf("a proxy for the SSH address {} needs {} beside the executable",
                             gofmt::Quote(RedactURL(opts.Repo)), kProxyConnectName));
        }
        // Plain ssh is the base when no SSH authentication was chosen. Otherwise the loop picks up
        // the command built above, so its key and host options are kept; 16 is the length of
        // "GIT_SSH_COMMAND=".
        std::string cmd = "ssh";
        for (const auto& e : s.env_) {
          if (e.starts_with("GIT_SSH_COMMAND=")) cmd = e.substr(16);
        }
        // The old entry is dropped before the extended one is added, leaving a single definition
        // of the variable.
        std::erase_if(s.env_, [](const std::string& e) { return e.starts_with("GIT_SSH_COMMAND="); });
        // Two shells read this value. The outer quoting survives the shell git uses for
        // GIT_SSH_COMMAND, and the inner quoting protects the helper's path in the shell that runs
        // ProxyCommand. ssh itself fills in %h and %p with the host and port.
        s.env_.push_back("GIT_SSH_COMMAND=" + cmd + " -o " + ShellQuote("ProxyCommand=" + ShellQuote(helper) + " %h:%p"));
        s.env_.push_back("QO_GIT_SSH_PROXY=" + opts.ProxyURL);
      } else {
        config.emplace_back("http.proxy", opts.ProxyURL);
      }
    }
    if (!config.empty()) {
      // git reads exactly this many pairs, numbered from 0. Basic authentication with an HTTP
      // proxy gives a count of 2: pair 0 is credential.helper, pair 1 is http.proxy. Settings
      // passed this way take precedence over the configuration files.
      s.env_.push_back(fmt::format("GIT_CONFIG_COUNT={}", config.size()));
      for (size_t i = 0; i < config.size(); ++i) {
        s.env_.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, config[i].first));
        s.env_.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, config[i].second));
      }
    }
    return s;
  }

  // Runs git with `args` in `dir`; the error holds git's message.
  Result<std::string> Git(const ctx::Ctx& ctx, const std::string& dir,
                          std::vector<std::string> args) const {
    // Returns stdout untrimmed, so callers pass it through Trim where the final newline matters.
    // `dir` is the working directory of the process, which is why Clone creates the folder before
    // the first call.
    proc::Command cmd;
    cmd.args.push_back("git");
    for (auto& a : args) cmd.args.push_back(std::move(a));
    cmd.extra_env = env_;
    cmd.dir = dir;
    cmd.new_process_group = true;
    cmd.kill_grace = std::chrono::milliseconds(300);
    auto res = proc::Run(ctx, cmd);
    if (!res) return Fail(res.error());
    if (!res->state.Success()) {
      std::string msg = res->stderr_data;
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      // A git command may fail without printing anything; the exit state then serves as the
      // message, so the error is not blank.
      if (msg.empty()) msg = res->state.String();
      return Fail(New(std::move(msg)));
    }
    return std::move(res->stdout_data);
  }

 private:
  Session() = default;
  // Entries in NAME=value form, handed to each git process by Git.
  std::vector<std::string> env_;
  // Holds the askpass script and the secrets it reads. Empty when neither a password nor a
  // passphrase is in use.
  std::optional<PrivateDir> dir_;
};

// `text` with every occurrence of `secret` replaced.
std::string Scrub(std::string text, const std::string& secret) {
  // find matches an empty string at every position, so without this check the loop would keep
  // inserting the mask.
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "xxxxx");
    // Steps over the five characters just inserted. A secret of "x" would otherwise be found again
    // inside its own mask, without end.
    pos += 5;
  }
  return text;
}

// Splits a password out of the user information of an http(s) address:
// `url` keeps the user name only.
std::string TakeURLPassword(std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string lower = Lower(std::string_view(url).substr(0, scheme));
  if (lower != "http" && lower != "https") return "";
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // The last '@' before the path ends the user information, so a password that itself contains '@'
  // is taken whole.
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return "";
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return "";
  std::string password = url.substr(colon + 1, at - colon - 1);
  url.erase(colon, at - colon);
  return password;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A gitignore-style pattern that matches exactly `path` from the top of the
// repository (a file, or a folder and everything in it).
std::string SparsePattern(std::string_view path) {
  std::string out = "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '!' || c == '#' || c == ' ') {
      out += '\\';
    }
    out += c;
  }
  return out + "\n";
}

// Limits the worktree of the clone in `dir` to `path`, after checking that
// `commit` holds it.
Status SetSparsePath(const ctx::Ctx& ctx, const Session& s, const std::string& dir,
                     const std::string& commit, const std::string& path) {
  // Slashes at both ends are dropped because ls-tree expects a path relative to the repository.
  // "/" alone becomes empty and is refused.
  std::string clean(path);
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
  if (clean.empty()) return Fail("empty path");
  auto listed = QO_TRY(s.Git(ctx, dir, {"ls-tree", "--name-only", commit, "--", clean}));
  // ls-tree exits successfully even when nothing matches, so a missing path shows only as empty
  // output.
  if (Trim(listed).empty()) return Fail(Errorf("no such path in {}", commit));
  QO_TRY(s.Git(ctx, dir, {"config", "core.sparseCheckout", "true"}));
  // Cone mode takes whole directories only, while the pattern written below may name a single
  // file.
  QO_TRY(s.Git(ctx, dir, {"config", "core.sparseCheckoutCone", "false"}));
  stdfs::path info = stdfs::path(dir) / ".git" / "info";
  std::error_code ec;
  stdfs::create_directories(info, ec);
  if (ec) return Fail(Errorf("create {}: {}", info.string(), ec.message()));
  // WritePrivateFile refuses an existing file, so an earlier pattern has to go first. If the
  // removal fails, the exclusive create reports it.
  stdfs::remove(info / "sparse-checkout", ec);
  return WritePrivateFile(info / "sparse-checkout", SparsePattern(clean), 0644);
}

// Needs a repository whose "origin" remote is already set. Leaves HEAD detached at `hash`, with
// just `path` in the worktree when one is given.
Status CheckOutCommit(const ctx::Ctx& ctx, const Session& s, const std::string& dir,
                      const std::string& hash, const std::string& path) {
  // A fetch of just that commit; servers that refuse to hand out commits by
  // hash get a full fetch of every branch instead.
  auto shallow = s.Git(ctx, dir, {"fetch", "--depth=1", "--no-tags", "origin", hash});
  if (!shallow) {
    // A cancelled context also makes the first fetch fail; starting the larger fetch would then be
    // pointless.
    if (ctx.Done()) return Fail(shallow.error());
    auto full = s.Git(ctx, dir,
                      {"fetch", "--no-tags", "origin", "+refs/heads/*:refs/remotes/origin/*"});
    if (!full) return Fail(Wrap(full.error(), "failed to fetch refs"));
  }
  if (!path.empty()) {
    // Runs after the fetch, since it looks the path up in the commit, and before the checkout,
    // which applies the pattern.
    if (auto st = SetSparsePath(ctx, s, dir, hash, path); !st) {
      return Fail(Wrapf(st.error(), "failed to sparse checkout commit {} with path {}", hash,
                        gofmt::Quote(path)));
    }
  }
  auto co = s.Git(ctx, dir, {"-c", "advice.detachedHead=false", "checkout", "--detach", hash});
  if (!co) {
    if (!path.empty()) {
      return Fail(Wrapf(co.error(), "failed to sparse checkout commit {} with path {}", hash,
                        gofmt::Quote(path)));
    }
    return Fail(Wrapf(co.error(), "failed to checkout commit {}", hash));
  }
  return Ok();
}

}  // namespace

Result<AuthMethod> HTTPSAuthProvider::GetAuthMethod() const {
  // Either field alone is enough for Basic authentication. With both empty the kind stays kNone,
  // which lets CloneRepository use a password found in the address.
  if (Username.empty() && Password.empty()) return AuthMethod{};
  return AuthMethod{.kind = AuthMethod::Kind::kBasic, .username = Username, .password = Password};
}

Result<AuthMethod> SSHAuthProvider::GetAuthMethod() const {
  std::error_code ec;
  // Catches a missing key or a directory here, ahead of any ssh run. The error code overload turns
  // a failed lookup into false rather than an exception.
  if (!stdfs::is_regular_file(PrivateKeyPath, ec)) {
    return Fail(Errorf("read private key {}: not a readable file", gofmt::Quote(PrivateKeyPath)));
  }
  // The key path is made absolute because git runs inside the clone's folder, where a relative
  // "keys/id" would no longer lead to the same file.
  return AuthMethod{.kind = AuthMethod::Kind::kSSHKey,
                    .username = Username.empty() ? "git" : Username,
                    .private_key_path = stdfs::absolute(PrivateKeyPath, ec).string(),
                    .passphrase = Passphrase,
                    .known_hosts_file = KnownHostsFile};
}

Result<AuthMethod> SSHAgentAuthProvider::GetAuthMethod() const {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  // Checks only that the variable has a value. Whether an agent answers there comes out when ssh
  // connects.
  if (sock == nullptr || *sock == '\0') {
    return Fail("SSH agent requested, but SSH_AUTH_SOCK is not set");
  }
  return AuthMethod{.kind = AuthMethod::Kind::kSSHAgent,
                    .username = Username.empty() ? "git" : Username,
                    .insecure_ignore_host_key = InsecureIgnoreHostKey};
}

bool IsSSHURL(std::string_view url) {
  if (auto pos = url.find("://"); pos != std::string_view::npos) {
    return Lower(url.substr(0, pos)) == "ssh";
  }
  return url.find(':') != std::string_view::npos;
}

std::string ExtractSSHUsername(std::string_view url) {
  if (auto pos = url.find("://"); pos != std::string_view::npos) {
    if (Lower(url.substr(0, pos)) != "ssh") return "";
    std::string_view rest = url.substr(pos + 3);
    auto at = rest.find('@');
    if (at == std::string_view::npos) return "";
    return std::string(rest.substr(0, at));
  }
  auto at = url.find('@');
  if (at == std::string_view::npos) return "";
  return std::string(url.substr(0, at));
}

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}:xxxxx{}", url.substr(0, start), userinfo.substr(0, colon),
                     url.substr(start + at));
}

Result<Reference> DefaultCloner::CloneRepository(const ctx::Ctx& ctx, const std::string& dir,
                                                 const AuthProvider& auth,
                                                 const CloneOptions& opts) const {
  auto method = auth.GetAuthMethod();
  if (!method) return Fail(Wrap(method.error(), "failed to get authentication method"));
  std::string repo_text = gofmt::Quote(RedactURL(opts.Repo));
  // A password written into the address goes to git the same private way
  // as one from the provider, never on its command line.
  CloneOptions o = opts;
  // Done on the copy, after `repo_text` was made from the caller's address. The password leaves
  // the address even when the provider supplied credentials, and in that case it is not used to
  // authenticate.
  std::string url_password = TakeURLPassword(o.Repo);
  if (!url_password.empty() && method->kind == AuthMethod::Kind::kNone) {
    method->kind = AuthMethod::Kind::kBasic;
    // The user name is left in the address, so git has only the password to ask for.
    method->password = url_password;
  }
  auto r = Clone(ctx, dir, *method, o, repo_text);
  // On failure both passwords are masked, since the one from the provider and the one from the
  // address may differ.
  if (r) return r;
  // git's messages may echo what it was given: keep secrets out of ours.
  std::string msg = Scrub(Scrub(r.error().Message(), method->password), url_password);
  // An error that held no secret is returned as it was; only a changed message is rebuilt as a new
  // error.
  if (msg == r.error().Message()) return r;
  return Fail(New(std::move(msg)));
}

Result<Reference> DefaultCloner::Clone(const ctx::Ctx& ctx, const std::string& dir,
                                       const AuthMethod& method, const CloneOptions& opts,
                                       const std::string& repo_text) const {
  // Lives until this function returns, and its private folder is removed on each way out.
  auto session = Session::Make(method, opts);
  if (!session) {
    return Fail(Wrapf(session.error(), "failed to clone repository from {}", repo_text));
  }
  const Session& s = *session;

  // "refs/heads/main" becomes "main", as the prefix is 11 characters long. A tag keeps its full
  // name here and is shortened separately below.
  std::string short_name = opts.RefName;
  if (HasPrefix(short_name, "refs/heads/")) short_name.erase(0, 11);
  bool is_hash = IsCommitHash(short_name);
  bool is_tag = HasPrefix(opts.RefName, "refs/tags/");

  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("failed to clone repository from {}: create {}: {}", repo_text, dir,
                             ec.message()));
  // git is started inside this folder and also gets it as an argument; a relative path would be
  // resolved against itself.
  std::string abs_dir = stdfs::absolute(dir, ec).string();

  // git clone --branch takes branch and tag names but no commit hash, so a hash needs the longer
  // route through an empty repository.
  if (is_hash) {
    std::string hash = Lower(short_name);
    auto init = s.Git(ctx, abs_dir, {"init", "--quiet", abs_dir});
    if (init) init = s.Git(ctx, abs_dir, {"remote", "add", "origin", "--", opts.Repo});
    if (!init) return Fail(Wrapf(init.error(), "failed to clone repository from {}", repo_text));
    QO_TRY(CheckOutCommit(ctx, s, abs_dir, hash, opts.Path));
  } else {
    std::vector<std::string> args = {"clone", "--quiet", "--depth=1", "--no-tags",
                                     "--single-branch"};
    if (!opts.RefName.empty()) {
      // "refs/tags/v1.2.0" loses its first 10 characters and becomes "v1.2.0". git accepts a tag
      // for --branch too and then detaches HEAD.
      std::string branch = is_tag ? opts.RefName.substr(10) : short_name;
      // Joined with '=' into one argument, so a name that begins with a dash is not read as an
      // option.
      args.push_back("--branch=" + branch);
    }
    // Otherwise the clone would write the whole tree before the sparse pattern exists.
    if (!opts.Path.empty()) args.push_back("--no-checkout");
    // The "--" keeps an address that begins with a dash from being taken as an option.
    args.insert(args.end(), {"--", opts.Repo, abs_dir});
    auto cloned = s.Git(ctx, abs_dir, std::move(args));
    if (!cloned) {
      if (ctx.Done()) return Fail(cloned.error());
      return Fail(Wrapf(cloned.error(), "failed to clone repository from {}", repo_text));
    }
    if (!opts.Path.empty()) {
      // The clone left HEAD on the ref asked for (the remote's default
      // branch when none was named); only the path is checked out from it.
      Status st = SetSparsePath(ctx, s, abs_dir, "HEAD", opts.Path);
      if (st) {
        // Fills the index, which --no-checkout left empty, and writes the files the sparse pattern
        // admits.
        auto rt = s.Git(ctx, abs_dir, {"read-tree", "-mu", "HEAD"});
        if (!rt) st = Fail(rt.error());
      }
      if (!st) {
        return Fail(Wrapf(st.error(), "failed to sparse checkout path {}", gofmt::Quote(opts.Path)));
      }
    }
  }

  // Also catches an empty repository: git can clone it successfully, but HEAD then resolves to no
  // commit and this fails.
  auto hash = s.Git(ctx, abs_dir, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!hash) {
    return Fail(Wrapf(hash.error(), "failed to get repository's HEAD from {}", repo_text));
  }
  Reference ref{.name = "HEAD", .hash = Trim(*hash)};
  // symbolic-ref fails on a detached HEAD, which is expected for tags and commits; the name then
  // stays "HEAD". On a branch it becomes, for example, "refs/heads/main".
  if (auto sym = s.Git(ctx, abs_dir, {"symbolic-ref", "--quiet", "HEAD"})) ref.name = Trim(*sym);
  return ref;
}

}  // namespace qo::git
