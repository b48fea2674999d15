// Defaulting composite resources as the Kubernetes API server does.
#include "internal/render/defaults.h"

#include <gtest/gtest.h>

#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"

namespace qo::render {
namespace {

// A text that does not parse fails the test through EXPECT_THAT, and the null value returned in
// its place lets the calling case run on instead of reading an empty result.
json::Value Y(std::string_view text) {
  auto v = yaml::YAMLToJSON(text);
  EXPECT_THAT(v, IsOk());
  return v.value_or(json::Value());
}

// A CRD serving v1alpha1 with the given schema, and v1 without one.
json::Value CRD(std::string_view schema_yaml) {
  // Both versions start without a schema. The one under test is added below, so v1 stays bare for
  // the failure case that needs a version without a schema.
  json::Value crd = Y(R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: xbuckets.example.org}
spec:
  group: example.org
  names: {kind: XBucket, plural: xbuckets}
  versions:
  - {name: v1, served: true}
  - {name: v1alpha1, served: true}
)");
  // Index 1 is v1alpha1 by its place in the list above. Reordering the versions would put the
  // schema on v1, and the cases that name v1alpha1 would then find none.
  crd["spec"]["versions"][1]["schema"]["openAPIV3Schema"] = Y(schema_yaml);
  return crd;
}

// Each field stands for one rule: `spec` and `storage` have object defaults, `network` has none of
// its own, `region` is nullable, `tags` reaches defaults through array items and `labels` through
// map values. The default of `storage` sets only `class`, so `encrypted` can appear only when the
// object just set is itself defaulted.
constexpr std::string_view kSchema = R"(
type: object
properties:
  spec:
    type: object
    default: {}
    properties:
      size: {type: string, default: small}
      replicas: {type: integer, default: 1}
      region: {type: string, nullable: true, default: eu}
      tags:
        type: array
        items:
          type: object
          properties:
            key: {type: string}
            value: {type: string, default: none}
      labels:
        type: object
        additionalProperties:
          type: object
          properties:
            color: {type: string, default: blue}
      network:
        type: object
        properties:
          cidr: {type: string, default: 10.0.0.0/16}
      storage:
        type: object
        default: {class: standard}
        properties:
          class: {type: string}
          encrypted: {type: boolean, default: true}
)";

// The first case goes through the whole chain: the missing `spec` becomes {}, that object gains
// size, replicas, region and storage, and storage, set as {class: standard}, then gains encrypted:
// true. `network` stays absent there, and gets its cidr only in the case where the XR holds an
// empty one.
TEST(DefaultValuesTest, AppliesSchemaDefaultsLikeTheAPIServer) {
  struct Case {
    std::string name;
    std::string xr;
    std::string want;
  };
  const Case cases[] = {
      {"a missing spec is defaulted, and so are the objects its default sets",
       "{apiVersion: example.org/v1alpha1, kind: XBucket}",
       "{apiVersion: example.org/v1alpha1, kind: XBucket, spec: {size: small, replicas: 1, region: eu,"
       " storage: {class: standard, encrypted: true}}}"},
      {"present fields keep their values",
       "{apiVersion: example.org/v1alpha1, spec: {size: large, replicas: 0, storage: {class: fast, encrypted: false}}}",
       "{apiVersion: example.org/v1alpha1, spec: {size: large, replicas: 0, region: eu,"
       " storage: {class: fast, encrypted: false}}}"},
      {"null counts as missing unless the field is nullable",
       "{apiVersion: example.org/v1alpha1, spec: {size: null, region: null}}",
       "{apiVersion: example.org/v1alpha1, spec: {size: small, replicas: 1, region: null,"
       " storage: {class: standard, encrypted: true}}}"},
      {"array items and map values are defaulted",
       "{apiVersion: example.org/v1alpha1, spec: {tags: [{key: a}, {key: b, value: x}], labels: {one: {}, two: "
       "{color: red}}}}",
       "{apiVersion: example.org/v1alpha1, spec: {size: small, replicas: 1, region: eu,"
       " storage: {class: standard, encrypted: true},"
       " tags: [{key: a, value: none}, {key: b, value: x}], labels: {one: {color: blue}, two: {color: red}}}}"},
      {"an absent object without a default of its own gets none of its fields' defaults",
       "{apiVersion: example.org/v1alpha1, spec: {size: s}}",
       "{apiVersion: example.org/v1alpha1, spec: {size: s, replicas: 1, region: eu,"
       " storage: {class: standard, encrypted: true}}}"},
      {"a present object gets its fields' defaults",
       "{apiVersion: example.org/v1alpha1, spec: {network: {}}}",
       "{apiVersion: example.org/v1alpha1, spec: {size: small, replicas: 1, region: eu,"
       " storage: {class: standard, encrypted: true}, network: {cidr: 10.0.0.0/16}}}"},
      {"unknown fields stay", "{apiVersion: example.org/v1alpha1, extra: 1, spec: {other: [1]}}",
       "{apiVersion: example.org/v1alpha1, extra: 1, spec: {other: [1], size: small, replicas: 1, region: eu,"
       " storage: {class: standard, encrypted: true}}}"},
  };
  const json::Value crd = CRD(kSchema);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, since DefaultValues writes into the value it is given, while the
    // CRD is const and serves all the cases.
    json::Value xr = Y(c.xr);
    ASSERT_THAT(DefaultValues(xr, crd), IsOk());
    // The whole object is compared, so a default applied where none belongs fails the case just as
    // a missing one does.
    EXPECT_EQ(xr, Y(c.want)) << xr.dump();
  }
}

