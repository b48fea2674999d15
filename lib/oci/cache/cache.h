// Layer caches: layers kept on disk by digest so that images built or
// pulled once are not compressed or fetched again.
//
//   cache::CachePtr c = cache::NewFilesystemCache(dir);
//   v1::ImagePtr img = cache::Image(source_img, c);  // layers from the cache when there
//
// A cache entry is written only once a layer's whole compressed stream has
// been read and matched its digest, under a temporary name renamed into
// place; a half-read stream leaves nothing behind.
#pragma once

#include <memory>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/v1/v1.h"

namespace qo::oci::cache {

// The error kind of Get for a digest the cache does not hold.
inline constexpr ErrorKind kNotFound{"cache.ErrNotFound"};
// "layer was not found", of kind kNotFound.
Error ErrNotFound();

class Cache {
 public:
  virtual ~Cache() = default;
  // A layer that stores itself in the cache while its compressed stream is
  // read.
  virtual Result<v1::LayerPtr> Put(const ctx::Ctx& ctx, const v1::LayerPtr& layer) = 0;
  // The cached layer with digest `h`, or ErrNotFound().
  virtual Result<v1::LayerPtr> Get(const ctx::Ctx& ctx, const v1::Hash& h) = 0;
  // Removes the entry of `h` (a missing entry is no error).
  virtual Status Delete(const ctx::Ctx& ctx, const v1::Hash& h) = 0;
};
using CachePtr = std::shared_ptr<Cache>;

// A cache in the folder `dir` (made when missing), one file per layer named
// by its digest ("sha256:<hex>"). Safe for use by several threads and
// processes: entries are renamed into place whole.
CachePtr NewFilesystemCache(std::string dir);

// `img` whose layers come from `c` when it holds them, and are put into it
// as they are read otherwise. The manifest and config are `img`'s own.
v1::ImagePtr Image(v1::ImagePtr img, CachePtr c);

}  // namespace qo::oci::cache
