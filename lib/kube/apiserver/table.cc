/*
 * Renders API objects in the forms a client can ask for in place of the objects themselves.
 * TableOf builds a Table with one row per item, using HumanDuration for the Age cell and
 * PartialMetadata for rows that carry neither the whole object nor nothing. The current time is
 * read once per table, so ages in one answer are measured from the same instant. TableFor only
 * supplies list metadata with an empty resourceVersion.
 */
#include "lib/kube/apiserver/table.h"

#include <ctime>

#include <fmt/format.h>

#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

// Precision drops as the age grows, and divisions round down. 200 seconds gives "3m20s", 700 gives
// "11m", 12600 gives "3h30m" and 183600 (51 hours) gives "2d3h". A negative age, from a timestamp
// ahead of the clock, prints as "0s".
std::string HumanDuration(std::chrono::seconds d) {
  long long s = d.count();
  if (s < 0) return "0s";
  if (s < 120) return fmt::format("{}s", s);
  long long m = s / 60;
  if (m < 10) return s % 60 == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, s % 60);
  if (m < 180) return fmt::format("{}m", m);
  long long h = s / 3600;
  if (h < 8) return m % 60 == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return fmt::format("{}h", h);
  if (h < 24 * 8) return h % 24 == 0 ? fmt::format("{}d", h / 24) : fmt::format("{}d{}h", h / 24, h % 24);
  if (h < 24 * 365 * 2) return fmt::format("{}d", h / 24);
  // Years count as 365 days: 800 days gives y = 2 and dd = 70, so "2y70d".
  long long y = h / 24 / 365, dd = (h / 24) % 365;
  if (h < 24 * 365 * 8) return dd == 0 ? fmt::format("{}y", y) : fmt::format("{}y{}d", y, dd);
  return fmt::format("{}y", y);
}

json::Value PartialMetadata(const json::Value& obj) {
  return json::Value{{"kind", "PartialObjectMetadata"},
                     {"apiVersion", "meta.k8s.io/v1"},
                     {"metadata", obj.value("metadata", json::Value::object())}};
}

// A Table of `items`; `meta` is the list's metadata (resourceVersion, and the
// continue token and remaining count of a page), kept as a list answer has it.
json::Value TableOf(std::vector<json::Value>&& items, json::Value meta, const std::string& include) {
  json::Value table;
  table["kind"] = "Table";
  table["apiVersion"] = "meta.k8s.io/v1";
  table["metadata"] = std::move(meta);
  table["columnDefinitions"] = json::Value::array(
      {json::Value{{"name", "Name"},
                   {"type", "string"},
                   {"format", "name"},
                   {"description", "Name must be unique within a namespace."},
                   {"priority", 0}},
       json::Value{{"name", "Age"},
                   {"type", "string"},
                   {"format", ""},
                   {"description", "CreationTimestamp is a timestamp representing the server time when this object "
                                   "was created."},
                   {"priority", 0}}});
  json::Value rows = json::Value::array();
  std::time_t now = std::time(nullptr);
  for (auto& obj : items) {
    std::string age = "<unknown>";
    // A creationTimestamp that does not parse leaves the age as "<unknown>".
    if (auto t = ParseTime(json::FindString(obj, {"metadata", "creationTimestamp"})))
      age = HumanDuration(std::chrono::seconds(now - *t));
    json::Value row;
    row["cells"] = json::Value::array({json::FindString(obj, {"metadata", "name"}), age});
    // The whole object is moved out of `items`, so the cells above must be read first.
    if (include == "Object") row["object"] = std::move(obj);
    else if (include != "None") row["object"] = PartialMetadata(obj);
    rows.push_back(std::move(row));
  }
  table["rows"] = std::move(rows);
  return table;
}

json::Value TableFor(std::vector<json::Value> items, const std::string& include) {
  return TableOf(std::move(items), json::Value{{"resourceVersion", ""}}, include);
}

}  // namespace qo::apiserver
