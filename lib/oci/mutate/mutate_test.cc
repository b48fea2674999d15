/*
 * Checks that images and indexes built by the mutate functions stay consistent. Most tests build a
 * result from empty or random bases, run it through validate, and then look at single fields of
 * the config or manifest. Nothing is read from a registry or disk by the tests themselves, and
 * Must unwraps results whose failure is not the point of the test.
 */
#include "lib/oci/mutate/mutate.h"

#include <gtest/gtest.h>

#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/random/random.h"
#include "lib/oci/validate/validate.h"
#include "testing/must/must.h"

namespace qo::oci::mutate {
namespace {

using testing::Must;

ctx::Ctx Bg() { return ctx::Background(); }

// A layer holding one file. Different paths or contents give different diff IDs, which the tests
// rely on to tell layers apart.
v1::LayerPtr FileLayer(std::string path, std::string content) {
  auto l = layer::FromEntries({{.path = std::move(path), .content = std::move(content)}});
  EXPECT_TRUE(l);
  return *l;
}

// The other tests build on these empty bases, so a fault here would show up in them as well.
TEST(EmptyTest, ImageAndIndexAreValid) {
  auto st = validate::Image(Bg(), *empty::Image());
  EXPECT_TRUE(st) << st.error().Message();
  st = validate::Index(Bg(), *empty::Index());
  EXPECT_TRUE(st) << st.error().Message();
  auto m = empty::Image()->Manifest(Bg());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->layers.empty());
  EXPECT_EQ(m->media_type, v1::kOCIManifestSchema1);
}

// The second addendum has no history, yet the config must still gain an entry for it: two layers,
// two entries. Its time is kZeroTime because neither the addendum nor the empty image's config
// gives one.
TEST(MutateTest, AppendFollowsFromLayers) {
  auto l1 = FileLayer("a", "1");
  auto l2 = FileLayer("b", "2");
  auto img = Append(empty::Image(), {{.layer = l1, .history = {.created_by = "step 1"}},
                                     {.layer = l2, .annotations = {{"org.example/x", "y"}},
                                      .media_type = std::string(v1::kDockerLayer)}});
  auto st = validate::Image(Bg(), *img);
  ASSERT_TRUE(st) << st.error().Message();
  auto cfg = img->ConfigFile(Bg());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DiffIDs(), (std::vector<v1::Hash>{Must(l1->DiffID(Bg())), Must(l2->DiffID(Bg()))}));
  auto hist = cfg->GetHistory();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].created_by, "step 1");
  EXPECT_EQ(hist[1].created, v1::kZeroTime);
  auto m = img->Manifest(Bg());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->layers[1].annotations.at("org.example/x"), "y");
  EXPECT_EQ(m->layers[1].media_type, v1::kDockerLayer);
  // Appending again stacks on the first result.
  auto more = AppendLayers(img, {FileLayer("c", "3")});
  st = validate::Image(Bg(), *more);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Must(more->Layers(Bg())).size(), 3u);
  // The lookup goes through the outer wrapper to a layer added by the inner one. It must return
  // the layer with its changed media type, while the digest still equals that of the plain l2, as
  // the content is the same.
  auto by = more->LayerByDiffID(Bg(), Must(l2->DiffID(Bg())));
  ASSERT_TRUE(by) << by.error().Message();
  EXPECT_EQ(Must((*by)->Digest(Bg())), Must(l2->Digest(Bg())));
  EXPECT_EQ(Must((*by)->MediaType(Bg())), v1::kDockerLayer);
}

