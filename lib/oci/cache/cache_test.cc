/*
 * Checks the filesystem cache by looking at which files are in its folder, and the caching image
 * by validating it twice over one cache. The first pass fills the cache and the second is served
 * from it.
 */
#include "lib/oci/cache/cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/oci/random/random.h"
#include "lib/oci/validate/validate.h"
#include "testing/peer/peer.h"

namespace qo::oci::cache {
namespace {

ctx::Ctx Bg() { return ctx::Background(); }

std::vector<std::string> Files(const std::string& dir) {
  // A folder that does not exist yet gives an empty list, as the error goes to `ec` instead of
  // being thrown.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FilesystemCacheTest, StoresWholeStreamsOnly) {
  peer::TempDir dir;
  CachePtr c = NewFilesystemCache(dir.Path("cache"));
  v1::LayerPtr l = random::Layer(4096, 1);
  auto d = l->Digest(Bg());
  ASSERT_TRUE(d);
  auto missing = c->Get(Bg(), *d);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "layer was not found");
  EXPECT_TRUE(Is(missing.error(), kNotFound));

  auto stored = c->Put(Bg(), l);
  ASSERT_TRUE(stored);
  {
    // The inner scope destroys the stream after at most ten bytes, before its end is reached, so
    // no entry may appear.
    auto half = (*stored)->Compressed(Bg());
    ASSERT_TRUE(half);
    char buf[10];
    ASSERT_TRUE((*half)->Read(buf));
  }
  EXPECT_TRUE(Files(dir.Path("cache")).empty());
  auto whole = (*stored)->Compressed(Bg());
  ASSERT_TRUE(whole);
  ASSERT_TRUE(v1::ReadAll(**whole));
  EXPECT_EQ(Files(dir.Path("cache")), std::vector<std::string>{d->String()});

  auto hit = c->Get(Bg(), *d);
  ASSERT_TRUE(hit) << hit.error().Message();
  // Get passes no digest to the layer it returns, so this one is computed from the stored file and
  // proves its content.
  auto hd = (*hit)->Digest(Bg());
  ASSERT_TRUE(hd);
  EXPECT_EQ(*hd, *d);
  ASSERT_TRUE(c->Delete(Bg(), *d));
  EXPECT_TRUE(Files(dir.Path("cache")).empty());
  EXPECT_TRUE(c->Delete(Bg(), *d));
}

TEST(CachingImageTest, LayersLandInTheCacheAndComeBackFromIt) {
  peer::TempDir dir;
  CachePtr c = NewFilesystemCache(dir.str());
  v1::ImagePtr src = random::Image(2048, 2, 5);
  v1::ImagePtr img = Image(src, c);
  ASSERT_TRUE(validate::Image(Bg(), *img));  // reads every layer
  EXPECT_EQ(Files(dir.str()).size(), 2u);
  // The cache now holds both layers, so this image takes the hit path for each.
  v1::ImagePtr again = Image(src, c);
  auto layers = again->Layers(Bg());
  ASSERT_TRUE(layers);
  ASSERT_TRUE(validate::Image(Bg(), *again));
  auto digest = again->Digest(Bg());
  auto want = src->Digest(Bg());
  ASSERT_TRUE(digest && want);
  EXPECT_EQ(*digest, *want);
}

}  // namespace
}  // namespace qo::oci::cache
