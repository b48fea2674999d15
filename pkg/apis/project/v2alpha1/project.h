// The project file, version meta.dev.morvane.io/v2alpha1: the form every
// project command works on.
//
// A project file is one YAML document of kind Project. Records declare their
// wire form once (lib/json field tables); keys marked omit-empty are left out
// when empty or absent. `Default` fills unset settings; `Validate` reports
// every problem in one error and changes nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "pkg/apis/project/v2alpha1/list.h"
#include "sdk/apis/pkg/meta/pkgmeta.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::project::v2alpha1 {

inline constexpr std::string_view kGroup = "meta.dev.morvane.io";
inline constexpr std::string_view kVersion = "v2alpha1";
inline constexpr std::string_view kProjectKind = "Project";
inline constexpr std::string_view kAPIVersion = "meta.dev.morvane.io/v2alpha1";

// The Crossplane constraint of a project without one.
inline constexpr std::string_view kDefaultCrossplaneVersion = ">=v2.0.0-rc.0";
// Prefix every key of additionalMetadata must have.
inline constexpr std::string_view kAdditionalMetadataPrefix = "meta.morvane.io/";
// Annotation of development control planes that a project may not set.
inline constexpr std::string_view kReservedDevControlPlaneAnnotation = "morvane.io/development-control-plane";

// Crossplane's constraint on the Crossplane versions a package supports, and
// its package dependency (apiVersion, kind and package, or the older
// shorthand naming a provider, configuration or function image): the same
// records as in package metadata.
using CrossplaneConstraints = pkgmeta::CrossplaneConstraints;
using Dependency = pkgmeta::Dependency;

// Package metadata; its keys stand directly in the spec.
struct ProjectPackageMetadata {
  std::string maintainer;
  std::string source;
  std::string license;
  std::string description;
  std::string readme;
  std::map<std::string, std::string> additional_metadata;

  bool operator==(const ProjectPackageMetadata&) const = default;
  static constexpr auto kFields = json::Fields(
      json::Field(&ProjectPackageMetadata::maintainer, "maintainer", json::kOmitEmpty),
      json::Field(&ProjectPackageMetadata::source, "source", json::kOmitEmpty),
      json::Field(&ProjectPackageMetadata::license, "license", json::kOmitEmpty),
      json::Field(&ProjectPackageMetadata::description, "description", json::kOmitEmpty),
      json::Field(&ProjectPackageMetadata::readme, "readme", json::kOmitEmpty),
      json::Field(&ProjectPackageMetadata::additional_metadata, "additionalMetadata", json::kOmitEmpty));
};

// Folders of the project, relative to its root; empty means unset.
struct ProjectPaths {
  std::string apis;
  std::string functions;
  std::string examples;
  std::string tests;
  std::string operations;

  // Sets each empty folder to its default name.
  void Default();
  // "<folder> path must be relative" for each absolute folder, in order.
  std::vector<Error> Validate() const;

  bool operator==(const ProjectPaths&) const = default;
  static constexpr auto kFields = json::Fields(
      json::Field(&ProjectPaths::apis, "apis", json::kOmitEmpty),
      json::Field(&ProjectPaths::functions, "functions", json::kOmitEmpty),
      json::Field(&ProjectPaths::examples, "examples", json::kOmitEmpty),
      json::Field(&ProjectPaths::tests, "tests", json::kOmitEmpty),
      json::Field(&ProjectPaths::operations, "operations", json::kOmitEmpty));
};

// Languages of the generated schemas; absent means every language.
struct ProjectSchemas {
  List<std::string> languages;

  // The listed languages (none when not given).
  std::vector<std::string> GetLanguages() const { return languages.Get(); }

  bool operator==(const ProjectSchemas&) const = default;
  static constexpr auto kFields =
      json::Fields(json::Field(&ProjectSchemas::languages, "languages", json::kOmitEmpty));
};
// The languages of `schemas`, none when the record is absent.
std::vector<std::string> GetLanguages(const std::optional<ProjectSchemas>& schemas);
// The supported schema languages, in order.
const std::vector<std::string>& SupportedSchemaLanguages();
// The problems of a schemas record (none for an absent one).
std::vector<Error> Validate(const std::optional<ProjectSchemas>& schemas);

inline constexpr std::string_view kFunctionSourceDirectory = "Directory";
inline constexpr std::string_view kFunctionSourceTarball = "Tarball";

struct FunctionDirectory {
  std::string name;  // the function's folder below the functions folder

  bool operator==(const FunctionDirectory&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&FunctionDirectory::name, "name"));
};
std::optional<Error> Validate(const std::optional<FunctionDirectory>& directory);

