// Schema generation for a provider package of 100 CRDs (two versions each,
// about 40 KB of YAML per CRD, in the shape controller-gen writes):
//   - BM_ParseYAML: reading every file into JSON values, nothing else;
//   - BM_OpenAPI: collecting the files as OpenAPI documents (reading included);
//   - BM_OpenAPIAndJSONSchema: the whole "json" generator (reading, OpenAPI
//     documents, one JSON Schema file per component schema);
//   - BM_GenerationOverParse: both of the first and last, timed in the same
//     run; its counter "ratio" is the generation time over the parse time.
// Counters "docs_per_second" count CRD files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/schemas/jsonschema/json_generator.h"
#include "internal/schemas/openapi/collect.h"
#include "lib/fs/fs.h"
#include "lib/yaml/reader.h"

namespace qo::schemas {
namespace {

constexpr int kCRDs = 100;

std::string Field(int i, int f, const std::string& indent) {
  std::string n = std::to_string(f);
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
  for (int f = 0; f < 40; f++) fields += Field(i, f, "                  ");
  std::string observed;
  for (int f = 0; f < 20; f++) observed += Field(i, f, "                  ");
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

std::string CRD(int i) {
  std::string n = std::to_string(i);
  return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: resource" + n +
         "s.service.example.org\nspec:\n  group: service.example.org\n  names:\n    categories:\n    - crossplane\n"
         "    - managed\n    kind: Resource" + n + "\n    listKind: Resource" + n + "List\n    plural: resource" + n +
         "s\n    singular: resource" + n + "\n  scope: Cluster\n  versions:\n" + Version(i, "v1beta1", false) +
         Version(i, "v1beta2", true);
}

struct Package {
  fs::FsPtr tree;
  std::vector<std::string> files;
  size_t bytes = 0;
};

const Package& Provider() {
  static const Package pkg = [] {
    Package p;
    p.tree = fs::NewMemMapFs();
    (void)p.tree->MkdirAll("package/crds", 0755);
    for (int i = 0; i < kCRDs; i++) {
      std::string text = CRD(i);
      std::string path = "package/crds/service.example.org_resource" + std::to_string(i) + "s.yaml";
      (void)fs::WriteFile(*p.tree, path, text, 0644);
      p.files.push_back(path);
      p.bytes += text.size();
    }
    return p;
  }();
  return pkg;
}

void Parse(benchmark::State& state) {
  for (const auto& f : Provider().files) {
    auto text = fs::ReadFile(*Provider().tree, f);
    auto v = yaml::YAMLToJSON(*text);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
}

class NoRunner : public SchemaRunner {
 public:
  Status Generate(const ctx::Ctx&, const fs::FsPtr&, std::string_view, std::string_view, std::string_view,
                  const std::vector<std::string>&, const std::vector<GenerateOption>&) const override {
    return Fail("no runner");
  }
};

void Generate(benchmark::State& state) {
  static const NoRunner runner;
  auto tree = jsonschema::JSONGenerator().GenerateFromCRD(ctx::Background(), Provider().tree, runner);
  if (!tree || *tree == nullptr) state.SkipWithError("generation failed");
  benchmark::DoNotOptimize(tree);
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Provider().bytes));
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCRDs), benchmark::Counter::kIsRate);
}

void BM_ParseYAML(benchmark::State& state) {
  for (auto _ : state) Parse(state);
  Report(state);
}
BENCHMARK(BM_ParseYAML)->Unit(benchmark::kMillisecond);

void BM_OpenAPI(benchmark::State& state) {
  for (auto _ : state) {
    auto docs = openapi::CollectOpenAPIs(*Provider().tree);
    if (!docs) state.SkipWithError(docs.error().Message().c_str());
    benchmark::DoNotOptimize(docs);
  }
  Report(state);
}
BENCHMARK(BM_OpenAPI)->Unit(benchmark::kMillisecond);

void BM_OpenAPIAndJSONSchema(benchmark::State& state) {
  for (auto _ : state) Generate(state);
  Report(state);
}
BENCHMARK(BM_OpenAPIAndJSONSchema)->Unit(benchmark::kMillisecond);

void BM_GenerationOverParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration parse{}, generate{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    Parse(state);
    auto t1 = Clock::now();
    Generate(state);
    auto t2 = Clock::now();
    parse += t1 - t0;
    generate += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(generate) / std::chrono::duration<double>(parse);
}
BENCHMARK(BM_GenerationOverParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qo::schemas
