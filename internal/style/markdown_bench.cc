// Rendering a command's long help: what `qo <command> --help` pays.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/style/markdown.h"

namespace {

// The sample mixes wrapped prose, nested lists, two fenced blocks in different languages and an
// aligned table, so one iteration pays for re-flow, code colouring and column layout together.
const char* kHelp = R"(Control planes are **isolated** Crossplane instances. Use `qo ctp create` to make one;
see the [docs](https://docs.example.com/ctp) for *details*.

## Examples

1. Log in with `qo login`.
2. Create a group:
   - pick a name
   - run the command

```bash
# list them
qo ctp list --group "default" | grep $NAME
```

```yaml
apiVersion: v1
kind: ConfigMap
metadata:
  name: demo
```

| Name | Status | Age |
|:-----|:------:|----:|
| ctp-1 | Ready | 3d |
)";

// Both benchmarks share this loop at width 80, so their timings differ only by style; the profile
// has no effect on the plain one.
void Render(benchmark::State& state, qo::style::MarkdownStyle style) {
  qo::style::MarkdownOptions o{style, qo::term::Profile::kTrueColor, 80};
  for (auto _ : state) benchmark::DoNotOptimize(qo::style::RenderMarkdownWith(kHelp, o));
}

void BM_RenderMarkdownPlain(benchmark::State& state) { Render(state, qo::style::MarkdownStyle::kPlain); }
BENCHMARK(BM_RenderMarkdownPlain);

void BM_RenderMarkdownDark(benchmark::State& state) { Render(state, qo::style::MarkdownStyle::kDark); }
BENCHMARK(BM_RenderMarkdownDark);

}  // namespace
