// Test helpers for API records: a filler that sets every member of a record
// to a non-empty value, and golden JSON files holding each kind's empty and
// filled forms.
//
// A golden file holds blocks "== <name>\n<compact JSON>\n". Running a test
// with QO_UPDATE_GOLDEN=1 rewrites the file from what the code produces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "sdk/apis/common/common.h"
#include "sdk/apis/meta/meta.h"
#include "testing/matchers/matchers.h"

namespace qo::apitest {

// The compact JSON form of a record, as the program writes it; a record
// that does not marshal fails the test and gives the empty text.
template <typename T>
std::string Text(const T& v) {
  Result<std::string> text = json::Marshal(v);
  EXPECT_THAT(text, IsOk()) << "marshalling the record";
  return text ? std::move(*text) : std::string();
}

// Sets every member of `v` to a value that is not empty: texts to the JSON
// key they stand under (or "x"), numbers to 1, flags to true, optionals
// present, lists and maps to one filled entry. Object metadata gets a name, a
// namespace and a label only.
template <typename T>
void Fill(T& v, std::string_view key = "x");

template <typename T>
void Fill(T& v, std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = std::string(key);
  } else if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (std::is_enum_v<T>) {
    v = static_cast<T>(2);
  } else if constexpr (std::is_arithmetic_v<T>) {
    v = 1;
  } else if constexpr (std::is_same_v<T, meta::ObjectMeta>) {
    // Object metadata has goldens of its own; kinds carry a short one.
    v.name = "name";
    v.namespace_ = "namespace";
    v.labels = {{"k", "v"}};
  } else if constexpr (std::is_same_v<T, meta::Time>) {
    v = meta::Time::Unix(1700000000);
  } else if constexpr (std::is_same_v<T, meta::Duration>) {
    v.duration = std::chrono::seconds(90);
  } else if constexpr (std::is_same_v<T, meta::IntOrString>) {
    v = meta::IntOrString::FromString("50%");
  } else if constexpr (std::is_same_v<T, common::JSONObject>) {
    v.object = json::Value::object({{"n", 1}, {"s", "t"}});
  } else if constexpr (std::is_same_v<T, json::Value>) {
    v = json::Value::object({{"f:spec", json::Value::object()}});
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    v = {1, 2, 3};
  } else if constexpr (json::detail::IsOptional<T>::value) {
    v.emplace();
    Fill(*v, key);
  } else if constexpr (json::detail::IsVector<T>::value) {
    v.resize(1);
    Fill(v[0], key);
  } else if constexpr (json::detail::IsStringMap<T>::value) {
    Fill(v[std::string(key) + "-key"], key);
  } else if constexpr (json::Record<T>) {
    json::detail::ForEachField(T::kFields, [&](const auto& fd) {
      if (fd.flags & json::detail::kExtraFlag) return;
      Fill(v.*(fd.member), fd.key.empty() ? key : fd.key);
    });
  } else {
    static_assert(sizeof(T) == 0, "no filler for this type");
  }
}

class GoldenFile {
 public:
  // `path` relative to the test's source folder.
  explicit GoldenFile(std::string path);
  ~GoldenFile();

  // The empty record and the filled one are written as the file holds them,
  // and each text reads back into a record that writes the same text.
  template <typename T>
  void Check(const std::string& name) {
    T empty{};
    T full{};
    Fill(full);
    CheckText<T>(name + " empty", empty);
    CheckText<T>(name + " full", full);
  }

  // A list kind: empty, and with its metadata filled and one empty item
  // (the kind's own goldens cover a filled item).
  template <typename L>
  void CheckList(const std::string& name) {
    L empty{};
    L full{};
    Fill(full.type_meta);
    Fill(full.metadata);
    full.items.emplace(1);
    CheckText<L>(name + " empty", empty);
    CheckText<L>(name + " full", full);
  }

 private:
  template <typename T>
  void CheckText(const std::string& name, const T& value) {
    Result<std::string> marshalled = json::Marshal(value);
    ASSERT_THAT(marshalled, IsOk()) << name;
    std::string text = std::move(*marshalled);
    produced_.emplace_back(name, text);
    if (update_) return;
    auto it = blocks_.find(name);
    if (it == blocks_.end()) {
      ADD_FAILURE() << "no golden block \"" << name << "\" in " << path_;
      return;
    }
    EXPECT_EQ(text, it->second) << name;
    Result<T> back = json::Unmarshal<T>(it->second);
    ASSERT_THAT(back, IsOk()) << name;
    EXPECT_THAT(json::Marshal(*back), IsOkAndHolds(it->second)) << name << " read back";
  }

  std::string path_;
  bool update_ = false;
  std::map<std::string, std::string> blocks_;
  std::vector<std::pair<std::string, std::string>> produced_;
};

}  // namespace qo::apitest
