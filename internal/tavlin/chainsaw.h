// The in-process runner of Kyverno Chainsaw test files, for the part of the
// format the step files use: a `Test` (chainsaw.kyverno.io/v1alpha1) with
// timeouts and steps, each step a `try` list with optional `catch` and
// `finally` lists. Operations: apply (a file or an inline resource), assert
// and error (an inline resource or a file, checked as an assertion tree with
// JMESPath expressions, see internal/tests/check, re-read until it holds or
// its timeout ends), delete (a reference, a file or a resource; waits until
// the object is gone), script (bash content), command (an entry point with
// arguments) and sleep. Scripts and commands run in the test's folder with
// the process environment and NAMESPACE set.
//
//   auto cfg = chainsaw::DefaultConfiguration();
//   auto tests = chainsaw::DiscoverTests(dir, "00-apply.yaml");
//   auto cluster = QO_TRY(chainsaw::ClusterFromEnvironment());
//   chainsaw::Runner runner(cfg, cluster, [](const chainsaw::Test&) { ... });
//   chainsaw::Report report = QO_TRY(runner.Run(ctx, tests_without_errors));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/client.h"
#include "lib/kube/rest_mapper.h"

namespace qo::tavlin::chainsaw {

using Duration = std::chrono::nanoseconds;

struct Timeouts {
  Duration apply{std::chrono::seconds(5)};
  Duration assert_{std::chrono::seconds(30)};
  Duration cleanup{std::chrono::seconds(30)};
  Duration delete_{std::chrono::seconds(15)};
  Duration error{std::chrono::seconds(30)};
  Duration exec{std::chrono::seconds(5)};
};

struct Configuration {
  std::string test_file = "chainsaw-test";
  int parallel = 4;
  // Resources that tests applied are deleted when a test ends.
  bool cleanup = true;
  Timeouts timeouts;
  // How often assert and error operations re-read the cluster.
  Duration poll_interval{std::chrono::seconds(1)};
};

// The engine's defaults.
Configuration DefaultConfiguration();

struct Test {
  std::string name;
  std::string folder;  // the folder holding the file
  std::string file;
  json::Value spec = json::Value::object();
};

// A test file found below the root; `error` is set when it cannot be used.
struct Discovered {
  Test test;
  std::optional<Error> error;
};

// Every file named `file_name` below `root` (sorted by path), one entry per
// Test document in it; a file that cannot be read or parsed gives one entry
// with its error.
Result<std::vector<Discovered>> DiscoverTests(const std::string& root, const std::string& file_name);

// Cluster access built from the environment's kubeconfig (KUBECONFIG).
struct Cluster {
  std::shared_ptr<kube::Client> client;
  std::shared_ptr<kube::RESTMapper> mapper;
  std::string default_namespace = "default";
};
Result<Cluster> ClusterFromEnvironment();
Cluster ClusterFor(kube::Client client, std::string default_namespace);

struct Report {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
};

class Runner {
 public:
  Runner(Configuration config, Cluster cluster, std::function<void(const Test&)> on_failure);
  // Runs the tests one after another within `ctx`. A failing test is
  // counted and reported to the failure hook; the error is for failures
  // of the run itself (none today).
  Result<Report> Run(const ctx::Ctx& ctx, const std::vector<Test>& tests);

 private:
  struct TestRun;
  Status RunStep(const ctx::Ctx& ctx, TestRun& run, const json::Value& step);
  Status RunOperation(const ctx::Ctx& ctx, TestRun& run, const std::string& step, const json::Value& op);

  Configuration config_;
  Cluster cluster_;
  std::function<void(const Test&)> on_failure_;
};

}  // namespace qo::tavlin::chainsaw
