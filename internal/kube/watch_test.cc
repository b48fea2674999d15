/*
 * Tests the watch and the discovery lookup against a local HTTP server that plays the API server.
 * ServeWatch scripts the stream, ReadyIs supplies the condition, and each watch test checks either
 * the status from Wait or the error from DynamicWatch itself. The lookup test counts requests to
 * tell cached answers from fetched ones.
 */
#include "internal/kube/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/httptest/server.h"

namespace qo::kube_helpers {
namespace {

const kube::GroupVersionResource kHosts{"example.io", "v1", "hostclusters"};

kube::Client ClientFor(const httptest::Server& srv) {
  kubeconfig::RestConfig rc;
  rc.host = srv.URL();
  return kube::Client::New(rc).value();
}

// Serves a watch stream of `events` lines, then holds the stream open for
// `hold_ms` (or until released) before ending it.
void ServeWatch(httptest::Server& srv, std::vector<std::string> events, std::atomic<bool>* release) {
  srv.Get(".*", [events, release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [events, release](size_t, httplib::DataSink& sink) {
      for (const auto& e : events) {
        // A watch stream carries one JSON event per line, so the newline is what completes an
        // event for the reader.
        std::string line = e + "\n";
        sink.write(line.data(), line.size());
      }
      // With a flag the stream stays open for at most 500 sleeps of 10 ms, about 5 seconds, so a
      // test that fails early still ends. With a null pointer the loop is skipped and the stream
      // ends right after the last event.
      for (int i = 0; release && i < 500 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sink.done();
      return true;
    });
  });
}

// Gives a test all three condition results: an object named "bad" is an error, a matching
// status.ready is true, and another value is false.
Condition ReadyIs(std::string want) {
  return [want](const kube::Object& o) -> Result<bool> {
    if (kube::NestedString(o, {"metadata", "name"}) == "bad") return Fail("bad object");
    return kube::NestedString(o, {"status", "ready"}) == want;
  };
}

// In the first case "no" leaves the condition unmet, the ERROR event is skipped because of its
// type, and "yes" then ends the wait with success. This shows that an ERROR event does not settle
// the outcome.
TEST(DynamicWatchTest, Outcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string want;  // "" for success
  } cases[] = {
      {"condition met",
       {R"({"type":"ADDED","object":{"kind":"HostCluster","metadata":{"name":"a"},"status":{"ready":"no"}}})",
        R"({"type":"ERROR","object":{"kind":"Status","status":"Failure"}})",
        R"({"type":"MODIFIED","object":{"kind":"HostCluster","metadata":{"name":"a"},"status":{"ready":"yes"}}})"},
       ""},
      {"server closed first",
       {R"({"type":"ADDED","object":{"kind":"HostCluster","metadata":{"name":"a"},"status":{"ready":"no"}}})"},
       "stopped watching before condition met"},
      {"condition failed",
       {R"({"type":"ADDED","object":{"kind":"HostCluster","metadata":{"name":"bad"}}})"},
       "bad object"},
  };
  for (const auto& c : cases) {
    httptest::Server srv;
    ServeWatch(srv, c.events, nullptr);
    ASSERT_TRUE(srv.Start());
    auto client = ClientFor(srv);
    auto w = DynamicWatch({}, client, kHosts, "", 30, ReadyIs("yes"));
    ASSERT_TRUE(w) << c.name;
    auto st = w->Wait();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
    // The 30 passed to DynamicWatch must arrive as a query parameter of the watch request.
    EXPECT_EQ(srv.Last().query.find("timeoutSeconds")->second, "30");
  }
}

TEST(DynamicWatchTest, ContextEndStopsTheWatch) {
  httptest::Server srv;
  std::atomic<bool> release{false};
  // No events and an open stream: the 1 second deadline falls well within the 5 second hold, so
  // the context ends the watch before the server does.
  ServeWatch(srv, {}, &release);
  ASSERT_TRUE(srv.Start());
  auto client = ClientFor(srv);
  // Long enough for the watch to start on a busy machine, so the deadline
  // ends the wait rather than the start.
  auto [c, cancel] = ctx::WithTimeout({}, std::chrono::seconds(1));
  auto w = DynamicWatch(c, client, kHosts, "", std::nullopt, ReadyIs("yes"));
  ASSERT_TRUE(w);
  auto st = w->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // Lets the handler finish now instead of sitting out the rest of its hold.
  release = true;
}

// The 403 surfaces from DynamicWatch, before there is a result to wait on.
TEST(DynamicWatchTest, RejectedWatchFailsAtOnce) {
  httptest::Server srv;
  srv.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  ASSERT_TRUE(srv.Start());
  auto client = ClientFor(srv);
  auto w = DynamicWatch({}, client, kHosts, "", std::nullopt, ReadyIs("yes"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(kube::IsForbidden(w.error()));
}

TEST(DiscoveryLookupTest, CachesAndSkipsSubresources) {
  httptest::Server srv;
  std::atomic<int> calls{0};
  srv.Get("/apis/apps/v1", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.set_content(R"({"groupVersion":"apps/v1","resources":[
      {"name":"deployments","namespaced":true,"kind":"Deployment"},
      {"name":"deployments/scale","namespaced":true,"group":"autoscaling","version":"v1","kind":"Scale"}]})",
                    "application/json");
  });
  ASSERT_TRUE(srv.Start());
  auto client = ClientFor(srv);
  DiscoveryResourceLookup lookup(client);
  auto d = lookup.Get({}, {"apps", "v1", "Deployment"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "deployments");
  // The served entry has no group of its own; "apps" is filled in from the requested kind.
  EXPECT_EQ(d->group, "apps");
  ASSERT_TRUE(lookup.Get({}, {"apps", "v1", "Deployment"}));
  // The second Get was answered from the cache.
  EXPECT_EQ(calls, 1);
  auto scale = lookup.Get({}, {"apps", "v1", "Scale"});
  ASSERT_FALSE(scale);
  EXPECT_EQ(scale.error().Message(), R"(gvk "apps/v1, Kind=Scale" did not map to a resource in the cluster)");
  // The skipped Scale entry never reached the cache, so this lookup fetched the list once more
  // before failing.
  EXPECT_EQ(calls, 2);
  // No handler serves the core group, so discovery itself fails. The empty group leaves a bare
  // "/v1" in the message, and the check stops at the prefix because the rest comes from the
  // client.
  auto core = lookup.Get({}, {"", "v1", "Pod"});
  ASSERT_FALSE(core);
  EXPECT_TRUE(core.error().Message().starts_with(R"(unable to find resources for gvk "/v1, Kind=Pod": )"))
      << core.error().Message();
}

}  // namespace
}  // namespace qo::kube_helpers
