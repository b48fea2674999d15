/*
 * Runs composition and operation tests by rendering them and comparing the output with the
 * expected resources. The embedded functions are built once per run; then, one test after another,
 * inline objects are written to an in-memory layer over the project, the render runs under the
 * test's own time limit, and the outcome becomes a TestResult. A failed function build ends the
 * whole run with an error, while a failure in preparing, rendering or asserting fails just that
 * test. The remaining helpers turn the results and logs into report text, an overall error and
 * files on disk.
 */
#include "cmd/qo/tests/flows.h"

#include <ctime>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "cmd/qo/tests/assertions.h"
#include "internal/render/functions.h"
#include "internal/render/operations/operations.h"
#include "internal/render/render.h"

namespace qo::cmd::testcmd {

Totals TotalsOf(const std::vector<TestResult>& results) {
  Totals t;
  t.Total = static_cast<int>(results.size());
  // The conditional yields a reference to one of the two counters, so each result raises exactly
  // one and Passed plus Failed equals Total.
  for (const auto& r : results) (r.Passed ? t.Passed : t.Failed)++;
  return t;
}

// An empty list has no failures and so gives no error. With one failure among three results the
// message is "1 / 3 tests failed".
std::optional<Error> ResultsError(const std::vector<TestResult>& results) {
  Totals t = TotalsOf(results);
  if (t.Failed == 0) return std::nullopt;
  return Errorf("{} / {} tests failed", t.Failed, t.Total);
}

std::string ReportText(const std::vector<TestResult>& results) {
  std::string out;
  for (const auto& r : results) {
    out += (r.Passed ? "PASS: " : "FAIL: ") + r.Name + "\n";
    // A detail may or may not bring its own final newline; one is added only when missing, so the
    // next result starts on a new line without a blank one between.
    if (!r.Detail.empty()) {
      out += r.Detail;
      if (!r.Detail.ends_with('\n')) out += "\n";
    }
  }
  Totals t = TotalsOf(results);
  // The report ends right after the failed count, without a newline; the caller has to add one if
  // it needs it.
  out += fmt::format("\nTests Summary:\n{}\nTotal Tests Executed: {}\nPassed tests:         {}\nFailed tests:         {}",
                     std::string(18, '-'), t.Total, t.Passed, t.Failed);
  return out;
}

std::string TestArtifactsText(const std::vector<TestArtifact>& artifacts) {
  std::string out;
  for (const auto& a : artifacts) {
    out += fmt::format("\n--- Render Output: {} ---\n{}\n--- End Render Output ---\n", a.name, a.output);
    // The collector is null when function logs were not asked for; the render output is still
    // shown then.
    if (a.collector) {
      std::ostringstream logs;
      a.collector->WriteLogs(logs);
      out += logs.str();
    }
  }
  return out;
}

// Uses local time with a resolution of one second, so two calls within the same second give the
// same folder. The zero padding makes names sort by time: 5 March 2024, 09:07:02 becomes
// "20240305-090702".
std::string RunOutputDir(std::string_view base, std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fs::Join(base, fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec));
}

// Makes a name usable as a single path element. Slashes become dashes, so "a/b" gives "a-b", and
// the names "." and ".." are replaced because they would otherwise point at the folder itself or
// its parent.
std::string SafeName(std::string_view name) {
  if (name.empty()) return "unnamed";
  if (name == ".") return "-";
  if (name == "..") return "--";
  std::string out(name);
  for (char& c : out)
    if (c == '/') c = '-';
  return out;
}

void WriteTestArtifacts(const logging::Logger& log, std::string_view run_dir, std::string_view test_name,
                        std::string_view output, const render::FunctionLogCollector* collector) {
  fs::FsPtr osfs = fs::NewOsFs();
  std::string dir = fs::Join(run_dir, SafeName(test_name));
  if (Status s = osfs->MkdirAll(dir, 0750); !s) {
    log.Debug("Failed to create test output directory", {{"directory", dir}, {"error", s.error().Message()}});
    return;
  }
  if (Status s = fs::WriteFileAtomic(*osfs, fs::Join(dir, "render.log"), output, 0600); !s) {
    log.Debug("Failed to write render output", {{"test", std::string(test_name)}, {"error", s.error().Message()}});
  }
  if (!collector) return;
  for (const auto& [fn, text] : collector->Logs()) {
    std::string file = fs::Join(dir, SafeName(fn) + ".log");
    if (Status s = fs::WriteFileAtomic(*osfs, file, text, 0600); !s) {
      log.Debug("Failed to write function logs",
                {{"test", std::string(test_name)}, {"function", fn}, {"error", s.error().Message()}});
    }
  }
}

