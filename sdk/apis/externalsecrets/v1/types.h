// The records of the external-secrets.io/v1 API: external secrets, cluster
// external secrets, secret stores and cluster secret stores with every store
// provider's configuration. Each record declares its JSON form once in its
// field table; copies are value copies and share nothing.
//
// Lists and maps that are always written are optional (absent: null, present
// and empty: [] or {}); those left out when empty are plain containers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record.h"
#include "sdk/apis/externalsecrets/meta/v1/meta.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/runtime/instantiate.h"
#include "sdk/apis/runtime/object.h"

namespace qo::externalsecrets::v1 {

using esmeta::SecretKeySelector;
using esmeta::ServiceAccountSelector;

// The outcome a fake provider reports on validation (written as a number).
enum class ValidationResult : uint8_t { kReady = 0, kUnknown = 1, kError = 2 };
// "Ready", "Unknown", "Error"; "Invalid" for other values.
std::string_view String(ValidationResult v);

}  // namespace qo::externalsecrets::v1

namespace qo::json {
// Tells the JSON layer how to handle the enum, which has no field table of its own. An explicit
// specialization must be declared before the first use that would instantiate the primary
// template, so it stands ahead of the records; FakeProvider further down holds this enum.
template <>
struct Adapter<externalsecrets::v1::ValidationResult> {
  // Widens the byte to an unsigned 64-bit number, so kError is written as 2 and not as "Error".
  // There is no range check: a value outside the named ones, say 7 from a cast, is written as 7.
  static void Encode(const externalsecrets::v1::ValidationResult& v, OrderedValue& out) {
    out = static_cast<uint64_t>(v);
  }
  // Reports through a Status because the input may not fit the enum, whereas Encode has no way to
  // fail. Check the result before using out.
  static Status Decode(const Value& in, externalsecrets::v1::ValidationResult& out);
  // True for kReady, whose value is 0, and false for kUnknown and kError. A plain field of this
  // type under kOmitEmpty would therefore drop kReady; FakeProvider keeps its value in an
  // optional, which holds unset and kReady apart.
  static bool IsEmpty(const externalsecrets::v1::ValidationResult& v) { return static_cast<uint8_t>(v) == 0; }
  static std::string TypeName() { return "v1.ValidationResult"; }
};
}  // namespace qo::json

namespace qo::externalsecrets::v1 {

// Points to a store by name and kind. The kinds that match the types below are "SecretStore" and
// "ClusterSecretStore", the texts GetKind returns; the record itself checks neither field and
// accepts both empty.
struct SecretStoreRef {
  std::string name;
  std::string kind;

  // Compares member by member, nested records included. A member added to a record joins this
  // comparison without further work, but it stays out of the JSON until it also gets a line in
  // kFields.
  bool operator==(const SecretStoreRef&) const = default;
  // Holds the record's name as text, equal to the C++ type name. Nothing ties the two together, so
  // renaming a struct means changing this string as well.
  static constexpr std::string_view kName = "SecretStoreRef";
  // Ties each member to its JSON key. The table has to follow the members, because the initializer
  // of an in-class static can only name members already declared. With kOmitEmpty on both lines,
  // name "main" and no kind gives {"name":"main"}, and a default reference gives {}.
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretStoreRef::name, "name", json::kOmitEmpty),
      json::Field(&SecretStoreRef::kind, "kind", json::kOmitEmpty));
};

// Carries the metadata of a templated secret. The three containers are plain and dropped when
// empty, so "not given" and "given but empty" are the same value here. ExternalSecretMetadata
// below is a separate type without finalizers.
struct ExternalSecretTemplateMetadata {
  // An ordered map: a key occurs once and iteration runs in key order, so the order of insertion
  // affects neither iteration nor comparison.
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> labels;
  // A vector, so order and duplicates are kept and both count in comparison: {a, b} and {b, a} are
  // unequal.
  std::vector<std::string> finalizers;

  bool operator==(const ExternalSecretTemplateMetadata&) const = default;
  static constexpr std::string_view kName = "ExternalSecretTemplateMetadata";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretTemplateMetadata::annotations, "annotations", json::kOmitEmpty),
      json::Field(&ExternalSecretTemplateMetadata::labels, "labels", json::kOmitEmpty),
      json::Field(&ExternalSecretTemplateMetadata::finalizers, "finalizers", json::kOmitEmpty));
};

// Selects one key of a referenced object for use by a template. The key is written even when
// empty, templateAs only when set, so an item with just key "a" comes out as {"key":"a"}.
struct TemplateRefItem {
  std::string key;
  // Plain text as far as this type goes; any string is stored and compared as it is, and code that
  // reads it has to deal with unknown values.
  std::string template_as;

  bool operator==(const TemplateRefItem&) const = default;
  static constexpr std::string_view kName = "TemplateRefItem";
  static constexpr auto kFields = json::Fields(
      json::Field(&TemplateRefItem::key, "key"),
      json::Field(&TemplateRefItem::template_as, "templateAs", json::kOmitEmpty));
};

// Names an object and the keys taken from it. TemplateFrom uses this one type for config maps and
// for secrets alike, so a member added here shows up under both "configMap" and "secret".
struct TemplateRef {
  std::string name;
  // The key has no kOmitEmpty, so the optional decides its form: nullopt gives "items": null, an
  // empty vector "items": []. The two are also unequal under operator==, so do not turn one into
  // the other when building or normalizing a reference.
  std::optional<std::vector<TemplateRefItem>> items;

  bool operator==(const TemplateRef&) const = default;
  static constexpr std::string_view kName = "TemplateRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&TemplateRef::name, "name"),
      json::Field(&TemplateRef::items, "items"));
};

// One source of template text: a config map, a secret or a literal. The type does not force a
// choice; several can be engaged at once, or none, and code that reads the record has to cope with
// both cases.
struct TemplateFrom {
  std::optional<TemplateRef> config_map;
  std::optional<TemplateRef> secret;
  std::string target;
  // An engaged empty string is a literal of "", which differs from no literal at all. Test
  // has_value() and not empty() to learn whether this source is in use.
  std::optional<std::string> literal;

  bool operator==(const TemplateFrom&) const = default;
  static constexpr std::string_view kName = "TemplateFrom";
  static constexpr auto kFields = json::Fields(
      json::Field(&TemplateFrom::config_map, "configMap", json::kOmitEmpty),
      json::Field(&TemplateFrom::secret, "secret", json::kOmitEmpty),
      json::Field(&TemplateFrom::target, "target", json::kOmitEmpty),
      json::Field(&TemplateFrom::literal, "literal", json::kOmitEmpty));
};

// Gives the type, metadata and contents of the secret to be produced. Contents can come from data,
// a map held inline, and from template_from, a list of sources; nothing here makes the two
// exclusive.
struct ExternalSecretTemplate {
  std::string type;
  std::string engine_version;
  // A plain member whose table line has no kOmitEmpty, so a template without metadata still writes
  // "metadata": {}.
  ExternalSecretTemplateMetadata metadata;
  std::string merge_policy;
  std::map<std::string, std::string> data;
  // The order of the sources is kept and counts in comparison, and the same source may occur
  // twice.
  std::vector<TemplateFrom> template_from;

  bool operator==(const ExternalSecretTemplate&) const = default;
  static constexpr std::string_view kName = "ExternalSecretTemplate";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretTemplate::type, "type", json::kOmitEmpty),
      json::Field(&ExternalSecretTemplate::engine_version, "engineVersion", json::kOmitEmpty),
      json::Field(&ExternalSecretTemplate::metadata, "metadata"),
      json::Field(&ExternalSecretTemplate::merge_policy, "mergePolicy", json::kOmitEmpty),
      json::Field(&ExternalSecretTemplate::data, "data", json::kOmitEmpty),
      json::Field(&ExternalSecretTemplate::template_from, "templateFrom", json::kOmitEmpty));
};

// Names a type of object by API version and kind, without the name of an object. Both keys are
// always written; ExternalSecretTarget keeps the record in an optional, so the pair is either
// there as a whole or not at all.
struct ManifestReference {
  std::string api_version;
  std::string kind;

  bool operator==(const ManifestReference&) const = default;
  static constexpr std::string_view kName = "ManifestReference";
  static constexpr auto kFields = json::Fields(
      json::Field(&ManifestReference::api_version, "apiVersion"),
      json::Field(&ManifestReference::kind, "kind"));
};

// Describes the object an ExternalSecret produces. ExternalSecretSpec holds it by value and always
// writes it, while each field in this table may be dropped, so a default target appears as
// "target": {}.
struct ExternalSecretTarget {
  std::string name;
  // A string and not an enum, so the type accepts any policy text, the empty one included.
  // Rejecting unknown policies is left to the code that acts on them; the same goes for
  // deletion_policy.
  std::string creation_policy;
  std::string deletion_policy;
  // The trailing underscore avoids the C++ keyword template; the JSON key is plain "template". An
  // engaged but default template is not the same as no template, since it still writes its
  // metadata object.
  std::optional<ExternalSecretTemplate> template_;
  std::optional<ManifestReference> manifest;
  // False is left out of the JSON, so an explicit false and a missing key end up the same. Use an
  // optional, as AzureKVProvider does for use_azure_sdk, if that difference ever has to be kept.
  bool immutable = false;

  bool operator==(const ExternalSecretTarget&) const = default;
  static constexpr std::string_view kName = "ExternalSecretTarget";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretTarget::name, "name", json::kOmitEmpty),
      json::Field(&ExternalSecretTarget::creation_policy, "creationPolicy", json::kOmitEmpty),
      json::Field(&ExternalSecretTarget::deletion_policy, "deletionPolicy", json::kOmitEmpty),
      json::Field(&ExternalSecretTarget::template_, "template", json::kOmitEmpty),
      json::Field(&ExternalSecretTarget::manifest, "manifest", json::kOmitEmpty),
      json::Field(&ExternalSecretTarget::immutable, "immutable", json::kOmitEmpty));
};

// Locates a remote value by key, optionally narrowed by property and version. It serves in two
// places: as remote_ref of ExternalSecretData, where it is always there, and as extract of
// ExternalSecretDataFromRemoteRef, where it is optional.
struct ExternalSecretDataRemoteRef {
  // The only field of this record that is written when empty; the other five vanish when they are
  // "".
  std::string key;
  std::string metadata_policy;
  std::string property;
  std::string version;
  // ExternalSecretFind has the same pair of strategy fields under the same keys. The two records
  // share no base, so a change to these fields has to be made in both.
  std::string conversion_strategy;
  std::string decoding_strategy;

  bool operator==(const ExternalSecretDataRemoteRef&) const = default;
  static constexpr std::string_view kName = "ExternalSecretDataRemoteRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretDataRemoteRef::key, "key"),
      json::Field(&ExternalSecretDataRemoteRef::metadata_policy, "metadataPolicy", json::kOmitEmpty),
      json::Field(&ExternalSecretDataRemoteRef::property, "property", json::kOmitEmpty),
      json::Field(&ExternalSecretDataRemoteRef::version, "version", json::kOmitEmpty),
      json::Field(&ExternalSecretDataRemoteRef::conversion_strategy, "conversionStrategy", json::kOmitEmpty),
      json::Field(&ExternalSecretDataRemoteRef::decoding_strategy, "decodingStrategy", json::kOmitEmpty));
};

// Refers to a generator object, the alternative to a store as a source of values. Kind and name
// are always written, apiVersion only when set.
struct GeneratorRef {
  std::string api_version;
  std::string kind;
  std::string name;

  bool operator==(const GeneratorRef&) const = default;
  static constexpr std::string_view kName = "GeneratorRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&GeneratorRef::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&GeneratorRef::kind, "kind"),
      json::Field(&GeneratorRef::name, "name"));
};

// Names the source of a single data entry. The store reference is a plain member and always
// written, so an entry that uses only a generator still carries "storeRef": {}. An empty storeRef
// therefore does not mean that a store was chosen.
struct StoreSourceRef {
  // Written as "storeRef", while the member of the same name in ExternalSecretSpec is written as
  // "secretStoreRef". Going by the member name alone gives the wrong key here.
  SecretStoreRef secret_store_ref;
  std::optional<GeneratorRef> generator_ref;

  bool operator==(const StoreSourceRef&) const = default;
  static constexpr std::string_view kName = "StoreSourceRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&StoreSourceRef::secret_store_ref, "storeRef"),
      json::Field(&StoreSourceRef::generator_ref, "generatorRef", json::kOmitEmpty));
};

// Maps one remote value to one key of the resulting secret: secret_key is the name on the secret's
// side, remote_ref the place the value is read from. Two entries with the same secret_key can be
// represented, since the spec keeps the entries in a vector.
struct ExternalSecretData {
  std::string secret_key;
  ExternalSecretDataRemoteRef remote_ref;
  // Unset means that the entry names no source of its own; the only store reference left is then
  // ExternalSecretSpec::secret_store_ref.
  std::optional<StoreSourceRef> source_ref;

  bool operator==(const ExternalSecretData&) const = default;
  static constexpr std::string_view kName = "ExternalSecretData";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretData::secret_key, "secretKey"),
      json::Field(&ExternalSecretData::remote_ref, "remoteRef"),
      json::Field(&ExternalSecretData::source_ref, "sourceRef", json::kOmitEmpty));
};

// Wraps a regular expression for names in an object of its own. The expression is kept as text and
// is neither compiled nor checked here, so a malformed one passes through this type without an
// error.
struct FindName {
  std::string reg_exp;

  bool operator==(const FindName&) const = default;
  static constexpr std::string_view kName = "FindName";
  static constexpr auto kFields = json::Fields(
      json::Field(&FindName::reg_exp, "regexp", json::kOmitEmpty));
};

// Search criteria for picking remote secrets in bulk, by path, name or tags. They can be combined
// freely, and a record with none of them set is valid as a value and writes {}.
struct ExternalSecretFind {
  // nullopt means that no path was given, whereas an engaged empty string is a path of "". The
  // strategy fields below are plain strings and cannot make that difference.
  std::optional<std::string> path;
  std::optional<FindName> name;
  // At most one value per tag name, because the map's keys are unique. A search for two values of
  // the same tag cannot be expressed in one record.
  std::map<std::string, std::string> tags;
  std::string conversion_strategy;
  std::string decoding_strategy;

  bool operator==(const ExternalSecretFind&) const = default;
  static constexpr std::string_view kName = "ExternalSecretFind";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretFind::path, "path", json::kOmitEmpty),
      json::Field(&ExternalSecretFind::name, "name", json::kOmitEmpty),
      json::Field(&ExternalSecretFind::tags, "tags", json::kOmitEmpty),
      json::Field(&ExternalSecretFind::conversion_strategy, "conversionStrategy", json::kOmitEmpty),
      json::Field(&ExternalSecretFind::decoding_strategy, "decodingStrategy", json::kOmitEmpty));
};

// Settings of the merge step of a rewrite. Each field may be dropped, so a merge with nothing set
// writes {}; that the step was chosen shows only in ExternalSecretRewrite::merge being engaged.
struct ExternalSecretRewriteMerge {
  std::string into;
  // The position in the list is kept by copies, and two lists with the same entries in another
  // order are unequal. Do not sort it or remove repeats as a matter of tidiness.
  std::vector<std::string> priority;
  std::string priority_policy;
  std::string conflict_policy;
  std::string strategy;

  bool operator==(const ExternalSecretRewriteMerge&) const = default;
  static constexpr std::string_view kName = "ExternalSecretRewriteMerge";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretRewriteMerge::into, "into", json::kOmitEmpty),
      json::Field(&ExternalSecretRewriteMerge::priority, "priority", json::kOmitEmpty),
      json::Field(&ExternalSecretRewriteMerge::priority_policy, "priorityPolicy", json::kOmitEmpty),
      json::Field(&ExternalSecretRewriteMerge::conflict_policy, "conflictPolicy", json::kOmitEmpty),
      json::Field(&ExternalSecretRewriteMerge::strategy, "strategy", json::kOmitEmpty));
};

// Pairs a pattern with its replacement. Both keys are always written, so an empty target appears
// as "target": "" and replacing a match by nothing stays visible in the JSON.
struct ExternalSecretRewriteRegexp {
  std::string source;
  std::string target;

  bool operator==(const ExternalSecretRewriteRegexp&) const = default;
  static constexpr std::string_view kName = "ExternalSecretRewriteRegexp";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretRewriteRegexp::source, "source"),
      json::Field(&ExternalSecretRewriteRegexp::target, "target"));
};

// Holds the template text of a transform step. The member template_ is a plain string here, always
// written under "template", whereas the one in ExternalSecretTarget is a whole record.
struct ExternalSecretRewriteTransform {
  std::string template_;

  bool operator==(const ExternalSecretRewriteTransform&) const = default;
  static constexpr std::string_view kName = "ExternalSecretRewriteTransform";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretRewriteTransform::template_, "template"));
};

// One rewrite step, held as three optionals and not as a variant, so the type permits none or
// several to be engaged. Code that runs a step has to decide what it does then; it cannot rely on
// exactly one being set.
struct ExternalSecretRewrite {
  std::optional<ExternalSecretRewriteMerge> merge;
  std::optional<ExternalSecretRewriteRegexp> regexp;
  std::optional<ExternalSecretRewriteTransform> transform;

  bool operator==(const ExternalSecretRewrite&) const = default;
  static constexpr std::string_view kName = "ExternalSecretRewrite";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretRewrite::merge, "merge", json::kOmitEmpty),
      json::Field(&ExternalSecretRewrite::regexp, "regexp", json::kOmitEmpty),
      json::Field(&ExternalSecretRewrite::transform, "transform", json::kOmitEmpty));
};

// Names a store or a generator as the source of a dataFrom entry. Unlike in StoreSourceRef the
// store reference is optional and left out when unset, so code that moves values from this type to
// the other has to handle a missing reference first.
struct StoreGeneratorSourceRef {
  std::optional<SecretStoreRef> secret_store_ref;
  std::optional<GeneratorRef> generator_ref;

  bool operator==(const StoreGeneratorSourceRef&) const = default;
  static constexpr std::string_view kName = "StoreGeneratorSourceRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&StoreGeneratorSourceRef::secret_store_ref, "storeRef", json::kOmitEmpty),
      json::Field(&StoreGeneratorSourceRef::generator_ref, "generatorRef", json::kOmitEmpty));
};

// One bulk import, either by extract from a single remote key or by find through search criteria.
// The choice is not enforced. With neither engaged, source_ref can still name where the values
// come from, for example a generator.
struct ExternalSecretDataFromRemoteRef {
  std::optional<ExternalSecretDataRemoteRef> extract;
  std::optional<ExternalSecretFind> find;
  // The steps are kept in list order, and equal steps may repeat. Reordering them makes a
  // different value under operator==.
  std::vector<ExternalSecretRewrite> rewrite;
  std::optional<StoreGeneratorSourceRef> source_ref;

