/*
 * Checks CRD derivation from an XRD at two levels: CreateCRDFromXRD on JSON values, and ProcessXRD
 * on YAML text with an in-memory file system as the target. Whole CRDs are compared with golden
 * files, while the other tests look at the members that depend on version, scope or claim names.
 * The failure tests compare full messages, so a change of wording or of the order of checks in the
 * derivation shows up here. The cases run from tables, each under a SCOPED_TRACE naming the case
 * that failed.
 */
#include "internal/schemas/openapi/xrd.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/schemas/openapi/openapi.h"
#include "lib/fs/fs.h"
#include "lib/yaml/reader.h"
#include "internal/schemas/schematest/fixtures.h"
#include "testing/golden/golden.h"
#include "testing/matchers/matchers.h"

namespace qo::schemas::openapi {
namespace {

using json::Value;
using schematest::Files;
using schematest::Fixture;
using schematest::ParseYAML;

TEST(ProcessXRDTest, DerivedCRDsMatchGoldenFiles) {
  struct Case {
    std::string fixture;
    std::string composite;
    // Empty when the XRD offers no claim, as ProcessXRD then leaves claim_path empty and writes a
    // single file.
    std::string claim;
  };
  const std::vector<Case> cases = {
      {"xrd/xnetworks.platform.example.org.yaml", "workdir/xnetworks.platform.example.org.yaml",
       "workdir/networks.platform.example.org.yaml"},
      {"xrd/xdatabases.platform.example.org.yaml", "workdir/xdatabases.platform.example.org.yaml", ""},
      {"xrd/apps.apps.example.org.yaml", "workdir/apps.apps.example.org.yaml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Each case gets its own file system, so the file count at the end sees this case's output
    // alone. The folder is made first because ProcessXRD does not create it.
    auto out = fs::NewMemMapFs();
    ASSERT_THAT(out->MkdirAll("workdir", 0755), IsOk());
    auto paths = ProcessXRD(*out, Fixture(c.fixture), c.fixture, "workdir");
    ASSERT_TRUE(paths) << paths.error().Message();
    EXPECT_EQ(paths->composite_path, c.composite);
    EXPECT_EQ(paths->claim_path, c.claim);
    for (const auto& p : {paths->composite_path, paths->claim_path}) {
      if (p.empty()) continue;
      auto info = out->Stat(p);
      ASSERT_TRUE(info) << info.error().Message();
      EXPECT_EQ(info->Perm(), 0644u);
      auto text = fs::ReadFile(*out, p);
      ASSERT_TRUE(text) << text.error().Message();
      // Base drops the folder, so "workdir/networks.platform.example.org.yaml" is compared with
      // the golden file "networks.platform.example.org.yaml". Composite and claim CRDs share one
      // golden folder, which works because their names differ.
      golden::ExpectGolden("../testdata/golden/crd/" + fs::Base(p), *text);
      // What is written reads back as a CRD that converts.
      auto crd = ReadCRD(*text);
      ASSERT_TRUE(crd) << crd.error().Message();
      EXPECT_THAT(ToOpenAPI(*crd), IsOk());
    }
    // Catches files written beyond the two reported paths, such as a temporary one left behind by
    // the replacing write.
    EXPECT_EQ(Files(*out).size(), c.claim.empty() ? 1u : 2u);
  }
}

// The parts of a derived CRD that depend on the XRD's version and scope.
TEST(CreateCRDFromXRDTest, ScopeDecidesTheCrossplaneFields) {
  struct Case {
    std::string label;
    std::string api_version;
    std::string scope;  // empty: not set
    std::string want_scope;
    bool legacy_fields;  // spec.compositionRef at the top of spec, else under spec.crossplane
  };
  // The last case pairs v2 with LegacyCluster: it gets the legacy fields, so the scope decides the
  // layout and the version only picks the default scope. The case before it has the same CRD
  // scope, "Cluster", but the new layout, so the CRD's scope alone does not tell the two apart.
  const std::vector<Case> cases = {
      {"v1 defaults to the legacy cluster scope", "apiextensions.crossplane.io/v1", "", "Cluster", true},
      {"v1 legacy cluster", "apiextensions.crossplane.io/v1", "LegacyCluster", "Cluster", true},
      {"v2 defaults to namespaced", "apiextensions.crossplane.io/v2", "", "Namespaced", false},
      {"v2 cluster", "apiextensions.crossplane.io/v2", "Cluster", "Cluster", false},
      {"v2 legacy cluster", "apiextensions.crossplane.io/v2", "LegacyCluster", "Cluster", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The uid is quoted to make YAML read a string; the owner reference below is compared with the
    // string "1234". No listKind and no claimNames are given, so the test also covers the "XList"
    // default and the absent claim.
    Value xrd = ParseYAML(R"(
kind: CompositeResourceDefinition
metadata: {name: xs.example.org, uid: '1234'}
spec:
  group: example.org
  names: {kind: X, plural: xs}
  versions:
  - name: v1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, required: [size], properties: {size: {type: string}}}
)");
    xrd["apiVersion"] = c.api_version;
    // An empty scope leaves the member out altogether, which is what makes the derivation fall
    // back to the version's default.
    if (!c.scope.empty()) xrd["spec"]["scope"] = c.scope;
    auto crds = CreateCRDFromXRD(xrd);
    ASSERT_TRUE(crds) << crds.error().Message();
    const Value& crd = crds->composite;
    EXPECT_EQ(crd["spec"]["scope"], c.want_scope);
    EXPECT_EQ(crd["spec"]["names"]["listKind"], "XList");
    EXPECT_EQ(crd["spec"]["names"]["categories"], Value::array({"composite"}));
    EXPECT_EQ(crd["metadata"]["ownerReferences"][0]["uid"], "1234");
    const Value& spec = crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["spec"];
    // Only the XRD's own "size" is required: the fields Crossplane adds to spec must stay
    // optional, or manifests without them would be rejected.
    EXPECT_EQ(spec["required"], Value::array({"size"}));
    // The parentheses around the Value keep the preprocessor from splitting the macro's arguments
    // at the comma inside the braces.
    EXPECT_EQ(spec["properties"]["size"], (Value{{"type", "string"}}));
    EXPECT_EQ(spec["properties"].contains("compositionRef"), c.legacy_fields);
    EXPECT_EQ(spec["properties"].contains("claimRef"), c.legacy_fields);
    EXPECT_EQ(spec["properties"].contains("crossplane"), !c.legacy_fields);
    EXPECT_FALSE(crds->claim.has_value());
  }
}

TEST(CreateCRDFromXRDTest, ClaimCRD) {
  auto xrd = ReadXRD(Fixture("xrd/xnetworks.platform.example.org.yaml"));
  ASSERT_TRUE(xrd) << xrd.error().Message();
  auto crds = CreateCRDFromXRD(*xrd);
  ASSERT_TRUE(crds) << crds.error().Message();
  ASSERT_TRUE(crds->claim.has_value());
  const Value& claim = *crds->claim;
  EXPECT_EQ(claim["metadata"]["name"], "networks.platform.example.org");
  EXPECT_EQ(claim["metadata"]["labels"], (Value{{"team", "platform"}}));
  EXPECT_EQ(claim["spec"]["scope"], "Namespaced");
  EXPECT_EQ(claim["spec"]["names"]["kind"], "Network");
  EXPECT_EQ(claim["spec"]["names"]["listKind"], "NetworkList");
  EXPECT_EQ(claim["spec"]["names"]["categories"], Value::array({"claim"}));
  const Value& spec = claim["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["spec"];
  EXPECT_EQ(spec["properties"]["compositeDeletePolicy"]["default"], "Foreground");
  EXPECT_TRUE(spec["properties"].contains("parameters"));
  // The reference to a claim belongs to the composite resource, so finding claimRef here would
  // mean the composite's fields had leaked into the claim's schema.
  EXPECT_FALSE(spec["properties"].contains("claimRef"));
  const Value& columns = claim["spec"]["versions"][0]["additionalPrinterColumns"];
  // Stops the test before the indexing below if columns are missing. The XRD's one column comes
  // first, then Crossplane's: REGION at 0, SYNCED at 1, READY at 2, CONNECTION-SECRET at 3, AGE at
  // 4.
  ASSERT_EQ(columns.size(), 5u);
  EXPECT_EQ(columns[0]["name"], "REGION");
  EXPECT_EQ(columns[3]["name"], "CONNECTION-SECRET");
}

TEST(CreateCRDFromXRDTest, Failures) {
  struct Case {
    std::string label;
    std::string yaml;
    std::string want;
  };
  // In the first case "enum" is a string where a list is needed. In the second the plural differs
  // and only the kind X repeats; its composite CRD must derive without error for the message to
  // name the claim.
  const std::vector<Case> cases = {
      {"a schema that is not a schema",
       "{metadata: {name: xs.example.org}, spec: {group: example.org, names: {kind: X, plural: xs}, "
       "versions: [{name: v1, schema: {openAPIV3Schema: {type: object, properties: {spec: {enum: a}}}}}]}}",
       "cannot derive composite CRD from XRD \"xs.example.org\" for Composite Resource: cannot generate CRD version "
       "v1: cannot parse validation schema: json: cannot decode string in field "
       "JSONSchemaProps.openAPIV3Schema.properties.spec.enum as []v1.JSON"},
      {"claim names repeating the XR's",
       "{metadata: {name: xs.example.org}, spec: {group: example.org, names: {kind: X, plural: xs}, "
       "claimNames: {kind: X, plural: claims}, versions: [{name: v1}]}}",
       "cannot derive composite CRD from XRD \"xs.example.org\" for Composite Resource Claim: invalid claim names: "
       "claim kind \"X\" must differ from the composite resource's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto xrd = ReadXRD(c.yaml);
    // Reading must succeed for both inputs, which shows that a bad schema or clashing claim names
    // come to light only when the CRDs are derived.
    ASSERT_TRUE(xrd) << xrd.error().Message();
    EXPECT_THAT(CreateCRDFromXRD(*xrd), HasErrorMessage(c.want));
  }
}

// The folder is made before the wrapping, since the read-only view would refuse it. ProcessXRD
// then gets past its folder check and fails on opening the file.
fs::FsPtr ReadOnlyWithFolder() {
  auto m = fs::NewMemMapFs();
  EXPECT_THAT(m->MkdirAll("out", 0755), IsOk());
  return fs::NewReadOnlyFs(m);
}

// Puts a plain file where the folder is expected, so the stat of "out" succeeds and the check that
// it is a folder is the one that fails.
fs::FsPtr WithFile() {
  auto m = fs::NewMemMapFs();
  EXPECT_THAT(fs::WriteFile(*m, "out", "", 0644), IsOk());
  return m;
}

TEST(ProcessXRDTest, Failures) {
  struct Case {
    std::string label;
    std::string yaml;
    fs::FsPtr out;
    std::string want;
  };
  // A minimal XRD that derives without error, so the cases using it can fail only because of their
  // target.
  const std::string ok = "{apiVersion: apiextensions.crossplane.io/v1, kind: CompositeResourceDefinition, "
                         "metadata: {name: xs.example.org}, spec: {group: example.org, names: {kind: X, plural: xs}, "
                         "versions: [{name: v1}]}}";
  // The first three cases have no "out" folder either, yet expect errors about the input: the XRD
  // is read and checked before the folder is looked at.
  const std::vector<Case> cases = {
      {"not YAML", "a: [", fs::NewMemMapFs(),
       "failed to unmarshal XRD file \"x.yaml\": yaml: line 1: did not find expected node content"},
      {"names of the wrong type", "{spec: {names: {kind: 1}}}", fs::NewMemMapFs(),
       "failed to unmarshal XRD file \"x.yaml\": json: cannot decode number in field "
       "CustomResourceDefinitionNames.spec.names.kind as string"},
      {"a claim", "{apiVersion: example.org/v1, kind: Net, spec: {}}", fs::NewMemMapFs(),
       "\"x.yaml\" holds kind Net (example.org/v1), not an XRD (kind CompositeResourceDefinition of "
       "apiextensions.crossplane.io)"},
      {"a read-only target", ok, ReadOnlyWithFolder(), "open out/xs.example.org.yaml: operation not permitted"},
      // The output folder is the caller's to make.
      {"a missing folder", ok, fs::NewMemMapFs(), "stat out: no such file or directory"},
      {"a file for a folder", ok, WithFile(), "out is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(ProcessXRD(*c.out, c.yaml, "x.yaml", "out"), HasErrorMessage(c.want));
  }
}

}  // namespace
}  // namespace qo::schemas::openapi
