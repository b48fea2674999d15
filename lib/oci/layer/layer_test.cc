/*
 * Checks layers built from bytes, an opener, a file, a stream and a list of entries against
 * digests worked out separately from the same data. Most cases start from the small archive Tar()
 * makes, so the expected diff ID is the hash of that string and the expected digest the hash of
 * its stored form. Most also pass the layer to validate::Layer as an independent check that its
 * parts agree.
 */
#include "lib/oci/layer/layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "lib/oci/validate/validate.h"
#include "lib/tar/gzip.h"
#include "testing/must/must.h"

namespace qo::oci::layer {
namespace {

using testing::Must;

ctx::Ctx Bg() { return ctx::Background(); }

// One regular file and one symlink. If building fails, the test is marked failed and an empty
// string comes back, so callers go on without dereferencing an empty Result.
std::string Tar() {
  auto t = TarOf({{.path = "etc/hello", .content = "hi\n"}, {.path = "bin/sh", .link = "busybox"}});
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : "";
}

TEST(LayerTest, FromBytesCompressesOnDemand) {
  std::string tar = Tar();
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    auto l = FromBytes(tar, {.gzip_level = level});
    auto diff_id = l->DiffID(Bg());
    ASSERT_TRUE(diff_id) << diff_id.error().Message();
    EXPECT_EQ(*diff_id, v1::SHA256(tar));
    // The level has to match the layer's, because the gzip bytes, and with them the digest, depend
    // on it.
    auto gz = tar::Gzip(tar, level);
    ASSERT_TRUE(gz);
    auto digest = l->Digest(Bg());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, v1::SHA256(*gz));  // the same bytes the gzip writer makes
    EXPECT_EQ(Must(l->Size(Bg())), static_cast<int64_t>(gz->size()));
    EXPECT_EQ(Must(l->MediaType(Bg())), v1::kOCILayer);
    auto st = validate::Layer(Bg(), *l);
    EXPECT_TRUE(st) << st.error().Message();
  }
}

TEST(LayerTest, GzipInputIsStoredAsItIs) {
  std::string tar = Tar();
  auto gz = tar::Gzip(tar, 9);
  ASSERT_TRUE(gz);
  // The level asked for differs from the one gz was made with. The digest must still be that of
  // gz, since gzip input is not compressed again.
  auto l = FromBytes(*gz, {.gzip_level = 1});
  EXPECT_EQ(Must(l->Digest(Bg())), v1::SHA256(*gz));
  EXPECT_EQ(Must(l->DiffID(Bg())), v1::SHA256(tar));
  auto st = validate::Layer(Bg(), *l);
  EXPECT_TRUE(st) << st.error().Message();

  // Plain storage makes the layer unpack gzip input, so here the digest and the diff ID are both
  // the hash of the tar.
  auto plain = FromBytes(*gz, {.uncompressed = true});
  EXPECT_EQ(Must(plain->Digest(Bg())), v1::SHA256(tar));
  EXPECT_EQ(Must(plain->MediaType(Bg())), v1::kOCIUncompressedLayer);
  st = validate::Layer(Bg(), *plain);
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(LayerTest, KnownDigestsAreCheckedWhileReading) {
  std::string tar = Tar();
  auto gz = Must(tar::Gzip(tar));
  // A diff ID that is not the tar's: the uncompressed stream fails at its end.
  auto l = FromBytes(gz, {.digest = v1::SHA256(gz), .diff_id = v1::SHA256("other"), .size = (int64_t)gz.size()});
  // Opening succeeds even with a wrong diff ID: the hash is known only after the last byte, so it
  // is ReadAll that fails.
  auto src = l->Uncompressed(Bg());
  ASSERT_TRUE(src);
  auto all = v1::ReadAll(**src);
  ASSERT_FALSE(all);
  EXPECT_TRUE(Is(all.error(), v1::kDigestMismatch)) << all.error().Message();
  // A digest that is not the blob's.
  auto l2 = FromBytes(gz, {.digest = v1::SHA256("other")});
  auto c = l2->Compressed(Bg());
  ASSERT_TRUE(c);
  auto all2 = v1::ReadAll(**c);
  ASSERT_FALSE(all2);
  EXPECT_TRUE(Is(all2.error(), v1::kDigestMismatch));
}

TEST(LayerTest, ComputesOncePerLayer) {
  std::string tar = Tar();
  // Atomic because Precompute may call the opener from several threads.
  std::atomic<int> opens = 0;
  // The lambda holds references to `tar` and `opens`, so both must outlive the layer.
  auto l = FromOpener([&](const ctx::Ctx&) -> Result<v1::SourcePtr> {
    ++opens;
    return v1::SourcePtr(std::make_unique<v1::OwnedStringSource>(tar));
  });
  // The same layer three times with three workers: simultaneous requests for one digest have to
  // share a single pass.
  ASSERT_TRUE(Precompute(Bg(), {l, l, l}, 3));
  EXPECT_EQ(opens.load(), 1);
  ASSERT_TRUE(l->Digest(Bg()));
  ASSERT_TRUE(l->Size(Bg()));
  EXPECT_EQ(opens.load(), 1);
  // The blob made for the digest was kept: reading it compresses nothing again.
  auto blob = l->Compressed(Bg());
  ASSERT_TRUE(blob);
  EXPECT_EQ(v1::SHA256(Must(v1::ReadAll(**blob))), Must(l->Digest(Bg())));
  EXPECT_EQ(opens.load(), 1);
  auto st = validate::Layer(Bg(), *l);
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(LayerTest, CancelledContextStopsTheWork) {
  auto [c, cancel] = ctx::WithCancel(Bg());
  // Cancelled before Digest is called, so the result does not depend on timing.
  cancel();
  auto l = FromBytes(Tar());
  auto d = l->Digest(c);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ctx::kCanceled));
  // Not kept: a live context computes it.
  EXPECT_TRUE(l->Digest(Bg()));
}

