// A provider package of 100 CRDs for the schema benchmarks: two versions
// each, about 40 KB of YAML per CRD, in the shape controller-gen writes
// (strings, integers, maps, lists of blocks with int-or-string members,
// enums and references).
#pragma once

#include <string>
#include <vector>

#include "lib/fs/fs.h"

namespace qo::schemas::bench {

inline constexpr int kCRDs = 100;

struct Package {
  fs::FsPtr tree;                  // package/crds/<one file per CRD>.yaml
  std::vector<std::string> files;  // the paths of the CRD files
  size_t bytes = 0;                // their total size
};

// The package, made once.
const Package& Provider();

}  // namespace qo::schemas::bench
