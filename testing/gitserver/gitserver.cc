/*
 * Builds bare git repositories from working trees under one temporary folder and runs the programs
 * that serve them. Create pairs the tree work/NAME with repos/NAME.git, so it comes before Commit
 * and Tag, which act in the tree and push to the bare repository the servers read. The daemon and
 * sshd are long-lived child processes, started on a guessed free port and polled until it accepts
 * connections, while the HTTP server runs one `git http-backend` for each request it lets through.
 * Servers keep only copies of paths, so the Repos has to outlive them.
 */
#include "testing/gitserver/gitserver.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/json/base64.h"

namespace qo::gitserver {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Strips line ends at the back only: "abc\r\n" gives "abc", while inner line breaks and trailing
// spaces stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// The folders are made here because Path, WorkTree and Scratch only build names, and Git points
// HOME at "home".
Result<std::unique_ptr<Repos>> Repos::Make() {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Repos> r(new Repos());
  std::error_code ec;
  for (const char* d : {"repos", "work", "home", "scratch"}) {
    stdfs::create_directories(r->root_ / d, ec);
    if (ec) return Fail(Errorf("create {}: {}", (r->root_ / d).string(), ec.message()));
  }
  return r;
}

// Runs under the background context, so a caller cannot cancel it. A failed command becomes an
// error that names the subcommand and carries git's stderr.
Result<std::string> Repos::Git(const std::string& dir, std::vector<std::string> args) const {
  proc::Command cmd;
  cmd.args.push_back("git");
  for (auto& a : args) cmd.args.push_back(std::move(a));
  cmd.dir = dir;
  // Pointing HOME and XDG_CONFIG_HOME at a private folder and skipping the system file keeps the
  // machine's git configuration out. With identity and dates fixed, the same contents, messages
  // and order of commits give the same hashes on a later run. GIT_TERMINAL_PROMPT=0 makes git fail
  // instead of waiting for a password.
  cmd.extra_env = {"HOME=" + root_.Path("home"),
                   "XDG_CONFIG_HOME=" + root_.Path("home"),
                   "GIT_CONFIG_NOSYSTEM=1",
                   "GIT_AUTHOR_NAME=Test",
                   "GIT_AUTHOR_EMAIL=test@example.com",
                   "GIT_COMMITTER_NAME=Test",
                   "GIT_COMMITTER_EMAIL=test@example.com",
                   "GIT_AUTHOR_DATE=2024-01-01T00:00:00Z",
                   "GIT_COMMITTER_DATE=2024-01-01T00:00:00Z",
                   "GIT_TERMINAL_PROMPT=0"};
  auto out = proc::Output(ctx::Background(), cmd);
  if (!out) {
    std::string detail;
    // Only an error that carries exit information has stderr to show; for others the detail stays
    // empty.
    if (const auto* info = As<proc::ExitErrorInfo>(out.error())) detail = info->stderr_data;
    return Fail(Errorf("git {}: {}: {}", cmd.args.size() > 1 ? cmd.args[1] : "",
                       out.error().Message(), Trim(detail)));
  }
  return out;
}

// The network servers are rooted at Base() and their URLs append NAME.git, so this layout and
// those URL methods have to change together.
std::string Repos::Path(const std::string& name) const { return root_.Path("repos/" + name + ".git"); }
std::string Repos::FileURL(const std::string& name) const { return "file://" + Path(name); }
std::string Repos::Base() const { return root_.Path("repos"); }
std::string Repos::WorkTree(const std::string& name) const { return root_.Path("work/" + name); }

std::string Repos::Scratch(const std::string& name) const { return root_.Path("scratch/" + name); }

// The text is stored as given and its target need not exist, so dangling links can be made too. An
// existing entry at `path` makes this fail.
Status Repos::Link(const std::string& name, const std::string& path, const std::string& text) const {
  std::filesystem::path p = std::filesystem::path(WorkTree(name)) / path;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  // Both steps share `ec`, so the check below reports whichever failed.
  if (!ec) std::filesystem::create_symlink(text, p, ec);
  if (ec) return Fail(Errorf("link {}: {}", p.string(), ec.message()));
  return Ok();
}

// The bare repository's HEAD names `default_branch` from the start, but that branch exists only
// once a Commit has pushed it. A second Create of the same name fails at `remote add`, because
// origin is already there.
Status Repos::Create(const std::string& name, const std::string& default_branch) {
  std::string work = root_.Path("work/" + name);
  QO_TRY(Git(root_.str(), {"init", "--quiet", "--bare", "-b", default_branch, Path(name)}));
  QO_TRY(Git(root_.str(), {"init", "--quiet", "-b", default_branch, work}));
  // The remote is a plain path, so Commit and Tag can publish with no server running.
  QO_TRY(Git(work, {"remote", "add", "origin", Path(name)}));
  // Let clients fetch any commit by its hash, as hosting services do.
  QO_TRY(Git(Path(name), {"config", "uploadpack.allowAnySHA1InWant", "true"}));
  return Ok();
}

Result<std::string> Repos::Commit(const std::string& name, const std::string& branch,
                                  const std::map<std::string, std::string>& files,
                                  const std::string& message) {
  std::string work = root_.Path("work/" + name);
  // A failing rev-parse is an answer here, not an error: it selects the next case. An existing
  // branch is checked out; a new branch in a repository with commits starts at the current HEAD.
  if (Git(work, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch})) {
    QO_TRY(Git(work, {"checkout", "--quiet", branch}));
  } else if (Git(work, {"rev-parse", "--verify", "--quiet", "HEAD"})) {
    QO_TRY(Git(work, {"checkout", "--quiet", "-b", branch}));
  } else {
    // Before the first commit there is nothing to check out. Pointing the unborn HEAD at the
    // branch makes the commit below create it, even when it is not the default branch.
    QO_TRY(Git(work, {"symbolic-ref", "HEAD", "refs/heads/" + branch}));
  }
  // Files not in the map keep their content from the checked-out branch, so a commit adds or
  // replaces but does not remove them.
  for (const auto& [path, content] : files) {
    stdfs::path p = stdfs::path(work) / path;
    std::error_code ec;
    stdfs::create_directories(p.parent_path(), ec);
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, so the content is written out before `git add` reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // Takes the whole tree, including links made by Link and whatever a test added or deleted there
  // by hand.
  QO_TRY(Git(work, {"add", "--all"}));
  // Without --allow-empty, an empty map or unchanged contents would make git refuse the commit.
  QO_TRY(Git(work, {"commit", "--quiet", "--allow-empty", "-m", message}));
  QO_TRY(Git(work, {"push", "--quiet", "origin", branch}));
  return Trim(QO_TRY(Git(work, {"rev-parse", "HEAD"})));
}

// `rev` is resolved in the working tree's repository. The message makes the tag annotated without
// opening an editor, and the full ref name keeps the push clear of a branch with the same name.
Status Repos::Tag(const std::string& name, const std::string& tag, const std::string& rev) {
  std::string work = root_.Path("work/" + name);
  QO_TRY(Git(work, {"tag", "-a", "-m", tag, tag, rev}));
  QO_TRY(Git(work, {"push", "--quiet", "origin", "refs/tags/" + tag}));
  return Ok();
}

// Returns once the port accepts connections. A failure to find a port or start the program ends
// the search at once; only a failed wait leads to another attempt, and the last such error is
// returned.
Result<std::unique_ptr<Daemon>> Daemon::Start(const ctx::Ctx& ctx, const Repos& repos,
                                              const std::string& git_program) {
  Error last = New("git daemon did not start");
  // The port may be taken between choosing and binding it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = QO_TRY(peer::FreePort());
    // --base-path maps /app.git to Base()/app.git, and --export-all serves repositories that lack
    // git's export marker file.
    proc::Command cmd{.args = {git_program, "daemon", "--reuseaddr", "--export-all",
                               "--informative-errors", "--base-path=" + repos.Base(),
                               "--listen=127.0.0.1", fmt::format("--port={}", port)}};
    cmd.extra_env = {"GIT_CONFIG_NOSYSTEM=1"};
    // The daemon starts further processes for its connections; a group of their own lets them be
    // stopped together.
    cmd.new_process_group = true;
    cmd.kill_grace = 1000ms;
    cmd.stdout_sink = proc::Sink::Discard();
    auto p = proc::Process::Start(ctx, cmd);
    if (!p) return Fail(p.error());
    auto st = peer::WaitForTcp(ctx, "127.0.0.1", port, 10s, &*p);
    if (st) return std::unique_ptr<Daemon>(new Daemon(std::move(*p), port));
    last = st.error();
  }
  return Fail(last);
}

