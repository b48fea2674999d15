// The records of spaces.morvane.io/v1beta1: control planes and the backup
// kinds with their resource selector. Each record declares its JSON form once
// in its field table; copies are value copies and share nothing.
//
// Lists that are always written (the items of a list kind) are optional
// (absent: null, present and empty: []); lists left out when empty are plain.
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

namespace qo::spaces::v1beta1 {

// A local record, distinct from crossplane::SecretReference; the ControlPlane accessors translate
// between the two. Both keys are written even when their strings are empty.
struct SecretReference {
  std::string name;
  std::string namespace_;

  bool operator==(const SecretReference&) const = default;
  static constexpr std::string_view kName = "SecretReference";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretReference::name, "name"),
      json::Field(&SecretReference::namespace_, "namespace"));
};

// Channel is optional, so "not given" and an empty string are different values, and they also
// compare unequal.
struct CrossplaneAutoUpgradeSpec {
  std::optional<std::string> channel;

  bool operator==(const CrossplaneAutoUpgradeSpec&) const = default;
  static constexpr std::string_view kName = "CrossplaneAutoUpgradeSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&CrossplaneAutoUpgradeSpec::channel, "channel", json::kOmitEmpty));
};

// All three members are optional, so a default value carries no settings. ControlPlaneSpec still
// writes its "crossplane" key in that case.
struct CrossplaneSpec {
  std::optional<std::string> version;
  // The JSON key is "autoUpgrade", without the Spec suffix of the member.
  std::optional<CrossplaneAutoUpgradeSpec> auto_upgrade_spec;
  std::optional<std::string> state;

  bool operator==(const CrossplaneSpec&) const = default;
  static constexpr std::string_view kName = "CrossplaneSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&CrossplaneSpec::version, "version", json::kOmitEmpty),
      json::Field(&CrossplaneSpec::auto_upgrade_spec, "autoUpgrade", json::kOmitEmpty),
      json::Field(&CrossplaneSpec::state, "state", json::kOmitEmpty));
};

// Pairs the object to restore from with a completion time. The source key is kept even when the
// reference is empty.
struct Restore {
  common::TypedLocalObjectReference source;
  // Left out until set, so its absence is how a reader of the JSON sees that no finish has been
  // recorded.
  std::optional<meta::Time> finished_at;

  bool operator==(const Restore&) const = default;
  static constexpr std::string_view kName = "Restore";
  static constexpr auto kFields = json::Fields(
      json::Field(&Restore::source, "source"),
      json::Field(&Restore::finished_at, "finishedAt", json::kOmitEmpty));
};

// The policy is free text; an empty one drops its key, whereas an empty name is still written.
struct HostNamespaceSpec {
  std::string name;
  std::string deletion_policy;

  bool operator==(const HostNamespaceSpec&) const = default;
  static constexpr std::string_view kName = "HostNamespaceSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&HostNamespaceSpec::name, "name"),
      json::Field(&HostNamespaceSpec::deletion_policy, "deletionPolicy", json::kOmitEmpty));
};

// Only "crossplane" is written unconditionally; the other members disappear when absent or empty.
struct ControlPlaneSpec {
  // Reached through the Get and Set methods of ControlPlane, which use
  // crossplane::SecretReference. Code that edits this member directly works with the local
  // SecretReference type instead.
  std::optional<SecretReference> write_connection_secret_to_reference;
  CrossplaneSpec crossplane;
  std::optional<Restore> restore;
  // Ends in an underscore because class is a C++ keyword; the JSON key is plain "class". An empty
  // string and a missing key read back the same.
  std::string class_;
  std::optional<HostNamespaceSpec> host_namespace;

  bool operator==(const ControlPlaneSpec&) const = default;
  static constexpr std::string_view kName = "ControlPlaneSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&ControlPlaneSpec::write_connection_secret_to_reference, "writeConnectionSecretToRef", json::kOmitEmpty),
      json::Field(&ControlPlaneSpec::crossplane, "crossplane"),
      json::Field(&ControlPlaneSpec::restore, "restore", json::kOmitEmpty),
      json::Field(&ControlPlaneSpec::class_, "class", json::kOmitEmpty),
      json::Field(&ControlPlaneSpec::host_namespace, "hostNamespace", json::kOmitEmpty));
};

