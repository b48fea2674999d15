// `qo xrd generate` and `qo xrd convert` through the built program, and the
// round trip from an example to an XRD, its CRDs and back to an example,
// checked by python3-jsonschema and by kubectl against fakekube.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/yaml/reader.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/matchers/matchers.h"
#include "testing/must/must.h"
#include "testing/peer/peer.h"
#include "testing/projecttest/projecttest.h"
#include "testing/schematools/validate.h"

namespace qo::cmd::xrd {
namespace {

using ::testing::HasSubstr;

// Models in Go and JSON only: the other languages need a container engine.
const std::string kV2Project =
    projecttest::ProjectFile({.repository = "xpkg.example.com/demo/demo", .languages = "[go, json]"});
// The project's API version decides the XRD version: this one gives v1 XRDs with claims,
// kV2Project gives v2. It sets no languages, which does no harm because its cases either print the
// XRD or fail, so none of them gets as far as writing models.
const std::string kV1Project = projecttest::ProjectFile(
    {.api_version = "meta.dev.morvane.io/v1alpha1", .repository = "xpkg.example.com/demo/demo"});

// Only region should survive into the schema, since compositionRef directly under spec is dropped.
// The namespace makes the resulting v2 XRD Namespaced.
constexpr std::string_view kNetwork = R"(apiVersion: platform.example.org/v1alpha1
kind: Network
metadata:
  name: example
  namespace: default
spec:
  region: eu-west-1
  compositionRef: {name: dropped}
)";

// Compared byte for byte with the written file, so the key order, the indentation and the single
// final newline are all part of the expectation. A change in the YAML writer shows up here first.
constexpr std::string_view kNetworkXRD = R"(apiVersion: apiextensions.crossplane.io/v2
kind: CompositeResourceDefinition
metadata:
  name: networks.platform.example.org
spec:
  group: platform.example.org
  names:
    categories:
    - crossplane
    kind: Network
    plural: networks
  scope: Namespaced
  versions:
  - name: v1alpha1
    referenceable: true
    schema:
      openAPIV3Schema:
        description: Network is the Schema for the Network API.
        properties:
          spec:
            description: NetworkSpec defines the desired state of Network.
            properties:
              region:
                type: string
            type: object
          status:
            description: NetworkStatus defines the observed state of Network.
            type: object
        required:
        - spec
        type: object
    served: true
)";

// Used where the content matters and the layout does not; the tests of the exact output compare
// the text itself.
json::Value YAML(std::string_view text) { return testing::Must(yaml::YAMLToJSON(text)); }

