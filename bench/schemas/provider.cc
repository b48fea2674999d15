/*
 * Builds the synthetic CRD package the schema benchmarks read, entirely in memory and with no
 * randomness, so each process gets the same text. The text is put together from the inside out:
 * single field schemas are joined into a version, two versions into a CRD, and each CRD becomes
 * one file of the tree. The YAML is plain string concatenation, so nesting depends on the spaces
 * in the literals and on the indent passed down. The finished package is kept for the life of the
 * process and shared by its callers.
 */
#include "bench/schemas/provider.h"

namespace qo::schemas::bench {

namespace {

// Returns the schema of one property as YAML lines, each starting with `indent`, which must be the
// column of the property names under the enclosing `properties:`. The resource number `i` shows up
// only in the description of the string kind; the other kinds read the same in every CRD.
std::string Field(int i, int f, const std::string& indent) {
  std::string n = std::to_string(f);
  // The remainder picks the kind, so consecutive numbers cycle through all six: field 8 gives 8 %
  // 6 = 2, a string map, and field 11 gives 5, a reference object.
  switch (f % 6) {
    case 0:
      return indent + "field" + n + ":\n" + indent + "  description: |-\n" + indent +
             "    Field " + n + " of resource " + std::to_string(i) + ", as the provider's API documents it.\n" +
             indent + "    It may span several lines of text.\n" + indent + "  type: string\n";
    case 1:
      return indent + "field" + n + ":\n" + indent + "  description: Number of things.\n" + indent +
             "  format: int64\n" + indent + "  minimum: 0\n" + indent + "  type: integer\n";
    case 2:
      return indent + "field" + n + ":\n" + indent + "  additionalProperties:\n" + indent + "    type: string\n" +
             indent + "  description: Key-value map of tags.\n" + indent + "  type: object\n" + indent +
             "  x-kubernetes-map-type: granular\n";
    case 3:
      return indent + "field" + n + ":\n" + indent + "  description: A list of nested blocks.\n" + indent +
             "  items:\n" + indent + "    properties:\n" + indent + "      enabled:\n" + indent +
             "        type: boolean\n" + indent + "      name:\n" + indent + "        type: string\n" + indent +
             "      size:\n" + indent + "        anyOf:\n" + indent + "        - type: integer\n" + indent +
             "        - type: string\n" + indent + "        x-kubernetes-int-or-string: true\n" + indent +
             "    type: object\n" + indent + "  type: array\n" + indent + "  x-kubernetes-list-type: atomic\n";
    case 4:
      return indent + "field" + n + ":\n" + indent + "  description: One of a few values.\n" + indent +
             "  enum:\n" + indent + "  - Alpha\n" + indent + "  - Beta\n" + indent + "  - Gamma\n" + indent +
             "  type: string\n";
    default:
      return indent + "field" + n + ":\n" + indent + "  description: A reference to another resource.\n" + indent +
             "  properties:\n" + indent + "    name:\n" + indent + "      type: string\n" + indent +
             "    policy:\n" + indent + "      properties:\n" + indent + "        resolution:\n" + indent +
             "          default: Required\n" + indent + "          enum:\n" + indent + "          - Required\n" +
             indent + "          - Optional\n" + indent + "          type: string\n" + indent +
             "      type: object\n" + indent + "  required:\n" + indent + "  - name\n" + indent + "  type: object\n";
  }
}

std::string Version(int i, const std::string& name, bool storage) {
  std::string fields;
  // The 18 spaces put the fields two columns inside the `properties:` of forProvider, initProvider
  // and atProvider, which all sit at column 16. A change to the nesting below needs the same
  // change here.
  for (int f = 0; f < 40; f++) fields += Field(i, f, "                  ");
  std::string observed;
  for (int f = 0; f < 20; f++) observed += Field(i, f, "                  ");
  // `fields` is inserted twice, under forProvider and initProvider, so a version holds 40 + 40 +
  // 20 = 100 generated fields.
  return "  - name: " + name + "\n    served: true\n    storage: " + (storage ? "true" : "false") +
         "\n    subresources:\n      status: {}\n    schema:\n      openAPIV3Schema:\n"
         "        description: Resource" + std::to_string(i) + " is a managed resource.\n"
         "        properties:\n          apiVersion:\n            type: string\n          kind:\n"
         "            type: string\n          metadata:\n            type: object\n          spec:\n"
         "            properties:\n              deletionPolicy:\n                default: Delete\n"
         "                enum:\n                - Orphan\n                - Delete\n                type: string\n"
         "              forProvider:\n                properties:\n" + fields +
         "                type: object\n              initProvider:\n                properties:\n" + fields +
         "                type: object\n            required:\n            - forProvider\n            type: object\n"
         "          status:\n            properties:\n              atProvider:\n                properties:\n" +
         observed + "                type: object\n            type: object\n        required:\n        - spec\n"
         "        type: object\n";
}

// Kubernetes requires a CRD's name to be its plural, a dot and its group, so the three must change
// together: for 7, resource7s.service.example.org. It also requires exactly one storage version,
// here v1beta2.
std::string CRD(int i) {
  std::string n = std::to_string(i);
  return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: resource" + n +
         "s.service.example.org\nspec:\n  group: service.example.org\n  names:\n    categories:\n    - crossplane\n"
         "    - managed\n    kind: Resource" + n + "\n    listKind: Resource" + n + "List\n    plural: resource" + n +
         "s\n    singular: resource" + n + "\n  scope: Cluster\n  versions:\n" + Version(i, "v1beta1", false) +
         Version(i, "v1beta2", true);
}

}  // namespace

const Package& Provider() {
  // A function-local static is initialized once even when threads race to the first call. That
  // call pays for generating everything.
  static const Package pkg = [] {
    Package p;
    p.tree = fs::NewMemMapFs();
    (void)p.tree->MkdirAll("package/crds", 0755);
    for (int i = 0; i < kCRDs; i++) {
      std::string text = CRD(i);
      std::string path = "package/crds/service.example.org_resource" + std::to_string(i) + "s.yaml";
      (void)fs::WriteFile(*p.tree, path, text, 0644);
      // Paths are listed in the order of writing, and `bytes` adds up the same texts, so one pass
      // over `files` reads `bytes` bytes.
      p.files.push_back(path);
      p.bytes += text.size();
    }
    return p;
  }();
  return pkg;
}

}  // namespace qo::schemas::bench
