// YAML codec throughput on a generated stream of CRDs (about 20 MB): reading
// the stream into JSON values, building node trees, and writing the values
// back as YAML.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::yaml {
namespace {

// Generates one CRD document per index and times the codec in both directions on the result.
// Stream joins the documents once and Values parses that stream once, each on first use and kept
// for the process. The benchmarks fetch their input before the loop, so generating it is not
// timed. The text deliberately mixes scalar styles: plain, quoted, literal block, null and
// non-ASCII.
std::string CRD(int i) {
  std::string n = std::to_string(i);
  std::string props;
  for (int p = 0; p < 10; p++) {
    std::string pn = std::to_string(p);
    // Type, default and flag cycle by p % 3, p % 2 and p % 4. With p = 1 and i = 7 the field is an
    // integer with default 1007, minimum 1.5 and the flag false. The description is a plain scalar
    // over two lines, which YAML folds into one with a space. "on" and "off" are quoted because
    // YAML 1.1 reads the bare words as booleans.
    props += "                field" + pn + ":\n"
             "                  description: Field " + pn + " of the composite resource. It configures the managed\n"
             "                    resources and is copied to status when it changes.\n"
             "                  type: " + (p % 3 == 0 ? "string" : p % 3 == 1 ? "integer" : "object") + "\n"
             "                  default: " + (p % 2 == 0 ? "\"value-" + pn + "\"" : std::to_string(p * 1000 + i)) + "\n"
             "                  minimum: " + std::to_string(p) + ".5\n"
             "                  enum: [\"on\", \"off\", auto]\n"
             "                  x-kubernetes-preserve-unknown-fields: " + (p % 4 == 0 ? "true" : "false") + "\n";
  }
  // The leading "---" lets documents be joined without a separator. The properties come last, and
  // their 16-column indent places them under the parameters' `properties:` key.
  return "---\n"
         "apiVersion: apiextensions.k8s.io/v1\n"
         "kind: CustomResourceDefinition\n"
         "metadata:\n"
         "  name: xnetworks" + n + ".platform.example.org\n"
         "  annotations:\n"
         "    controller-gen.kubebuilder.io/version: v0.16.5\n"
         "    note: \"naïve café — ünïcödé\"\n"
         "  creationTimestamp: null\n"
         "  labels:\n"
         "    app.kubernetes.io/name: network\n"
         "    index: \"" + n + "\"\n"
         "spec:\n"
         "  group: platform.example.org\n"
         "  names:\n"
         "    kind: XNetwork" + n + "\n"
         "    plural: xnetworks" + n + "\n"
         "    categories:\n"
         "    - crossplane\n"
         "    - composite\n"
         "  scope: Cluster\n"
         "  versions:\n"
         "  - name: v1alpha1\n"
         "    served: true\n"
         "    storage: true\n"
         "    schema:\n"
         "      openAPIV3Schema:\n"
         "        description: |-\n"
         "          XNetwork is the Schema for the networks API.\n"
         "          It spans several lines.\n"
         "        type: object\n"
         "        properties:\n"
         "          spec:\n"
         "            type: object\n"
         "            properties:\n"
         "              parameters:\n"
         "                type: object\n"
         "                properties:\n" +
         props;
}

const std::string& Stream() {
  static const std::string text = [] {
    std::string s;
    // Stops after the document that reaches 20 << 20 bytes (20,971,520), so the stream ends with a
    // whole document and is slightly longer than the limit.
    for (int i = 0; s.size() < (20u << 20); i++) s += CRD(i);
    return s;
  }();
  return text;
}

const std::vector<nlohmann::json>& Values() {
  // The first call parses the whole stream, and builds it too if no other benchmark has.
  static const std::vector<nlohmann::json> values = YAMLStreamToJSON(Stream()).value();
  return values;
}

void BM_ReadStreamToJSON(benchmark::State& state) {
  const std::string& text = Stream();
  for (auto _ : state) {
    auto docs = YAMLStreamToJSON(text);
    if (!docs) state.SkipWithError(docs.error().Message().c_str());
    benchmark::DoNotOptimize(docs);
    // Freeing the values is not reading: leave it out of the time.
    state.PauseTiming();
    // Assigning an empty result destroys the documents here, while the clock is stopped, instead
    // of at the end of the loop body.
    docs = {};
    state.ResumeTiming();
  }
  // Each iteration reads the whole stream, so the rate is in bytes of YAML input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadStreamToJSON)->Unit(benchmark::kMillisecond);

void BM_ParseStreamNodes(benchmark::State& state) {
  const std::string& text = Stream();
  for (auto _ : state) {
    auto docs = ParseStream(text);
    if (!docs) state.SkipWithError(docs.error().Message().c_str());
    benchmark::DoNotOptimize(docs);
    state.PauseTiming();
    // Node trees are freed outside the timing as well, which keeps this figure comparable with the
    // JSON read.
    docs = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseStreamNodes)->Unit(benchmark::kMillisecond);

void BM_WriteJSONToYAML(benchmark::State& state) {
  const auto& values = Values();
  size_t bytes = 0;
  for (auto _ : state) {
    // One iteration writes all documents, each with a call of its own, so the time per iteration
    // is for the full set.
    for (const auto& v : values) {
      auto text = JSONToYAML(v);
      if (!text) state.SkipWithError(text.error().Message().c_str());
      bytes += text->size();
      benchmark::DoNotOptimize(text);
    }
  }
  // Counts the YAML produced, not the stream's size, so this rate has a different base from the
  // two reading benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteJSONToYAML)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qo::yaml
