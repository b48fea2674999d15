/*
 * Runs spans through tracer, provider, processor and OTLP exporter into a fake in-process
 * collector, then checks what arrived or which error came back. A span is handed on when it ends,
 * and what is still queued goes out at Shutdown, so the tests shut the provider down before they
 * read a final result. Transport tests skip the processor and call the exporter directly, over
 * plain text or TLS. The deferred processor is tested against a recording exporter instead, which
 * needs no network. The last tests cover a tracer without a provider and resource attributes taken
 * from the process environment.
 */
#include "internal/otel/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "internal/otel/collector_fake.h"
#include "internal/otel/otlp.h"
#include "lib/proc/proc.h"
#include "testing/httptest/tls.h"
#include "testing/peer/peer.h"

namespace qo::otel {
namespace {

using namespace std::chrono_literals;
using testing::FakeCollector;

// Connects in plain text, which is how a FakeCollector made without a certificate is reached here.
// Tests that do not look at metadata can leave the headers out.
std::shared_ptr<SpanExporter> ExporterFor(FakeCollector& c, std::map<std::string, std::string> headers = {}) {
  auto e = NewOTLPTraceExporter(OTLPOptions{c.Address(), std::move(headers), /*insecure=*/true});
  EXPECT_TRUE(e.has_value());
  return *e;
}

// The attributes are checked by index, so their order in the Start call is part of the test. They
// cover the value types and also false, 0 and "", which are easily lost in protobuf encoding.
TEST(OTLPExporter, SendsSpansWithTypedAttributesEventsStatusResourceAndHeaders) {
  FakeCollector collector;
  auto processor = std::make_shared<BatchSpanProcessor>(
      ExporterFor(collector, {{"X-Morvane-Identity", "id-1"}, {"x-morvane-authorization", "Bearer k"}}),
      Resource{{String("service.name", "qo-cli")}}, "qo-cli");
  auto provider = std::make_shared<TracerProvider>(processor);
  Tracer tracer(provider);
  auto span = tracer.Start("qo-license", {String("command.full", "qo license"), Bool("ci.env", true),
                                          Strings("flags.set", {"a", "b"}), Int("flags.count", 2),
                                          Bool("tty", false), Int("zero", 0), String("empty", ""),
                                          Int("negative", -3), Attribute{"ratio", Value(0.25)}});
  // The event and the status must be set before End, because the span takes no changes after it.
  span->AddEvent("version.build", {String("version.client", "v0.1.0")});
  span->SetStatus(StatusCode::kError, "parseError");
  span->End();
  span->SetAttributes({String("late", "x")});  // ignored after End
  // An ended span may still wait in the processor's queue. Shutdown sends it and waits up to 5
  // seconds, so the collector is read only after this succeeds.
  ASSERT_TRUE(provider->Shutdown(ctx::WithTimeout(ctx::Background(), 5s).first));

  auto got = collector.Requests();
  // One span must give one request. The check is fatal because got[0] is used below.
  ASSERT_EQ(got.size(), 1u);
  // The header was given as "X-Morvane-Identity". gRPC metadata keys are lower case, so the
  // exporter has to fold the name before sending it.
  EXPECT_EQ(got[0].metadata.find("x-morvane-identity")->second, "id-1");
  EXPECT_EQ(got[0].metadata.find("x-morvane-authorization")->second, "Bearer k");
  const auto& rs = got[0].request.resource_spans(0);
  ASSERT_EQ(rs.resource().attributes_size(), 1);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "qo-cli");
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "qo-cli");
  const auto& s = rs.scope_spans(0).spans(0);
  EXPECT_EQ(s.name(), "qo-license");
  // OTLP carries ids as raw bytes: 16 for a trace and 8 for a span. Hex text would be twice as
  // long, 32 and 16.
  EXPECT_EQ(s.trace_id().size(), 16u);
  EXPECT_EQ(s.span_id().size(), 8u);
  // Start and end may be equal, since a short span can begin and end within one clock tick.
  EXPECT_LE(s.start_time_unix_nano(), s.end_time_unix_nano());
  // Start was given nine attributes. A tenth would mean that "late", set after End, had got
  // through.
  ASSERT_EQ(s.attributes_size(), 9);
  EXPECT_EQ(s.attributes(0).key(), "command.full");
  EXPECT_EQ(s.attributes(1).value().bool_value(), true);
  EXPECT_EQ(s.attributes(2).value().array_value().values(1).string_value(), "b");
  EXPECT_EQ(s.attributes(3).value().int_value(), 2);
  // Values equal to their type's default still say which type they are.
  EXPECT_TRUE(s.attributes(4).value().has_bool_value());
  EXPECT_FALSE(s.attributes(4).value().bool_value());
  EXPECT_TRUE(s.attributes(5).value().has_int_value());
  EXPECT_TRUE(s.attributes(6).value().has_string_value());
  EXPECT_EQ(s.attributes(7).value().int_value(), -3);
  // 0.25 has an exact binary form, so comparing doubles for equality works here.
  EXPECT_EQ(s.attributes(8).value().double_value(), 0.25);
  EXPECT_EQ(s.kind(), testing::pb::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(s.flags(), 1u);
  ASSERT_EQ(s.events_size(), 1);
  EXPECT_EQ(s.events(0).name(), "version.build");
  EXPECT_EQ(s.events(0).attributes(0).value().string_value(), "v0.1.0");
  EXPECT_EQ(s.status().code(), testing::pb::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(s.status().message(), "parseError");
}

// Calls the exporter without a processor, so the returned status is the exporter's own. The
// deadline is absolute system time, 5 seconds from the call.
Status ExportOne(SpanExporter& e) {
  SpanData s;
  s.name = "x";
  return e.Export({s}, Resource{}, "s", std::chrono::system_clock::now() + 5s);
}

// When the collector sends a message, that text follows "traces export: ". When the message is
// empty, the name of the code takes its place. The "100% wrong" text must come through unchanged,
// which shows that it is not read as a format string.
TEST(OTLPExporter, ReportsTheStatusACollectorRefusesWith) {
  struct Case {
    std::string name;
    grpc::Status refusal;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"message", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad key: 100% wrong"),
            "traces export: bad key: 100% wrong"},
           {"code only", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, ""),
            "traces export: rpc error: code = ResourceExhausted"},
       }) {
    SCOPED_TRACE(c.name);
    // A new collector for each case, so one refusal cannot carry over into the next.
    FakeCollector collector;
    collector.Refuse(c.refusal);
    auto st = ExportOne(*ExporterFor(collector));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// The same collector is reached twice, first with its authority named in the options and then
// without. Only the first export may arrive.
TEST(OTLPExporter, SendsOverTLSToACollectorItTrusts) {
  auto ca = httptest::TestCA::Make();
  auto leaf = ca.IssueServer();
  FakeCollector collector(leaf.cert_pem, leaf.key_pem);
  peer::TempDir dir("qo-otlp-tls");
  std::string ca_file = (dir / "ca.pem").string();
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the exporter reads it.
    std::ofstream(ca_file) << ca.cert_pem();
  }
  auto trusted = NewOTLPTraceExporter(OTLPOptions{collector.Address(), {}, false, ca_file});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  auto st = ExportOne(**trusted);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(collector.Requests().size(), 1u);

  // The system's roots do not know the test authority.
  auto untrusted = NewOTLPTraceExporter(OTLPOptions{collector.Address(), {}, false});
  // Creating the exporter succeeds even though the certificate will be rejected. The failure shows
  // only when a span is exported.
  ASSERT_TRUE(untrusted.has_value());
  EXPECT_FALSE(ExportOne(**untrusted).has_value());
  // Still 1 from the first export: the rejected connection delivered no request.
  EXPECT_EQ(collector.Requests().size(), 1u);
}

