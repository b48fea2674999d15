/*
 * Runs a project's end-to-end tests against control planes and gathers one result per test run.
 * The project is built once, after its repository is settled. Each test then obtains a control
 * plane, pushes or loads the packages, applies its resources around the installation of the
 * configuration, and hands its manifests to the tavlin engine. Cleanup follows passed and failed
 * runs alike, unless no control plane was obtained or a setting keeps it. The control plane
 * pointer leaves the run through a reference parameter, so cleanup and the result text can use it
 * after an error.
 */
#include "cmd/qo/tests/e2e.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/ctp/spaces.h"
#include "internal/devrun/devrun.h"
#include "internal/devrun/layers.h"
#include "internal/kube/install.h"
#include "internal/kube/retry.h"
#include "internal/project/builder/builder.h"
#include "internal/project/move.h"
#include "internal/project/push/push.h"
#include "internal/qoterm/writer.h"
#include "internal/tavlin/tavlin.h"
#include "lib/fs/fs.h"
#include "lib/kube/kubeconfig/loader.h"
#include "lib/oci/name/name.h"

namespace qo::cmd::testcmd {
namespace {

using namespace std::chrono_literals;

// Stamped on every manifest before the engine runs and handed to the cleanup as its annotation, so
// both uses must share this one key.
constexpr std::string_view kE2EAnnotation = "cli.morvane.io/e2etest";
constexpr std::chrono::seconds kDefaultSetupTimeout{600};
constexpr std::chrono::seconds kDefaultCleanupTimeout{600};
// Added to the cleanup limit to form one deadline around cleanup and teardown. With the defaults
// that is 600 + 300 = 900 seconds, so a cleanup that uses up its 600 still leaves the teardown its
// 300.
constexpr std::chrono::seconds kCleanupGrace{300};
constexpr std::chrono::seconds kTeardownTimeout{300};
// The engine needs a time budget; a test without one gets the scaffolds'.
constexpr int64_t kDefaultTestTimeoutSeconds = 4500;

// Collects each broken rule instead of stopping at the first: a 70-character upper-case name gives
// two errors. An empty string gives the pattern error alone, and its check stands first below
// because front and back need a non-empty view.
std::vector<std::string> DNS1123LabelErrors(std::string_view v) {
  std::vector<std::string> errs;
  if (v.size() > 63) errs.push_back("must be no more than 63 characters");
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !v.empty() && alnum(v.front()) && alnum(v.back());
  for (char c : v) ok = ok && (alnum(c) || c == '-');
  if (!ok) {
    errs.push_back(
        "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
        "with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')");
  }
  return errs;
}

// `over` merged into `base`: maps key by key, recursively; anything else
// replaced.
void DeepMerge(json::Value& base, const json::Value& over) {
  // {a: {x: 1, y: 2}} with {a: {x: 9}} merged over it gives {a: {x: 9, y: 2}}. Lists are replaced
  // whole, and a null in `over` overwrites the old value rather than removing the key.
  if (!base.is_object() || !over.is_object()) {
    base = over;
    return;
  }
  for (const auto& [k, v] : over.items()) {
    if (base.contains(k) && base[k].is_object() && v.is_object()) DeepMerge(base[k], v);
    else base[k] = v;
  }
}

// Both errors can be set at once, because the teardown runs after a failed cleanup too. All three
// members are empty when cleanup was skipped.
struct CleanupOutcome {
  std::shared_ptr<ctp::CleanupResult> result;
  std::optional<Error> cleanup_error;
  std::optional<Error> teardown_error;
};

CleanupOutcome E2ECleanup(const ctx::Ctx& ctx, ctp::DevControlPlane& cp, async::EventChannel* events,
                          std::vector<ctp::CleanupOption> extra, const testapis::E2ETest& test, bool force) {
  CleanupOutcome out;
  async::SendEvent(events, "Cleaning up test resources", async::EventStatusStarted);
  std::chrono::seconds limit = test.spec.cleanup_timeout_seconds ? std::chrono::seconds(*test.spec.cleanup_timeout_seconds)
                                                                 : kDefaultCleanupTimeout;
  std::vector<ctp::CleanupOption> options = {ctp::WithCleanupEventChannel(events),
                                             ctp::WithCleanupTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(limit)),
                                             ctp::WithCleanupAnnotation(std::string(kE2EAnnotation))};
  for (auto& o : extra) options.push_back(std::move(o));
  auto result = cp.Cleanup(ctx, options);
  if (result) out.result = *result;
  else out.cleanup_error = result.error();
  async::SendEvent(events, "Cleaning up test resources", result ? async::EventStatusSuccess : async::EventStatusFailure);

