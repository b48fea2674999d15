// Crossplane's package values (group pkg.crossplane.io) that other package
// kinds embed: the package and package-revision specs and statuses, the
// applied image-config references and the runtime-config reference.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record.h"
#include "sdk/apis/crossplane/crossplane.h"
#include "sdk/apis/meta/meta.h"

namespace qo::crossplane {

using StringMap = std::map<std::string, std::string>;

// The fields every package object holds inline.
struct PackageSpec {
  // Written even when empty, because its field below has no omit flag.
  std::string package;
  // Absent and present are distinct states: an unset policy leaves its key out.
  std::optional<std::string> revision_activation_policy;
  // Optional so that a limit of 0 can be told from no limit given: 0 is written as
  // "revisionHistoryLimit":0, while an unset value writes no key.
  std::optional<int64_t> revision_history_limit;
  std::vector<meta::LocalObjectReference> package_pull_secrets;
  std::optional<std::string> package_pull_policy;
  // Three states: unset, false and true. A present false is written out, so replacing this with a
  // plain bool would lose the difference between false and unset.
  std::optional<bool> ignore_crossplane_constraints;
  std::optional<bool> skip_dependency_resolution;
  // The map is ordered by key, so two label sets compare equal whatever order their entries were
  // inserted in. An empty map is left out of the JSON.
  StringMap common_labels;
  StringMap common_annotations;

  // Compares member by member, so an unset optional differs from one holding false or 0, and pull
  // secrets in another order make two specs unequal.
  bool operator==(const PackageSpec&) const = default;
  static constexpr std::string_view kName = "PackageSpec";
  // The order of this list is the order of the keys in the written JSON, and the strings are the
  // wire names; changing either changes the output.
  static constexpr auto kFields = json::Fields(
      json::Field(&PackageSpec::package, "package"),
      json::Field(&PackageSpec::revision_activation_policy, "revisionActivationPolicy", json::kOmitEmpty),
      json::Field(&PackageSpec::revision_history_limit, "revisionHistoryLimit", json::kOmitEmpty),
      json::Field(&PackageSpec::package_pull_secrets, "packagePullSecrets", json::kOmitEmpty),
      json::Field(&PackageSpec::package_pull_policy, "packagePullPolicy", json::kOmitEmpty),
      json::Field(&PackageSpec::ignore_crossplane_constraints, "ignoreCrossplaneConstraints", json::kOmitEmpty),
      json::Field(&PackageSpec::skip_dependency_resolution, "skipDependencyResolution", json::kOmitEmpty),
      json::Field(&PackageSpec::common_labels, "commonLabels", json::kOmitEmpty),
      json::Field(&PackageSpec::common_annotations, "commonAnnotations", json::kOmitEmpty));
};

// The fields every package-revision object holds inline.
struct PackageRevisionSpec {
  // Has no omit flag, so an unset state is still written, as "desiredState":"".
  std::string desired_state;
  // Its JSON key is "image", unlike the member of the same name in PackageSpec, whose key is
  // "package". Text written for one spec therefore does not fill this member of the other.
  std::string package;
  std::vector<meta::LocalObjectReference> package_pull_secrets;
  std::optional<std::string> package_pull_policy;
  // A plain integer that is always written, so a default revision appears as "revision":0 and
  // cannot be told from one set to 0.
  int64_t revision = 0;
  // As in PackageSpec, unset and false are kept apart in both the JSON and the comparison.
  std::optional<bool> ignore_crossplane_constraints;
  std::optional<bool> skip_dependency_resolution;
  StringMap common_labels;
  StringMap common_annotations;

  bool operator==(const PackageRevisionSpec&) const = default;
  static constexpr std::string_view kName = "PackageRevisionSpec";
  // Only the desired state, the image and the revision are written unconditionally; a default spec
  // gives {"desiredState":"","image":"","revision":0}.
  static constexpr auto kFields = json::Fields(
      json::Field(&PackageRevisionSpec::desired_state, "desiredState"),
      json::Field(&PackageRevisionSpec::package, "image"),
      json::Field(&PackageRevisionSpec::package_pull_secrets, "packagePullSecrets", json::kOmitEmpty),
      json::Field(&PackageRevisionSpec::package_pull_policy, "packagePullPolicy", json::kOmitEmpty),
      json::Field(&PackageRevisionSpec::revision, "revision"),
      json::Field(&PackageRevisionSpec::ignore_crossplane_constraints, "ignoreCrossplaneConstraints", json::kOmitEmpty),
      json::Field(&PackageRevisionSpec::skip_dependency_resolution, "skipDependencyResolution", json::kOmitEmpty),
      json::Field(&PackageRevisionSpec::common_labels, "commonLabels", json::kOmitEmpty),
      json::Field(&PackageRevisionSpec::common_annotations, "commonAnnotations", json::kOmitEmpty));
};

// An image config applied to a package, and why.
struct ImageConfigRef {
  std::string name;
  // The key by which MergeImageConfigRefs and ClearImageConfigRef find an entry. The type itself
  // does not keep reasons unique within a list, so a list filled directly can hold duplicates: a
  // merge overwrites all of them, a clear removes just the first.
  std::string reason;

  bool operator==(const ImageConfigRef&) const = default;
  static constexpr std::string_view kName = "ImageConfigRef";
  // Neither member is omitted when empty, so a default reference writes {"name":"","reason":""}.
  static constexpr auto kFields =
      json::Fields(json::Field(&ImageConfigRef::name, "name"), json::Field(&ImageConfigRef::reason, "reason"));
};

// A reference to an object of any kind by name.
struct TypedReference {
  std::string api_version;
  std::string kind;
  std::string name;
  // The one member left out when empty; the other three are written regardless.
  std::string uid;

