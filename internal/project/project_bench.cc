/*
 * Measures parsing a project file of either version and updating a v1alpha1 file. The files live
 * in memory, so disk speed plays no part in the results.
 */
#include <benchmark/benchmark.h>

#include "internal/project/project.h"
#include "internal/project/update.h"

namespace qo::internal_project {
namespace {

// A project file as a getting-started project has it, with a few of each list.
std::string ProjectFile(std::string_view api_version) {
  // The body is the same for both versions and only apiVersion differs, so a gap between the two
  // parse results comes from how each version is handled.
  std::string text = "apiVersion: " + std::string(api_version) +
                     "\nkind: Project\nmetadata:\n  name: getting-started\nspec:\n"
                     "  repository: xpkg.example.com/acme/getting-started\n"
                     "  description: A project that shows how things fit together.\n"
                     "  crossplane:\n    version: \">=v2.0.0\"\n  dependsOn:\n";
  for (int i = 0; i < 8; ++i) {
    text += "  - apiVersion: pkg.crossplane.io/v1\n    kind: Provider\n    package: xpkg.example.com/acme/provider-" +
            std::to_string(i) + "\n    version: \">=v1.0.0\"\n";
  }
  text += "  apiDependencies:\n  - type: k8s\n    k8s:\n      version: v1.33.0\n"
          "  functions:\n  - source: Directory\n    directory:\n      name: compose-cluster\n"
          "  devControlPlane:\n    local:\n      helmValues:\n        args: [\"--debug\"]\n";
  return text;
}

void BM_ParseWithVersion(benchmark::State& state, std::string_view api_version) {
  auto fsys = fs::NewMemMapFs();
  (void)fs::WriteFile(*fsys, "morvane.yaml", ProjectFile(api_version), 0644);
  for (auto _ : state) {
    auto p = ParseWithVersion(*fsys, "morvane.yaml");
    if (!p) state.SkipWithError(p.error().Message().c_str());
    // Keeps the compiler from dropping work whose result is otherwise unused.
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK_CAPTURE(BM_ParseWithVersion, v1alpha1, "meta.dev.morvane.io/v1alpha1");
BENCHMARK_CAPTURE(BM_ParseWithVersion, v2alpha1, "meta.dev.morvane.io/v2alpha1");

// Reading, changing and rewriting a v1alpha1 file (two conversions).
void BM_UpdateV1(benchmark::State& state) {
  auto fsys = fs::NewMemMapFs();
  const std::string text = ProjectFile("meta.dev.morvane.io/v1alpha1");
  // The file is restored on each pass, so every update starts from the same v1alpha1 text; that
  // write is part of the measured time. provider-3 is one of the eight providers in the file,
  // numbered 0 to 7, so the change names a package already listed.
  for (auto _ : state) {
    (void)fs::WriteFile(*fsys, "morvane.yaml", text, 0644);
    auto st = Update(*fsys, "morvane.yaml", [](v2alpha1::Project& p) {
      (void)UpsertDependency(p, v2alpha1::Dependency{.provider = "xpkg.example.com/acme/provider-3", .version = "v2"});
    });
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_UpdateV1);

}  // namespace
}  // namespace qo::internal_project
