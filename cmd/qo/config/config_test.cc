/*
 * Runs the qo binary in a sandboxed home and checks what `config get` and `config set` print, how
 * they exit and what they leave in the configuration file. Runs that share a Sandbox share one
 * home, so a stored key carries over to the next run and the order of steps inside a test matters.
 * The first tests pin the output, the stored JSON and the refusals; the later ones run writers in
 * parallel, hold the lock, kill a writer midway or close its stdout, and then read the file back
 * to show that it is still whole.
 */
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "testing/cmdtest/cmdtest.h"

namespace qo {
namespace {

// Relative to the sandbox root, as ReadFile and WriteFile take it. The calls to stat and chmod
// need the full path, which is built from s.Home().
constexpr std::string_view kFile = "home/.qo/config.json";

// A mere read also sets up the folder and the file, since GetCmd::Run initializes the source
// before it reads.
TEST(ConfigCmdTest, GetCreatesFolderAndFile) {
  cmdtest::Sandbox s;
  auto r = s.Run({"config", "get"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The template puts its newline before each key, so without keys only the header line remains.
  EXPECT_EQ(r.stdout_text, "Configuration:\n");
  struct stat st {};
  ASSERT_EQ(stat((s.Home() / ".qo").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((s.Home() / ".qo" / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new file has no bytes at all, not even {}. Empty content therefore has to be read as a
  // configuration without keys, which the exit code above confirms.
  EXPECT_EQ(s.ReadFile(kFile), "");
}

TEST(ConfigCmdTest, SetTwiceThenRemove) {
  cmdtest::Sandbox s;
  auto r = s.Run({"config", "set", "telemetry.disabled", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Configuration updated: telemetry.disabled = true\n");
  // The value is stored as the JSON string "true", not as a JSON boolean.
  const std::string written =
      "{\n  \"morvane\": {\n    \"default\": \"\",\n    \"configuration\": {\n"
      "      \"telemetry.disabled\": \"true\"\n    }\n  }\n}";
  EXPECT_EQ(s.ReadFile(kFile), written);

  // The second run does not write: a changed mode would be reset otherwise.
  chmod((s.Home() / ".qo" / "config.json").c_str(), 0640);
  struct stat before {};
  stat((s.Home() / ".qo" / "config.json").c_str(), &before);
  r = s.Run({"config", "set", "telemetry.disabled", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Configuration already set: telemetry.disabled = true\n");
  struct stat after {};
  stat((s.Home() / ".qo" / "config.json").c_str(), &after);
  // The same inode before and after shows that the second run did not put a new file in the place
  // of the old one.
  EXPECT_EQ(before.st_ino, after.st_ino);

  r = s.Run({"config", "get"});
  EXPECT_EQ(r.stdout_text, "Configuration:\n- telemetry.disabled = true\n");

  r = s.Run({"config", "set", "telemetry.disabled", ""});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Configuration updated: telemetry.disabled = \n");
  // Removing the last key drops the whole "configuration" object; no empty one stays behind.
  EXPECT_EQ(s.ReadFile(kFile), "{\n  \"morvane\": {\n    \"default\": \"\"\n  }\n}");
  // The file keeps its mode across the rewrite.
  stat((s.Home() / ".qo" / "config.json").c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
}

// --format json and yaml print the keys as one object; the default form is
// the list of lines.
TEST(ConfigCmdTest, GetHonoursTheFormat) {
  cmdtest::Sandbox s;
  struct Case {
    std::vector<std::string> format;
    std::string empty;
    std::string set;
  };
  const std::vector<Case> cases = {
      {{}, "Configuration:\n", "Configuration:\n- telemetry.disabled = true\n"},
      {{"--format", "json"}, "{}\n", "{\"telemetry.disabled\":\"true\"}\n"},
      {{"--format", "yaml"}, "{}\n", "telemetry.disabled: \"true\"\n"},
  };
  // The pass without keys has to come first: the key set in the second pass stays in the shared
  // sandbox and would break the expectations for empty output.
  for (bool with_key : {false, true}) {
    if (with_key) {
      ASSERT_EQ(s.Run({"config", "set", "telemetry.disabled", "true"}).exit_code, 0);
    }
    for (const Case& c : cases) {
      std::vector<std::string> args = {"config", "get"};
      args.insert(args.end(), c.format.begin(), c.format.end());
      SCOPED_TRACE(fmt::format("{} {}", fmt::join(args, " "), with_key ? "with a key" : "without keys"));
      auto r = s.Run(args);
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_EQ(r.stdout_text, with_key ? c.set : c.empty);
    }
  }
}

// Internal keys are left out of the printed list and of completion, but `set` looks its key up in
// the full map of flags and so stores them as well.
TEST(ConfigCmdTest, InternalKeysAreAccepted) {
  cmdtest::Sandbox s;
  auto r = s.Run({"config", "set", "telemetry.endpoint", "localhost:4317"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Configuration updated: telemetry.endpoint = localhost:4317\n");
}

// The report is split: the list of keys goes to stdout and the error to stderr. The list shows
// telemetry.disabled alone because the loop in SetCmd::Run passes over flags marked Internal.
TEST(ConfigCmdTest, UnknownKeyListsValidKeysAndFails) {
  cmdtest::Sandbox s;
  // Seeded in compact form on purpose: a rewrite would indent the JSON, so the comparison at the
  // end also catches one that keeps the content.
  s.WriteFile(kFile, R"({"morvane":{"default":"x"}})");
  auto r = s.Run({"config", "set", "telemetry.bogus", "1"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Invalid configuration key: telemetry.bogus\n"
            "Valid configuration keys:\n"
            "- telemetry.disabled: Set to true to disable telemetry.\n");
  EXPECT_EQ(r.stderr_text, "qo: error: invalid configuration key: telemetry.bogus\n");
  EXPECT_EQ(s.ReadFile(kFile), R"({"morvane":{"default":"x"}})");
}

TEST(ConfigCmdTest, BrokenFileIsNamedAndKept) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string content;
  };
  // Three ways to be unreadable: JSON cut off inside a string, text that is not JSON, and valid
  // JSON with an array where an object belongs.
  std::vector<Case> cases = {
      {"get, truncated", {"config", "get"}, R"({"morvane":{"default":"a","profi)"},
      {"set, not JSON", {"config", "set", "telemetry.disabled", "true"}, "telemetry.disabled=true\n"},
      {"set, wrong shape", {"config", "set", "telemetry.disabled", "true"}, R"({"morvane":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmdtest::Sandbox s;
    auto path = s.WriteFile(kFile, c.content);
    auto r = s.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // Only the start of the message is pinned, up to the path and a colon. The rest describes the
    // parse failure and differs from case to case.
    EXPECT_THAT(r.stderr_text,
                testing::StartsWith("qo: error: failed to read config: invalid configuration file " + path.string() +
                                    ": "));
    // `set` reads before it writes, so a failed read ends the run with the user's bytes untouched
    // and still open to repair by hand.
    EXPECT_EQ(s.ReadFile(kFile), c.content);
  }
}

// The failure comes from Initialize, before any file is read, hence a different prefix from that
// of a broken file.
TEST(ConfigCmdTest, NoHome) {
  cmdtest::Sandbox s;
  s.UnsetEnv("HOME");
  auto r = s.Run({"config", "get"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text, "qo: error: failed to initialize config: $HOME is not defined\n");
}

TEST(ConfigCmdTest, Help) {
  cmdtest::Sandbox s;
  auto r = s.Run({"--help"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(r.stdout_text, testing::HasSubstr("Manage global configuration settings."));
  r = s.Run({"config", "set", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(r.stdout_text, testing::HasSubstr("qo config set telemetry.disabled true"));
  // A missing value is a usage error with exit code 80, apart from the 1 of a command that ran and
  // failed. Removing a key takes an explicit empty argument.
  r = s.Run({"config", "set", "telemetry.disabled"});
  EXPECT_EQ(r.exit_code, 80) << r.Describe();
}

TEST(ConfigCmdTest, BooleanKeysRefuseOtherValues) {
  cmdtest::Sandbox s;
  const std::string before = R"({"morvane":{"default":""}})";
  s.WriteFile(kFile, before);
  for (const char* key : {"telemetry.disabled", "telemetry.debug", "telemetry.insecure"}) {
    // "tRue" and " true" show that the match is exact: neither mixed case nor surrounding blanks
    // are forgiven.
    for (const char* value : {"yes", "no", "on", "tRue", " true"}) {
      auto r = s.Run({"config", "set", key, value});
      EXPECT_EQ(r.exit_code, 1) << key << "=" << value << "\n" << r.Describe();
      EXPECT_EQ(r.stdout_text, "");
      EXPECT_EQ(r.stderr_text, fmt::format("qo: error: invalid value \"{}\" for {}: accepted values are true, false, "
                                           "1, 0, t, f, T, F, TRUE, FALSE, True and False\n",
                                           value, key));
      EXPECT_EQ(s.ReadFile(kFile), before);
    }
  }
  // The forms the reader parses are accepted; other keys take any text.
  for (const char* value : {"True", "0", "f", "FALSE"}) {
    // These runs share one sandbox and each value differs from the one before, so none of them
    // takes the "already set" path.
    auto r = s.Run({"config", "set", "telemetry.debug", value});
    EXPECT_EQ(r.exit_code, 0) << value << "\n" << r.Describe();
  }
  auto r = s.Run({"config", "set", "telemetry.identity", "yes"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // So is the empty value, which removes the key.
  r = s.Run({"config", "set", "telemetry.debug", ""});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // The loop above left FALSE under this key, so the empty value is a real change and is reported
  // as an update.
  EXPECT_EQ(r.stdout_text, "Configuration updated: telemetry.debug = \n");
}

// Renaming a new file over the link would replace the link and leave the dotfiles copy stale. The
// write has to land in the link's target instead.
TEST(ConfigCmdTest, SymlinkedFileStaysALinkAndItsTargetIsWritten) {
  cmdtest::Sandbox s;
  // ~/.qo/config.json -> ../dotfiles/qo/config.json, kept in a folder of its own.
  auto target = s.WriteFile("home/dotfiles/qo/config.json", R"({"morvane":{"default":""}})");
  // A mode other than the 0600 of a newly created file, so that a kept mode can be told from a
  // fresh one.
  chmod(target.c_str(), 0640);
  std::filesystem::create_directories(s.Home() / ".qo");
  // A relative link resolves against the folder that holds it, here .qo, and not against the
  // working directory.
  std::filesystem::create_symlink("../dotfiles/qo/config.json", s.Home() / ".qo" / "config.json");

  auto r = s.Run({"config", "set", "telemetry.disabled", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(std::filesystem::is_symlink(s.Home() / ".qo" / "config.json"));
  EXPECT_EQ(s.ReadFile("home/dotfiles/qo/config.json"),
            "{\n  \"morvane\": {\n    \"default\": \"\",\n    \"configuration\": {\n"
            "      \"telemetry.disabled\": \"true\"\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Neither the link's folder nor the target's may keep a lock or temporary file after the run.
  EXPECT_EQ(s.List("home/.qo"), std::vector<std::string>{"config.json"});
  EXPECT_EQ(s.List("home/dotfiles/qo"), std::vector<std::string>{"config.json"});

  r = s.Run({"config", "get"});
  EXPECT_EQ(r.stdout_text, "Configuration:\n- telemetry.disabled = true\n");
}

// Without a lock that spans read and write, both runs could read the empty file, and the later
// writer would then store its own key alone. One round may miss that overlap, so the race is
// repeated 100 times.
TEST(ConfigCmdTest, ParallelSetsOfDifferentKeysKeepBoth) {
  cmdtest::Sandbox s;
  for (int round = 0; round < 100; ++round) {
    // Emptied each round; otherwise a key kept from the round before would hide a lost update.
    s.WriteFile(kFile, "");
    cmdtest::RunResult a, b;
    std::thread other([&] { b = s.Run({"config", "set", "telemetry.insecure", "true"}); });
    a = s.Run({"config", "set", "telemetry.debug", "true"});
    // The join must come before the assertions: b is written by the other thread, and an ASSERT
    // that returned while the thread was still joinable would terminate the test process.
    other.join();
    ASSERT_EQ(a.exit_code, 0) << a.Describe();
    ASSERT_EQ(b.exit_code, 0) << b.Describe();
    auto text = s.ReadFile(kFile).value_or("");
    auto cfg = ::qo::config::Parse(text);
    ASSERT_TRUE(cfg) << text;
    const auto& keys = cfg->Morvane.Configuration;
    ASSERT_TRUE(keys.contains("telemetry.debug") && keys.contains("telemetry.insecure"))
        << "round " << round << " lost a key:\n" << text;
  }
  EXPECT_EQ(s.List("home/.qo"), std::vector<std::string>{"config.json"});
}

// A lock file left by someone else is not taken over. The run waits, gives up and names the file
// to remove.
TEST(ConfigCmdTest, AWriterHeldUpTooLongGivesAClearError) {
  cmdtest::Sandbox s;
  s.WriteFile(kFile, "");
  // A lock file that no qo process holds the lock of: kubectl's form.
  s.WriteFile("home/.qo/config.json.lock", "");
  auto start = std::chrono::steady_clock::now();
  auto r = s.Run({"config", "set", "telemetry.debug", "true"});
  // The bound lies 100 ms below the 5 s that the message states, which leaves room for timing
  // differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::string lock = (s.Home() / ".qo" / "config.json.lock").string();
  EXPECT_EQ(r.stderr_text, fmt::format("qo: error: failed to lock config: cannot lock {0}: {1} is held by another "
                                       "process (waited 5s); if no qo or kubectl is running, remove {1}\n",
                                       (s.Home() / ".qo" / "config.json").string(), lock));
  // The lock is taken before the read and the write, so a run that fails to get it changes
  // nothing.
  EXPECT_EQ(s.ReadFile(kFile), "");
}

// How many runs each of the kill tests makes per worker; QO_KILL_ROUNDS
// raises it for a longer soak (bench/kill_soak).
int KillRounds() {
  const char* v = std::getenv("QO_KILL_ROUNDS");
  // atoi yields 0 for text that is not a number, so an unset variable, "abc", "0" and "-3" all
  // give 75, while "500" gives 500.
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 75;
}

// Each worker kills `set` at random moments in a sandbox of its own. After a kill the file must
// parse and hold either the previous value or the new one, and a final undisturbed run must
// succeed and leave no stray files.
TEST(ConfigCmdTest, KilledAtAnyMomentLeavesAWholeFileAndNothingElse) {
  constexpr int kWorkers = 4;
  std::vector<std::thread> workers;
  std::atomic<int> killed{0};
  for (int w = 0; w < kWorkers; ++w) {
    // w is copied because the loop goes on changing it; killed is shared by reference and
    // therefore atomic.
    workers.emplace_back([&, w] {
      cmdtest::Sandbox s;
      s.WriteFile(kFile, R"({"morvane":{"default":"","configuration":{"telemetry.endpoint":"start"}}})");
      // How long a whole run takes here, to kill anywhere inside one.
      auto t0 = std::chrono::steady_clock::now();
      // The values run start0, start1, start0, each different from the one stored, so all three
      // runs really write. A repeated value would return early and make the measured time too
      // short.
      for (int i = 0; i < 3; ++i) s.Run({"config", "set", "telemetry.endpoint", "start" + std::to_string(i % 2)});
      auto run = (std::chrono::steady_clock::now() - t0) / 3;
      // A fixed seed for each worker, 1 for worker 0 and 7920 for worker 1, keeps the drawn delays
      // repeatable and different between workers.
      std::mt19937 rng(static_cast<unsigned>(w * 7919 + 1));
      // Delays reach 120% of the mean run: for a run of 10 ms they lie between 0 and 12000
      // microseconds, so a kill may come at the very start or after the end.
      std::uniform_int_distribution<int64_t> pick(
          0, std::chrono::duration_cast<std::chrono::microseconds>(run * 12 / 10).count());
      std::string last = "start0";
      const int rounds = KillRounds();
      for (int i = 0; i < rounds; ++i) {
        std::string value = fmt::format("w{}-{}", w, i);
        auto r = s.RunAndKill({.args = {"config", "set", "telemetry.endpoint", value}},
                              std::chrono::microseconds(pick(rng)));
        if (r.signal == SIGKILL) killed++;
        // A run may finish before its kill, but then it has to succeed. A failed ASSERT here
        // returns from this worker's lambda only; the other workers go on.
        ASSERT_TRUE(r.signal == SIGKILL || r.exit_code == 0) << r.Describe();
        auto text = s.ReadFile(kFile).value_or("");
        auto cfg = ::qo::config::Parse(text);
        // Empty text needs its own check, since an empty file counts as a valid configuration
        // although the key would be lost.
        ASSERT_TRUE(cfg && !text.empty()) << "torn or empty after kill " << i << ": [" << text << "]";
        std::string now = cfg->GetBaseConfigurationValue("telemetry.endpoint", "");
        ASSERT_TRUE(now == last || now == value) << now << " after " << last << ", writing " << value;
        // Follows the file and not the value just sent, because a killed run may or may not have
        // got as far as replacing it.
        last = now;
      }
      // This run has to get past whatever lock or temporary file the last kill left behind.
      auto r = s.Run({"config", "set", "telemetry.endpoint", "final"});
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_EQ(s.List("home/.qo"), std::vector<std::string>{"config.json"}) << "a later run cleans up";
    });
  }
  for (auto& t : workers) t.join();
  // Guards against a hollow pass: if every run had finished before its kill, the checks above
  // would have shown nothing.
  EXPECT_GT(killed.load(), 0);
}

// Output that cannot be written is an error, whatever the command.
TEST(ConfigCmdTest, UnwritableOutputFails) {
  cmdtest::Sandbox s;
  struct Case {
    std::string name, redirect, want;
    std::vector<std::string> args;
  };
  // `>/dev/full` makes writes fail for lack of space and `>&-` starts qo without descriptor 1. The
  // `set` case is the only one that stores a key, which the file check after the loop relies on.
  const Case cases[] = {
      {"full disk", ">/dev/full", "qo: error: write /dev/stdout: no space left on device\n", {"config", "get"}},
      {"closed", ">&-", "qo: error: write /dev/stdout: bad file descriptor\n", {"config", "get"}},
      {"help, full disk", ">/dev/full", "qo: error: write /dev/stdout: no space left on device\n", {"--help"}},
      {"help, closed", ">&-", "qo: error: write /dev/stdout: bad file descriptor\n", {"--help"}},
      {"set, closed", ">&-", "qo: error: write /dev/stdout: bad file descriptor\n",
       {"config", "set", "telemetry.debug", "true"}},
  };
  for (const auto& c : cases) {
    // With `sh -c`, the argument after the script becomes $0 and the others "$@", so the script
    // runs qo with the case's arguments. exec replaces the shell, which makes the exit code qo's
    // own.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + c.redirect, cmdtest::QoBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s.Run({.args = args, .program = "/bin/sh"});
    // The `set` case fails as well although its value is stored, because the file is written
    // before the line is printed.
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.Describe();
    EXPECT_EQ(r.stderr_text, c.want) << c.name;
  }
  // The closed stdout was not taken by the configuration file.
  EXPECT_EQ(s.ReadFile(kFile), "{\n  \"morvane\": {\n    \"default\": \"\",\n    \"configuration\": {\n"
                               "      \"telemetry.debug\": \"true\"\n    }\n  }\n}");
}

TEST(ConfigCmdTest, FilesThatAreNotRegularOrTooLargeAreRefused) {
  cmdtest::Sandbox s;
  std::filesystem::create_directories(s.Home() / ".qo");
  std::string path = (s.Home() / ".qo" / "config.json").string();
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // here; the timeout turns such a hang into a failure.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto r = s.Run({.args = {"config", "get"}, .timeout = std::chrono::seconds(20)});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text, "qo: error: failed to read config: read " + path + ": not a regular file\n");

  std::filesystem::remove(path);
  // The link leads to a device that never ends. The type that counts is that of the link's target,
  // not of the link.
  std::filesystem::create_symlink("/dev/zero", path);
  r = s.Run({"config", "set", "telemetry.debug", "true"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text, "qo: error: failed to read config: read " + path + ": not a regular file\n");

  std::filesystem::remove(path);
  // 16 << 20 is 16777216 blanks, and the braces put the file two bytes over the limit. Leading
  // blanks are legal JSON, so size is the only reason to refuse it.
  s.WriteFile(kFile, std::string(16 << 20, ' ') + "{}");
  r = s.Run({"config", "get"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.stderr_text, "qo: error: failed to read config: read " + path +
                               ": larger than 16 MiB, the limit for a configuration file\n");
}

}  // namespace
}  // namespace qo
