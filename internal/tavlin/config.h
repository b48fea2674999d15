// The settings of one end-to-end test run, the test case and the per-object
// entries derived from them and the prepared manifests, and the rendering of
// the four step files ("00-apply.yaml", "01-update.yaml", "02-import.yaml",
// "03-delete.yaml") as Kyverno Chainsaw tests.
//
// Per-object instructions come from annotations of the group
// tavlin.morvane.io (timeout in seconds, conditions, hook scripts, the
// update parameter, disable-import); "meta.morvane.io/example-id" marks the
// root object that the update step changes.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/tavlin/preparer.h"
#include "lib/errors/errors.h"

namespace qo::tavlin {

using Duration = std::chrono::nanoseconds;

// The settings of one run (filled through AutomatedTestBuilder).
struct AutomatedTest {
  std::string directory;
  std::vector<std::string> manifest_paths;
  std::string data_source_path;
  std::string setup_script_path;
  std::string teardown_script_path;
  Duration default_timeout{0};
  std::vector<std::string> default_conditions;
  bool skip_delete = false;
  bool skip_update = false;
  bool skip_import = false;
  bool skip_webhook_check = false;
  bool only_clean_tavlin_resources = false;
  bool render_only = false;
  Duration log_collection_interval{0};
  bool use_library_mode = false;
};

class AutomatedTestBuilder {
 public:
  AutomatedTestBuilder& SetDirectory(std::string v) { t_.directory = std::move(v); return *this; }
  AutomatedTestBuilder& SetManifestPaths(std::vector<std::string> v) { t_.manifest_paths = std::move(v); return *this; }
  AutomatedTestBuilder& SetDataSourcePath(std::string v) { t_.data_source_path = std::move(v); return *this; }
  AutomatedTestBuilder& SetSetupScriptPath(std::string v) { t_.setup_script_path = std::move(v); return *this; }
  AutomatedTestBuilder& SetTeardownScriptPath(std::string v) { t_.teardown_script_path = std::move(v); return *this; }
  AutomatedTestBuilder& SetDefaultTimeout(Duration v) { t_.default_timeout = v; return *this; }
  AutomatedTestBuilder& SetDefaultConditions(std::vector<std::string> v) { t_.default_conditions = std::move(v); return *this; }
  AutomatedTestBuilder& SetSkipDelete(bool v) { t_.skip_delete = v; return *this; }
  AutomatedTestBuilder& SetSkipUpdate(bool v) { t_.skip_update = v; return *this; }
  AutomatedTestBuilder& SetSkipImport(bool v) { t_.skip_import = v; return *this; }
  AutomatedTestBuilder& SetSkipWebhookCheck(bool v) { t_.skip_webhook_check = v; return *this; }
  AutomatedTestBuilder& SetOnlyCleanTavlinResources(bool v) { t_.only_clean_tavlin_resources = v; return *this; }
  AutomatedTestBuilder& SetRenderOnly(bool v) { t_.render_only = v; return *this; }
  AutomatedTestBuilder& SetLogCollectionInterval(Duration v) { t_.log_collection_interval = v; return *this; }
  AutomatedTestBuilder& SetUseLibraryMode(bool v) { t_.use_library_mode = v; return *this; }
  AutomatedTest Build() const { return t_; }

 private:
  AutomatedTest t_;
};

inline AutomatedTestBuilder NewAutomatedTestBuilder() { return {}; }

struct TestCase {
  Duration Timeout{0};
  std::string SetupScriptPath;
  std::string TeardownScriptPath;
  bool SkipUpdate = false;
  bool SkipImport = false;
  bool SkipWebhookCheck = false;
  bool OnlyCleanTavlinResources = false;
  std::string TestDirectory = "test-input.yaml";
};

struct Resource {
  std::string Name;
  std::string Namespace;
  std::string KindGroup;  // "bucket.s3.aws.example.org", "secret."
  std::string YAML;
  std::string APIVersion;
  std::string Kind;
  Duration Timeout{0};
  std::vector<std::string> Conditions;
  std::string PreAssertScriptPath;
  std::string PostAssertScriptPath;
  std::string PreDeleteScriptPath;
  std::string PostDeleteScriptPath;
  std::string UpdateParameter;
  std::string UpdateAssertKey;
  std::string UpdateAssertValue;
  bool SkipImport = false;
  bool Root = false;
};

// The step file names in the order they run.
inline const std::vector<std::string>& StepFiles() {
  static const std::vector<std::string> files = {"00-apply.yaml", "01-update.yaml", "02-import.yaml", "03-delete.yaml"};
  return files;
}

// The test case and one entry per manifest. Errors: "timeout value is not
// valid", "cannot find absolute path for pre assert hook" (and the other
// hooks), "cannot unmarshal JSON object: %s".
Status PrepareConfig(const AutomatedTest& settings, const std::vector<Manifest>& manifests, TestCase& test_case,
                     std::vector<Resource>& resources);

// The step files that apply, by name. Errors: "cannot parse template %q",
// "cannot execute template %q".
Result<std::map<std::string, std::string>> Render(const TestCase& test_case, const std::vector<Resource>& resources,
                                                  bool skip_delete);

}  // namespace qo::tavlin
