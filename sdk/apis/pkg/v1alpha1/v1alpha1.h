// The pkg.morvane.io kinds of version v1alpha1: Controller,
// ControllerRevision and ControllerRuntimeConfig (controllers deployed as
// Helm releases), RemoteConfiguration and RemoteConfigurationRevision. All
// are cluster-scoped.
//
//   runtime::Scheme scheme;
//   QO_TRY(v1alpha1::AddToScheme(scheme));
//   auto rev = QO_TRY(json::Unmarshal<v1alpha1::ControllerRevision>(text));
//   rev.GetCondition("Healthy").status;  // "Unknown" when not reported
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/pkg/v1alpha1/kinds.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"
#include "sdk/apis/runtime/scheme_builder.h"

namespace qo::pkg::v1alpha1 {

// The kind aliases below repeat this version inside the literal "pkg.morvane.io/v1alpha1", since
// they take it as a template argument. The two have to change together.
inline constexpr std::string_view kVersion = "v1alpha1";
// Has to stay above the GroupVersionKind constants, whose initializers call WithKind on it. Being
// inline, it is one object shared by the units that include this header.
inline const meta::GroupVersion SchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

using ControllerSpec = RuntimePackageSpec;
using ControllerStatus = StatusOf<crossplane::PackageStatus, "ControllerStatus">;
using Controller = PackageKind<ControllerSpec, ControllerStatus, "Controller", "pkg.morvane.io/v1alpha1">;
using ControllerList = runtime::List<Controller, "ControllerList">;

using ControllerRevisionSpec = RuntimeRevisionSpec;
using ControllerRevisionStatus = StatusOf<crossplane::PackageRevisionStatus, "ControllerRevisionStatus">;
using ControllerRevision =
    RevisionKind<ControllerRevisionSpec, ControllerRevisionStatus, "ControllerRevision", "pkg.morvane.io/v1alpha1">;
using ControllerRevisionList = RevisionList<ControllerRevision, "ControllerRevisionList">;

using ControllerRuntimeConfigSpec = RuntimeConfigSpec;
using ControllerRuntimeConfig =
    runtime::SpecKind<ControllerRuntimeConfigSpec, "ControllerRuntimeConfig", "pkg.morvane.io/v1alpha1">;
using ControllerRuntimeConfigList = runtime::List<ControllerRuntimeConfig, "ControllerRuntimeConfigList">;

using RemoteConfigurationSpec = PlainPackageSpec;
using RemoteConfigurationStatus = StatusOf<crossplane::PackageStatus, "RemoteConfigurationStatus">;
using RemoteConfiguration =
    PackageKind<RemoteConfigurationSpec, RemoteConfigurationStatus, "RemoteConfiguration", "pkg.morvane.io/v1alpha1">;
using RemoteConfigurationList = runtime::List<RemoteConfiguration, "RemoteConfigurationList">;

using RemoteConfigurationRevisionSpec = PlainRevisionSpec;
using RemoteConfigurationRevisionStatus =
    StatusOf<crossplane::PackageRevisionStatus, "RemoteConfigurationRevisionStatus">;
using RemoteConfigurationRevision = RevisionKind<RemoteConfigurationRevisionSpec, RemoteConfigurationRevisionStatus,
                                                 "RemoteConfigurationRevision", "pkg.morvane.io/v1alpha1">;
using RemoteConfigurationRevisionList = RevisionList<RemoteConfigurationRevision, "RemoteConfigurationRevisionList">;

// The same spelling as the kind literal in the Controller alias above. Registration uses this
// constant while the record type uses the literal, so a rename has to touch both.
inline constexpr std::string_view ControllerKind = "Controller";
// The list kind has no constant of its own; its name is this one with "List" added,
// "ControllerRevisionList".
inline constexpr std::string_view ControllerRevisionKind = "ControllerRevision";
inline constexpr std::string_view ControllerRuntimeConfigKind = "ControllerRuntimeConfig";
inline constexpr std::string_view RemoteConfigurationKind = "RemoteConfiguration";
inline constexpr std::string_view RemoteConfigurationRevisionKind = "RemoteConfigurationRevision";
// The full key of a kind, as Scheme::Lookup and Scheme::New take it: here the group
// pkg.morvane.io, version v1alpha1 and kind Controller. The std::string is spelled out because a
// string_view does not convert to one implicitly.
inline const meta::GroupVersionKind ControllerGroupVersionKind =
    SchemeGroupVersion.WithKind(std::string(ControllerKind));
// A record does not take its key from its C++ type when read: a ControllerRevision decoded from {}
// is written back without kind and apiVersion. SetGroupVersionKind with such a constant fills them
// in.
inline const meta::GroupVersionKind ControllerRevisionGroupVersionKind =
    SchemeGroupVersion.WithKind(std::string(ControllerRevisionKind));
inline const meta::GroupVersionKind ControllerRuntimeConfigGroupVersionKind =
    SchemeGroupVersion.WithKind(std::string(ControllerRuntimeConfigKind));
// Describes a single object; the resource name used for lookups by resource,
// "remoteconfigurations", is given only at registration.
inline const meta::GroupVersionKind RemoteConfigurationGroupVersionKind =
    SchemeGroupVersion.WithKind(std::string(RemoteConfigurationKind));
inline const meta::GroupVersionKind RemoteConfigurationRevisionGroupVersionKind =
    SchemeGroupVersion.WithKind(std::string(RemoteConfigurationRevisionKind));

// The registration steps of this version: RemoteConfiguration,
// RemoteConfigurationRevision, Controller, ControllerRevision and
// ControllerRuntimeConfig, each with its list kind.
const runtime::SchemeBuilder& Builder();
// Runs the steps against `scheme`.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::pkg::v1alpha1
