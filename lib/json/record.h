// Records: C++ structs with a JSON wire form declared once.
//
// A record lists its fields in a static `kFields` table; encoding (ToJSON,
// Marshal) and decoding (FromJSON, Unmarshal) both come from it, following
// Go's encoding/json rules for the equivalent Go struct:
//
//   struct Dep {
//     std::string name;
//     std::optional<std::string> version;
//     std::vector<std::string> tags;
//     static constexpr auto kFields = qo::json::Fields(
//         qo::json::Field(&Dep::name, "name"),
//         qo::json::Field(&Dep::version, "version", qo::json::kOmitEmpty),
//         qo::json::Field(&Dep::tags, "tags", qo::json::kOmitEmpty));
//   };
//
// Member types: bool, integers, float/double, std::string, nested records,
// std::vector<uint8_t> (Go's []byte: a base64 string),
// std::optional<T> and std::unique_ptr/std::shared_ptr<T> (Go pointers: absent
// is null), std::vector<T> (Go slices), std::map<std::string, T> (Go maps),
// raw values (Value / OrderedValue: kept as they are, like interface{} or
// runtime.RawExtension), and any type with an Adapter<T> specialisation.
//
// Encoding:
//   - fields in declaration order; map keys sorted;
//   - kOmitEmpty drops a field holding false, 0, "", an empty vector or map, an
//     absent optional/pointer, or a null / empty raw value; records are never
//     empty (as in Go);
//   - without kOmitEmpty an absent optional/pointer is written as null, and so
//     is an empty vector or map (a Go nil slice or map), unless the field is
//     marked kNonNil (the Go value is never nil: "[]" / "{}"); a
//     std::optional<std::vector<T>> tells the two apart (absent: null, present
//     and empty: "[]");
//   - Inline(&T::member) flattens a nested record's fields into this one (Go's
//     embedded struct): a key belongs to its shallowest field, and a key
//     with several fields at that depth to none (it is neither written nor
//     read), as in Go;
//   - Extra(&T::member) names a catch-all (Value object or
//     std::map<std::string, Value>) whose keys are written after the declared
//     ones that precede it; a key that a field declares is not written twice.
//
// Decoding starts from the value given (FromJSON: a default-constructed
// record, so member initialisers act as defaults) and, as Go does, leaves
// fields whose key is missing or null untouched (null resets optionals,
// pointers, vectors and maps). Keys match exactly first, then ignoring ASCII
// case unless DecodeOptions::case_sensitive. Unknown keys go to the Extra
// member if there is one, are ignored otherwise, or are an error
// `json: unknown field "spec.x"` with disallow_unknown_fields. Type mismatches
// read `json: cannot decode string in field Spec.spec.version as int` (the
// innermost record's name and the path of keys).
//
// A record's name in errors is its `static constexpr std::string_view kName`
// when it has one, else its unqualified C++ type name.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace qo::json {

// Errors for keys no field takes under DecodeOptions::disallow_unknown_fields.
inline constexpr ErrorKind kUnknownField{"json.unknownField"};

// Field flags.
inline constexpr unsigned kOmitEmpty = 1u << 0;
inline constexpr unsigned kNonNil = 1u << 1;

namespace detail {
inline constexpr unsigned kInlineFlag = 1u << 8;
inline constexpr unsigned kExtraFlag = 1u << 9;
}  // namespace detail

template <typename C, typename M>
struct FieldDef {
  using Class = C;
  using Member = M;
  M C::*member;
  std::string_view key;
  unsigned flags = 0;
};

template <typename T>
concept Record = requires { std::tuple_size<std::remove_cvref_t<decltype(T::kFields)>>::value; };

// A field written under `key`.
template <typename C, typename M>
constexpr FieldDef<C, M> Field(M C::*member, std::string_view key, unsigned flags = 0) {
  return FieldDef<C, M>{member, key, flags};
}

