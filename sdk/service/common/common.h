// Records shared by the JSON:API services (tokens, robots) and the page-size
// option of listings.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"

namespace qo::sdk::common {

// A JSON:API resource object.
struct DataSet {
  std::string type;
  std::string id;  // UUID
  std::map<std::string, json::Value> attribute_set;
  std::map<std::string, json::Value> relationship_set;
  std::map<std::string, json::Value> meta;
  static constexpr auto kFields = json::Fields(
      json::Field(&DataSet::type, "type"), json::Field(&DataSet::id, "id"),
      json::Field(&DataSet::attribute_set, "attributes"), json::Field(&DataSet::relationship_set, "relationships"),
      json::Field(&DataSet::meta, "meta"));
};

// Changes a prepared request before it is sent.
using ListOption = std::function<Status(Request&)>;

// Adds the query parameter "size" (the query written back sorted by name).
ListOption WithSize(int size);

}  // namespace qo::sdk::common
