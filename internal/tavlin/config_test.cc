/*
 * Follows manifests from YAML text through PrepareConfig and Render, and checks the entries, the
 * log messages and the step files that result. Prepare captures the log beside the output, and
 * FullCase provides the rich example that the golden test and the schema tests share. Rendered
 * files are compared with golden copies, loaded by the runner's own discovery and validated
 * against Chainsaw's schema. The schema tests depend on a Python validator and a shared schema
 * folder, which their fixture looks for before each test.
 */
#include "internal/tavlin/config.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tavlin/chainsaw.h"
#include "internal/tavlin/log.h"
#include "lib/fs/fs.h"
#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"
#include "lib/json/parse.h"
#include "testing/golden/golden.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/schematools/validate.h"

namespace qo::tavlin {
namespace {

using namespace std::chrono_literals;

// Builds a manifest whose YAML field is the parsed object marshalled again, so its layout can
// differ from the literal in the test. The default path matters to hook tests, since hooks resolve
// against its folder. EXPECT is used because ASSERT cannot return from a function with a result;
// bad YAML therefore gives a null object.
Manifest M(const std::string& yaml, const std::string& path = "/work/tests/e2e/manifest-0.yaml") {
  auto obj = yaml::YAMLToJSON(yaml);
  EXPECT_THAT(obj, IsOk()) << yaml;
  if (!obj) return {path, json::Value(), ""};
  auto text = yaml::Marshal(*obj);
  return {path, *obj, text ? *text : ""};
}

// Expectations below build on these two values: 10 minutes appears as "10m0s", and "Ready" is the
// condition list when no annotation replaces it.
AutomatedTest Settings() {
  return NewAutomatedTestBuilder().SetDefaultTimeout(10min).SetDefaultConditions({"Ready"}).Build();
}

struct Config {
  TestCase tc;
  std::vector<Resource> resources;
  std::string log;
};

Config Prepare(const AutomatedTest& settings, const std::vector<Manifest>& manifests) {
  Config c;
  // Cuts each log line after its second space, so expected texts need not contain the leading
  // fields: "a b Skipping import" is stored as "Skipping import". With fewer than two spaces the
  // line stays whole, because npos + 1 wraps to 0. The sink must exist before PrepareConfig runs.
  ScopedLogSink sink([&c](std::string_view line) { c.log += line.substr(line.find(' ', line.find(' ') + 1) + 1); });
  Status s = PrepareConfig(settings, manifests, c.tc, c.resources);
  EXPECT_TRUE(s) << s.error().Message();
  return c;
}

// std::map iterates in key order, so expected lists must be sorted by name, which for step files
// is also the order they run.
std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files) out.push_back(k);
  return out;
}

// The example id matches this object's group label, version and kind, which makes it the root, and
// the update parameter keeps the update step.
const char* kBucket =
    "apiVersion: s3.aws.example.org/v1beta1\nkind: Bucket\nmetadata:\n  name: b1\n  annotations:\n"
    "    meta.morvane.io/example-id: s3/v1beta1/bucket\n"
    "    tavlin.morvane.io/update-parameter: '{\"tags\":{\"env\":\"dev\"}}'\n";

TEST(ConfigTest, TimeoutAnnotationRaisesTheWholeCase) {
  auto c = Prepare(Settings(), {M("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  namespace: default\n  "
                                  "annotations: {tavlin.morvane.io/timeout: \"900\"}\n"),
                                M("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: b, namespace: default}\n")});
  // 900 seconds is 15 minutes: it raises the first entry and the case, while the second entry
  // keeps the default of 10.
  ASSERT_EQ(c.resources.size(), 2u);
  EXPECT_EQ(c.resources[0].Timeout, 15min);
  EXPECT_EQ(c.resources[1].Timeout, 10min);
  EXPECT_EQ(c.tc.Timeout, 15min);
  auto files = Render(c.tc, c.resources, false);
  ASSERT_TRUE(files) << files.error().Message();
  // Each rendered file must show the case's timeout, and the second entry's 10 minutes must not
  // leak into any of them. Neither object is a root, so there is no update file here.
  for (const auto& [name, text] : *files) {
    EXPECT_NE(text.find("15m0s"), std::string::npos) << name;
    EXPECT_EQ(text.find("10m0s"), std::string::npos) << name;
  }

  // Calls PrepareConfig directly because Prepare would record the expected error as a test
  // failure.
  TestCase tc;
  std::vector<Resource> rs;
  Status bad = PrepareConfig(Settings(), {M("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  annotations: "
                                            "{tavlin.morvane.io/timeout: 15m}\n")},
                             tc, rs);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("timeout value is not valid: ")) << bad.error().Message();
}

