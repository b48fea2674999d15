// HTTP/1.1 connections taken over by another protocol: a request with
// "Connection: Upgrade" answered by "101 Switching Protocols", after which
// the same connection (plain TCP, or TLS through libcurl) carries the new
// protocol's bytes. The request is written and the reply's head read by
// Boost.Beast's serializer and parser.
//
//   auto conn = QO_TRY(http::DialUpgrade(ctx, {.url = "https://host/api/...", .protocol = "SPDY/3.1"}));
//   QO_TRY(conn->Write(ctx, bytes));
//   auto n = QO_TRY(conn->Read(buf, sizeof buf));  // nullopt: nothing to read yet
#pragma once

#include <chrono>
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
  // How long making the connection (and, over TLS, its handshake) may
  // take: "dial tcp HOST:PORT: i/o timeout" after it (over TLS, "dial tls
  // HOST: " and libcurl's text).
  std::chrono::milliseconds connect_timeout{30000};
  // How long the server may take to answer, from the connection being
  // made to the end of the reply's head (and of an error reply's body).
  std::chrono::milliseconds reply_timeout{30000};
};

// The reply's head may be this long at most (status line and fields).
inline constexpr size_t kMaxUpgradeHead = 64 * 1024;
// Of a reply refusing the upgrade, this much of the body is read.
inline constexpr size_t kMaxUpgradeErrorBody = 64 * 1024;

// Carried by the error of a refused upgrade: the reply's status code.
struct UpgradeRefused : ErrorPayload {
  int status_code = 0;
};

class UpgradedConn {
 public:
  virtual ~UpgradedConn() = default;
  // The server's 101 reply.
  virtual const Response& head() const = 0;
  // A descriptor that becomes readable when Read may give bytes, and
  // writable when WriteSome may take some.
  virtual int Fd() const = 0;
  // Some bytes, without waiting: nothing when none are there yet, 0 at the
  // end. Read until it gives nothing before waiting on Fd(): a TLS
  // connection may hold bytes the descriptor no longer shows.
  virtual Result<std::optional<size_t>> Read(char* buf, size_t len) = 0;
  // As much of `data` as the connection takes without waiting (0 when it
  // is full).
  virtual Result<size_t> WriteSome(std::string_view data) = 0;
  // All of `data`, waiting while the connection is full; ends with the
  // context's error when `ctx` ends first.
  Status Write(const ctx::Ctx& ctx, std::string_view data);
};

// Connects, sends the request and reads the reply's head. Header fields
// that cannot go on the wire fail as lib/http's CheckFields says, before
// anything is sent. A reply other than 101 fails with "unable to upgrade
// connection: BODY" (the body's Status message when it is a Kubernetes
// Status; the status line when there is no body), carrying UpgradeRefused;
// an upgrade to another protocol fails too. A head longer than
// kMaxUpgradeHead, a reply that is not HTTP, a server that closes early or
// does not answer within reply_timeout fail with "error reading the
// upgrade reply: CAUSE"; a connection not made within connect_timeout
// fails as connect_timeout says.
Result<std::unique_ptr<UpgradedConn>> DialUpgrade(const ctx::Ctx& ctx, const UpgradeRequest& req);

}  // namespace qo::http
