// Package dependencies as users type them and as project files record them.
//
//   Dependency d = dep::New("xpkg.example.io/acme/provider-x:v1.2.0");
//   // d.package "xpkg.example.io/acme/provider-x", d.constraints "v1.2.0"
//   pkgmeta::Dependency entry = dep::ToMetaDependency(d);
#pragma once

#include <optional>
#include <string_view>

#include "internal/xpkg/reader.h"
#include "sdk/apis/pkg/meta/pkgmeta.h"

namespace qo::xpkg::dep {

// The constraint of a reference that names no version.
inline constexpr std::string_view kAnyVersion = ">=v0.0.0";

// A package reference, optionally followed by ":" or "@" and a version,
// constraint or digest, as a dependency. Only the last "/"-separated segment
// is looked at, so a registry port never counts as a version. A digest
// ("name@sha256:<hex>") is cut at its "@"; otherwise a segment holding both
// is cut at its first ":" when the last ":" follows the first "@", else at
// its first "@". Without a version the constraint is ">=v0.0.0".
Dependency New(std::string_view reference);

// The project-file entry of a dependency: apiVersion "pkg.crossplane.io/v1"
// and the type as kind when either is missing and the type is a package
// type; package and version (the constraint).
pkgmeta::Dependency ToMetaDependency(const Dependency& d);

// A project-file entry as a dependency; nothing when it names no package.
std::optional<Dependency> ConvertToV1beta1(const pkgmeta::Dependency& entry);

}  // namespace qo::xpkg::dep
