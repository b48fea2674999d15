// Releases as Helm 3 records them, and their storage in Secrets.
//
// A release revision is one Secret "sh.helm.release.v1.NAME.vREVISION" of
// type "helm.sh/release.v1" in the release namespace, labelled owner=helm,
// name, status and version, whose data "release" is the base64 of the
// gzipped JSON of the release. helm reads what we write and we read what
// helm writes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/chart/chart.h"
#include "lib/chart/engine.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"
#include "lib/kube/client.h"

namespace qo::chart {

// No release of that name (or revision): "release: not found".
inline constexpr ErrorKind kReleaseNotFound{"driver.ErrReleaseNotFound"};
bool IsReleaseNotFound(const Error& err);

// Release statuses as Helm names them.
inline constexpr std::string_view kStatusDeployed = "deployed";
inline constexpr std::string_view kStatusUninstalled = "uninstalled";
inline constexpr std::string_view kStatusSuperseded = "superseded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusUninstalling = "uninstalling";
inline constexpr std::string_view kStatusPendingInstall = "pending-install";
inline constexpr std::string_view kStatusPendingUpgrade = "pending-upgrade";
inline constexpr std::string_view kStatusPendingRollback = "pending-rollback";

struct HookRun {
  gofmt::Time started_at, completed_at;
  std::string phase;  // "", "Running", "Succeeded", "Failed"
};

struct ReleaseHook {
  Hook hook;
  HookRun last_run;
};

struct Release {
  std::string name;
  std::string namespace_;
  int version = 0;
  struct Info {
    gofmt::Time first_deployed, last_deployed, deleted;
    std::string description;
    std::string status;
    std::string notes;
  } info;
  // The chart as Helm stores it: without its dependencies.
  std::shared_ptr<Chart> chart;
  // The values the user gave (not the coalesced ones).
  Values config = Values::object();
  std::string manifest;
  std::vector<ReleaseHook> hooks;

  nlohmann::json ToJson() const;
  static Result<Release> FromJson(const nlohmann::json& j);
};

// The "release" data of a record: base64 of the gzipped JSON.
Result<std::string> EncodeRelease(const Release& r);
// Reads a record written by us or by helm (gzipped or plain JSON).
Result<Release> DecodeRelease(std::string_view data);

// The Secrets storage driver for one namespace.
class SecretStorage {
 public:
  SecretStorage(kube::Client client, std::string namespace_,
                std::function<gofmt::Time()> now = gofmt::Now);

  static std::string Key(std::string_view name, int version);
  // Creates the record; fails when it exists.
  Status Create(const ctx::Ctx& ctx, const Release& r) const;
  // Replaces the record.
  Status Update(const ctx::Ctx& ctx, const Release& r) const;
  Result<Release> Get(const ctx::Ctx& ctx, std::string_view name, int version) const;
  // Every revision of the release, oldest first; kReleaseNotFound when none.
  Result<std::vector<Release>> History(const ctx::Ctx& ctx, std::string_view name) const;
  // The latest revision whatever its status.
  Result<Release> Last(const ctx::Ctx& ctx, std::string_view name) const;
  // The latest deployed revision.
  Result<Release> Deployed(const ctx::Ctx& ctx, std::string_view name) const;
  Status Delete(const ctx::Ctx& ctx, std::string_view name, int version) const;
  // The latest revision of every release in the namespace.
  Result<std::vector<Release>> List(const ctx::Ctx& ctx) const;

 private:
  Result<kube::Object> Object(const Release& r, bool create) const;
  kube::Client client_;
  std::string namespace_;
  std::function<gofmt::Time()> now_;
};

}  // namespace qo::chart