  bool operator==(const ExternalSecretDataFromRemoteRef&) const = default;
  static constexpr std::string_view kName = "ExternalSecretDataFromRemoteRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretDataFromRemoteRef::extract, "extract", json::kOmitEmpty),
      json::Field(&ExternalSecretDataFromRemoteRef::find, "find", json::kOmitEmpty),
      json::Field(&ExternalSecretDataFromRemoteRef::rewrite, "rewrite", json::kOmitEmpty),
      json::Field(&ExternalSecretDataFromRemoteRef::source_ref, "sourceRef", json::kOmitEmpty));
};

// Desired state of an ExternalSecret: the store, the target, the refresh settings and the values
// to fetch, one by one in data and in bulk in data_from. ClusterExternalSecretSpec embeds this
// same type, so a change here alters the JSON of both kinds.
struct ExternalSecretSpec {
  // Always written, so a spec whose entries all bring their own source still has "secretStoreRef":
  // {}.
  SecretStoreRef secret_store_ref;
  ExternalSecretTarget target;
  std::string refresh_policy;
  // The optional keeps an unset interval apart from an explicit zero.
  // SecretStoreSpec::refresh_interval is a bare integer that cannot hold this difference, so the
  // two fields are not interchangeable.
  std::optional<meta::Duration> refresh_interval;
  // Entries here and in data_from may be present together, and nothing in the type stops both from
  // yielding the same key of the secret.
  std::vector<ExternalSecretData> data;
  std::vector<ExternalSecretDataFromRemoteRef> data_from;

  bool operator==(const ExternalSecretSpec&) const = default;
  static constexpr std::string_view kName = "ExternalSecretSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretSpec::secret_store_ref, "secretStoreRef"),
      json::Field(&ExternalSecretSpec::target, "target"),
      json::Field(&ExternalSecretSpec::refresh_policy, "refreshPolicy", json::kOmitEmpty),
      json::Field(&ExternalSecretSpec::refresh_interval, "refreshInterval", json::kOmitEmpty),
      json::Field(&ExternalSecretSpec::data, "data", json::kOmitEmpty),
      json::Field(&ExternalSecretSpec::data_from, "dataFrom", json::kOmitEmpty));
};

// One observed condition of an ExternalSecret. Type, status and transition time are always
// written, reason and message only when set. SecretStoreStatusCondition has the same fields and
// keys but is a type of its own, so the two cannot be assigned to each other.
struct ExternalSecretStatusCondition {
  std::string type;
  // Text and not a bool, because Kubernetes conditions know three states: "True", "False" and
  // "Unknown". Do not test it for being empty to find out whether the condition holds.
  std::string status;
  std::string reason;
  std::string message;
  // Takes part in operator==, so two conditions that differ only in their transition time are
  // unequal. Code that asks whether a condition really changed has to compare the other fields
  // itself.
  meta::Time last_transition_time;

  bool operator==(const ExternalSecretStatusCondition&) const = default;
  static constexpr std::string_view kName = "ExternalSecretStatusCondition";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretStatusCondition::type, "type"),
      json::Field(&ExternalSecretStatusCondition::status, "status"),
      json::Field(&ExternalSecretStatusCondition::reason, "reason", json::kOmitEmpty),
      json::Field(&ExternalSecretStatusCondition::message, "message", json::kOmitEmpty),
      json::Field(&ExternalSecretStatusCondition::last_transition_time, "lastTransitionTime"));
};

// Observed state of an ExternalSecret, the counterpart of the spec. The keys refreshTime and
// binding are always in the JSON, even while nothing has filled them yet; the resource version and
// the conditions appear only when set.
struct ExternalSecretStatus {
  // Shares the JSON key "refreshTime" with ClusterExternalSecretSpec::refresh_interval, which is a
  // duration and no point in time. What the key means depends on the object it stands in.
  meta::Time refresh_time;
  std::string synced_resource_version;
  // A vector and no map, so nothing keeps the condition types unique. Code that updates a
  // condition has to look for an entry of the same type first, or the list ends up with two of
  // them.
  std::vector<ExternalSecretStatusCondition> conditions;
  meta::LocalObjectReference binding;

  bool operator==(const ExternalSecretStatus&) const = default;
  static constexpr std::string_view kName = "ExternalSecretStatus";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretStatus::refresh_time, "refreshTime"),
      json::Field(&ExternalSecretStatus::synced_resource_version, "syncedResourceVersion", json::kOmitEmpty),
      json::Field(&ExternalSecretStatus::conditions, "conditions", json::kOmitEmpty),
      json::Field(&ExternalSecretStatus::binding, "binding"));
};

using ExternalSecret = runtime::Kind<ExternalSecretSpec, ExternalSecretStatus,
                                     "ExternalSecret", "external-secrets.io/v1">;
using ExternalSecretList = runtime::List<ExternalSecret, "ExternalSecretList">;

// Annotations and labels to go with the external secrets of a ClusterExternalSecret.
// ClusterExternalSecretSpec holds it by value and writes it as {} when both maps are empty.
struct ExternalSecretMetadata {
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> labels;

  bool operator==(const ExternalSecretMetadata&) const = default;
  static constexpr std::string_view kName = "ExternalSecretMetadata";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExternalSecretMetadata::annotations, "annotations", json::kOmitEmpty),
      json::Field(&ExternalSecretMetadata::labels, "labels", json::kOmitEmpty));
};

// Combines a complete ExternalSecretSpec with the choice of namespaces it is meant for. They can
// be given by one selector, a list of selectors or a list of names; the type lets all three be set
// together and does not say how they combine.
struct ClusterExternalSecretSpec {
  // Written in full under its own key even if it is a default value; its "secretStoreRef" and
  // "target" keys then appear inside as empty objects.
  ExternalSecretSpec external_secret_spec;
  std::string external_secret_name;
  ExternalSecretMetadata external_secret_metadata;
  std::optional<meta::LabelSelector> namespace_selector;
  // The elements are optionals, so a null within the list has a form of its own: a vector of size
  // 1 whose element is unset is not an empty vector, and it is not dropped as one. Check each
  // element before dereferencing it.
  std::vector<std::optional<meta::LabelSelector>> namespace_selectors;
  std::vector<std::string> namespaces;
  // Written as "refreshTime", not "refreshInterval". The embedded external_secret_spec has a
  // refresh_interval of its own under "refreshInterval", so one object can hold both, at different
  // levels. Changing the key to fit the member name would change the API.
  std::optional<meta::Duration> refresh_interval;

  bool operator==(const ClusterExternalSecretSpec&) const = default;
  static constexpr std::string_view kName = "ClusterExternalSecretSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&ClusterExternalSecretSpec::external_secret_spec, "externalSecretSpec"),
      json::Field(&ClusterExternalSecretSpec::external_secret_name, "externalSecretName", json::kOmitEmpty),
      json::Field(&ClusterExternalSecretSpec::external_secret_metadata, "externalSecretMetadata"),
      json::Field(&ClusterExternalSecretSpec::namespace_selector, "namespaceSelector", json::kOmitEmpty),
      json::Field(&ClusterExternalSecretSpec::namespace_selectors, "namespaceSelectors", json::kOmitEmpty),
      json::Field(&ClusterExternalSecretSpec::namespaces, "namespaces", json::kOmitEmpty),
      json::Field(&ClusterExternalSecretSpec::refresh_interval, "refreshTime", json::kOmitEmpty));
};

// One namespace that could not be served, with the reason if there is one. The member is called
// namespace_ because namespace is a C++ keyword; the JSON key has no underscore.
struct ClusterExternalSecretNamespaceFailure {
  std::string namespace_;
  std::string reason;

  bool operator==(const ClusterExternalSecretNamespaceFailure&) const = default;
  static constexpr std::string_view kName = "ClusterExternalSecretNamespaceFailure";
  static constexpr auto kFields = json::Fields(
      json::Field(&ClusterExternalSecretNamespaceFailure::namespace_, "namespace"),
      json::Field(&ClusterExternalSecretNamespaceFailure::reason, "reason", json::kOmitEmpty));
};

// Has neither a reason nor a transition time, unlike ExternalSecretStatusCondition, so code
// written for the conditions of both kinds cannot rely on those two fields.
struct ClusterExternalSecretStatusCondition {
  std::string type;
  std::string status;
  std::string message;

  bool operator==(const ClusterExternalSecretStatusCondition&) const = default;
  static constexpr std::string_view kName = "ClusterExternalSecretStatusCondition";
  static constexpr auto kFields = json::Fields(
      json::Field(&ClusterExternalSecretStatusCondition::type, "type"),
      json::Field(&ClusterExternalSecretStatusCondition::status, "status"),
      json::Field(&ClusterExternalSecretStatusCondition::message, "message", json::kOmitEmpty));
};

// Observed state of a ClusterExternalSecret. Each field may be dropped, so a status that nothing
// has filled writes {}, while ExternalSecretStatus always writes two of its keys.
struct ClusterExternalSecretStatus {
  std::string external_secret_name;
  // Independent of provisioned_namespaces: nothing here prevents a namespace from standing in both
  // lists. Code that moves one from failed to provisioned has to remove it from the first itself.
  std::vector<ClusterExternalSecretNamespaceFailure> failed_namespaces;
  std::vector<std::string> provisioned_namespaces;
  std::vector<ClusterExternalSecretStatusCondition> conditions;

  bool operator==(const ClusterExternalSecretStatus&) const = default;
  static constexpr std::string_view kName = "ClusterExternalSecretStatus";
  static constexpr auto kFields = json::Fields(
      json::Field(&ClusterExternalSecretStatus::external_secret_name, "externalSecretName", json::kOmitEmpty),
      json::Field(&ClusterExternalSecretStatus::failed_namespaces, "failedNamespaces", json::kOmitEmpty),
      json::Field(&ClusterExternalSecretStatus::provisioned_namespaces, "provisionedNamespaces", json::kOmitEmpty),
      json::Field(&ClusterExternalSecretStatus::conditions, "conditions", json::kOmitEmpty));
};

using ClusterExternalSecret = runtime::Kind<ClusterExternalSecretSpec, ClusterExternalSecretStatus,
                                            "ClusterExternalSecret", "external-secrets.io/v1">;
using ClusterExternalSecretList = runtime::List<ClusterExternalSecret, "ClusterExternalSecretList">;

// Points to a CA certificate by the type, name and key of the object that holds it, instead of
// giving it inline. Several providers share this record, so a change here alters the JSON of all
// of them. WebhookProvider, the Yandex providers and NebiusMysteryboxProvider have CA records of
// their own.
struct CAProvider {
  std::string type;
  std::string name;
  std::string key;
  // Unset and "" are different values here, so "no namespace given" can be told from an empty one.
  // ConfigMapReference and SecretReference use a plain string, where the two are the same.
  std::optional<std::string> namespace_;

  bool operator==(const CAProvider&) const = default;
  static constexpr std::string_view kName = "CAProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&CAProvider::type, "type"),
      json::Field(&CAProvider::name, "name"),
      json::Field(&CAProvider::key, "key", json::kOmitEmpty),
      json::Field(&CAProvider::namespace_, "namespace", json::kOmitEmpty));
};

// Refers to an AWS key pair kept in secrets; it holds selectors and not the credentials. The JSON
// keys carry a suffix that the member names lack: access_key_id is written as
// "accessKeyIDSecretRef".
struct AWSAuthSecretRef {
  SecretKeySelector access_key_id;
  SecretKeySelector secret_access_key;
  // AWS hands out a session token only with temporary credentials, so with a long-lived key pair
  // this stays unset and its key is left out.
  std::optional<SecretKeySelector> session_token;

  bool operator==(const AWSAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "AWSAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&AWSAuthSecretRef::access_key_id, "accessKeyIDSecretRef"),
      json::Field(&AWSAuthSecretRef::secret_access_key, "secretAccessKeySecretRef"),
      json::Field(&AWSAuthSecretRef::session_token, "sessionTokenSecretRef", json::kOmitEmpty));
};

// Selects the service account to sign in with. Without an account the record writes {}; that this
// method was chosen still shows in AWSAuth::jwt_auth being engaged.
struct AWSJWTAuth {
  std::optional<ServiceAccountSelector> service_account_ref;

  bool operator==(const AWSJWTAuth&) const = default;
  static constexpr std::string_view kName = "AWSJWTAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&AWSJWTAuth::service_account_ref, "serviceAccountRef", json::kOmitEmpty));
};

// Two ways to sign in to AWS, each in its own optional. AWSProvider holds the record by value, so
// a provider with neither writes "auth": {} and code that reads it has to expect that case.
struct AWSAuth {
  std::optional<AWSAuthSecretRef> secret_ref;
  // Written as "jwt", without the suffix of the member name; VaultIamAuth does the same with its
  // jwt_auth.
  std::optional<AWSJWTAuth> jwt_auth;

  bool operator==(const AWSAuth&) const = default;
  static constexpr std::string_view kName = "AWSAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&AWSAuth::secret_ref, "secretRef", json::kOmitEmpty),
      json::Field(&AWSAuth::jwt_auth, "jwt", json::kOmitEmpty));
};

// A key and value pair, both always written, so a tag without a value is {"key":"k","value":""}.
// AWSProvider holds these as its session tags.
struct Tag {
  std::string key;
  std::string value;

  bool operator==(const Tag&) const = default;
  static constexpr std::string_view kName = "Tag";
  static constexpr auto kFields = json::Fields(
      json::Field(&Tag::key, "key"),
      json::Field(&Tag::value, "value"));
};

// Deletion settings of the secrets service. False and 0 count as empty and vanish, so a window of
// 0 looks the same as no window, while 7 gives {"recoveryWindowInDays":7}.
struct SecretsManager {
  bool force_delete_without_recovery = false;
  // Signed and unchecked: a negative count can be stored here, and nothing keeps the window from
  // being set together with force_delete_without_recovery. Validation has to happen outside this
  // type.
  int64_t recovery_window_in_days = 0;

  bool operator==(const SecretsManager&) const = default;
  static constexpr std::string_view kName = "SecretsManager";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretsManager::force_delete_without_recovery, "forceDeleteWithoutRecovery", json::kOmitEmpty),
      json::Field(&SecretsManager::recovery_window_in_days, "recoveryWindowInDays", json::kOmitEmpty));
};

// Configuration of a store backed by AWS. Service, auth and region are always written, even when
// blank, so an empty region shows as "region": "" and not as a missing key; the other seven appear
// only when set.
struct AWSProvider {
  // Text that tells which of the AWS services to use. It is not tied to secrets_manager: those
  // settings can be engaged whatever this string says.
  std::string service;
  AWSAuth auth;
  std::string role;
  std::string region;
  // Further roles beside role, kept in list order. The two are separate fields, so this list can
  // be filled while role is empty.
  std::vector<std::string> additional_roles;
  std::string external_id;
  // Elements can be null, as in ClusterExternalSecretSpec::namespace_selectors, so test each one
  // before reading its key and value.
  std::vector<std::optional<Tag>> session_tags;
  std::optional<SecretsManager> secrets_manager;
  // Refers to session tags by key. Nothing here checks that a key listed has a matching entry in
  // session_tags.
  std::vector<std::string> transitive_tag_keys;
  std::string prefix;

  bool operator==(const AWSProvider&) const = default;
  static constexpr std::string_view kName = "AWSProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&AWSProvider::service, "service"),
      json::Field(&AWSProvider::auth, "auth"),
      json::Field(&AWSProvider::role, "role", json::kOmitEmpty),
      json::Field(&AWSProvider::region, "region"),
      json::Field(&AWSProvider::additional_roles, "additionalRoles", json::kOmitEmpty),
      json::Field(&AWSProvider::external_id, "externalID", json::kOmitEmpty),
      json::Field(&AWSProvider::session_tags, "sessionTags", json::kOmitEmpty),
      json::Field(&AWSProvider::secrets_manager, "secretsManager", json::kOmitEmpty),
      json::Field(&AWSProvider::transitive_tag_keys, "transitiveTagKeys", json::kOmitEmpty),
      json::Field(&AWSProvider::prefix, "prefix", json::kOmitEmpty));
};

// Selectors for signing in to Azure, as four independent optionals. The secret and the certificate
// are alternatives in use, yet the type lets both be engaged, and it does not require a client_id
// with either.
struct AzureKVAuth {
  std::optional<SecretKeySelector> client_id;
  std::optional<SecretKeySelector> tenant_id;
  std::optional<SecretKeySelector> client_secret;
  std::optional<SecretKeySelector> client_certificate;

  bool operator==(const AzureKVAuth&) const = default;
  static constexpr std::string_view kName = "AzureKVAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&AzureKVAuth::client_id, "clientId", json::kOmitEmpty),
      json::Field(&AzureKVAuth::tenant_id, "tenantId", json::kOmitEmpty),
      json::Field(&AzureKVAuth::client_secret, "clientSecret", json::kOmitEmpty),
      json::Field(&AzureKVAuth::client_certificate, "clientCertificate", json::kOmitEmpty));
};

// Endpoints for a cloud that is set up by hand. Only the directory endpoint is always written; the
// other three are optionals, so a missing one can be told from an empty string.
struct AzureCustomCloudConfig {
  std::string active_directory_endpoint;
  std::optional<std::string> key_vault_endpoint;
  std::optional<std::string> key_vault_dns_suffix;
  std::optional<std::string> resource_manager_endpoint;

  bool operator==(const AzureCustomCloudConfig&) const = default;
  static constexpr std::string_view kName = "AzureCustomCloudConfig";
  static constexpr auto kFields = json::Fields(
      json::Field(&AzureCustomCloudConfig::active_directory_endpoint, "activeDirectoryEndpoint"),
      json::Field(&AzureCustomCloudConfig::key_vault_endpoint, "keyVaultEndpoint", json::kOmitEmpty),
      json::Field(&AzureCustomCloudConfig::key_vault_dns_suffix, "keyVaultDNSSuffix", json::kOmitEmpty),
      json::Field(&AzureCustomCloudConfig::resource_manager_endpoint, "resourceManagerEndpoint", json::kOmitEmpty));
};

// Configuration of a store backed by Azure Key Vault. Most settings are optionals and left out
// when unset. The vault URL is the exception in the table: it is optional but has no kOmitEmpty,
// so an unset one is written as null.
struct AzureKVProvider {
  std::optional<std::string> auth_type;
  std::optional<std::string> vault_url;
  // Literal text, unlike AzureKVAuth::tenant_id, which selects a secret. Both can be set, and no
  // order of preference is laid down here.
  std::optional<std::string> tenant_id;
  // The one setting of this record held as a plain string, so unset and "" are the same. auth_type
  // next to it is an optional and keeps them apart.
  std::string environment_type;
  std::optional<AzureKVAuth> auth_secret_ref;
  std::optional<ServiceAccountSelector> service_account_ref;
  std::optional<std::string> identity_id;
  // Three states: unset, false and true. Reading it with value_or(false) merges the first two, so
  // test has_value() where the difference counts. Never test the optional itself as if it were the
  // flag, since an engaged false converts to true.
  std::optional<bool> use_azure_sdk;
  std::optional<AzureCustomCloudConfig> custom_cloud_config;

