// OperationTest (meta.dev.morvane.io/v1alpha1): render a Crossplane
// Operation on the workstation and check the rendered resources against
// expected ones. Raw objects as in CompositionTest.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::operationtests::v1alpha1 {

inline constexpr std::string_view kGroup = "meta.dev.morvane.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kKind = "OperationTest";
// Must equal kGroup, a slash and kVersion; the compiler does not check that the three agree.
inline constexpr std::string_view kAPIVersion = "meta.dev.morvane.io/v1alpha1";
// Used by EffectiveTimeoutSeconds only when asked; decoding leaves the field at 0.
inline constexpr int64_t kDefaultTimeoutSeconds = 30;

// Several inputs come as a pair, the content itself or a path to it. The record only stores both
// sides; the one pair that Validate compares is required_resources with its path.
struct OperationTestSpec {
  // 0 stands for unset. A file that says 0 cannot be told from one that says nothing, and both
  // resolve to 30.
  int64_t timeout_seconds = 0;
  json::Value operation;
  std::string operation_path;
  json::Value watched_resource;
  std::string watched_resource_path;
  // Presence is judged by the list being non-empty, unlike the single raw objects, where an empty
  // object is present.
  std::vector<json::Value> required_resources;
  std::string required_resources_path;
  std::string function_credentials_path;
  // Keys are unique and iterate in sorted order, not in the order of the file.
  std::map<std::string, json::Value> context;
  std::vector<json::Value> assert_resources;

  // Relies on the implicit copy, so a new member is copied without a change here.
  OperationTestSpec DeepCopy() const { return *this; }
  void DeepCopyInto(OperationTestSpec& out) const { out = *this; }

  // Compares the stored values: a timeout of 0 and one of 30 are unequal although both resolve to
  // 30.
  bool operator==(const OperationTestSpec&) const = default;
  static constexpr std::string_view kName = "OperationTestSpec";
  // The quoted names are the keys of the file format, so renaming one breaks existing files while
  // renaming a member does not. timeoutSeconds is the one entry without kOmitEmpty.
  static constexpr auto kFields = json::Fields(
      json::Field(&OperationTestSpec::timeout_seconds, "timeoutSeconds"),
      json::Field(&OperationTestSpec::operation, "operation", json::kOmitEmpty),
      json::Field(&OperationTestSpec::operation_path, "operationPath", json::kOmitEmpty),
      json::Field(&OperationTestSpec::watched_resource, "watchedResource", json::kOmitEmpty),
      json::Field(&OperationTestSpec::watched_resource_path, "watchedResourcePath", json::kOmitEmpty),
      json::Field(&OperationTestSpec::required_resources, "requiredResources", json::kOmitEmpty),
      json::Field(&OperationTestSpec::required_resources_path, "requiredResourcesPath", json::kOmitEmpty),
      json::Field(&OperationTestSpec::function_credentials_path, "functionCredentialsPath", json::kOmitEmpty),
      json::Field(&OperationTestSpec::context, "context", json::kOmitEmpty),
      json::Field(&OperationTestSpec::assert_resources, "assertResources", json::kOmitEmpty));
};

struct OperationTest : runtime::ObjectBase<OperationTest> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  OperationTestSpec spec;

  static constexpr std::string_view kTypeName = "*v1alpha1.OperationTest";

  // One rule: requiredResources and requiredResourcesPath not both given.
  std::optional<Error> Validate() const;
  // Code that needs the limit should call this rather than read spec.timeout_seconds, which may be
  // 0 or negative.
  int64_t EffectiveTimeoutSeconds() const;
  void Hub() const {}

  OperationTest DeepCopy() const { return *this; }
  void DeepCopyInto(OperationTest& out) const { out = *this; }

  bool operator==(const OperationTest&) const = default;
  // Neither metadata nor spec is marked kOmitEmpty, unlike most fields of the spec record.
  static constexpr auto kFields = json::Fields(json::Inline(&OperationTest::type_meta),
                                               json::Field(&OperationTest::metadata, "metadata"),
                                               json::Field(&OperationTest::spec, "spec"));
};

meta::GroupVersion SchemeGroupVersion();
// Hands back the scheme's own status, so the caller learns of a refused registration.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::operationtests::v1alpha1
