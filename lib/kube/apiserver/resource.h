// The resources a server serves: group, version and resource names, and what
// discovery says of each kind.
//
//   apiserver::ResourceType t{.gvr = {"example.org", "v1", "widgets"}, .kind = "Widget"};
//   server.store().Register(t);
#pragma once

#include <string>
#include <vector>

#include "lib/json/json.h"

namespace qo::apiserver {

// A group, version and resource ("" is the core group).
struct GVR {
  std::string group;
  std::string version;
  std::string resource;
  auto operator<=>(const GVR&) const = default;
  // "v1" or "apps/v1".
  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
};

// A served resource.
struct ResourceType {
  GVR gvr;
  std::string kind;
  std::string singular;  // lower-case kind when empty
  bool namespaced = true;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  bool status_subresource = false;
  // Objects carry metadata.generation.
  bool generation = false;
  // Objects of a built-in kind leave apiVersion and kind out of list items.
  bool builtin = true;
};

// The kinds every server starts with: namespaces, configmaps, secrets,
// serviceaccounts, pods, services, events, endpoints, nodes (core v1),
// deployments (apps/v1) and customresourcedefinitions
// (apiextensions.k8s.io/v1).
std::vector<ResourceType> BuiltinTypes();

// The types a stored CustomResourceDefinition serves, one per served version.
std::vector<ResourceType> TypesOfCRD(const json::Value& crd);

bool IsCRD(const GVR& gvr);
bool IsNamespaces(const GVR& gvr);
bool IsServices(const GVR& gvr);

// "configmaps" or "deployments.apps", as error messages name a resource.
std::string Qualified(const GVR& gvr);
// "ConfigMap" or "Deployment.apps".
std::string QualifiedKind(const ResourceType& t);

}  // namespace qo::apiserver