// With the default languages and no Docker engine the XRD is written and
// the command still fails, saying what was written and how to get the
// models; a rerun says why it does not replace the file.
TEST(XRDGenerateTest, WithoutDockerNamesTheWayToTheModels) {
  cmdtest::Sandbox s;
  // Points at a socket that nothing creates inside the sandbox, so the connection fails even on a
  // machine where a Docker engine is running.
  s.SetEnv("DOCKER_HOST", "unix://" + (s.Root() / "no-docker.sock").string());
  // No languages are listed, so the defaults apply, and these include the KCL and Python models
  // that need containers.
  s.WriteFile("work/morvane.yaml", projecttest::ProjectFile({.repository = "xpkg.example.com/demo/demo"}));
  s.WriteFile("work/examples/network/example.yaml", kNetwork);
  auto r = s.Run({"xrd", "generate", "examples/network/example.yaml"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::filesystem::path target = s.WorkDir() / "apis/networks/definition.yaml";
  // Matched as a substring because the cause given by the Docker connection follows and can differ
  // between machines.
  EXPECT_THAT(r.stderr_text,
              HasSubstr("qo: error: wrote the CompositeResourceDefinition (XRD) to " + target.string() +
                        " but not its language models; the KCL and Python models are generated in containers: start "
                        "a Docker engine, or list in spec.schemas.languages of the project file only the languages "
                        "you use (Go and JSON models need no Docker): failed to generate language schemas: failed to "
                        "connect to Docker"));
  // The XRD is written before the models are generated, and a failure there does not take it back.
  EXPECT_EQ(s.ReadFile("work/apis/networks/definition.yaml"), std::string(kNetworkXRD));

  // The file left by the first run now stops the command at the confirmation. The error is
  // compared whole, so a Docker failure after it would be noticed. It names the path relative to
  // the project, where the first run named the full path.
  auto again = s.Run({"xrd", "generate", "examples/network/example.yaml"});
  EXPECT_EQ(again.exit_code, 1) << again.Describe();
  EXPECT_EQ(again.stderr_text, "qo: error: operation cancelled by user: apis/networks/definition.yaml exists and there "
                               "is no terminal to confirm replacing it\n");
}

// The successful path with languages that need no container: XRD, message, file mode and models
// are all checked after one run.
TEST(XRDGenerateTest, WritesTheXRDAndRegeneratesModels) {
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kV2Project);
  s.WriteFile("work/examples/network/example.yaml", kNetwork);
  auto r = s.Run({"xrd", "generate", "examples/network/example.yaml"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::filesystem::path target = s.WorkDir() / "apis/networks/definition.yaml";
  // The message is the whole of stdout, so model generation must not print anything there.
  EXPECT_EQ(r.stdout_text, "Successfully created CompositeResourceDefinition (XRD) and saved to " +
                               target.string() + "\n");
  EXPECT_EQ(s.ReadFile("work/apis/networks/definition.yaml"), std::string(kNetworkXRD));
  struct stat st {};
  // Without this check a failed stat would leave st zeroed and the mode comparison below would
  // mislead.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permissions: the owner may write, everyone
  // may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The models of the APIs folder, in the project's two languages.
  auto index = s.ReadFile("work/.qo/json/models/index.schema.json");
  ASSERT_TRUE(index);
  // The model file name holds the group with its parts reversed, then the version and the kind:
  // platform.example.org becomes org-example-platform.
  EXPECT_THAT(*index, HasSubstr("org-example-platform-v1alpha1-Network.schema.json"));
  EXPECT_TRUE(std::filesystem::exists(s.WorkDir() / ".qo/go/models"));
  // KCL is not among the project's languages, so no folder for it may appear, not even an empty
  // one.
  EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / ".qo/kcl"));

  // A second run asks before replacing; without a terminal the answer is
  // no, and the error says why.
  s.WriteFile("work/apis/networks/definition.yaml", "mine\n");
  // The example is given by its absolute path this time, which is accepted because it lies inside
  // the project. The target in the error is still relative.
  auto again = s.Run({"xrd", "generate", (s.WorkDir() / "examples/network/example.yaml").string()});
  EXPECT_EQ(again.exit_code, 1) << again.Describe();
  EXPECT_EQ(again.stderr_text, "qo: error: operation cancelled by user: apis/networks/definition.yaml exists and there "
                               "is no terminal to confirm replacing it\n");
  // The content differs from what the command would generate, so an overwrite could not go
  // unnoticed.
  EXPECT_EQ(s.ReadFile("work/apis/networks/definition.yaml"), "mine\n");
}

// Follows names and scope through both project versions and both destinations, then checks how
// input paths are resolved and how JSON is printed.
TEST(XRDGenerateTest, Outputs) {
  struct Case {
    std::string name;
    std::string_view project;
    std::string example;
    std::vector<std::string> flags;
    std::string file;  // below apis/, or empty when printed
    std::string want;  // the printed or written XRD's names and scope, as YAML
  };
  // Has no namespace, so v2 makes it Cluster and v1 makes it a plain composite. Its kind already
  // ends in s, and the default plural stays postgres; that is why one case passes postgreses
  // through --plural.
  const std::string cluster = "apiVersion: G/v1\nkind: Postgres\nmetadata: {name: p}\nspec: {}\n";
  // The --path value is taken below the apis folder, so pg/xrd.yaml ends up as
  // work/apis/pg/xrd.yaml.
  const std::vector<Case> cases = {
      {"v2 yaml", kV2Project, std::string(kNetwork), {"-o", "yaml"}, "",
       "{name: networks.platform.example.org, kind: Network, plural: networks, scope: Namespaced}"},
      {"v2 cluster with a plural and path", kV2Project, cluster, {"--plural", "postgreses", "--path", "pg/xrd.yaml"},
       "pg/xrd.yaml", "{name: postgreses.G, kind: Postgres, plural: postgreses, scope: Cluster}"},
      {"v1 claim", kV1Project, std::string(kNetwork), {"-o", "yaml"}, "",
       "{name: xnetworks.platform.example.org, kind: XNetwork, plural: xnetworks,"
       " claimKind: Network, claimPlural: networks}"},
      {"v1 composite", kV1Project, cluster, {"-o", "yaml"}, "", "{name: postgres.G, kind: Postgres, plural: postgres}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case keeps an XRD written by one from triggering the replace
    // confirmation, or the check for an absent apis folder, in another.
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", c.project);
    s.WriteFile("work/example.yaml", c.example);
    std::vector<std::string> args = {"xrd", "generate", "example.yaml"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = s.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    std::string text = r.stdout_text;
    if (!c.file.empty()) {
      // A missing file becomes empty text, so the case fails on its content below rather than by
      // reading an empty optional.
      text = s.ReadFile("work/apis/" + c.file).value_or("");
    } else {
      // With -o the XRD goes to stdout alone: neither the definition file nor any model may be
      // left in the project.
      EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "apis"));
      EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / ".qo"));
    }
    json::Value xrd = YAML(text);
    json::Value got{{"name", xrd["metadata"]["name"]},
                    {"kind", xrd["spec"]["names"]["kind"]},
                    {"plural", xrd["spec"]["names"]["plural"]}};
    // The optional parts are copied only when they exist, so a scope in a v1 XRD or claim names in
    // a v2 one would break the equality below.
    if (xrd["spec"].contains("scope")) got["scope"] = xrd["spec"]["scope"];
    if (xrd["spec"].contains("claimNames")) {
      got["claimKind"] = xrd["spec"]["claimNames"]["kind"];
      got["claimPlural"] = xrd["spec"]["claimNames"]["plural"];
    }
    EXPECT_EQ(got, YAML(c.want));
    // An XRD to be applied carries no observed state, so an empty status must not slip into the
    // output either.
    EXPECT_FALSE(xrd.contains("status"));
  }

  // A relative input path is the project folder's, not the working folder's.
  {
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", kV2Project);
    s.WriteFile("work/examples/network.yaml", kNetwork);
    // Runs from the folder above the project and names the project file with -f. The example
    // exists only as work/examples/network.yaml, so the command finds it only by starting from the
    // project folder.
    auto r = s.Run({.args = {"xrd", "generate", "-f", "work/morvane.yaml", "examples/network.yaml", "-o", "yaml"},
                    .dir = s.Root().string()});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    // Printing adds one newline after the text that would be written to a file, which already ends
    // in one.
    EXPECT_EQ(r.stdout_text, std::string(kNetworkXRD) + "\n");
  }

  // JSON: the same document on one line.
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kV2Project);
  s.WriteFile("work/example.yaml", kNetwork);
  auto r = s.Run({"xrd", "generate", "example.yaml", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto js = json::Parse(r.stdout_text);
  ASSERT_THAT(js, IsOk());
  // Parsed before comparing, because the expected text is YAML and only the content has to agree.
  EXPECT_EQ(*js, YAML(kNetworkXRD));
  // The one newline is the final one, which proves that the JSON is not spread over several lines.
  EXPECT_EQ(std::count(r.stdout_text.begin(), r.stdout_text.end(), '\n'), 1);
}

// Covers errors in the example, in its combination with the project version, in the flags and in
// the path. All of them must leave the project without any output.
TEST(XRDGenerateTest, Failures) {
  struct Case {
    std::string name;
    std::string_view project;
    std::string example;  // written to work/example.yaml when not empty
    std::vector<std::string> args;
    std::string want;  // the error line
  };
  // The order of the checks shows in the v1 project case: its document is broken YAML, yet the
  // error is about the unsupported format, so the project version is checked before the document
  // is parsed. The last two cases write no example, since the flag value or the path is refused
  // whatever the file holds.
  const std::vector<Case> cases = {
      {"mixed list", kV2Project, "apiVersion: g.io/v1\nkind: A\nmetadata: {name: a}\nspec: {ports: [80, eighty]}\n",
       {"example.yaml"},
       "failed to create CompositeResourceDefinition (XRD): failed to infer properties for spec: error inferring "
       "property for key 'ports': mixed types detected in array"},
      {"no kind", kV1Project, "apiVersion: g.io/v1\nmetadata: {name: a}\nspec: {}\n", {"example.yaml"},
       "failed to create CompositeResourceDefinition (XRD): invalid manifest: kind is required"},
      {"other top-level key", kV2Project, "data: {}\n", {"example.yaml"},
       "failed to create CompositeResourceDefinition (XRD): invalid manifest: only apiVersion, kind, metadata, spec, "
       "and status are allowed as top-level keys"},
      {"SimpleSchema in a v1 project", kV1Project, "not: [parsed", {"example.yaml", "--input", "SimpleSchema"},
       "SimpleSchema and ResourceGraphDefinition formats are only supported for v2 projects"},
      {"bad SimpleSchema", kV2Project, "apiVersion: g.io/v1\nkind: A\nspec: {a: int}\n",
       {"example.yaml", "--input", "SimpleSchema"},
       "failed to create XRD from SimpleSchema: failed to convert spec to OpenAPI schema: field \"a\": unknown type: "
       "int"},
      {"unknown input", kV2Project, "", {"example.yaml", "--input", "helm"}, ""},
      {"outside the project", kV2Project, "", {"/etc/hostname"}, "file path is outside the project filesystem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", c.project);
    if (!c.example.empty()) s.WriteFile("work/example.yaml", c.example);
    std::vector<std::string> args = {"xrd", "generate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s.Run(args);
    // An empty want marks a flag value refused by the command line parser, which exits with 80;
    // its text is not compared. Failures of the command itself exit with 1 and must match to the
    // last character.
    if (c.want.empty()) {
      EXPECT_EQ(r.exit_code, 80) << r.Describe();
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      EXPECT_EQ(r.stderr_text, "qo: error: " + c.want + "\n");
    }
    // Checked after every failure, so a half-finished run cannot leave a definition or a models
    // folder behind.
    EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "apis"));
    EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / ".qo"));
  }

  // A missing file names its full path.
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kV2Project);
  auto r = s.Run({"xrd", "generate", "examples/none.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  // Only the start is compared, because the reason from the operating system follows the path. The
  // argument was relative, but the message shows where the command actually looked.
  EXPECT_THAT(r.stderr_text,
              HasSubstr("qo: error: failed to read file in " + (s.WorkDir() / "examples/none.yaml").string() + ": "));
}

// The graph keeps its API under spec.schema, so the kind and the plural come from WebApp there and
// not from the outer ResourceGraphDefinition. The same file is then read in the wrong format to
// show that the two inputs are distinct.
TEST(XRDGenerateTest, ResourceGraphDefinitionInput) {
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kV2Project);
  s.WriteFile("work/rgd.yaml", R"(apiVersion: kro.run/v1alpha1
kind: ResourceGraphDefinition
metadata: {name: webapp}
spec:
  schema:
    apiVersion: v1alpha1
    kind: WebApp
    spec:
      image: string | required=true
    status:
      available: ${deployment.status.availableReplicas}
  resources: []
)");
  // The flag accepts the short form rgd. With no --path the file goes to the folder of the plural:
  // WebApp gives apis/webapps/definition.yaml.
  auto r = s.Run({"xrd", "generate", "rgd.yaml", "--input", "rgd"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto text = s.ReadFile("work/apis/webapps/definition.yaml");
  ASSERT_TRUE(text);
  json::Value xrd = YAML(*text);
  EXPECT_EQ(xrd["metadata"]["name"], "webapps.kro.run");
  // The metadata has no namespace, and the scope is Namespaced all the same. For a plain example
  // the missing namespace would mean Cluster.
  EXPECT_EQ(xrd["spec"]["scope"], "Namespaced");
  // The status field is an expression whose type cannot be read from the document, so the schema
  // accepts any content for it. Neither status nor the field gets a description, unlike the
  // schemas inferred from an example.
  EXPECT_EQ(xrd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["status"],
            YAML("{type: object, properties: {available: {x-kubernetes-preserve-unknown-fields: true}}}"));
  // The same file read as a SimpleSchema document has no such fields.
  auto simple = s.Run({"xrd", "generate", "rgd.yaml", "--input", "SimpleSchema", "-o", "yaml"});
  EXPECT_EQ(simple.exit_code, 1) << simple.Describe();
  // With -o yaml the definition written above does not lead to a confirmation, so this error comes
  // from reading the document. The list under resources is what the field reader cannot accept: it
  // takes a type string or a map.
  EXPECT_EQ(simple.stderr_text, "qo: error: failed to create XRD from SimpleSchema: failed to convert spec to OpenAPI "
                                "schema: field \"resources\": expected a type or a map of fields, got array\n");
}

// Names both a composite and a claim, so converting it must give two CRDs, one for each plural.
constexpr std::string_view kV1XRD = R"(apiVersion: apiextensions.crossplane.io/v1
kind: CompositeResourceDefinition
metadata: {name: xnetworks.platform.example.org}
spec:
  group: platform.example.org
  names: {kind: XNetwork, plural: xnetworks}
  claimNames: {kind: Network, plural: networks}
  versions:
  - name: v1alpha1
    served: true
    referenceable: true
    schema: {openAPIV3Schema: {type: object, properties: {spec: {type: object}}}}
)";

// Checks where the CRDs are written, how many there are and what they are called, with and without
// an output folder.
TEST(XRDConvertTest, WritesTheDerivedCRDs) {
  cmdtest::Sandbox s;
  // No project anywhere: paths are the working folder's.
  s.WriteFile("work/sub/v1.yaml", kV1XRD);
  s.WriteFile("work/sub/v2.yaml", kNetworkXRD);
  // The output folder has to exist beforehand, because convert does not create it.
  std::filesystem::create_directories(s.WorkDir() / "sub/crds");
  const std::string dir = (s.WorkDir() / "sub").string();
  auto v1 = s.Run({.args = {"xrd", "convert", "v1.yaml", "-o", "crds"}, .dir = dir});
  ASSERT_EQ(v1.exit_code, 0) << v1.Describe();
  EXPECT_EQ(v1.stdout_text, "Successfully converted XRD to CRD(s)\n");
  // Without -o the CRD lands in the working folder, next to its input. The claim CRD of the first
  // run has the same file name, networks.platform.example.org.yaml, so writing both to one folder
  // would make one replace the other.
  auto v2 = s.Run({.args = {"xrd", "convert", "v2.yaml"}, .dir = dir});
  ASSERT_EQ(v2.exit_code, 0) << v2.Describe();

  // Collects every file below the folder, so the comparison finds stray files as well as missing
  // ones. Folders are skipped, since crds was made by the test itself.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.WorkDir() / "sub")) {
    if (e.is_regular_file()) files.insert(std::filesystem::relative(e.path(), s.WorkDir() / "sub").string());
  }
  // The v1 XRD gives two files, for the composite and the claim, and the v2 XRD gives one. Each is
  // named after the plural and the group.
  EXPECT_EQ(files, (std::set<std::string>{"v1.yaml", "v2.yaml", "crds/xnetworks.platform.example.org.yaml",
                                          "crds/networks.platform.example.org.yaml",
                                          "networks.platform.example.org.yaml"}));
  json::Value claim = YAML(s.ReadFile("work/sub/crds/networks.platform.example.org.yaml").value_or(""));
  // The v1 XRD states no scope, but a claim lives in a namespace, so its CRD has to be Namespaced.
  EXPECT_EQ(claim["spec"]["scope"], "Namespaced");
  EXPECT_EQ(claim["spec"]["names"]["kind"], "Network");
  json::Value v2crd = YAML(s.ReadFile("work/sub/networks.platform.example.org.yaml").value_or(""));
  EXPECT_EQ(v2crd["kind"], "CustomResourceDefinition");
  // Here the scope is taken over from the XRD, which states it.
  EXPECT_EQ(v2crd["spec"]["scope"], "Namespaced");
  EXPECT_EQ(v2crd["spec"]["names"]["kind"], "Network");
}

