/*
 * Exercises the archive writer and reader together, then the reader alone on archives built or
 * damaged by hand. Round trips compare configs, diff IDs and layer digests with the source images,
 * and validate::Image reads the results back in full. The damage tests also pin down when an error
 * appears: at opening for structure and config, at reading for layer bytes. The last test
 * exchanges archives with skopeo in both directions. Each test works in its own temporary folder,
 * and several list that folder to show that no stray file remains.
 */
#include "lib/oci/tarball/tarball.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/layout/layout.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/oci/validate/validate.h"
#include "lib/proc/proc.h"
#include "lib/tar/gzip.h"
#include "testing/peer/peer.h"
#include "testing/must/must.h"

namespace qo::oci::tarball {
namespace {

using testing::Must;

ctx::Ctx Bg() { return ctx::Background(); }

// Sorted because directory_iterator gives no fixed order, so results can be compared with a
// literal list.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be opened on the next line. Truncation lets a test reuse one path for several archives.
void Spit(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The diff IDs of an image: what stays equal whatever compression a copy uses.
std::vector<v1::Hash> DiffIDs(const v1::Image& img) {
  auto cfg = img.ConfigFile(Bg());
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? cfg->DiffIDs() : std::vector<v1::Hash>{};
}

v1::ImagePtr Small(uint64_t seed) {
  auto img = random::Image(3000, 2, seed, {.gzip_level = 1});
  // Putting the seed in the environment gives each seed a different config, so images with
  // different seeds never count as the same image.
  auto with_env = mutate::Env(Bg(), img, {"SEED=" + std::to_string(seed)});
  EXPECT_TRUE(with_env);
  return *with_env;
}

TEST(TarballTest, SeveralImagesTagsAndUntaggedRoundTrip) {
  peer::TempDir dir;
  auto a = Small(1), b = Small(2), c = Small(3);
  // b shares a's layers: blobs are written once.
  auto shared = mutate::AppendLayers(a, {Must(layer::FromEntries({{.path = "extra", .content = "x"}}))});
  std::string path = dir.Path("images.tar");
  // Image `a` is passed twice with different tags, `c` has none, and `shared` is `a` with one more
  // layer on top.
  auto st = WriteToFile(Bg(), path,
                        {{a, {"example.com/a:v1", "example.com/a:latest"}}, {b, {"b"}}, {c, {}}, {shared, {"s:1"}},
                         {a, {"localhost:5000/again"}}});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Files(dir.str()), std::vector<std::string>{"images.tar"});

  auto tb = Tarball::Open(path);
  ASSERT_TRUE(tb) << tb.error().Message();
  // Five entries give four images: the second entry for `a` is merged into the first, and its tag
  // is added after the two already there.
  ASSERT_EQ((*tb)->Manifest().size(), 4u);
  EXPECT_EQ((*tb)->Manifest()[0].repo_tags,
            (std::vector<std::string>{"example.com/a:v1", "example.com/a:latest", "localhost:5000/again:latest"}));
  EXPECT_EQ((*tb)->Manifest()[1].repo_tags, std::vector<std::string>{"b:latest"});
  EXPECT_TRUE((*tb)->Manifest()[2].repo_tags.empty());

  // Covers short and full spellings of one reference: "b" and "docker.io/library/b:latest" must
  // find the same image, and "localhost:5000/again" must have its colon read as a port, not as a
  // tag.
  struct Want {
    std::string tag;
    v1::ImagePtr image;
  } wants[] = {{"example.com/a:latest", a}, {"b", b}, {"docker.io/library/b:latest", b}, {"s:1", shared},
               {"localhost:5000/again", a}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.tag);
    auto img = (*tb)->Image(w.tag);
    ASSERT_TRUE(img) << img.error().Message();
    auto v = validate::Image(Bg(), **img);
    EXPECT_TRUE(v) << v.error().Message();
    EXPECT_EQ(Must((*img)->RawConfigFile(Bg())), Must(w.image->RawConfigFile(Bg())));
    EXPECT_EQ(DiffIDs(**img), DiffIDs(*w.image));
    // Layers were stored compressed: the same blobs, so the same manifest digests.
    EXPECT_EQ(Must((*img)->Manifest(Bg())).layers.size(), Must(w.image->Manifest(Bg())).layers.size());
    // Equal digests of the compressed blob show that the layer was copied as stored and not
    // compressed anew, which equal diff IDs alone would not prove.
    EXPECT_EQ(Must((Must((*img)->Layers(Bg())))[0]->Digest(Bg())), Must((Must(w.image->Layers(Bg())))[0]->Digest(Bg())));
  }
  // An image without tags can be reached only by its position in manifest.json.
  auto untagged = (*tb)->ImageAt(2);
  ASSERT_TRUE(untagged);
  EXPECT_EQ(DiffIDs(**untagged), DiffIDs(*c));
  auto missing = (*tb)->Image("nope:1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "tag \"nope:1\" not found in tarball " + path);
  // An empty tag is accepted only when the archive holds exactly one image; here it holds four.
  auto ambiguous = (*tb)->Image("");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Message(), "tarball " + path + " holds 4 images: name the one to read by its tag");

