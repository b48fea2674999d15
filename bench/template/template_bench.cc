// Parsing and executing a chart-like manifest template.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "lib/template/template.h"

namespace {

using qo::lib_template::Template;
using qo::lib_template::Value;

// Times parsing this manifest, executing it over ten containers, and converting its data from
// JSON. The text mixes a named template, nested ranges, conditionals and piped functions, and
// takes its values from Data and its `default` function from Funcs. Both benchmarks that parse it
// register the functions first. Execution reuses one parsed template and one value, so neither
// parsing nor data building is in its time.
constexpr const char* kManifest = R"({{- define "labels" -}}
app.kubernetes.io/name: {{ .name }}
app.kubernetes.io/instance: {{ .release }}
{{- end -}}
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .release }}-{{ .name }}
  labels:
    {{- template "labels" . }}
spec:
  replicas: {{ .replicas }}
  template:
    spec:
      containers:
      {{- range $i, $c := .containers }}
        - name: {{ $c.name | printf "%s-%d" $.name }}
          image: "{{ $c.image }}:{{ $c.tag | default "latest" }}"
          {{- if $c.ports }}
          ports:
            {{- range $c.ports }}
            - containerPort: {{ . }}
            {{- end }}
          {{- end }}
          {{- with $c.env }}
          env:
            {{- range $k, $v := . }}
            - name: {{ $k }}
              value: {{ $v | printf "%q" }}
            {{- end }}
          {{- end }}
      {{- end }}
)";

Value Data() {
  nlohmann::json containers = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    // nlohmann turns a list of pairs that start with a string into an object, so env becomes {"A":
    // "1", ...} and the template ranges over its keys; ports starts with a number and stays an
    // array.
    containers.push_back({{"name", "c" + std::to_string(i)},
                          {"image", "registry.example/app"},
                          {"tag", "v1." + std::to_string(i)},
                          {"ports", {8080, 8443}},
                          {"env", {{"A", "1"}, {"B", "two"}, {"C", "three"}}}});
  }
  return Value::FromJson(
      nlohmann::json{{"name", "app"}, {"release", "rel"}, {"replicas", 3}, {"containers", containers}});
}

qo::lib_template::FuncMap Funcs() {
  qo::lib_template::FuncMap f;
  f["default"] = qo::lib_template::Function::Fixed(2, [](std::span<const Value> a) -> qo::Result<Value> {
    // A piped value arrives last: in `$c.tag | default "latest"`, a[0] is "latest" and a[1] is the
    // tag, so a tag of "v1.0" is returned as it is.
    return a[1].IsNil() ? a[0] : a[1];
  });
  return f;
}

void BM_Parse(benchmark::State& state) {
  auto funcs = Funcs();
  for (auto _ : state) {
    // A fresh template each pass, so "labels" is not already defined when the manifest is parsed.
    Template t("deployment.yaml");
    (void)t.Funcs(funcs);
    auto st = t.Parse(kManifest);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Parse);

void BM_Execute(benchmark::State& state) {
  Template t("deployment.yaml");
  (void)t.Funcs(Funcs());
  if (!t.Parse(kManifest)) {
    state.SkipWithError("parse failed");
    return;
  }
  Value data = Data();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = t.ExecuteToString(data);
    // Throughput counts rendered bytes; a failed execution adds none.
    bytes += out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Execute);

void BM_FromJson(benchmark::State& state) {
  nlohmann::json j = Data().ToJson();
  for (auto _ : state) benchmark::DoNotOptimize(Value::FromJson(j));
}
BENCHMARK(BM_FromJson);

}  // namespace
