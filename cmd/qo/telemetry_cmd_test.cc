// The built qo exporting its command span to a collector on loopback.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/otel/collector_fake.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/httptest/tls.h"

namespace qo::cmd {
namespace {

namespace pb = opentelemetry::proto::collector::trace::v1;

// Copies the string attributes into a map that outlives the message. Values of another type are
// skipped, so a caller reads a missing or non-string key as an empty string, and of two entries
// with one key the last wins.
std::map<std::string, std::string> StringAttrs(
    const google::protobuf::RepeatedPtrField<pb::KeyValue>& attrs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : attrs) {
    if (kv.value().has_string_value()) out[kv.key()] = kv.value().string_value();
  }
  return out;
}

// The spans of `reqs`, pointing into it.
std::vector<const pb::Span*> Spans(const std::vector<otel::testing::Received>& reqs) {
  // The pointers stay valid only while the received requests are alive and unchanged, so callers
  // keep the requests in a local variable next to this result.
  std::vector<const pb::Span*> out;
  for (const auto& r : reqs) {
    for (const auto& rs : r.request.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& sp : ss.spans()) out.push_back(&sp);
      }
    }
  }
  return out;
}

// Sorts a copy of the pointer list, not the spans. The tests run qo one process after another, so
// start order is case order and index i can be paired with the i-th case, whatever order the
// exports arrive in.
std::vector<const pb::Span*> InStartOrder(std::vector<const pb::Span*> spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const pb::Span* a, const pb::Span* b) { return a->start_time_unix_nano() < b->start_time_unix_nano(); });
  return spans;
}

// Gives each test its own collector and its own sandboxed home, already configured to export to
// that collector. The collector is declared first and so is destroyed after the sandbox.
class TelemetryCmdTest : public testing::Test {
 protected:
  void SetUp() override {
    sandbox_.UnsetEnv("DO_NOT_TRACK");
    // The endpoint is a bare address without a scheme. The collector is built without a
    // certificate here, hence telemetry.insecure; the TLS test below leaves that key out.
    Configure(R"("telemetry.endpoint":")" + collector_.Address() +
              R"(","telemetry.insecure":"true","telemetry.identity":"id-1","telemetry.key":"k-1")");
  }
  // Pastes `keys` unescaped between the braces of "configuration", so it must be a list of JSON
  // members without the braces. The whole file is written each time: keys from SetUp that a later
  // call omits, the endpoint included, are not carried over.
  void Configure(const std::string& keys) {
    sandbox_.WriteFile("home/.qo/config.json", R"({"morvane":{"default":"","configuration":{)" + keys + "}}}");
  }

  otel::testing::FakeCollector collector_;
  cmdtest::Sandbox sandbox_;
};

TEST_F(TelemetryCmdTest, LicenseExportsOneSpanWithResourceAndHeaders) {
  auto r = sandbox_.Run({"license"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto reqs = collector_.AwaitRequests(1);
  auto spans = Spans(reqs);
  // Asserted rather than expected, because the next line dereferences the first span.
  ASSERT_EQ(spans.size(), 1u);
  const auto& span = *spans[0];
  EXPECT_EQ(span.name(), "qo-license");
  // An exact count: it also shows that no ci, flags or args.count attribute is present for a
  // command without flags and arguments.
  ASSERT_EQ(span.attributes_size(), 2);
  EXPECT_EQ(span.attributes(0).key(), "command.full");
  EXPECT_EQ(span.attributes(0).value().string_value(), "qo license");
  EXPECT_EQ(span.attributes(1).key(), "command.name");
  EXPECT_EQ(span.attributes(1).value().string_value(), "license");
  // Further events may follow, but the build event has to be the first.
  ASSERT_GE(span.events_size(), 1);
  EXPECT_EQ(span.events(0).name(), "version.build");
  auto build = StringAttrs(span.events(0).attributes());
  EXPECT_TRUE(build["version.client"].starts_with("v")) << build["version.client"];
  EXPECT_EQ(build["version.os"], "linux");
  EXPECT_FALSE(build["version.arch"].empty());
  // Only the error status is excluded, so a successful run may leave the status unset.
  EXPECT_NE(span.status().code(), pb::Status::STATUS_CODE_ERROR);

  auto resource = StringAttrs(reqs[0].request.resource_spans(0).resource().attributes());
  EXPECT_EQ(resource["service.name"], "qo-cli");
  EXPECT_EQ(resource["service.instance.id"], "id-1");
  auto header = [&](const std::string& k) {
    auto it = reqs[0].metadata.find(k);
    return it == reqs[0].metadata.end() ? std::string("<none>") : it->second;
  };
  // The identity travels twice, as service.instance.id of the resource and as this header; the key
  // appears as a bearer token.
  EXPECT_EQ(header("x-morvane-identity"), "id-1");
  EXPECT_EQ(header("x-morvane-authorization"), "Bearer k-1");
}

// A collector behind TLS whose certificate chains to a private authority
// gets the span when GRPC_DEFAULT_SSL_ROOTS_FILE_PATH names that authority,
// as it did while the sender ran gRPC's own runtime.
TEST(TelemetryTLSCmdTest, PrivateAuthorityNamedByTheGRPCRootsFile) {
  auto ca = httptest::TestCA::Make();
  auto leaf = ca.IssueServer();
  otel::testing::FakeCollector collector(leaf.cert_pem, leaf.key_pem);
  cmdtest::Sandbox sandbox;
  sandbox.UnsetEnv("DO_NOT_TRACK");
  auto roots = sandbox.WriteFile("roots/ca.pem", ca.cert_pem());
  sandbox.SetEnv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", roots.string());
  // telemetry.insecure is left at its default of false, so the export has to use TLS and succeeds
  // only if the authority from the roots file is accepted.
  sandbox.WriteFile("home/.qo/config.json",
                    R"({"morvane":{"default":"","configuration":{"telemetry.endpoint":")" + collector.Address() +
                        R"(","telemetry.identity":"id-1","telemetry.key":"k-1"}}})");
  auto r = sandbox.Run({"license"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto reqs = collector.AwaitRequests(1);
  auto spans = Spans(reqs);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->name(), "qo-license");
}

