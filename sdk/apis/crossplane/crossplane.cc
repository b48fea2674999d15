/*
 * Looks up, merges and compares the conditions of a status. Condition::Equal, which leaves
 * transition times out, decides both whether SetConditions replaces a held condition and whether
 * two statuses match. Lookup returns a copy, and comparison sorts copies, so neither changes the
 * held list.
 */
#include "sdk/apis/crossplane/crossplane.h"

#include <algorithm>

namespace qo::crossplane {

bool Condition::Equal(const Condition& o) const {
  // A generation of 0 counts as unset and matches any other: 3 equals 0, but 3 does not equal 4.
  return type == o.type && status == o.status && reason == o.reason && message == o.message &&
         (observed_generation == 0 || o.observed_generation == 0 || observed_generation == o.observed_generation);
}

Condition ConditionedStatus::GetCondition(std::string_view t) const {
  for (const Condition& c : conditions) {
    if (c.type == t) return c;
  }
  Condition c;
  c.type = std::string(t);
  c.status = std::string(kConditionUnknown);
  return c;
}

void ConditionedStatus::SetConditions(std::span<const Condition> cs) {
  for (const Condition& next : cs) {
    bool exists = false;
    for (Condition& held : conditions) {
      if (held.type != next.type) continue;
      exists = true;
      // Leaving an equal condition alone keeps its earlier transition time.
      if (!held.Equal(next)) held = next;
    }
    if (!exists) conditions.push_back(next);
  }
}

bool ConditionedStatus::Equal(const ConditionedStatus& o) const {
  if (conditions.size() != o.conditions.size()) return false;
  auto by_type = [](const Condition& a, const Condition& b) { return a.type < b.type; };
  std::vector<Condition> a = conditions, b = o.conditions;
  // Stable, so conditions that share a type are compared in their held order.
  std::stable_sort(a.begin(), a.end(), by_type);
  std::stable_sort(b.begin(), b.end(), by_type);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equal(b[i])) return false;
  }
  return true;
}

bool ConditionedStatus::Equal(const ConditionedStatus* a, const ConditionedStatus* b) {
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  return a->Equal(*b);
}

}  // namespace qo::crossplane
