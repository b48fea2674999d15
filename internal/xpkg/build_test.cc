/*
 * Builds packages from folder trees, mostly in memory, and checks the resulting images from the
 * outside: layer order, labels, tar headers, file bodies, digests and error texts. Most tests
 * write a fixture tree, alter it where needed, pass it to BuildFolder and read the image back,
 * using Entries to unpack a layer into headers and bodies. The last tests call Encode,
 * AnnotateImage and Layer directly. No test shares a file system with another, so they can run in
 * any order; within a test the tree must be complete before the build that reads it.
 */
#include "internal/xpkg/build.h"

#include <gtest/gtest.h>

#include "internal/xpkg/xpkgtest/fixtures.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/oci/validate/validate.h"
#include "lib/tar/tar.h"
#include "testing/peer/peer.h"

namespace qo::xpkg {
namespace {

ctx::Ctx Bg() { return ctx::Background(); }

struct Entry {
  tar::Header header;
  std::string body;
};

// The entries of a layer's tar.
std::vector<Entry> Entries(const v1::Layer& l) {
  std::vector<Entry> out;
  auto src = l.Uncompressed(Bg());
  EXPECT_TRUE(src) << src.error().Message();
  if (!src) return out;
  tar::Reader r(**src);
  while (true) {
    auto h = r.Next();
    EXPECT_TRUE(h) << h.error().Message();
    // Two results end the loop: an error, which the line above has already reported as a failure,
    // and a success holding nothing, which marks the end of the archive.
    if (!h || !*h) break;
    // The body has to be read before the next call of Next, because the tar is a forward stream
    // and moving on passes over the rest of the current entry.
    auto body = r.ReadAll();
    EXPECT_TRUE(body);
    out.push_back({**h, body ? *body : ""});
  }
  return out;
}

Result<Built> BuildFolder(fs::FsPtr fsys, const std::string& dir, std::vector<MutatorPtr> mutators = {},
                          std::vector<BuildOpt> opts = {}) {
  auto b = xpkgtest::FolderBuilder(fsys, dir, std::move(mutators));
  // A builder that can't be made is reported through the same Result as a failed build, so callers
  // check one value.
  if (!b) return Fail(b.error());
  return b->Build(Bg(), opts);
}

TEST(BuilderTest, ProviderImageHasRoleLabelsAnnotationsAndPackageYAML) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(xpkgtest::WriteProvider(*fsys, "provider", {.crds = 40}));
  auto built = BuildFolder(fsys, "provider");
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->meta.Name(), "provider-acme");
  const v1::ImagePtr& img = built->image;
  ASSERT_TRUE(oci::validate::Image(Bg(), *img));

  auto layers = img->Layers(Bg());
  ASSERT_TRUE(layers);
  // The default base has no layers, so index 0 is the package layer and index 1 the examples
  // layer.
  ASSERT_EQ(layers->size(), 2u);
  auto d0 = (*layers)[0]->Digest(Bg());
  auto d1 = (*layers)[1]->Digest(Bg());
  ASSERT_TRUE(d0 && d1);
  auto cfg = img->ConfigFile(Bg());
  ASSERT_TRUE(cfg);
  // The whole map is compared, so a further label or one keyed by a stale digest fails too.
  EXPECT_EQ(cfg->Labels(), (std::map<std::string, std::string>{{"io.crossplane.xpkg:" + d0->String(), "base"},
                                                                {"io.crossplane.xpkg:" + d1->String(), "morvane"}}));