  async::SendEvent(events, "Tearing down test control plane", async::EventStatusStarted);
  // Derived from the caller's context, so the teardown gets 300 seconds or what is left of the
  // caller's deadline, whichever is shorter.
  auto [tctx, cancel] = ctx::WithTimeout(ctx, kTeardownTimeout);
  Status st = cp.Teardown(tctx, force);
  cancel();
  if (!st) out.teardown_error = st.error();
  async::SendEvent(events, "Tearing down test control plane", st ? async::EventStatusSuccess : async::EventStatusFailure);
  return out;
}

CleanupOutcome CleanupAfterTest(const ctx::Ctx& ctx, qoterm::Printer& printer, const ctp::DevControlPlanePtr& cp,
                                const testapis::E2ETest& test, const E2EConfig& cfg) {
  // Without a control plane there is nothing to remove. The config's flag holds for all tests,
  // skip_delete for this test alone; either one leaves everything in place and gives an empty
  // outcome, for which FormatE2EDetail adds no text.
  if (!cp || cfg.skip_control_plane_cleanup || test.spec.skip_delete.value_or(false)) return {};
  std::chrono::seconds limit = test.spec.cleanup_timeout_seconds ? std::chrono::seconds(*test.spec.cleanup_timeout_seconds)
                                                                 : kDefaultCleanupTimeout;
  // Detached from the command: a first interrupt must not stop the cleanup.
  auto [cctx, cancel] = ctx::WithTimeout(ctx::Background(), limit + kCleanupGrace);
  CleanupOutcome out;
  // The command's context serves here only to tell whether the run was interrupted. If so,
  // progress is printed as plain lines, with no event channel, and a callback lists the resources
  // that could be left behind. Otherwise the spinners show the events. In both branches the errors
  // travel in `out`.
  if (ctx.Done()) {
    printer.Println("Interrupted. Cleaning up; interrupt again to abort.");
    if (!cfg.use_current_context) printer.Printfln("%s may be left running on a second interrupt.", cp->ShortDescription());
    out = E2ECleanup(cctx, *cp, nullptr,
                     {ctp::WithPreCleanupFunc([&printer](const std::vector<ctp::GenericResource>& rs) {
                       printer.Println("The following resources may be left behind on a second interrupt:");
                       printer.PrintResultText(FormatResources(rs));
                     })},
                     test, cfg.skip_control_plane_check);
  } else {
    (void)printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
      out = E2ECleanup(cctx, *cp, events, {}, test, cfg.skip_control_plane_check);
      return Ok();
    });
  }
  cancel();
  return out;
}

Result<std::string> PushOrLoadPackages(const ctx::Ctx& ctx, const E2EConfig& cfg,
                                       const ::qo::project::builder::ImageTagMap& images, ctp::DevControlPlane& cp,
                                       async::EventChannel* events) {
  auto pusher = ::qo::project::push::NewPusher(
      {::qo::project::push::PushWithMorvaneContext(cfg.context), ::qo::project::push::PushWithTransport({}),
       ::qo::project::push::PushWithAuthKeychain(cfg.context->RegistryKeychain()),
       ::qo::project::push::PushWithMaxConcurrency(cfg.concurrency)});
  return devrun::PushOrLoadPackages(ctx, *cfg.project, images, cp, *pusher,
                                    {.public_repositories = cfg.public_repositories, .events = events});
}

std::vector<std::string> RawObjects(const std::vector<json::Value>& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(o.dump());
  return out;
}

