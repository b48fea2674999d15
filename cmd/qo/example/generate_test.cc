// `qo example generate` through the built program: the questions' road with
// its checks, and the XRD road, whose examples python-jsonschema validates
// against the CRD derived from the XRD.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/schemas/openapi/xrd.h"
#include "lib/yaml/reader.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/peer/peer.h"
#include "testing/projecttest/projecttest.h"
#include "testing/schematools/validate.h"

namespace qo::cmd::example {
namespace {

using ::testing::HasSubstr;

// Passes no api_version, so the default of projecttest applies; the cases with --scope run in this
// project. kV1Project sets v1alpha1, and its cases choose between XR and claim with --type.
const std::string kV2Project = projecttest::ProjectFile({.repository = "xpkg.example.com/demo/demo"});
const std::string kV1Project = projecttest::ProjectFile(
    {.api_version = "meta.dev.morvane.io/v1alpha1", .repository = "xpkg.example.com/demo/demo"});

// A file that cannot be opened reads as an empty string, so a missing example shows up as a text
// mismatch in the caller's check.
std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each case gets its own sandbox, so no case finds a file left by an earlier one. Success is
// judged by the exact text of the file, failure by a part of standard error and the absence of the
// examples directory.
TEST(ExampleGenerateTest, FromFlags) {
  struct Case {
    std::string name;
    std::string_view project;
    std::vector<std::string> args;
    std::string file;  // the written file below examples, or empty
    std::string want;  // the file's text, or a part of the error
  };
  // Several failing rows sit just past a limit: a name of 64 letters is one over the 63 allowed,
  // and v11 is one past v10, the last plain version. The v11 row matches the start of the printed
  // version list, the v1gamma1 row its end. Without --path, the lower-case kind is the directory
  // and the name is the file, so XNet and na give xnet/na.yaml.
  const std::vector<Case> cases = {
      {"v2 namespaced xr", kV2Project,
       {"--api-group", "customer.morvane.io", "--api-version", "v1alpha1", "--kind", "Cluster", "--name", "example",
        "--scope", "namespace", "--namespace", "default"},
       "cluster/example.yaml",
       "apiVersion: customer.morvane.io/v1alpha1\nkind: Cluster\nmetadata:\n  name: example\n  namespace: default\n"
       "spec: {}\n"},
      {"v2 project makes an xr from a claim request", kV2Project,
       {"--type", "claim", "--api-group", "g.io", "--api-version", "v1", "--kind", "Net", "--name", "na", "--scope",
        "cluster"},
       "net/na.yaml", "apiVersion: g.io/v1\nkind: Net\nmetadata:\n  name: na\nspec: {}\n"},
      {"v1 claim defaults its namespace", kV1Project,
       {"--type", "xrc", "--api-group", "g.io", "--api-version", "v1beta2", "--kind", "Net", "--name", "na"},
       "net/na.yaml", "apiVersion: g.io/v1beta2\nkind: Net\nmetadata:\n  name: na\n  namespace: default\nspec: {}\n"},
      {"v1 xr has no namespace", kV1Project,
       {"--type", "xr", "--api-group", "g.io", "--api-version", "v1", "--kind", "XNet", "--name", "na"},
       "xnet/na.yaml", "apiVersion: g.io/v1\nkind: XNet\nmetadata:\n  name: na\nspec: {}\n"},
      {"path", kV1Project,
       {"--type", "xr", "--api-group", "g.io", "--api-version", "v1", "--kind", "XNet", "--name", "na", "--path",
        "a/b/c.yaml"},
       "a/b/c.yaml", "apiVersion: g.io/v1\nkind: XNet\nmetadata:\n  name: na\nspec: {}\n"},
      {"capital name", kV1Project,
       {"--type", "xr", "--api-group", "g.io", "--api-version", "v1", "--kind", "X", "--name", "Example"}, "",
       "failed to create xrd: metadata.name is invalid: must be a valid DNS label (lowercase alphanumeric, may "
       "include hyphens)"},
      {"long name", kV1Project,
       {"--type", "xr", "--api-group", "g.io", "--api-version", "v1", "--kind", "X", "--name", std::string(64, 'a')},
       "", "failed to create xrd: metadata.name must be no more than 63 characters"},
      {"bad namespace", kV1Project,
       {"--type", "xrc", "--api-group", "g.io", "--api-version", "v1", "--kind", "X", "--name", "a", "--namespace",
        "Team_A"},
       "", "metadata.namespace is invalid"},
      {"v11", kV1Project,
       {"--type", "xr", "--api-group", "g.io", "--api-version", "v11", "--kind", "X", "--name", "a"}, "",
       "apiVersion is required or invalid. Valid versions are: [v1 v2 v3 v4 v5 v6 v7 v8 v9 v10 v1alpha1 "},
      {"v1gamma1", kV1Project,
       {"--type", "xr", "--api-group", "g.io", "--api-version", "v1gamma1", "--kind", "X", "--name", "a"}, "",
       "v3beta4 v3beta5]"},
      {"cluster scope with a namespace", kV2Project,
       {"--api-group", "g.io", "--api-version", "v1", "--kind", "X", "--name", "a", "--scope", "cluster",
        "--namespace", "team-a"},
       "", "--namespace cannot be used with --scope cluster"},
  };
  for (const Case& c : cases) {
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", c.project);
    std::vector<std::string> args = {"example", "generate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s.Run(args);
    if (c.file.empty()) {
      EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.Describe();
      EXPECT_THAT(r.stderr_text, HasSubstr(c.want)) << c.name;
      // A rejected request must leave nothing behind, not even an empty directory, so the checks
      // have to come before any directory is created.
      EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "examples")) << c.name;
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.Describe();
    auto path = s.WorkDir() / "examples" / c.file;
    EXPECT_EQ(Read(path), c.want) << c.name;
    EXPECT_THAT(r.stdout_text, HasSubstr("Successfully created example and saved to " + path.string() + "\n"))
        << c.name;
  }
}

// Standard output is compared whole, so one extra message there fails the test. The YAML text ends
// with its own line break and one more follows, hence the blank line; JSON is a single compact
// line.
TEST(ExampleGenerateTest, PrintsYAMLAndJSONWithoutWriting) {
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kV1Project);
  std::vector<std::string> base = {"example", "generate", "--type", "xr", "--api-group", "g.io", "--api-version",
                                   "v1", "--kind", "XNet", "--name", "na"};
  auto y = base;
  y.insert(y.end(), {"-o", "yaml"});
  auto ry = s.Run(y);
  ASSERT_EQ(ry.exit_code, 0) << ry.Describe();
  EXPECT_EQ(ry.stdout_text, "apiVersion: g.io/v1\nkind: XNet\nmetadata:\n  name: na\nspec: {}\n\n");
  auto j = base;
  j.insert(j.end(), {"-o", "json"});
  auto rj = s.Run(j);
  ASSERT_EQ(rj.exit_code, 0) << rj.Describe();
  EXPECT_EQ(rj.stdout_text, R"({"apiVersion":"g.io/v1","kind":"XNet","metadata":{"name":"na"},"spec":{}})" "\n");
  EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "examples"));
}

