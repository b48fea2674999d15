// The records of admin.spaces.morvane.io/v1alpha1: Space-wide backups, their
// configurations and schedules. Each record declares its JSON form once in
// its field table; copies are value copies and share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/apis/common/common.h"
#include "sdk/apis/crossplane/crossplane.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/spaces/v1alpha1/types.h"

namespace qo::admin::v1alpha1 {

// With no value set this is written as {}, and the definition that holds it writes that empty
// object too.
struct SpaceBackupFailuresConfig {
  // Holds a number or a string. Being optional, it keeps "not set" apart from a limit of 0.
  std::optional<meta::IntOrString> control_planes;

  bool operator==(const SpaceBackupFailuresConfig&) const = default;
  static constexpr std::string_view kName = "SpaceBackupFailuresConfig";
  // The order of entries in a field table is the order of keys in the written JSON, here and in
  // the records below, so moving an entry changes the output.
  static constexpr auto kFields = json::Fields(
      json::Field(&SpaceBackupFailuresConfig::control_planes, "controlPlanes", json::kOmitEmpty));
};

// Selects objects of one further resource type. Matches sees only the metadata, so a caller has to
// pick objects of the right group and kind before asking.
struct GenericSpaceBackupResourceSelector {
  std::string api_group;
  std::string kind;
  spaces::v1alpha1::ResourceSelector resource_selector;

  // Matches of the inline resource selector; apiGroup and kind take no part.
  Result<bool> Matches(const meta::ObjectMeta& obj) const { return resource_selector.Matches(obj); }

  bool operator==(const GenericSpaceBackupResourceSelector&) const = default;
  static constexpr std::string_view kName = "GenericSpaceBackupResourceSelector";
  static constexpr auto kFields = json::Fields(
      json::Field(&GenericSpaceBackupResourceSelector::api_group, "apiGroup", json::kOmitEmpty),
      json::Field(&GenericSpaceBackupResourceSelector::kind, "kind", json::kOmitEmpty),
      json::Inline(&GenericSpaceBackupResourceSelector::resource_selector));
};

// An unset selector isn't the same as an empty one: a default ResourceSelector has no names or
// labels to fail on and accepts an object, while an unset optional holds no selector to ask. Check
// has_value before using one.
struct SpaceBackupResourceSelector {
  std::optional<spaces::v1alpha1::ResourceSelector> groups;
  std::optional<spaces::v1alpha1::ResourceSelector> control_planes;
  std::optional<spaces::v1alpha1::ResourceSelector> secrets;
  // Entries here name their own group and kind, unlike the three fields above, whose resource type
  // is fixed by the field.
  std::vector<GenericSpaceBackupResourceSelector> extras;

  bool operator==(const SpaceBackupResourceSelector&) const = default;
  static constexpr std::string_view kName = "SpaceBackupResourceSelector";
  static constexpr auto kFields = json::Fields(
      json::Field(&SpaceBackupResourceSelector::groups, "groups", json::kOmitEmpty),
      json::Field(&SpaceBackupResourceSelector::control_planes, "controlPlanes", json::kOmitEmpty),
      json::Field(&SpaceBackupResourceSelector::secrets, "secrets", json::kOmitEmpty),
      json::Field(&SpaceBackupResourceSelector::extras, "extras", json::kOmitEmpty));
};

// The settings common to a single backup and a schedule. SpaceBackupSpec and
// SpaceBackupScheduleDefinition both inline it, so a key added here shows up in both JSON forms
// and must not clash with keys such as suspend or schedule.
struct SpaceBackupDefinition {
  // Written even when empty, as "configRef":{}.
  common::TypedLocalObjectReference config_ref;
  // Optional, so a missing ttl can be told from a duration of zero.
  std::optional<meta::Duration> ttl;
  // A plain string that isn't checked here; empty stands for not set and is left out of the JSON.
  std::string deletion_policy;
  // match and exclude have the same shape, and this record only carries them: it sets no rule for
  // an object that both select.
  std::optional<SpaceBackupResourceSelector> match;
  std::optional<SpaceBackupResourceSelector> exclude;
  std::optional<spaces::v1alpha1::ControlPlaneBackupConfig> control_plane_backups;
  // Not optional, so "failures":{} is written even when no limit is set.
  SpaceBackupFailuresConfig failures;

