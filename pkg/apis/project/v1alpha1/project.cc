/*
 * Fills defaults, validates and converts projects of the older version, sharing the validation
 * rules with v2alpha1. Default and Validate each work down from project to spec to folders.
 * Validate fills nothing in, so it judges the values as they stand, whether or not Default ran
 * first. Conversion in both directions passes through YAML text and then corrects the version.
 */
#include "pkg/apis/project/v1alpha1/project.h"

#include "lib/yaml/marshal.h"

namespace qo::project::v1alpha1 {

void ProjectPaths::Default() {
  // Only empty folders are filled: "src/apis" stays, and a second call changes nothing.
  if (apis.empty()) apis = "apis";
  if (examples.empty()) examples = "examples";
  if (functions.empty()) functions = "functions";
  if (tests.empty()) tests = "tests";
}

std::vector<Error> ProjectPaths::Validate() const {
  std::vector<Error> problems;
  // Pointers avoid copying the strings, and the order here is the order of the messages.
  const std::pair<const std::string*, const char*> folders[] = {
      {&apis, "apis"}, {&functions, "functions"}, {&examples, "examples"}, {&tests, "tests"}};
  for (const auto& [value, label] : folders) {
    // An unset folder passes; "/srv/apis" in apis gives "apis path must be relative".
    if (!value->empty() && v2alpha1::detail::IsAbsPath(*value)) {
      problems.push_back(Errorf("{} path must be relative", label));
    }
  }
  return problems;
}

void ProjectSpec::Default() {
  if (!paths) paths.emplace();
  paths->Default();
  // The list is replaced only when empty; a project that names just arm64 does not gain amd64.
  if (architectures.IsEmpty()) architectures = {"amd64", "arm64"};
}

std::optional<Error> ProjectSpec::Validate() const {
  // A missing folders record contributes no problems.
  return v2alpha1::detail::ValidateSpec(repository, paths ? paths->Validate() : std::vector<Error>{}, architectures,
                                        schemas, package_metadata, api_dependencies, dev_control_plane, functions);
}

void Project::Default() {
  if (!spec) spec.emplace();
  spec->Default();
}

std::optional<Error> Project::Validate() const {
  // Whether a spec exists is passed separately, because nullopt as the spec's result also stands
  // for a spec without errors.
  return v2alpha1::detail::ValidateProject(metadata.name, spec.has_value(), spec ? spec->Validate() : std::nullopt);
}

const std::optional<CrossplaneConstraints>& Project::GetCrossplaneConstraints() const {
  // Static, because the function returns a reference that must stay valid when there is no spec.
  static const std::optional<CrossplaneConstraints> kNone;
  return spec ? spec->crossplane : kNone;
}

const std::vector<Dependency>& Project::GetDependencies() const {
  static const std::vector<Dependency> kNone;
  return spec ? spec->depends_on : kNone;
}

Status Project::ConvertTo(v2alpha1::Project& target) const {
  auto text = yaml::Marshal(*this);
  if (!text) return Fail(Wrap(text.error(), "failed to marshal v1alpha1 Project"));
  if (auto st = yaml::Unmarshal(*text, target); !st) {
    return Fail(Wrap(st.error(), "failed to unmarshal into v2alpha1 Project"));
  }
  // Must follow the decoding, which has just copied the v1alpha1 apiVersion from the text into the
  // target.
  target.type_meta.api_version = std::string(v2alpha1::kAPIVersion);
  return Ok();
}

Status Project::ConvertFrom(const v2alpha1::Project& source) {
  auto text = yaml::Marshal(source);
  if (!text) return Fail(Wrap(text.error(), "failed to marshal v2alpha1 Project"));
  if (auto st = yaml::Unmarshal(*text, *this); !st) {
    return Fail(Wrap(st.error(), "failed to unmarshal into v1alpha1 Project"));
  }
  // Likewise replaces the v2alpha1 apiVersion that came in with the text.
  type_meta.api_version = std::string(kAPIVersion);
  return Ok();
}

meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

Status AddToScheme(runtime::Scheme& scheme) {
  return scheme.AddKindWithoutList<Project>(SchemeGroupVersion(), std::string(kProjectKind), "projects",
                                            runtime::Scope::kNamespaced);
}

}  // namespace qo::project::v1alpha1
