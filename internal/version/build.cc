/*
 * Turns build macros and compiler predefines into the strings that describe the program. Version,
 * GitCommit and ToolchainVersion build theirs once, on the first call, and keep them in static
 * storage, so the returned views stay valid while the program runs; UserAgent joins the version
 * with the platform.
 */
#include "internal/version/build.h"

#include <fmt/format.h>

#ifndef QO_VERSION
// Applies when the build passes no version; Version then answers "v0.0.0".
#define QO_VERSION "0.0.0"
#endif
#include "internal/version/git_commit.h"

namespace qo::version {

namespace {

constexpr std::string_view kRawVersion = QO_VERSION;

}  // namespace

std::string_view Version() {
  // The "v" is added only when it is missing, so "1.2.3" and "v1.2.3" both read "v1.2.3".
  static const std::string v =
      kRawVersion.starts_with('v') ? std::string(kRawVersion) : "v" + std::string(kRawVersion);
  return v;
}

std::string_view GitCommit() {
  static const std::string c = std::string_view(QO_GIT_COMMIT).empty() ? "unknown" : QO_GIT_COMMIT;
  return c;
}

std::string_view ToolchainName() {
#if defined(__clang__)
  // Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
  // gcc.
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "unknown";
#endif
}

std::string_view ToolchainVersion() {
#if defined(__clang__)
  static const std::string t = fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  static const std::string t = fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  static const std::string t = "unknown";
#endif
  return t;
}

std::string_view OS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  // Every platform other than Windows and Apple's is reported as linux.
  return "linux";
#endif
}

std::string_view Arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string UserAgent() { return fmt::format("qo-cli/{} ({}; {})", Version(), OS(), Arch()); }

}  // namespace qo::version