TEST(LayerTest, FromFileAndStream) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp");
  // The process id keeps test processes that run at the same time from using one file.
  std::string path = dir + "/qo-layer-test-" + std::to_string(::getpid()) + ".tar";
  std::string tar = Tar();
  { std::ofstream(path, std::ios::binary) << tar; }
  auto l = FromFile(path, {.gzip_level = 1});
  ASSERT_TRUE(l) << l.error().Message();
  auto file_diff_id = (*l)->DiffID(Bg());
  ASSERT_TRUE(file_diff_id) << file_diff_id.error().Message();
  EXPECT_EQ(*file_diff_id, v1::SHA256(tar));
  // The layer may go back to the file here, so the file is removed only afterwards.
  auto st = validate::Layer(Bg(), **l);
  EXPECT_TRUE(st) << st.error().Message();
  ::unlink(path.c_str());
  // With the path gone, FromFile itself must fail instead of leaving the error to the first read.
  auto missing = FromFile(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + path + ": no such file or directory");

  tar::StringSource in(tar);
  auto s = FromStream(Bg(), in);
  ASSERT_TRUE(s) << s.error().Message();
  auto diff_id = (*s)->DiffID(Bg());
  ASSERT_TRUE(diff_id) << diff_id.error().Message();
  EXPECT_EQ(*diff_id, v1::SHA256(tar));
}

TEST(LayerTest, EntriesRefuseEscapingPaths) {
  // A leading "..", an absolute path, a ".." that climbs out from inside ("a/../../x" goes one
  // level above the root), and an empty path.
  for (std::string bad : {"../x", "/etc/passwd", "a/../../x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TarOf({{.path = bad, .content = "x"}}));
  }
  // Two separate builds must agree byte for byte, or equal entries would get different digests.
  auto a = TarOf({{.path = "a/b/c", .content = "1"}});
  auto b = TarOf({{.path = "a/b/c", .content = "1"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(LayerTest, DescriptorCarriesAnnotations) {
  auto l = WithDescriptor(FromBytes(Tar(), {.annotations = {{"a", "1"}}}), {{"b", "2"}}, std::string(v1::kDockerLayer));
  auto d = l->Descriptor(Bg());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->annotations, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(d->media_type, v1::kDockerLayer);
}

}  // namespace
}  // namespace qo::oci::layer
