// The records of spaces.morvane.io/v1alpha1: shared external secrets and
// secret stores, simulations, and the backup kinds with their resource
// selector. Each record declares its JSON form once in its field table;
// copies are value copies and share nothing.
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
#include "sdk/apis/runtime/instantiate.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/externalsecrets/v1/types.h"
#include "sdk/apis/spaces/v1beta1/types.h"

namespace qo::spaces::v1alpha1 {

// The backup value records are the same in both served versions.
using v1beta1::ControlPlaneBackupConfig;
using v1beta1::BackupDefinition;
using v1beta1::BackupScheduleDefinition;
using v1beta1::BackupSpec;
using v1beta1::BackupStatus;
using v1beta1::BackupScheduleSpec;
using v1beta1::BackupScheduleStatus;
using v1beta1::ResourceSelector;
using v1beta1::SharedBackupFailuresConfig;
using v1beta1::SharedBackupSpec;
using v1beta1::SharedBackupStatus;
using v1beta1::SharedBackupScheduleSpec;
using v1beta1::SharedBackupScheduleStatus;
using v1beta1::LocalCommonCredentialSelectors;
using v1beta1::BackupCredentials;
using v1beta1::BackupObjectStorage;
using v1beta1::SharedBackupConfigSpec;

using Backup = runtime::Kind<BackupSpec, BackupStatus, "Backup", "spaces.morvane.io/v1alpha1">;
using BackupList = runtime::List<Backup, "BackupList">;

using BackupSchedule = runtime::Kind<BackupScheduleSpec, BackupScheduleStatus,
                                     "BackupSchedule", "spaces.morvane.io/v1alpha1">;
using BackupScheduleList = runtime::List<BackupSchedule, "BackupScheduleList">;

using SharedBackup = runtime::Kind<SharedBackupSpec, SharedBackupStatus, "SharedBackup", "spaces.morvane.io/v1alpha1">;
using SharedBackupList = runtime::List<SharedBackup, "SharedBackupList">;

using SharedBackupConfig = runtime::SpecKind<SharedBackupConfigSpec,
                                             "SharedBackupConfig", "spaces.morvane.io/v1alpha1">;
using SharedBackupConfigList = runtime::List<SharedBackupConfig, "SharedBackupConfigList">;

using SharedBackupSchedule = runtime::Kind<SharedBackupScheduleSpec, SharedBackupScheduleStatus,
                                           "SharedBackupSchedule", "spaces.morvane.io/v1alpha1">;
using SharedBackupScheduleList = runtime::List<SharedBackupSchedule, "SharedBackupScheduleList">;

// Both maps are ordered by key, so walking them gives the same order however they were filled.
// With both empty the record is written as {}.
struct ResourceMetadata {
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> labels;

  bool operator==(const ResourceMetadata&) const = default;
  static constexpr std::string_view kName = "ResourceMetadata";
  // The quoted strings are the JSON keys, and the order of the entries is the order in which keys
  // are written. A member can be renamed freely, but changing a string means documents written
  // with the old key no longer fill that member.
  static constexpr auto kFields = json::Fields(
      json::Field(&ResourceMetadata::annotations, "annotations", json::kOmitEmpty),
      json::Field(&ResourceMetadata::labels, "labels", json::kOmitEmpty));
};

// Wraps a complete external secret spec with two selectors of the same type, one applied to
// control planes and one meant for namespaces. Both selectors and the wrapped spec keep their keys
// even when empty; the other members drop theirs.
struct SharedExternalSecretSpec {
  std::string external_secret_name;
  // Optional, so no metadata at all stays distinct from a present record with empty maps; test for
  // a value before reading through it.
  std::optional<ResourceMetadata> external_secret_metadata;
  // An empty selector is not "none": with no names and no label selectors, Matches returns true
  // for any object.
  ResourceSelector control_plane_selector;
  ResourceSelector namespace_selector;
  // Holds a refresh_interval of its own, one level below refresh_time. Code that reads or sets one
  // must not expect the other to follow.
  externalsecrets::v1::ExternalSecretSpec external_secret_spec;
  // Written as duration text at the top level of the spec. For example, "refreshTime":"5m0s"
  // decodes to five minutes here, while "refreshInterval":"1h0m0s" inside externalSecretSpec
  // decodes to one hour there.
  std::optional<meta::Duration> refresh_time;

