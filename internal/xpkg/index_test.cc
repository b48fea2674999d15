/*
 * Runs index building, extensions replacement, media type sniffing and folder-to-layer conversion
 * entirely in memory. Images come from seeded random data or an in-memory file system, and
 * FetchIndex is not called, so no registry is needed. Each image in a test gets its own seed,
 * which keeps digests apart and lets entries be told from one another. The index and image results
 * are also passed through the validate library, so that sizes and digests are checked beyond the
 * fields compared here.
 */
#include "internal/xpkg/index.h"

#include <gtest/gtest.h>

#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/oci/validate/validate.h"
#include "lib/tar/tar.h"

namespace qo::xpkg {
namespace {

ctx::Ctx Bg() { return ctx::Background(); }

// Puts the platform into the image's configuration, where BuildIndex reads it. A failure is
// recorded with EXPECT and gives null, because the fatal ASSERT macros can't be used in a function
// that returns a value.
v1::ImagePtr Platformed(uint64_t seed, v1::Platform p) {
  auto img = oci::mutate::Platform(Bg(), oci::random::Image(256, 1, seed), p);
  EXPECT_TRUE(img);
  return img ? *img : nullptr;
}

TEST(BuildIndexTest, EntriesSortedByDigestWithTheirPlatforms) {
  v1::ImagePtr amd = Platformed(1, {.architecture = "amd64", .os = "linux"});
  // Sets more platform fields than an index entry carries, so that the test can tell which ones
  // are copied.
  v1::ImagePtr arm = Platformed(2, {.architecture = "arm64", .os = "linux", .os_version = "6.1", .variant = "v8"});
  auto r = BuildIndex(Bg(), {amd, arm});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(oci::validate::Index(Bg(), *r->index));
  auto m = r->index->IndexManifest(Bg());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->media_type, v1::kOCIImageIndex);
  ASSERT_EQ(m->manifests.size(), 2u);
  // The strict comparison also shows that the two digests differ.
  EXPECT_LT(m->manifests[0].digest.String(), m->manifests[1].digest.String());
  ASSERT_EQ(r->images.size(), 2u);
  auto first = r->images[0]->ConfigFile(Bg());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Architecture(), "amd64");  // images keep the order given
  // Which entry is arm64 depends on the digests, so the loop finds it by architecture and not by
  // position.
  for (const v1::Descriptor& d : m->manifests) {
    EXPECT_EQ(d.media_type, v1::kDockerManifestSchema2);
    ASSERT_TRUE(d.platform);
    if (d.platform->architecture == "arm64") {
      EXPECT_EQ(d.platform->os_version, "6.1");
      // The image was given variant "v8", but an entry takes just architecture, os and os.version
      // from the configuration.
      EXPECT_EQ(d.platform->variant, "");
    }
  }
}

TEST(AppenderTest, ExtensionsEntryIsAddedOnceAndReplaced) {
  auto r = BuildIndex(Bg(), {Platformed(3, {.architecture = "amd64", .os = "linux"})});
  ASSERT_TRUE(r);
  // The image name is a placeholder: Append works on the index passed to it and doesn't resolve
  // the name.
  Appender a({}, "registry.example.io/acme/p:v1");
  v1::ImagePtr ext1 = oci::random::Image(64, 1, 10);
  // Gets an explicit media type so that the entry can be checked to carry the image's own type.
  v1::ImagePtr ext2 = oci::mutate::MediaType(oci::random::Image(64, 1, 11), std::string(v1::kDockerManifestSchema2));
  auto once = a.Append(Bg(), r->index, ext1);
  ASSERT_TRUE(once) << once.error().Message();
  auto again = a.Append(Bg(), *once, ext1);
  ASSERT_TRUE(again);
  // Compares pointers, not contents: appending an image that is already listed must hand back the
  // same index object.
  EXPECT_EQ(*again, *once);
  auto replaced = a.Append(Bg(), *once, ext2);
  ASSERT_TRUE(replaced);
  auto valid = oci::validate::Index(Bg(), **replaced);
  ASSERT_TRUE(valid) << valid.error().Message();
  auto m = (*replaced)->IndexManifest(Bg());
  ASSERT_TRUE(m);
  // One package image plus one extensions entry. If ext1 had stayed beside ext2 there would be
  // three.
  ASSERT_EQ(m->manifests.size(), 2u);
  auto d2 = ext2->Digest(Bg());
  ASSERT_TRUE(d2);
  // The extensions entry is expected after the package image, not in digest order.
  const v1::Descriptor& e = m->manifests[1];
  EXPECT_EQ(e.digest, *d2);
  EXPECT_EQ(e.media_type, v1::kDockerManifestSchema2);
  EXPECT_EQ(e.annotations, (std::map<std::string, std::string>{{"io.crossplane.xpkg", "xpkg-extensions"}}));
  EXPECT_FALSE(e.platform);
}

