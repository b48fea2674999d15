// The telemetry client: settings, the tracer, and the exporter pipeline
// behind it. Off when `Disabled` or DO_NOT_TRACK is set to any non-empty
// text; then the tracer is a no-op and nothing is exported. On, its spans
// are handed to the sender process at export (handoff.h): the program itself
// never loads gRPC.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/otel/trace.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::otel {

inline constexpr const char* kIdentityHeader = "x-morvane-identity";
inline constexpr const char* kAuthorizationHeader = "x-morvane-authorization";

struct Config {
  std::string Identity;
  std::string ServiceName;
  std::string Endpoint;
  std::map<std::string, std::string> Headers;
  bool Insecure = false;
  bool Disabled = false;
  bool Debug = false;
  std::string Key;
};

class Client {
 public:
  const Config& config() const { return config_; }
  // A no-op tracer when telemetry is off.
  const otel::Tracer& Tracer() const { return tracer_; }
  // Exports pending spans; gives up when `ctx` ends.
  Status Shutdown(const ctx::Ctx& ctx);
  // The same, giving up after `limit`, without a context's deadline timer
  // (a thread) for the exit routine to start.
  Status ShutdownWithin(std::chrono::milliseconds limit);
  bool HasProvider() const { return provider_ != nullptr; }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(std::string, std::string, std::string,
                                                   std::map<std::string, std::string>, bool, bool, bool, std::string);
  Status InitTracing();
  Config config_;
  otel::Tracer tracer_;
  std::shared_ptr<TracerProvider> provider_;
};

Result<std::shared_ptr<Client>> NewClient(std::string identity, std::string service_name, std::string endpoint,
                                          std::map<std::string, std::string> headers, bool insecure, bool disabled,
                                          bool debug, std::string key);

// "1", "t", "T", "TRUE", "true", "True" and the matching false spellings.
Result<bool> ParseBool(std::string_view text);

// "morvane-ci" on the maker's own CI, else MachineID(), else "unknown".
std::string GetIdentity();

// Sources of the machine identifier; replaceable for tests.
struct IdentitySources {
  std::function<Result<std::string>()> platform_id;
  std::function<Result<std::string>()> mac_addresses;
};
IdentitySources DefaultIdentitySources();

// SHA-256 (lowercase hex) of the platform identifier, or of the MAC
// addresses when that fails or is empty.
Result<std::string> MachineID(const IdentitySources& sources = DefaultIdentitySources());

// The content of /etc/machine-id (or /var/lib/dbus/machine-id), trimmed.
Result<std::string> GetPlatformID();

// The hardware addresses of the non-loopback interfaces, as "aa:bb:..."
// texts sorted and concatenated.
Result<std::string> GetMacAddresses();

}  // namespace qo::otel
