/*
 * Helpers that read, print, stamp and trim the JSON objects the handlers and the store work with.
 * The readers return empty results for missing or wrongly typed fields, so callers need not check
 * an object's form first. The functions that alter an object take it by value and return the
 * changed copy. The random names and uids share one generator per thread.
 */
#include "lib/kube/apiserver/object.h"

#include <random>

namespace qo::apiserver {
namespace {

// A generator for each thread needs no lock, and each is seeded once, on the thread's first use.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

}  // namespace

std::vector<std::string> Strings(const json::Value& obj, std::initializer_list<std::string_view> path) {
  std::vector<std::string> out;
  const json::Value* v = json::Find(obj, path);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::map<std::string, std::string> Labels(const json::Value& obj) {
  std::map<std::string, std::string> out;
  const json::Value* l = json::Find(obj, {"metadata", "labels"});
  if (l == nullptr || !l->is_object()) return out;
  for (const auto& [k, v] : l->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// A value that cannot be written as JSON becomes "{}", so callers always get parseable text.
std::string Dump(const json::Value& v) {
  auto text = json::Marshal(v);
  return text ? *text : std::string("{}");
}

std::string DumpOrdered(const json::OrderedValue& v) {
  auto text = json::Marshal(v);
  return text ? *text : std::string("{}");
}

std::string Lower(std::string s) {
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // above 127 can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::time_t> ParseTime(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return std::nullopt;
  // timegm reads the fields as UTC, matching Now; mktime would shift them by the local time zone.
  return timegm(&tm);
}

// A random UUID of version 4: the fixed 4 marks the version, and y may only be 8, 9, a or b. Since
// 16 divides evenly by 4, d % 4 favours none of them; a draw of 13 gives 1, thus 9.
std::string NewUID() {
  std::uniform_int_distribution<int> d(0, 15);
  std::string s = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (char& c : s) {
    if (c == 'x') c = "0123456789abcdef"[d(Rng())];
    else if (c == 'y') c = "89ab"[d(Rng()) % 4];
  }
  return s;
}

// Five draws from 27 characters give about 14.3 million suffixes, so a repeat is possible.
std::string RandomSuffix() {
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::uniform_int_distribution<size_t> d(0, kAlphabet.size() - 1);
  std::string s;
  for (int i = 0; i < 5; ++i) s.push_back(kAlphabet[d(Rng())]);
  return s;
}

json::Value AtVersion(json::Value obj, const ResourceType& t) {
  if (obj.is_object()) obj["apiVersion"] = t.gvr.GroupVersion();
  return obj;
}

// Two objects that differ only in resourceVersion or managedFields are equal after this.
json::Value Comparable(json::Value obj) {
  if (obj.is_object() && obj.contains("metadata") && obj["metadata"].is_object()) {
    obj["metadata"].erase("resourceVersion");
    obj["metadata"].erase("managedFields");
  }
  return obj;
}

// Leaves the part outside metadata and type: an object with spec and status keeps just spec when
// status is a subresource, and both otherwise. A changed label therefore makes no difference here.
json::Value SpecPart(json::Value obj, bool status_subresource) {
  if (!obj.is_object()) return obj;
  obj.erase("metadata");
  if (status_subresource) obj.erase("status");
  obj.erase("apiVersion");
  obj.erase("kind");
  return obj;
}

}  // namespace qo::apiserver
