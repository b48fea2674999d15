/*
 * Runs the watcher against an in-memory file system with real threads and short intervals. The
 * tests cover the kind of event for each change, the cap per cycle, errors kept apart from events,
 * and closing. Waits for something expected are long, while waits for silence last only a few
 * intervals.
 */
#include "lib/fs/watcher.h"

#include <gtest/gtest.h>

namespace qo::fs {
namespace {

using std::chrono::milliseconds;

// The next event, failing the test after a generous wait.
WatchEvent NextEvent(PollingWatcher& w) {
  auto item = w.Next(milliseconds(5000));
  EXPECT_TRUE(item.has_value()) << "no event";
  if (!item) return {WatchOp::kChmod, "<none>", {}};
  EXPECT_FALSE(item->error) << item->error->Message();
  EXPECT_FALSE(item->closed);
  if (!item->event) return {WatchOp::kChmod, "<none>", {}};
  return *item->event;
}

std::string Text(const WatchEvent& e) { return std::string(WatchOpName(e.op)) + " " + e.path; }

TEST(PollingWatcherTest, ReportsChangesBelowTheRoot) {
  auto mem = NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("cache/a", 0755));
  ASSERT_TRUE(WriteFile(*mem, "cache/a/old", "1", 0644));
  PollingWatcher w(mem, milliseconds(2));
  ASSERT_TRUE(w.AddRecursive("cache"));
  EXPECT_EQ(w.WatchedFiles(), (std::vector<std::string>{"cache", "cache/a", "cache/a/old"}));
  w.Start();
  w.Start();  // harmless

  // Each change lands at once: prepared outside the tree, then renamed in.
  auto put = [&](const std::string& path, std::string_view data) -> Status {
    // Written in place, a new file could be scanned while still empty and give a CREATE followed
    // by a WRITE.
    QO_TRY(WriteFile(*mem, "staging", data, 0644));
    return mem->Rename("staging", path);
  };
  // Order matters: later steps use files left by earlier ones, and each event is awaited before
  // the next change because the default cap reports one per cycle. Replacing "1" with "longer"
  // changes the size from 1 to 6, which is enough for a WRITE.
  struct Step {
    std::function<Status()> change;
    std::string want;
  } steps[] = {
      {[&] { return put("cache/a/new", "x"); }, "CREATE cache/a/new"},
      {[&] { return put("cache/a/old", "longer"); }, "WRITE cache/a/old"},
      {[&] { return mem->Chmod("cache/a/old", 0600); }, "CHMOD cache/a/old"},
      {[&] { return mem->Remove("cache/a/new"); }, "REMOVE cache/a/new"},
      {[&] { return mem->Mkdir("cache/b", 0755); }, "CREATE cache/b"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.change());
    EXPECT_EQ(Text(NextEvent(w)), s.want);
  }
  EXPECT_FALSE(w.Next(milliseconds(30)).has_value()) << "nothing else changed";
  w.Close();
  w.Close();
  auto end = w.Next(milliseconds(1000));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closed);
}

TEST(PollingWatcherTest, AtMostOneEventPerCycleAndErrorsApart) {
  auto mem = NewMemMapFs();
  ASSERT_TRUE(mem->Mkdir("r", 0755));
  PollingWatcher w(mem, milliseconds(50));
  ASSERT_TRUE(w.AddRecursive("r"));
  // Both files exist before polling starts, so one cycle finds the two; snapshots are sorted by
  // path, which puts r/1 first.
  ASSERT_TRUE(WriteFile(*mem, "r/1", "", 0644));
  ASSERT_TRUE(WriteFile(*mem, "r/2", "", 0644));
  w.Start();
  EXPECT_EQ(Text(NextEvent(w)), "CREATE r/1");
  EXPECT_FALSE(w.Next(milliseconds(120)).has_value()) << "the second change of the cycle is not reported";

  ASSERT_TRUE(mem->RemoveAll("r"));
  auto item = w.Next(milliseconds(5000));
  ASSERT_TRUE(item);
  // With the root gone the scan fails before any comparison, so an error arrives and no REMOVE
  // events.
  ASSERT_TRUE(item->error);
  EXPECT_FALSE(item->event);
  EXPECT_EQ(item->error->Message(), "error scanning r: lstat r: no such file or directory");
  EXPECT_TRUE(Is(*item->error, kNotExist));
}

TEST(PollingWatcherTest, MissingRootFailsToAdd) {
  PollingWatcher w(NewMemMapFs(), milliseconds(10));
  auto r = w.AddRecursive("absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kNotExist));
}

}  // namespace
}  // namespace qo::fs
