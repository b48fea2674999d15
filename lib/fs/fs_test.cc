/*
 * Runs the file systems of lib/fs through real operations and checks results, listings, error
 * kinds and exact error text. A parameterised suite puts one set of tests through a memory, a
 * base-path and two copy-on-write file systems, with SetUp building a new one from the parameter's
 * factory before the test body runs. Separate tests then cover what differs: confinement to a base
 * folder, copy-up and whiteouts, refusal of writes, embedded trees and special files on disk. The
 * Must helpers unwrap a Result into a plain value and record a failure, so test bodies can compare
 * contents directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "embed/lib_fs_testdata.h"
#include "lib/fs/fs.h"
#include "lib/fs/walk.h"
#include "testing/matchers/matchers.h"

namespace qo::fs {
namespace {

// A private folder on disk, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // An unset or empty TMPDIR falls back to /tmp, so the template becomes, for example,
    // /tmp/qo-fs-XXXXXX.
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qo-fs-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's writable buffer. It returns null
    // on failure, which leaves path_ empty.
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  // This also runs when an ASSERT ends a test early, since that is a plain return. remove_all
  // deletes symbolic links without following them, so links that tests point elsewhere do not
  // widen what is deleted.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// On failure the test is marked failed and "" comes back, so the caller carries on. The message
// after << is evaluated only when the check fails, which is why r.error() may stand there.
std::string MustRead(Fs& fs, std::string_view name) {
  auto r = ReadFile(fs, name);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : "";
}

// What Stat (or, with `link`, Lstat) says of `name`; a failure fails the
// test and reads as an empty FileInfo.
FileInfo MustStat(Fs& fs, std::string_view name, bool link = false) {
  auto r = link ? fs.Lstat(name) : fs.Stat(name);
  EXPECT_THAT(r, IsOk()) << name;
  return r.value_or(FileInfo{});
}

// ASSERT_TRUE needs a void function and returns from this helper alone; the calling test is marked
// failed but goes on to its next line.
void MustWrite(Fs& fs, std::string_view name, std::string_view data) {
  auto r = WriteFile(fs, name, data, 0644);
  ASSERT_TRUE(r) << r.error().Message();
}

// The outcome of an operation with a value, as a Status.
template <typename T>
Status AsStatus(const Result<T>& r) {
  // Dropping the value lets calls such as Open and Stat sit in one table with calls that already
  // return a Status.
  if (!r) return Fail(r.error());
  return Ok();
}

// Keeps the order of the entries, so comparing the result with a literal list checks the listing's
// sort order as well as its contents.
std::vector<std::string> Names(const std::vector<FileInfo>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// ---------------------------------------------------------------------------
// Behaviour every writable file system shares.

struct Impl {
  // Used as the suffix of the test name, so it must be unique within the suite and hold only
  // letters, digits and underscores, as gtest demands.
  std::string name;
  // Receives the fixture's temporary folder; the factories that work purely in memory ignore it.
  std::function<FsPtr(const std::string& tmp)> make;
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it the report
// would show the raw bytes of the struct.
void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

// gtest builds a new fixture for each test, so nothing carries over between them. The
// copy-on-write variants start with a "seed" folder at the root, so shared tests should list
// folders they made themselves and not the root. tmp_ is declared before fs_ so that fs_ is
// released first and the folder is deleted after it.
class WritableFsTest : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override { fs_ = GetParam().make(tmp_.path()); }
  TempDir tmp_;
  FsPtr fs_;
};

TEST_P(WritableFsTest, FilesFoldersAndListing) {
  Fs& fs = *fs_;
  ASSERT_TRUE(fs.MkdirAll("a/b/c", 0755));
  ASSERT_TRUE(fs.MkdirAll("a/b/c", 0755)) << "an existing folder is fine";
  MustWrite(fs, "a/z.txt", "zed");
  MustWrite(fs, "a/m.txt", "em");
  MustWrite(fs, "/a/b/c/f", "deep");  // a leading '/' names the same tree
  // Created as z, then m, yet expected in name order, with the folder b sorted among the files.
  EXPECT_EQ(Names(*fs.ReadDir("a")), (std::vector<std::string>{"b", "m.txt", "z.txt"}));
  EXPECT_EQ(MustRead(fs, "a/b/c/f"), "deep");

  auto st = fs.Stat("a/z.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "z.txt");
  EXPECT_EQ(st->size, 3);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_TRUE(MustStat(fs, "a/b").IsDir());

  // Append, exclusive create, truncate.
  {
    // The mode argument is 0 because without O_CREAT no file can be made. Closing inside the block
    // ends the write before the content is read back.
    auto f = fs.OpenFile("a/z.txt", O_WRONLY | O_APPEND, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write("!"));
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(MustRead(fs, "a/z.txt"), "zed!");
  auto excl = fs.OpenFile("a/z.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(Is(excl.error(), kExist));
  // Overwrites the four bytes "zed!" with one; reading back exactly "z" shows that the old tail is
  // cut off.
  MustWrite(fs, "a/z.txt", "z");
  EXPECT_EQ(MustRead(fs, "a/z.txt"), "z");

  // Seek and partial reads.
  {
    auto f = fs.Open("a/m.txt");
    ASSERT_TRUE(f);
    // The file holds "em", so from offset 1 a read into eight bytes yields one byte, 'm'. The next
    // read succeeds with 0, which is how the end of a file is reported.
    ASSERT_THAT((*f)->Seek(1, SEEK_SET), IsOkAndHolds(1));
    char buf[8];
    EXPECT_THAT((*f)->Read(buf), IsOkAndHolds(1u));
    EXPECT_EQ(buf[0], 'm');
    EXPECT_THAT((*f)->Read(buf), IsOkAndHolds(0u));
  }
}

TEST_P(WritableFsTest, ErrorsNameThePathAndCarryKinds) {
  Fs& fs = *fs_;
  MustWrite(fs, "file", "x");
  ASSERT_TRUE(fs.Mkdir("dir", 0755));
  MustWrite(fs, "dir/inner", "x");

  // `kind` points at the constant that Is() must match, and `text` is the whole message. The
  // operation named in the text can differ from the method called: MkdirAll reports "mkdir" and
  // Create reports "open".
  struct Case {
    std::string what;
    std::function<Status()> op;
    const ErrorKind* kind;
    std::string text;
  } cases[] = {
      {"open missing", [&] { return AsStatus(fs.Open("nope")); }, &kNotExist,
       "open nope: no such file or directory"},
      {"stat missing", [&] { return AsStatus(fs.Stat("x/y")); }, &kNotExist,
       "stat x/y: no such file or directory"},
      {"mkdir existing", [&] { return fs.Mkdir("dir", 0755); }, &kExist, "mkdir dir: file exists"},
      {"mkdir below file", [&] { return fs.Mkdir("file/sub", 0755); }, &kNotDir,
       "mkdir file/sub: not a directory"},
      {"mkdirall over file", [&] { return fs.MkdirAll("file", 0755); }, &kNotDir, "mkdir file: not a directory"},
      {"remove non-empty", [&] { return fs.Remove("dir"); }, &kExist, "remove dir: directory not empty"},
      {"remove missing", [&] { return fs.Remove("gone"); }, &kNotExist, "remove gone: no such file or directory"},
      {"write to folder", [&] { return AsStatus(fs.Create("dir")); }, &kIsDir,
       "open dir: is a directory"},
      {"rename missing", [&] { return fs.Rename("gone", "other"); }, &kNotExist,
       "rename gone other: no such file or directory"},
      {"rename file over folder", [&] { return fs.Rename("file", "dir"); }, &kIsDir,
       "rename file dir: is a directory"},
      {"rename folder over file", [&] { return fs.Rename("dir", "file"); }, &kNotDir,
       "rename dir file: not a directory"},
  };
  // The rows share one tree and run in order. As every operation must fail, "file", "dir" and
  // "dir/inner" are still in place for the later rows, such as the renames.
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.text) << c.what;
  }
}

TEST_P(WritableFsTest, RenameRemoveAndRemoveAll) {
  Fs& fs = *fs_;
  ASSERT_TRUE(fs.MkdirAll("t/u", 0755));
  MustWrite(fs, "t/u/f", "1");
  MustWrite(fs, "g", "2");
  ASSERT_TRUE(fs.Rename("g", "t/h"));
  EXPECT_FALSE(fs.Stat("g"));
  EXPECT_EQ(MustRead(fs, "t/h"), "2");
  // Renaming a folder takes its contents along: t/u/f is now moved/u/f, and the former g, which
  // became t/h, is now moved/h.
  ASSERT_TRUE(fs.Rename("t", "moved"));
  EXPECT_EQ(MustRead(fs, "moved/u/f"), "1");
  EXPECT_TRUE(Is(fs.Stat("t").error(), kNotExist));
  ASSERT_TRUE(fs.Remove("moved/h"));
  ASSERT_TRUE(fs.RemoveAll("moved"));
  EXPECT_TRUE(Is(fs.Stat("moved").error(), kNotExist));
  EXPECT_TRUE(fs.RemoveAll("moved")) << "a missing path is fine";
}

TEST_P(WritableFsTest, SymlinksFollowedByStatNotByLstat) {
  Fs& fs = *fs_;
  ASSERT_TRUE(fs.MkdirAll("d", 0755));
  MustWrite(fs, "d/target", "t");
  // Link text is resolved from the folder that holds the link, so "target" in d/link means
  // d/target.
  ASSERT_TRUE(fs.Symlink("target", "d/link"));
  ASSERT_TRUE(fs.Symlink("d", "dirlink"));
  ASSERT_TRUE(fs.Symlink("nowhere", "dangling"));
  EXPECT_THAT(fs.Readlink("d/link"), IsOkAndHolds("target"));
  EXPECT_TRUE(MustStat(fs, "d/link", true).IsSymlink());
  EXPECT_TRUE(MustStat(fs, "d/link").IsRegular());
  EXPECT_EQ(MustRead(fs, "d/link"), "t");
  EXPECT_EQ(MustRead(fs, "dirlink/target"), "t");
  EXPECT_TRUE(MustStat(fs, "dangling", true).IsSymlink());
  EXPECT_TRUE(Is(fs.Stat("dangling").error(), kNotExist));
  // A link that leads nowhere counts as absent, not as an error, in line with Stat.
  EXPECT_THAT(Exists(fs, "dangling"), IsOkAndHolds(false));
  auto entries = fs.ReadDir("d");
  ASSERT_TRUE(entries);
  // "link" sorts before "target", so entry 0 is the link.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_TRUE((*entries)[0].IsSymlink()) << "listings describe links themselves";
  ASSERT_TRUE(fs.Remove("d/link"));
  EXPECT_EQ(MustRead(fs, "d/target"), "t") << "removing a link leaves its target";
}

TEST_P(WritableFsTest, ChmodAndChtimes) {
  Fs& fs = *fs_;
  MustWrite(fs, "f", "x");
  ASSERT_TRUE(fs.Chmod("f", 0600));
  EXPECT_EQ(MustStat(fs, "f").Perm(), 0600u);
  // The 5 nanoseconds beyond the whole second make the comparison fail for a file system that
  // rounds times to seconds or microseconds.
  Time t{std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)};
  ASSERT_TRUE(fs.Chtimes("f", t, t));
  EXPECT_EQ(MustStat(fs, "f").mod_time, t);
}

TEST_P(WritableFsTest, WriteFileAtomicReplacesWholeAndLeavesNoTemp) {
  Fs& fs = *fs_;
  ASSERT_TRUE(fs.Mkdir("cfg", 0755));
  ASSERT_TRUE(WriteFileAtomic(fs, "cfg/config.json", "{}", 0600));
  EXPECT_EQ(MustStat(fs, "cfg/config.json").Perm(), 0600u);
  // Sets a mode that differs from the 0600 passed to WriteUserFile next. Finding 0640 afterwards
  // proves that the mode came from the existing file and not from the argument.
  ASSERT_TRUE(fs.Chmod("cfg/config.json", 0640));
  ASSERT_TRUE(WriteUserFile(fs, "cfg/config.json", "{\"a\":1}", 0600));
  EXPECT_EQ(MustRead(fs, "cfg/config.json"), "{\"a\":1}");
  EXPECT_EQ(MustStat(fs, "cfg/config.json").Perm(), 0640u) << "an existing file keeps its mode";
  // A temporary file left beside the target would show up here as a second name.
  EXPECT_EQ(Names(*fs.ReadDir("cfg")), std::vector<std::string>{"config.json"});

  // A target that cannot be replaced fails without a trace.
  ASSERT_TRUE(fs.MkdirAll("cfg/taken/x", 0755));
  // cfg/taken is a folder with something in it, so a file cannot take its place. The listing below
  // must then show the same two names and no leftover.
  auto r = WriteFileAtomic(fs, "cfg/taken", "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(Names(*fs.ReadDir("cfg")), (std::vector<std::string>{"config.json", "taken"}));
  // A missing folder fails before anything is written.
  EXPECT_TRUE(Is(WriteFileAtomic(fs, "nodir/f", "x", 0644).error(), kNotExist));
}

TEST_P(WritableFsTest, WalkVisitsSortedWithoutFollowingLinks) {
  Fs& fs = *fs_;
  ASSERT_TRUE(fs.MkdirAll("w/b", 0755));
  ASSERT_TRUE(fs.MkdirAll("w/skip/inner", 0755));
  MustWrite(fs, "w/c", "");
  MustWrite(fs, "w/a", "");
  MustWrite(fs, "w/b/x", "");
  ASSERT_TRUE(fs.Symlink("b", "w/l"));
  std::vector<std::string> seen;
  // The callback gets either `info` or `err`, the other being null, so `err` has to be tested
  // before `info` is used.
  auto r = Walk(fs, "w", [&](const std::string& p, const FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    seen.push_back(p + (info->IsSymlink() ? "@" : ""));
    // SkipDir travels as a failure but only prunes this folder: w/skip is recorded, w/skip/inner
    // is not, and Walk itself still succeeds.
    if (info->name == "skip") return Fail(SkipDir());
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().Message();
  // A folder comes before its contents, and siblings are in name order, so w/b/x precedes w/c. w/l
  // appears once as a link; had it been followed, w/l/x would be listed too.
  EXPECT_EQ(seen, (std::vector<std::string>{"w", "w/a", "w/b", "w/b/x", "w/c", "w/l@", "w/skip"}));

  std::vector<std::string> missing;
  // A missing root reaches the callback as an error with a null info. Because the callback answers
  // Ok, the walk as a whole succeeds.
  auto r2 = Walk(fs, "absent", [&](const std::string& p, const FileInfo* info, const Error* err) -> Status {
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(err && Is(*err, kNotExist));
    missing.push_back(p);
    return Ok();
  });
  EXPECT_TRUE(r2);
  EXPECT_EQ(missing, std::vector<std::string>{"absent"});
}

// Links are walked as what they lead to, under their own paths; those that
// cannot be followed reach the callback as failures of their paths.
TEST_P(WritableFsTest, WalkFollowingLinksWalksWhereLinksLead) {
  Fs& fs = *fs_;
  ASSERT_TRUE(fs.MkdirAll("w/crds", 0755));
  ASSERT_TRUE(fs.MkdirAll("w/shared/more", 0755));
  MustWrite(fs, "w/crds/a.yaml", "a");
  MustWrite(fs, "w/shared/b.txt", "b");
  MustWrite(fs, "w/shared/more/c.yaml", "c");
  ASSERT_TRUE(fs.Symlink("../shared/b.txt", "w/crds/b.yaml"));   // a file inside
  ASSERT_TRUE(fs.Symlink("../shared/more", "w/crds/linked"));    // a folder inside
  ASSERT_TRUE(fs.Symlink("nothing.yaml", "w/crds/dangling.yaml"));
  // From w/crds, ".." is w, which contains w/crds again. Following it would never end, so the walk
  // must report this path as failed.
  ASSERT_TRUE(fs.Symlink("..", "w/crds/up"));                    // a folder holding it
  std::vector<std::string> seen, failed;
  auto r = WalkFollowingLinks(fs, "w/crds", [&](const std::string& p, const FileInfo* info, const Error* err) -> Status {
    if (err) {
      EXPECT_EQ(info, nullptr);
      EXPECT_NE(err->Message().find(p), std::string::npos) << err->Message();
      failed.push_back(p);
      return Ok();
    }
    // No expected entry carries "@": `info` describes what a link leads to, while the path stays
    // that of the link.
    seen.push_back(p + (info->IsDir() ? "/" : "") + (info->IsSymlink() ? "@" : ""));
    if (!info->IsDir()) {
      EXPECT_EQ(MustRead(fs, p), p == "w/crds/a.yaml" ? "a" : (p == "w/crds/b.yaml" ? "b" : "c"));
    }
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().Message();
  // w/crds/linked is listed as a folder, and c.yaml appears beneath it and not under
  // w/shared/more, its real place.
  EXPECT_EQ(seen, (std::vector<std::string>{"w/crds/", "w/crds/a.yaml", "w/crds/b.yaml", "w/crds/linked/",
                                            "w/crds/linked/c.yaml"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"w/crds/dangling.yaml", "w/crds/up"}));
}

TEST_P(WritableFsTest, IsEmpty) {
  Fs& fs = *fs_;
  ASSERT_TRUE(fs.Mkdir("e", 0755));
  MustWrite(fs, "zero", "");
  MustWrite(fs, "one", "1");
  // A folder is empty when it has no entries and a file when it has no bytes; a path that does not
  // exist is an error and not "empty".
  EXPECT_THAT(IsEmpty(fs, "e"), IsOkAndHolds(true));
  EXPECT_THAT(IsEmpty(fs, "zero"), IsOkAndHolds(true));
  EXPECT_THAT(IsEmpty(fs, "one"), IsOkAndHolds(false));
  EXPECT_THAT(IsEmpty(fs, "nope"), HasErrorMessage("path \"nope\" does not exist"));
}

// Supplies the lower file system of CowOverMem. It has to be filled before it is wrapped, since
// the read-only wrapper refuses writes.
FsPtr MemWithSeed() {
  auto base = NewMemMapFs();
  (void)base->MkdirAll("seed/dir", 0755);
  (void)WriteFile(*base, "seed/dir/file", "from base", 0644);
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Impls, WritableFsTest,
    ::testing::Values(
        Impl{"Mem", [](const std::string&) { return NewMemMapFs(); }},
        Impl{"OsBasePath", [](const std::string& tmp) -> FsPtr { return NewBasePathFs(NewOsFs(), tmp); }},
        Impl{"CowOverMem",
             [](const std::string&) { return NewCopyOnWriteFs(NewReadOnlyFs(MemWithSeed()), NewMemMapFs()); }},
        Impl{"CowOverOs",
             [](const std::string& tmp) -> FsPtr {
               // Both roots are made on disk beforehand, because a base-path view over an absent
               // folder answers kNotExist. The base also gets a "seed" folder, so the merged view
               // does not start out empty.
               std::filesystem::create_directories(tmp + "/base/seed");
               std::filesystem::create_directories(tmp + "/layer");
               return NewCopyOnWriteFs(NewReadOnlyFs(NewBasePathFs(NewOsFs(), tmp + "/base")),
                                       NewBasePathFs(NewOsFs(), tmp + "/layer"));
             }}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Base-path confinement.

TEST(BasePathFsTest, NothingLeavesTheBase) {
  TempDir tmp;
  // The base sits one level below the temporary folder, so there is real content outside it to
  // reach for, which is still cleaned up with the rest.
  const std::string root = tmp.path() + "/root";
  std::filesystem::create_directories(root + "/in/deeper");
  std::filesystem::create_directories(tmp.path() + "/secret");
  auto os = NewOsFs();
  ASSERT_TRUE(WriteFile(*os, root + "/in/file", "inside", 0644));
  ASSERT_TRUE(WriteFile(*os, tmp.path() + "/secret/key", "SECRET", 0600));
  // "/root-sibling" begins with the same characters as "/root", so a confinement check that merely
  // compared string prefixes would take it for a path inside the base.
  ASSERT_TRUE(WriteFile(*os, tmp.path() + "/root-sibling", "sib", 0600));
  // Links that stay inside.
  ASSERT_TRUE(os->Symlink("../file", root + "/in/deeper/up"));
  ASSERT_TRUE(os->Symlink(root + "/in", root + "/abs-in"));
  // A link to a link: chain leads to in/deeper/up, whose "../file" resolves from in/deeper to
  // in/file.
  ASSERT_TRUE(os->Symlink("in/deeper/up", root + "/chain"));
  // Links that leave.
  ASSERT_TRUE(os->Symlink("../secret", root + "/rel-out"));
  ASSERT_TRUE(os->Symlink(tmp.path() + "/secret/key", root + "/abs-out"));
  ASSERT_TRUE(os->Symlink("../../root-sibling", root + "/in/sib"));
  // Starts with a folder inside the base and then climbs out: from root, "in/.." is root again,
  // and the next ".." is the temporary folder.
  ASSERT_TRUE(os->Symlink("in/../../secret/key", root + "/sneaky"));
  ASSERT_TRUE(os->Symlink("loop", root + "/loop"));

  auto fs = NewBasePathFs(os, root);
  // Rows that give two values leave `kind` null and expect `want` as content; rows with a kind
  // expect that failure.
  struct Case {
    std::string name;
    std::string want;              // content when readable
    const ErrorKind* kind = nullptr;  // expected failure
  } cases[] = {
      {"in/file", "inside"},
      {"/in/file", "inside"},
      {"in/deeper/up", "inside"},
      {"abs-in/file", "inside"},
      {"chain", "inside"},
      {"in/deeper/../file", "inside"},
      {"../secret/key", "", &kOutsideBase},
      {"in/../../secret/key", "", &kOutsideBase},
      {"/../root-sibling", "", &kNotExist},  // rooted: ".." stops at the root
      {"rel-out/key", "", &kOutsideBase},
      {"abs-out", "", &kOutsideBase},
      {"in/sib", "", &kOutsideBase},
      {"sneaky", "", &kOutsideBase},
      {"loop", "", &kPathError},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(*fs, c.name);
    if (c.kind == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << " read " << *r;
      EXPECT_TRUE(Is(r.error(), *c.kind)) << c.name << ": " << r.error().Message();
      // The message must not reveal the full path of the file outside. abs-out is exempt because
      // that path is the link's own text.
      EXPECT_EQ(r.error().Message().find(tmp.path() + "/secret/key") == std::string::npos ||
                    c.name == "abs-out",
                true)
          << r.error().Message();
    }
  }
  auto out = ReadFile(*fs, "rel-out/key");
  EXPECT_EQ(out.error().Message(),
            "open rel-out/key: symbolic link rel-out points outside the base folder to ../secret");

  // Writes through an escaping link are refused as well.
  auto w = WriteFile(*fs, "rel-out/planted", "x", 0644);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kOutsideBase));
  // Looks at the disk directly and not through the view, so it shows that the refused write
  // created nothing.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/secret/planted"));
  // The link itself may be looked at and removed.
  EXPECT_TRUE(MustStat(*fs, "rel-out", true).IsSymlink());
  EXPECT_THAT(fs->Readlink("rel-out"), IsOkAndHolds("../secret"));
  // Removing works on the link itself, so it is allowed even though the link leads outside, and
  // the file behind it must survive.
  ASSERT_TRUE(fs->Remove("rel-out"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/secret/key"));
  // Errors name paths as the view knows them.
  EXPECT_THAT(fs->Stat("in/none"), HasErrorMessage("stat in/none: no such file or directory"));
  // RealPath translates a name in the view into the path in the underlying file system, here by
  // putting the root in front.
  EXPECT_THAT(fs->RealPath("/in/file"), IsOkAndHolds(root + "/in/file"));
  EXPECT_TRUE(Is(fs->RealPath("../x").error(), kOutsideBase));
}

TEST(BasePathFsTest, WalkFollowingLinksRefusesLinksLeavingTheBase) {
  TempDir tmp;
  const std::string root = tmp.path() + "/root";
  std::filesystem::create_directories(root + "/crds");
  std::filesystem::create_directories(tmp.path() + "/elsewhere");
  auto os = NewOsFs();
  ASSERT_TRUE(WriteFile(*os, tmp.path() + "/elsewhere/x.yaml", "x", 0644));
  ASSERT_TRUE(os->Symlink("../../elsewhere/x.yaml", root + "/crds/relative.yaml"));
  ASSERT_TRUE(os->Symlink(tmp.path() + "/elsewhere", root + "/crds/absolute"));
  // The link's target lies inside the base but is itself a link that leads out, so checking the
  // first step alone would not be enough.
  ASSERT_TRUE(os->Symlink(root + "/crds/relative.yaml", root + "/crds/via-inside.yaml"));
  auto view = NewBasePathFs(os, root);
  std::vector<std::string> outside;
  auto r = WalkFollowingLinks(*view, "/", [&](const std::string& p, const FileInfo* info, const Error* err) -> Status {
    if (err) {
      EXPECT_TRUE(Is(*err, kOutsideBase)) << err->Message();
      outside.push_back(p);
      return Ok();
    }
    // Only the folders "/" and "/crds" should arrive here; a file would mean that one of the three
    // links had been followed.
    EXPECT_TRUE(info->IsDir()) << p << " was followed out of the base";
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(outside, (std::vector<std::string>{"/crds/absolute", "/crds/relative.yaml", "/crds/via-inside.yaml"}));
}

TEST(BasePathFsTest, MissingBaseAnswersNotExist) {
  TempDir tmp;
  // An absent base is not an error when the view is made; it shows on use, as kNotExist.
  auto fs = NewBasePathFs(NewOsFs(), tmp.path() + "/absent");
  EXPECT_TRUE(Is(fs->Stat(".").error(), kNotExist));
  auto mem = NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/p/q", 0755));
  ASSERT_TRUE(WriteFile(*mem, "/p/q/r", "r", 0644));
  auto view = NewBasePathFs(mem, "/p");
  EXPECT_EQ(MustRead(*view, "q/r"), "r");
  // "/elsewhere" does not exist in the memory file system either. The expected kOutsideBase shows
  // that the place the link names decides, before the question of whether anything is there.
  ASSERT_TRUE(mem->Symlink("/elsewhere", "/p/out"));
  EXPECT_TRUE(Is(view->Stat("out").error(), kOutsideBase));
}

// ---------------------------------------------------------------------------
// Copy-on-write layering.

class CopyOnWriteTest : public ::testing::Test {
 protected:
  // Tests keep hold of base_ and layer_ so they can look beneath the merged view and see which
  // side holds what. The modes 0750 and 0640 differ from the 0755 and 0644 used elsewhere, so a
  // copied mode can be told from a default.
  void SetUp() override {
    base_ = NewMemMapFs();
    ASSERT_TRUE(base_->MkdirAll("d/sub", 0750));
    ASSERT_TRUE(WriteFile(*base_, "d/a", "base a", 0640));
    ASSERT_TRUE(WriteFile(*base_, "d/sub/s", "base s", 0644));
    ASSERT_TRUE(WriteFile(*base_, "top", "base top", 0644));
    layer_ = NewMemMapFs();
    cow_ = NewCopyOnWriteFs(NewReadOnlyFs(base_), layer_);
  }
  FsPtr base_, layer_, cow_;
};

TEST_F(CopyOnWriteTest, WritesCopyUpAndNeverTouchTheBase) {
  {
    // Appending needs the old bytes, so "base a" has to be in the layer before " changed" is
    // added. The block ends the handle's life before the file is read back.
    auto f = cow_->OpenFile("d/a", O_WRONLY | O_APPEND, 0);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE((*f)->Write(" changed"));
  }
  EXPECT_EQ(MustRead(*cow_, "d/a"), "base a changed");
  EXPECT_EQ(MustRead(*base_, "d/a"), "base a");
  EXPECT_EQ(MustRead(*layer_, "d/a"), "base a changed");
  EXPECT_EQ(MustStat(*layer_, "d/a").Perm(), 0640u) << "copy-up keeps the mode";
  EXPECT_EQ(MustStat(*layer_, "d").Perm(), 0750u) << "parents copied with their modes";
  EXPECT_FALSE(layer_->Stat("d/sub")) << "only what changes is copied";
  ASSERT_TRUE(cow_->Chmod("top", 0600));
  EXPECT_EQ(MustStat(*cow_, "top").Perm(), 0600u);
  EXPECT_EQ(MustStat(*base_, "top").Perm(), 0644u);
  MustWrite(*cow_, "d/new", "n");
  // "a" is in both base and layer but is listed once; "new" comes from the layer alone and "sub"
  // from the base alone.
  EXPECT_EQ(Names(*cow_->ReadDir("d")), (std::vector<std::string>{"a", "new", "sub"}));
}

TEST_F(CopyOnWriteTest, RemovalsAreWhiteouts) {
  ASSERT_TRUE(cow_->Remove("top"));
  EXPECT_TRUE(Is(cow_->Stat("top").error(), kNotExist));
  EXPECT_TRUE(base_->Stat("top")) << "the base keeps it";
  // A second removal must fail as it would for a name that never existed, although the base still
  // holds the file.
  EXPECT_TRUE(Is(cow_->Remove("top").error(), kNotExist));

  EXPECT_TRUE(Is(cow_->Remove("d").error(), kExist)) << "a folder of the base is not empty";
  ASSERT_TRUE(cow_->RemoveAll("d"));
  EXPECT_TRUE(Is(cow_->Stat("d/sub/s").error(), kNotExist));
  EXPECT_TRUE(Names(*cow_->ReadDir(".")).empty());

  // Re-creating a removed folder does not bring back what the base holds.
  ASSERT_TRUE(cow_->Mkdir("d", 0755));
  // The new folder hides the base's folder of the same name and is not merged with it, so neither
  // "a" nor "sub" comes back.
  EXPECT_TRUE(Names(*cow_->ReadDir("d")).empty());
  EXPECT_TRUE(Is(cow_->Stat("d/a").error(), kNotExist));
  MustWrite(*cow_, "top", "again");
  EXPECT_EQ(MustRead(*cow_, "top"), "again");
  EXPECT_EQ(MustRead(*base_, "top"), "base top");
}

TEST_F(CopyOnWriteTest, RenameMovesBaseTreesIntoTheLayer) {
  // Nothing of d is in the layer yet and the base cannot change, so the whole tree must appear
  // under e in the layer while d is marked as removed.
  ASSERT_TRUE(cow_->Rename("d", "e"));
  EXPECT_EQ(MustRead(*cow_, "e/sub/s"), "base s");
  EXPECT_EQ(MustRead(*cow_, "e/a"), "base a");
  EXPECT_TRUE(Is(cow_->Stat("d").error(), kNotExist));
  EXPECT_TRUE(base_->Stat("d/sub/s"));
  EXPECT_EQ(Names(*cow_->ReadDir(".")), (std::vector<std::string>{"e", "top"}));
  // A file renamed over a whited-out name.
  ASSERT_TRUE(cow_->Rename("top", "d"));
  EXPECT_EQ(MustRead(*cow_, "d"), "base top");
  // d is now a file, so a path below it may fail either as "not a directory" or as missing; the
  // test accepts both.
  EXPECT_TRUE(Is(cow_->Stat("d/a").error(), kNotDir) || Is(cow_->Stat("d/a").error(), kNotExist));
}

TEST_F(CopyOnWriteTest, LinksResolveInTheMergedView) {
  // The links go straight into base_, beneath the view that SetUp already built, and are expected
  // to show through it.
  ASSERT_TRUE(base_->Symlink("d/a", "alias"));
  ASSERT_TRUE(base_->Symlink("d", "dlink"));
  // The file changes in the layer; the base's links now lead to the new copy.
  ASSERT_TRUE(WriteFile(*cow_, "d/a", "layer a", 0644));
  // The link lives in the base but its target is looked up in the merged view, where the layer's
  // copy wins. Read through base_ alone, the same link still gives "base a".
  EXPECT_EQ(MustRead(*cow_, "alias"), "layer a");
  EXPECT_EQ(MustRead(*cow_, "dlink/a"), "layer a");
  EXPECT_EQ(MustRead(*base_, "alias"), "base a");
  // A link made in the layer leads into the base.
  ASSERT_TRUE(cow_->Symlink("../d/sub/s", "d/up"));
  EXPECT_EQ(MustRead(*cow_, "d/up"), "base s");
  // Stat through a link describes the target but keeps the name that was asked for, "up" and not
  // "s".
  EXPECT_EQ(MustStat(*cow_, "d/up").name, "up");
  EXPECT_TRUE(MustStat(*cow_, "d/up", true).IsSymlink());
  // Writing through a link copies up its target, not the link.
  ASSERT_TRUE(WriteFile(*cow_, "dlink/sub/s", "through", 0644));
  EXPECT_EQ(MustRead(*cow_, "d/sub/s"), "through");
  EXPECT_TRUE(MustStat(*cow_, "dlink", true).IsSymlink());
  // Removing the target leaves the link dangling.
  ASSERT_TRUE(cow_->Remove("d/sub/s"));
  EXPECT_TRUE(Is(cow_->Stat("d/up").error(), kNotExist));
}

TEST(ReadOnlyFsTest, RefusesEveryChange) {
  auto mem = NewMemMapFs();
  ASSERT_TRUE(WriteFile(*mem, "f", "x", 0644));
  auto ro = NewReadOnlyFs(mem);
  EXPECT_EQ(MustRead(*ro, "f"), "x");
  // Entries of a braced list are evaluated in order, so the operations run one after another on
  // the same file. Had an early one such as Remove gone through, the final read of "f" would fail.
  std::vector<Status> changes = {
      WriteFile(*ro, "f", "y", 0644),  ro->Mkdir("d", 0755),     ro->Remove("f"),
      ro->RemoveAll("f"),              ro->Rename("f", "g"),    ro->Chmod("f", 0600),
      ro->Symlink("f", "l"),           ro->Chtimes("f", {}, {}),
  };
  for (const auto& c : changes) {
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), kPermission)) << c.error().Message();
  }
  // The text says "open" because WriteFile is already refused when it opens the file for writing.
  EXPECT_EQ(changes[0].error().Message(), "open f: operation not permitted");
  EXPECT_EQ(MustRead(*mem, "f"), "x");
}

TEST(EmbedFsTest, FoldersAreImpliedByPaths) {
  auto fs = NewEmbedFs(embed::lib_fs_testdata());
  EXPECT_EQ(Names(*fs->ReadDir(".")), std::vector<std::string>{"tree"});
  EXPECT_EQ(Names(*fs->ReadDir("tree")), (std::vector<std::string>{"sub", "top.txt"}));
  EXPECT_TRUE(MustStat(*fs, "tree/sub").IsDir());
  EXPECT_EQ(MustStat(*fs, "tree/sub").mode, kModeDir | 0555);
  EXPECT_EQ(MustStat(*fs, "tree/top.txt").mode, 0444u);
  EXPECT_EQ(MustRead(*fs, "/tree/sub/deep.txt"), "deep\n");
  // "tree/su" is the beginning of "tree/sub" but not a whole path element, so finding folders by
  // their prefix must stop at a '/'.
  EXPECT_TRUE(Is(fs->Stat("tree/su").error(), kNotExist));
  // A path below a file is reported here as missing, not as kNotDir.
  EXPECT_TRUE(Is(fs->Open("tree/top.txt/x").error(), kNotExist));
  EXPECT_TRUE(Is(WriteFile(*fs, "tree/x", "", 0644).error(), kPermission));
  std::vector<std::string> walked;
  ASSERT_TRUE(Walk(*fs, ".", [&](const std::string& p, const FileInfo*, const Error*) -> Status {
    walked.push_back(p);
    return Ok();
  }));
  EXPECT_EQ(walked, (std::vector<std::string>{".", "tree", "tree/sub", "tree/sub/deep.txt", "tree/top.txt"}));
}

TEST(OsFsTest, ModesOfSpecialFilesAndUmaskFreeChmod) {
  TempDir tmp;
  auto os = NewOsFs();
  std::string fifo = tmp.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto st = os->Lstat(fifo);
  ASSERT_TRUE(st);
  // Masking with kModeType leaves the kind of file and drops the permission bits, so the 0644
  // given to mkfifo and the umask have no effect on the comparison.
  EXPECT_EQ(st->mode & kModeType, kModeNamedPipe);
  EXPECT_FALSE(st->IsRegular());
  EXPECT_EQ(FormatMode(st->mode).front(), 'p');
  EXPECT_THAT(os->Stat(tmp.path() + "/none"),
              HasErrorMessage("stat " + tmp.path() + "/none: no such file or directory"));
}

}  // namespace
}  // namespace qo::fs
