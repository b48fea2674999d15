// Installing a Crossplane Configuration and waiting until its active
// revision and every package it directly depends on are healthy.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/kube/retry.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "lib/kube/client.h"

namespace qo::kube_helpers {

// The event texts InstallConfiguration reports.
inline constexpr std::string_view kInstallingEvent = "Installing package on development control plane";
inline constexpr std::string_view kWaitingEvent = "Waiting for package to be ready";

// The back-off for a retry loop with the given cap (DefaultBackoff unless a
// test injects its own).
using BackoffFactory = std::function<Backoff(std::chrono::nanoseconds cap)>;

// Applies the Configuration `name` with spec.package `package` (as written)
// by server-side apply (field manager "qo-cli", forced), retrying only
// server time-outs, internal errors and unavailability with a 2 s cap, then
// waits with a 5 s cap until WaitForPackagesReady holds. Reports
// kInstallingEvent and then kWaitingEvent (started, then success or
// failure) on `events` when given. Errors are returned unchanged. Without a
// deadline on `ctx` the wait ends after kDefaultWaitLimit, unless `limit`
// is WaitLimit::kNone: then only `ctx` ends it.
enum class WaitLimit { kDefault, kNone };
Status InstallConfiguration(const ctx::Ctx& ctx, const kube::Client& client, std::string_view name,
                            std::string_view package, async::EventChannel* events,
                            const BackoffFactory& backoff = DefaultBackoff, WaitLimit limit = WaitLimit::kDefault);

// True for the server errors the install tries again: Timeout (or 504),
// InternalError (or 500), ServerTimeout and ServiceUnavailable.
bool IsRetryableServerError(const Error& err);

// A dependency of a package in the lock.
struct LockDependency {
  std::string package;
  std::string api_version;
  std::string kind;
  std::string type;
  std::string constraints;

  static constexpr std::string_view kName = "Dependency";
  static constexpr auto kFields = json::Fields(
      json::Field(&LockDependency::package, "package"),
      json::Field(&LockDependency::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&LockDependency::kind, "kind", json::kOmitEmpty),
      json::Field(&LockDependency::type, "type", json::kOmitEmpty),
      json::Field(&LockDependency::constraints, "constraints"));
};

// One package of Crossplane's package lock.
struct LockPackage {
  std::string name;
  std::string api_version;
  std::string kind;
  std::string type;
  std::string source;
  std::string version;
  std::vector<LockDependency> dependencies;

  static constexpr std::string_view kName = "LockPackage";
  static constexpr auto kFields = json::Fields(
      json::Field(&LockPackage::name, "name"), json::Field(&LockPackage::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&LockPackage::kind, "kind", json::kOmitEmpty), json::Field(&LockPackage::type, "type", json::kOmitEmpty),
      json::Field(&LockPackage::source, "source"), json::Field(&LockPackage::version, "version"),
      json::Field(&LockPackage::dependencies, "dependencies"));
};

// The packages of a Lock object, in lock order.
Result<std::vector<LockPackage>> LockPackages(const kube::Object& lock);

// Whether two repository references name the same repository. Both must
// parse strictly (with a registry); either failing never matches.
bool SourcesEqual(std::string_view a, std::string_view b);

// The first lock entry of `package`'s repository whose version satisfies
// `constraints`: a semantic-version constraint (pre-releases only when the
// constraint names one), else the exact version text.
const LockPackage* LookupLockPackage(const std::vector<LockPackage>& packages, std::string_view package,
                                     std::string_view constraints);

// A revision kind of a package and whether it has a runtime.
struct RevisionKind {
  kube::GroupVersionResource gvr;
  std::string kind;
  bool runtime = false;
};

// The revision kind of a lock entry: its type ("Configuration", "Provider",
// "Function") when it has one of those, else its kind (those three and the
// Morvane kinds "AddOn" and "Controller"); nothing for anything else.
std::optional<RevisionKind> RevisionKindOf(const LockPackage& entry);

// Healthy when "Healthy" is "True", or "RevisionHealthy" is "True" and, for
// a revision with a runtime, "RuntimeHealthy" too.
bool PackageHasHealthyConditions(const kube::Object& revision, bool has_runtime);

// One look at the Configuration `name`: true when its current revision runs
// the package its spec names and is healthy, and so is the revision of each direct
// dependency found in the lock. Errors end the wait.
Result<bool> PackagesReady(const ctx::Ctx& ctx, const kube::Client& client, std::string_view name);

// Looks with PackagesReady until it holds (waits of 0.5, 1, 2, 4 and then
// 5 s), an error ends it, or `ctx` ends (its error).
Status WaitForPackagesReady(const ctx::Ctx& ctx, const kube::Client& client, std::string_view name,
                            const Backoff& backoff);

}  // namespace qo::kube_helpers