// Amounts are kept as text and are neither parsed nor normalised, so two spellings of the same
// amount compare unequal.
struct ResourceUsage {
  std::string cpu;
  std::string memory;
  std::string storage;

  bool operator==(const ResourceUsage&) const = default;
  static constexpr std::string_view kName = "ResourceUsage";
  static constexpr auto kFields = json::Fields(
      json::Field(&ResourceUsage::cpu, "cpu", json::kOmitEmpty),
      json::Field(&ResourceUsage::memory, "memory", json::kOmitEmpty),
      json::Field(&ResourceUsage::storage, "storage", json::kOmitEmpty));
};

// The usage record is optional, and its strings may be empty as well: a present record doesn't
// promise that any amount is filled in.
struct ControlPlaneSizeStatus {
  std::optional<ResourceUsage> resource_usage;

  bool operator==(const ControlPlaneSizeStatus&) const = default;
  static constexpr std::string_view kName = "ControlPlaneSizeStatus";
  static constexpr auto kFields = json::Fields(
      json::Field(&ControlPlaneSizeStatus::resource_usage, "resourceUsage", json::kOmitEmpty));
};

// One step in ControlPlaneClassStatus::history: a class name and the time it was seen.
struct ClassTransition {
  std::string class_;
  std::optional<meta::Time> observed_at;

  bool operator==(const ClassTransition&) const = default;
  static constexpr std::string_view kName = "ClassTransition";
  // Neither entry has kOmitEmpty. The time is optional, yet its key is written even without a
  // value, unlike finished_at or first_available_at in the other records here.
  static constexpr auto kFields = json::Fields(
      json::Field(&ClassTransition::class_, "class"),
      json::Field(&ClassTransition::observed_at, "observedAt"));
};

// Holds the current class beside its history. Nothing in the record ties the two together, so code
// that changes current has to append the history entry itself.
struct ControlPlaneClassStatus {
  std::string current;
  std::optional<ControlPlaneSizeStatus> size;
  // The elements are optional themselves, so a list can contain an entry without a value. Check
  // each element before dereferencing it; the list's size counts such entries too.
  std::vector<std::optional<ClassTransition>> history;

  bool operator==(const ControlPlaneClassStatus&) const = default;
  static constexpr std::string_view kName = "ControlPlaneClassStatus";
  static constexpr auto kFields = json::Fields(
      json::Field(&ControlPlaneClassStatus::current, "current", json::kOmitEmpty),
      json::Field(&ControlPlaneClassStatus::size, "size", json::kOmitEmpty),
      json::Field(&ControlPlaneClassStatus::history, "history", json::kOmitEmpty));
};

// The accessor base takes this type as its argument and works on the member called
// resource_status. The status records here that derive from StatusAccessors all use that member
// name; keep it when adding another.
struct ControlPlaneStatus : public crossplane::StatusAccessors<ControlPlaneStatus> {
  // Inlined, so conditions lie directly under "status" next to "message". A new field here must
  // not reuse one of its keys: as SharedSecretStoreStatus in v1alpha1 shows, the outer field would
  // take the key over.
  crossplane::ManagedResourceStatus resource_status;
  std::string message;
  // The key is "controlPlaneID", with both final letters in capitals.
  std::string control_plane_id;
  std::optional<meta::Time> first_available_at;
  // Here "class" is an object with current, size and history, whereas in ControlPlaneSpec the same
  // key holds a string.
  std::optional<ControlPlaneClassStatus> class_;