Result<ctp::DevControlPlanePtr> ObtainControlPlane(const ctx::Ctx& ctx, E2EConfig& cfg, const testapis::E2ETest& test,
                                                   const std::string& name, json::Value values,
                                                   async::EventChannel* events) {
  // The current kubeconfig context is taken as it is, so the name, the Helm values and the version
  // settings below have no effect in this mode.
  if (cfg.use_current_context) {
    auto cp = QO_TRY(ctp::NewKubeconfigDevControlPlane(ctx, *cfg.context));
    return ctp::DevControlPlanePtr(cp);
  }
  std::vector<ctp::EnsureDevControlPlaneOption> opts = {
      ctp::WithEventChannel(events),
      ctp::WithSpacesGroup(cfg.control_plane_group),
      ctp::WithControlPlaneName(name),
      ctp::SkipExistingControlPlaneChecks(cfg.skip_control_plane_check),
      ctp::ForceLocal(cfg.local),
      ctp::WithLocalRegistryDirectory(cfg.local_registry_path),
      ctp::WithClusterAdmin(cfg.cluster_admin),
      ctp::SkipPrometheus(true),
      ctp::WithLocalHelmValues(std::move(values)),
      ctp::WithImageConfigs(cfg.project->spec->image_config),
      ctp::WithCustomCABundle(cfg.ca_bundle)};
  const auto& dev = cfg.project->spec->dev_control_plane;
  if (dev && dev->spaces && dev->spaces->metadata) {
    opts.push_back(ctp::WithSpacesObjectMeta(dev->spaces->metadata->labels, dev->spaces->metadata->annotations));
  }
  // The version is chosen by precedence. An explicit control_plane_version wins and serves as both
  // the local version and the Spaces constraint. Next comes the test's own crossplane spec, whose
  // version goes to the local side only when it is not empty. Failing both, the configured
  // constraint is set for Spaces and no local version is passed.
  if (!cfg.control_plane_version.empty()) {
    opts.push_back(ctp::WithLocalCrossplaneVersion(cfg.control_plane_version));
    opts.push_back(ctp::WithSpacesCrossplaneVersionConstraint(cfg.control_plane_version));
  } else if (test.spec.crossplane) {
    opts.push_back(ctp::WithSpacesCrossplaneSpec(*test.spec.crossplane));
    if (test.spec.crossplane->version && !test.spec.crossplane->version->empty())
      opts.push_back(ctp::WithLocalCrossplaneVersion(*test.spec.crossplane->version));
  } else {
    opts.push_back(ctp::WithSpacesCrossplaneVersionConstraint(cfg.crossplane_version_constraint));
  }
  return ctp::EnsureDevControlPlane(ctx, *cfg.context, opts);
}

