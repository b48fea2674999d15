/*
 * Reads and writes free-form JSON, merges objects key by key, edits the conditions under an
 * object's "status" and matches objects against selectors. Text is parsed in full before anything
 * held is touched, so a syntax error changes nothing. Reading an object from text and decoding it
 * as a member of a record both end in MergeObject. Conditions go from raw JSON to a typed status
 * and back, and SetConditions replaces just the "conditions" key.
 */
#include "sdk/apis/common/common.h"

#include <algorithm>
#include <utility>

#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace qo::common {

Result<std::string> JSON::MarshalJSON() const { return json::Marshal(object); }

Status JSON::UnmarshalJSON(std::string_view text) {
  object = QO_TRY(json::Parse(text));
  return Ok();
}

std::string JSON::String() const {
  Result<std::string> r = MarshalJSON();
  return r ? *r : std::string();
}

Status MergeObject(const json::Value& in, JSONObject& out) {
  if (in.is_null()) {
    out.object = nullptr;
    return Ok();
  }
  if (!in.is_object()) {
    return Fail(Error(Errorf("json: cannot decode {} as map[string]interface {{}}",
                             json::detail::KindName(in))));
  }
  if (!out.object.is_object()) out.object = json::Value::object();
  // The merge is one level deep: {"b":{"d":3}} over {"b":{"c":2}} leaves {"b":{"d":3}}.
  for (const auto& [k, v] : in.items()) out.object[k] = v;
  return Ok();
}

Status MergeObject(json::Value&& in, JSONObject& out) {
  // Null and wrong kinds have no keys to take out, so the copying overload handles them and both
  // ways give the same error.
  if (!in.is_object()) return MergeObject(std::as_const(in), out);
  // Nothing held to merge over: the object is the input itself.
  if (!out.object.is_object() || out.object.empty()) {
    out.object = std::move(in);
    return Ok();
  }
  for (auto& [k, v] : in.items()) out.object[k] = std::move(v);
  return Ok();
}

Result<std::string> JSONObject::MarshalJSON() const { return json::Marshal(object); }

Status JSONObject::UnmarshalJSON(std::string_view text) {
  json::Value v = QO_TRY(json::Parse(text));
  return MergeObject(std::move(v), *this);
}

std::string JSONObject::String() const {
  Result<std::string> r = MarshalJSON();
  return r ? *r : std::string();
}

namespace {

// Reads `status` as a conditioned status: written and read back by the
// reading rules, keys matched exactly.
std::optional<crossplane::ConditionedStatus> ReadStatus(const json::Value& status) {
  crossplane::ConditionedStatus cs;
  json::DecodeOptions opts;
  // Without this a key such as "Conditions" could be read as the list.
  opts.case_sensitive = true;
  if (!json::DecodeInto(status, cs, opts)) return std::nullopt;
  return cs;
}

}  // namespace

std::optional<crossplane::ConditionedStatus> JSONObject::GetConditionedStatus() const {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("status");
  if (it == object.end()) return std::nullopt;
  return ReadStatus(*it);
}

crossplane::Condition JSONObject::GetCondition(std::string_view t) const {
  std::optional<crossplane::ConditionedStatus> cs = GetConditionedStatus();
  if (!cs) return {};
  return cs->GetCondition(t);
}

void JSONObject::SetConditions(std::initializer_list<crossplane::Condition> cs) {
  SetConditions(std::span(cs.begin(), cs.size()));
}

void JSONObject::SetConditions(std::span<const crossplane::Condition> cs) {
  if (!object.is_object()) object = json::Value::object();
  auto it = object.find("status");
  if (it != object.end() && !it->is_object()) return;
  crossplane::ConditionedStatus held;
  bool had_list = false;
  if (it != object.end()) {
    // A status that cannot be read leaves `held` empty, so the new list then comes from `cs`
    // alone.
    if (std::optional<crossplane::ConditionedStatus> r = ReadStatus(*it)) held = std::move(*r);
    auto list = it->find("conditions");
    had_list = list != it->end() && list->is_array();
  }
  held.SetConditions(cs);
  json::Value list = nullptr;
  // With no conditions to write, a list that was already there stays [] and a missing one becomes
  // null.
  if (had_list || !held.conditions.empty()) {
    list = json::Value::array();
    for (const crossplane::Condition& c : held.conditions) list.push_back(json::Value(json::ToJSON(c)));
  }
  // Indexing creates a missing "status"; its other keys, such as "phase", stay.
  object["status"]["conditions"] = std::move(list);
}

Result<bool> MatchResourceSelector(const std::vector<meta::LabelSelector>& label_selectors,
                                   const std::vector<std::string>& names, const meta::ObjectMeta& obj) {
  MatchableObject m(obj);
  // Names and selectors must both agree, but one hit in each non-empty list is enough; two empty
  // lists match any object.
  if (!names.empty() && std::find(names.begin(), names.end(), m.GetName()) == names.end()) return false;
  if (label_selectors.empty()) return true;
  for (const meta::LabelSelector& ls : label_selectors) {
    meta::Selector s = QO_TRY(meta::LabelSelectorAsSelector(&ls));
    if (s.Matches(m)) return true;
  }
  return false;
}

}  // namespace qo::common
