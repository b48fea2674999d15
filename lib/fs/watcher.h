// A polling file watcher: compares snapshots of folder trees at a fixed
// interval and reports what changed.
//
//   fs::PollingWatcher w(fs::NewOsFs(), std::chrono::milliseconds(100));
//   QO_TRY(w.AddRecursive(root));
//   w.Start();
//   while (true) {
//     fs::WatchItem item = w.Next();       // blocks
//     if (item.closed) break;
//     if (item.error) log(*item.error);
//     else handle(*item.event);
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs/fs.h"

namespace qo::fs {

enum class WatchOp { kCreate, kWrite, kRemove, kChmod };

// "CREATE", "WRITE", "REMOVE", "CHMOD".
std::string_view WatchOpName(WatchOp op);

struct WatchEvent {
  WatchOp op;
  std::string path;  // as the watched tree names it (root joined with '/')
  FileInfo info;     // the entry now (for a removal: as last seen)
};

// One thing received from the watcher: an event, an error, or the end.
struct WatchItem {
  std::optional<WatchEvent> event;
  std::optional<Error> error;
  bool closed = false;
};

class PollingWatcher {
 public:
  // Reports at most `max_events` changes per polling cycle (0: all).
  PollingWatcher(FsPtr fs, std::chrono::milliseconds interval, size_t max_events = 1);
  ~PollingWatcher();
  PollingWatcher(const PollingWatcher&) = delete;
  PollingWatcher& operator=(const PollingWatcher&) = delete;

  // Watches `root` and everything below it (links are not followed).
  Status AddRecursive(std::string_view root);
  // Every watched path, sorted.
  std::vector<std::string> WatchedFiles() const;
  // Starts polling in a task of its own; a second call does nothing.
  void Start();
  // Stops polling; Next then returns the remaining items and finally
  // `closed`. Safe to call more than once.
  void Close();

  // The next item, waiting for it.
  WatchItem Next();
  // The next item if one arrives within `timeout`.
  std::optional<WatchItem> Next(std::chrono::milliseconds timeout);

 private:
  using Snapshot = std::map<std::string, FileInfo>;
  Result<Snapshot> Scan(const std::string& root) const;
  void Poll(std::stop_token stop);
  void Push(WatchItem item);

  FsPtr fs_;
  std::chrono::milliseconds interval_;
  size_t max_events_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Snapshot> roots_;  // root -> last snapshot
  std::deque<WatchItem> queue_;
  bool closed_ = false;
  std::jthread task_;
};

}  // namespace qo::fs
