// The building blocks of the pkg.morvane.io kinds: the values both versions
// share and the package, revision and runtime-config kinds as templates, so
// that Controller (v1alpha1) and AddOn (v1beta1) are one definition under two
// names.
//
// A package kind names a package image and its installation settings; a
// revision kind is one installed version of it; a runtime-config kind holds
// Helm values for the deployments of controllers and add-ons. Objects are
// plain values: a copy shares nothing with its source.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json/json.h"
#include "lib/json/record.h"
#include "sdk/apis/crossplane/crossplane.h"
#include "sdk/apis/crossplane/package.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"
#include "sdk/apis/runtime/scheme_builder.h"

namespace qo::pkg::v1alpha1 {

// Not the group of pkgmeta's kinds, which is meta.pkg.morvane.io. Both groups have a kind named
// Controller and one named AddOn, so the kind name alone does not tell them apart.
inline constexpr std::string_view kGroup = "pkg.morvane.io";

// The runtime-config object a package or revision uses.
struct RuntimeConfigReference {
  // An absent apiVersion or kind leaves its key out of the JSON, while name has no kOmitEmpty and
  // is written even when it is empty.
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

// Package specs inline this record directly and revision specs inline it through
// PackageRevisionRuntimeSpec. Either way runtimeConfigRef becomes a key of the spec itself, with
// no object around it.
struct PackageRuntimeSpec {
  std::optional<RuntimeConfigReference> runtime_config_ref;

  bool operator==(const PackageRuntimeSpec&) const = default;
  static constexpr std::string_view kName = "PackageRuntimeSpec";
  static constexpr auto kFields =
      json::Fields(json::Field(&PackageRuntimeSpec::runtime_config_ref, "runtimeConfigRef", json::kOmitEmpty));
};

// A revision's runtime spec: the runtime-config reference only (no TLS
// secret names).
struct PackageRevisionRuntimeSpec {
  PackageRuntimeSpec package_runtime_spec;

  bool operator==(const PackageRevisionRuntimeSpec&) const = default;
  static constexpr std::string_view kName = "PackageRevisionRuntimeSpec";
  static constexpr auto kFields = json::Fields(json::Inline(&PackageRevisionRuntimeSpec::package_runtime_spec));
};

// The Helm release of a revision and the CRDs it refers to.
struct HelmSpec {
  // Both release names are written even when empty, unlike those of pkgmeta::HelmSpec, which are
  // omitted. Only an empty crdRefs is left out here. To write no release at all, leave the
  // enclosing optional unset.
  std::string release_name;
  std::string release_namespace;
  std::vector<std::string> crd_refs;

  bool operator==(const HelmSpec&) const = default;
  static constexpr std::string_view kName = "HelmSpec";
  static constexpr auto kFields = json::Fields(json::Field(&HelmSpec::release_name, "releaseName"),
                                               json::Field(&HelmSpec::release_namespace, "releaseNamespace"),
                                               json::Field(&HelmSpec::crd_refs, "crdRefs", json::kOmitEmpty));
};

// Helm values, kept as the JSON they were given in.
struct HelmConfigSpec {
  json::Value values;

  bool operator==(const HelmConfigSpec&) const = default;
  static constexpr std::string_view kName = "HelmConfigSpec";
  static constexpr auto kFields = json::Fields(json::Field(&HelmConfigSpec::values, "values", json::kOmitEmpty));
};

// The spec of a package that runs a deployment (Controller, AddOn).
struct RuntimePackageSpec {
  // Both parts are inlined, so their keys share one JSON object. A field added to
  // PackageRuntimeSpec must not reuse a key of crossplane::PackageSpec.
  crossplane::PackageSpec package_spec;
  PackageRuntimeSpec package_runtime_spec;

