// Relays between the renderer and the functions of a render, so that the
// render itself knows which function the pipeline is waiting on.
//
//   auto relays = QO_TRY(CallRelays::Start("127.0.0.1", {{"fn-a", "127.0.0.1:9443"}}));
//   ... hand relays->Addresses() to the renderer instead of the functions' own ...
//   if (auto waiting = relays->Waiting()) ... *waiting names the function ...
//
// Each relay listens on a port of its own and passes every byte unchanged
// to its function and back. The renderer speaks gRPC (HTTP/2 without
// transport security) to its functions; the relay reads only the 9-byte
// frame headers going by, so it sees each call start (the caller's first
// HEADERS frame on a new stream) and get its answer (the function's frame
// ending the stream while the caller still waits: not a reset, nor what
// follows the caller's own reset or its leaving). Nothing else of the
// conversation is read or changed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::crossplane::render {

// One call a relay passed on: the function called, and whether the
// function answered it (a call the caller gave up on, or whose connection
// closed first, was never answered).
struct RelayedCall {
  std::string function;
  bool answered = false;
};

// The call a render was waiting on when its time ran out, carried by the
// render's error (As<WaitingOnFunction>).
struct WaitingOnFunction : ErrorPayload {
  std::string step;
  std::string function;
  // Where this machine reaches the function; empty when not known.
  std::string address;
};

class CallRelays {
 public:
  // Starts one relay per entry of `upstreams` (function name to "host:port"
  // as this machine reaches the function; "dns:///host:port" is read the
  // same), each listening on `listen_host` (an IP address of this machine).
  // A function whose address cannot be resolved gets no relay. Fails when
  // `listen_host` cannot be listened on.
  static Result<std::unique_ptr<CallRelays>> Start(std::string_view listen_host,
                                                   const std::map<std::string, std::string>& upstreams);

  // Stops the relays and closes every connection.
  ~CallRelays();
  CallRelays(const CallRelays&) = delete;
  CallRelays& operator=(const CallRelays&) = delete;

  // Function name to the relay's "host:port", for the functions that have
  // one.
  const std::map<std::string, std::string>& Addresses() const { return addresses_; }

  // Every call so far, in the order they started.
  std::vector<RelayedCall> Calls() const;

  // The function of the call started last among those never answered.
  std::optional<std::string> Waiting() const;

  class Loop;

 private:
  CallRelays() = default;
  std::map<std::string, std::string> addresses_;
  std::unique_ptr<Loop> loop_;
};

// "host:port" of a gRPC target ("dns:///host:port" and "dns:host:port"
// included; brackets around an IPv6 host removed), or nothing for targets
// of other schemes and targets without a port.
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target);

}  // namespace qo::crossplane::render
