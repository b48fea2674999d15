/*
 * Tests the log collector without a Docker engine. A fake client serves multiplexed streams from a
 * table keyed by container name and records the "since" value of each request. The main test
 * follows the real order of use: annotate, fill the table under the generated names, collect,
 * write. The others check name truncation and that a failing client factory leaves no output.
 */
#include "internal/render/function_logs.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crossplane/render/runtime.h"
#include "lib/docker/stdcopy.h"
#include "testing/matchers/matchers.h"

namespace qo::render {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
namespace xp = crossplane::render;

xp::Function Fn(std::string name, std::map<std::string, std::string> annotations = {}) {
  xp::Function f;
  f.metadata.name = std::move(name);
  f.metadata.annotations = std::move(annotations);
  return f;
}

// Serves a string in pieces as large as the caller's buffer; once pos_ reaches the end, Read
// returns 0, which marks the end of the stream.
class StringSource : public tar::Source {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Logs from a table: container name to multiplexed stream (or an error).
class FakeClient : public DockerLogsClient {
 public:
  explicit FakeClient(std::map<std::string, std::string> streams, std::vector<std::string>* since)
      : streams_(std::move(streams)), since_(since) {}
  Result<std::unique_ptr<tar::Source>> ContainerLogs(const ctx::Ctx&, std::string_view container,
                                                     const docker::LogsOptions& opts) override {
    // Recorded before the lookup, so requests for unknown containers count too. The vector belongs
    // to the test and has to outlive the client.
    since_->push_back(opts.since);
    auto it = streams_.find(std::string(container));
    if (it == streams_.end()) return Fail(Errorf("No such container: {}", container));
    return std::unique_ptr<tar::Source>(std::make_unique<StringSource>(it->second));
  }

 private:
  std::map<std::string, std::string> streams_;
  std::vector<std::string>* since_;
};

std::string Frame(uint8_t stream, std::string_view text) { return docker::FrameHeader(stream, text.size()) + std::string(text); }

TEST(FunctionLogCollectorTest, ContainerNames) {
  EXPECT_THAT(FunctionLogCollector::ContainerName("fn"), MatchesRegex("qo-render-fn-[0-9a-f]{8}"));
  std::string sixty(60, 'a');
  std::string name = FunctionLogCollector::ContainerName(sixty);
  // 54 bytes of cut name, "-" and 8 digits make 63.
  EXPECT_EQ(name.size(), 63u);
  EXPECT_EQ(name.substr(0, 54), "qo-render-" + std::string(44, 'a'));
  // The cut falls right after a run of "-", which goes.
  std::string dashed = std::string(43, 'b') + "---xyz";
  // 10 bytes of prefix and 43 of "b" leave room for one "-" before the cut at 54. That one is
  // stripped, so a single "-" stands before the suffix.
  EXPECT_THAT(FunctionLogCollector::ContainerName(dashed), MatchesRegex("qo-render-b{43}-[0-9a-f]{8}"));
}

TEST(FunctionLogCollectorTest, AnnotatesCollectsAndWrites) {
  std::vector<std::string> since;
  std::map<std::string, std::string> streams;
  // The factory captures streams by reference and copies it only when Collect calls it, which lets
  // the test add entries after the generated names are known.
  FunctionLogCollector c(
      {}, [&]() -> Result<std::unique_ptr<DockerLogsClient>> { return std::make_unique<FakeClient>(streams, &since); },
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789)));
  std::vector<xp::Function> fns = {
      Fn("b"), Fn("dev", {{std::string(xp::kAnnotationRuntime), "Development"}}),
      Fn("a", {{std::string(xp::kAnnotationRuntime), "Docker"}, {std::string(xp::kAnnotationRuntimeDockerName), "mine"}}),
      Fn("quiet"), Fn("gone")};
  c.AnnotateFunctions(fns);
  EXPECT_FALSE(fns[1].metadata.annotations.contains(std::string(xp::kAnnotationRuntimeDockerName)));
  EXPECT_EQ(c.Containers().at("a"), "mine");
  const std::string b = c.Containers().at("b");
  EXPECT_EQ(fns[0].metadata.annotations.at(std::string(xp::kAnnotationRuntimeDockerName)), b);
  // Stream 1 is standard output and 2 standard error; alternating them shows that the collected
  // text keeps frame order.
  streams[b] = Frame(1, "out 1\n") + Frame(2, "err 1\n") + Frame(1, "out 2\n");
  streams["mine"] = Frame(2, "a says hi\n");
  // "quiet" has an empty stream and "gone" has no entry at all, so its request fails; neither may
  // appear among the names or stop the others.
  streams[c.Containers().at("quiet")] = "";
  c.Collect(ctx::Background());
  EXPECT_THAT(c.FunctionNames(), ElementsAre("a", "b"));
  EXPECT_EQ(c.Logs().at("b"), "out 1\nerr 1\nout 2\n");
  // Four requests, for "a", "b", "gone" and "quiet", all with the same start time; "dev" is not
  // asked for because it does not run in Docker.
  EXPECT_THAT(since, ElementsAre("1700000000.123456789", "1700000000.123456789", "1700000000.123456789",
                                 "1700000000.123456789"));
  std::ostringstream out;
  c.WriteLogs(out);
  EXPECT_EQ(out.str(),
            "\n--- Function Logs ---\n\n=== Function: a ===\na says hi\n\n=== Function: b ===\nout 1\nerr 1\nout 2\n"
            "\n--- End Function Logs ---\n");
}

TEST(FunctionLogCollectorTest, NothingCollectedWritesNothing) {
  int made = 0;
  FunctionLogCollector c({}, [&]() -> Result<std::unique_ptr<DockerLogsClient>> {
    ++made;
    return Fail("no engine");
  });
  c.Collect(ctx::Background());
  EXPECT_EQ(made, 0);  // no container: no client
  std::vector<xp::Function> fns = {Fn("f")};
  c.AnnotateFunctions(fns);
  c.Collect(ctx::Background());
  // One container is now known, so the factory is called once; its error stays inside Collect and
  // leaves the logs empty.
  EXPECT_EQ(made, 1);
  std::ostringstream out;
  c.WriteLogs(out);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qo::render
