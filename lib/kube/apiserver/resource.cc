/*
 * Describes the resource types the server offers as ResourceType records. BuiltinTypes gives a
 * fixed set, and TypesOfCRD derives more from a CustomResourceDefinition, one record per served
 * version with the names and scope they share. Records from a definition have `builtin` cleared,
 * which is what makes HandlePatch refuse strategic merge patches for them. The functions at the
 * end recognise special resources and build qualified names, and both leave the version out of
 * account.
 */
#include "lib/kube/apiserver/resource.h"

#include "lib/kube/apiserver/object.h"

namespace qo::apiserver {

std::vector<ResourceType> BuiltinTypes() {
  // Covers types of the core group, whose group name is empty, at v1. `generation` is not set and
  // keeps its default.
  auto core = [](std::string resource, std::string kind, bool namespaced, std::vector<std::string> shorts,
                 std::vector<std::string> cats, bool status) {
    ResourceType t;
    t.gvr = {"", "v1", std::move(resource)};
    t.kind = std::move(kind);
    t.namespaced = namespaced;
    t.short_names = std::move(shorts);
    t.categories = std::move(cats);
    t.status_subresource = status;
    return t;
  };
  std::vector<ResourceType> out = {
      core("namespaces", "Namespace", false, {"ns"}, {}, true),
      core("configmaps", "ConfigMap", true, {"cm"}, {}, false),
      core("secrets", "Secret", true, {}, {}, false),
      core("serviceaccounts", "ServiceAccount", true, {"sa"}, {}, false),
      core("pods", "Pod", true, {"po"}, {"all"}, true),
      core("services", "Service", true, {"svc"}, {"all"}, true),
      core("events", "Event", true, {"ev"}, {}, false),
      core("endpoints", "Endpoints", true, {"ep"}, {}, false),
      core("nodes", "Node", false, {"no"}, {}, true),
  };
  // Built by hand because it has a named group and tracks generation, neither of which `core`
  // provides. `namespaced` is left at the default of ResourceType.
  ResourceType deploy;
  deploy.gvr = {"apps", "v1", "deployments"};
  deploy.kind = "Deployment";
  deploy.short_names = {"deploy"};
  deploy.categories = {"all"};
  deploy.status_subresource = true;
  deploy.generation = true;
  out.push_back(deploy);
  ResourceType crd;
  crd.gvr = {"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
  crd.kind = "CustomResourceDefinition";
  crd.namespaced = false;
  crd.short_names = {"crd", "crds"};
  crd.categories = {"api-extensions"};
  crd.status_subresource = true;
  crd.generation = true;
  out.push_back(crd);
  // Done once for the whole list, so a type added above needs no singular of its own: "ConfigMap"
  // gives "configmap".
  for (auto& t : out) t.singular = Lower(t.kind);
  return out;
}

std::vector<ResourceType> TypesOfCRD(const json::Value& crd) {
  std::vector<ResourceType> out;
  std::string group = json::FindString(crd, {"spec", "group"});
  std::string plural = json::FindString(crd, {"spec", "names", "plural"});
  const json::Value* versions = json::Find(crd, {"spec", "versions"});
  // A definition without a list of versions yields no types rather than an error.
  if (versions == nullptr || !versions->is_array()) return out;
  for (const auto& v : *versions) {
    const json::Value* served = json::Find(v, {"served"});
    // Only a boolean true counts; a version where `served` is missing or is the string "true" is
    // left out.
    if (served == nullptr || !served->is_boolean() || !served->get<bool>()) continue;
    ResourceType t;
    t.gvr = {group, json::FindString(v, {"name"}), plural};
    t.kind = json::FindString(crd, {"spec", "names", "kind"});
    t.singular = json::FindString(crd, {"spec", "names", "singular"});
    if (t.singular.empty()) t.singular = Lower(t.kind);
    // Anything but "Cluster" means namespaced, a missing scope included.
    t.namespaced = json::FindString(crd, {"spec", "scope"}) != "Cluster";
    t.short_names = Strings(crd, {"spec", "names", "shortNames"});
    t.categories = Strings(crd, {"spec", "names", "categories"});
    const json::Value* status = json::Find(v, {"subresources", "status"});
    // Being there is enough: an empty object under `status` turns the endpoint on.
    t.status_subresource = status != nullptr;
    t.generation = true;
    t.builtin = false;
    out.push_back(std::move(t));
  }
  return out;
}

// The version is not compared, so a definition is recognised at whichever version it is addressed.
bool IsCRD(const GVR& gvr) {
  return gvr.group == "apiextensions.k8s.io" && gvr.resource == "customresourcedefinitions";
}

bool IsNamespaces(const GVR& gvr) { return gvr.group.empty() && gvr.resource == "namespaces"; }

bool IsServices(const GVR& gvr) { return gvr.group.empty() && gvr.resource == "services"; }

// "deployments.apps" for a named group, plain "pods" for the core one.
std::string Qualified(const GVR& gvr) { return gvr.group.empty() ? gvr.resource : gvr.resource + "." + gvr.group; }

std::string QualifiedKind(const ResourceType& t) { return t.gvr.group.empty() ? t.kind : t.kind + "." + t.gvr.group; }

}  // namespace qo::apiserver
