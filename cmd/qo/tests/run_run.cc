// The work of `qo test run`, run by the render program.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/qo/rendercmd/rendercmd.h"
#include "cmd/qo/tests/e2e.h"
#include "cmd/qo/tests/flows.h"
#include "cmd/qo/tests/run.h"
#include "internal/install/install.h"
#include "internal/qoterm/forms.h"
#include "internal/render/functions.h"
#include "internal/schemas/runner/runner.h"
#include "internal/tests/test.h"
#include "lib/fs/fs.h"
#include "lib/proc/proc.h"
#include "lib/term/terminal.h"
#include "lib/yaml/reader.h"

namespace qo::cmd::testcmd {

// What DoAfterApply prepares and DoRun uses. It is held by shared_ptr in the command, so run.h can
// leave the type incomplete.
struct runState {
  std::unique_ptr<rendercmd::RenderProject> project;
  // Rooted at the tests path of the project file, not at the project folder.
  fs::FsPtr tests_fs;
  std::shared_ptr<schemas::runner::RealSchemaRunner> schema_runner;
  std::string output_dir;
  // Set for end-to-end runs alone; stays empty when no chart values were given.
  std::optional<json::Value> chart_values;
  // The local flows fill this through a pointer in FlowConfig, and DoRun prints it afterwards in
  // debug mode.
  std::vector<TestArtifact> artifacts;
  std::string ca_bundle;
};

namespace {

// The chart values of an end-to-end run: the values file, then the pairs
// over it; none when neither is given.
Result<std::optional<json::Value>> GetHelmValues(const std::string& file, const std::map<std::string, std::string>& set) {
  // An empty optional means that no values were given, which differs from a values file that holds
  // an empty mapping.
  if (file.empty() && set.empty()) return std::optional<json::Value>();
  json::Value values = json::Value::object();
  if (!file.empty()) {
    auto text = fs::ReadFile(*fs::NewOsFs(), file);
    if (!text) return Fail(Wrap(text.error(), "unable to read helm values file"));
    auto parsed = yaml::YAMLToJSON(*text);
    if (!parsed) return Fail(Wrap(parsed.error(), "unable to parse helm values file"));
    // An empty file parses to null and leaves the empty object in place, so the pairs can still be
    // applied. A list or a scalar is an error, as pairs can't be laid over it.
    if (parsed->is_object()) values = std::move(*parsed);
    else if (!parsed->is_null()) return Fail(New("unable to parse helm values file: the file is not a mapping"));
  }
  install::Parser parser(values, set);
  auto merged = parser.Parse();
  if (!merged) return Fail(Wrap(merged.error(), "unable to parse helm value overrides"));
  return std::optional<json::Value>(*merged);
}

// The CA bundle of the connection flags, which the `qo test` group holds.
std::string CABundleFlag(qo::cli::Context& pctx) {
  // Walks from the selected command towards the root and takes the first node that provides
  // connection flags, so the nearest one wins. A node without them yields a null cast and is
  // passed over.
  for (qo::cli::Node* n = pctx.Selected(); n != nullptr; n = n->parent) {
    auto* requirer = dynamic_cast<morvane::RequiresContext*>(n->Provided<morvane::ContextRequirer>());
    if (requirer != nullptr) return requirer->flags.CABundle;
  }
  return "";
}

// Fails when the kubeconfig can't be read, when the question can't be asked, and when the answer
// is no. The caller needs no other check than the status.
Status ConfirmUseCurrentContext(morvane::Context& c) {
  auto raw = c.Kubecfg->RawConfig();
  if (!raw) return Fail(raw.error());
  std::string name = raw->current_context;
  // Dumping the name as JSON puts it in quotes and escapes control characters, so an empty context
  // name shows as "" instead of a gap in the question.
  auto yes = qoterm::Confirm(fmt::format("Running e2e tests on an existing control plane can be destructive.\n"
                                         "Are you sure you want to use kubeconfig context {}?",
                                         json::Value(name).dump()),
                             false);
  if (!yes) return Fail(yes.error());
  if (!*yes) return Fail(New("operation canceled"));
  return Ok();
}

// The results as the result printers take them: the list for JSON and
// YAML, the report text for the default form.
Status PrintResults(qoterm::Printer& printer, const std::vector<TestResult>& results) {
  // The list and the report are locals that the callbacks below capture by reference. They must
  // stay alive until PrintObjectTemplateValue returns, so the object must not be kept beyond this
  // call.
  json::Value list = json::Value::array();
  for (const auto& r : results) list.push_back(json::Value(json::ToJSON(r)));
  std::string report = ReportText(results);
  qoterm::Object object;
  object.append_json = [&list](std::string& out, const json::WriteOptions& opts) {
    return json::AppendValue(out, list, opts);
  };
  object.marshal_yaml = [&list]() -> Result<std::string> {
    // No results still give a valid YAML document, an empty list.
    if (list.empty()) return std::string("[]\n");
    return yaml::Marshal(list);
  };
  // The whole report is a single string value, so the template {{.}} prints it unchanged.
  object.template_value = [&report] { return lib_template::Value::FromJson(json::Value(report)); };
  return printer.PrintObjectTemplateValue(object, "{{.}}");
}

}  // namespace

// Resolves everything that can fail before a test is built: the project, the flag clash, kubectl
// and the chart values. The project comes first because the later steps read its paths, name and
// image settings.
Status runCmd::DoAfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  state_ = std::make_shared<runState>();
  state_->project = QO_TRY(rendercmd::RenderProject::Prepare(
      c, {.project_file = ProjectFile,
          .cache_dir = CacheDir,
          .git = GitFlags,
          .max_concurrency = MaxConcurrency,
          .warnings = pctx.Stderr()}));
  // A reference into the project that state_ owns, not a copy; it stays valid while state_ holds
  // that project.
  auto& proj = state_->project->proj;
  state_->tests_fs = fs::NewBasePathFs(state_->project->proj_fs, proj.spec->paths->tests);
  // The project's image rewrites apply to the language runners' toolchain images too, so a project
  // that uses a mirror gets them from there.
  state_->schema_runner = schemas::runner::NewRealSchemaRunner({schemas::runner::WithImageConfig(proj.spec->image_config)});
  // Has to happen before DoRun copies EngineFlags into its FlowConfig.
  render::ApplyEngineDefaults(EngineFlags);
  if (FunctionLogs && E2E) return Fail(New("--function-logs is not supported with --e2e; e2e tests don't render locally"));
  std::string base = OutputDir;
  // For a project in /src/demo this gives /src/demo/_output/composition_test, or operation_test
  // with --operation.
  if (base.empty()) base = fs::Join({state_->project->Dir(), "_output", Operation ? "operation_test" : "composition_test"});
  // Computed once for the run, so the artifacts of its tests share one time-stamped folder.
  state_->output_dir = RunOutputDir(base, std::chrono::system_clock::now());
  // Local runs skip this block and so need neither kubectl nor readable chart values.
  if (E2E) {
    Charts.Apply();
    if (ControlPlaneNamePrefix.empty()) ControlPlaneNamePrefix = proj.metadata.name + "-tavlin";
    if (Kubectl.empty()) {
      auto found = proc::LookPath("kubectl");
      if (!found) return Fail(Wrapf(found.error(), "failed to find {} in path", "kubectl"));
      Kubectl = *found;
    }
    // Read here so that a bad values file ends the command before any test program is built.
    state_->chart_values = QO_TRY(GetHelmValues(HelmValues, SetHelmValues));
    state_->ca_bundle = CABundleFlag(pctx);
  }
  // Binds the logger that Run later receives as its log parameter.
  pctx.Bind(std::make_shared<logging::Logger>(rendercmd::RenderLogger(c)));
  return Ok();
}

