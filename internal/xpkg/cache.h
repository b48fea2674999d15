// A layer cache that trusts none of its entries: every hit is hashed again,
// and one that does not match the digest asked for is deleted and reported
// as missing, so the caller reads the layer from its source again.
//
//   auto c = NewValidatingCache(oci::cache::NewFilesystemCache(dir));
//   v1::ImagePtr img = oci::cache::Image(built, c);
#pragma once

#include "lib/oci/cache/cache.h"

namespace qo::xpkg {

namespace v1 = qo::oci::v1;

// Put and Delete pass to `wrap`; Get passes its errors on unchanged, and
// turns a hit whose digest cannot be computed or differs into a deletion
// and oci::cache::ErrNotFound().
oci::cache::CachePtr NewValidatingCache(oci::cache::CachePtr wrap);

}  // namespace qo::xpkg