  // HasRuntime looks for this accessor by name. Renaming it or dropping the const overload would
  // silently remove the runtime operations from the kinds built on this spec, as their requires
  // clauses would no longer hold.
  std::optional<RuntimeConfigReference>& runtime_config_ref() { return package_runtime_spec.runtime_config_ref; }
  const std::optional<RuntimeConfigReference>& runtime_config_ref() const {
    return package_runtime_spec.runtime_config_ref;
  }
  bool operator==(const RuntimePackageSpec&) const = default;
  // PlainPackageSpec reports the same record name, so this name does not say which of the two
  // specs a message or a caller is dealing with.
  static constexpr std::string_view kName = "PackageSpec";
  static constexpr auto kFields = json::Fields(json::Inline(&RuntimePackageSpec::package_spec),
                                               json::Inline(&RuntimePackageSpec::package_runtime_spec));
};

// The spec of a package without a deployment (RemoteConfiguration).
struct PlainPackageSpec {
  // The member name is part of the contract with PackageKind, whose ps() reaches spec.package_spec
  // in this spec and in RuntimePackageSpec alike.
  crossplane::PackageSpec package_spec;

  bool operator==(const PlainPackageSpec&) const = default;
  static constexpr std::string_view kName = "PackageSpec";
  static constexpr auto kFields = json::Fields(json::Inline(&PlainPackageSpec::package_spec));
};

// The spec of a revision deployed as a Helm release (ControllerRevision,
// AddOnRevision).
struct RuntimeRevisionSpec {
  // RevisionKind::rs() relies on this member name, which PlainRevisionSpec shares.
  crossplane::PackageRevisionSpec package_revision_spec;
  PackageRevisionRuntimeSpec package_revision_runtime_spec;
  std::optional<HelmSpec> helm;

  // Hides the two levels of nesting, so RevisionKind can use the same call as PackageKind although
  // a package spec holds the reference one level higher.
  std::optional<RuntimeConfigReference>& runtime_config_ref() {
    return package_revision_runtime_spec.package_runtime_spec.runtime_config_ref;
  }
  const std::optional<RuntimeConfigReference>& runtime_config_ref() const {
    return package_revision_runtime_spec.package_runtime_spec.runtime_config_ref;
  }
  bool operator==(const RuntimeRevisionSpec&) const = default;
  static constexpr std::string_view kName = "PackageRevisionSpec";
  static constexpr auto kFields = json::Fields(json::Inline(&RuntimeRevisionSpec::package_revision_spec),
                                               json::Inline(&RuntimeRevisionSpec::package_revision_runtime_spec),
                                               json::Field(&RuntimeRevisionSpec::helm, "helm", json::kOmitEmpty));
};

// The spec of a revision without a deployment (RemoteConfigurationRevision).
struct PlainRevisionSpec {
  // There is no runtime_config_ref() here, so HasRuntime fails and a RevisionKind with this spec
  // offers no runtime-config or TLS methods.
  crossplane::PackageRevisionSpec package_revision_spec;

  bool operator==(const PlainRevisionSpec&) const = default;
  static constexpr std::string_view kName = "PackageRevisionSpec";
  static constexpr auto kFields = json::Fields(json::Inline(&PlainRevisionSpec::package_revision_spec));
};

// The spec of a runtime-config kind.
struct RuntimeConfigSpec {
  std::optional<HelmConfigSpec> helm;

  bool operator==(const RuntimeConfigSpec&) const = default;
  static constexpr std::string_view kName = "RuntimeConfigSpec";
  static constexpr auto kFields = json::Fields(json::Field(&RuntimeConfigSpec::helm, "helm", json::kOmitEmpty));
};

// The status operations over a status record D whose member `core` is a
// crossplane::PackageStatus or crossplane::PackageRevisionStatus.
template <typename D>
class StatusOps {
 public:
  // The condition methods act on the conditioned_status inside the core, reached through c() for
  // reading and m() for writing. The kinds below forward their own condition methods to these.
  crossplane::Condition GetCondition(std::string_view t) const { return c().conditioned_status.GetCondition(t); }
  void SetConditions(std::span<const crossplane::Condition> cs) { m().conditioned_status.SetConditions(cs); }
  // A braced list of conditions does not convert to a span, so this overload is what lets a caller
  // write SetConditions({a, b}).
  void SetConditions(std::initializer_list<crossplane::Condition> cs) { m().conditioned_status.SetConditions(cs); }
  // Condition sets compared as Crossplane compares them.
  bool Equal(const crossplane::ConditionedStatus* o) const {
    // Looks at the conditions alone. Two statuses that differ in another field, such as their
    // image-config references, can be equal here and still unequal under operator==.
    return crossplane::ConditionedStatus::Equal(&c().conditioned_status, o);
  }
  // Merges: each reference replaces the entries of its reason, or is appended.
  void SetAppliedImageConfigRefs(const std::vector<crossplane::ImageConfigRef>& refs) {
    crossplane::MergeImageConfigRefs(m().applied_image_config_refs, refs);
  }
  void ClearAppliedImageConfigRef(std::string_view reason) {
    crossplane::ClearImageConfigRef(m().applied_image_config_refs, reason);
  }
  // StatusOps has no data, so this is true for any two objects. It is still needed: the defaulted
  // comparison of a derived status also compares its bases and would be deleted if this one were
  // missing.
  bool operator==(const StatusOps&) const = default;

