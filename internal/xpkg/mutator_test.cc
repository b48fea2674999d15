/*
 * Follows a schema tree from file system to tar text to image layer. The parser tests look at the
 * archive's names, modes and size; the mutator test chains two mutators, handing the image and
 * configuration of the first to the second, and checks that layers and labels add up.
 */
#include <gtest/gtest.h>

#include "internal/xpkg/build.h"
#include "internal/xpkg/schema_tar.h"
#include "lib/tar/tar.h"

namespace qo::xpkg {
namespace {

ctx::Ctx Bg() { return ctx::Background(); }

// Lists name and mode in archive order, so that a comparison covers the walk order too.
std::vector<std::pair<std::string, int64_t>> TarNames(const std::string& data) {
  std::vector<std::pair<std::string, int64_t>> out;
  tar::StringSource src(data);
  tar::Reader r(src);
  while (true) {
    auto h = r.Next();
    EXPECT_TRUE(h);
    // EXPECT doesn't stop the function, so a read error has to leave the loop here, before the
    // header is dereferenced.
    if (!h || !*h) break;
    out.emplace_back((*h)->name, (*h)->mode);
  }
  return out;
}

TEST(SchemaParserTest, FilesInWalkOrderWithoutFolders) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(fsys->MkdirAll("b", 0755));
  // Written with 0600 and before "a.json": the expected 0644 then shows that modes come from the
  // parser's argument, and the expected order that it comes from the walk.
  ASSERT_TRUE(fs::WriteFile(*fsys, "b/x.json", "{}", 0600));
  ASSERT_TRUE(fs::WriteFile(*fsys, "a.json", "{}", 0600));
  auto tarball = SchemaParser(fsys, ".", 0644).Generate();
  ASSERT_TRUE(tarball) << tarball.error().Message();
  EXPECT_EQ(TarNames(*tarball), (std::vector<std::pair<std::string, int64_t>>{{"a.json", 0644}, {"b/x.json", 0644}}));

  auto empty = SchemaParser(fs::NewMemMapFs(), ".", 0644).Generate();
  ASSERT_TRUE(empty);
  // Two blocks of 512 zero bytes close a tar archive, 1024 in all.
  EXPECT_EQ(empty->size(), 1024u);  // the end-of-archive blocks only
  // No file system gives no bytes at all, unlike the empty tree above. The mutator test below
  // relies on the same difference: the one adds no layer, the other does.
  auto none = SchemaParser(nullptr, ".", 0644).Generate();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SchemaMutatorTest, AddsOneLayerLabelledByItsCompressedDigest) {
  v1::ImagePtr img = EmptyBase();
  v1::ConfigFile cfg;
  // Without a parser or file system nothing changes.
  auto same = SchemaMutator(nullptr, "schema.go").Mutate(Bg(), img, cfg);
  ASSERT_TRUE(same);
  // Pointer equality: the image is handed back, not rebuilt.
  EXPECT_EQ(same->image, img);
  auto same2 = SchemaMutator(std::make_shared<SchemaParser>(nullptr, ".", 0644), "schema.go").Mutate(Bg(), img, cfg);
  ASSERT_TRUE(same2);
  EXPECT_EQ(same2->image, img);

  auto go = fs::NewMemMapFs();
  ASSERT_TRUE(fs::WriteFile(*go, "models.go", "package models\n", 0644));
  auto first = NewSchemaMutator(std::make_shared<SchemaParser>(go, ".", 0644), "schema.go")->Mutate(Bg(), img, cfg);
  ASSERT_TRUE(first) << first.error().Message();
  // An empty tree still gives a layer.
  auto second = NewSchemaMutator(std::make_shared<SchemaParser>(fs::NewMemMapFs(), ".", 0644), "schema.python")
                    ->Mutate(Bg(), first->image, first->config);
  // The second call was given the first one's image and configuration. With `img` and `cfg` again,
  // the first layer and its label would be missing below.
  ASSERT_TRUE(second) << second.error().Message();
  auto layers = second->image->Layers(Bg());
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 2u);
  auto d0 = (*layers)[0]->Digest(Bg());
  auto d1 = (*layers)[1]->Digest(Bg());
  auto diff0 = (*layers)[0]->DiffID(Bg());
  ASSERT_TRUE(d0 && d1 && diff0);
  // The digest covers the compressed bytes and the diff ID the uncompressed ones. They must
  // differ, or the label check below couldn't tell which of them was used.
  EXPECT_NE(*d0, *diff0);
  EXPECT_EQ(second->config.Labels(),
            (std::map<std::string, std::string>{{Label(d0->String()), "schema.go"}, {Label(d1->String()), "schema.python"}}));
  // The label is in the returned configuration, not yet in the image.
  auto img_cfg = second->image->ConfigFile(Bg());
  ASSERT_TRUE(img_cfg);
  EXPECT_TRUE(img_cfg->Labels().empty());
}

}  // namespace
}  // namespace qo::xpkg
