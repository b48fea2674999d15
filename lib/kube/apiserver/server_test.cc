/*
 * Replays a stored ConfigMap from a read-only server and checks the answers through a real HTTP
 * client. The test restores the object, starts the server, sends a table of reads and changes,
 * then reads the object and the discovery list back. The restore has to go through the store,
 * because the server refuses changes over HTTP.
 */
#include "lib/kube/apiserver/server.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include "lib/json/parse.h"

namespace qo::apiserver {
namespace {

// A replay: objects restored as they were read elsewhere, served read-only.
TEST(ReadOnlyServerTest, ServesRestoredObjectsAndRefusesChanges) {
  // The namespace "gone" is never created, hence check_namespaces is off. The default port 0 picks
  // a free port, so parallel runs do not clash.
  Server server({.check_namespaces = false, .read_only = true});
  auto restored = server.store().Restore(json::Value{
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata", {{"name", "cm"}, {"namespace", "gone"}, {"uid", "uid-1"}, {"creationTimestamp", "2020-01-01T00:00:00Z"}}},
      {"data", {{"k", "v"}}}});
  ASSERT_TRUE(restored) << restored.error().Message();
  ASSERT_TRUE(server.Start());
  httplib::Client client(server.URL());

  struct Case {
    const char* method;
    std::string path;
    int code;
  };
  const std::string cm = "/api/v1/namespaces/gone/configmaps";
  // The last case shows that read-only mode leaves a read of a missing object at 404.
  const Case cases[] = {
      {"GET", cm + "/cm", 200},
      {"GET", cm, 200},
      {"POST", cm, 405},
      {"PUT", cm + "/cm", 405},
      {"PATCH", cm + "/cm", 405},
      {"DELETE", cm + "/cm", 405},
      {"DELETE", cm, 405},
      {"GET", cm + "/other", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // Changes carry a JSON object and a matching content type, so that a missing body is not what
    // makes them fail.
    if (std::string(c.method) != "GET" && std::string(c.method) != "DELETE") {
      req.body = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm"}})";
      req.set_header("Content-Type", c.method == std::string("PATCH") ? "application/merge-patch+json"
                                                                       : "application/json");
    }
    auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.code) << res->body;
  }

  auto got = client.Get(cm + "/cm");
  ASSERT_TRUE(got);
  auto obj = json::Parse(got->body);
  ASSERT_TRUE(obj);
  // The uid and time must come back as restored, not made anew as for a fresh object.
  EXPECT_EQ((*obj)["metadata"]["uid"], "uid-1");
  EXPECT_EQ((*obj)["metadata"]["creationTimestamp"], "2020-01-01T00:00:00Z");
  EXPECT_EQ((*obj)["data"]["k"], "v");

  auto discovery = client.Get("/api/v1");
  ASSERT_TRUE(discovery);
  auto list = json::Parse(discovery->body);
  ASSERT_TRUE(list);
  for (const auto& r : (*list)["resources"]) {
    std::string name = r["name"].get<std::string>();
    if (name.find('/') != std::string::npos) continue;  // pods/log
    EXPECT_EQ(r["verbs"], json::Value::array({"get", "list", "watch"})) << name;
  }
  server.Stop();
}

}  // namespace
}  // namespace qo::apiserver