TEST(XRDConvertTest, Failures) {
  cmdtest::Sandbox s;
  s.WriteFile("work/v1.yaml", kV1XRD);
  // The kind inside names is a number, which cannot be decoded as the string an XRD needs there.
  s.WriteFile("work/bad.yaml", "spec: {names: {kind: 1}}\n");
  auto missing_dir = s.Run({"xrd", "convert", "v1.yaml", "-o", "nowhere"});
  EXPECT_EQ(missing_dir.exit_code, 1);
  EXPECT_THAT(missing_dir.stderr_text, HasSubstr("qo: error: failed to convert XRD to CRDs: "));
  // The failed run must not have made the folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "nowhere"));
  auto missing = s.Run({"xrd", "convert", "none.yaml"});
  EXPECT_EQ(missing.exit_code, 1);
  // The path appears as it was typed, unlike the full path that generate reports for a missing
  // example.
  EXPECT_THAT(missing.stderr_text, HasSubstr("qo: error: failed to read XRD file none.yaml: "));
  auto bad = s.Run({"xrd", "convert", "bad.yaml"});
  EXPECT_EQ(bad.exit_code, 1);
  // This document has no top-level kind either, yet the decoding error is the one reported, so
  // decoding comes before the check that the document is an XRD.
  EXPECT_THAT(bad.stderr_text,
              HasSubstr("qo: error: failed to convert XRD to CRDs: failed to unmarshal XRD file \"bad.yaml\": "));
}

