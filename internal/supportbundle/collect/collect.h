// Collecting a support bundle from a cluster.
//
//   supportbundle::Collector collector;
//   auto resp = QO_TRY(collector.Collect(ctx, {.Spec = spec, .RestConfig = rc,
//                                               .OutputPath = "b.tar.gz"}));
//
// The bundle is gathered into a private temporary folder, every file
// redacted before it is written (redact.h: the built-in redactors and those
// of `AdditionalRedactors`), post-processed by `Processors`, packed into a
// temporary file beside the output and renamed into place: a failed run
// leaves neither an archive nor collected data behind. Secret data is never
// collected: Secrets are kept without data and stringData.
//
// Layout below the root folder "support-bundle-YYYYMMDD-HHMMSS":
//   cluster-info/cluster_version.json     the server's /version
//   cluster-resources/resources.json      the kinds collected (discovery)
//   cluster-resources/namespaces.json     the namespaces collected
//   cluster-resources/custom-resource-definitions.json
//   cluster-resources/custom-resources/PLURAL.GROUP.json        cluster-scoped
//   cluster-resources/custom-resources/PLURAL.GROUP/NS.json     namespaced
//   cluster-resources/RESOURCE[.GROUP].json                     cluster-scoped
//   cluster-resources/RESOURCE[.GROUP]/NS.json                  namespaced
//   logs/NS/POD/CONTAINER.log
//   execution-data/summary.json           what failed along the way
// Every list is written as its List kind with apiVersion and kind set on
// each item. Kinds the user may not list, and logs that cannot be read,
// are recorded in the summary and reported as progress errors; they do not
// stop the collection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/supportbundle/archive/archive.h"
#include "internal/supportbundle/documents.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::supportbundle {

// Receives each progress text: a collector's name as it starts, "Error: "
// and the error's text for what failed without stopping the collection.
using ProgressCallback = std::function<void(const std::string&)>;

struct Options {
  std::optional<SupportBundleSpec> Spec;
  std::optional<Redactor> AdditionalRedactors;
  std::optional<kubeconfig::RestConfig> RestConfig;
  std::string OutputPath;
  std::vector<Func> Processors;
  ProgressCallback Progress;
  // The time the root folder is named after; the clock when unset.
  std::function<std::chrono::system_clock::time_point()> Now;
};

struct CollectResponse {
  std::string ArchivePath;
  // What failed without stopping the collection.
  std::vector<std::string> Errors;
};

class Collector {
 public:
  // Errors: "spec is required", "rest config is required", "output path is
  // required" (nothing collected); "failed to collect support bundle: CAUSE"
  // for the collection and packing; "failed to post-process bundle: CAUSE".
  // Progress is delivered on the calling thread, in order, before Collect
  // returns.
  Result<CollectResponse> Collect(const ctx::Ctx& ctx, const Options& options) const;
};

}  // namespace qo::supportbundle
