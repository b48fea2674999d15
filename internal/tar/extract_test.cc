/*
 * Checks extraction from archive bytes to files: each test builds an archive in memory with
 * Writer, extracts it into a memory file system, and looks at the resulting files or at the exact
 * error text. Entry describes one archive member and Archive turns a list of them into tar bytes,
 * so refused names and types need no fixture files.
 */
#include "internal/tar/extract.h"

#include <gtest/gtest.h>

namespace qo::tar {
namespace {

struct Entry {
  std::string name;
  char type = kTypeReg;
  std::string body;
  int64_t mode = 0644;
};

std::string Archive(const std::vector<Entry>& entries) {
  StringSink out;
  Writer w(out);
  for (const auto& e : entries) {
    Header h;
    h.name = e.name;
    h.typeflag = e.type;
    h.mode = e.mode;
    // The size must equal the body written below, which only regular entries get.
    h.size = e.type == kTypeReg ? static_cast<int64_t>(e.body.size()) : 0;
    if (e.type == kTypeSymlink) h.linkname = "/etc/passwd";
    EXPECT_TRUE(w.WriteHeader(h));
    if (e.type == kTypeReg) {
      EXPECT_TRUE(w.Write(e.body));
    }
  }
  EXPECT_TRUE(w.Close());
  return out.data();
}

TEST(ExtractAllTest, ExtractsFilesAndFoldersAndRefusesTheRest) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    // Empty when extraction should succeed.
    std::string error;
  } cases[] = {
      {"files and folders", {{"report/", kTypeDir, "", 0755}, {"report/meta.json", kTypeReg, "{}"}, {"x/y/z", kTypeReg, "z"}}, ""},
      {"traversal", {{"../evil", kTypeReg, "x"}}, "failed to extract \"../evil\": refusing path \"../evil\" outside the destination"},
      {"absolute", {{"/etc/evil", kTypeReg, "x"}}, "failed to extract \"/etc/evil\": refusing absolute path \"/etc/evil\""},
      {"symlink", {{"report", kTypeSymlink}}, "failed to extract \"report\": unsupported file type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto fsys = fs::NewMemMapFs();
    std::string data = Archive(c.entries);
    StringSource src(data);
    auto s = ExtractAll(src, *fsys);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    // The "?" replaces a failed read, so a missing file fails the comparison instead of ending the
    // test.
    EXPECT_EQ(fs::ReadFile(*fsys, "report/meta.json").value_or("?"), "{}");
    EXPECT_EQ(fs::ReadFile(*fsys, "x/y/z").value_or("?"), "z");
  }
}

TEST(ExtractAllTest, MasksSpecialModeBits) {
  auto fsys = fs::NewMemMapFs();
  // 06755 is setuid (04000) plus setgid (02000) plus the plain permissions 0755.
  std::string data = Archive({{"run", kTypeReg, "#!", 06755}});
  StringSource src(data);
  ASSERT_TRUE(ExtractAll(src, *fsys));
  auto info = fsys->Stat("run");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & (fs::kModeSetuid | fs::kModeSetgid), 0u);
}

TEST(ExtractToTest, TakesOnlyThePrefixFolder) {
  // Two of these names begin with "report" without lying below "report/", so they must be left
  // out.
  std::string data = Archive({{"report/meta.json", kTypeReg, "m"},
                              {"report1/meta.json", kTypeReg, "other"},
                              {"reports.txt", kTypeReg, "x"},
                              {"report/usage.json", kTypeReg, "u"}});
  auto fsys = fs::NewMemMapFs();
  StringSource src(data);
  ASSERT_TRUE(ExtractTo(src, *fsys, "report", "report2"));
  EXPECT_EQ(fs::ReadFile(*fsys, "report2/meta.json").value_or("?"), "m");
  EXPECT_EQ(fs::ReadFile(*fsys, "report2/usage.json").value_or("?"), "u");
  // A failed lookup counts as existing, so it fails the test too.
  EXPECT_FALSE(fs::Exists(*fsys, "report1").value_or(true));

  std::string none = Archive({{"other/file", kTypeReg, "x"}});
  StringSource src2(none);
  auto s = ExtractTo(src2, *fsys, "report", "report3");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "not found");

  // Joined with "report4" this gives "../evil", the target named in the message; the refusal
  // quotes what follows "report/".
  std::string evil = Archive({{"report/../../evil", kTypeReg, "x"}});
  StringSource src3(evil);
  auto e = ExtractTo(src3, *fsys, "report", "report4");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "failed to extract \"report/../../evil\" to \"../evil\": refusing path \"../../evil\" outside the destination");
}

}  // namespace
}  // namespace qo::tar
