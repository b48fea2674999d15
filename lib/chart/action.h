// Helm's release actions against a cluster: install, upgrade (three-way
// merge of the old manifest, the new one and the live objects), rollback,
// uninstall and get, with hooks, CRDs first and release records in Secrets.
//
//   ActionConfig cfg(client);
//   cfg.namespace_ = "apps";
//   auto rel = QO_TRY(Install(ctx, cfg, *chart, values, {.release_name = "web"}));
//   QO_TRY(Upgrade(ctx, cfg, "web", *chart, new_values, {}));
//   QO_TRY(Rollback(ctx, cfg, "web", {}));
//   QO_TRY(Uninstall(ctx, cfg, "web", {}));
//
// Every action leaves a complete release record: a failed install or
// upgrade is recorded with the status "failed", as helm records it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "lib/chart/chart.h"
#include "lib/chart/engine.h"
#include "lib/chart/release.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/client.h"

namespace qo::chart {

struct ActionConfig {
  explicit ActionConfig(kube::Client c) : client(std::move(c)) {}
  kube::Client client;
  // The release namespace (also where its records live).
  std::string namespace_ = "default";
  std::function<gofmt::Time()> now = gofmt::Now;
  // Sleeps between readiness checks while waiting.
  std::function<void(const ctx::Ctx&, std::chrono::milliseconds)> sleep;
  // What templates see as .Capabilities; unset, install and upgrade read
  // them from the cluster (its version and every discovered group version
  // and group/version/Kind), as helm does.
  std::optional<Capabilities> capabilities;
  // Debug messages.
  std::function<void(std::string_view)> log;
};

struct InstallOptions {
  std::string release_name;
  bool create_namespace = false;
  // Waits, up to `timeout`, until every object of the release is ready (as
  // lib/chart/ready.h judges them); Jobs only with `wait_for_jobs`.
  bool wait = false;
  bool wait_for_jobs = false;
  std::chrono::seconds timeout{300};
  bool disable_hooks = false;
  bool skip_crds = false;
};

struct UpgradeOptions {
  bool wait = false;
  bool wait_for_jobs = false;
  std::chrono::seconds timeout{300};
  bool disable_hooks = false;
  // The last release's values with the given ones merged over them.
  bool reuse_values = false;
};

struct RollbackOptions {
  // The revision to return to; 0 for the one before the latest.
  int version = 0;
  bool wait = false;
  bool wait_for_jobs = false;
  std::chrono::seconds timeout{300};
  bool disable_hooks = false;
};

struct UninstallOptions {
  bool keep_history = false;
  bool wait = false;
  std::chrono::seconds timeout{300};
  bool disable_hooks = false;
};

// The cluster's Kubernetes version and API versions (with and without kinds,
// sorted) as templates see them.
Result<Capabilities> ClusterCapabilities(const ctx::Ctx& ctx, const kube::Client& client);

Result<Release> Install(const ctx::Ctx& ctx, const ActionConfig& cfg, const Chart& chart, const Values& values,
                        const InstallOptions& opts);
Result<Release> Upgrade(const ctx::Ctx& ctx, const ActionConfig& cfg, std::string_view name, const Chart& chart,
                        const Values& values, const UpgradeOptions& opts);
Result<Release> Rollback(const ctx::Ctx& ctx, const ActionConfig& cfg, std::string_view name,
                         const RollbackOptions& opts);
Result<Release> Uninstall(const ctx::Ctx& ctx, const ActionConfig& cfg, std::string_view name,
                          const UninstallOptions& opts);
// The latest revision (whatever its status), or `version` when not 0.
Result<Release> GetRelease(const ctx::Ctx& ctx, const ActionConfig& cfg, std::string_view name, int version = 0);

// A JSON merge patch turning `current` into `modified` while removing what
// `original` had and `modified` dropped; fields only the cluster set stay.
nlohmann::json ThreeWayMergePatch(const nlohmann::json& original, const nlohmann::json& modified,
                                  const nlohmann::json& current);

}  // namespace qo::chart