  bool operator==(const SharedExternalSecretSpec&) const = default;
  static constexpr std::string_view kName = "SharedExternalSecretSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedExternalSecretSpec::external_secret_name, "externalSecretName", json::kOmitEmpty),
      json::Field(&SharedExternalSecretSpec::external_secret_metadata, "externalSecretMetadata", json::kOmitEmpty),
      json::Field(&SharedExternalSecretSpec::control_plane_selector, "controlPlaneSelector"),
      json::Field(&SharedExternalSecretSpec::namespace_selector, "namespaceSelector"),
      json::Field(&SharedExternalSecretSpec::external_secret_spec, "externalSecretSpec"),
      json::Field(&SharedExternalSecretSpec::refresh_time, "refreshTime", json::kOmitEmpty));
};

// One entry of SharedExternalSecretStatus::failed. The conditions are of the cluster external
// secret type, so this record can't stand in for SecretStoreProvisioningFailure, although the JSON
// keys are the same.
struct SharedExternalSecretProvisioningFailure {
  std::string control_plane;
  // May be empty; the entry then still names its control plane, and only the "conditions" key is
  // dropped.
  std::vector<externalsecrets::v1::ClusterExternalSecretStatusCondition> conditions;

  bool operator==(const SharedExternalSecretProvisioningFailure&) const = default;
  static constexpr std::string_view kName = "SharedExternalSecretProvisioningFailure";
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedExternalSecretProvisioningFailure::control_plane, "controlPlane"),
      json::Field(&SharedExternalSecretProvisioningFailure::conditions, "conditions", json::kOmitEmpty));
};

// A one-member record rather than a bare string, so an entry of "provisioned" is a JSON object
// such as {"controlPlane":"cp"}. Further keys can be added without changing the shape of the list.
struct SharedExternalSecretProvisioningSuccess {
  std::string control_plane;

  bool operator==(const SharedExternalSecretProvisioningSuccess&) const = default;
  static constexpr std::string_view kName = "SharedExternalSecretProvisioningSuccess";
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedExternalSecretProvisioningSuccess::control_plane, "controlPlane"));
};

// Unlike SharedSecretStoreStatus, this status has neither crossplane conditions nor the
// StatusAccessors methods; conditions appear only inside the entries of failed.
struct SharedExternalSecretStatus {
  // Optional so that zero can be told from unset: a held 0 is written as {"observedGeneration":0},
  // an absent value as {}. A plain integer with kOmitEmpty would lose that difference.
  std::optional<int64_t> observed_generation;
  // Defaulted equality compares the lists element by element, so two statuses with the same
  // entries in another order are unequal. Keep a stable order if equality decides whether to write
  // an update.
  std::vector<SharedExternalSecretProvisioningFailure> failed;
  std::vector<SharedExternalSecretProvisioningSuccess> provisioned;

  bool operator==(const SharedExternalSecretStatus&) const = default;
  static constexpr std::string_view kName = "SharedExternalSecretStatus";
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedExternalSecretStatus::observed_generation, "observedGeneration", json::kOmitEmpty),
      json::Field(&SharedExternalSecretStatus::failed, "failed", json::kOmitEmpty),
      json::Field(&SharedExternalSecretStatus::provisioned, "provisioned", json::kOmitEmpty));
};

// Parallel to SharedExternalSecretSpec in its name, metadata and selectors, but carries a provider
// with retry settings, and its refresh value is a plain number.
struct SharedSecretStoreSpec {
  std::string secret_store_name;
  std::optional<ResourceMetadata> secret_store_metadata;
  ResourceSelector control_plane_selector;
  ResourceSelector namespace_selector;
  // Has no kOmitEmpty, so a default-constructed provider still appears as "provider":{}.
  externalsecrets::v1::SecretStoreProvider provider;
  // Absent leaves the key out; check for a value before dereferencing.
  std::optional<externalsecrets::v1::SecretStoreRetrySettings> retry_settings;
  // A JSON number, not duration text: 30 is written as "refreshInterval":30. Zero is left out, and
  // a document without the key leaves the default 0, so an explicit zero doesn't survive a round
  // trip as a separate state.
  int64_t refresh_interval = 0;