  bool operator==(const AzureKVProvider&) const = default;
  static constexpr std::string_view kName = "AzureKVProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&AzureKVProvider::auth_type, "authType", json::kOmitEmpty),
      json::Field(&AzureKVProvider::vault_url, "vaultUrl"),
      json::Field(&AzureKVProvider::tenant_id, "tenantId", json::kOmitEmpty),
      json::Field(&AzureKVProvider::environment_type, "environmentType", json::kOmitEmpty),
      json::Field(&AzureKVProvider::auth_secret_ref, "authSecretRef", json::kOmitEmpty),
      json::Field(&AzureKVProvider::service_account_ref, "serviceAccountRef", json::kOmitEmpty),
      json::Field(&AzureKVProvider::identity_id, "identityId", json::kOmitEmpty),
      json::Field(&AzureKVProvider::use_azure_sdk, "useAzureSDK", json::kOmitEmpty),
      json::Field(&AzureKVProvider::custom_cloud_config, "customCloudConfig", json::kOmitEmpty));
};

// Takes all three login parameters from secrets, the access type included, so which kind of login
// is meant is not known before the secret has been read. All three keys are always written.
struct AkeylessAuthSecretRef {
  SecretKeySelector access_id;
  SecretKeySelector access_type;
  SecretKeySelector access_type_param;

  bool operator==(const AkeylessAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "AkeylessAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&AkeylessAuthSecretRef::access_id, "accessID"),
      json::Field(&AkeylessAuthSecretRef::access_type, "accessType"),
      json::Field(&AkeylessAuthSecretRef::access_type_param, "accessTypeParam"));
};

// Sign-in through a Kubernetes identity. access_id is literal text here, whereas the member of the
// same name in AkeylessAuthSecretRef is a selector.
struct AkeylessKubernetesAuth {
  std::string access_id;
  std::string k8s_conf_name;
  // An alternative to secret_ref for obtaining the token. Both are optionals that may be engaged
  // together or both be unset.
  std::optional<ServiceAccountSelector> service_account_ref;
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const AkeylessKubernetesAuth&) const = default;
  static constexpr std::string_view kName = "AkeylessKubernetesAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&AkeylessKubernetesAuth::access_id, "accessID"),
      json::Field(&AkeylessKubernetesAuth::k8s_conf_name, "k8sConfName"),
      json::Field(&AkeylessKubernetesAuth::service_account_ref, "serviceAccountRef", json::kOmitEmpty),
      json::Field(&AkeylessKubernetesAuth::secret_ref, "secretRef", json::kOmitEmpty));
};

// Always writes a secretRef, even when only kubernetes_auth is in use, because secret_ref is a
// plain member without kOmitEmpty. The presence of that key says nothing about the method; look at
// whether kubernetes_auth is engaged.
struct AkeylessAuth {
  AkeylessAuthSecretRef secret_ref;
  std::optional<AkeylessKubernetesAuth> kubernetes_auth;

  bool operator==(const AkeylessAuth&) const = default;
  static constexpr std::string_view kName = "AkeylessAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&AkeylessAuth::secret_ref, "secretRef"),
      json::Field(&AkeylessAuth::kubernetes_auth, "kubernetesAuth", json::kOmitEmpty));
};

// Configuration of an Akeyless store. The gateway URL and auth are optionals without kOmitEmpty,
// so both are written as null when unset, while the two CA settings are left out.
struct AkeylessProvider {
  std::optional<std::string> akeyless_gw_api_url;
  // Written as "authSecretRef" although the record behind it also covers the Kubernetes method.
  // The secret selectors end up nested under "authSecretRef" and then "secretRef".
  std::optional<AkeylessAuth> auth;
  // Raw bytes, unlike the std::string of the same name in BitwardenSecretsManagerProvider and
  // ConjurProvider. Code that handles bundles of several providers has to convert between the two
  // forms.
  std::vector<uint8_t> ca_bundle;
  std::optional<CAProvider> ca_provider;

  bool operator==(const AkeylessProvider&) const = default;
  static constexpr std::string_view kName = "AkeylessProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&AkeylessProvider::akeyless_gw_api_url, "akeylessGWApiURL"),
      json::Field(&AkeylessProvider::auth, "authSecretRef"),
      json::Field(&AkeylessProvider::ca_bundle, "caBundle", json::kOmitEmpty),
      json::Field(&AkeylessProvider::ca_provider, "caProvider", json::kOmitEmpty));
};

// Holds one selector and exists for the nesting of the JSON, where the selector is reached as
// auth.secretRef.credentials. PasswordDepotSecretRef has the same shape but is a separate type.
struct BitwardenSecretsManagerSecretRef {
  SecretKeySelector credentials;

  bool operator==(const BitwardenSecretsManagerSecretRef&) const = default;
  static constexpr std::string_view kName = "BitwardenSecretsManagerSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&BitwardenSecretsManagerSecretRef::credentials, "credentials"));
};

// The middle level of that nesting. No level is optional, so a provider with nothing filled in
// still writes auth and secretRef with the credentials key inside.
struct BitwardenSecretsManagerAuth {
  BitwardenSecretsManagerSecretRef secret_ref;

  bool operator==(const BitwardenSecretsManagerAuth&) const = default;
  static constexpr std::string_view kName = "BitwardenSecretsManagerAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&BitwardenSecretsManagerAuth::secret_ref, "secretRef"));
};

// Configuration of a Bitwarden Secrets Manager store. Organization, project and auth are always
// written; the three addresses and the CA settings only when set, so an absent address leaves the
// choice of a default to the code that connects.
struct BitwardenSecretsManagerProvider {
  // Written as "apiURL". ScalewayProvider, PulumiProvider, FortanixProvider, NgrokProvider and
  // BeyondtrustServer write "apiUrl" for a member of the same name. JSON keys are case-sensitive,
  // so these spellings must not be unified.
  std::string apiurl;
  std::string identity_url;
  std::string bitwarden_server_sdkurl;
  // Text and not bytes. Together with ca_provider it gives two places for a CA; both may be
  // filled, and no precedence is expressed here.
  std::string ca_bundle;
  std::optional<CAProvider> ca_provider;
  std::string organization_id;
  std::string project_id;
  BitwardenSecretsManagerAuth auth;

  bool operator==(const BitwardenSecretsManagerProvider&) const = default;
  static constexpr std::string_view kName = "BitwardenSecretsManagerProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&BitwardenSecretsManagerProvider::apiurl, "apiURL", json::kOmitEmpty),
      json::Field(&BitwardenSecretsManagerProvider::identity_url, "identityURL", json::kOmitEmpty),
      json::Field(&BitwardenSecretsManagerProvider::bitwarden_server_sdkurl, "bitwardenServerSDKURL", json::kOmitEmpty),
      json::Field(&BitwardenSecretsManagerProvider::ca_bundle, "caBundle", json::kOmitEmpty),
      json::Field(&BitwardenSecretsManagerProvider::ca_provider, "caProvider", json::kOmitEmpty),
      json::Field(&BitwardenSecretsManagerProvider::organization_id, "organizationID"),
      json::Field(&BitwardenSecretsManagerProvider::project_id, "projectID"),
      json::Field(&BitwardenSecretsManagerProvider::auth, "auth"));
};

// Login by app role. The role id can be literal in role_id or selected through role_ref; both may
// be set and nothing here ranks them. The secret belonging to the role has only the selector form
// and is always written.
struct VaultAppRole {
  std::string path;
  std::string role_id;
  std::optional<SecretKeySelector> role_ref;
  SecretKeySelector secret_ref;

  bool operator==(const VaultAppRole&) const = default;
  static constexpr std::string_view kName = "VaultAppRole";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultAppRole::path, "path"),
      json::Field(&VaultAppRole::role_id, "roleId", json::kOmitEmpty),
      json::Field(&VaultAppRole::role_ref, "roleRef", json::kOmitEmpty),
      json::Field(&VaultAppRole::secret_ref, "secretRef"));
};

// Login by Kubernetes identity. The member path is written as "mountPath", while the other Vault
// login records that have a path write "path", so a helper that treats them all alike gets this
// key wrong.
struct VaultKubernetesAuth {
  std::string path;
  // The token comes from this service account or from secret_ref. Neither is required by the type,
  // and with both unset only mountPath and role are written.
  std::optional<ServiceAccountSelector> service_account_ref;
  std::optional<SecretKeySelector> secret_ref;
  std::string role;

  bool operator==(const VaultKubernetesAuth&) const = default;
  static constexpr std::string_view kName = "VaultKubernetesAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultKubernetesAuth::path, "mountPath"),
      json::Field(&VaultKubernetesAuth::service_account_ref, "serviceAccountRef", json::kOmitEmpty),
      json::Field(&VaultKubernetesAuth::secret_ref, "secretRef", json::kOmitEmpty),
      json::Field(&VaultKubernetesAuth::role, "role"));
};

// Login with an LDAP user. It has the same members and keys as VaultUserPassAuth, and only the
// optional of VaultAuth in which it sits tells the two methods apart. All three keys are always
// written.
struct VaultLdapAuth {
  std::string path;
  std::string username;
  SecretKeySelector secret_ref;

  bool operator==(const VaultLdapAuth&) const = default;
  static constexpr std::string_view kName = "VaultLdapAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultLdapAuth::path, "path"),
      json::Field(&VaultLdapAuth::username, "username"),
      json::Field(&VaultLdapAuth::secret_ref, "secretRef"));
};

// Describes a service account token to be requested, with its audiences and lifetime. It holds the
// request and never the token. VaultJwtAuth uses it as the alternative to reading a token from a
// secret.
struct VaultKubernetesServiceAccountTokenAuth {
  ServiceAccountSelector service_account_ref;
  // Optional and under kOmitEmpty, so the key is left out when unset. The other optional lists
  // here, TemplateRef::items and FakeProvider::data, have no kOmitEmpty and are written as null in
  // that case.
  std::optional<std::vector<std::string>> audiences;
  // Unset leaves the lifetime to whoever requests the token. 0 is a value of its own and must not
  // stand in for "not given".
  std::optional<int64_t> expiration_seconds;

  bool operator==(const VaultKubernetesServiceAccountTokenAuth&) const = default;
  static constexpr std::string_view kName = "VaultKubernetesServiceAccountTokenAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultKubernetesServiceAccountTokenAuth::service_account_ref, "serviceAccountRef"),
      json::Field(&VaultKubernetesServiceAccountTokenAuth::audiences, "audiences", json::kOmitEmpty),
      json::Field(&VaultKubernetesServiceAccountTokenAuth::expiration_seconds, "expirationSeconds", json::kOmitEmpty));
};

// Login with a JWT, taken from a secret or from a requested service account token. Path is always
// written, even when empty; role is left out when empty, unlike the role of VaultKubernetesAuth.
struct VaultJwtAuth {
  std::string path;
  std::string role;
  std::optional<SecretKeySelector> secret_ref;
  // An optional of a whole request record. Engaging it is what selects this source, even if the
  // audiences and the lifetime in it are unset.
  std::optional<VaultKubernetesServiceAccountTokenAuth> kubernetes_service_account_token;

  bool operator==(const VaultJwtAuth&) const = default;
  static constexpr std::string_view kName = "VaultJwtAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultJwtAuth::path, "path"),
      json::Field(&VaultJwtAuth::role, "role", json::kOmitEmpty),
      json::Field(&VaultJwtAuth::secret_ref, "secretRef", json::kOmitEmpty),
      json::Field(&VaultJwtAuth::kubernetes_service_account_token, "kubernetesServiceAccountToken", json::kOmitEmpty));
};

// Login with a client certificate. The certificate and the second part in secret_ref are both
// selectors, so the store's JSON says where the material is kept and does not contain it. All keys
// are always written.
struct VaultCertAuth {
  std::string path;
  SecretKeySelector client_cert;
  SecretKeySelector secret_ref;

  bool operator==(const VaultCertAuth&) const = default;
  static constexpr std::string_view kName = "VaultCertAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultCertAuth::path, "path"),
      json::Field(&VaultCertAuth::client_cert, "clientCert"),
      json::Field(&VaultCertAuth::secret_ref, "secretRef"));
};

// Repeats AWSAuthSecretRef field for field with the same JSON keys. The types are unrelated, so a
// helper for one can serve the other only as a template or through a conversion, and a change to
// the keys has to be made in both.
struct VaultAwsAuthSecretRef {
  SecretKeySelector access_key_id;
  SecretKeySelector secret_access_key;
  std::optional<SecretKeySelector> session_token;

  bool operator==(const VaultAwsAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "VaultAwsAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultAwsAuthSecretRef::access_key_id, "accessKeyIDSecretRef"),
      json::Field(&VaultAwsAuthSecretRef::secret_access_key, "secretAccessKeySecretRef"),
      json::Field(&VaultAwsAuthSecretRef::session_token, "sessionTokenSecretRef", json::kOmitEmpty));
};

// The counterpart of AWSJWTAuth for logging in to Vault with an AWS identity. An unset account
// writes {}, while the engaged optional in VaultIamAuth still marks the method.
struct VaultAwsJWTAuth {
  std::optional<ServiceAccountSelector> service_account_ref;

  bool operator==(const VaultAwsJWTAuth&) const = default;
  static constexpr std::string_view kName = "VaultAwsJWTAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultAwsJWTAuth::service_account_ref, "serviceAccountRef", json::kOmitEmpty));
};

// Login to Vault with an AWS identity. Member names and JSON keys cross over: awsiam_role is
// written as "role", and role is written as "vaultRole". Code that finds "role" in the JSON and
// reads the member called role gets the Vault role and not the AWS one.
struct VaultIamAuth {
  std::string path;
  std::string region;
  std::string awsiam_role;
  // The only key of this record without kOmitEmpty, so a default value writes {"vaultRole":""} and
  // nothing else.
  std::string role;
  std::string external_id;
  std::string vault_awsiam_server_id;
  // Static credentials, as against the service account in jwt_auth. With neither engaged the
  // record names no credentials, a state that code has to handle.
  std::optional<VaultAwsAuthSecretRef> secret_ref;
  std::optional<VaultAwsJWTAuth> jwt_auth;

  bool operator==(const VaultIamAuth&) const = default;
  static constexpr std::string_view kName = "VaultIamAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultIamAuth::path, "path", json::kOmitEmpty),
      json::Field(&VaultIamAuth::region, "region", json::kOmitEmpty),
      json::Field(&VaultIamAuth::awsiam_role, "role", json::kOmitEmpty),
      json::Field(&VaultIamAuth::role, "vaultRole"),
      json::Field(&VaultIamAuth::external_id, "externalID", json::kOmitEmpty),
      json::Field(&VaultIamAuth::vault_awsiam_server_id, "vaultAwsIamServerID", json::kOmitEmpty),
      json::Field(&VaultIamAuth::secret_ref, "secretRef", json::kOmitEmpty),
      json::Field(&VaultIamAuth::jwt_auth, "jwt", json::kOmitEmpty));
};

// Login with a name and password. The name is literal text and the password is reached through a
// selector, so only the name can be read from the store's JSON.
struct VaultUserPassAuth {
  std::string path;
  std::string username;
  SecretKeySelector secret_ref;

  bool operator==(const VaultUserPassAuth&) const = default;
  static constexpr std::string_view kName = "VaultUserPassAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultUserPassAuth::path, "path"),
      json::Field(&VaultUserPassAuth::username, "username"),
      json::Field(&VaultUserPassAuth::secret_ref, "secretRef"));
};

// Selects the secret with the key of a Google service account. GCPSMAuth and VaultGCPAuth share
// this type. Its key "secretAccessKeySecretRef" is spelled like the one in AWSAuthSecretRef,
// though the credential behind it is another.
struct GCPSMAuthSecretRef {
  SecretKeySelector secret_access_key;

  bool operator==(const GCPSMAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "GCPSMAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&GCPSMAuthSecretRef::secret_access_key, "secretAccessKeySecretRef"));
};

// Sign-in to Google Cloud through a Kubernetes service account, shared by GCPSMAuth and
// VaultGCPAuth. The account is always written; location, name and project of the cluster are
// dropped when empty.
struct GCPWorkloadIdentity {
  ServiceAccountSelector service_account_ref;
  std::string cluster_location;
  std::string cluster_name;
  // The project of the cluster, kept apart from project_id of GCPSMProvider and VaultGCPAuth,
  // since a cluster can sit in another project than the secrets.
  std::string cluster_project_id;

  bool operator==(const GCPWorkloadIdentity&) const = default;
  static constexpr std::string_view kName = "GCPWorkloadIdentity";
  static constexpr auto kFields = json::Fields(
      json::Field(&GCPWorkloadIdentity::service_account_ref, "serviceAccountRef"),
      json::Field(&GCPWorkloadIdentity::cluster_location, "clusterLocation", json::kOmitEmpty),
      json::Field(&GCPWorkloadIdentity::cluster_name, "clusterName", json::kOmitEmpty),
      json::Field(&GCPWorkloadIdentity::cluster_project_id, "clusterProjectID", json::kOmitEmpty));
};

// Login to Vault with a Google identity. Three optionals name possible sources of credentials, and
// the type neither demands one nor ranks them. Only role is always written.
struct VaultGCPAuth {
  std::string path;
  std::string role;
  std::string project_id;
  std::string location;
  std::optional<GCPSMAuthSecretRef> secret_ref;
  std::optional<GCPWorkloadIdentity> workload_identity;
  // Stands beside workload_identity, which contains a service account reference of its own. Check
  // which of the two is engaged before taking the account from either.
  std::optional<ServiceAccountSelector> service_account_ref;

  bool operator==(const VaultGCPAuth&) const = default;
  static constexpr std::string_view kName = "VaultGCPAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultGCPAuth::path, "path", json::kOmitEmpty),
      json::Field(&VaultGCPAuth::role, "role"),
      json::Field(&VaultGCPAuth::project_id, "projectID", json::kOmitEmpty),
      json::Field(&VaultGCPAuth::location, "location", json::kOmitEmpty),
      json::Field(&VaultGCPAuth::secret_ref, "secretRef", json::kOmitEmpty),
      json::Field(&VaultGCPAuth::workload_identity, "workloadIdentity", json::kOmitEmpty),
      json::Field(&VaultGCPAuth::service_account_ref, "serviceAccountRef", json::kOmitEmpty));
};

// One optional for each way of logging in to Vault. None of them excludes another in the type, so
// code that picks a method must not assume that exactly one is engaged. A new method needs a
// member and a line in the table.
struct VaultAuth {
  // Separate from VaultProvider::namespace_, which is an optional too. The record has no fallback
  // from one to the other; code that reads them has to decide which one applies.
  std::optional<std::string> namespace_;
  // The one method given by a bare selector and not by a record: a token needs no path or role.
  std::optional<SecretKeySelector> token_secret_ref;
  std::optional<VaultAppRole> app_role;
  std::optional<VaultKubernetesAuth> kubernetes;
  std::optional<VaultLdapAuth> ldap;
  std::optional<VaultJwtAuth> jwt;
  std::optional<VaultCertAuth> cert;
  std::optional<VaultIamAuth> iam;
  std::optional<VaultUserPassAuth> user_pass;
  std::optional<VaultGCPAuth> gcp;

