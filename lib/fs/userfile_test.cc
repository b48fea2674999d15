/*
 * Tests size-limited reading, replacing through links, and locking of user files, mostly on the
 * real file system in a scratch folder and partly on in-memory, base-path and read-only ones. The
 * checks look at results from outside: content, modes, surviving links, and whole folder listings
 * that would reveal a forgotten temporary or lock file. The lock tests run read-modify-write
 * rounds in threads and in forked processes, where a lost update shows as a total that is too low.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/fs/fs.h"
#include "testing/peer/peer.h"

namespace qo::fs {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// A limit of 16 bytes lets the tests sit exactly on it, or one byte over, with tiny files.
constexpr UserFileKind kSmall{"test file", 16};

// Replaces any earlier content. The stream closes on return, so the data can be read back at once.
void Put(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A file that cannot be opened reads as an empty string.
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Follows links, so for a link this is the mode of its target.
unsigned PermOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted to allow comparison with fixed lists. Hidden names are included, which is how leftover
// ".NAME.tmp-" files would show.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// ReadUserFile

TEST(ReadUserFileTest, ReadsRegularFilesAndLinksToThem) {
  peer::TempDir tmp{"qo-userfile"};
  Put(tmp.Path("f"), "hello");
  sfs::create_symlink("f", tmp.Path("link"));
  auto fs = NewOsFs();
  auto r = ReadUserFile(*fs, tmp.Path("f"), kSmall);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "hello");
  r = ReadUserFile(*fs, tmp.Path("link"), kSmall);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "hello");
  Put(tmp.Path("exact"), std::string(16, 'x'));
  EXPECT_TRUE(ReadUserFile(*fs, tmp.Path("exact"), kSmall)) << "the limit itself is allowed";
}

TEST(ReadUserFileTest, RefusesFilesOverTheLimitNamingIt) {
  peer::TempDir tmp{"qo-userfile"};
  // One byte over the limit, so the size check refuses it before anything is read.
  Put(tmp.Path("big"), std::string(17, 'x'));
  auto fs = NewOsFs();
  auto r = ReadUserFile(*fs, tmp.Path("big"), kSmall);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kTooLarge));
  EXPECT_EQ(r.error().Message(), "read " + (tmp.Path("big")) + ": larger than 16 bytes, the limit for a test file");
  // The same 17 bytes pass under a limit of 4 MiB: the limit belongs to the kind, not to the file.
  r = ReadUserFile(*fs, tmp.Path("big"), UserFileKind{"project file", 4 << 20});
  EXPECT_TRUE(r);
  EXPECT_EQ(FormatSize(4 << 20), "4 MiB");
  EXPECT_EQ(FormatSize(64 << 10), "64 KiB");
  // 1000 is no multiple of 1024, so it stays in bytes.
  EXPECT_EQ(FormatSize(1000), "1000 bytes");
}

TEST(ReadUserFileTest, RefusesDevicesFifosAndFoldersWithoutBlocking) {
  peer::TempDir tmp{"qo-userfile"};
  auto fs = NewOsFs();
  // This device never reaches an end, so it has to be refused by its type and not by reading up to
  // the limit.
  auto r = ReadUserFile(*fs, "/dev/zero", kSmall);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kNotRegular));
  EXPECT_EQ(r.error().Message(), "read /dev/zero: not a regular file");

  // No writer ever opens the FIFO: reading must not wait for one.
  ASSERT_EQ(::mkfifo((tmp.Path("fifo")).c_str(), 0600), 0);
  r = ReadUserFile(*fs, tmp.Path("fifo"), kSmall);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kNotRegular));
  EXPECT_EQ(r.error().Message(), "read " + (tmp.Path("fifo")) + ": not a regular file");

  r = ReadUserFile(*fs, tmp.str(), kSmall);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kIsDir));

  r = ReadUserFile(*fs, tmp.Path("missing"), kSmall);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kNotExist));
  // The message starts with "open", not "read": a missing file already fails in OpenFile, before
  // the checks of ReadUserFile.
  EXPECT_EQ(r.error().Message(), "open " + (tmp.Path("missing")) + ": no such file or directory");
}

TEST(ReadUserFileTest, FilesWhoseSizeSaysNothingAreHeldToTheLimit) {
  auto fs = NewOsFs();
  // /proc files report size 0 but hold more.
  auto r = ReadUserFile(*fs, "/proc/self/maps", UserFileKind{"test file", 8});
  // Size 0 passes the first size check, so it is the check inside the read loop that refuses this
  // file.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kTooLarge));
}

TEST(ReadUserFileTest, WorksOnOtherFileSystems) {
  auto mem = NewMemMapFs();
  ASSERT_TRUE(WriteFile(*mem, "a", "x", 0644));
  auto r = ReadUserFile(*mem, "a", kSmall);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "x");
  // 40 bytes against the limit of 16: the limit holds on the in-memory file system too.
  ASSERT_TRUE(WriteFile(*mem, "b", std::string(40, 'x'), 0644));
  r = ReadUserFile(*mem, "b", kSmall);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kTooLarge));
}

// ---------------------------------------------------------------------------
// WriteUserFile

TEST(WriteUserFileTest, WritesThroughLinksKeepingThemAndTheTargetsMode) {
  peer::TempDir tmp{"qo-userfile"};
  sfs::create_directories(tmp.Path("real"));
  sfs::create_directories(tmp.Path("home"));
  Put(tmp.Path("real/config.json"), "old");
  ::chmod((tmp.Path("real/config.json")).c_str(), 0640);
  // home/config.json -> home/mid (absolute) -> ../real/config.json (relative)
  sfs::create_symlink("../real/config.json", tmp.Path("home/mid"));
  sfs::create_symlink(tmp.Path("home/mid"), tmp.Path("home/config.json"));
  auto fs = NewOsFs();
  // Passes 0600 on purpose, unlike the target's 0640, so the mode check below shows which of the
  // two wins.
  auto st = WriteUserFile(*fs, tmp.Path("home/config.json"), "new", 0600);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(sfs::is_symlink(tmp.Path("home/config.json")));
  EXPECT_TRUE(sfs::is_symlink(tmp.Path("home/mid")));
  EXPECT_EQ(Get(tmp.Path("real/config.json")), "new");
  EXPECT_EQ(PermOf(tmp.Path("real/config.json")), 0640u);
  // The temporary file was made in this folder, beside the target, and must be gone after the
  // write.
  EXPECT_EQ(Listing(tmp.Path("real")), std::vector<std::string>{"config.json"});
  EXPECT_EQ(Listing(tmp.Path("home")), (std::vector<std::string>{"config.json", "mid"}));
}

TEST(WriteUserFileTest, DanglingLinkCreatesItsTarget) {
  peer::TempDir tmp{"qo-userfile"};
  sfs::create_symlink("target.yaml", tmp.Path("link.yaml"));
  auto fs = NewOsFs();
  ASSERT_TRUE(WriteUserFile(*fs, tmp.Path("link.yaml"), "x", 0644));
  EXPECT_TRUE(sfs::is_symlink(tmp.Path("link.yaml")));
  EXPECT_EQ(Get(tmp.Path("target.yaml")), "x");
  // No file existed to take a mode from, so the 0644 passed in applies.
  EXPECT_EQ(PermOf(tmp.Path("target.yaml")), 0644u);
}

TEST(WriteUserFileTest, RefusesToReplaceWhatIsNotARegularFile) {
  peer::TempDir tmp{"qo-userfile"};
  // The link leads to a character device. Replacing it would put a regular file in its place, so
  // the write has to stop before that.
  sfs::create_symlink("/dev/null", tmp.Path("null"));
  auto fs = NewOsFs();
  auto st = WriteUserFile(*fs, tmp.Path("null"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kNotRegular));
  // The message names the link the caller gave and not /dev/null.
  EXPECT_EQ(st.error().Message(), "write " + (tmp.Path("null")) + ": not a regular file");
  EXPECT_TRUE(sfs::is_symlink(tmp.Path("null")));
}

TEST(WriteUserFileTest, RemovesTemporaryFilesOfKilledWritersOnly) {
  peer::TempDir tmp{"qo-userfile"};
  Put(tmp.Path("config.json"), "{}");
  // A process that is surely gone: a child that has been reaped.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The owner in this name has ended, so the file goes although it was made a moment ago.
  std::string dead = fmt::format(".config.json.tmp-{}-0123456789ab", child);
  std::string alive = ".config.json.tmp-1-0123456789ab";  // init lives
  // Sixteen hex digits with no owner, so only age can decide. This one is set back an hour below,
  // past the ten minutes allowed; the next has the same form but is fresh and stays.
  std::string old_form = ".config.json.tmp-0123456789abcdef";
  std::string young_old_form = ".config.json.tmp-fedcba9876543210";
  // Its owner is dead too, but it belongs to another target, so writing config.json must not touch
  // it.
  std::string other = ".other.json.tmp-" + std::to_string(child) + "-0123456789ab";
  for (const auto& n : {dead, alive, old_form, young_old_form, other}) Put(tmp.Path(n), "secret");
  auto an_hour_ago = sfs::file_time_type::clock::now() - std::chrono::hours(1);
  sfs::last_write_time(tmp.Path(old_form), an_hour_ago);

  auto fs = NewOsFs();
  ASSERT_TRUE(WriteUserFile(*fs, tmp.Path("config.json"), "{\"a\":1}", 0600));
  // In the order Listing gives: "." sorts before "c", and "1" before "f". The dead writer's file
  // and the hour-old one are gone.
  EXPECT_EQ(Listing(tmp.str()), (std::vector<std::string>{alive, young_old_form, other, "config.json"}));
}

// Records the permission bits files are created with.
class RecordingFs : public Fs {
 public:
  explicit RecordingFs(FsPtr inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return "RecordingFs"; }
  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) override {
    // Noted before the call is passed on. Opens without O_CREAT, such as plain reads, are left
    // out.
    if (flags & O_CREAT) created.emplace_back(std::string(name), perm);
    return inner_->OpenFile(name, flags, perm);
  }
  Status Mkdir(std::string_view name, FileMode perm) override { return inner_->Mkdir(name, perm); }
  Status Remove(std::string_view name) override { return inner_->Remove(name); }
  Status Rename(std::string_view o, std::string_view n) override { return inner_->Rename(o, n); }
  Result<FileInfo> Stat(std::string_view name) override { return inner_->Stat(name); }
  Result<FileInfo> Lstat(std::string_view name) override { return inner_->Lstat(name); }
  Status Chmod(std::string_view name, FileMode mode) override { return inner_->Chmod(name, mode); }
  Status Chtimes(std::string_view name, Time a, Time m) override { return inner_->Chtimes(name, a, m); }
  Status Symlink(std::string_view t, std::string_view l) override { return inner_->Symlink(t, l); }
  Result<std::string> Readlink(std::string_view name) override { return inner_->Readlink(name); }

  // In call order, each with the mode as passed and before any umask.
  std::vector<std::pair<std::string, FileMode>> created;

 private:
  FsPtr inner_;
};

TEST(WriteUserFileTest, NamedTemporaryCopiesAre0600FromTheStart) {
  peer::TempDir tmp{"qo-userfile"};
  auto rec = std::make_shared<RecordingFs>(NewOsFs());
  Put(tmp.Path("morvane.yaml"), "a: 1\n");
  ::chmod((tmp.Path("morvane.yaml")).c_str(), 0644);
  ASSERT_TRUE(WriteUserFile(*rec, tmp.Path("morvane.yaml"), "a: 2\n", 0644));
  // One creation means that the target itself was never opened with O_CREAT; just the temporary
  // file was.
  ASSERT_EQ(rec->created.size(), 1u);
  EXPECT_TRUE(Base(rec->created[0].first).starts_with(".morvane.yaml.tmp-" + std::to_string(::getpid()) + "-"))
      << rec->created[0].first;
  // The copy starts at 0600 although the target is 0644, so other users cannot open the content
  // before it is in place. The final mode is checked next.
  EXPECT_EQ(rec->created[0].second, 0600u);
  EXPECT_EQ(PermOf(tmp.Path("morvane.yaml")), 0644u);
  EXPECT_EQ(Get(tmp.Path("morvane.yaml")), "a: 2\n");
  EXPECT_EQ(Listing(tmp.str()), std::vector<std::string>{"morvane.yaml"});
}

TEST(WriteUserFileTest, BasePathViewsWriteThroughLinksInside) {
  peer::TempDir tmp{"qo-userfile"};
  sfs::create_directories(tmp.Path("proj/shared"));
  Put(tmp.Path("proj/shared/morvane.yaml"), "old");
  sfs::create_symlink("shared/morvane.yaml", tmp.Path("proj/morvane.yaml"));
  // Names in this view are relative to proj, so both the link and its relative target have to be
  // resolved inside the view.
  auto view = NewBasePathFs(NewOsFs(), tmp.Path("proj"));
  auto st = WriteUserFile(*view, "morvane.yaml", "new", 0644);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(sfs::is_symlink(tmp.Path("proj/morvane.yaml")));
  EXPECT_EQ(Get(tmp.Path("proj/shared/morvane.yaml")), "new");
  EXPECT_EQ(Listing(tmp.Path("proj/shared")), std::vector<std::string>{"morvane.yaml"});

  auto mem = NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("d", 0755));
  ASSERT_TRUE(WriteFile(*mem, "d/t", "old", 0640));
  // An absolute target inside the in-memory file system: "/d/t" and "d/t" name the same file
  // there.
  ASSERT_TRUE(mem->Symlink("/d/t", "l"));
  ASSERT_TRUE(WriteUserFile(*mem, "l", "new", 0600));
  auto link = mem->Lstat("l");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsSymlink());
  EXPECT_EQ(ReadFile(*mem, "d/t").value_or("(unreadable)"), "new");
  auto target = mem->Stat("d/t");
  ASSERT_TRUE(target);
  // The target's 0640 stays, not the 0600 passed to the write.
  EXPECT_EQ(target->Perm(), 0640u);
}

// ---------------------------------------------------------------------------
// LockFile

// Adds one to the number in `name`, `rounds` times, each under the lock.
void Count(Fs& fs, const std::string& name, int rounds) {
  // Reading and writing under one lock is the point: if two threads both read 7, both would write
  // 8 and one step would be lost.
  for (int i = 0; i < rounds; ++i) {
    auto lock = LockFile(fs, name, 20s);
    // A failed ASSERT leaves only this function. The thread then ends early and the total checked
    // by the caller comes out too low.
    ASSERT_TRUE(lock) << lock.error().Message();
    auto text = ReadFile(fs, name);
    // The first round finds no file and starts from 0.
    int n = text && !text->empty() ? std::stoi(*text) : 0;
    ASSERT_TRUE(WriteUserFile(fs, name, std::to_string(n + 1), 0600));
    // Released by hand so that a failing release is noticed.
    ASSERT_TRUE((*lock)->Release());
  }
}

TEST(LockFileTest, SerialisesReadModifyWritesOfThreads) {
  peer::TempDir tmp{"qo-userfile"};
  struct Case {
    std::string name;
    FsPtr fs;
    std::string file;
  };
  // The first two cases share the scratch folder, so they use different names, "n" and "m", to
  // keep their counts apart.
  Case cases[] = {{"os", NewOsFs(), tmp.Path("n")},
                  {"base path", NewBasePathFs(NewOsFs(), tmp.str()), "m"},
                  {"mem", NewMemMapFs(), "n"}};
  for (auto& c : cases) {
    std::vector<std::thread> threads;
    // 4 threads of 25 rounds give the 100 expected below. Capturing by reference is fine because
    // the threads are joined before `c` moves on.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { Count(*c.fs, c.file, 25); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ReadFile(*c.fs, c.file).value_or("(unreadable)"), "100") << c.name;
  }
  EXPECT_EQ(Listing(tmp.str()), (std::vector<std::string>{"m", "n"})) << "lock files are removed";
}

TEST(LockFileTest, SerialisesProcesses) {
  peer::TempDir tmp{"qo-userfile"};
  std::string file = tmp.Path("n");
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    pid_t child = ::fork();
    if (child == 0) {
      // Each child makes its own file system object after the fork, so the processes share nothing
      // but the files on disk.
      auto fs = NewOsFs();
      for (int i = 0; i < 25; ++i) {
        auto lock = LockFile(*fs, file, 20s);
        // A child reports by exit code, since a test failure recorded in its own memory would not
        // reach the parent. The codes 2, 3 and 4 tell which step failed.
        if (!lock) ::_exit(2);
        auto text = ReadFile(*fs, file);
        int n = text && !text->empty() ? std::stoi(*text) : 0;
        if (!WriteUserFile(*fs, file, std::to_string(n + 1), 0600)) ::_exit(3);
        if (!(*lock)->Release()) ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    ::waitpid(c, &status, 0);
    // A child killed by a signal counts as a failure too, not just one with a non-zero code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Get(file), "100");
  EXPECT_EQ(Listing(tmp.str()), std::vector<std::string>{"n"});
}

TEST(LockFileTest, ALockLeftByAKilledProcessIsBroken) {
  peer::TempDir tmp{"qo-userfile"};
  std::string file = tmp.Path("config.json");
  pid_t child = ::fork();
  if (child == 0) {
    auto fs = NewOsFs();
    auto lock = LockFile(*fs, file, 1s);
    // SIGKILL cannot be caught, so no destructor runs and the lock file stays behind.
    if (!lock) ::_exit(2);
    ::kill(::getpid(), SIGKILL);  // holding it
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_TRUE(sfs::exists(file + ".lock")) << "the killed process left its lock file";
  auto fs = NewOsFs();
  // Calls TryLock and not LockFile, which would retry and could hide that the first attempt
  // failed.
  auto lock = fs->TryLock(file);
  ASSERT_TRUE(lock) << lock.error().Message();
  // Two layers: the result must be no error, and the lock inside must not be null, which would
  // mean held.
  ASSERT_TRUE(*lock) << "taken at the first attempt";
  EXPECT_EQ(Get(file + ".lock").substr(0, 3), "qo ");
  ASSERT_TRUE((*lock)->Release());
  EXPECT_FALSE(sfs::exists(file + ".lock"));
}

TEST(LockFileTest, ALockFileOfAnotherProgramIsRespectedThenAClearError) {
  peer::TempDir tmp{"qo-userfile"};
  std::string file = tmp.Path("config");
  // An empty lock file does not say who holds it, so it cannot be taken for one left by a dead
  // process.
  Put(file + ".lock", "");  // as kubectl makes it
  auto fs = NewOsFs();
  // 200 ms appears as "0.2s" in the message below, which gives the wait asked for and not the time
  // measured.
  auto lock = LockFile(*fs, file, 200ms);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(Is(lock.error(), kLocked));
  EXPECT_EQ(lock.error().Message(), "cannot lock " + file + ": " + file +
                                        ".lock is held by another process (waited 0.2s); if no qo or kubectl is "
                                        "running, remove " + file + ".lock");
  EXPECT_TRUE(sfs::exists(file + ".lock"));

  // Released meanwhile: the waiter gets it.
  std::thread remover([&] {
    std::this_thread::sleep_for(100ms);
    sfs::remove(file + ".lock");
  });
  // The file goes after about 100 ms, far inside the 5 s, so the waiter has to notice the release
  // by trying again.
  lock = LockFile(*fs, file, 5s);
  remover.join();
  ASSERT_TRUE(lock) << lock.error().Message();
  // The lock file there now is a new one, written by this lock, and not the empty one from before.
  EXPECT_EQ(Get(file + ".lock").substr(0, 3), "qo ");
}

TEST(LockFileTest, MakesAMissingFolderAsKubectlDoes) {
  peer::TempDir tmp{"qo-userfile"};
  auto fs = NewOsFs();
  auto lock = LockFile(*fs, tmp.Path("new/.kube/config"));
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(sfs::is_directory(tmp.Path("new/.kube")));
  // The expected mode is what the umask leaves of 0755: 0755 under 022, 0700 under 077. umask can
  // only be read by setting it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(PermOf(tmp.Path("new/.kube")) & 0777, 0755u & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
}

TEST(LockFileTest, ReadOnlyViewsLockWithinTheProcess) {
  // Nothing is written to take it; the write that follows is what fails.
  auto ro = NewReadOnlyFs(NewMemMapFs());
  auto first = ro->TryLock("x");
  ASSERT_TRUE(first && *first);
  auto second = ro->TryLock("x");
  ASSERT_TRUE(second);
  // Held is no error: the second attempt succeeds as a call but gives a null lock.
  EXPECT_FALSE(*second) << "held";
  // After the release the same name can be locked again, as the third attempt shows.
  ASSERT_TRUE((*first)->Release());
  auto third = ro->TryLock("x");
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

}  // namespace
}  // namespace qo::fs
