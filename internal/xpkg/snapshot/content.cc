/*
 * Checks compositions and package metadata against what the folder depends on. The composition
 * check turns the declared dependencies and a project's own functions into DNS labels, compares
 * each pipeline step's function name with them, then validates step inputs against the CRDs in the
 * function's package. The metadata check walks the same declared list by position, so that its
 * problems can name the entry. Both read packages through a borrowed snapshot pointer, so the
 * snapshot must outlive them, and both return a list of problems that the snapshot places in the
 * text.
 */
#include "internal/xpkg/snapshot/content.h"

#include <set>

#include <fmt/format.h>

#include "internal/xpkg/dep/dep.h"
#include "internal/xpkg/names.h"
#include "internal/xpkg/snapshot/builders.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/sprintf.h"
#include "lib/oci/name/name.h"
#include "lib/semver/semver.h"

namespace qo::xpkg::snapshot {
namespace {

using json::Value;
using validator::ValidationError;

const GVK kProjectV1Alpha1{"meta.dev.morvane.io", "v1alpha1", "Project"};
const GVK kProjectV2Alpha1{"meta.dev.morvane.io", "v2alpha1", "Project"};
const GVK kCRDV1{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};

// Null for a missing key and for a value that is no object, so lookups can be chained. A key
// holding JSON null gives a pointer to that null instead. The pointer is into `obj` and lives no
// longer than it.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string Str(const Value* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

std::string Lower(std::string s) {
  // The cast is needed: std::tolower is undefined for the negative values a plain char can hold in
  // non-ASCII text.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Go's %v of a list of texts.
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? " " : "") + items[i];
  return out + "]";
}

bool IsFunction(const Dependency& d) {
  return d.type.value_or("") == "Function" || d.kind.value_or("") == "Function";
}

}  // namespace

// An entry that does not decode or convert keeps its place as nothing, so index i here is still
// spec.dependsOn[i]; MetaValidator builds its paths from that index.
std::vector<std::optional<Dependency>> DeclaredDependencies(const Value& meta) {
  std::vector<std::optional<Dependency>> out;
  const Value* spec = Member(meta, "spec");
  const Value* list = spec ? Member(*spec, "dependsOn") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const Value& entry : *list) {
    auto d = json::FromJSON<pkgmeta::Dependency>(entry);
    out.push_back(d ? dep::ConvertToV1beta1(*d) : std::nullopt);
  }
  return out;
}

