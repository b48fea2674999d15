// Kills a command with SIGKILL at random moments, again and again, and
// looks at what the killed runs left behind, for the tests that prove a
// later run sweeps it.
//
//   cmdtest::KillSoakOptions o{.run = {.args = {"space", "billing", "report", "update", "t.tgz", "s.tgz"}},
//                              .watch = {"work", "tmp", cmdtest::UserTempFolder()},
//                              .keep = {"work/t.tgz", "work/s.tgz", cmdtest::UserTempFolder()}};
//   cmdtest::ExpectKillsLeaveNothing(s, o, "billing report update");
//
// The runs are timed first (three whole runs); each killed run then gets
// its SIGKILL at a moment drawn uniformly from zero to 1.2 times that time.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/cmdtest/cmdtest.h"

namespace qo::cmdtest {

// How many killed runs a soak makes: QO_KILL_ROUNDS when set (bench/killsoak
// raises it), else `default_rounds`.
int KillRounds(int default_rounds);

// The per-user temporary folder of the sandbox's TMPDIR, relative to the
// sandbox root ("tmp/qo-UID").
std::string UserTempFolder();

struct KillSoakOptions {
  RunOptions run;
  // Folders below the sandbox root whose entries are looked at: each one
  // not in `keep` is a leftover.
  std::vector<std::string> watch;
  // Folders below the root searched to any depth for temporary copies
  // (names holding ".tmp-"), such as caches full of wanted files.
  std::vector<std::string> watch_temps;
  // Paths below the root (as "folder/name") that belong there: the inputs,
  // the outputs, the watched folders themselves.
  std::set<std::string> keep;
  // Called before every run: puts the inputs back.
  std::function<void()> reset;
  unsigned seed = 1;
};

struct KillSoakReport {
  int runs = 0;
  int killed = 0;
  // Leftovers found after killed runs: each path counted once, however many
  // runs it outlived.
  std::set<std::string> leftovers;
  // Those of the killed runs' leftovers found again after one whole run at
  // the end, and anything else left then. Empty when the command sweeps.
  std::vector<std::string> left_after_next_run;
  // A run that ended neither by the kill nor with status 0.
  std::string failure;

  // "NAME: K of R runs killed, L leftovers after kills, N after the next run".
  std::string Summary(std::string_view name) const;
};

// Soaks the command: `rounds` killed runs, then one whole run. The whole
// run must succeed (its failure goes to `failure`).
KillSoakReport RunKillSoak(const Sandbox& s, const KillSoakOptions& o, int rounds);

// The test of a writer of temporary work: RunKillSoak with KillRounds(20),
// whose summary goes to stderr (bench/killsoak collects the lines), and the
// expectations: every run succeeds or is killed, some are killed, and
// nothing is left after the next run. Returns the report.
KillSoakReport ExpectKillsLeaveNothing(const Sandbox& s, const KillSoakOptions& o, std::string_view name);

}  // namespace qo::cmdtest
