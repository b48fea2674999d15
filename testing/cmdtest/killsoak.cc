/*
 * Measures how long a command takes, kills it at random points within about that time, and gathers
 * the paths left in the sandbox. RunKillSoak does the work and returns early with `failure` set
 * when a timing run or a killed round ends badly. ExpectKillsLeaveNothing turns its report into
 * test expectations.
 */
#include "testing/cmdtest/killsoak.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qo::cmdtest {

namespace {

// The entries of the watched folders that do not belong there.
std::vector<std::string> Leftovers(const Sandbox& s, const KillSoakOptions& o) {
  std::vector<std::string> out;
  for (const auto& dir : o.watch) {
    for (const auto& name : s.List(dir)) {
      std::string path = dir + "/" + name;
      // `keep` is matched against the joined text, such as "work/t.tgz", so its entries must be
      // spelled with the same folder prefix as in `watch`.
      if (!o.keep.contains(path)) out.push_back(path);
    }
  }
  for (const auto& dir : o.watch_temps) {
    std::error_code ec;
    // The error_code forms keep a missing or vanishing folder from throwing; the search of that
    // folder just ends.
    for (std::filesystem::recursive_directory_iterator it(s.Root() / dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().find(".tmp-") == std::string::npos) continue;
      out.push_back(std::filesystem::relative(it->path(), s.Root()).string());
    }
  }
  return out;
}

}  // namespace

int KillRounds(int default_rounds) {
  const char* v = std::getenv("QO_KILL_ROUNDS");
  // Unset, "0", negative or non-numeric values all fall back to the default.
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : default_rounds;
}

std::string UserTempFolder() { return fmt::format("tmp/qo-{}", ::getuid()); }

std::string KillSoakReport::Summary(std::string_view name) const {
  return fmt::format("{}: {} of {} runs killed, {} leftovers after kills, {} after the next run", name, killed, runs,
                     leftovers.size(), left_after_next_run.size());
}

KillSoakReport RunKillSoak(const Sandbox& s, const KillSoakOptions& o, int rounds) {
  KillSoakReport report;
  auto reset = [&] {
    if (o.reset) o.reset();
  };
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    reset();
    auto r = s.Run(o.run);
    if (r.exit_code != 0) {
      report.failure = r.Describe();
      return report;
    }
  }
  // The mean of the three runs, with the time spent in reset included.
  auto whole = (std::chrono::steady_clock::now() - t0) / 3;
  std::mt19937 rng(o.seed);
  // A mean of 1 s gives 0 to 1,200,000 microseconds, so some draws fall past the usual end and the
  // run may finish unkilled.
  std::uniform_int_distribution<int64_t> pick(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole * 12 / 10).count());
  for (int i = 0; i < rounds; ++i) {
    reset();
    auto r = s.RunAndKill(o.run, std::chrono::microseconds(pick(rng)));
    ++report.runs;
    if (r.signal == SIGKILL) {
      // Death by another signal leaves exit_code at -1 and so counts as a failure below.
      ++report.killed;
    } else if (r.exit_code != 0) {
      report.failure = r.Describe();
      return report;
    }
    // Nothing is removed here between rounds, so a path may be found repeatedly; the set keeps it
    // once.
    for (auto& path : Leftovers(s, o)) report.leftovers.insert(std::move(path));
  }
  reset();
  auto r = s.Run(o.run);
  ++report.runs;
  if (r.exit_code != 0) report.failure = r.Describe();
  report.left_after_next_run = Leftovers(s, o);
  return report;
}

KillSoakReport ExpectKillsLeaveNothing(const Sandbox& s, const KillSoakOptions& o, std::string_view name) {
  KillSoakReport report = RunKillSoak(s, o, KillRounds(20));
  EXPECT_EQ(report.failure, "") << name;
  std::cerr << report.Summary(name) << "\n";
  // With no run killed, an empty leftover list would prove nothing.
  EXPECT_GT(report.killed, 0) << report.Summary(name);
  EXPECT_EQ(report.left_after_next_run, std::vector<std::string>{}) << report.Summary(name);
  return report;
}

}  // namespace qo::cmdtest
