/*
 * Builds the YAML of a CustomResourceDefinition by pasting strings together: names are defaulted
 * first, then the head is formatted, then one block is appended per version. Values go in unquoted
 * and unescaped, so they must be plain YAML scalars.
 */
#include "testing/fakekube/crd.h"

#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qo::fakekube {

std::string CRD(const CRDOptions& o) {
  std::string lower;
  for (char c : o.kind) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Kind "Widget" with both names empty gives singular "widget" and plural "widgets"; an irregular
  // plural has to be passed in.
  const std::string singular = o.singular.empty() ? lower : o.singular;
  const std::string plural = o.plural.empty() ? lower + "s" : o.plural;
  std::string names = fmt::format("kind: {0}, listKind: {0}List, plural: {1}, singular: {2}", o.kind, plural, singular);
  if (!o.short_names.empty()) names += fmt::format(", shortNames: [{}]", fmt::join(o.short_names, ", "));
  if (!o.categories.empty()) names += fmt::format(", categories: [{}]", fmt::join(o.categories, ", "));
  std::string out = fmt::format(R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {{name: {}.{}}}
spec:
  group: {}
  scope: {}
  names: {{{}}}
  versions:
)",
                                plural, o.group, o.group, o.namespaced ? "Namespaced" : "Cluster", names);
  for (size_t i = 0; i < o.versions.size(); ++i) {
    // Versions {"v1beta1", "v1"} give storage false, then true, so exactly one version is the
    // stored one, as Kubernetes requires.
    out += fmt::format("  - name: {}\n    served: true\n    storage: {}\n", o.versions[i],
                       i + 1 == o.versions.size() ? "true" : "false");
    out += "    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}\n";
    if (o.status_subresource) out += "    subresources: {status: {}}\n";
  }
  return out;
}

}  // namespace qo::fakekube