  bool operator==(const TypedReference&) const = default;
  static constexpr std::string_view kName = "TypedReference";
  static constexpr auto kFields = json::Fields(
      json::Field(&TypedReference::api_version, "apiVersion"), json::Field(&TypedReference::kind, "kind"),
      json::Field(&TypedReference::name, "name"), json::Field(&TypedReference::uid, "uid", json::kOmitEmpty));
};

// The runtime-config reference of Crossplane's package interfaces.
struct RuntimeConfigReference {
  // Version and kind are optional here, while TypedReference holds them as plain strings that are
  // always written. A reference with just a name of "x" writes {"name":"x"}.
  std::optional<std::string> api_version;
  std::optional<std::string> kind;
  std::string name;

  bool operator==(const RuntimeConfigReference&) const = default;
  static constexpr std::string_view kName = "RuntimeConfigReference";
  static constexpr auto kFields =
      json::Fields(json::Field(&RuntimeConfigReference::api_version, "apiVersion", json::kOmitEmpty),
                   json::Field(&RuntimeConfigReference::kind, "kind", json::kOmitEmpty),
                   json::Field(&RuntimeConfigReference::name, "name"));
};

// Replaces the entry of each given reference's reason (every one of them),
// appending it when no entry has that reason.
void MergeImageConfigRefs(std::vector<ImageConfigRef>& refs, const std::vector<ImageConfigRef>& add);
// Removes the first entry of `reason`; the others keep their order.
void ClearImageConfigRef(std::vector<ImageConfigRef>& refs, std::string_view reason);

// The observed state of a package: conditions inline, then these.
struct PackageStatus {
  // Inlined, so "conditions" sits beside "currentRevision" and the other keys instead of under a
  // key of its own.
  ConditionedStatus conditioned_status;
  std::string current_revision;
  std::string current_identifier;
  // Change this through MergeImageConfigRefs and ClearImageConfigRef to replace or remove entries
  // by reason. Order matters to operator==, so the same references in another order count as a
  // change.
  std::vector<ImageConfigRef> applied_image_config_refs;
  std::string resolved_package;

  // Stricter than ConditionedStatus::Equal: condition order and transition times count here too.
  // Call Equal on the conditions when those differences should not matter.
  bool operator==(const PackageStatus&) const = default;
  static constexpr std::string_view kName = "PackageStatus";
  // Everything here is omitted when empty, so a default status writes {}.
  static constexpr auto kFields =
      json::Fields(json::Inline(&PackageStatus::conditioned_status),
                   json::Field(&PackageStatus::current_revision, "currentRevision", json::kOmitEmpty),
                   json::Field(&PackageStatus::current_identifier, "currentIdentifier", json::kOmitEmpty),
                   json::Field(&PackageStatus::applied_image_config_refs, "appliedImageConfigRefs", json::kOmitEmpty),
                   json::Field(&PackageStatus::resolved_package, "resolvedPackage", json::kOmitEmpty));
};

// The observed state of a package revision: conditions inline, then these.
struct PackageRevisionStatus {
  ConditionedStatus conditioned_status;
  // Order is significant when statuses are compared, since the vectors are matched element by
  // element.
  std::vector<TypedReference> object_refs;
  // Each of the three counts is left out of the JSON when 0, so output with no "foundDependencies"
  // key may simply mean that none were found.
  int64_t found_dependencies = 0;
  int64_t installed_dependencies = 0;
  int64_t invalid_dependencies = 0;
  std::vector<ImageConfigRef> applied_image_config_refs;
  std::string resolved_image;
  std::vector<std::string> capabilities;

  bool operator==(const PackageRevisionStatus&) const = default;
  static constexpr std::string_view kName = "PackageRevisionStatus";
  // The inlined conditions come first, followed by the other members in this order; as none is
  // written when empty, a default status gives {}.
  static constexpr auto kFields = json::Fields(
      json::Inline(&PackageRevisionStatus::conditioned_status),
      json::Field(&PackageRevisionStatus::object_refs, "objectRefs", json::kOmitEmpty),
      json::Field(&PackageRevisionStatus::found_dependencies, "foundDependencies", json::kOmitEmpty),
      json::Field(&PackageRevisionStatus::installed_dependencies, "installedDependencies", json::kOmitEmpty),
      json::Field(&PackageRevisionStatus::invalid_dependencies, "invalidDependencies", json::kOmitEmpty),
      json::Field(&PackageRevisionStatus::applied_image_config_refs, "appliedImageConfigRefs", json::kOmitEmpty),
      json::Field(&PackageRevisionStatus::resolved_image, "resolvedImage", json::kOmitEmpty),
      json::Field(&PackageRevisionStatus::capabilities, "capabilities", json::kOmitEmpty));
};

// The TLS secrets of a revision that runs a deployment.
struct PackageRevisionRuntimeStatus {
  // An unset name writes no key, whereas a present but empty one is kept and compares unequal to
  // unset.
  std::optional<std::string> tls_server_secret_name;
  std::optional<std::string> tls_client_secret_name;

  bool operator==(const PackageRevisionRuntimeStatus&) const = default;
  static constexpr std::string_view kName = "PackageRevisionRuntimeStatus";
  static constexpr auto kFields = json::Fields(
      json::Field(&PackageRevisionRuntimeStatus::tls_server_secret_name, "tlsServerSecretName", json::kOmitEmpty),
      json::Field(&PackageRevisionRuntimeStatus::tls_client_secret_name, "tlsClientSecretName", json::kOmitEmpty));
};

}  // namespace qo::crossplane