  // The same archive is an OCI image layout once unpacked.
  peer::TempDir unpacked;
  // Unpacked by the system's tar, so the archive is also read by a tar implementation other than
  // this library's.
  auto tar = proc::Run(Bg(), {.args = {"tar", "-xf", path, "-C", unpacked.str()}});
  ASSERT_TRUE(tar && tar->state.Success());
  auto l = layout::Layout::Open(unpacked.str());
  ASSERT_TRUE(l) << l.error().Message();
  auto idx = l->Index(Bg());
  ASSERT_TRUE(idx);
  auto v = validate::Index(Bg(), **idx);
  EXPECT_TRUE(v) << v.error().Message();
}

TEST(TarballTest, GzippedArchiveReads) {
  peer::TempDir dir;
  auto img = Small(4);
  std::string out;
  v1::StringRefSink sink(out);
  ASSERT_TRUE(Write(Bg(), {{img, {"x:y"}}}, sink));
  auto gz = tar::Gzip(out);
  ASSERT_TRUE(gz);
  Spit(dir.Path("x.tar.gz"), *gz);
  // No tag is needed because the archive holds a single image. The Tarball opened inside
  // ImageFromPath is already out of scope on return, so only the image and its layers keep the
  // decompressed copy.
  auto back = ImageFromPath(dir.Path("x.tar.gz"));
  ASSERT_TRUE(back) << back.error().Message();
  auto v = validate::Image(Bg(), **back);
  EXPECT_TRUE(v) << v.error().Message();
  EXPECT_EQ(DiffIDs(**back), DiffIDs(*img));

  // The layers stay readable after the image is gone, as when another image
  // is built on them; the decompressed copy lives as long as they do.
  auto layers = (*back)->Layers(Bg());
  ASSERT_TRUE(layers) << layers.error().Message();
  // From here on the layers' openers are the sole owners of the Tarball. If they did not share it,
  // its destructor would have removed the decompressed file and the reads below would fail.
  back->reset();
  for (const auto& l : *layers) {
    auto blob = l->Uncompressed(Bg());
    ASSERT_TRUE(blob) << blob.error().Message();
    auto data = v1::ReadAll(**blob);
    EXPECT_TRUE(data) << data.error().Message();
  }
}

TEST(TarballTest, BadTagsAreRefusedBeforeWriting) {
  peer::TempDir dir;
  // One fault each: capitals in the repository, too many colons, a digest where a tag belongs, and
  // an empty repository.
  for (std::string bad : {"UPPER/case:x", "a:b:c:d", "repo@sha256:abc", ":x"}) {
    SCOPED_TRACE(bad);
    auto st = WriteToFile(Bg(), dir.Path("t.tar"), {{Small(5), {bad}}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("invalid tag \"" + bad + "\"")) << st.error().Message();
  }
  // The folder is still empty, so not even a temporary file was left by the refused writes.
  EXPECT_TRUE(Files(dir.str()).empty());
}

TEST(TarballTest, FailedWriteLeavesNothing) {
  peer::TempDir dir;
  // Counts the openings of the layer: the first yields "one", each later one "two". Both have
  // three bytes, so the tars are equally long and only the digest tells them apart.
  int opens = 0;
  // A layer whose second reading differs from the first: caught while writing.
  auto flaky = layer::FromOpener([&](const ctx::Ctx&) -> Result<v1::SourcePtr> {
    std::string tar = Must(layer::TarOf({{.path = "f", .content = opens++ == 0 ? "one" : "two"}}));
    return v1::SourcePtr(std::make_unique<v1::OwnedStringSource>(tar));
  }, {.spool = false});
  auto img = mutate::AppendLayers(empty::Image(), {flaky});
  auto st = WriteToFile(Bg(), dir.Path("t.tar"), {{img, {"t:1"}}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), v1::kDigestMismatch)) << st.error().Message();
  EXPECT_TRUE(Files(dir.str()).empty());

  auto [c, cancel] = ctx::WithCancel(Bg());
  // Cancelled before the call, so the write has to notice a context that is already done.
  cancel();
  st = WriteToFile(c, dir.Path("t.tar"), {{Small(6), {"t:1"}}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ctx::kCanceled));
  EXPECT_TRUE(Files(dir.str()).empty());
}

