/*
 * Turns command-line type and name arguments into the two maps a query is built from.
 * ParseTypesAndNames has ParseRaw tell the slash form from the separate form and pair types with
 * names, then cuts each type at its first dot into type and group. SplitGroupKindAndCategories
 * files the result: a type in a built-in group has its kind looked up in a table of plurals
 * derived from kKinds, and other non-empty types become categories. Parsing stops at the first
 * error.
 */
#include "internal/query/args.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace qo::query {
namespace {

// Plural derives the lookup keys from these names, so a kind added here needs a plural which that
// function gets right, or an exception there.
constexpr const char* kKinds[] = {
    "PodDisruptionBudget", "RoleBinding", "Endpoints", "APIService", "Pod", "PodGroup", "Event", "ServiceAccount",
    "FlowSchema", "Node", "PriorityLevelConfiguration", "Lease", "ValidatingWebhookConfiguration", "PriorityClass",
    "Namespace", "ConfigMap", "CustomResourceDefinition", "ClusterRoleBinding", "Secret", "Service", "EndpointSlice",
    "ReplicaSet", "Deployment", "Role", "ClusterRole", "ResourcePoolStatusRequest", "Binding", "CSIDriver", "CSINode",
    "CSIStorageCapacity", "CertificateSigningRequest", "ClusterTrustBundle", "ComponentStatus", "ControllerRevision",
    "ConversionReview", "CronJob", "DaemonSet", "DeploymentRollback", "DeviceClass", "DeviceTaintRule", "Eviction",
    "HorizontalPodAutoscaler", "IPAddress", "Ingress", "IngressClass", "Job", "LeaseCandidate", "LimitRange",
    "LocalSubjectAccessReview", "MutatingAdmissionPolicy", "MutatingAdmissionPolicyBinding",
    "MutatingWebhookConfiguration", "NetworkPolicy", "PersistentVolume", "PersistentVolumeClaim",
    "PodCertificateRequest", "PodSchedulingContext", "PodStatusResult", "PodTemplate", "RangeAllocation",
    "ReplicationController", "ResourceClaim", "ResourceClaimTemplate", "ResourceClaimParameters",
    "ResourceClassParameters", "ResourceSlice", "ResourceClass", "ResourceQuota", "RuntimeClass",
    "SelfSubjectAccessReview", "SelfSubjectReview", "SelfSubjectRulesReview", "SerializedReference", "ServiceCIDR",
    "StatefulSet", "StorageClass", "StorageVersion", "StorageVersionMigration", "SubjectAccessReview", "TokenRequest",
    "TokenReview", "ValidatingAdmissionPolicy", "ValidatingAdmissionPolicyBinding", "VolumeAttachment",
    "VolumeAttributesClass", "Workload"};

// Compared as whole strings. A type whose group is not listed, such as vpcs.ec2.aws, becomes a
// category and its group is dropped.
constexpr const char* kGroups[] = {"admissionregistration.k8s.io",
                                   "internal.apiserver.k8s.io",
                                   "apps",
                                   "authentication.k8s.io",
                                   "authorization.k8s.io",
                                   "autoscaling",
                                   "batch",
                                   "certificates.k8s.io",
                                   "coordination.k8s.io",
                                   "discovery.k8s.io",
                                   "events.k8s.io",
                                   "extensions",
                                   "flowcontrol.apiserver.k8s.io",
                                   "networking.k8s.io",
                                   "node.k8s.io",
                                   "policy",
                                   "rbac.authorization.k8s.io",
                                   "resource.k8s.io",
                                   "scheduling.k8s.io",
                                   "storage.k8s.io",
                                   "storagemigration.k8s.io",
                                   "apiextensions.k8s.io"};

bool IsVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Lower-cases the kind and adds an English ending: NetworkPolicy gives networkpolicies, Ingress
// gives ingresses, Pod gives pods. The kind must not be empty, since back() needs a character.
std::string Plural(std::string_view kind) {
  std::string lower;
  for (char c : kind) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Already plural: without this exception Endpoints would be stored as endpointses and a lookup
  // of endpoints would find nothing.
  if (lower == "endpoints" || lower == "resourceclaimparameters" || lower == "resourceclassparameters") return lower;
  if (lower.size() >= 2 && lower.back() == 'y' && !IsVowel(lower[lower.size() - 2]))
    return lower.substr(0, lower.size() - 1) + "ies";
  if (lower.back() == 's') return lower + "es";
  return lower + "s";
}

const std::unordered_map<std::string, std::string>& PluralToKind() {
  // Built once, on the first call, and never freed, so references to it stay valid even while
  // static objects are destroyed at exit.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    for (const char* k : kKinds) t->emplace(Plural(k), k);
    return t;
  }();
  return *table;
}

