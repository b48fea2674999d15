/*
 * Checks the naming functions against tables of inputs and expected names, printing the input when
 * a row fails. The rows pin down how words are split, since an initialism is replaced only when it
 * makes up a whole word. Further tests cover concurrent naming and the check for Go identifiers.
 */
#include "internal/schemas/golang/names.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qo::schemas::golang {
namespace {

TEST(NamesTest, NormaliseName) {
  struct Case {
    std::string in, want;
  };
  // Digits do not end a word. In "utf8String" the 8 stays with "Utf", and the S after lower-case
  // letters closes the word "Utf8", which becomes "UTF8". "podIPs" keeps "IPs", as the word with
  // its s is no initialism.
  const std::vector<Case> cases = {
      {"apiVersion", "APIVersion"},
      {"networkId", "NetworkID"},
      {"x-kubernetes-int-or-string", "XKubernetesIntOrString"},
      {"io.k8s.api.core.v1", "IoK8SApiCoreV1"},  // "K8SApi" is one word, not "API"
      {"utf8String", "UTF8String"},
      {"podIPs", "PodIPs"},
      {"hostIP", "HostIP"},
      {"url", "URL"},
      {"Http2", "Http2"},
      {"ttl_seconds", "TTLSeconds"},
      {"2xx", "2Xx"},
      {"a1b", "A1B"},
      {"already Camel", "AlreadyCamel"},
      {"\xc3\xa9t\xc3\xa9", "T"},  // other characters are dropped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseName(c.in), c.want) << c.in;
}

TEST(NamesTest, SchemaNameToTypeName) {
  struct Case {
    std::string in, want;
  };
  // Leading characters are spelt out until the first one without a word: "#/x" gives "Hash", stops
  // at the slash, and the rest normalises to "X".
  const std::vector<Case> cases = {
      {"", "Empty"},      {"$", "DollarSign"}, {"$ref", "Ref"},          {"-foo", "MinusFoo"},
      {"1abc", "N1Abc"},  {"#/x", "HashX"},    {"_id", "UnderscoreID"}, {"*", "Asterisk"},
      {"a.b", "AB"},      {"+-x", "PlusMinusX"},
  };
  for (const auto& c : cases) EXPECT_EQ(SchemaNameToTypeName(c.in), c.want) << c.in;
}

TEST(NamesTest, GoFixName) {
  struct Case {
    std::string in, want;
  };
  // For "org.example.v1.XBucket_spec" the whole converts to "OrgExampleV1XBucketSpec" and the part
  // before the last dot to "OrgExampleV1"; cutting that from the front leaves "XBucketSpec".
  const std::vector<Case> cases = {
      {"io.k8s.api.core.v1.PodSpec", "PodSpec"},
      {"io.example.platform.v1alpha1.XNetwork", "XNetwork"},
      {"io.k8s.apimachinery.pkg.util.intstr.IntOrString", "IntOrString"},
      {"io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta", "ObjectMeta"},
      {"XNetworkApiVersion", "XNetworkAPIVersion"},
      {"XNetworkSpecPortsItem", "XNetworkSpecPortsItem"},
      {"org.example.v1.XBucket_spec", "XBucketSpec"},
      {"foo.", ""},  // nothing after the last dot: the schema is dropped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GoFixName(c.in), c.want) << c.in;
}

TEST(NamesTest, GoFixNameFromManyThreads) {
  // The lock is taken and released for every name: threads naming at once
  // neither deadlock nor disturb each other's results.
  std::vector<std::thread> threads;
  // Sized before the threads start, so the strings never move and each thread writes only its own
  // element.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); i++) {
    // The index is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; k++) got[i] = GoFixName("io.k8s.api.core.v1.PodSpec");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "PodSpec");
}

TEST(NamesTest, IsGoIdentifier) {
  for (std::string_view ok : {"v1", "v1alpha1", "_x", "Foo9"}) EXPECT_TRUE(IsGoIdentifier(ok)) << ok;
  // The last sample consists of non-ASCII bytes, which the identifier check refuses although Go
  // itself allows such letters.
  for (std::string_view bad : {"", "v1-alpha", "1v", "map", "type", "a.b", "é"}) {
    EXPECT_FALSE(IsGoIdentifier(bad)) << bad;
  }
}

}  // namespace
}  // namespace qo::schemas::golang