TEST(AppenderTest, ManifestMediaTypeSniffing) {
  struct Case {
    std::string label, media_type, manifest, want;
  };
  // The cases follow the order of precedence. A known descriptor type wins even over an empty
  // manifest; then the JSON's own mediaType counts; then a "manifests" key suggests an index and a
  // "config" key a single image. When nothing helps, or the text doesn't parse, the descriptor's
  // type comes back unchanged, as "text/plain" does here.
  for (const Case& c : std::vector<Case>{
           {"known", std::string(v1::kDockerManifestList), "{}", std::string(v1::kDockerManifestList)},
           {"schema 1", std::string(v1::kDockerManifestSchema1Signed), "{}",
            std::string(v1::kDockerManifestSchema1Signed)},
           {"from the JSON", "", R"({"mediaType":"application/vnd.oci.image.index.v1+json"})",
            std::string(v1::kOCIImageIndex)},
           {"manifests without config", "text/plain", R"({"manifests":[]})", std::string(v1::kOCIImageIndex)},
           {"config", "", R"({"config":{},"layers":[]})", std::string(v1::kOCIManifestSchema1)},
           {"neither", "text/plain", R"({"x":1})", "text/plain"},
           {"not JSON", "text/plain", "[", "text/plain"},
       }) {
    remote::Descriptor d;
    d.descriptor.media_type = c.media_type;
    d.manifest = c.manifest;
    EXPECT_EQ(ManifestMediaType(d), c.want) << c.label;
  }
}

TEST(ImageFromFilesTest, OneLayerPerSubFolder) {
  auto fsys = fs::NewMemMapFs();
  // Folder "b" is made before "a", so the expected order a, b can't come from the order of
  // creation.
  ASSERT_TRUE(fsys->MkdirAll("ext/b/deep", 0755));
  ASSERT_TRUE(fsys->MkdirAll("ext/a", 0755));
  ASSERT_TRUE(fs::WriteFile(*fsys, "ext/a/readme.md", "hi", 0644));
  ASSERT_TRUE(fs::WriteFile(*fsys, "ext/b/deep/x.json", "{}", 0644));
  ASSERT_TRUE(fs::WriteFile(*fsys, "ext/top.txt", "left out", 0644));
  auto img = ImageFromFiles(Bg(), fsys, "ext");
  ASSERT_TRUE(img) << img.error().Message();
  ASSERT_TRUE(oci::validate::Image(Bg(), **img));
  auto m = (*img)->Manifest(Bg());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->media_type, v1::kDockerManifestSchema2);
  ASSERT_EQ(m->layers.size(), 2u);
  EXPECT_EQ(m->layers[0].annotations.at("io.crossplane.xpkg"), "a");
  EXPECT_EQ(m->layers[1].annotations.at("io.crossplane.xpkg"), "b");
  auto cfg = (*img)->ConfigFile(Bg());
  ASSERT_TRUE(cfg);
  // The folder names live in annotations on the layer descriptors; this image gets no
  // configuration labels for them.
  EXPECT_TRUE(cfg->Labels().empty());
  auto layers = (*img)->Layers(Bg());
  ASSERT_TRUE(layers);
  auto src = (*layers)[1]->Uncompressed(Bg());
  ASSERT_TRUE(src);
  tar::Reader r(**src);
  std::vector<std::string> names;
  while (true) {
    auto h = r.Next();
    ASSERT_TRUE(h);
    // An empty header marks the end of the archive, while a read error has already failed the
    // assertion above.
    if (!*h) break;
    names.push_back((*h)->name);
    // The first entry is the folder itself. Its mode is 0777 although it was created with 0755, so
    // the mode isn't taken from the file system.
    if (names.size() == 1) {
      EXPECT_EQ((*h)->mode, 0777);
    }
  }
  // Paths start at the sub-folder's name, without the "ext/" in front, and a folder comes before
  // what it holds.
  EXPECT_EQ(names.front(), "b");
  EXPECT_EQ(names.back(), "b/deep/x.json");

  // A folder without sub-folders is valid input and gives an image with zero layers, not an error.
  ASSERT_TRUE(fsys->MkdirAll("files-only", 0755));
  ASSERT_TRUE(fs::WriteFile(*fsys, "files-only/a.txt", "x", 0644));
  auto none = ImageFromFiles(Bg(), fsys, "files-only");
  ASSERT_TRUE(none);
  auto nl = (*none)->Layers(Bg());
  ASSERT_TRUE(nl);
  EXPECT_TRUE(nl->empty());
}

}  // namespace
}  // namespace qo::xpkg
