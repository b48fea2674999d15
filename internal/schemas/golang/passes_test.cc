/*
 * Runs the document passes over small YAML schema sets and checks the JSON that comes out. Most
 * tests are tables of cases: Doc wraps the YAML in a minimal document, RunCases applies the listed
 * passes, and the case's check reads values through At. RunCases then applies the same passes to a
 * copy of the result and expects no further change. At gives null for a missing value, so an
 * expected null means that a key was removed or not written. KeepOnlyComponents and
 * ExtractK8sSchemas are tested directly, outside the tables and without the repeated run.
 */
#include "internal/schemas/golang/passes.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/schemas/schematest/fixtures.h"

namespace qo::schemas::golang {
namespace {

using json::Value;

// A document whose component schemas are the YAML mapping `schemas`.
Value Doc(std::string_view schemas) {
  Value doc{{"openapi", "3.0.0"}};
  doc["components"]["schemas"] = schematest::ParseYAML(schemas);
  return doc;
}

// The value at a JSON pointer below components/schemas; null when absent.
Value At(const Value& doc, std::string pointer) {
  // The pointer has to begin with a slash. Dots need no escaping, and an empty segment names the
  // empty key, so "/Thing/properties//x-go-type-name" reads the property called ''.
  Value::json_pointer p("/components/schemas" + pointer);
  // Looking before reading turns a path that ends early into null instead of an error. A null
  // stored in the document reads the same as an absent key.
  return doc.contains(p) ? doc.at(p) : Value();
}

// One table row. The passes run in the listed order on a fresh document, and check sees only the
// result of the whole sequence, not the steps between.
struct Case {
  std::string label;
  std::vector<Pass> passes;
  std::string schemas;  // YAML
  std::function<void(const Value& doc)> check;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Value doc = Doc(c.schemas);
    for (Pass p : c.passes) p(doc);
    // An ASSERT that fails inside a check returns from the lambda only, so the comparison below
    // and the later rows still run.
    c.check(doc);
    // A pass changes nothing when applied to its own output again.
    Value again = doc;
    // The whole sequence is repeated, not one pass twice in a row, so a row with several passes
    // tests that their combined output is stable.
    for (Pass p : c.passes) p(again);
    EXPECT_EQ(again, doc) << "not idempotent";
  }
}

// The unquoted 1 in mode's enum is a YAML integer, which gives the enum row a value that is no
// string. labels and both hold object schemas under additionalProperties and allOf, the places the
// naming pass must leave unnamed.
constexpr std::string_view kXNetwork = R"(
io.example.platform.v1alpha1.XNetwork:
  type: object
  properties:
    apiVersion: {type: string}
    spec:
      type: object
      properties:
        ports:
          type: array
          items:
            type: object
            properties:
              port: {type: integer}
        mode: {type: string, enum: [a, 1, b]}
        labels: {type: object, additionalProperties: {type: object, properties: {x: {type: string}}}}
        both: {allOf: [{type: object, properties: {y: {type: string}}}]}
)";

