/*
 * Writes package images to real files in a temporary folder and loads them back, comparing by tag
 * and digest. Images() builds the set from package fixtures, Write stores it, Load returns it and
 * Digests() turns both sides into strings that can be compared. The other tests cover untagged
 * images, unreadable input, file permissions and writes that fail.
 */
#include "internal/project/output/output.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/fs/fs.h"
#include "internal/xpkg/xpkgtest/fixtures.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/oci/tarball/tarball.h"
#include "testing/must/must.h"
#include "testing/peer/peer.h"

namespace qo::project::output {
namespace {

namespace v1 = qo::oci::v1;
ctx::Ctx bg = ctx::Background();

// A read failure comes back as text, so a failed comparison shows the reason.
std::string Slurp(const std::string& path) {
  auto r = fs::ReadFile(*fs::NewOsFs(), path);
  return r ? *r : "<unreadable: " + r.error().Message() + ">";
}
void Put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(fs::WriteFile(*fs::NewOsFs(), path, data, 0644));
}

// Package images as a build makes them (Docker media types throughout).
v1::ImagePtr Package(Status (*write)(fs::Fs&, std::string_view)) {
  auto fsys = fs::NewMemMapFs();
  ::qo::testing::Must(write(*fsys, "pkg"));
  auto b = ::qo::testing::Must(xpkg::xpkgtest::FolderBuilder(fsys, "pkg"));
  return ::qo::testing::Must(b.Build(bg)).image;
}

builder::ImageTagMap Images() {
  // The function package is built once and serves both architectures; the arm64 entry is the same
  // image with its platform changed.
  v1::ImagePtr fn = Package(xpkg::xpkgtest::WriteFunction);
  return {{"xpkg.example.io/acme/demo:configuration", Package(xpkg::xpkgtest::WriteConfiguration)},
          {"xpkg.example.io/acme/demo_fn:amd64", fn},
          {"xpkg.example.io/acme/demo_fn:arm64",
           ::qo::testing::Must(oci::mutate::Platform(bg, fn, {.architecture = "arm64", .os = "linux"}))}};
}

std::map<std::string, std::string> Digests(const builder::ImageTagMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& [tag, img] : m) {
    auto d = img->Digest(bg);
    EXPECT_TRUE(d) << d.error().Message();
    out[tag] = d ? d->String() : "";
  }
  return out;
}

TEST(OutputTest, RoundTripKeepsTagsAndDigests) {
  peer::TempDir dir("qo-output");
  std::string path = (dir.path() / FileName("demo")).string();
  EXPECT_EQ(FileName("demo"), "demo.qopkg");
  auto images = Images();
  ASSERT_TRUE(Write(bg, path, images));
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(Digests(*back), Digests(images));

  // The same build written again gives the same bytes.
  std::string again = (dir.path() / "again.qopkg").string();
  // Images() is called afresh, so the packages are rebuilt too and equal bytes depend on the build
  // as well as on the archive layout.
  ASSERT_TRUE(Write(bg, again, Images()));
  EXPECT_EQ(Slurp(path), Slurp(again));
}

TEST(OutputTest, LoadSkipsUntaggedImagesAndNamesBadFiles) {
  peer::TempDir dir("qo-output");
  std::string path = (dir.path() / "mixed.qopkg").string();
  ASSERT_TRUE(oci::tarball::WriteToFile(bg, path,
                                        {{oci::random::Image(100, 1, 7), {}},
                                         {oci::random::Image(100, 1, 8), {"xpkg.example.io/acme/demo:configuration"}}}));
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Message();
  // Two images went in, but the one without tags has no key to be stored under, so one comes back.
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->begin()->first, "xpkg.example.io/acme/demo:configuration");

  struct Case {
    std::string label;
    std::string content;  // empty: no file at all
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"missing file", "", "failed to read package file manifest: "},
      {"not an archive", "hello, this is not a tar file", "failed to read package file manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share this path, so the file of an earlier case is removed first. Empty content
    // then means that no file exists.
    std::string p = (dir.path() / "bad.qopkg").string();
    std::filesystem::remove(p);
    if (!c.content.empty()) Put(p, c.content);
    auto r = Load(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
  }
}

TEST(OutputTest, ModeFollowsTheCreationMask) {
  peer::TempDir dir("qo-output");
  std::string path = (dir.path() / "demo.qopkg").string();
  // The mask belongs to the whole process, so it is put back before an assertion can leave the
  // test. 0666 & ~027 is 0640: the group loses write and others lose all access.
  mode_t old = ::umask(027);
  Status st = Write(bg, path, Images());
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST(OutputTest, AFailedWriteLeavesThePreviousFile) {
  peer::TempDir dir("qo-output");
  std::string path = (dir.path() / "demo.qopkg").string();
  Put(path, "previous build");
  // The context is cancelled before the call, and the expected error is that of writing the
  // archive, not of creating the file. The old content must survive and no temporary file may stay
  // in the folder.
  auto [cancelled, cancel] = ctx::WithCancel(bg);
  cancel();
  Status st = Write(cancelled, path, Images());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to write package to file: ")) << st.error().Message();
  EXPECT_EQ(Slurp(path), "previous build");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"demo.qopkg"});

  // Missing parent folders aren't created, so this fails at the first step, with the creation
  // error.
  auto missing = Write(bg, (dir.path() / "no" / "such" / "demo.qopkg").string(), Images());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to create output file \"" + dir.path().string()))
      << missing.error().Message();
}

}  // namespace
}  // namespace qo::project::output