namespace {

// Folder in the overlay that receives the inline objects; paths below it resolve only through the
// overlay passed to the render as its project file system.
constexpr std::string_view kResources = "/resources";

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace has no first character to keep; returning here keeps npos out
  // of the length calculation below.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Writes the objects as one multi-document YAML file, each as JSON, which YAML accepts, followed
// by a separator line. No objects means no file and an empty path. Callers pass fixed names, so
// successive tests on one overlay write to the same paths; a test must be rendered before the next
// one is prepared.
Result<std::string> WriteToFile(fs::Fs& overlay, const std::vector<json::Value>& objects, std::string_view name) {
  if (objects.empty()) return std::string();
  std::string path = fmt::format("{}/{}.yaml", kResources, name);
  QO_TRY(overlay.MkdirAll(kResources, 0755));
  std::string text;
  for (const auto& o : objects) {
    std::string j = QO_TRY(json::Marshal(o));
    text += Trim(std::move(j)) + "\n---\n";
  }
  QO_TRY(fs::WriteFile(overlay, path, text, 0644));
  return path;
}

// Unlike WriteToFile this writes a single plain JSON value, and null gives an empty path. Context
// keys often contain a slash, which would name a subfolder that is not created:
// "context-example.org/env" is stored as "/resources/context-example.org-env.json".
Result<std::string> WriteContextToFile(fs::Fs& overlay, const json::Value& value, std::string_view name) {
  if (value.is_null()) return std::string();
  std::string safe(name);
  for (char& c : safe)
    if (c == '/') c = '-';
  std::string path = fmt::format("{}/{}.json", kResources, safe);
  QO_TRY(overlay.MkdirAll(kResources, 0755));
  std::string text = QO_TRY(json::Marshal(value));
  QO_TRY(fs::WriteFile(overlay, path, text, 0644));
  return path;
}

Result<std::string> ResolveResourcePath(fs::Fs& overlay, std::string_view path, std::string_view name,
                                        const json::Value& inline_object) {
  // The inline object wins when both it and a path are given. With neither, the result is the
  // empty path, which is how an optional part is left out.
  if (inline_object.is_null()) return std::string(path);
  return WriteToFile(overlay, {inline_object}, name);
}

namespace {

// A part the render cannot go without: its path, or its inline object.
Result<std::string> RequiredResourcePath(fs::Fs& overlay, std::string_view path, std::string_view name,
                                         const json::Value& inline_object, std::string_view what) {
  if (path.empty() && inline_object.is_null()) {
    // The name fills both field names in the message: "xr" yields "xrPath" and "xr".
    return Fail(fmt::format("\"{0}Path\" is empty and no \"{0}\" is given: name the file of the {1} to render, "
                            "relative to the project folder",
                            name, what));
  }
  return ResolveResourcePath(overlay, path, name, inline_object);
}

Result<std::map<std::string, std::string>> WriteContexts(fs::Fs& overlay,
                                                         const std::map<std::string, json::Value>& context) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : context) {
    // A null value keeps its key in the map, paired with an empty path.
    std::string path = QO_TRY(WriteContextToFile(overlay, value, "context-" + key));
    out[key] = path;
  }
  return out;
}

}  // namespace

// The composite resource and the composition are required; the other parts may end up as empty
// paths. The first error stops the preparation, though files written before it stay in the
// overlay.
Result<TestFilePaths> PrepareTestFiles(fs::Fs& overlay, const testapis::CompositionTest& t) {
  TestFilePaths p;
  p.observed_resources = QO_TRY(WriteToFile(overlay, t.spec.observed_resources, "observed"));
  p.extra_resources = QO_TRY(WriteToFile(overlay, t.spec.extra_resources, "extraresources"));
  p.xr = QO_TRY(RequiredResourcePath(overlay, t.spec.xr_path, "xr", t.spec.xr, "composite resource"));
  p.composition = QO_TRY(
      RequiredResourcePath(overlay, t.spec.composition_path, "composition", t.spec.composition, "composition"));
  p.xrd = QO_TRY(ResolveResourcePath(overlay, t.spec.xrd_path, "xrd", t.spec.xrd));
  p.context = QO_TRY(WriteContexts(overlay, t.spec.context));
  return p;
}