TEST(ConfigTest, AnnotationsOfOneManifest) {
  // The fields after the annotations are expected values; an empty string means that the resource
  // field stays unset.
  struct Case {
    std::string name;
    std::string annotations;
    std::vector<std::string> conditions;
    std::string update_key;
    std::string update_value;
    std::string pre_delete;
    bool skip_import;
  };
  // In the last row the unquoted 5 is a YAML number, so the Synced condition beside it is ignored
  // too and the default "Ready" remains.
  const std::vector<Case> cases = {
      {"conditions split at commas, blanks kept", "tavlin.morvane.io/conditions: 'Ready, Synced'", {"Ready", " Synced"},
       "", "", "", false},
      {"nested update parameter", "tavlin.morvane.io/update-parameter: '{\"tags\":{\"env\":\"dev\"}}'", {"Ready"},
       ".tags.env", "dev", "", false},
      {"numbers print as Go prints a float", "tavlin.morvane.io/update-parameter: '{\"size\":2000000}'", {"Ready"},
       ".size", "2e+06", "", false},
      {"hook relative to the manifest", "tavlin.morvane.io/pre-delete-hook: ./hooks/../pre.sh", {"Ready"}, "", "",
       "/work/tests/e2e/pre.sh", false},
      {"disable import", "tavlin.morvane.io/disable-import: 'true'", {"Ready"}, "", "", "", true},
      {"disable import needs exactly true", "tavlin.morvane.io/disable-import: 'yes'", {"Ready"}, "", "", "", false},
      {"a value that is not text hides every annotation",
       "{tavlin.morvane.io/conditions: Synced, tavlin.morvane.io/timeout: 5}", {"Ready"}, "", "", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The annotation text is placed four spaces deep under "annotations:", where both a "key:
    // value" line and a whole flow mapping are valid YAML.
    auto c = Prepare(Settings(), {M("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  annotations:\n    " +
                                    tc.annotations + "\n")});
    ASSERT_EQ(c.resources.size(), 1u);
    const auto& r = c.resources[0];
    EXPECT_EQ(r.Conditions, tc.conditions);
    EXPECT_EQ(r.UpdateAssertKey, tc.update_key);
    EXPECT_EQ(r.UpdateAssertValue, tc.update_value);
    EXPECT_EQ(r.PreDeleteScriptPath, tc.pre_delete);
    EXPECT_EQ(r.SkipImport, tc.skip_import);
  }

  TestCase out;
  std::vector<Resource> rs;
  // '[1]' is valid JSON but not an object, so it passes the parser and is refused by the type
  // check; the message repeats the text.
  Status bad = PrepareConfig(
      Settings(), {M("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  annotations:\n    "
                     "tavlin.morvane.io/update-parameter: '[1]'\n")},
      out, rs);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("cannot unmarshal JSON object: [1]")) << bad.error().Message();
}

