/*
 * Runs layouts through real temporary folders: images and nested indexes are written, read back
 * and compared by digest and raw manifest, then files are altered on disk to see that reading
 * refuses them. Random images supply the content, and validate walks what was read back.
 */
#include "lib/oci/layout/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/oci/empty/empty.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/oci/validate/validate.h"
#include "testing/peer/peer.h"
#include "testing/must/must.h"

namespace qo::oci::layout {
namespace {

using testing::Must;

ctx::Ctx Bg() { return ctx::Background(); }

// Sorted, because directory_iterator gives no fixed order. It throws when the folder is missing,
// so a layout must have been created first.
std::vector<std::string> Blobs(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/blobs/sha256")) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LayoutTest, AppendAndReadBack) {
  peer::TempDir dir;
  auto l = Layout::Create(dir.str());
  ASSERT_TRUE(l) << l.error().Message();
  auto a = random::Image(2000, 2, 1);
  auto b = random::Image(2000, 1, 2);
  ASSERT_TRUE(l->AppendImage(Bg(), a, {.annotations = {{std::string(kRefName), "v1"}}}));
  ASSERT_TRUE(l->AppendImage(Bg(), b, {.annotations = {{std::string(kRefName), "v2"}}}));
  // The same name again replaces the entry.
  ASSERT_TRUE(l->AppendImage(Bg(), b, {.annotations = {{std::string(kRefName), "v1"}}}));
  // Opened afresh from the folder, so the checks see what is on disk.
  auto idx = Must(Layout::Open(dir.str())).Index(Bg());
  ASSERT_TRUE(idx);
  auto m = (*idx)->IndexManifest(Bg());
  ASSERT_TRUE(m);
  // Three appends under two names leave two entries. The replaced v1 was erased and added at the
  // end, which puts v2 first.
  ASSERT_EQ(m->manifests.size(), 2u);
  EXPECT_EQ(m->manifests[0].annotations.at(std::string(kRefName)), "v2");
  // No platform was given in the options, so this one was taken from the image's config.
  EXPECT_EQ(m->manifests[1].platform->String(), "linux/amd64");
  auto st = validate::Index(Bg(), **idx);
  EXPECT_TRUE(st) << st.error().Message();

  auto v1img = l->ImageByRef(Bg(), "v1");
  ASSERT_TRUE(v1img) << v1img.error().Message();
  // v1 named `a` at first; now it must lead to `b`.
  EXPECT_EQ(Must((*v1img)->Digest(Bg())), Must(b->Digest(Bg())));
  EXPECT_EQ(Must((*v1img)->RawManifest(Bg())), Must(b->RawManifest(Bg())));
  st = validate::Image(Bg(), **v1img);
  EXPECT_TRUE(st) << st.error().Message();
  // a's blobs stay (a layout is not garbage-collected), plus b's.
  EXPECT_EQ(Blobs(dir.str()).size(), 4u + 3u);
  EXPECT_FALSE(l->ImageByRef(Bg(), "nope"));
}

TEST(LayoutTest, WriteIndexAndNested) {
  peer::TempDir dir;
  auto idx = mutate::AppendManifests(random::Index(500, 1, 2, 9), {{.index = random::Index(500, 1, 2, 10)}});
  auto l = Write(Bg(), dir.str(), *idx);
  ASSERT_TRUE(l) << l.error().Message();
  auto back = l->Index(Bg());
  ASSERT_TRUE(back);
  // Compared as bytes, since a manifest marshalled anew could mean the same and still have another
  // digest.
  EXPECT_EQ(Must((*back)->RawManifest(Bg())), Must(idx->RawManifest(Bg())));
  auto st = validate::Index(Bg(), **back);
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(LayoutTest, TamperedBlobsAreRefused) {
  peer::TempDir dir;
  auto l = Layout::Create(dir.str());
  ASSERT_TRUE(l);
  auto img = random::Image(4000, 1, 3);
  ASSERT_TRUE(l->AppendImage(Bg(), img, {.annotations = {{std::string(kRefName), "x"}}}));
  auto layer = (Must(img->Layers(Bg())))[0];
  std::string blob = dir.Path("blobs/sha256/" + Must(layer->Digest(Bg())).Hex());
  {
    // Opening for both input and output does not truncate, so one byte changes and the length
    // stays. The enclosing block closes the stream, which flushes the change before the blob is
    // read.
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('!');
  }
  auto back = l->ImageByRef(Bg(), "x");
  // Finding the image reads index.json and the manifest, both untouched. The damaged layer shows
  // only when validate reads it.
  ASSERT_TRUE(back);
  auto st = validate::Image(Bg(), **back);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), v1::kDigestMismatch)) << st.error().Message();

  // Writing bytes under a digest they do not have leaves nothing.
  v1::OwnedStringSource src("not what the digest says");
  auto w = l->WriteBlob(Bg(), v1::SHA256("something else"), src);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), v1::kDigestMismatch));
  // Looks for temporary files left by the refused write.
  for (const auto& name : Blobs(dir.str())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("blobs/sha256/" + v1::SHA256("something else").Hex())));

  // A manifest blob that was changed is refused as well.
  std::string mpath = dir.Path("blobs/sha256/" + Must(img->Digest(Bg())).Hex());
  // A trailing space is still valid JSON, so only the digest check can refuse this manifest. The
  // unnamed stream closes at the end of the statement.
  std::ofstream(mpath, std::ios::app) << " ";
  // Fails here already, unlike the damaged layer above, because the manifest is read in full to
  // build the image.
  auto again = l->ImageByRef(Bg(), "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), v1::kDigestMismatch)) << again.error().Message();
}

TEST(LayoutTest, NotALayout) {
  peer::TempDir dir;
  auto l = Layout::Open(dir.str());
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), kBadLayout));
  // Parses as a JSON object but lacks the version key, so it gets as far as the last of Open's
  // checks.
  dir.Put("oci-layout", "{}");
  l = Layout::Open(dir.str());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "invalid image layout " + dir.str() + ": oci-layout does not name a layout version");
}

}  // namespace
}  // namespace qo::oci::layout