// Runs one test up to the end of the engine's run; the control plane comes
// back also with an error, whenever one was obtained.
Status ExecuteE2ETest(const ctx::Ctx& ctx, E2EConfig& cfg, const ::qo::project::builder::ImageTagMap& images,
                      async::EventChannel* events, const testapis::E2ETest& test, ctp::DevControlPlanePtr& cp) {
  std::chrono::seconds setup_limit =
      test.spec.setup_timeout_seconds ? std::chrono::seconds(*test.spec.setup_timeout_seconds) : kDefaultSetupTimeout;
  // One budget covers the steps from obtaining the control plane to applying the extra resources,
  // each spending from what the earlier ones left. The engine's run at the end uses the command's
  // context instead, so it does not draw on this limit.
  auto [setup, cancel_setup] = ctx::WithTimeout(ctx, setup_limit);
  // Holds a reference, so it must stay declared after cancel_setup: locals are destroyed in
  // reverse order, and every return below passes through this destructor.
  struct Cancel {
    ctx::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel_setup};

  auto name = TruncateAndValidateName(cfg.control_plane_name_prefix, test.metadata.name);
  if (!name) return Fail(Wrap(name.error(), "failed to create control plane"));

  // Values are layered from weakest to strongest: project, test spec, then chart_values from the
  // config. If the project sets replicas to 1 and the test sets 2, the result is 2 unless
  // chart_values sets it again. A null project value counts as not given, but a test value that is
  // present must be a mapping.
  json::Value values = json::Value::object();
  const auto& dev = cfg.project->spec->dev_control_plane;
  if (dev && dev->local && dev->local->helm_values) {
    if (!dev->local->helm_values->is_object() && !dev->local->helm_values->is_null())
      return Fail(Wrap(New("the values are not a mapping"), "failed to unmarshal project helm values"));
    if (dev->local->helm_values->is_object()) values = *dev->local->helm_values;
  }
  if (test.spec.helm_values) {
    if (!test.spec.helm_values->is_object())
      return Fail(Wrap(New("the values are not a mapping"), "failed to unmarshal test spec helm values"));
    DeepMerge(values, *test.spec.helm_values);
  }
  if (cfg.chart_values && cfg.chart_values->is_object() && !cfg.chart_values->empty()) DeepMerge(values, *cfg.chart_values);

  auto obtained = ObtainControlPlane(setup, cfg, test, *name, std::move(values), events);
  if (!obtained) return Fail(Wrap(obtained.error(), "failed to create control plane"));
  // Handed to the caller before any further step can fail, so that a control plane whose setup
  // broke off half way can still be cleaned up.
  cp = *obtained;

  auto tag = QO_TRY(PushOrLoadPackages(setup, cfg, images, *cp, events));

  // Init resources are applied before the project's configuration is installed, so they cannot
  // depend on types its package defines. Resources that do belong among the extra ones, applied
  // after the installation.
  async::SendEvent(events, "Applying Init Resources", async::EventStatusStarted);
  Status init = kube_helpers::ApplyResources(setup, cp->Client(), RawObjects(test.spec.init_resources));
  async::SendEvent(events, "Applying Init Resources", init ? async::EventStatusSuccess : async::EventStatusFailure);
  if (!init) return Fail(Wrap(init.error(), "failed to apply init resources"));

  if (Status s = kube_helpers::InstallConfiguration(setup, cp->Client(), cfg.project->metadata.name, tag, events); !s)
    return Fail(Wrap(s.error(), "failed to install package"));

  async::SendEvent(events, "Applying Extra Resources", async::EventStatusStarted);
  Status extra = kube_helpers::ApplyResources(setup, cp->Client(), RawObjects(test.spec.extra_resources));
  async::SendEvent(events, "Applying Extra Resources", extra ? async::EventStatusSuccess : async::EventStatusFailure);
  if (!extra) return Fail(Wrap(extra.error(), "failed to apply extra resources"));

  // The test's folder, private to this run; removed on every way out.
  std::string pattern = fs::Join(std::filesystem::temp_directory_path().string(), test.metadata.name + "-XXXXXX");
  // mkdtemp writes the generated name over the six X in place, so it needs a writable,
  // null-terminated copy of the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    return Fail(Wrap(New(fs::ErrnoText(errno)), "failed creating temp directory"));
  std::string dir(buf.data());
  struct Remove {
    std::string dir;
    ~Remove() {
      if (Status s = fs::NewOsFs()->RemoveAll(dir); !s)
        std::fprintf(stderr, "failed to remove temp directory %s\n", s.error().Message().c_str());
    }
  } remove{dir};

  std::vector<std::string> paths;
  auto os = fs::NewOsFs();
  for (size_t i = 0; i < test.spec.manifests.size(); ++i) {
    json::Value m = test.spec.manifests[i];
    if (m.is_null() || (m.is_object() && m.empty())) return Fail(Errorf("manifest {} is empty", i));
    if (!m.is_object() || !m.contains("kind") || !m["kind"].is_string() || m["kind"].get<std::string>().empty())
      return Fail(Wrap(New("Object 'Kind' is missing in '" + m.dump() + "'"), fmt::format("failed to unmarshal manifest {}", i)));
    // Metadata or annotations that are missing or not a mapping become an empty mapping, so the
    // insertion below has a place to go. Existing annotations stay, except for a value already
    // held under the same key. `m` is a copy, so the test's own spec is not changed.
    if (!m.contains("metadata") || !m["metadata"].is_object()) m["metadata"] = json::Value::object();
    if (!m["metadata"].contains("annotations") || !m["metadata"]["annotations"].is_object())
      m["metadata"]["annotations"] = json::Value::object();
    m["metadata"]["annotations"][std::string(kE2EAnnotation)] = "true";
    std::string path = fs::Join(dir, fmt::format("manifest-{}.yaml", i));
    if (Status s = fs::WriteFile(*os, path, m.dump(), 0600); !s)
      return Fail(Wrap(s.error(), fmt::format("failed writing manifest {} to file", i)));
    paths.push_back(path);
  }

  auto kubeconfig = WriteClientConfig(cp->Kubeconfig(), dir);
  if (!kubeconfig) return Fail(Wrap(kubeconfig.error(), "error getting kubeconfig of controlplane"));

  auto restore = SetEnvVars({{"KUBECTL", cfg.kubectl}, {"KUBECONFIG", *kubeconfig}});
  if (!restore) return Fail(Wrap(restore.error(), "failed setting environment variables"));
  // Declared after the folder's guard and therefore run before it: KUBECONFIG gets its old value
  // back before the test's folder is removed. The environment belongs to the whole process, so the
  // next test would otherwise start with this test's settings.
  struct Restore {
    std::function<void()>& f;
    ~Restore() { f(); }
  } restore_on_exit{*restore};

  int64_t timeout = test.spec.timeout_seconds.value_or(kDefaultTestTimeoutSeconds);
  auto settings = tavlin::NewAutomatedTestBuilder()
                      .SetManifestPaths(paths)
                      .SetDataSourcePath("")
                      .SetSetupScriptPath("")
                      .SetTeardownScriptPath("")
                      .SetDefaultConditions(test.spec.default_conditions)
                      .SetDefaultTimeout(std::chrono::seconds(timeout))
                      .SetDirectory(dir)
                      .SetSkipDelete(test.spec.skip_delete.value_or(false))
                      .SetSkipUpdate(true)
                      .SetSkipImport(true)
                      .SetSkipWebhookCheck(true)
                      .SetOnlyCleanTavlinResources(true)
                      .SetRenderOnly(false)
                      .SetLogCollectionInterval(10s)
                      .SetUseLibraryMode(true)
                      .Build();
  if (Status s = tavlin::RunTestContext(ctx, settings); !s) return Fail(Wrap(s.error(), "tavlin failed"));
  return Ok();
}

}  // namespace