TEST(ConfigTest, RootResourceAndTheStepsThatApply) {
  const std::string lower_case = kBucket;
  std::string other_case = lower_case;
  // 17 is the length of "s3/v1beta1/bucket". Only the annotation changes, so the object is the
  // same but no longer counts as the root.
  other_case.replace(other_case.find("s3/v1beta1/bucket"), 17, "S3/v1beta1/Bucket");
  // This root has neither an update parameter nor an import step. The case needs
  // TAVLIN_UPDATE_PARAMETER to be unset, since PrepareConfig would otherwise take the parameter
  // from there.
  std::string no_update = "apiVersion: s3.aws.example.org/v1beta1\nkind: Bucket\nmetadata:\n  name: b1\n  annotations:\n"
                          "    meta.morvane.io/example-id: s3/v1beta1/bucket\n    tavlin.morvane.io/disable-import: 'true'\n";
  // The log is compared as a whole, so the order of the messages in PrepareConfig is part of what
  // is expected.
  struct Case {
    std::string name;
    std::string manifest;
    AutomatedTest settings;
    std::vector<std::string> files;
    bool root;
    std::string log;
  };
  auto all_skips = Settings();
  all_skips.skip_update = all_skips.skip_import = all_skips.skip_webhook_check = true;
  auto skip_delete = Settings();
  // Takes effect only as an argument of Render; PrepareConfig does not look at it, which is why
  // that case expects an empty log.
  skip_delete.skip_delete = true;
  const std::vector<Case> cases = {
      {"root with an update parameter", lower_case, Settings(),
       {"00-apply.yaml", "01-update.yaml", "02-import.yaml", "03-delete.yaml"}, true, ""},
      {"identifier in another letter case", other_case, Settings(), {"00-apply.yaml", "02-import.yaml", "03-delete.yaml"},
       false, "Skipping update step because the root resource does not exist\n"},
      {"root without update parameter and import disabled", no_update, Settings(), {"00-apply.yaml", "03-delete.yaml"},
       true,
       "Skipping import step because the root resource has disable import annotation\n"
       "Skipping update step because the root resource does not have the update parameter\n"},
      {"every skip", lower_case, all_skips, {"00-apply.yaml", "03-delete.yaml"}, true,
       "Skipping update step because the skip-update option is set to true\n"
       "Skipping import step because the skip-import option is set to true\n"
       "Skipping webhook check because the skip-webhook-check option is set to true\n"},
      {"skip delete", lower_case, skip_delete, {"00-apply.yaml", "01-update.yaml", "02-import.yaml"}, true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Prepare(tc.settings, {M(tc.manifest)});
    EXPECT_EQ(c.resources[0].Root, tc.root);
    EXPECT_EQ(c.log, tc.log);
    auto files = Render(c.tc, c.resources, tc.settings.skip_delete);
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_EQ(Names(*files), tc.files);
    // Skipping the webhook check removes no file. It changes the content of the apply step, which
    // must then have neither the script nor the sleep.
    if (tc.settings.skip_webhook_check) {
      const auto& apply = files->at("00-apply.yaml");
      EXPECT_EQ(apply.find("check_endpoints"), std::string::npos);
      EXPECT_EQ(apply.find("sleep:"), std::string::npos);
    }
  }
}

// One test case with most of what a case can hold: setup and teardown
// scripts, a namespaced root with an update parameter and hooks, a
// cluster-scoped object whose import is off, and a Secret, which is only
// applied.
Config FullCase() {
  auto settings = Settings();
  // The space here, and the space and apostrophe in the pre-delete hook below, make quoting
  // mistakes visible in the golden files.
  settings.setup_script_path = "/work/setup it.sh";
  settings.teardown_script_path = "/work/teardown.sh";
  return Prepare(settings,
                 {M("apiVersion: s3.aws.example.org/v1beta1\nkind: Bucket\nmetadata:\n  name: b1\n  namespace: team-a\n"
                    "  annotations:\n    meta.morvane.io/example-id: s3/v1beta1/bucket\n"
                    "    tavlin.morvane.io/update-parameter: '{\"tags\":{\"env\":\"dev\"}}'\n"
                    "    tavlin.morvane.io/conditions: Ready,Synced\n"
                    "    tavlin.morvane.io/pre-assert-hook: pre-assert.sh\n"
                    "    tavlin.morvane.io/pre-delete-hook: hooks/it's here.sh\n"),
                  M("apiVersion: iam.aws.example.org/v1beta1\nkind: Role\nmetadata:\n  name: r1\n  annotations:\n"
                    "    tavlin.morvane.io/disable-import: 'true'\n"),
                  M("apiVersion: v1\nkind: Secret\nmetadata: {name: creds, namespace: team-a}\n")});
}

// The four step files of FullCase. The golden files were checked line by
// line against the step descriptions; every one must also load as a test of
// the runner.
TEST(ConfigTest, StepFilesMatchTheirGoldenFiles) {
  peer::TempDir dir;
  auto c = FullCase();
  ASSERT_EQ(c.resources.size(), 3u);
  EXPECT_EQ(c.resources[2].KindGroup, "secret.");
  EXPECT_EQ(c.resources[2].APIVersion, "v1");
  auto files = Render(c.tc, c.resources, false);
  ASSERT_TRUE(files) << files.error().Message();
  // All four files are expected: the root has an update parameter, and the role's disable-import
  // does not drop the import step, because the role is not the root.
  ASSERT_EQ(files->size(), 4u);
  for (const auto& [name, text] : *files) {
    golden::ExpectGolden("testdata/golden/" + name, text);
    // The Secret has its own entry in the resources, but its name must not reach any step file.
    EXPECT_EQ(text.find("creds"), std::string::npos) << name;
    // The runner's discovery reads from disk and searches by file name, so each text is written
    // under its step name first.
    ASSERT_TRUE(fs::WriteFile(*fs::NewOsFs(), fs::Join(dir.str(), name), text, 0600));
    auto loaded = chainsaw::DiscoverTests(dir.str(), name);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    ASSERT_EQ(loaded->size(), 1u) << name;
    // The message is streamed only when the check fails, so the empty optional is not dereferenced
    // on success.
    EXPECT_FALSE((*loaded)[0].error) << name << ": " << (*loaded)[0].error->Message();
  }
}

// The step files against Chainsaw's own published schema of its Test
// resource (kept beside the checkout in ../shared/schemas), which names
// every field the engine reads and refuses any other.
class ChainsawSchemaTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp also keeps the test body from running, so the tests can count on a
  // loaded schema.
  void SetUp() override {
    QO_REQUIRE_JSONSCHEMA(python);
    python_ = python;
    std::string shared = peer::SharedDir("schemas");
    if (shared.empty()) {
      QO_PEER_UNAVAILABLE("the shared schemas (../shared/schemas beside the checkout) are missing");
    }
    auto text = fs::ReadFile(*fs::NewOsFs(), fs::Join(shared, "chainsaw/test-v1alpha1.json"));
    ASSERT_THAT(text, IsOk());
    auto schema = json::Parse(*text);
    ASSERT_THAT(schema, IsOk());
    schema_ = std::move(*schema);
  }

  // "" when the document is a valid Test, else the validator's message.
  Result<std::string> Validate(const json::Value& doc) {
    return schematools::ValidateAgainstSchema(python_, schema_, doc);
  }
  // Text that is not YAML comes back as an error, while a schema violation is a successful result
  // holding the validator's message. IsOkAndHolds("") therefore rules out both.
  Result<std::string> ValidateYAML(std::string_view yaml_text) {
    return Validate(QO_TRY(yaml::YAMLToJSON(yaml_text)));
  }

  // If rendering fails this returns an empty map, so callers must check for content before they
  // loop or index.
  std::map<std::string, std::string> FullCaseFiles() {
    auto c = FullCase();
    auto files = Render(c.tc, c.resources, false);
    EXPECT_THAT(files, IsOk());
    return files.value_or(std::map<std::string, std::string>());
  }

  std::string python_;
  json::Value schema_;
};

