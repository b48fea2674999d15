// The layer cache of project builds, apart from the rest of internal/devrun
// so that `qo project build` takes it without the control-plane libraries.
#pragma once

#include <map>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/v1/image.h"

namespace qo::devrun {

// The build's images keyed by image tag (repository and tag).
using ImageTagMap = std::map<std::string, oci::v1::ImagePtr>;

// Every image of `images` reading and storing its layers through the layer
// cache in `cache_dir`, which drops entries whose digest does not match.
// The tags stay as they are.
Status UseLayerCache(const ctx::Ctx& ctx, ImageTagMap& images, const std::string& cache_dir);

}  // namespace qo::devrun