Result<OperationTestFilePaths> PrepareOperationTestFiles(fs::Fs& overlay, const testapis::OperationTest& t) {
  OperationTestFilePaths p;
  p.operation =
      QO_TRY(RequiredResourcePath(overlay, t.spec.operation_path, "operation", t.spec.operation, "operation"));
  // An inline list takes precedence over the path. ResolveResourcePath can't be used here because
  // it handles a single object, not a list.
  if (!t.spec.required_resources.empty())
    p.required_resources = QO_TRY(WriteToFile(overlay, t.spec.required_resources, "requiredresources"));
  else
    p.required_resources = t.spec.required_resources_path;
  p.watched_resource =
      QO_TRY(ResolveResourcePath(overlay, t.spec.watched_resource_path, "watchedresource", t.spec.watched_resource));
  p.context = QO_TRY(WriteContexts(overlay, t.spec.context));
  return p;
}

namespace {

Result<std::vector<crossplane::render::Function>> BuildFunctions(const ctx::Ctx& ctx, async::EventChannel* events,
                                                                 const FlowConfig& cfg) {
  // A build function set in the configuration replaces the regular build. Without one, context,
  // project and dependency_manager are dereferenced below and must not be null.
  if (cfg.build_functions) return cfg.build_functions(ctx, events);
  return render::BuildEmbeddedFunctionsLocalDaemon(ctx, *cfg.context, *cfg.project, cfg.proj_fs, cfg.concurrency,
                                                   cfg.no_build_cache, cfg.build_cache_dir, cfg.image_resolver,
                                                   cfg.function_identifier, *cfg.dependency_manager, events);
}

// One rendered test: artifacts, then the assertions.
TestResult Finish(const logging::Logger& log, const std::string& name, const Result<std::string>& rendered,
                  std::string failure_detail, const std::vector<json::Value>& expected,
                  std::shared_ptr<render::FunctionLogCollector> collector, async::EventChannel* events,
                  const FlowConfig& cfg) {
  // A failed render leaves its error message as the output, so the files and artifacts exist for
  // failed tests too.
  std::string output = rendered ? *rendered : rendered.error().Message();
  if (cfg.function_logs) WriteTestArtifacts(log, cfg.output_dir, name, output, collector.get());
  if (cfg.debug && cfg.artifacts) cfg.artifacts->push_back({name, output, collector});
  // There is nothing to compare after a failed render, so the assertions are skipped and the
  // caller's wording of the failure becomes the detail.
  if (!rendered) return {name, false, std::move(failure_detail)};
  AssertOutcome outcome = Assertions(*rendered, name, expected, events, cfg.renderer);
  // The detail of the assertions is kept for passing tests as well, and ReportText prints it
  // whenever it isn't empty.
  return {name, !outcome.error.has_value(), outcome.detail};
}

std::chrono::seconds Limit(int64_t seconds) { return std::chrono::seconds(seconds); }

// What a composition and an operation render take alike from the run.
template <typename Opts>
void SetRunOptions(Opts& opts, const FlowConfig& cfg, const fs::FsPtr& overlay,
                   render::FunctionLogCollector* collector) {
  opts.EngineFlags = cfg.engine_flags;
  opts.Project = cfg.project;
  opts.ProjFS = overlay;
  opts.IncludeFunctionResults = true;
  opts.IncludeContext = true;
  opts.Concurrency = cfg.concurrency;
  opts.FunctionAnnotations = cfg.function_annotations;
  opts.ImageResolver = cfg.image_resolver;
  opts.DependencyManager = cfg.dependency_manager;
  opts.FunctionLogCollector = collector;
}

}  // namespace