// The old file is placed where the flags lead, xnet/na.yaml. The test supplies no answer, and that
// must count as a refusal: exit status 1 and the old content kept.
TEST(ExampleGenerateTest, ExistingFileNeedsConsent) {
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kV1Project);
  s.WriteFile("work/examples/xnet/na.yaml", "mine\n");
  auto r = s.Run({"example", "generate", "--type", "xr", "--api-group", "g.io", "--api-version", "v1", "--kind",
                  "XNet", "--name", "na"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_THAT(r.stderr_text, HasSubstr("operation cancelled by user"));
  EXPECT_EQ(Read(s.WorkDir() / "examples/xnet/na.yaml"), "mine\n");
}

// All top-level properties but `optional` are required. size is an integer with a minimum of 2.5,
// so 3 is its smallest valid value; region needs a string of the form eu-ab-0; mode must be fast
// or slow. In an item of nodes, name and count are required and zone is not.
const std::string kV2XRD = projecttest::XRD({.group = "example.org",
                                              .kind = "XThing",
                                              .scope = "Namespaced",
                                              .version = "v1alpha1",
                                              .spec_properties = R"(region: {type: string, pattern: "^(eu|us)-[a-z]{2,8}-[0-9]$"}
size: {type: integer, minimum: 2.5}
tags: {type: array, items: {type: string}}
nodes:
  type: array
  items:
    type: object
    required: [name, count]
    properties:
      name: {type: string, pattern: "^[a-z][a-z0-9-]{0,10}$"}
      count: {type: integer, minimum: 1}
      zone: {type: string}
mode: {type: string, enum: [fast, slow]}
labels: {type: object, additionalProperties: {type: string}}
enabled: {type: boolean}
optional: {type: string}
)",
                                              .required = "[region, size, tags, nodes, mode, labels, enabled]"});

// Declares the claim kind Net beside the composite kind XNet, so one XRD serves both the XR and
// the claim case. cidr is required and has a default, one level below the required parameters
// object.
const std::string kV1XRD = projecttest::XRD({.group = "example.org",
                                              .kind = "XNet",
                                              .version = "v1beta1",
                                              .spec_properties = R"(parameters:
  type: object
  required: [cidr]
  properties:
    cidr: {type: string, default: 10.0.0.0/16}
)",
                                              .required = "[parameters]",
                                              .claim_kind = "Net",
                                              .api_version = "apiextensions.crossplane.io/v1"});