  bool operator==(const ControlPlaneStatus&) const = default;
  static constexpr std::string_view kName = "ControlPlaneStatus";
  static constexpr auto kFields = json::Fields(
      json::Inline(&ControlPlaneStatus::resource_status),
      json::Field(&ControlPlaneStatus::message, "message", json::kOmitEmpty),
      json::Field(&ControlPlaneStatus::control_plane_id, "controlPlaneID", json::kOmitEmpty),
      json::Field(&ControlPlaneStatus::first_available_at, "firstAvailableAt", json::kOmitEmpty),
      json::Field(&ControlPlaneStatus::class_, "class", json::kOmitEmpty));
};

// Adds shortcuts that forward to the status and to the connection secret in the spec, so callers
// can treat it as a managed resource without knowing where each value is kept.
struct ControlPlane : public runtime::ObjectBase<ControlPlane> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  ControlPlaneSpec spec;
  ControlPlaneStatus status;

  // The first condition of that type in status.conditions, else one of that
  // type with status "Unknown".
  crossplane::Condition GetCondition(std::string_view t) const { return status.GetCondition(t); }
  // Forwards to the status. GetCondition returns a copy, so changing a returned condition has no
  // effect until it is passed back through here.
  void SetConditions(std::initializer_list<crossplane::Condition> cs) { status.SetConditions(cs); }
  // A new reference with the held name and namespace; absent when none is held.
  std::optional<crossplane::SecretReference> GetWriteConnectionSecretToReference() const;
  // Stores a new reference with the given name and namespace; null clears it.
  void SetWriteConnectionSecretToReference(const crossplane::SecretReference* r);

  bool operator==(const ControlPlane&) const = default;
  static constexpr std::string_view kName = "ControlPlane";
  static constexpr auto kFields = json::Fields(
      json::Inline(&ControlPlane::type_meta),
      json::Field(&ControlPlane::metadata, "metadata"),
      json::Field(&ControlPlane::spec, "spec"),
      json::Field(&ControlPlane::status, "status"));
};

using ControlPlaneList = runtime::List<ControlPlane, "ControlPlaneList">;

// Has no JSON object of its own: BackupDefinition inlines it, so "excludedResources" appears among
// the backup's own keys, and an empty list leaves no trace.
struct ControlPlaneBackupConfig {
  std::vector<std::string> excluded_resources;

  bool operator==(const ControlPlaneBackupConfig&) const = default;
  static constexpr std::string_view kName = "ControlPlaneBackupConfig";
  static constexpr auto kFields = json::Fields(
      json::Field(&ControlPlaneBackupConfig::excluded_resources, "excludedResources", json::kOmitEmpty));
};

// The settings common to one-off and scheduled backups. BackupSpec and SharedBackupSpec inline it
// directly, BackupScheduleSpec and SharedBackupScheduleSpec through BackupScheduleDefinition, so a
// key added here appears in all four specs. v1alpha1 uses these same types, so its JSON changes
// too.
struct BackupDefinition {
  // Optional, which keeps "no ttl given" apart from a ttl of zero.
  std::optional<meta::Duration> ttl;
  std::string deletion_policy;
  ControlPlaneBackupConfig control_plane_backup_config;
  // The one key a default definition still writes, as "configRef":{}.
  common::TypedLocalObjectReference config_ref;

  bool operator==(const BackupDefinition&) const = default;
  static constexpr std::string_view kName = "BackupDefinition";
  static constexpr auto kFields = json::Fields(
      json::Field(&BackupDefinition::ttl, "ttl", json::kOmitEmpty),
      json::Field(&BackupDefinition::deletion_policy, "deletionPolicy", json::kOmitEmpty),
      json::Inline(&BackupDefinition::control_plane_backup_config),
      json::Field(&BackupDefinition::config_ref, "configRef"));
};

// Puts a schedule in front of a backup definition. Its inlining nests: from a schedule spec to
// this record, then to the definition and on to the excluded resources, all flattened into one
// object. An empty SharedBackupScheduleSpec thus gives
// {"controlPlaneSelector":{},"schedule":"","configRef":{}}.
struct BackupScheduleDefinition {
  // False is the default and is left out, so "suspend" appears in the JSON only when it is true.
  bool suspend = false;
  // Kept as text and not parsed here; an invalid schedule decodes without error, and an empty one
  // is still written.
  std::string schedule;
  BackupDefinition backup_definition;