 private:
  // The casts are valid only when D derives from StatusOps<D>, as StatusOf and
  // RuntimeRevisionStatusOf do. Passing another type as D would make the cast ill-formed or
  // undefined. The member core is looked up when a method is instantiated, by which time D is
  // complete.
  const auto& c() const { return static_cast<const D&>(*this).core; }
  auto& m() { return static_cast<D&>(*this).core; }
};

// A status made of one Crossplane status, inline.
template <typename Core, runtime::KindName Name>
struct StatusOf : StatusOps<StatusOf<Core, Name>> {
  // The name core is required by StatusOps and by the kinds' accessors, which read status.core
  // directly. It never shows in the JSON, because the field is inlined and its keys stand directly
  // under status.
  Core core;

  bool operator==(const StatusOf&) const = default;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto kFields = json::Fields(json::Inline(&StatusOf::core));
};

// The revision status of a revision that runs a deployment with TLS secrets
// (AddOnRevision): the revision status, then the runtime status.
template <runtime::KindName Name>
struct RuntimeRevisionStatusOf : StatusOps<RuntimeRevisionStatusOf<Name>> {
  crossplane::PackageRevisionStatus core;
  // The status operations reach core only. This member takes part in the JSON form and in
  // comparison, but the TLS getters of RevisionKind do not consult it.
  crossplane::PackageRevisionRuntimeStatus runtime;

  bool operator==(const RuntimeRevisionStatusOf&) const = default;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto kFields =
      json::Fields(json::Inline(&RuntimeRevisionStatusOf::core), json::Inline(&RuntimeRevisionStatusOf::runtime));
};

// Tests only that the call compiles on a const spec, not what it returns. RuntimePackageSpec and
// RuntimeRevisionSpec satisfy it; PlainPackageSpec and PlainRevisionSpec do not.
template <typename Spec>
concept HasRuntime = requires(const Spec& s) {
  s.runtime_config_ref();
};

// Crossplane's runtime-config reference of this group's one.
std::optional<crossplane::RuntimeConfigReference> ToCrossplane(const std::optional<RuntimeConfigReference>& ref);
// Takes a plain reference where ToCrossplane takes an optional, so there is no absent case in this
// direction.
RuntimeConfigReference FromCrossplane(const crossplane::RuntimeConfigReference& ref);

// A package kind: Controller, AddOn, RemoteConfiguration.
template <typename Spec, typename Status, runtime::KindName Name, runtime::KindName GroupVersion>
struct PackageKind : runtime::ObjectBase<PackageKind<Spec, Status, Name, GroupVersion>> {
  // The type fields are inlined, so apiVersion and kind stand at the top level of the object
  // beside metadata, spec and status.
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  Spec spec;
  Status status;