struct FunctionTarball {
  std::string name;
  std::string path_prefix;  // prefix of the per-architecture image tarballs

  bool operator==(const FunctionTarball&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&FunctionTarball::name, "name"),
                                               json::Field(&FunctionTarball::path_prefix, "pathPrefix"));
};
std::optional<Error> Validate(const std::optional<FunctionTarball>& tarball);

// One embedded function; `source` says which record applies.
struct Function {
  std::string source;  // "Directory" or "Tarball"
  std::optional<FunctionDirectory> directory;
  std::optional<FunctionTarball> tarball;

  // The name of the record `source` names exactly; empty otherwise.
  std::string Name() const;
  std::optional<Error> Validate() const;

  bool operator==(const Function&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&Function::source, "source"),
                                               json::Field(&Function::directory, "directory", json::kOmitEmpty),
                                               json::Field(&Function::tarball, "tarball", json::kOmitEmpty));
};
// Each invalid function and each reuse of a name, as problems.
std::vector<Error> ValidateFunctions(const std::vector<Function>& functions);

struct ImageMatch {
  std::string type;  // only prefix matches exist
  std::string prefix;

  bool operator==(const ImageMatch&) const = default;
  static constexpr auto kFields =
      json::Fields(json::Field(&ImageMatch::type, "type"), json::Field(&ImageMatch::prefix, "prefix"));
};

struct ImageRewrite {
  std::string prefix;

  bool operator==(const ImageRewrite&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&ImageRewrite::prefix, "prefix"));
};

// An image-reference rewrite rule.
struct ImageConfig {
  std::vector<ImageMatch> match_images;
  ImageRewrite rewrite_image;

  bool operator==(const ImageConfig&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&ImageConfig::match_images, "matchImages"),
                                               json::Field(&ImageConfig::rewrite_image, "rewriteImage"));
};

struct APIGitReference {
  std::string repository;
  std::string ref;
  std::string path;

  std::optional<Error> Validate() const;
  bool operator==(const APIGitReference&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&APIGitReference::repository, "repository"),
                                               json::Field(&APIGitReference::ref, "ref", json::kOmitEmpty),
                                               json::Field(&APIGitReference::path, "path", json::kOmitEmpty));
};

struct APIHTTPReference {
  std::string url;

  std::optional<Error> Validate() const;
  bool operator==(const APIHTTPReference&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&APIHTTPReference::url, "url"));
};

struct APIK8sReference {
  std::string version;

  std::optional<Error> Validate() const;
  bool operator==(const APIK8sReference&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&APIK8sReference::version, "version"));
};

struct APICrossplaneReference {
  std::string version;

  std::optional<Error> Validate() const;
  bool operator==(const APICrossplaneReference&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&APICrossplaneReference::version, "version"));
};

// An API the project programs against; exactly one source is set.
struct APIDependencies {
  std::string type;  // "k8s", "crd" or "crossplane"
  std::optional<APIGitReference> git;
  std::optional<APIHTTPReference> http;
  std::optional<APIK8sReference> k8s;
  std::optional<APICrossplaneReference> crossplane;

  std::optional<Error> Validate() const;
  bool operator==(const APIDependencies&) const = default;
  static constexpr auto kFields =
      json::Fields(json::Field(&APIDependencies::type, "type"),
                   json::Field(&APIDependencies::git, "git", json::kOmitEmpty),
                   json::Field(&APIDependencies::http, "http", json::kOmitEmpty),
                   json::Field(&APIDependencies::k8s, "k8s", json::kOmitEmpty),
                   json::Field(&APIDependencies::crossplane, "crossplane", json::kOmitEmpty));
};

struct DevControlPlaneMetadata {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;

  bool operator==(const DevControlPlaneMetadata&) const = default;
  static constexpr auto kFields =
      json::Fields(json::Field(&DevControlPlaneMetadata::labels, "labels", json::kOmitEmpty),
                   json::Field(&DevControlPlaneMetadata::annotations, "annotations", json::kOmitEmpty));
};

struct SpacesDevControlPlaneConfig {
  std::optional<DevControlPlaneMetadata> metadata;
  std::optional<json::Value> spec;  // free-form, merged over the control plane's spec

  bool operator==(const SpacesDevControlPlaneConfig&) const = default;
  static constexpr auto kFields =
      json::Fields(json::Field(&SpacesDevControlPlaneConfig::metadata, "metadata", json::kOmitEmpty),
                   json::Field(&SpacesDevControlPlaneConfig::spec, "spec", json::kOmitEmpty));
};

struct LocalDevControlPlaneConfig {
  std::optional<json::Value> helm_values;  // free-form Crossplane chart values

