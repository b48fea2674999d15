// CompositionTest (meta.dev.morvane.io/v1alpha1): render a composite
// resource through a composition on the workstation and check the rendered
// resources against expected ones.
//
// Raw objects are JSON values; a null value counts as absent, an empty
// object as present. Decoding applies no schema default (see
// EffectiveTimeoutSeconds).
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

namespace qo::compositiontests::v1alpha1 {

inline constexpr std::string_view kGroup = "meta.dev.morvane.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kKind = "CompositionTest";
inline constexpr std::string_view kAPIVersion = "meta.dev.morvane.io/v1alpha1";
// The schema's default time limit, used where a test gives none.
inline constexpr int64_t kDefaultTimeoutSeconds = 30;

struct CompositionTestSpec {
  int64_t timeout_seconds = 0;
  std::optional<bool> validate;
  json::Value xr;
  std::string xr_path;
  json::Value xrd;
  std::string xrd_path;
  json::Value composition;
  std::string composition_path;
  std::vector<json::Value> observed_resources;
  std::vector<json::Value> extra_resources;
  std::string function_credentials_path;
  std::map<std::string, json::Value> context;
  std::vector<json::Value> assert_resources;

  CompositionTestSpec DeepCopy() const { return *this; }
  void DeepCopyInto(CompositionTestSpec& out) const { out = *this; }

  bool operator==(const CompositionTestSpec&) const = default;
  static constexpr std::string_view kName = "CompositionTestSpec";
  static constexpr auto kFields = json::Fields(
      json::Field(&CompositionTestSpec::timeout_seconds, "timeoutSeconds"),
      json::Field(&CompositionTestSpec::validate, "validate", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::xr, "xr", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::xr_path, "xrPath", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::xrd, "xrd", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::xrd_path, "xrdPath", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::composition, "composition", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::composition_path, "compositionPath", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::observed_resources, "observedResources", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::extra_resources, "extraResources", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::function_credentials_path, "functionCredentialsPath", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::context, "context", json::kOmitEmpty),
      json::Field(&CompositionTestSpec::assert_resources, "assertResources", json::kOmitEmpty));
};

struct CompositionTest : runtime::ObjectBase<CompositionTest> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  CompositionTestSpec spec;

  static constexpr std::string_view kTypeName = "*v1alpha1.CompositionTest";

  // The mutually exclusive pairs, in the order xr, xrd, composition: one
  // message per pair given both ways, as one aggregate error.
  std::optional<Error> Validate() const;
  // timeoutSeconds, or the schema default when it is not positive.
  int64_t EffectiveTimeoutSeconds() const;
  void Hub() const {}

  CompositionTest DeepCopy() const { return *this; }
  void DeepCopyInto(CompositionTest& out) const { out = *this; }

  bool operator==(const CompositionTest&) const = default;
  static constexpr auto kFields = json::Fields(json::Inline(&CompositionTest::type_meta),
                                               json::Field(&CompositionTest::metadata, "metadata"),
                                               json::Field(&CompositionTest::spec, "spec"));
};

meta::GroupVersion SchemeGroupVersion();
// Adds CompositionTest (no list kind) and the group version's meta kinds.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::compositiontests::v1alpha1
