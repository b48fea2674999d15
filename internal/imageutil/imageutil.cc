/*
 * Swaps an image reference's longest configured prefix for a mirror prefix, remembering the best
 * match so far in one pass over the configurations.
 */
#include "internal/imageutil/imageutil.h"

namespace qo::imageutil {

std::string RewriteImage(std::string_view image, const std::vector<project::v2alpha1::ImageConfig>& configs) {
  const project::v2alpha1::ImageConfig* best = nullptr;
  size_t best_len = 0;
  for (const auto& config : configs) {
    for (const auto& match : config.match_images) {
      if (match.prefix.empty() || !image.starts_with(match.prefix)) continue;
      if (match.prefix.size() > best_len) {
        best = &config;
        best_len = match.prefix.size();
      }
    }
  }
  if (best == nullptr) return std::string(image);
  // Joined with no separator added: "ghcr.io" to "m" turns "ghcr.io/a" into "m/a".
  return best->rewrite_image.prefix + std::string(image.substr(best_len));
}

}  // namespace qo::imageutil
