// Pod logs, restored objects and the read-only mode.
#include <httplib.h>

#include <gtest/gtest.h>

#include "lib/json/parse.h"
#include "testing/fakekube/fakekube.h"

namespace qo::fakekube {
namespace {

// The code stays 0 when the server gave no answer, which no expected status equals.
struct Answer {
  int code = 0;
  std::string body;
};

// Sends one request over a fresh connection. Any method other than GET, DELETE and POST is sent as
// PUT, and a body passed along with GET or DELETE is dropped.
Answer Do(const FakeKube& kube, const std::string& method, const std::string& target, const std::string& body = "") {
  httplib::Client c("127.0.0.1", kube.port());
  auto r = method == "GET"      ? c.Get(target)
           : method == "DELETE" ? c.Delete(target)
           : method == "POST"   ? c.Post(target, body, "application/json")
                                : c.Put(target, body, "application/json");
  if (!r) {
    // Records the failure without ending the test, so the caller goes on with an empty Answer.
    ADD_FAILURE() << "no answer for " << method << " " << target;
    return {};
  }
  return {r->status, r->body};
}

// The reason field of a Status body. A body that is not a JSON object, or has no reason string,
// gives an empty string, so the comparison in the test fails with a readable difference.
std::string Reason(const Answer& a) {
  auto v = json::Parse(a.body);
  if (!v || !v->is_object() || !(*v)["reason"].is_string()) return "";
  return (*v)["reason"].get<std::string>();
}

TEST(FakeKubePodLogTest, ServesTheLogOfAContainer) {
  FakeKube kube;
  ASSERT_TRUE(kube.Start());
  ASSERT_TRUE(kube.Seed(R"(
apiVersion: v1
kind: Pod
metadata: {name: one, namespace: default}
spec: {containers: [{name: app, image: x}]}
---
apiVersion: v1
kind: Pod
metadata: {name: two, namespace: default}
spec: {containers: [{name: a, image: x}, {name: b, image: x}]}
)"));
  // Pod one has a single container and so needs no name in the query. In pod two only b gets a
  // log, which leaves a as the valid container with nothing to show.
  kube.SetPodLog("default", "one", "app", "l1\nl2\nl3\n");
  kube.SetPodLog("default", "two", "b", "from b\n");

  struct Case {
    std::string label, target;
    int code;
    std::string body;  // exact text, or the Status reason for failures
  };
  // The tail of 2 drops "l1" and keeps the closing newline, and a tail of 10 on three lines
  // returns everything. The limit of 4 bytes cuts inside the second line: "l1", the newline and
  // "l".
  std::vector<Case> cases = {
      {"only container by default", "/api/v1/namespaces/default/pods/one/log", 200, "l1\nl2\nl3\n"},
      {"named container", "/api/v1/namespaces/default/pods/two/log?container=b", 200, "from b\n"},
      {"container without log", "/api/v1/namespaces/default/pods/two/log?container=a", 200, ""},
      {"tail", "/api/v1/namespaces/default/pods/one/log?tailLines=2", 200, "l2\nl3\n"},
      {"tail beyond", "/api/v1/namespaces/default/pods/one/log?tailLines=10", 200, "l1\nl2\nl3\n"},
      {"limit bytes", "/api/v1/namespaces/default/pods/one/log?limitBytes=4", 200, "l1\nl"},
      {"two containers need a name", "/api/v1/namespaces/default/pods/two/log", 400, "BadRequest"},
      {"unknown container", "/api/v1/namespaces/default/pods/one/log?container=zz", 400, "BadRequest"},
      {"missing pod", "/api/v1/namespaces/default/pods/nope/log", 404, "NotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer a = Do(kube, "GET", c.target);
    EXPECT_EQ(a.code, c.code);
    // A success is compared by its exact text. A failure is compared by its reason only, so the
    // wording of the message can change freely.
    EXPECT_EQ(c.code == 200 ? a.body : Reason(a), c.body);
  }
}

TEST(FakeKubeRestoreTest, KeepsWhatTheObjectBroughtAndServesRestoredCRDs) {
  FakeKube kube;
  ASSERT_TRUE(kube.Start());
  auto crd = json::Parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.org","uid":"u-crd"},
    "spec":{"group":"example.org","scope":"Namespaced","names":{"plural":"widgets","singular":"widget","kind":"Widget"},
            "versions":[{"name":"v1","served":true,"storage":true}]}})");
  ASSERT_TRUE(crd);
  // This has to come first: Restore refuses a Widget until the CRD has made its kind known.
  ASSERT_TRUE(kube.Restore(*crd));
  // The namespace does not exist; the object keeps uid, time and status.
  auto w = json::Parse(R"({"apiVersion":"example.org/v1","kind":"Widget",
    "metadata":{"name":"w","namespace":"gone","uid":"u-1","creationTimestamp":"2020-01-02T03:04:05Z","resourceVersion":"77"},
    "status":{"ready":true}})");
  ASSERT_TRUE(w);
  ASSERT_TRUE(kube.Restore(*w));
  auto got = kube.Get({"example.org", "v1", "widgets"}, "gone", "w");
  ASSERT_TRUE(got);
  // The uid, creation time and status come back as they were given, so the restore did not treat
  // the object as a new one.
  EXPECT_EQ((*got)["metadata"]["uid"], "u-1");
  EXPECT_EQ((*got)["metadata"]["creationTimestamp"], "2020-01-02T03:04:05Z");
  EXPECT_EQ((*got)["status"]["ready"], true);
  // The resource version is the exception. It comes from the server's own counter, so that it fits
  // the order of the other changes there.
  EXPECT_NE((*got)["metadata"]["resourceVersion"], "77");

