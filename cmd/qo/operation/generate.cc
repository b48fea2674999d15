/*
 * Builds an Operation manifest whose pipeline calls a list of functions, and writes it to the
 * project or prints it. AfterApply must run first: it checks the name, reads the project, splits
 * the watched GVK and creates the dependency manager, all of which Run uses through shared
 * members. Run then has newOperation make sure that every function is a dependency, derive an
 * example input from its package and add one step for it. That plain Operation is emitted as it
 * is, or its spec becomes the template of a CronOperation or WatchOperation.
 */
#include "cmd/qo/operation/generate.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/crd/example.h"
#include "cmd/qo/project/flags.h"
#include "cmd/qo/rendercmd/flags.h"
#include "cmd/qo/scaffold/scaffold.h"
#include "internal/xpkg/object.h"
#include "lib/gofmt/quote.h"
#include "pkg/apis/project/v2alpha1/dns.h"

namespace qo::cmd::operation {

namespace {

constexpr std::string_view kOpsAPIVersion = "ops.crossplane.io/v1alpha1";
constexpr std::string_view kFunctionAPIVersion = "pkg.crossplane.io/v1";

// The separator goes in once there is output, so empty parts at the start add none: "" and "a"
// give "a".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Splits a Kubernetes group/version text. "apps/v1" gives apps and v1, while "v1" alone belongs to
// the core group and gives an empty group. Empty text and "/" give two empty parts without an
// error, and a second slash, as in "a/b/c", is an error.
Result<std::pair<std::string, std::string>> ParseGroupVersion(std::string_view gv) {
  if (gv.empty() || gv == "/") return std::pair<std::string, std::string>{};
  size_t slash = gv.find('/');
  if (slash == std::string_view::npos) return std::pair<std::string, std::string>{"", std::string(gv)};
  if (gv.find('/', slash + 1) != std::string_view::npos) {
    return Fail(Errorf("unexpected GroupVersion string: {}", gv));
  }
  return std::pair<std::string, std::string>{std::string(gv.substr(0, slash)), std::string(gv.substr(slash + 1))};
}

// GenerateCmd embeds these flags with the prefix "watch-", so "namespace" is typed as
// --watch-namespace. The members group, version and kind have no flags; GenerateCmd::AfterApply
// fills them from GroupVersionKind.
void WatchSpec::Describe(qo::cli::Schema<WatchSpec>& s) {
  s.Flag(&WatchSpec::MatchLabels, "labels").Help("Labels to match on the resource.");
  s.Flag(&WatchSpec::GroupVersionKind, "group-version-kind")
      .Aliases({"gvk"})
      .Help("The GVK of resources to watch. For example, 'apps/v1/Deployment'.");
  s.Flag(&WatchSpec::Namespace, "namespace").Help("The namespace in which to watch resources.");
}

void GenerateCmd::Describe(qo::cli::Schema<GenerateCmd>& s) {
  s.Embed(&GenerateCmd::GitFlags);
  s.Arg(&GenerateCmd::Name, "name").Help("Name for the new operation.");
  s.Flag(&GenerateCmd::Path, "path")
      .Help("Optional path to the output file where the generated Operation will be saved.");
  project::ProjectFileFlag(s, &GenerateCmd::ProjectFile);
  s.Flag(&GenerateCmd::Output, "output")
      .Short('o')
      .Default("file")
      .Enum({"file", "yaml", "json"})
      .Help("Output format for the results: 'file' to save to a file, 'yaml' to print the Operation in YAML format, "
            "'json' to print the operation in JSON format.");
  rendercmd::CacheDirFlag(s, &GenerateCmd::CacheDir);
  s.Flag(&GenerateCmd::Cron, "cron").Help("Cron schedule for the operation.");
  // Watch for resources and trigger the operation when they change.
  s.Embed(&GenerateCmd::Watch, "watch-");
  s.Flag(&GenerateCmd::Functions, "functions")
      .Help("Comma-separated list of functions to call in the generated operation's pipeline.");
}

// Checks the input and sets up what Run needs. The name is tested before the project is read, so a
// bad one fails without touching any file.
Status GenerateCmd::AfterApply(morvane::Context& c) {
  if (auto errs = ::qo::project::IsDNS1123Subdomain(Name); !errs.empty()) {
    return Fail(Errorf("'{}' is not a valid operation name. DNS-1123 subdomain constraints: {}", Name, Join(errs, "; ")));
  }
  auto read = dependency::ReadProject(ProjectFile, stderr);
  if (!read) return Fail(read.error());
  files = std::make_unique<dependency::ProjectFiles>(std::move(*read));
  // This has to come before the operations path is used, because v1alpha1 projects are turned away
  // with advice to upgrade.
  if (files->project.version() == ::qo::project::Version("meta.dev.morvane.io/v1alpha1")) {
    return Fail("operations are supported only in v2alpha1 projects; use `qo project upgrade` to update your project");
  }
  // The path is read after Default has run, so opsDir is the value with defaults applied. Reading
  // it earlier would follow spec->paths before it has been defaulted.
  files->project.Default();
  opsDir = files->project.spec->paths->operations;
  opsFS = fs::NewBasePathFs(files->proj_fs, opsDir);

  // Cuts at the last slash, since the group may be absent. "apps/v1/Deployment" gives "apps/v1"
  // and Deployment, "v1/Pod" gives "v1" and Pod with an empty group, and a bare "Pod" is refused.
  // Too many parts, as in "a/b/c/Pod", fail in ParseGroupVersion.
  if (!Watch.GroupVersionKind.empty()) {
    size_t slash = Watch.GroupVersionKind.rfind('/');
    if (slash == std::string::npos) return Fail("invalid GroupVersionKind; must be of the format: group/version/kind");
    auto gv = ParseGroupVersion(std::string_view(Watch.GroupVersionKind).substr(0, slash));
    if (!gv) return Fail(Wrap(gv.error(), "invalid GroupVersion"));
    Watch.group = gv->first;
    Watch.version = gv->second;
    Watch.kind = Watch.GroupVersionKind.substr(slash + 1);
  }
  // Puts in one function of the configured registry when none was named, so the pipeline always
  // has at least one step.
  if (Functions.empty()) {
    Functions.push_back(fmt::format("{}/crossplane-contrib/function-dummy", c.RegistryEndpoint.encoded_host_and_port()));
  }
  // Needs the project files read above, so it cannot move ahead of them.
  depManager = QO_TRY(dependency::MakeManager(c, *files, GitFlags, CacheDir, dependency::LocationFlags{},
                                              ProjectFile));
  return Ok();
}

// Returns one dependency per entry of Functions, in the same order, which becomes the order of the
// pipeline steps. Functions the project does not list yet are added through the dependency manager
// on the way, so building the manifest can change the project even when the result is only
// printed.
Result<std::vector<pkgmeta::Dependency>> GenerateCmd::ensureFunctionDeps(const ctx::Ctx& ctx) {
  std::map<std::string, pkgmeta::Dependency> by_package;
  // Dependencies without a package name share the empty key, and of two with the same name the
  // later one stays.
  for (const auto& d : files->project.spec->depends_on) by_package[d.package.value_or("")] = d;
  std::vector<pkgmeta::Dependency> out;
  for (const auto& fn : Functions) {
    // The names are compared as whole strings, so a function must be written exactly as in the
    // project to count as listed.
    if (auto it = by_package.find(fn); it != by_package.end()) {
      // A listed function is used as listed; one the cache does not hold
      // yet is resolved into it (its entry stays as it is).
      if (!depManager->GetParsedPackage(ctx, it->second)) {
        if (Status added = depManager->Add(ctx, it->second); !added) {
          return Fail(Wrapf(added.error(), "failed to add dependency on function {}", gofmt::Quote(fn)));
        }
      }
      out.push_back(it->second);
      continue;
    }
    // The constraint accepts any release from v0.0.0 upwards. It is this constraint, not a
    // resolved version, that is handed on to generateInput.
    pkgmeta::Dependency dep{.api_version = std::string(kFunctionAPIVersion),
                            .kind = std::string("Function"),
                            .package = fn,
                            .version = ">=v0.0.0"};
    if (Status added = depManager->Add(ctx, dep); !added) {
      return Fail(Wrapf(added.error(), "failed to add dependency on function {}", gofmt::Quote(fn)));
    }
    out.push_back(std::move(dep));
  }
  return out;
}

// Derives a sample input from the function's package. Run it after ensureFunctionDeps, which sees
// to it that the package has been added.
Result<std::optional<json::Value>> GenerateCmd::generateInput(const ctx::Ctx& ctx, const pkgmeta::Dependency& dep) {
  auto pkg = depManager->GetParsedPackage(ctx, dep);
  if (!pkg) {
    return Fail(Wrapf(pkg.error(), "failed to get package {} from dependency manager",
                      gofmt::Quote(dep.package.value_or(""))));
  }
  // Only the first object of the package is looked at. If there is none, or it is not a CRD, the
  // function takes no described input and the empty optional is a normal result, not an error.
  if (pkg->Objs.empty() || pkg->Objs.front().GVK().kind != "CustomResourceDefinition") {
    return std::optional<json::Value>();
  }
  // With required_only off, the example shows optional fields as well as required ones.
  auto example = crd::GenerateExample(pkg->Objs.front().JSON(), /*required_only=*/false);
  if (!example) return Fail(Wrap(example.error(), "failed generating schema"));
  return std::optional<json::Value>(std::move(*example));
}

// Builds the plain Operation whatever flags were given; Run does the wrapping for schedules and
// watches. One function that cannot be added, read or named stops the whole build.
Result<json::Value> GenerateCmd::newOperation(const ctx::Ctx& ctx) {
  std::vector<pkgmeta::Dependency> deps = QO_TRY(ensureFunctionDeps(ctx));
  json::Value pipeline = json::Value::array();
  for (const auto& dep : deps) {
    std::optional<json::Value> input = QO_TRY(generateInput(ctx, dep));
    std::string package = dep.package.value_or("");
    auto label = scaffold::FunctionStepName(package);
    if (!label) return Fail(Wrapf(label.error(), "function {} has an invalid repository name", gofmt::Quote(package)));
    // The step and its functionRef carry the same label, derived from the package name.
    json::Value step = {{"step", *label}, {"functionRef", {{"name", *label}}}};
    // The key is left out for a function without a described input, rather than written as null.
    if (input) step["input"] = std::move(*input);
    pipeline.push_back(std::move(step));
  }
  return json::Value{{"apiVersion", std::string(kOpsAPIVersion)},
                     {"kind", "Operation"},
                     {"metadata", {{"name", Name}}},
                     {"spec", {{"mode", "Pipeline"}, {"retryLimit", 3}, {"pipeline", std::move(pipeline)}}}};
}

// Keeps op intact beside object, because the two wrapped kinds take over its metadata and embed
// its spec under operationTemplate.
Status GenerateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) {
  json::Value op = QO_TRY(newOperation(ctx));
  json::Value object = op;
  // The schedule is tested first, so when both a schedule and a watch are given the result is a
  // CronOperation.
  if (!Cron.empty()) {
    object = {{"apiVersion", std::string(kOpsAPIVersion)},
              {"kind", "CronOperation"},
              {"metadata", op["metadata"]},
              {"spec", {{"schedule", Cron}, {"operationTemplate", {{"spec", op["spec"]}}}}}};
  } else if (!Watch.GroupVersionKind.empty()) {
    // A core resource has no group and its apiVersion is the bare version: v1/Pod gives "v1",
    // apps/v1/Deployment gives "apps/v1".
    json::Value watch = {{"apiVersion", Watch.group.empty() ? Watch.version : Watch.group + "/" + Watch.version},
                         {"kind", Watch.kind}};
    // Labels and namespace appear only when given, so the manifest carries no empty filters.
    if (!Watch.MatchLabels.empty()) watch["matchLabels"] = Watch.MatchLabels;
    if (!Watch.Namespace.empty()) watch["namespace"] = Watch.Namespace;
    object = {{"apiVersion", std::string(kOpsAPIVersion)},
              {"kind", "WatchOperation"},
              {"metadata", op["metadata"]},
              {"spec", {{"watch", std::move(watch)}, {"operationTemplate", {{"spec", op["spec"]}}}}}};
  }
  // Read back from the finished object, so the success message names the kind that was really
  // generated.
  std::string kind = object.value("kind", std::string());
  // The default path is relative to the operations folder: my-operation gives
  // my-operation/operation.yaml there. A Path given by the user replaces it whole. The directory
  // is built from the absolute location of the project file, so it does not depend on where the
  // command was started, and a failure to determine it returns before anything is emitted.
  return scaffold::Emit(printer, object,
                        {.output = Output,
                         .parent = files->proj_fs,
                         .folder = opsDir,
                         .fsys = opsFS,
                         .dir = fs::Join(fs::Dir(QO_TRY(fs::Abs(ProjectFile))), opsDir),
                         .path = Path.empty() ? fmt::format("{}/operation.yaml", scaffold::Lower(Name)) : Path,
                         .noun = "operation",
                         .title = "Operation",
                         .success = "successfully created " + kind});
}

std::string GenerateCmd::Help() const {
  return "The `generate` command creates a new, empty operation in the project's operations folder: an Operation,\n"
         "a CronOperation with `--cron`, or a WatchOperation with `--watch-group-version-kind`. Its pipeline calls\n"
         "each function of `--functions`, which become dependencies of the project when they are not yet.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# A one-shot operation:\n"
         "qo operation generate my-operation\n"
         "\n"
         "# An operation that runs every day at midnight:\n"
         "qo operation generate my-operation --cron \"0 0 * * *\"\n"
         "\n"
         "# An operation that runs when a Deployment in my-namespace changes:\n"
         "qo operation generate my-operation --watch-group-version-kind \"apps/v1/Deployment\" "
         "--watch-namespace \"my-namespace\"\n"
         "\n"
         "# An operation that runs when a Pod in default changes and calls a function of the Morvane registry:\n"
         "qo operation generate my-operation --gvk v1/Pod --watch-namespace default \\\n"
         "  --functions xpkg.morvane.io/crossplane-contrib/function-python\n"
         "```\n";
}

}  // namespace qo::cmd::operation