Result<std::string> TruncateAndValidateName(const std::string& prefix, const std::string& name) {
  std::string out = prefix + "-" + name;
  // The cut can end on a dash, so trailing dashes are dropped after it. Prefix "e2e" with a
  // 62-character name makes 3 + 1 + 62 = 66 characters, cut to 63. An empty prefix leaves a
  // leading dash, which is not trimmed and fails the check below.
  if (out.size() > 63) out.resize(63);
  while (!out.empty() && out.back() == '-') out.pop_back();
  auto errs = DNS1123LabelErrors(out);
  if (!errs.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < errs.size(); ++i) list += (i ? " " : "") + errs[i];
    return Fail(Errorf("invalid DNS-1123 label: {}]", list));
  }
  return out;
}

std::vector<std::string> ExtractResourceFields(const ctp::GenericResource& r) {
  std::string kind = r.GVK.kind;
  for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string message = r.Message;
  // 77 bytes plus three dots make exactly 80. A message of 80 stays whole, while one of 81 loses
  // its last four.
  if (message.size() > 80) message = message.substr(0, 77) + "...";
  return {fmt::format("{}.{}/{}", kind, r.GVK.group, r.Name), r.ExternalName.empty() ? "-" : r.ExternalName, r.Status,
          message};
}

std::string FormatResources(const std::vector<ctp::GenericResource>& resources) {
  if (resources.empty()) return "";
  auto out = std::make_shared<qoterm::BufferWriter>();
  qoterm::TableResultPrinter table(false, out);
  qoterm::Object object;
  object.rows = resources.size();
  // Holds a reference to `resources`, so the table has to be printed before this function returns.
  object.row = [&resources](size_t i) { return ExtractResourceFields(resources[i]); };
  if (Status s = table.PrintObjectValue(object, {"NAME", "EXTERNAL-NAME", "STATUS", "MESSAGE"}); !s)
    return fmt::format("Error printing resources: {}\n", s.error().Message());
  return out->Text();
}

std::string FormatE2EDetail(const std::optional<Error>& test_error, const ctp::CleanupResult* result,
                            const std::optional<Error>& cleanup_error, const std::optional<Error>& teardown_error,
                            const ctp::DevControlPlane* control_plane) {
  std::string out;
  if (test_error) out += test_error->Message() + "\n";
  // A cleanup error takes the place of the summary; with neither an error nor a result, as after a
  // skipped cleanup, the section is left out. A passed test with a complete cleanup still gets the
  // summary, so a non-empty detail does not mean failure.
  if (cleanup_error) {
    out += fmt::format("Cleanup error: {}\n", cleanup_error->Message());
  } else if (result != nullptr) {
    out += fmt::format("Cleanup summary: {} deleted, {} remaining after {} attempts\n", result->DeletedCount,
                       result->RemainingCount, result->Attempts);
    if (!result->Resources.empty()) out += "Resource cleanup details:\n" + FormatResources(result->Resources);
  }
  if (teardown_error) {
    out += fmt::format("Error during control plane deletion: {}\n", teardown_error->Message());
    if (control_plane != nullptr) out += fmt::format("{} may be left behind.\n", control_plane->ShortDescription());
  }
  return out;
}

