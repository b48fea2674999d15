// `qo operation generate NAME`: a new Operation, CronOperation (--cron) or
// WatchOperation (--watch-group-version-kind) in the project's operations
// folder, whose pipeline calls each function of --functions with a
// starting input; functions the project does not depend on yet become
// dependencies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/qo/dependency/dependency.h"
#include "internal/dependency/dependency.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::cmd::operation {

struct WatchSpec {
  std::map<std::string, std::string> MatchLabels;
  std::string GroupVersionKind;
  std::string Namespace;
  // GroupVersionKind parsed.
  std::string group, version, kind;

  static void Describe(qo::cli::Schema<WatchSpec>& s);
};

struct GenerateCmd {
  ::qo::dependency::GitFlags GitFlags;
  std::string Name;
  std::string Path;
  std::string ProjectFile = "morvane.yaml";
  std::string Output = "file";
  std::string CacheDir = "~/.qo/cache/";
  std::string Cron;
  WatchSpec Watch;
  std::vector<std::string> Functions;

  static void Describe(qo::cli::Schema<GenerateCmd>& s);
  // Checks the name, the project file's version and the watched kind, and
  // makes the dependency manager; nothing is written.
  Status AfterApply(morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

 private:
  Result<std::vector<pkgmeta::Dependency>> ensureFunctionDeps(const ctx::Ctx& ctx);
  Result<std::optional<json::Value>> generateInput(const ctx::Ctx& ctx, const pkgmeta::Dependency& dep);
  Result<json::Value> newOperation(const ctx::Ctx& ctx);

  std::unique_ptr<dependency::ProjectFiles> files;
  fs::FsPtr opsFS;
  std::string opsDir;
  std::unique_ptr<::qo::dependency::DependencyManager> depManager;
};

// Kubernetes' group/version parse: "apps/v1" -> (apps, v1), "v1" -> ("", v1).
Result<std::pair<std::string, std::string>> ParseGroupVersion(std::string_view gv);

}  // namespace qo::cmd::operation
