/*
 * Lists the Deployments of all namespaces once and fills the record from the first one with the
 * expected name. Absent labels or containers are no error, so a record can be partly filled.
 */
#include "pkg/migration/crossplane/crossplane.h"

namespace qo::migration::crossplane {

Result<v1alpha1::CrossplaneInfo> CollectInfo(const ctx::Ctx& ctx, const kube::Client& client) {
  auto list = client.List(ctx, {"apps", "v1", "deployments"}, "");
  if (!list) return Fail(Wrap(list.error(), "cannot list deployments to find Crossplane deployment"));
  v1alpha1::CrossplaneInfo info;
  const json::Value* items = kube::NestedField(*list, {"items"});
  // A reply without an item array is treated like a cluster without Crossplane: the record stays
  // empty.
  if (items == nullptr || !items->is_array()) return info;
  for (const json::Value& d : *items) {
    if (kube::NestedString(d, {"metadata", "name"}) != "crossplane") continue;
    info.Namespace = kube::NestedString(d, {"metadata", "namespace"});
    info.Version = kube::NestedString(d, {"metadata", "labels", "app.kubernetes.io/version"});
    info.Distribution = kube::NestedString(d, {"metadata", "labels", "app.kubernetes.io/instance"});
    const json::Value* containers = kube::NestedField(d, {"spec", "template", "spec", "containers"});
    if (containers == nullptr || !containers->is_array()) return info;
    for (const json::Value& c : *containers) {
      std::string name = kube::NestedString(c, {"name"});
      if (name != "crossplane" && name != "kevard-crossplane") continue;
      const json::Value* args = kube::NestedField(c, {"args"});
      if (args != nullptr && args->is_array()) {
        for (const json::Value& a : *args) {
          if (!a.is_string()) continue;
          const std::string& s = a.get_ref<const std::string&>();
          // This is a plain prefix test: "--enable-usages" is kept whole, with any "=value" part,
          // while "--debug" is dropped. A flag and value given as two arguments keep only the
          // flag.
          if (s.size() >= 8 && s.starts_with("--enable")) info.FeatureFlags.push_back(s);
        }
      }
      // Only the first matching container counts, so a second one cannot add its flags to the
      // list.
      break;
    }
    return info;
  }
  return info;
}

}  // namespace qo::migration::crossplane
