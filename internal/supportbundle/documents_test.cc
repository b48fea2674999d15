#include "internal/supportbundle/documents.h"

#include <gtest/gtest.h>

namespace qo::supportbundle {
namespace {

TEST(TemplateTest, TwoDocumentsWithSortedKeys) {
  auto text = Template({"crossplane-system", "morvane-system"});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"(apiVersion: supportbundle.morvane.io/v1beta2
kind: SupportBundle
metadata:
  creationTimestamp: null
  name: support-bundle
spec:
  collectors:
  - logs:
      namespace: crossplane-system
      selector: null
  - logs:
      namespace: morvane-system
      selector: null
  - clusterInfo: {}
  - clusterResources:
      namespaces:
      - crossplane-system
      - morvane-system
status: {}
---
apiVersion: supportbundle.morvane.io/v1beta2
kind: Redactor
metadata:
  creationTimestamp: null
  name: default-redactors
spec:
  redactors:
  - fileSelector: {}
    name: api-key-redactor
    removals:
      regex:
      - redactor: .*"api-key"\s*:.*
      - redactor: .*api-key:\s+.*
  - fileSelector:
      files:
      - '**/*.log'
    name: Redact ipv4 addresses
    removals:
      regex:
      - redactor: (?P<mask>\b(?P<drop>25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?P<drop>25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?P<drop>25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?P<drop>25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)
status: {}
)");
  // The template reads back as the documents it shows.
  auto cfg = ParseConfig(*text, "t.yaml");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->spec.collectors.size(), 4u);
  EXPECT_EQ(cfg->spec.collectors[1].logs->namespace_, "morvane-system");
  ASSERT_TRUE(cfg->redactor);
  EXPECT_EQ(cfg->redactor->spec.redactors.size(), 2u);
  EXPECT_EQ(DefaultRedactors().redactors[1].removals.regex[0].redactor.size(), 204u);
}

TEST(TemplateTest, NoNamespacesLeavesClusterResourcesEmpty) {
  auto text = Template({});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("  collectors:\n  - clusterInfo: {}\n  - clusterResources: {}\n"), std::string::npos) << *text;
}

constexpr std::string_view kBundle =
    "apiVersion: supportbundle.morvane.io/v1beta2\nkind: SupportBundle\nmetadata: {name: b}\n"
    "spec:\n  collectors:\n  - logs: {namespace: app}\n";
constexpr std::string_view kRedactor =
    "apiVersion: supportbundle.morvane.io/v1beta2\nkind: Redactor\nmetadata: {name: mine}\n"
    "spec:\n  redactors:\n  - name: r\n    removals: {values: [hunter2]}\n";

TEST(ParseConfigTest, Documents) {
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  struct Case {
    std::string label, text;
    std::string error;  // empty: parses
    bool redactor = false;
  };
  std::string b(kBundle), r(kRedactor);
  std::vector<Case> cases = {
      {"bundle alone", b},
      {"bundle and redactor", b + "---\n" + r, "", true},
      {"leading separator", "---\n" + b + "---\n" + r, "", true},
      {"separator with a comment", b + "--- # redactors\n" + r, "", true},
      {"CRLF line ends", crlf(b + "---\n" + r), "", true},
      {"another bundle is ignored", b + "---\n" + r + "---\n" + b, "", true},
      {"two redactors", b + "---\n" + r + "---\n" + r,
       "multiple redactor documents found in file \"c.yaml\", only one redactor is supported"},
      {"foreign document", b + "---\napiVersion: v1\nkind: ConfigMap\n",
       "failed to parse redactor from document 1 in file \"c.yaml\": failed to convert to v1beta2: unknown apiVersion "
       "\"v1\""},
      {"redactor first", r, "failed to parse support bundle config: expected kind SupportBundle, got \"Redactor\""},
      {"not YAML", "a: [", "failed to parse support bundle config: yaml: line 1: did not find expected node content"},
      {"empty", "", "failed to parse support bundle config: the file holds no document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = ParseConfig(c.text, "c.yaml");
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Message();
    ASSERT_EQ(cfg->spec.collectors.size(), 1u);
    EXPECT_EQ(cfg->spec.collectors[0].logs->namespace_, "app");
    EXPECT_EQ(cfg->redactor.has_value(), c.redactor);
    if (c.redactor) {
      EXPECT_EQ(cfg->redactor->spec.redactors.at(0).removals.values.at(0), "hunter2");
    }
  }
}

}  // namespace
}  // namespace qo::supportbundle
