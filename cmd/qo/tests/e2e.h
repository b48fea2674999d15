// End-to-end tests of `qo test run --e2e`: the project is built once, then
// each E2ETest in turn gets a development control plane named after it, the
// built packages, its init resources, the project's Configuration and its
// extra resources, and a run of the end-to-end engine (internal/tavlin) over
// its manifests; afterwards the test's annotated resources are removed and
// the control plane is torn down, unless the test or the command keeps them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qo/tests/flows.h"
#include "internal/ctp/ctp.h"
#include "internal/devrun/devrun.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "pkg/apis/testkinds/tests.h"

namespace qo::cmd::testcmd {

// What the flow reads of the command.
struct E2EConfig {
  morvane::Context* context = nullptr;
  ::qo::project::v2alpha1::Project* project = nullptr;
  std::string crossplane_version_constraint;  // the project's, for Space control planes
  fs::FsPtr proj_fs;
  std::string project_dir;
  uint32_t concurrency = 1;
  ::qo::project::builder::FunctionIdentifierPtr function_identifier;
  ::qo::dependency::DependencyManager* dependency_manager = nullptr;
  std::map<std::string, std::string> image_labels;
  bool no_build_cache = false;
  std::string build_cache_dir;
  std::string repository;
  std::string control_plane_group;
  std::string control_plane_name_prefix;
  std::string control_plane_version;
  bool skip_control_plane_check = false;
  bool local = false;
  bool cluster_admin = true;
  std::string local_registry_path;
  bool skip_control_plane_cleanup = false;
  bool use_current_context = false;
  std::string kubectl;
  bool public_repositories = false;
  std::optional<json::Value> chart_values;
  std::string ca_bundle;
};

Result<std::vector<TestResult>> RunE2ETests(const ctx::Ctx& ctx, const std::vector<testapis::E2ETest>& tests,
                                            qoterm::Printer& printer, E2EConfig& cfg);

// "%s-%s" of the prefix and the test name, cut to 63 bytes without trailing
// dashes; must be a DNS-1123 label ("invalid DNS-1123 label: %v").
Result<std::string> TruncateAndValidateName(const std::string& prefix, const std::string& name);

// The detail of one test's result: its error, the cleanup summary or error,
// and the teardown error.
std::string FormatE2EDetail(const std::optional<Error>& test_error, const ctp::CleanupResult* result,
                            const std::optional<Error>& cleanup_error, const std::optional<Error>& teardown_error,
                            const ctp::DevControlPlane* control_plane);

// The table of resources (NAME, EXTERNAL-NAME, STATUS, MESSAGE); empty text
// for none.
std::string FormatResources(const std::vector<ctp::GenericResource>& resources);
std::vector<std::string> ExtractResourceFields(const ctp::GenericResource& r);

// Sets the variables; the returned function gives each its earlier value
// back (or removes it when it had none). Error: "failed to set environment
// variable %s".
Result<std::function<void()>> SetEnvVars(const std::vector<std::pair<std::string, std::string>>& vars);

// Writes the kubeconfig as "kubeconfig.yaml" in a test's folder (mode 0600).
using devrun::WriteClientConfig;

}  // namespace qo::cmd::testcmd