  bool operator==(const BackupScheduleDefinition&) const = default;
  static constexpr std::string_view kName = "BackupScheduleDefinition";
  static constexpr auto kFields = json::Fields(
      json::Field(&BackupScheduleDefinition::suspend, "suspend", json::kOmitEmpty),
      json::Field(&BackupScheduleDefinition::schedule, "schedule"),
      json::Inline(&BackupScheduleDefinition::backup_definition));
};

// Names one control plane directly, where SharedBackupSpec uses a selector. The backup settings
// follow "controlPlane" at the same level.
struct BackupSpec {
  std::string control_plane;
  BackupDefinition backup_definition;

  bool operator==(const BackupSpec&) const = default;
  static constexpr std::string_view kName = "BackupSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&BackupSpec::control_plane, "controlPlane"),
      json::Inline(&BackupSpec::backup_definition));
};

// Adds a phase and a retry count to the inlined status.
struct BackupStatus : public crossplane::StatusAccessors<BackupStatus> {
  crossplane::ManagedResourceStatus resource_status;
  std::string phase;
  // Zero is omitted, and a document without the key leaves 0, so the count survives a round trip
  // either way.
  int32_t retries = 0;

  bool operator==(const BackupStatus&) const = default;
  static constexpr std::string_view kName = "BackupStatus";
  static constexpr auto kFields = json::Fields(
      json::Inline(&BackupStatus::resource_status),
      json::Field(&BackupStatus::phase, "phase", json::kOmitEmpty),
      json::Field(&BackupStatus::retries, "retries", json::kOmitEmpty));
};

// The single control plane form of a schedule: the name, an owner reference switch and the
// flattened schedule settings.
struct BackupScheduleSpec {
  std::string control_plane;
  // Belongs to the schedule spec, not to the shared definition, so it has to be copied separately
  // when a backup is built from a schedule. False is left out.
  bool use_owner_references_in_backup = false;
  BackupScheduleDefinition backup_schedule_definition;

  bool operator==(const BackupScheduleSpec&) const = default;
  static constexpr std::string_view kName = "BackupScheduleSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&BackupScheduleSpec::control_plane, "controlPlane"),
      json::Field(&BackupScheduleSpec::use_owner_references_in_backup, "useOwnerReferencesInBackup", json::kOmitEmpty),
      json::Inline(&BackupScheduleSpec::backup_schedule_definition));
};

// Declares no phase of its own, only the time of the last backup beside the inlined status.
struct BackupScheduleStatus : public crossplane::StatusAccessors<BackupScheduleStatus> {
  crossplane::ManagedResourceStatus resource_status;
  // No value until one is recorded; a caller working out the next run must handle that first case.
  std::optional<meta::Time> last_backup;

  bool operator==(const BackupScheduleStatus&) const = default;
  static constexpr std::string_view kName = "BackupScheduleStatus";
  static constexpr auto kFields = json::Fields(
      json::Inline(&BackupScheduleStatus::resource_status),
      json::Field(&BackupScheduleStatus::last_backup, "lastBackup", json::kOmitEmpty));
};

// The two lists are combined with "and", the entries within a list with "or". With names {"a"} and
// a selector for env=prod, an object "a" labelled env=dev isn't chosen: its name passes, its
// labels don't. Emptying a list lifts that restriction, so clearing both widens the selector to
// every object.
struct ResourceSelector {
  std::vector<meta::LabelSelector> label_selectors;
  // Compared exactly and with regard to case: "B" is not found in {"a", "b"}. Names are checked
  // before labels, so an unlisted name gives false without any label selector being converted.
  std::vector<std::string> names;

  // Whether the selector chooses the object: its name is listed (or no
  // names are given) and one label selector matches its labels (or none is
  // given). A label selector that cannot be converted ends the walk with its
  // error and no match.
  Result<bool> Matches(const meta::ObjectMeta& obj) const;

