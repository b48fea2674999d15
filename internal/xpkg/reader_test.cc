/*
 * Round-trip and edge-case tests for reading packages back, from an image with FromImage and from
 * an unpacked cache folder with FromDir. Images come either from the real builder or from
 * hand-made tar layers, whose annotations tell the reader what each layer holds. Cache entries are
 * written as NDJSON lines into an in-memory file system, with schema folders beside them. The last
 * tests go below the marshaler, to the NDJSON parser and to the line reader, which is fed through
 * a source that limits the size of each read.
 */
#include "internal/xpkg/reader.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/xpkg/build.h"
#include "internal/xpkg/xpkgtest/fixtures.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/tar/tar.h"
#include "testing/matchers/matchers.h"

namespace qo::xpkg {
namespace {

ctx::Ctx Bg() { return ctx::Background(); }

// Makes the parent folders first, so a test can name a deep path in one call. The first failure is
// returned and nothing is written after it.
Status Put(fs::Fs& fsys, std::string_view path, std::string_view text) {
  QO_TRY(fsys.MkdirAll(fs::Dir(path), 0755));
  return fs::WriteFile(fsys, path, text, 0644);
}

// Builds the fixture configuration plus one CRD of its own, then annotates the image. The
// annotation step matters because FromImage picks layers by their annotation and fails when it
// finds no base layer.
Result<v1::ImagePtr> BuiltConfiguration(std::vector<MutatorPtr> mutators = {}) {
  auto fsys = fs::NewMemMapFs();
  QO_TRY(xpkgtest::WriteConfiguration(*fsys, "cfg"));
  QO_TRY(Put(*fsys, "cfg/apis/crd.yaml", xpkgtest::CRD("extra.acme.example.io", "Extra", 1)));
  Builder b = QO_TRY(xpkgtest::FolderBuilder(fsys, "cfg", std::move(mutators)));
  Built built = QO_TRY(b.Build(Bg()));
  return AnnotateImage(Bg(), built.image);
}

TEST(FromImageTest, ReadsBackWhatTheBuilderWrote) {
  auto go = fs::NewMemMapFs();
  ASSERT_TRUE(Put(*go, "models/v1alpha1/cluster.go", "package v1alpha1\n"));
  // The role "schema.go" comes back as the key "go" in Schemas(), so the part after the dot is the
  // language name.
  auto img = BuiltConfiguration({NewSchemaMutator(std::make_shared<SchemaParser>(go, ".", 0644), "schema.go")});
  ASSERT_TRUE(img) << img.error().Message();
  auto m = NewMarshaler();
  ASSERT_TRUE(m);
  // The digest is made up and is not the image's own. The expectations below therefore show that
  // the package repeats what the caller passed in and does not work it out from the image.
  ImageMeta meta{.repo = "xpkg.acme.example.io/acme/platform-ref-acme", .registry = "xpkg.acme.example.io",
                 .version = "v1.0.0", .digest = "sha256:" + std::string(64, 'c')};
  auto p = m->FromImage(Bg(), {.meta = meta, .image = *img});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->PKind(), "Configuration");
  EXPECT_EQ(p->PVersion(), "pkg.crossplane.io/v1");
  // Two names are in play: Name() is the repository from the image metadata, while Meta().Name()
  // is the metadata name inside the package's own YAML.
  EXPECT_EQ(p->Name(), meta.repo);
  EXPECT_EQ(p->Registry(), meta.registry);
  EXPECT_EQ(p->Version(), "v1.0.0");
  EXPECT_EQ(p->Digest(), meta.digest);
  EXPECT_EQ(p->Meta().Name(), "platform-ref-acme");
  EXPECT_EQ(p->Objects().size(), 5u);  // the CRD is kept when read from an image
  ASSERT_EQ(p->Dependencies().size(), 3u);
  // The first dependency is given by type, the third by API version and kind. Comparing whole
  // structs also checks that the fields of the other form stay empty.
  EXPECT_EQ(p->Dependencies()[0], (Dependency{.package = "xpkg.acme.example.io/acme/provider-acme",
                                              .type = "Provider", .constraints = ">=v0.4.0"}));
  EXPECT_EQ(p->Dependencies()[1].type, "Function");
  EXPECT_EQ(p->Dependencies()[2], (Dependency{.package = "xpkg.acme.example.io/acme/configuration-network",
                                              .api_version = "pkg.crossplane.io/v1", .kind = "Configuration",
                                              .constraints = ">=v1.0.0"}));
  ASSERT_EQ(p->Schemas().size(), 1u);
  auto model = fs::ReadFile(*p->Schemas().at("go"), "models/v1alpha1/cluster.go");
  ASSERT_TRUE(model) << model.error().Message();
  EXPECT_EQ(*model, "package v1alpha1\n");
}

// A layer of raw tar entries.
v1::LayerPtr TarLayer(const std::vector<std::pair<tar::Header, std::string>>& entries) {
  tar::StringSink sink;
  tar::Writer w(sink);
  for (const auto& [h, body] : entries) {
    EXPECT_TRUE(w.WriteHeader(h));
    EXPECT_TRUE(w.Write(body));
  }
  EXPECT_TRUE(w.Close());
  return oci::layer::FromBytes(sink.data(), {.gzip_level = 1});
}

// The caller gives the size, and it must equal the length of the body that TarLayer writes after
// the header. Links and folders pass 0 with an empty body.
tar::Header File(std::string name, int64_t size, char type = tar::kTypeReg) {
  tar::Header h;
  h.typeflag = type;
  h.name = std::move(name);
  h.size = size;
  h.mode = 0644;
  return h;
}

// Covers how layers are chosen when roles repeat, lack a language or are missing, and which tar
// entries reach the schema file system.
TEST(FromImageTest, LayersByAnnotation) {
  auto m = NewMarshaler();
  ASSERT_TRUE(m);
  // The separators before and after the document leave empty YAML documents around it, which must
  // not count as metadata. The two functions differ in both name and API version, so either one
  // shows which base layer was used.
  const std::string fn = "---\napiVersion: meta.pkg.crossplane.io/v1beta1\nkind: Function\nmetadata:\n  name: a\n---\n";
  const std::string fn2 = "---\napiVersion: meta.pkg.crossplane.io/v1\nkind: Function\nmetadata:\n  name: b\n---\n";
  tar::Header link = File("kcl/link", 0, tar::kTypeSymlink);
  link.linkname = "main.k";
  // Each pair becomes one appended layer with its role as the annotation. The order of the list is
  // the order in the image, which the two base layers below depend on.
  auto image = [](std::vector<std::pair<v1::LayerPtr, std::string>> layers) {
    std::vector<oci::mutate::Addendum> adds;
    for (auto& [l, role] : layers) adds.push_back({.layer = l, .annotations = {{"io.crossplane.xpkg", role}}});
    return oci::mutate::Append(EmptyBase(), std::move(adds));
  };
  v1::ImagePtr img = image({
      {TarLayer({{File("package.yaml", fn.size()), fn}}), "base"},
      {TarLayer({{File("main.k", 2, '\0'), "ok"}, {link, ""}, {File("sub/", 0, '\0'), ""}}), "schema.kcl"},
      {TarLayer({{File("x", 1), "x"}}), "schema"},
      {TarLayer({{File("y", 1), "y"}}), "schema."},
      {TarLayer({{File("package.yaml", fn2.size()), fn2}}), "base"},
  });
  auto p = m->FromImage(Bg(), {.image = img});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Meta().Name(), "b");  // the later base layer
  EXPECT_EQ(p->PVersion(), "pkg.crossplane.io/v1");
  std::vector<std::string> langs;
  for (const auto& [k, v] : p->Schemas()) langs.push_back(k);
  // The roles "schema" and "schema." together leave a single key, the empty string. The vectors
  // are compared in order, so the map has to yield "" before "kcl" although the kcl layer comes
  // first in the image.
  EXPECT_EQ(langs, (std::vector<std::string>{"", "kcl"}));
  fs::Fs& kcl = *p->Schemas().at("kcl");
  EXPECT_TRUE(fs::ReadFile(kcl, "main.k"));
  // The link's target exists in the same layer, yet reading the link fails: the symlink entry is
  // not carried over, even as a copy of its target.
  EXPECT_FALSE(fs::ReadFile(kcl, "link"));
  EXPECT_TRUE(fs::DirExists(kcl, "sub").value_or(false));