// Names grow along the path through the document. The component contributes what follows its last
// dot, a property its capitalised name and a property's array items the word Item: XNetwork, Spec,
// Ports, Item and Port make XNetworkSpecPortsItemPort.
TEST(PassesTest, Naming) {
  RunCases({
      {"components, properties and property items are named",
       {RenameTypes},
       std::string(kXNetwork),
       [](const Value& doc) {
         EXPECT_EQ(At(doc, "/io.example.platform.v1alpha1.XNetwork/x-go-type-name"), "XNetwork");
         EXPECT_EQ(At(doc, "/io.example.platform.v1alpha1.XNetwork/x-go-type-name-as-given"), true);
         // The initialism is written in capitals: apiVersion is appended as APIVersion, not as
         // ApiVersion.
         EXPECT_EQ(At(doc, "/io.example.platform.v1alpha1.XNetwork/properties/apiVersion/x-go-type-name"),
                   "XNetworkAPIVersion");
         EXPECT_EQ(At(doc, "/io.example.platform.v1alpha1.XNetwork/properties/spec/properties/ports/items/x-go-type-name"),
                   "XNetworkSpecPortsItem");
         EXPECT_EQ(At(doc, "/io.example.platform.v1alpha1.XNetwork/properties/spec/properties/ports/items/properties/port/"
                           "x-go-type-name"),
                   "XNetworkSpecPortsItemPort");
       }},
      {"additionalProperties and allOf members get no names",
       {RenameTypes},
       std::string(kXNetwork),
       [](const Value& doc) {
         std::string spec = "/io.example.platform.v1alpha1.XNetwork/properties/spec/properties";
         EXPECT_TRUE(At(doc, spec + "/labels/additionalProperties/x-go-type-name").is_null());
         EXPECT_TRUE(At(doc, spec + "/both/allOf/0/x-go-type-name").is_null());
         // The property that holds the allOf is still named; just the members inside the list are
         // passed over.
         EXPECT_EQ(At(doc, spec + "/both/x-go-type-name"), "XNetworkSpecBoth");
       }},
      {"shared schema names lose their prefix",
       {RenameTypes},
       "io.k8s.apimachinery.pkg.util.intstr.IntOrString: {type: string}",
       [](const Value& doc) {
         EXPECT_EQ(At(doc, "/io.k8s.apimachinery.pkg.util.intstr.IntOrString/x-go-type-name"), "IntOrString");
       }},
      {"a name ending in a dot has no type name and is removed, also by the enum pass",
       {RenameTypes, RenameEnums},
       "{'foo.': {type: string}, bar: {type: string}}",
       [](const Value& doc) {
         EXPECT_FALSE(doc["components"]["schemas"].contains("foo."));
         EXPECT_TRUE(doc["components"]["schemas"].contains("bar"));
       }},
      {"an empty property name adds nothing to its parent's name",
       {RenameTypes},
       "Thing: {type: object, properties: {'': {type: object, properties: {a: {type: string}}}}}",
       [](const Value& doc) {
         // The double slash is the empty pointer segment for the property ''. It adds nothing to
         // Thing, so its own child a becomes ThingA and not a name with a gap or placeholder.
         EXPECT_EQ(At(doc, "/Thing/properties//x-go-type-name"), "Thing");
         EXPECT_EQ(At(doc, "/Thing/properties//properties/a/x-go-type-name"), "ThingA");
       }},
      {"enum constants: strings after the type name, other values empty",
       {RenameEnums},
       std::string(kXNetwork),
       [](const Value& doc) {
         // A constant is the type name followed by the value as written, so XNetworkSpecMode and a
         // give XNetworkSpecModea without a capital. The integer 1 keeps its slot as an empty
         // string, which keeps the names aligned by index with the enum values. RenameTypes has
         // not run here, so the enum pass works out the type name by itself.
         EXPECT_EQ(At(doc, "/io.example.platform.v1alpha1.XNetwork/properties/spec/properties/mode/x-enum-varnames"),
                   (Value{"XNetworkSpecModea", "", "XNetworkSpecModeb"}));
       }},
  });
}

// The pass reaches the component, its properties, the items of those properties, the properties of
// such items and the items of those. What lies beyond keeps its type.
TEST(PassesTest, NumberToIntDepth) {
  RunCases({{"numbers near the top become int, deeper ones stay",
             {ReplaceNumberWithInt},
             R"(
C:
  type: number
  properties:
    top: {type: number}
    list: {type: array, items: {type: number}}
    rows: {type: array, items: {type: object, properties: {cell: {type: [number, "null"]}, deep: {type: array, items: {type: number}}}}}
    nested: {type: object, properties: {ratio: {type: number}}}
    whole: {type: integer}
L: {type: array, items: {type: number}}
)",
             [](const Value& doc) {
               EXPECT_EQ(At(doc, "/C/x-go-type"), "int");
               EXPECT_EQ(At(doc, "/C/properties/top/x-go-type"), "int");
               EXPECT_EQ(At(doc, "/C/properties/list/items/x-go-type"), "int");
               // A type list that contains number, here together with null, is treated like a
               // plain number.
               EXPECT_EQ(At(doc, "/C/properties/rows/items/properties/cell/x-go-type"), "int");
               EXPECT_EQ(At(doc, "/C/properties/rows/items/properties/deep/items/x-go-type"), "int");
               // ratio sits in an object property with no array between. It is no deeper than
               // cell, but the path through a nested object's properties is not followed.
               EXPECT_TRUE(At(doc, "/C/properties/nested/properties/ratio/x-go-type").is_null());
               // An integer needs no override, so nothing is written for it.
               EXPECT_TRUE(At(doc, "/C/properties/whole/x-go-type").is_null());
               EXPECT_TRUE(At(doc, "/L/items/x-go-type").is_null());  // a component's own items are not visited
             }}});
}

