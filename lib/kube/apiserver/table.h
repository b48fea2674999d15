// The meta.k8s.io/v1 forms a client can ask a list or get for: a Table
// (columns Name and Age) and partial object metadata.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/json/json.h"

namespace qo::apiserver {

// A Table of `items`; `meta` is the list's metadata (resourceVersion, and the
// continue token and remaining count of a page). Rows carry the whole
// object for include "Object", none for "None", partial metadata otherwise.
json::Value TableOf(std::vector<json::Value>&& items, json::Value meta, const std::string& include);
// The same with an empty resourceVersion.
json::Value TableFor(std::vector<json::Value> items, const std::string& include);

// A PartialObjectMetadata of `obj`.
json::Value PartialMetadata(const json::Value& obj);

// "5s", "3m20s", "4h", "2d3h" as the server prints ages.
std::string HumanDuration(std::chrono::seconds d);

}  // namespace qo::apiserver