  bool operator==(const SharedSecretStoreSpec&) const = default;
  static constexpr std::string_view kName = "SharedSecretStoreSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedSecretStoreSpec::secret_store_name, "secretStoreName", json::kOmitEmpty),
      json::Field(&SharedSecretStoreSpec::secret_store_metadata, "secretStoreMetadata", json::kOmitEmpty),
      json::Field(&SharedSecretStoreSpec::control_plane_selector, "controlPlaneSelector"),
      json::Field(&SharedSecretStoreSpec::namespace_selector, "namespaceSelector"),
      json::Field(&SharedSecretStoreSpec::provider, "provider"),
      json::Field(&SharedSecretStoreSpec::retry_settings, "retrySettings", json::kOmitEmpty),
      json::Field(&SharedSecretStoreSpec::refresh_interval, "refreshInterval", json::kOmitEmpty));
};

// The secret store counterpart of SharedExternalSecretProvisioningFailure, with conditions of the
// secret store type.
struct SecretStoreProvisioningFailure {
  std::string control_plane;
  // Held by value, so editing a condition in a copied status leaves the original's text as it was.
  std::vector<externalsecrets::v1::SecretStoreStatusCondition> conditions;

  bool operator==(const SecretStoreProvisioningFailure&) const = default;
  static constexpr std::string_view kName = "SecretStoreProvisioningFailure";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretStoreProvisioningFailure::control_plane, "controlPlane"),
      json::Field(&SecretStoreProvisioningFailure::conditions, "conditions", json::kOmitEmpty));
};

// Wraps the name in an object, like the external secret success record; the key is written even
// when the name is empty.
struct SecretStoreProvisioningSuccess {
  std::string control_plane;

  bool operator==(const SecretStoreProvisioningSuccess&) const = default;
  static constexpr std::string_view kName = "SecretStoreProvisioningSuccess";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretStoreProvisioningSuccess::control_plane, "controlPlane"));
};

// Passes itself as the template argument of StatusAccessors, which supplies GetCondition,
// SetObservedGeneration and similar methods. Those work on the embedded resource_status, not on
// the members declared directly here, so the record holds two separate generation values.
struct SharedSecretStoreStatus : public crossplane::StatusAccessors<SharedSecretStoreStatus> {
  // This member owns the "observedGeneration" key. Decoding {"observedGeneration":4} sets it to 4,
  // while GetObservedGeneration() still returns 0; calling SetObservedGeneration(9) afterwards
  // leaves the JSON at 4. Assign the member directly to change what is written.
  std::optional<int64_t> observed_generation;
  std::vector<SecretStoreProvisioningFailure> failed;
  std::vector<SecretStoreProvisioningSuccess> provisioned;
  // Inlined: its keys, such as "conditions" and "lastHandledReconcileAt", sit beside "failed" and
  // "provisioned", not under a key of their own.
  crossplane::ManagedResourceStatus resource_status;

  bool operator==(const SharedSecretStoreStatus&) const = default;
  static constexpr std::string_view kName = "SharedSecretStoreStatus";
  // The record's own fields come first and the inlined status last, which fixes the written order:
  // observedGeneration before conditions. Moving the Inline entry would reorder the output.
  static constexpr auto kFields = json::Fields(
      json::Field(&SharedSecretStoreStatus::observed_generation, "observedGeneration", json::kOmitEmpty),
      json::Field(&SharedSecretStoreStatus::failed, "failed", json::kOmitEmpty),
      json::Field(&SharedSecretStoreStatus::provisioned, "provisioned", json::kOmitEmpty),
      json::Inline(&SharedSecretStoreStatus::resource_status));
};

// Spelled out as a struct, which gives it room for the ControlPlaneSelector method beside the
// usual four members. It passes itself to ObjectBase, and the type and metadata members are those
// the generic object interface exposes.
struct SharedExternalSecret : public runtime::ObjectBase<SharedExternalSecret> {
  // Inlined, so its fields lie at the top level of the object. A default-constructed object has
  // none set and its JSON starts at "metadata".
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  SharedExternalSecretSpec spec;
  SharedExternalSecretStatus status;