// Unlike the number pass, this one goes down through nested properties: C, a and b lose their
// lists on three successive levels.
TEST(PassesTest, RemoveRequired) {
  RunCases({{"required lists go, except a component's own item schema's",
             {RemoveRequired},
             R"(
C:
  required: [a]
  properties:
    a: {required: [b], properties: {b: {required: [c]}}}
    l: {items: {required: [d], properties: {d: {required: [e]}}}}
L:
  items: {required: [x], properties: {x: {required: [y]}}}
)",
             [](const Value& doc) {
               EXPECT_TRUE(At(doc, "/C/required").is_null());
               EXPECT_TRUE(At(doc, "/C/properties/a/required").is_null());
               EXPECT_TRUE(At(doc, "/C/properties/a/properties/b/required").is_null());
               EXPECT_TRUE(At(doc, "/C/properties/l/items/required").is_null());
               EXPECT_TRUE(At(doc, "/C/properties/l/items/properties/d/required").is_null());
               // Only the list on L's own items survives. The properties below those items are
               // still visited, so x loses its list while the schema that holds x keeps one.
               EXPECT_EQ(At(doc, "/L/items/required"), Value{"x"});
               EXPECT_TRUE(At(doc, "/L/items/properties/x/required").is_null());
             }}});
}

TEST(PassesTest, ValidationOnlyCombinators) {
  RunCases({{"combinators that only validate are dropped, allOf never",
             {RemoveValidationOnlyCombinators},
             R"(
C:
  properties:
    requiredOnly: {anyOf: [{required: [a]}, {required: [b]}]}
    typed: {anyOf: [{type: integer}, {type: string}]}
    oneOfBounds: {oneOf: [{minimum: 1}, {properties: {x: {pattern: '^a'}}}]}
    oneOfFormat: {oneOf: [{format: date}, {required: [x]}]}
    allOf: {allOf: [{required: [a]}]}
    empty: {anyOf: []}
    deep: {items: {properties: {z: {anyOf: [{required: [q]}]}}}}
    underAll: {allOf: [{anyOf: [{required: [a]}]}]}
)",
             [](const Value& doc) {
               EXPECT_TRUE(At(doc, "/C/properties/requiredOnly/anyOf").is_null());
               EXPECT_EQ(At(doc, "/C/properties/typed/anyOf").size(), 2u);
               // The bounds of a number and a property that holds nothing but a pattern both count
               // as validation, so the judgement looks inside properties before the list is
               // dropped.
               EXPECT_TRUE(At(doc, "/C/properties/oneOfBounds/oneOf").is_null());
               // One member that says more than validation, here the format, keeps the whole list,
               // including the member that only validates.
               EXPECT_EQ(At(doc, "/C/properties/oneOfFormat/oneOf").size(), 2u);
               EXPECT_EQ(At(doc, "/C/properties/allOf/allOf").size(), 1u);
               // An empty list stays as it is. A bare "all members only validate" test would be
               // true for no members and would drop it.
               EXPECT_TRUE(At(doc, "/C/properties/empty/anyOf").is_array());
               EXPECT_TRUE(At(doc, "/C/properties/deep/items/properties/z/anyOf").is_null());
               // The allOf itself is kept, but the pass goes into its members and drops the anyOf
               // found there.
               EXPECT_TRUE(At(doc, "/C/properties/underAll/allOf/0/anyOf").is_null());
             }}});
}

