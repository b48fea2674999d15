// Crossplane API values that the Space kinds hold: conditions and the
// managed-resource status, secret references and credential selectors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record.h"
#include "sdk/apis/meta/meta.h"

namespace qo::crossplane {

inline constexpr std::string_view kConditionTrue = "True";
inline constexpr std::string_view kConditionFalse = "False";
inline constexpr std::string_view kConditionUnknown = "Unknown";

struct Condition {
  std::string type;
  std::string status;
  meta::Time last_transition_time;
  std::string reason;
  std::string message;
  int64_t observed_generation = 0;

  // Type, status, reason and message equal, and the observed generations too
  // when both are set; transition times are not compared.
  bool Equal(const Condition& o) const;

  bool operator==(const Condition&) const = default;
  static constexpr std::string_view kName = "Condition";
  static constexpr auto kFields = json::Fields(
      json::Field(&Condition::type, "type"), json::Field(&Condition::status, "status"),
      json::Field(&Condition::last_transition_time, "lastTransitionTime"),
      json::Field(&Condition::reason, "reason"), json::Field(&Condition::message, "message", json::kOmitEmpty),
      json::Field(&Condition::observed_generation, "observedGeneration", json::kOmitEmpty));
};

struct ConditionedStatus {
  std::vector<Condition> conditions;

  // The first condition of type `t`; else one of that type with status
  // "Unknown" and every other member empty.
  Condition GetCondition(std::string_view t) const;
  // Merges each given condition in turn: every held condition of its type is
  // replaced unless equal to it; one of a new type is appended.
  void SetConditions(std::span<const Condition> cs);
  void SetConditions(std::initializer_list<Condition> cs) { SetConditions(std::span(cs.begin(), cs.size())); }
  // Same number of conditions, pairwise equal once both are sorted by type.
  bool Equal(const ConditionedStatus& o) const;
  // Two absent statuses are equal; an absent and a present one are not.
  static bool Equal(const ConditionedStatus* a, const ConditionedStatus* b);

  bool operator==(const ConditionedStatus&) const = default;
  static constexpr std::string_view kName = "ConditionedStatus";
  static constexpr auto kFields =
      json::Fields(json::Field(&ConditionedStatus::conditions, "conditions", json::kOmitEmpty));
};

// The status every managed resource inlines: conditions, the generation
// observed and the last reconcile request handled.
struct ManagedResourceStatus {
  ConditionedStatus conditioned_status;
  int64_t observed_generation = 0;
  std::string last_handled_reconcile_at;

  bool operator==(const ManagedResourceStatus&) const = default;
  static constexpr std::string_view kName = "ManagedResourceStatus";
  static constexpr auto kFields = json::Fields(
      json::Inline(&ManagedResourceStatus::conditioned_status),
      json::Field(&ManagedResourceStatus::observed_generation, "observedGeneration", json::kOmitEmpty),
      json::Field(&ManagedResourceStatus::last_handled_reconcile_at, "lastHandledReconcileAt", json::kOmitEmpty));
};

// The status operations of a record D that inlines a ManagedResourceStatus
// as its member `resource_status`.
template <typename D>
class StatusAccessors {
 public:
  Condition GetCondition(std::string_view t) const { return s().conditioned_status.GetCondition(t); }
  void SetConditions(std::initializer_list<Condition> cs) { s().conditioned_status.SetConditions(cs); }
  void SetConditions(std::span<const Condition> cs) { s().conditioned_status.SetConditions(cs); }
  bool Equal(const ConditionedStatus* o) const { return ConditionedStatus::Equal(&s().conditioned_status, o); }
  const std::vector<Condition>& Conditions() const { return s().conditioned_status.conditions; }
  int64_t GetObservedGeneration() const { return s().observed_generation; }
  void SetObservedGeneration(int64_t g) { s().observed_generation = g; }
  const std::string& GetLastHandledReconcileAt() const { return s().last_handled_reconcile_at; }
  void SetLastHandledReconcileAt(std::string v) { s().last_handled_reconcile_at = std::move(v); }

  bool operator==(const StatusAccessors&) const = default;

 private:
  const ManagedResourceStatus& s() const { return static_cast<const D&>(*this).resource_status; }
  ManagedResourceStatus& s() { return static_cast<D&>(*this).resource_status; }
};

// A reference to a secret by name and namespace (both always written).
struct SecretReference {
  std::string name;
  std::string namespace_;
  bool operator==(const SecretReference&) const = default;
  static constexpr std::string_view kName = "SecretReference";
  static constexpr auto kFields = json::Fields(json::Field(&SecretReference::name, "name"),
                                               json::Field(&SecretReference::namespace_, "namespace"));
};

// A key of a secret in any namespace.
struct SecretKeySelector {
  SecretReference secret_reference;
  std::string key;
  bool operator==(const SecretKeySelector&) const = default;
  static constexpr std::string_view kName = "SecretKeySelector";
  static constexpr auto kFields = json::Fields(json::Inline(&SecretKeySelector::secret_reference),
                                               json::Field(&SecretKeySelector::key, "key"));
};

// A secret in the object's own namespace.
struct LocalSecretReference {
  std::string name;
  bool operator==(const LocalSecretReference&) const = default;
  static constexpr std::string_view kName = "LocalSecretReference";
  static constexpr auto kFields = json::Fields(json::Field(&LocalSecretReference::name, "name"));
};

// A key of a secret in the object's own namespace.
struct LocalSecretKeySelector {
  LocalSecretReference local_secret_reference;
  std::string key;
  bool operator==(const LocalSecretKeySelector&) const = default;
  static constexpr std::string_view kName = "LocalSecretKeySelector";
  static constexpr auto kFields = json::Fields(json::Inline(&LocalSecretKeySelector::local_secret_reference),
                                               json::Field(&LocalSecretKeySelector::key, "key"));
};

struct FsSelector {
  std::string path;
  bool operator==(const FsSelector&) const = default;
  static constexpr std::string_view kName = "FsSelector";
  static constexpr auto kFields = json::Fields(json::Field(&FsSelector::path, "path"));
};

struct EnvSelector {
  std::string name;
  bool operator==(const EnvSelector&) const = default;
  static constexpr std::string_view kName = "EnvSelector";
  static constexpr auto kFields = json::Fields(json::Field(&EnvSelector::name, "name"));
};

// Where credentials come from: a file, an environment variable or a secret.
struct CommonCredentialSelectors {
  std::optional<FsSelector> fs;
  std::optional<EnvSelector> env;
  std::optional<SecretKeySelector> secret_ref;
  bool operator==(const CommonCredentialSelectors&) const = default;
  static constexpr std::string_view kName = "CommonCredentialSelectors";
  static constexpr auto kFields =
      json::Fields(json::Field(&CommonCredentialSelectors::fs, "fs", json::kOmitEmpty),
                   json::Field(&CommonCredentialSelectors::env, "env", json::kOmitEmpty),
                   json::Field(&CommonCredentialSelectors::secret_ref, "secretRef", json::kOmitEmpty));
};

}  // namespace qo::crossplane
