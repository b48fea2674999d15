/*
 * Checks the tree operations against in-memory file systems where content is enough, and against
 * real folders where links, modes or an outside tar program matter. Archive tests pack a tree,
 * read the result back through Entries or EntryNames and compare names, order, owners and bodies.
 * The fixture places its view on the "fn" subfolder, which leaves room beside it for files that
 * links can point to. Error texts are compared in full in many places, so rewording a message or
 * its wrapping breaks tests here.
 */
#include "internal/filesystem/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "embed/internal_filesystem_testdata.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "testing/peer/peer.h"
#include "testing/matchers/matchers.h"

namespace qo::filesystem {
namespace {

// A private folder with helpers to fill it.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  // Writes a file (making its folders) with a fixed time.
  void File(const std::string& rel, std::string_view data, int mode = 0644) const {
    // Folders are made first because the stream does not create them.
    std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is set. The chmod then gives the exact mode, whatever the process's
    // umask.
    std::ofstream(p, std::ios::binary) << data;
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
  }
  // The target is stored as written, so a relative one is read from the link's own folder and may
  // point nowhere. The folder that holds the link must already exist.
  void Link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, path_ + "/" + rel);
  }

 private:
  peer::TempDir dir_{"qo-filesystem"};
  // Initialised from dir_, so it has to stay declared after it.
  std::string path_ = dir_.str();
};

// The parts of an archive entry that the tests compare, copied out of the reader so that they
// outlive it.
struct Entry {
  char type;
  std::string name;
  int64_t mode, uid, gid;
  std::string body;
};

// Reads the archive from start to end. A read error fails the running test and ends the loop, so
// the entries before it are still returned.
std::vector<Entry> Entries(const std::string& archive) {
  tar::StringSource src(archive);
  tar::Reader r(src);
  std::vector<Entry> out;
  while (true) {
    auto h = r.Next();
    EXPECT_TRUE(h) << h.error().Message();
    // An error and the normal end of the archive both stop here; only the first has failed the
    // check above.
    if (!h || !*h) break;
    // The body has to be read before the next call to Next, since the reader moves forward through
    // one stream.
    out.push_back({(*h)->typeflag, (*h)->name, (*h)->mode, (*h)->uid, (*h)->gid, *r.ReadAll()});
  }
  return out;
}

std::vector<std::string> EntryNames(const std::string& archive) {
  std::vector<std::string> out;
  for (const auto& e : Entries(archive)) out.push_back(e.name);
  return out;
}

// Returns what the command prints to standard output, with "<failed>" added when it exits with an
// error, so that comparing the text also notices the failure. If the command cannot be started,
// the result is empty and has no mark.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) out += "<failed>";
  return out;
}

// ---------------------------------------------------------------------------