// A collector whose certificate chains to a private authority is reached
// when the environment names that authority the ways TLS clients of this
// system read: gRPC's roots file, or OpenSSL's file or folder (hashed, as
// `openssl rehash` leaves it).
TEST(OTLPExporter, TrustsTheRootsTheEnvironmentNames) {
  QO_REQUIRE_PEER(openssl, "openssl");
  auto ca = httptest::TestCA::Make();
  auto leaf = ca.IssueServer();
  FakeCollector collector(leaf.cert_pem, leaf.key_pem);
  peer::TempDir dir("qo-otlp-roots");
  std::string ca_file = (dir / "ca.pem").string();
  {
    std::ofstream(ca_file) << ca.cert_pem();
  }
  std::filesystem::create_directories(dir / "certs");
  {
    std::ofstream((dir / "certs" / "ca.pem").string()) << ca.cert_pem();
  }
  // OpenSSL looks up certificates in a folder by a hash of their subject, not by file name.
  // Without the links that rehash makes, ca.pem would not be found there.
  auto rehash = proc::Output(ctx::Background(), {.args = {openssl, "rehash", (dir / "certs").string()}});
  ASSERT_TRUE(rehash) << rehash.error().Message();
  std::string missing = (dir / "missing.pem").string();
  // The SSL_CERT_DIR case lists a folder that does not exist before the real one, so the value has
  // to be split at ":" and the search has to go on past the first entry.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;  // the error, empty when the export goes through
  } cases[] = {
      {"gRPC's roots file", {{kGRPCRootsEnv, ca_file}}, ""},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca_file}}, ""},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", "/nonexistent:" + (dir / "certs").string()}}, ""},
      {"none of them", {}, "x509: certificate signed by unknown authority"},
      {"a roots file that is not there", {{kGRPCRootsEnv, missing}}, "open " + missing + ": no such file or directory"},
  };
  // Successful exports so far. The cases share one collector, so its request count keeps growing:
  // 1, 2 and 3 after the three cases that succeed.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept until the end of the iteration, so the settings hold while the exporter is created and
    // while it exports.
    std::vector<std::unique_ptr<peer::ScopedEnv>> env;
    // Goes through all three variables, not just those the case names, so that values from the
    // machine running the test cannot decide the result.
    for (const char* var : {kGRPCRootsEnv, "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      auto it = c.env.find(var);
      env.push_back(std::make_unique<peer::ScopedEnv>(
          var, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    // No authority file is passed, which leaves the choice of roots to the environment. Creation
    // must succeed even when the roots file is missing, and the error then comes from the export.
    auto exporter = NewOTLPTraceExporter(OTLPOptions{collector.Address(), {}, false});
    ASSERT_TRUE(exporter.has_value()) << exporter.error().Message();
    auto st = ExportOne(**exporter);
    if (c.want.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(collector.Requests().size(), ++sent);
    } else {
      ASSERT_FALSE(st.has_value());
      // Looks for the expected text inside the message, since the export may put other words
      // around it.
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    }
  }
}

// The collector accepts the export but does not answer, so only the 1 second deadline can end
// Shutdown. The lower limit of 900 ms shows that it really waited, and the upper limit of 1500 ms
// that it did not wait much longer.
TEST(BatchSpanProcessor, ShutdownGivesUpOnAStalledCollectorAtItsDeadline) {
  FakeCollector collector;
  collector.Stall(true);
  auto processor = std::make_shared<BatchSpanProcessor>(ExporterFor(collector), Resource{}, "s");
  auto provider = std::make_shared<TracerProvider>(processor);
  Tracer(provider).Start("x")->End();
  auto start = std::chrono::steady_clock::now();
  auto st = provider->Shutdown(ctx::WithTimeout(ctx::Background(), 1s).first);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(st.has_value());
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 900ms);
}

TEST(BatchSpanProcessor, ShutdownWithAnUnreachableCollectorReturnsPromptly) {
  int port;
  {
    // Borrows a port from a collector that is destroyed at the end of this block, so nothing
    // should be listening there afterwards. An address ending in ":41234" gives 41234.
    FakeCollector gone;
    port = std::stoi(gone.Address().substr(gone.Address().rfind(':') + 1));
  }
  auto e = NewOTLPTraceExporter(OTLPOptions{"127.0.0.1:" + std::to_string(port), {}, true});
  ASSERT_TRUE(e.has_value());
  auto provider = std::make_shared<TracerProvider>(std::make_shared<BatchSpanProcessor>(*e, Resource{}, "s"));
  Tracer(provider).Start("x")->End();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(provider->Shutdown(ctx::WithTimeout(ctx::Background(), 1s).first).has_value());
  // Only an upper limit here, because a refused connection may fail well before the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// Keeps the span names and the deadline of each Export call. The two vectors grow together, so
// index i means the same call in both. Calls are recorded before `fail` is looked at, so failed
// exports are counted too.
class RecordingExporter : public SpanExporter {
 public:
  Status Export(const std::vector<SpanData>& spans, const Resource&, const std::string&,
                std::chrono::system_clock::time_point deadline) override {
    std::vector<std::string> names;
    for (const auto& s : spans) names.push_back(s.name);
    batches.push_back(names);
    deadlines.push_back(deadline);
    return fail ? Fail("export failed") : Ok();
  }
  std::vector<std::vector<std::string>> batches;
  std::vector<std::chrono::system_clock::time_point> deadlines;
  bool fail = false;
};

// With a batch size of 2, "a" waits, "b" fills the batch and sends both, and "c" waits for
// Shutdown. Exports run on the calling thread, so the recorder can be read right after End without
// locks or waiting.
TEST(DeferredSpanProcessor, ExportsOnTheCallingThreadAtShutdownOrAFullBatch) {
  auto exporter = std::make_shared<RecordingExporter>();
  BatchOptions o;
  o.max_export_batch_size = 2;
  o.max_queue_size = 3;
  auto provider = std::make_shared<TracerProvider>(std::make_shared<DeferredSpanProcessor>(exporter, Resource{}, "s", o));
  Tracer tracer(provider);
  tracer.Start("a")->End();
  EXPECT_TRUE(exporter->batches.empty());
  tracer.Start("b")->End();  // a full batch goes at once
  ASSERT_EQ(exporter->batches.size(), 1u);
  EXPECT_EQ(exporter->batches[0], (std::vector<std::string>{"a", "b"}));
  tracer.Start("c")->End();
  // Taken just before Shutdown, whose 1 second timeout should give a deadline near before + 1000
  // ms. The limits of 500 and 1500 ms leave room for a slow machine.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(provider->Shutdown(ctx::WithTimeout(ctx::Background(), 1s).first).has_value());
  ASSERT_EQ(exporter->batches.size(), 2u);
  EXPECT_EQ(exporter->batches[1], (std::vector<std::string>{"c"}));
  // The shutdown's deadline is the export's.
  EXPECT_GT(exporter->deadlines[1], before + 500ms);
  EXPECT_LT(exporter->deadlines[1], before + 1500ms);
  // A span that ends after Shutdown is dropped, so there are still two batches.
  tracer.Start("late")->End();
  EXPECT_EQ(exporter->batches.size(), 2u);
}

TEST(DeferredSpanProcessor, ShutdownReportsAFailedExportAndNothingWithoutSpans) {
  auto exporter = std::make_shared<RecordingExporter>();
  exporter->fail = true;
  DeferredSpanProcessor empty(exporter, Resource{}, "s");
  // The exporter is set to fail, so success here means that it was not called for an empty queue.
  EXPECT_TRUE(empty.Shutdown(ctx::Background()).has_value());
  EXPECT_TRUE(exporter->batches.empty());
  DeferredSpanProcessor one(exporter, Resource{}, "s");
  one.OnEnd(SpanData{});
  auto st = one.Shutdown(ctx::Background());
  ASSERT_FALSE(st.has_value());
  // The exporter's message comes back from Shutdown with nothing added.
  EXPECT_EQ(st.error().Message(), "export failed");
}

// Start still returns a span that can be used, so callers need no check for a missing provider.
// Even the attributes given to Start are dropped.
TEST(Tracer, WithoutProviderSpansRecordNothing) {
  auto span = Tracer().Start("x", {String("a", "b")});
  span->AddEvent("e");
  span->End();
  EXPECT_FALSE(span->IsRecording());
  EXPECT_TRUE(span->Data().attributes.empty());
  EXPECT_TRUE(span->Data().events.empty());
}

// In the second case "a%20b" decodes to "a b", our service.name replaces "other", and "broken" (no
// "=") and "=x" (no key) are skipped. In the third, the bad escape "%zz" drops only its own entry,
// the spaces around k and v are trimmed, and our name wins over OTEL_SERVICE_NAME.
TEST(Resource, EnvironmentAttributesAreMergedUnderOurs) {
  struct Case {
    const char* env;
    const char* service_env;
    std::vector<Attribute> want;
  } cases[] = {
      {"", nullptr, {String("service.name", "qo-cli"), String("service.instance.id", "id")}},
      {"team=a%20b,service.name=other,broken,=x", nullptr,
       {String("team", "a b"), String("service.name", "qo-cli"), String("service.instance.id", "id")}},
      {"bad=%zz, k = v ", "svc",
       {String("k", "v"), String("service.name", "qo-cli"), String("service.instance.id", "id")}},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so both variables are set or cleared in each
    // round. Otherwise "svc" could reach a later case.
    setenv("OTEL_RESOURCE_ATTRIBUTES", c.env, 1);
    if (c.service_env) {
      setenv("OTEL_SERVICE_NAME", c.service_env, 1);
    } else {
      unsetenv("OTEL_SERVICE_NAME");
    }
    Resource own{{String("service.name", "qo-cli"), String("service.instance.id", "id")}};
    // Compares the lists in order: what remains from the environment comes first, then our own
    // attributes.
    EXPECT_EQ(EnvironmentResource().Merge(own).attributes, c.want) << c.env;
  }
  // Cleared so that later tests in the same process do not pick these values up.
  unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  unsetenv("OTEL_SERVICE_NAME");
}

}  // namespace
}  // namespace qo::otel
