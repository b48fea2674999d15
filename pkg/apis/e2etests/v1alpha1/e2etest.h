// E2ETest (meta.dev.morvane.io/v1alpha1): install the project into a
// development control plane, apply manifests and check their conditions.
// The order of application is init resources, the configuration package,
// extra resources, then manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"
#include "sdk/apis/spaces/v1beta1/types.h"

namespace qo::e2etests::v1alpha1 {

inline constexpr std::string_view kGroup = "meta.dev.morvane.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kKind = "E2ETest";
// Spelled out rather than built from kGroup and kVersion, so a change to either must be repeated
// here.
inline constexpr std::string_view kAPIVersion = "meta.dev.morvane.io/v1alpha1";

// Optional members keep "not given" apart from a given zero or false. The type itself has no
// fallback values, so code that reads the spec has to decide what an unset member means.
struct E2ETestSpec {
  std::optional<spaces::v1beta1::CrossplaneSpec> crossplane;
  // An unset optional and one holding a JSON null are different states, also for operator==.
  std::optional<json::Value> helm_values;
  // The three time limits are held as given, with no range check in this type; 0 is a set value,
  // not an unset one.
  std::optional<int64_t> timeout_seconds;
  std::optional<int64_t> cleanup_timeout_seconds;
  std::optional<int64_t> setup_timeout_seconds;
  std::optional<bool> skip_delete;
  // A plain list cannot tell an absent key from an empty list; both are an empty vector.
  std::vector<std::string> default_conditions;
  std::vector<json::Value> manifests;
  std::vector<json::Value> extra_resources;
  // Declared last but applied first, so member order says nothing about the order of application.
  std::vector<json::Value> init_resources;

  E2ETestSpec DeepCopy() const { return *this; }
  // Replaces the whole of `out`; nothing it held before is merged or kept.
  void DeepCopyInto(E2ETestSpec& out) const { out = *this; }

  bool operator==(const E2ETestSpec&) const = default;
  static constexpr std::string_view kName = "E2ETestSpec";
  // Copying and comparison pick up a new member by themselves, but the JSON form does not: a
  // member left out of this table is neither read nor written.
  static constexpr auto kFields =
      json::Fields(json::Field(&E2ETestSpec::crossplane, "crossplane", json::kOmitEmpty),
                   json::Field(&E2ETestSpec::helm_values, "helmValues", json::kOmitEmpty),
                   json::Field(&E2ETestSpec::timeout_seconds, "timeoutSeconds", json::kOmitEmpty),
                   json::Field(&E2ETestSpec::cleanup_timeout_seconds, "cleanupTimeoutSeconds", json::kOmitEmpty),
                   json::Field(&E2ETestSpec::setup_timeout_seconds, "setupTimeoutSeconds", json::kOmitEmpty),
                   json::Field(&E2ETestSpec::skip_delete, "skipDelete", json::kOmitEmpty),
                   json::Field(&E2ETestSpec::default_conditions, "defaultConditions", json::kOmitEmpty),
                   json::Field(&E2ETestSpec::manifests, "manifests", json::kOmitEmpty),
                   json::Field(&E2ETestSpec::extra_resources, "extraResources", json::kOmitEmpty),
                   json::Field(&E2ETestSpec::init_resources, "initResources", json::kOmitEmpty));
};

// Passes itself to ObjectBase as the template argument, so the shared accessors can reach
// type_meta and metadata in this type; those two names must stay.
struct E2ETest : runtime::ObjectBase<E2ETest> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  E2ETestSpec spec;

  static constexpr std::string_view kTypeName = "*v1alpha1.E2ETest";
  void Hub() const {}

  E2ETest DeepCopy() const { return *this; }
  void DeepCopyInto(E2ETest& out) const { out = *this; }

  bool operator==(const E2ETest&) const = default;
  // Inline places apiVersion and kind at the top level, beside metadata and spec, instead of in a
  // nested object.
  static constexpr auto kFields = json::Fields(json::Inline(&E2ETest::type_meta),
                                               json::Field(&E2ETest::metadata, "metadata"),
                                               json::Field(&E2ETest::spec, "spec"));
};

meta::GroupVersion SchemeGroupVersion();
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::e2etests::v1alpha1
