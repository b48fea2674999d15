// Counts the Crossplane resources of one cluster: managed resources (kinds
// of CRDs a provider revision owns), composite resources and claims (kinds of
// CRDs a CompositeResourceDefinition owns) and the resources composites and
// claims reference, each counted once.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::cmd::resourcecmd {

struct ResourceCounts {
  int64_t TotalResources = 0;
  int64_t ManagedResources = 0;
  int64_t CompositeResources = 0;
  int64_t CompositeResourceClaims = 0;
  int64_t ComposedResources = 0;

  bool operator==(const ResourceCounts&) const = default;
  static constexpr auto kFields = json::Fields(
      json::Field(&ResourceCounts::TotalResources, "totalResources"),
      json::Field(&ResourceCounts::ManagedResources, "managedResources"),
      json::Field(&ResourceCounts::CompositeResources, "compositeResources"),
      json::Field(&ResourceCounts::CompositeResourceClaims, "compositeResourceClaims"),
      json::Field(&ResourceCounts::ComposedResources, "composedResources"));
};

enum class CRDClass { kNone, kManaged, kComposite, kClaim };

// The class a CRD's first matching owner reference gives it.
CRDClass ClassifyCRD(const json::Value& crd);
// "apiVersion/kind:namespace/name", or "apiVersion/kind:name" without a
// namespace.
std::string CreateResourceKey(const json::Value& obj);
// The keys of the resources an object references in spec.crossplane.resourceRefs
// (else spec.resourceRefs); references without API version, kind or name are
// skipped.
std::vector<std::string> ExtractComposedResourceKeys(const json::Value& obj);

class Counter {
 public:
  // Errors: "cannot create CRD client: CAUSE", "cannot create dynamic client: CAUSE".
  static Result<Counter> New(const kubeconfig::RestConfig& config);
  // Errors: "cannot list CRDs: CAUSE", "cannot list resources for CRD "NAME": CAUSE".
  Result<ResourceCounts> Count(const ctx::Ctx& ctx);

 private:
  explicit Counter(kube::Client client) : client_(std::move(client)) {}
  Result<std::vector<json::Value>> ListAll(const ctx::Ctx& ctx, const kube::GroupVersionResource& gvr);

  kube::Client client_;
};

}  // namespace qo::cmd::resourcecmd
