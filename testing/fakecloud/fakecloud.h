// An in-process fake of the Morvane cloud API for tests, on 127.0.0.1 over
// plain HTTP or TLS (with a certificate from a CA made at test time).
//
//   fakecloud::FakeCloud cloud;
//   cloud.Seed("/v1/organizations", R"([{"id":7,"name":"acme"}])");
//   cloud.Route("POST", "/v1/teams", [](const fakecloud::Call& c) {
//     return fakecloud::Reply::JSON(201, R"({"id":"...","name":"t"})");
//   });
//   ASSERT_TRUE(cloud.Start());
//   ... point a client at cloud.URL() ...
//   EXPECT_EQ(cloud.Last().target, "/v1/organizations");
//
// Every request is recorded (method, raw target, query, headers, body).
// Requests are answered by the most recently added route that matches, then
// by the document store: GET returns the document seeded at the path, PUT
// stores the body there, DELETE removes it; anything else, and a missing
// document, is the cloud's JSON error with status 404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "lib/json/json.h"
#include "sdk/client.h"
#include "testing/httptest/server.h"

namespace qo::fakecloud {

// A request as a route handler sees it.
struct Call {
  std::string method;
  std::string target;  // path and query as sent (still escaped)
  std::string path;    // the path as sent (still escaped)
  // The path's segments, percent-decoded.
  std::vector<std::string> segments;
  // The values of the pattern's {name} placeholders, percent-decoded.
  std::map<std::string, std::string> vars;
  std::multimap<std::string, std::string> query;
  http::Header header;
  std::string body;

  // The body as JSON, or null when it is not JSON.
  json::Value JSON() const;
  // The value of a placeholder (empty when there is none).
  std::string Var(const std::string& name) const;
};

// What the fake answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  http::Header header;
  // Waits this long before answering (ended early by Stop()).
  std::chrono::milliseconds delay{0};
  // Sends the head, then closes the connection before the body.
  bool drop = false;

  static Reply JSON(int status, std::string body);
  static Reply JSONValue(int status, const json::Value& body);
  static Reply Text(int status, std::string body);
  static Reply Empty(int status);
  // The cloud's error form: {"status":S,"title":T[,"detail":D]}.
  static Reply Error(int status, std::string_view title, std::optional<std::string_view> detail = std::nullopt);
  // A Kubernetes Status reply (apiVersion v1, kind Status, status Failure).
  static Reply KubeStatus(int code, std::string_view reason, std::string_view message);
};

using Handler = std::function<Reply(const Call&)>;

class FakeCloud {
 public:
  struct Options {
    // Serve HTTPS with a certificate for 127.0.0.1 and localhost.
    bool tls = false;
  };

  FakeCloud();
  explicit FakeCloud(Options options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  Status Start();
  void Stop();

  // "http://127.0.0.1:PORT" or "https://...".
  std::string URL() const;
  // The CA certificate (PEM) that signs the server certificate; empty for
  // plain HTTP.
  const std::string& CAPEM() const { return ca_pem_; }

  // Answers `method` on paths matching `pattern`: "/"-separated segments,
  // "{name}" matching any one segment, a final "{name...}" matching the
  // rest. Segments are compared escaped, as sent. Later routes win.
  FakeCloud& Route(std::string method, std::string pattern, Handler handler);
  // A fixed answer for `method` on `pattern`.
  FakeCloud& Respond(std::string method, std::string pattern, Reply reply);

  // A cloud API configuration whose client talks to this fake (trusting
  // its CA when it serves TLS).
  sdk::Config Config() const;

  // Puts a JSON document at a path (as sent, without a query) for GET.
  FakeCloud& Seed(std::string path, std::string json_text);
  FakeCloud& SeedValue(std::string path, const json::Value& doc);
  // The document at a path, if any.
  std::optional<json::Value> Document(const std::string& path) const;

  // An organization as the cloud lists it ({"id": N, "name": "...", ...}):
  // added to GET /v1/organizations and served at /v1/organizations/{id}
  // and, as an organization account, at /v1/accounts/{name}.
  FakeCloud& AddOrganization(const json::Value& org);

  // Spaces of the Kubernetes-style Spaces API, kept per namespace: POST
  // creates (409 AlreadyExists Status when the name is taken; a
  // generateName gets a counter as suffix), GET lists,
  // DELETE removes (404 NotFound Status when missing). Objects are stored
  // with apiVersion, kind and namespace filled in.
  FakeCloud& AddSpace(const std::string& ns, const json::Value& space);
  std::vector<json::Value> Spaces(const std::string& ns) const;

  std::vector<httptest::RecordedRequest> Requests() const;
  // The last request; fails the calling test's expectations when none came.
  httptest::RecordedRequest Last() const;
  void ClearRequests();

 private:
  struct RouteEntry {
    std::string method;
    std::vector<std::string> pattern;
    Handler handler;
  };
  void Serve(const httplib::Request& req, httplib::Response& res);
  Reply Dispatch(Call& call);
  Reply Store(const Call& call);

  Options options_;
  std::string ca_pem_;
  std::unique_ptr<httptest::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<RouteEntry> routes_;
  std::map<std::string, json::Value> docs_;
  std::map<std::string, std::map<std::string, json::Value>> spaces_;
  uint64_t generated_ = 0;
};

// Percent-decodes a path segment or query text ("+" stays "+").
std::string Unescape(std::string_view s);

}  // namespace qo::fakecloud