  auto base = Entries(*(*layers)[0]);
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(base[0].header.name, "package.yaml");
  EXPECT_EQ(base[0].header.mode, 0644);
  EXPECT_EQ(base[0].header.uid, 0);
  EXPECT_EQ(base[0].header.mod_time, fs::Time{});
  const std::string& yaml = base[0].body;
  EXPECT_TRUE(yaml.starts_with("---\napiVersion: meta.pkg.crossplane.io/v1\nkind: Provider\n")) << yaml.substr(0, 200);
  EXPECT_TRUE(yaml.ends_with("\n---\n"));
  size_t separators = 0;
  // Counts separator lines, not every match: a hit counts only at the start of the text or right
  // after a line feed, so the tail of "-----" is passed over. Stepping by 4 moves past the matched
  // "---" and its line feed.
  for (size_t p = 0; (p = yaml.find("---\n", p)) != std::string::npos; p += 4) {
    if (p == 0 || yaml[p - 1] == '\n') ++separators;
  }
  // Two separators surround the metadata and one follows each object. The fixture asked for 40
  // CRDs yields 41 objects, so 43 are expected.
  EXPECT_EQ(separators, 2u + 41u);
  // The authentication extension sits in the ProviderConfig CRD, keys in their order.
  EXPECT_NE(yaml.find("    auth.morvane.io/config: |\n      version: v1\n      discriminant: spec.credentials.source\n"
                      "      sources:\n      - name: Secret\n        docs: |\n          Store the API key in a secret.\n"
                      "        additionalResources:\n        - type: Secret\n          ref: spec.credentials.secretRef\n"
                      "        showFields:\n        - spec.credentials.secretRef\n      - name: InjectedIdentity\n"
                      "        docs: Use the identity of the pod.\n        additionalResources: []\n"
                      "        showFields: []\n"),
            std::string::npos)
      << yaml.substr(0, 3000);
  auto examples = Entries(*(*layers)[1]);
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(examples[0].header.name, ".qo/examples.yaml");
  // Unlike package.yaml, the examples stream starts directly with its first object, without a
  // leading "---".
  EXPECT_TRUE(examples[0].body.starts_with("apiVersion: svc0.acme.example.io/v1beta1\n"));

  auto annotated = AnnotateImage(Bg(), img);
  ASSERT_TRUE(annotated) << annotated.error().Message();
  ASSERT_TRUE(oci::validate::Image(Bg(), **annotated));
  auto m = (*annotated)->Manifest(Bg());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->media_type, v1::kDockerManifestSchema2);
  EXPECT_EQ(m->config.media_type, v1::kDockerConfigJSON);
  ASSERT_EQ(m->layers.size(), 2u);
  EXPECT_EQ(m->layers[0].media_type, v1::kDockerLayer);
  // Annotating changes the manifest's entry for a layer and not the layer's bytes, so the digest
  // taken before still holds, and with it the label keyed by that digest.
  EXPECT_EQ(m->layers[0].digest, *d0);
  EXPECT_EQ(m->layers[0].annotations, (std::map<std::string, std::string>{{"io.crossplane.xpkg", "base"}}));
  EXPECT_EQ(m->layers[1].annotations, (std::map<std::string, std::string>{{"io.crossplane.xpkg", "morvane"}}));
}

TEST(BuilderTest, SameSourcesGiveSameDigestsAnywhere) {
  peer::TempDir a, b;
  auto osfs = fs::NewOsFs();
  ASSERT_TRUE(xpkgtest::WriteProvider(*osfs, a.Path("provider"), {.crds = 10}));
  ASSERT_TRUE(xpkgtest::WriteProvider(*osfs, b.Path("elsewhere/p"), {.crds = 10}));
  auto one = BuildFolder(osfs, a.Path("provider"));
  auto two = BuildFolder(osfs, a.Path("provider"));
  auto three = BuildFolder(osfs, b.Path("elsewhere/p"));
  ASSERT_TRUE(one && two && three);
  auto d1 = one->image->Digest(Bg());
  auto d2 = two->image->Digest(Bg());
  auto d3 = three->image->Digest(Bg());
  ASSERT_TRUE(d1 && d2 && d3);
  // An image digest covers the manifest, which names the configuration and the layers by digest,
  // so one comparison covers the whole image. The first pair repeats a build of one folder; the
  // second changes only the folder's path, which must not reach the image.
  EXPECT_EQ(*d1, *d2);
  EXPECT_EQ(*d1, *d3);
}

