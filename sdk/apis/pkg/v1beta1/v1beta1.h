// The pkg.morvane.io kinds of version v1beta1: AddOn, AddOnRevision and
// AddOnRuntimeConfig, the v1alpha1 controller kinds under the name AddOn;
// an AddOnRevision's status also carries the TLS secret names of its
// deployment. All are cluster-scoped.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/pkg/v1alpha1/kinds.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"
#include "sdk/apis/runtime/scheme_builder.h"

namespace qo::pkg::v1beta1 {

using v1alpha1::HelmConfigSpec;
using v1alpha1::HelmSpec;
using v1alpha1::PackageRevision;
using v1alpha1::PackageRevisionRuntimeSpec;
using v1alpha1::PackageRuntimeSpec;
using v1alpha1::RuntimeConfigReference;

inline constexpr std::string_view kGroup = v1alpha1::kGroup;
inline constexpr std::string_view kVersion = "v1beta1";
inline const meta::GroupVersion SchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

using AddOnSpec = v1alpha1::RuntimePackageSpec;
using AddOnStatus = v1alpha1::StatusOf<crossplane::PackageStatus, "AddOnStatus">;
using AddOn = v1alpha1::PackageKind<AddOnSpec, AddOnStatus, "AddOn", "pkg.morvane.io/v1beta1">;
using AddOnList = runtime::List<AddOn, "AddOnList">;

using AddOnRevisionSpec = v1alpha1::RuntimeRevisionSpec;
using AddOnRevisionStatus = v1alpha1::RuntimeRevisionStatusOf<"AddOnRevisionStatus">;
using AddOnRevision =
    v1alpha1::RevisionKind<AddOnRevisionSpec, AddOnRevisionStatus, "AddOnRevision", "pkg.morvane.io/v1beta1">;
using AddOnRevisionList = v1alpha1::RevisionList<AddOnRevision, "AddOnRevisionList">;

using AddOnRuntimeConfigSpec = v1alpha1::RuntimeConfigSpec;
using AddOnRuntimeConfig = runtime::SpecKind<AddOnRuntimeConfigSpec, "AddOnRuntimeConfig", "pkg.morvane.io/v1beta1">;
using AddOnRuntimeConfigList = runtime::List<AddOnRuntimeConfig, "AddOnRuntimeConfigList">;

inline constexpr std::string_view AddOnKind = "AddOn";
inline constexpr std::string_view AddOnRevisionKind = "AddOnRevision";
inline constexpr std::string_view AddOnRuntimeConfigKind = "AddOnRuntimeConfig";
inline const meta::GroupVersionKind AddOnGroupVersionKind = SchemeGroupVersion.WithKind(std::string(AddOnKind));
inline const meta::GroupVersionKind AddOnRevisionGroupVersionKind =
    SchemeGroupVersion.WithKind(std::string(AddOnRevisionKind));
inline const meta::GroupVersionKind AddOnRuntimeConfigGroupVersionKind =
    SchemeGroupVersion.WithKind(std::string(AddOnRuntimeConfigKind));

// The registration steps of this version: AddOn, AddOnRevision and
// AddOnRuntimeConfig, each with its list kind.
const runtime::SchemeBuilder& Builder();
// Runs the steps against `scheme`.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::pkg::v1beta1
