// Kubernetes object-model values with their JSON forms: type and object
// metadata, list metadata, times, durations, int-or-string values, label
// selectors and local object references.
//
// Every member is written only when not empty, as Kubernetes does, except
// `creationTimestamp`, which Kubernetes writes as null when the time is zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/gofmt/duration.h"
#include "lib/gofmt/time.h"
#include "lib/json/record.h"

namespace qo::meta {

// A Kubernetes time (metav1.Time): RFC 3339 with seconds in UTC
// ("2006-01-02T15:04:05Z"), null when zero. Sub-second parts are kept in
// memory but not written.
struct Time {
  std::optional<gofmt::Time> time;  // absent: the zero time

  bool IsZero() const { return !time.has_value(); }
  static Time Now();
  // A time at whole seconds since the epoch, in UTC.
  static Time Unix(int64_t seconds);
  // Parses "2024-05-01T10:00:00Z" and other RFC 3339 forms.
  static Result<Time> Parse(std::string_view rfc3339);
  // "2024-05-01T10:00:00Z", or the empty text for the zero time.
  std::string String() const;

  bool operator==(const Time& o) const;
};

// A Kubernetes duration (metav1.Duration), written as Go's duration text.
struct Duration {
  std::chrono::nanoseconds duration{0};
  bool operator==(const Duration&) const = default;
};

// A Kubernetes int-or-string value: a JSON number (32-bit) or a JSON string.
struct IntOrString {
  enum class Type { kInt, kString };
  Type type = Type::kInt;
  int32_t int_val = 0;
  std::string str_val;

  static IntOrString FromInt(int32_t v) { return IntOrString{Type::kInt, v, {}}; }
  static IntOrString FromString(std::string v) { return IntOrString{Type::kString, 0, std::move(v)}; }
  // The number, or the text, as text.
  std::string String() const;
  bool operator==(const IntOrString&) const = default;
};

// Group, version and kind of an object type.
struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  // "group/version, Kind=kind" as Kubernetes prints it.
  std::string String() const;
  auto operator<=>(const GroupVersionKind&) const = default;
};

struct GroupVersion {
  std::string group;
  std::string version;
  // "group/version", or the version alone for the empty group.
  std::string String() const;
  GroupVersionKind WithKind(std::string kind) const { return {group, version, std::move(kind)}; }
  auto operator<=>(const GroupVersion&) const = default;
};

// Splits an apiVersion as Kubernetes does: no "/" is a version of the empty
// group; one "/" separates group and version; more than one gives both empty.
GroupVersion ParseGroupVersion(std::string_view api_version);

// The type header of every object and list (kind first, as Kubernetes writes
// it).
struct TypeMeta {
  std::string kind;
  std::string api_version;

  meta::GroupVersionKind GroupVersionKind() const;
  // apiVersion as group "/" version (the version alone for the empty group);
  // an all-empty value clears both texts.
  void SetGroupVersionKind(const meta::GroupVersionKind& gvk);

  bool operator==(const TypeMeta&) const = default;
  static constexpr std::string_view kName = "TypeMeta";
  static constexpr auto kFields = json::Fields(json::Field(&TypeMeta::kind, "kind", json::kOmitEmpty),
                                               json::Field(&TypeMeta::api_version, "apiVersion", json::kOmitEmpty));
};

struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;

  bool operator==(const OwnerReference&) const = default;
  static constexpr std::string_view kName = "OwnerReference";
  static constexpr auto kFields = json::Fields(
      json::Field(&OwnerReference::api_version, "apiVersion"), json::Field(&OwnerReference::kind, "kind"),
      json::Field(&OwnerReference::name, "name"), json::Field(&OwnerReference::uid, "uid"),
      json::Field(&OwnerReference::controller, "controller", json::kOmitEmpty),
      json::Field(&OwnerReference::block_owner_deletion, "blockOwnerDeletion", json::kOmitEmpty));
};

struct ManagedFieldsEntry {
  std::string manager;
  std::string operation;
  std::string api_version;
  std::optional<Time> time;
  std::string fields_type;
  json::Value fields_v1;  // the field set, kept as it is
  std::string subresource;

  bool operator==(const ManagedFieldsEntry&) const = default;
  static constexpr std::string_view kName = "ManagedFieldsEntry";
  static constexpr auto kFields = json::Fields(
      json::Field(&ManagedFieldsEntry::manager, "manager", json::kOmitEmpty),
      json::Field(&ManagedFieldsEntry::operation, "operation", json::kOmitEmpty),
      json::Field(&ManagedFieldsEntry::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&ManagedFieldsEntry::time, "time", json::kOmitEmpty),
      json::Field(&ManagedFieldsEntry::fields_type, "fieldsType", json::kOmitEmpty),
      json::Field(&ManagedFieldsEntry::fields_v1, "fieldsV1", json::kOmitEmpty),
      json::Field(&ManagedFieldsEntry::subresource, "subresource", json::kOmitEmpty));
};

struct ObjectMeta {
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string self_link;
  std::string uid;
  std::string resource_version;
  int64_t generation = 0;
  Time creation_timestamp;  // written as null when zero
  std::optional<Time> deletion_timestamp;
  std::optional<int64_t> deletion_grace_period_seconds;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> owner_references;
  std::vector<std::string> finalizers;
  std::vector<ManagedFieldsEntry> managed_fields;

