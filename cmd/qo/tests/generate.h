// `qo test generate`: writes a new test folder into the project's tests
// folder, a scaffold in KCL (the default), Python, Go, Go templating or
// plain YAML for a composition test, an end-to-end test (--e2e) or an
// operation test (--operation). The project's dependencies and the models
// of the test kinds are made current first, so the scaffold's imports of
// generated models resolve.
#pragma once

#include <memory>
#include <string>

#include "cmd/qo/dependency/dependency.h"
#include "internal/dependency/dependency.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::cmd::testcmd {

struct generateState;

struct generateCmd {
  std::string Name;
  ::qo::dependency::GitFlags GitFlags;
  std::string ProjectFile = "morvane.yaml";
  std::string CacheDir;
  std::string Language = "kcl";
  bool E2E = false;
  bool Operation = false;

  static void Describe(qo::cli::Schema<generateCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

 private:
  std::shared_ptr<generateState> state_;
};

// The scaffold of `language` for the template folder `kind`
// ("compositiontest", "e2e", "operationtest") as an in-memory tree.
// `folder_name` is the test folder's name, `rel_path` its path in the
// project, `models_fs` the project's ".qo" folder, `proj_fs` the project
// and `source` the project's package source. Fails with "unsupported
// language: %s".
Result<fs::FsPtr> GenerateFiles(std::string_view language, std::string_view kind, std::string_view folder_name,
                                std::string_view rel_path, fs::Fs& models_fs, fs::Fs& proj_fs,
                                std::string_view source);

// The problems of `name` as a DNS-1035 label; none when it is one.
std::vector<std::string> IsDNS1035Label(std::string_view name);

}  // namespace qo::cmd::testcmd