// A nested record whose fields are written as this record's own.
template <typename C, typename M>
constexpr FieldDef<C, M> Inline(M C::*member) {
  static_assert(Record<M>, "an Inline member is a record");
  return FieldDef<C, M>{member, std::string_view(), detail::kInlineFlag};
}

// The catch-all member for keys no field declares.
template <typename C, typename M>
constexpr FieldDef<C, M> Extra(M C::*member) {
  static_assert(std::is_same_v<M, Value> || std::is_same_v<M, OrderedValue> ||
                    std::is_same_v<M, std::map<std::string, Value>>,
                "an Extra member is a Value, an OrderedValue or a std::map<std::string, Value>");
  return FieldDef<C, M>{member, std::string_view(), detail::kExtraFlag};
}

// The field table of a record.
template <typename... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// Specialise for types with a wire form of their own (times, quantities,
// enums written as strings):
//   template <> struct qo::json::Adapter<Phase> {
//     static void Encode(const Phase& v, OrderedValue& out);
//     static Status Decode(const Value& in, Phase& out);  // null included
//     static bool IsEmpty(const Phase& v);                // optional
//     static std::string TypeName();                      // optional
//     static Status DecodeMoved(Value&& in, Phase& out);  // optional
//   };
// DecodeMoved, when given, decodes an input that is the decoder's own
// (FromJSON and DecodeInto of a moved value, Unmarshal), taking what it keeps
// out of `in` rather than copying it.
// A Decode error's message is used as it is. Declare the specialisation
// before any record that uses the type.
template <typename T>
struct Adapter;

template <typename T>
concept Adapted = requires(const T& v, OrderedValue& o) { Adapter<T>::Encode(v, o); };

template <typename T>
concept MoveAdapted = Adapted<T> && requires(Value&& in, T& out) { Adapter<T>::DecodeMoved(std::move(in), out); };

