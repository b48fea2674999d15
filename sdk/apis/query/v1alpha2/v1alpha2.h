// The query.spaces.morvane.io/v1alpha2 API group: the three query kinds, by
// scope, and their registration.
//
//   SpaceQuery  every control plane of the Space    (no namespace, no name)
//   GroupQuery  every control plane of one group     (namespace = the group)
//   Query       one control plane                    (namespace = group, name = control plane)
//
// A query is sent by creating it; the object the create returns carries the
// answer in "response". There are no list kinds.
#pragma once

#include <optional>
#include <string_view>

#include "lib/errors/errors.h"
#include "sdk/apis/query/v1alpha2/types.h"
#include "sdk/apis/runtime/object.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::query::v1alpha2 {

inline constexpr std::string_view kGroup = "query.spaces.morvane.io";
inline constexpr std::string_view kVersion = "v1alpha2";
inline meta::GroupVersion SchemeGroupVersion() { return {std::string(kGroup), std::string(kVersion)}; }

inline constexpr std::string_view kSpaceQueryKind = "SpaceQuery";
inline constexpr std::string_view kGroupQueryKind = "GroupQuery";
inline constexpr std::string_view kQueryKind = "Query";

// One query kind: type fields, metadata, the request and the answer, written
// in this order (spec and response only when present).
template <runtime::KindName Name>
struct QueryKind : public runtime::ObjectBase<QueryKind<Name>> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  std::optional<QuerySpec> spec;
  std::optional<QueryResponse> response;

  bool operator==(const QueryKind&) const = default;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto kFields =
      json::Fields(json::Inline(&QueryKind::type_meta), json::Field(&QueryKind::metadata, "metadata"),
                   json::Field(&QueryKind::spec, "spec", json::kOmitEmpty),
                   json::Field(&QueryKind::response, "response", json::kOmitEmpty));
};

using SpaceQuery = QueryKind<"SpaceQuery">;
using GroupQuery = QueryKind<"GroupQuery">;
using Query = QueryKind<"Query">;

// Answers are read with exact key matching; unknown keys are ignored.
inline json::DecodeOptions ResponseDecodeOptions() {
  json::DecodeOptions o;
  o.case_sensitive = true;
  return o;
}

// Registers the three kinds (SpaceQuery cluster-wide, the others in the
// group's namespace) with the option and watch-event kinds of the group
// version. Registering again changes nothing.
Status AddToScheme(runtime::Scheme& scheme);

}  // namespace qo::query::v1alpha2
