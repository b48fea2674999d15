// The image with no layers and the index with no manifests: where images
// and indexes built from scratch start.
//
//   v1::ImagePtr img = QO_TRY(mutate::AppendLayers(empty::Image(), {layer}));
#pragma once

#include "lib/oci/v1/v1.h"

namespace qo::oci::empty {

// An OCI image: no layers, a config with empty architecture and os, the
// zero creation time, rootfs "layers" with no diff IDs, and an empty
// container config.
v1::ImagePtr Image();
// An OCI index listing nothing.
v1::IndexPtr Index();

}  // namespace qo::oci::empty