  bool operator==(const ObjectMeta&) const = default;
  static constexpr std::string_view kName = "ObjectMeta";
  static constexpr auto kFields = json::Fields(
      json::Field(&ObjectMeta::name, "name", json::kOmitEmpty),
      json::Field(&ObjectMeta::generate_name, "generateName", json::kOmitEmpty),
      json::Field(&ObjectMeta::namespace_, "namespace", json::kOmitEmpty),
      json::Field(&ObjectMeta::self_link, "selfLink", json::kOmitEmpty),
      json::Field(&ObjectMeta::uid, "uid", json::kOmitEmpty),
      json::Field(&ObjectMeta::resource_version, "resourceVersion", json::kOmitEmpty),
      json::Field(&ObjectMeta::generation, "generation", json::kOmitEmpty),
      json::Field(&ObjectMeta::creation_timestamp, "creationTimestamp", json::kOmitEmpty),
      json::Field(&ObjectMeta::deletion_timestamp, "deletionTimestamp", json::kOmitEmpty),
      json::Field(&ObjectMeta::deletion_grace_period_seconds, "deletionGracePeriodSeconds", json::kOmitEmpty),
      json::Field(&ObjectMeta::labels, "labels", json::kOmitEmpty),
      json::Field(&ObjectMeta::annotations, "annotations", json::kOmitEmpty),
      json::Field(&ObjectMeta::owner_references, "ownerReferences", json::kOmitEmpty),
      json::Field(&ObjectMeta::finalizers, "finalizers", json::kOmitEmpty),
      json::Field(&ObjectMeta::managed_fields, "managedFields", json::kOmitEmpty));
};

// The shard a sharded list answer covers.
struct ShardInfo {
  std::string selector;
  bool operator==(const ShardInfo&) const = default;
  static constexpr std::string_view kName = "ShardInfo";
  static constexpr auto kFields = json::Fields(json::Field(&ShardInfo::selector, "selector"));
};

struct ListMeta {
  std::string self_link;
  std::string resource_version;
  std::string continue_;
  std::optional<int64_t> remaining_item_count;
  std::optional<ShardInfo> shard_info;

  bool operator==(const ListMeta&) const = default;
  static constexpr std::string_view kName = "ListMeta";
  static constexpr auto kFields =
      json::Fields(json::Field(&ListMeta::self_link, "selfLink", json::kOmitEmpty),
                   json::Field(&ListMeta::resource_version, "resourceVersion", json::kOmitEmpty),
                   json::Field(&ListMeta::continue_, "continue", json::kOmitEmpty),
                   json::Field(&ListMeta::remaining_item_count, "remainingItemCount", json::kOmitEmpty),
                   json::Field(&ListMeta::shard_info, "shardInfo", json::kOmitEmpty));
};

struct LabelSelectorRequirement {
  std::string key;
  std::string operator_;  // "In", "NotIn", "Exists", "DoesNotExist"
  std::vector<std::string> values;

  bool operator==(const LabelSelectorRequirement&) const = default;
  static constexpr std::string_view kName = "LabelSelectorRequirement";
  static constexpr auto kFields =
      json::Fields(json::Field(&LabelSelectorRequirement::key, "key"),
                   json::Field(&LabelSelectorRequirement::operator_, "operator"),
                   json::Field(&LabelSelectorRequirement::values, "values", json::kOmitEmpty));
};

struct LabelSelector {
  std::map<std::string, std::string> match_labels;
  std::vector<LabelSelectorRequirement> match_expressions;

  bool operator==(const LabelSelector&) const = default;
  static constexpr std::string_view kName = "LabelSelector";
  static constexpr auto kFields =
      json::Fields(json::Field(&LabelSelector::match_labels, "matchLabels", json::kOmitEmpty),
                   json::Field(&LabelSelector::match_expressions, "matchExpressions", json::kOmitEmpty));
};

// A reference to an object in the same namespace by name.
struct LocalObjectReference {
  std::string name;
  bool operator==(const LocalObjectReference&) const = default;
  static constexpr std::string_view kName = "LocalObjectReference";
  static constexpr auto kFields = json::Fields(json::Field(&LocalObjectReference::name, "name", json::kOmitEmpty));
};

}  // namespace qo::meta

namespace qo::json {

template <>
struct Adapter<meta::Time> {
  static void Encode(const meta::Time& v, OrderedValue& out);
  static Status Decode(const Value& in, meta::Time& out);
  static std::string TypeName() { return "v1.Time"; }
};

template <>
struct Adapter<meta::Duration> {
  static void Encode(const meta::Duration& v, OrderedValue& out);
  static Status Decode(const Value& in, meta::Duration& out);
  static std::string TypeName() { return "v1.Duration"; }
};

template <>
struct Adapter<meta::IntOrString> {
  static void Encode(const meta::IntOrString& v, OrderedValue& out);
  static Status Decode(const Value& in, meta::IntOrString& out);
  static std::string TypeName() { return "intstr.IntOrString"; }
};

}  // namespace qo::json
