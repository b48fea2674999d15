// The example checks and the XRD builders of `qo xrd generate`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/qo/xrd/generate.h"
#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"
#include "testing/must/must.h"

namespace qo::cmd::xrd {
namespace {

// Expected values go through the YAML reader and are compared as JSON values, so flow or block
// style and quoting in the expected text do not matter.
json::Value YAML(std::string_view text) { return testing::Must(yaml::YAMLToJSON(text)); }

// Every document after the first carries a single fault, so the message shows which check fired.
// The apiVersion needs exactly one slash: "v1" has none and "a/b/c" has two, and both get the same
// refusal. An absent spec and a null spec count as missing, while a list passes that check and
// fails on its type instead.
TEST(ParseAndValidateXRDTest, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      // The key check comes first, whatever else is missing.
      {"data: {a: b}", "invalid manifest: only apiVersion, kind, metadata, spec, and status are allowed as top-level keys"},
      {"kind: A\nmetadata: {name: a}\nspec: {}", "invalid manifest: apiVersion is required"},
      {"apiVersion: v1\nkind: A\nmetadata: {name: a}\nspec: {}",
       "invalid manifest: apiVersion must be in the format group/version"},
      {"apiVersion: a/b/c\nkind: A\nmetadata: {name: a}\nspec: {}",
       "invalid manifest: apiVersion must be in the format group/version"},
      {"apiVersion: g.io/v1\nmetadata: {name: a}\nspec: {}", "invalid manifest: kind is required"},
      {"apiVersion: g.io/v1\nkind: A\nspec: {}", "invalid manifest: metadata.name is required"},
      {"apiVersion: g.io/v1\nkind: A\nmetadata: {name: a}", "invalid manifest: spec is required"},
      {"apiVersion: g.io/v1\nkind: A\nmetadata: {name: a}\nspec: null", "invalid manifest: spec is required"},
      {"apiVersion: g.io/v1\nkind: A\nmetadata: {name: a}\nspec: [1]", "failed to unmarshal YAML: spec must be a map, not array"},
      {"apiVersion: g.io/v1\nkind: A\nmetadata: {name: a}\nspec: {ports: [80, eighty]}",
       "failed to infer properties for spec: error inferring property for key 'ports': mixed types detected in array"},
      {"apiVersion: g.io/v1\nkind: A\nmetadata: {name: a}\nspec: {}\nstatus: {l: [a, {}]}",
       "failed to infer properties for status: error inferring property for key 'l': mixed types detected in array"},
      {"a: [", "failed to unmarshal YAML: error converting YAML to JSON: yaml: line 1: did not find expected node "
               "content"},
  };
  // The loop sets no trace, so the document is streamed into the failure output to tell the cases
  // apart.
  for (const auto& [doc, want] : cases) EXPECT_THAT(ParseAndValidateXRD(doc, ""), HasErrorMessage(want)) << doc;
}

// The reference fields are filtered by their place as well as their name: directly under spec they
// vanish from the schema, while the compositionRef inside spec.crossplane stays.
TEST(ParseAndValidateXRDTest, Schema) {
  auto p = ParseAndValidateXRD(R"(apiVersion: platform.example.org/v1alpha1
kind: Network
metadata: {name: n, namespace: team-a}
spec:
  region: eu-west-1
  crossplane: {compositionRef: {name: kept}}
  compositionRef: {name: dropped}
  claimRef: {name: dropped}
  writeConnectionSecretToRef: {name: dropped}
)",
                               "");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->group, "platform.example.org");
  EXPECT_EQ(p->version, "v1alpha1");
  // The plural derived here keeps the capital of the kind; the lower case seen in names such as
  // networks.G appears only in the XRDs that the builders return.
  EXPECT_EQ(p->plural, "Networks");
  // Set by metadata.namespace in the example. The builders' results depend on it: v2 turns it into
  // the scope, v1 into the presence of claimNames.
  EXPECT_TRUE(p->has_namespace);
  // The whole schema is compared, so an extra field fails too. The example has no status, yet the
  // schema describes one, and only spec is required. The value eu-west-1 leaves nothing behind but
  // its type.
  EXPECT_EQ(p->raw_schema, YAML(R"(
type: object
description: Network is the Schema for the Network API.
required: [spec]
properties:
  spec:
    type: object
    description: NetworkSpec defines the desired state of Network.
    properties:
      region: {type: string}
      crossplane: {type: object, properties: {compositionRef: {type: object, properties: {name: {type: string}}}}}
  status:
    type: object
    description: NetworkStatus defines the observed state of Network.
)"));
  // An empty spec: descriptions and types only.
  auto empty = ParseAndValidateXRD("apiVersion: g.io/v1\nkind: A\nmetadata: {name: a}\nspec: {}", "as");
  ASSERT_THAT(empty, IsOk());
  // A plural passed by the caller is used as given in place of one derived from the kind.
  EXPECT_EQ(empty->plural, "as");
  EXPECT_FALSE(empty->has_namespace);
  // With nothing to infer, the properties key is left out altogether; an empty map in its place
  // would fail this comparison.
  EXPECT_EQ(empty->raw_schema["properties"]["spec"],
            YAML("{type: object, description: ASpec defines the desired state of A.}"));
}

