/*
 * Runs the Kubernetes client against an HTTP server inside the test process and checks both
 * directions: the request a call sends, and the value or error a reply becomes. Path building
 * needs no server and is tested on Client::Path directly. The other tests register handlers, start
 * the server, build a client from its URL, make calls and mostly read the recorded request back
 * with srv.Last(). The watch tests answer with chunked streams, so Next() is tried on a connection
 * that is still open, with cancellation and Stop() coming from a second thread.
 */
#include "lib/kube/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/json/parse.h"
#include "testing/httptest/server.h"
#include "testing/matchers/matchers.h"

namespace qo::kube {
namespace {

const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
// A named group, unlike the empty one above, so its paths start with /apis/pkg.crossplane.io. It
// is used without a namespace.
const GroupVersionResource kConfigurations{"pkg.crossplane.io", "v1", "configurations"};

// Overwrites the host in its own copy of the config, so callers set only credentials or a user
// agent. The tests call it after srv.Start(), since the host is the server's URL.
Client MakeClient(const httptest::Server& srv, kubeconfig::RestConfig rc = {}) {
  rc.host = srv.URL();
  auto c = Client::New(rc);
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

void Reply(httplib::Response& res, int code, const std::string& body) {
  res.status = code;
  res.set_content(body, "application/json");
}

TEST(ClientTest, PathsFollowGroupAndScope) {
  // An empty argument leaves out its part of the path: without a namespace the "namespaces"
  // segment goes too, and without a name the path is that of the whole collection.
  EXPECT_THAT(Client::Path(kConfigMaps, "ns", "x", "status"), IsOkAndHolds("/api/v1/namespaces/ns/configmaps/x/status"));
  EXPECT_THAT(Client::Path(kConfigurations, "", "c"), IsOkAndHolds("/apis/pkg.crossplane.io/v1/configurations/c"));
  EXPECT_THAT(Client::Path(kConfigMaps, ""), IsOkAndHolds("/api/v1/configmaps"));
}

TEST(ClientTest, NamesStayInsideTheirSegment) {
  // "?" and "#" are escaped inside the name's segment.
  EXPECT_THAT(Client::Path(kConfigMaps, "ns", "a?watch=true#x"),
              IsOkAndHolds("/api/v1/namespaces/ns/configmaps/a%3Fwatch=true%23x"));
  // In a path a space becomes %20. The "+" form belongs to the query, as the label selector in the
  // List call further down shows.
  EXPECT_THAT(Client::Path(kConfigMaps, "n s", "x"), IsOkAndHolds("/api/v1/namespaces/n%20s/configmaps/x"));
  // Names that would address another resource are refused, as client-go
  // refuses them.
  struct Case {
    // Each row has one bad part and good ones beside it, so the error must name the part that was
    // refused. "a%2Fb" is refused rather than escaped once more to "a%252Fb".
    std::string ns, name, sub, error;
  } cases[] = {
      {"ns", "..", "", "invalid resource name \"..\": must not be \".\" or \"..\""},
      {"ns", ".", "", "invalid resource name \".\": must not be \".\" or \"..\""},
      {"ns", "../secrets/x", "", "invalid resource name \"../secrets/x\": [may not contain '/']"},
      {"ns", "a%2Fb", "", "invalid resource name \"a%2Fb\": [may not contain '%']"},
      {"..", "x", "", "invalid namespace name \"..\": must not be \".\" or \"..\""},
      {"kube-system/secrets", "x", "", "invalid namespace name \"kube-system/secrets\": [may not contain '/']"},
      {"ns", "x", "../../y", "invalid subresource name \"../../y\": [may not contain '/']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Client::Path(kConfigMaps, c.ns, c.name, c.sub), HasErrorMessage(c.error));
  }
  // Group, version and resource type become path segments as well, so they are checked like names,
  // each with its own wording.
  EXPECT_THAT(Client::Path({"", "..", "configmaps"}, ""), HasErrorMessage(testing::HasSubstr("invalid version name")));
  EXPECT_THAT(Client::Path({"a/b", "v1", "x"}, ""), HasErrorMessage(testing::HasSubstr("invalid group name")));
  EXPECT_THAT(Client::Path({"", "v1", "x/y"}, ""), HasErrorMessage(testing::HasSubstr("invalid resource type name")));
}

TEST(ClientTest, VerbsSendWhatTheServerExpects) {
  httptest::Server srv;
  // Sends the request body back, or a minimal object when there is none, so every verb gets JSON
  // it can decode and the test can look at the request alone.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    Reply(res, 200, req.body.empty() ? R"({"kind":"ConfigMap"})" : req.body);
  };
  srv.Get(".*", echo).Post(".*", echo).Put(".*", echo).Patch(".*", echo).Delete(".*", echo);
  ASSERT_TRUE(srv.Start());
  kubeconfig::RestConfig rc;
  rc.bearer_token = "tok";
  rc.user_agent = "qo-test";
  Client c = MakeClient(srv, rc);
  ctx::Ctx ctx;
  // Name and namespace here fill the path wherever a call below passes an empty namespace.
  Object cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "x"}, {"namespace", "ns"}}}};

  ASSERT_TRUE(c.Get(ctx, kConfigMaps, "ns", "x"));
  auto r = srv.Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/v1/namespaces/ns/configmaps/x");
  EXPECT_EQ(r.header.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header.Get("User-Agent"), "qo-test");

  ASSERT_TRUE(c.List(ctx, kConfigMaps, "ns", {.label_selector = "a=b,c in (d)", .limit = 5, .continue_token = "k"}));
  r = srv.Last();
  // target includes the query, while path does not. In the selector "=" becomes %3D, "," becomes
  // %2C, a space becomes "+", and the parentheses become %28 and %29.
  EXPECT_EQ(r.target, "/api/v1/namespaces/ns/configmaps?labelSelector=a%3Db%2Cc+in+%28d%29&limit=5&continue=k");

  auto created = c.Create(ctx, kConfigMaps, "", cm);
  ASSERT_TRUE(created);
  r = srv.Last();
  EXPECT_EQ(r.method, "POST");
  // A create goes to the collection: the namespace comes from the object, and the name stays out
  // of the path.
  EXPECT_EQ(r.path, "/api/v1/namespaces/ns/configmaps");

  ASSERT_TRUE(c.Update(ctx, kConfigMaps, "ns", cm, "status"));
  EXPECT_EQ(srv.Last().path, "/api/v1/namespaces/ns/configmaps/x/status");
  EXPECT_EQ(srv.Last().method, "PUT");

  ASSERT_TRUE(c.Apply(ctx, kConfigMaps, "", cm, {.field_manager = "qo-cli", .force = true}));
  r = srv.Last();
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/api/v1/namespaces/ns/configmaps/x?fieldManager=qo-cli&force=true");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/apply-patch+yaml");
  // The content type says YAML, but the body is sent as JSON, which a YAML parser reads too.
  // Parsing it gives back the object unchanged.
  EXPECT_EQ(json::Parse(r.body).value(), cm);

  ASSERT_TRUE(c.Patch(ctx, kConfigMaps, "ns", "x", PatchType::kMerge, R"({"data":{"a":"b"}})"));
  EXPECT_EQ(srv.Last().header.Get("Content-Type"), "application/merge-patch+json");

  ASSERT_TRUE(c.Delete(ctx, kConfigMaps, "ns", "x", {.propagation = Propagation::kForeground}));
  r = srv.Last();
  EXPECT_EQ(r.method, "DELETE");
  // The delete options travel in the request body, not in the query.
  EXPECT_EQ(json::Parse(r.body).value()["propagationPolicy"], "Foreground");

  // The same object was applied above without trouble, so the missing field manager is what makes
  // this fail.
  auto no_manager = c.Apply(ctx, kConfigMaps, "", cm, {});
  ASSERT_FALSE(no_manager);
}