TEST(WalkTest, RootsAndOrder) {
  auto mem = fs::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("a/b", 0755));
  ASSERT_TRUE(fs::WriteFile(*mem, "a/b/f", "", 0644));
  ASSERT_TRUE(fs::WriteFile(*mem, "a/b/g", "", 0644));
  ASSERT_TRUE(fs::WriteFile(*mem, "a/c", "", 0644));
  ASSERT_TRUE(fs::WriteFile(*mem, "top", "", 0644));

  // An empty root is read as ".", a backslash as a slash, and a root with a trailing slash is
  // reported as given while the paths below it are cleaned.
  struct Case {
    std::string root;
    std::vector<std::string> want;
  } cases[] = {
      {"", {".", "a", "a/b", "a/b/f", "a/b/g", "a/c", "top"}},
      {"a\\b", {"a/b", "a/b/f", "a/b/g"}},
      {"a/", {"a/", "a/b", "a/b/f", "a/b/g", "a/c"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto r = filesystem::Walk(*mem, c.root, [&](const std::string& p, const fs::FileInfo* info, const Error* err) -> Status {
      EXPECT_TRUE(info && !err);
      seen.push_back(p);
      return Ok();
    });
    EXPECT_TRUE(r);
    EXPECT_EQ(seen, c.want) << c.root;
  }

  // A skip from a file ends the rest of its folder; from a folder, the folder.
  std::vector<std::string> seen;
  ASSERT_TRUE(filesystem::Walk(*mem, ".", [&](const std::string& p, const fs::FileInfo*, const Error*) -> Status {
    seen.push_back(p);
    // The skip drops a/b/g, the sibling that would follow, yet a/c and top are still visited
    // because the skip ends at the folder a/b.
    if (p == "a/b/f") return Fail(fs::SkipDir());
    return Ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/b", "a/b/f", "a/c", "top"}));

  // Other errors end the walk.
  int calls = 0;
  auto stop = filesystem::Walk(*mem, ".", [&](const std::string& p, const fs::FileInfo*, const Error*) -> Status {
    calls++;
    if (p == "a/b") return Fail("stop here");
    return Ok();
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "stop here");
  // The three calls are ".", "a" and "a/b"; nothing below or after the failing folder is visited.
  EXPECT_EQ(calls, 3);
}

// The callback decides what a missing root means: answering Ok makes the walk succeed, and
// returning the error hands it to the caller unchanged.
TEST(WalkTest, MissingRootCallsBackOnce) {
  auto mem = fs::NewMemMapFs();
  std::vector<std::string> seen;
  auto r = filesystem::Walk(*mem, "missing", [&](const std::string& p, const fs::FileInfo* info, const Error* err) -> Status {
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(err && Is(*err, fs::kNotExist));
    seen.push_back(p);
    return Ok();
  });
  EXPECT_TRUE(r) << "the callback ignored the error";
  EXPECT_EQ(seen, std::vector<std::string>{"missing"});
  auto r2 = filesystem::Walk(*mem, "missing", [](const std::string&, const fs::FileInfo*, const Error* err) -> Status {
    return Fail(*err);
  });
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "stat missing: no such file or directory");
}

// ---------------------------------------------------------------------------

class FSToTarTest : public ::testing::Test {
 protected:
  // Only "fn" is seen through the view, so paths in the archive start below it. The 0600 file
  // shows whether modes are taken from the disk.
  void SetUp() override {
    dir_.File("fn/main.py", "print('hi')\n");
    dir_.File("fn/sub/util.py", "x = 1\n", 0600);
    view_ = fs::NewBasePathFs(fs::NewOsFs(), dir_.path() + "/fn");
  }
  TempDir dir_;
  fs::FsPtr view_;
};

TEST_F(FSToTarTest, PrefixFolderThenTreeInListingOrder) {
  auto tar = FSToTar(*view_, "/src");
  ASSERT_TRUE(tar) << tar.error().Message();
  auto entries = Entries(*tar);
  // The prefix, main.py, sub and sub/util.py; a fifth entry would mean that the tree's own root
  // was written next to the prefix.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "/src");
  EXPECT_EQ(entries[0].type, tar::kTypeDir);
  EXPECT_EQ(entries[0].mode, 0777);
  EXPECT_EQ(entries[1].name, "/src/main.py");
  EXPECT_EQ(entries[1].body, "print('hi')\n");
  EXPECT_EQ(entries[1].mode, 0644);
  EXPECT_EQ(entries[2].name, "/src/sub");
  EXPECT_EQ(entries[2].type, tar::kTypeDir);
  EXPECT_EQ(entries[3].name, "/src/sub/util.py");
  EXPECT_EQ(entries[3].mode, 0600);
  // Owners stay 0 although the files on disk belong to whoever runs the test.
  for (const auto& e : entries) EXPECT_EQ(e.uid, 0) << e.name;
}

TEST_F(FSToTarTest, SameTreeSameBytes) {
  // The test compares with the tar program of the machine, so it needs one.
  QO_REQUIRE_PEER(tar_path, "tar");
  dir_.File("fn/z/a.txt", "a");
  dir_.File("fn/b.txt", "b");
  // With its ending the file name alone has 124 characters, more than the 100 bytes of a classic
  // tar name field, so the handling of long names is covered too.
  dir_.File("fn/a/" + std::string(120, 'x') + ".txt", "long");
  auto one = FSToTar(*view_, "code", {WithUIDOverride(2000), WithGIDOverride(2000)});
  auto two = FSToTar(*view_, "code", {WithUIDOverride(2000), WithGIDOverride(2000)});
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  std::string f1 = dir_.path() + "/one.tar", f2 = dir_.path() + "/two.tar";
  std::ofstream(f1, std::ios::binary) << *one;
  std::ofstream(f2, std::ios::binary) << *two;
  // Fixed time zone and numeric owners keep the listing free of the machine's settings and user
  // names.
  std::string l1 = Shell("TZ=UTC tar --numeric-owner -tvf " + f1);
  EXPECT_EQ(l1, Shell("TZ=UTC tar --numeric-owner -tvf " + f2));
  EXPECT_NE(l1.find(" 2000/2000 "), std::string::npos) << l1;
  EXPECT_EQ(l1.find("<failed>"), std::string::npos) << l1;
  // tar unpacks it to the same tree.
  std::filesystem::create_directories(dir_.path() + "/out");
  // diff prints nothing when the trees agree, so "same" alone proves that the unpacking worked and
  // that contents match. The prefix "code" is the folder compared with fn.
  EXPECT_EQ(Shell("tar -xf " + f1 + " -C " + dir_.path() + "/out && diff -r " + dir_.path() + "/fn " + dir_.path() +
                  "/out/code && echo same"),
            "same\n");
  // Sorted, whatever order the files were made in.
  EXPECT_EQ(EntryNames(*one), (std::vector<std::string>{"code", "code/a", "code/a/" + std::string(120, 'x') + ".txt",
                                                        "code/b.txt", "code/main.py", "code/sub", "code/sub/util.py",
                                                        "code/z", "code/z/a.txt"}));
}

TEST_F(FSToTarTest, OverridesReachEveryEntry) {
  // The two IDs differ so that a mix-up of user and group would show. The loop includes the prefix
  // folder's entry.
  auto tar = FSToTar(*view_, "/src", {WithUIDOverride(2000), WithGIDOverride(3000)});
  ASSERT_TRUE(tar);
  for (const auto& e : Entries(*tar)) {
    EXPECT_EQ(e.uid, 2000) << e.name;
    EXPECT_EQ(e.gid, 3000) << e.name;
  }
}

TEST_F(FSToTarTest, ExcludesArePlainPrefixes) {
  dir_.File("fn/.venv/lib/x.py", "venv");
  dir_.File("fn/.venvrc", "rc");
  // Differs from ".venv" in the fifth character, so it is kept, while ".venvrc" shares the whole
  // prefix and goes.
  dir_.File("fn/.venus", "kept");
  auto tar = FSToTar(*view_, "fn", {WithExcludePrefix(".venv")});
  ASSERT_TRUE(tar) << tar.error().Message();
  EXPECT_EQ(EntryNames(*tar),
            (std::vector<std::string>{"fn", "fn/.venus", "fn/main.py", "fn/sub", "fn/sub/util.py"}));
}

TEST_F(FSToTarTest, Links) {
  // A project: the function folder links to generated models beside it.
  dir_.File(".qo/models/m.py", "model");
  dir_.File(".qo/models/deep/d.py", "deep");
  dir_.File("secret/id_rsa", "PRIVATE");
  // Link targets are relative to fn: the first leads to a folder outside it, the second to a file
  // inside it and the third to nothing.
  dir_.Link("../.qo/models", "fn/model");
  dir_.Link("main.py", "fn/alias.py");
  dir_.Link("nowhere", "fn/dangling");
  const std::string fn = dir_.path() + "/fn";

  struct Case {
    std::string name;
    std::vector<FSToTarOption> opts;
    std::vector<std::string> want_names;  // when it succeeds
    std::string want_error;               // when it fails
  } cases[] = {
      {"no base path", {}, {}, "failed to populate tar archive: cannot follow symlinks unless base path is configured"},
      {"model link leaves the function folder",
       {WithSymlinkBasePath(fn)},
       {},
       "failed to populate tar archive: symbolic link model resolves to " + dir_.path() +
           "/.qo/models, outside " + fn},
      {"inside the project root",
       {WithSymlinkBasePath(fn), WithSymlinkRoot(dir_.path())},
       {"p", "p/alias.py", "p/main.py", "p/model/deep/d.py", "p/model/m.py", "p/sub", "p/sub/util.py"},
       ""},
  };
  for (const auto& c : cases) {
    auto tar = FSToTar(*view_, "p", c.opts);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(tar) << c.name;
      EXPECT_EQ(tar.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(tar) << c.name << ": " << tar.error().Message();
    EXPECT_EQ(EntryNames(*tar), c.want_names) << c.name;
    for (const auto& e : Entries(*tar)) {
      // The link has become a plain file that carries the content of main.py.
      if (e.name == "p/alias.py") {
        EXPECT_EQ(e.type, tar::kTypeReg);
        EXPECT_EQ(e.body, "print('hi')\n");
      }
    }
  }

  // A link out of the project is never packed.
  dir_.Link("../secret", "fn/keys");
  // "fn/.." resolves to the project folder, which contains secret, so this call succeeds.
  auto leak = FSToTar(*view_, "p", {WithSymlinkBasePath(fn), WithSymlinkRoot(dir_.path() + "/fn/..")});
  ASSERT_TRUE(leak) << "secret is inside the given root";
  // With .qo as root, alias.py already resolves to a place outside it, namely fn/main.py, and
  // packing ends at that link, before keys is reached.
  auto strict = FSToTar(*view_, "p", {WithSymlinkBasePath(fn), WithSymlinkRoot(dir_.path() + "/.qo")});
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().Message().find("symbolic link "), std::string::npos);
}

TEST_F(FSToTarTest, LinkInsideLinkedFolderObeysTheRoot) {
  dir_.File("outside/key", "PRIVATE");
  dir_.File("fn/shared/ok.txt", "ok");
  // From fn/shared, two steps up lead to the temporary folder, so this link ends at outside/key.
  dir_.Link("../../outside/key", "fn/shared/sneaky");
  // The packed tree is fn/sub, which SetUp has made. Its link "shared" stays within the root fn,
  // so only the link found behind it can fail.
  auto inner = fs::NewBasePathFs(fs::NewOsFs(), dir_.path() + "/fn/sub");
  dir_.Link("../shared", "fn/sub/shared");
  auto tar = FSToTar(*inner, "s", {WithSymlinkBasePath(dir_.path() + "/fn/sub"),
                                    WithSymlinkRoot(dir_.path() + "/fn")});
  ASSERT_FALSE(tar);
  // The error names the inner link by its path in the packed tree, shared/sneaky, and not by its
  // place on disk.
  EXPECT_EQ(tar.error().Message(), "failed to populate tar archive: symbolic link shared/sneaky resolves to " +
                                       dir_.path() + "/outside/key, outside " + dir_.path() + "/fn");
}

TEST_F(FSToTarTest, OverlayOfTheFolderPacksItsChanges) {
  // Changes go to the memory layer above a read-only view of the folder, so the disk keeps its
  // state.
  auto cow = fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(view_), fs::NewMemMapFs());
  ASSERT_TRUE(fs::WriteFile(*cow, "main.py", "changed\n", 0644));
  ASSERT_TRUE(fs::WriteFile(*cow, "added.py", "new\n", 0644));
  ASSERT_TRUE(cow->RemoveAll("sub"));
  // Plain files are read through the overlay; the base path serves links alone, and this tree has
  // none.
  auto tar = FSToTar(*cow, "p", {WithSymlinkBasePath(dir_.path() + "/fn")});
  ASSERT_TRUE(tar) << tar.error().Message();
  auto entries = Entries(*tar);
  // The prefix, added.py and the changed main.py; the removed folder sub must not show through
  // from the disk.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "p/added.py");
  EXPECT_EQ(entries[2].name, "p/main.py");
  EXPECT_EQ(entries[2].body, "changed\n");
  EXPECT_THAT(fs::ReadFile(*view_, "main.py"), IsOkAndHolds("print('hi')\n")) << "the disk is unchanged";
}

TEST_F(FSToTarTest, SpecialFilesAreRefused) {
  // Opening a pipe for reading can block until a writer appears, so the refusal has to come from
  // the listed file type. The leading "p" of the expected mode stands for a pipe.
  ASSERT_EQ(::mkfifo((dir_.path() + "/fn/pipe").c_str(), 0644), 0);
  auto tar = FSToTar(*view_, "p");
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error().Message(), "failed to populate tar archive: unhandled file mode prw-r--r--");
}

TEST(FSToTarMemTest, StreamsThroughGzip) {
  auto mem = fs::NewMemMapFs();
  ASSERT_TRUE(fs::WriteFile(*mem, "a", std::string(100000, 'a'), 0644));
  tar::StringSink sink;
  tar::GzipWriter gz(sink);
  ASSERT_TRUE(WriteFSToTar(gz, *mem, "p"));
  // Packing closes the tar writer but not the gzip stream below it; the caller has to do that
  // before the output is complete.
  ASSERT_TRUE(gz.Close());
  EXPECT_LT(sink.data().size(), 2000u);
  auto whole = FSToTar(*mem, "p");
  ASSERT_THAT(whole, IsOk());
  // Unpacking the stream must give the same bytes as the variant that returns a string, since both
  // share one writer path.
  EXPECT_THAT(tar::Gunzip(sink.data()), IsOkAndHolds(*whole));
}

TEST(FSToTarMemTest, InMemoryTrees) {
  auto mem = fs::NewMemMapFs();
  // The folder is made explicitly and must get its own entry between the prefix and the file.
  ASSERT_TRUE(mem->MkdirAll("crds", 0755));
  ASSERT_TRUE(fs::WriteFile(*mem, "crds/a.yaml", "a: 1\n", 0644));
  auto tar = FSToTar(*mem, "workdir");
  ASSERT_TRUE(tar);
  EXPECT_EQ(EntryNames(*tar), (std::vector<std::string>{"workdir", "workdir/crds", "workdir/crds/a.yaml"}));
}

// ---------------------------------------------------------------------------

TEST(CopyFilesBetweenFsTest, CopiesFilesNotEmptyFolders) {
  auto from = fs::NewMemMapFs();
  ASSERT_TRUE(from->MkdirAll("empty", 0755));
  // Source modes of 0700 and 0600 are chosen to differ from the fixed modes of the copy, so a mode
  // carried over would show at "top".
  ASSERT_TRUE(from->MkdirAll("d/e", 0700));
  ASSERT_TRUE(fs::WriteFile(*from, "d/e/f", "new", 0600));
  ASSERT_TRUE(fs::WriteFile(*from, "top", "top", 0600));
  ASSERT_TRUE(from->Symlink("top", "alias"));
  auto to = fs::NewMemMapFs();
  ASSERT_TRUE(to->MkdirAll("d/e", 0755));
  // The old text is longer than "new", so a write that did not cut the file first would leave a
  // tail behind.
  ASSERT_TRUE(fs::WriteFile(*to, "d/e/f", "old content", 0644));
  ASSERT_TRUE(fs::WriteFile(*to, "keep", "k", 0644));
  ASSERT_TRUE(CopyFilesBetweenFs(*from, *to));
  EXPECT_THAT(fs::ReadFile(*to, "d/e/f"), IsOkAndHolds("new"));
  EXPECT_THAT(fs::ReadFile(*to, "top"), IsOkAndHolds("top"));
  EXPECT_EQ(to->Stat("top")->Perm(), 0644u);
  EXPECT_THAT(fs::ReadFile(*to, "alias"), IsOkAndHolds("top")) << "links are read through";
  // Lstat does not follow links, so this proves that a real file was written and not a link.
  EXPECT_TRUE(to->Lstat("alias")->IsRegular());
  EXPECT_THAT(fs::ReadFile(*to, "keep"), IsOkAndHolds("k"));
  EXPECT_TRUE(Is(to->Stat("empty").error(), fs::kNotExist));

  // The error must still be recognisable as a permission error after passing through the walk.
  auto ro = fs::NewReadOnlyFs(fs::NewMemMapFs());
  auto r = CopyFilesBetweenFs(*from, *ro);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), fs::kPermission));
}

