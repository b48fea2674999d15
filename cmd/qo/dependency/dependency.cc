/*
 * Adds dependencies to a project, refreshes them all and empties the package cache, as the
 * `dependency` commands. For adding and refreshing, AfterApply must come before Run: it loads the
 * project into files_ and builds the manager m_ from it, and Run then works through m_. An API
 * dependency is first parsed from its argument into a typed record, while a package goes to the
 * manager as the text the user typed. Cleaning needs no project and opens only the cache. QO_TRY
 * hands the first error to the caller, so the steps after a failing one do not run.
 */
#include "cmd/qo/dependency/dependency.h"

#include <fmt/format.h>

#include "internal/dependency/models/models.h"
#include "internal/project/load.h"
#include "internal/xpkg/dep/dep.h"

namespace qo::cmd::dependency {

namespace v2alpha1 = project::v2alpha1;

void LocationFlags::Describe(qo::cli::Schema<LocationFlags>& s) {
  // The default is read from a default-constructed Locations, so the address is kept in one place
  // and the flag cannot drift from it.
  s.Flag(&LocationFlags::K8sAPIRepository, "k8s-api-repository")
      .Hidden()
      .Env({"QO_K8S_API_REPOSITORY"})
      .Default(std::string(apideps::Locations{}.kubernetes_repository))
      .Help("Git repository holding the Kubernetes OpenAPI documents of k8s: API dependencies.");
}

namespace {

// `member` points at the field of whichever command is being described, so several commands share
// one definition of the flag, with the same default and the same environment variable.
void CacheDirFlag(auto& s, auto member) {
  s.Flag(member, "cache-dir")
      .Type("path")
      .EnvUnprefixed({"CACHE_DIR"})
      .Default("~/.qo/cache/")
      .Help("Directory used for caching package images.");
}

// The locations of built-in API documents: the Kubernetes repository flag,
// and the Morvane registry of the context (its host and port).
apideps::Locations Locations(const LocationFlags& flags, const morvane::Context& c) {
  apideps::Locations l;
  l.kubernetes_repository = flags.K8sAPIRepository;
  std::string host(c.RegistryEndpoint.encoded_host_and_port());
  // Without a registry endpoint in the context the host is empty, and the default registry of
  // Locations stays in force. Assigning the empty text would wipe it out.
  if (!host.empty()) l.crossplane_registry = host;
  return l;
}

}  // namespace

// Loads the project once and moves its parts out of the local result: the file system, the file's
// name and the parsed project. Warnings go to the stream the caller gives; errors are returned.
Result<ProjectFiles> ReadProject(std::string_view path, std::FILE* warnings) {
  internal_project::LoadedProject loaded = QO_TRY(internal_project::LoadProject(path, warnings));
  return ProjectFiles{.proj_fs = std::move(loaded.proj_fs),
                      .proj_file = std::move(loaded.file_name),
                      .project = std::move(loaded.project)};
}

// Gathers the manager's options and then builds it. `files` is a mutable reference to the caller's
// own member, not a temporary, because the manager edits the project as it adds. The context
// supplies the registry host and the keychain.
Result<std::unique_ptr<::qo::dependency::DependencyManager>> MakeManager(morvane::Context& c, ProjectFiles& files,
                                                                         const ::qo::dependency::GitFlags& git,
                                                                         const std::string& cache_dir,
                                                                         const LocationFlags& locations,
                                                                         const std::string& project_file) {
  // The directory is made before a file system is rooted in it, so a first run works with no cache
  // there yet. The manager's cache paths are then relative to cache_dir.
  QO_TRY(fs::NewOsFs()->MkdirAll(cache_dir, 0755));
  auto opts = QO_TRY(::qo::dependency::BuildManagerOptions(fs::NewBasePathFs(fs::NewOsFs(), cache_dir), git,
                                                           project_file));
  opts.push_back(::qo::dependency::WithLocations(Locations(locations, c)));
  // API dependencies become schema sources, and every dependency gets the
  // project's language models.
  std::vector<project::v2alpha1::ImageConfig> image_configs;
  // A project without a spec has no image configuration, so the list stays empty and the manager
  // is still built.
  if (files.project.spec) image_configs = files.project.spec->image_config;
  // The fetcher gets the same keychain as the manager below, so images pulled as schema sources
  // use the same registry credentials as the packages.
  auto fetcher = std::make_shared<xpkg::dep::LocalFetcher>(
      std::vector<xpkg::dep::LocalFetcher::Option>{xpkg::dep::LocalFetcher::WithKeychain(c.RegistryKeychain())});
  opts.push_back(::qo::dependency::WithSourceFactory(::qo::dependency::models::NewSourceFactory(fetcher, image_configs)));
  opts.push_back(
      ::qo::dependency::WithSchemaGenerator(::qo::dependency::models::NewSchemaGenerator(files.proj_fs, files.project)));
  return ::qo::dependency::NewDependencyManager(c.RegistryKeychain(), c.Log, files.project, files.proj_fs, opts);
}

// Chooses the kind of dependency by prefix, and the prefixes are tested first: "k8s:v1.33.0" gives
// type k8s with version v1.33.0, and git_ref and git_path are then ignored. What has no known
// prefix is a CRD source, from git if a ref is given and over HTTP if not. Only the form is
// checked here; nothing is fetched.
Result<v2alpha1::APIDependencies> APIDependencyFromArg(std::string_view arg, const std::string& git_ref,
                                                        const std::string& git_path) {
  v2alpha1::APIDependencies d;
  if (arg.starts_with("k8s:")) {
    std::string version(arg.substr(4));
    if (version.empty()) return Fail("k8s version is required (e.g., k8s:v1.33.0)");
    d.type = "k8s";
    d.k8s = v2alpha1::APIK8sReference{.version = version};
    return d;
  }
  if (arg.starts_with("crossplane:")) {
    // 11 is the length of "crossplane:", so "crossplane:v2.3.3-qo.3" leaves "v2.3.3-qo.3". A bare
    // "crossplane:" leaves nothing and is refused.
    std::string version(arg.substr(11));
    if (version.empty()) return Fail("kvd version is required (e.g., crossplane:v2.3.3-qo.3)");
    d.type = "crossplane";
    d.crossplane = v2alpha1::APICrossplaneReference{.version = version};
    return d;
  }
  d.type = "crd";
  // The ref alone makes it a git dependency; a path without a ref has no effect. The repository
  // address is not checked for a scheme, so forms other than http and https pass through to git.
  if (!git_ref.empty()) {
    if (arg.empty()) return Fail("repository URL is required for git-based CRD dependencies");
    d.git = v2alpha1::APIGitReference{.repository = std::string(arg), .ref = git_ref, .path = git_path};
    return d;
  }
  if (arg.empty()) return Fail("URL is required for HTTP-based CRD dependencies");
  // This also catches a mistyped prefix: "k8s-v1.33.0" has no colon after k8s, falls through to
  // here and fails with this message. The comparison is case-sensitive.
  if (!arg.starts_with("http://") && !arg.starts_with("https://")) return Fail("URL must start with http:// or https://");
  d.http = v2alpha1::APIHTTPReference{.url = std::string(arg)};
  return d;
}

// ---------------------------------------------------------------------------
// The group

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::add, "add").Help("Add a dependency to the current project.");
  s.Cmd(&Cmd::list, "list").Help("List all transitive dependencies for the current project or a specific package.");
  s.Cmd(&Cmd::tree, "tree").Help("Display the dependency tree for the current project or a specific package.");
  s.Cmd(&Cmd::update_cache, "update-cache").Help("Update the dependency cache for the current project.");
  s.Cmd(&Cmd::clean_cache, "clean-cache").Help("Clean the dependency cache.");
}

