// OpenAPI v3: enough for kubectl to leave validation to the server
// (fieldValidation is accepted, unknown fields are kept); v2 is not served.
#include <map>

#include <fmt/format.h>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

// Answers the OpenAPI v3 paths from the types now in the store. The types are grouped by group and
// version first; a path of two segments then gets an index with one URL for each group version,
// and a longer one gets the document of the group version it names. Both forms build documents
// through the same lambda, so the hash in an index URL is taken from the content that URL leads
// to. The groups hold pointers to the types, not copies, and the store lock is kept until the
// answer is built.
Outcome HandleOpenAPIV3(const Store& store, const std::vector<std::string>& segs, const std::string& git_version) {
  auto lock = store.Lock();
  // "api/v1" or "apis/group/version" -> types served there.
  std::map<std::string, std::vector<const ResourceType*>> by_gv;
  // Pods land under "api/v1" and deployments under "apis/apps/v1". The keys have no leading slash
  // because they are compared with the joined path segments below.
  for (const auto& t : store.TypesLocked())
    by_gv[t.gvr.group.empty() ? "api/" + t.gvr.version : "apis/" + t.gvr.group + "/" + t.gvr.version].push_back(&t);
  auto document = [&](const std::vector<const ResourceType*>& ts) {
    json::Value paths = json::Value::object();
    json::Value schemas = json::Value::object();
    auto param = [](const char* name, const char* in) {
      return json::Value{{"name", name}, {"in", in}, {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
    };
    for (const ResourceType* t : ts) {
      std::string base = t->gvr.group.empty() ? "/api/" + t->gvr.version : "/apis/" + t->gvr.group + "/" + t->gvr.version;
      // Gives "/api/v1/namespaces/{namespace}/pods" for pods and "/api/v1/nodes" for nodes, which
      // have no namespace.
      std::string coll = base + (t->namespaced ? "/namespaces/{namespace}/" : "/") + t->gvr.resource;
      json::Value gvk{{"group", t->gvr.group}, {"version", t->gvr.version}, {"kind", t->kind}};
      std::string schema_name = fmt::format("{}.{}.{}", t->gvr.group.empty() ? "io.k8s.api.core" : t->gvr.group,
                                            t->gvr.version, t->kind);
      // The reference must end in the same name that keys `schemas` below, such as
      // "io.k8s.api.core.v1.Pod", or it would point at nothing.
      json::Value ref{{"$ref", "#/components/schemas/" + schema_name}};
      json::Value ok{{"200", {{"description", "OK"}, {"content", {{"application/json", {{"schema", ref}}}}}}}};
      auto op = [&](const std::string& action, std::vector<json::Value> params) {
        // Each placeholder in a path needs a declared parameter, so operations on namespaced types
        // get this one put ahead of their own.
        if (t->namespaced) params.insert(params.begin(), json::Value{{"name", "namespace"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
        return json::Value{{"operationId", action + t->kind},
                           {"parameters", params},
                           {"responses", ok},
                           {"x-kubernetes-action", action},
                           {"x-kubernetes-group-version-kind", gvk}};
      };
      json::Value name_param{{"name", "name"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
      paths[coll] = json::Value{
          {"get", op("list", {param("labelSelector", "query"), param("fieldSelector", "query"), param("limit", "query"),
                              param("continue", "query"), param("watch", "query")})},
          {"post", op("post", {param("dryRun", "query"), param("fieldManager", "query"), param("fieldValidation", "query")})}};
      paths[coll + "/{name}"] = json::Value{
          {"get", op("get", {name_param})},
          {"put", op("put", {name_param, param("dryRun", "query"), param("fieldManager", "query"),
                             param("fieldValidation", "query")})},
          {"patch", op("patch", {name_param, param("dryRun", "query"), param("fieldManager", "query"),
                                 param("fieldValidation", "query"), param("force", "query")})},
          {"delete", op("delete", {name_param, param("dryRun", "query")})}};
      // No properties are listed: the schema describes an open object, and the kind is found
      // through the group-version-kind extension.
      schemas[schema_name] = json::Value{{"type", "object"},
                                         {"x-kubernetes-preserve-unknown-fields", true},
                                         {"x-kubernetes-group-version-kind", json::Value::array({gvk})}};
    }
    return json::Value{{"openapi", "3.0.0"},
                       {"info", {{"title", "Kubernetes"}, {"version", git_version}}},
                       {"paths", paths},
                       {"components", {{"schemas", schemas}}}};
  };
  // The hash only has to follow the text, so std::hash will do; its value may differ between
  // builds of the server.
  auto hash = [](const std::string& text) { return fmt::format("{:016X}", std::hash<std::string>{}(text)); };
  if (segs.size() == 2) {
    json::Value paths = json::Value::object();
    for (const auto& [gv, ts] : by_gv)
      paths[gv] = json::Value{{"serverRelativeURL", "/openapi/v3/" + gv + "?hash=" + hash(Dump(document(ts)))}};
    return Outcome{200, json::Value{{"paths", paths}}};
  }
  std::string gv;
  // The segments openapi, v3, apis, apps, v1 give "apis/apps/v1". A partial path such as
  // "apis/apps" equals no key and ends in the 404.
  for (size_t i = 2; i < segs.size(); ++i) gv += (gv.empty() ? "" : "/") + segs[i];
  auto it = by_gv.find(gv);
  if (it == by_gv.end()) return Outcome{404, {}, "404 page not found\n", "text/plain; charset=utf-8"};
  return Outcome{200, document(it->second)};
}

}  // namespace qo::apiserver
