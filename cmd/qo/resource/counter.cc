/*
 * Counts Crossplane resources by walking the cluster's CRDs: Count lists them, ClassifyCRD sorts
 * each by its owner, and ListAll fetches the objects of the kinds that matter. Objects and
 * references are turned into keys of one form, and a single set of seen keys lets the first
 * sighting decide which counter goes up. The split between managed and composed therefore depends
 * on the order in which CRDs are listed, while one key never adds to two counters. JSON is read
 * through helpers that turn missing or mistyped fields into null or empty text.
 */
#include "cmd/qo/resource/counter.h"

#include <fmt/format.h>

#include "lib/gofmt/quote.h"

namespace qo::cmd::resourcecmd {
namespace {

// Checked readers of network data: "" or null for a missing step or a value
// of another type.
const json::Value* Member(const json::Value& v, std::string_view key) { return kube::NestedField(v, {key}); }

std::string Text(const json::Value& v, std::initializer_list<std::string_view> path) {
  return kube::NestedString(v, path);
}

// Listed objects and references both go through this builder, so they meet in the seen set only
// when API version, kind, namespace and name are all spelled alike.
std::string Key(const std::string& api_version, const std::string& kind, const std::string& ns,
                const std::string& name) {
  if (!ns.empty()) return fmt::format("{}/{}:{}/{}", api_version, kind, ns, name);
  return fmt::format("{}/{}:{}", api_version, kind, name);
}

}  // namespace

// Owner references that match neither branch are passed over, and the first that matches ends the
// search, even when its answer is kNone.
CRDClass ClassifyCRD(const json::Value& crd) {
  const json::Value* refs = Member(crd, "metadata") ? Member(*Member(crd, "metadata"), "ownerReferences") : nullptr;
  if (refs == nullptr || !refs->is_array()) return CRDClass::kNone;
  std::string kind = Text(crd, {"spec", "names", "kind"});
  for (const auto& ref : *refs) {
    std::string api_version = Text(ref, {"apiVersion"});
    std::string ref_kind = Text(ref, {"kind"});
    // The prefix test accepts any version of the group, such as pkg.crossplane.io/v1 or v1beta1.
    if (api_version.starts_with("pkg.crossplane.io") && ref_kind == "ProviderRevision") {
      if (kind == "ProviderConfig" || kind == "ClusterProviderConfig" || kind == "ProviderConfigUsage")
        return CRDClass::kNone;
      return CRDClass::kManaged;
    }
    if (api_version.starts_with("apiextensions.crossplane.io") && ref_kind == "CompositeResourceDefinition") {
      // Each step is tested before it is dereferenced, because Member returns null for a missing
      // key.
      const json::Value* cats = Member(crd, "spec") && Member(*Member(crd, "spec"), "names")
                                    ? Member(*Member(*Member(crd, "spec"), "names"), "categories")
                                    : nullptr;
      if (cats && cats->is_array()) {
        for (const auto& c : *cats) {
          // A CompositeResourceDefinition owns both the composite's CRD and the claim's, so the
          // owner alone cannot tell them apart; the category does.
          if (c.is_string() && c.get<std::string>() == "claim") return CRDClass::kClaim;
        }
      }
      return CRDClass::kComposite;
    }
  }
  return CRDClass::kNone;
}

std::string CreateResourceKey(const json::Value& obj) {
  return Key(Text(obj, {"apiVersion"}), Text(obj, {"kind"}), Text(obj, {"metadata", "namespace"}),
             Text(obj, {"metadata", "name"}));
}

std::vector<std::string> ExtractComposedResourceKeys(const json::Value& obj) {
  std::vector<std::string> keys;
  const json::Value* spec = Member(obj, "spec");
  if (spec == nullptr) return keys;
  const json::Value* refs = nullptr;
  // An array under spec.crossplane wins even when it is empty; the older place is read only when
  // there is no array there.
  if (const json::Value* xp = Member(*spec, "crossplane"); xp && Member(*xp, "resourceRefs") &&
                                                          Member(*xp, "resourceRefs")->is_array()) {
    refs = Member(*xp, "resourceRefs");
  } else if (const json::Value* r = Member(*spec, "resourceRefs"); r && r->is_array()) {
    refs = r;
  }
  if (refs == nullptr) return keys;
  for (const auto& ref : *refs) {
    if (!ref.is_object()) continue;
    std::string api_version = Text(ref, {"apiVersion"}), kind = Text(ref, {"kind"}), name = Text(ref, {"name"});
    // Without this check, two nameless Bucket references would share the key "ex.org/v1/Bucket:"
    // and count as one resource.
    if (api_version.empty() || kind.empty() || name.empty()) continue;
    keys.push_back(Key(api_version, kind, Text(ref, {"namespace"}), name));
  }
  return keys;
}

Result<Counter> Counter::New(const kubeconfig::RestConfig& config) {
  auto client = kube::Client::New(config);
  if (!client) return Fail(Wrap(client.error(), "cannot create CRD client"));
  return Counter(std::move(*client));
}

// Reads pages of at most 500 across all namespaces until the continue token is empty, so 1200
// objects can take three requests. An error on a later page discards the pages already read.
Result<std::vector<json::Value>> Counter::ListAll(const ctx::Ctx& ctx, const kube::GroupVersionResource& gvr) {
  std::vector<json::Value> items;
  kube::ListOptions opts;
  opts.limit = 500;
  for (;;) {
    kube::Object list = QO_TRY(client_.List(ctx, gvr, "", opts));
    if (const json::Value* its = Member(list, "items"); its && its->is_array()) {
      for (auto& it : *its) items.push_back(it);
    }
    std::string next = Text(list, {"metadata", "continue"});
    if (next.empty()) return items;
    opts.continue_token = next;
  }
}

Result<ResourceCounts> Counter::Count(const ctx::Ctx& ctx) {
  auto crds = ListAll(ctx, {"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
  if (!crds) return Fail(Wrap(crds.error(), "cannot list CRDs"));
  ResourceCounts counts;
  // Shared by all CRDs and by both objects and references; a set per CRD would count a referenced
  // bucket as managed and as composed.
  std::set<std::string> seen;
  auto composed = [&](const json::Value& obj) {
    for (auto& key : ExtractComposedResourceKeys(obj)) {
      if (seen.insert(key).second) ++counts.ComposedResources;
    }
  };
  for (const auto& crd : *crds) {
    CRDClass cls = ClassifyCRD(crd);
    if (cls == CRDClass::kNone) continue;
    // The API server offers the same objects under each served version, so only the storage
    // version is listed. A CRD without one is skipped.
    std::string version;
    if (const json::Value* versions = Member(crd, "spec") ? Member(*Member(crd, "spec"), "versions") : nullptr;
        versions && versions->is_array()) {
      for (const auto& v : *versions) {
        if (const json::Value* st = Member(v, "storage"); st && st->is_boolean() && st->get<bool>()) {
          version = Text(v, {"name"});
          break;
        }
      }
    }
    if (version.empty()) continue;
    auto objects = ListAll(ctx, {Text(crd, {"spec", "group"}), version, Text(crd, {"spec", "names", "plural"})});
    if (!objects)
      return Fail(Wrap(objects.error(),
                       fmt::format("cannot list resources for CRD {}", gofmt::Quote(Text(crd, {"metadata", "name"})))));
    for (const auto& obj : *objects) {
      // A key added earlier, by a listing or by a reference, skips the whole object, and its
      // references are not read here.
      if (!seen.insert(CreateResourceKey(obj)).second) continue;
      switch (cls) {
        case CRDClass::kManaged:
          ++counts.ManagedResources;
          break;
        case CRDClass::kComposite:
          ++counts.CompositeResources;
          composed(obj);
          break;
        case CRDClass::kClaim:
          ++counts.CompositeResourceClaims;
          composed(obj);
          break;
        case CRDClass::kNone:
          break;
      }
    }
  }
  // The four counters never share a key, so their plain sum counts nothing twice.
  counts.TotalResources =
      counts.ManagedResources + counts.CompositeResources + counts.CompositeResourceClaims + counts.ComposedResources;
  return counts;
}

}  // namespace qo::cmd::resourcecmd