std::string Cmd::Help() const {
  return "The `dependency` commands manage the dependencies of the project in the current directory. Package "
         "information is cached in a local file system cache (by default in `~/.qo/cache`), and the language "
         "schemas that functions are built against are kept current.\n";
}

// ---------------------------------------------------------------------------
// add

void AddCmd::Describe(qo::cli::Schema<AddCmd>& s) {
  s.Embed(&AddCmd::git);
  s.Arg(&AddCmd::Package, "package").Help("Package to be added.");
  s.Flag(&AddCmd::ProjectFile, "project-file")
      .Short('f')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to project definition file.");
  s.Flag(&AddCmd::API, "api")
      .Default("false")
      .Help("Treat the dependency as an API dependency (k8s, crossplane, or CRD).");
  s.Flag(&AddCmd::GitRef, "git-ref")
      .Help("Git ref for CRD dependencies (branch, tag, or commit SHA). If provided, the CRD will be fetched from "
            "git.");
  s.Flag(&AddCmd::GitPath, "git-path").Help("Path within the git repository for CRD dependencies.");
  CacheDirFlag(s, &AddCmd::CacheDir);
  s.Embed(&AddCmd::locations);
}

// The API argument is parsed first, so a malformed one fails before the project is read or a cache
// directory is made. files_ has to be filled before the manager, which is built from it.
Status AddCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  if (API) api_dep_ = QO_TRY(APIDependencyFromArg(Package, GitRef, GitPath));
  files_ = QO_TRY(ReadProject(ProjectFile, pctx.Stderr()));
  m_ = QO_TRY(MakeManager(c, files_, git, CacheDir, locations, ProjectFile));
  return Ok();
}

