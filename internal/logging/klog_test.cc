/*
 * Tests which Kubernetes client messages reach the program's logger, and at what level. Capture
 * builds a JSON logger that appends to a string, and Summary condenses those lines to "level:msg"
 * for comparison. The routing is process-wide, so the Klog fixture resets it after each test.
 */
#include "internal/logging/klog.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/kube/klog/klog.h"

namespace qo::logging {
namespace {

// Collects the levels and messages of the lines a logger writes.
struct Capture {
  std::string out;

  Logger Make(Level level) {
    JSONOptions o;
    o.level = level;
    o.name = "qo";
    // The logger holds this Capture's address, so the Capture must stay in place and outlive any
    // logging through it.
    return NewJSONLogger([this](std::string_view line) { out.append(line); }, o);
  }

  // "level:msg" per line, space-separated.
  std::string Summary() const {
    std::istringstream in(out);
    std::string s;
    for (std::string line; std::getline(in, line);) {
      auto v = nlohmann::json::parse(line);
      if (!s.empty()) s += " ";
      s += v["level"].get<std::string>() + ":" + v["msg"].get<std::string>();
      if (v.contains("logger") && v["logger"] != "qo") s += "@" + v["logger"].get<std::string>();
    }
    return s;
  }
};

class Klog : public ::testing::Test {
 protected:
  // Without this, the next test would inherit a sink that writes to a destroyed Capture.
  void TearDown() override { ResetKlog(); }

  static void LogLevels(int from, int to) {
    for (int level = from; level <= to; ++level) KlogInfo(level, "v" + std::to_string(level));
  }
};

TEST_F(Klog, NothingArrivesWithoutRouting) {
  // --debug given once: the routing is not installed.
  Capture cap;
  Logger program = cap.Make(Level::kDebug);
  program.Debug("own");
  // Level 0 passes the default verbosity of 0, but there is no sink to receive it.
  LogLevels(0, 9);
  EXPECT_EQ(cap.Summary(), "debug:own");
  EXPECT_EQ(KlogVerbosity(), 0);
}

TEST_F(Klog, KubernetesClientLogFollowsTheRouting) {
  Capture cap;
  klog::Info(0, "before");
  SetKlogLogger(3, cap.Make(Level::kDebug));
  // Verbosity is 3 + 3 = 6, so k7 is dropped, while k5 and k6 lie above 3 and arrive as debug.
  for (int level = 5; level <= 7; ++level) klog::Info(level, "k" + std::to_string(level));
  EXPECT_TRUE(klog::V(6));
  ResetKlog();
  klog::Info(0, "after");
  EXPECT_FALSE(klog::V(1));
  EXPECT_EQ(cap.Summary(), "debug:k5 debug:k6");
}

TEST_F(Klog, DebugTwiceRoutesWithVerbosityFive) {
  Capture cap;
  SetKlogLogger(2, cap.Make(Level::kDebug));
  EXPECT_EQ(KlogVerbosity(), 5);
  LogLevels(0, 7);
  EXPECT_EQ(cap.Summary(), "info:v0 info:v1 info:v2 info:v3 debug:v4 debug:v5");
}

TEST_F(Klog, InfoLevelLoggerDropsMappedDebugLines) {
  Capture cap;
  SetKlogLogger(1, cap.Make(Level::kInfo));
  EXPECT_EQ(KlogVerbosity(), 4);
  // Two filters act in turn: verbosity 1 + 3 = 4 stops level 5, and level 4 gets through but maps
  // to debug, which is below the logger's minimum of info.
  LogLevels(2, 5);
  EXPECT_EQ(cap.Summary(), "info:v2 info:v3");
}

TEST_F(Klog, LastCallWins) {
  Capture first, second;
  SetKlogLogger(2, first.Make(Level::kDebug));
  SetKlogLogger(3, second.Make(Level::kDebug));
  // Level 6 passes because the second call raised the verbosity from 5 to 6.
  LogLevels(6, 6);
  EXPECT_EQ(first.Summary(), "");
  EXPECT_EQ(second.Summary(), "debug:v6");
}

TEST_F(Klog, ErrorsPassThrough) {
  Capture cap;
  SetKlogLogger(2, cap.Make(Level::kDebug));
  auto err = qo::New("refused");
  KlogError(&err, "request failed");
  EXPECT_EQ(cap.Summary(), "error:request failed");
  EXPECT_NE(cap.out.find("\"error\":\"refused\""), std::string::npos);
}

TEST(KlogFilter, DerivedSinksKeepTheLevelMapping) {
  Capture cap;
  auto filter = std::make_shared<KlogFilter>(cap.Make(Level::kDebug).sink());
  EXPECT_TRUE(filter->Enabled(99));
  // Level 2 comes out as info because the derived sink is still a KlogFilter; passed straight to
  // the JSON sink it would be a debug line.
  filter->WithValues({{"verb", "GET"}})->Info(2, "values", {});
  filter->WithName("rest")->Info(2, "named", {});
  auto* cd = dynamic_cast<CallDepthSink*>(filter.get());
  ASSERT_NE(cd, nullptr);
  cd->WithCallDepth(2)->Info(5, "depth", {});
  EXPECT_EQ(cap.Summary(), "info:values info:named@qo.rest debug:depth");
  EXPECT_NE(cap.out.find("\"verb\":\"GET\""), std::string::npos);
}

TEST(KlogToLogrLevel, Table) {
  struct Case {
    int klog;
    int v;
  } cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 1}, {5, 1}, {10, 1}};
  for (const auto& c : cases) EXPECT_EQ(KlogToLogrLevel(c.klog), c.v) << c.klog;
}

}  // namespace
}  // namespace qo::logging
