// Rendering charts: Helm's template engine on lib/template, its built-in
// objects and function library, and the sorting of rendered manifests.
//
//   RenderOptions opts{.release_name = "web", .namespace_ = "default"};
//   auto out = QO_TRY(RenderChart(*chart, user_values, opts));
//   // out.manifests in install order, out.hooks, out.notes, out.crds
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/chart/chart.h"
#include "lib/errors/errors.h"
#include "lib/template/template.h"

namespace qo::chart {

// What the templates see as .Capabilities. The defaults are helm 3.17's
// when it renders without a cluster.
struct Capabilities {
  std::string kube_version = "v1.32.0";
  // The server's own major and minor texts ("1", "29+"); empty means taken
  // from kube_version.
  std::string kube_major, kube_minor;
  // "group/version" and "group/version/Kind" entries; empty means the
  // built-in Kubernetes API versions.
  std::vector<std::string> api_versions;
  std::string helm_version = "v3.17.3";
};

// The build of helm whose behaviour the library follows, as
// .Capabilities.HelmVersion reports it.
inline constexpr std::string_view kHelmGitCommit = "e4da49785aa6e6ee2b86efd5dd9e43400318262b";
inline constexpr std::string_view kHelmGoVersion = "go1.23.7";

// The built-in Kubernetes API group versions ("apps/v1"), as helm offers
// them when rendering without a cluster.
const std::vector<std::string>& DefaultAPIVersions();

// `lookup`: apiVersion, kind, namespace, name → the object (or a list for an
// empty name), an empty map when absent.
using LookupFn = std::function<Result<nlohmann::json>(const std::string& api_version, const std::string& kind,
                                                     const std::string& ns, const std::string& name)>;

struct RenderOptions {
  std::string release_name = "release-name";
  std::string namespace_ = "default";
  int revision = 1;
  bool is_upgrade = false;
  Capabilities capabilities;
  // Missing: lookup answers with empty maps (offline rendering).
  LookupFn lookup;
  // Render NOTES.txt of subcharts too.
  bool sub_notes = false;
};

// Helm's ordering of kinds for install and uninstall.
const std::vector<std::string>& InstallOrder();
const std::vector<std::string>& UninstallOrder();
// Whether objects of kind `a` go before those of kind `b` in `order`: kinds
// it names by their place, the others after them by name.
bool KindBefore(const std::string& a, const std::string& b, const std::vector<std::string>& order);

// One document of rendered output.
struct Manifest {
  std::string source;  // "chart/templates/x.yaml"
  std::string content;
  std::string kind;
  std::string name;
};

enum class HookEvent { kPreInstall, kPostInstall, kPreDelete, kPostDelete, kPreUpgrade, kPostUpgrade,
                       kPreRollback, kPostRollback, kTest };
std::string_view HookEventName(HookEvent e);

struct Hook {
  std::string name, kind, path, manifest;
  std::vector<std::string> events;  // "pre-install", ...
  int weight = 0;
  std::vector<std::string> delete_policies;
};

struct Rendered {
  std::vector<Manifest> manifests;  // install order
  std::vector<Hook> hooks;          // by kind, as Helm lists them
  std::vector<File> crds;           // crds/ of the chart and its dependencies
  std::string notes;
  // The values the templates saw as .Values (after coalescing).
  Values values;
};

// The templates of `c` (already dependency-processed) rendered with
// `values` (coalesced), by template path. Partials are not in the result.
Result<std::map<std::string, std::string>> RenderTemplates(const Chart& c, const Values& values,
                                                           const RenderOptions& opts);

// The whole of `helm template` for a loaded chart and user values:
// dependencies processed, values coalesced and validated, templates rendered,
// NOTES.txt taken out, manifests split and sorted, hooks separated.
Result<Rendered> RenderChart(const Chart& c, const Values& user_values, const RenderOptions& opts);

// `helm template`'s text: CRDs (when asked), manifests, then hooks, each as
// "---\n# Source: PATH\nDOC\n".
std::string TemplateText(const Rendered& r, bool include_crds);

// The documents of a YAML stream as Helm splits them (trimmed, empty ones
// dropped).
std::vector<std::string> SplitManifests(std::string_view text);

// Adds Helm's functions (sprig's library, toYaml, include, tpl, required,
// lookup ...) to `t`.
Status AddFunctions(lib_template::Template& t, const LookupFn& lookup);

// Adds the general text template library to `t`: sprig's functions without
// env and expandenv and without the crypto family (digests, passwords, keys,
// certificates), and none of Helm's own. It lives in lib_chart_funcs, which
// links no library a start of the program would map.
Status AddTextFunctions(lib_template::Template& t);

}  // namespace qo::chart
