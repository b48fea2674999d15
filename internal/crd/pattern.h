// Random strings that a regular expression (RE2 syntax) matches, for
// placeholder values of pattern-constrained fields.
//
//   std::optional<std::string> s = RandomMatch("^[a-z]{3}-[0-9]+$", rng);
#pragma once

#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace qo::crd {

// A string that `pattern` matches in full, or none when the pattern is
// invalid or uses a construct the generator cannot produce (word
// boundaries, back-references, flags). Unbounded repetitions take at most
// three more than their minimum.
std::optional<std::string> RandomMatch(std::string_view pattern, std::mt19937_64& rng);

}  // namespace qo::crd
