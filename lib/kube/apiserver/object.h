// Reading and stamping unstructured objects (JSON values) without throwing:
// a missing field or one of another type reads as empty (single values
// through json::Find and json::FindString).
//
//   std::vector<std::string> finalizers = Strings(obj, {"metadata", "finalizers"});
#pragma once

#include <ctime>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "lib/json/path.h"
#include "lib/kube/apiserver/resource.h"

namespace qo::apiserver {

// The strings of the array at `path`; others are skipped.
std::vector<std::string> Strings(const json::Value& obj, std::initializer_list<std::string_view> path);
// metadata.labels (string values only).
std::map<std::string, std::string> Labels(const json::Value& obj);

// Compact JSON text ("{}" for a value that cannot be written).
std::string Dump(const json::Value& v);
std::string DumpOrdered(const json::OrderedValue& v);

std::string Lower(std::string s);
// The time now as the server writes it ("2026-01-02T03:04:05Z").
std::string Now();
std::optional<std::time_t> ParseTime(const std::string& s);
// A random version 4 UUID.
std::string NewUID();
// Five characters as generateName appends them.
std::string RandomSuffix();

// `obj` with apiVersion set to the version it is read at.
json::Value AtVersion(json::Value obj, const ResourceType& t);
// The object without what the server maintains, to tell real changes.
json::Value Comparable(json::Value obj);
// What generation tracks: everything outside metadata, and outside status
// when status has its own endpoint.
json::Value SpecPart(json::Value obj, bool status_subresource);

}  // namespace qo::apiserver