  bool operator==(const VaultAuth&) const = default;
  static constexpr std::string_view kName = "VaultAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultAuth::namespace_, "namespace", json::kOmitEmpty),
      json::Field(&VaultAuth::token_secret_ref, "tokenSecretRef", json::kOmitEmpty),
      json::Field(&VaultAuth::app_role, "appRole", json::kOmitEmpty),
      json::Field(&VaultAuth::kubernetes, "kubernetes", json::kOmitEmpty),
      json::Field(&VaultAuth::ldap, "ldap", json::kOmitEmpty),
      json::Field(&VaultAuth::jwt, "jwt", json::kOmitEmpty),
      json::Field(&VaultAuth::cert, "cert", json::kOmitEmpty),
      json::Field(&VaultAuth::iam, "iam", json::kOmitEmpty),
      json::Field(&VaultAuth::user_pass, "userPass", json::kOmitEmpty),
      json::Field(&VaultAuth::gcp, "gcp", json::kOmitEmpty));
};

// Client certificate and key for the TLS connection. They are separate optionals, so a half-filled
// pair can be represented and has to be caught by the code that builds the connection.
struct VaultClientTLS {
  std::optional<SecretKeySelector> cert_secret_ref;
  std::optional<SecretKeySelector> key_secret_ref;

  bool operator==(const VaultClientTLS&) const = default;
  static constexpr std::string_view kName = "VaultClientTLS";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultClientTLS::cert_secret_ref, "certSecretRef", json::kOmitEmpty),
      json::Field(&VaultClientTLS::key_secret_ref, "keySecretRef", json::kOmitEmpty));
};

// Settings for check-and-set writes. A false flag is left out, so an engaged record with required
// == false writes {}; the optional in VaultProvider still tells this from no setting at all.
struct VaultCheckAndSet {
  bool required = false;

  bool operator==(const VaultCheckAndSet&) const = default;
  static constexpr std::string_view kName = "VaultCheckAndSet";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultCheckAndSet::required, "required", json::kOmitEmpty));
};

// Configuration of a Vault store. Server, version and tls are always written; the last is {} when
// no client certificate is set. auth is an optional here, unlike in AWSProvider or GCPSMProvider,
// so check it before looking at a login method.
struct VaultProvider {
  std::optional<VaultAuth> auth;
  std::string server;
  // The mount of the secrets, not to be mixed up with the path members of the login records, which
  // belong to the login method. Unset and "" are different values.
  std::optional<std::string> path;
  std::string version;
  std::optional<std::string> namespace_;
  // Holds the CA inline, where ca_provider points to it. Both can be filled at once, and no
  // precedence is expressed in the type.
  std::vector<uint8_t> ca_bundle;
  VaultClientTLS client_tls;
  std::optional<CAProvider> ca_provider;
  // False is dropped, as for forward_inconsistent, so the JSON shows these two flags only when
  // they are on.
  bool read_your_writes = false;
  bool forward_inconsistent = false;
  // One value for each header name, since the map's keys are unique. The keys are compared as
  // plain strings, so two names that differ only in case are two entries, although HTTP treats
  // them as one header.
  std::map<std::string, std::string> headers;
  std::optional<VaultCheckAndSet> check_and_set;

  bool operator==(const VaultProvider&) const = default;
  static constexpr std::string_view kName = "VaultProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&VaultProvider::auth, "auth", json::kOmitEmpty),
      json::Field(&VaultProvider::server, "server"),
      json::Field(&VaultProvider::path, "path", json::kOmitEmpty),
      json::Field(&VaultProvider::version, "version"),
      json::Field(&VaultProvider::namespace_, "namespace", json::kOmitEmpty),
      json::Field(&VaultProvider::ca_bundle, "caBundle", json::kOmitEmpty),
      json::Field(&VaultProvider::client_tls, "tls"),
      json::Field(&VaultProvider::ca_provider, "caProvider", json::kOmitEmpty),
      json::Field(&VaultProvider::read_your_writes, "readYourWrites", json::kOmitEmpty),
      json::Field(&VaultProvider::forward_inconsistent, "forwardInconsistent", json::kOmitEmpty),
      json::Field(&VaultProvider::headers, "headers", json::kOmitEmpty),
      json::Field(&VaultProvider::check_and_set, "checkAndSet", json::kOmitEmpty));
};

// Points to one key of a config map. Name and key are always written, the namespace only when set;
// an empty namespace here means none was given.
struct ConfigMapReference {
  std::string name;
  std::string namespace_;
  std::string key;

  bool operator==(const ConfigMapReference&) const = default;
  static constexpr std::string_view kName = "ConfigMapReference";
  static constexpr auto kFields = json::Fields(
      json::Field(&ConfigMapReference::name, "name"),
      json::Field(&ConfigMapReference::namespace_, "namespace", json::kOmitEmpty),
      json::Field(&ConfigMapReference::key, "key"));
};

// Refers to a whole secret, so unlike ConfigMapReference it has no key member. Which keys are read
// from it is up to the code that uses the reference.
struct SecretReference {
  std::string name;
  std::string namespace_;

  bool operator==(const SecretReference&) const = default;
  static constexpr std::string_view kName = "SecretReference";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretReference::name, "name"),
      json::Field(&SecretReference::namespace_, "namespace", json::kOmitEmpty));
};

// AWS credentials as the starting identity for a federated sign-in to Google Cloud. Both keys are
// always written, and an unset secret reference becomes null because its optional has no
// kOmitEmpty.
struct AwsCredentialsConfig {
  std::string region;
  std::optional<SecretReference> aws_credentials_secret_ref;

  bool operator==(const AwsCredentialsConfig&) const = default;
  static constexpr std::string_view kName = "AwsCredentialsConfig";
  static constexpr auto kFields = json::Fields(
      json::Field(&AwsCredentialsConfig::region, "region"),
      json::Field(&AwsCredentialsConfig::aws_credentials_secret_ref, "awsCredentialsSecretRef"));
};

// Sign-in to Google Cloud with an identity from elsewhere. A config map, a service account and AWS
// credentials are separate optionals, and the type leaves open which combination is accepted. Each
// of the five keys may be dropped, so a default record writes {}.
struct GCPWorkloadIdentityFederation {
  std::optional<ConfigMapReference> cred_config;
  std::optional<ServiceAccountSelector> service_account_ref;
  std::optional<AwsCredentialsConfig> aws_security_credentials;
  std::string audience;
  std::string external_token_endpoint;

  bool operator==(const GCPWorkloadIdentityFederation&) const = default;
  static constexpr std::string_view kName = "GCPWorkloadIdentityFederation";
  static constexpr auto kFields = json::Fields(
      json::Field(&GCPWorkloadIdentityFederation::cred_config, "credConfig", json::kOmitEmpty),
      json::Field(&GCPWorkloadIdentityFederation::service_account_ref, "serviceAccountRef", json::kOmitEmpty),
      json::Field(&GCPWorkloadIdentityFederation::aws_security_credentials, "awsSecurityCredentials", json::kOmitEmpty),
      json::Field(&GCPWorkloadIdentityFederation::audience, "audience", json::kOmitEmpty),
      json::Field(&GCPWorkloadIdentityFederation::external_token_endpoint, "externalTokenEndpoint", json::kOmitEmpty));
};

// Ways to sign in to Google Secret Manager. GCPSMProvider holds it by value, so with all three
// unset it writes "auth": {}, which says that no source of credentials was named.
struct GCPSMAuth {
  std::optional<GCPSMAuthSecretRef> secret_ref;
  std::optional<GCPWorkloadIdentity> workload_identity;
  std::optional<GCPWorkloadIdentityFederation> workload_identity_federation;

  bool operator==(const GCPSMAuth&) const = default;
  static constexpr std::string_view kName = "GCPSMAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&GCPSMAuth::secret_ref, "secretRef", json::kOmitEmpty),
      json::Field(&GCPSMAuth::workload_identity, "workloadIdentity", json::kOmitEmpty),
      json::Field(&GCPSMAuth::workload_identity_federation, "workloadIdentityFederation", json::kOmitEmpty));
};

// Configuration of a Google Secret Manager store. Only auth is always written; a store without a
// project is possible as a value and simply lacks the projectID key.
struct GCPSMProvider {
  GCPSMAuth auth;
  std::string project_id;
  std::string location;
  // Text without a check, like the other policy fields held as strings. An empty one is dropped,
  // so the JSON does not show which behaviour applies by default.
  std::string secret_version_selection_policy;

  bool operator==(const GCPSMProvider&) const = default;
  static constexpr std::string_view kName = "GCPSMProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&GCPSMProvider::auth, "auth"),
      json::Field(&GCPSMProvider::project_id, "projectID", json::kOmitEmpty),
      json::Field(&GCPSMProvider::location, "location", json::kOmitEmpty),
      json::Field(&GCPSMProvider::secret_version_selection_policy, "secretVersionSelectionPolicy", json::kOmitEmpty));
};

// Key and fingerprint for signing requests to Oracle Cloud. The JSON key "privatekey" is all lower
// case, unlike "privateKey" in GithubAppAuth and OciAuthCredentials, and has to stay so to match
// the API.
struct OracleSecretRef {
  SecretKeySelector private_key;
  SecretKeySelector fingerprint;

  bool operator==(const OracleSecretRef&) const = default;
  static constexpr std::string_view kName = "OracleSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&OracleSecretRef::private_key, "privatekey"),
      json::Field(&OracleSecretRef::fingerprint, "fingerprint"));
};

// Mixes literals and selectors: tenancy and user are plain text in the store, while the private
// key and its fingerprint are fetched from secrets. All keys are always written.
struct OracleAuth {
  std::string tenancy;
  std::string user;
  OracleSecretRef secret_ref;

  bool operator==(const OracleAuth&) const = default;
  static constexpr std::string_view kName = "OracleAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&OracleAuth::tenancy, "tenancy"),
      json::Field(&OracleAuth::user, "user"),
      json::Field(&OracleAuth::secret_ref, "secretRef"));
};

// Configuration of an Oracle vault store. Region and vault are always written, the rest only when
// set. An unset auth means that no user key is configured, and principal_type or
// service_account_ref can then point to another identity.
struct OracleProvider {
  std::string region;
  std::string vault;
  std::string compartment;
  std::string encryption_key;
  // A string that goes together with auth and service_account_ref, but nothing here checks that
  // the matching one of them is engaged.
  std::string principal_type;
  std::optional<OracleAuth> auth;
  std::optional<ServiceAccountSelector> service_account_ref;

  bool operator==(const OracleProvider&) const = default;
  static constexpr std::string_view kName = "OracleProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&OracleProvider::region, "region"),
      json::Field(&OracleProvider::vault, "vault"),
      json::Field(&OracleProvider::compartment, "compartment", json::kOmitEmpty),
      json::Field(&OracleProvider::encryption_key, "encryptionKey", json::kOmitEmpty),
      json::Field(&OracleProvider::principal_type, "principalType", json::kOmitEmpty),
      json::Field(&OracleProvider::auth, "auth", json::kOmitEmpty),
      json::Field(&OracleProvider::service_account_ref, "serviceAccountRef", json::kOmitEmpty));
};

// Sign-in to IBM Cloud with an API key. The word secret stands at both ends of the key
// "secretApiKeySecretRef", which is easy to mistype when writing a manifest by hand.
struct IBMAuthSecretRef {
  SecretKeySelector secret_api_key;
  std::string iam_endpoint;

  bool operator==(const IBMAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "IBMAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&IBMAuthSecretRef::secret_api_key, "secretApiKeySecretRef"),
      json::Field(&IBMAuthSecretRef::iam_endpoint, "iamEndpoint", json::kOmitEmpty));
};

// Sign-in to IBM Cloud with the identity of the running container. The profile is always written;
// the token location and the endpoint are left out when empty.
struct IBMAuthContainerAuth {
  std::string profile;
  std::string token_location;
  // IBMAuthSecretRef has an iam_endpoint of its own. Each method reads the endpoint in its own
  // record, so setting the one of the other method has no influence on this value.
  std::string iam_endpoint;

  bool operator==(const IBMAuthContainerAuth&) const = default;
  static constexpr std::string_view kName = "IBMAuthContainerAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&IBMAuthContainerAuth::profile, "profile"),
      json::Field(&IBMAuthContainerAuth::token_location, "tokenLocation", json::kOmitEmpty),
      json::Field(&IBMAuthContainerAuth::iam_endpoint, "iamEndpoint", json::kOmitEmpty));
};

// Two ways to sign in, both optional. IBMProvider holds the record by value and therefore writes
// "auth": {} when neither is engaged.
struct IBMAuth {
  std::optional<IBMAuthSecretRef> secret_ref;
  std::optional<IBMAuthContainerAuth> container_auth;

  bool operator==(const IBMAuth&) const = default;
  static constexpr std::string_view kName = "IBMAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&IBMAuth::secret_ref, "secretRef", json::kOmitEmpty),
      json::Field(&IBMAuth::container_auth, "containerAuth", json::kOmitEmpty));
};

// Configuration of an IBM store. The service URL is left out when unset, so a default provider
// writes only its empty auth object.
struct IBMProvider {
  IBMAuth auth;
  std::optional<std::string> service_url;

  bool operator==(const IBMProvider&) const = default;
  static constexpr std::string_view kName = "IBMProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&IBMProvider::auth, "auth"),
      json::Field(&IBMProvider::service_url, "serviceUrl", json::kOmitEmpty));
};

// Selects the authorized key of a Yandex Cloud account. Both Yandex providers share it, so a
// change to its key alters the JSON of each.
struct YandexAuth {
  SecretKeySelector authorized_key;

  bool operator==(const YandexAuth&) const = default;
  static constexpr std::string_view kName = "YandexAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&YandexAuth::authorized_key, "authorizedKeySecretRef"));
};

// Appears under "caProvider" like CAProvider but has another shape: one certSecretRef instead of
// type, name and key. Code that reads caProvider has to know which provider it belongs to.
struct YandexCAProvider {
  SecretKeySelector certificate;

  bool operator==(const YandexCAProvider&) const = default;
  static constexpr std::string_view kName = "YandexCAProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&YandexCAProvider::certificate, "certSecretRef"));
};

// Has no fields, so its presence is all it says. FetchingPolicy::by_id being engaged means lookup
// by id and is written as "byID": {}. Two values of this type are always equal.
struct ByID {

  bool operator==(const ByID&) const = default;
  static constexpr std::string_view kName = "ByID";
  // An empty tuple in place of a call to json::Fields, since there is no member to list. The
  // record keeps a kFields like the others, so code that walks field tables needs no special case
  // for it.
  static constexpr std::tuple<> kFields{};
};

// Lookup by name within a folder. The folder id is always written, so one that was forgotten shows
// up as "folderID": "" and does not pass for lookup by id.
struct ByName {
  std::string folder_id;

  bool operator==(const ByName&) const = default;
  static constexpr std::string_view kName = "ByName";
  static constexpr auto kFields = json::Fields(
      json::Field(&ByName::folder_id, "folderID"));
};

// Chooses between lookup by id and by name through which optional is engaged. Both or neither are
// possible as values. Test by_id with has_value(), because the record inside has nothing to read.
struct FetchingPolicy {
  std::optional<ByID> by_id;
  std::optional<ByName> by_name;

  bool operator==(const FetchingPolicy&) const = default;
  static constexpr std::string_view kName = "FetchingPolicy";
  static constexpr auto kFields = json::Fields(
      json::Field(&FetchingPolicy::by_id, "byID", json::kOmitEmpty),
      json::Field(&FetchingPolicy::by_name, "byName", json::kOmitEmpty));
};

// Configuration of a Yandex certificate store. It has the same members and keys as
// YandexLockboxProvider but is a separate type, so a field added to one has to be added to the
// other if it applies to both.
struct YandexCertificateManagerProvider {
  std::string api_endpoint;
  YandexAuth auth;
  std::optional<YandexCAProvider> ca_provider;
  // Written as "fetching", without the word policy of the member name. Unset means that no way of
  // lookup was stated, which differs from an engaged policy with neither choice in it.
  std::optional<FetchingPolicy> fetching_policy;

  bool operator==(const YandexCertificateManagerProvider&) const = default;
  static constexpr std::string_view kName = "YandexCertificateManagerProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&YandexCertificateManagerProvider::api_endpoint, "apiEndpoint", json::kOmitEmpty),
      json::Field(&YandexCertificateManagerProvider::auth, "auth"),
      json::Field(&YandexCertificateManagerProvider::ca_provider, "caProvider", json::kOmitEmpty),
      json::Field(&YandexCertificateManagerProvider::fetching_policy, "fetching", json::kOmitEmpty));
};

// Configuration of a Yandex Lockbox store. Auth is always written, with its selector key inside,
// while the endpoint, the CA and the fetching policy are left out when unset.
struct YandexLockboxProvider {
  std::string api_endpoint;
  YandexAuth auth;
  std::optional<YandexCAProvider> ca_provider;
  std::optional<FetchingPolicy> fetching_policy;

  bool operator==(const YandexLockboxProvider&) const = default;
  static constexpr std::string_view kName = "YandexLockboxProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&YandexLockboxProvider::api_endpoint, "apiEndpoint", json::kOmitEmpty),
      json::Field(&YandexLockboxProvider::auth, "auth"),
      json::Field(&YandexLockboxProvider::ca_provider, "caProvider", json::kOmitEmpty),
      json::Field(&YandexLockboxProvider::fetching_policy, "fetching", json::kOmitEmpty));
};

// Selects the private key with which a GitHub App signs its requests. It needs app_id and
// installation_id from GithubProvider to be of use, but holds neither.
struct GithubAppAuth {
  SecretKeySelector private_key;

  bool operator==(const GithubAppAuth&) const = default;
  static constexpr std::string_view kName = "GithubAppAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&GithubAppAuth::private_key, "privateKey"));
};

// Configuration of a store that goes through a GitHub App. The optional parts are the addresses
// and the narrowing to a repository or environment; auth, both ids and the organization are always
// written.
struct GithubProvider {
  std::string url;
  std::string upload_url;
  GithubAppAuth auth;
  // Written even when 0, as is installation_id. An id that was never set therefore shows as
  // "appID": 0 and cannot be told from an explicit 0, so treat 0 as not set.
  int64_t app_id = 0;
  int64_t installation_id = 0;
  std::string organization;
  // Left out when empty, like environment. Nothing here ties the two together, so an environment
  // without a repository can be stored.
  std::string repository;
  std::string environment;