// An archive in the form older `docker save` writes: a folder per layer
// with layer.tar (a repeated layer as a symlink to the first), and the
// config as "<hex>.json".
std::string LegacyArchive(const std::string& layer_tar, std::string* config_out) {
  v1::ConfigFile cfg;
  cfg.SetPlatform({.architecture = "amd64", .os = "linux"});
  // Two equal diff IDs, because the manifest lists two layer paths that both lead to the same tar.
  // ImageAt demands as many diff IDs as layers.
  cfg.SetDiffIDs({v1::SHA256(layer_tar), v1::SHA256(layer_tar)});
  std::string config = cfg.Marshal();
  *config_out = config;
  std::string hex = v1::SHA256(config).Hex();
  std::string manifest = R"([{"Config":")" + hex + R"(.json","RepoTags":["legacy:1"],"Layers":["aaa/layer.tar","bbb/layer.tar"]}])";
  tar::StringSink sink;
  tar::Writer w(sink);
  // The header's size must equal the length of the data that follows, as the reader finds the next
  // header from it.
  auto file = [&](std::string name, const std::string& data) {
    tar::Header h;
    h.name = std::move(name);
    h.size = static_cast<int64_t>(data.size());
    h.mode = 0644;
    EXPECT_TRUE(w.WriteHeader(h));
    EXPECT_TRUE(w.Write(data));
  };
  auto dir = [&](std::string name) {
    tar::Header h;
    h.name = std::move(name);
    h.typeflag = tar::kTypeDir;
    h.mode = 0755;
    EXPECT_TRUE(w.WriteHeader(h));
  };
  dir("aaa/");
  file("aaa/VERSION", "1.0");
  file("aaa/layer.tar", layer_tar);
  dir("bbb/");
  tar::Header link;
  link.name = "bbb/layer.tar";
  link.typeflag = tar::kTypeSymlink;
  // Relative to the link's own folder: from "bbb" it goes up to the root and down to
  // "aaa/layer.tar".
  link.linkname = "../aaa/layer.tar";
  EXPECT_TRUE(w.WriteHeader(link));
  // The config and manifest.json come after the layers, so the reader cannot find them until it
  // has passed every layer body.
  file(hex + ".json", config);
  file("manifest.json", manifest);
  file("repositories", R"({"legacy":{"1":"aaa"}})");
  EXPECT_TRUE(w.Close());
  return sink.data();
}

TEST(TarballTest, ReadsLegacyFoldersAndSymlinks) {
  peer::TempDir dir;
  // Stored uncompressed, so the layer's diff ID is simply the hash of these bytes.
  std::string layer_tar = Must(layer::TarOf({{.path = "bin/x", .content = "#!/bin/sh\n"}}));
  std::string config;
  Spit(dir.Path("legacy.tar"), LegacyArchive(layer_tar, &config));
  auto img = ImageFromPath(dir.Path("legacy.tar"), "legacy:1");
  ASSERT_TRUE(img) << img.error().Message();
  auto v = validate::Image(Bg(), **img);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(Must((*img)->RawConfigFile(Bg())), config);
  EXPECT_EQ(Must((*img)->MediaType(Bg())), v1::kDockerManifestSchema2);
  auto m = (*img)->Manifest(Bg());
  ASSERT_TRUE(m);
  // Layers of this archive are plain tars, yet the manifest gives them the media type that ImageAt
  // sets for every layer.
  EXPECT_EQ(m->layers[0].media_type, v1::kDockerLayer);
  // Both paths resolve to one section of the file, so the digests must agree.
  EXPECT_EQ(m->layers[0].digest, m->layers[1].digest);
}

