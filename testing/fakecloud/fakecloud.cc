/*
 * Serves a fake cloud API over HTTP or TLS, with handlers and JSON documents that a test can
 * install. Serve turns a request into a Call, Dispatch gives it to the newest matching route, and
 * Store answers from docs_ by exact path when no route matches. The constructor installs routes
 * for spaces first, so a test can override them. Routes, documents and spaces are guarded by mu_,
 * which is released before a handler runs so that handlers can lock it themselves.
 */
#include "testing/fakecloud/fakecloud.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "testing/httptest/tls.h"

namespace qo::fakecloud {
namespace {

// Leaves the segments percent-encoded, so an encoded slash does not split a segment. "/a/b" gives
// "a" and "b"; "/a/" gives "a" and an empty segment, because the loop also runs at i == size. An
// empty path and "/" both give one empty segment.
std::vector<std::string> SplitRaw(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path.front() == '/') i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Literal segments are compared with the still-encoded request, while captured ones are decoded.
// On failure vars may hold captures from the earlier segments, so the caller must discard it.
bool Match(const std::vector<std::string>& pattern, const std::vector<std::string>& raw,
           std::map<std::string, std::string>& vars) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    bool var = p.size() > 2 && p.front() == '{' && p.back() == '}';
    // A "{name...}" segment takes the rest of the path only in last place, and needs at least one
    // segment there. The slashes between segments are put back after decoding, so an encoded slash
    // looks the same as a real one in the result.
    if (var && p.ends_with("...}") && i + 1 == pattern.size()) {
      if (i >= raw.size()) return false;
      std::string rest;
      for (size_t k = i; k < raw.size(); ++k) {
        if (k > i) rest += '/';
        rest += Unescape(raw[k]);
      }
      // Strips "{" and "...}", 5 characters together: "{path...}" has 9, which leaves the 4 of
      // "path".
      vars[p.substr(1, p.size() - 5)] = rest;
      return true;
    }
    if (i >= raw.size()) return false;
    if (var) {
      vars[p.substr(1, p.size() - 2)] = Unescape(raw[i]);
    } else if (p != raw[i]) {
      return false;
    }
  }
  // Rejects a request longer than the pattern: "/a/b" passes the loop for the pattern "/a" but has
  // a segment left over.
  return pattern.size() == raw.size();
}

std::string ErrorBody(int status, std::string_view title, std::optional<std::string_view> detail) {
  json::OrderedValue v = json::OrderedValue::object();
  v["status"] = status;
  v["title"] = title;
  // Without a detail the member is left out, not written as null.
  if (detail) v["detail"] = *detail;
  return json::Marshal(v).value_or("{}");
}

}  // namespace

// A malformed or cut-off escape is copied as it stands: "100%" and "%zz" come out unchanged. Plus
// signs are not touched; form decoding has to replace them beforehand.
std::string Unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // Two hex digits make one byte: for "%2F", 2 * 16 + 15 = 47, which is "/". The loop's own
      // increment passes the percent sign and the extra 2 passes the digits.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A body that does not parse gives null, so a handler has to check the type before it reads
// members.
json::Value Call::JSON() const {
  auto v = json::Parse(body);
  return v ? *v : json::Value();
}