  bool operator==(const GithubProvider&) const = default;
  static constexpr std::string_view kName = "GithubProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&GithubProvider::url, "url", json::kOmitEmpty),
      json::Field(&GithubProvider::upload_url, "uploadURL", json::kOmitEmpty),
      json::Field(&GithubProvider::auth, "auth"),
      json::Field(&GithubProvider::app_id, "appID"),
      json::Field(&GithubProvider::installation_id, "installationID"),
      json::Field(&GithubProvider::organization, "organization"),
      json::Field(&GithubProvider::repository, "repository", json::kOmitEmpty),
      json::Field(&GithubProvider::environment, "environment", json::kOmitEmpty));
};

// Selects the access token for GitLab. Its key is "accessToken", with no suffix to show that the
// value is a selector and not the token.
struct GitlabSecretRef {
  SecretKeySelector access_token;

  bool operator==(const GitlabSecretRef&) const = default;
  static constexpr std::string_view kName = "GitlabSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&GitlabSecretRef::access_token, "accessToken"));
};

// Its only key is "SecretRef" with a capital S, unlike the "secretRef" of the other records. Do
// not bring it into line: JSON keys are case-sensitive and the API has this spelling.
struct GitlabAuth {
  GitlabSecretRef secret_ref;

  bool operator==(const GitlabAuth&) const = default;
  static constexpr std::string_view kName = "GitlabAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&GitlabAuth::secret_ref, "SecretRef"));
};

// Configuration of a GitLab store. Only auth is always written. Project and groups can be given
// together or not at all, as far as the type is concerned.
struct GitlabProvider {
  std::string url;
  GitlabAuth auth;
  std::string project_id;
  // False is left out. The flag is independent of group_i_ds, so it may be set while no group is
  // listed.
  bool inherit_from_groups = false;
  // Written as "groupIDs"; the odd split in the member name is only on the C++ side. The ids are
  // strings, and order and repeats are kept.
  std::vector<std::string> group_i_ds;
  std::string environment;
  std::vector<uint8_t> ca_bundle;
  std::optional<CAProvider> ca_provider;

  bool operator==(const GitlabProvider&) const = default;
  static constexpr std::string_view kName = "GitlabProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&GitlabProvider::url, "url", json::kOmitEmpty),
      json::Field(&GitlabProvider::auth, "auth"),
      json::Field(&GitlabProvider::project_id, "projectID", json::kOmitEmpty),
      json::Field(&GitlabProvider::inherit_from_groups, "inheritFromGroups", json::kOmitEmpty),
      json::Field(&GitlabProvider::group_i_ds, "groupIDs", json::kOmitEmpty),
      json::Field(&GitlabProvider::environment, "environment", json::kOmitEmpty),
      json::Field(&GitlabProvider::ca_bundle, "caBundle", json::kOmitEmpty),
      json::Field(&GitlabProvider::ca_provider, "caProvider", json::kOmitEmpty));
};

// Selects the token for a 1Password Connect server. The key "connectTokenSecretRef" carries a
// suffix that the member name leaves out.
struct OnePasswordAuthSecretRef {
  SecretKeySelector connect_token;

  bool operator==(const OnePasswordAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "OnePasswordAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&OnePasswordAuthSecretRef::connect_token, "connectTokenSecretRef"));
};

// Wraps the secret reference. The optional has no kOmitEmpty, so an auth record without
// credentials writes "secretRef": null and not {}.
struct OnePasswordAuth {
  std::optional<OnePasswordAuthSecretRef> secret_ref;

  bool operator==(const OnePasswordAuth&) const = default;
  static constexpr std::string_view kName = "OnePasswordAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&OnePasswordAuth::secret_ref, "secretRef"));
};

// Configuration of a store behind a 1Password Connect server. None of the three keys has
// kOmitEmpty: a default provider writes auth and vaults as null and connectHost as "".
struct OnePasswordProvider {
  std::optional<OnePasswordAuth> auth;
  std::string connect_host;
  // Maps a vault's name to a number, with each name occurring once. Iteration runs by name and not
  // by number, so code that wants the vaults in the order of their numbers has to sort them. An
  // unset map and an empty one are different values.
  std::optional<std::map<std::string, int64_t>> vaults;

  bool operator==(const OnePasswordProvider&) const = default;
  static constexpr std::string_view kName = "OnePasswordProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&OnePasswordProvider::auth, "auth"),
      json::Field(&OnePasswordProvider::connect_host, "connectHost"),
      json::Field(&OnePasswordProvider::vaults, "vaults"));
};

// Name and version with which the client identifies itself. Each is dropped when empty, so an
// engaged but blank record writes {}.
struct IntegrationInfo {
  std::string name;
  std::string version;

  bool operator==(const IntegrationInfo&) const = default;
  static constexpr std::string_view kName = "IntegrationInfo";
  static constexpr auto kFields = json::Fields(
      json::Field(&IntegrationInfo::name, "name", json::kOmitEmpty),
      json::Field(&IntegrationInfo::version, "version", json::kOmitEmpty));
};

// Selects the service account token for access without a Connect server. The account meant here is
// one of 1Password and not a Kubernetes service account, which is why the type is
// SecretKeySelector and not ServiceAccountSelector.
struct OnePasswordSDKAuth {
  SecretKeySelector service_account_secret_ref;

  bool operator==(const OnePasswordSDKAuth&) const = default;
  static constexpr std::string_view kName = "OnePasswordSDKAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&OnePasswordSDKAuth::service_account_secret_ref, "serviceAccountSecretRef"));
};

// Limits for a cache by age and by size. The ttl is always written once the record is there, while
// a max_size of 0 counts as empty and is left out.
struct CacheConfig {
  meta::Duration ttl;
  // 0 means "not given" as far as the JSON can show, so it cannot be used to ask for a cache
  // without room. Negative values are not rejected here.
  int64_t max_size = 0;

  bool operator==(const CacheConfig&) const = default;
  static constexpr std::string_view kName = "CacheConfig";
  static constexpr auto kFields = json::Fields(
      json::Field(&CacheConfig::ttl, "ttl"),
      json::Field(&CacheConfig::max_size, "maxSize", json::kOmitEmpty));
};

// Configuration of a 1Password store used through the SDK. auth has no kOmitEmpty and is null when
// unset, while integrationInfo and cache disappear; check all three before dereferencing.
struct OnePasswordSDKProvider {
  std::string vault;
  std::optional<IntegrationInfo> integration_info;
  std::optional<OnePasswordSDKAuth> auth;
  // An unset cache and an engaged one with default limits are different states. Whether caching
  // was asked for shows in has_value() and not in the limits.
  std::optional<CacheConfig> cache;

  bool operator==(const OnePasswordSDKProvider&) const = default;
  static constexpr std::string_view kName = "OnePasswordSDKProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&OnePasswordSDKProvider::vault, "vault"),
      json::Field(&OnePasswordSDKProvider::integration_info, "integrationInfo", json::kOmitEmpty),
      json::Field(&OnePasswordSDKProvider::auth, "auth"),
      json::Field(&OnePasswordSDKProvider::cache, "cache", json::kOmitEmpty));
};

// User name and password for NTLM. Both are selectors, so the name too has to be read from a
// secret. The keys are "usernameSecret" and "passwordSecret", not the member names.
struct NTLMProtocol {
  SecretKeySelector user_name;
  SecretKeySelector password;

  bool operator==(const NTLMProtocol&) const = default;
  static constexpr std::string_view kName = "NTLMProtocol";
  static constexpr auto kFields = json::Fields(
      json::Field(&NTLMProtocol::user_name, "usernameSecret"),
      json::Field(&NTLMProtocol::password, "passwordSecret"));
};

// Holds the authorization methods of a webhook, at present NTLM alone. The optional has no
// kOmitEmpty, so an engaged record without a method writes "ntlm": null.
struct AuthorizationProtocol {
  std::optional<NTLMProtocol> ntlm;

  bool operator==(const AuthorizationProtocol&) const = default;
  static constexpr std::string_view kName = "AuthorizationProtocol";
  static constexpr auto kFields = json::Fields(
      json::Field(&AuthorizationProtocol::ntlm, "ntlm"));
};

// Says which part of a webhook's reply is the value, by a JSON path. The path is kept as text and
// not parsed here. An empty one is dropped, and the record then writes {}.
struct WebhookResult {
  std::string json_path;

  bool operator==(const WebhookResult&) const = default;
  static constexpr std::string_view kName = "WebhookResult";
  static constexpr auto kFields = json::Fields(
      json::Field(&WebhookResult::json_path, "jsonPath", json::kOmitEmpty));
};

// Gives a secret a name by which the webhook's texts can refer to it. The names are not checked
// for being unique, since the provider keeps these records in a plain vector.
struct WebhookSecret {
  std::string name;
  SecretKeySelector secret_ref;

  bool operator==(const WebhookSecret&) const = default;
  static constexpr std::string_view kName = "WebhookSecret";
  static constexpr auto kFields = json::Fields(
      json::Field(&WebhookSecret::name, "name"),
      json::Field(&WebhookSecret::secret_ref, "secretRef"));
};

// Has the same members and JSON keys as CAProvider but is a type of its own. The two compare and
// assign only with their own kind, so a shared helper has to be a template or copy the four
// fields.
struct WebhookCAProvider {
  std::string type;
  std::string name;
  std::string key;
  std::optional<std::string> namespace_;

  bool operator==(const WebhookCAProvider&) const = default;
  static constexpr std::string_view kName = "WebhookCAProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&WebhookCAProvider::type, "type"),
      json::Field(&WebhookCAProvider::name, "name"),
      json::Field(&WebhookCAProvider::key, "key", json::kOmitEmpty),
      json::Field(&WebhookCAProvider::namespace_, "namespace", json::kOmitEmpty));
};

// Configuration of a store that is reached by an HTTP call. The url and result are always written,
// the rest only when set; an empty method is left out, which leaves the default to the code that
// sends the request.
struct WebhookProvider {
  std::string method;
  std::string url;
  // A map, so a header name cannot be repeated, and the order in which headers were given is lost
  // in favour of the order of their names.
  std::map<std::string, std::string> headers;
  std::optional<AuthorizationProtocol> auth;
  std::string body;
  // The optional keeps "no timeout given" apart from a timeout of zero. Resolve it before use and
  // do not read an unset one as 0.
  std::optional<meta::Duration> timeout;
  WebhookResult result;
  // Order and repeats are kept. With two entries of the same name, which one counts is decided by
  // the code that reads the list.
  std::vector<WebhookSecret> secrets;
  std::vector<uint8_t> ca_bundle;
  std::optional<WebhookCAProvider> ca_provider;

  bool operator==(const WebhookProvider&) const = default;
  static constexpr std::string_view kName = "WebhookProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&WebhookProvider::method, "method", json::kOmitEmpty),
      json::Field(&WebhookProvider::url, "url"),
      json::Field(&WebhookProvider::headers, "headers", json::kOmitEmpty),
      json::Field(&WebhookProvider::auth, "auth", json::kOmitEmpty),
      json::Field(&WebhookProvider::body, "body", json::kOmitEmpty),
      json::Field(&WebhookProvider::timeout, "timeout", json::kOmitEmpty),
      json::Field(&WebhookProvider::result, "result"),
      json::Field(&WebhookProvider::secrets, "secrets", json::kOmitEmpty),
      json::Field(&WebhookProvider::ca_bundle, "caBundle", json::kOmitEmpty),
      json::Field(&WebhookProvider::ca_provider, "caProvider", json::kOmitEmpty));
};

// Address and CA of the cluster to read from. All three keys may be dropped, so KubernetesProvider
// writes "server": {} when nothing is set.
struct KubernetesServer {
  std::string url;
  // The inline form of the CA, held as bytes; ca_provider is the form by reference. Nothing stops
  // both from being set.
  std::vector<uint8_t> ca_bundle;
  std::optional<CAProvider> ca_provider;

  bool operator==(const KubernetesServer&) const = default;
  static constexpr std::string_view kName = "KubernetesServer";
  static constexpr auto kFields = json::Fields(
      json::Field(&KubernetesServer::url, "url", json::kOmitEmpty),
      json::Field(&KubernetesServer::ca_bundle, "caBundle", json::kOmitEmpty),
      json::Field(&KubernetesServer::ca_provider, "caProvider", json::kOmitEmpty));
};

// Client certificate and key, each reached through a selector. In contrast to VaultClientTLS
// neither is optional, so both keys are always written.
struct CertAuth {
  SecretKeySelector client_cert;
  SecretKeySelector client_key;

  bool operator==(const CertAuth&) const = default;
  static constexpr std::string_view kName = "CertAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&CertAuth::client_cert, "clientCert"),
      json::Field(&CertAuth::client_key, "clientKey"));
};

// Selects a bearer token. KubernetesAuth engages this record as one of its three ways of signing
// in.
struct TokenAuth {
  SecretKeySelector bearer_token;

  bool operator==(const TokenAuth&) const = default;
  static constexpr std::string_view kName = "TokenAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&TokenAuth::bearer_token, "bearerToken"));
};

// Ways to sign in to a cluster: certificate, token or service account. All three may be unset, and
// several may be set; the type gives no order among them.
struct KubernetesAuth {
  std::optional<CertAuth> cert;
  std::optional<TokenAuth> token;
  std::optional<ServiceAccountSelector> service_account;

  bool operator==(const KubernetesAuth&) const = default;
  static constexpr std::string_view kName = "KubernetesAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&KubernetesAuth::cert, "cert", json::kOmitEmpty),
      json::Field(&KubernetesAuth::token, "token", json::kOmitEmpty),
      json::Field(&KubernetesAuth::service_account, "serviceAccount", json::kOmitEmpty));
};

// Configuration of a store whose secrets live in a Kubernetes cluster. Only server is always
// written.
struct KubernetesProvider {
  KubernetesServer server;
  std::optional<KubernetesAuth> auth;
  // A second route to credentials, by one selector, beside the methods in auth. Both are optionals
  // and can be engaged together, so code has to settle which of them it follows.
  std::optional<SecretKeySelector> auth_ref;
  std::string remote_namespace;

  bool operator==(const KubernetesProvider&) const = default;
  static constexpr std::string_view kName = "KubernetesProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&KubernetesProvider::server, "server"),
      json::Field(&KubernetesProvider::auth, "auth", json::kOmitEmpty),
      json::Field(&KubernetesProvider::auth_ref, "authRef", json::kOmitEmpty),
      json::Field(&KubernetesProvider::remote_namespace, "remoteNamespace", json::kOmitEmpty));
};

// One canned entry of the fake provider. Key and value are always written, so an empty value stays
// visible; the version is dropped when empty, and entries with and without a version can share a
// key.
struct FakeProviderData {
  std::string key;
  std::string value;
  std::string version;

  bool operator==(const FakeProviderData&) const = default;
  static constexpr std::string_view kName = "FakeProviderData";
  static constexpr auto kFields = json::Fields(
      json::Field(&FakeProviderData::key, "key"),
      json::Field(&FakeProviderData::value, "value"),
      json::Field(&FakeProviderData::version, "version", json::kOmitEmpty));
};

// A provider whose answers are written in its own configuration. data has no kOmitEmpty, so no
// list becomes null and an empty list []. The list may hold several entries with the same key.
struct FakeProvider {
  std::optional<std::vector<FakeProviderData>> data;
  // The optional is needed because kReady is 0 and counts as empty: with a plain member under
  // kOmitEmpty, a configured kReady would vanish like an unset one. Here the two remain different
  // values.
  std::optional<ValidationResult> validation_result;

  bool operator==(const FakeProvider&) const = default;
  static constexpr std::string_view kName = "FakeProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&FakeProvider::data, "data"),
      json::Field(&FakeProvider::validation_result, "validationResult", json::kOmitEmpty));
};

// Client id as literal text, client secret through a selector. The selector's key is
// "clientSecretSecretRef", the member name followed by the usual suffix, which doubles the word
// Secret.
struct SenhaseguraAuth {
  std::string client_id;
  SecretKeySelector client_secret;

  bool operator==(const SenhaseguraAuth&) const = default;
  static constexpr std::string_view kName = "SenhaseguraAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&SenhaseguraAuth::client_id, "clientId"),
      json::Field(&SenhaseguraAuth::client_secret, "clientSecretSecretRef"));
};

// Configuration of a senhasegura store. Address, module and auth are always written.
struct SenhaseguraProvider {
  std::string url;
  std::string module;
  SenhaseguraAuth auth;
  // False is the default and is left out, so the key appears in the JSON only when certificate
  // checks are turned off.
  bool ignore_ssl_certificate = false;

  bool operator==(const SenhaseguraProvider&) const = default;
  static constexpr std::string_view kName = "SenhaseguraProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&SenhaseguraProvider::url, "url"),
      json::Field(&SenhaseguraProvider::module, "module"),
      json::Field(&SenhaseguraProvider::auth, "auth"),
      json::Field(&SenhaseguraProvider::ignore_ssl_certificate, "ignoreSslCertificate", json::kOmitEmpty));
};

// A value given either as plain text or through a selector. Both members may be filled, and the
// type does not rank them. A plain value is part of the store's JSON and readable by everyone who
// can read the store.
struct ScalewayProviderSecretRef {
  std::string value;
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const ScalewayProviderSecretRef&) const = default;
  static constexpr std::string_view kName = "ScalewayProviderSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&ScalewayProviderSecretRef::value, "value", json::kOmitEmpty),
      json::Field(&ScalewayProviderSecretRef::secret_ref, "secretRef", json::kOmitEmpty));
};

// Configuration of a Scaleway store. Region, project and both keys are always written, and a key
// that is unset becomes null.
struct ScalewayProvider {
  std::string apiurl;
  std::string region;
  std::string project_id;
  // An optional of a record that is itself a choice, so there are two kinds of "nothing": unset,
  // written as null, and engaged with neither value nor secret_ref, written as {}. Code that
  // resolves the key has to catch both.
  std::optional<ScalewayProviderSecretRef> access_key;
  std::optional<ScalewayProviderSecretRef> secret_key;

  bool operator==(const ScalewayProvider&) const = default;
  static constexpr std::string_view kName = "ScalewayProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&ScalewayProvider::apiurl, "apiUrl", json::kOmitEmpty),
      json::Field(&ScalewayProvider::region, "region"),
      json::Field(&ScalewayProvider::project_id, "projectId"),
      json::Field(&ScalewayProvider::access_key, "accessKey"),
      json::Field(&ScalewayProvider::secret_key, "secretKey"));
};

// Selects the token for Doppler. Its JSON key is the plain "dopplerToken", so the name does not
// show that a selector is expected and not the token text.
struct DopplerAuthSecretRef {
  SecretKeySelector doppler_token;

  bool operator==(const DopplerAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "DopplerAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&DopplerAuthSecretRef::doppler_token, "dopplerToken"));
};

// Sign-in to Doppler with a token of a Kubernetes service account instead of a stored one.
// Identity and account are always written, the lifetime only when set.
struct DopplerOIDCAuth {
  std::string identity;
  ServiceAccountSelector service_account_ref;
  // An unset lifetime and a lifetime of 0 are different values, as in
  // VaultKubernetesServiceAccountTokenAuth.
  std::optional<int64_t> expiration_seconds;

