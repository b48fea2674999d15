/*
 * Fills unset project settings and checks the given ones. Default and Validate both run from the
 * project down to its spec and folders, but Validate does not need Default to have run: absent
 * optional records mostly pass. Functions returning a vector hand loose problems to the caller's
 * list, while those returning an optional give one joined error, which the caller wraps with a
 * field name or index. The spec checks in detail take separate parts, not a spec record, so they
 * do not depend on the type of the folders record.
 */
#include "pkg/apis/project/v2alpha1/project.h"

#include <map>

#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"
#include "pkg/apis/project/v2alpha1/dns.h"

namespace qo::project::v2alpha1 {

namespace {

// The joined problems, or nothing.
std::optional<Error> JoinProblems(std::vector<Error> problems) { return Aggregate(std::move(problems)); }

// Puts the field name on a nested record's joined error; an absent error adds nothing.
void Add(std::vector<Error>& problems, const std::optional<Error>& err, std::string_view phrase) {
  if (err) problems.push_back(Wrap(*err, phrase));
}

// Decodes a free-form value as a mapping the way a YAML decoder would.
std::optional<Error> CheckMapping(const json::Value& value, std::string_view phrase) {
  // Null passes like an object. A list, string, number or boolean gets the error below, whose
  // doubled braces print as a single pair.
  if (value.is_object() || value.is_null()) return std::nullopt;
  return Wrap(Errorf("error unmarshaling JSON: while decoding JSON: json: cannot decode {} as "
                     "map[string]interface {{}}",
                     json::detail::KindName(value)),
              phrase);
}

std::optional<Error> ValidateFunctionName(const std::string& name) {
  // Returns early so that an empty name gets this short message and not the long pattern one.
  if (name.empty()) return New("name must not be empty");
  std::vector<std::string> msgs = IsDNS1123Subdomain(name);
  if (msgs.empty()) return std::nullopt;
  std::string joined;
  for (const auto& m : msgs) {
    if (!joined.empty()) joined += "; ";
    joined += m;
  }
  // Both messages can apply: a name of 254 capital letters gives the length message, "; " and the
  // pattern message.
  return Errorf("name {} is not a valid function name: {}", gofmt::Quote(name), joined);
}

}  // namespace

void ProjectPaths::Default() {
  // Only empty folders are replaced, so given names survive and a second call changes nothing.
  if (apis.empty()) apis = "apis";
  if (examples.empty()) examples = "examples";
  if (functions.empty()) functions = "functions";
  if (tests.empty()) tests = "tests";
  if (operations.empty()) operations = "operations";
}

std::vector<Error> ProjectPaths::Validate() const {
  std::vector<Error> problems;
  // The order of this table is the order of the reported problems.
  const std::pair<const std::string*, const char*> folders[] = {
      {&apis, "apis"}, {&functions, "functions"}, {&examples, "examples"}, {&tests, "tests"},
      {&operations, "operations"}};
  for (const auto& [value, label] : folders) {
    // An empty folder means unset and is skipped, so a spec can be checked before defaulting.
    if (!value->empty() && detail::IsAbsPath(*value)) problems.push_back(Errorf("{} path must be relative", label));
  }
  return problems;
}

std::vector<std::string> GetLanguages(const std::optional<ProjectSchemas>& schemas) {
  if (!schemas) return {};
  return schemas->GetLanguages();
}

const std::vector<std::string>& SupportedSchemaLanguages() {
  static const std::vector<std::string> kLanguages = {"go", "json", "kcl", "python"};
  return kLanguages;
}

std::vector<Error> Validate(const std::optional<ProjectSchemas>& schemas) {
  // An absent list is fine, but a list written as [] is refused below. List keeps the two apart,
  // so Present must be tested before Get, which returns an empty vector for both.
  if (!schemas || !schemas->languages.Present()) return {};
  const auto& langs = schemas->languages.Get();
  if (langs.empty()) return {New("schemas.languages must not be empty when specified")};
  const auto& supported = SupportedSchemaLanguages();
  // Builds "[go json kcl python]" for the message.
  std::string list = "[";
  for (size_t i = 0; i < supported.size(); ++i) list += (i ? " " : "") + supported[i];
  list += "]";
  std::vector<Error> problems;
  // Each unsupported entry is reported with its index: ["go", "rust"] gives one problem, for
  // schemas.languages[1]. Matching is exact, so "Go" is refused too.
  for (size_t i = 0; i < langs.size(); ++i) {
    if (std::find(supported.begin(), supported.end(), langs[i]) != supported.end()) continue;
    problems.push_back(Errorf("schemas.languages[{}]: {} is not a supported schema language; set it to one of {}", i,
                              gofmt::Quote(langs[i]), list));
  }
  return problems;
}

// Called only once the source is known to be "Directory", so here an absent record is a problem
// and not an unset option.
std::optional<Error> Validate(const std::optional<FunctionDirectory>& directory) {
  if (!directory) {
    return Errorf("source {} requires the directory field to be set", gofmt::Quote(kFunctionSourceDirectory));
  }
  std::vector<Error> problems;
  if (auto err = ValidateFunctionName(directory->name)) problems.push_back(*err);
  return JoinProblems(std::move(problems));
}

std::optional<Error> Validate(const std::optional<FunctionTarball>& tarball) {
  if (!tarball) return Errorf("source {} requires the tarball field to be set", gofmt::Quote(kFunctionSourceTarball));
  std::vector<Error> problems;
  if (auto err = ValidateFunctionName(tarball->name)) problems.push_back(*err);
  // An empty prefix and an absolute one are separate problems, and at most one of them is
  // reported.
  if (tarball->path_prefix.empty()) {
    problems.push_back(New("pathPrefix must not be empty"));
  } else if (detail::IsAbsPath(tarball->path_prefix)) {
    problems.push_back(New("pathPrefix must be relative"));
  }
  return JoinProblems(std::move(problems));
}

std::string Function::Name() const {
  // Follows source, not whichever record is set: source "Tarball" with only a directory record
  // gives an empty name.
  if (source == kFunctionSourceTarball) return tarball ? tarball->name : "";
  if (source == kFunctionSourceDirectory) return directory ? directory->name : "";
  return "";
}

std::optional<Error> Function::Validate() const {
  std::vector<Error> problems;
  // Equal means both records are set or neither is. With source "Directory" and only a tarball
  // this test passes, and the missing directory is reported below.
  if (directory.has_value() == tarball.has_value()) {
    problems.push_back(New("exactly one source (directory or tarball) must be specified"));
  }
  if (source.empty()) {
    problems.push_back(New("source must not be empty"));
  } else if (source == kFunctionSourceDirectory) {
    // The qualification is needed because the member Validate hides the namespace's overloads.
    Add(problems, v2alpha1::Validate(directory), "directory");
  } else if (source == kFunctionSourceTarball) {
    Add(problems, v2alpha1::Validate(tarball), "tarball");
  } else {
    problems.push_back(Errorf("source {} is not supported, must be one of {} or {}", gofmt::Quote(source),
                              gofmt::Quote(kFunctionSourceDirectory), gofmt::Quote(kFunctionSourceTarball)));
  }
  return JoinProblems(std::move(problems));
}

std::vector<Error> ValidateFunctions(const std::vector<Function>& functions) {
  std::vector<Error> problems;
  // Maps each name to the index of the first valid function that uses it.
  std::map<std::string, size_t> first_use;
  for (size_t i = 0; i < functions.size(); ++i) {
    if (auto err = functions[i].Validate()) {
      problems.push_back(Wrapf(*err, "function {}", i));
      // An invalid function does not claim its name, so a later valid function with that name is
      // not reported as a reuse.
      continue;
    }
    std::string name = functions[i].Name();
    // emplace keeps the existing entry, so with three functions named "a" both 1 and 2 are
    // reported as reusing the name of function 0.
    auto [it, inserted] = first_use.emplace(name, i);
    if (!inserted) {
      problems.push_back(
          Errorf("function {}: name {} is already used by function {}", i, gofmt::Quote(name), it->second));
    }
  }
  return problems;
}

// Even a lone problem goes through JoinProblems, so it has the same form as the errors of larger
// records. The three checks that follow do likewise.
std::optional<Error> APIGitReference::Validate() const {
  if (repository.empty()) return JoinProblems({New("repository must not be empty")});
  return std::nullopt;
}
std::optional<Error> APIHTTPReference::Validate() const {
  if (url.empty()) return JoinProblems({New("url must not be empty")});
  return std::nullopt;
}
std::optional<Error> APIK8sReference::Validate() const {
  if (version.empty()) return JoinProblems({New("version must not be empty")});
  return std::nullopt;
}
std::optional<Error> APICrossplaneReference::Validate() const {
  if (version.empty()) return JoinProblems({New("version must not be empty")});
  return std::nullopt;
}

std::optional<Error> APIDependencies::Validate() const {
  std::vector<Error> problems;
  if (type.empty()) problems.push_back(New("type must not be empty"));
  // Every source that is set is both counted and checked, so a record with two sources reports
  // their own problems as well as the surplus.
  int sources = 0;
  if (git) {
    ++sources;
    Add(problems, git->Validate(), "git");
  }
  if (http) {
    ++sources;
    Add(problems, http->Validate(), "http");
  }
  if (k8s) {
    ++sources;
    Add(problems, k8s->Validate(), "k8s");
  }
  if (crossplane) {
    ++sources;
    Add(problems, crossplane->Validate(), "crossplane");
  }
  if (sources == 0) {
    problems.push_back(New("exactly one source (git, http, k8s, or crossplane) must be specified"));
  } else if (sources > 1) {
    problems.push_back(New("only one source (git, http, k8s, or crossplane) may be specified"));
  }
  return JoinProblems(std::move(problems));
}

std::optional<Error> DevControlPlaneTemplate::Validate() const {
  std::vector<Error> problems;
  // Each optional level is tested before it is read. The lookup needs a std::string because the
  // map's default ordering does not accept a string_view.
  if (spaces && spaces->metadata &&
      spaces->metadata->annotations.contains(std::string(kReservedDevControlPlaneAnnotation))) {
    problems.push_back(
        Errorf("annotation {} is reserved and may not be set", gofmt::Quote(kReservedDevControlPlaneAnnotation)));
  }
  if (spaces && spaces->spec) {
    if (auto err = CheckMapping(*spaces->spec, "spaces spec must be a mapping")) problems.push_back(*err);
  }
  if (local && local->helm_values) {
    if (auto err = CheckMapping(*local->helm_values, "local helm values must be a mapping")) problems.push_back(*err);
  }
  return JoinProblems(std::move(problems));
}

namespace detail {

bool IsAbsPath(std::string_view path) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.empty()) return false;
  if (path[0] == '/') return true;
  // Two leading separators count as absolute, but a single backslash does not: \a is relative.
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return true;
  bool letter = (path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z');
  // The separator after the colon is required, so C:\a is absolute and C:a is relative. The result
  // does not depend on the system the program runs on.
  return path.size() >= 3 && letter && path[1] == ':' && sep(path[2]);
}

std::optional<Error> ValidateSpec(const std::string& repository, std::vector<Error> path_problems,
                                  const List<std::string>& architectures, const std::optional<ProjectSchemas>& schemas,
                                  const ProjectPackageMetadata& package_metadata,
                                  const std::vector<APIDependencies>& api_dependencies,
                                  const std::optional<DevControlPlaneTemplate>& dev_control_plane,
                                  const std::vector<Function>& functions) {
  // Problems are gathered in a fixed order, which becomes their order in the joined message.
  std::vector<Error> problems;
  if (repository.empty()) problems.push_back(New("repository must not be empty"));
  for (auto& p : path_problems) problems.push_back(std::move(p));
  // Only a list given as [] is refused. ProjectSpec::Default replaces absent and empty lists
  // alike, so this cannot fire on a defaulted spec.
  if (architectures.Present() && architectures.Get().empty()) {
    problems.push_back(New("architectures must not be empty"));
  }
  for (auto& p : v2alpha1::Validate(schemas)) problems.push_back(std::move(p));
  // The map iterates in key order, so the messages do not depend on the order in the file.
  for (const auto& [key, value] : package_metadata.additional_metadata) {
    if (!key.starts_with(kAdditionalMetadataPrefix)) {
      problems.push_back(Errorf("additional metadata key {} must have the {} prefix", gofmt::Quote(key),
                                gofmt::Quote(kAdditionalMetadataPrefix)));
    }
  }
  for (size_t i = 0; i < api_dependencies.size(); ++i) {
    if (auto err = api_dependencies[i].Validate()) problems.push_back(Wrapf(*err, "api dependency {}", i));
  }
  if (dev_control_plane) Add(problems, dev_control_plane->Validate(), "devControlPlane");
  for (auto& p : ValidateFunctions(functions)) problems.push_back(std::move(p));
  return JoinProblems(std::move(problems));
}

std::optional<Error> ValidateProject(const std::string& name, bool has_spec,
                                     const std::optional<Error>& spec_problems) {
  std::vector<Error> problems;
  if (name.empty()) problems.push_back(New("name must not be empty"));
  // Without a spec only its absence is reported, and spec_problems is not looked at.
  if (!has_spec) {
    problems.push_back(New("spec must be present"));
  } else if (spec_problems) {
    problems.push_back(*spec_problems);
  }
  return JoinProblems(std::move(problems));
}

}  // namespace detail