  using StringMap = crossplane::StringMap;
  // The spec accessors all go through ps(), which lets one definition serve specs with and without
  // a runtime part. Getters that return a reference point into this object, so the reference must
  // not outlive it, and a later set changes what it shows.
  const std::string& GetSource() const { return ps().package; }
  void SetSource(std::string v) { ps().package = std::move(v); }
  // Optional settings are handed back as stored: an unset one reaches the caller as nullopt, with
  // no default filled in. For the history limit this keeps a stored 0 distinct from no limit
  // given.
  const std::optional<std::string>& GetActivationPolicy() const { return ps().revision_activation_policy; }
  void SetActivationPolicy(std::optional<std::string> v) { ps().revision_activation_policy = std::move(v); }
  const std::optional<int64_t>& GetRevisionHistoryLimit() const { return ps().revision_history_limit; }
  void SetRevisionHistoryLimit(std::optional<int64_t> v) { ps().revision_history_limit = v; }
  const std::vector<meta::LocalObjectReference>& GetPackagePullSecrets() const { return ps().package_pull_secrets; }
  void SetPackagePullSecrets(std::vector<meta::LocalObjectReference> v) { ps().package_pull_secrets = std::move(v); }
  const std::optional<std::string>& GetPackagePullPolicy() const { return ps().package_pull_policy; }
  void SetPackagePullPolicy(std::optional<std::string> v) { ps().package_pull_policy = std::move(v); }
  const std::optional<bool>& GetIgnoreCrossplaneConstraints() const { return ps().ignore_crossplane_constraints; }
  void SetIgnoreCrossplaneConstraints(std::optional<bool> v) { ps().ignore_crossplane_constraints = v; }
  const std::optional<bool>& GetSkipDependencyResolution() const { return ps().skip_dependency_resolution; }
  void SetSkipDependencyResolution(std::optional<bool> v) { ps().skip_dependency_resolution = v; }
  const StringMap& GetCommonLabels() const { return ps().common_labels; }
  void SetCommonLabels(StringMap v) { ps().common_labels = std::move(v); }
  const StringMap& GetCommonAnnotations() const { return ps().common_annotations; }
  void SetCommonAnnotations(StringMap v) { ps().common_annotations = std::move(v); }
  // From here on the accessors use status.core instead of the spec, so Status must have a core
  // with the fields of a package status, such as current_revision.
  const std::string& GetCurrentRevision() const { return status.core.current_revision; }
  void SetCurrentRevision(std::string v) { status.core.current_revision = std::move(v); }
  const std::string& GetCurrentIdentifier() const { return status.core.current_identifier; }
  void SetCurrentIdentifier(std::string v) { status.core.current_identifier = std::move(v); }
  // A package keeps its resolved source in resolved_package, whereas RevisionKind keeps it in
  // resolved_image. Code that bypasses the accessors has to pick the right field for the kind.
  const std::string& GetResolvedSource() const { return status.core.resolved_package; }
  void SetResolvedSource(std::string v) { status.core.resolved_package = std::move(v); }

  crossplane::Condition GetCondition(std::string_view t) const { return status.GetCondition(t); }
  void SetConditions(std::span<const crossplane::Condition> cs) { status.SetConditions(cs); }
  void SetConditions(std::initializer_list<crossplane::Condition> cs) { status.SetConditions(cs); }
  // Empties the condition list only; the current revision, the resolved source and the
  // image-config references stay as they are.
  void CleanConditions() { status.core.conditioned_status.conditions.clear(); }

  const std::vector<crossplane::ImageConfigRef>& GetAppliedImageConfigRefs() const {
    return status.core.applied_image_config_refs;
  }
  // Replaces the list with exactly `refs`.
  void SetAppliedImageConfigRefs(std::vector<crossplane::ImageConfigRef> refs) {
    // Bypasses the StatusOps method of the same name, which merges. With entries for reasons A and
    // B stored and one new entry for B given, this leaves only the new B, while
    // status.SetAppliedImageConfigRefs would keep A as well.
    status.core.applied_image_config_refs = std::move(refs);
  }
  void ClearAppliedImageConfigRef(std::string_view reason) { status.ClearAppliedImageConfigRef(reason); }

  // Runtime operations of packages that run a deployment.
  std::optional<crossplane::RuntimeConfigReference> GetRuntimeConfigRef() const requires HasRuntime<Spec> {
    return ToCrossplane(spec.runtime_config_ref());
  }
  // Always leaves a reference set, replacing an earlier one whole. To remove it, reset the
  // optional that spec.runtime_config_ref() returns.
  void SetRuntimeConfigRef(const crossplane::RuntimeConfigReference& ref) requires HasRuntime<Spec> {
    spec.runtime_config_ref() = FromCrossplane(ref);
  }
  // Packages carry no TLS secret names: always none.
  std::optional<std::string> GetTLSServerSecretName() const requires HasRuntime<Spec> { return std::nullopt; }
  std::optional<std::string> GetTLSClientSecretName() const requires HasRuntime<Spec> { return std::nullopt; }

