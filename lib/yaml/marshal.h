// Kubernetes-style YAML: JSON field names, sorted keys, with unwanted fields
// dropped from single objects first, and the reader that fills records the
// same way.
//
//   auto text = Marshal(object, {RemoveField("status")});
//
// Marshal of a single object (a record, or an unstructured object given
// through MarshalUnstructured) removes the paths of `remove_fields` wherever
// present and those of `remove_nil_fields` (by default metadata.creationTimestamp)
// when they hold null. Maps, lists and arrays are written as they are.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::yaml {

// Map keys from the top of an object: {"metadata", "creationTimestamp"}.
using FieldPath = std::vector<std::string>;

struct MarshalOptions {
  // Paths removed whenever present.
  std::vector<FieldPath> remove_fields;
  // Paths removed when their value is null.
  std::vector<FieldPath> remove_nil_fields;
};

// The defaults: nothing in remove_fields, metadata.creationTimestamp in
// remove_nil_fields.
MarshalOptions DefaultMarshalOptions();

using MarshalOption = std::function<void(MarshalOptions&)>;

// Removes the field at a dotted path ("status", "spec.operationTemplate.metadata").
MarshalOption RemoveField(std::string_view dotted_path);

namespace detail {

// Applies the options and the removals to an object; a path through a value
// that is not a map fails for remove_nil_fields.
Status Remove(json::Value& object, const std::vector<MarshalOption>& opts);
Result<std::string> Write(const json::Value& v);
Result<std::string> Write(const json::OrderedValue& v);

// The text a number or boolean takes in a string field ("1.5", "true").
std::string ScalarText(const json::Value& v);

template <typename T>
void CoerceToTarget(json::Value& v);

using CoerceFn = void (*)(json::Value&);

// The JSON keys of a record's fields (inline records flattened, outer keys
// first) with the coercion of each field's type.
template <json::Record T>
const std::vector<std::pair<std::string_view, CoerceFn>>& CoercedFields() {
  static const std::vector<std::pair<std::string_view, CoerceFn>> fields = [] {
    std::vector<std::pair<std::string_view, CoerceFn>> direct, inlined;
    json::detail::ForEachField(T::kFields, [&](const auto& fd) {
      using M = json::detail::MemberOf<decltype(fd)>;
      if (fd.flags & json::detail::kInlineFlag) {
        if constexpr (json::Record<M>) {
          const auto& inner = CoercedFields<M>();
          inlined.insert(inlined.end(), inner.begin(), inner.end());
        }
      } else if ((fd.flags & json::detail::kExtraFlag) == 0) {
        direct.emplace_back(fd.key, &CoerceToTarget<M>);
      }
    });
    direct.insert(direct.end(), inlined.begin(), inlined.end());
    return direct;
  }();
  return fields;
}

// Numbers and booleans bound for string members become strings, as the
// Kubernetes YAML reader does for its target (version: 1.20 reads as "1.2").
template <typename T>
void CoerceToTarget(json::Value& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    if (v.is_number() || v.is_boolean()) v = ScalarText(v);
  } else if constexpr (json::detail::kIsRaw<U> || json::Adapted<U>) {
    // kept as they are
  } else if constexpr (json::detail::IsOptional<U>::value) {
    CoerceToTarget<typename U::value_type>(v);
  } else if constexpr (json::detail::IsPointer<U>::value) {
    CoerceToTarget<typename U::element_type>(v);
  } else if constexpr (json::detail::IsVector<U>::value) {
    if (v.is_array()) {
      for (json::Value& item : v) CoerceToTarget<typename U::value_type>(item);
    }
  } else if constexpr (json::detail::IsStringMap<U>::value) {
    if (v.is_object()) {
      for (auto& item : v.items()) CoerceToTarget<typename U::mapped_type>(item.value());
    }
  } else if constexpr (json::Record<U>) {
    if (!v.is_object()) return;
    const auto& fields = CoercedFields<U>();
    for (auto& item : v.items()) {
      CoerceFn fn = nullptr;
      for (const auto& [key, f] : fields) {
        if (key == item.key()) {
          fn = f;
          break;
        }
        if (fn == nullptr && json::detail::EqualFoldASCII(key, item.key())) fn = f;
      }
      if (fn != nullptr) fn(item.value());
    }
  }
}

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
Result<std::string> YAMLToJSONText(std::string_view yaml);

// Fills `target` the Kubernetes way: the YAML becomes JSON, which is decoded
// by JSON field names over the target's current values. Numbers and booleans
// written where the target has a string become that string (integers in
// decimal, floats at 32-bit precision: 1.20 gives "1.2", true gives "true").
template <typename T>
Status Unmarshal(std::string_view yaml, T& target, const json::DecodeOptions& opts = {}) {
  auto value = YAMLToJSON(yaml);
  if (!value) return Fail(WrapWithMessage(value.error(), "error converting YAML to JSON: " + value.error().Message()));
  detail::CoerceToTarget<T>(*value);
  Status st = json::DecodeInto(*value, target, opts);
  if (!st) {
    return Fail(WrapWithMessage(st.error(), "error unmarshaling JSON: while decoding JSON: " + st.error().Message()));
  }
  return Ok();
}

}  // namespace qo::yaml
