// `docker load` accepts the archives written here, and archives written by
// `docker save` read back, against a private Docker engine.
#include <sys/utsname.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/tarball/tarball.h"
#include "lib/oci/validate/validate.h"
#include "testing/dockerd/dockerd.h"
#include "testing/must/must.h"
#include "testing/peer/peer.h"

namespace qo::oci::tarball {
namespace {

using testing::Must;

ctx::Ctx Bg() { return ctx::Background(); }

// Translates the kernel's machine name into the one used in image configs, such as "x86_64" to
// "amd64". Other names are returned unchanged, which fits those spelled alike on both sides, such
// as "s390x".
std::string HostArch() {
  // Zeroed, so that `machine` reads as an empty string if uname fails.
  utsname u{};
  ::uname(&u);
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

// An image made here from the busybox-static program: /bin/busybox with
// /bin/sh linked to it, then `extra` files on a layer of their own.
v1::ImagePtr BusyboxImage(const std::vector<layer::Entry>& extra, const std::string& env) {
  // Binary mode and a plain byte copy: the program must arrive unchanged to run in the container.
  // A file that cannot be opened gives an empty string, which the EXPECT below reports.
  std::ifstream in("/bin/busybox", std::ios::binary);
  std::string busybox((std::istreambuf_iterator<char>(in)), {});
  EXPECT_FALSE(busybox.empty()) << "/bin/busybox is missing";
  // The link targets are relative and resolve inside bin/. Mode 0755 is needed for the engine to
  // execute the program, and `cat` is linked because the tests run it by name.
  auto base = Must(layer::FromEntries({{.path = "bin/busybox", .content = busybox, .mode = 0755},
                                       {.path = "bin/sh", .link = "busybox"},
                                       {.path = "bin/cat", .link = "busybox"},
                                       {.path = "tmp/"}},
                                      {.gzip_level = 1}));
  // The gzip level affects a layer's compressed digest but not its diff ID, which is taken over
  // the uncompressed tar.
  auto top = Must(layer::FromEntries(extra, {.gzip_level = 9}));
  // Layers are listed from the bottom up, so `extra` lies on top of the busybox files.
  auto img = mutate::Append(empty::Image(), {{.layer = base, .history = {.created_by = "busybox"}},
                                             {.layer = top, .history = {.created_by = "extra files"}}});
  return Must(mutate::Config(Bg(), img, [&](v1::ConfigFile& c) {
    // The engine runs the image on this machine, so the platform must be the host's.
    c.SetPlatform({.architecture = HostArch(), .os = "linux"});
    // PATH lets "sh" and "cat" be found without a directory. `env` also makes each image's config,
    // and so its ID, differ from the others.
    c.SetEnv({"PATH=/bin", env});
    c.SetCmd({"sh"});
  }));
}

// Diff IDs in layer order, from the bottom up. They identify the content whatever the compression,
// so they can be compared across a trip through the engine.
std::vector<v1::Hash> DiffIDs(const v1::Image& img) { return Must(img.ConfigFile(Bg())).DiffIDs(); }

TEST(DockerLoadTest, LoadsSeveralImagesTagsAndUntagged) {
  QO_REQUIRE_DOCKERD(daemon);
  peer::TempDir dir;
  auto a = BusyboxImage({{.path = "hello", .content = "hello from a\n"}}, "WHO=a");
  auto b = BusyboxImage({{.path = "hello", .content = "hello from b\n"}}, "WHO=b");
  auto c = BusyboxImage({{.path = "hello", .content = "untagged\n"}}, "WHO=c");
  std::string path = dir.Path("images.tar");
  // One archive with the three shapes a manifest entry can take here: two tags, one tag and none.
  // All three images have the same busybox layer.
  ASSERT_TRUE(WriteToFile(Bg(), path,
                          {{a, {"qo-test/ocimodel-a:v1", "qo-test/ocimodel-a:v2"}},
                           {b, {"qo-test/ocimodel-b:v1"}},
                           {c, {}}}));
  auto out = daemon->Load(Bg(), path);
  ASSERT_TRUE(out) << out.error().Message() << "\n" << daemon->LogTail();
  // Each tag is expected on a line of its own, though v1 and v2 name one image.
  EXPECT_NE(out->find("Loaded image: qo-test/ocimodel-a:v1"), std::string::npos) << *out;
  EXPECT_NE(out->find("Loaded image: qo-test/ocimodel-a:v2"), std::string::npos) << *out;
  EXPECT_NE(out->find("Loaded image: qo-test/ocimodel-b:v1"), std::string::npos) << *out;
  // An image's ID is the digest of its config, so it can be worked out here before asking the
  // engine. The untagged image has no other name to be reported or run by.
  std::string c_id = Must(c->ConfigName(Bg())).String();
  EXPECT_NE(out->find("Loaded image ID: " + c_id), std::string::npos) << *out;

  // The engine's image IDs are our config digests, and the images run.
  auto id = daemon->Docker(Bg(), {"image", "inspect", "--format", "{{.Id}}", "qo-test/ocimodel-b:v1"});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, Must(b->ConfigName(Bg())).String() + "\n");
  // Runs the second tag, which shows that it leads to the same image. The file prints "hello from
  // a" and $WHO, set in the image's config, prints "a".
  auto run = daemon->Docker(Bg(), {"run", "--rm", "--network", "none", "qo-test/ocimodel-a:v2", "sh", "-c",
                                   "cat /hello; echo $WHO"});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(*run, "hello from a\na\n");
  auto untagged = daemon->Docker(Bg(), {"run", "--rm", "--network", "none", c_id, "cat", "/hello"});
  ASSERT_TRUE(untagged) << untagged.error().Message();
  EXPECT_EQ(*untagged, "untagged\n");
}

TEST(DockerSaveTest, ReadsWhatDockerSaves) {
  QO_REQUIRE_DOCKERD(daemon);
  peer::TempDir dir;
  auto busybox = daemon->Busybox(Bg());
  ASSERT_TRUE(busybox) << busybox.error().Message();
  auto ours = BusyboxImage({{.path = "etc/motd", .content = "saved\n"}}, "WHO=saved");
  ASSERT_TRUE(WriteToFile(Bg(), dir.Path("ours.tar"), {{ours, {"qo-test/ocimodel-saved:v1"}}}));
  // `docker save` below can only export what the engine holds, so our image has to be loaded
  // first.
  ASSERT_TRUE(daemon->Load(Bg(), dir.Path("ours.tar")));

  std::string saved = dir.Path("saved.tar");
  auto st = daemon->Docker(Bg(), {"save", "-o", saved, *busybox, "qo-test/ocimodel-saved:v1"});
  ASSERT_TRUE(st) << st.error().Message();
  auto tb = Tarball::Open(saved);
  ASSERT_TRUE(tb) << tb.error().Message();
  // One entry for each image named in the save command.
  EXPECT_EQ((*tb)->Manifest().size(), 2u);

  auto back = (*tb)->Image("qo-test/ocimodel-saved:v1");
  ASSERT_TRUE(back) << back.error().Message();
  auto v = validate::Image(Bg(), **back);
  EXPECT_TRUE(v) << v.error().Message();
  // Diff IDs and not layer digests are compared, because the engine may store the layers with
  // other compression than we wrote.
  EXPECT_EQ(DiffIDs(**back), DiffIDs(*ours));
  EXPECT_EQ(Must((*back)->ConfigFile(Bg())).Env(), (std::vector<std::string>{"PATH=/bin", "WHO=saved"}));

  auto bb = (*tb)->Image(*busybox);
  ASSERT_TRUE(bb) << bb.error().Message();
  v = validate::Image(Bg(), **bb);
  EXPECT_TRUE(v) << v.error().Message();
  // Its file system holds the busybox program.
  std::string fs_tar;
  // Extract writes the flattened file system through the sink into fs_tar as one tar.
  v1::StringRefSink sink(fs_tar);
  ASSERT_TRUE(mutate::Extract(Bg(), **bb, sink));
  // Tar headers hold file names as plain text, so searching the raw bytes is enough.
  EXPECT_NE(fs_tar.find("bin/busybox"), std::string::npos);

  // What we read from docker's archive, written again, loads again.
  ASSERT_TRUE(WriteToFile(Bg(), dir.Path("again.tar"), {{*back, {"qo-test/ocimodel-again:v1"}}}));
  auto again = daemon->Load(Bg(), dir.Path("again.tar"));
  ASSERT_TRUE(again) << again.error().Message();
  // The tag is new to this engine, so finding it in the output can only come from this load.
  EXPECT_NE(again->find("qo-test/ocimodel-again:v1"), std::string::npos) << *again;
}

}  // namespace
}  // namespace qo::oci::tarball
