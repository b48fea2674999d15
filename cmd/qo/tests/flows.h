// The composition and operation test flows of `qo test run`: each test is
// rendered on the workstation (internal/render, internal/render/operations)
// and its expected resources checked against the output (assertions.h).
//
// Inline parts of a test (an XR, a composition, context values ...) are
// written into an in-memory overlay of the project below "/resources", so
// the render, which reads files, finds them; the project folder on disk is
// never written. With --function-logs each test's output and its functions'
// logs land below the run's output folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/crossplane/render/engine_flags.h"
#include "internal/crossplane/render/objects.h"
#include "internal/dependency/dependency.h"
#include "internal/logging/logging.h"
#include "internal/morvane/context.h"
#include "internal/project/builder/builder.h"
#include "internal/render/function_logs.h"
#include "internal/xpkg/dep/manager/manager.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "lib/json/record.h"
#include "lib/term/ansi.h"
#include "pkg/apis/project/v2alpha1/project.h"
#include "pkg/apis/testkinds/tests.h"

namespace qo::cmd::testcmd {

// One test's outcome; its JSON keys are the field names.
struct TestResult {
  std::string Name;
  bool Passed = false;
  std::string Detail;

  bool operator==(const TestResult&) const = default;
  static constexpr auto kFields = json::Fields(json::Field(&TestResult::Name, "Name"),
                                               json::Field(&TestResult::Passed, "Passed"),
                                               json::Field(&TestResult::Detail, "Detail"));
};

struct Totals {
  int Total = 0, Passed = 0, Failed = 0;
};
Totals TotalsOf(const std::vector<TestResult>& results);
// "%d / %d tests failed" when any failed.
std::optional<Error> ResultsError(const std::vector<TestResult>& results);
// The report: "PASS: "/"FAIL: " and the name per result, the detail after a
// failed one (ended by a line break), an empty line and the summary with
// the three counts in one column. No line break after the last line.
std::string ReportText(const std::vector<TestResult>& results);

// A test's render output kept for --debug.
struct TestArtifact {
  std::string name;
  std::string output;
  std::shared_ptr<render::FunctionLogCollector> collector;
};
// "\n--- Render Output: NAME ---\nOUTPUT\n--- End Render Output ---\n" per
// artifact, each followed by its function logs.
std::string TestArtifactsText(const std::vector<TestArtifact>& artifacts);

// The folder of one run below `base`: the local time as
// "YYYYMMDD-HHMMSS".
std::string RunOutputDir(std::string_view base, std::chrono::system_clock::time_point t);
// A test or function name as one folder or file name: every "/" becomes
// "-", and "", "." and ".." (which would not name a folder of their own)
// become "unnamed", "-" and "--".
std::string SafeName(std::string_view name);
// Writes "render.log" and one "FUNCTION.log" per collected function into
// the test's folder below `run_dir` (folders 0750, files 0600); problems
// only reach the debug log.
void WriteTestArtifacts(const logging::Logger& log, std::string_view run_dir, std::string_view test_name,
                        std::string_view output, const render::FunctionLogCollector* collector);

// The overlay's paths of one test's parts; empty when it has none.
struct TestFilePaths {
  std::string observed_resources, extra_resources, xr, composition, xrd;
  std::map<std::string, std::string> context;
};
struct OperationTestFilePaths {
  std::string operation, required_resources, watched_resource;
  std::map<std::string, std::string> context;
};

// "/resources/NAME.yaml" holding each object's JSON followed by "\n---\n";
// nothing (and an empty path) for an empty list.
Result<std::string> WriteToFile(fs::Fs& overlay, const std::vector<json::Value>& objects, std::string_view name);
// "/resources/NAME.json" ("/" in the name made "-") holding the value.
Result<std::string> WriteContextToFile(fs::Fs& overlay, const json::Value& value, std::string_view name);
// The inline object written as NAME, or `path` when the object is absent.
Result<std::string> ResolveResourcePath(fs::Fs& overlay, std::string_view path, std::string_view name,
                                        const json::Value& inline_object);
Result<TestFilePaths> PrepareTestFiles(fs::Fs& overlay, const testapis::CompositionTest& t);
Result<OperationTestFilePaths> PrepareOperationTestFiles(fs::Fs& overlay, const testapis::OperationTest& t);

// What the flows read of the run command.
struct FlowConfig {
  const morvane::Context* context = nullptr;
  ::qo::project::v2alpha1::Project* project = nullptr;
  fs::FsPtr proj_fs;
  uint32_t concurrency = 1;
  bool no_build_cache = false;
  std::string build_cache_dir;
  std::shared_ptr<const xpkg::dep::manager::ImageResolver> image_resolver;
  ::qo::project::builder::FunctionIdentifierPtr function_identifier;
  ::qo::dependency::DependencyManager* dependency_manager = nullptr;
  crossplane::render::EngineFlags engine_flags;
  std::vector<std::string> function_annotations;
  bool function_logs = false;
  std::string output_dir;  // the run's folder
  bool debug = false;
  term::Renderer renderer;  // of standard output
  // Builds the project's functions into the local engine; the default is
  // render::BuildEmbeddedFunctionsLocalDaemon.
  std::function<Result<std::vector<crossplane::render::Function>>(const ctx::Ctx&, async::EventChannel*)>
      build_functions;
  // Collected for --debug.
  std::vector<TestArtifact>* artifacts = nullptr;
};

// The flows; a failure to build the functions ends them with no results
// (the operation flow wraps it as "unable to build embedded functions").
Result<std::vector<TestResult>> RunCompositionTests(const ctx::Ctx& ctx, const logging::Logger& log,
                                                    const std::vector<testapis::CompositionTest>& tests,
                                                    async::EventChannel* events, const FlowConfig& cfg);
Result<std::vector<TestResult>> RunOperationTests(const ctx::Ctx& ctx, const logging::Logger& log,
                                                  const std::vector<testapis::OperationTest>& tests,
                                                  async::EventChannel* events, const FlowConfig& cfg);

}  // namespace qo::cmd::testcmd