struct DecodeOptions {
  // Report keys that no field takes (Go's Decoder.DisallowUnknownFields).
  bool disallow_unknown_fields = false;
  // Match keys exactly only (no ASCII case-insensitive fallback).
  bool case_sensitive = false;
  // When set, keys that no field takes (and no catch-all keeps) are
  // appended here as their path of keys ("spec.x", as the error of
  // disallow_unknown_fields names them; list elements add no key), in the
  // order met. Decoding goes on.
  std::vector<std::string>* unknown_fields = nullptr;
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsPointer : std::false_type {};
template <typename T>
struct IsPointer<std::unique_ptr<T>> : std::true_type {};
template <typename T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
inline constexpr bool kIsRaw = std::is_same_v<T, Value> || std::is_same_v<T, OrderedValue>;
template <typename T>
inline constexpr bool kIsExtraType = kIsRaw<T> || std::is_same_v<T, std::map<std::string, Value>>;

// The unqualified name of a C++ type from its mangled name.
std::string ShortTypeName(const char* mangled);

template <typename T>
std::string RecordName() {
  if constexpr (requires { T::kName; }) {
    return std::string(T::kName);
  } else {
    return ShortTypeName(typeid(T).name());
  }
}

template <typename T>
const std::string& RecordNameRef() {
  static const std::string name = RecordName<T>();
  return name;
}

// Go's name for the type a member decodes as.
template <typename T>
std::string TypeName() {
  if constexpr (Adapted<T>) {
    if constexpr (requires { Adapter<T>::TypeName(); }) {
      return Adapter<T>::TypeName();
    } else {
      return ShortTypeName(typeid(T).name());
    }
  } else if constexpr (Record<T>) {
    return RecordName<T>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (kIsRaw<T>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsPointer<T>::value) {
    return "*" + TypeName<typename T::element_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: give it an Adapter");
  }
}

// The JSON kind of a value as Go's errors name it ("string", "number", ...).
std::string_view KindName(const Value& v);
// "number 1.5" for a number, the kind name otherwise (for numeric targets).
std::string Describe(const Value& v);

// Where decoding is, for error messages.
class DecodeContext {
 public:
  explicit DecodeContext(const DecodeOptions& opts, bool moving = false, bool has_unsigned = false)
      : opts_(opts), moving_(moving), has_unsigned_(has_unsigned) {}
  // True when the input may hold integers past int64 kept as unsigned: raw
  // values get them as floats, as Go's generic decoding does.
  bool has_unsigned() const { return has_unsigned_; }
  // True when the input is the decoder's own: strings and raw values are
  // moved out of it rather than copied.
  bool moving() const { return moving_; }
  const DecodeOptions& options() const { return opts_; }

  Error TypeError(std::string_view what, const std::string& type_name) const;
  Error UnknownField(std::string_view key) const;
  // The path of keys to `key` inside the current record ("spec.key").
  std::string FieldPath(std::string_view key) const;

  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }
  std::string_view struct_name() const { return struct_name_; }
  void set_struct_name(std::string_view n) { struct_name_ = n; }

 private:
  std::string JoinPath() const;
  const DecodeOptions& opts_;
  bool moving_;
  bool has_unsigned_;
  std::vector<std::string_view> path_;
  std::string_view struct_name_;
};

// Calls f on each field definition of a table in order.
template <typename Tuple, typename F>
constexpr void ForEachField(const Tuple& t, F&& f) {
  std::apply([&](const auto&... fd) { (f(fd), ...); }, t);
}
// Calls f on each field definition until it returns true; returns whether one did.
template <typename Tuple, typename F>
constexpr bool AnyField(const Tuple& t, F&& f) {
  return std::apply([&](const auto&... fd) { return (f(fd) || ...); }, t);
}

template <typename FD>
using MemberOf = typename std::remove_cvref_t<FD>::Member;

// A field of a record with its inline records expanded (depth first, in
// declaration order): its key, how many inline records deep it sits, and
// whether it owns its key. As in Go, a key belongs to its one shallowest
// field; a key with several fields at the shallowest depth belongs to none.
struct FlatField {
  std::string_view key;
  int depth;
  bool live;
};

template <Record T>
void CollectFlat(std::vector<FlatField>& out, int depth) {
  ForEachField(T::kFields, [&](const auto& fd) {
    using M = MemberOf<decltype(fd)>;
    if constexpr (Record<M>) {
      if (fd.flags & kInlineFlag) {
        CollectFlat<M>(out, depth + 1);
        return;
      }
    }
    if ((fd.flags & kExtraFlag) == 0) out.push_back(FlatField{fd.key, depth, false});
  });
}

template <Record T>
const std::vector<FlatField>& Flat() {
  static const std::vector<FlatField> flat = [] {
    std::vector<FlatField> f;
    CollectFlat<T>(f, 0);
    for (FlatField& a : f) {
      int min_depth = a.depth;
      for (const FlatField& b : f) {
        if (b.key == a.key) min_depth = std::min(min_depth, b.depth);
      }
      int at_min = 0;
      for (const FlatField& b : f) {
        if (b.key == a.key && b.depth == min_depth) ++at_min;
      }
      a.live = a.depth == min_depth && at_min == 1;
    }
    return f;
  }();
  return flat;
}

// True when some field of the flattened record declares `k`.
inline bool Declares(const std::vector<FlatField>& flat, std::string_view k) {
  for (const FlatField& f : flat) {
    if (f.key == k) return true;
  }
  return false;
}

inline bool Contains(const std::vector<std::string_view>& keys, std::string_view k) {
  for (std::string_view x : keys) {
    if (x == k) return true;
  }
  return false;
}

// Turns unsigned integers into floats throughout `v`.
template <typename J>
void UnsignedToFloat(J& root) {
  std::vector<J*> todo = {&root};
  while (!todo.empty()) {
    J* v = todo.back();
    todo.pop_back();
    if (v->is_number_unsigned()) {
      *v = static_cast<double>(v->template get<uint64_t>());
    } else if (v->is_structured()) {
      for (auto& e : *v) todo.push_back(&e);
    }
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (Adapted<T>) {
    if constexpr (requires { Adapter<T>::IsEmpty(v); }) {
      return Adapter<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (kIsRaw<T>) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsPointer<T>::value) {
    return v == nullptr;
  } else {
    return v.empty();
  }
}

// Go prints a float32 from its own shortest digits.
double Float32ToDouble(float f);

template <Record T>
void EncodeRecord(const T& v, OrderedValue& out, const std::vector<FlatField>& flat, size_t& idx);

template <typename T>
void EncodeValue(const T& v, OrderedValue& out, unsigned flags) {
  if constexpr (Adapted<T>) {
    Adapter<T>::Encode(v, out);
  } else if constexpr (Record<T>) {
    out = OrderedValue::object();
    size_t idx = 0;
    EncodeRecord(v, out, Flat<T>(), idx);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<uint64_t>(v);
  } else if constexpr (std::is_same_v<T, float>) {
    out = Float32ToDouble(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (kIsRaw<T>) {
    out = OrderedValue(v);
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (v) {
      // A present vector or map is never nil: empty is written "[]" / "{}".
      EncodeValue(*v, out, kNonNil);
    } else {
      out = nullptr;
    }
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    // Go's []byte: a base64 string.
    if (v.empty() && !(flags & kNonNil)) {
      out = nullptr;
      return;
    }
    std::string text;
    AppendBase64(text, v.data(), v.size());
    out = std::move(text);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && !(flags & kNonNil)) {
      out = nullptr;
      return;
    }
    out = OrderedValue::array();
    auto& arr = out.get_ref<OrderedValue::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) {
      arr.emplace_back();
      EncodeValue(e, arr.back(), 0);
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (v.empty() && !(flags & kNonNil)) {
      out = nullptr;
      return;
    }
    out = OrderedValue::object();
    for (const auto& [k, e] : v) EncodeValue(e, out[k], 0);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: give it an Adapter");
  }
}

template <typename M>
void EncodeExtra(const M& extra, OrderedValue& out, const std::vector<FlatField>& flat) {
  auto put = [&](const std::string& k, const auto& val) {
    if (Declares(flat, k) || out.contains(k)) return;
    out[k] = OrderedValue(val);
  };
  if constexpr (kIsRaw<M>) {
    if (!extra.is_object()) return;
    for (const auto& [k, val] : extra.items()) put(k, val);
  } else {
    for (const auto& [k, val] : extra) put(k, val);
  }
}

template <Record T>
void EncodeRecord(const T& v, OrderedValue& out, const std::vector<FlatField>& flat, size_t& idx) {
  ForEachField(T::kFields, [&](const auto& fd) {
    using M = MemberOf<decltype(fd)>;
    const M& m = v.*(fd.member);
    if constexpr (Record<M>) {
      if (fd.flags & kInlineFlag) {
        EncodeRecord(m, out, flat, idx);
        return;
      }
    }
    if (fd.flags & kExtraFlag) {
      if constexpr (kIsExtraType<M>) EncodeExtra(m, out, flat);
      return;
    }
    if (!flat[idx++].live) return;
    if ((fd.flags & kOmitEmpty) && IsEmpty(m)) return;
    EncodeValue(m, out[std::string(fd.key)], fd.flags);
  });
}

// Direct writing: the same output as ToJSON followed by the generic writer,
// without building the tree.

template <Record T>
void WriteRecordFields(const T& v, Writer& w, const std::vector<FlatField>& flat, size_t& idx,
                       std::vector<std::string_view>& extras);

template <typename T>
void WriteTyped(const T& v, Writer& w, unsigned flags) {
  if constexpr (Adapted<T>) {
    OrderedValue tmp;
    Adapter<T>::Encode(v, tmp);
    w.Raw(tmp);
  } else if constexpr (Record<T>) {
    std::vector<std::string_view> extras;
    size_t idx = 0;
    w.BeginObject();
    WriteRecordFields(v, w, Flat<T>(), idx, extras);
    w.EndObject();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(Float32ToDouble(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (kIsRaw<T>) {
    w.Raw(v);
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (v) {
      WriteTyped(*v, w, kNonNil);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (v.empty() && !(flags & kNonNil)) {
      w.Null();
      return;
    }
    std::string text;
    AppendBase64(text, v.data(), v.size());
    w.String(text);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && !(flags & kNonNil)) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) WriteTyped(e, w, 0);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    if (v.empty() && !(flags & kNonNil)) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteTyped(e, w, 0);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: give it an Adapter");
  }
}

template <typename M>
void WriteExtra(const M& extra, Writer& w, const std::vector<FlatField>& flat, std::vector<std::string_view>& written) {
  auto put = [&](const std::string& k, const auto& val) {
    if (Declares(flat, k) || Contains(written, k)) return;
    w.Key(k);
    w.Raw(val);
    written.push_back(k);
  };
  if constexpr (kIsRaw<M>) {
    if (!extra.is_object()) return;
    for (const auto& [k, val] : extra.template get_ref<const typename M::object_t&>()) put(k, val);
  } else {
    for (const auto& [k, val] : extra) put(k, val);
  }
}

template <Record T>
void WriteRecordFields(const T& v, Writer& w, const std::vector<FlatField>& flat, size_t& idx,
                       std::vector<std::string_view>& extras) {
  ForEachField(T::kFields, [&](const auto& fd) {
    using M = MemberOf<decltype(fd)>;
    const M& m = v.*(fd.member);
    if constexpr (Record<M>) {
      if (fd.flags & kInlineFlag) {
        WriteRecordFields(m, w, flat, idx, extras);
        return;
      }
    }
    if (fd.flags & kExtraFlag) {
      if constexpr (kIsExtraType<M>) WriteExtra(m, w, flat, extras);
      return;
    }
    if (!flat[idx++].live) return;
    if ((fd.flags & kOmitEmpty) && IsEmpty(m)) return;
    w.Key(fd.key);
    WriteTyped(m, w, fd.flags);
  });
}

template <typename T>
Status DecodeValue(const Value& in, T& out, DecodeContext& ctx);

template <Record T>
Status DecodeRecord(const Value& in, T& out, DecodeContext& ctx);

template <typename I>
Status DecodeInteger(const Value& in, I& out, DecodeContext& ctx) {
  using L = std::numeric_limits<I>;
  switch (in.type()) {
    case Value::value_t::number_integer: {
      int64_t x = in.get<int64_t>();
      bool fits;
      if constexpr (std::is_signed_v<I>) {
        fits = x >= static_cast<int64_t>(L::min()) && x <= static_cast<int64_t>(L::max());
      } else {
        fits = x >= 0 && static_cast<uint64_t>(x) <= static_cast<uint64_t>(L::max());
      }
      if (!fits) return Fail(ctx.TypeError(Describe(in), TypeName<I>()));
      out = static_cast<I>(x);
      return Ok();
    }
    case Value::value_t::number_unsigned: {
      uint64_t x = in.get<uint64_t>();
      if (x > static_cast<uint64_t>(L::max())) return Fail(ctx.TypeError(Describe(in), TypeName<I>()));
      out = static_cast<I>(x);
      return Ok();
    }
    case Value::value_t::number_float: {
      // A whole float (as YAML numbers arrive) is taken when it fits.
      double d = in.get<double>();
      bool fits = std::isfinite(d) && d == std::trunc(d);
      if constexpr (std::is_signed_v<I>) {
        // [min, 2^(bits-1)): both bounds are exact doubles.
        fits = fits && d >= static_cast<double>(L::min()) && d < -static_cast<double>(L::min());
      } else {
        fits = fits && d >= 0 && d < 2.0 * static_cast<double>(L::max() / 2 + 1);
      }
      if (!fits) return Fail(ctx.TypeError(Describe(in), TypeName<I>()));
      out = static_cast<I>(d);
      return Ok();
    }
    default:
      return Fail(ctx.TypeError(Describe(in), TypeName<I>()));
  }
}

template <typename M>
void StoreExtra(M& extra, const std::string& key, const Value& val, const DecodeContext& ctx) {
  if constexpr (kIsRaw<M>) {
    if (!extra.is_object()) extra = M::object();
  }
  auto& slot = extra[key];
  if constexpr (std::is_same_v<M, OrderedValue>) {
    slot = M(val);
  } else if (ctx.moving()) {
    slot = std::move(const_cast<Value&>(val));
  } else {
    slot = val;
  }
  if (ctx.has_unsigned()) UnsignedToFloat(slot);
}

// Case-insensitive ASCII comparison (Go also folds a few non-ASCII letters;
// JSON keys of records are ASCII).
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Calls f on the member behind flattened field `target` (counting with
// `idx`), with the context naming the record that holds it.
template <Record T, typename F>
bool VisitFlat(T& out, size_t target, size_t& idx, DecodeContext& ctx, F&& f) {
  return AnyField(T::kFields, [&](const auto& fd) {
    using M = MemberOf<decltype(fd)>;
    if constexpr (Record<M>) {
      if (fd.flags & kInlineFlag) {
        std::string_view saved = ctx.struct_name();
        ctx.set_struct_name(RecordNameRef<M>());
        bool r = VisitFlat(out.*(fd.member), target, idx, ctx, f);
        ctx.set_struct_name(saved);
        return r;
      }
    }
    if (fd.flags & kExtraFlag) return false;
    if (idx++ != target) return false;
    f(out.*(fd.member));
    return true;
  });
}

// Decodes `val` into the field that owns `key` (an exact match first, then,
// unless case-sensitive, the first field whose key matches ignoring case).
// Returns false when no field takes the key; sets `err` on a decoding error.
template <Record T>
bool DecodeField(T& out, const std::string& key, const Value& val, DecodeContext& ctx, std::optional<Error>& err) {
  const std::vector<FlatField>& flat = Flat<T>();
  size_t target = flat.size();
  for (size_t i = 0; i < flat.size(); ++i) {
    if (flat[i].live && flat[i].key == key) {
      target = i;
      break;
    }
  }
  if (target == flat.size() && !ctx.options().case_sensitive) {
    for (size_t i = 0; i < flat.size(); ++i) {
      if (flat[i].live && EqualFoldASCII(flat[i].key, key)) {
        target = i;
        break;
      }
    }
  }
  if (target == flat.size()) return false;
  size_t idx = 0;
  VisitFlat(out, target, idx, ctx, [&](auto& member) {
    ctx.Push(key);
    Status st = DecodeValue(val, member, ctx);
    ctx.Pop();
    if (!st) err = st.error();
  });
  return true;
}

// Stores an unknown key in the first catch-all, outer records first.
template <Record T>
bool DecodeExtra(T& out, const std::string& key, const Value& val, const DecodeContext& ctx) {
  bool done = AnyField(T::kFields, [&](const auto& fd) {
    using M = MemberOf<decltype(fd)>;
    if constexpr (kIsExtraType<M>) {
      if (fd.flags & kExtraFlag) {
        StoreExtra(out.*(fd.member), key, val, ctx);
        return true;
      }
    }
    return false;
  });
  if (done) return true;
  return AnyField(T::kFields, [&](const auto& fd) {
    using M = MemberOf<decltype(fd)>;
    if constexpr (Record<M>) {
      if (fd.flags & kInlineFlag) return DecodeExtra(out.*(fd.member), key, val, ctx);
    }
    return false;
  });
}

template <Record T>
Status DecodeRecord(const Value& in, T& out, DecodeContext& ctx) {
  std::string_view saved = ctx.struct_name();
  ctx.set_struct_name(RecordNameRef<T>());
  std::optional<Error> err;
  for (const auto& [key, val] : in.get_ref<const Value::object_t&>()) {
    bool taken = DecodeField(out, key, val, ctx, err);
    if (err) return Fail(*err);
    if (taken) continue;
    if (DecodeExtra(out, key, val, ctx)) continue;
    if (ctx.options().disallow_unknown_fields) return Fail(ctx.UnknownField(key));
    if (ctx.options().unknown_fields != nullptr) ctx.options().unknown_fields->push_back(ctx.FieldPath(key));
  }
  ctx.set_struct_name(saved);
  return Ok();
}

template <typename T>
Status DecodeValue(const Value& in, T& out, DecodeContext& ctx) {
  if constexpr (Adapted<T>) {
    if constexpr (MoveAdapted<T>) {
      if (ctx.moving()) return Adapter<T>::DecodeMoved(std::move(const_cast<Value&>(in)), out);
    }
    return Adapter<T>::Decode(in, out);
  } else {
    if (in.is_null()) {
      // Go leaves values untouched by null, but empties pointers, slices
      // and maps.
      if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
        out.reset();
      } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
        out.clear();
      } else if constexpr (kIsRaw<T>) {
        out = nullptr;
      }
      return Ok();
    }
    if constexpr (Record<T>) {
      if (!in.is_object()) return Fail(ctx.TypeError(KindName(in), TypeName<T>()));
      return DecodeRecord(in, out, ctx);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!in.is_boolean()) return Fail(ctx.TypeError(KindName(in), TypeName<T>()));
      out = in.get<bool>();
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      return DecodeInteger(in, out, ctx);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!in.is_number()) return Fail(ctx.TypeError(KindName(in), TypeName<T>()));
      double d = in.get<double>();
      if constexpr (std::is_same_v<T, float>) {
        if (std::abs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
          return Fail(ctx.TypeError(Describe(in), TypeName<T>()));
        }
      }
      out = static_cast<T>(d);
      return Ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!in.is_string()) return Fail(ctx.TypeError(KindName(in), TypeName<T>()));
      if (ctx.moving()) {
        out = std::move(const_cast<std::string&>(in.get_ref<const std::string&>()));
      } else {
        out = in.get_ref<const std::string&>();
      }
      return Ok();
    } else if constexpr (kIsRaw<T>) {
      if constexpr (std::is_same_v<T, Value>) {
        if (ctx.moving()) {
          out = std::move(const_cast<Value&>(in));
        } else {
          out = in;
        }
      } else {
        out = T(in);
      }
      if (ctx.has_unsigned()) UnsignedToFloat(out);
      return Ok();
    } else if constexpr (IsOptional<T>::value) {
      if (!out) out.emplace();
      return DecodeValue(in, *out, ctx);
    } else if constexpr (IsPointer<T>::value) {
      using E = typename T::element_type;
      if (!out) {
        if constexpr (std::is_same_v<T, std::unique_ptr<E>>) {
          out = std::make_unique<E>();
        } else {
          out = std::make_shared<E>();
        }
      }
      return DecodeValue(in, *out, ctx);
    } else if constexpr (IsVector<T>::value) {
      if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        if (in.is_string()) {
          Base64Result r = DecodeBase64(in.get_ref<const std::string&>());
          if (r.bad_at) return Fail(Errorf("illegal base64 data at input byte {}", *r.bad_at));
          out = std::move(r.bytes);
          return Ok();
        }
      }
      if (!in.is_array()) return Fail(ctx.TypeError(KindName(in), TypeName<T>()));
      const auto& arr = in.get_ref<const Value::array_t&>();
      out.clear();
      out.reserve(arr.size());
      for (const Value& e : arr) {
        out.emplace_back();
        QO_TRY(DecodeValue(e, out.back(), ctx));
      }
      return Ok();
    } else if constexpr (IsStringMap<T>::value) {
      if (!in.is_object()) return Fail(ctx.TypeError(KindName(in), TypeName<T>()));
      for (const auto& [k, e] : in.get_ref<const Value::object_t&>()) {
        typename T::mapped_type m{};
        ctx.Push(k);
        Status st = DecodeValue(e, m, ctx);
        ctx.Pop();
        if (!st) return st;
        out.insert_or_assign(k, std::move(m));
      }
      return Ok();
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form: give it an Adapter");
    }
  }
}

}  // namespace detail