Status AddCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) {
  // api_dep_ is set only when --api was given, so it also serves as the switch between the two
  // ways of adding.
  if (!api_dep_) {
    // Declared outside the lambda because the spinner's callback can return only a Status; the
    // entry is carried out through the capture.
    pkgmeta::Dependency entry;
    QO_TRY(printer.WrapWithSuccessSpinner("Adding dependency...", [&]() -> Status {
      entry = QO_TRY(m_->AddByRef(ctx, Package));
      return Ok();
    }));
    // Name and version come from the entry the manager returned, not from the argument, which may
    // have held no version or only a constraint.
    printer.PrintSuccess(fmt::format("{}:{} added", entry.package.value_or(""), entry.version));
    return Ok();
  }
  QO_TRY(printer.WrapWithSuccessSpinner("Adding API dependency...",
                                        [&]() -> Status { return m_->AddAPIDependency(ctx, *api_dep_); }));
  // Asked again after the add, only to word the message: the processed form has the source and
  // type to show. If the list is empty the command still succeeds, without a line of its own.
  auto processed = QO_TRY(m_->GetProcessedAPIDependencies(ctx, {*api_dep_}));
  if (!processed.empty()) {
    printer.PrintSuccess(fmt::format("API dependency added: {} ({})", processed[0].Source, processed[0].Type));
  }
  return Ok();
}

std::string AddCmd::Help() const {
  return "The `add` command retrieves a Crossplane package from a registry, with an optional version, and adds it "
         "to the project as a dependency, with the language schemas the package provides.\n\n"
         "With `--api` it adds an API dependency instead and generates its schemas. Crossplane core resources are "
         "added with the `crossplane:` form; their CRDs are taken from the KVD images (which the project's image "
         "configuration can rewrite).\n\n"
         "#### Examples\n\n"
         "```shell\n"
         "# Add the newest version of a provider:\n"
         "qo dependency add xpkg.morvane.io/morvane/provider-aws-s3\n\n"
         "# Add a configuration with a version constraint:\n"
         "qo dependency add 'xpkg.morvane.io/morvane/configuration-app@>=v1.0.0'\n\n"
         "# Add a function at a version:\n"
         "qo dependency add xpkg.morvane.io/morvane/function-auto-ready:v0.5.0\n\n"
         "# Add the Kubernetes API of a version:\n"
         "qo dependency add --api k8s:v1.33.0\n\n"
         "# Add the Crossplane API of a KVD version:\n"
         "qo dependency add --api crossplane:v2.3.3-qo.3\n\n"
         "# Add CRDs from a web address:\n"
         "qo dependency add --api https://example.com/crds/widget.yaml\n\n"
         "# Add CRDs from a git repository:\n"
         "qo dependency add --api https://github.com/example/widgets --git-ref main --git-path crds\n"
         "```\n";
}

// ---------------------------------------------------------------------------
// update-cache

void UpdateCacheCmd::Describe(qo::cli::Schema<UpdateCacheCmd>& s) {
  s.Embed(&UpdateCacheCmd::git);
  s.Flag(&UpdateCacheCmd::ProjectFile, "project-file")
      .Short('f')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to project definition file.");
  CacheDirFlag(s, &UpdateCacheCmd::CacheDir);
  s.Embed(&UpdateCacheCmd::locations);
}