namespace {

// A project's own functions: one dependency per entry of its functions
// folder, named from the project's repository.
Result<std::vector<Dependency>> ProjectFunctions(const Snapshot& s) {
  const auto& meta = s.WorkspaceView().Meta();
  std::vector<Dependency> out;
  if (!meta) return out;
  const GVK& gvk = meta->Object().GVK();
  if (gvk != kProjectV1Alpha1 && gvk != kProjectV2Alpha1) return out;
  const Value& obj = meta->Object().JSON();
  const Value* spec = Member(obj, "spec");
  std::string folder = "functions";
  if (const Value* paths = spec ? Member(*spec, "paths") : nullptr) {
    if (std::string f = Str(Member(*paths, "functions")); !f.empty()) folder = f;
  }
  auto repo = name::Repository::New(spec ? Str(Member(*spec, "repository")) : "", name::Options{.strict = true});
  if (!repo) return Fail(repo.error());
  auto entries = s.Filesystem()->ReadDir(fs::Join(s.WorkspaceView().MetaLocation(), folder));
  if (!entries) {
    // A project without the folder has no functions of its own; any other read failure is passed
    // on.
    if (Is(entries.error(), fs::kNotExist)) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    Dependency d;
    // With the repository path acme/app, an entry named resize gives acme/app_resize after the
    // registry. The constraints stay unset, as Validate reads just the package and its type.
    d.package = repo->Registry().RegistryStr() + "/" + repo->RepositoryStr() + "_" + e.name;
    d.api_version = "pkg.crossplane.io/v1";
    d.kind = "Function";
    out.push_back(std::move(d));
  }
  return out;
}

// The problems of one step's input.
std::vector<validator::Problem> CheckInput(const Snapshot& s, const ctx::Ctx& ctx, size_t j, const Value& step) {
  std::vector<validator::Problem> out;
  const Value* ref = Member(step, "functionRef");
  std::string fn = ref ? Str(Member(*ref, "name")) : "";
  const Value* input = Member(step, "input");
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t dash = fn.find('-', start);
    parts.push_back(fn.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  const ParsedPackage* pkg = nullptr;
  // The name does not tell which dash parts the organization from the repository, so the splits
  // are tried from the left: "acme-fn-x" is looked up as acme/fn-x, then as acme-fn/x. The first
  // that names a loaded Function package wins. A name with no dash has no split and finds nothing.
  for (size_t i = 1; i < parts.size() && !pkg; ++i) {
    std::string org, repo;
    for (size_t k = 0; k < parts.size(); ++k) {
      std::string& into = k < i ? org : repo;
      if (!into.empty()) into += "-";
      into += parts[k];
    }
    const ParsedPackage* p = s.Package(fmt::format("{}/{}/{}", kMorvaneRegistryHost, org, repo));
    if (p && p->Kind == "Function") pkg = p;
  }
  // Without a loaded package there is no schema to hold the input against, so nothing is reported
  // here; an undeclared function is reported by Validate.
  if (!pkg) return out;
  std::vector<const Object*> crds;
  for (const Object& o : pkg->Objs) {
    if (o.GVK() == kCRDV1) crds.push_back(&o);
  }
  std::string at = fmt::format("spec.pipeline[{}].input", j);
  if (crds.empty()) {
    out.emplace_back(ValidationError{validator::kCodeWarning, gofmt::Sprintf("function %q does not take input", fn), at});
    return out;
  }
  validator::Map kinds;
  // A CRD that fails to convert does not stop the others from being tried.
  for (const Object* crd : crds) (void)ValidatorsFromV1CRD(crd->JSON(), kinds);
  std::vector<std::string> names;
  for (const auto& [gvk, v] : kinds) names.push_back(gvk.String());
  // `input` is dereferenced untested: Validate calls this function just for steps with a non-null
  // input.
  auto gvk = KindOf(*input);
  if (!gvk) {
    out.emplace_back(ValidationError{validator::kCodeWarning, gvk.error().Message(), at});
    return out;
  }
  auto it = kinds.find(*gvk);
  if (it == kinds.end()) {
    std::string step_name = Str(Member(step, "step"));
    out.emplace_back(ValidationError{
        validator::kCodeWarning,
        gofmt::Sprintf("incorrect input type for step %q; valid inputs: %s", step_name, List(names)), at + ".apiVersion"});
    return out;
  }
  validator::Result r = it->second->Validate(ctx, *input);
  for (const validator::Problem& p : r.errors) {
    const auto* se = std::get_if<schemas::openapi::SchemaError>(&p);
    // Schema errors are what is expected here; a problem of another type replaces all that was
    // gathered so far.
    if (!se) return {qo::New("incorrect validaton error type seen")};
    // The field is relative to the input, so it is moved under the step: "spec.size" in step 2
    // becomes "spec.pipeline[2].input.spec.size". The code is kept because Snapshot::Diagnose
    // chooses place and severity by it.
    out.emplace_back(ValidationError{se->code, fmt::format("{} ({})", se->message, gvk->String()),
                                     fmt::format("{}.{}", at, se->field)});
  }
  return out;
}

}  // namespace

validator::Result CompositionValidator::Validate(const ctx::Ctx& ctx, const Value& object) const {
  if (!object.is_object()) return validator::EmptyResult();
  const Value* spec = Member(object, "spec");
  if (!spec || !spec->is_object()) return validator::EmptyResult();
  // An absent, null or empty mode is treated as Pipeline; any other string ends the check with no
  // problems.
  if (const Value* mode = Member(*spec, "mode"); mode && !mode->is_null()) {
    if (!mode->is_string()) return validator::EmptyResult();
    if (!mode->get_ref<const std::string&>().empty() && mode->get_ref<const std::string&>() != "Pipeline") return {};
  }
  const Value* pipeline = Member(*spec, "pipeline");
  if (pipeline && !pipeline->is_array()) return validator::EmptyResult();
  validator::Result out;
  // With no metadata there is no dependency list to compare with, so this part is skipped, while
  // the input loop below still runs.
  if (const Value* meta = s_->MetadataObject()) {
    std::vector<Dependency> deps;
    for (auto& d : DeclaredDependencies(*meta)) {
      if (d) deps.push_back(std::move(*d));
    }
    auto own = ProjectFunctions(*s_);
    if (!own) {
      out.errors.emplace_back(own.error());
    } else {
      deps.insert(deps.end(), own->begin(), own->end());
    }
    std::set<std::string> known;
    for (const Dependency& d : deps) {
      if (!IsFunction(d)) continue;
      auto repo = name::Repository::New(d.package);
      if (!repo) {
        out.errors.emplace_back(Wrap(repo.error(), gofmt::Sprintf("dependency %q has invalid registry", d.package)));
        continue;
      }
      // Steps refer to functions by this label, so the set holds labels and not package paths.
      known.insert(ToDNSLabel(repo->RepositoryStr()));
    }
    for (size_t j = 0; pipeline && j < pipeline->size(); ++j) {
      const Value* ref = Member((*pipeline)[j], "functionRef");
      std::string fn = ref ? Str(Member(*ref, "name")) : "";
      if (known.contains(fn)) continue;
      out.errors.emplace_back(ValidationError{validator::kCodeWarning,
                                              gofmt::Sprintf("package does not depend on function %q", fn),
                                              fmt::format("spec.pipeline[{}].functionRef.name", j)});
    }
  }
  for (size_t j = 0; pipeline && j < pipeline->size(); ++j) {
    const Value* input = Member((*pipeline)[j], "input");
    if (!input || input->is_null()) continue;
    for (auto& p : CheckInput(*s_, ctx, j, (*pipeline)[j])) out.errors.push_back(std::move(p));
  }
  return out;
}

bool VersionMatch(std::string_view constraints, const std::vector<std::string>& versions) {
  auto c = semver::Constraints::Parse(constraints);
  if (!c) return std::find(versions.begin(), versions.end(), constraints) != versions.end();
  // Versions that do not parse are passed over. For ">=1.2.0" and the versions "nightly", "1.1.0"
  // and "1.3.0", the first is skipped, the second fails the check and the third gives true. An
  // empty list gives false.
  for (const std::string& v : versions) {
    auto parsed = semver::Version::Parse(v);
    if (parsed && c->Check(*parsed)) return true;
  }
  return false;
}

validator::Result MetaValidator::Validate(const ctx::Ctx& ctx, const Value& object) const {
  auto gvk = KindOf(object);
  if (!gvk) return validator::EmptyResult();
  validator::Result out;
  static const std::pair<GVK, std::string_view> kDeprecated[] = {
      {GVK{"meta.pkg.crossplane.io", "v1alpha1", "Provider"}, "meta.pkg.crossplane.io/v1"},
      {GVK{"meta.pkg.crossplane.io", "v1alpha1", "Configuration"}, "meta.pkg.crossplane.io/v1"},
      {kProjectV1Alpha1, "meta.dev.morvane.io/v2alpha1"},
  };
  for (const auto& [old, replacement] : kDeprecated) {
    if (*gvk != old) continue;
    out.errors.emplace_back(ValidationError{
        validator::kCodeWarning, fmt::format("{}/{} is deprecated in favor of {}", gvk->group, gvk->version, replacement),
        "apiVersion"});
  }
  std::vector<std::optional<Dependency>> deps = DeclaredDependencies(object);
  for (size_t i = 0; i < deps.size(); ++i) {
    // Must come before the dereference below, as the list keeps empty places for unusable entries.
    if (!deps[i]) {
      out.errors.emplace_back(qo::New(fmt::format("invalid dependency at position {}", i)));
      continue;
    }
    const Dependency& d = *deps[i];
    // The key a problem is placed on: type "Provider" in the first entry gives
    // "spec.dependsOn[0].provider", no type gives "spec.dependsOn[0].package".
    std::string key = d.type ? Lower(*d.type) : "package";
    // The package's type, when the cache holds the package.
    if (const ParsedPackage* pkg = s_->Package(d.package)) {
      // The kind is preferred to the type; with neither, the comparison is skipped.
      std::optional<std::string> declared = d.kind ? d.kind : d.type;
      if (declared && *declared != pkg->Kind) {
        out.errors.emplace_back(ValidationError{
            validator::kCodeDependency,
            fmt::format("Incorrect package type. '{}' does not match type for {} of '{}'", Lower(*declared),
                        Lower(d.package), Lower(pkg->Kind)),
            fmt::format("spec.dependsOn[{}].{}", i, key)});
      }
    }
    // A version of the package satisfying the constraint.
    auto versions = s_->Deps().Versions(ctx, d);
    // A failed lookup does not show what the cache holds, so neither problem below is raised.
    if (!versions) continue;
    // No cached version at all is placed on the package's key; cached versions of which none fits
    // are placed on the constraint.
    if (versions->empty()) {
      out.errors.emplace_back(ValidationError{
          validator::kCodeDependency,
          fmt::format("Package {} does not exist locally. Please run `qo dep update-cache` to fix.", d.package),
          fmt::format("spec.dependsOn[{}].{}", i, key)});
    } else if (!VersionMatch(d.constraints, *versions)) {
      out.errors.emplace_back(ValidationError{
          validator::kCodeDependency,
          fmt::format("Version matching {} does not exist locally. Please run `qo dep update-cache` to fix.",
                      d.constraints),
          fmt::format("spec.dependsOn[{}].version", i)});
    }
  }
  return out;
}

}  // namespace qo::xpkg::snapshot