std::string Daemon::URL(const std::string& name) const {
  return fmt::format("git://127.0.0.1:{}/{}.git", port_, name);
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const Repos& repos,
                                                      const std::string& git_program,
                                                      HttpOptions options) {
  // The fields are filled in before the server starts, because request handlers read them without
  // a lock.
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->base_ = repos.Base();
  s->git_ = git_program;
  s->options_ = std::move(options);
  // The handler holds the address of the heap object, which stays the same when the unique_ptr is
  // returned. The destructor stops the server before the fields go away.
  HttpServer* self = s.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    self->Serve(req, res);
  };
  // Smart HTTP needs both: a GET for the ref advertisement and POSTs for the exchanges that
  // follow.
  s->server_.Get("/.*", handler);
  s->server_.Post("/.*", handler);
  QO_TRY(s->server_.Start());
  return s;
}

std::string HttpServer::URL(const std::string& name, const std::string& host) const {
  return fmt::format("http://{}:{}/{}.git", host, server_.port(), name);
}

// Acts as a CGI host: the request becomes environment variables and stdin, and the program's
// output is split back into status, fields and body.
void HttpServer::Serve(const httplib::Request& req, httplib::Response& res) {
  // Runs before the credentials are checked, so the callback sees refused requests too.
  if (options_.on_request) options_.on_request(req);
  // Either field alone turns authentication on; a token with no user name is expected as ":TOKEN"
  // in base64.
  if (!options_.username.empty() || !options_.password.empty()) {
    std::string raw = options_.username + ":" + options_.password;
    std::string enc;
    json::AppendBase64(enc, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    // The whole header value is compared, scheme included: user "u" and password "p" need exactly
    // "Basic dTpw".
    if (req.get_header_value("Authorization") != "Basic " + enc) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      res.set_content("authentication required\n", "text/plain");
      return;
    }
  }
  // For a ref advertisement this gives "service=git-upload-pack", which http-backend needs to
  // answer in the smart protocol.
  std::string query;
  for (const auto& [k, v] : req.params) {
    if (!query.empty()) query += '&';
    query += k + "=" + v;
  }
  proc::Command cmd{.args = {git_, "http-backend"}};
  // GIT_PROJECT_ROOT and PATH_INFO together locate the repository. CONTENT_LENGTH is the size of
  // the body held here, not the client's header, since the two differ once a body is inflated.
  // GIT_PROTOCOL passes on the client's wish for a newer protocol version.
  cmd.extra_env = {"GIT_CONFIG_NOSYSTEM=1",
                   "GIT_PROJECT_ROOT=" + base_,
                   "GIT_HTTP_EXPORT_ALL=1",
                   "REQUEST_METHOD=" + req.method,
                   "PATH_INFO=" + req.path,
                   "QUERY_STRING=" + query,
                   "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
                   fmt::format("CONTENT_LENGTH={}", req.body.size()),
                   "REMOTE_ADDR=" + req.remote_addr,
                   "REMOTE_USER=" + options_.username,
                   "GIT_PROTOCOL=" + req.get_header_value("Git-Protocol")};
  // The server may already have inflated a gzip body.
  if (req.get_header_value("Content-Encoding") == "gzip" && req.body.size() >= 2 &&
      static_cast<unsigned char>(req.body[0]) == 0x1f &&
      static_cast<unsigned char>(req.body[1]) == 0x8b) {
    // The bytes 1f 8b open a gzip stream, so the body is still compressed and the backend has to
    // inflate it. Announcing gzip for an inflated body would make the backend fail.
    cmd.extra_env.push_back("HTTP_CONTENT_ENCODING=gzip");
  }
  cmd.stdin_source = proc::Source::Bytes(req.body);
  auto out = proc::Run(ctx::Background(), cmd);
  if (!out) {
    res.status = 500;
    res.set_content(out.error().Message(), "text/plain");
    return;
  }
  // A blank line ends the CGI head. CRLF line ends are tried first, then bare LF; `skip` is the
  // length of the separator found, 4 or 2 bytes.
  const std::string& data = out->stdout_data;
  size_t end = data.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = data.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) {
    res.status = 500;
    res.set_content("bad CGI answer: " + out->stderr_data, "text/plain");
    return;
  }
  std::string content_type = "application/octet-stream";
  // A CGI program sends a Status field only when the answer is not a plain 200.
  res.status = 200;
  size_t pos = 0;
  std::string head = data.substr(0, end);
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    // The head was cut before the blank line, so its last line has no line end; using the head's
    // size lets the loop finish after it.
    if (nl == std::string::npos) nl = head.size();
    std::string line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Status") {
      // atoi stops at the first non-digit, so "404 Not Found" gives 404.
      res.status = std::atoi(value.c_str());
    } else if (key == "Content-Type") {
      // Held back for set_content, which sets the type itself. Content-Length is dropped because
      // httplib derives it from the body.
      content_type = value;
    } else if (key != "Content-Length") {
      res.set_header(key, value);
    }
  }
  res.set_content(data.substr(end + skip), content_type);
}

}  // namespace qo::gitserver

