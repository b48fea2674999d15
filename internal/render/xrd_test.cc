// Reading XRD files of both versions and converting v2 to v1.
#include "internal/render/xrd.h"

#include <gtest/gtest.h>

#include "internal/render/schemas.h"
#include "lib/fs/fs.h"
#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"

namespace qo::render {
namespace {

// Writes a file, making its folders.
Status Put(fs::Fs& fsys, std::string_view path, std::string_view text) {
  // For "apis/v2.yaml" the folder made is "apis". A failure here returns at once, so the write is
  // not attempted.
  QO_TRY(fsys.MkdirAll(fs::Dir(path), 0755));
  return fs::WriteFile(fsys, path, text, 0644);
}


// The input sets fields that the conversion copies as well as ones it leaves out (delete policy,
// connection secret keys, status, deprecation warning, printer columns). The latter must stay
// here, or the checks that they come out empty would pass without testing anything.
constexpr std::string_view kV2XRD = R"(apiVersion: apiextensions.crossplane.io/v2
kind: CompositeResourceDefinition
metadata:
  name: xbuckets.example.org
  labels: {team: storage}
  annotations: {note: kept}
spec:
  group: example.org
  names: {kind: XBucket, plural: xbuckets}
  scope: Namespaced
  defaultCompositionUpdatePolicy: Manual
  defaultCompositeDeletePolicy: Foreground
  connectionSecretKeys: [url]
  conversion: {strategy: None}
  versions:
  - name: v1alpha1
    served: true
    referenceable: false
    deprecated: true
    deprecationWarning: use v1
    additionalPrinterColumns:
    - {name: SIZE, type: string, jsonPath: .spec.size}
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              size: {type: string, default: small}
  - name: v1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema: {type: object}
status:
  controllers: {compositeResourceType: {apiVersion: example.org/v1, kind: XBucket}}
)";

// Goes from YAML text to a JSON value to the typed record. An error of either step is returned, so
// the caller must check the result before reading it.
Result<xrdv2::CompositeResourceDefinition> ReadV2(std::string_view text) {
  json::Value doc = QO_TRY(yaml::YAMLToJSON(text));
  return json::FromJSON<xrdv2::CompositeResourceDefinition>(doc);
}

TEST(ConvertV2ToV1Test, KeepsWhatV1ServesAndDropsTheRest) {
  auto v2 = ReadV2(kV2XRD);
  // Stops the test on a failed read, because the next line dereferences the result.
  ASSERT_THAT(v2, IsOk());
  xrdv1::CompositeResourceDefinition v1 = ConvertV2ToV1(*v2);

  EXPECT_EQ(v1.api_version, "apiextensions.crossplane.io/v1");
  EXPECT_EQ(v1.kind, "CompositeResourceDefinition");
  // Compares the whole metadata, so the label and the annotation are covered along with the name.
  EXPECT_EQ(v1.metadata, v2->metadata);
  EXPECT_EQ(v1.spec.group, "example.org");
  EXPECT_EQ(v1.spec.names, v2->spec.names);
  EXPECT_EQ(v1.spec.scope, "Namespaced");
  EXPECT_EQ(v1.spec.default_composition_update_policy, "Manual");
  EXPECT_EQ(v1.spec.conversion, v2->spec.conversion);
  // Settings v1 takes from elsewhere are not carried over.
  EXPECT_FALSE(v1.spec.default_composite_delete_policy);
  EXPECT_TRUE(v1.spec.connection_secret_keys.empty());
  EXPECT_FALSE(v1.status);

  // The size check is fatal because elements 0 and 1 are read below.
  ASSERT_EQ(v1.spec.versions.size(), 2u);
  const XRDVersion& first = v1.spec.versions[0];
  EXPECT_EQ(first.name, "v1alpha1");
  EXPECT_TRUE(first.served);
  EXPECT_FALSE(first.referenceable);
  // The field is an optional bool: comparing with true fails for an unset value and for a set
  // false, whereas EXPECT_TRUE on the optional would accept a set false.
  EXPECT_EQ(first.deprecated, true);
  EXPECT_EQ(first.schema, v2->spec.versions[0].schema);
  // This tests that the optional holds no value; the input had "use v1".
  EXPECT_FALSE(first.deprecation_warning);
  EXPECT_TRUE(first.additional_printer_columns.empty());
  EXPECT_EQ(v1.spec.versions[1].name, "v1");
  EXPECT_TRUE(v1.spec.versions[1].referenceable);
}

// Crossplane defaults the scope of a v2 XRD to Namespaced.
TEST(ConvertV2ToV1Test, AnUnsetScopeIsNamespaced) {
  // Each pair is the v2 scope and the v1 scope expected from it. An unset scope and an empty one
  // are read alike, through value_or(""). Any other text than the exact "Namespaced" gives
  // "Cluster", which the lower-case row pins down.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"Namespaced", "Namespaced"},
      {"Cluster", "Cluster"},
      {"LegacyCluster", "Cluster"},
      {std::nullopt, "Namespaced"},
      {"", "Namespaced"},
      {"namespaced", "Cluster"},
  };
  for (const auto& [scope, want] : cases) {
    // Names the failing row; "<unset>" tells the nullopt row apart from the empty string.
    SCOPED_TRACE(scope.value_or("<unset>"));
    xrdv2::CompositeResourceDefinition v2;
    // Only the scope is set: the conversion accepts a record with no names and no versions.
    v2.spec.scope = scope;
    EXPECT_EQ(ConvertV2ToV1(v2).spec.scope, want);
  }
}