TEST(CreateSymlinkTest, RelativeLinkReplacingWhatStands) {
  TempDir dir;
  // A plain file takes the place of the link, so this call has to remove it first.
  dir.File("fn/model", "a file in the way");
  dir.File(".qo/kcl/models/m.k", "schema");
  auto target = fs::NewBasePathFs(fs::NewOsFs(), dir.path() + "/fn");
  auto source = fs::NewBasePathFs(fs::NewOsFs(), dir.path() + "/.qo");
  ASSERT_TRUE(CreateSymlink(*target, "model", *source, "kcl/models"));
  EXPECT_EQ(std::filesystem::read_symlink(dir.path() + "/fn/model"), "../.qo/kcl/models");
  auto project = fs::NewBasePathFs(fs::NewOsFs(), dir.path());
  // Seen from the project folder, the link's target lies inside the view and can be read; the
  // narrower view on fn refuses the same file.
  EXPECT_THAT(fs::ReadFile(*project, "fn/model/m.k"), IsOkAndHolds("schema"));
  EXPECT_TRUE(Is(fs::ReadFile(*target, "model/m.k").error(), fs::kOutsideBase)) << "the function view stays confined";
  // Again over the link it made.
  ASSERT_TRUE(CreateSymlink(*target, "model", *source, "kcl/models"));

  auto mem = fs::NewMemMapFs();
  // A memory file system has no place on disk, so it is turned down before the source is looked
  // at.
  auto bad = CreateSymlink(*mem, "model", *source, "kcl/models");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to get real path for targetPath: model: unexpected filesystem type MemMapFs");
  auto missing_parent = CreateSymlink(*target, "no/such/model", *source, "kcl/models");
  ASSERT_FALSE(missing_parent);
  // The relative path is computed without touching the disk: from fn/no/such three steps up reach
  // the temporary folder. Only making the link fails, because missing parents are not created.
  EXPECT_EQ(missing_parent.error().Message(),
            "failed to create symlink from ../../../.qo/kcl/models to " + dir.path() +
                "/fn/no/such/model: symlink ../../../.qo/kcl/models " + dir.path() +
                "/fn/no/such/model: no such file or directory");
}

