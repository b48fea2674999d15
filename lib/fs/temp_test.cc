/*
 * Checks the naming, creation and clean-up of temporary files and folders whose names hold the
 * process ID of their maker. The tests work on the real file system inside a scratch folder. The
 * ID of a reaped child goes into hand-made names that clean-up has to remove, while names with
 * process 1 or the test's own ID have to stay. RecordingFs sits between the code under test and
 * the OS file system, so a test can see the mode passed at creation as well as the one found
 * afterwards.
 */
#include "lib/fs/temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "testing/peer/peer.h"

namespace qo::fs {
namespace {

namespace sfs = std::filesystem;

// The ID of a process that surely is gone: a child that has been reaped.
pid_t DeadPid() {
  // Until waitpid returns, the exited child is a zombie and its ID still counts as existing, so
  // the ID may be used as a dead one only after the reaping.
  pid_t child = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be printed twice.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Sorted, because directory iteration has no defined order and the tests compare whole lists.
// Hidden files are included.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// and keeps setuid, setgid and sticky beside the nine permission bits. If lstat fails, the test is
// marked failed and 0 comes back.
unsigned PermOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(OwnedNameTest, NamesCarryThisProcessAndReadBack) {
  std::string name = OwnedName("report-updated-", ".tgz");
  EXPECT_TRUE(name.starts_with(fmt::format("report-updated-{}-", ::getpid()))) << name;
  EXPECT_TRUE(name.ends_with(".tgz")) << name;
  EXPECT_EQ(OwnerOf(name, "report-updated-"), ::getpid());
  // Prefix and process are the same in both calls, so only the random part can make the names
  // differ.
  EXPECT_NE(OwnedName("x-"), OwnedName("x-"));
}

TEST(OwnedNameTest, OwnerOfReadsOnlyTheOwnedForm) {
  struct Case {
    std::string_view name;
    std::optional<int64_t> owner;
  };
  // The owned form is prefix, owner, "-", then twelve lower-case hex digits, with anything after
  // them taken as the suffix. So in the third row "0123456789ab" is the random part and "cdef" the
  // suffix. The refused rows break one piece of this each: digit count, digit case, separator,
  // owner or prefix.
  const Case cases[] = {
      {"w-42-0123456789ab", 42},
      {"w-42-0123456789ab.tgz", 42},
      {"w-42-0123456789abcdef", 42},  // more after the random part is a suffix
      {"w-42-0123456789a", std::nullopt},   // too few random digits
      {"w-42-0123456789AB", std::nullopt},  // not our digits
      {"w-42_0123456789ab", std::nullopt},
      {"w--0123456789ab", std::nullopt},
      {"w-0-0123456789ab", std::nullopt},
      {"w-x-0123456789ab", std::nullopt},
      {"v-42-0123456789ab", std::nullopt},  // another prefix
      {"w-d-42-0123456789ab", std::nullopt},
      {"w-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnerOf(c.name, "w-"), c.owner) << c.name;
}

TEST(RemoveStaleTest, RemovesFilesAndFoldersOfGoneOwnersOnly) {
  peer::TempDir tmp{"qo-temp"};
  pid_t dead = DeadPid();
  std::string dead_file = fmt::format("work-{}-0123456789ab.tgz", dead);
  std::string dead_dir = fmt::format("work-{}-ba9876543210", dead);
  std::string alive = "work-1-0123456789ab";  // init lives
  std::string mine = fmt::format("work-{}-0123456789ab", ::getpid());
  std::string other_prefix = fmt::format("other-{}-0123456789ab", dead);
  std::string not_owned = "work-report.tgz";
  for (const auto& n : {dead_file, alive, mine, other_prefix, not_owned}) tmp.Put(n, "x");
  // A nested file makes the folder non-empty, so a plain rmdir could not remove it.
  tmp.Put(dead_dir + "/secrets/a.yaml", "kind: Secret\n");

  auto osfs = NewOsFs();
  // Two entries go: the dead owner's file and its folder. The folder counts once, whatever it
  // holds.
  EXPECT_EQ(RemoveStale(*osfs, tmp.str(), "work-"), 2);
  std::vector<std::string> left{other_prefix, mine, not_owned, alive};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Listing(tmp.str()), left);
  // A folder that does not exist has nothing stale in it: the count is 0 and not an error.
  EXPECT_EQ(RemoveStale(*osfs, tmp.Path("missing"), "work-"), 0);
}

// Records the permission bits folders and files are made with.
class RecordingFs : public Fs {
 public:
  explicit RecordingFs(FsPtr inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return "RecordingFs"; }
  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) override {
    // Only opens that may create a file are noted, and before the call is passed on, so a failed
    // attempt counts too.
    if (flags & O_CREAT) made.emplace_back(std::string(name), perm);
    return inner_->OpenFile(name, flags, perm);
  }
  Status Mkdir(std::string_view name, FileMode perm) override {
    made.emplace_back(std::string(name), perm);
    return inner_->Mkdir(name, perm);
  }
  Status Remove(std::string_view name) override { return inner_->Remove(name); }
  Status Rename(std::string_view o, std::string_view n) override { return inner_->Rename(o, n); }
  Result<FileInfo> Stat(std::string_view name) override { return inner_->Stat(name); }
  Result<FileInfo> Lstat(std::string_view name) override { return inner_->Lstat(name); }
  Status Chmod(std::string_view name, FileMode mode) override {
    // Noted so that a test can tell a mode given at creation from one set in a second step.
    chmods.emplace_back(name);
    return inner_->Chmod(name, mode);
  }
  Status Chtimes(std::string_view name, Time a, Time m) override { return inner_->Chtimes(name, a, m); }
  Status Symlink(std::string_view t, std::string_view l) override { return inner_->Symlink(t, l); }
  Result<std::string> Readlink(std::string_view name) override { return inner_->Readlink(name); }

  std::vector<std::pair<std::string, FileMode>> made;
  std::vector<std::string> chmods;

 private:
  FsPtr inner_;
};

TEST(MakeOwnedTempTest, FolderIsPrivateFromItsCreationAndGoesWithItsContent) {
  peer::TempDir tmp{"qo-temp"};
  pid_t dead = DeadPid();
  std::string stale = fmt::format("export-{}-0123456789ab", dead);
  tmp.Put(stale + "/secret.yaml", "x");
  auto rec = std::make_shared<RecordingFs>(NewOsFs());
  // Declared outside the block because it is needed after the TempPath has been destroyed.
  std::string path;
  {
    TempPath dir = MakeOwnedTempDir(rec, tmp.str(), "export-").value();
    path = dir.Path();
    EXPECT_EQ(OwnerOf(Base(path), "export-"), ::getpid());
    // One creation with 0700 and no chmod: the folder is at no moment open to other users, which
    // checking the final mode alone would not show.
    ASSERT_EQ(rec->made.size(), 1u);
    EXPECT_EQ(rec->made[0], std::make_pair(path, FileMode{0700}));
    EXPECT_TRUE(rec->chmods.empty());
    EXPECT_EQ(PermOf(path), 0700u);
    EXPECT_EQ(Listing(tmp.str()), std::vector<std::string>{Base(path)});  // the stale one went first
    // Content for the folder, so the removal at the end of the block has to be recursive. The
    // unnamed stream is closed at the end of this statement.
    std::ofstream(path + "/a") << "x";
  }
  EXPECT_FALSE(sfs::exists(path));
}

TEST(MakeOwnedTempTest, FileIsMadeOnceWithItsModeAndCanBeKept) {
  peer::TempDir tmp{"qo-temp"};
  auto osfs = NewOsFs();
  std::string kept;
  {
    TempPath f = MakeOwnedTempFile(osfs, tmp.str(), "report-updated-", ".tgz").value();
    EXPECT_TRUE(f.Path().ends_with(".tgz"));
    EXPECT_EQ(PermOf(f.Path()), 0600u);
    // Keep hands back the path and ends the automatic removal, so the file outlives the block.
    kept = f.Keep();
  }
  EXPECT_TRUE(sfs::exists(kept));
  TempPath gone = MakeOwnedTempFile(osfs, tmp.str(), "report-updated-", ".tgz").value();
  // Removes the file ahead of the destructor and reports whether that worked.
  ASSERT_TRUE(gone.Remove());
  EXPECT_EQ(Listing(tmp.str()), std::vector<std::string>{Base(kept)});  // alive owner: kept
  // The parent folder is not made on demand; its absence comes back as a kNotExist error.
  auto missing = MakeOwnedTempFile(osfs, tmp.Path("missing"), "x-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotExist)) << missing.error().Message();
}

TEST(UserTempDirTest, MakesAPrivateFolderAndRefusesOneOthersCanEnter) {
  peer::TempDir tmp{"qo-temp"};
  // Moves the user's temporary folder into the scratch folder, so the test does not touch the real
  // one.
  peer::ScopedEnv env("TMPDIR", tmp.str());
  std::string want = tmp.Path(fmt::format("qo-{}", ::getuid()));
  ASSERT_EQ(UserTempDir().value(), want);
  EXPECT_EQ(PermOf(want), 0700u);
  EXPECT_EQ(UserTempDir().value(), want);  // again: the same folder

  ::chmod(want.c_str(), 0755);
  auto open = UserTempDir();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(),
            fmt::format("temporary folder {} is not private to this user (owner {}, mode 0755)", want, ::getuid()));

  // Works only on an empty folder, which it still is; this frees the name for the link below.
  sfs::remove(want);
  sfs::create_directory(tmp.Path("elsewhere"));
  // The expected name now leads to a folder by way of a link, and that is refused as well.
  sfs::create_directory_symlink(tmp.Path("elsewhere"), want);
  EXPECT_FALSE(UserTempDir());
}

}  // namespace
}  // namespace qo::fs