TEST_F(ChainsawSchemaTest, EveryStepFileQoWritesIsAValidTest) {
  // The opposite extreme of FullCase: no conditions, hooks or root, and every optional step off.
  // Together the two cover the templates with their optional parts present and absent.
  auto minimal = Prepare(NewAutomatedTestBuilder()
                             .SetDefaultTimeout(30s)
                             .SetSkipWebhookCheck(true)
                             .SetSkipUpdate(true)
                             .SetSkipImport(true)
                             .Build(),
                         {M("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a, namespace: default}\n")});
  auto minimal_files = Render(minimal.tc, minimal.resources, false);
  ASSERT_THAT(minimal_files, IsOk());
  for (const auto& files : {FullCaseFiles(), *minimal_files}) {
    // Without this check an empty map would pass, since the loop below would validate nothing.
    ASSERT_FALSE(files.empty());
    for (const auto& [name, text] : files) {
      SCOPED_TRACE(name);
      EXPECT_THAT(ValidateYAML(text), IsOkAndHolds(""));
    }
  }
}

// The files the runner's own tests run (tavlin_test.cc) are of the same
// shape.
TEST_F(ChainsawSchemaTest, TheRunnersHandWrittenTestsAreValidTests) {
  // The environment variable takes precedence over the path compiled in, so the tests can run
  // against sources in another place.
  const char* src = std::getenv("QO_TEST_SRCDIR");
  std::string dir = fs::Join(src != nullptr ? src : QO_TEST_SRCDIR_PATH, "testdata/chainsaw");
  // Two of these are made to fail when run, yet they must still be well formed, so that the
  // runner's tests see the intended failure and not a malformed file.
  for (const char* name : {"passes.yaml", "assert-times-out.yaml", "script-fails.yaml"}) {
    SCOPED_TRACE(name);
    auto text = fs::ReadFile(*fs::NewOsFs(), fs::Join(dir, name));
    ASSERT_THAT(text, IsOk());
    EXPECT_THAT(ValidateYAML(*text), IsOkAndHolds(""));
  }
}