std::string Call::Var(const std::string& name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::JSONValue(int status, const json::Value& body) { return JSON(status, json::Marshal(body).value_or("null")); }

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

Reply Reply::Empty(int status) {
  Reply r;
  r.status = status;
  // With no body and no content type, Serve sets no content at all on the response.
  r.content_type.clear();
  return r;
}

Reply Reply::Error(int status, std::string_view title, std::optional<std::string_view> detail) {
  return JSON(status, ErrorBody(status, title, detail));
}

// Builds a Kubernetes failure Status, with the code both in the body and as the HTTP status.
Reply Reply::KubeStatus(int code, std::string_view reason, std::string_view message) {
  json::OrderedValue v = json::OrderedValue::object();
  v["kind"] = "Status";
  v["apiVersion"] = "v1";
  v["metadata"] = json::OrderedValue::object();
  v["status"] = "Failure";
  v["message"] = message;
  v["reason"] = reason;
  v["code"] = code;
  return JSON(code, json::Marshal(v).value_or("{}"));
}

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : options_(options) {
  httptest::Server::Options so;
  if (options_.tls) {
    // Issues a certificate for the loopback names from a CA made on the spot. The CA's certificate
    // is kept so that Config can make clients trust it.
    auto ca = httptest::TestCA::Make("fake cloud CA");
    auto leaf = ca.IssueServer({"localhost"}, {"127.0.0.1"});
    ca_pem_ = ca.cert_pem();
    so.cert_pem = leaf.cert_pem;
    so.key_pem = leaf.key_pem;
  }
  server_ = std::make_unique<httptest::Server>(so);
  const std::string spaces = "/apis/morvane.io/v1alpha1/namespaces/{ns}/spaces";
  // Added straight to routes_, ahead of those a test installs; Dispatch searches from the back, so
  // a test's route for the same path wins.
  routes_.push_back(RouteEntry{"GET", SplitRaw(spaces), [this](const Call& c) {
                                 json::OrderedValue list = json::OrderedValue::object();
                                 list["kind"] = "SpaceList";
                                 list["apiVersion"] = "morvane.io/v1alpha1";
                                 list["metadata"] = json::OrderedValue::object();
                                 list["items"] = json::OrderedValue::array();
                                 for (const auto& s : Spaces(c.Var("ns"))) list["items"].push_back(json::OrderedValue(s));
                                 return Reply::JSON(200, json::Marshal(list).value_or("{}"));
                               }});
  routes_.push_back(RouteEntry{"POST", SplitRaw(spaces), [this](const Call& c) {
                                 json::Value obj = c.JSON();
                                 if (!obj.is_object()) return Reply::KubeStatus(400, "BadRequest", "the body is not a JSON object");
                                 std::string name = obj["metadata"].value("name", "");
                                 // An explicit name takes precedence over generateName.
                                 if (name.empty() && !obj["metadata"].value("generateName", "").empty()) {
                                   std::lock_guard lock(mu_);
                                   // The suffix is the counter's low 20 bits as five hex digits:
                                   // the prefix "dev-" first gives "dev-00001".
                                   name = obj["metadata"].value("generateName", "") +
                                          fmt::format("{:05x}", ++generated_ & 0xfffff);
                                   obj["metadata"]["name"] = name;
                                 }
                                 if (name.empty()) return Reply::KubeStatus(422, "Invalid", "metadata.name: Required value");
                                 {
                                   // The lock ends with this block because AddSpace below takes
                                   // mu_ itself.
                                   std::lock_guard lock(mu_);
                                   if (spaces_[c.Var("ns")].contains(name)) {
                                     return Reply::KubeStatus(409, "AlreadyExists",
                                                              "spaces.morvane.io \"" + name + "\" already exists");
                                   }
                                 }
                                 AddSpace(c.Var("ns"), obj);
                                 std::lock_guard lock(mu_);
                                 // Returns the stored object, not the posted one, so the reply
                                 // shows the apiVersion, kind and namespace that AddSpace filled
                                 // in.
                                 return Reply::JSONValue(201, spaces_[c.Var("ns")][name]);
                               }});
  routes_.push_back(RouteEntry{"DELETE", SplitRaw(spaces + "/{name}"), [this](const Call& c) {
                                 std::lock_guard lock(mu_);
                                 // The erase count tells whether the space existed, so deleting it
                                 // twice gives 404 the second time.
                                 if (spaces_[c.Var("ns")].erase(c.Var("name")) == 0) {
                                   return Reply::KubeStatus(404, "NotFound",
                                                            "spaces.morvane.io \"" + c.Var("name") + "\" not found");
                                 }
                                 return Reply::JSON(
                                     200, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success"})");
                               }});
  // One handler receives every path of the five methods below; routing by path is left to
  // Dispatch.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Patch(".*", h);
  server_->Delete(".*", h);
}

FakeCloud::~FakeCloud() { Stop(); }

Status FakeCloud::Start() { return server_->Start(); }

// Sets the flag under mu_, so a delayed reply in Serve cannot miss it between its check and its
// wait. Waiters are woken before the server stops, so they do not sit out their full delay during
// shutdown.
void FakeCloud::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->Stop();
}

std::string FakeCloud::URL() const { return server_->URL(); }

// Reads the URL and CA once and copies them into the configuration callback. Without TLS the CA is
// empty and the default HTTP client is left as it is.
sdk::Config FakeCloud::Config() const {
  std::string url = URL();
  std::string ca = ca_pem_;
  return sdk::NewConfig({[url, ca](sdk::Config& c) {
    c.client = sdk::NewClient({[&](sdk::HTTPClient& h) {
      h.base_url = url;
      if (!ca.empty()) h.http = h.http.With([&](http::Options& o) { o.tls.ca_pem = ca; });
    }});
  }});
}

// The pattern is split by the same function as request paths, so the two compare segment by
// segment. A later route hides an earlier one that matches the same request.
FakeCloud& FakeCloud::Route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back(RouteEntry{std::move(method), SplitRaw(pattern), std::move(handler)});
  return *this;
}

// Keeps its own copy of the reply and gives it for every matching request.
FakeCloud& FakeCloud::Respond(std::string method, std::string pattern, Reply reply) {
  return Route(std::move(method), std::move(pattern), [reply](const Call&) { return reply; });
}

FakeCloud& FakeCloud::Seed(std::string path, std::string json_text) {
  auto v = json::Parse(json_text);
  // A non-fatal check: the test is marked as failed but goes on, with null stored at the path.
  EXPECT_TRUE(v.has_value()) << "seed for " << path << " is not JSON";
  return SeedValue(std::move(path), v ? *v : json::Value());
}

