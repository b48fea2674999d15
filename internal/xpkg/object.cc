/*
 * Identifies Kubernetes documents by group, version and kind, and keeps them as a kind paired with
 * its JSON tree. KindOf reads the identity from the JSON, and a Scheme accepts the document when
 * that identity is in its list; nothing else in the document is validated at that point. Older
 * metadata is decoded under its own version, then TryConvert moves it to v1, which has to happen
 * before PackageFieldsOf will read its spec. The kind and the apiVersion inside the JSON must stay
 * in step throughout.
 */
#include "internal/xpkg/object.h"

#include <fmt/format.h>

namespace qo::xpkg {

// These are globals built at program start, and BuildMetaScheme and HubOf read them. Code that
// runs in another file's global initialiser must not rely on them, because the order between files
// is not fixed.
const GroupVersionKind kConfigurationV1Alpha1{"meta.pkg.crossplane.io", "v1alpha1", "Configuration"};
const GroupVersionKind kProviderV1Alpha1{"meta.pkg.crossplane.io", "v1alpha1", "Provider"};
const GroupVersionKind kFunctionV1Beta1{"meta.pkg.crossplane.io", "v1beta1", "Function"};
const GroupVersionKind kConfigurationV1{"meta.pkg.crossplane.io", "v1", "Configuration"};
const GroupVersionKind kProviderV1{"meta.pkg.crossplane.io", "v1", "Provider"};
const GroupVersionKind kFunctionV1{"meta.pkg.crossplane.io", "v1", "Function"};
const GroupVersionKind kProjectV1Alpha1{"meta.dev.morvane.io", "v1alpha1", "Project"};
const GroupVersionKind kProjectV2Alpha1{"meta.dev.morvane.io", "v2alpha1", "Project"};
const GroupVersionKind kControllerV1Alpha1{"meta.pkg.morvane.io", "v1alpha1", "Controller"};
const GroupVersionKind kAddOnV1Beta1{"meta.pkg.morvane.io", "v1beta1", "AddOn"};
const GroupVersionKind kCRDV1{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};
const GroupVersionKind kCRDV1Beta1{"apiextensions.k8s.io", "v1beta1", "CustomResourceDefinition"};
const GroupVersionKind kXRDV1{"apiextensions.crossplane.io", "v1", "CompositeResourceDefinition"};
const GroupVersionKind kXRDV2{"apiextensions.crossplane.io", "v2", "CompositeResourceDefinition"};
const GroupVersionKind kCompositionV1{"apiextensions.crossplane.io", "v1", "Composition"};
const GroupVersionKind kMRDV1Alpha1{"apiextensions.crossplane.io", "v1alpha1", "ManagedResourceDefinition"};
const GroupVersionKind kActivationPolicyV1Alpha1{"apiextensions.crossplane.io", "v1alpha1",
                                                 "ManagedResourceActivationPolicy"};
const GroupVersionKind kValidatingWebhookV1{"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"};
const GroupVersionKind kMutatingWebhookV1{"admissionregistration.k8s.io", "v1", "MutatingWebhookConfiguration"};

// A value of the wrong type counts as absent, so a numeric name gives "" and not an error.
std::string Object::Name() const {
  auto m = doc_.find("metadata");
  if (m == doc_.end() || !m->is_object()) return "";
  auto n = m->find("name");
  if (n == m->end() || !n->is_string()) return "";
  return n->get<std::string>();
}

std::optional<std::string> Object::Annotation(std::string_view key) const {
  auto m = doc_.find("metadata");
  if (m == doc_.end() || !m->is_object()) return std::nullopt;
  auto a = m->find("annotations");
  if (a == m->end() || !a->is_object()) return std::nullopt;
  auto v = a->find(std::string(key));
  if (v == a->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Metadata or annotations that are not a map are replaced by an empty one, dropping what they
// held: "metadata": null ends up as a map holding just the new annotation. An existing value under
// the key is overwritten.
void Object::SetAnnotation(std::string_view key, std::string_view value) {
  json::Value& m = doc_["metadata"];
  if (!m.is_object()) m = json::Value::object();
  json::Value& a = m["annotations"];
  if (!a.is_object()) a = json::Value::object();
  a[std::string(key)] = std::string(value);
}

Result<GroupVersionKind> KindOf(const json::Value& doc) {
  if (!doc.is_object()) return Fail(Errorf("Object 'Kind' is missing in '{}'", doc.dump()));
  auto str = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
  };
  // A kind or apiVersion that is not a string reads as "" and so counts as missing. Kind is
  // checked first, so a document lacking both is reported for its kind.
  std::string kind = str("kind");
  std::string api_version = str("apiVersion");
  if (kind.empty()) return Fail(Errorf("Object 'Kind' is missing in '{}'", doc.dump()));
  if (api_version.empty()) return Fail(Errorf("Object 'apiVersion' is missing in '{}'", doc.dump()));
  meta::GroupVersion gv = meta::ParseGroupVersion(api_version);
  return GroupVersionKind{gv.group, gv.version, kind};
}

void Scheme::Add(GroupVersionKind gvk) {
  // A repeated kind is ignored and keeps its first place in the order.
  if (!Recognizes(gvk)) kinds_.push_back(std::move(gvk));
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  // All three parts must match exactly; knowing a kind in one version says nothing about its other
  // versions.
  for (const auto& k : kinds_) {
    if (k == gvk) return true;
  }
  return false;
}

// Takes the tree by value: a caller that moves it in has lost it even when the kind turns out to
// be unknown. A caller that wants to try a second scheme passes a copy or looks the kind up first.
Result<Object> Scheme::Decode(json::Value doc) const {
  GroupVersionKind gvk = QO_TRY(KindOf(doc));
  if (!Recognizes(gvk)) {
    meta::GroupVersion gv{gvk.group, gvk.version};
    return Fail(New(fmt::format("no kind \"{}\" is registered for version \"{}\"", gvk.kind, gv.String()))
                    .WithKind(kNotRegistered));
  }
  return Object(std::move(gvk), std::move(doc));
}

Result<Scheme> BuildMetaScheme() {
  Scheme s;
  for (const auto* k : {&kConfigurationV1Alpha1, &kProviderV1Alpha1, &kFunctionV1Beta1, &kConfigurationV1,
                        &kProviderV1, &kFunctionV1, &kProjectV1Alpha1, &kProjectV2Alpha1, &kControllerV1Alpha1,
                        &kAddOnV1Beta1}) {
    s.Add(*k);
  }
  return s;
}

Result<Scheme> BuildObjectScheme() {
  struct GV {
    std::string_view group, version;
    std::vector<std::string_view> kinds;
  };
  const std::vector<GV> gvs = {
      {"apiextensions.crossplane.io", "v1", {"CompositeResourceDefinition", "Composition", "CompositionRevision"}},
      {"apiextensions.crossplane.io",
       "v1alpha1",
       {"EnvironmentConfig", "Usage", "ManagedResourceDefinition", "ManagedResourceActivationPolicy"}},
      {"apiextensions.crossplane.io", "v2", {"CompositeResourceDefinition"}},
      {"apiextensions.k8s.io", "v1beta1", {"CustomResourceDefinition"}},
      {"apiextensions.k8s.io", "v1", {"CustomResourceDefinition"}},
      {"admissionregistration.k8s.io",
       "v1",
       {"ValidatingWebhookConfiguration", "MutatingWebhookConfiguration", "ValidatingAdmissionPolicy",
        "ValidatingAdmissionPolicyBinding"}},
      {"ops.crossplane.io", "v1alpha1", {"Operation", "CronOperation", "WatchOperation"}},
  };
  Scheme s;
  for (const GV& gv : gvs) {
    for (std::string_view k : gv.kinds) {
      s.Add({std::string(gv.group), std::string(gv.version), std::string(k)});
      // List forms are registered too, such as "CompositionList" beside "Composition", so the 17
      // kinds above make 34 entries. A list decodes as one Object; its items are not split out.
      s.Add({std::string(gv.group), std::string(gv.version), std::string(k) + "List"});
    }
  }
  return s;
}

namespace {

// The version an older metadata version converts into; nothing for kinds
// that do not convert.
std::optional<GroupVersionKind> HubOf(const GroupVersionKind& gvk) {
  // Function converts from v1beta1, the other two from v1alpha1. The v1 kinds, Project, Controller
  // and AddOn fall through to nothing.
  if (gvk == kConfigurationV1Alpha1) return kConfigurationV1;
  if (gvk == kProviderV1Alpha1) return kProviderV1;
  if (gvk == kFunctionV1Beta1) return kFunctionV1;
  return std::nullopt;
}

}  // namespace

// A kind has at most one version to convert into, so the order of the targets does not change the
// result. A v1alpha1 Provider with targets Configuration v1 and Provider v1 skips the first,
// matches the second and gets apiVersion "meta.pkg.crossplane.io/v1".
std::pair<Object, bool> TryConvert(const Object& obj, std::initializer_list<GroupVersionKind> targets) {
  std::optional<GroupVersionKind> hub = HubOf(obj.GVK());
  if (!hub) return {obj, false};
  for (const GroupVersionKind& t : targets) {
    if (t != *hub) continue;
    // Works on a copy, so the caller's object stays as it was. Just apiVersion is rewritten, to
    // agree with the new kind; the spec is carried over without any mapping of fields.
    json::Value doc = obj.JSON();
    doc["apiVersion"] = t.group + "/" + t.version;
    return {Object(t, std::move(doc)), true};
  }
  return {obj, false};
}

bool IsPackageMeta(const GroupVersionKind& gvk) {
  // The older Provider, Configuration and Function versions are left out, so they must go through
  // TryConvert first. Project kinds are metadata but not packages.
  return gvk == kProviderV1 || gvk == kConfigurationV1 || gvk == kFunctionV1 || gvk == kControllerV1Alpha1 ||
         gvk == kAddOnV1Beta1;
}

Result<pkgmeta::MetaSpec> PackageFieldsOf(const Object& meta) {
  if (!IsPackageMeta(meta.GVK())) return Fail("meta type is not a package");
  pkgmeta::MetaSpec spec;
  auto it = meta.JSON().find("spec");
  // A missing or null spec is valid and gives a MetaSpec with its default values.
  if (it != meta.JSON().end() && !it->is_null()) QO_TRY(json::DecodeInto(*it, spec));
  return spec;
}

}  // namespace qo::xpkg
