/*
 * Builds the telemetry client and works out the identity it reports. NewClient stores the settings
 * and, unless telemetry is off, has InitTracing complete the headers, create the exporter and
 * connect processor, provider and tracer in that order. The presence of a provider then marks the
 * client as on, and both shutdown calls do nothing without one. The identity comes from the
 * caller, the CI owner variable, or a digest of the platform identifier or network addresses, in
 * that order.
 */
#include "internal/otel/client.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "internal/otel/handoff.h"
#include "lib/crypto/sha256.h"

namespace qo::otel {

Result<bool> ParseBool(std::string_view text) {
  // Matching is exact: no trimming and no case folding, so "tRUE" and " true" are errors.
  static const std::set<std::string_view> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.count(text)) return true;
  if (kFalse.count(text)) return false;
  return Fail(Errorf("invalid boolean \"{}\" (want one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False)",
                     text));
}

Status Client::Shutdown(const ctx::Ctx& ctx) {
  // Both tests are needed: DO_NOT_TRACK leaves `Disabled` as the caller set it, and only the
  // absent provider shows that the client is off.
  if (config_.Disabled || !provider_) return Ok();
  return provider_->Shutdown(ctx);
}

Status Client::ShutdownWithin(std::chrono::milliseconds limit) {
  if (config_.Disabled || !provider_) return Ok();
  return provider_->ShutdownBy(std::chrono::system_clock::now() + limit);
}

Status Client::InitTracing() {
  // The headers must be complete before the exporter options are built from them below. An entry
  // of the same name from the caller is replaced; an empty key adds none.
  if (!config_.Key.empty()) config_.Headers[kAuthorizationHeader] = "Bearer " + config_.Key;
  // Written back to the settings so that the header and "service.instance.id" carry the same
  // value.
  if (config_.Identity.empty()) config_.Identity = GetIdentity();
  config_.Headers[kIdentityHeader] = config_.Identity;

  // The RPC library's logging follows `Debug` in the sender (handoff.h).
  auto exporter = NewHandOffExporter(HandOffOptions{config_.Endpoint, config_.Headers, config_.Insecure, config_.Debug});
  if (!exporter) return Fail(Wrap(exporter.error(), "failed to create OTLP exporter"));

  Resource own{{String("service.name", config_.ServiceName), String("service.instance.id", config_.Identity)}};
  Resource resource = EnvironmentResource().Merge(own);
  // The hand-off returns at once, so spans are exported on the thread that
  // ends them or shuts down: no thread of the processor's own to wait on.
  auto processor = std::make_shared<DeferredSpanProcessor>(*exporter, resource, config_.ServiceName);
  provider_ = std::make_shared<TracerProvider>(processor);
  tracer_ = otel::Tracer(provider_);
  return Ok();
}

Result<std::shared_ptr<Client>> NewClient(std::string identity, std::string service_name, std::string endpoint,
                                          std::map<std::string, std::string> headers, bool insecure, bool disabled,
                                          bool debug, std::string key) {
  auto c = std::make_shared<Client>();
  c->config_ = Config{std::move(identity), std::move(service_name), std::move(endpoint), std::move(headers),
                      insecure, disabled, debug, std::move(key)};
  const char* dnt = std::getenv("DO_NOT_TRACK");
  // Any non-empty text counts, even "0". Returning before InitTracing means no identity is looked
  // up and no header is added.
  if (disabled || (dnt && *dnt)) return c;
  if (auto st = c->InitTracing(); !st) return Fail(Wrap(st.error(), "failed to initialize tracing"));
  return c;
}

// Does not fail: when no identifier can be found the text "unknown" is used.
std::string GetIdentity() {
  const char* owner = std::getenv("GITHUB_REPOSITORY_OWNER");
  if (owner && std::string_view(owner) == "morvane") return "morvane-ci";
  auto id = MachineID();
  return id ? *id : "unknown";
}

IdentitySources DefaultIdentitySources() { return {GetPlatformID, GetMacAddresses}; }

Result<std::string> MachineID(const IdentitySources& sources) {
  // A source may be left unset; calling an empty std::function would throw, so it is treated as a
  // failed source.
  auto id = sources.platform_id ? sources.platform_id() : Result<std::string>(Fail("no platform identifier"));
  // An empty identifier counts as a failure, since otherwise all machines with an empty file would
  // share one digest.
  if (!id || id->empty()) {
    auto macs = sources.mac_addresses ? sources.mac_addresses() : Result<std::string>(Fail("no interfaces"));
    if (!macs) return Fail(Wrap(macs.error(), "all methods failed to generate a machine ID"));
    id = *macs;
  }
  return crypto::Sha256Hex(*id);
}

Result<std::string> GetPlatformID() {
  // The first file that can be read to its end wins, even if nothing is left after trimming;
  // MachineID then turns to the network addresses.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    // Plain reads: a file stream would build the C++ locale, some 300 KB of
    // memory on the default path of every command.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string s;
    char buf[256];
    ssize_t n;
    // An interrupted read is repeated. The loop ends with n at 0 for end of file or below 0 for a
    // real error, and the check after the close relies on that.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) s.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Text read before the error is dropped, and the next path is tried.
    if (n < 0) continue;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
  }
  return Fail("failed to read machine-id");
}

Result<std::string> GetMacAddresses() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errorf("failed to get network interfaces: {}", std::strerror(errno)));
  std::vector<std::string> addrs;
  static const char* kHex = "0123456789abcdef";
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    // Only AF_PACKET entries carry a hardware address; the same interface may also be listed with
    // IP addresses, and an entry's address can be null.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    if (ifa->ifa_flags & IFF_LOOPBACK) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_halen == 0) continue;
    std::string text;
    // Each byte gives two digits, high half first, so 10 becomes "0a" and a six-byte address takes
    // 17 characters.
    for (int i = 0; i < ll->sll_halen; ++i) {
      if (i) text += ':';
      text += kHex[ll->sll_addr[i] >> 4];
      text += kHex[ll->sll_addr[i] & 15];
    }
    addrs.push_back(text);
  }
  freeifaddrs(list);
  if (addrs.empty()) return Fail("no suitable network interfaces found");
  // Sorted so that the order in which the system lists the interfaces does not change the digest.
  std::sort(addrs.begin(), addrs.end());
  std::string out;
  for (const auto& a : addrs) out += a;
  return out;
}

}  // namespace qo::otel