namespace qo::gitserver {

namespace {

// Fails both when the program cannot be run and when it exits with an error. `args` must hold at
// least the program, which names the error.
Status RunQuiet(const ctx::Ctx& ctx, std::vector<std::string> args) {
  proc::Command cmd{.args = std::move(args)};
  auto res = proc::Run(ctx, cmd);
  if (!res) return Fail(res.error());
  if (!res->state.Success()) return Fail(Errorf("{}: {}", cmd.args[0], res->stderr_data));
  return Ok();
}

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("reading {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Closing before the check brings out errors that appear only when buffered text is flushed.
Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail(Errorf("writing {}", path));
  return Ok();
}

}  // namespace

// Keys are made once, but the configuration and known-hosts file contain the port and are
// rewritten for each attempt.
Result<std::unique_ptr<SshServer>> SshServer::Start(const ctx::Ctx& ctx, const Repos& repos,
                                                    const std::string& sshd_program) {
  if (::geteuid() != 0) return Fail("sshd needs root");
  // sshd refuses to start without its privilege separation folder.
  std::error_code ec;
  stdfs::create_directories("/run/sshd", ec);
  if (ec) return Fail(Errorf("creating /run/sshd: {}", ec.message()));
  // Mode 0755 whatever the umask: sshd rejects this folder when group or others can write to it.
  stdfs::permissions("/run/sshd", stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                      stdfs::perms::others_read | stdfs::perms::others_exec,
                     ec);

  std::string dir = repos.Scratch("sshd");
  stdfs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("creating {}: {}", dir, ec.message()));
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) return Fail("no user name for the current user");
  // Copied at once, because getpwuid returns static storage that a later call may overwrite.
  std::string user = pw->pw_name;

  QO_TRY(RunQuiet(ctx, {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "qo-test-host", "-f", dir + "/host"}));
  QO_TRY(RunQuiet(ctx, {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "qo-test-plain", "-f", dir + "/id_plain"}));
  QO_TRY(RunQuiet(ctx, {"ssh-keygen", "-q", "-t", "ed25519", "-N", Passphrase(), "-C", "qo-test-protected", "-f",
                        dir + "/id_protected"}));
  // Each .pub file is one line with its line end, so joining them gives one accepted key per line.
  std::string authorized = QO_TRY(ReadText(dir + "/id_plain.pub")) + QO_TRY(ReadText(dir + "/id_protected.pub"));
  QO_TRY(WriteText(dir + "/authorized_keys", authorized));
  std::string host_pub = QO_TRY(ReadText(dir + "/host.pub"));
  // "ssh-ed25519 KEY comment": the known-hosts line drops the comment.
  std::istringstream fields(host_pub);
  std::string type, key;
  fields >> type >> key;

  Error last = New("sshd did not start");
  // The port may be taken between choosing and binding it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = QO_TRY(peer::FreePort());
    QO_TRY(WriteText(dir + "/known_hosts", fmt::format("[127.0.0.1]:{0},[git.invalid]:{0} {1} {2}\n", port, type, key)));
    // StrictModes is off so that the owner and mode of the temporary folders cannot make sshd
    // ignore the key file. The login user is root here, so root must be allowed, by key only.
    QO_TRY(WriteText(dir + "/sshd_config",
                     fmt::format("Port {}\n"
                                 "ListenAddress 127.0.0.1\n"
                                 "HostKey {}/host\n"
                                 "PidFile none\n"
                                 "AuthorizedKeysFile {}/authorized_keys\n"
                                 "StrictModes no\n"
                                 "UsePAM no\n"
                                 "PubkeyAuthentication yes\n"
                                 "PasswordAuthentication no\n"
                                 "KbdInteractiveAuthentication no\n"
                                 "PermitRootLogin prohibit-password\n"
                                 "AllowUsers {}\n"
                                 "PrintMotd no\n"
                                 "LogLevel ERROR\n",
                                 port, dir, dir, user)));
    // -D keeps sshd in the foreground, so the process held is the server itself. sshd re-executes
    // itself and needs an absolute program path for that.
    proc::Command cmd{.args = {sshd_program, "-D", "-e", "-f", dir + "/sshd_config"}};
    cmd.new_process_group = true;
    cmd.kill_grace = 1000ms;
    cmd.stdout_sink = proc::Sink::Discard();
    auto p = proc::Process::Start(ctx, cmd);
    if (!p) return Fail(p.error());
    auto st = peer::WaitForTcp(ctx, "127.0.0.1", port, 10s, &*p);
    if (st) return std::unique_ptr<SshServer>(new SshServer(std::move(*p), port, dir, user, repos.Base()));
    last = st.error();
  }
  return Fail(last);
}

// SSH has no base path to map, so the URL carries the full folder; `base_` brings its own leading
// slash.
std::string SshServer::URL(const std::string& name, const std::string& host) const {
  return fmt::format("ssh://{}@{}:{}{}/{}.git", user_, host, port_, base_, name);
}

}  // namespace qo::gitserver