// Three config edits are stacked, each starting from the config the previous one left. All of them
// must survive in the last image, with both layers still there.
TEST(MutateTest, ConfigEditsKeepLayers) {
  auto base = random::Image(1024, 2, 7);
  auto img = Config(Bg(), base, [](v1::ConfigFile& c) {
    c.SetEntrypoint({"/bin/sh", "-c"});
    c.SetEnvVar("A", "b");
  });
  ASSERT_TRUE(img) << img.error().Message();
  auto labelled = Labels(Bg(), *img, {{"l", "v"}});
  ASSERT_TRUE(labelled);
  auto plat = Platform(Bg(), *labelled, {.architecture = "arm64", .os = "linux", .variant = "v8"});
  ASSERT_TRUE(plat);
  auto st = validate::Image(Bg(), **plat);
  ASSERT_TRUE(st) << st.error().Message();
  auto cfg = (*plat)->ConfigFile(Bg());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Entrypoint(), (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(cfg->Labels().at("l"), "v");
  EXPECT_EQ(cfg->Platform().String(), "linux/arm64/v8");
  EXPECT_EQ(cfg->DiffIDs().size(), 2u);
  // Another config means another config digest in the manifest, and so another image digest.
  EXPECT_NE(Must((*plat)->Digest(Bg())), Must(base->Digest(Bg())));
}

// MediaType is applied first and Annotations wraps it. The outer wrapper has no media type of its
// own, so this also checks that it takes over the inner one's, together with the Docker config
// type.
TEST(MutateTest, MediaTypeAndAnnotations) {
  auto img = Annotations(MediaType(random::Image(100, 1, 3), std::string(v1::kDockerManifestSchema2)), {{"k", "v"}});
  auto m = img->Manifest(Bg());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->media_type, v1::kDockerManifestSchema2);
  EXPECT_EQ(m->config.media_type, v1::kDockerConfigJSON);
  EXPECT_EQ(m->annotations.at("k"), "v");
  EXPECT_EQ(Must(img->MediaType(Bg())), v1::kDockerManifestSchema2);
  auto st = validate::Image(Bg(), *img);
  EXPECT_TRUE(st) << st.error().Message();
}

// Covers both sources of the platform: the first two entries get it from the image's config, the
// third from the addendum. The same image may appear twice with different platforms.
TEST(MutateTest, IndexFromImages) {
  auto amd = random::Image(100, 1, 1);
  auto arm = Must(Platform(Bg(), random::Image(100, 1, 2), {.architecture = "arm64", .os = "linux"}));
  auto idx = IndexAnnotations(
      AppendManifests(empty::Index(), {{.image = amd, .annotations = {{"a", "b"}}},
                                       {.image = arm},
                                       {.image = amd, .platform = v1::Platform{.architecture = "riscv64", .os = "linux"}}}),
      {{"top", "1"}});
  auto st = validate::Index(Bg(), *idx);
  ASSERT_TRUE(st) << st.error().Message();
  auto m = idx->IndexManifest(Bg());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->manifests.size(), 3u);
  EXPECT_EQ(m->manifests[0].platform->String(), "linux/amd64");
  EXPECT_EQ(m->manifests[0].annotations.at("a"), "b");
  EXPECT_EQ(m->manifests[1].platform->String(), "linux/arm64");
  EXPECT_EQ(m->manifests[2].platform->String(), "linux/riscv64");
  EXPECT_EQ(m->annotations.at("top"), "1");
  auto child = idx->Image(Bg(), Must(arm->Digest(Bg())));
  ASSERT_TRUE(child);
  // Compares pointers: the index hands back the image that was added, not a rebuilt one.
  EXPECT_EQ(*child, arm);
  // This digest matches no added image, so the question passes down to the empty base index, whose
  // kNotFound must come through unchanged.
  auto missing = idx->Image(Bg(), v1::SHA256("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), v1::kNotFound));

  // An index may itself be an entry of another index.
  auto nested = AppendManifests(empty::Index(), {{.index = idx}});
  st = validate::Index(Bg(), *nested);
  EXPECT_TRUE(st) << st.error().Message();
  auto list = IndexMediaType(idx, std::string(v1::kDockerManifestList));
  EXPECT_EQ(Must(list->IndexManifest(Bg())).media_type, v1::kDockerManifestList);
}

// Other tests count on random images being repeatable. Equal size, layer count and seed must give
// equal digests, and a new seed alone must change them.
TEST(RandomTest, SameSeedSameDigest) {
  auto a = random::Image(10000, 3, 42);
  auto b = random::Image(10000, 3, 42);
  auto c = random::Image(10000, 3, 43);
  EXPECT_EQ(Must(a->Digest(Bg())), Must(b->Digest(Bg())));
  EXPECT_NE(Must(a->Digest(Bg())), Must(c->Digest(Bg())));
  auto st = validate::Index(Bg(), *random::Index(1000, 2, 3, 5));
  EXPECT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace qo::oci::mutate