// This example and the next differ only in metadata.namespace, so any difference between their
// XRDs comes from that field.
constexpr std::string_view kNetwork = "apiVersion: G/v1alpha1\nkind: Network\nmetadata: {name: n, namespace: ns}\nspec: {}";
constexpr std::string_view kClusterNetwork = "apiVersion: G/v1alpha1\nkind: Network\nmetadata: {name: n}\nspec: {}";

TEST(NewXRDTest, VersionAndSchema) {
  auto x = NewXRDv2(kNetwork, "");
  ASSERT_THAT(x, IsOk());
  EXPECT_EQ((*x)["apiVersion"], "apiextensions.crossplane.io/v2");
  EXPECT_EQ((*x)["kind"], "CompositeResourceDefinition");
  // The version name is the part of apiVersion after the slash: G/v1alpha1 gives v1alpha1, and G
  // becomes the group.
  EXPECT_EQ((*x)["spec"]["versions"], YAML(R"(
- name: v1alpha1
  served: true
  referenceable: true
  schema:
    openAPIV3Schema:
      type: object
      description: Network is the Schema for the Network API.
      required: [spec]
      properties:
        spec: {type: object, description: NetworkSpec defines the desired state of Network.}
        status: {type: object, description: NetworkStatus defines the observed state of Network.}
)"));
  auto v1 = NewXRDv1(kNetwork, "");
  ASSERT_THAT(v1, IsOk());
  EXPECT_EQ((*v1)["apiVersion"], "apiextensions.crossplane.io/v1");
  // A v1 XRD expresses a namespaced example through claimNames, never through a scope field.
  EXPECT_FALSE((*v1)["spec"].contains("scope"));
}

TEST(NewXRDTest, Names) {
  struct Case {
    std::string name;
    // The builders run while the table is being filled, so a failed one is reported only when the
    // loop reaches its case.
    Result<json::Value> xrd;
    std::string want;  // metadata.name, spec.names, claimNames and scope
  };
  // In v1 a namespace makes the example a claim, and the composite gets an X before its kind:
  // Network gives XNetwork and xnetworks. A kind that already starts with x is not prefixed twice:
  // xNet gives the composite XNet and the claim Net. Without a namespace the kind is used
  // unchanged, and v2 adds no prefix in either case.
  const std::vector<Case> cases = {
      {"v1 claim", NewXRDv1(kNetwork, ""),
       "{name: xnetworks.G, names: {kind: XNetwork, plural: xnetworks, categories: [crossplane]},"
       " claimNames: {kind: Network, plural: networks}}"},
      {"v1 composite", NewXRDv1(kClusterNetwork, ""),
       "{name: networks.G, names: {kind: Network, plural: networks, categories: [crossplane]}}"},
      {"v1 claim of an x kind", NewXRDv1("apiVersion: G/v1\nkind: xNet\nmetadata: {name: n, namespace: ns}\nspec: {}", ""),
       "{name: xnets.G, names: {kind: XNet, plural: xnets, categories: [crossplane]},"
       " claimNames: {kind: Net, plural: nets}}"},
      {"v1 plural", NewXRDv1("apiVersion: G/v1\nkind: Postgres\nmetadata: {name: n}\nspec: {}", "postgreses"),
       "{name: postgreses.G, names: {kind: Postgres, plural: postgreses, categories: [crossplane]}}"},
      {"v2 namespaced", NewXRDv2(kNetwork, ""),
       "{name: networks.G, names: {kind: Network, plural: networks, categories: [crossplane]}, scope: Namespaced}"},
      {"v2 cluster", NewXRDv2(kClusterNetwork, ""),
       "{name: networks.G, names: {kind: Network, plural: networks, categories: [crossplane]}, scope: Cluster}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(c.xrd, IsOk());
    const json::Value& x = *c.xrd;
    json::Value got{{"name", x["metadata"]["name"]}, {"names", x["spec"]["names"]}};
    // Copied only when present, so a claimNames or scope that should not be there makes the
    // comparison fail just as a missing one does.
    if (x["spec"].contains("claimNames")) got["claimNames"] = x["spec"]["claimNames"];
    if (x["spec"].contains("scope")) got["scope"] = x["spec"]["scope"];
    EXPECT_EQ(got, YAML(c.want));
    EXPECT_EQ(x["spec"]["group"], "G");
    // Stops the test before the index below could reach past an empty list.
    ASSERT_EQ(x["spec"]["versions"].size(), 1u);
    const json::Value& v = x["spec"]["versions"][0];
    EXPECT_EQ(v["served"], true);
    EXPECT_EQ(v["referenceable"], true);
    EXPECT_EQ(v["schema"]["openAPIV3Schema"]["required"], YAML("[spec]"));
  }
}

}  // namespace
}  // namespace qo::cmd::xrd
