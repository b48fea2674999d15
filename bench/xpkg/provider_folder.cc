// Writes a provider package folder in the shape of a real provider for
// bench/xpkg/run: crossplane.yaml and, for each scale step, 84 CRDs of
// three served versions each whose fields carry paragraph-long
// descriptions, as controller-gen writes them (about 40 KB per CRD, 3.4 MB
// at scale 1).
//
//   bench_xpkg_provider_folder DIR [SCALE]
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Generates the package as text, without a YAML library, by joining strings whose indentation has
// to line up. main writes the package metadata and then one file per CRD, each made of a header
// and three Version texts; Version calls Field for the properties, and Field gets its prose from
// Description wrapped by Block. All text derives from seeds computed from the CRD's index, so the
// same scale gives the same files on each run. Helpers return text that ends in a newline, except
// Description, so pieces can be joined directly.
constexpr int kCRDsPerScale = 84;
// The spec gets all 11 fields and the status half of them, rounded down to 5.
constexpr int kFields = 11;

const char* const kWords[] = {"the", "resource", "identifier", "region", "provider", "configuration", "value",
                              "when", "specified", "service", "managed", "policy", "reference", "must", "be",
                              "used", "to", "select", "a", "network", "of", "this", "for", "default"};

// A description of about `words` words, different for every seed.
std::string Description(unsigned seed, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    // A linear congruential step; unsigned arithmetic wraps, so overflow is well defined.
    seed = seed * 1103515245u + 12345u;
    if (i) out += ' ';
    // The shift drops the low bits, which repeat with short periods in such a generator. From seed
    // 0 the first state is 12345; 12345 >> 8 is 48, and 48 % 24 is 0, which picks "the".
    out += kWords[(seed >> 8) % (sizeof(kWords) / sizeof(kWords[0]))];
  }
  // Needs at least one word; the callers ask for 25 or more.
  out[0] = static_cast<char>(std::toupper(out[0]));
  return out + ".";
}

// Wraps a description into an indented block scalar of 80-column lines.
std::string Block(const std::string& text, const std::string& indent) {
  // The "-" drops the final line break from the scalar's value, though the text returned here
  // still ends in one so that the next key starts on its own line.
  std::string out = "|-\n";
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    // The limit covers the text without its indent. A line of 75 characters takes a 4-letter word,
    // as 75 + 4 + 1 is 80, but a 5-letter word starts a new line.
    if (!line.empty() && line.size() + word.size() + 1 > 80) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  if (!line.empty()) out += indent + line + "\n";
  return out;
}

std::string Field(unsigned seed, int i, const std::string& indent) {
  std::string name = "field" + std::to_string(i);
  // Lengths cycle through 40, 50, 60, 70 and 80 words, so field4 asks for 80 and field5 for 40
  // again. The scalar's lines are indented two columns deeper than the description key, as YAML
  // needs them to be deeper than their parent.
  std::string d = indent + "  description: " + Block(Description(seed + i, 40 + (i % 5) * 10), indent + "    ");
  switch (i % 4) {
    case 0:
      return indent + name + ":\n" + d + indent + "  type: string\n";
    case 1:
      return indent + name + ":\n" + d + indent + "  type: number\n";
    case 2:
      // The nested key description takes a seed of its own, so its words do not simply follow the
      // outer one's.
      return indent + name + ":\n" + d + indent + "  items:\n" + indent + "    properties:\n" + indent +
             "      key:\n" + indent + "        description: " +
             Block(Description(seed * 7 + i, 30), indent + "          ") + indent + "        type: string\n" + indent +
             "      value:\n" + indent + "        type: string\n" + indent + "    type: object\n" + indent +
             "  type: array\n";
    // Reached when i % 4 is 3, so for field3 and field7.
    default:
      return indent + name + ":\n" + d + indent + "  additionalProperties:\n" + indent + "    type: string\n" +
             indent + "  type: object\n" + indent + "  x-kubernetes-map-type: granular\n";
  }
}

