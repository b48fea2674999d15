/*
 * Checks the JSON logger by the exact bytes it emits and the discarding logger by what its sink
 * accepts. Most tests get their logger from Capture, whose fixed clock makes whole lines
 * comparable with literals. Where the real clock runs, the timestamp is only parsed, and the
 * threaded test parses each line and counts them instead of expecting an order.
 */
#include "internal/logging/logging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

namespace qo::logging {
namespace {

// Collects lines; the clock is fixed.
struct Capture {
  std::string out;
  std::mutex mu;

  // The returned logger's sink keeps a pointer to this Capture, so the Capture must stay in place
  // and outlive the logger and the loggers derived from it.
  Logger Make(Level level, std::string name = "qo") {
    JSONOptions o;
    o.level = level;
    o.name = std::move(name);
    o.clock = [] {
      gofmt::Time t;
      t.unix_seconds = 1767366245;  // 2026-01-02T15:04:05Z
      return t;
    };
    return NewJSONLogger([this](std::string_view line) {
      // Loggers on several threads may share this sink, and std::string::append is not safe to run
      // concurrently.
      std::lock_guard lock(mu);
      out.append(line);
    }, o);
  }
};

constexpr const char* kTs = "\"ts\":\"2026-01-02T15:04:05Z\"";

// Comparing whole strings also pins the key order: level, ts, logger, msg, With fields, call
// fields, then error. Logged fields keep the order given, while keys inside a nlohmann::json
// object come out sorted, so {"z":1,"a":[1,2]} is expected as {"a":[1,2],"z":1}.
TEST(JSONLogger, Lines) {
  struct Case {
    const char* name;
    Level level;
    std::function<void(const Logger&)> log;
    // Includes the trailing newline; an empty string means the call must write nothing.
    std::string want;
  } cases[] = {
      {"info with fields", Level::kInfo, [](const Logger& l) { l.Info("hello", {{"n", 3}, {"ok", true}, {"s", "x"}}); },
       std::string("{\"level\":\"info\",") + kTs + ",\"logger\":\"qo\",\"msg\":\"hello\",\"n\":3,\"ok\":true,\"s\":\"x\"}\n"},
      {"debug dropped at info", Level::kInfo, [](const Logger& l) { l.Debug("hidden"); }, ""},
      {"debug kept at debug", Level::kDebug, [](const Logger& l) { l.Debug("shown"); },
       std::string("{\"level\":\"debug\",") + kTs + ",\"logger\":\"qo\",\"msg\":\"shown\"}\n"},
      {"warn", Level::kInfo, [](const Logger& l) { l.Warn("careful"); },
       std::string("{\"level\":\"warn\",") + kTs + ",\"logger\":\"qo\",\"msg\":\"careful\"}\n"},
      {"error with cause", Level::kInfo,
       [](const Logger& l) { l.Error(qo::New("boom"), "query to x failed", {{"attempt", 2}}); },
       std::string("{\"level\":\"error\",") + kTs + ",\"logger\":\"qo\",\"msg\":\"query to x failed\",\"attempt\":2,\"error\":\"boom\"}\n"},
      {"silenced but for fatal", Level::kFatal, [](const Logger& l) { l.Error("nope"); }, ""},
      {"values then call fields", Level::kInfo,
       [](const Logger& l) { l.With({{"a", 1}}).With({{"b", 2}}).Info("m", {{"c", 3}}); },
       std::string("{\"level\":\"info\",") + kTs + ",\"logger\":\"qo\",\"msg\":\"m\",\"a\":1,\"b\":2,\"c\":3}\n"},
      {"names join with dots", Level::kInfo, [](const Logger& l) { l.Named("kube").Named("rest").Info("m"); },
       std::string("{\"level\":\"info\",") + kTs + ",\"logger\":\"qo.kube.rest\",\"msg\":\"m\"}\n"},
      {"escaping without HTML escapes", Level::kInfo,
       [](const Logger& l) { l.Info("a \"q\" <b>\n\tü", {{"k\"", "\x01"}}); },
       std::string("{\"level\":\"info\",") + kTs +
           ",\"logger\":\"qo\",\"msg\":\"a \\\"q\\\" <b>\\n\\tü\",\"k\\\"\":\"\\u0001\"}\n"},
      {"structured values", Level::kInfo,
       [](const Logger& l) { l.Info("m", {{"obj", nlohmann::json{{"z", 1}, {"a", {1, 2}}}}, {"f", 1.5}}); },
       std::string("{\"level\":\"info\",") + kTs + ",\"logger\":\"qo\",\"msg\":\"m\",\"obj\":{\"a\":[1,2],\"z\":1},\"f\":1.5}\n"},
      {"values JSON cannot hold", Level::kInfo, [](const Logger& l) { l.Info("m", {{"x", std::nan("")}, {"y", -INFINITY}}); },
       std::string("{\"level\":\"info\",") + kTs + ",\"logger\":\"qo\",\"msg\":\"m\",\"x\":\"NaN\",\"y\":\"-Inf\"}\n"},
  };
  for (const auto& c : cases) {
    // A fresh Capture for each case keeps one case's output out of the next comparison.
    Capture cap;
    c.log(cap.Make(c.level));
    EXPECT_EQ(cap.out, c.want) << c.name;
  }
}

TEST(JSONLogger, UnnamedLoggerHasNoLoggerKey) {
  Capture cap;
  cap.Make(Level::kInfo, "").Info("m");
  EXPECT_EQ(cap.out, std::string("{\"level\":\"info\",") + kTs + ",\"msg\":\"m\"}\n");
}

TEST(JSONLogger, DebugEnabledFollowsLevel) {
  Capture cap;
  EXPECT_FALSE(cap.Make(Level::kInfo).DebugEnabled());
  EXPECT_TRUE(cap.Make(Level::kDebug).DebugEnabled());
  EXPECT_FALSE(Discard().DebugEnabled());
}

TEST(JSONLogger, DefaultTimeIsRFC3339) {
  std::string out;
  // No clock is set here, so the time differs on each run and can only be checked for its format.
  NewJSONLogger([&](std::string_view l) { out.append(l); }, JSONOptions{}).Info("m");
  auto v = nlohmann::json::parse(out);
  EXPECT_TRUE(gofmt::ParseRFC3339(v["ts"].get<std::string>()).has_value()) << out;
}

// If the logger passed a line to the sink in pieces, pieces from other threads could land between
// them; the lock in Capture covers one call only.
TEST(JSONLogger, ConcurrentLinesStayWhole) {
  Capture cap;
  Logger root = cap.Make(Level::kDebug);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run; root is taken by reference
    // and outlives them through the joins below.
    threads.emplace_back([&, t] {
      Logger l = root.With({{"thread", t}});
      for (int i = 0; i < 200; ++i) l.Debug("line", {{"i", i}});
    });
  }
  // cap.out is read without the lock below, which is sound only once the writers have finished.
  for (auto& th : threads) th.join();
  std::istringstream in(cap.out);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // With exceptions turned off, a broken line yields a discarded value, so the assertion can
    // print it.
    auto v = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << line;
    EXPECT_EQ(v["msg"], "line");
  }
  EXPECT_EQ(lines, 8 * 200);
}

TEST(Discard, WritesNothingAndStaysDiscarding) {
  Logger l = Discard().With({{"a", 1}}).Named("x");
  l.Info("m");
  l.Error(qo::New("e"), "m");
  // Discarded messages leave nothing to inspect, so the sink itself is asked, after With and
  // Named, whether it still refuses.
  EXPECT_FALSE(l.sink()->Enabled(0));
}

}  // namespace
}  // namespace qo::logging
