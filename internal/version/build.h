// The values fixed when the program was built: its version, the source
// commit, the toolchain, and the platform it runs on. `qo version`, the
// telemetry span and the user agent of every client read them from here.
#pragma once

#include <string>
#include <string_view>

namespace qo::version {

// The program's version with a leading "v" ("v0.1.0").
std::string_view Version();
// The short identifier of the source commit; "unknown" when the build did
// not know it.
std::string_view GitCommit();
// The compiler that built the program: its name ("gcc") and version
// ("12.2.0").
std::string_view ToolchainName();
std::string_view ToolchainVersion();
// The operating system and processor architecture in Go's names ("linux",
// "amd64").
std::string_view OS();
std::string_view Arch();

// "qo-cli/<version> (<os>; <arch>)", the user agent of the clients the
// program builds.
std::string UserAgent();

}  // namespace qo::version
