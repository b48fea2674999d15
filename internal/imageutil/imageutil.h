// Redirecting image references to mirrors by a project's image configurations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::imageutil {

// `image` with its longest matching prefix (over every match of every
// configuration, the first found winning a tie) replaced by that
// configuration's rewrite prefix; unchanged when nothing matches. Every
// match is a prefix match, compared byte for byte; an empty prefix never
// matches.
std::string RewriteImage(std::string_view image, const std::vector<project::v2alpha1::ImageConfig>& configs);

}  // namespace qo::imageutil
