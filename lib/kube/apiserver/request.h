// A request as the handlers see it: the resource path taken apart, the verb,
// the query and body, and the answer they give.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/apiserver/resource.h"
#include "lib/kube/apiserver/status.h"

namespace qo::apiserver {

class Store;

// What a request asks for.
struct RequestInfo {
  std::string method;
  // get, list, watch, create, update, patch, delete, deletecollection; empty
  // for requests outside the resource paths (discovery, /version).
  std::string verb;
  // The path, percent-decoded.
  std::string path;
  // The request target exactly as it arrived (path and query, escapes
  // kept): what a client put in its request line.
  std::string target;
  GVR gvr;
  std::string namespace_;
  std::string name;
  std::string subresource;
  std::multimap<std::string, std::string> query;
  std::string content_type;
  std::string body;
  // The Authorization header, for a front that checks credentials.
  std::string authorization;
};

// A handler's answer.
struct Outcome {
  int code = 200;
  json::Value body;
  // Sent instead of `body` when set.
  std::string text;
  std::string content_type = "application/json";
};
Outcome OutcomeOf(const Error& err);
Outcome OutcomeOf(const Reply& reply);

// One resource request on its way to a verb's handler.
struct Call {
  const RequestInfo& info;
  const ResourceType& type;
  // The meta.k8s.io form asked for ("Table", "PartialObjectMetadata",
  // "PartialObjectMetadataList") or "" for the object itself.
  std::string as;
  // includeObject, for tables.
  std::string include;
  bool dry_run = false;
};

// The path's segments, percent-decoded.
std::vector<std::string> Segments(std::string_view path);
// Fills verb, gvr, namespace_, name and subresource from method and path
// (with the store's types telling a namespace segment from a resource).
void ParseResourcePath(const Store& store, RequestInfo& info);

std::string QueryValue(const std::multimap<std::string, std::string>& q, const std::string& key);
bool QueryTrue(const std::multimap<std::string, std::string>& q, const std::string& key);
// "application/json" of "application/json; charset=utf-8".
std::string MediaType(const std::string& content_type);
// The accepted media type's meta.k8s.io form, or "" for plain.
std::string AskedAs(const std::string& accept);
// A body in JSON, YAML or protobuf; 415 UnsupportedMediaType for others.
Result<json::Value> ParseBody(const std::string& content_type, const std::string& body);

// One object in the form the call asked for.
json::Value Shape(const Call& call, const json::Value& obj);

}  // namespace qo::apiserver
