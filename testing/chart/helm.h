// The real helm 3 as a test peer: runs it with private configuration, cache
// and data folders, and reads `helm template` output as data.
//
//   testing_chart::Helm helm;
//   if (!helm.Found()) QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
//   auto out = helm.Run({"template", "rel", chart_dir});
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"
#include "testing/peer/peer.h"

namespace qo::testing_chart {

struct HelmOutput {
  bool ok = false;
  std::string stdout_text;
  std::string stderr_text;
};

class Helm {
 public:
  Helm();
  bool Found() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  // Runs helm with `args`, HOME and helm's folders private to this object,
  // and `env` added (e.g. "KUBECONFIG=...").
  HelmOutput Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;

 private:
  std::string path_;
  peer::TempDir home_{"qo-helm-home"};
};

// Copies the fixture chart `name` from lib/chart/testdata into `dir` and
// returns its path. The crossplane fixture gets its archived subchart
// (charts/metrics-0.1.0.tgz) built from testdata/metrics.
std::string CopyFixture(const std::string& name, const std::string& dir);

// A chart `name` at `version` made in `dir`/src-NAME-VERSION from the
// default values and the templates (file name below templates/ → text) and
// packaged by helm into `dir`/pkg; returns the archive's path.
Result<std::string> Package(const Helm& helm, const std::string& dir, const std::string& name,
                            const std::string& version, const std::string& values_yaml,
                            const std::map<std::string, std::string>& templates);

// The release records helm reads from the kubeconfig `kubeconfig`: `helm
// ARGS... -n NAMESPACE -o json --kubeconfig KUBECONFIG` as JSON.
Result<nlohmann::json> HelmJSON(const Helm& helm, const std::vector<std::string>& args, const std::string& ns,
                                const std::string& kubeconfig);

// The source folder of the fixtures.
std::string FixtureDir();

// The folder of the real public charts kept beside the checkout
// (../shared/charts, beside the main checkout when this one is a git
// worktree), or "" when there is none.
std::string SharedChartsDir();

// Said when SharedChartsDir() finds none.
inline constexpr const char* kSharedChartsMissing =
    "the shared public charts (../shared/charts beside the checkout) are missing";

// In a test: declares `helm_var` (a Helm) and `shared_var` (SharedChartsDir())
// or ends the test as QO_PEER_UNAVAILABLE does when either is missing.
#define QO_REQUIRE_HELM_AND_SHARED_CHARTS(helm_var, shared_var)                   \
  ::qo::testing_chart::Helm helm_var;                                            \
  if (!helm_var.Found()) {                                                       \
    QO_PEER_UNAVAILABLE(::qo::peer::MissingMessage("helm"));                     \
  }                                                                              \
  const std::string shared_var = ::qo::testing_chart::SharedChartsDir();         \
  if (shared_var.empty()) {                                                      \
    QO_PEER_UNAVAILABLE(::qo::testing_chart::kSharedChartsMissing);              \
  }

// helm's error message from its stderr: the text after "Error: ", without
// the hint lines helm adds after it.
std::string HelmError(const std::string& stderr_text);

struct Document {
  std::string source;  // from the "# Source: " line
  nlohmann::json doc;
};

// `doc` with every PEM block, as text or as base64 of text, replaced by its
// type alone: generated keys and certificates differ on every render, their
// places and kinds do not.
nlohmann::json MaskPEM(const nlohmann::json& doc);

// The documents of `helm template`-style output, in order.
Result<std::vector<Document>> Documents(const std::string& text);

// The documents of the chart at `dir` rendered by `helm template RELEASE DIR
// ARGS...` and by lib/chart with `values` (ours first). An error names the
// side that failed.
Result<std::pair<std::vector<Document>, std::vector<Document>>> RenderBoth(const Helm& helm, const std::string& dir,
                                                                          const std::vector<std::string>& helm_args,
                                                                          const nlohmann::json& values,
                                                                          const std::string& release = "r");

}  // namespace qo::testing_chart
