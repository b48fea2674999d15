// The support-bundle documents: a SupportBundle (what to collect) and a
// Redactor (what to hide), both of group supportbundle.morvane.io at
// v1beta2, as users write them in a `--config` file.
//
//   auto cfg = QO_TRY(supportbundle::ParseConfig(text));
//   // cfg.spec.collectors ..., cfg.redactor (absent when the file has none)
//
// Collectors: `clusterInfo` (the server's version), `clusterResources`
// (every served kind; namespaced kinds of `namespaces`, all namespaces when
// the list is empty) and `logs` (the containers' logs of the pods of one
// namespace, optionally narrowed by label `selector`s and `containerNames`,
// at most `limits.maxLines` lines each, 10000 when unset).
//
// Redactors: each has a `name`, a `fileSelector` (`file` and `files`, globs
// over the path inside the bundle, "**" standing for any number of folders;
// no selector means every file) and `removals`: `values` (literal texts
// replaced wherever they occur) and `regex` entries (see redact.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/json/record.h"

namespace qo::supportbundle {

inline constexpr std::string_view kGroup = "supportbundle.morvane.io";
inline constexpr std::string_view kAPIVersion = "supportbundle.morvane.io/v1beta2";
inline constexpr std::string_view kKindSupportBundle = "SupportBundle";
inline constexpr std::string_view kKindRedactor = "Redactor";

struct LogLimits {
  std::optional<int64_t> max_lines;
  static constexpr std::string_view kName = "LogLimits";
  static constexpr auto kFields = json::Fields(json::Field(&LogLimits::max_lines, "maxLines", json::kOmitEmpty));
};

struct LogsCollector {
  std::string collector_name;
  std::string namespace_;
  std::vector<std::string> selector;
  std::vector<std::string> container_names;
  std::optional<LogLimits> limits;
  static constexpr std::string_view kName = "Logs";
  static constexpr auto kFields = json::Fields(
      json::Field(&LogsCollector::collector_name, "collectorName", json::kOmitEmpty),
      json::Field(&LogsCollector::namespace_, "namespace", json::kOmitEmpty),
      json::Field(&LogsCollector::selector, "selector"),
      json::Field(&LogsCollector::container_names, "containerNames", json::kOmitEmpty),
      json::Field(&LogsCollector::limits, "limits", json::kOmitEmpty));
};

struct ClusterInfoCollector {
  std::string collector_name;
  static constexpr std::string_view kName = "ClusterInfo";
  static constexpr auto kFields =
      json::Fields(json::Field(&ClusterInfoCollector::collector_name, "collectorName", json::kOmitEmpty));
};

struct ClusterResourcesCollector {
  std::string collector_name;
  std::vector<std::string> namespaces;
  static constexpr std::string_view kName = "ClusterResources";
  static constexpr auto kFields =
      json::Fields(json::Field(&ClusterResourcesCollector::collector_name, "collectorName", json::kOmitEmpty),
                   json::Field(&ClusterResourcesCollector::namespaces, "namespaces", json::kOmitEmpty));
};

// One entry of `collectors`: one of the members is set.
struct Collect {
  std::optional<ClusterInfoCollector> cluster_info;
  std::optional<ClusterResourcesCollector> cluster_resources;
  std::optional<LogsCollector> logs;
  static constexpr std::string_view kName = "Collect";
  static constexpr auto kFields =
      json::Fields(json::Field(&Collect::cluster_info, "clusterInfo", json::kOmitEmpty),
                   json::Field(&Collect::cluster_resources, "clusterResources", json::kOmitEmpty),
                   json::Field(&Collect::logs, "logs", json::kOmitEmpty));
};

struct SupportBundleSpec {
  std::vector<Collect> collectors;
  json::Value analyzers;
  static constexpr std::string_view kName = "SupportBundleSpec";
  static constexpr auto kFields =
      json::Fields(json::Field(&SupportBundleSpec::collectors, "collectors", json::kOmitEmpty),
                   json::Field(&SupportBundleSpec::analyzers, "analyzers", json::kOmitEmpty));
};

struct FileSelector {
  std::string file;
  std::vector<std::string> files;
  static constexpr std::string_view kName = "FileSelector";
  static constexpr auto kFields = json::Fields(json::Field(&FileSelector::file, "file", json::kOmitEmpty),
                                               json::Field(&FileSelector::files, "files", json::kOmitEmpty));
};

struct Regex {
  std::string selector;
  std::string redactor;
  static constexpr std::string_view kName = "Regex";
  static constexpr auto kFields = json::Fields(json::Field(&Regex::selector, "selector", json::kOmitEmpty),
                                               json::Field(&Regex::redactor, "redactor", json::kOmitEmpty));
};

struct Removals {
  std::vector<std::string> values;
  std::vector<Regex> regex;
  static constexpr std::string_view kName = "Removals";
  static constexpr auto kFields = json::Fields(json::Field(&Removals::values, "values", json::kOmitEmpty),
                                               json::Field(&Removals::regex, "regex", json::kOmitEmpty));
};

struct Redact {
  std::string name;
  FileSelector file_selector;
  Removals removals;
  static constexpr std::string_view kName = "Redact";
  static constexpr auto kFields = json::Fields(json::Field(&Redact::name, "name", json::kOmitEmpty),
                                               json::Field(&Redact::file_selector, "fileSelector"),
                                               json::Field(&Redact::removals, "removals"));
};

struct RedactorSpec {
  std::vector<Redact> redactors;
  static constexpr std::string_view kName = "RedactorSpec";
  static constexpr auto kFields = json::Fields(json::Field(&RedactorSpec::redactors, "redactors", json::kOmitEmpty));
};

// A Redactor document.
struct Redactor {
  std::string name;
  RedactorSpec spec;
};

// What a `--config` file holds.
struct Config {
  SupportBundleSpec spec;
  std::optional<Redactor> redactor;
};

// The SupportBundle spec `collect` builds for the namespaces `namespaces`: one
// `logs` entry per namespace (unless `with_logs` is false), one
// `clusterInfo`, one `clusterResources` over all of them.
SupportBundleSpec DefaultSpec(const std::vector<std::string>& namespaces, bool with_logs = true);

// The default redactors: API keys in every file, IPv4 addresses in logs.
RedactorSpec DefaultRedactors();

// The two-document template: the SupportBundle for `namespaces`, "---", the
// default Redactor. Keys sorted at every level.
Result<std::string> Template(const std::vector<std::string>& namespaces);

// Reads a configuration file's text: a YAML stream (CRLF line ends, "---"
// with or without trailing text, a leading "---" are all read as YAML reads
// them) whose first document is a SupportBundle; of the later documents, a
// Redactor is the file's redactor, other SupportBundle documents are
// ignored, anything else is an error. Errors:
//   "failed to parse support bundle config: CAUSE"
//   "failed to parse redactor from document N in file "FILE": CAUSE" (N
//     counts documents from 0, the SupportBundle being 0)
//   "multiple redactor documents found in file "FILE", only one redactor is
//     supported"
Result<Config> ParseConfig(std::string_view text, std::string_view file);

// Decodes one document (a JSON value) as a Redactor: nothing when it is
// another kind of this group, an error when it is not a document of this
// group at a known version.
Result<std::optional<Redactor>> ParseRedactorFromDoc(const json::Value& doc);

}  // namespace qo::supportbundle