TEST(BuilderTest, RefusesBadPackagesWithTheirStep) {
  // `setup` damages an otherwise valid provider tree, and `want` is the full error message the
  // build must then give.
  struct Case {
    std::string label;
    std::function<void(fs::Fs&)> setup;
    std::string want;
  };
  auto put = [](std::string path, std::string text) {
    // Captures by value, since `path` and `text` are gone by the time the case runs. A failed
    // ASSERT_TRUE in here leaves only this lambda, not the test.
    return [=](fs::Fs& f) { ASSERT_TRUE(fs::WriteFile(f, path, text, 0644)); };
  };
  // Valid on its own, so the case using it fails for the number of metadata documents and not for
  // their content.
  const std::string second_meta = "apiVersion: meta.pkg.crossplane.io/v1\nkind: Provider\nmetadata:\n  name: again\n";
  for (const Case& c : std::vector<Case>{
           {"syntax error", put("p/crds/broken.yaml", "kind: CustomResourceDefinition\nmetadata:\n  name: [x\n"),
            "failed to parse package: p/crds/broken.yaml:3: yaml: did not find expected ',' or ']'"},
           {"two metadata documents", put("p/more.yaml", second_meta), "not exactly one package meta type"},
           {"CRD without apiVersion", put("p/crds/noversion.yaml", "kind: CustomResourceDefinition\n"),
            "failed to parse package: p/crds/noversion.yaml:1: Object 'apiVersion' is missing in "
            "'{\"kind\":\"CustomResourceDefinition\"}'"},
           {"project metadata", put("p/crossplane.yaml", "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\n"),
            "no linter for package meta type \"Project\": a package's metadata must be a Configuration, Provider, "
            "Function, Controller or AddOn"},
           {"composition in a provider",
            put("p/crds/comp.yaml", "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\n"),
            "failed to lint package: object did not pass any of the linters with following errors: object is not a "
            "CRD, object is not an MRD, object is not a ValidatingWebhookConfiguration, object is not a "
            "MutatingWebhookConfiguration"},
           {"no ProviderConfig for the auth group", [](fs::Fs& f) { ASSERT_TRUE(f.Remove("p/crds/acme.example.io_providerconfigs.yaml")); },
            "failed to annotate auth"},
           {"empty auth extension", put("p/auth.yaml", ""), "failed to parse auth: EOF"},
           {"bad example", put("p/examples/bad.yaml", "metadata: {}\n"),
            "failed to parse examples: Object 'Kind' is missing in '{\"metadata\":{}}'"},
       }) {
    SCOPED_TRACE(c.label);
    auto fsys = fs::NewMemMapFs();
    // Each case starts from a fresh tree, so the damage of one can't cause the error of the next.
    ASSERT_TRUE(xpkgtest::WriteProvider(*fsys, "p", {.crds = 2}));
    c.setup(*fsys);
    auto built = BuildFolder(fsys, "p");
    ASSERT_FALSE(built);
    // Comparing the full text pins both the step and its cause: an empty auth.yaml must give
    // "failed to parse auth" followed by "EOF".
    EXPECT_EQ(built.error().Message(), c.want);
  }
}

TEST(BuilderTest, AuthExtensionGoesToTheFirstMatchingProviderConfigOnly) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(xpkgtest::WriteProvider(*fsys, "p", {.crds = 1}));
  // Adds a second ProviderConfig CRD in the same group, so two objects match the extension's
  // target.
  ASSERT_TRUE(fs::WriteFile(*fsys, "p/crds/zz_second.yaml", xpkgtest::CRD("acme.example.io", "ProviderConfig", 1), 0644));
  auto built = BuildFolder(fsys, "p");
  ASSERT_TRUE(built) << built.error().Message();
  auto layers = built->image->Layers(Bg());
  ASSERT_TRUE(layers);
  std::string yaml = Entries(*(*layers)[0])[0].body;
  size_t first = yaml.find("auth.morvane.io/config");
  ASSERT_NE(first, std::string::npos);
  // Proves that the extension occurs once in the stream, not which of the two CRDs received it.
  EXPECT_EQ(yaml.find("auth.morvane.io/config", first + 1), std::string::npos);

  // Without the group annotation the authentication source is not read at all.
  auto plain = fs::NewMemMapFs();
  ASSERT_TRUE(xpkgtest::WriteProvider(*plain, "p", {.crds = 1, .auth = false}));
  // This text is no valid YAML, so a build that tried to parse it would fail; success shows that
  // the file was left alone.
  ASSERT_TRUE(fs::WriteFile(*plain, "p/auth.yaml", "{not yaml", 0644));
  auto without = BuildFolder(plain, "p");
  ASSERT_TRUE(without) << without.error().Message();
}

TEST(BuilderTest, ChartsOnlyForControllersAndAddOns) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(xpkgtest::WriteController(*fsys, "without", false));
  auto without = BuildFolder(fsys, "without");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(), "package requires a helm chart");

  ASSERT_TRUE(xpkgtest::WriteController(*fsys, "with", true));
  auto with = BuildFolder(fsys, "with");
  ASSERT_TRUE(with) << with.error().Message();
  auto layers = with->image->Layers(Bg());
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 2u);
  // The chart is added after the package layer, so it is the last of the two.
  auto chart = Entries(*layers->back());
  ASSERT_EQ(chart.size(), 1u);
  EXPECT_EQ(chart[0].header.name, "helm/chart.tgz");
  EXPECT_EQ(chart[0].body, std::string("\x1f\x8b\x08\x00fake-chart", 14));

  // A provider with a chart folder gets no chart layer; without examples there is no examples layer.
  ASSERT_TRUE(xpkgtest::WriteProvider(*fsys, "provider", {.crds = 1, .auth = false, .examples = false}));
  ASSERT_TRUE(fsys->MkdirAll("provider/helm", 0755));
  ASSERT_TRUE(fs::WriteFile(*fsys, "provider/helm/chart.tgz", "chart", 0644));
  auto provider = BuildFolder(fsys, "provider");
  ASSERT_TRUE(provider) << provider.error().Message();
  auto pl = provider->image->Layers(Bg());
  ASSERT_TRUE(pl);
  // The metadata kind decides, not the folder's content: the provider's chart is left out without
  // an error.
  EXPECT_EQ(pl->size(), 1u);
}

