// What Go's "%v" prints for plain values: text unchanged, true/false,
// integers in decimal, floats in 'g' form with the fewest digits ("1e+06",
// "0.5"), lists as "[a b]", maps as "map[k:v k2:v2]" in key order, and nil
// (JSON null) as "<nil>".
#pragma once

#include <algorithm>
#include <concepts>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/gofmt/duration.h"
#include "lib/gofmt/strconv.h"

namespace qo::gofmt {

void AppendValue(std::string& out, const nlohmann::json& v);
void AppendValue(std::string& out, const nlohmann::ordered_json& v);
// An error prints its message.
inline void AppendValue(std::string& out, const Error& e) { out += e.Message(); }

namespace value_detail {

template <typename T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; };
template <typename T>
concept ChronoDuration = requires { typename T::rep; typename T::period; } &&
                         std::same_as<T, std::chrono::duration<typename T::rep, typename T::period>>;
template <typename T>
concept Optional = requires(const T& t) { t.has_value(); *t; typename T::value_type; } &&
                   std::same_as<T, std::optional<typename T::value_type>>;

}  // namespace value_detail

// Appends the "%v" text of `v`: a bool, number, string, std::chrono duration
// (Go's Duration text, "1m30s"), nlohmann JSON value,
// std::optional (nullopt as "<nil>"), map (keys sorted as Go sorts them) or
// other range of such values.
template <typename T>
void AppendValue(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (value_detail::ChronoDuration<U>) {
    out += FormatDuration(std::chrono::duration_cast<Duration>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    out += FormatInt(static_cast<int64_t>(v), 10);
  } else if constexpr (std::is_integral_v<U>) {
    out += FormatUint(static_cast<uint64_t>(v), 10);
  } else if constexpr (std::is_same_v<U, float>) {
    out += FormatFloat(v, 'g', -1, 32);
  } else if constexpr (std::is_floating_point_v<U>) {
    out += FormatFloat(static_cast<double>(v), 'g', -1, 64);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (value_detail::Optional<U>) {
    if (v) {
      AppendValue(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (value_detail::MapLike<U>) {
    std::vector<const typename U::value_type*> entries;
    for (const auto& e : v) entries.push_back(&e);
    std::ranges::sort(entries, [](auto* a, auto* b) { return a->first < b->first; });
    out += "map[";
    bool first = true;
    for (const auto* e : entries) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e->first);
      out += ':';
      AppendValue(out, e->second);
    }
    out += ']';
  } else {
    static_assert(std::ranges::range<U>, "no %v form for this type");
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e);
    }
    out += ']';
  }
}

// The "%v" text of `v` (see AppendValue).
template <typename T>
std::string FormatValue(const T& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace qo::gofmt