  // A predicate choosing control planes by spec.controlPlaneSelector, read at
  // each call.
  std::function<Result<bool>(const meta::ObjectMeta&)> ControlPlaneSelector() const {
    // Captures the object's address, not the selector. The predicate must not outlive the object,
    // and one taken from an object keeps reading that object even after it is copied. An error
    // from Matches, such as a bad label operator, is passed on to the caller.
    return [this](const meta::ObjectMeta& obj) { return spec.control_plane_selector.Matches(obj); };
  }

  bool operator==(const SharedExternalSecret&) const = default;
  static constexpr std::string_view kName = "SharedExternalSecret";
  // Spec and status have no kOmitEmpty, so an object with an empty status still writes
  // "status":{}.
  static constexpr auto kFields = json::Fields(
      json::Inline(&SharedExternalSecret::type_meta),
      json::Field(&SharedExternalSecret::metadata, "metadata"),
      json::Field(&SharedExternalSecret::spec, "spec"),
      json::Field(&SharedExternalSecret::status, "status"));
};

using SharedExternalSecretList = runtime::List<SharedExternalSecret, "SharedExternalSecretList">;

// Has the same layout as SharedExternalSecret, but its status also answers condition queries
// through StatusAccessors.
struct SharedSecretStore : public runtime::ObjectBase<SharedSecretStore> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  SharedSecretStoreSpec spec;
  SharedSecretStoreStatus status;

  // A predicate choosing control planes by spec.controlPlaneSelector, read at
  // each call.
  std::function<Result<bool>(const meta::ObjectMeta&)> ControlPlaneSelector() const {
    // Holds a pointer to this store, so later edits to the selector take effect without asking for
    // a new predicate; destroying the store leaves the predicate dangling. Calling it directly on
    // the returned temporary is fine while the store lives.
    return [this](const meta::ObjectMeta& obj) { return spec.control_plane_selector.Matches(obj); };
  }

  bool operator==(const SharedSecretStore&) const = default;
  static constexpr std::string_view kName = "SharedSecretStore";
  static constexpr auto kFields = json::Fields(
      json::Inline(&SharedSecretStore::type_meta),
      json::Field(&SharedSecretStore::metadata, "metadata"),
      json::Field(&SharedSecretStore::spec, "spec"),
      json::Field(&SharedSecretStore::status, "status"));
};

using SharedSecretStoreList = runtime::List<SharedSecretStore, "SharedSecretStoreList">;

// An entry of SimulationSpec::completion_criteria. Neither key is dropped when empty, and the type
// is free text that this record doesn't check.
struct CompletionCriterion {
  std::string type;
  // Not optional: an unset duration can't be told from a zero one.
  meta::Duration duration;

  bool operator==(const CompletionCriterion&) const = default;
  static constexpr std::string_view kName = "CompletionCriterion";
  static constexpr auto kFields = json::Fields(
      json::Field(&CompletionCriterion::type, "type"),
      json::Field(&CompletionCriterion::duration, "duration"));
};

// With nothing set it is written as {"controlPlaneName":"","desiredState":""}: the two strings
// stay visible when empty, the criteria list doesn't.
struct SimulationSpec {
  std::string control_plane_name;
  // A plain string, so decoding accepts any text; code that acts on the state has to handle values
  // it doesn't know.
  std::string desired_state;
  std::vector<CompletionCriterion> completion_criteria;

  bool operator==(const SimulationSpec&) const = default;
  static constexpr std::string_view kName = "SimulationSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&SimulationSpec::control_plane_name, "controlPlaneName"),
      json::Field(&SimulationSpec::desired_state, "desiredState"),
      json::Field(&SimulationSpec::completion_criteria, "completionCriteria", json::kOmitEmpty));
};

// The two times are independent: either can be present without the other, and nothing here
// enforces an order between them. SimulationStatus holds the whole record as an optional, so there
// are two levels to check before reading a time.
struct ControlPlaneData {
  std::optional<meta::Time> export_timestamp;
  std::optional<meta::Time> import_timestamp;

