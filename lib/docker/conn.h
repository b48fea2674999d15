// Connections to a Docker engine: a unix socket, TCP, or TLS over TCP.
//
// Every blocking step (connect, handshake, read, write) also waits on the
// context given, so ending the context ends the step with the context's
// error; the connection is then unusable and is closed by its owner.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::docker {

// TLS settings of an engine endpoint (DOCKER_TLS_VERIFY, DOCKER_CERT_PATH or
// a CLI context's TLS material).
struct TLSConfig {
  // PEM files; an empty CA file means the system's roots, an empty
  // certificate means no client certificate.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // Accept any server certificate (DOCKER_CERT_PATH without
  // DOCKER_TLS_VERIFY, or a context with SkipTLSVerify).
  bool insecure_skip_verify = false;
};

// Where the engine is and how to talk to it.
struct Endpoint {
  // "unix:///var/run/docker.sock" or "tcp://host:port".
  std::string host;
  // A fixed API version ("1.41"); empty negotiates it through /_ping.
  std::string api_version;
  std::optional<TLSConfig> tls;
};

// The parts of a host text. Accepts unix://PATH, tcp://HOST[:PORT],
// http://HOST[:PORT] (as tcp) and https://HOST[:PORT] (tcp with TLS); a
// missing port is 2375, or 2376 with TLS.
struct ParsedHost {
  std::string scheme;  // "unix" or "tcp"
  std::string path;    // for unix
  std::string hostname;
  std::string port;
  bool https = false;
};
Result<ParsedHost> ParseHost(std::string_view host, bool tls);

class Conn {
 public:
  // Connects to the endpoint (and completes the TLS handshake).
  static Result<std::unique_ptr<Conn>> Dial(const ctx::Ctx& ctx, const Endpoint& ep);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // The context that reads and writes observe from now on.
  void SetCtx(ctx::Ctx ctx) { ctx_ = std::move(ctx); }
  const ctx::Ctx& Ctx() const { return ctx_; }

  // Some bytes; 0 at the end of the stream.
  Result<size_t> Read(std::span<char> buf);
  // All of `data`.
  Status Write(std::string_view data);
  // Ends the writing half (TCP/unix shutdown, or TLS close_notify) so the
  // peer reads the end of input while this side can still read.
  Status CloseWrite();
  // Closes the connection; reads and writes fail afterwards.
  void Close();

 private:
  Conn() = default;
  Status Wait(short events);
  Status Handshake(const TLSConfig& tls, const std::string& server_name);

  int fd_ = -1;
  void* ssl_ = nullptr;      // SSL*
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  ctx::Ctx ctx_;
};

}  // namespace qo::docker
