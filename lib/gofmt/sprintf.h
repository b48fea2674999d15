// Go's fmt.Sprintf and fmt.Errorf over C++ values, for texts written with Go
// verbs: "function %d: name %q is already used by function %d".
//
// Verbs: %v %s %q %d %t %b %o %O %x %X %c %U %e %E %f %F %g %G %T %% (%b %x %X
// on floats as strconv's binary and hexadecimal forms) and, in
// Errorf, %w; flags + - # space 0, width and precision (also as *), argument
// indexes ("%[2]d %[1]d"). Wrong verbs, missing and extra arguments and bad
// indexes print as Go prints them: "%!d(string=x)", "%!s(MISSING)",
// "%!(EXTRA int=1)", "%!(NOVERB)", "%!d(BADINDEX)". Byte ranges
// (vector<uint8_t>, ...) are Go's []byte: %s %q %x %X print their bytes.
// Not supported: %#v Go-syntax for lists and maps, and %p.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"
#include "lib/gofmt/value.h"

namespace qo::gofmt {

// The kind of errors Errorf makes with several %w (Go's *fmt.wrapErrors).
inline constexpr ErrorKind kWrapErrors{"*fmt.wrapErrors"};

// The Go type name that %T and wrong-verb reports show for a C++ type.
template <typename T>
std::string GoTypeName();

// One formatting argument: a copy of the value in a Go-like shape.
class FormatArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kList, kMap };

  template <typename T>
  FormatArg(const T& v);  // NOLINT: implicit by design

  FormatArg(const nlohmann::json& v);          // NOLINT
  FormatArg(const nlohmann::ordered_json& v);  // NOLINT
  FormatArg(const Error& e);                   // NOLINT

  Kind kind() const { return kind_; }
  const std::string& type() const { return type_; }
  bool b() const { return b_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  int float_bits() const { return float_bits_; }
  const std::string& s() const { return s_; }
  const std::optional<Error>& error() const { return error_; }
  // Whether the value has a text form of its own (a Duration's "1m30s") that
  // %v %s %q %x %X print instead of the number.
  bool has_text() const { return has_text_; }
  // A list's elements, or a map's keys and values alternately, keys sorted.
  const std::vector<FormatArg>& items() const { return items_; }
  // Whether the value is a byte slice ([]uint8): %s %q %x %X print its bytes
  // (held in s()) as a string, the other verbs each element.
  bool bytes() const { return bytes_; }

 private:
  FormatArg() = default;
  template <typename J>
  static FormatArg FromJSON(const J& v);

  Kind kind_ = Kind::kNil;
  std::string type_ = "<nil>";
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  int float_bits_ = 64;
  bool has_text_ = false;
  bool bytes_ = false;
  std::string s_;
  std::optional<Error> error_;
  std::vector<FormatArg> items_;
};

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);
std::string SprintArgs(std::span<const FormatArg> args, bool line);
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args);

// Go's fmt.Sprintf.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> a{FormatArg(args)...};
  return SprintfArgs(format, a);
}

// Go's fmt.Sprint: each value as %v, with a space between two values when
// neither is a string.
template <typename... Args>
std::string Sprint(const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> a{FormatArg(args)...};
  return SprintArgs(a, false);
}

// Go's fmt.Sprintln: each value as %v, spaces between, a line break after.
template <typename... Args>
std::string Sprintln(const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> a{FormatArg(args)...};
  return SprintArgs(a, true);
}

// Go's fmt.Errorf: %w prints its error like %v and makes it a cause of the
// result (one %w: kind kWrapError; several: kWrapErrors; none: a plain error).
template <typename... Args>
Error GoErrorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> a{FormatArg(args)...};
  return ErrorfArgs(format, a);
}

// ---------------------------------------------------------------------------
// Implementation details.

template <typename T>
std::string GoTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (value_detail::ChronoDuration<U>) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, unsigned char>) {
    return "uint8";
  } else if constexpr (std::is_same_v<U, std::byte>) {
    return "uint8";
  } else if constexpr (std::is_same_v<U, signed char>) {
    return "int8";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    if constexpr (sizeof(U) == 2) return "int16";
    if constexpr (std::is_same_v<U, int>) return "int";
    if constexpr (sizeof(U) == 4) return "int32";
    return "int64";
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (sizeof(U) == 2) return "uint16";
    if constexpr (std::is_same_v<U, unsigned>) return "uint";
    if constexpr (sizeof(U) == 4) return "uint32";
    return "uint64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, nlohmann::json> || std::is_same_v<U, nlohmann::ordered_json>) {
    return "interface {}";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return "string";
  } else if constexpr (value_detail::Optional<U>) {
    return "*" + GoTypeName<typename U::value_type>();
  } else if constexpr (value_detail::MapLike<U>) {
    return "map[" + GoTypeName<typename U::key_type>() + "]" + GoTypeName<typename U::mapped_type>();
  } else if constexpr (std::ranges::range<U>) {
    return "[]" + GoTypeName<std::ranges::range_value_t<U>>();
  } else {
    return "?";
  }
}

template <typename T>
FormatArg::FormatArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  type_ = GoTypeName<U>();
  if constexpr (std::is_same_v<U, bool>) {
    kind_ = Kind::kBool;
    b_ = v;
  } else if constexpr (value_detail::ChronoDuration<U>) {
    const auto d = std::chrono::duration_cast<Duration>(v);
    kind_ = Kind::kInt;
    i_ = d.count();
    has_text_ = true;
    s_ = FormatDuration(d);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && !std::is_same_v<U, char>) {
    kind_ = Kind::kInt;
    i_ = v;
  } else if constexpr (std::is_integral_v<U>) {
    kind_ = Kind::kUint;
    u_ = static_cast<uint64_t>(static_cast<std::make_unsigned_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    kind_ = Kind::kFloat;
    f_ = static_cast<double>(v);
    float_bits_ = std::is_same_v<U, float> ? 32 : 64;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    kind_ = Kind::kString;
    s_ = std::string(std::string_view(v));
  } else if constexpr (value_detail::Optional<U>) {
    if (v) {
      *this = FormatArg(*v);
    } else {
      kind_ = Kind::kNil;
    }
  } else if constexpr (value_detail::MapLike<U>) {
    kind_ = Kind::kMap;
    std::vector<const typename U::value_type*> entries;
    for (const auto& e : v) entries.push_back(&e);
    std::ranges::sort(entries, [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* e : entries) {
      items_.emplace_back(e->first);
      items_.emplace_back(e->second);
    }
  } else {
    static_assert(std::ranges::range<U>, "no Go form for this type");
    kind_ = Kind::kList;
    using E = std::remove_cvref_t<std::ranges::range_value_t<U>>;
    bytes_ = std::is_same_v<E, unsigned char> || std::is_same_v<E, char> || std::is_same_v<E, std::byte>;
    for (const auto& e : v) {
      if constexpr (std::is_same_v<E, std::byte>) {
        items_.emplace_back(static_cast<unsigned char>(e));
        s_ += static_cast<char>(e);
      } else if constexpr (std::is_same_v<E, unsigned char> || std::is_same_v<E, char>) {
        items_.emplace_back(e);
        s_ += static_cast<char>(e);
      } else {
        items_.emplace_back(e);
      }
    }
  }
}

}  // namespace qo::gofmt