// Loads one file of each version through LoadXRD and reads both results as v1 records. The v1 file
// also carries a key that the record does not declare, which must not make the load fail.
TEST(LoadXRDTest, ReadsBothVersionsAsV1) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_THAT(Put(*fsys, "apis/v2.yaml", kV2XRD), IsOk());
  ASSERT_THAT(Put(*fsys, "apis/v1.yaml", R"(apiVersion: apiextensions.crossplane.io/v1
kind: CompositeResourceDefinition
metadata: {name: xdbs.example.org}
spec:
  group: example.org
  names: {kind: XDB, plural: xdbs}
  claimNames: {kind: DB, plural: dbs}
  unknownField: ignored
  versions:
  - {name: v1, served: true, referenceable: true}
)"),
              IsOk());

  // The two fields checked below show that a v1 file does not pass through ConvertV2ToV1, which
  // would drop the claim names and fill in the scope "Namespaced".
  auto v1 = LoadXRD(*fsys, "apis/v1.yaml");
  ASSERT_THAT(v1, IsOk());
  EXPECT_EQ(v1->metadata.name, "xdbs.example.org");
  EXPECT_TRUE(v1->spec.claim_names);  // a v1 XRD is taken as written
  EXPECT_FALSE(v1->spec.scope);

  auto converted = LoadXRD(*fsys, "apis/v2.yaml");
  ASSERT_THAT(converted, IsOk());
  EXPECT_EQ(converted->api_version, "apiextensions.crossplane.io/v1");
  EXPECT_EQ(converted->spec.scope, "Namespaced");
  // The warning is in the v2 text, so its absence shows that the fields were converted and not
  // just the apiVersion rewritten.
  EXPECT_FALSE(converted->spec.versions[0].deprecation_warning);
}

// Each row breaks a different point of loading: reading the file, parsing the YAML, choosing the
// version, or decoding into the record. The start of the message tells which one failed.
TEST(LoadXRDTest, Failures) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string want;
  };
  // The list "- a, - b" is valid YAML, yet it must fail with the same prefix as broken YAML
  // because an XRD has to be an object. The last two rows pass the version check and fail on one
  // field: an array where `group` wants text, and an object where `versions` wants a list.
  const Case cases[] = {
      {"missing file", std::nullopt, "cannot read XRD file: "},
      {"not YAML", "a: [b", "cannot unmarshal XRD YAML: "},
      {"not an object", "- a\n- b\n", "cannot unmarshal XRD YAML: "},
      {"older version", "apiVersion: apiextensions.crossplane.io/v1beta1\nkind: CompositeResourceDefinition\n",
       "unsupported XRD API version: apiextensions.crossplane.io/v1beta1"},
      {"no apiVersion", "kind: CompositeResourceDefinition\n", "unsupported XRD API version: "},
      {"a v1 field of the wrong type", "apiVersion: apiextensions.crossplane.io/v1\nspec:\n  group: [a]\n",
       "cannot convert unstructured to v1 XRD: json: cannot decode array"},
      {"a v2 field of the wrong type", "apiVersion: apiextensions.crossplane.io/v2\nspec:\n  versions: {}\n",
       "cannot convert unstructured to v2 XRD: json: cannot decode object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file system for each row keeps a file written for one row from being found by another.
    auto fsys = fs::NewMemMapFs();
    if (c.content) {
      ASSERT_THAT(fs::WriteFile(*fsys, "xrd.yaml", *c.content, 0644), IsOk());
    }
    auto got = LoadXRD(*fsys, "xrd.yaml");
    // A `want` that ends in ": " or contains "json:" is only the start of the message, since the
    // lower layer's text follows or may follow it. Of the rows above, just the v1beta1 one goes to
    // the other branch and gives its message in full.
    if (c.want.ends_with(": ") || c.want.find("json:") != std::string::npos) {
      EXPECT_THAT(got, HasErrorMessage(::testing::StartsWith(c.want)));
    } else {
      EXPECT_THAT(got, HasErrorMessage(c.want));
    }
  }
}

}  // namespace
}  // namespace qo::render
