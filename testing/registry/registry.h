// The Debian `docker-registry` (distribution 2.8) started by a test on a free
// loopback port with private storage: plain, behind htpasswd Basic auth,
// behind TLS with a test CA, or behind Bearer tokens from an in-process token
// server.
//
//   QO_REQUIRE_REGISTRY(reg, {.auth = qo::registry::Auth::kBasic});
//   reg->Host();      // "127.0.0.1:41234"
//   reg->Username();  // credentials the registry accepts
//
// Every registry has its own temporary folder (configuration, storage,
// certificates, htpasswd file) removed with everything in it when the
// handle is destroyed, after the process is stopped. Ports come from the
// kernel and the answer is accepted only from the process started here, so
// two test runs on one machine never share a registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "testing/httptest/server.h"
#include "testing/httptest/tls.h"
#include "testing/peer/peer.h"

namespace qo::registry {

enum class Auth {
  kNone,
  // htpasswd (bcrypt) Basic authentication.
  kBasic,
  // Bearer tokens from a token server run in this process: it signs JWTs
  // (ES256, x5c chain to a test CA the registry trusts) granting what the
  // scopes ask for to the right user name and password, answers GET (Basic
  // credentials or anonymous) and POST (OAuth2 password and refresh_token
  // grants) as Docker's token protocol describes.
  kBearer,
};

struct Options {
  Auth auth = Auth::kNone;
  // Serve HTTPS with a certificate (for "localhost", 127.0.0.1 and ::1)
  // from a test CA; CAPem() is then its root.
  bool tls = false;
  // kBearer: anonymous token requests are granted "pull" on every
  // repository (otherwise they are granted nothing).
  bool anonymous_pull = false;
  // The docker-registry program; looked up on PATH when empty.
  std::string program;
  // Write an access log line per request (see Requests()).
  bool access_log = false;
};

class Registry {
 public:
  // Starts a registry and waits until it listens. Errors say which step
  // failed, with the registry's own output when it exited.
  static Result<std::unique_ptr<Registry>> Start(const ctx::Ctx& ctx, Options options);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "127.0.0.1:PORT".
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://...".
  std::string URL() const;
  bool TLS() const { return options_.tls; }
  Auth AuthKind() const { return options_.auth; }

  // Credentials the registry (or its token server) accepts; empty without
  // authentication.
  const std::string& Username() const { return username_; }
  const std::string& Password() const { return password_; }

  // The PEM root that signed the registry's certificate (TLS only), and a
  // file holding it.
  const std::string& CAPem() const { return ca_pem_; }
  std::string CAFile() const;

  // The folder the registry stores blobs and manifests in.
  std::string StorageDir() const;
  // A folder for the test's own files, removed with the registry.
  const peer::TempDir& Dir() const { return *dir_; }

  // Requests the token server received (kBearer only), oldest first.
  std::vector<httptest::RecordedRequest> TokenRequests() const;
  // The token endpoint (kBearer only).
  std::string TokenRealm() const;
  static constexpr const char* kService = "qo-test-registry";

  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  // What the registry wrote to stdout and stderr so far.
  std::string Output() const;
  // With `access_log`: the requests answered so far, oldest first, each as
  // its method and path ("GET /v2/acme/app/tags/list").
  std::vector<std::string> Requests() const;
  // With `access_log`: sends a request of its own (HEAD of the manifest
  // `repository`:`tag`, which need not exist) and waits until the log shows
  // it; returns its index in Requests(). What the registry logged before it
  // was answered before it was sent, so two marks bracket the requests of
  // whatever ran between them. Fails when the log never shows it (10 s).
  Result<size_t> Mark(const ctx::Ctx& ctx, const std::string& repository, const std::string& tag) const;

 private:
  Registry() = default;
  Status Launch(const ctx::Ctx& ctx, const std::string& program);
  class TokenServer;

  Options options_;
  std::unique_ptr<peer::TempDir> dir_;
  std::unique_ptr<TokenServer> tokens_;
  std::optional<proc::Process> process_;
  std::string host_;
  int port_ = 0;
  std::string username_;
  std::string password_;
  std::string ca_pem_;
};

}  // namespace qo::registry

// Declares `std::unique_ptr<qo::registry::Registry> var` running a registry
// with the given options; a missing docker-registry (or htpasswd for Basic
// auth) skips the test outside CI and fails it in CI; a registry that does
// not start fails the test.
#define QO_REQUIRE_REGISTRY(var, ...)                                                           \
  std::unique_ptr<::qo::registry::Registry> var;                                                \
  {                                                                                             \
    ::qo::registry::Options qo_reg_opts_ = __VA_ARGS__;                                         \
    if (!::qo::peer::FindProgram("docker-registry")) {                                         \
      QO_PEER_UNAVAILABLE(::qo::peer::MissingMessage("docker-registry"));                       \
    }                                                                                           \
    if (qo_reg_opts_.auth == ::qo::registry::Auth::kBasic && !::qo::peer::FindProgram("htpasswd")) { \
      QO_PEER_UNAVAILABLE(::qo::peer::MissingMessage("htpasswd"));                              \
    }                                                                                           \
    auto qo_reg_started_ = ::qo::registry::Registry::Start(::qo::ctx::Background(), qo_reg_opts_); \
    ASSERT_TRUE(qo_reg_started_) << qo_reg_started_.error().Message();                          \
    var = std::move(*qo_reg_started_);                                                          \
  }