Result<std::vector<TestResult>> RunCompositionTests(const ctx::Ctx& ctx, const logging::Logger& log,
                                                    const std::vector<testapis::CompositionTest>& tests,
                                                    async::EventChannel* events, const FlowConfig& cfg) {
  auto functions = QO_TRY(BuildFunctions(ctx, events, cfg));
  // Reads fall through to the project while writes land in memory, so the tests leave the user's
  // files unchanged. The one overlay serves all tests of the run.
  fs::FsPtr overlay = fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(cfg.proj_fs), fs::NewMemMapFs());
  std::vector<TestResult> results;
  for (const auto& t : tests) {
    const std::string& name = t.metadata.name;
    auto paths = PrepareTestFiles(*overlay, t);
    if (!paths) {
      // The render never started, so this result bypasses Finish: no output is written and no
      // artifact is recorded.
      results.push_back({name, false, paths.error().Message()});
      continue;
    }
    std::shared_ptr<render::FunctionLogCollector> collector;
    // Each test gets its own collector, which keeps the logs apart. It is shared because an
    // artifact recorded in Finish may hold it after this iteration ends.
    if (cfg.function_logs) collector = std::make_shared<render::FunctionLogCollector>(log);
    render::Options opts;
    SetRunOptions(opts, cfg, overlay, collector.get());
    opts.IncludeFullXR = true;
    opts.CompositeResource = paths->xr;
    opts.Composition = paths->composition;
    opts.XRD = paths->xrd;
    opts.FunctionCredentials = t.spec.function_credentials_path;
    opts.ObservedResources = paths->observed_resources;
    opts.ExtraResources = paths->extra_resources;
    opts.ContextFiles = paths->context;
    // The limit starts anew for each test and covers just the render, not the function build
    // before the loop or the assertions after it. Cancelling the parent context still ends the
    // render early.
    auto [limited, cancel] = ctx::WithTimeout(ctx, Limit(t.EffectiveTimeoutSeconds()));
    Result<std::string> rendered = render::Render(limited, log, functions, opts);
    cancel();
    std::string detail = rendered ? "" : rendered.error().Message();
    results.push_back(Finish(log, name, rendered, detail, t.spec.assert_resources, collector, events, cfg));
  }
  return results;
}

Result<std::vector<TestResult>> RunOperationTests(const ctx::Ctx& ctx, const logging::Logger& log,
                                                  const std::vector<testapis::OperationTest>& tests,
                                                  async::EventChannel* events, const FlowConfig& cfg) {
  auto functions = BuildFunctions(ctx, events, cfg);
  // Here the build error gets a prefix, whereas RunCompositionTests passes it on unchanged.
  if (!functions) return Fail(Wrap(functions.error(), "unable to build embedded functions"));
  fs::FsPtr overlay = fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(cfg.proj_fs), fs::NewMemMapFs());
  std::vector<TestResult> results;
  for (const auto& t : tests) {
    const std::string& name = t.metadata.name;
    auto paths = PrepareOperationTestFiles(*overlay, t);
    if (!paths) {
      results.push_back({name, false, paths.error().Message()});
      continue;
    }
    std::shared_ptr<render::FunctionLogCollector> collector;
    if (cfg.function_logs) collector = std::make_shared<render::FunctionLogCollector>(log);
    render::operations::Options opts;
    SetRunOptions(opts, cfg, overlay, collector.get());
    opts.IncludeFullOperation = true;
    opts.Operation = paths->operation;
    opts.FunctionCredentials = t.spec.function_credentials_path;
    opts.RequiredResources = paths->required_resources;
    opts.WatchedResource = paths->watched_resource;
    opts.ContextFiles = paths->context;
    auto [limited, cancel] = ctx::WithTimeout(ctx, Limit(t.EffectiveTimeoutSeconds()));
    Result<std::string> rendered = render::operations::Render(limited, log, *functions, opts);
    cancel();
    // Only the detail names the test; Finish still receives the bare render error, which is what
    // goes into render.log and the artifact.
    std::string detail =
        rendered ? "" : Wrapf(rendered.error(), "failed to render operation for test {}", name).Message();
    results.push_back(Finish(log, name, rendered, detail, t.spec.assert_resources, collector, events, cfg));
  }
  return results;
}

}  // namespace qo::cmd::testcmd
