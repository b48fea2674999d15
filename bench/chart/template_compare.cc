// Renders a chart of 60 templates with `helm template` and with lib/chart,
// both run as processes, and prints the times side by side.
//
//   bench_chart_template [--runs N] [--templates 60]
//   bench_chart_template template [NAME] CHART [-f VALUES]... [--set K=V]...
//       [--set-string K=V]... [--namespace NS] [--include-crds]
//       [--api-versions GV]... [--kube-version V]
//
// The template form renders once and prints the manifests as `helm template`
// does, so any chart can be compared with helm from the shell; when the chart
// refuses the values it prints "Error: " and the library's message on
// stderr and exits with 1.
//
// The benchmark's chart is written to a temporary folder: helpers in
// _helpers.tpl, and templates in the shape of real charts (include, toYaml |
// nindent, range over values, tpl, conditions), so both renderers do the same
// work.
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
#include "lib/chart/strvals.h"
#include "lib/fs/fs.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo {
namespace {

// Returns 2, so a command-line mistake can be told from a failure to load or render, for which
// Template returns 1.
int Usage(std::string_view why) {
  std::cerr << "Error: " << why << "\n"
            << "usage: bench_chart_template template [NAME] CHART [-f VALUES]... [--set K=V]... "
               "[--set-string K=V]... [--namespace NS] [--include-crds] [--api-versions GV]... [--kube-version V]\n";
  return 2;
}

// `helm template`'s flags that the library's rendering takes.
int Template(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  // One object gathers what -f, --set and --set-string supply; it starts as an empty object rather
  // than null, so that the first flag already has a map to merge or parse into.
  chart::Values values = chart::Values::object();
  chart::RenderOptions opts;
  bool include_crds = false;
  auto fail = [](const std::string& message) {
    std::cerr << "Error: " << message << "\n";
    return 1;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string inline_value;
    bool has_inline = false;
    // Only long flags are split, and only at the first '=', so "--set=a=b" becomes the flag
    // "--set" with the inline value "a=b". A short form such as "-f=x" stays whole and ends up as
    // an unknown flag.
    if (a.rfind("--", 0) == 0) {
      if (auto eq = a.find('='); eq != std::string::npos) {
        inline_value = a.substr(eq + 1);
        a = a.substr(0, eq);
        has_inline = true;
      }
    }
    // Yields the flag's value from the inline part or, failing that, from the following argument.
    // The second case advances the loop's own `i`, so the value is not read again as a flag or a
    // chart. `has_inline` is tested instead of the text, so "--namespace=" counts as an empty
    // value and does not swallow the next argument. False means that the arguments ran out.
    auto next = [&](std::string& out) {
      if (has_inline) {
        out = inline_value;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-f" || a == "--values") {
      if (!next(v)) return Usage("flag needs an argument: " + a);
      auto osfs = fs::NewOsFs();
      auto text = fs::ReadFile(*osfs, v);
      if (!text) return fail(text.error().Message());
      auto read = chart::ReadValues(*text);
      if (!read) return fail(fmt::format("failed to parse {}: {}", v, read.error().Message()));
      values = chart::MergeMaps(values, *read);
    } else if (a == "--set" || a == "--set-string") {
      if (!next(v)) return Usage("flag needs an argument: " + a);
      auto st = a == "--set" ? chart::ParseInto(v, values) : chart::ParseIntoString(v, values);
      if (!st) return fail(fmt::format("failed parsing {} data: {}", a, st.error().Message()));
    } else if (a == "--namespace" || a == "-n") {
      if (!next(v)) return Usage("flag needs an argument: " + a);
      opts.namespace_ = v;
    } else if (a == "--api-versions" || a == "-a") {
      if (!next(v)) return Usage("flag needs an argument: " + a);
      opts.capabilities.api_versions.push_back(v);
    } else if (a == "--kube-version") {
      if (!next(v)) return Usage("flag needs an argument: " + a);
      // Both spellings are accepted: "1.29.0" becomes "v1.29.0", and a value that already starts
      // with 'v' is kept.
      opts.capabilities.kube_version = v.rfind('v', 0) == 0 ? v : "v" + v;
    } else if (a == "--include-crds") {
      include_crds = true;
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown flag: " + a);
    } else {
      positional.push_back(a);
    }
  }
  // The chart is the last positional and an optional release name comes before it, as in `helm
  // template NAME CHART`. Without a name, helm's own default "release-name" is used, so that
  // output depending on it still compares equal.
  if (positional.empty() || positional.size() > 2) return Usage("one chart folder or archive is needed");
  std::string dir = positional.back();
  opts.release_name = positional.size() == 2 ? positional[0] : "release-name";
  // The given versions are moved aside first because the same field is then overwritten with the
  // defaults. With no --api-versions the field is left empty for RenderChart to deal with.
  if (!opts.capabilities.api_versions.empty()) {
    // Extra versions come on top of the built-in ones, as with helm.
    auto extra = std::move(opts.capabilities.api_versions);
    opts.capabilities.api_versions = chart::DefaultAPIVersions();
    opts.capabilities.api_versions.insert(opts.capabilities.api_versions.end(), extra.begin(), extra.end());
  }
  auto c = chart::Load(dir);
  if (!c) return fail(c.error().Message());
  auto r = chart::RenderChart(**c, values, opts);
  if (!r) return fail(r.error().Message());
  std::string text = chart::TemplateText(*r, include_crds);
  // Written by length and with nothing appended, so the output holds exactly the bytes of the
  // rendered text.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// Lays out the chart under "bench/" in `dir`, where Compare points both renderers. The contents
// depend on nothing but `templates`, so runs with the same count render the same input.
void WriteChart(const peer::TempDir& dir, int templates) {
  dir.Put("bench/Chart.yaml", "apiVersion: v2\nname: bench\nversion: 1.0.0\nappVersion: \"1.0\"\n");
  std::string values = "image:\n  repository: registry.example.com/app\n  tag: v1\nreplicas: 2\n"
                       "labels:\n  team: platform\n  tier: backend\nresources:\n  requests:\n    cpu: 100m\n"
                       "    memory: 128Mi\nenv:\n";
  for (int i = 0; i < 10; ++i) values += fmt::format("  VAR_{}: value-{}\n", i, i);
  // The log-level value is itself a template: the Deployments pass it through tpl, which turns it
  // into "bench-debug" for the release "bench". "true" is quoted to remain a string, because tpl
  // takes a string.
  values += "extraArgs:\n  log-level: \"{{ .Release.Name }}-debug\"\n  metrics: \"true\"\n";
  dir.Put("bench/values.yaml", values);
  // This text does not go through fmt::format, so its braces are written once. With release and
  // chart both called "bench", bench.fullname gives "bench-bench".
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

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: with 10 runs, index 5, the sixth smallest. The list must not be empty, which
// Compare's callers ensure by passing at least one run.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall time in milliseconds from before the process is started until its result is back. A
// non-zero exit becomes an error carrying the program's stderr, so a failed render never enters
// the medians.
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
  // Helm's home, cache, config and data folders all point into the temporary folder, which keeps
  // the user's own helm setup out of the measurement. Our process gets the same variables, so both
  // start alike.
  std::vector<std::string> home = {"HOME=" + dir.str(), "HELM_CACHE_HOME=" + dir.Path("cache"),
                                   "HELM_CONFIG_HOME=" + dir.Path("config"), "HELM_DATA_HOME=" + dir.Path("data")};
  std::vector<double> theirs, ours;
  // The two programs take turns within each run, so a slow spell of the machine tends to touch
  // both instead of one whole series.
  for (int i = 0; i < runs; ++i) {
    auto h = Time({*helm, "template", "bench", dir.Path("bench")}, home);
    auto q = Time({self, "template", "bench", dir.Path("bench")}, home);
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
  // Ours over theirs: 20 ms against 80 ms prints 0.25. The goal is only printed; missing it does
  // not change the exit status.
  fmt::print("  ratio           {:8.2f} (goal: at most 0.50)\n", Median(ours) / Median(theirs));
  return 0;
}

}  // namespace
}  // namespace qo

int main(int argc, char** argv) {
  // Compare starts this same program with "template" as its first argument, so this branch is also
  // what does the library's half of the benchmark.
  if (argc >= 2 && std::strcmp(argv[1], "template") == 0) return qo::Template(std::vector<std::string>(argv + 2, argv + argc));
  int runs = 10, templates = 60;
  // Arguments are read in pairs; a last flag without a value is ignored. Text that atoi reads as 0
  // is raised to 1, so Median has a sample to pick.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--templates") == 0) templates = std::max(1, std::atoi(argv[i + 1]));
  }
  // Falls back to the name the program was started by when its own path cannot be determined.
  auto self = qo::fs::Executable();
  return qo::Compare(runs, templates, self ? self->c_str() : argv[0]);
}
