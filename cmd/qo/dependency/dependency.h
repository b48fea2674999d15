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
struct ProjectFiles {
  fs::FsPtr proj_fs;
  std::string proj_file;  // its name inside proj_fs
  internal_project::WithVersion project;
};

// Reads the project file at `path` as every project command does
// (internal_project::LoadProject): unknown keys are warned of on
// `warnings`, a missing file is "this is not a project directory: ...",
// an invalid one fails with its validation message.
Result<ProjectFiles> ReadProject(std::string_view path, std::FILE* warnings);

// The project's dependency manager as the project commands make it: the
// package cache in `cache_dir` (made when missing), the project's language
// models generated for every dependency, API dependencies from the given
// locations, registry access through the Context's keychain.
Result<std::unique_ptr<::qo::dependency::DependencyManager>> MakeManager(morvane::Context& c, ProjectFiles& files,
                                                                         const ::qo::dependency::GitFlags& git,
                                                                         const std::string& cache_dir,
                                                                         const LocationFlags& locations,
                                                                         const std::string& project_file);

// The API dependency an `add --api` argument names.
Result<project::v2alpha1::APIDependencies> APIDependencyFromArg(std::string_view arg, const std::string& git_ref,
                                                                 const std::string& git_path);

struct AddCmd {
  ::qo::dependency::GitFlags git;
  std::string Package;
  std::string ProjectFile = "morvane.yaml";
  bool API = false;
  std::string GitRef;
  std::string GitPath;
  std::string CacheDir;
  LocationFlags locations;

  static void Describe(qo::cli::Schema<AddCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

 private:
  std::unique_ptr<::qo::dependency::DependencyManager> m_;
  ProjectFiles files_;
  std::optional<project::v2alpha1::APIDependencies> api_dep_;
};

struct UpdateCacheCmd {
  ::qo::dependency::GitFlags git;
  std::string ProjectFile = "morvane.yaml";
  std::string CacheDir;
  LocationFlags locations;

  static void Describe(qo::cli::Schema<UpdateCacheCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

 private:
  std::unique_ptr<::qo::dependency::DependencyManager> m_;
  ProjectFiles files_;
};

struct CleanCacheCmd {
  std::string CacheDir;

  static void Describe(qo::cli::Schema<CleanCacheCmd>& s);
  Status AfterApply();
  Status Run(qoterm::Printer& printer) const;
  std::string Help() const;

 private:
  std::shared_ptr<xpkg::dep::cache::Local> cache_;
};

// One row of `list`.
struct DepListItem {
  std::string Package;
  std::string Version;
  std::string Kind;

  static constexpr std::string_view kName = "depListItem";
  static constexpr auto kFields = json::Fields(json::Field(&DepListItem::Package, "package"),
                                               json::Field(&DepListItem::Version, "version", json::kOmitEmpty),
                                               json::Field(&DepListItem::Kind, "kind", json::kOmitEmpty));
};

// The result of `tree`: the text tree for the default format, the nested
// dependencies for JSON and YAML.
struct TreeOutput {
  std::string ascii_text;
  std::string Name;
  std::string Package;
  std::string Version;
  std::string Kind;
  json::OrderedValue Dependencies;  // null or a list of nodes

  const std::string& ASCIIText() const { return ascii_text; }
  static constexpr std::string_view kName = "treeOutput";
  static constexpr auto kFields = json::Fields(json::Field(&TreeOutput::Name, "name", json::kOmitEmpty),
                                               json::Field(&TreeOutput::Package, "package", json::kOmitEmpty),
                                               json::Field(&TreeOutput::Version, "version", json::kOmitEmpty),
                                               json::Field(&TreeOutput::Kind, "kind", json::kOmitEmpty),
                                               json::Field(&TreeOutput::Dependencies, "dependencies"));
};
lib_template::Value ToTemplateValue(const TreeOutput& t);

// What list and tree share: the cache, the resolver, and the project.
struct GraphCmd {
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

struct ListCmd : GraphCmd {
  static void Describe(qo::cli::Schema<ListCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) { return Prepare(pctx, c); }
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
};

struct TreeCmd : GraphCmd {
  static void Describe(qo::cli::Schema<TreeCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) { return Prepare(pctx, c); }
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
};

// The text tree and the structured tree of a graph.
TreeOutput BuildProjectTree(const std::string& name, const std::vector<xpkg::Dependency>& top,
                            const std::map<std::string, xpkg::ParsedPackage>& packages);
TreeOutput BuildPackageTree(const xpkg::Dependency& root, const std::map<std::string, xpkg::ParsedPackage>& packages);
// Rows by package name, the first package of each name.
std::vector<DepListItem> DeduplicatePackages(const std::vector<xpkg::ParsedPackage>& packages);

struct Cmd {
  morvane::RequiresContext requirer;
  AddCmd add;
  ListCmd list;
  TreeCmd tree;
  UpdateCacheCmd update_cache;
  CleanCacheCmd clean_cache;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;
};

}  // namespace qo::cmd::dependency
