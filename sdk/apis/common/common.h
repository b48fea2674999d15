// Values shared by the Space API groups: free-form JSON values and objects,
// and references to objects in the same namespace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/apis/crossplane/crossplane.h"
#include "sdk/apis/meta/labels.h"
#include "sdk/apis/meta/meta.h"

namespace qo::common {

// Any JSON value; null is the absent value. Its JSON form is the value
// itself. Whole numbers without a decimal point that fit 64 bits are held as
// integers, every other number as a float.
struct JSON {
  json::Value object;

  // The compact JSON text (Go's writing rules); null when absent.
  Result<std::string> MarshalJSON() const;
  // Reads `text` over the value; on error the value is unchanged.
  Status UnmarshalJSON(std::string_view text);
  // The JSON text, or the empty text when writing fails.
  std::string String() const;
  // A schema built for the type leaves its type and format open.
  static std::vector<std::string> OpenAPISchemaType() { return {}; }
  static std::string OpenAPISchemaFormat() { return {}; }

  bool operator==(const JSON&) const = default;
};

// A free-form JSON object (null when absent) that can read and write
// Crossplane conditions under its "status".
struct JSONObject {
  json::Value object;  // null (absent) or an object

  bool Absent() const { return object.is_null(); }

  Result<std::string> MarshalJSON() const;
  // Null makes the object absent; an object's keys are set over the held
  // ones (an absent object is created first); any other value is an error
  // and leaves the object unchanged.
  Status UnmarshalJSON(std::string_view text);
  std::string String() const;
  static std::vector<std::string> OpenAPISchemaType() { return {}; }
  static std::string OpenAPISchemaFormat() { return {}; }

  // The first condition of type `t` under status.conditions; a condition of
  // that type with status "Unknown" when there is none; the empty condition
  // when the object is absent, has no status, or its status cannot be read
  // as a conditioned status.
  crossplane::Condition GetCondition(std::string_view t) const;
  // The status read as GetCondition reads it; nothing when GetCondition
  // would give the empty condition. For reading several conditions at once.
  std::optional<crossplane::ConditionedStatus> GetConditionedStatus() const;
  // Merges the conditions into status.conditions by Crossplane's rule,
  // creating "status" when missing; a status that is not an object (null
  // included) is left as it is.
  void SetConditions(std::initializer_list<crossplane::Condition> cs);
  void SetConditions(std::span<const crossplane::Condition> cs);

  bool operator==(const JSONObject&) const = default;
};

// Applies the reading rule to a value of `JSONObject` (object or null).
Status MergeObject(const json::Value& in, JSONObject& out);
// As above, taking the keys out of `in` (left valid but unspecified) instead
// of copying them.
Status MergeObject(json::Value&& in, JSONObject& out);

// A reference to an object in the same namespace by API group, kind and name.
struct TypedLocalObjectReference {
  std::optional<std::string> api_group;
  std::string kind;
  std::string name;

  bool operator==(const TypedLocalObjectReference&) const = default;
  static constexpr std::string_view kName = "TypedLocalObjectReference";
  static constexpr auto kFields =
      json::Fields(json::Field(&TypedLocalObjectReference::api_group, "apiGroup", json::kOmitEmpty),
                   json::Field(&TypedLocalObjectReference::kind, "kind", json::kOmitEmpty),
                   json::Field(&TypedLocalObjectReference::name, "name", json::kOmitEmpty));
};

// An object's labels and name as label selectors ask for them. Holds the
// metadata by reference; every question reads it anew.
class MatchableObject : public meta::Labels {
 public:
  explicit MatchableObject(const meta::ObjectMeta& obj) : obj_(obj) {}
  bool Has(std::string_view key) const override { return meta::MapLabels(obj_.labels).Has(key); }
  std::string Get(std::string_view key) const override { return meta::MapLabels(obj_.labels).Get(key); }
  std::optional<std::string> Lookup(std::string_view key) const override {
    return meta::MapLabels(obj_.labels).Lookup(key);
  }
  const std::string& GetName() const { return obj_.name; }

 private:
  const meta::ObjectMeta& obj_;
};

// The resource-selector rule: when `names` is not empty the object's name
// must equal one of them exactly; then, when `label_selectors` is not empty,
// they are converted and tried in order and the first that matches chooses
// the object. A conversion failure returns its error at once.
Result<bool> MatchResourceSelector(const std::vector<meta::LabelSelector>& label_selectors,
                                   const std::vector<std::string>& names, const meta::ObjectMeta& obj);

}  // namespace qo::common

namespace qo::json {

template <>
struct Adapter<common::JSON> {
  static void Encode(const common::JSON& v, OrderedValue& out) { out = OrderedValue(v.object); }
  static Status Decode(const Value& in, common::JSON& out) {
    out.object = in;
    return Ok();
  }
  static Status DecodeMoved(Value&& in, common::JSON& out) {
    out.object = std::move(in);
    return Ok();
  }
  static std::string TypeName() { return "common.JSON"; }
};

template <>
struct Adapter<common::JSONObject> {
  static void Encode(const common::JSONObject& v, OrderedValue& out) { out = OrderedValue(v.object); }
  static Status Decode(const Value& in, common::JSONObject& out) { return common::MergeObject(in, out); }
  static Status DecodeMoved(Value&& in, common::JSONObject& out) { return common::MergeObject(std::move(in), out); }
  static std::string TypeName() { return "common.JSONObject"; }
};

}  // namespace qo::json
