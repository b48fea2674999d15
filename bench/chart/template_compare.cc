// Renders a chart of 60 templates with `helm template` and with lib/chart,
// both run as processes, and prints the times side by side.
//
//   bench_chart_template [--runs N] [--templates 60]
//   bench_chart_template template CHART_DIR     (renders once, prints to stdout)
//
// The chart is written to a temporary folder: helpers in _helpers.tpl, and
// templates in the shape of real charts (include, toYaml | nindent, range
// over values, tpl, conditions), so both renderers do the same work.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/chart/chart.h"
#include "lib/chart/engine.h"
#include "lib/fs/fs.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo {
namespace {

int RenderOnce(const std::string& dir) {
  auto c = chart::Load(dir);
  if (!c) {
    std::cerr << c.error().Message() << "\n";
    return 1;
  }
  auto r = chart::RenderChart(**c, chart::Values::object(), chart::RenderOptions{.release_name = "bench"});
  if (!r) {
    std::cerr << r.error().Message() << "\n";
    return 1;
  }
  std::string text = chart::TemplateText(*r, false);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

void WriteChart(const peer::TempDir& dir, int templates) {
  dir.Put("bench/Chart.yaml", "apiVersion: v2\nname: bench\nversion: 1.0.0\nappVersion: \"1.0\"\n");
  std::string values = "image:\n  repository: registry.example.com/app\n  tag: v1\nreplicas: 2\n"
                       "labels:\n  team: platform\n  tier: backend\nresources:\n  requests:\n    cpu: 100m\n"
                       "    memory: 128Mi\nenv:\n";
  for (int i = 0; i < 10; ++i) values += fmt::format("  VAR_{}: value-{}\n", i, i);
  values += "extraArgs:\n  log-level: \"{{ .Release.Name }}-debug\"\n  metrics: \"true\"\n";
  dir.Put("bench/values.yaml", values);
  dir.Put("bench/templates/_helpers.tpl",
          "{{- define \"bench.fullname\" -}}\n{{- printf \"%s-%s\" .Release.Name .Chart.Name | trunc 63 | "
          "trimSuffix \"-\" -}}\n{{- end -}}\n"
          "{{- define \"bench.labels\" -}}\nhelm.sh/chart: {{ printf \"%s-%s\" .Chart.Name .Chart.Version }}\n"
          "app.kubernetes.io/instance: {{ .Release.Name }}\n{{- range $k, $v := .Values.labels }}\n{{ $k }}: "
          "{{ $v | quote }}\n{{- end }}\n{{- end -}}\n");
  for (int i = 0; i < templates; ++i) {
    dir.Put(fmt::format("bench/templates/t{:02}.yaml", i),
            fmt::format(
                "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{{{ include \"bench.fullname\" . }}}}-{0}\n"
                "  labels:\n    {{{{- include \"bench.labels\" . | nindent 4 }}}}\nspec:\n"
                "  replicas: {{{{ .Values.replicas }}}}\n  template:\n    spec:\n      containers:\n"
                "      - name: c{0}\n        image: \"{{{{ .Values.image.repository }}}}:{{{{ .Values.image.tag }}}}\"\n"
                "        args:\n        {{{{- range $k, $v := .Values.extraArgs }}}}\n"
                "        - --{{{{ $k }}}}={{{{ tpl $v $ }}}}\n        {{{{- end }}}}\n        env:\n"
                "        {{{{- range $k, $v := .Values.env }}}}\n        - name: {{{{ $k }}}}\n"
                "          value: {{{{ $v | quote }}}}\n        {{{{- end }}}}\n"
                "        {{{{- with .Values.resources }}}}\n        resources:\n"
                "          {{{{- toYaml . | nindent 10 }}}}\n        {{{{- end }}}}\n",
                i));
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Result<double> Time(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  auto start = std::chrono::steady_clock::now();
  proc::Command cmd{.args = args, .extra_env = env};
  auto res = proc::Run(ctx::Background(), cmd);
  if (!res) return Fail(res.error());
  if (!res->state.Success()) return Fail(args[0] + " failed: " + res->stderr_data);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int Compare(int runs, int templates, const char* self) {
  auto helm = peer::FindProgram("helm");
  if (!helm) {
    std::cerr << peer::MissingMessage("helm") << "\n";
    return 1;
  }
  peer::TempDir dir("qo-bench-chart");
  WriteChart(dir, templates);
  std::vector<std::string> home = {"HOME=" + dir.str(), "HELM_CACHE_HOME=" + dir.Path("cache"),
                                   "HELM_CONFIG_HOME=" + dir.Path("config"), "HELM_DATA_HOME=" + dir.Path("data")};
  std::vector<double> theirs, ours;
  for (int i = 0; i < runs; ++i) {
    auto h = Time({*helm, "template", "bench", dir.Path("bench")}, home);
    auto q = Time({self, "template", dir.Path("bench")}, home);
    if (!h || !q) {
      std::cerr << (h ? q.error().Message() : h.error().Message()) << "\n";
      return 1;
    }
    theirs.push_back(*h);
    ours.push_back(*q);
  }
  fmt::print("chart of {} templates, {} runs, median wall time per run (process start included)\n", templates, runs);
  fmt::print("  helm template   {:8.1f} ms\n", Median(theirs));
  fmt::print("  lib/chart       {:8.1f} ms\n", Median(ours));
  fmt::print("  ratio           {:8.2f} (goal: at most 0.50)\n", Median(ours) / Median(theirs));
  return 0;
}

}  // namespace
}  // namespace qo

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "template") == 0) return qo::RenderOnce(argv[2]);
  int runs = 10, templates = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--templates") == 0) templates = std::max(1, std::atoi(argv[i + 1]));
  }
  auto self = qo::fs::Executable();
  return qo::Compare(runs, templates, self ? self->c_str() : argv[0]);
}
