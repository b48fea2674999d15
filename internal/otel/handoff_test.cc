#include "internal/otel/handoff.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/otel/collector_fake.h"

namespace qo::otel {
namespace {

using namespace std::chrono_literals;
using testing::FakeCollector;

HandOff Sample() {
  HandOff h;
  h.endpoint = "127.0.0.1:4317";
  h.headers = {{"x-morvane-identity", "id-1"}, {"x-morvane-authorization", "Bearer k"}};
  h.insecure = true;
  h.debug = true;
  h.scope = "qo-cli";
  h.resource.attributes = {String("service.name", "qo-cli"), String("service.instance.id", "id-1")};
  SpanData s;
  s.trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  s.span_id = {8, 7, 6, 5, 4, 3, 2, 1};
  s.name = "qo-license";
  s.start_unix_nano = 1700000000000000000ull;
  s.end_unix_nano = 1700000000500000000ull;
  // One attribute for each of the five value tags. The -2 crosses as an unsigned 64-bit integer
  // and must come back negative, and the empty list element must survive as a bare zero length.
  s.attributes = {String("command.full", "qo license"), Bool("ci.env", true), Int("flags.count", -2),
                  Attribute{"ratio", Value(0.25)}, Strings("flags.set", {"a", "", "b"})};
  s.events = {Event{"version.build", 1700000000100000000ull, {String("version.client", "v0.1.0")}},
              Event{"user", 1700000000200000000ull, {}}};
  // The highest status the decoder accepts; a larger byte makes it refuse the hand-off.
  s.status = StatusCode::kError;
  s.status_message = "*errors.errorString";
  // The default span covers empty texts and lists, and shows that decoding resumes at the right
  // byte after a full span.
  h.spans = {s, SpanData{}};
  h.deadline_unix_nano = 1700000001000000000ull;
  return h;
}

void ExpectSame(const HandOff& a, const HandOff& b) {
  EXPECT_EQ(a.endpoint, b.endpoint);
  EXPECT_EQ(a.headers, b.headers);
  EXPECT_EQ(a.insecure, b.insecure);
  EXPECT_EQ(a.debug, b.debug);
  EXPECT_EQ(a.scope, b.scope);
  EXPECT_EQ(a.resource.attributes, b.resource.attributes);
  EXPECT_EQ(a.deadline_unix_nano, b.deadline_unix_nano);
  // ASSERT rather than EXPECT, because the loop indexes both lists by the first one's size.
  ASSERT_EQ(a.spans.size(), b.spans.size());
  for (size_t i = 0; i < a.spans.size(); ++i) {
    const SpanData &x = a.spans[i], &y = b.spans[i];
    EXPECT_EQ(x.trace_id, y.trace_id);
    EXPECT_EQ(x.span_id, y.span_id);
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.start_unix_nano, y.start_unix_nano);
    EXPECT_EQ(x.end_unix_nano, y.end_unix_nano);
    EXPECT_EQ(x.attributes, y.attributes);
    ASSERT_EQ(x.events.size(), y.events.size());
    for (size_t j = 0; j < x.events.size(); ++j) {
      EXPECT_EQ(x.events[j].name, y.events[j].name);
      EXPECT_EQ(x.events[j].time_unix_nano, y.events[j].time_unix_nano);
      EXPECT_EQ(x.events[j].attributes, y.events[j].attributes);
    }
    EXPECT_EQ(x.status, y.status);
    EXPECT_EQ(x.status_message, y.status_message);
  }
}

TEST(HandOff, DecodesWhatWasEncoded) {
  HandOff h = Sample();
  auto got = DecodeHandOff(EncodeHandOff(h));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ExpectSame(*got, h);
}

TEST(HandOff, RefusesAnythingButAWholeHandOff) {
  std::string whole = EncodeHandOff(Sample());
  // Every cut, a trailing byte, another format and nonsense counts.
  for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(DecodeHandOff(whole.substr(0, n)).has_value()) << n;
  EXPECT_FALSE(DecodeHandOff(whole + "x").has_value());
  std::string other = whole;
  // The magic line follows its own 8-byte length, so index 10 is its third character, the first
  // hyphen. The length stays valid and only the comparison with the magic fails.
  other[10] = 'X';
  EXPECT_FALSE(DecodeHandOff(other).has_value());
  std::string huge = EncodeHandOff(HandOff{});
  // An empty hand-off ends with its span count. All ones there exceeds the 0 bytes left, so Count
  // refuses it before any span is read.
  huge.replace(huge.size() - 8, 8, std::string(8, '\xff'));  // a span count beyond the data
  EXPECT_FALSE(DecodeHandOff(huge).has_value());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qo_handoff_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads `path` once it exists, waiting at most 30 seconds.
std::string AwaitFile(const std::string& path) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<SpanData> OneSpan() {
  SpanData s;
  s.name = "qo-license";
  s.trace_id[0] = 1;
  s.span_id[0] = 1;
  return {s};
}

// Sets a variable for one scope, then removes it without restoring an earlier value. The key
// pointer is kept, not copied, so it must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const std::string& value) : key_(key) { ::setenv(key, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(key_); }

 private:
  const char* key_;
};

TEST(HandOffExporter, FailsWithoutASender) {
  auto e = NewHandOffExporter(HandOffOptions{"127.0.0.1:1", {}, true, false, "/nonexistent/qo-otlp"});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "telemetry sender qo-otlp not found beside the executable");
  // Here the sender is given, and the empty endpoint alone causes the failure.
  EXPECT_FALSE(NewHandOffExporter(HandOffOptions{"", {}, true, false, QO_TEST_FAKE_SENDER}).has_value());
}

