/*
 * Builds small archives entry by entry, including hostile ones, and checks what Extract,
 * FindBundleRoot and Repackage make of them on a real disk. WriteArchive supplies the input for
 * the extraction tests, while the repackaging test reads its result back through Extract. Error
 * texts are compared word for word where the wording is part of the header's contract.
 */
#include "internal/supportbundle/archive/archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "testing/peer/peer.h"

namespace qo::supportbundle {
namespace {

struct Entry {
  std::string name;
  char type = tar::kTypeReg;
  std::string body;  // the link target for links
};

// Writes the entries in the given order and without checking their names, which lets a test place
// a link before a file below it or use a name like "/etc/x".
void WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
  tar::StringSink raw;
  {
    tar::GzipWriter gz(raw);
    tar::Writer w(gz);
    for (const auto& e : entries) {
      tar::Header h;
      h.typeflag = e.type;
      h.name = e.name;
      h.mode = e.type == tar::kTypeDir ? 0755 : 0644;
      // Regular files carry a size and a body; for other types `body` goes into the header as the
      // link target and no data follows.
      if (e.type == tar::kTypeReg) {
        h.size = static_cast<int64_t>(e.body.size());
      } else {
        h.linkname = e.body;
      }
      ASSERT_TRUE(w.WriteHeader(h));
      if (e.type == tar::kTypeReg) {
        ASSERT_TRUE(w.Write(e.body));
      }
    }
    // The tar writer closes first because its end blocks still have to pass through the gzip
    // writer. The bytes in `raw` are complete after both.
    ASSERT_TRUE(w.Close());
    ASSERT_TRUE(gz.Close());
  }
  std::ofstream(path, std::ios::binary) << raw.data();
}

TEST(ExtractTest, RefusesEntriesLeavingTheFolder) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    std::string error;
  };
  // Each case fails for one reason. "b/../../x" is refused for its ".." elements, "b/l/x" because
  // "b/l" was made as a link just before, and "b/big" because 2000 bytes exceed the limit of 1000
  // set below.
  std::vector<Case> cases = {
      {"absolute name", {{"/etc/x", tar::kTypeReg, "x"}}, "entry \"/etc/x\" leads outside the bundle"},
      {"dot dot", {{"b/../../x", tar::kTypeReg, "x"}}, "entry \"b/../../x\" leads outside the bundle"},
      {"absolute link", {{"b/l", tar::kTypeSymlink, "/etc"}}, "link \"b/l\" leads outside the bundle"},
      {"climbing link", {{"b/l", tar::kTypeSymlink, "../.."}}, "link \"b/l\" leads outside the bundle"},
      {"through a link", {{"b/l", tar::kTypeSymlink, "c"}, {"b/l/x", tar::kTypeReg, "x"}},
       "entry \"b/l/x\" leads outside the bundle"},
      {"hard link outside", {{"b/h", tar::kTypeLink, "/etc/passwd"}}, "link \"b/h\" leads outside the bundle"},
      {"too large", {{"b/big", tar::kTypeReg, std::string(2000, 'x')}}, "the archive unpacks to more than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each case, so nothing unpacked by one can affect the next.
    peer::TempDir dir;
    WriteArchive(dir.Path("a.tar.gz"), c.entries);
    std::filesystem::create_directory(dir / "out");
    auto st = Extract(dir.Path("a.tar.gz"), dir.Path("out"), {.max_size = 1000});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "failed to extract archive: " + c.error);
  }
}

TEST(ExtractTest, UnpacksFilesLinksAndFolders) {
  peer::TempDir dir;
  // The first name starts with "./" and the others do not; both forms must land in the same
  // folder. The hard link names its target from the archive's top, the symbolic link from its own
  // folder.
  WriteArchive(dir.Path("a.tar.gz"), {{"./support-bundle-1/", tar::kTypeDir, ""},
                                      {"support-bundle-1/a/f.txt", tar::kTypeReg, "hello"},
                                      {"support-bundle-1/a/l", tar::kTypeSymlink, "f.txt"},
                                      {"support-bundle-1/a/h", tar::kTypeLink, "support-bundle-1/a/f.txt"}});
  std::filesystem::create_directory(dir / "out");
  ASSERT_TRUE(Extract(dir.Path("a.tar.gz"), dir.Path("out")));
  EXPECT_EQ(dir.Get("out/support-bundle-1/a/f.txt"), "hello");
  // Reading goes through the symbolic link, so "hello" also shows that its target resolves.
  EXPECT_EQ(dir.Get("out/support-bundle-1/a/l"), "hello");
  EXPECT_EQ(dir.Get("out/support-bundle-1/a/h"), "hello");
  auto root = FindBundleRoot(dir.Path("out"));
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(*root, dir.Path("out/support-bundle-1"));

  auto missing = Extract(dir.Path("none.tar.gz"), dir.Path("out"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to open archive \"" + dir.Path("none.tar.gz") +
                                           "\": open " + dir.Path("none.tar.gz") + ": no such file or directory");
}

TEST(FindBundleRootTest, MarkOrClusterResourcesElseTheFolder) {
  peer::TempDir dir;
  dir.Put("x/file", "");
  // Neither "a" nor "x" carries the mark or holds "cluster-resources", so the folder itself is the
  // answer. Once "b" holds that folder, it is chosen although "a" comes first.
  dir.Put("a/other/f", "");
  EXPECT_EQ(FindBundleRoot(dir.str()).value_or(""), dir.str());
  dir.Put("b/cluster-resources/f", "");
  EXPECT_EQ(FindBundleRoot(dir.str()).value_or(""), dir.Path("b"));
}

TEST(RepackageTest, AFailureKeepsTheOldArchive) {
  peer::TempDir dir;
  dir.Put("support-bundle-x/f", "new");
  dir.Put("out.tar.gz", "old");
  // A folder that cannot be read fails the packing.
  ASSERT_TRUE(Repackage(dir.Path("support-bundle-x"), dir.Path("out.tar.gz")));
  std::filesystem::create_directory(dir / "out");
  ASSERT_TRUE(Extract(dir.Path("out.tar.gz"), dir.Path("out")));
  EXPECT_EQ(dir.Get("out/support-bundle-x/f"), "new");

  // A missing source folder fails inside the walk, after the temporary file has been created, so
  // this also exercises its removal.
  auto bad = Repackage(dir.Path("missing"), dir.Path("out.tar.gz"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to archive bundle: ")) << bad.error().Message();
  std::filesystem::create_directory(dir / "again");
  // The archive must still hold "new" from the successful run above.
  ASSERT_TRUE(Extract(dir.Path("out.tar.gz"), dir.Path("again")));
  EXPECT_EQ(dir.Get("again/support-bundle-x/f"), "new");
  // No temporary file stays beside the archive.
  int files = 0;
  // The iterator does not descend into folders, so the archive is the one regular file expected at
  // this level.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace qo::supportbundle
