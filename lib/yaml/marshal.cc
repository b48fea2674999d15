/*
 * Prunes JSON trees and writes them as YAML, and turns YAML into JSON text. For a single object
 * the options are applied to the default set first, then the listed paths are removed from the
 * caller's tree in place, and only then is the tree written. Generic values go straight to the
 * writer. A failed removal ends the call before anything is written.
 */
#include "lib/yaml/marshal.h"

#include <fmt/format.h>

#include "lib/gofmt/value.h"
#include "lib/yaml/resolve.h"

namespace qo::yaml {
namespace {

// Joins the first `n` keys, each with a dot before it: `metadata` and `labels` give
// `.metadata.labels`. `n` must not exceed the path's length.
std::string JSONPath(const FieldPath& path, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += "." + path[i];
  return out;
}

// Go's %T of a generic value.
std::string_view GoType(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::number_integer: return "int64";
    case json::Value::value_t::number_unsigned: return "uint64";
    case json::Value::value_t::number_float: return "float64";
    case json::Value::value_t::array: return "[]interface {}";
    case json::Value::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}

// Deletes the last key of `path` when every key before it leads to a map.
void RemoveNestedField(json::Value& object, const FieldPath& path) {
  if (path.empty()) return;
  // `m` points into the caller's tree, so the erase at the end changes that tree and not a copy.
  json::Value* m = &object;
  for (size_t i = 0; i + 1 < path.size(); i++) {
    if (!m->is_object()) return;
    auto it = m->find(path[i]);
    if (it == m->end()) return;
    m = &*it;
  }
  if (m->is_object()) m->erase(path.back());
}

// The value at `path`: nullptr when a key is missing or a value on the way
// is null; an error when one is neither a map nor null.
Result<const json::Value*> NestedField(const json::Value& object, const FieldPath& path) {
  const json::Value* val = &object;
  for (size_t i = 0; i < path.size(); i++) {
    // Null has to be tested before the map check, or a null parent would be reported as an error
    // instead of as an absent field.
    if (val->is_null()) return nullptr;
    if (!val->is_object()) {
      // The path in the message includes the key being looked up, hence `i + 1`: when `metadata`
      // is a string, the error names `.metadata.creationTimestamp`.
      return Fail(fmt::format("{} accessor error: {} is of the type {}, expected map[string]interface{{}}",
                              JSONPath(path, i + 1), gofmt::FormatValue(*val), GoType(*val)));
    }
    auto it = val->find(path[i]);
    if (it == val->end()) return nullptr;
    val = &*it;
  }
  return val;
}

}  // namespace

MarshalOptions DefaultMarshalOptions() {
  MarshalOptions o;
  o.remove_nil_fields.push_back({"metadata", "creationTimestamp"});
  return o;
}

MarshalOption RemoveField(std::string_view dotted_path) {
  FieldPath path;
  size_t start = 0;
  for (;;) {
    size_t dot = dotted_path.find('.', start);
    // Every dot separates, so a key that itself contains a dot cannot be addressed this way.
    path.emplace_back(dotted_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The option owns its keys, because the view passed in may be gone when the option runs.
  return [path = std::move(path)](MarshalOptions& o) { o.remove_fields.push_back(path); };
}

namespace detail {

Status Remove(json::Value& object, const std::vector<MarshalOption>& opts) {
  MarshalOptions o = DefaultMarshalOptions();
  for (const MarshalOption& opt : opts) opt(o);
  // These removals come first, so removing `metadata` whole also keeps the null lookup below it
  // from failing on a `metadata` that is no map. If a lookup does fail, the removals already made
  // stay in `object`.
  for (const FieldPath& path : o.remove_fields) RemoveNestedField(object, path);
  for (const FieldPath& path : o.remove_nil_fields) {
    const json::Value* field = QO_TRY(NestedField(object, path));
    // Two kinds of nothing: `nullptr` means that there is no such field, a pointer to a null value
    // means one to remove.
    if (field != nullptr && field->is_null()) RemoveNestedField(object, path);
  }
  return Ok();
}

Result<std::string> Write(const json::Value& v) { return qo::yaml::JSONToYAML(v); }

std::string ScalarText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::Value::value_t::number_float: return qo::yaml::FormatFloatG32(static_cast<float>(v.get<double>()));
    default: return {};
  }
}
Result<std::string> Write(const json::OrderedValue& v) { return qo::yaml::JSONToYAML(v); }

}  // namespace detail

Result<std::string> Marshal(const json::Value& value, const std::vector<MarshalOption>&) {
  return detail::Write(value);
}

Result<std::string> Marshal(const json::OrderedValue& value, const std::vector<MarshalOption>&) {
  return detail::Write(value);
}

Result<std::string> MarshalUnstructured(json::Value& object, const std::vector<MarshalOption>& opts) {
  QO_TRY(detail::Remove(object, opts));
  return detail::Write(object);
}

Result<std::string> YAMLToJSONText(std::string_view yaml) {
  json::Value v = QO_TRY(YAMLToJSON(yaml));
  return json::Marshal(v);
}

}  // namespace qo::yaml