Status UpdateCacheCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  files_ = QO_TRY(ReadProject(ProjectFile, pctx.Stderr()));
  // Defaults are filled in before the manager is built, so that the manager and Run both see the
  // completed spec.
  files_.project.spec->Default();
  m_ = QO_TRY(MakeManager(c, files_, git, CacheDir, locations, ProjectFile));
  return Ok();
}

// Updates packages first and API dependencies second. An empty list skips its half, and with both
// empty the command succeeds and prints nothing. An error in the first half returns at once, so
// the API dependencies are then left alone.
Status UpdateCacheCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) {
  // Copies: the manager edits the project as it adds.
  auto deps = files_.project.spec->depends_on;
  auto api_deps = files_.project.spec->api_dependencies;
  if (!deps.empty()) {
    QO_TRY(printer.WrapWithSuccessSpinner(fmt::format("Updating {} dependencies...", deps.size()),
                                          [&]() -> Status { return m_->AddAll(ctx, deps); }));
    printer.PrintSuccess("Dependencies updated:");
    for (const auto& d : deps) {
      // Looks each package up again through the manager, to print the name and version it parsed
      // and not the constraint in the project file. An error in a lookup ends the command,
      // although the update itself is done by then.
      auto pkg = QO_TRY(m_->GetParsedPackage(ctx, d));
      printer.PrintSuccess(fmt::format("- {} ({})", pkg.Name(), pkg.Version()));
    }
  }
  if (!api_deps.empty()) {
    QO_TRY(printer.WrapWithSuccessSpinner(fmt::format("Updating {} api-dependencies...", api_deps.size()),
                                          [&]() -> Status { return m_->AddAllAPIDependencies(ctx, api_deps); }));
    // Uses the copied list, so the lines printed are for the dependencies the project had when the
    // command began.
    auto processed = QO_TRY(m_->GetProcessedAPIDependencies(ctx, api_deps));
    printer.PrintSuccess("API dependencies updated:");
    for (const auto& p : processed) printer.PrintSuccess(fmt::format("- {} ({})", p.Source, p.Type));
  }
  return Ok();
}

std::string UpdateCacheCmd::Help() const {
  return "The `update-cache` command downloads and caches all dependencies of the project file.\n\n"
         "#### Examples\n\n"
         "```shell\n"
         "# Fill the default cache (~/.qo/cache):\n"
         "qo dependency update-cache\n\n"
         "# Use a cache folder of its own, for example in CI:\n"
         "qo dependency update-cache --cache-dir ./.cache\n\n"
         "# Use a project file with another name:\n"
         "qo dependency update-cache -f custom-project.yaml\n"
         "```\n";
}

// ---------------------------------------------------------------------------
// clean-cache

void CleanCacheCmd::Describe(qo::cli::Schema<CleanCacheCmd>& s) { CacheDirFlag(s, &CleanCacheCmd::CacheDir); }

// Opens the cache only, without reading a project, so the command also works outside a project
// directory. If the cache cannot be opened, the error is returned here and nothing is removed.
Status CleanCacheCmd::AfterApply() {
  cache_ = QO_TRY(xpkg::dep::cache::NewLocal(CacheDir));
  return Ok();
}

// Needs the cache_ that AfterApply opened. The message is printed only after Clean() has
// succeeded; on an error the command returns it and prints nothing.
Status CleanCacheCmd::Run(qoterm::Printer& printer) const {
  QO_TRY(cache_->Clean());
  printer.Println("xpkg cache cleaned");
  return Ok();
}

std::string CleanCacheCmd::Help() const {
  return "The `clean-cache` command removes all cached package images, to free disk space or to get rid of "
         "corrupted entries.\n\n"
         "#### Examples\n\n"
         "```shell\n"
         "# Clean the default cache (~/.qo/cache):\n"
         "qo dependency clean-cache\n\n"
         "# Clean a cache folder of its own:\n"
         "qo dependency clean-cache --cache-dir ./.cache\n"
         "```\n";
}

}  // namespace qo::cmd::dependency