// Places references to shared schemas in several positions: alone in an allOf, beside another
// member, directly on a property, and under items, additionalProperties and oneOf. local points at
// C, which is not shared, and must come through unchanged.
constexpr std::string_view kRefs = R"(
C:
  properties:
    meta: {allOf: [{$ref: '#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta'}], description: d}
    mixed: {allOf: [{$ref: '#/components/schemas/io.k8s.api.core.v1.PodSpec'}, {$ref: '#/components/schemas/C'}]}
    direct: {$ref: '#/components/schemas/io.k8s.apimachinery.pkg.util.intstr.IntOrString'}
    list: {items: {$ref: '#/components/schemas/io.k8s.apimachinery.pkg.api.resource.Quantity'}}
    map: {additionalProperties: {$ref: '#/components/schemas/io.k8s.apimachinery.pkg.runtime.RawExtension'}}
    local: {$ref: '#/components/schemas/C'}
    union: {oneOf: [{$ref: '#/components/schemas/io.k8s.api.autoscaling.v1.Scale'}]}
)";

TEST(PassesTest, References) {
  RunCases({
      {"CRD form",
       {ReferenceK8sTypesForCRDs},
       std::string(kRefs),
       [](const Value& doc) {
         Value meta = At(doc, "/C/properties/meta");
         // A shared reference that is the only member of an allOf is lifted to the property
         // itself: the list goes, and the Go type and its import take its place.
         EXPECT_FALSE(meta.contains("allOf"));
         EXPECT_EQ(meta["x-go-type"], "metav1.ObjectMeta");
         EXPECT_EQ(meta["x-go-type-import"],
                   (Value{{"path", "dev.morvane.io/models/io/k8s/meta/v1"}, {"name", "metav1"}}));
         Value mixed = At(doc, "/C/properties/mixed");
         // Two members cannot be reduced to one Go type. The shared one is rewritten where it
         // stands, the reference to C is kept and the parent gets no type. The size is asserted
         // because the lines below index into the list.
         ASSERT_EQ(mixed["allOf"].size(), 2u);
         EXPECT_EQ(mixed["allOf"][0]["x-go-type"], "corev1.PodSpec");
         EXPECT_FALSE(mixed["allOf"][0].contains("$ref"));
         EXPECT_EQ(mixed["allOf"][1]["$ref"], "#/components/schemas/C");
         EXPECT_FALSE(mixed.contains("x-go-type"));
         EXPECT_EQ(At(doc, "/C/properties/direct/x-go-type"), "intstrv1.IntOrString");
         EXPECT_FALSE(At(doc, "/C/properties/direct").contains("$ref"));
         EXPECT_EQ(At(doc, "/C/properties/list/items/x-go-type"), "resourcev1.Quantity");
         EXPECT_EQ(At(doc, "/C/properties/map/additionalProperties/x-go-type"), "runtimev1.RawExtension");
         EXPECT_EQ(At(doc, "/C/properties/local/$ref"), "#/components/schemas/C");
         EXPECT_EQ(At(doc, "/C/properties/union/oneOf/0/x-go-type"), "autoscalingv1.Scale");
       }},
      {"shared-package form",
       {ReferenceK8sTypes},
       std::string(kRefs),
       [](const Value& doc) {
         // The two forms differ in the alias and path of the meta prefix, metacorev1 here against
         // metav1 above; core types are corev1 in both.
         EXPECT_EQ(At(doc, "/C/properties/meta/x-go-type"), "metacorev1.ObjectMeta");
         EXPECT_EQ(At(doc, "/C/properties/meta/x-go-type-import/path"), "dev.morvane.io/models/io/k8s/core/meta/v1");
         EXPECT_EQ(At(doc, "/C/properties/mixed/allOf/0/x-go-type-import/name"), "corev1");
       }},
  });
}

