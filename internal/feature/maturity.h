// Command maturity levels: each run works at one level and hides, for the
// run, the commands whose maturity differs from it.
#pragma once

#include <string>

#include "lib/cli/model.h"
#include "lib/errors/errors.h"

namespace qo::feature {

// A maturity level or tag: "stable", "alpha", "deprecated". Bound for
// injection as its own type.
struct Maturity {
  std::string value;
  bool operator==(const Maturity&) const = default;
};

inline const Maturity kStable{"stable"};
inline const Maturity kAlpha{"alpha"};
inline const Maturity kDeprecated{"deprecated"};

// The maturity of a node: the first value of its maturity tag, "stable" when
// the tag is absent or empty.
Maturity MaturityOf(const cli::Node& node);

// Marks hidden the direct children of `node`, and `node` itself, whose
// maturity differs from `level`. Never clears a hidden mark.
Status HideMaturity(cli::Node& node, const Maturity& level);

}  // namespace qo::feature