  bool operator==(const LocalDevControlPlaneConfig&) const = default;
  static constexpr auto kFields =
      json::Fields(json::Field(&LocalDevControlPlaneConfig::helm_values, "helmValues", json::kOmitEmpty));
};

// Settings of the development control planes made for the project.
struct DevControlPlaneTemplate {
  std::optional<SpacesDevControlPlaneConfig> spaces;
  std::optional<LocalDevControlPlaneConfig> local;

  std::optional<Error> Validate() const;
  bool operator==(const DevControlPlaneTemplate&) const = default;
  static constexpr auto kFields =
      json::Fields(json::Field(&DevControlPlaneTemplate::spaces, "spaces", json::kOmitEmpty),
                   json::Field(&DevControlPlaneTemplate::local, "local", json::kOmitEmpty));
};

// The project's settings. The same fields, in the same order, make the
// spec of every version; only the folders record differs.
template <typename Paths>
struct BasicProjectSpec {
  ProjectPackageMetadata package_metadata;
  std::string repository;
  std::optional<CrossplaneConstraints> crossplane;
  std::vector<Dependency> depends_on;
  std::vector<Function> functions;
  std::optional<Paths> paths;
  List<std::string> architectures;
  std::optional<ProjectSchemas> schemas;
  std::vector<ImageConfig> image_config;
  std::vector<APIDependencies> api_dependencies;
  std::optional<DevControlPlaneTemplate> dev_control_plane;
  std::vector<std::string> ignore;

  bool operator==(const BasicProjectSpec&) const = default;
  static constexpr std::string_view kName = "ProjectSpec";
  static constexpr auto kFields = json::Fields(
      json::Inline(&BasicProjectSpec::package_metadata), json::Field(&BasicProjectSpec::repository, "repository"),
      json::Field(&BasicProjectSpec::crossplane, "crossplane", json::kOmitEmpty),
      json::Field(&BasicProjectSpec::depends_on, "dependsOn", json::kOmitEmpty),
      json::Field(&BasicProjectSpec::functions, "functions", json::kOmitEmpty),
      json::Field(&BasicProjectSpec::paths, "paths", json::kOmitEmpty),
      json::Field(&BasicProjectSpec::architectures, "architectures", json::kOmitEmpty),
      json::Field(&BasicProjectSpec::schemas, "schemas", json::kOmitEmpty),
      json::Field(&BasicProjectSpec::image_config, "imageConfig", json::kOmitEmpty),
      json::Field(&BasicProjectSpec::api_dependencies, "apiDependencies", json::kOmitEmpty),
      json::Field(&BasicProjectSpec::dev_control_plane, "devControlPlane", json::kOmitEmpty),
      json::Field(&BasicProjectSpec::ignore, "ignore", json::kOmitEmpty));
};

namespace detail {
// The checks of a spec whose folders gave `path_problems`.
std::optional<Error> ValidateSpec(const std::string& repository, std::vector<Error> path_problems,
                                  const List<std::string>& architectures, const std::optional<ProjectSchemas>& schemas,
                                  const ProjectPackageMetadata& package_metadata,
                                  const std::vector<APIDependencies>& api_dependencies,
                                  const std::optional<DevControlPlaneTemplate>& dev_control_plane,
                                  const std::vector<Function>& functions);
// Joins the name and spec problems of a project.
std::optional<Error> ValidateProject(const std::string& name, bool has_spec,
                                     const std::optional<Error>& spec_problems);
// Whether a path is absolute: it starts with "/", with a drive letter and a
// colon followed by '\' or '/', or with two separators ('\' or '/').
bool IsAbsPath(std::string_view path);
}  // namespace detail

struct ProjectSpec : BasicProjectSpec<ProjectPaths> {
  // Fills unset folders, architectures and the Crossplane constraint.
  void Default();
  std::optional<Error> Validate() const;
};

// The project file's document.
// A Kubernetes object: the type header and object metadata accessors come
// from ObjectBase (GetObjectKind, GroupVersionKind, GetName, GetLabels, ...).
struct Project : runtime::ObjectBase<Project> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  std::optional<ProjectSpec> spec;

  static constexpr std::string_view kTypeName = "*v2alpha1.Project";

  // Gives the project an empty spec when it has none, then defaults it.
  void Default();
  std::optional<Error> Validate() const;
  // Marks the form every other version converts to.
  void Hub() const {}

  const std::optional<CrossplaneConstraints>& GetCrossplaneConstraints() const;
  const std::vector<Dependency>& GetDependencies() const;
  std::vector<std::string> GetCapabilities() const { return {}; }

  Project DeepCopy() const { return *this; }
  void DeepCopyInto(Project& out) const { out = *this; }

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

}  // namespace qo::project::v2alpha1