  // Assignment is a deep copy only as long as the members hold values. A member that shares its
  // data through a pointer would tie the copy to its source and need handling here.
  void DeepCopyInto(PackageKind& out) const { out = *this; }

  bool operator==(const PackageKind&) const = default;
  // No member uses GroupVersion. It serves to make equal shapes registered under different
  // versions distinct C++ types, while the version an object reports in its JSON comes from
  // type_meta.
  static constexpr std::string_view kName = Name.view();
  // None of metadata, spec and status has kOmitEmpty, so all three keys are written even for a
  // default object.
  static constexpr auto kFields =
      json::Fields(json::Inline(&PackageKind::type_meta), json::Field(&PackageKind::metadata, "metadata"),
                   json::Field(&PackageKind::spec, "spec"), json::Field(&PackageKind::status, "status"));

 private:
  // The const and non-const forms keep the getters usable on a const package while the setters
  // write through the same path.
  crossplane::PackageSpec& ps() { return spec.package_spec; }
  const crossplane::PackageSpec& ps() const { return spec.package_spec; }
};

// Crossplane's package-revision interface, for lists of revisions of any
// revision kind.
class PackageRevision {
 public:
  // RevisionList::GetRevisions hands out concrete revisions owned through pointers to this base,
  // so deleting them is defined only because the destructor is virtual.
  virtual ~PackageRevision() = default;
  // This interface does not derive from runtime::Object, so code that holds only a PackageRevision
  // gets at the object this way. There is no const form, hence a const revision cannot be asked
  // for it.
  virtual runtime::Object& Object() = 0;
  virtual const std::string& GetSource() const = 0;
  virtual void SetSource(std::string v) = 0;
  virtual const std::string& GetDesiredState() const = 0;
  virtual void SetDesiredState(std::string v) = 0;
  virtual int64_t GetRevision() const = 0;
  virtual void SetRevision(int64_t v) = 0;
  virtual const std::string& GetResolvedSource() const = 0;
  virtual void SetResolvedSource(std::string v) = 0;
  virtual crossplane::Condition GetCondition(std::string_view t) const = 0;
  // Only the span form is virtual. The overload for braced lists belongs to the concrete kinds and
  // cannot be called through this interface.
  virtual void SetConditions(std::span<const crossplane::Condition> cs) = 0;
  virtual void CleanConditions() = 0;
  // Found, installed and invalid dependencies.
  virtual std::tuple<int64_t, int64_t, int64_t> GetDependencyStatus() const = 0;
  // The order is that of the tuple from GetDependencyStatus: after SetDependencyStatus(3, 2, 1)
  // the getter answers {3, 2, 1}. All three are int64_t, so the compiler does not notice swapped
  // arguments.
  virtual void SetDependencyStatus(int64_t found, int64_t installed, int64_t invalid) = 0;
};

// A revision kind: ControllerRevision, AddOnRevision,
// RemoteConfigurationRevision.
template <typename Spec, typename Status, runtime::KindName Name, runtime::KindName GroupVersion>
struct RevisionKind : runtime::ObjectBase<RevisionKind<Spec, Status, Name, GroupVersion>>, PackageRevision {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  Spec spec;
  Status status;

  // Has to be declared, since the declared copy constructor suppresses the implicit default one.
  RevisionKind() = default;
  // With the copy operations declared, no move operations are generated. Moving a revision
  // therefore copies it, including when a vector of revisions grows.
  RevisionKind(const RevisionKind&) = default;
  RevisionKind& operator=(const RevisionKind&) = default;

