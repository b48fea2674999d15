// The end-to-end test engine: given the manifest files of one test and a few
// settings, it prepares the objects (preparer.h), renders the step files
// (config.h) into the folder "case" of the test directory with the file
// "test-input.yaml" holding every object, runs the steps one after another
// within one time budget while it logs the resource trees of the test's
// objects at a fixed interval, and removes the test directory at the end.
//
//   auto settings = tavlin::NewAutomatedTestBuilder()
//                       .SetDirectory(dir).SetManifestPaths(paths)
//                       .SetDefaultTimeout(10min).SetDefaultConditions({"Ready"})
//                       .SetLogCollectionInterval(10s).SetUseLibraryMode(true).Build();
//   QO_TRY(tavlin::RunTestContext(ctx, settings));
//
// Library mode runs the steps in-process (chainsaw.h) against the cluster of
// KUBECONFIG; the command-line mode starts the program named by CHAINSAW and
// traces with CROSSPLANE_CLI. Shell steps call kubectl as ${KUBECTL}.
// Everything the engine writes stays inside the test directory (folders
// 0700, files 0600).
//
// Errors read outermost first: "cannot execute tests: cannot execute test
// 00-apply.yaml: some tests failed".
#pragma once

#include <string>
#include <vector>

#include "internal/tavlin/config.h"
#include "internal/tavlin/preparer.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::tavlin {

class Tester {
 public:
  Tester(AutomatedTest settings, std::vector<Manifest> manifests)
      : settings_(std::move(settings)), manifests_(std::move(manifests)) {}
  // Writes the test input and the step files and runs the steps.
  Status ExecuteTests(const ctx::Ctx& ctx);

 private:
  Status WriteInput() const;
  Status RunLibraryStep(const ctx::Ctx& ctx, const std::string& step, Duration left,
                        const std::vector<Resource>& resources) const;
  Status RunCommandStep(const ctx::Ctx& ctx, const std::string& step, Duration left,
                        const std::vector<Resource>& resources) const;

  AutomatedTest settings_;
  std::vector<Manifest> manifests_;
};

// The whole run. Unless render-only, the test directory is gone afterwards,
// whatever the outcome.
Status RunTestContext(const ctx::Ctx& ctx, const AutomatedTest& settings);

}  // namespace qo::tavlin