// Builds the tests of all kinds, picks the kind that the flags ask for, runs it and prints the
// report. Failed tests and a failed local flow are held back until the report is out, so the user
// sees the results before the error.
Status runCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                     qoterm::Printer& printer) {
  // Asked before any test is built or run, so a refusal leaves the control plane untouched.
  if (UseCurrentContext && !SkipControlPlaneCheck) QO_TRY(ConfirmUseCurrentContext(c));
  auto& rp = *state_->project;

  std::vector<testapis::TestObject> objects;
  QO_TRY(printer.WrapWithSuccessSpinner("Parsing tests", [&]() -> Status {
    // A project may have no schema manager. Where there is one, the meta API schemas, to which the
    // test kinds belong, are generated before the builder runs the test programs.
    if (const auto& sm = rp.m->SchemaManager()) {
      if (Status s = sm->AddMetaAPIs(ctx); !s) {
        return Fail(schemas::runner::WrapNoDocker(s.error(), "unable to generate meta apis schemas"));
      }
    }
    auto builder = tests::NewBuilder({tests::BuildWithSchemaRunner(state_->schema_runner), tests::BuildWithProjectFS(rp.proj_fs)});
    auto built = builder->Build(ctx, state_->tests_fs, Patterns, rp.proj);
    if (!built) return Fail(Wrap(built.error(), "failed to generate test files"));
    objects = std::move(*built);
    return Ok();
  }));
  // Finding nothing counts as success: the command ends with status 0 and prints a message, but no
  // report and no JSON list.
  if (objects.empty()) {
    printer.PrintError("No test files found");
    return Ok();
  }

  // The config holds plain pointers to the context, the project and the artifacts. They belong to
  // the caller and to state_, which outlive the flows called below.
  FlowConfig cfg;
  cfg.context = &c;
  cfg.project = &rp.proj;
  cfg.proj_fs = rp.proj_fs;
  cfg.concurrency = rp.concurrency;
  cfg.no_build_cache = NoBuildCache;
  cfg.build_cache_dir = BuildCacheDir;
  cfg.image_resolver = rp.r;
  cfg.function_identifier = rp.function_identifier;
  cfg.dependency_manager = rp.m.get();
  cfg.engine_flags = EngineFlags;
  cfg.function_annotations = FunctionAnnotations;
  cfg.function_logs = FunctionLogs;
  cfg.output_dir = state_->output_dir;
  cfg.debug = c.DebugLevel >= 1;
  // Chosen for stdout because the coloured diffs end up in the report there; output into a file or
  // pipe gets no colour.
  cfg.renderer = term::Default().RendererFor(STDOUT_FILENO);
  cfg.artifacts = &state_->artifacts;

  std::vector<TestResult> results;
  std::optional<Error> run_error;
  // Takes over the results just when the flow succeeds. When it fails, results stays empty and
  // run_error keeps the reason for the end of the method.
  auto run_flow = [&](auto&& flow) {
    Status st = printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
      auto r = flow(events);
      if (!r) return Fail(r.error());
      results = std::move(*r);
      return Ok();
    });
    if (!st) run_error = st.error();
  };
  if (E2E) {
    std::vector<testapis::E2ETest> tests;
    // Other kinds found in the same folders are left out without a message.
    for (const auto& o : objects)
      if (const auto* e = std::get_if<testapis::E2ETest>(&o)) tests.push_back(*e);
    E2EConfig e2e;
    e2e.context = &c;
    e2e.project = &rp.proj;
    e2e.crossplane_version_constraint = rp.proj.CrossplaneVersionConstraint();
    e2e.proj_fs = rp.proj_fs;
    e2e.project_dir = rp.Dir();
    // A limit of 0 is raised to 1, so at least one test can proceed.
    e2e.concurrency = std::max<uint32_t>(1, MaxConcurrency);
    e2e.function_identifier = rp.function_identifier;
    e2e.dependency_manager = rp.m.get();
    // Records the flags of this run as image labels. Labels are text, hence the spelled-out
    // booleans and the converted number.
    e2e.image_labels = ::qo::dependency::ImageLabels({{"ProjectFile", ProjectFile},
                                                      {"Repository", Repository},
                                                      {"NoBuildCache", NoBuildCache ? "true" : "false"},
                                                      {"BuildCacheDir", BuildCacheDir},
                                                      {"MaxConcurrency", std::to_string(MaxConcurrency)},
                                                      {"ControlPlaneGroup", ControlPlaneGroup},
                                                      {"ControlPlaneNamePrefix", ControlPlaneNamePrefix},
                                                      {"ControlPlaneVersion", ControlPlaneVersion},
                                                      {"Local", Local ? "true" : "false"},
                                                      {"UseCurrentContext", UseCurrentContext ? "true" : "false"}});
    e2e.no_build_cache = NoBuildCache;
    e2e.build_cache_dir = BuildCacheDir;
    e2e.repository = Repository;
    e2e.control_plane_group = ControlPlaneGroup;
    e2e.control_plane_name_prefix = ControlPlaneNamePrefix;
    e2e.control_plane_version = ControlPlaneVersion;
    e2e.skip_control_plane_check = SkipControlPlaneCheck;
    e2e.local = Local;
    e2e.cluster_admin = ClusterAdmin;
    e2e.local_registry_path = LocalRegistryPath;
    e2e.skip_control_plane_cleanup = SkipControlPlaneCleanup;
    e2e.use_current_context = UseCurrentContext;
    e2e.kubectl = Kubectl;
    e2e.public_repositories = Public;
    e2e.chart_values = state_->chart_values;
    e2e.ca_bundle = state_->ca_bundle;
    // Unlike the local flows, a failure of the run itself returns at once and prints no report.
    auto r = RunE2ETests(ctx, tests, printer, e2e);
    if (!r) return Fail(r.error());
    results = std::move(*r);
  } else if (Operation) {
    std::vector<testapis::OperationTest> tests;
    auto picked = testapis::ConvertOperationTests(objects);
    // Finding no operation tests is told from an invalid test by the exact error text. If the
    // wording in ConvertOperationTests changes, this case turns into a failure of the command.
    if (!picked && picked.error().Message() == "no valid OperationTests found") {
      printer.PrintInfo("No OperationTests found");
    } else if (!picked) {
      return Fail(Wrap(picked.error(), "unable to validate operation tests"));
    } else {
      tests = std::move(*picked);
      run_flow([&](async::EventChannel* events) { return RunOperationTests(ctx, log, tests, events, cfg); });
    }
  } else {
    std::vector<testapis::CompositionTest> tests;
    auto picked = testapis::ConvertCompositionTests(objects);
    // Depends on the exact wording in ConvertCompositionTests in the same way. After the message,
    // the report is still printed, with no tests in it.
    if (!picked && picked.error().Message() == "no valid CompositionTests found") {
      printer.PrintInfo("No CompositionTests found");
    } else if (!picked) {
      return Fail(Wrap(picked.error(), "unable to validate composition tests"));
    } else {
      tests = std::move(*picked);
      run_flow([&](async::EventChannel* events) { return RunCompositionTests(ctx, log, tests, events, cfg); });
    }
  }
  // An error of the flow takes precedence; otherwise failed tests become the error, such as "2 / 4
  // tests failed".
  if (!run_error) run_error = ResultsError(results);

  // Written to stderr to keep the debug listing out of JSON or YAML on stdout.
  if (c.DebugLevel >= 1) {
    std::string text = TestArtifactsText(state_->artifacts);
    std::fwrite(text.data(), 1, text.size(), pctx.Stderr());
    std::fflush(pctx.Stderr());
  }
  // A report that can't be printed is returned ahead of run_error, which is then not shown.
  if (Status s = PrintResults(printer, results); !s) return Fail(Wrap(s.error(), "failed to print test results"));
  if (FunctionLogs) printer.Printfln("Test artifacts written to %s", state_->output_dir);
  // Comes last so that the report and the artifact path are out before the command fails with a
  // non-zero status.
  if (run_error) return Fail(*run_error);
  return Ok();
}

// The render program has to call this before it runs the command, as AfterApply and Run reach
// DoAfterApply and DoRun through these hooks.
void InstallRun() { rendercmd::InstallProgramHooks<runCmd>(); }

}  // namespace qo::cmd::testcmd