  using StringMap = crossplane::StringMap;
  // The conversion goes through the ObjectBase side of the class. With two bases the result may
  // have another address than the PackageRevision part, so the two must not be cast into each
  // other blindly.
  runtime::Object& Object() override { return *this; }
  // The spec accessors go through rs(), which finds the Crossplane revision spec in either
  // revision spec type. As in PackageKind, returned references point into this object.
  const std::string& GetSource() const override { return rs().package; }
  void SetSource(std::string v) override { rs().package = std::move(v); }
  const std::string& GetDesiredState() const override { return rs().desired_state; }
  void SetDesiredState(std::string v) override { rs().desired_state = std::move(v); }
  int64_t GetRevision() const override { return rs().revision; }
  void SetRevision(int64_t v) override { rs().revision = v; }
  const std::vector<meta::LocalObjectReference>& GetPackagePullSecrets() const { return rs().package_pull_secrets; }
  void SetPackagePullSecrets(std::vector<meta::LocalObjectReference> v) { rs().package_pull_secrets = std::move(v); }
  const std::optional<std::string>& GetPackagePullPolicy() const { return rs().package_pull_policy; }
  void SetPackagePullPolicy(std::optional<std::string> v) { rs().package_pull_policy = std::move(v); }
  const std::optional<bool>& GetIgnoreCrossplaneConstraints() const { return rs().ignore_crossplane_constraints; }
  void SetIgnoreCrossplaneConstraints(std::optional<bool> v) { rs().ignore_crossplane_constraints = v; }
  const std::optional<bool>& GetSkipDependencyResolution() const { return rs().skip_dependency_resolution; }
  void SetSkipDependencyResolution(std::optional<bool> v) { rs().skip_dependency_resolution = v; }
  const StringMap& GetCommonLabels() const { return rs().common_labels; }
  void SetCommonLabels(StringMap v) { rs().common_labels = std::move(v); }
  const StringMap& GetCommonAnnotations() const { return rs().common_annotations; }
  void SetCommonAnnotations(StringMap v) { rs().common_annotations = std::move(v); }
  const std::string& GetResolvedSource() const override { return status.core.resolved_image; }
  void SetResolvedSource(std::string v) override { status.core.resolved_image = std::move(v); }
  // Capabilities, object references and dependency counts live in the status of a revision, not in
  // its spec, so storing a change to them means writing the status.
  const std::vector<std::string>& GetCapabilities() const { return status.core.capabilities; }
  void SetCapabilities(std::vector<std::string> v) { status.core.capabilities = std::move(v); }
  const std::vector<crossplane::TypedReference>& GetObjects() const { return status.core.object_refs; }
  void SetObjects(std::vector<crossplane::TypedReference> v) { status.core.object_refs = std::move(v); }
  std::tuple<int64_t, int64_t, int64_t> GetDependencyStatus() const override {
    return {status.core.found_dependencies, status.core.installed_dependencies, status.core.invalid_dependencies};
  }
  // Overwrites all three counts together and does not check them against each other; a caller that
  // wants to change one must pass the other two again.
  void SetDependencyStatus(int64_t found, int64_t installed, int64_t invalid) override {
    status.core.found_dependencies = found;
    status.core.installed_dependencies = installed;
    status.core.invalid_dependencies = invalid;
  }

  crossplane::Condition GetCondition(std::string_view t) const override { return status.GetCondition(t); }
  void SetConditions(std::span<const crossplane::Condition> cs) override { status.SetConditions(cs); }
  void SetConditions(std::initializer_list<crossplane::Condition> cs) { status.SetConditions(cs); }
  void CleanConditions() override { status.core.conditioned_status.conditions.clear(); }

  const std::vector<crossplane::ImageConfigRef>& GetAppliedImageConfigRefs() const {
    return status.core.applied_image_config_refs;
  }
  void SetAppliedImageConfigRefs(std::vector<crossplane::ImageConfigRef> refs) {
    // Replaces the whole list, as in PackageKind; merging by reason is available through
    // status.SetAppliedImageConfigRefs.
    status.core.applied_image_config_refs = std::move(refs);
  }
  void ClearAppliedImageConfigRef(std::string_view reason) { status.ClearAppliedImageConfigRef(reason); }

