// Flags that several `qo project` commands declare alike.
#pragma once

#include <string>

#include "lib/cli/parser.h"

namespace qo::cmd::project {

// --project-file, -f (default "morvane.yaml").
template <typename S, typename M>
void ProjectFileFlag(S& s, M member) {
  s.Flag(member, "project-file")
      .Short('f')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to project definition file.");
}

// --max-concurrency ($QO_MAX_CONCURRENCY, default 8).
template <typename S, typename M>
void MaxConcurrencyFlag(S& s, M member) {
  s.Flag(member, "max-concurrency")
      .EnvUnprefixed({"QO_MAX_CONCURRENCY"})
      .Default("8")
      .Help("Maximum number of functions to build at once.");
}

}  // namespace qo::cmd::project