// Validates `example` (YAML) with python-jsonschema against the schema of
// the CRD derived from `xrd`, claim CRD when `claim`.
void ExpectValidates(std::string_view xrd, bool claim, const std::string& example) {
  QO_REQUIRE_JSONSCHEMA(python);
  auto decoded = schemas::openapi::ReadXRD(xrd);
  // A failed ASSERT returns from this helper only; the calling loop goes on with its next case.
  ASSERT_TRUE(decoded) << decoded.error().Message();
  auto crds = schemas::openapi::CreateCRDFromXRD(*decoded);
  ASSERT_TRUE(crds) << crds.error().Message();
  auto doc = yaml::YAMLToJSON(example);
  ASSERT_TRUE(doc) << doc.error().Message();
  // With `claim` set, the XRD must declare a claim kind, as kV1XRD does with Net, because the
  // claim CRD is dereferenced here.
  auto verdict = schematools::ValidateAgainstCRD(python, claim ? *crds->claim : crds->composite, *doc);
  ASSERT_TRUE(verdict) << verdict.error().Message();
  EXPECT_EQ(*verdict, "") << example;
}

TEST(ExampleGenerateTest, FromXRDValidatesAgainstItsCRD) {
  struct Case {
    std::string name;
    std::string_view project;
    std::string_view xrd;
    std::vector<std::string> args;
    bool claim;
    std::string file;
    std::string want_metadata;
  };
  // Crossplane makes a v2 XRD that names no scope namespaced.
  std::string without_scope(kV2XRD);
  // Relies on the exact line that projecttest::XRD writes: if it changed, find would return npos
  // and erase would throw, so the case cannot quietly run with the scope still in place. The table
  // holds a view of this string, which has to outlive it unchanged.
  without_scope.erase(without_scope.find("  scope: Namespaced\n"), std::string_view("  scope: Namespaced\n").size());
  // No row passes --name, so name, directory and file all come from the lower-case kind: XThing
  // gives xthing/xthing.yaml, and a claim uses Net, not XNet, giving net/net.yaml. The namespaced
  // XRs and the claim get the namespace default; the XR of the v1 XRD gets none.
  const std::vector<Case> cases = {
      {"v2 xrd, namespaced", kV2Project, kV2XRD, {"--scope", "namespace"}, false, "xthing/xthing.yaml",
       "metadata:\n  name: xthing\n  namespace: default\n"},
      {"v2 xrd without a scope", kV2Project, without_scope, {"--scope", "namespace"}, false, "xthing/xthing.yaml",
       "metadata:\n  name: xthing\n  namespace: default\n"},
      {"v1 xrd, xr", kV1Project, kV1XRD, {"--type", "xr"}, false, "xnet/xnet.yaml", "metadata:\n  name: xnet\n"},
      {"v1 xrd, claim", kV1Project, kV1XRD, {"--type", "claim"}, true, "net/net.yaml",
       "metadata:\n  name: net\n  namespace: default\n"},
  };
  for (const Case& c : cases) {
    // ExpectValidates reports failures at its own lines, so this trace is what tells which case
    // they belong to.
    SCOPED_TRACE(c.name);
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", c.project);
    s.WriteFile("work/apis/def/definitiona.yaml", c.xrd);
    std::vector<std::string> args = {"example", "generate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // An absolute path inside the project is taken as the relative one.
    args.push_back((s.WorkDir() / "apis/def/definitiona.yaml").string());
    auto r = s.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    std::string text = Read(s.WorkDir() / "examples" / c.file);
    EXPECT_THAT(text, HasSubstr(c.want_metadata));
    // A property outside the required list must be left out. The search covers the whole file, so
    // the word must not reach the example in any other way.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("optional")));
    ExpectValidates(c.xrd, c.claim, text);
  }
}

TEST(ExampleGenerateTest, FromXRDFailures) {
  struct Case {
    std::string name;
    std::string_view project;
    std::string xrd;
    std::vector<std::string> args;
    std::string want;
  };
  // The first row pairs a v2 XRD with the v1 project, where a claim request stays one; FromFlags
  // shows a v2 project making an XR from it. The v3 row has no spec at all, yet the error expected
  // is the one about its API version.
  const std::vector<Case> cases = {
      {"v2 xrd claim", kV1Project, std::string(kV2XRD), {"--type", "xrc"},
       "v2 XRDs only support Composite Resources (XRs), not Composite Resource Claims (XRCs)"},
      {"v3 xrd", kV1Project, "apiVersion: apiextensions.crossplane.io/v3\nkind: CompositeResourceDefinition\n",
       {"--type", "xr"}, "unsupported XRD API version: apiextensions.crossplane.io/v3"},
      {"outside", kV1Project, "", {"--type", "xr", "/etc/hostname"}, "file path is outside the project filesystem"},
      {"missing", kV1Project, "", {"--type", "xr", "apis/none.yaml"}, "failed to read file in "},
  };
  for (const Case& c : cases) {
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", c.project);
    std::vector<std::string> args = {"example", "generate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Rows with an empty xrd write no file and name their own path in args: one outside the
    // project, one that does not exist. The others get def.yaml, a path relative to the project.
    if (!c.xrd.empty()) {
      s.WriteFile("work/def.yaml", c.xrd);
      args.push_back("def.yaml");
    }
    auto r = s.Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.Describe();
    EXPECT_THAT(r.stderr_text, HasSubstr(c.want)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "examples")) << c.name;
  }
}

}  // namespace
}  // namespace qo::cmd::example