  bool operator==(const DopplerOIDCAuth&) const = default;
  static constexpr std::string_view kName = "DopplerOIDCAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&DopplerOIDCAuth::identity, "identity"),
      json::Field(&DopplerOIDCAuth::service_account_ref, "serviceAccountRef"),
      json::Field(&DopplerOIDCAuth::expiration_seconds, "expirationSeconds", json::kOmitEmpty));
};

// Two ways to sign in, by stored token or by OIDC. Both can be engaged or both unset, so code has
// to look at each optional.
struct DopplerAuth {
  std::optional<DopplerAuthSecretRef> secret_ref;
  std::optional<DopplerOIDCAuth> oidc_config;

  bool operator==(const DopplerAuth&) const = default;
  static constexpr std::string_view kName = "DopplerAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&DopplerAuth::secret_ref, "secretRef", json::kOmitEmpty),
      json::Field(&DopplerAuth::oidc_config, "oidcConfig", json::kOmitEmpty));
};

// Configuration of a Doppler store. auth is an optional without kOmitEmpty and becomes null when
// unset, while project, config and the two formatting settings are left out when empty.
struct DopplerProvider {
  std::optional<DopplerAuth> auth;
  std::string project;
  std::string config;
  // Text without a check, as is format. An unknown transformer or format is stored without
  // complaint.
  std::string name_transformer;
  std::string format;

  bool operator==(const DopplerProvider&) const = default;
  static constexpr std::string_view kName = "DopplerProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&DopplerProvider::auth, "auth"),
      json::Field(&DopplerProvider::project, "project", json::kOmitEmpty),
      json::Field(&DopplerProvider::config, "config", json::kOmitEmpty),
      json::Field(&DopplerProvider::name_transformer, "nameTransformer", json::kOmitEmpty),
      json::Field(&DopplerProvider::format, "format", json::kOmitEmpty));
};

// Selects the access token for the Previder vault. GitlabSecretRef has the same shape and key; the
// two are separate types.
struct PreviderAuthSecretRef {
  SecretKeySelector access_token;

  bool operator==(const PreviderAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "PreviderAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&PreviderAuthSecretRef::access_token, "accessToken"));
};

// Wraps the secret reference and leaves it out when unset, so the record writes {}.
// OnePasswordAuth in the same position writes null.
struct PreviderAuth {
  std::optional<PreviderAuthSecretRef> secret_ref;

  bool operator==(const PreviderAuth&) const = default;
  static constexpr std::string_view kName = "PreviderAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&PreviderAuth::secret_ref, "secretRef", json::kOmitEmpty));
};

// Configuration of a Previder store. auth is a plain member and always written; the base address
// is left out when empty. Its key is "baseUri", whereas other providers speak of a URL.
struct PreviderProvider {
  PreviderAuth auth;
  std::string base_uri;

  bool operator==(const PreviderProvider&) const = default;
  static constexpr std::string_view kName = "PreviderProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&PreviderProvider::auth, "auth"),
      json::Field(&PreviderProvider::base_uri, "baseUri", json::kOmitEmpty));
};

// Selects the API key and the passcode for Onboardbase. The keys are the short "apiKeyRef" and
// "passcodeRef", without the provider's name that the members begin with. Both are always written.
struct OnboardbaseAuthSecretRef {
  SecretKeySelector onboardbase_api_key_ref;
  SecretKeySelector onboardbase_passcode_ref;

  bool operator==(const OnboardbaseAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "OnboardbaseAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&OnboardbaseAuthSecretRef::onboardbase_api_key_ref, "apiKeyRef"),
      json::Field(&OnboardbaseAuthSecretRef::onboardbase_passcode_ref, "passcodeRef"));
};

// Configuration of an Onboardbase store. Nothing here is dropped: a default provider writes auth
// as null and the three texts as "".
struct OnboardbaseProvider {
  // Holds the secret reference record directly, with no auth record between, so apiKeyRef stands
  // immediately under "auth".
  std::optional<OnboardbaseAuthSecretRef> auth;
  std::string api_host;
  std::string project;
  std::string environment;

  bool operator==(const OnboardbaseProvider&) const = default;
  static constexpr std::string_view kName = "OnboardbaseProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&OnboardbaseProvider::auth, "auth"),
      json::Field(&OnboardbaseProvider::api_host, "apiHost"),
      json::Field(&OnboardbaseProvider::project, "project"),
      json::Field(&OnboardbaseProvider::environment, "environment"));
};

// Configuration of a Keeper Security store. The credentials are one selector under "authRef", with
// no auth record around it, and both keys are always written.
struct KeeperSecurityProvider {
  SecretKeySelector auth;
  std::string folder_id;

  bool operator==(const KeeperSecurityProvider&) const = default;
  static constexpr std::string_view kName = "KeeperSecurityProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&KeeperSecurityProvider::auth, "authRef"),
      json::Field(&KeeperSecurityProvider::folder_id, "folderID"));
};

// Sign-in to Conjur with a user and an API key. The account is literal; the other two are
// selectors in optionals without kOmitEmpty, so an unset one is written as null and has to be
// checked before use.
struct ConjurAPIKey {
  std::string account;
  std::optional<SecretKeySelector> user_ref;
  std::optional<SecretKeySelector> api_key_ref;

  bool operator==(const ConjurAPIKey&) const = default;
  static constexpr std::string_view kName = "ConjurAPIKey";
  static constexpr auto kFields = json::Fields(
      json::Field(&ConjurAPIKey::account, "account"),
      json::Field(&ConjurAPIKey::user_ref, "userRef"),
      json::Field(&ConjurAPIKey::api_key_ref, "apiKeyRef"));
};

// Sign-in to Conjur with a JWT, taken from a secret or from a service account. The keys are not
// uniform: service_id is written as "serviceID" and host_id as "hostId".
struct ConjurJWT {
  std::string account;
  std::string service_id;
  // A plain string that is always written, so a JWT login without a host shows as "hostId": "".
  std::string host_id;
  std::optional<SecretKeySelector> secret_ref;
  std::optional<ServiceAccountSelector> service_account_ref;

  bool operator==(const ConjurJWT&) const = default;
  static constexpr std::string_view kName = "ConjurJWT";
  static constexpr auto kFields = json::Fields(
      json::Field(&ConjurJWT::account, "account"),
      json::Field(&ConjurJWT::service_id, "serviceID"),
      json::Field(&ConjurJWT::host_id, "hostId"),
      json::Field(&ConjurJWT::secret_ref, "secretRef", json::kOmitEmpty),
      json::Field(&ConjurJWT::service_account_ref, "serviceAccountRef", json::kOmitEmpty));
};

// The two ways to sign in to Conjur, each optional. The key of the first is "apikey" in lower
// case, while FortanixProvider, NgrokAuth and BeyondtrustAuth write "apiKey".
struct ConjurAuth {
  std::optional<ConjurAPIKey> api_key;
  std::optional<ConjurJWT> jwt;

  bool operator==(const ConjurAuth&) const = default;
  static constexpr std::string_view kName = "ConjurAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&ConjurAuth::api_key, "apikey", json::kOmitEmpty),
      json::Field(&ConjurAuth::jwt, "jwt", json::kOmitEmpty));
};

// Configuration of a Conjur store. URL and auth are always written, and auth is {} when no method
// is engaged.
struct ConjurProvider {
  std::string url;
  // Text, whereas VaultProvider and KubernetesServer hold their bundle as bytes. ca_provider is
  // the alternative by reference, and both may be set.
  std::string ca_bundle;
  std::optional<CAProvider> ca_provider;
  ConjurAuth auth;

  bool operator==(const ConjurProvider&) const = default;
  static constexpr std::string_view kName = "ConjurProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&ConjurProvider::url, "url"),
      json::Field(&ConjurProvider::ca_bundle, "caBundle", json::kOmitEmpty),
      json::Field(&ConjurProvider::ca_provider, "caProvider", json::kOmitEmpty),
      json::Field(&ConjurProvider::auth, "auth"));
};

// Plain text or a selector, the same shape as ScalewayProviderSecretRef, SecretServerProviderRef
// and BeyondTrustProviderSecretRef. These types are not interchangeable, so code that resolves
// them is best written as a template over the two members.
struct DelineaProviderSecretRef {
  std::string value;
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const DelineaProviderSecretRef&) const = default;
  static constexpr std::string_view kName = "DelineaProviderSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&DelineaProviderSecretRef::value, "value", json::kOmitEmpty),
      json::Field(&DelineaProviderSecretRef::secret_ref, "secretRef", json::kOmitEmpty));
};

// Configuration of a Delinea vault. Both credentials and the tenant are always written, an unset
// credential as null; the URL template and the top-level domain are left out when empty.
struct DelineaProvider {
  std::optional<DelineaProviderSecretRef> client_id;
  std::optional<DelineaProviderSecretRef> client_secret;
  std::string tenant;
  // Kept as text. The record does not insert tenant or tld into it; the URL is put together by the
  // code that connects.
  std::string url_template;
  std::string tld;

  bool operator==(const DelineaProvider&) const = default;
  static constexpr std::string_view kName = "DelineaProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&DelineaProvider::client_id, "clientId"),
      json::Field(&DelineaProvider::client_secret, "clientSecret"),
      json::Field(&DelineaProvider::tenant, "tenant"),
      json::Field(&DelineaProvider::url_template, "urlTemplate", json::kOmitEmpty),
      json::Field(&DelineaProvider::tld, "tld", json::kOmitEmpty));
};

// Gives the user name or the password, as plain text or through a selector. With both set the type
// does not say which one wins, and with neither it writes {}.
struct SecretServerProviderRef {
  std::string value;
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const SecretServerProviderRef&) const = default;
  static constexpr std::string_view kName = "SecretServerProviderRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretServerProviderRef::value, "value", json::kOmitEmpty),
      json::Field(&SecretServerProviderRef::secret_ref, "secretRef", json::kOmitEmpty));
};

// Configuration of a Secret Server store. User name, password and address are always written, and
// the first two are null when unset.
struct SecretServerProvider {
  std::optional<SecretServerProviderRef> username;
  std::optional<SecretServerProviderRef> password;
  std::string domain;
  // Written as "serverURL", while ChefProvider and DVLSProvider write "serverUrl" for a member of
  // the same name.
  std::string server_url;
  std::vector<uint8_t> ca_bundle;
  std::optional<CAProvider> ca_provider;

  bool operator==(const SecretServerProvider&) const = default;
  static constexpr std::string_view kName = "SecretServerProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretServerProvider::username, "username"),
      json::Field(&SecretServerProvider::password, "password"),
      json::Field(&SecretServerProvider::domain, "domain", json::kOmitEmpty),
      json::Field(&SecretServerProvider::server_url, "serverURL"),
      json::Field(&SecretServerProvider::ca_bundle, "caBundle", json::kOmitEmpty),
      json::Field(&SecretServerProvider::ca_provider, "caProvider", json::kOmitEmpty));
};

// Selects the private key of a Chef user. The member is called secret_key, yet the JSON key is
// "privateKeySecretRef"; look for the latter in manifests.
struct ChefAuthSecretRef {
  SecretKeySelector secret_key;

  bool operator==(const ChefAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "ChefAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&ChefAuthSecretRef::secret_key, "privateKeySecretRef"));
};

// The level between provider and selector, so that the JSON reads
// auth.secretRef.privateKeySecretRef. Its secret_ref is a plain member and always written.
struct ChefAuth {
  ChefAuthSecretRef secret_ref;

  bool operator==(const ChefAuth&) const = default;
  static constexpr std::string_view kName = "ChefAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&ChefAuth::secret_ref, "secretRef"));
};

// Configuration of a Chef store. All three keys are always written; auth is null when unset. The
// user name is literal and written as "username", in one word.
struct ChefProvider {
  std::optional<ChefAuth> auth;
  std::string user_name;
  std::string server_url;

  bool operator==(const ChefProvider&) const = default;
  static constexpr std::string_view kName = "ChefProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&ChefProvider::auth, "auth"),
      json::Field(&ChefProvider::user_name, "username"),
      json::Field(&ChefProvider::server_url, "serverUrl"));
};

// A credential that can only come from a secret: unlike ScalewayProviderSecretRef there is no
// plain value beside the selector. The selector may still be unset, and the record then writes {}.
struct PulumiProviderSecretRef {
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const PulumiProviderSecretRef&) const = default;
  static constexpr std::string_view kName = "PulumiProviderSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&PulumiProviderSecretRef::secret_ref, "secretRef", json::kOmitEmpty));
};

// Configuration of a Pulumi store. Only the API address is left out when empty. The token is null
// when unset, and organization, project and environment appear even when blank.
struct PulumiProvider {
  std::string apiurl;
  std::optional<PulumiProviderSecretRef> access_token;
  std::string organization;
  std::string project;
  std::string environment;

  bool operator==(const PulumiProvider&) const = default;
  static constexpr std::string_view kName = "PulumiProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&PulumiProvider::apiurl, "apiUrl", json::kOmitEmpty),
      json::Field(&PulumiProvider::access_token, "accessToken"),
      json::Field(&PulumiProvider::organization, "organization"),
      json::Field(&PulumiProvider::project, "project"),
      json::Field(&PulumiProvider::environment, "environment"));
};

// The same shape as PulumiProviderSecretRef, again without a plain value. An engaged record does
// not prove that a secret was selected, so check the inner optional too.
struct FortanixProviderSecretRef {
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const FortanixProviderSecretRef&) const = default;
  static constexpr std::string_view kName = "FortanixProviderSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&FortanixProviderSecretRef::secret_ref, "secretRef", json::kOmitEmpty));
};

// Configuration of a Fortanix store. Both keys may be dropped, so a default provider writes {}. In
// contrast to PulumiProvider::access_token, an unset api_key is left out and not written as null.
struct FortanixProvider {
  std::string apiurl;
  std::optional<FortanixProviderSecretRef> api_key;

  bool operator==(const FortanixProvider&) const = default;
  static constexpr std::string_view kName = "FortanixProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&FortanixProvider::apiurl, "apiUrl", json::kOmitEmpty),
      json::Field(&FortanixProvider::api_key, "apiKey", json::kOmitEmpty));
};

// Selects the credentials for Password Depot. One selector serves for all of them, so how the user
// and password are laid out in the secret is up to the code that reads it.
struct PasswordDepotSecretRef {
  SecretKeySelector credentials;

  bool operator==(const PasswordDepotSecretRef&) const = default;
  static constexpr std::string_view kName = "PasswordDepotSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&PasswordDepotSecretRef::credentials, "credentials"));
};

// Adds the "secretRef" level. Nothing below the provider is optional, so the path
// auth.secretRef.credentials is always present in the JSON.
struct PasswordDepotAuth {
  PasswordDepotSecretRef secret_ref;

  bool operator==(const PasswordDepotAuth&) const = default;
  static constexpr std::string_view kName = "PasswordDepotAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&PasswordDepotAuth::secret_ref, "secretRef"));
};

// Configuration of a Password Depot store. Host, database and auth are always written, which makes
// a missing host visible as "".
struct PasswordDepotProvider {
  std::string host;
  std::string database;
  PasswordDepotAuth auth;

  bool operator==(const PasswordDepotProvider&) const = default;
  static constexpr std::string_view kName = "PasswordDepotProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&PasswordDepotProvider::host, "host"),
      json::Field(&PasswordDepotProvider::database, "database"),
      json::Field(&PasswordDepotProvider::auth, "auth"));
};

// Selects the private key of a Passbolt user and the password that goes with it. Both are
// optionals without kOmitEmpty, so each one unset is written as null, and a half-filled pair can
// be represented.
struct PassboltAuth {
  std::optional<SecretKeySelector> password_secret_ref;
  std::optional<SecretKeySelector> private_key_secret_ref;

  bool operator==(const PassboltAuth&) const = default;
  static constexpr std::string_view kName = "PassboltAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&PassboltAuth::password_secret_ref, "passwordSecretRef"),
      json::Field(&PassboltAuth::private_key_secret_ref, "privateKeySecretRef"));
};

// Configuration of a Passbolt store. An unset auth is null, which differs from an engaged one
// whose two selectors are null; code has to check both levels.
struct PassboltProvider {
  std::optional<PassboltAuth> auth;
  std::string host;

  bool operator==(const PassboltProvider&) const = default;
  static constexpr std::string_view kName = "PassboltProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&PassboltProvider::auth, "auth"),
      json::Field(&PassboltProvider::host, "host"));
};

// Selects the application id and secret for a DVLS server. The id comes from a secret too, unlike
// GithubProvider::app_id, which is a literal number.
struct DVLSAuthSecretRef {
  SecretKeySelector app_id;
  SecretKeySelector app_secret;

  bool operator==(const DVLSAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "DVLSAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&DVLSAuthSecretRef::app_id, "appId"),
      json::Field(&DVLSAuthSecretRef::app_secret, "appSecret"));
};

// Adds the "secretRef" level and nothing else. It is held by value, so both selector keys are
// always written.
struct DVLSAuth {
  DVLSAuthSecretRef secret_ref;

  bool operator==(const DVLSAuth&) const = default;
  static constexpr std::string_view kName = "DVLSAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&DVLSAuth::secret_ref, "secretRef"));
};

// Configuration of a DVLS store. Address and auth are always written.
struct DVLSProvider {
  std::string server_url;
  // Off by default and left out when false, so the key shows up in the JSON only for stores that
  // ask for it.
  bool insecure = false;
  DVLSAuth auth;

  bool operator==(const DVLSProvider&) const = default;
  static constexpr std::string_view kName = "DVLSProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&DVLSProvider::server_url, "serverUrl"),
      json::Field(&DVLSProvider::insecure, "insecure", json::kOmitEmpty),
      json::Field(&DVLSProvider::auth, "auth"));
};

// Client id and secret for Infisical, both by selector. In this group of credential records even
// ids and paths are selectors, so each one has to be resolved through a secret before use.
struct UniversalAuthCredentials {
  SecretKeySelector client_id;
  SecretKeySelector client_secret;

  bool operator==(const UniversalAuthCredentials&) const = default;
  static constexpr std::string_view kName = "UniversalAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&UniversalAuthCredentials::client_id, "clientId"),
      json::Field(&UniversalAuthCredentials::client_secret, "clientSecret"));
};

// Sign-in to Infisical with an Azure identity. The resource is a selector as well, not the text of
// the resource.
struct AzureAuthCredentials {
  SecretKeySelector identity_id;
  SecretKeySelector resource;

  bool operator==(const AzureAuthCredentials&) const = default;
  static constexpr std::string_view kName = "AzureAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&AzureAuthCredentials::identity_id, "identityId"),
      json::Field(&AzureAuthCredentials::resource, "resource"));
};

// Sign-in with a Google ID token. Only the Infisical identity is configured; AwsAuthCredentials
// has the same single field, and the two are told apart by their place in InfisicalAuth.
struct GcpIDTokenAuthCredentials {
  SecretKeySelector identity_id;

