// Package images as registries and skopeo see them.
#include <gtest/gtest.h>

#include "internal/xpkg/build.h"
#include "internal/xpkg/index.h"
#include "internal/xpkg/xpkgtest/fixtures.h"
#include "lib/json/json.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"
#include "lib/proc/proc.h"
#include "testing/registry/registry.h"

namespace qo::xpkg {
namespace {

// Pushes a built package and reads it back with an independent client, so the digests, layer
// order, labels and annotations are checked as stored in the registry and not as this library sees
// them.
TEST(PackageRegistryTest, SkopeoReadsAPushedProviderPackage) {
  QO_REQUIRE_PEER(skopeo, "skopeo");
  QO_REQUIRE_REGISTRY(reg, {});
  ctx::Ctx bg = ctx::Background();
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(xpkgtest::WriteProvider(*fsys, "provider", {.crds = 12}));
  auto b = xpkgtest::FolderBuilder(fsys, "provider");
  ASSERT_TRUE(b);
  auto built = b->Build(bg);
  ASSERT_TRUE(built) << built.error().Message();
  auto img = AnnotateImage(bg, built->image);
  ASSERT_TRUE(img) << img.error().Message();
  std::string ref_text = reg->Host() + "/acme/provider-acme:v0.4.2";
  auto ref = name::ParseReference(ref_text);
  ASSERT_TRUE(ref);
  auto pushed = remote::Write(bg, *ref, **img);
  ASSERT_TRUE(pushed) << pushed.error().Message();

  // The registry is a local one for the test, so certificate checks are turned off for it.
  auto out = proc::Output(bg, {.args = {skopeo, "inspect", "--tls-verify=false", "docker://" + ref_text}});
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = json::Parse(*out);
  ASSERT_TRUE(doc) << *out;
  auto digest = (*img)->Digest(bg);
  ASSERT_TRUE(digest);
  // The digest is a hash over the manifest bytes, so equality means that the push stored the
  // manifest exactly as it was built.
  EXPECT_EQ((*doc)["Digest"], digest->String());
  auto layers = (*img)->Layers(bg);
  ASSERT_TRUE(layers);
  ASSERT_EQ((*doc)["Layers"].size(), layers->size());
  std::map<std::string, std::string> want_labels;
  for (size_t i = 0; i < layers->size(); ++i) {
    auto d = (*layers)[i]->Digest(bg);
    ASSERT_TRUE(d);
    EXPECT_EQ((*doc)["Layers"][i], d->String());
    // The config holds one label per layer, keyed by the layer's digest. Comparing the whole map
    // also catches a label left over for a digest that the image no longer has.
    want_labels[Label(d->String())] = i == 0 ? "base" : "morvane";
  }
  using Labels = std::map<std::string, std::string>;
  EXPECT_EQ((*doc)["Labels"].get<Labels>(), want_labels);

  // The plain inspect output is a summary made by skopeo. The raw form is the manifest itself,
  // which is where the layer annotations are.
  auto raw = proc::Output(bg, {.args = {skopeo, "inspect", "--raw", "--tls-verify=false", "docker://" + ref_text}});
  ASSERT_TRUE(raw) << raw.error().Message();
  auto manifest = json::Parse(*raw);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["mediaType"], "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_EQ((*manifest)["layers"][0]["annotations"]["io.crossplane.xpkg"], "base");
  EXPECT_EQ((*manifest)["layers"][1]["annotations"]["io.crossplane.xpkg"], "morvane");
}

// Extensions are appended to an index, so a tag that holds a single image must first be turned
// into one. Both kinds of tag run through the same fetch, append, write and read-back steps.
TEST(PackageRegistryTest, AppenderExtendsSingleImagesAndIndexes) {
  QO_REQUIRE_REGISTRY(reg, {});
  ctx::Ctx bg = ctx::Background();
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(xpkgtest::WriteFunction(*fsys, "fn"));
  auto b = xpkgtest::FolderBuilder(fsys, "fn");
  ASSERT_TRUE(b);
  auto built = b->Build(bg);
  ASSERT_TRUE(built) << built.error().Message();
  auto single = AnnotateImage(bg, built->image);
  ASSERT_TRUE(single);
  // BuildIndex is given the image as built, while the single tag gets the separately annotated
  // one.
  auto indexed = BuildIndex(bg, {built->image});
  ASSERT_TRUE(indexed);
  const std::string single_ref = reg->Host() + "/acme/fn:single";
  const std::string index_ref = reg->Host() + "/acme/fn:index";
  auto sref = name::ParseReference(single_ref);
  auto iref = name::ParseReference(index_ref);
  ASSERT_TRUE(sref && iref);
  ASSERT_TRUE(remote::Write(bg, *sref, **single));
  ASSERT_TRUE(remote::WriteIndex(bg, *iref, *indexed->index));

  ASSERT_TRUE(fsys->MkdirAll("ext/docs", 0755));
  ASSERT_TRUE(fs::WriteFile(*fsys, "ext/docs/README.md", "# fn\n", 0644));
  auto ext = ImageFromFiles(bg, fsys, "ext");
  ASSERT_TRUE(ext) << ext.error().Message();

  // The flag is true where FetchIndex has to wrap a single image in an index of its own, and false
  // where the tag already holds an index.
  for (auto [ref, want_converted] : {std::pair{single_ref, true}, std::pair{index_ref, false}}) {
    SCOPED_TRACE(ref);
    Appender a({}, ref);
    auto fetched = a.FetchIndex(bg);
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_EQ(fetched->second, want_converted);
    auto before = fetched->first->IndexManifest(bg);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->manifests.size(), 1u);
    // A wrapped image is listed without a platform, while an entry from BuildIndex has one. This
    // tells the two origins apart even though both indexes have one manifest.
    EXPECT_EQ(before->manifests[0].platform.has_value(), !want_converted);
    auto appended = a.Append(bg, fetched->first, *ext);
    ASSERT_TRUE(appended) << appended.error().Message();
    auto r = name::ParseReference(ref);
    ASSERT_TRUE(r);
    // Writes to the tag that was fetched, so the single-image tag now points to an index.
    auto written = remote::WriteIndex(bg, *r, **appended);
    ASSERT_TRUE(written) << written.error().Message();
    auto back = remote::Index(bg, *r);
    ASSERT_TRUE(back);
    auto m = (*back)->IndexManifest(bg);
    ASSERT_TRUE(m);
    // One manifest before plus the extensions makes two. The new one comes last, so the package's
    // manifest keeps its place.
    ASSERT_EQ(m->manifests.size(), 2u);
    EXPECT_EQ(m->manifests[1].annotations.at("io.crossplane.xpkg"), "xpkg-extensions");
  }

  // Nothing was pushed under this name. The failed fetch is reported as an error and not taken as
  // a reason to start an empty index.
  Appender missing({}, reg->Host() + "/acme/nothing:v1");
  auto none = missing.FetchIndex(bg);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("error fetching remote manifest: ")) << none.error().Message();
}

}  // namespace
}  // namespace qo::xpkg
