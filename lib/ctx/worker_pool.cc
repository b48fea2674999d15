#include "lib/ctx/worker_pool.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace qo::ctx {

WorkerPool::WorkerPool(int workers) : size_(std::max(1, workers)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkerPool& WorkerPool::Process() {
  static WorkerPool* const pool = new WorkerPool(UsableCpus());
  return *pool;
}

int WorkerPool::Started() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Notify(std::shared_ptr<Source> source) {
  std::lock_guard lock(mu_);
  ready_.push_back(std::move(source));
  // Entries whose task a waiter ran itself stay in ready_ until a worker
  // drops them, so this may start a thread a little early: never more than
  // size_ of them.
  if (ready_.size() > static_cast<size_t>(idle_) && threads_.size() < static_cast<size_t>(size_)) {
    // Each worker allocates from a malloc arena of its own, which grows and
    // shrinks by mprotect under the process's memory-map lock: with a pad
    // of 8 MiB a busy fan-out (a package build) grows its arenas in a few
    // steps instead of queueing every worker on that lock. The pad is only
    // reserved, never touched; a process that starts no worker keeps
    // malloc's defaults.
    static std::once_flag tuned;
    std::call_once(tuned, [] { mallopt(M_TOP_PAD, 8 << 20); });
    threads_.emplace_back([this] { Loop(); });
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (ready_.empty()) return;  // stopping, nothing left
    std::shared_ptr<Source> source = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    if (std::function<void()> task = source->Take()) task();
    source.reset();
    lock.lock();
  }
}

namespace {

std::optional<int64_t> ParseInt(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> Limit(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<int>(std::max<int64_t>(1, (quota + period - 1) / period));
}

std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<int> Min(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest quota of the cgroup at `dir` below `mount` and its ancestors
// up to `mount`; `read` reads one folder's limit.
template <typename F>
std::optional<int> ThroughAncestors(const std::string& mount, std::string dir, F read) {
  std::optional<int> best;
  for (;;) {
    best = Min(best, read(mount + dir));
    if (dir.empty() || dir == "/") break;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "" : dir.substr(0, slash);
  }
  return best;
}

// The CPU quota of this process's cgroup, when one is set.
std::optional<int> CgroupCpuLimit() {
  auto self = ReadSmall("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::optional<int> best;
  std::istringstream lines(*self);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (controllers.empty()) {
      best = Min(best, ThroughAncestors("/sys/fs/cgroup", path, [](const std::string& dir) {
                   auto text = ReadSmall(dir + "/cpu.max");
                   return text ? CpuLimitFromCpuMax(*text) : std::nullopt;
                 }));
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    bool cpu = false;
    while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    for (const std::string& mount : {"/sys/fs/cgroup/" + controllers, std::string("/sys/fs/cgroup/cpu")}) {
      auto read = [](const std::string& dir) -> std::optional<int> {
        auto quota = ReadSmall(dir + "/cpu.cfs_quota_us");
        auto period = ReadSmall(dir + "/cpu.cfs_period_us");
        if (!quota || !period) return std::nullopt;
        return CpuLimitFromCfs(*quota, *period);
      };
      // Inside a container the folder of the process's own cgroup is often
      // the mount's root.
      best = Min(best, Min(ThroughAncestors(mount, path, read), read(mount)));
    }
  }
  return best;
}

}  // namespace

std::optional<int> CpuLimitFromCpuMax(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  size_t space = cpu_max.find(' ');
  std::string_view quota = cpu_max.substr(0, space);
  if (quota == "max") return std::nullopt;
  auto q = ParseInt(quota);
  // Without a period the kernel's default of 100 ms applies.
  std::optional<int64_t> p = space == std::string_view::npos ? 100000 : ParseInt(cpu_max.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return Limit(*q, *p);
}

std::optional<int> CpuLimitFromCfs(std::string_view quota_us, std::string_view period_us) {
  auto q = ParseInt(quota_us);
  auto p = ParseInt(period_us);
  if (!q || !p) return std::nullopt;
  return Limit(*q, *p);
}

int UsableCpus() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (auto limit = CgroupCpuLimit()) cpus = std::min(cpus, *limit);
  return std::max(1, cpus);
}

}  // namespace qo::ctx