  // Runtime operations of revisions that run a deployment. The TLS secret
  // names are not kept: the getters answer none and the setters change
  // nothing (an AddOnRevision's status keys pass through its JSON form only).
  std::optional<crossplane::RuntimeConfigReference> GetRuntimeConfigRef() const requires HasRuntime<Spec> {
    return ToCrossplane(spec.runtime_config_ref());
  }
  // The runtime operations are not part of PackageRevision, so they can be called only on the
  // concrete kind. As in PackageKind, this can set a reference but not clear it.
  void SetRuntimeConfigRef(const crossplane::RuntimeConfigReference& ref) requires HasRuntime<Spec> {
    spec.runtime_config_ref() = FromCrossplane(ref);
  }
  std::optional<std::string> GetTLSServerSecretName() const requires HasRuntime<Spec> { return std::nullopt; }
  void SetTLSServerSecretName(std::optional<std::string>) requires HasRuntime<Spec> {}
  std::optional<std::string> GetTLSClientSecretName() const requires HasRuntime<Spec> { return std::nullopt; }
  void SetTLSClientSecretName(std::optional<std::string>) requires HasRuntime<Spec> {}
  std::optional<std::string> GetObservedTLSServerSecretName() const requires HasRuntime<Spec> { return std::nullopt; }
  void SetObservedTLSServerSecretName(std::optional<std::string>) requires HasRuntime<Spec> {}
  std::optional<std::string> GetObservedTLSClientSecretName() const requires HasRuntime<Spec> { return std::nullopt; }
  void SetObservedTLSClientSecretName(std::optional<std::string>) requires HasRuntime<Spec> {}

  void DeepCopyInto(RevisionKind& out) const { out = *this; }

  // Spelled out member by member, since PackageRevision has no operator== and a defaulted
  // comparison would be deleted. A member added to this kind has to be added here and in kFields,
  // or comparison and JSON will pass over it.
  bool operator==(const RevisionKind& o) const {
    return type_meta == o.type_meta && metadata == o.metadata && spec == o.spec && status == o.status;
  }
  static constexpr std::string_view kName = Name.view();
  static constexpr auto kFields =
      json::Fields(json::Inline(&RevisionKind::type_meta), json::Field(&RevisionKind::metadata, "metadata"),
                   json::Field(&RevisionKind::spec, "spec"), json::Field(&RevisionKind::status, "status"));

 private:
  crossplane::PackageRevisionSpec& rs() { return spec.package_revision_spec; }
  const crossplane::PackageRevisionSpec& rs() const { return spec.package_revision_spec; }
};

// The list kind of a revision kind.
template <typename Item, runtime::KindName Name>
struct RevisionList : runtime::ListBase<RevisionList<Item, Name>> {
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  // An absent vector and an empty one are different values and make two lists unequal, although
  // GetRevisions returns no entries for either.
  std::optional<std::vector<Item>> items;

  // One entry per item, in item order; each entry is a copy of its item, so
  // changes made through it do not reach the list.
  std::vector<std::unique_ptr<PackageRevision>> GetRevisions() const {
    std::vector<std::unique_ptr<PackageRevision>> out;
    if (!items) return out;
    out.reserve(items->size());
    // Item must derive from PackageRevision and be copyable. The caller owns the copies, which
    // stay valid after the list is gone; an edit meant for the list has to be made in items
    // itself.
    for (const Item& item : *items) out.push_back(std::make_unique<Item>(item));
    return out;
  }
  void DeepCopyInto(RevisionList& out) const { out = *this; }

  bool operator==(const RevisionList&) const = default;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto kFields =
      json::Fields(json::Inline(&RevisionList::type_meta), json::Field(&RevisionList::metadata, "metadata"),
                   json::Field(&RevisionList::items, "items"));
};

// The registration step of a cluster-scoped kind K with its list kind L.
template <typename K, typename L>
runtime::SchemeBuilder::Step ClusterKind(const meta::GroupVersion& gv, std::string_view kind, std::string resource) {
  // The step may run after the caller's arguments are gone, so it owns a copy of the group version
  // and both strings; capturing the string_view could leave it dangling. The lambda does not alter
  // its captures, so it can be run on more than one scheme.
  return [gv, kind = std::string(kind), resource = std::move(resource)](runtime::Scheme& s) {
    // Registers K and L in one call, unlike the AddKindWithoutList of the pkgmeta kinds, and
    // passes the resulting Status on to whoever runs the step.
    return s.AddKind<K, L>(gv, kind, resource, runtime::Scope::kCluster);
  };
}

}  // namespace qo::pkg::v1alpha1
