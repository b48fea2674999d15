/*
 * Reduces a registry address to its bare host and lets Serves compare two such hosts for equality.
 */
#include "internal/credhelper/host.h"

#include <algorithm>
#include <cctype>

namespace qo::credhelper {

std::string RegistryHost(std::string_view addr) {
  if (auto scheme = addr.find("://"); scheme != std::string_view::npos) addr.remove_prefix(scheme + 3);
  // Has to come before the search for "@": in "evil.example/a@b" the path would otherwise supply
  // the host.
  addr = addr.substr(0, addr.find_first_of("/?#"));
  if (auto at = addr.rfind('@'); at != std::string_view::npos) addr.remove_prefix(at + 1);
  if (!addr.empty() && addr.front() == '[') {
    // Keeps a bracketed IPv6 address whole, since its colons are no port separator: "[::1]:5000"
    // gives "[::1]".
    addr = addr.substr(0, addr.find(']') == std::string_view::npos ? addr.size() : addr.find(']') + 1);
  } else if (auto colon = addr.find(':'); colon != std::string_view::npos) {
    addr = addr.substr(0, colon);
  }
  std::string host(addr);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool Serves(std::string_view server_address, std::string_view domain) {
  if (domain.empty()) return true;
  std::string want = RegistryHost(domain);
  return !want.empty() && RegistryHost(server_address) == want;
}

}  // namespace qo::credhelper
