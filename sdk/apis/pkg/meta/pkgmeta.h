// Package metadata kinds: the metadata document of a Crossplane package
// (group meta.pkg.crossplane.io: Configuration and Provider in v1alpha1 and
// v1, Function in v1beta1 and v1) and of the Morvane platform's Helm-deployed
// packages (group meta.pkg.morvane.io: Controller in v1alpha1, AddOn in
// v1beta1).
//
//   pkgmeta::v1alpha1::Controller c = QO_TRY(json::FromJSON<pkgmeta::v1alpha1::Controller>(doc));
//   for (const pkgmeta::Dependency& d : c.GetDependencies()) ...
//
// Every kind carries the package fields Crossplane's metadata shares
// (`crossplane`, `dependsOn`, `capabilities`), reached through
// GetCrossplaneConstraints, GetDependencies and GetCapabilities.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::pkgmeta {

inline constexpr std::string_view kCrossplaneMetaGroup = "meta.pkg.crossplane.io";
inline constexpr std::string_view kMorvaneMetaGroup = "meta.pkg.morvane.io";

// The Crossplane versions a package supports.
struct CrossplaneConstraints {
  std::string version;  // a semantic-version constraint

  bool operator==(const CrossplaneConstraints&) const = default;
  static constexpr std::string_view kName = "CrossplaneConstraints";
  static constexpr auto kFields = json::Fields(json::Field(&CrossplaneConstraints::version, "version"));
};

// A package the package depends on: apiVersion, kind and package, or the
// older form naming a provider, configuration or function reference.
struct Dependency {
  std::optional<std::string> api_version;
  std::optional<std::string> kind;
  std::optional<std::string> package;
  std::optional<std::string> provider;
  std::optional<std::string> configuration;
  std::optional<std::string> function;
  std::string version;  // a semantic-version constraint, a tag or a digest

  bool operator==(const Dependency&) const = default;
  static constexpr std::string_view kName = "Dependency";
  static constexpr auto kFields = json::Fields(
      json::Field(&Dependency::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&Dependency::kind, "kind", json::kOmitEmpty),
      json::Field(&Dependency::package, "package", json::kOmitEmpty),
      json::Field(&Dependency::provider, "provider", json::kOmitEmpty),
      json::Field(&Dependency::configuration, "configuration", json::kOmitEmpty),
      json::Field(&Dependency::function, "function", json::kOmitEmpty),
      json::Field(&Dependency::version, "version"));
};

// The package fields every metadata kind inlines into its spec.
struct MetaSpec {
  std::optional<CrossplaneConstraints> crossplane;
  std::vector<Dependency> depends_on;
  std::vector<std::string> capabilities;

  bool operator==(const MetaSpec&) const = default;
  static constexpr std::string_view kName = "MetaSpec";
  static constexpr auto kFields =
      json::Fields(json::Field(&MetaSpec::crossplane, "crossplane", json::kOmitEmpty),
                   json::Field(&MetaSpec::depends_on, "dependsOn", json::kOmitEmpty),
                   json::Field(&MetaSpec::capabilities, "capabilities", json::kOmitEmpty));
};

// The package accessors of a kind D whose spec inlines `meta_spec`.
template <typename D>
class PackageAccessors {
 public:
  const std::optional<CrossplaneConstraints>& GetCrossplaneConstraints() const { return s().crossplane; }
  const std::vector<Dependency>& GetDependencies() const { return s().depends_on; }
  const std::vector<std::string>& GetCapabilities() const { return s().capabilities; }

 private:
  const MetaSpec& s() const { return static_cast<const D&>(*this).spec.meta_spec; }
};

// How a Controller or AddOn is installed by Helm.
struct HelmSpec {
  std::string release_name;
  std::string release_namespace;
  json::Value values;  // free-form Helm values, kept as they are

  bool operator==(const HelmSpec&) const = default;
  static constexpr std::string_view kName = "HelmSpec";
  static constexpr auto kFields =
      json::Fields(json::Field(&HelmSpec::release_name, "releaseName", json::kOmitEmpty),
                   json::Field(&HelmSpec::release_namespace, "releaseNamespace", json::kOmitEmpty),
                   json::Field(&HelmSpec::values, "values", json::kOmitEmpty));
};

// The spec shared by Controller and AddOn.
struct HelmPackageSpec {
  std::string packaging_type;  // always written
  std::optional<HelmSpec> helm;
  MetaSpec meta_spec;

  bool operator==(const HelmPackageSpec&) const = default;
  static constexpr std::string_view kName = "HelmPackageSpec";
  static constexpr auto kFields = json::Fields(json::Field(&HelmPackageSpec::packaging_type, "packagingType"),
                                               json::Field(&HelmPackageSpec::helm, "helm", json::kOmitEmpty),
                                               json::Inline(&HelmPackageSpec::meta_spec));
};

// A Helm-deployed package's metadata kind `Name` of meta.pkg.morvane.io in
// version `Version`: Controller and AddOn share this shape. Each version is
// its kind's conversion target.
template <runtime::KindName Name, runtime::KindName Version>
struct HelmPackage : runtime::ObjectBase<HelmPackage<Name, Version>>, PackageAccessors<HelmPackage<Name, Version>> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  HelmPackageSpec spec;

  void Hub() const {}
  bool operator==(const HelmPackage&) const = default;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto kFields = json::Fields(json::Inline(&HelmPackage::type_meta),
                                               json::Field(&HelmPackage::metadata, "metadata"),
                                               json::Field(&HelmPackage::spec, "spec"));
};

namespace v1alpha1 {

inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kControllerKind = "Controller";
using ControllerPackagingType = std::string;
using ControllerSpec = HelmPackageSpec;
// The metadata of a Controller package (meta.pkg.morvane.io/v1alpha1).
using Controller = HelmPackage<"Controller", "v1alpha1">;

meta::GroupVersion SchemeGroupVersion();
meta::GroupVersionKind ControllerGroupVersionKind();
// Adds Controller (no list kind) and the meta kinds of the group version.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace v1alpha1

namespace v1beta1 {

inline constexpr std::string_view kVersion = "v1beta1";
inline constexpr std::string_view kAddOnKind = "AddOn";
using AddOnPackagingType = std::string;
using AddOnSpec = HelmPackageSpec;
// The metadata of an AddOn package (meta.pkg.morvane.io/v1beta1).
using AddOn = HelmPackage<"AddOn", "v1beta1">;

meta::GroupVersion SchemeGroupVersion();
meta::GroupVersionKind AddOnGroupVersionKind();
// Adds AddOn (no list kind) and the meta kinds of the group version.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace v1beta1

}  // namespace qo::pkgmeta