Result<std::function<void()>> SetEnvVars(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::pair<std::string, std::optional<std::string>>> previous;
  for (const auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // Recorded before the change, with nullopt for a variable that did not exist, which keeps
    // unset apart from empty. Undoing runs in reverse for names listed twice: with A at 0, then
    // set to 1 and to 2, the list holds 0 and 1, and going backwards ends at 0.
    previous.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (::setenv(k.c_str(), v.c_str(), 1) != 0) {
      for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
      }
      return Fail(Errorf("failed to set environment variable {}", k));
    }
  }
  // The closure owns the old values, so it can outlive this call. A failed restore is reported and
  // the remaining variables are still put back.
  return std::function<void()>([previous = std::move(previous)] {
    for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
      int rc = it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
      if (rc != 0) std::fprintf(stderr, "failed to unset environment variable %s: %s\n", it->first.c_str(), fs::ErrnoText(errno).c_str());
    }
  });
}

Result<std::vector<TestResult>> RunE2ETests(const ctx::Ctx& ctx, const std::vector<testapis::E2ETest>& tests,
                                            qoterm::Printer& printer, E2EConfig& cfg) {
  auto& proj = *cfg.project;
  std::string repository = QO_TRY(::qo::project::push::DetermineRepository(*cfg.context, proj, cfg.repository));
  cfg.repository = repository;
  // Writes through the overlay land in its memory layer, so moving the project to another
  // repository leaves the files in proj_fs as they were. The build below must read through the
  // same overlay to see the moved files.
  fs::FsPtr overlay = fs::NewCopyOnWriteFs(cfg.proj_fs, fs::NewMemMapFs());
  if (repository != proj.spec->repository) {
    if (Status s = internal_project::Move(ctx, proj, overlay, repository); !s)
      return Fail(Wrap(s.error(), "failed to update project repository"));
  }

  ::qo::project::builder::ImageTagMap images;
  auto builder = ::qo::project::builder::NewBuilder({::qo::project::builder::BuildWithMaxConcurrency(cfg.concurrency),
                                                     ::qo::project::builder::BuildWithFunctionIdentifier(cfg.function_identifier)});
  // This one build serves all the tests. A failure here ends the call with an error and no
  // results, unlike a failed test, which becomes an entry in the list.
  QO_TRY(printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    images = QO_TRY(builder->Build(ctx, *cfg.context, proj, overlay,
                                   {::qo::project::builder::BuildWithEventChannel(events),
                                    ::qo::project::builder::BuildWithImageLabels(cfg.image_labels),
                                    ::qo::project::builder::BuildWithDependencyManager(cfg.dependency_manager),
                                    ::qo::project::builder::BuildWithProjectBasePath(cfg.project_dir)}));
    return Ok();
  }));
  if (!cfg.no_build_cache) QO_TRY(devrun::UseLayerCache(ctx, images, cfg.build_cache_dir));

  std::vector<TestResult> results;
  for (const auto& test : tests) {
    ctp::DevControlPlanePtr cp;
    std::optional<Error> test_error;
    (void)printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
      // The error is kept aside and the lambda returns Ok, so a failed test does not keep the loop
      // from its cleanup and the next test.
      if (Status s = ExecuteE2ETest(ctx, cfg, images, events, test, cp); !s) test_error = s.error();
      return Ok();
    });
    CleanupOutcome cleanup = CleanupAfterTest(ctx, printer, cp, test, cfg);
    // Pass or fail rests on the test's own error; cleanup and teardown errors appear in the detail
    // text alone.
    results.push_back({test.metadata.name, !test_error,
                       FormatE2EDetail(test_error, cleanup.result.get(), cleanup.cleanup_error, cleanup.teardown_error,
                                       cp.get())});
    // Comes after the cleanup and the stored result, so an interrupted test is still listed while
    // the tests after it are absent.
    if (ctx.Done()) break;
  }
  return results;
}

}  // namespace qo::cmd::testcmd