  bool operator==(const ResourceSelector&) const = default;
  static constexpr std::string_view kName = "ResourceSelector";
  static constexpr auto kFields = json::Fields(
      json::Field(&ResourceSelector::label_selectors, "labelSelectors", json::kOmitEmpty),
      json::Field(&ResourceSelector::names, "names", json::kOmitEmpty));
};

// A record around a single limit, which can be a number or a string. The optional adds a third
// state, no limit given, so a reader has to tell three cases apart.
struct SharedBackupFailuresConfig {
  std::optional<meta::IntOrString> control_planes;

  bool operator==(const SharedBackupFailuresConfig&) const = default;
  static constexpr std::string_view kName = "SharedBackupFailuresConfig";
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedBackupFailuresConfig::control_planes, "controlPlanes", json::kOmitEmpty));
};

// Selects several control planes and applies one backup definition to them.
// "controlPlaneSelector", "failures" and "configRef" are written even when empty.
struct SharedBackupSpec {
  ResourceSelector control_plane_selector;
  bool use_owner_references_in_backup = false;
  // Not optional, so an untouched value shows as "failures":{}; look at control_planes to see
  // whether a limit was set.
  SharedBackupFailuresConfig failures;
  BackupDefinition backup_definition;

  bool operator==(const SharedBackupSpec&) const = default;
  static constexpr std::string_view kName = "SharedBackupSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedBackupSpec::control_plane_selector, "controlPlaneSelector"),
      json::Field(&SharedBackupSpec::use_owner_references_in_backup, "useOwnerReferencesInBackup", json::kOmitEmpty),
      json::Field(&SharedBackupSpec::failures, "failures"),
      json::Inline(&SharedBackupSpec::backup_definition));
};

// Tracks progress by control plane name in three separate lists. The record doesn't keep them
// consistent: code that moves a name to failed or completed is responsible for the match with the
// selected ones.
struct SharedBackupStatus : public crossplane::StatusAccessors<SharedBackupStatus> {
  crossplane::ManagedResourceStatus resource_status;
  std::string phase;
  std::vector<std::string> selected_control_planes;
  // Plain names without a reason, unlike the failed lists of the shared secret kinds, whose
  // entries carry conditions.
  std::vector<std::string> failed;
  std::vector<std::string> completed;

  bool operator==(const SharedBackupStatus&) const = default;
  static constexpr std::string_view kName = "SharedBackupStatus";
  static constexpr auto kFields = json::Fields(
      json::Inline(&SharedBackupStatus::resource_status),
      json::Field(&SharedBackupStatus::phase, "phase", json::kOmitEmpty),
      json::Field(&SharedBackupStatus::selected_control_planes, "selectedControlPlanes", json::kOmitEmpty),
      json::Field(&SharedBackupStatus::failed, "failed", json::kOmitEmpty),
      json::Field(&SharedBackupStatus::completed, "completed", json::kOmitEmpty));
};

// The selector form of BackupScheduleSpec. It has no failures setting, which SharedBackupSpec does
// have.
struct SharedBackupScheduleSpec {
  ResourceSelector control_plane_selector;
  bool use_owner_references_in_backup = false;
  BackupScheduleDefinition backup_schedule_definition;

  bool operator==(const SharedBackupScheduleSpec&) const = default;
  static constexpr std::string_view kName = "SharedBackupScheduleSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedBackupScheduleSpec::control_plane_selector, "controlPlaneSelector"),
      json::Field(&SharedBackupScheduleSpec::use_owner_references_in_backup, "useOwnerReferencesInBackup", json::kOmitEmpty),
      json::Inline(&SharedBackupScheduleSpec::backup_schedule_definition));
};

// Records the chosen control planes but no time of the last backup, unlike BackupScheduleStatus.
// With nothing set it is written as {}.
struct SharedBackupScheduleStatus : public crossplane::StatusAccessors<SharedBackupScheduleStatus> {
  crossplane::ManagedResourceStatus resource_status;
  std::vector<std::string> selected_control_planes;

