// Package images as registries and skopeo see them.
#include <gtest/gtest.h>

#include "internal/xpkg/build.h"
#include "internal/xpkg/xpkgtest/fixtures.h"
#include "lib/json/json.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"
#include "lib/proc/proc.h"
#include "testing/registry/registry.h"

namespace qo::xpkg {
namespace {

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

  auto out = proc::Output(bg, {.args = {skopeo, "inspect", "--tls-verify=false", "docker://" + ref_text}});
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = json::Parse(*out);
  ASSERT_TRUE(doc) << *out;
  auto digest = (*img)->Digest(bg);
  ASSERT_TRUE(digest);
  EXPECT_EQ((*doc)["Digest"], digest->String());
  auto layers = (*img)->Layers(bg);
  ASSERT_TRUE(layers);
  ASSERT_EQ((*doc)["Layers"].size(), layers->size());
  std::map<std::string, std::string> want_labels;
  for (size_t i = 0; i < layers->size(); ++i) {
    auto d = (*layers)[i]->Digest(bg);
    ASSERT_TRUE(d);
    EXPECT_EQ((*doc)["Layers"][i], d->String());
    want_labels[Label(d->String())] = i == 0 ? "base" : "morvane";
  }
  using Labels = std::map<std::string, std::string>;
  EXPECT_EQ((*doc)["Labels"].get<Labels>(), want_labels);

  auto raw = proc::Output(bg, {.args = {skopeo, "inspect", "--raw", "--tls-verify=false", "docker://" + ref_text}});
  ASSERT_TRUE(raw) << raw.error().Message();
  auto manifest = json::Parse(*raw);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["mediaType"], "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_EQ((*manifest)["layers"][0]["annotations"]["io.crossplane.xpkg"], "base");
  EXPECT_EQ((*manifest)["layers"][1]["annotations"]["io.crossplane.xpkg"], "morvane");
}

}  // namespace
}  // namespace qo::xpkg
