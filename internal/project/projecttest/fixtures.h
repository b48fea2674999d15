// Project folders for tests and benchmarks: a project file, XRDs with
// their compositions, examples, and functions shipped as per-architecture
// runtime image archives (so that building them needs no toolchain).
//
//   QO_TRY(projecttest::WriteProject(dir, {.name = "demo", .repository = "xpkg.example.io/acme/demo"}));
//
// Everything is derived from the options alone, so two folders written
// with the same options build into the same packages.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::project::projecttest {

struct ProjectOptions {
  std::string name = "demo";
  std::string repository = "xpkg.example.io/acme/demo";
  // "meta.dev.morvane.io/v2alpha1" or "meta.dev.morvane.io/v1alpha1".
  std::string api_version = "meta.dev.morvane.io/v2alpha1";
  // Each an XRD (apis/<kind>/definition.yaml) with its composition.
  int compositions = 1;
  // Properties of each XRD's spec.
  int properties = 8;
  // Tarball functions "fn-0", "fn-1", ... with a runtime archive per
  // architecture under functions/<name>/runtime-<arch>.tar.
  int functions = 1;
  std::vector<std::string> architectures = {"amd64", "arm64"};
  // Bytes of the runtime image layer of each function and architecture.
  int64_t runtime_size = 64 << 10;
  std::vector<std::string> languages = {"go", "json"};
  bool examples = true;
};

// Writes the project into the folder `dir` (made when missing).
Status WriteProject(const std::string& dir, const ProjectOptions& opts = {});

}  // namespace qo::project::projecttest
