/*
 * Runs the validating cache over two wrapped caches: a real one in a temporary folder, whose files
 * the test damages directly, and a fake whose lookups fail. The first test stores, damages, reads
 * and stores again, so each step needs the file state the one before it left. The second counts
 * deletions to show that a failed lookup removes nothing.
 */
#include "internal/xpkg/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/oci/random/random.h"
#include "lib/oci/v1/v1.h"
#include "testing/peer/peer.h"

namespace qo::xpkg {
namespace {

ctx::Ctx Bg() { return ctx::Background(); }

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(ValidatingCacheTest, DamagedEntriesAreDeletedAndReportedMissing) {
  peer::TempDir dir;
  auto folder = oci::cache::NewFilesystemCache(dir.str());
  auto c = NewValidatingCache(folder);
  v1::LayerPtr l = oci::random::Layer(8192, 3);
  auto d = l->Digest(Bg());
  auto diff = l->DiffID(Bg());
  ASSERT_TRUE(d && diff);
  auto store = [&] {
    auto s = c->Put(Bg(), l);
    ASSERT_TRUE(s);
    // Put alone is not enough here: the entry is looked for only after the returned layer's
    // compressed stream has been read to its end.
    auto src = (*s)->Compressed(Bg());
    ASSERT_TRUE(src);
    ASSERT_TRUE(v1::ReadAll(**src));
  };
  store();
  std::string entry = dir.Path(d->String());
  ASSERT_TRUE(Exists(entry));
  auto hit = c->Get(Bg(), *d);
  ASSERT_TRUE(hit) << hit.error().Message();

  // A damaged entry goes, and reads as missing; the next read stores it again.
  { std::ofstream(entry, std::ios::app) << "x"; }
  auto damaged = c->Get(Bg(), *d);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(), "layer was not found");
  EXPECT_FALSE(Exists(entry));
  store();
  EXPECT_TRUE(c->Get(Bg(), *d));

  // An entry under the uncompressed digest never passes: its content hashes to the compressed one.
  std::filesystem::copy_file(entry, dir.Path(diff->String()));
  // The first pass hits the copy and deletes it; the second finds no file. Both must look the same
  // to the caller.
  for (int i = 0; i < 2; ++i) {
    auto by_diff = c->Get(Bg(), *diff);
    ASSERT_FALSE(by_diff);
    EXPECT_TRUE(Is(by_diff.error(), oci::cache::kNotFound));
    EXPECT_FALSE(Exists(dir.Path(diff->String())));
  }
}

// A cache whose lookups fail, recording deletions.
class BrokenCache : public oci::cache::Cache {
 public:
  Result<v1::LayerPtr> Put(const ctx::Ctx&, const v1::LayerPtr& l) override { return l; }
  Result<v1::LayerPtr> Get(const ctx::Ctx&, const v1::Hash&) override { return Fail("disk on fire"); }
  Status Delete(const ctx::Ctx&, const v1::Hash&) override {
    ++deletes;
    return Ok();
  }
  int deletes = 0;
};

TEST(ValidatingCacheTest, LookupErrorsPassUnchangedWithoutDeletion) {
  auto broken = std::make_shared<BrokenCache>();
  auto c = NewValidatingCache(broken);
  // Any digest will do, as this Get ignores it.
  auto r = c->Get(Bg(), v1::SHA256("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk on fire");
  EXPECT_EQ(broken->deletes, 0);
}

}  // namespace
}  // namespace qo::xpkg