TEST(TarballTest, DamagedArchivesAreRefused) {
  peer::TempDir dir;
  std::string layer_tar = Must(layer::TarOf({{.path = "bin/x", .content = std::string(5000, 'x')}}));
  std::string config;
  std::string good = LegacyArchive(layer_tar, &config);
  std::string hex = v1::SHA256(config).Hex();

  struct Case {
    std::string label;
    std::string archive;
    std::string error;  // part of the message; empty: Open succeeds and reading the image fails
    ErrorKind const* kind;
  };
  std::string bad_config = good;
  // The replaced text and its replacement are both 22 characters long, so entry sizes and offsets
  // stay valid. Only the config's hash changes, while its file name still holds the old one.
  bad_config.replace(bad_config.find(R"("architecture":"amd64")"), 22, R"("architecture":"arm64")");
  std::string bad_layer = good;
  // The first run of 100 x's lies in the layer's 5000-byte file. Tar checksums cover headers only,
  // so the archive still parses, and "layer.tar" carries no digest, which leaves the diff ID to
  // reveal the change.
  bad_layer[bad_layer.find(std::string(100, 'x'))] = 'y';

  tar::StringSink escape_sink;
  {
    tar::Writer w(escape_sink);
    tar::Header h;
    h.name = "../x";
    h.size = 1;
    ASSERT_TRUE(w.WriteHeader(h));
    ASSERT_TRUE(w.Write("x"));
    ASSERT_TRUE(w.Close());
  }
  // The cut at 700 bytes falls inside the second header: the "aaa/" folder takes bytes 0 to 511
  // and the header of "aaa/VERSION" starts at 512. An empty file simply has no entries, so it
  // fails for want of manifest.json.
  std::vector<Case> cases = {
      {"truncated in a layer", good.substr(0, good.size() / 3), "unexpected EOF", &kBadTarball},
      {"truncated in a header", good.substr(0, 700), "", &kBadTarball},
      {"empty file", "", "no manifest.json", &kBadTarball},
      {"not a tar", "hello world, this is not an archive", "", &kBadTarball},
      {"entry leaving the archive", escape_sink.data(), "entry \"../x\" leaves the archive", &kBadTarball},
      {"config that does not match its name", bad_config, "config " + hex + ".json digest mismatch",
       &v1::kDigestMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Spit(dir.Path("bad.tar"), c.archive);
    auto img = ImageFromPath(dir.Path("bad.tar"), "legacy:1");
    ASSERT_FALSE(img);
    EXPECT_NE(img.error().Message().find(c.error), std::string::npos) << img.error().Message();
    EXPECT_TRUE(Is(img.error(), *c.kind)) << img.error().Message();
  }

  // A layer whose bytes do not match the config's diff ID: refused when read.
  Spit(dir.Path("bad.tar"), bad_layer);
  auto img = ImageFromPath(dir.Path("bad.tar"), "legacy:1");
  // Opening succeeds, since ImageAt checks the config but does not hash layers.
  ASSERT_TRUE(img) << img.error().Message();
  // The image's digest depends on its manifest, and that on the digest of each layer, so this is
  // the first call that has to read the layer's bytes.
  auto digest = (*img)->Digest(Bg());
  ASSERT_FALSE(digest);
  EXPECT_TRUE(Is(digest.error(), v1::kDigestMismatch)) << digest.error().Message();
  auto layers = (*img)->Layers(Bg());
  ASSERT_TRUE(layers);
  auto src = (*layers)[0]->Uncompressed(Bg());
  ASSERT_TRUE(src);
  // Obtaining the source succeeds and the mismatch comes out of the read, since a hash can be
  // judged only once all the bytes have passed.
  auto all = v1::ReadAll(**src);
  ASSERT_FALSE(all);
  EXPECT_TRUE(Is(all.error(), v1::kDigestMismatch));
  EXPECT_EQ(Files(dir.str()), std::vector<std::string>{"bad.tar"});
}

// Gzip layers named by their digest (as WriteToFile names them) are
// described from the archive's index: nothing is read to give their digest,
// size and diff ID, and a blob that does not match its name fails when it is
// read, not before.
TEST(TarballTest, NamedBlobsAreDescribedWithoutReadingThem) {
  peer::TempDir dir;
  v1::ImagePtr want = Small(11);
  ASSERT_TRUE(WriteToFile(Bg(), dir.Path("good.tar"), {{want, {"t:1"}}}));
  v1::LayerPtr want_layer = Must(want->Layers(Bg()))[0];
  std::string blob = Must(v1::ReadAll(*Must(want_layer->Compressed(Bg()))));
  std::ifstream in(dir.Path("good.tar"), std::ios::binary);
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The archive itself is not compressed, so the blob appears in it as one unbroken run of bytes.
  size_t at = archive.find(blob);
  ASSERT_NE(at, std::string::npos);
  std::string damaged = archive;
  // Flips bits of one byte in the middle of the blob. The gzip magic at its start stays intact, so
  // the layer is still recognised as gzip and described by the digest in its name.
  damaged[at + blob.size() / 2] ^= 0x55;
  Spit(dir.Path("damaged.tar"), damaged);
  for (const std::string& name : {std::string("good.tar"), std::string("damaged.tar")}) {
    SCOPED_TRACE(name);
    auto img = ImageFromPath(dir.Path(name), "t:1");
    ASSERT_TRUE(img) << img.error().Message();
    v1::LayerPtr l = Must((*img)->Layers(Bg()))[0];
    // These three hold for the damaged archive as well: the digest comes from the blob's name, the
    // size from the tar entry and the diff ID from the config.
    EXPECT_EQ(Must(l->Digest(Bg())), Must(want_layer->Digest(Bg())));
    EXPECT_EQ(Must(l->Size(Bg())), static_cast<int64_t>(blob.size()));
    EXPECT_EQ(Must(l->DiffID(Bg())), Must(want_layer->DiffID(Bg())));
    auto read = v1::ReadAll(*Must(l->Compressed(Bg())));
    if (name == "good.tar") {
      EXPECT_TRUE(read) << read.error().Message();
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(Is(read.error(), v1::kDigestMismatch)) << read.error().Message();
    }
  }
}

// skopeo reads what we write and writes what we read.
TEST(TarballSkopeoTest, CopiesBothWays) {
  QO_REQUIRE_PEER(skopeo, "skopeo");
  peer::TempDir dir;
  auto a = Small(7);
  // A platform with a variant, so the check at the end can tell whether all three parts survive
  // both conversions.
  auto b = Must(mutate::Platform(Bg(), Small(8), {.architecture = "arm64", .os = "linux", .variant = "v8"}));
  std::string ours = dir.Path("ours.tar");
  ASSERT_TRUE(WriteToFile(Bg(), ours, {{a, {"qo.test/a:v1", "qo.test/a:v2"}}, {b, {"qo.test/b:v1"}}}));

  // Runs skopeo with the given arguments and returns whether it succeeded, adding its error output
  // to the test's failure. The program and the policy flag are put in front of the arguments; the
  // flag lets it run without a signature policy configured on the machine.
  auto skopeo_run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {skopeo, "--insecure-policy"});
    auto r = proc::Run(Bg(), {.args = args});
    if (!r) ADD_FAILURE() << r.error().Message();
    if (r) {
      EXPECT_TRUE(r->state.Success()) << r->stderr_data;
    }
    return r && r->state.Success();
  };
  std::string oci = dir.Path("oci");
  // Our archive into an OCI layout (skopeo writes it), both images.
  ASSERT_TRUE(skopeo_run({"copy", "docker-archive:" + ours + ":qo.test/a:v2", "oci:" + oci + ":a"}));
  ASSERT_TRUE(skopeo_run({"copy", "docker-archive:" + ours + ":qo.test/b:v1", "oci:" + oci + ":b"}));
  auto l = layout::Layout::Open(oci);
  ASSERT_TRUE(l) << l.error().Message();
  // Compared by diff ID, which does not depend on how skopeo compresses the layers it stores.
  for (auto [ref, want] : {std::pair{"a", a}, std::pair{"b", b}}) {
    SCOPED_TRACE(ref);
    auto img = l->ImageByRef(Bg(), ref);
    ASSERT_TRUE(img) << img.error().Message();
    auto v = validate::Image(Bg(), **img);
    EXPECT_TRUE(v) << v.error().Message();
    EXPECT_EQ(DiffIDs(**img), DiffIDs(*want));
  }
  // The layout back into an archive (skopeo writes it), which we read.
  std::string theirs = dir.Path("theirs.tar");
  // Copied under a new tag, so the lookup below can succeed only through the tag skopeo wrote into
  // the archive.
  ASSERT_TRUE(skopeo_run({"copy", "oci:" + oci + ":b", "docker-archive:" + theirs + ":qo.test/b:copied"}));
  auto img = ImageFromPath(theirs, "qo.test/b:copied");
  ASSERT_TRUE(img) << img.error().Message();
  auto v = validate::Image(Bg(), **img);
  EXPECT_TRUE(v) << v.error().Message();
  EXPECT_EQ(DiffIDs(**img), DiffIDs(*b));
  EXPECT_EQ(Must((*img)->ConfigFile(Bg())).Platform().String(), "linux/arm64/v8");
}

}  // namespace
}  // namespace qo::oci::tarball