// Runs the same command without and with an organization and compares the "authenticated"
// attribute of the user event, which is false for the first run and true for the second.
TEST_F(TelemetryCmdTest, UserEventFollowsTheContextsOrganization) {
  struct Case {
    std::vector<std::string> args;
    bool authenticated;
  };
  for (const Case& c : std::vector<Case>{
           {{"version", "--client"}, false},
           {{"version", "--client", "--organization", "acme"}, true},
       }) {
    auto r = sandbox_.Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
  }
  auto reqs = collector_.AwaitRequests(2);
  auto spans = InStartOrder(Spans(reqs));
  ASSERT_EQ(spans.size(), 2u);
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i]->name(), "qo-version");
    // Exactly two events: the build event at index 0 and the user event at index 1, which the
    // lines below rely on.
    ASSERT_EQ(spans[i]->events_size(), 2);
    EXPECT_EQ(spans[i]->events(1).name(), "user");
    ASSERT_EQ(spans[i]->events(1).attributes_size(), 1);
    EXPECT_EQ(spans[i]->events(1).attributes(0).key(), "authenticated");
  }
  // One export per run; each run's sender is detached, so the spans are
  // put in the order of their start.
  EXPECT_FALSE(spans[0]->events(1).attributes(0).value().bool_value());
  EXPECT_TRUE(spans[1]->events(1).attributes(0).value().bool_value());
}

TEST_F(TelemetryCmdTest, DoNotTrackSendsNothing) {
  // "0" switches telemetry off just like "1": it is enough that the variable has a value. The
  // per-run environment sets it again after SetUp removed it.
  for (std::string value : {"1", "0"}) {
    auto r = sandbox_.Run({.args = {"license"}, .env = {{"DO_NOT_TRACK", value}}});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
  }
  // A sender would have been started before qo ended; give it time to arrive.
  EXPECT_TRUE(collector_.AwaitRequests(1, std::chrono::milliseconds(500)).empty());
}

TEST_F(TelemetryCmdTest, DoNotTrackRunsCommandsDespiteAMalformedKey) {
  // Each entry breaks a different setting, the last one both telemetry.insecure and the endpoint.
  // With DO_NOT_TRACK set, none of them may stop the command or print an error.
  for (const char* keys : {R"("telemetry.disabled":"yes")", R"("telemetry.debug":"maybe")",
                           R"("telemetry.insecure":"2","telemetry.endpoint":"http://[bad")"}) {
    SCOPED_TRACE(keys);
    Configure(keys);
    auto r = sandbox_.Run({.args = {"license"}, .env = {{"DO_NOT_TRACK", "1"}}});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    // Standard error must be empty too, so the malformed key is not even mentioned. Without
    // DO_NOT_TRACK the same "yes" ends the command, as MalformedKeyStopsCommandsButNotConfig
    // checks.
    EXPECT_EQ(r.stderr_text, "") << r.Describe();
    EXPECT_NE(r.stdout_text.find("Apache License 2.0"), std::string::npos) << r.Describe();
  }
  EXPECT_TRUE(collector_.AwaitRequests(1, std::chrono::milliseconds(500)).empty());
}

TEST_F(TelemetryCmdTest, FlagsWithADeclaredDefaultCountAsSet) {
  // `--client` declares the default false; the connection flags
  // declare none.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> set;
  };
  // The expected names are not in command-line order: the second case passes --client first, yet
  // "organization" comes first in flags.set.
  const std::vector<Case> cases{
      {{"version"}, {"client"}},
      {{"version", "--client", "--organization", "acme"}, {"organization", "client"}},
  };
  for (const Case& c : cases) {
    auto r = sandbox_.Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
  }
  auto reqs = collector_.AwaitRequests(cases.size());
  auto spans = InStartOrder(Spans(reqs));
  ASSERT_EQ(spans.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> set;
    // Starts at -1 so that a span without flags.count fails the comparison; 0 could be mistaken
    // for a real count.
    int64_t count = -1;
    for (const auto& kv : spans[i]->attributes()) {
      if (kv.key() == "flags.set") {
        for (const auto& v : kv.value().array_value().values()) set.push_back(v.string_value());
      }
      if (kv.key() == "flags.count") count = kv.value().int_value();
    }
    // Compares the order of the names as well as their presence.
    EXPECT_EQ(set, cases[i].set);
    EXPECT_EQ(count, static_cast<int64_t>(cases[i].set.size()));
  }
}