// Documents that decode as an XRD but are none: refused, naming what they
// are, and no CRD is written.
TEST(XRDConvertTest, RefusesWhatIsNoXRD) {
  struct Case {
    std::string label;
    std::string doc;
    std::string want;
  };
  // The first case spells out the whole explanation and the others only the part that changes. A
  // composite resource is refused like a claim, and a CRD is refused although it is what the
  // command produces. With no kind there is nothing to name, so the message says that instead.
  const std::vector<Case> cases = {
      {"claim", "apiVersion: platform.example.org/v1alpha1\nkind: Network\nmetadata: {name: net}\nspec: {}\n",
       "\"doc.yaml\" holds kind Network (platform.example.org/v1alpha1), not an XRD (kind "
       "CompositeResourceDefinition of apiextensions.crossplane.io)"},
      {"xr", "apiVersion: platform.example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: net}\n",
       "holds kind XNetwork (platform.example.org/v1alpha1), not an XRD"},
      {"a CRD", "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: a.b}\n",
       "holds kind CustomResourceDefinition (apiextensions.k8s.io/v1), not an XRD"},
      {"no kind", "metadata: {name: net}\n", "\"doc.yaml\" holds no kind, not an XRD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cmdtest::Sandbox s;
    s.WriteFile("work/doc.yaml", c.doc);
    auto r = s.Run({"xrd", "convert", "doc.yaml"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // The success message must not appear before the refusal.
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_THAT(r.stderr_text, HasSubstr("qo: error: failed to convert XRD to CRDs: "));
    EXPECT_THAT(r.stderr_text, HasSubstr(c.want));
    // The input is still the only file, so no CRD was written to the working folder, which is the
    // default destination.
    EXPECT_EQ(s.List("work"), std::vector<std::string>{"doc.yaml"});
  }
}

// The API server drops null fields whose schema is not nullable before it
// validates; so does this check.
json::Value WithoutNulls(json::Value v) {
  if (v.is_object()) {
    // The loop head has no increment because erasing moves the iterator on by itself: erase
    // returns the next entry, and stepping the erased one would be invalid.
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_null()) {
        it = v.erase(it);
      } else {
        *it = WithoutNulls(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    // A null that is itself a list element stays, because only object fields are dropped: [null,
    // {a: null}] becomes [null, {}]. Keeping it preserves the length and positions of the list.
    for (auto& e : v) e = WithoutNulls(e);
  }
  return v;
}

// Example → qo xrd generate → qo xrd convert: the derived CRD validates the
// example, and qo example generate from the XRD gives another that it
// validates too; kubectl applies the XRD, the CRD and both examples to an
// API server.
TEST(XRDRoundTripTest, ExampleToXRDToCRDAndBack) {
  // These two lines also declare python and kubectl, the tools used by the checks below.
  QO_REQUIRE_JSONSCHEMA(python);
  QO_REQUIRE_PEER(kubectl, "kubectl");
  struct Case {
    std::string name;
    std::string example;
    std::string plural;
    std::string refusal;  // the validator's message for a region of 5
  };
  // The first example puts the hard cases of type inference together: an empty list, whole and
  // fractional numbers in one list, a number in quotes, a null, nested lists, and list items with
  // different keys such as zones in one subnet and tags in the other. The second has no spec
  // fields at all, so a region is refused as unexpected and not for its type.
  const std::vector<Case> cases = {
      {"shapes", R"(apiVersion: platform.example.org/v1alpha1
kind: Network
metadata: {name: example, namespace: default}
spec:
  region: eu-west-1
  cidrs: []
  sizes: [3, 0.5, 10]
  port: "8080"
  owner: null
  enabled: true
  subnets:
  - name: a
    zones: [{id: 1}, {id: 2, primary: true}]
  - name: b
    tags: {tier: web}
  matrix: [[1, 2], [3]]
  crossplane: {compositionRef: {name: mine}}
status:
  ready: false
  endpoints: [{host: a.example.org, port: 443}]
)",
       "networks", "5 is not of type 'string'"},
      {"cluster scoped, empty spec", "apiVersion: db.example.org/v1\nkind: Database\nmetadata: {name: db}\nspec: {}\n",
       "databases", "Additional properties are not allowed ('region' was unexpected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmdtest::Sandbox s;
    s.WriteFile("work/morvane.yaml", kV2Project);
    s.WriteFile("work/examples/input.yaml", c.example);
    auto gen = s.Run({"xrd", "generate", "examples/input.yaml"});
    ASSERT_EQ(gen.exit_code, 0) << gen.Describe();
    // Generate ran without --path, so the definition lies under the plural it derived; a wrong
    // plural already fails at the conversion.
    std::string definition = "apis/" + c.plural + "/definition.yaml";
    // Convert needs an existing output folder, so it is made before the run.
    std::filesystem::create_directories(s.WorkDir() / "crds");
    auto conv = s.Run({"xrd", "convert", definition, "-o", "crds"});
    ASSERT_EQ(conv.exit_code, 0) << conv.Describe();
    json::Value xrd = YAML(s.ReadFile("work/" + definition).value_or(""));
    // The CRD of a v2 XRD has the same name as the XRD, so the file can be found from the metadata
    // without repeating the group here.
    std::string crd_file = "crds/" + xrd["metadata"]["name"].get<std::string>() + ".yaml";
    auto crd_text = s.ReadFile("work/" + crd_file);
    ASSERT_TRUE(crd_text);
    json::Value crd = YAML(*crd_text);

    // An empty string from the validator means that it found no error. The nulls are removed first
    // because of owner: null in the first example.
    EXPECT_THAT(schematools::ValidateAgainstCRD(python, crd, WithoutNulls(YAML(c.example))), IsOkAndHolds(""));
    // The --path value is taken below the examples folder, so the file is read back from
    // work/examples/back.yaml.
    auto back = s.Run({"example", "generate", definition, "--scope", "namespace", "--path", "back.yaml"});
    ASSERT_EQ(back.exit_code, 0) << back.Describe();
    auto back_text = s.ReadFile("work/examples/back.yaml");
    ASSERT_TRUE(back_text);
    // The generated example is checked as it stands, without removing nulls: it has to be valid by
    // itself.
    EXPECT_THAT(schematools::ValidateAgainstCRD(python, crd, YAML(*back_text)), IsOkAndHolds(""));
    // What the CRD refuses, it refuses.
    json::Value wrong = YAML(c.example);
    // In the first case this replaces a string by a number; in the second it adds a field to an
    // empty spec. That is why the two refusals differ.
    wrong["spec"]["region"] = 5;
    // Guards against a schema so loose that the validations above would pass for any document.
    EXPECT_THAT(schematools::ValidateAgainstCRD(python, crd, wrong), IsOkAndHolds(c.refusal));

    // Each case gets its own server, so the types seeded for one are unknown to the next.
    fakekube::FakeKube kube;
    ASSERT_THAT(kube.Start(), IsOk());
    // An API server has no built-in type for XRDs, so it has to be taught the kind before kubectl
    // can apply the definition.
    ASSERT_THAT(kube.Seed(fakekube::CRD({.group = "apiextensions.crossplane.io",
                                         .kind = "CompositeResourceDefinition",
                                         .versions = {"v1", "v2"}})),
                IsOk());
    // The derived CRD is stored directly because the dry run below persists nothing: applying it
    // there would not make its kind known, and both examples would then be refused.
    ASSERT_THAT(kube.Seed(*crd_text), IsOk());
    // The folder has to exist before the kubeconfig that leads kubectl to this server can be
    // written into it.
    std::filesystem::create_directories(s.Kubeconfig().parent_path());
    ASSERT_THAT(kube.WriteKubeconfig(s.Kubeconfig()), IsOk());
    // The paths are relative to the work folder, where the sandbox runs kubectl just as it runs
    // qo.
    for (const std::string& file : {definition, crd_file, std::string("examples/input.yaml"),
                                    std::string("examples/back.yaml")}) {
      auto applied = s.Run({.args = {"apply", "--dry-run=server", "-f", file}, .program = kubectl});
      // An expectation and not an assertion, so one refused file does not hide the result of those
      // after it.
      EXPECT_EQ(applied.exit_code, 0) << file << ": " << applied.Describe();
      // This suffix is printed by kubectl for a server-side dry run, so it shows that the request
      // reached the server and was not only checked locally.
      EXPECT_THAT(applied.stdout_text, HasSubstr("(server dry run)")) << file;
    }
  }
}

}  // namespace
}  // namespace qo::cmd::xrd