void ProjectSpec::Default() {
  // The folders record must exist before its own defaults can be filled in.
  if (!paths) paths.emplace();
  paths->Default();
  if (architectures.IsEmpty()) architectures = {"amd64", "arm64"};
  // Applies only when the whole record is absent; a given constraint is kept as it stands.
  if (!crossplane) crossplane = CrossplaneConstraints{std::string(kDefaultCrossplaneVersion)};
}

std::optional<Error> ProjectSpec::Validate() const {
  // Absent folders contribute no problems.
  return detail::ValidateSpec(repository, paths ? paths->Validate() : std::vector<Error>{}, architectures, schemas,
                              package_metadata, api_dependencies, dev_control_plane, functions);
}

void Project::Default() {
  if (!spec) spec.emplace();
  spec->Default();
}

std::optional<Error> Project::Validate() const {
  return detail::ValidateProject(metadata.name, spec.has_value(), spec ? spec->Validate() : std::nullopt);
}

const std::optional<CrossplaneConstraints>& Project::GetCrossplaneConstraints() const {
  // The result is a reference, so the case without a spec needs an object that outlives the call.
  // GetDependencies does the same.
  static const std::optional<CrossplaneConstraints> kNone;
  return spec ? spec->crossplane : kNone;
}

const std::vector<Dependency>& Project::GetDependencies() const {
  static const std::vector<Dependency> kNone;
  return spec ? spec->depends_on : kNone;
}

meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

Status AddToScheme(runtime::Scheme& scheme) {
  return scheme.AddKindWithoutList<Project>(SchemeGroupVersion(), std::string(kProjectKind), "projects",
                                            runtime::Scope::kNamespaced);
}

}  // namespace qo::project::v2alpha1
