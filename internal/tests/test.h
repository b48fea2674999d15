// Finding a project's test folders, running each with the runner of its
// language, and decoding the tests it produces.
//
//   auto builder = tests::NewBuilder({tests::BuildWithSchemaRunner(runner), tests::BuildWithProjectFS(proj_fs)});
//   std::vector<testapis::TestObject> tests = QO_TRY(builder->Build(ctx, tests_fs, {"tests/*"}, project));
//
// A test folder is a KCL program ("kcl.mod"), a Python project
// ("pyproject.toml"), a Python program ("main.py"), a Go program ("go.mod"),
// a set of text templates (only ".gotmpl"/".tmpl" files) or plain YAML
// ("test.yaml"), looked for in that order at the folder's top. Running it
// must leave a "test.yaml" whose "items" are the tests. Runners work on a
// copy-on-write view of the folder, so nothing is written into it (the Go
// runner's `go mod tidy` excepted, which tidies the folder itself).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/project/builder/builder.h"
#include "internal/schemas/generator.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "pkg/apis/project/v2alpha1/project.h"
#include "pkg/apis/testkinds/tests.h"

namespace qo::tests {

// One language's way of producing "test.yaml" in a test folder.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::string_view Name() const = 0;
  // `folder` is the folder's writable view; `proj_fs` the project folder;
  // `rel_path` the folder's path in the project; `abs_path` its path on
  // disk. After success `folder` holds "test.yaml".
  virtual Status Run(const ctx::Ctx& ctx, const fs::FsPtr& folder, const fs::FsPtr& proj_fs,
                     std::string_view rel_path, std::string_view abs_path,
                     const schemas::SchemaRunner* schema_runner) const = 0;
};

// Picks a folder's runner.
class Identifier {
 public:
  virtual ~Identifier() = default;
  // Fails with "no supported test type found" when no runner fits.
  virtual Result<const Runner*> Identify(fs::Fs& folder) const = 0;
};

// The markers above, first hit wins.
class DefaultIdentifier : public Identifier {
 public:
  Result<const Runner*> Identify(fs::Fs& folder) const override;
};

// The runners.
const Runner& KCLRunner();
const Runner& PythonProjectRunner();
const Runner& PythonRunner();
const Runner& GoRunner();
const Runner& GoTemplatingRunner();
const Runner& YAMLRunner();

// Whether the folder's tree holds at least one file and only ".gotmpl" and
// ".tmpl" files.
bool ContainsGoTemplating(fs::Fs& folder);

// The name of the volume that keeps pip's cache between Python project runs.
inline constexpr std::string_view kPythonPipCacheVolume = "qo-python-test-pip-cache";

struct BuildOptions {
  std::shared_ptr<const schemas::SchemaRunner> schema_runner;
  std::shared_ptr<const Identifier> identifier;
  fs::FsPtr proj_fs;  // none: the tests folder stands for the project
};
using BuildOption = std::function<void(BuildOptions&)>;
BuildOption BuildWithSchemaRunner(std::shared_ptr<const schemas::SchemaRunner> runner);
BuildOption BuildWithProjectFS(fs::FsPtr proj_fs);
BuildOption BuildWithIdentifier(std::shared_ptr<const Identifier> identifier);

class Builder {
 public:
  virtual ~Builder() = default;
  // The tests of every folder the patterns name, folders in discovery
  // order, tests in file order. The first folder whose runner fails ends
  // the build: "failed to run test in %q" (the match) and the cause.
  // Folders without a runner and items that are not tests are passed over.
  virtual Result<std::vector<testapis::TestObject>> Build(const ctx::Ctx& ctx, const fs::FsPtr& tests_fs,
                                                          const std::vector<std::string>& patterns,
                                                          const project::v2alpha1::Project& project,
                                                          const std::vector<BuildOption>& options = {}) const = 0;
};

std::unique_ptr<Builder> NewBuilder(const std::vector<BuildOption>& options = {});

// The folders of `tests_fs` the patterns name. A pattern beginning with
// the text `tests_path` loses it (so "tests/*" becomes "/*" and "tests"
// becomes "*"); each is matched with Glob; files and folders the project
// ignores are dropped. A folder named by two patterns is listed twice.
Result<std::vector<std::string>> DiscoverTestDirectories(fs::Fs& tests_fs, const std::vector<std::string>& patterns,
                                                         std::string_view tests_path,
                                                         const project::builder::IgnoreMatcherPtr& ignore);

// The paths of `fsys` matching `pattern` (filepath.Match per element),
// names sorted within each folder; a pattern without meta characters
// gives itself when it exists. Fails only on a malformed pattern.
Result<std::vector<std::string>> Glob(fs::Fs& fsys, std::string_view pattern);

// The path on disk of `name` in `fsys`, through every folder view.
std::string DiskPath(const fs::FsPtr& fsys, std::string_view name);

}  // namespace qo::tests