TEST(IsFsEmptyTest, Cases) {
  TempDir dir;
  dir.File("full/f", "x");
  std::filesystem::create_directories(dir.path() + "/empty");
  struct Case {
    std::string sub;
    bool want;
  } cases[] = {{"absent", true}, {"empty", true}, {"full", false}};
  for (const auto& c : cases) {
    // Making a view on a folder that does not exist succeeds; the absence shows later, when "." is
    // looked up.
    auto view = fs::NewBasePathFs(fs::NewOsFs(), dir.path() + "/" + c.sub);
    auto r = IsFsEmpty(*view);
    ASSERT_TRUE(r) << c.sub << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.sub;
  }
}

TEST(CopyFileIfExistsTest, Cases) {
  auto mem = fs::NewMemMapFs();
  ASSERT_TRUE(fs::WriteFile(*mem, "a", "payload", 0644));
  // A missing source is a success that leaves no trace, so "b" must not exist afterwards.
  ASSERT_TRUE(CopyFileIfExists(*mem, "missing", "b"));
  EXPECT_TRUE(Is(mem->Stat("b").error(), fs::kNotExist));
  ASSERT_TRUE(CopyFileIfExists(*mem, "a", "b"));
  EXPECT_THAT(fs::ReadFile(*mem, "b"), IsOkAndHolds("payload"));
  // The folder of the destination is not created, and the message names the step that failed.
  auto r = CopyFileIfExists(*mem, "a", "nodir/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to create destination file nodir/b: open nodir/b: no such file or directory");
}