// Both labels take `color` from the same schema node. Were the two values one shared value,
// turning a's green would turn b's green too.
TEST(DefaultValuesTest, DefaultsAreCopiesNotShared) {
  json::Value xr = Y("{apiVersion: example.org/v1alpha1, spec: {labels: {a: {}, b: {}}}}");
  // The CRD is a temporary that is gone after this statement, so the "blue" read below must also
  // outlive the schema it came from.
  ASSERT_THAT(DefaultValues(xr, CRD(kSchema)), IsOk());
  xr["spec"]["labels"]["a"]["color"] = "green";
  EXPECT_EQ(xr["spec"]["labels"]["b"]["color"], "blue");
}

TEST(DefaultValuesTest, Failures) {
  struct Case {
    std::string name;
    std::string xr;
    std::string schema;
    // The full text of the error, not a part of it.
    std::string want;
  };
  // The cases follow the order in which a call can fail: reading apiVersion, splitting it, finding
  // the version, reading its schema. `example.org/v2` names a version the CRD lacks, while
  // `example.org/v1` names one that is listed without a schema; both give the same message.
  const Case cases[] = {
      {"no apiVersion", "{kind: XBucket}", "{type: object}", "apiVersion not found in xr"},
      {"apiVersion not a string", "{apiVersion: 1}", "{type: object}", "apiVersion not found in xr"},
      {"three parts", "{apiVersion: example.org/v1alpha1/extra}", "{type: object}",
       "invalid apiVersion format in xr: example.org/v1alpha1/extra"},
      {"core group form", "{apiVersion: v1}", "{type: object}", "invalid apiVersion format in xr: v1"},
      {"version not served", "{apiVersion: example.org/v2}", "{type: object}",
       "matching CRD version not found for xr version: v2"},
      {"version without schema", "{apiVersion: example.org/v1}", "{type: object}",
       "matching CRD version not found for xr version: v1"},
      {"schema of the wrong type", "{apiVersion: example.org/v1alpha1}", "{type: object, required: spec}",
       "json: cannot decode string in field JSONSchemaProps.spec.versions.schema.openAPIV3Schema."
       "required as []string"},
      {"items as a list", "{apiVersion: example.org/v1alpha1}",
       "{type: object, properties: {a: {type: array, items: [{type: string}]}}}",
       "OpenAPIV3Schema 'items' must be a schema, but is an array"},
      {"references", "{apiVersion: example.org/v1alpha1}", "{type: object, properties: {a: {$ref: '#/x'}}}",
       "OpenAPIV3Schema '$ref' is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value xr = Y(c.xr);
    // Kept to show that a failed call leaves the XR as it was, including the cases that fail only
    // on reading the schema.
    const json::Value before = xr;
    EXPECT_THAT(DefaultValues(xr, CRD(c.schema)), HasErrorMessage(c.want));
    EXPECT_EQ(xr, before);
  }
}

}  // namespace
}  // namespace qo::render
