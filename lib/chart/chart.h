// Helm 3 charts: the loaded form, loading from a folder or an archive, and
// values.
//
//   auto c = QO_TRY(chart::Load("/path/to/chart-1.2.3.tgz"));
//   auto vals = QO_TRY(chart::ReadValues("replicas: 2\n"));
//   QO_TRY(chart::ProcessDependencies(*c, vals));
//   auto coalesced = QO_TRY(chart::CoalesceValues(*c, vals));
//
// Values are JSON objects. Numbers read from YAML or JSON are float64, as
// Helm sees them; integers come only from `--set` (see strvals.h).
//
// Archives are untrusted: entry names must stay below the chart folder,
// links are refused, and decompressed sizes are capped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"

namespace qo::chart {

using Values = nlohmann::json;

// Largest archive content accepted, in all and per file.
inline constexpr int64_t kMaxDecompressedChartSize = 100LL << 20;
inline constexpr int64_t kMaxDecompressedFileSize = 5LL << 20;

struct File {
  std::string name;  // relative to the chart root, "/"-separated
  std::string data;
};

struct Maintainer {
  std::string name, email, url;
};

// An entry of Chart.yaml's dependencies.
struct Dependency {
  std::string name, version, repository, condition, alias;
  std::vector<std::string> tags;
  bool enabled = true;
  nlohmann::json import_values = nlohmann::json::array();  // strings or {child, parent}
};

// Chart.yaml.
struct Metadata {
  std::string name, home, version, description, icon, api_version, condition, tags, app_version, kube_version, type;
  std::vector<std::string> sources, keywords;
  std::vector<Maintainer> maintainers;
  bool deprecated = false;
  std::vector<std::pair<std::string, std::string>> annotations;  // sorted by key
  std::vector<Dependency> dependencies;

  // Helm's JSON form (chart.Metadata's field tags).
  nlohmann::json ToJson() const;
  static Result<Metadata> FromJson(const nlohmann::json& j);
  // "validation: chart.metadata.name is required", ...
  Status Validate() const;
};

inline constexpr std::string_view kAPIVersionV1 = "v1";
inline constexpr std::string_view kAPIVersionV2 = "v2";

struct Chart {
  std::optional<Metadata> metadata;
  nlohmann::json lock;  // Chart.lock, null when absent
  std::vector<File> templates;
  Values values = Values::object();
  std::string schema;  // values.schema.json, empty when absent
  std::vector<File> files;  // everything else (crds/, README, ...)
  std::vector<std::shared_ptr<Chart>> dependencies;

  const std::string& Name() const;
  bool IsLibrary() const { return metadata && metadata->type == "library"; }
  // Files below crds/ with a manifest extension, of this chart then of its
  // dependencies, named with their path from the root chart.
  std::vector<File> CRDObjects(std::string_view prefix = "") const;
  // A deep copy (dependencies copied too).
  std::shared_ptr<Chart> Clone() const;
};

// Loads a chart folder (honouring .helmignore) or a gzipped tar archive.
Result<std::shared_ptr<Chart>> Load(std::string_view path);
Result<std::shared_ptr<Chart>> LoadDir(std::string_view path);
Result<std::shared_ptr<Chart>> LoadArchiveFile(std::string_view path);
// The bytes of a .tgz chart archive.
Result<std::shared_ptr<Chart>> LoadArchive(std::string_view data);
// A chart from its files (names relative to the chart root).
Result<std::shared_ptr<Chart>> LoadFiles(const std::vector<File>& files);

// The files of a .tgz archive below its top folder; rejects names leaving the
// chart, links, and sizes over the caps.
Result<std::vector<File>> ArchiveFiles(std::string_view data);

// Writes `c` as a .tgz archive in Helm's layout (NAME/Chart.yaml, ...).
Result<std::string> Archive(const Chart& c);

// Values from YAML text: numbers become float64, an empty text {}.
Result<Values> ReadValues(std::string_view yaml_text);

// Turns every number in `v` into a float64.
void FloatNumbers(Values& v);

// Helm's dependency processing before rendering: enables or disables
// dependencies by their tags and conditions against the values, drops the
// disabled ones, renames aliased ones, then imports values from children
// into parents.
Status ProcessDependencies(Chart& c, const Values& vals);

// The chart's defaults (and its dependencies', under their names) with
// `vals` over them, globals handed down. A null in `vals` removes the key.
Result<Values> CoalesceValues(const Chart& c, const Values& vals);
// Like CoalesceValues but nulls are kept (Helm's MergeValues).
Result<Values> MergeValues(const Chart& c, const Values& vals);
// `dst` over `src`: keys of src missing from dst are added, tables merged.
Values CoalesceTables(Values dst, const Values& src);
// `src` over `dst` (Helm's MergeMaps for --set, -f files).
Values MergeMaps(Values dst, const Values& src);

// Checks `vals` against the chart's values.schema.json and its
// dependencies' schemas; the error lists every violation.
Status ValidateAgainstSchema(const Chart& c, const Values& vals);

}  // namespace qo::chart