  bool operator==(const SpaceBackupDefinition&) const = default;
  static constexpr std::string_view kName = "SpaceBackupDefinition";
  static constexpr auto kFields = json::Fields(
      json::Field(&SpaceBackupDefinition::config_ref, "configRef"),
      json::Field(&SpaceBackupDefinition::ttl, "ttl", json::kOmitEmpty),
      json::Field(&SpaceBackupDefinition::deletion_policy, "deletionPolicy", json::kOmitEmpty),
      json::Field(&SpaceBackupDefinition::match, "match", json::kOmitEmpty),
      json::Field(&SpaceBackupDefinition::exclude, "exclude", json::kOmitEmpty),
      json::Field(&SpaceBackupDefinition::control_plane_backups, "controlPlaneBackups", json::kOmitEmpty),
      json::Field(&SpaceBackupDefinition::failures, "failures"));
};

// Adds no level to the JSON: the definition is inlined, and an empty spec is
// {"configRef":{},"failures":{}}.
struct SpaceBackupSpec {
  SpaceBackupDefinition space_backup_definition;

  bool operator==(const SpaceBackupSpec&) const = default;
  static constexpr std::string_view kName = "SpaceBackupSpec";
  static constexpr auto kFields = json::Fields(
      json::Inline(&SpaceBackupSpec::space_backup_definition));
};

// Zero counts are left out, so a reader of the JSON can't tell "none failed" from "not yet
// counted".
struct SpaceBackupControlPlanesStatus {
  int32_t total = 0;
  int32_t failed = 0;

  bool operator==(const SpaceBackupControlPlanesStatus&) const = default;
  static constexpr std::string_view kName = "SpaceBackupControlPlanesStatus";
  static constexpr auto kFields = json::Fields(
      json::Field(&SpaceBackupControlPlanesStatus::total, "total", json::kOmitEmpty),
      json::Field(&SpaceBackupControlPlanesStatus::failed, "failed", json::kOmitEmpty));
};

// The record passes itself to StatusAccessors as template argument. The defaulted comparison
// covers base classes too, so that base has to be comparable for == to work here. The base has no
// entry in the field table; the JSON comes from the members alone.
struct SpaceBackupStatus : public crossplane::StatusAccessors<SpaceBackupStatus> {
  // Inlined, so its keys stand next to phase and retries; when empty it adds nothing, and an empty
  // status is {"controlPlanes":{}}.
  crossplane::ManagedResourceStatus resource_status;
  std::string phase;
  int32_t retries = 0;
  SpaceBackupControlPlanesStatus control_planes;

  bool operator==(const SpaceBackupStatus&) const = default;
  static constexpr std::string_view kName = "SpaceBackupStatus";
  static constexpr auto kFields = json::Fields(
      json::Inline(&SpaceBackupStatus::resource_status),
      json::Field(&SpaceBackupStatus::phase, "phase", json::kOmitEmpty),
      json::Field(&SpaceBackupStatus::retries, "retries", json::kOmitEmpty),
      json::Field(&SpaceBackupStatus::control_planes, "controlPlanes"));
};

// source is written even when empty, while the inlined selectors put keys such as secretRef right
// beside it: {"source":"Secret","secretRef":{...}}.
struct SpaceBackupCredentials {
  std::string source;
  crossplane::CommonCredentialSelectors common_credential_selectors;

  bool operator==(const SpaceBackupCredentials&) const = default;
  static constexpr std::string_view kName = "SpaceBackupCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&SpaceBackupCredentials::source, "source"),
      json::Inline(&SpaceBackupCredentials::common_credential_selectors));
};

// Inlines the storage record of the spaces group but replaces its credentials with the type above.
// Both levels have a credentials key and the outer one wins, in reading and in writing.
struct SpaceBackupObjectStorage {
  spaces::v1alpha1::BackupObjectStorage backup_object_storage;
  // Use this field, not backup_object_storage.credentials, which stays at its default after
  // decoding.
  SpaceBackupCredentials credentials;