TEST(FindNestedFoldersWithPatternTest, FoldersHoldingMatchesDirectly) {
  auto mem = fs::NewMemMapFs();
  // "a" holds two matches but may be listed once, "b" holds none directly, and e.yaml is a folder
  // whose own name matches, which does not count.
  for (const char* p : {"root.yaml", "a/x.yaml", "a/y.yaml", "b/c/z.yaml", "d/readme.md", "e.yaml/inner.txt"}) {
    ASSERT_TRUE(mem->MkdirAll(fs::Dir(p), 0755));
    ASSERT_TRUE(fs::WriteFile(*mem, p, "", 0644));
  }
  auto found = FindNestedFoldersWithPattern(*mem, ".", "*.yaml");
  EXPECT_FALSE(found.error);
  EXPECT_EQ(found.folders, (std::vector<std::string>{".", "a", "b/c"}));
  EXPECT_TRUE(FindNestedFoldersWithPattern(*mem, ".", "[").folders.empty()) << "a bad pattern matches nothing";
  // The missing root reaches the caller in the error field, since this function has no other way
  // to fail.
  auto missing = FindNestedFoldersWithPattern(*mem, "nope", "*.yaml");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(Is(*missing.error, fs::kNotExist));
}

TEST(EmbedCopyOnWriteFsTest, FlatWritableCopy) {
  auto fsys = EmbedCopyOnWriteFs(embed::internal_filesystem_testdata());
  ASSERT_TRUE(fsys) << fsys.error().Message();
  fs::Fs& f = **fsys;
  auto names = f.ReadDir(".");
  ASSERT_TRUE(names);
  // Finding exactly these two names at the root shows that the files were placed there without
  // folders.
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].name, "a.yaml");
  EXPECT_EQ((*names)[1].name, "b.yaml");
  EXPECT_THAT(fs::ReadFile(f, "a.yaml"), IsOkAndHolds("kind: A\n"));
  ASSERT_TRUE(fs::WriteFile(f, "a.yaml", "changed", 0644));
  EXPECT_THAT(fs::ReadFile(f, "a.yaml"), IsOkAndHolds("changed"));
  // A second file system built from the same bundle shows the original text, so the write above
  // reached only the first one's upper layer.
  auto again = EmbedCopyOnWriteFs(embed::internal_filesystem_testdata());
  EXPECT_THAT(fs::ReadFile(**again, "a.yaml"), IsOkAndHolds("kind: A\n")) << "the embedded copy is unchanged";
}

}  // namespace
}  // namespace qo::filesystem