  // Schema layers alone do not make a package; without a base layer the read is an error and not
  // an empty package.
  auto no_base = m->FromImage(Bg(), {.image = image({{TarLayer({{File("y", 1), "y"}}), "schema.go"}})});
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().Message(), "package layer with specified annotation not found");

  // An entry whose name climbs out of the layer fails the whole read. It is not skipped, even
  // though the base layer before it is good.
  auto escape = m->FromImage(
      Bg(), {.image = image({{TarLayer({{File("package.yaml", fn.size()), fn}}), "base"},
                              {TarLayer({{File("../../etc/passwd", 1), "x"}}), "schema.go"}})});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().Message(), "failed to write file ../../etc/passwd: entry ../../etc/passwd leaves the layer");
}

TEST(FromDirTest, ReadsACacheEntry) {
  auto fsys = fs::NewMemMapFs();
  // The folder name is the repository, one "@" and the version. FromDir takes the same string as
  // its lookup path.
  const std::string entry = "xpkg.acme.example.io/acme/platform-ref-acme@v1.0.0";
  // The image metadata and the package metadata sit between objects, so lines are told apart by
  // content and not by position. The blank lines in the middle hold nothing, only spaces, or a
  // carriage return. The line reader drops just the first sort, so the parser has to pass over the
  // others.
  std::string lines =
      R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":"a"}})"
      "\n"
      R"({"repo":"xpkg.acme.example.io/acme/platform-ref-acme","registry":"xpkg.acme.example.io","version":"v1.0.0","digest":"sha256:abc"})"
      "\n\n   \n\r\n"
      R"({"apiVersion":"meta.pkg.crossplane.io/v1","kind":"Configuration","metadata":{"name":"platform-ref-acme"},"spec":{"dependsOn":[{"package":"xpkg.acme.example.io/acme/provider-acme","version":"v1"}]}})"
      "\n"
      R"({"apiVersion":"apps/v1","kind":"Deployment"})"
      "\n"
      R"({"apiVersion":"apiextensions.crossplane.io/v1","kind":"CompositeResourceDefinition","metadata":{"name":"x"}})"
      "\n"
      R"({"apiVersion":"apiextensions.crossplane.io/v1","kind":"Composition","metadata":{"name":"y"}})";
  ASSERT_TRUE(Put(*fsys, entry + "/package.ndjson", lines));
  ASSERT_TRUE(Put(*fsys, entry + "/schema.go/models.go", "package models\n"));
  ASSERT_TRUE(Put(*fsys, entry + "/schema.python/models.py", "x = 1\n"));
  // This is a plain file whose name merely starts like a schema folder. It must not add a language
  // "json", hence two schemas below and not three.
  ASSERT_TRUE(Put(*fsys, entry + "/schema.json", "{}"));
  auto m = NewMarshaler();
  ASSERT_TRUE(m);
  auto p = m->FromDir(fsys, entry);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name(), "xpkg.acme.example.io/acme/platform-ref-acme");
  EXPECT_EQ(p->Digest(), "sha256:abc");
  // Four objects go in: a CRD, a Deployment, an XRD and a Composition. Two come out, so the CRD
  // that an image read keeps is dropped here.
  ASSERT_EQ(p->Objects().size(), 2u);  // a cached configuration keeps its XRDs and compositions
  EXPECT_EQ(p->Objects()[0].GVK(), kXRDV1);
  ASSERT_EQ(p->Dependencies().size(), 1u);
  EXPECT_EQ(p->Dependencies()[0].package, "xpkg.acme.example.io/acme/provider-acme");  // kept, not dropped
  EXPECT_EQ(p->Schemas().size(), 2u);
  ASSERT_TRUE(p->Schemas().contains("python"));
  EXPECT_TRUE(fs::ReadFile(*p->Schemas().at("go"), "models.go"));

  // One path has no "@" and the other has two. Neither exists in the file system, so the message
  // shows that the shape of the path is refused as such and not reported as a missing entry.
  for (std::string bad : {"xpkg.acme.example.io/acme/p", "a@b@c"}) {
    auto r = m->FromDir(fsys, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid path provided for package lookup");
  }
  auto missing = m->FromDir(fsys, "xpkg.acme.example.io/acme/missing@v1");
  ASSERT_FALSE(missing);
  // The cause must stay in the error chain, so that a caller can tell an entry that is not cached
  // from one that cannot be read.
  EXPECT_TRUE(Is(missing.error(), fs::kNotExist));
}

