// Value types the frame decodes, and the mapping from a member's C++ type to
// its decoder.
//
//   std::string                 text; with type "path" a path (~ expanded,
//                               made absolute), "existingfile"/"existingdir"
//                               a path that must exist ("-" passes through)
//   bool                        flag without a value, or =true/false
//   std::optional<bool>         three states: not given, true, false
//   int, int64_t, ...           integers; type "counter" counts occurrences
//   double                      floating point
//   std::chrono::nanoseconds    Go duration syntax ("1h30m", "250ms")
//   URL                         an absolute or relative URL
//   std::vector<E>              list: comma-separated and/or repeated
//   std::map<std::string, std::string>
//                               "key=value" entries, separated by the map
//                               separator and/or repeated
//   std::optional<E>            E, remembering whether it was given
//   any type with `Status Decode(std::string_view)`; its
//   `Status Validate() const` runs in the validation stage.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/cli/model.h"
#include "lib/errors/errors.h"

namespace qo::cli {

// A URL in the form Go's url.Parse accepts.
struct URL {
  std::string raw;
  std::string scheme;
  std::string host;  // host[:port], empty when absent
  std::string path;
  std::string query;
  std::string fragment;
  bool operator==(const URL&) const = default;
};

// Reads `text` through the one URL parser (lib/http's Parse, Go's url.Parse
// rules and texts).
Result<URL> ParseURL(std::string_view text);

// Go's time.ParseDuration (lib/gofmt).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// Go's strconv.ParseBool.
Result<bool> ParseBool(std::string_view text);
// ~ expansion and absolute path.
std::string ExpandPath(std::string_view path);

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <typename T>
concept CustomDecodable = requires(T& v, std::string_view s) {
  { v.Decode(s) } -> std::same_as<Status>;
};
template <typename T>
concept SelfValidating = requires(const T& v) {
  { v.Validate() } -> std::same_as<Status>;
};

Status DecodeString(std::string& out, std::string_view text, const Param& p);
Status DecodeInt(int64_t& out, std::string_view text, int64_t min, int64_t max);
Status DecodeDouble(double& out, std::string_view text);

// Decodes one scalar element.
template <typename E>
Status DecodeElement(E& out, std::string_view text, const Param& p) {
  if constexpr (std::is_same_v<E, std::string>) {
    return DecodeString(out, text, p);
  } else if constexpr (std::is_same_v<E, bool>) {
    auto b = QO_TRY(ParseBool(text));
    out = b;
    return Ok();
  } else if constexpr (std::is_integral_v<E>) {
    int64_t v = 0;
    QO_TRY(DecodeInt(v, text, static_cast<int64_t>(std::numeric_limits<E>::min()),
                     std::numeric_limits<E>::max() > static_cast<uint64_t>(INT64_MAX)
                         ? INT64_MAX
                         : static_cast<int64_t>(std::numeric_limits<E>::max())));
    out = static_cast<E>(v);
    return Ok();
  } else if constexpr (std::is_floating_point_v<E>) {
    double d = 0;
    QO_TRY(DecodeDouble(d, text));
    out = static_cast<E>(d);
    return Ok();
  } else if constexpr (std::is_same_v<E, std::chrono::nanoseconds>) {
    out = QO_TRY(ParseDuration(text));
    return Ok();
  } else if constexpr (std::is_same_v<E, URL>) {
    out = QO_TRY(ParseURL(text));
    return Ok();
  } else if constexpr (CustomDecodable<E>) {
    return out.Decode(text);
  } else {
    static_assert(sizeof(E) == 0, "no decoder for this member type");
  }
}

template <typename E>
void AppendTexts(const E& v, std::vector<std::string>& out) {
  if constexpr (std::is_same_v<E, std::string>) out.push_back(v);
}

std::vector<std::string> SplitList(std::string_view text, char sep);

template <typename M>
class TypedValue final : public Value {
 public:
  TypedValue(M* target, const Param* param) : target_(target), param_(param) {}

  Status Set(std::optional<std::string_view> text) override {
    if constexpr (std::is_same_v<M, bool>) {
      if (!text) {
        *target_ = true;
        return Ok();
      }
      *target_ = QO_TRY(ParseBool(*text));
      return Ok();
    } else if constexpr (std::is_same_v<M, std::optional<bool>>) {
      if (!text) {
        *target_ = true;
        return Ok();
      }
      *target_ = QO_TRY(ParseBool(*text));
      return Ok();
    } else if constexpr (std::is_integral_v<M>) {
      if (IsCounter()) {
        if (!text) {
          ++*target_;
          return Ok();
        }
      }
      if (!text) return Fail("expected a value");
      return DecodeElement(*target_, *text, *param_);
    } else if constexpr (IsVector<M>::value) {
      if (!text) return Fail("expected a value");
      using E = typename M::value_type;
      std::vector<std::string> parts = SplitList(*text, param_->list_sep);
      for (const std::string& part : parts) {
        E e{};
        QO_TRY(DecodeElement(e, part, *param_));
        target_->push_back(std::move(e));
      }
      return Ok();
    } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
      if (!text) return Fail("expected a value");
      for (const std::string& part : SplitList(*text, param_->map_sep)) {
        auto eq = part.find('=');
        if (eq == std::string::npos) {
          return Fail(fmt::format("expected \"<key>=<value>\" but got \"{}\"", part));
        }
        (*target_)[part.substr(0, eq)] = part.substr(eq + 1);
      }
      return Ok();
    } else if constexpr (IsOptional<M>::value) {
      if (!text) return Fail("expected a value");
      typename M::value_type e{};
      QO_TRY(DecodeElement(e, *text, *param_));
      *target_ = std::move(e);
      return Ok();
    } else {
      if (!text) return Fail("expected a value");
      return DecodeElement(*target_, *text, *param_);
    }
  }

  void Clear() override { *target_ = M{}; }
  bool IsBool() const override {
    return std::is_same_v<M, bool> || std::is_same_v<M, std::optional<bool>>;
  }
  bool IsCounter() const override {
    if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
      return param_->type == "counter";
    }
    return false;
  }
  bool IsList() const override { return IsVector<M>::value; }
  bool IsMap() const override { return std::is_same_v<M, std::map<std::string, std::string>>; }
  bool IsText() const override {
    return std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>;
  }
  std::vector<std::string> Texts() const override {
    std::vector<std::string> out;
    if constexpr (IsVector<M>::value) {
      for (const auto& e : *target_) AppendTexts(e, out);
    } else if constexpr (IsOptional<M>::value) {
      if (*target_) AppendTexts(**target_, out);
    } else {
      AppendTexts(*target_, out);
    }
    return out;
  }
  Status Validate() const override {
    if constexpr (SelfValidating<M>) {
      return target_->Validate();
    } else if constexpr (IsOptional<M>::value) {
      if constexpr (SelfValidating<typename M::value_type>) {
        if (*target_) return (*target_)->Validate();
      }
    } else if constexpr (IsVector<M>::value) {
      if constexpr (SelfValidating<typename M::value_type>) {
        for (const auto& e : *target_) QO_TRY(e.Validate());
      }
    }
    return Ok();
  }

 private:
  M* target_;
  const Param* param_;
};

}  // namespace detail
}  // namespace qo::cli
