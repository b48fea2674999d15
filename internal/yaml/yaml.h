// The program's YAML marshaller: Kubernetes-style YAML (JSON field names,
// sorted keys) with unwanted fields dropped from single objects first.
//
//   auto text = Marshal(object, {RemoveField("status")});
//
// Marshal of a single object (a record, or an unstructured object given
// through MarshalUnstructured) removes the paths of `removeFields` wherever
// present and those of `removeNilFields` (by default metadata.creationTimestamp)
// when they hold null. Maps, lists and arrays are written as they are.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::internal_yaml {

// Map keys from the top of an object: {"metadata", "creationTimestamp"}.
using fieldPath = std::vector<std::string>;

struct marshalOptions {
  // Paths removed whenever present.
  std::vector<fieldPath> removeFields;
  // Paths removed when their value is null.
  std::vector<fieldPath> removeNilFields;
};

// The defaults: nothing in removeFields, metadata.creationTimestamp in
// removeNilFields.
marshalOptions DefaultMarshalOptions();

using MarshalOption = std::function<void(marshalOptions&)>;

// Removes the field at a dotted path ("status", "spec.operationTemplate.metadata").
MarshalOption RemoveField(std::string_view dotted_path);

namespace detail {

// Applies the options and the removals to an object; a path through a value
// that is not a map fails for removeNilFields.
Status Remove(json::Value& object, const std::vector<MarshalOption>& opts);
Result<std::string> Write(const json::Value& v);
Result<std::string> Write(const json::OrderedValue& v);

}  // namespace detail

// A generic map, list or value: written directly, without removals.
Result<std::string> Marshal(const json::Value& value, const std::vector<MarshalOption>& opts = {});
Result<std::string> Marshal(const json::OrderedValue& value, const std::vector<MarshalOption>& opts = {});

// An unstructured object: the removals are made in `object` itself, then it
// is written.
Result<std::string> MarshalUnstructured(json::Value& object, const std::vector<MarshalOption>& opts = {});

// A record: converted to its JSON form, the removals made, then written.
template <json::Record T>
Result<std::string> Marshal(const T& value, const std::vector<MarshalOption>& opts = {}) {
  json::Value tree(json::ToJSON(value));
  QO_TRY(detail::Remove(tree, opts));
  return detail::Write(tree);
}

// A record by reference; an absent one fails as the object converter does.
template <json::Record T>
Result<std::string> Marshal(const T* value, const std::vector<MarshalOption>& opts = {}) {
  if (value == nullptr) return Fail("ToUnstructured requires a non-nil pointer to an object, got <nil>");
  return Marshal(*value, opts);
}

// Lists, arrays and maps of anything with a JSON form: no removals.
template <typename T>
Result<std::string> Marshal(const std::vector<T>& value, const std::vector<MarshalOption>& = {}) {
  return detail::Write(json::ToJSON(value));
}
template <typename T, size_t N>
Result<std::string> Marshal(const std::array<T, N>& value, const std::vector<MarshalOption>& = {}) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const T& item : value) list.push_back(json::ToJSON(item));
  return detail::Write(list);
}
template <typename T>
Result<std::string> Marshal(const std::map<std::string, T>& value, const std::vector<MarshalOption>& = {}) {
  return detail::Write(json::ToJSON(value));
}

// The first YAML document as compact JSON text ("null" when there is none).
Result<std::string> YAMLToJSON(std::string_view yaml);

// Fills `target` the Kubernetes way: the YAML becomes JSON, which is decoded
// by JSON field names over the target's current values.
template <typename T>
Status Unmarshal(std::string_view yaml, T& target, const json::DecodeOptions& opts = {}) {
  auto value = qo::yaml::YAMLToJSON(yaml);
  if (!value) return Fail(WrapWithMessage(value.error(), "error converting YAML to JSON: " + value.error().Message()));
  Status st = json::DecodeInto(*value, target, opts);
  if (!st) {
    return Fail(WrapWithMessage(st.error(), "error unmarshaling JSON: while decoding JSON: " + st.error().Message()));
  }
  return Ok();
}

}  // namespace qo::internal_yaml
