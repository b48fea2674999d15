/*
 * Derives schemas from sample values through three functions that call one another.
 * InferProperties handles the entries of a map, InferProperty chooses by the JSON type, and
 * InferArrayProperty reduces a list to one item schema. Recursion follows the nesting of the
 * input, and a failure deep inside gains a prefix at each map level on its way out.
 */
#include "internal/crd/infer.h"

#include <fmt/format.h>

namespace qo::crd {

Result<json::Value> InferProperties(const json::Value& values) {
  json::Value out = json::Value::object();
  if (values.is_null()) return out;
  if (!values.is_object()) return Fail(fmt::format("expected a map of properties, got {}", values.type_name()));
  for (const auto& [key, value] : values.items()) {
    auto schema = InferProperty(value);
    if (!schema) return Fail(Wrapf(schema.error(), "error inferring property for key '{}'", key));
    out[key] = std::move(*schema);
  }
  return out;
}

Result<json::Value> InferProperty(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
    // Since null infers as a string, a list such as [a, null] passes the check for mixed types.
    case json::Value::value_t::string:
      return json::Value{{"type", "string"}};
    case json::Value::value_t::boolean:
      return json::Value{{"type", "boolean"}};
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return json::Value{{"type", "number"}};
    case json::Value::value_t::object: {
      json::Value out{{"type", "object"}};
      auto props = InferProperties(value);
      if (!props) return Fail(Wrap(props.error(), "error inferring properties for object"));
      if (!props->empty()) out["properties"] = std::move(*props);
      return out;
    }
    case json::Value::value_t::array:
      return InferArrayProperty(value);
    default:
      return Fail(fmt::format("unsupported value of type {}", value.type_name()));
  }
}

Result<json::Value> InferArrayProperty(const json::Value& list) {
  // Returning here also keeps front() below from being called on an empty list, which is
  // undefined.
  if (list.empty()) return json::Value{{"type", "array"}, {"items", {{"type", "object"}}}};
  json::Value items = QO_TRY(InferProperty(list.front()));
  json::Value merged = json::Value::object();
  // The loop starts again at the first element so that its properties enter the merge too.
  for (const json::Value& element : list) {
    json::Value schema = QO_TRY(InferProperty(element));
    if (schema["type"] != items["type"]) return Fail("mixed types detected in array");
    if (schema["type"] == "object" && schema.contains("properties")) {
      // For [{a: 1}, {b: x}, {a: "y"}], a is first a number, then replaced, giving a string for
      // both a and b.
      for (auto& [key, prop] : schema["properties"].items()) merged[key] = std::move(prop);
    }
  }
  if (items["type"] == "object" && !merged.empty()) items["properties"] = std::move(merged);
  return json::Value{{"type", "array"}, {"items", std::move(items)}};
}

}  // namespace qo::crd