TEST(FromDirTest, Refusals) {
  struct Case {
    // An empty `want` means that the read must succeed; otherwise it is the full error text,
    // wrapping included.
    std::string label, lines, want;
  };
  // Both lines carry the same malformed Crossplane constraint. The function is still read, while
  // the configuration is refused, so the check depends on the kind.
  const std::string fn = R"({"apiVersion":"meta.pkg.crossplane.io/v1beta1","kind":"Function","spec":{"crossplane":{"version":"bogus!"}}})";
  const std::string cfg = R"({"apiVersion":"meta.pkg.crossplane.io/v1","kind":"Configuration","spec":{"crossplane":{"version":"bogus!"}}})";
  for (const Case& c : std::vector<Case>{
           {"function with a bad constraint", fn, ""},
           {"configuration with a bad constraint", cfg,
            "failed to lint package: package version constraints are poorly formatted: improper constraint: bogus!"},
           {"two metadata lines", fn + "\n" + fn, "not exactly one package meta type"},
           {"array", fn + "\n[]\n", "failed to parse package yaml: json: cannot decode array as xpkg.ImageMeta"},
           {"project", R"({"apiVersion":"meta.dev.morvane.io/v2alpha1","kind":"Project"})",
            "no linter for package meta type \"Project\": a package's metadata must be a Configuration, Provider, "
            "Function, Controller or AddOn"},
       }) {
    SCOPED_TRACE(c.label);
    auto fsys = fs::NewMemMapFs();
    ASSERT_TRUE(Put(*fsys, "r/p@v1/package.ndjson", c.lines));
    auto m = NewMarshaler();
    ASSERT_TRUE(m);
    auto r = m->FromDir(fsys, "r/p@v1");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(NDJSONTest, LinesAndImageMeta) {
  auto p = NewNDJSONParser();
  ASSERT_TRUE(p);
  // A null source is not an error: it gives a package with no metadata.
  auto none = p->Parse(Bg(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->GetMeta().empty());
  // Lines of image metadata replace each other and are not merged: the digest "d" of the first
  // line is gone once the second, which has no digest, is read.
  tar::StringSource src(R"({"REPO":"a","digest":"d"})" "\n" R"({"repo":"b"})");
  auto pkg = p->Parse(Bg(), &src);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ(pkg->GetImageMeta(), (ImageMeta{.repo = "b"}));  // the last line, without a line feed, wins whole
  // Empty fields are written out and not left off, so an image metadata line has the same four
  // keys whatever is known.
  auto text = json::Marshal(ImageMeta{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"repo":"","registry":"","version":"","digest":""})");
  EXPECT_EQ(ConvertToV1beta1({.version = "v1"}), (Dependency{.constraints = "v1"}));
}

// Hands out at most `step` bytes per read, so lines cross read borders.
class Trickle : public v1::Source {
 public:
  Trickle(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The smallest of three limits wins: the room in the buffer, the step, and what is left. Once
    // the data is used up this gives 0, which tells the reader that the input has ended.
    size_t n = std::min({buf.size(), step_, data_.size()});
    data_.copy(buf.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  // A view, not a copy, so the string passed in must outlive the Trickle.
  std::string_view data_;
  size_t step_;
};

TEST(NDJSONTest, LineReaderSplitsLinesAcrossReads) {
  // With its line feed the line is 307,201 bytes, so the reader has to join pieces from several
  // reads before it can hand the line out.
  const std::string long_line = std::string(300 * 1024, 'x') + "\n";  // several of the reader's chunks
  struct Case {
    std::string label;
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty input", "", {}},
      {"one line", "a\n", {"a\n"}},
      {"last line without a line feed", "a\nb", {"a\n", "b"}},
      {"lines of a lone line feed are skipped", "\n\na\n\n\nb\n\n", {"a\n", "b\n"}},
      {"carriage returns stay", "a\r\n\r\n", {"a\r\n", "\r\n"}},
      {"a long line between short ones", "a\n" + long_line + "b\n", {"a\n", long_line, "b\n"}},
      {"a long last line without a line feed", "a\n" + long_line.substr(1), {"a\n", long_line.substr(1)}},
      {"two long lines", long_line + long_line, {long_line, long_line}},
  };
  for (const auto& c : cases) {
    // Small steps put read borders inside lines. The largest, 1,048,576 bytes, exceeds even the
    // two long lines together (614,402 bytes), so there the reader's own buffer sets the limit.
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      // A long line read byte by byte would need over 300,000 reads, so only the short inputs run
      // with this step.
      if (step == 1 && c.input.size() > 4096) continue;
      SCOPED_TRACE(c.label + ", reads of " + std::to_string(step));
      Trickle in(c.input, step);
      LineReader lines(in);
      std::vector<std::string> got;
      while (true) {
        auto line = lines.Read();
        ASSERT_TRUE(line) << line.error().Message();
        // Read has three outcomes: an error, a line, or success with no value, which is the end of
        // the input.
        if (!*line) break;
        got.push_back(**line);
      }
      EXPECT_EQ(got, c.want);
      // The end stays the end.
      EXPECT_THAT(lines.Read(), IsOkAndHolds(std::optional<std::string>()));
    }
  }
}

}  // namespace
}  // namespace qo::xpkg
