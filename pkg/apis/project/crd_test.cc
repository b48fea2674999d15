/*
 * Compares the embedded project schema with the JSON that the project model writes, so that the
 * two cannot drift apart unnoticed. A project with its fields filled is decoded, encoded again and
 * walked together with the schema of its version; keys without a matching property are collected
 * by path. The walk looks at key names, not at the types of values. A second test pins the message
 * of one validation rule.
 */
#include "pkg/apis/project/crd.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/yaml/reader.h"
#include "pkg/apis/project/versioned.h"

namespace qo::project {
namespace {

// The result points into `crd`, which must outlive it; nullptr means that no version has this
// name.
const json::Value* VersionSchema(const json::Value& crd, std::string_view name) {
  for (const auto& v : crd["spec"]["versions"]) {
    if (v["name"] == name) return &v["schema"]["openAPIV3Schema"];
  }
  return nullptr;
}

// Every key of `value` is a property of `schema`, at every depth (free-form
// objects excepted); reports the paths that are not.
void CheckKeys(const json::Value& value, const json::Value& schema, const std::string& path,
               std::vector<std::string>& missing) {
  // Any key is allowed below such a schema, so the whole subtree is skipped.
  if (schema.value("x-kubernetes-preserve-unknown-fields", false)) return;
  if (value.is_array()) {
    // All items share one schema, so the path gets "[]" without an index, as in
    // ".spec.functions[].source".
    for (const auto& item : value) CheckKeys(item, schema["items"], path + "[]", missing);
    return;
  }
  if (!value.is_object()) return;
  // The keys of such a map, labels for example, are data rather than property names; its values
  // are not walked either.
  if (schema.contains("additionalProperties")) return;
  for (const auto& [key, sub] : value.items()) {
    // Kubernetes handles the object's own metadata outside the schema. The test on the path limits
    // this to the top level: spec.devControlPlane.spaces.metadata is still checked.
    if (path == "" && key == "metadata") continue;
    auto props = schema.find("properties");
    if (props == schema.end() || !props->contains(key)) {
      missing.push_back(path + "." + key);
      // There is no schema to descend into, so only the topmost unknown key of a branch is
      // reported.
      continue;
    }
    CheckKeys(sub, (*props)[key], path + "." + key, missing);
  }
}

// A project with every record and list filled.
template <typename P>
P Full(std::string_view api_version) {
  // Both versions decode this text, including paths.operations, which v1alpha1 has no field for. A
  // new model field needs an entry here, since a key that is not written is not checked.
  std::string text = R"({"apiVersion":")" + std::string(api_version) + R"(","kind":"Project","metadata":{"name":"p"},)"
      R"("spec":{"maintainer":"m","source":"s","license":"l","description":"d","readme":"r",)"
      R"("additionalMetadata":{"meta.morvane.io/x":"y"},"repository":"r","crossplane":{"version":"v"},)"
      R"("dependsOn":[{"apiVersion":"a","kind":"k","package":"p","provider":"p","configuration":"c","function":"f","version":"v"}],)"
      R"("functions":[{"source":"Directory","directory":{"name":"fn"},"tarball":{"name":"t","pathPrefix":"t"}}],)"
      R"("paths":{"apis":"a","functions":"f","examples":"e","tests":"t","operations":"o"},"architectures":["amd64"],)"
      R"("schemas":{"languages":["go"]},)"
      R"("imageConfig":[{"matchImages":[{"type":"Prefix","prefix":"x"}],"rewriteImage":{"prefix":"y"}}],)"
      R"("apiDependencies":[{"type":"crd","git":{"repository":"r","ref":"x","path":"p"},"http":{"url":"u"},)"
      R"("k8s":{"version":"v"},"crossplane":{"version":"v"}}],)"
      R"("devControlPlane":{"spaces":{"metadata":{"labels":{"a":"b"},"annotations":{"a":"b"}},"spec":{"a":1}},)"
      R"("local":{"helmValues":{"a":1}}},"ignore":["x"]}})";
  return json::Unmarshal<P>(text).value();
}

TEST(ProjectCRDTest, SchemasCoverEveryKeyTheModelWrites) {
  json::Value crd = yaml::YAMLToJSON(ProjectCRD()).value();
  EXPECT_EQ(crd["metadata"]["name"], "projects.meta.dev.morvane.io");
  EXPECT_EQ(crd["spec"]["group"], "meta.dev.morvane.io");
  EXPECT_EQ(crd["spec"]["names"]["kind"], "Project");

  const json::Value* v1 = VersionSchema(crd, "v1alpha1");
  const json::Value* v2 = VersionSchema(crd, "v2alpha1");
  // Stops the test before a null schema is dereferenced below.
  ASSERT_TRUE(v1 && v2);
  std::vector<std::string> missing;
  // Both versions report into one list, and the paths do not say which version they came from.
  CheckKeys(json::Value(json::ToJSON(Full<v2alpha1::Project>(kVersionV2Alpha1))), *v2, "", missing);
  CheckKeys(json::Value(json::ToJSON(Full<v1alpha1::Project>(kVersionV1Alpha1))), *v1, "", missing);
  EXPECT_TRUE(missing.empty()) << json::Value(missing).dump();
  // The older version has no operations folder.
  EXPECT_FALSE((*v1)["properties"]["spec"]["properties"]["paths"]["properties"].contains("operations"));
}

TEST(ProjectCRDTest, MatchImagesNeedsAnEntry) {
  json::Value crd = yaml::YAMLToJSON(ProjectCRD()).value();
  for (const char* version : {"v1alpha1", "v2alpha1"}) {
    const json::Value& match = (*VersionSchema(crd, version))["properties"]["spec"]["properties"]["imageConfig"]
                                                              ["items"]["properties"]["matchImages"];
    // Reads the first rule of the list, so a rule added ahead of it fails this test.
    EXPECT_EQ(match["x-kubernetes-validations"][0]["message"], "matchImages should have at least one element.")
        << version;
  }
}

}  // namespace
}  // namespace qo::project
