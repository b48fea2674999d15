/*
 * Holds the non-template helpers of record encoding and decoding: type names, value descriptions,
 * error texts and float conversion. A DecodeContext's errors are built from the key path and
 * record name it holds at that moment, so they must be made before the key is popped.
 */
#include "lib/json/record.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>

namespace qo::json::detail {

std::string ShortTypeName(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, so it is copied into `full` and then freed; on
  // failure the mangled name is used.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string full = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  // The part after the last "::" outside template arguments.
  size_t start = 0;
  int depth = 0;
  // Depth hides qualifiers inside brackets: "a::B<c::D>" gives "B<c::D>", and "(anonymous
  // namespace)::Dep" gives "Dep".
  for (size_t i = 0; i + 1 < full.size(); ++i) {
    char c = full[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (depth == 0 && c == ':' && full[i + 1] == ':') {
      start = i + 2;
    }
  }
  return full.substr(start);
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

std::string Describe(const Value& v) {
  std::string out(KindName(v));
  switch (v.type()) {
    case Value::value_t::number_integer:
      out += " " + std::to_string(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += " " + std::to_string(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      out += " ";
      AppendFloat(out, v.get<double>());
      break;
    default:
      break;
  }
  return out;
}

std::string DecodeContext::JoinPath() const {
  std::string p;
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i > 0) p.push_back('.');
    p.append(path_[i]);
  }
  return p;
}

Error DecodeContext::TypeError(std::string_view what, const std::string& type_name) const {
  // A mismatch at the top level has no key to name, so the field part is left out.
  if (struct_name_.empty() || path_.empty()) {
    return Errorf("json: cannot decode {} as {}", what, type_name)
        .WithKind(kUnmarshalTypeError);
  }
  return Errorf("json: cannot decode {} in field {}.{} as {}", what, struct_name_,
                JoinPath(), type_name)
      .WithKind(kUnmarshalTypeError);
}

std::string DecodeContext::FieldPath(std::string_view key) const {
  std::string p = JoinPath();
  if (!p.empty()) p.push_back('.');
  p.append(key);
  return p;
}

Error DecodeContext::UnknownField(std::string_view key) const {
  return Errorf("json: unknown field \"{}\"", FieldPath(key)).WithKind(kUnknownField);
}

// Goes through the shortest decimal text: 0.1f becomes the double 0.1, where a plain cast would
// give 0.10000000149011612.
double Float32ToDouble(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace qo::json::detail
