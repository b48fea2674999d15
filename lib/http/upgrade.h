// HTTP/1.1 connections taken over by another protocol: a request with
// "Connection: Upgrade" answered by "101 Switching Protocols", after which
// the same connection (plain TCP, or TLS through libcurl) carries the new
// protocol's bytes.
//
//   auto conn = QO_TRY(http::DialUpgrade(ctx, {.url = "https://host/api/...", .protocol = "SPDY/3.1"}));
//   QO_TRY(conn->Write(ctx, bytes));
//   auto n = QO_TRY(conn->Read(buf, sizeof buf));  // nullopt: nothing to read yet
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/http/client.h"
#include "lib/http/header.h"

namespace qo::http {

struct UpgradeRequest {
  std::string method = "POST";
  std::string url;  // http:// or https://
  Header header;    // besides Connection, Upgrade and Host
  std::string protocol;
  TLSOptions tls;
  std::string user_agent;
};

class UpgradedConn {
 public:
  virtual ~UpgradedConn() = default;
  // The server's 101 reply.
  virtual const Response& head() const = 0;
  // A descriptor that becomes readable when Read may give bytes.
  virtual int Fd() const = 0;
  // Some bytes: nothing when none are there yet, 0 at the end.
  virtual Result<std::optional<size_t>> Read(char* buf, size_t len) = 0;
  // All of `data`, waiting while the connection is full.
  virtual Status Write(const ctx::Ctx& ctx, std::string_view data) = 0;
};

// Connects, sends the request and reads the reply's head. A reply other
// than 101 fails with "unable to upgrade connection: BODY" (the body's
// Status message when it is a Kubernetes Status); an upgrade to another
// protocol fails too.
Result<std::unique_ptr<UpgradedConn>> DialUpgrade(const ctx::Ctx& ctx, const UpgradeRequest& req);

}  // namespace qo::http