  bool operator==(const ControlPlaneData&) const = default;
  static constexpr std::string_view kName = "ControlPlaneData";
  static constexpr auto kFields = json::Fields(
      json::Field(&ControlPlaneData::export_timestamp, "exportTimestamp", json::kOmitEmpty),
      json::Field(&ControlPlaneData::import_timestamp, "importTimestamp", json::kOmitEmpty));
};

// Identifies an object by version, kind, name and optional namespace. It is an aggregate that
// callers fill by position, as in {"v1", "ConfigMap", "c", "ns"}; since the first members are all
// strings, reordering them would still compile and swap their meaning.
struct ChangedObjectReference {
  std::string api_version;
  std::string kind;
  std::string name;
  // Absent for an object without a namespace: a change to the Namespace "n" is written with
  // apiVersion, kind and name only. The trailing underscore is there because namespace is a C++
  // keyword.
  std::optional<std::string> namespace_;

  bool operator==(const ChangedObjectReference&) const = default;
  static constexpr std::string_view kName = "ChangedObjectReference";
  static constexpr auto kFields = json::Fields(
      json::Field(&ChangedObjectReference::api_version, "apiVersion"),
      json::Field(&ChangedObjectReference::kind, "kind"),
      json::Field(&ChangedObjectReference::name, "name"),
      json::Field(&ChangedObjectReference::namespace_, "namespace", json::kOmitEmpty));
};

// Also filled by position, with the kind of change first and the reference second. The key for the
// reference is "objectRef", shorter than the member name.
struct SimulationChange {
  std::string change;
  ChangedObjectReference object_reference;

  bool operator==(const SimulationChange&) const = default;
  static constexpr std::string_view kName = "SimulationChange";
  static constexpr auto kFields = json::Fields(
      json::Field(&SimulationChange::change, "change"),
      json::Field(&SimulationChange::object_reference, "objectRef"));
};

// Condition methods come from StatusAccessors and act on resource_status. Asking for a condition
// that isn't held returns one with status "Unknown" and adds nothing to the record.
struct SimulationStatus : public crossplane::StatusAccessors<SimulationStatus> {
  // Inlined first, so its keys precede the simulation's own in the output. No field declared here
  // shares its observed generation key, unlike in SharedSecretStoreStatus.
  crossplane::ManagedResourceStatus resource_status;
  std::optional<std::string> simulated_control_plane_name;
  std::optional<ControlPlaneData> control_plane_data;
  // An empty list is left out, so the JSON doesn't tell "no changes found" from "not yet filled
  // in".
  std::vector<SimulationChange> changes;

  bool operator==(const SimulationStatus&) const = default;
  static constexpr std::string_view kName = "SimulationStatus";
  static constexpr auto kFields = json::Fields(
      json::Inline(&SimulationStatus::resource_status),
      json::Field(&SimulationStatus::simulated_control_plane_name, "simulatedControlPlaneName", json::kOmitEmpty),
      json::Field(&SimulationStatus::control_plane_data, "controlPlaneData", json::kOmitEmpty),
      json::Field(&SimulationStatus::changes, "changes", json::kOmitEmpty));
};

using Simulation = runtime::Kind<SimulationSpec, SimulationStatus, "Simulation", "spaces.morvane.io/v1alpha1">;
using SimulationList = runtime::List<Simulation, "SimulationList">;

}  // namespace qo::spaces::v1alpha1

// These four names are the same ones instantiate_decode.cc passes to QO_JSON_INSTANTIATE_DECODE;
// keep both lists in step. They stand outside the namespace, hence the full qualification, and
// follow the complete definitions.
QO_JSON_EXTERN_RECORD(qo::spaces::v1alpha1::SharedSecretStore);
QO_JSON_EXTERN_RECORD(qo::spaces::v1alpha1::SharedSecretStoreList);
QO_JSON_EXTERN_RECORD(qo::spaces::v1alpha1::SharedExternalSecret);
QO_JSON_EXTERN_RECORD(qo::spaces::v1alpha1::SharedExternalSecretList);