  bool operator==(const SpaceBackupObjectStorage&) const = default;
  static constexpr std::string_view kName = "SpaceBackupObjectStorage";
  static constexpr auto kFields = json::Fields(
      json::Inline(&SpaceBackupObjectStorage::backup_object_storage),
      json::Field(&SpaceBackupObjectStorage::credentials, "credentials"));
};

// The config kind is built from this spec alone and has no status. objectStorage is written even
// when empty.
struct SpaceBackupConfigSpec {
  SpaceBackupObjectStorage object_storage;

  bool operator==(const SpaceBackupConfigSpec&) const = default;
  static constexpr std::string_view kName = "SpaceBackupConfigSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&SpaceBackupConfigSpec::object_storage, "objectStorage"));
};

// The definition is inlined after the schedule's own fields, so an empty value gives
// {"schedule":"","configRef":{},"failures":{}}.
struct SpaceBackupScheduleDefinition {
  // False is the default and is left out, so only a suspended schedule shows the key.
  bool suspend = false;
  std::string schedule;
  SpaceBackupDefinition space_backup_definition;

  bool operator==(const SpaceBackupScheduleDefinition&) const = default;
  static constexpr std::string_view kName = "SpaceBackupScheduleDefinition";
  static constexpr auto kFields = json::Fields(
      json::Field(&SpaceBackupScheduleDefinition::suspend, "suspend", json::kOmitEmpty),
      json::Field(&SpaceBackupScheduleDefinition::schedule, "schedule"),
      json::Inline(&SpaceBackupScheduleDefinition::space_backup_definition));
};

// Two levels of inlining flatten here: the schedule definition and the backup definition inside it
// both write their keys straight into spec. In C++ the path stays nested, so configRef is
// space_backup_schedule_definition.space_backup_definition.config_ref.
struct SpaceBackupScheduleSpec {
  bool use_owner_references_in_backup = false;
  SpaceBackupScheduleDefinition space_backup_schedule_definition;

  bool operator==(const SpaceBackupScheduleSpec&) const = default;
  static constexpr std::string_view kName = "SpaceBackupScheduleSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&SpaceBackupScheduleSpec::use_owner_references_in_backup, "useOwnerReferencesInBackup", json::kOmitEmpty),
      json::Inline(&SpaceBackupScheduleSpec::space_backup_schedule_definition));
};

// Unlike SpaceBackupStatus, it has no field that is written when empty, so an untouched status is
// {}.
struct SpaceBackupScheduleStatus : public crossplane::StatusAccessors<SpaceBackupScheduleStatus> {
  crossplane::ManagedResourceStatus resource_status;
  // Unset until a time is recorded, which keeps a schedule without a backup apart from one with a
  // zero time.
  std::optional<meta::Time> last_backup;

  bool operator==(const SpaceBackupScheduleStatus&) const = default;
  static constexpr std::string_view kName = "SpaceBackupScheduleStatus";
  static constexpr auto kFields = json::Fields(
      json::Inline(&SpaceBackupScheduleStatus::resource_status),
      json::Field(&SpaceBackupScheduleStatus::last_backup, "lastBackup", json::kOmitEmpty));
};

using SpaceBackup = runtime::Kind<SpaceBackupSpec, SpaceBackupStatus,
                                  "SpaceBackup", "admin.spaces.morvane.io/v1alpha1">;
using SpaceBackupList = runtime::List<SpaceBackup, "SpaceBackupList">;

using SpaceBackupConfig = runtime::SpecKind<SpaceBackupConfigSpec,
                                            "SpaceBackupConfig", "admin.spaces.morvane.io/v1alpha1">;
using SpaceBackupConfigList = runtime::List<SpaceBackupConfig, "SpaceBackupConfigList">;

using SpaceBackupSchedule = runtime::Kind<SpaceBackupScheduleSpec, SpaceBackupScheduleStatus,
                                          "SpaceBackupSchedule", "admin.spaces.morvane.io/v1alpha1">;
using SpaceBackupScheduleList = runtime::List<SpaceBackupSchedule, "SpaceBackupScheduleList">;

}  // namespace qo::admin::v1alpha1