// Keeps empty parts, so there is one more part than there are separators: "a,,b" gives three parts
// and an empty string gives one. SplitTypeName relies on this to notice empty names and extra
// slashes.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// Counts the arguments that hold a slash: none means the separate form, all of them the slash
// form, and a mix such as bucket a/b, 1 of 2, is an error.
Status CheckCombinedForm(const std::vector<std::string>& args, const std::string& program, bool* combined) {
  size_t with_slash = std::count_if(args.begin(), args.end(),
                                    [](const std::string& a) { return a.find('/') != std::string::npos; });
  *combined = with_slash > 0;
  if (with_slash > 0 && with_slash < args.size()) {
    return Fail(fmt::format("there is no need to specify a resource type as a separate argument when passing "
                            "arguments in resource/name form (e.g. '{0} get resource/<resource_name>' instead of "
                            "'{0} get resource resource/<resource_name>'",
                            program));
  }
  return Ok();
}

Result<TypeNames> SplitTypeName(const std::string& arg) {
  std::vector<std::string> parts = Split(arg, '/');
  if (parts.size() != 2) return Fail("arguments in resource/name form may not have more than one slash");
  const std::string& type = parts[0];
  const std::string& name = parts[1];
  std::set<std::string> types;
  for (auto& t : Split(type, ',')) types.insert(t);
  if (type.empty() || name.empty() || types.size() != 1)
    return Fail("arguments in resource/name form must have a single resource and name");
  if (name.find(',') != std::string::npos)
    return Fail("arguments in resource/name form may not have commas in the name");
  return TypeNames{type, {name}};
}

Result<std::vector<TypeNames>> ParseRaw(const std::vector<std::string>& args, const std::string& program) {
  bool combined = false;
  QO_TRY(CheckCombinedForm(args, program, &combined));
  std::vector<TypeNames> out;
  if (combined) {
    for (const auto& a : args) out.push_back(QO_TRY(SplitTypeName(a)));
    return out;
  }
  // No arguments is a valid, empty result; returning here also keeps args.begin() + 1 and args[0]
  // within bounds.
  if (args.empty()) return out;
  std::vector<std::string> names(args.begin() + 1, args.end());
  for (const auto& n : names) {
    if (n.find(',') != std::string::npos) return Fail("names may not be comma-separated, use spaces");
  }
  // Each listed type gets its own copy of the names: pods,deployments.apps x y gives two entries,
  // both with x and y.
  for (auto& t : Split(args[0], ',')) out.push_back(TypeNames{t, names});
  return out;
}

}  // namespace

std::string InvocationName(const std::string& argv0) {
  if (argv0.empty()) return "cmd";
  size_t slash = argv0.rfind('/');
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

std::string KindForPlural(const std::string& plural) {
  auto it = PluralToKind().find(plural);
  return it == PluralToKind().end() ? "" : it->second;
}

bool IsBuiltinGroup(const std::string& group) {
  return std::find(std::begin(kGroups), std::end(kGroups), group) != std::end(kGroups);
}

Result<std::vector<TypeGroupNames>> ParseTypesAndNames(const std::vector<std::string>& args,
                                                       const std::string& program) {
  std::vector<TypeNames> raw = QO_TRY(ParseRaw(args, program));
  std::vector<TypeGroupNames> out;
  for (auto& t : raw) {
    size_t dot = t.resource.find('.');
    std::string type = dot == std::string::npos ? t.resource : t.resource.substr(0, dot);
    std::string group = dot == std::string::npos ? "" : t.resource.substr(dot + 1);
    // Only the label right after the type is tested for a version, meaning v and a digit: pods.v1
    // and buckets.v1beta1.s3 are refused, while buckets.s3.v1 has s3 there and passes, as does
    // x.v.
    std::string first = group.substr(0, group.find('.'));
    if (first.size() >= 2 && first[0] == 'v' && first[1] >= '0' && first[1] <= '9')
      return Fail("resource may not be specified by version");
    out.push_back(TypeGroupNames{type, group, std::move(t.names)});
  }
  return out;
}

void SplitGroupKindAndCategories(const std::vector<TypeGroupNames>& types, GroupKindNames& group_kinds,
                                 CategoryNames& categories) {
  for (const auto& t : types) {
    // Points at a list inside one of the maps. operator[] creates the entry even when there are no
    // names, and that empty entry is what later asks for every object of the type.
    std::vector<std::string>* names;
    if (!t.group.empty() && IsBuiltinGroup(t.group)) {
      std::string kind = KindForPlural(t.type);
      // A type the table lacks is kept as written: Deployment.apps gives kind Deployment,
      // deployment.apps stays in lower case.
      names = &group_kinds[GroupKind{t.group, kind.empty() ? t.type : kind}];
    } else if (!t.type.empty()) {
      names = &categories[t.type];
    } else {
      // Reached for an empty type outside the built-in groups, such as the middle part of
      // bucket,,vpc, which gets an empty kind.
      names = &group_kinds[GroupKind{t.group, ""}];
    }
    names->insert(names->end(), t.names.begin(), t.names.end());
  }
}

}  // namespace qo::query
