/*
 * Finds changes by scanning each root again every interval and comparing the result with the
 * snapshot kept from the last scan. AddRecursive stores the first snapshot, the thread begun by
 * Start compares and queues, and the two forms of Next take items from the queue. One mutex guards
 * snapshots, queue and closed flag, while scans run outside it so that readers aren't held up by
 * file access. The poller and the readers wait on the same condition variable, hence notify_all
 * throughout.
 */
#include "lib/fs/watcher.h"

#include <algorithm>

namespace qo::fs {

std::string_view WatchOpName(WatchOp op) {
  switch (op) {
    case WatchOp::kCreate: return "CREATE";
    case WatchOp::kWrite: return "WRITE";
    case WatchOp::kRemove: return "REMOVE";
    case WatchOp::kChmod: return "CHMOD";
  }
  return "?";
}

PollingWatcher::PollingWatcher(FsPtr fs, std::chrono::milliseconds interval, size_t max_events)
    : fs_(std::move(fs)), interval_(interval), max_events_(max_events) {}

PollingWatcher::~PollingWatcher() { Close(); }

Result<PollingWatcher::Snapshot> PollingWatcher::Scan(const std::string& root) const {
  Snapshot snap;
  QO_TRY(Walk(*fs_, root, [&](const std::string& path, const FileInfo* info, const Error* err) -> Status {
    // A missing child is skipped, but a missing root, or another kind of error, fails the whole
    // scan.
    if (err) {
      // An entry that vanished while scanning is simply not there.
      if (path != root && Is(*err, kNotExist)) return Ok();
      return Fail(*err);
    }
    snap[path] = *info;
    return Ok();
  }));
  return snap;
}

Status PollingWatcher::AddRecursive(std::string_view root) {
  std::string r(root);
  // What exists now becomes the baseline and isn't reported as created. Adding a root again
  // replaces its baseline.
  auto snap = QO_TRY(Scan(r));
  std::lock_guard lock(mu_);
  roots_[r] = std::move(snap);
  return Ok();
}

std::vector<std::string> PollingWatcher::WatchedFiles() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [root, snap] : roots_) {
    for (const auto& [path, info] : snap) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void PollingWatcher::Start() {
  std::lock_guard lock(mu_);
  if (task_.joinable() || closed_) return;
  task_ = std::jthread([this](std::stop_token stop) { Poll(stop); });
}

void PollingWatcher::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (task_.joinable()) {
    {
      // Without the lock, the stop could fall between the poller's check and its wait; the
      // notification would be lost and join would last a whole interval.
      std::lock_guard lock(mu_);  // the poller checks for the stop under the lock
      task_.request_stop();
    }
    cv_.notify_all();
    task_.join();
  }
  cv_.notify_all();
}

void PollingWatcher::Push(WatchItem item) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void PollingWatcher::Poll(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, interval_, [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) return;
    }
    std::vector<std::string> roots;
    {
      std::lock_guard lock(mu_);
      for (const auto& [root, snap] : roots_) roots.push_back(root);
    }
    std::vector<WatchEvent> events;
    for (const auto& root : roots) {
      auto now = Scan(root);
      if (!now) {
        // The old snapshot stays, so a root that keeps failing queues an error each cycle, and
        // once it is readable again the comparison spans the gap.
        Push(WatchItem{std::nullopt, Wrapf(now.error(), "error scanning {}", root), false});
        continue;
      }
      Snapshot before;
      {
        std::lock_guard lock(mu_);
        before = std::move(roots_[root]);
        // The baseline moves on before the cap below applies, so changes cut off there aren't
        // found again next cycle.
        roots_[root] = *now;
      }
      for (const auto& [path, info] : before) {
        if (!now->count(path)) events.push_back({WatchOp::kRemove, path, info});
      }
      for (const auto& [path, info] : *now) {
        auto it = before.find(path);
        if (it == before.end()) {
          events.push_back({WatchOp::kCreate, path, info});
        } else if (it->second.mod_time != info.mod_time || it->second.size != info.size ||
                   (it->second.mode & kModeType) != (info.mode & kModeType)) {
          // A folder's time changes when entries come or go; those entries have events of their
          // own, so the folder gives none.
          if (!info.IsDir()) events.push_back({WatchOp::kWrite, path, info});
        } else if (it->second.mode != info.mode) {
          events.push_back({WatchOp::kChmod, path, info});
        }
      }
    }
    // With a cap of 1 and five changes, the first is queued and four are dropped. Within a root,
    // removals come before the rest.
    size_t n = max_events_ == 0 ? events.size() : std::min(events.size(), max_events_);
    for (size_t i = 0; i < n; i++) Push(WatchItem{std::move(events[i]), std::nullopt, false});
  }
}

WatchItem PollingWatcher::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  // Reached only when closed, as the wait ends on an item or on closing; leftover items are thus
  // handed out first.
  if (queue_.empty()) return WatchItem{std::nullopt, std::nullopt, true};
  WatchItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

std::optional<WatchItem> PollingWatcher::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // nullopt means the time ran out, unlike the `closed` item, which marks the end.
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; })) return std::nullopt;
  if (queue_.empty()) return WatchItem{std::nullopt, std::nullopt, true};
  WatchItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

}  // namespace qo::fs