  bool operator==(const GcpIDTokenAuthCredentials&) const = default;
  static constexpr std::string_view kName = "GcpIDTokenAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&GcpIDTokenAuthCredentials::identity_id, "identityId"));
};

// Sign-in with a Google service account key. The second selector leads to a secret that contains a
// file path, and the key has then to be read from that path: two steps, not one.
struct GcpIamAuthCredentials {
  SecretKeySelector identity_id;
  SecretKeySelector service_account_key_file_path;

  bool operator==(const GcpIamAuthCredentials&) const = default;
  static constexpr std::string_view kName = "GcpIamAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&GcpIamAuthCredentials::identity_id, "identityId"),
      json::Field(&GcpIamAuthCredentials::service_account_key_file_path, "serviceAccountKeyFilePath"));
};

// Sign-in with a JWT kept in a secret. VaultJwtAuth can also ask for a service account token; this
// record has no such choice.
struct JwtAuthCredentials {
  SecretKeySelector identity_id;
  SecretKeySelector jwt;

  bool operator==(const JwtAuthCredentials&) const = default;
  static constexpr std::string_view kName = "JwtAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&JwtAuthCredentials::identity_id, "identityId"),
      json::Field(&JwtAuthCredentials::jwt, "jwt"));
};

// Sign-in with an LDAP user. The user name is a selector here, whereas VaultLdapAuth holds it as
// literal text.
struct LdapAuthCredentials {
  SecretKeySelector identity_id;
  SecretKeySelector ldap_password;
  SecretKeySelector ldap_username;

  bool operator==(const LdapAuthCredentials&) const = default;
  static constexpr std::string_view kName = "LdapAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&LdapAuthCredentials::identity_id, "identityId"),
      json::Field(&LdapAuthCredentials::ldap_password, "ldapPassword"),
      json::Field(&LdapAuthCredentials::ldap_username, "ldapUsername"));
};

// Sign-in with an Oracle Cloud user. The seven values are selectors and none is optional, so each
// key is always written.
struct OciAuthCredentials {
  SecretKeySelector identity_id;
  SecretKeySelector private_key;
  // Present in the JSON even for a key without a passphrase, since neither an optional nor
  // kOmitEmpty is used. Code that reads it has to recognize a selector with nothing in it.
  SecretKeySelector private_key_passphrase;
  SecretKeySelector fingerprint;
  SecretKeySelector user_id;
  SecretKeySelector tenancy_id;
  SecretKeySelector region;

  bool operator==(const OciAuthCredentials&) const = default;
  static constexpr std::string_view kName = "OciAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&OciAuthCredentials::identity_id, "identityId"),
      json::Field(&OciAuthCredentials::private_key, "privateKey"),
      json::Field(&OciAuthCredentials::private_key_passphrase, "privateKeyPassphrase"),
      json::Field(&OciAuthCredentials::fingerprint, "fingerprint"),
      json::Field(&OciAuthCredentials::user_id, "userId"),
      json::Field(&OciAuthCredentials::tenancy_id, "tenancyId"),
      json::Field(&OciAuthCredentials::region, "region"));
};

// Sign-in with a Kubernetes service account. The second selector yields the path of the token file
// and not the token.
struct KubernetesAuthCredentials {
  SecretKeySelector identity_id;
  SecretKeySelector service_account_token_path;

  bool operator==(const KubernetesAuthCredentials&) const = default;
  static constexpr std::string_view kName = "KubernetesAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&KubernetesAuthCredentials::identity_id, "identityId"),
      json::Field(&KubernetesAuthCredentials::service_account_token_path, "serviceAccountTokenPath"));
};

// Sign-in with an AWS identity. No AWS key is configured here; only the Infisical identity is
// named.
struct AwsAuthCredentials {
  SecretKeySelector identity_id;

  bool operator==(const AwsAuthCredentials&) const = default;
  static constexpr std::string_view kName = "AwsAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&AwsAuthCredentials::identity_id, "identityId"));
};

// Uses a ready access token, so unlike the other credential records for Infisical it has no client
// or identity id.
struct TokenAuthCredentials {
  SecretKeySelector access_token;

  bool operator==(const TokenAuthCredentials&) const = default;
  static constexpr std::string_view kName = "TokenAuthCredentials";
  static constexpr auto kFields = json::Fields(
      json::Field(&TokenAuthCredentials::access_token, "accessToken"));
};

// One optional for each way of signing in to Infisical. InfisicalProvider holds the record by
// value and writes "auth": {} when none is engaged. The type does not limit the number engaged, so
// code that goes through them in order lets the first one win.
struct InfisicalAuth {
  std::optional<UniversalAuthCredentials> universal_auth_credentials;
  std::optional<AzureAuthCredentials> azure_auth_credentials;
  // The JSON key is "gcpIdTokenAuthCredentials" with a small d in "Id", while the type is spelled
  // GcpIDTokenAuthCredentials.
  std::optional<GcpIDTokenAuthCredentials> gcp_id_token_auth_credentials;
  std::optional<GcpIamAuthCredentials> gcp_iam_auth_credentials;
  std::optional<JwtAuthCredentials> jwt_auth_credentials;
  std::optional<LdapAuthCredentials> ldap_auth_credentials;
  std::optional<OciAuthCredentials> oci_auth_credentials;
  std::optional<KubernetesAuthCredentials> kubernetes_auth_credentials;
  std::optional<AwsAuthCredentials> aws_auth_credentials;
  std::optional<TokenAuthCredentials> token_auth_credentials;

  bool operator==(const InfisicalAuth&) const = default;
  static constexpr std::string_view kName = "InfisicalAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&InfisicalAuth::universal_auth_credentials, "universalAuthCredentials", json::kOmitEmpty),
      json::Field(&InfisicalAuth::azure_auth_credentials, "azureAuthCredentials", json::kOmitEmpty),
      json::Field(&InfisicalAuth::gcp_id_token_auth_credentials, "gcpIdTokenAuthCredentials", json::kOmitEmpty),
      json::Field(&InfisicalAuth::gcp_iam_auth_credentials, "gcpIamAuthCredentials", json::kOmitEmpty),
      json::Field(&InfisicalAuth::jwt_auth_credentials, "jwtAuthCredentials", json::kOmitEmpty),
      json::Field(&InfisicalAuth::ldap_auth_credentials, "ldapAuthCredentials", json::kOmitEmpty),
      json::Field(&InfisicalAuth::oci_auth_credentials, "ociAuthCredentials", json::kOmitEmpty),
      json::Field(&InfisicalAuth::kubernetes_auth_credentials, "kubernetesAuthCredentials", json::kOmitEmpty),
      json::Field(&InfisicalAuth::aws_auth_credentials, "awsAuthCredentials", json::kOmitEmpty),
      json::Field(&InfisicalAuth::token_auth_credentials, "tokenAuthCredentials", json::kOmitEmpty));
};

// Says which secrets of an Infisical project the store covers. The slugs of environment and
// project are always written; the path and the two flags only when set.
struct MachineIdentityScopeInWorkspace {
  std::string secrets_path;
  // False is left out, as for expand_secret_references, so the JSON cannot show whether someone
  // turned them off on purpose.
  bool recursive = false;
  std::string environment_slug;
  std::string project_slug;
  bool expand_secret_references = false;

  bool operator==(const MachineIdentityScopeInWorkspace&) const = default;
  static constexpr std::string_view kName = "MachineIdentityScopeInWorkspace";
  static constexpr auto kFields = json::Fields(
      json::Field(&MachineIdentityScopeInWorkspace::secrets_path, "secretsPath", json::kOmitEmpty),
      json::Field(&MachineIdentityScopeInWorkspace::recursive, "recursive", json::kOmitEmpty),
      json::Field(&MachineIdentityScopeInWorkspace::environment_slug, "environmentSlug"),
      json::Field(&MachineIdentityScopeInWorkspace::project_slug, "projectSlug"),
      json::Field(&MachineIdentityScopeInWorkspace::expand_secret_references, "expandSecretReferences", json::kOmitEmpty));
};

// Configuration of an Infisical store. Auth and scope are plain members and always written, so the
// two slugs appear even in a default provider; the address and the CA settings are left out when
// empty.
struct InfisicalProvider {
  InfisicalAuth auth;
  MachineIdentityScopeInWorkspace secrets_scope;
  std::string host_api;
  std::vector<uint8_t> ca_bundle;
  std::optional<CAProvider> ca_provider;

  bool operator==(const InfisicalProvider&) const = default;
  static constexpr std::string_view kName = "InfisicalProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&InfisicalProvider::auth, "auth"),
      json::Field(&InfisicalProvider::secrets_scope, "secretsScope"),
      json::Field(&InfisicalProvider::host_api, "hostAPI", json::kOmitEmpty),
      json::Field(&InfisicalProvider::ca_bundle, "caBundle", json::kOmitEmpty),
      json::Field(&InfisicalProvider::ca_provider, "caProvider", json::kOmitEmpty));
};

// Plain text or a selector for one BeyondTrust credential. Neither member excludes the other, and
// a record with both empty writes {}.
struct BeyondTrustProviderSecretRef {
  std::string value;
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const BeyondTrustProviderSecretRef&) const = default;
  static constexpr std::string_view kName = "BeyondTrustProviderSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&BeyondTrustProviderSecretRef::value, "value", json::kOmitEmpty),
      json::Field(&BeyondTrustProviderSecretRef::secret_ref, "secretRef", json::kOmitEmpty));
};

// Credentials for BeyondTrust: an API key, a client id with its secret, and a certificate with its
// key. All are separate optionals, so incomplete pairs can be stored and have to be caught by the
// code that signs in.
struct BeyondtrustAuth {
  std::optional<BeyondTrustProviderSecretRef> api_key;
  std::optional<BeyondTrustProviderSecretRef> client_id;
  std::optional<BeyondTrustProviderSecretRef> client_secret;
  std::optional<BeyondTrustProviderSecretRef> certificate;
  std::optional<BeyondTrustProviderSecretRef> certificate_key;

  bool operator==(const BeyondtrustAuth&) const = default;
  static constexpr std::string_view kName = "BeyondtrustAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&BeyondtrustAuth::api_key, "apiKey", json::kOmitEmpty),
      json::Field(&BeyondtrustAuth::client_id, "clientId", json::kOmitEmpty),
      json::Field(&BeyondtrustAuth::client_secret, "clientSecret", json::kOmitEmpty),
      json::Field(&BeyondtrustAuth::certificate, "certificate", json::kOmitEmpty),
      json::Field(&BeyondtrustAuth::certificate_key, "certificateKey", json::kOmitEmpty));
};

// Connection and retrieval settings for BeyondTrust. The address and verifyCA are always written,
// the others only when they are not empty, false or 0.
struct BeyondtrustServer {
  std::string apiurl;
  std::string api_version;
  std::string retrieval_type;
  std::string separator;
  // False is left out of the JSON, in contrast to verify_ca below, so "do not decrypt" and "not
  // stated" look the same.
  bool decrypt = false;
  // Written even when false, so a store that does not verify the CA says so in its JSON. Note that
  // false is also the value of a default record; set it on purpose when building one in code.
  bool verify_ca = false;
  // 0 counts as empty and is left out, which makes it the same as no timeout given. The value is
  // signed and not checked for being positive.
  int64_t client_time_out_seconds = 0;

  bool operator==(const BeyondtrustServer&) const = default;
  static constexpr std::string_view kName = "BeyondtrustServer";
  static constexpr auto kFields = json::Fields(
      json::Field(&BeyondtrustServer::apiurl, "apiUrl"),
      json::Field(&BeyondtrustServer::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&BeyondtrustServer::retrieval_type, "retrievalType", json::kOmitEmpty),
      json::Field(&BeyondtrustServer::separator, "separator", json::kOmitEmpty),
      json::Field(&BeyondtrustServer::decrypt, "decrypt", json::kOmitEmpty),
      json::Field(&BeyondtrustServer::verify_ca, "verifyCA"),
      json::Field(&BeyondtrustServer::client_time_out_seconds, "clientTimeOutSeconds", json::kOmitEmpty));
};

// Configuration of a BeyondTrust store. Both parts are optionals without kOmitEmpty, so a default
// provider writes auth and server as null. Check server before reading the address.
struct BeyondtrustProvider {
  std::optional<BeyondtrustAuth> auth;
  std::optional<BeyondtrustServer> server;

  bool operator==(const BeyondtrustProvider&) const = default;
  static constexpr std::string_view kName = "BeyondtrustProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&BeyondtrustProvider::auth, "auth"),
      json::Field(&BeyondtrustProvider::server, "server"));
};

// Selects the key pair for Cloud.ru. The key of the second selector is "accessKeySecretSecretRef":
// the member name ends in secret and the suffix follows.
struct CSMAuthSecretRef {
  SecretKeySelector access_key_id;
  SecretKeySelector access_key_secret;

  bool operator==(const CSMAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "CSMAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&CSMAuthSecretRef::access_key_id, "accessKeyIDSecretRef"),
      json::Field(&CSMAuthSecretRef::access_key_secret, "accessKeySecretSecretRef"));
};

// Wraps the key pair and leaves it out when unset. CloudruSMProvider holds this by value, so
// "auth" is there in any case, possibly as {}.
struct CSMAuth {
  std::optional<CSMAuthSecretRef> secret_ref;

  bool operator==(const CSMAuth&) const = default;
  static constexpr std::string_view kName = "CSMAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&CSMAuth::secret_ref, "secretRef", json::kOmitEmpty));
};

// Configuration of a Cloud.ru store. The project id is left out when empty, so a default provider
// writes only its auth object.
struct CloudruSMProvider {
  CSMAuth auth;
  std::string project_id;

  bool operator==(const CloudruSMProvider&) const = default;
  static constexpr std::string_view kName = "CloudruSMProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&CloudruSMProvider::auth, "auth"),
      json::Field(&CloudruSMProvider::project_id, "projectID", json::kOmitEmpty));
};

// Selects an access key pair and an optional token for Volcengine. Unlike in AWSAuthSecretRef the
// keys have no suffix: "accessKeyID" holds a selector and not the id.
struct VolcengineAuthSecretRef {
  SecretKeySelector access_key_id;
  SecretKeySelector secret_access_key;
  std::optional<SecretKeySelector> token;

  bool operator==(const VolcengineAuthSecretRef&) const = default;
  static constexpr std::string_view kName = "VolcengineAuthSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&VolcengineAuthSecretRef::access_key_id, "accessKeyID"),
      json::Field(&VolcengineAuthSecretRef::secret_access_key, "secretAccessKey"),
      json::Field(&VolcengineAuthSecretRef::token, "token", json::kOmitEmpty));
};

// The way to sign in to Volcengine. With no secret reference it writes {}, which differs from
// VolcengineProvider::auth being unset.
struct VolcengineAuth {
  std::optional<VolcengineAuthSecretRef> secret_ref;

  bool operator==(const VolcengineAuth&) const = default;
  static constexpr std::string_view kName = "VolcengineAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&VolcengineAuth::secret_ref, "secretRef", json::kOmitEmpty));
};

// Configuration of a Volcengine store. The region is always written, auth only when engaged, so
// there are two levels to check before the key pair can be read.
struct VolcengineProvider {
  std::string region;
  std::optional<VolcengineAuth> auth;

  bool operator==(const VolcengineProvider&) const = default;
  static constexpr std::string_view kName = "VolcengineProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&VolcengineProvider::region, "region"),
      json::Field(&VolcengineProvider::auth, "auth", json::kOmitEmpty));
};

// A credential for ngrok that can only come from a secret. The selector is optional and left out
// when unset.
struct NgrokProviderSecretRef {
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const NgrokProviderSecretRef&) const = default;
  static constexpr std::string_view kName = "NgrokProviderSecretRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&NgrokProviderSecretRef::secret_ref, "secretRef", json::kOmitEmpty));
};

// Wraps the API key. Both this level and the one below are optional, so an engaged api_key may
// still hold no selector.
struct NgrokAuth {
  std::optional<NgrokProviderSecretRef> api_key;

  bool operator==(const NgrokAuth&) const = default;
  static constexpr std::string_view kName = "NgrokAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&NgrokAuth::api_key, "apiKey", json::kOmitEmpty));
};

// Names the vault by a single text, always written. It is an object of its own in the JSON,
// "vault": {"name": ...}, where OnePasswordSDKProvider has a plain string under the same key.
struct NgrokVault {
  std::string name;

  bool operator==(const NgrokVault&) const = default;
  static constexpr std::string_view kName = "NgrokVault";
  static constexpr auto kFields = json::Fields(
      json::Field(&NgrokVault::name, "name"));
};

// Configuration of an ngrok store. Auth and vault are always written, the address only when set.
struct NgrokProvider {
  std::string apiurl;
  NgrokAuth auth;
  NgrokVault vault;

  bool operator==(const NgrokProvider&) const = default;
  static constexpr std::string_view kName = "NgrokProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&NgrokProvider::apiurl, "apiUrl", json::kOmitEmpty),
      json::Field(&NgrokProvider::auth, "auth"),
      json::Field(&NgrokProvider::vault, "vault"));
};

// The user name for Barbican, as plain text or through a selector. The password has a type of its
// own, BarbicanProviderPasswordRef, that lacks the plain form.
struct BarbicanProviderUsernameRef {
  std::string value;
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const BarbicanProviderUsernameRef&) const = default;
  static constexpr std::string_view kName = "BarbicanProviderUsernameRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&BarbicanProviderUsernameRef::value, "value", json::kOmitEmpty),
      json::Field(&BarbicanProviderUsernameRef::secret_ref, "secretRef", json::kOmitEmpty));
};

// A password that can only be given through a selector. The optional has no kOmitEmpty, so an
// unset one writes "secretRef": null, while BarbicanProviderUsernameRef leaves the same key out.
struct BarbicanProviderPasswordRef {
  std::optional<SecretKeySelector> secret_ref;

  bool operator==(const BarbicanProviderPasswordRef&) const = default;
  static constexpr std::string_view kName = "BarbicanProviderPasswordRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&BarbicanProviderPasswordRef::secret_ref, "secretRef"));
};

// Name and password, both plain members, so a default record writes "username": {} and a password
// object with a null reference in it.
struct BarbicanAuth {
  BarbicanProviderUsernameRef username;
  BarbicanProviderPasswordRef password;

  bool operator==(const BarbicanAuth&) const = default;
  static constexpr std::string_view kName = "BarbicanAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&BarbicanAuth::username, "username"),
      json::Field(&BarbicanAuth::password, "password"));
};

// Configuration of a Barbican store. The four texts are left out when empty and only auth is
// always written, so a missing address does not show in the JSON and has to be checked in code.
struct BarbicanProvider {
  std::string auth_url;
  std::string tenant_name;
  std::string domain_name;
  std::string region;
  BarbicanAuth auth;