TEST(ClientTest, BasicAuthAndStatusErrors) {
  httptest::Server srv;
  srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, 404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"configmaps \"x\" not found","reason":"NotFound","code":404})");
  });
  // A 409 without a body gives no reason to read. For a create, the code alone must then come out
  // as "already exists".
  srv.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 409; });
  ASSERT_TRUE(srv.Start());
  kubeconfig::RestConfig rc;
  rc.username = "u";
  rc.password = "p";
  Client c = MakeClient(srv, rc);
  auto got = c.Get({}, kConfigMaps, "ns", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "configmaps \"x\" not found");
  EXPECT_TRUE(IsNotFound(got.error()));
  // Basic credentials are the username and password joined by a colon and encoded in base64.
  EXPECT_EQ(srv.Last().header.Get("Authorization"), "Basic dTpw");
  auto made = c.Create({}, kConfigMaps, "ns", Object{{"metadata", {{"name", "x"}}}});
  ASSERT_FALSE(made);
  EXPECT_TRUE(IsAlreadyExists(made.error()));
}

TEST(ClientTest, WatchStreamsEventsUntilTheServerCloses) {
  httptest::Server srv;
  srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      std::string a = R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"name":"a"}}})" "\n";
      std::string b = R"({"type":"BOOKMARK","object":{"kind":"ConfigMap","metadata":{"resourceVersion":"7"}}})" "\n";
      sink.write(a.data(), a.size());
      // Keeps the two events apart in time, so the reader has to handle the first without waiting
      // for the second or for the end.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sink.write(b.data(), b.size());
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(srv.Start());
  Client c = MakeClient(srv);
  auto w = c.Watch({}, kConfigMaps, "ns", {.allow_watch_bookmarks = true});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(srv.Last().target, "/api/v1/namespaces/ns/configmaps?watch=true&allowWatchBookmarks=true");
  auto e1 = (*w)->Next();
  // Two checks in one: the call did not fail, and it brought an event rather than the end of the
  // stream.
  ASSERT_TRUE(e1 && *e1);
  EXPECT_EQ((*e1)->type, "ADDED");
  EXPECT_EQ((*e1)->object["metadata"]["name"], "a");
  auto e2 = (*w)->Next();
  ASSERT_TRUE(e2 && *e2);
  EXPECT_EQ((*e2)->type, "BOOKMARK");
  auto end = (*w)->Next();
  ASSERT_TRUE(end);
  // A stream closed by the server is no error: the result is good and holds no event.
  EXPECT_FALSE(*end);
}