// Returns one entry of the CRD's versions list. The indent given to Field is p plus four columns,
// which puts the field names two columns below their `properties:` key; changing the literal
// indentation here means changing p with it.
std::string Version(unsigned seed, const std::string& name, bool storage) {
  const std::string p = "              ";  // properties of forProvider / atProvider
  return "  - additionalPrinterColumns:\n"
         "    - jsonPath: .status.conditions[?(@.type=='Ready')].status\n      name: READY\n      type: string\n"
         "    - jsonPath: .metadata.creationTimestamp\n      name: AGE\n      type: date\n"
         "    name: " + name + "\n    schema:\n      openAPIV3Schema:\n        description: " +
         Block(Description(seed, 30), "          ") +
         "        properties:\n          apiVersion:\n            type: string\n          kind:\n"
         "            type: string\n          metadata:\n            type: object\n          spec:\n"
         "            description: " + Block(Description(seed + 1, 25), "              ") +
         "            properties:\n              deletionPolicy:\n                default: Delete\n"
         "                enum:\n                - Orphan\n                - Delete\n                type: string\n"
         "              forProvider:\n                properties:\n" +
         [&] {
           std::string out;
           for (int i = 0; i < kFields; ++i) out += Field(seed, i, p + "    ");
           return out;
         }() +
         "                type: object\n            required:\n            - forProvider\n            type: object\n"
         "          status:\n            properties:\n              atProvider:\n                properties:\n" +
         [&] {
           std::string out;
           // The offset of 99 gives status fields other text than the spec fields of the same
           // name.
           for (int i = 0; i < kFields / 2; ++i) out += Field(seed + 99, i, p + "    ");
           return out;
         }() +
         "                type: object\n            type: object\n        required:\n        - spec\n"
         "        type: object\n    served: true\n    storage: " + (storage ? "true" : "false") +
         "\n    subresources:\n      status: {}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [SCALE]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // atoi gives 0 for text that is not a number, and then only crossplane.yaml is written.
  const int scale = argc > 2 ? std::atoi(argv[2]) : 1;
  // Must come before the streams are opened, as ofstream does not create directories.
  std::filesystem::create_directories(dir / "package" / "crds");
  std::ofstream(dir / "package" / "crossplane.yaml")
      << "apiVersion: meta.pkg.crossplane.io/v1\nkind: Provider\nmetadata:\n  name: provider-bench\nspec:\n"
         "  controller:\n    image: xpkg.example.io/acme/provider-bench-controller:v1.0.0\n";
  for (int i = 0; i < scale * kCRDsPerScale; ++i) {
    std::string n = std::to_string(i);
    // CRDs are spread over 17 groups: i = 20 falls in svc3 and is written to
    // svc3.bench.example.io_resource20s.yaml.
    std::string group = "svc" + std::to_string(i % 17) + ".bench.example.io";
    std::string kind = "Resource" + n;
    std::string plural = "resource" + n + "s";
    // The wrapping multiplication spreads neighbouring indexes far apart, so their small seed
    // offsets do not overlap.
    unsigned seed = static_cast<unsigned>(i) * 2654435761u;
    // Kubernetes requires a CRD to be named plural.group and to have exactly one storage version,
    // so only v1beta2 passes true. Existing files are overwritten but none are removed: a smaller
    // scale in the same DIR leaves the larger run's other CRDs there.
    std::ofstream(dir / "package" / "crds" / (group + "_" + plural + ".yaml"))
        << "---\napiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
           "  annotations:\n    controller-gen.kubebuilder.io/version: v0.16.5\n  name: " << plural << "." << group
        << "\nspec:\n  group: " << group
        << "\n  names:\n    categories:\n    - crossplane\n    - managed\n    - bench\n    kind: " << kind
        << "\n    listKind: " << kind << "List\n    plural: " << plural << "\n    singular: resource" << n
        << "\n  scope: Cluster\n  versions:\n"
        << Version(seed, "v1alpha1", false) << Version(seed + 5, "v1beta1", false) << Version(seed + 9, "v1beta2", true);
  }
  return 0;
}