TEST(HandOffExporter, StartsTheSenderDetachedWithTheHandOffOnly) {
  TempDir dir;
  ScopedEnv report("QO_FAKE_SENDER_REPORT", dir.Path("report"));
  // A pipe of ours, as a caller's standard output would be: the sender must
  // not hold it open.
  int ours[2];
  // Plain pipe() sets no close-on-exec flag, so these descriptors would survive the exec if the
  // child did not close everything from 3 up.
  ASSERT_EQ(::pipe(ours), 0);
  auto e = NewHandOffExporter(HandOffOptions{"127.0.0.1:1", {}, true, false, QO_TEST_FAKE_SENDER});
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  Resource resource{{String("service.name", "qo-cli")}};
  auto deadline = std::chrono::system_clock::now() + 1s;
  // Success here means only that the process was created; what it was given shows in the report.
  ASSERT_TRUE((*e)->Export(OneSpan(), resource, "qo-cli", deadline).has_value());
  std::string got = AwaitFile(dir.Path("report"));
  ::close(ours[0]);
  ::close(ours[1]);

  HandOff want;
  want.endpoint = "127.0.0.1:1";
  want.insecure = true;
  want.scope = "qo-cli";
  want.resource = resource;
  want.spans = OneSpan();
  // The deadline is left at 0 in `want`, yet the sizes match, since it always takes 8 bytes.
  size_t size = EncodeHandOff(want).size();
  // No newline in the pattern, because Linux appends " (deleted)" to the target of a memory file.
  EXPECT_NE(got.find("fd 0 /memfd:qo-otlp-hand-off"), std::string::npos) << got;
  EXPECT_NE(got.find("fd 1 /dev/null\n"), std::string::npos) << got;
  EXPECT_NE(got.find("fd 2 /dev/null\n"), std::string::npos) << got;
  size_t fds = 0;
  for (size_t at = 0; (at = got.find("fd ", at)) != std::string::npos; ++at) ++fds;
  EXPECT_EQ(fds, 3u) << got;
  EXPECT_NE(got.find("session leader yes\n"), std::string::npos) << got;
  EXPECT_NE(got.find("stdin " + std::to_string(size) + "\n"), std::string::npos) << got;
}

TEST(HandOffExporter, WithDebugWaitsForTheSendersResult) {
  auto e = NewHandOffExporter(HandOffOptions{"127.0.0.1:1", {}, true, true, QO_TEST_FAKE_SENDER});
  ASSERT_TRUE(e.has_value());
  // A function, so that each export gets a fresh 30 seconds.
  auto deadline = [] { return std::chrono::system_clock::now() + 30s; };
  EXPECT_TRUE((*e)->Export(OneSpan(), {}, "s", deadline()).has_value());
  {
    // Any text from the sender becomes the error message, with its trailing newline removed, and
    // takes precedence over the exit status.
    ScopedEnv out("QO_FAKE_SENDER_OUTPUT", "traces export: unavailable\n");
    ScopedEnv status("QO_FAKE_SENDER_STATUS", "1");
    auto st = (*e)->Export(OneSpan(), {}, "s", deadline());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "traces export: unavailable");
  }
  {
    // The output variable is gone with the scope above, so the exit status alone must produce the
    // general message.
    ScopedEnv status("QO_FAKE_SENDER_STATUS", "3");
    auto st = (*e)->Export(OneSpan(), {}, "s", deadline());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "qo-otlp failed");
  }
}

TEST(Sender, DeliversTheHandOffToTheCollector) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    FakeCollector collector;
    auto e = NewHandOffExporter(
        HandOffOptions{collector.Address(), {{"x-morvane-identity", "id-1"}}, true, debug, QO_TEST_SENDER});
    ASSERT_TRUE(e.has_value());
    auto st = (*e)->Export(OneSpan(), Resource{{String("service.name", "qo-cli")}}, "qo-cli",
                           std::chrono::system_clock::now() + 30s);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // With debug the export returned after the sender finished.
    if (debug) {
      // The collector stores a request before answering it, so no waiting is needed here.
      EXPECT_EQ(collector.Requests().size(), 1u);
    }
    auto got = collector.AwaitRequests(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].metadata.find("x-morvane-identity")->second, "id-1");
    EXPECT_EQ(got[0].request.resource_spans(0).scope_spans(0).spans(0).name(), "qo-license");
  }
}

TEST(Sender, GivesUpAtTheDeadlineOnAStalledCollector) {
  FakeCollector collector;
  collector.Stall(true);
  auto e = NewHandOffExporter(HandOffOptions{collector.Address(), {}, true, true, QO_TEST_SENDER});
  ASSERT_TRUE(e.has_value());
  // Either the sender's own error or the exporter's deadline may come first, so only failure is
  // checked, not its text.
  auto st = (*e)->Export(OneSpan(), {}, "s", std::chrono::system_clock::now() + 1s);
  EXPECT_FALSE(st.has_value());
}

TEST(Sender, ReportsAMalformedHandOff) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // These 8 bytes are read as the length of the magic text, a number far beyond the 0 bytes left,
  // so the text comes back empty and does not match.
  ASSERT_EQ(::write(in[1], "nonsense", 8), 8);
  ::close(in[1]);
  bool called = false;
  // Runs in the test's own process. Decoding fails before RunSender sets its alarm, so no signal
  // is left pending for later tests.
  int status = RunSender(in[0], out[1], [&](const HandOff&) {
    called = true;
    return Ok();
  });
  ::close(out[1]);
  char buf[256];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(called);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "not a telemetry hand-off\n");
}

}  // namespace
}  // namespace qo::otel
