/*
 * Drives a running FakeCloud through the HTTP client and compares status, body and recorded
 * request with literal text. The fixture seeds one document, adds three routes and starts its
 * server before each test, and Do sends one request there. The tables run from top to bottom
 * against one server, so a row may depend on what an earlier row stored, created or deleted;
 * reordering rows changes the expected replies.
 */
#include "testing/fakecloud/fakecloud.h"

#include <gtest/gtest.h>

#include "lib/http/client.h"

namespace qo::fakecloud {
namespace {

class FakeCloudTest : public testing::Test {
 protected:
  void SetUp() override {
    cloud_.Seed("/v1/organizations", R"([{"id":7,"name":"acme"}])");
    cloud_.Route("GET", "/v1/organizations/{id}/robots", [](const Call& c) {
      return Reply::JSON(200, "[{\"org\":\"" + c.Var("id") + "\"}]");
    });
    cloud_.Route("GET", "/v1/repositories/{account}/{name}", [](const Call& c) {
      return Reply::JSON(200, "{\"account\":\"" + c.Var("account") + "\",\"name\":\"" + c.Var("name") + "\"}");
    });
    // The placeholder takes the remaining segments as one value: /v1/files/x/y%20z gives "x/y z",
    // with the slash kept and the escape decoded.
    cloud_.Route("GET", "/v1/files/{rest...}", [](const Call& c) { return Reply::Text(200, c.Var("rest")); });
    ASSERT_TRUE(cloud_.Start());
  }
  // A failed exchange is recorded as a test failure and yields a default Response, so the caller's
  // comparisons still run instead of dereferencing an empty result.
  http::Response Do(const std::string& method, const std::string& target, std::string body = "") {
    http::Request req;
    req.method = method;
    req.url = cloud_.URL() + target;
    if (!body.empty()) req.body = body;
    auto r = client_.Do(ctx::Background(), req);
    EXPECT_TRUE(r.has_value());
    return r ? *r : http::Response{};
  }
  FakeCloud cloud_;
  http::Client client_;
};

// The rows for /v1/things/1 form one sequence: PUT stores the body, GET reads it back, the first
// DELETE gives 204 and the second 404, because the document is gone by then. In the repository
// rows a%2Fb is one segment and matches {name}, while a/b is two segments, so no route matches and
// the store answers 404.
TEST_F(FakeCloudTest, RoutesAndStore) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/v1/organizations", "", 200, R"([{"id":7,"name":"acme"}])"},
      {"GET", "/v1/organizations/7/robots", "", 200, R"([{"org":"7"}])"},
      // Placeholders match one escaped segment and are decoded.
      {"GET", "/v1/repositories/acme/a%2Fb", "", 200, R"({"account":"acme","name":"a/b"})"},
      {"GET", "/v1/repositories/acme/a/b", "", 404, R"({"status":404,"title":"Not Found","detail":"no /v1/repositories/acme/a/b"})"},
      {"GET", "/v1/files/x/y%20z", "", 200, "x/y z"},
      {"PUT", "/v1/things/1", R"({"a":1})", 200, ""},
      {"GET", "/v1/things/1", "", 200, R"({"a":1})"},
      {"DELETE", "/v1/things/1", "", 204, ""},
      {"DELETE", "/v1/things/1", "", 404, R"({"status":404,"title":"Not Found","detail":"no /v1/things/1"})"},
      {"POST", "/v1/organizations", "{}", 404, R"({"status":404,"title":"Not Found","detail":"no /v1/organizations"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.body, c.reply);
    // The recorded target is the text as sent, so a%2Fb must still be escaped here although the
    // handler saw a/b.
    EXPECT_EQ(cloud_.Last().target, c.target);
    EXPECT_EQ(cloud_.Last().body, c.body);
  }
  // One recorded request per row: a retry or an extra request by the client would raise the count.
  EXPECT_EQ(cloud_.Requests().size(), std::size(cases));
}

// The route is added while the server is already running, and it hides the document seeded at the
// same path. Error is called without a detail, so the expected body has no "detail" key.
TEST_F(FakeCloudTest, LaterRoutesWin) {
  cloud_.Respond("GET", "/v1/organizations", Reply::Error(503, "Service Unavailable"));
  auto r = Do("GET", "/v1/organizations");
  EXPECT_EQ(r.status_code, 503);
  EXPECT_EQ(r.body, R"({"status":503,"title":"Service Unavailable"})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace qo::fakecloud

namespace qo::fakecloud {
namespace {

// Uses a cloud of its own, so the organization list starts empty and the fixture's seeded list and
// routes play no part; client_ is shared, as it takes the full URL from each request.
TEST_F(FakeCloudTest, SeededOrganizationsAndSpaces) {
  FakeCloud cloud;
  cloud.AddOrganization(json::Value{{"id", 7}, {"name", "acme"}});
  cloud.AddOrganization(json::Value{{"id", 8}, {"name", "beta"}});
  cloud.AddSpace("acme", json::Value{{"metadata", {{"name", "eu-1"}}}, {"spec", json::Value::object()}});
  ASSERT_TRUE(cloud.Start());
  auto get = [&](const std::string& method, const std::string& target, std::string body = "") {
    http::Request req;
    req.method = method;
    req.url = cloud.URL() + target;
    if (!body.empty()) req.body = body;
    return client_.Do(ctx::Background(), req).value_or(http::Response{});
  };
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/v1/organizations", "", 200, R"([{"id":7,"name":"acme"},{"id":8,"name":"beta"}])"},
      {"GET", "/v1/organizations/8", "", 200, R"({"id":8,"name":"beta"})"},
      {"GET", "/v1/accounts/acme", "", 200,
       R"({"account":{"name":"acme","type":"organization"},"organization":{"id":7,"name":"acme"}})"},
      {"GET", "/apis/morvane.io/v1alpha1/namespaces/acme/spaces", "", 200,
       R"({"kind":"SpaceList","apiVersion":"morvane.io/v1alpha1","metadata":{},"items":[{"apiVersion":"morvane.io/v1alpha1","kind":"Space","metadata":{"name":"eu-1","namespace":"acme"},"spec":{}}]})"},
      {"POST", "/apis/morvane.io/v1alpha1/namespaces/acme/spaces", R"({"metadata":{"name":"eu-1"}})", 409,
       R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"spaces.morvane.io \"eu-1\" already exists","reason":"AlreadyExists","code":409})"},
      {"POST", "/apis/morvane.io/v1alpha1/namespaces/acme/spaces", R"({"metadata":{"name":"us-1"}})", 201,
       R"({"apiVersion":"morvane.io/v1alpha1","kind":"Space","metadata":{"name":"us-1","namespace":"acme"}})"},
      {"DELETE", "/apis/morvane.io/v1alpha1/namespaces/acme/spaces/eu-1", "", 200,
       R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success"})"},
      {"DELETE", "/apis/morvane.io/v1alpha1/namespaces/acme/spaces/eu-1", "", 404,
       R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"spaces.morvane.io \"eu-1\" not found","reason":"NotFound","code":404})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = get(c.method, c.target, c.body);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // The refused POST of eu-1 must have stored nothing and the DELETE must have removed the
  // original, which leaves us-1 alone.
  ASSERT_EQ(cloud.Spaces("acme").size(), 1u);
  EXPECT_EQ(cloud.Spaces("acme")[0]["metadata"]["name"], "us-1");
}

}  // namespace
}  // namespace qo::fakecloud
