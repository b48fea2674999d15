/*
 * Builds a new v1 record from a decoded v2 one by copying a fixed list of fields, and turns v1
 * records into JSON values. The input is only read, and a field that is not assigned here keeps
 * its empty default in the result, so a field added to the records must be copied here to survive.
 */
#include "internal/render/xrd.h"

namespace qo::render {

xrdv1::CompositeResourceDefinition ConvertV2ToV1(const xrdv2::CompositeResourceDefinition& in) {
  xrdv1::CompositeResourceDefinition out;
  out.api_version = std::string(kXRDAPIVersionV1);
  out.kind = std::string(kXRDKind);
  out.metadata = in.metadata;
  out.spec.group = in.spec.group;
  out.spec.names = in.spec.names;
  // A v2 XRD that names no scope is namespaced, as Crossplane defaults it;
  // "Cluster" and "LegacyCluster" are served cluster-wide.
  std::string_view scope = in.spec.scope.value_or("");
  // The match is exact: "namespaced" in lower case gives "Cluster".
  out.spec.scope = scope.empty() || scope == "Namespaced" ? "Namespaced" : "Cluster";
  out.spec.default_composition_update_policy = in.spec.default_composition_update_policy;
  out.spec.conversion = in.spec.conversion;
  out.spec.versions.reserve(in.spec.versions.size());
  for (const XRDVersion& v : in.spec.versions) {
    XRDVersion& o = out.spec.versions.emplace_back();
    o.name = v.name;
    o.referenceable = v.referenceable;
    o.served = v.served;
    o.deprecated = v.deprecated;
    o.schema = v.schema;
  }
  return out;
}

json::Value XRDToValue(const xrdv1::CompositeResourceDefinition& xrd) { return json::Value(json::ToJSON(xrd)); }

}  // namespace qo::render