TEST(PassesTest, RemovingAndDefaults) {
  RunCases({
      {"shared schemas are removed by name prefix",
       {RemoveK8s},
       "{io.k8s.api.core.v1.Pod: {}, io.k8s.api.core.v1beta1.X: {}, io.k8s.api.apps.v1.Deployment: {}, "
       "org.example.io.k8s.api.core.v1.Y: {}}",
       [](const Value& doc) {
         const Value& s = doc["components"]["schemas"];
         EXPECT_FALSE(s.contains("io.k8s.api.core.v1.Pod"));
         EXPECT_FALSE(s.contains("io.k8s.api.core.v1beta1.X"));  // the prefix, not a package, decides
         EXPECT_TRUE(s.contains("io.k8s.api.apps.v1.Deployment"));
         // The prefix has to stand at the very start of the name, so this one stays.
         // ExtractK8sSchemas is looser and accepts a prefix anywhere in the name.
         EXPECT_TRUE(s.contains("org.example.io.k8s.api.core.v1.Y"));
       }},
      {"apiVersion and kind defaults from the group-version-kind",
       {AddDefaults},
       R"(
Core: {x-kubernetes-group-version-kind: [{group: '', version: v1, kind: Pod}], properties: {apiVersion: {}, kind: {}}}
Apps: {x-kubernetes-group-version-kind: [{group: apps, version: v1, kind: Deployment}], properties: {kind: {}}}
Skip: {x-kubernetes-group-version-kind: [x, {group: g, version: v2}], properties: {apiVersion: {}, kind: {}}}
Bad: {x-kubernetes-group-version-kind: [{group: 1, version: v3, kind: K}], properties: {apiVersion: {}}}
None: {properties: {apiVersion: {}}}
)",
       [](const Value& doc) {
         // An empty group gives the bare version, v1, without a slash; group g with version v2
         // gives g/v2 further down.
         EXPECT_EQ(At(doc, "/Core/properties/apiVersion/default"), "v1");
         EXPECT_EQ(At(doc, "/Core/properties/kind/default"), "Pod");
         EXPECT_EQ(At(doc, "/Apps/properties/kind/default"), "Deployment");
         // Defaults are set on properties that exist; a missing apiVersion is not created to hold
         // one.
         EXPECT_FALSE(At(doc, "/Apps/properties").contains("apiVersion"));
         // The first entry of the list, the string x, is no object and is passed over. The second
         // supplies g/v2, and because it has no kind, the default of kind becomes an empty string.
         EXPECT_EQ(At(doc, "/Skip/properties/apiVersion/default"), "g/v2");
         EXPECT_EQ(At(doc, "/Skip/properties/kind/default"), "");
         // A group that is no string counts as empty, so the version v3 stands alone.
         EXPECT_EQ(At(doc, "/Bad/properties/apiVersion/default"), "v3");
         EXPECT_TRUE(At(doc, "/None/properties/apiVersion/default").is_null());
       }},
  });
}

TEST(PassesTest, KeepOnlyComponents) {
  Value doc = Doc("{A: {}}");
  doc["info"] = Value{{"title", "t"}};
  for (const char* k : {"paths", "servers", "security", "externalDocs"}) doc[k] = Value::object();
  KeepOnlyComponents(doc);
  Value want = Doc("{A: {}}");
  want["info"] = Value{{"title", "t"}};
  // Comparing whole documents also catches leftovers that no single lookup would ask for, and it
  // shows that openapi and info stay beside the components.
  EXPECT_EQ(doc, want);
  Value no_components{{"openapi", "3.0.0"}};
  AddDefaults(no_components);  // no components: nothing to do, no failure
  EXPECT_EQ(no_components, (Value{{"openapi", "3.0.0"}}));
}

TEST(PassesTest, ExtractK8sSchemas) {
  Value doc = Doc(R"(
io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta: {}
io.k8s.apimachinery.pkg.runtime.RawExtension: {}
io.k8s.api.core.v1.Pod: {}
x.io.k8s.api.autoscaling.v1.Scale: {}
io.k8s.api.apps.v1.Deployment: {}
)");
  auto groups = ExtractK8sSchemas(doc);
  // Five schemas give four groups: Deployment lies under none of the shared prefixes, and a prefix
  // without schemas gets no entry. The size is checked before the lookups below because [] on a
  // map would add a missing group.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_TRUE(groups[kMeta].contains("io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"));
  EXPECT_TRUE(groups[kRuntime].contains("io.k8s.apimachinery.pkg.runtime.RawExtension"));
  EXPECT_TRUE(groups[kCore].contains("io.k8s.api.core.v1.Pod"));
  EXPECT_TRUE(groups[kAutoscaling].contains("x.io.k8s.api.autoscaling.v1.Scale"));  // contained, not leading
  // Asked with contains, since [] would insert the very group that must be absent.
  EXPECT_FALSE(groups.contains(kIntstr));
}

}  // namespace
}  // namespace qo::schemas::golang
