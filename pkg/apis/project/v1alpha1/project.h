// The project file, version meta.dev.morvane.io/v1alpha1: the older form.
//
// Its records are those of v2alpha1 except the folders record, which has no
// operations folder. Files in this version are read and validated as they
// are, converted to v2alpha1 for every command, and written back in their
// own version when a command changes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "pkg/apis/project/v2alpha1/project.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::project::v1alpha1 {

using v2alpha1::kGroup;
using v2alpha1::kProjectKind;
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kAPIVersion = "meta.dev.morvane.io/v1alpha1";

using v2alpha1::APICrossplaneReference;
using v2alpha1::APIDependencies;
using v2alpha1::APIGitReference;
using v2alpha1::APIHTTPReference;
using v2alpha1::APIK8sReference;
using v2alpha1::CrossplaneConstraints;
using v2alpha1::Dependency;
using v2alpha1::DevControlPlaneMetadata;
using v2alpha1::DevControlPlaneTemplate;
using v2alpha1::Function;
using v2alpha1::FunctionDirectory;
using v2alpha1::FunctionTarball;
using v2alpha1::ImageConfig;
using v2alpha1::ImageMatch;
using v2alpha1::ImageRewrite;
using v2alpha1::LocalDevControlPlaneConfig;
using v2alpha1::ProjectPackageMetadata;
using v2alpha1::ProjectSchemas;
using v2alpha1::SpacesDevControlPlaneConfig;

// Folders of the project, relative to its root; empty means unset.
struct ProjectPaths {
  std::string apis;
  std::string functions;
  std::string examples;
  std::string tests;

  void Default();
  std::vector<Error> Validate() const;

  bool operator==(const ProjectPaths&) const = default;
  static constexpr auto kFields =
      json::Fields(json::Field(&ProjectPaths::apis, "apis", json::kOmitEmpty),
                   json::Field(&ProjectPaths::functions, "functions", json::kOmitEmpty),
                   json::Field(&ProjectPaths::examples, "examples", json::kOmitEmpty),
                   json::Field(&ProjectPaths::tests, "tests", json::kOmitEmpty));
};

struct ProjectSpec : v2alpha1::BasicProjectSpec<ProjectPaths> {
  // Fills unset folders and architectures; sets no Crossplane constraint.
  void Default();
  std::optional<Error> Validate() const;
};

namespace detail {
// The name of a conversion counterpart's type in messages ("*v2alpha1.Project").
template <typename T>
std::string TypeNameOf() {
  if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else {
    return "*" + json::detail::ShortTypeName(typeid(T).name());
  }
}
}  // namespace detail

// A Kubernetes object: the type header and object metadata accessors come
// from ObjectBase (GetObjectKind, GroupVersionKind, GetName, GetLabels, ...).
struct Project : runtime::ObjectBase<Project> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  std::optional<ProjectSpec> spec;

  static constexpr std::string_view kTypeName = "*v1alpha1.Project";

  void Default();
  std::optional<Error> Validate() const;
  void Hub() const {}

  const std::optional<CrossplaneConstraints>& GetCrossplaneConstraints() const;
  const std::vector<Dependency>& GetDependencies() const;
  std::vector<std::string> GetCapabilities() const { return {}; }

  Project DeepCopy() const { return *this; }
  void DeepCopyInto(Project& out) const { out = *this; }

  // Fills `target` (a v2alpha1 project) from this project through its YAML
  // form; keys the target lacks are dropped, missing keys keep the target's
  // values. Any other target type fails with "expected *v2alpha1.Project,
  // got %T" and is left untouched.
  Status ConvertTo(v2alpha1::Project& target) const;
  template <typename T>
  Status ConvertTo(T&) const {
    return Fail(Errorf("expected *v2alpha1.Project, got {}", detail::TypeNameOf<T>()));
  }
  // Fills this project from a v2alpha1 `source` the same way (its operations
  // folder has no place here and is dropped).
  Status ConvertFrom(const v2alpha1::Project& source);
  template <typename T>
  Status ConvertFrom(const T&) {
    return Fail(Errorf("expected *v2alpha1.Project, got {}", detail::TypeNameOf<T>()));
  }

  bool operator==(const Project&) const = default;
  static constexpr auto kFields =
      json::Fields(json::Inline(&Project::type_meta), json::Field(&Project::metadata, "metadata"),
                   json::Field(&Project::spec, "spec", json::kOmitEmpty));
};

// meta.dev.morvane.io and this version.
meta::GroupVersion SchemeGroupVersion();

// Adds the kind Project of this group version (no list kind) and the meta
// kinds of the group version to `scheme`.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::project::v1alpha1
