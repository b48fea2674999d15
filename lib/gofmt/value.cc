/*
 * Prints nlohmann JSON values as Go's "%v" does, by walking the tree depth first and appending to
 * the caller's string. The two public overloads share one template, because json and ordered_json
 * are distinct types with the same interface.
 */
#include "lib/gofmt/value.h"

#include <algorithm>

namespace qo::gofmt {
namespace {

// Nested values have the same type J, so lists and objects recurse into this function:
// {"b":[1,null]} becomes map[b:[1 <nil>]].
template <typename J>
void AppendJSON(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += FormatInt(v.template get<int64_t>(), 10);
      return;
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from the signed case: 18446744073709551615 read as int64_t would print as -1.
      out += FormatUint(v.template get<uint64_t>(), 10);
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatFloat(v.template get<double>(), 'g', -1, 64);
      return;
    case nlohmann::json::value_t::string:
      // Borrows the string instead of copying it, and adds no quotes, even inside lists.
      out += v.template get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendJSON(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // Go prints map entries in key order whatever order they were made in.
      std::vector<std::pair<const std::string*, const J*>> entries;
      // Sorting pointers avoids copying keys and subtrees; they stay valid because v is not
      // changed here.
      for (auto it = v.begin(); it != v.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      // Compares bytes, so "B" comes before "a".
      std::ranges::sort(entries, [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : entries) {
        if (!first) out += ' ';
        first = false;
        out += *k;
        out += ':';
        AppendJSON(out, *e);
      }
      out += ']';
      return;
    }
    // Bytes print as a list of decimal numbers, such as [1 255].
    case nlohmann::json::value_t::binary: {
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ' ';
        first = false;
        out += FormatUint(b, 10);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

void AppendValue(std::string& out, const nlohmann::json& v) { AppendJSON(out, v); }
void AppendValue(std::string& out, const nlohmann::ordered_json& v) { AppendJSON(out, v); }

}  // namespace qo::gofmt