TEST(ClientTest, WatchStopsOnCancellationAndStop) {
  httptest::Server srv;
  std::atomic<bool> release{false};
  srv.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // Sends nothing and holds the stream open for up to 500 times 10 ms, or 5 seconds, unless
      // released, so Next() has no event to return.
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(srv.Start());
  Client c = MakeClient(srv);
  auto [ctx, cancel] = ctx::WithCancel(ctx::Background());
  auto w = c.Watch(ctx, kConfigMaps, "", {});
  ASSERT_TRUE(w);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = (*w)->Next();
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  t.join();
  // The limit lies below the 5 seconds the handler waits, so a Next() that returned only when the
  // server closed the stream would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");

  // This context is not cancelled, so Stop() is what has to wake the reader. Unlike cancellation,
  // it gives a regular end and no error.
  auto w2 = c.Watch({}, kConfigMaps, "", {});
  ASSERT_TRUE(w2);
  std::thread t2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*w2)->Stop();
  });
  auto r2 = (*w2)->Next();
  t2.join();
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
  // Lets handlers that are still waiting leave their loop at the next 10 ms check instead of
  // sitting out the 5 seconds.
  release = true;
}

TEST(ClientTest, DiscoveryReadsResourceLists) {
  httptest::Server srv;
  srv.Get("/apis/apps/v1", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, R"({"kind":"APIResourceList","groupVersion":"apps/v1","resources":[
      {"name":"deployments","singularName":"deployment","namespaced":true,"kind":"Deployment","verbs":["get","list"],"shortNames":["deploy"]},
      {"name":"deployments/scale","namespaced":true,"group":"autoscaling","version":"v1","kind":"Scale","verbs":["get"]}]})");
  });
  ASSERT_TRUE(srv.Start());
  Client c = MakeClient(srv);
  auto l = c.ServerResourcesForGroupVersion({}, {"apps", "v1"});
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->resources.size(), 2u);
  EXPECT_EQ(l->resources[0].short_names, std::vector<std::string>{"deploy"});
  EXPECT_TRUE(l->resources[0].namespaced);
  // A subresource can belong to another group than the list it appears in: "deployments/scale" is
  // listed under apps/v1, but its entry names autoscaling.
  EXPECT_EQ(l->resources[1].group, "autoscaling");
  // No handler matches this path, so the server answers with a 404 of its own that holds no
  // Status, and "not found" has to come from the code.
  auto missing = c.ServerResourcesForGroupVersion({}, {"nope", "v1"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

}  // namespace
}  // namespace qo::kube