TEST(BuilderTest, BaseImageKeepsItsConfigButNotItsLabels) {
  auto rnd = oci::random::Image(1024, 1);
  ASSERT_TRUE(rnd);
  // The base gets one setting that must survive the build, the entrypoint, and one that must not,
  // its label.
  auto base = oci::mutate::Config(Bg(), rnd, [](v1::ConfigFile& c) {
    c.SetLabel("org.opencontainers.image.title", "runtime");
    c.SetEntrypoint({"/function"});
  });
  ASSERT_TRUE(base);
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(xpkgtest::WriteFunction(*fsys, "fn"));
  auto built = BuildFolder(fsys, "fn", {}, {WithController(*base)});
  ASSERT_TRUE(built) << built.error().Message();
  auto cfg = built->image->ConfigFile(Bg());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Entrypoint(), std::vector<std::string>{"/function"});
  auto labels = cfg->Labels();
  // One label for two layers: the package layer has a role, while the layer taken from the base
  // has none.
  EXPECT_EQ(labels.size(), 1u);
  EXPECT_FALSE(labels.contains("org.opencontainers.image.title"));
  auto layers = built->image->Layers(Bg());
  auto base_layers = (*base)->Layers(Bg());
  ASSERT_TRUE(layers && base_layers);
  ASSERT_EQ(layers->size(), 2u);
  // Compares the layer pointers themselves, so the base's layer must be passed through as the same
  // object and not merely have equal content.
  EXPECT_EQ((*layers)[0], (*base_layers)[0]);
}

TEST(EncodeTest, PackageWithoutObjects) {
  auto parser = NewPackageParser();
  ASSERT_TRUE(parser);
  auto pkg = parser->ParseText("apiVersion: meta.pkg.crossplane.io/v1\nkind: Function\nmetadata:\n  name: f\n");
  ASSERT_TRUE(pkg);
  auto text = Encode(*pkg);
  ASSERT_TRUE(text);
  // With no objects, only the metadata between its two separators remains, and the text still ends
  // in a "---" line.
  EXPECT_EQ(*text, "---\napiVersion: meta.pkg.crossplane.io/v1\nkind: Function\nmetadata:\n  name: f\n---\n");
}

TEST(AnnotateImageTest, ImageWithoutLayersIsReturnedItselfAndUnlabelledLayersStayPlain) {
  v1::ImagePtr empty = EmptyBase();
  auto same = AnnotateImage(Bg(), empty);
  ASSERT_TRUE(same);
  // Pointer equality: the very same image comes back, not an equal copy.
  EXPECT_EQ(*same, empty);
  auto rnd = oci::random::Image(64, 1);
  ASSERT_TRUE(rnd);
  auto annotated = AnnotateImage(Bg(), rnd);
  ASSERT_TRUE(annotated);
  auto m = (*annotated)->Manifest(Bg());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->layers.size(), 1u);
  // A layer that no label names gets no annotation, yet the image is still rebuilt, as the Docker
  // media type below shows.
  EXPECT_TRUE(m->layers[0].annotations.empty());
  EXPECT_EQ(m->layers[0].media_type, v1::kDockerLayer);
}

TEST(LayerTest, SizeMustMatchTheData) {
  v1::ConfigFile cfg;
  // The size claims 4 bytes while the data has 3, so the tar entry can't be completed.
  auto l = Layer(Bg(), "abc", "f", "", 4, 0644, cfg);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("failed to create tar from stream: ")) << l.error().Message();
  auto ok = Layer(Bg(), "abc", "f", "", 3, 0644, cfg);
  ASSERT_TRUE(ok);
  // An empty annotation makes the layer without recording a role, so the configuration is left as
  // it was.
  EXPECT_TRUE(cfg.Labels().empty());
}

}  // namespace
}  // namespace qo::xpkg
