// A list field that remembers whether it was given: absent and present-but-
// empty differ in memory, while writing leaves out both (Go's nil and empty
// slices under omitempty).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json/record.h"

namespace qo::project {

template <typename T>
struct List {
  std::optional<std::vector<T>> items;

  List() = default;
  List(std::initializer_list<T> init) : items(std::vector<T>(init)) {}
  static List Empty() {
    List l;
    l.items.emplace();
    return l;
  }

  bool Present() const { return items.has_value(); }
  // No entries, given or not.
  bool IsEmpty() const { return !items || items->empty(); }
  const std::vector<T>& Get() const {
    static const std::vector<T> kNone;
    return items ? *items : kNone;
  }
  bool operator==(const List&) const = default;
};

}  // namespace qo::project

template <typename T>
struct qo::json::Adapter<qo::project::List<T>> {
  static void Encode(const qo::project::List<T>& v, OrderedValue& out) {
    if (!v.items) {
      out = nullptr;
      return;
    }
    out = OrderedValue::array();
    for (const T& e : *v.items) out.push_back(ToJSON(e));
  }
  static Status Decode(const Value& in, qo::project::List<T>& out) {
    if (in.is_null()) {
      out.items.reset();
      return Ok();
    }
    std::vector<T> items;
    QO_TRY(DecodeInto(in, items));
    out.items = std::move(items);
    return Ok();
  }
  static bool IsEmpty(const qo::project::List<T>& v) { return v.IsEmpty(); }
  static std::string TypeName() { return "[]" + detail::TypeName<T>(); }
};