// The path is an exact key, compared with the request path without its query and with escapes left
// in. An existing document is replaced.
FakeCloud& FakeCloud::SeedValue(std::string path, const json::Value& doc) {
  std::lock_guard lock(mu_);
  docs_[std::move(path)] = doc;
  return *this;
}

std::optional<json::Value> FakeCloud::Document(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(path);
  if (it == docs_.end()) return std::nullopt;
  return it->second;
}

// Keeps three views in step: the list, the organization by ID and the account by name. An ID of 7
// and the name "acme" fill "/v1/organizations/7" and "/v1/accounts/acme". Adding the same one
// again replaces the last two but appends to the list.
FakeCloud& FakeCloud::AddOrganization(const json::Value& org) {
  std::lock_guard lock(mu_);
  json::Value& list = docs_["/v1/organizations"];
  if (!list.is_array()) list = json::Value::array();
  list.push_back(org);
  uint64_t id = org.value("id", uint64_t{0});
  std::string name = org.value("name", "");
  docs_["/v1/organizations/" + std::to_string(id)] = org;
  docs_["/v1/accounts/" + name] = json::Value{{"account", {{"name", name}, {"type", "organization"}}}, {"organization", org}};
  return *this;
}

// Overwrites apiVersion, kind and namespace in its copy, so a test can pass just a name and a
// spec. A space with the same name in the namespace is replaced.
FakeCloud& FakeCloud::AddSpace(const std::string& ns, const json::Value& space) {
  json::Value obj = space;
  obj["apiVersion"] = "morvane.io/v1alpha1";
  obj["kind"] = "Space";
  obj["metadata"]["namespace"] = ns;
  std::string name = obj["metadata"].value("name", "");
  std::lock_guard lock(mu_);
  spaces_[ns][name] = std::move(obj);
  return *this;
}

std::vector<json::Value> FakeCloud::Spaces(const std::string& ns) const {
  std::lock_guard lock(mu_);
  std::vector<json::Value> out;
  auto it = spaces_.find(ns);
  if (it == spaces_.end()) return out;
  for (const auto& [name, obj] : it->second) out.push_back(obj);
  return out;
}

std::vector<httptest::RecordedRequest> FakeCloud::Requests() const { return server_->Requests(); }
httptest::RecordedRequest FakeCloud::Last() const { return server_->Last(); }
void FakeCloud::ClearRequests() { server_->ClearRequests(); }

// POST and PATCH have no default behavior and fall through to the 404, as do GET and DELETE of an
// unknown path. PUT creates or replaces without a check, and a body that is not JSON is stored as
// null.
Reply FakeCloud::Store(const Call& call) {
  std::lock_guard lock(mu_);
  if (call.method == "GET") {
    auto it = docs_.find(call.path);
    if (it != docs_.end()) return Reply::JSONValue(200, it->second);
  } else if (call.method == "PUT") {
    docs_[call.path] = call.JSON();
    return Reply::Empty(200);
  } else if (call.method == "DELETE") {
    if (docs_.erase(call.path) > 0) return Reply::Empty(204);
  }
  return Reply::Error(404, "Not Found", "no " + call.path);
}

Reply FakeCloud::Dispatch(Call& call) {
  std::vector<std::string> raw = SplitRaw(call.path);
  Handler found;
  {
    std::lock_guard lock(mu_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      // A fresh map for each candidate, so captures from a failed match do not leak into the next
      // one.
      std::map<std::string, std::string> vars;
      if (it->method == call.method && Match(it->pattern, raw, vars)) {
        // Copies the handler so that it can be called after the lock is gone. The space handlers
        // lock mu_ and would deadlock otherwise.
        found = it->handler;
        call.vars = std::move(vars);
        break;
      }
    }
  }
  if (found) return found(call);
  return Store(call);
}

void FakeCloud::Serve(const httplib::Request& req, httplib::Response& res) {
  Call call;
  call.method = req.method;
  call.target = req.target;
  // Cut from the raw target to keep the percent-encoding, which SplitRaw needs to tell an encoded
  // slash from a separator. Without a "?", find gives npos and the whole target is the path.
  call.path = req.target.substr(0, req.target.find('?'));
  for (const auto& s : SplitRaw(call.path)) call.segments.push_back(Unescape(s));
  for (const auto& [k, v] : req.params) call.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) call.header.Add(k, v);
  call.body = req.body;
  Reply reply = Dispatch(call);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The wait releases mu_, so other requests are served during the delay. It ends early once
    // Stop sets stopping_, and the predicate ignores spurious wakeups.
    stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.header) res.set_header(k, v);
  if (reply.drop) {
    // Announces a body length but the provider fails before it sends a byte, so the client sees
    // the connection break mid-response. An empty body is announced as 64 bytes, since a length of
    // 0 would count as complete.
    size_t len = reply.body.empty() ? 64 : reply.body.size();
    res.set_content_provider(len, reply.content_type.empty() ? "application/json" : reply.content_type,
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (!reply.body.empty() || !reply.content_type.empty()) {
    res.set_content(reply.body, reply.content_type);
  }
}

}  // namespace qo::fakecloud