  bool operator==(const BarbicanProvider&) const = default;
  static constexpr std::string_view kName = "BarbicanProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&BarbicanProvider::auth_url, "authURL", json::kOmitEmpty),
      json::Field(&BarbicanProvider::tenant_name, "tenantName", json::kOmitEmpty),
      json::Field(&BarbicanProvider::domain_name, "domainName", json::kOmitEmpty),
      json::Field(&BarbicanProvider::region, "region", json::kOmitEmpty),
      json::Field(&BarbicanProvider::auth, "auth"));
};

// Two ways to sign in to Nebius, but held as plain members and not as optionals. Both keys are
// always written, so which one is in use can only be found by looking into the selectors.
struct NebiusAuth {
  SecretKeySelector service_account_creds;
  SecretKeySelector token;

  bool operator==(const NebiusAuth&) const = default;
  static constexpr std::string_view kName = "NebiusAuth";
  static constexpr auto kFields = json::Fields(
      json::Field(&NebiusAuth::service_account_creds, "serviceAccountCredsSecretRef"),
      json::Field(&NebiusAuth::token, "tokenSecretRef"));
};

// Points to a CA certificate by one selector, as YandexCAProvider does, and with the same key
// "certSecretRef". The two types are separate.
struct NebiusCAProvider {
  SecretKeySelector certificate;

  bool operator==(const NebiusCAProvider&) const = default;
  static constexpr std::string_view kName = "NebiusCAProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&NebiusCAProvider::certificate, "certSecretRef"));
};

// Configuration of a Nebius MysteryBox store. The API domain and auth are always written, the CA
// only when engaged.
struct NebiusMysteryboxProvider {
  std::string api_domain;
  NebiusAuth auth;
  std::optional<NebiusCAProvider> ca_provider;

  bool operator==(const NebiusMysteryboxProvider&) const = default;
  static constexpr std::string_view kName = "NebiusMysteryboxProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&NebiusMysteryboxProvider::api_domain, "apiDomain"),
      json::Field(&NebiusMysteryboxProvider::auth, "auth"),
      json::Field(&NebiusMysteryboxProvider::ca_provider, "caProvider", json::kOmitEmpty));
};

// Names another store by a single text. SecretStoreRef is the fuller form with a kind; here the
// kind is not part of the reference.
struct MorvaneStoreRef {
  std::string name;

  bool operator==(const MorvaneStoreRef&) const = default;
  static constexpr std::string_view kName = "MorvaneStoreRef";
  static constexpr auto kFields = json::Fields(
      json::Field(&MorvaneStoreRef::name, "name"));
};

// Configuration that consists of a reference to a store and no credentials. The key "storeRef" is
// always written, with the name inside even when empty.
struct MorvaneProvider {
  MorvaneStoreRef store_ref;

  bool operator==(const MorvaneProvider&) const = default;
  static constexpr std::string_view kName = "MorvaneProvider";
  static constexpr auto kFields = json::Fields(
      json::Field(&MorvaneProvider::store_ref, "storeRef"));
};

// One optional for each provider, so the engaged one tells what kind of store this is. It is not a
// variant: several or none can be engaged, and code that picks a provider has to check for that.
// The JSON keys are lower case without separators, apart from "onepasswordSDK".
struct SecretStoreProvider {
  // Each optional keeps its record inside this object and not on the heap, so the size is that of
  // all providers together. Pass it by reference, and copy it only where a separate value is
  // needed.
  std::optional<AWSProvider> aws;
  std::optional<AzureKVProvider> azure_kv;
  std::optional<AkeylessProvider> akeyless;
  std::optional<BitwardenSecretsManagerProvider> bitwarden_secrets_manager;
  std::optional<VaultProvider> vault;
  std::optional<GCPSMProvider> gcpsm;
  std::optional<OracleProvider> oracle;
  std::optional<IBMProvider> ibm;
  std::optional<YandexCertificateManagerProvider> yandex_certificate_manager;
  std::optional<YandexLockboxProvider> yandex_lockbox;
  std::optional<GithubProvider> github;
  std::optional<GitlabProvider> gitlab;
  std::optional<OnePasswordProvider> one_password;
  std::optional<OnePasswordSDKProvider> one_password_sdk;
  std::optional<WebhookProvider> webhook;
  std::optional<KubernetesProvider> kubernetes;
  std::optional<FakeProvider> fake;
  std::optional<SenhaseguraProvider> senhasegura;
  std::optional<ScalewayProvider> scaleway;
  std::optional<DopplerProvider> doppler;
  std::optional<PreviderProvider> previder;
  std::optional<OnboardbaseProvider> onboardbase;
  std::optional<KeeperSecurityProvider> keeper_security;
  std::optional<ConjurProvider> conjur;
  std::optional<DelineaProvider> delinea;
  std::optional<SecretServerProvider> secret_server;
  std::optional<ChefProvider> chef;
  std::optional<PulumiProvider> pulumi;
  std::optional<FortanixProvider> fortanix;
  std::optional<PasswordDepotProvider> password_depot;
  std::optional<PassboltProvider> passbolt;
  std::optional<DVLSProvider> dvls;
  std::optional<InfisicalProvider> infisical;
  std::optional<BeyondtrustProvider> beyondtrust;
  std::optional<CloudruSMProvider> cloudru_sm;
  std::optional<VolcengineProvider> volcengine;
  std::optional<NgrokProvider> ngrok;
  std::optional<BarbicanProvider> barbican;
  std::optional<NebiusMysteryboxProvider> nebius_mysterybox;
  // The member and its key are "morvanespaces" while the type is MorvaneProvider, so a search for
  // the type name does not lead to the key.
  std::optional<MorvaneProvider> morvanespaces;

  // Equal means the same set of engaged providers with equal contents. An engaged default record
  // and an unset one are unequal, since the optionals differ.
  bool operator==(const SecretStoreProvider&) const = default;
  static constexpr std::string_view kName = "SecretStoreProvider";
  // A new provider needs a member above and a line here. Forgetting the line gives no compile
  // error: the provider would be copied and compared but missing from the JSON.
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretStoreProvider::aws, "aws", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::azure_kv, "azurekv", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::akeyless, "akeyless", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::bitwarden_secrets_manager, "bitwardensecretsmanager", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::vault, "vault", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::gcpsm, "gcpsm", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::oracle, "oracle", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::ibm, "ibm", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::yandex_certificate_manager, "yandexcertificatemanager", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::yandex_lockbox, "yandexlockbox", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::github, "github", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::gitlab, "gitlab", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::one_password, "onepassword", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::one_password_sdk, "onepasswordSDK", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::webhook, "webhook", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::kubernetes, "kubernetes", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::fake, "fake", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::senhasegura, "senhasegura", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::scaleway, "scaleway", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::doppler, "doppler", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::previder, "previder", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::onboardbase, "onboardbase", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::keeper_security, "keepersecurity", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::conjur, "conjur", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::delinea, "delinea", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::secret_server, "secretserver", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::chef, "chef", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::pulumi, "pulumi", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::fortanix, "fortanix", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::password_depot, "passworddepot", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::passbolt, "passbolt", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::dvls, "dvls", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::infisical, "infisical", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::beyondtrust, "beyondtrust", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::cloudru_sm, "cloudrusm", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::volcengine, "volcengine", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::ngrok, "ngrok", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::barbican, "barbican", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::nebius_mysterybox, "nebiusmysterybox", json::kOmitEmpty),
      json::Field(&SecretStoreProvider::morvanespaces, "morvanespaces", json::kOmitEmpty));
};

// How often and at what distance to retry. Both are optionals, so a maximum of 0 retries is a
// value of its own and not the same as "not given".
struct SecretStoreRetrySettings {
  std::optional<int32_t> max_retries;
  // Text and not a meta::Duration, so a malformed interval gets through this type and shows only
  // when the text is parsed.
  std::optional<std::string> retry_interval;

  bool operator==(const SecretStoreRetrySettings&) const = default;
  static constexpr std::string_view kName = "SecretStoreRetrySettings";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretStoreRetrySettings::max_retries, "maxRetries", json::kOmitEmpty),
      json::Field(&SecretStoreRetrySettings::retry_interval, "retryInterval", json::kOmitEmpty));
};

// Limits which namespaces may use a store, by selector, by name or by regular expression. The type
// does not say how the three combine, and a condition with none of them set writes {}.
struct ClusterSecretStoreCondition {
  std::optional<meta::LabelSelector> namespace_selector;
  std::vector<std::string> namespaces;
  // Patterns as text, neither compiled nor checked here. Code that matches against them has to
  // handle one that does not compile.
  std::vector<std::string> namespace_regexes;

  bool operator==(const ClusterSecretStoreCondition&) const = default;
  static constexpr std::string_view kName = "ClusterSecretStoreCondition";
  static constexpr auto kFields = json::Fields(
      json::Field(&ClusterSecretStoreCondition::namespace_selector, "namespaceSelector", json::kOmitEmpty),
      json::Field(&ClusterSecretStoreCondition::namespaces, "namespaces", json::kOmitEmpty),
      json::Field(&ClusterSecretStoreCondition::namespace_regexes, "namespaceRegexes", json::kOmitEmpty));
};

// Desired state of a store, shared by SecretStore and ClusterSecretStore, so a field meant for one
// of them appears in the other too. Conditions are such a case: their type is named after the
// cluster store, yet a SecretStore can carry them.
struct SecretStoreSpec {
  std::string controller;
  // Optional but without kOmitEmpty, so a spec without a provider writes "provider": null. Two
  // checks are needed before use: that this is engaged, and that one of the providers inside is.
  std::optional<SecretStoreProvider> provider;
  std::optional<SecretStoreRetrySettings> retry_settings;
  // A bare integer and not a meta::Duration as in ExternalSecretSpec under the same JSON key
  // "refreshInterval". 0 is left out and so cannot be told from an interval that was never set.
  int64_t refresh_interval = 0;
  // An empty list is dropped and means that no condition was stated. A list with one empty
  // condition is something else and is written as [{}].
  std::vector<ClusterSecretStoreCondition> conditions;

  bool operator==(const SecretStoreSpec&) const = default;
  static constexpr std::string_view kName = "SecretStoreSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretStoreSpec::controller, "controller", json::kOmitEmpty),
      json::Field(&SecretStoreSpec::provider, "provider"),
      json::Field(&SecretStoreSpec::retry_settings, "retrySettings", json::kOmitEmpty),
      json::Field(&SecretStoreSpec::refresh_interval, "refreshInterval", json::kOmitEmpty),
      json::Field(&SecretStoreSpec::conditions, "conditions", json::kOmitEmpty));
};

// One observed condition of a store, with the same fields as ExternalSecretStatusCondition. Reason
// and message are dropped when empty; the transition time is always written.
struct SecretStoreStatusCondition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
  meta::Time last_transition_time;

  bool operator==(const SecretStoreStatusCondition&) const = default;
  static constexpr std::string_view kName = "SecretStoreStatusCondition";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretStoreStatusCondition::type, "type"),
      json::Field(&SecretStoreStatusCondition::status, "status"),
      json::Field(&SecretStoreStatusCondition::reason, "reason", json::kOmitEmpty),
      json::Field(&SecretStoreStatusCondition::message, "message", json::kOmitEmpty),
      json::Field(&SecretStoreStatusCondition::last_transition_time, "lastTransitionTime"));
};

// Observed state of a store, shared by both store kinds. Both fields are dropped when empty, so a
// store that nothing has looked at yet writes "status": {}.
struct SecretStoreStatus {
  // Not unique by type, since it is a vector. GetStatus returns a copy of the list, so after
  // changing a condition in it the whole status has to go back through SetStatus.
  std::vector<SecretStoreStatusCondition> conditions;
  std::string capabilities;

  bool operator==(const SecretStoreStatus&) const = default;
  static constexpr std::string_view kName = "SecretStoreStatus";
  static constexpr auto kFields = json::Fields(
      json::Field(&SecretStoreStatus::conditions, "conditions", json::kOmitEmpty),
      json::Field(&SecretStoreStatus::capabilities, "capabilities", json::kOmitEmpty));
};

// The operations that SecretStore and ClusterSecretStore share.
class GenericStore {
 public:
  // Virtual because Copy returns a unique_ptr to this base: deleting a SecretStore through it
  // would be undefined behaviour without a virtual destructor.
  virtual ~GenericStore() = default;
  // A deep copy as a generic store.
  virtual std::unique_ptr<GenericStore> Copy() const = 0;
  // "SecretStore" or "ClusterSecretStore".
  virtual std::string GetKind() const = 0;
  // "namespace/name" ("/name" without a namespace).
  virtual std::string GetNamespacedName() const = 0;
  // The store's own metadata, type header and spec (not copies).
  virtual meta::ObjectMeta* GetObjectMeta() = 0;
  // The reference stays valid as long as the store lives, and writing through it changes the
  // store. It is not const, so a store known only as const can be read through Copy but not
  // through this method.
  virtual meta::TypeMeta& GetTypeMeta() = 0;
  // Gives access for reading and for writing, with no setter in between. To change a store without
  // touching the shared one, call Copy first and edit the spec of the result.
  virtual SecretStoreSpec& GetSpec() = 0;
  // Returns a copy, unlike GetSpec, so an edit to the result is lost unless it is handed to
  // SetStatus.
  virtual SecretStoreStatus GetStatus() const = 0;
  // Replaces the whole status, conditions and capabilities together. To change one part, take
  // GetStatus, edit it and pass the result back.
  virtual void SetStatus(SecretStoreStatus s) = 0;
  // The store as a runtime object.
  virtual runtime::Object& AsObject() = 0;

  // The class has no data members, so this yields true for any two stores seen as GenericStore,
  // whatever they contain. It has to exist because the defaulted operator== of the two store types
  // also compares their bases. Compare the concrete types to learn whether two stores are equal.
  bool operator==(const GenericStore&) const = default;
};

// A store that belongs to a namespace. It has type header, metadata, spec and status as its own
// members and implements GenericStore on them, so code can handle it and ClusterSecretStore
// through one interface. Both share the spec and status types.
struct SecretStore : public runtime::ObjectBase<SecretStore>, public GenericStore {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  SecretStoreSpec spec;
  SecretStoreStatus status;

  // Runs the copy constructor, which copies all four parts by value. The result keeps its dynamic
  // type SecretStore, and the caller owns it; later edits on either side do not reach the other.
  std::unique_ptr<GenericStore> Copy() const override { return std::make_unique<SecretStore>(*this); }
  // Comes from the type and not from type_meta, so it is right even for a store built in code
  // whose type header was never filled.
  std::string GetKind() const override { return std::string(kName); }
  // Joins the two with a slash and no check: namespace "team" and name "db" give "team/db". If the
  // text is used as a map key, keep in mind that it does not contain the kind.
  std::string GetNamespacedName() const override { return metadata.namespace_ + "/" + metadata.name; }
  // Never null, since it is the address of a member. It points into this store and dangles once
  // the store is destroyed.
  meta::ObjectMeta* GetObjectMeta() override { return &metadata; }
  meta::TypeMeta& GetTypeMeta() override { return type_meta; }
  SecretStoreSpec& GetSpec() override { return spec; }
  SecretStoreStatus GetStatus() const override { return status; }
  // Takes the status by value and moves it in, so a caller that passes a temporary or a moved
  // status pays for no copy of the conditions.
  void SetStatus(SecretStoreStatus s) override { status = std::move(s); }
  // Converts to the other base of this struct. GenericStore does not derive from runtime::Object,
  // so code that holds only a GenericStore needs this virtual call to reach the object.
  runtime::Object& AsObject() override { return *this; }

  bool operator==(const SecretStore&) const = default;
  static constexpr std::string_view kName = "SecretStore";
  // Inline names no key: the fields of type_meta stand directly beside metadata, spec and status
  // and not in an object of their own. The other three are always written, an empty status
  // included.
  static constexpr auto kFields = json::Fields(
      json::Inline(&SecretStore::type_meta),
      json::Field(&SecretStore::metadata, "metadata"),
      json::Field(&SecretStore::spec, "spec"),
      json::Field(&SecretStore::status, "status"));
};

// A store for the whole cluster, with the same members and methods as SecretStore. The two are
// separate types without a shared implementation, so a change to a method or to the field table of
// one has to be repeated in the other.
struct ClusterSecretStore : public runtime::ObjectBase<ClusterSecretStore>, public GenericStore {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  SecretStoreSpec spec;
  SecretStoreStatus status;

  // Names ClusterSecretStore explicitly. Each store type needs its own override, because only
  // there is the full type known that has to be copied.
  std::unique_ptr<GenericStore> Copy() const override { return std::make_unique<ClusterSecretStore>(*this); }
  std::string GetKind() const override { return std::string(kName); }
  // Uses the same formula as SecretStore, so a cluster store named "shared" without a namespace
  // gives "/shared". Code that splits the text at the slash has to accept an empty first part.
  std::string GetNamespacedName() const override { return metadata.namespace_ + "/" + metadata.name; }
  meta::ObjectMeta* GetObjectMeta() override { return &metadata; }
  meta::TypeMeta& GetTypeMeta() override { return type_meta; }
  SecretStoreSpec& GetSpec() override { return spec; }
  SecretStoreStatus GetStatus() const override { return status; }
  // Nothing is merged: conditions that the new status does not contain are gone afterwards.
  void SetStatus(SecretStoreStatus s) override { status = std::move(s); }
  runtime::Object& AsObject() override { return *this; }

  bool operator==(const ClusterSecretStore&) const = default;
  static constexpr std::string_view kName = "ClusterSecretStore";
  // Has to list the same four entries as the table in SecretStore, so that both kinds keep the
  // same JSON layout. Only the member pointers differ.
  static constexpr auto kFields = json::Fields(
      json::Inline(&ClusterSecretStore::type_meta),
      json::Field(&ClusterSecretStore::metadata, "metadata"),
      json::Field(&ClusterSecretStore::spec, "spec"),
      json::Field(&ClusterSecretStore::status, "status"));
};

using SecretStoreList = runtime::List<SecretStore, "SecretStoreList">;

using ClusterSecretStoreList = runtime::List<ClusterSecretStore, "ClusterSecretStoreList">;

}  // namespace qo::externalsecrets::v1

// Stands outside the namespaces, so the types are named in full. The ten types listed here are the
// same ten that have a QO_JSON_INSTANTIATE_ENCODE line, five in instantiate_secrets_encode.cc and
// five in instantiate_stores_encode.cc. A kind added to this list needs its line there too.
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::ExternalSecret);
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::ExternalSecretList);
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::ClusterExternalSecret);
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::ClusterExternalSecretList);
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::SecretStore);
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::SecretStoreList);
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::ClusterSecretStore);
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::ClusterSecretStoreList);
// Listed by itself although ExternalSecret contains it; its encoder is instantiated together with
// the external-secret kinds. ClusterExternalSecretSpec embeds the same type.
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::ExternalSecretSpec);
// The provider record has an entry of its own, while SecretStoreSpec around it has none. Its
// encoder is instantiated beside the store kinds.
QO_JSON_EXTERN_RECORD(qo::externalsecrets::v1::SecretStoreProvider);