// The wire form of `v` (records in declaration order).
template <typename T>
OrderedValue ToJSON(const T& v) {
  OrderedValue out;
  detail::EncodeValue(v, out, 0);
  return out;
}

// Decodes `in` over `out` (fields missing from `in` keep their values).
template <typename T>
Status DecodeInto(const Value& in, T& out, const DecodeOptions& opts = {}) {
  detail::DecodeContext ctx(opts);
  return detail::DecodeValue(in, out, ctx);
}

// As above, taking strings and raw values out of `in` instead of copying
// them; `in` is left valid but unspecified.
template <typename T>
Status DecodeInto(Value&& in, T& out, const DecodeOptions& opts = {}) {
  detail::DecodeContext ctx(opts, true);
  return detail::DecodeValue(in, out, ctx);
}

// Decodes `in` into a new T.
template <typename T>
Result<T> FromJSON(const Value& in, const DecodeOptions& opts = {}) {
  T out{};
  QO_TRY(DecodeInto(in, out, opts));
  return out;
}

// Decodes `in` into a new T, moving strings and raw values out of it.
template <typename T>
Result<T> FromJSON(Value&& in, const DecodeOptions& opts = {}) {
  T out{};
  QO_TRY(DecodeInto(std::move(in), out, opts));
  return out;
}

