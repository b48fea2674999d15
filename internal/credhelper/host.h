// Which registry addresses the program's own credential helper serves.
#pragma once

#include <string>
#include <string_view>

namespace qo::credhelper {

// The host of a registry address as Docker clients pass it: an optional
// "scheme://", then host, then optional ":port" and "/path". Lowercased.
std::string RegistryHost(std::string_view server_address);

// True when the address's host equals `domain`'s host (ports and paths may
// follow either). A host that merely contains the domain
// ("registry.x.io.evil.example") is not served. An empty domain serves
// every address.
bool Serves(std::string_view server_address, std::string_view domain);

}  // namespace qo::credhelper
