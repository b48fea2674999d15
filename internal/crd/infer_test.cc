/*
 * Checks schema inference with YAML text for both the input and the expected schemas. Successful
 * shapes are compared as whole values, and failures by their full message, because the message
 * carries the path of keys to the offending list.
 */
#include "internal/crd/infer.h"

#include <gtest/gtest.h>

#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"
#include "testing/must/must.h"

namespace qo::crd {
namespace {

// Inputs and expectations go through the same decoder, so quoting matters in both: "80" in quotes
// arrives as a string, and 80 as a number.
json::Value YAML(std::string_view text) { return testing::Must(yaml::YAMLToJSON(text)); }

TEST(InferPropertiesTest, Shapes) {
  struct Case {
    std::string name;
    std::string values;  // YAML map
    std::string want;    // YAML map of schemas
  };
  // The rows on lists show the two merge rules: properties of objects are combined across
  // elements, while a list inside a list keeps the first element's schema, so [[1, 2], [a]] still
  // gives numbers.
  const std::vector<Case> cases = {
      {"scalars", "a: text\nb: 3\nc: 0.5\nd: false\ne: null\nf: \"80\"\ng: -7",
       "a: {type: string}\nb: {type: number}\nc: {type: number}\nd: {type: boolean}\ne: {type: string}\n"
       "f: {type: string}\ng: {type: number}"},
      {"nested objects", "net: {cidr: 10.0.0.0/16, ipv6: {enabled: true}, empty: {}}",
       "net: {type: object, properties: {cidr: {type: string}, empty: {type: object},"
       " ipv6: {type: object, properties: {enabled: {type: boolean}}}}}"},
      {"empty list", "tags: []", "tags: {type: array, items: {type: object}}"},
      {"mixed numbers", "sizes: [3, 0.5, 1e3]", "sizes: {type: array, items: {type: number}}"},
      {"quoted numbers", "ports: [\"80\", \"443\"]", "ports: {type: array, items: {type: string}}"},
      {"nulls in a list of strings", "names: [a, null]", "names: {type: array, items: {type: string}}"},
      {"objects merge, the later key wins", "l: [{a: 1}, {b: x}, {a: \"y\"}]",
       "l: {type: array, items: {type: object, properties: {a: {type: string}, b: {type: string}}}}"},
      {"nested lists of objects", "nodes: [{name: a, disks: [{size: 1}, {kind: ssd}]}, {name: b, zone: z}]",
       "nodes: {type: array, items: {type: object, properties: {name: {type: string}, zone: {type: string},"
       " disks: {type: array, items: {type: object, properties: {size: {type: number}, kind: {type: string}}}}}}}"},
      {"lists in a list keep the first", "m: [[1, 2], [a]]",
       "m: {type: array, items: {type: array, items: {type: number}}}"},
      {"empty objects in a list", "l: [{}, {}]", "l: {type: array, items: {type: object}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing JSON values ignores the order in which the object keys are written.
    EXPECT_THAT(InferProperties(YAML(c.values)), IsOkAndHolds(YAML(c.want)));
  }
}

TEST(InferPropertiesTest, NullMapIsEmpty) {
  // A default-constructed value is null, which counts as a map with no entries and not as a wrong
  // type.
  EXPECT_THAT(InferProperties(json::Value()), IsOkAndHolds(json::Value::object()));
}

TEST(InferPropertiesTest, MixedTypesNameTheKeyPath) {
  // Each map level adds a key prefix, and each nested object adds its own phrase before the next
  // key. A list adds nothing, so in "l: [{a: [1, x]}]" the path goes from l straight to the object
  // that holds a.
  const std::pair<std::string, std::string> cases[] = {
      {"ports: [80, eighty]", "error inferring property for key 'ports': mixed types detected in array"},
      {"a: {b: [true, 1]}",
       "error inferring property for key 'a': error inferring properties for object: error inferring property for "
       "key 'b': mixed types detected in array"},
      {"l: [{a: [1, x]}]",
       "error inferring property for key 'l': error inferring properties for object: error inferring property for "
       "key 'a': mixed types detected in array"},
      {"l: [[1], x]", "error inferring property for key 'l': mixed types detected in array"},
      // The first failing key in key order is the one named.
      {"z: [1, a]\nb: [a, 1]", "error inferring property for key 'b': mixed types detected in array"},
  };
  for (const auto& [values, want] : cases) {
    // The input is printed on failure because the rows have no names.
    EXPECT_THAT(InferProperties(YAML(values)), HasErrorMessage(want)) << values;
  }
}

}  // namespace
}  // namespace qo::crd