// Shows that the schema check can fail at all; the tests above would also pass with a validator
// that accepts everything.
TEST_F(ChainsawSchemaTest, AMutatedStepFileIsRefused) {
  auto files = FullCaseFiles();
  ASSERT_EQ(files.count("00-apply.yaml"), 1u);
  auto apply = yaml::YAMLToJSON(files["00-apply.yaml"]);
  ASSERT_THAT(apply, IsOk());
  // The unchanged document must be valid first, so that each message below can only come from its
  // mutation.
  ASSERT_THAT(Validate(*apply), IsOkAndHolds(""));
  struct Case {
    std::string name;
    std::function<void(json::Value&)> mutate;
    std::string want;
  };
  // The expected texts are the validator's own messages, compared in full, so they depend on its
  // exact wording.
  const std::vector<Case> cases = {
      {"an unknown key in a step", [](json::Value& d) { d["spec"]["steps"][0]["retries"] = 3; },
       "Additional properties are not allowed ('retries' was unexpected)"},
      {"an unknown key in the spec", [](json::Value& d) { d["spec"]["timeout"] = "10m0s"; },
       "Additional properties are not allowed ('timeout' was unexpected)"},
      {"a number where a duration goes", [](json::Value& d) { d["spec"]["timeouts"]["apply"] = 600; },
       "600 is not of type 'string', 'null'"},
      {"a number as a sleep's duration",
       [](json::Value& d) {
         // Looks for sleeps instead of using fixed indexes, so it does not depend on the position
         // of the step. It needs a case that keeps the webhook check, as the apply file has no
         // sleep without it.
         for (auto& step : d["spec"]["steps"])
           for (auto& op : step["try"])
             if (op.contains("sleep")) op["sleep"]["duration"] = 10;
       },
       "10 is not of type 'string'"},
      {"steps that are not a list", [](json::Value& d) { d["spec"]["steps"] = json::Value::object(); },
       "{} is not of type 'array'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so mutations do not add up.
    json::Value doc = *apply;
    c.mutate(doc);
    // Catches a mutation that changed nothing, for example when no sleep was found.
    ASSERT_NE(doc, *apply);
    EXPECT_THAT(Validate(doc), IsOkAndHolds(c.want));
  }
}

}  // namespace
}  // namespace qo::tavlin