// Decodes an ordered value (converted to a generic one first, so keys are
// visited in sorted order).
template <typename T>
Result<T> FromJSON(const OrderedValue& in, const DecodeOptions& opts = {}) {
  return FromJSON<T>(Value(in), opts);
}

template <typename T>
concept NotGeneric = !detail::kIsRaw<std::remove_cvref_t<T>>;

// Appends the JSON text of a record or other typed value to `out`, written
// directly from its fields. On error `out` is left as it was.
template <NotGeneric T>
Status AppendValue(std::string& out, const T& v, const WriteOptions& opts = {}) {
  Writer w(out, opts);
  detail::WriteTyped(v, w, 0);
  return w.Finish();
}

// Compact JSON text of a record or other typed value.
template <NotGeneric T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  QO_TRY(AppendValue(out, v));
  return out;
}

// Indented JSON text of a record or other typed value.
template <NotGeneric T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix = "", std::string_view indent = "  ") {
  std::string out;
  QO_TRY(AppendValue(out, v, WriteOptions{.escape_html = true, .prefix = std::string(prefix),
                                          .indent = std::string(indent)}));
  return out;
}

// Parses `text` and decodes it into a T. Syntax errors come first. Integers
// past int64 reach uint64 fields exactly and raw values as floats (Go's typed
// and generic decoding).
template <typename T>
Result<T> Unmarshal(std::string_view text, const DecodeOptions& opts = {}) {
  bool has_unsigned = false;
  Value v = QO_TRY(ParseKeepingUint64(text, &has_unsigned));
  T out{};
  detail::DecodeContext ctx(opts, true, has_unsigned);
  QO_TRY(detail::DecodeValue(v, out, ctx));
  return out;
}

}  // namespace qo::json