  bool operator==(const SharedBackupScheduleStatus&) const = default;
  static constexpr std::string_view kName = "SharedBackupScheduleStatus";
  static constexpr auto kFields = json::Fields(
      json::Inline(&SharedBackupScheduleStatus::resource_status),
      json::Field(&SharedBackupScheduleStatus::selected_control_planes, "selectedControlPlanes", json::kOmitEmpty));
};

// Inlined by BackupCredentials, so "secretRef" stands beside "source" without a level between
// them.
struct LocalCommonCredentialSelectors {
  std::optional<crossplane::LocalSecretKeySelector> secret_ref;

  bool operator==(const LocalCommonCredentialSelectors&) const = default;
  static constexpr std::string_view kName = "LocalCommonCredentialSelectors";
  static constexpr auto kFields = json::Fields(
      json::Field(&LocalCommonCredentialSelectors::secret_ref, "secretRef", json::kOmitEmpty));
};

// The source is free text and nothing here checks it against secret_ref; a source that needs a
// secret can be decoded without one. Empty credentials are written as {"source":""}.
struct BackupCredentials {
  std::string source;
  LocalCommonCredentialSelectors local_common_credential_selectors;

  bool operator==(const BackupCredentials&) const = default;
  static constexpr std::string_view kName = "BackupCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&BackupCredentials::source, "source"),
      json::Inline(&BackupCredentials::local_common_credential_selectors));
};

// Prefix is the only member that vanishes when empty. The others stay visible, so an incomplete
// configuration shows its gaps as empty strings.
struct BackupObjectStorage {
  std::string provider;
  std::string bucket;
  std::string prefix;
  // Free-form JSON settings. An unset value is written as "config":null rather than {} or a
  // missing key, so readers have to accept null.
  common::JSONObject config;
  BackupCredentials credentials;

  bool operator==(const BackupObjectStorage&) const = default;
  static constexpr std::string_view kName = "BackupObjectStorage";
  static constexpr auto kFields = json::Fields(
      json::Field(&BackupObjectStorage::provider, "provider"),
      json::Field(&BackupObjectStorage::bucket, "bucket"),
      json::Field(&BackupObjectStorage::prefix, "prefix", json::kOmitEmpty),
      json::Field(&BackupObjectStorage::config, "config"),
      json::Field(&BackupObjectStorage::credentials, "credentials"));
};

// The spec of SharedBackupConfig, a kind built with SpecKind: its object ends after "spec" and has
// no "status" key.
struct SharedBackupConfigSpec {
  BackupObjectStorage object_storage;

  bool operator==(const SharedBackupConfigSpec&) const = default;
  static constexpr std::string_view kName = "SharedBackupConfigSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedBackupConfigSpec::object_storage, "objectStorage"));
};

using Backup = runtime::Kind<BackupSpec, BackupStatus, "Backup", "spaces.morvane.io/v1beta1">;
using BackupList = runtime::List<Backup, "BackupList">;

using BackupSchedule = runtime::Kind<BackupScheduleSpec, BackupScheduleStatus,
                                     "BackupSchedule", "spaces.morvane.io/v1beta1">;
using BackupScheduleList = runtime::List<BackupSchedule, "BackupScheduleList">;

using SharedBackup = runtime::Kind<SharedBackupSpec, SharedBackupStatus, "SharedBackup", "spaces.morvane.io/v1beta1">;
using SharedBackupList = runtime::List<SharedBackup, "SharedBackupList">;

using SharedBackupConfig = runtime::SpecKind<SharedBackupConfigSpec, "SharedBackupConfig", "spaces.morvane.io/v1beta1">;
using SharedBackupConfigList = runtime::List<SharedBackupConfig, "SharedBackupConfigList">;

using SharedBackupSchedule = runtime::Kind<SharedBackupScheduleSpec, SharedBackupScheduleStatus,
                                           "SharedBackupSchedule", "spaces.morvane.io/v1beta1">;
using SharedBackupScheduleList = runtime::List<SharedBackupSchedule, "SharedBackupScheduleList">;

}  // namespace qo::spaces::v1beta1
