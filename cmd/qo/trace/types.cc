// The kubectl-style type and name arguments of the trace command.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "cmd/qo/trace/trace.h"
#include "lib/fs/fs.h"

namespace qo::cmd::tracecmd {
namespace {

struct TypeGroupNames {
  std::string type;
  std::string group;
  std::vector<std::string> names;
};

const std::set<std::string, std::less<>>& BuiltinGroups() {
  static const std::set<std::string, std::less<>> groups = {
      "admissionregistration.k8s.io", "internal.apiserver.k8s.io", "apps",
      "authentication.k8s.io",        "authorization.k8s.io",      "autoscaling",
      "batch",                        "certificates.k8s.io",       "coordination.k8s.io",
      "discovery.k8s.io",             "events.k8s.io",             "extensions",
      "flowcontrol.apiserver.k8s.io", "networking.k8s.io",         "node.k8s.io",
      "policy",                       "rbac.authorization.k8s.io", "resource.k8s.io",
      "scheduling.k8s.io",            "storage.k8s.io",            "storagemigration.k8s.io",
      "apiextensions.k8s.io"};
  return groups;
}

std::string Plural(const std::string& kind) {
  std::string lower = kind;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (kind == "Endpoints" || kind == "ResourceClaimParameters" || kind == "ResourceClassParameters") return lower;
  if (lower.ends_with("s")) return lower + "es";
  if (lower.size() >= 2 && lower.back() == 'y' && std::string_view("aeiou").find(lower[lower.size() - 2]) ==
                                                       std::string_view::npos) {
    return lower.substr(0, lower.size() - 1) + "ies";
  }
  return lower + "s";
}

// Plural resource name of a built-in kind to the kind.
const std::unordered_map<std::string, std::string>& PluralToKind() {
  static const std::unordered_map<std::string, std::string> table = [] {
    static const char* kKinds[] = {
        "PodDisruptionBudget", "RoleBinding", "Endpoints", "APIService", "Pod", "PodGroup", "Event",
        "ServiceAccount", "FlowSchema", "Node", "PriorityLevelConfiguration", "Lease",
        "ValidatingWebhookConfiguration", "PriorityClass", "Namespace", "ConfigMap", "CustomResourceDefinition",
        "ClusterRoleBinding", "Secret", "Service", "EndpointSlice", "ReplicaSet", "Deployment", "Role", "ClusterRole",
        "ResourcePoolStatusRequest", "Binding", "CSIDriver", "CSINode", "CSIStorageCapacity",
        "CertificateSigningRequest", "ClusterTrustBundle", "ComponentStatus", "ControllerRevision",
        "ConversionReview", "CronJob", "DaemonSet", "DeploymentRollback", "DeviceClass", "DeviceTaintRule", "Eviction",
        "HorizontalPodAutoscaler", "IPAddress", "Ingress", "IngressClass", "Job", "LeaseCandidate", "LimitRange",
        "LocalSubjectAccessReview", "MutatingAdmissionPolicy", "MutatingAdmissionPolicyBinding",
        "MutatingWebhookConfiguration", "NetworkPolicy", "PersistentVolume", "PersistentVolumeClaim",
        "PodCertificateRequest", "PodSchedulingContext", "PodStatusResult", "PodTemplate", "RangeAllocation",
        "ReplicationController", "ResourceClaim", "ResourceClaimTemplate", "ResourceClaimParameters",
        "ResourceClassParameters", "ResourceSlice", "ResourceClass", "ResourceQuota", "RuntimeClass",
        "SelfSubjectAccessReview", "SelfSubjectReview", "SelfSubjectRulesReview", "SerializedReference",
        "ServiceCIDR", "StatefulSet", "StorageClass", "StorageVersion", "StorageVersionMigration",
        "SubjectAccessReview", "TokenRequest", "TokenReview", "ValidatingAdmissionPolicy",
        "ValidatingAdmissionPolicyBinding", "VolumeAttachment", "VolumeAttributesClass", "Workload"};
    std::unordered_map<std::string, std::string> m;
    for (const char* k : kKinds) m.emplace(Plural(k), k);
    return m;
  }();
  return table;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::string InvocationName() {
  std::string exe = fs::Executable().value_or("cmd");
  if (auto slash = exe.rfind('/'); slash != std::string::npos) exe = exe.substr(slash + 1);
  return exe;
}

struct TypeNames {
  std::string resource;
  std::vector<std::string> names;
};

Result<std::vector<TypeNames>> ParseTypesAndNamesRaw(const std::vector<std::string>& args) {
  size_t with_slash = std::count_if(args.begin(), args.end(), [](const std::string& a) {
    return a.find('/') != std::string::npos;
  });
  std::vector<TypeNames> out;
  if (with_slash > 0) {
    if (with_slash != args.size()) {
      std::string n = InvocationName();
      return Fail("there is no need to specify a resource type as a separate argument when passing arguments in "
                  "resource/name form (e.g. '" + n + " get resource/<resource_name>' instead of '" + n +
                  " get resource resource/<resource_name>'");
    }
    for (const auto& a : args) {
      std::vector<std::string> parts = Split(a, '/');
      if (parts.size() != 2) return Fail("arguments in resource/name form may not have more than one slash");
      std::vector<std::string> types = Split(parts[0], ',');
      std::set<std::string> distinct(types.begin(), types.end());
      if (parts[0].empty() || parts[1].empty() || distinct.size() != 1) {
        return Fail("arguments in resource/name form must have a single resource and name");
      }
      if (parts[1].find(',') != std::string::npos) {
        return Fail("arguments in resource/name form may not have commas in the name");
      }
      out.push_back({parts[0], {parts[1]}});
    }
    return out;
  }
  if (args.empty()) return out;
  std::vector<std::string> names(args.begin() + 1, args.end());
  for (const auto& n : names) {
    if (n.find(',') != std::string::npos) return Fail("names may not be comma-separated, use spaces");
  }
  for (const auto& t : Split(args[0], ',')) out.push_back({t, names});
  return out;
}

}  // namespace

Result<std::pair<trace::GroupKindNames, trace::CategoryNames>> ParseTypes(const std::vector<std::string>& args) {
  auto raw = ParseTypesAndNamesRaw(args);
  if (!raw) return Fail(*Aggregate({raw.error()}));
  std::vector<TypeGroupNames> parsed;
  for (auto& tn : *raw) {
    TypeGroupNames t;
    auto dot = tn.resource.find('.');
    t.type = tn.resource.substr(0, dot);
    if (dot != std::string::npos) t.group = tn.resource.substr(dot + 1);
    std::string first = t.group.substr(0, t.group.find('.'));
    if (first.size() >= 2 && first[0] == 'v' && first[1] >= '0' && first[1] <= '9') {
      return Fail("resource may not be specified by version");
    }
    t.names = std::move(tn.names);
    parsed.push_back(std::move(t));
  }
  std::pair<trace::GroupKindNames, trace::CategoryNames> out;
  for (auto& t : parsed) {
    if (!t.group.empty() && BuiltinGroups().contains(t.group)) {
      auto it = PluralToKind().find(t.type);
      std::string kind = it == PluralToKind().end() ? t.type : it->second;
      auto& names = out.first[{t.group, kind}];
      names.insert(names.end(), t.names.begin(), t.names.end());
    } else if (!t.type.empty()) {
      auto& names = out.second[t.type];
      names.insert(names.end(), t.names.begin(), t.names.end());
    } else {
      auto& names = out.first[{t.group, ""}];
      names.insert(names.end(), t.names.begin(), t.names.end());
    }
  }
  return out;
}

}  // namespace qo::cmd::tracecmd