TEST_F(TelemetryCmdTest, StalledCollectorDelaysExitByAboutASecond) {
  // The collector is stalled before the first run, so in both rounds the export cannot finish in
  // time.
  collector_.Stall(true);
  // The failed shutdown is reported on standard output only with
  // telemetry.debug, when qo waits for its sender (at most the shutdown's
  // second); without it the sender is detached and qo does not wait at all.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    Configure(R"("telemetry.endpoint":")" + collector_.Address() + R"(","telemetry.insecure":"true","telemetry.debug":")" +
              (debug ? "true" : "false") + R"(")");
    // A steady clock keeps the measurement independent of changes to the system time.
    auto start = std::chrono::steady_clock::now();
    auto r = sandbox_.Run({"license"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    // Leaves room for process start and scheduling on top of the one-second shutdown limit.
    EXPECT_LT(took, std::chrono::seconds(3));
    // One comparison checks both directions: the message must be present with debug and absent
    // without it.
    EXPECT_EQ(r.stdout_text.find("Error shutting down OTEL client: ") != std::string::npos, debug) << r.Describe();
  }
}

// Fails once inside the command and once in the hook before it. Both runs must exit with 1 and
// still export a span, named after the selected command and marked as an error.
TEST_F(TelemetryCmdTest, FailedRunOrHookMarksTheSpan) {
  struct Case {
    std::vector<std::string> args;
    std::string span;
  };
  const std::vector<Case> cases{
      {{"config", "set", "no.such.key", "x"}, "qo-config-set"},       // Run fails
      {{"version", "--client", "--profile", "nope"}, "qo-version"},  // the root hook's Context fails
  };
  for (const Case& c : cases) {
    auto r = sandbox_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
  }
  auto reqs = collector_.AwaitRequests(cases.size());
  auto spans = InStartOrder(Spans(reqs));
  ASSERT_EQ(spans.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(spans[i]->name(), cases[i].span);
    EXPECT_EQ(spans[i]->status().code(), pb::Status::STATUS_CODE_ERROR);
    // The type of the innermost cause, a plain error in both.
    EXPECT_EQ(spans[i]->status().message(), "*errors.errorString");
  }
}

// Follows a user through the repair: license is refused, config get shows the bad value, config
// set replaces it, and license runs again.
TEST_F(TelemetryCmdTest, MalformedKeyStopsCommandsButNotConfig) {
  Configure(R"("telemetry.disabled":"yes")");
  auto r = sandbox_.Run({"license"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // Standard output stays empty, so the command was stopped before it printed anything.
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text,
            "Error initializing telemetry: failed to parse telemetry.disabled configuration: "
            "invalid boolean \"yes\" (want one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False)\n");

  // The configuration commands still run, so the key can be repaired.
  auto get = sandbox_.Run({"config", "get"});
  EXPECT_EQ(get.exit_code, 0) << get.Describe();
  EXPECT_NE(get.stdout_text.find("telemetry.disabled = yes"), std::string::npos) << get.Describe();
  // The configuration commands report the same problem on standard error but go on, with exit code
  // 0.
  EXPECT_NE(get.stderr_text.find("Error initializing telemetry: "), std::string::npos) << get.Describe();
  // "true" is one of the accepted spellings and also turns telemetry off, so the license run that
  // follows succeeds and the collector receives nothing.
  auto set = sandbox_.Run({"config", "set", "telemetry.disabled", "true"});
  EXPECT_EQ(set.exit_code, 0) << set.Describe();
  auto again = sandbox_.Run({"license"});
  EXPECT_EQ(again.exit_code, 0) << again.Describe();
  EXPECT_TRUE(collector_.AwaitRequests(1, std::chrono::milliseconds(500)).empty());
}

}  // namespace
}  // namespace qo::cmd
