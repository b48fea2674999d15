// Checks that an image's, index's or layer's parts agree with each other:
// run on every producer's output in tests. Every blob is read in full.
#pragma once

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/v1/v1.h"

namespace qo::oci::validate {

// The compressed stream hashes to Digest() and is Size() long; the
// uncompressed stream hashes to DiffID(); a gzip layer decompresses to it.
Status Layer(const ctx::Ctx& ctx, const v1::Layer& layer);
// The manifest hashes to Digest(), parses, and has the image's media type;
// the config blob matches the manifest's descriptor and parses; the config's
// diff IDs, the manifest's layer descriptors and the layers agree one for
// one; every layer passes Layer().
Status Image(const ctx::Ctx& ctx, const v1::Image& img);
// The manifest hashes to Digest() and parses; every child is reachable by
// digest, matches its descriptor and passes Image() or Index().
Status Index(const ctx::Ctx& ctx, const v1::ImageIndex& idx);

}  // namespace qo::oci::validate
