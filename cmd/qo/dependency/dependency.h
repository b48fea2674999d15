// `qo dependency` (alias `dep`): the package and API dependencies of the
// project in the current folder: adding them, filling and emptying the
// package cache, and listing or drawing the dependency graph.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/dependency/dependency.h"
#include "internal/morvane/context.h"
#include "internal/project/project.h"
#include "internal/qoterm/printer.h"
#include "internal/xpkg/dep/cache/cache.h"
#include "internal/xpkg/dep/manager/manager.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::cmd::dependency {

// Where the built-in API documents come from; hidden settings of the
// commands that add API dependencies.
struct LocationFlags {
  std::string K8sAPIRepository;
  static void Describe(qo::cli::Schema<LocationFlags>& s);
};

// The project file read by the add and update-cache commands.
struct projectFiles {
  fs::FsPtr projFS;
  std::string projFile;  // its name inside projFS
  internal_project::WithVersion project;
};

// Reads the project file at `path` as every project command does
// (internal_project::LoadProject): unknown keys are warned of on
// `warnings`, a missing file is "this is not a project directory: ...",
// an invalid one fails with its validation message.
Result<projectFiles> ReadProject(std::string_view path, std::FILE* warnings);

// The project's dependency manager as the project commands make it: the
// package cache in `cache_dir` (made when missing), the project's language
// models generated for every dependency, API dependencies from the given
// locations, registry access through the Context's keychain.
Result<std::unique_ptr<::qo::dependency::DependencyManager>> MakeManager(morvane::Context& c, projectFiles& files,
                                                                         const ::qo::dependency::GitFlags& git,
                                                                         const std::string& cache_dir,
                                                                         const LocationFlags& locations,
                                                                         const std::string& project_file);

// The API dependency an `add --api` argument names.
Result<project::v2alpha1::APIDependencies> APIDependencyFromArg(std::string_view arg, const std::string& git_ref,
                                                                 const std::string& git_path);

struct addCmd {
  ::qo::dependency::GitFlags git;
  std::string Package;
  std::string ProjectFile = "morvane.yaml";
  bool API = false;
  std::string GitRef;
  std::string GitPath;
  std::string CacheDir;
  LocationFlags locations;

  static void Describe(qo::cli::Schema<addCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

 private:
  std::unique_ptr<::qo::dependency::DependencyManager> m_;
  projectFiles files_;
  std::optional<project::v2alpha1::APIDependencies> apiDep_;
};

struct updateCacheCmd {
  ::qo::dependency::GitFlags git;
  std::string ProjectFile = "morvane.yaml";
  std::string CacheDir;
  LocationFlags locations;

  static void Describe(qo::cli::Schema<updateCacheCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

 private:
  std::unique_ptr<::qo::dependency::DependencyManager> m_;
  projectFiles files_;
};

struct cleanCacheCmd {
  std::string CacheDir;

  static void Describe(qo::cli::Schema<cleanCacheCmd>& s);
  Status AfterApply();
  Status Run(qoterm::Printer& printer) const;
  std::string Help() const;

 private:
  std::shared_ptr<xpkg::dep::cache::Local> cache_;
};

// One row of `list`.
struct depListItem {
  std::string Package;
  std::string Version;
  std::string Kind;

  static constexpr std::string_view kName = "depListItem";
  static constexpr auto kFields = json::Fields(json::Field(&depListItem::Package, "package"),
                                               json::Field(&depListItem::Version, "version", json::kOmitEmpty),
                                               json::Field(&depListItem::Kind, "kind", json::kOmitEmpty));
};

// The result of `tree`: the text tree for the default format, the nested
// dependencies for JSON and YAML.
struct treeOutput {
  std::string asciiText;
  std::string Name;
  std::string Package;
  std::string Version;
  std::string Kind;
  json::OrderedValue Dependencies;  // null or a list of nodes

  const std::string& ASCIIText() const { return asciiText; }
  static constexpr std::string_view kName = "treeOutput";
  static constexpr auto kFields = json::Fields(json::Field(&treeOutput::Name, "name", json::kOmitEmpty),
                                               json::Field(&treeOutput::Package, "package", json::kOmitEmpty),
                                               json::Field(&treeOutput::Version, "version", json::kOmitEmpty),
                                               json::Field(&treeOutput::Kind, "kind", json::kOmitEmpty),
                                               json::Field(&treeOutput::Dependencies, "dependencies"));
};
lib_template::Value ToTemplateValue(const treeOutput& t);

// What list and tree share: the cache, the resolver, and the project.
struct graphCmd {
  std::string Package;
  std::string ProjectFile = "morvane.yaml";
  std::string CacheDir;

 protected:
  // The after-apply hook of both: the cache, the project, the resolver.
  Status Prepare(qo::cli::Context& pctx, morvane::Context& c);
  // The packages of every dependency, and the resolved top-level
  // dependencies (project mode) or the argument's (package mode).
  struct Gathered {
    std::vector<xpkg::ParsedPackage> packages;
    std::vector<xpkg::Dependency> top;
  };
  Result<Gathered> Gather(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  bool ProjectMode() const { return Package.empty(); }
  bool HasDependencies() const;

  std::shared_ptr<xpkg::dep::cache::Cache> cache_;
  std::shared_ptr<const xpkg::dep::manager::ImageResolver> resolver_;
  std::optional<internal_project::WithVersion> project_;
};

struct listCmd : graphCmd {
  static void Describe(qo::cli::Schema<listCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) { return Prepare(pctx, c); }
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
};

struct treeCmd : graphCmd {
  static void Describe(qo::cli::Schema<treeCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) { return Prepare(pctx, c); }
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
};

// The text tree and the structured tree of a graph.
treeOutput BuildProjectTree(const std::string& name, const std::vector<xpkg::Dependency>& top,
                            const std::map<std::string, xpkg::ParsedPackage>& packages);
treeOutput BuildPackageTree(const xpkg::Dependency& root, const std::map<std::string, xpkg::ParsedPackage>& packages);
// Rows by package name, the first package of each name.
std::vector<depListItem> DeduplicatePackages(const std::vector<xpkg::ParsedPackage>& packages);

struct Cmd {
  morvane::RequiresContext requirer;
  addCmd add;
  listCmd list;
  treeCmd tree;
  updateCacheCmd update_cache;
  cleanCacheCmd clean_cache;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;
};

}  // namespace qo::cmd::dependency