  auto unknown = kube.Restore(json::Value{{"apiVersion", "x.io/v1"}, {"kind", "Nope"}, {"metadata", {{"name", "n"}}}});
  ASSERT_FALSE(unknown);
  // The message names both the API version and the kind, which is what tells a reader which CRD a
  // replay lacks.
  EXPECT_EQ(unknown.error().Message(), "fakekube: no resource serves x.io/v1 Nope");
}

TEST(FakeKubeReadOnlyTest, RefusesChangesAndListsReadVerbs) {
  FakeKube kube({.read_only = true});
  ASSERT_TRUE(kube.Start());
  // Seeding is a direct call and not an HTTP request, so it still fills a read-only server.
  ASSERT_TRUE(kube.Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x, namespace: default}\n"));
  EXPECT_EQ(Do(kube, "GET", "/api/v1/namespaces/default/configmaps/x").code, 200);
  // Covers create, replace, and delete of both a single object and the whole collection.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/namespaces/default/configmaps"},
           {"PUT", "/api/v1/namespaces/default/configmaps/x"},
           {"DELETE", "/api/v1/namespaces/default/configmaps/x"},
           {"DELETE", "/api/v1/namespaces/default/configmaps"}}) {
    SCOPED_TRACE(method + " " + target);
    // One body serves all the rows; the helper does not send it with the deletes.
    Answer a = Do(kube, method, target, R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"}})");
    EXPECT_EQ(a.code, 405);
    EXPECT_EQ(Reason(a), "MethodNotAllowed");
  }
  // After two refused deletes the object must still be in the store, so the 405 was not merely
  // reported after the change was made.
  EXPECT_TRUE(kube.Get({"", "v1", "configmaps"}, "default", "x"));
  Answer d = Do(kube, "GET", "/api/v1");
  auto v = json::Parse(d.body);
  ASSERT_TRUE(v);
  for (const auto& r : (*v)["resources"]) {
    if (r["name"] == "configmaps") {
      // Discovery has to agree with the refusals, so that a client does not offer verbs the server
      // turns down. The comparison of arrays also fixes their order.
      EXPECT_EQ(r["verbs"], json::Value::array({"get", "list", "watch"}));
    }
  }
}

TEST(FakeKubeHostTest, ServesOnIPv6Loopback) {
  FakeKube kube({.host = "::1"});
  // A machine without IPv6 cannot bind this address, so a failed start skips the test instead of
  // failing it.
  if (!kube.Start()) GTEST_SKIP() << "no IPv6 loopback here";
  // An IPv6 address in a URL stands in brackets, to keep its colons apart from the one before the
  // port. The client below takes the bare address.
  EXPECT_EQ(kube.URL(), "http://[::1]:" + std::to_string(kube.port()));
  httplib::Client c("::1", kube.port());
  auto r = c.Get("/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace qo::fakekube
