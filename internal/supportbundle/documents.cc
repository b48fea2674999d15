#include "internal/supportbundle/documents.h"

#include <fmt/format.h>

#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::supportbundle {

namespace {

constexpr std::string_view kOctet = "(?P<drop>25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)";

std::string Str(const json::Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return "";
  return v[key].get<std::string>();
}

// The group and version of an apiVersion of ours; an error for others.
Status CheckAPIVersion(const json::Value& doc) {
  std::string api_version = Str(doc, "apiVersion");
  std::string group = api_version.substr(0, api_version.find('/'));
  std::string version = api_version.find('/') == std::string::npos ? "" : api_version.substr(api_version.find('/') + 1);
  if (group != kGroup) return Fail(fmt::format("unknown apiVersion {}", gofmt::Quote(api_version)));
  // v1beta1 documents have the same fields.
  if (version != "v1beta2" && version != "v1beta1")
    return Fail(fmt::format("unsupported version {} of {}", gofmt::Quote(version), kGroup));
  return Ok();
}

json::Value Document(std::string_view kind, std::string_view name, json::Value spec) {
  return json::Value{{"apiVersion", kAPIVersion},
                     {"kind", kind},
                     {"metadata", {{"creationTimestamp", nullptr}, {"name", name}}},
                     {"spec", std::move(spec)},
                     {"status", json::Value::object()}};
}

}  // namespace

SupportBundleSpec DefaultSpec(const std::vector<std::string>& namespaces, bool with_logs) {
  SupportBundleSpec spec;
  if (with_logs)
    for (const auto& ns : namespaces) spec.collectors.push_back(Collect{.logs = LogsCollector{.namespace_ = ns}});
  spec.collectors.push_back(Collect{.cluster_info = ClusterInfoCollector{}});
  spec.collectors.push_back(Collect{.cluster_resources = ClusterResourcesCollector{.namespaces = namespaces}});
  return spec;
}

RedactorSpec DefaultRedactors() {
  RedactorSpec spec;
  spec.redactors.push_back(Redact{
      .name = "api-key-redactor",
      .removals = {.regex = {Regex{.redactor = R"(.*"api-key"\s*:.*)"}, Regex{.redactor = R"(.*api-key:\s+.*)"}}}});
  spec.redactors.push_back(Redact{
      .name = "Redact ipv4 addresses",
      .file_selector = {.files = {"**/*.log"}},
      .removals = {.regex = {Regex{.redactor = fmt::format(R"((?P<mask>\b{0}\.{0}\.{0}\.{0}\b))", kOctet)}}}});
  return spec;
}

Result<std::string> Template(const std::vector<std::string>& namespaces) {
  // The JSON forms, then keys sorted (json::Value keeps them sorted).
  json::Value collectors = json::Value::array();
  for (const auto& ns : namespaces)
    collectors.push_back(json::Value{{"logs", {{"namespace", ns}, {"selector", nullptr}}}});
  collectors.push_back(json::Value{{"clusterInfo", json::Value::object()}});
  json::Value resources = json::Value::object();
  if (!namespaces.empty()) resources["namespaces"] = namespaces;
  collectors.push_back(json::Value{{"clusterResources", resources}});
  json::Value bundle = Document(kKindSupportBundle, "support-bundle", json::Value{{"collectors", collectors}});

  json::Value redactors = json::Value::array();
  for (const auto& r : DefaultRedactors().redactors) {
    auto v = json::ToJSON(r);
    auto plain = json::Value::parse(v.dump());
    // An empty selector is written as an empty mapping, as the records
    // write it.
    redactors.push_back(std::move(plain));
  }
  json::Value redactor = Document(kKindRedactor, "default-redactors", json::Value{{"redactors", redactors}});

  auto first = yaml::JSONToYAML(bundle);
  if (!first) return Fail(Wrap(first.error(), "failed to marshal support bundle to YAML"));
  auto second = yaml::JSONToYAML(redactor);
  if (!second) return Fail(Wrap(second.error(), "failed to marshal redactor to YAML"));
  return *first + "---\n" + *second;
}

Result<std::optional<Redactor>> ParseRedactorFromDoc(const json::Value& doc) {
  if (!doc.is_object()) return Fail("a document must be a mapping");
  auto checked = CheckAPIVersion(doc);
  if (!checked) return Fail(Wrap(checked.error(), "failed to convert to v1beta2"));
  std::string kind = Str(doc, "kind");
  if (kind == kKindSupportBundle) return std::optional<Redactor>();
  if (kind != kKindRedactor) return Fail(fmt::format("no kind {} is registered for version {}", gofmt::Quote(kind),
                                                     gofmt::Quote(Str(doc, "apiVersion"))));
  Redactor r;
  if (doc.contains("metadata")) r.name = Str(doc["metadata"], "name");
  if (doc.contains("spec")) {
    auto spec = json::FromJSON<RedactorSpec>(doc["spec"]);
    if (!spec) return Fail(spec.error());
    r.spec = std::move(*spec);
  }
  return std::optional<Redactor>(std::move(r));
}

Result<Config> ParseConfig(std::string_view text, std::string_view file) {
  auto docs = yaml::YAMLStreamToJSON(text);
  if (!docs) return Fail(Wrap(docs.error(), "failed to parse support bundle config"));
  std::vector<json::Value> present;
  for (auto& d : *docs)
    if (!d.is_null()) present.push_back(std::move(d));
  if (present.empty()) return Fail(Wrap(New("the file holds no document"), "failed to parse support bundle config"));
  const json::Value& first = present[0];
  Config cfg;
  {
    auto fail = [](Error e) { return Fail(Wrap(e, "failed to parse support bundle config")); };
    if (!first.is_object()) return fail(New("a document must be a mapping"));
    if (auto ok = CheckAPIVersion(first); !ok) return fail(ok.error());
    if (Str(first, "kind") != kKindSupportBundle)
      return fail(Errorf("expected kind SupportBundle, got {}", gofmt::Quote(Str(first, "kind"))));
    if (first.contains("spec")) {
      auto spec = json::FromJSON<SupportBundleSpec>(first["spec"]);
      if (!spec) return fail(spec.error());
      cfg.spec = std::move(*spec);
    }
  }
  for (size_t i = 1; i < present.size(); ++i) {
    auto r = ParseRedactorFromDoc(present[i]);
    if (!r)
      return Fail(Wrap(r.error(), fmt::format("failed to parse redactor from document {} in file {}", i,
                                              gofmt::Quote(file))));
    if (!r->has_value()) continue;
    if (cfg.redactor)
      return Fail(fmt::format("multiple redactor documents found in file {}, only one redactor is supported",
                              gofmt::Quote(file)));
    cfg.redactor = std::move(**r);
  }
  return cfg;
}

}  // namespace qo::supportbundle
