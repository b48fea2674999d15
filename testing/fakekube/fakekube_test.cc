/*
 * Runs an in-memory Kubernetes API server and checks its answers as a client would see them. Most
 * tests go through a fixture that starts a new server on a local port, send HTTP requests with a
 * shared helper and compare status codes and JSON bodies. Some reach around HTTP and change the
 * store directly, to set up objects or to cause changes while a watch is open. The watch tests run
 * the client on a second thread and wait until the server counts the watch as open before they
 * change anything. The last tests call the selector parser and the patch functions directly, with
 * no server.
 */
#include "testing/fakekube/fakekube.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "lib/json/json.h"
#include "testing/fakekube/patch.h"
#include "testing/fakekube/selector.h"

namespace qo::fakekube {
namespace {

using json::Value;

// GoogleTest builds a new fixture for each test, so each test gets its own server and store.
// Objects and hooks from one test can't reach another, and names such as x can be reused freely.
class FakeKubeTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a server
  // that didn't start.
  void SetUp() override { ASSERT_TRUE(kube_.Start()); }

  // Holds both the raw text and the parsed body, because some tests compare the exact serialized
  // bytes, member order included, and others look up single members.
  struct Answer {
    int code = 0;
    Value body;
    std::string text;
  };

  // Sends one request and returns the answer in a form that outlives the client. The method string
  // picks the call: POST, PUT, PATCH and DELETE carry the body and content type, and anything else
  // is sent as a GET, which ignores both.
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& content_type = "application/json", httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", kube_.port());
    auto send = [&]() {
      if (method == "POST") return c.Post(target, headers, body, content_type);
      if (method == "PUT") return c.Put(target, headers, body, content_type);
      if (method == "PATCH") return c.Patch(target, headers, body, content_type);
      if (method == "DELETE") return c.Delete(target, headers, body, content_type);
      return c.Get(target, headers);
    };
    auto r = send();
    Answer a;
    if (!r) {
      // ADD_FAILURE marks the test failed without leaving the function. ASSERT_TRUE can't be used
      // here, since its bare return needs a void function. The caller gets code 0, which matches
      // no expected status.
      ADD_FAILURE() << "no answer for " << method << " " << target;
      return a;
    }
    a.code = r->status;
    a.text = r->body;
    auto v = json::Parse(r->body);
    // A body that isn't JSON leaves the default Value in place and isn't an error by itself; the
    // raw bytes are still in text.
    if (v) a.body = *v;
    return a;
  }

  FakeKube kube_;
};

// Has no namespace of its own. A POST takes it from the path, and an object put straight into the
// store is later found in "default".
constexpr std::string_view kCM = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"},"data":{"a":"1"}})";

// Protobuf encoding, as Kubernetes' typed clients write it.
std::string Varint(uint64_t v) {
  // Writes seven bits per byte, lowest group first, with the high bit set on each byte but the
  // last. For example 300 gives 0xAC 0x02: 300 & 0x7f is 0x2C, plus the high bit, and 300 >> 7 is
  // 2. Zero skips the loop and still yields one byte.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// Encodes a length-delimited field (wire type 2): tag, length, then the content. Strings, byte
// arrays and nested messages share this form, so calls can be nested. Bytes(1, "pb") gives 0x0A
// 0x02 'p' 'b', as 1 << 3 | 2 is 10.
std::string Bytes(int number, std::string_view b) {
  return Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(b.size()) + std::string(b);
}
// Booleans use wire type 0, so nothing is or-ed into the tag and no length follows: Bool(4, true)
// is 0x20 0x01.
std::string Bool(int number, bool v) { return Varint(static_cast<uint64_t>(number) << 3) + Varint(v ? 1 : 0); }
// A protobuf map is a repeated message with the key in field 1 and the value in field 2. One call
// adds one map entry, and a larger map is several calls with the same number.
std::string Entry(int number, std::string_view k, std::string_view v) { return Bytes(number, Bytes(1, k) + Bytes(2, v)); }
std::string Envelope(std::string_view api_version, std::string_view kind, std::string_view raw) {
  // The explicit length 4 keeps the NUL byte in the prefix; the constructor without a length would
  // stop at it. After the prefix comes the wrapper message: type information in field 1 and the
  // encoded object itself in field 2.
  return std::string("k8s\0", 4) + Bytes(1, Bytes(1, api_version) + Bytes(2, kind)) + Bytes(2, raw) +
         Bytes(3, "") + Bytes(4, "");
}

// Checks that the Content-Type decides how a body is decoded, and that a protobuf object comes
// back as the same JSON a JSON client would get. The cases share one server, so those that create
// the same kind need different names: the JSON ConfigMap is x and the protobuf one is pb.
TEST_F(FakeKubeTest, BodiesByMediaType) {
  const std::string meta = Bytes(1, Bytes(1, "pb") + Entry(11, "app", "x") + Bytes(14, "keep") +
                                        Bytes(8, ""));  // an empty creationTimestamp, as clients send it
  const std::string pb = "application/vnd.kubernetes.protobuf";
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string content_type;
    std::string body;
    int want;
    Value want_object;  // members of the stored object to compare
  };
  // Protobuf carries raw bytes where JSON carries base64, so the bytes 01 02 come back as "AQI="
  // and the secret "s3" as "czM=", while ConfigMap data stays plain text. The truncated case cuts
  // inside the type information: 4 prefix bytes, 2 for tag and length and 15 of content make 21,
  // so keeping 20 drops the last letter of the kind.
  const Case cases[] = {
      {"json with parameters", "POST", "/api/v1/namespaces/default/configmaps", "application/json; charset=utf-8",
       std::string(kCM), 201, Value{{"data", {{"a", "1"}}}}},
      {"protobuf configmap", "POST", "/api/v1/namespaces/default/configmaps", pb,
       Envelope("v1", "ConfigMap", meta + Entry(2, "k", "v") + Entry(3, "bin", "\x01\x02") + Bool(4, true)), 201,
       Value{{"data", {{"k", "v"}}}, {"binaryData", {{"bin", "AQI="}}}, {"immutable", true}}},
      {"protobuf secret", "POST", "/api/v1/namespaces/default/secrets", pb,
       Envelope("v1", "Secret", meta + Entry(2, "password", "s3") + Bytes(3, "Opaque")), 201,
       Value{{"data", {{"password", "czM="}}}, {"type", "Opaque"}}},
      {"protobuf namespace", "POST", "/api/v1/namespaces", pb, Envelope("v1", "Namespace", Bytes(1, Bytes(1, "pbns"))),
       201, Value{{"status", {{"phase", "Active"}}}}},
      {"protobuf of another kind", "POST", "/apis/apps/v1/namespaces/default/deployments", pb,
       Envelope("apps/v1", "Deployment", meta), 415, {}},
      {"protobuf that is not", "POST", "/api/v1/namespaces/default/configmaps", pb, std::string(kCM), 400, {}},
      {"truncated protobuf", "POST", "/api/v1/namespaces/default/configmaps", pb,
       Envelope("v1", "ConfigMap", meta).substr(0, 20), 400, {}},
      {"cbor", "PUT", "/api/v1/namespaces/default/configmaps/x", "application/cbor", std::string(kCM), 415, {}},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(a.code, c.want) << c.name << ": " << a.text;
    if (c.want == 415) {
      EXPECT_EQ(a.body["reason"], "UnsupportedMediaType") << a.text;
      EXPECT_EQ(a.body["message"],
                "the body of the request was in an unknown format - accepted media types include: "
                "application/json, application/yaml");
    }
    if (c.want == 201) {
      // Compares just the listed members, so what the server adds itself, such as uid or
      // resourceVersion, doesn't need to be known here.
      for (const auto& [k, v] : c.want_object.items()) EXPECT_EQ(a.body[k], v) << c.name << ": " << k;
      if (c.content_type == pb && c.target.ends_with("configmaps")) {
        EXPECT_EQ(a.body["metadata"]["labels"], (Value{{"app", "x"}})) << a.text;
        EXPECT_EQ(a.body["metadata"]["finalizers"], (Value::array({"keep"}))) << a.text;
        // The request carried an empty timestamp; the server must fill in its own and not store
        // the empty one.
        EXPECT_FALSE(a.body["metadata"]["creationTimestamp"].get<std::string>().empty()) << a.text;
      }
    }
  }
}

TEST_F(FakeKubeTest, OpenAPIV3NamesPatchOperationsPerKind) {
  auto root = Do("GET", "/openapi/v3");
  ASSERT_EQ(root.code, 200) << root.text;
  ASSERT_TRUE(root.body["paths"].contains("api/v1")) << root.text;
  ASSERT_TRUE(root.body["paths"].contains("apis/apps/v1")) << root.text;
  // The index gives the address of each group-version's document, including a hash in the query.
  // The test follows that address as it stands, as a client would, so the server has to accept the
  // hash parameter too.
  std::string url = root.body["paths"]["apis/apps/v1"]["serverRelativeURL"];
  EXPECT_TRUE(url.starts_with("/openapi/v3/apis/apps/v1?hash=")) << url;

  auto doc = Do("GET", url);
  ASSERT_EQ(doc.code, 200) << doc.text;
  const Value& patch = doc.body["paths"]["/apis/apps/v1/namespaces/{namespace}/deployments/{name}"]["patch"];
  EXPECT_EQ(patch["x-kubernetes-group-version-kind"],
            (Value{{"group", "apps"}, {"version", "v1"}, {"kind", "Deployment"}}));
  bool field_validation = false;
  // Parameter order doesn't matter: one query parameter with this name anywhere in the list is
  // enough.
  for (const auto& p : patch["parameters"]) field_validation |= p["name"] == "fieldValidation" && p["in"] == "query";
  EXPECT_TRUE(field_validation) << patch.dump();
  // The document for apps/v1 must not list core resources; those belong to the api/v1 document
  // fetched below.
  EXPECT_TRUE(doc.body["paths"].contains("/api/v1/namespaces/{namespace}/configmaps/{name}") == false);

  // Cluster-scoped resources have no namespace in their paths; unknown
  // group-versions are missing.
  auto core = Do("GET", "/openapi/v3/api/v1");
  EXPECT_TRUE(core.body["paths"].contains("/api/v1/namespaces/{name}")) << core.text;
  EXPECT_TRUE(core.body["paths"].contains("/api/v1/namespaces/{namespace}/configmaps/{name}")) << core.text;
  EXPECT_EQ(Do("GET", "/openapi/v3/apis/nothing/v1").code, 404);
  EXPECT_EQ(Do("GET", "/openapi/v2").code, 404);
}

// Follows one ConfigMap through its life. The steps depend on each other: the second create needs
// the first object to exist, and the stale update needs the first update to have moved the
// resourceVersion on.
TEST_F(FakeKubeTest, CreateGetUpdateConflictDelete) {
  auto created = Do("POST", "/api/v1/namespaces/default/configmaps", std::string(kCM));
  ASSERT_EQ(created.code, 201) << created.text;
  EXPECT_EQ(created.body["metadata"]["namespace"], "default");
  EXPECT_FALSE(created.body["metadata"]["uid"].get<std::string>().empty());
  EXPECT_FALSE(created.body["metadata"]["creationTimestamp"].get<std::string>().empty());
  std::string rv = created.body["metadata"]["resourceVersion"];

  auto again = Do("POST", "/api/v1/namespaces/default/configmaps", std::string(kCM));
  EXPECT_EQ(again.code, 409);
  // Compares the whole text, so a change in member order or in the escaping of quotes fails here
  // even if the JSON means the same.
  EXPECT_EQ(again.text,
            R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"configmaps \"x\" already exists","reason":"AlreadyExists","details":{"name":"x","kind":"configmaps"},"code":409})");

  // The copy still carries the resourceVersion from the create. That makes the first PUT below
  // valid and the second, with the identical body, a conflict.
  Value upd = created.body;
  upd["data"]["a"] = "2";
  auto updated = Do("PUT", "/api/v1/namespaces/default/configmaps/x", upd.dump());
  ASSERT_EQ(updated.code, 200) << updated.text;
  EXPECT_NE(updated.body["metadata"]["resourceVersion"], rv);
  EXPECT_EQ(updated.body["metadata"]["uid"], created.body["metadata"]["uid"]);

  // The first version is stale now.
  auto stale = Do("PUT", "/api/v1/namespaces/default/configmaps/x", upd.dump());
  EXPECT_EQ(stale.code, 409);
  EXPECT_EQ(stale.body["reason"], "Conflict");
  EXPECT_EQ(stale.body["message"],
            "Operation cannot be fulfilled on configmaps \"x\": the object has been modified; please apply your "
            "changes to the latest version and try again");

  auto got = Do("GET", "/api/v1/namespaces/default/configmaps/x");
  EXPECT_EQ(got.body["data"]["a"], "2");
  auto del = Do("DELETE", "/api/v1/namespaces/default/configmaps/x");
  EXPECT_EQ(del.code, 200);
  EXPECT_EQ(del.body["status"], "Success");
  auto missing = Do("GET", "/api/v1/namespaces/default/configmaps/x");
  EXPECT_EQ(missing.text,
            R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"configmaps \"x\" not found","reason":"NotFound","details":{"name":"x","kind":"configmaps"},"code":404})");
}

// None of these requests stores an object, so the order of the cases doesn't matter. They separate
// a known resource that can't be created at that path (405 for a POST without a namespace) from a
// resource the server doesn't know (404).
TEST_F(FakeKubeTest, CreateErrors) {
  struct Case {
    std::string target, body;
    int code;
    std::string reason, message;
  } cases[] = {
      {"/api/v1/namespaces/default/configmaps", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{}})", 422,
       "Invalid", "ConfigMap \"\" is invalid: metadata.name: Required value: name or generateName is required"},
      {"/api/v1/namespaces/default/configmaps", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"Bad_1"}})",
       422, "Invalid", ""},
      {"/api/v1/namespaces/nowhere/configmaps", std::string(kCM), 404, "NotFound", "namespaces \"nowhere\" not found"},
      {"/api/v1/namespaces/default/configmaps",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x","namespace":"other"}})", 400, "BadRequest",
       "the namespace of the provided object does not match the namespace sent on the request"},
      {"/apis/apps/v1/namespaces/default/deployments", std::string(kCM), 400, "BadRequest",
       "the API version in the data (v1) does not match the expected API version (apps/v1)"},
      {"/api/v1/configmaps", std::string(kCM), 405, "MethodNotAllowed",
       "the server does not allow this method on the requested resource"},
      {"/api/v1/namespaces/default/widgets", std::string(kCM), 404, "NotFound",
       "the server could not find the requested resource"},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", c.target, c.body);
    EXPECT_EQ(a.code, c.code) << c.target << " " << c.body << " -> " << a.text;
    EXPECT_EQ(a.body["kind"], "Status");
    EXPECT_EQ(a.body["code"], c.code);
    EXPECT_EQ(a.body["reason"], c.reason);
    // An empty message in the table means that the text isn't compared, just the code and the
    // reason.
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message);
    }
  }
}

TEST_F(FakeKubeTest, GenerateNameAndGeneration) {
  auto a = Do("POST", "/apis/apps/v1/namespaces/default/deployments",
              R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"generateName":"web-"},"spec":{"replicas":1}})");
  ASSERT_EQ(a.code, 201) << a.text;
  std::string name = a.body["metadata"]["name"];
  // The prefix "web-" has 4 characters and the server appends 5 more.
  EXPECT_EQ(name.size(), 9u);
  EXPECT_TRUE(name.starts_with("web-"));
  EXPECT_EQ(a.body["metadata"]["generation"], 1);
  std::string path = "/apis/apps/v1/namespaces/default/deployments/" + name;
  // Labels do not bump the generation; spec does; status goes only through /status.
  auto l = Do("PATCH", path, R"({"metadata":{"labels":{"a":"b"}},"status":{"replicas":5}})",
              "application/merge-patch+json");
  EXPECT_EQ(l.body["metadata"]["generation"], 1);
  // Accepts either no status at all or a status without replicas; what matters is that the value 5
  // from the patch was dropped.
  EXPECT_FALSE(l.body.contains("status") && l.body["status"].contains("replicas"));
  auto s = Do("PATCH", path, R"({"spec":{"replicas":3}})", "application/strategic-merge-patch+json");
  EXPECT_EQ(s.body["metadata"]["generation"], 2);
  // The mirror image of the first patch: through /status the status is taken and the spec change
  // to 9 is ignored. So replicas stays 3 and the generation stays 2.
  auto st = Do("PATCH", path + "/status", R"({"status":{"replicas":3},"spec":{"replicas":9}})",
               "application/merge-patch+json");
  EXPECT_EQ(st.body["status"]["replicas"], 3);
  EXPECT_EQ(st.body["spec"]["replicas"], 3);
  EXPECT_EQ(st.body["metadata"]["generation"], 2);
}

TEST_F(FakeKubeTest, ListSelectorsAndPages) {
  for (int i = 0; i < 5; ++i) {
    Value cm = Value::parse(kCM);
    cm["metadata"]["name"] = "cm" + std::to_string(i);
    // Gives cm1 and cm3 the tier "odd", and cm0, cm2 and cm4 "even". Label values must be strings,
    // hence to_string.
    cm["metadata"]["labels"] = {{"idx", std::to_string(i)}, {"tier", i % 2 ? "odd" : "even"}};
    ASSERT_TRUE(kube_.Put(cm));
  }
  struct Case {
    // Queries are already percent-encoded: %3D is "=" and %20 a space. The third case reads
    // tier==even,idx!=0, where the comma means "and": cm0, cm2 and cm4 are even, and the second
    // term removes cm0.
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"cm0", "cm1", "cm2", "cm3", "cm4"}},
      {"labelSelector=tier%3Dodd", {"cm1", "cm3"}},
      {"labelSelector=tier%3D%3Deven,idx!%3D0", {"cm2", "cm4"}},
      {"labelSelector=idx%20in%20(1,4)", {"cm1", "cm4"}},
      {"labelSelector=idx%20notin%20(1,4)", {"cm0", "cm2", "cm3"}},
      {"labelSelector=idx", {"cm0", "cm1", "cm2", "cm3", "cm4"}},
      {"labelSelector=!idx", {}},
      {"fieldSelector=metadata.name%3Dcm3", {"cm3"}},
      {"fieldSelector=metadata.namespace!%3Ddefault", {}},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", "/api/v1/namespaces/default/configmaps?" + c.query);
    ASSERT_EQ(a.code, 200) << a.text;
    std::vector<std::string> names;
    for (const auto& i : a.body["items"]) names.push_back(i["metadata"]["name"]);
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(a.body["kind"], "ConfigMapList");
  }
  // Pages of two, across all namespaces, as a list and as the Table kubectl
  // asks for: both carry the continue token and the count still to come.
  for (std::string accept : {"application/json", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"}) {
    SCOPED_TRACE(accept);
    std::vector<std::string> seen;
    std::vector<int64_t> remaining;
    std::string cont;
    int pages = 0;
    // With a limit of 2, five objects come as pages of 2, 2 and 1, leaving 3, 1 and 0. The page
    // limit of 10 ends the loop if a server fault keeps returning a token.
    do {
      auto a = Do("GET",
                  "/api/v1/configmaps?limit=2" +
                      (cont.empty() ? "" : "&continue=" + httplib::detail::encode_query_param(cont)),
                  "", "application/json", {{"Accept", accept}});
      ASSERT_EQ(a.code, 200) << a.text;
      if (a.body["kind"] == "Table")
        for (const auto& r : a.body["rows"]) seen.push_back(r["cells"][0]);
      else
        for (const auto& i : a.body["items"]) seen.push_back(i["metadata"]["name"]);
      // The last page has no continue token, and the empty default ends the loop. A missing
      // remainingItemCount likewise reads as 0.
      cont = a.body["metadata"].value("continue", "");
      remaining.push_back(a.body["metadata"].value("remainingItemCount", int64_t{0}));
      ++pages;
    } while (!cont.empty() && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"cm0", "cm1", "cm2", "cm3", "cm4"}));
    EXPECT_EQ(remaining, (std::vector<int64_t>{3, 1, 0}));
  }
  // A selector counts only its own matches as remaining.
  auto odd = Do("GET", "/api/v1/configmaps?limit=1&labelSelector=tier%3Dodd");
  ASSERT_EQ(odd.code, 200) << odd.text;
  EXPECT_EQ(odd.body["items"].size(), 1u);
  EXPECT_EQ(odd.body["metadata"]["remainingItemCount"], 1);

  auto bad = Do("GET", "/api/v1/configmaps?fieldSelector=spec.x%3D1");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body["message"], "field label not supported: spec.x");
  // The set form needs parentheses, so "a in b" is a malformed selector and is refused, not
  // treated as matching nothing.
  EXPECT_EQ(Do("GET", "/api/v1/configmaps?labelSelector=a%20in%20b").code, 400);
}

TEST_F(FakeKubeTest, Discovery) {
  auto api = Do("GET", "/api");
  EXPECT_EQ(api.body["kind"], "APIVersions");
  EXPECT_EQ(api.body["versions"], Value::array({"v1"}));
  auto v1 = Do("GET", "/api/v1");
  // The checks sit inside a loop and would pass unseen if configmaps were missing from the list,
  // so the flag proves that they ran.
  bool saw_cm = false;
  for (const auto& r : v1.body["resources"])
    if (r["name"] == "configmaps") {
      saw_cm = true;
      EXPECT_EQ(r["shortNames"], Value::array({"cm"}));
      EXPECT_EQ(r["namespaced"], true);
    }
  EXPECT_TRUE(saw_cm);
  auto apis = Do("GET", "/apis");
  EXPECT_EQ(apis.body["kind"], "APIGroupList");
  EXPECT_EQ(Do("GET", "/apis/apps/v1").body["groupVersion"], "apps/v1");
  EXPECT_EQ(Do("GET", "/apis/nothing.io/v1").code, 404);
  EXPECT_EQ(Do("GET", "/version").body["gitVersion"], "v1.32.0");
}

TEST_F(FakeKubeTest, CRDServesItsResource) {
  constexpr std::string_view kCRD = R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Cluster",
      "names":{"plural":"widgets","singular":"widget","kind":"Widget","shortNames":["wd"],"categories":["all"]},
      "versions":[{"name":"v1alpha1","served":true,"storage":false},
                  {"name":"v1","served":true,"storage":true,"subresources":{"status":{}}}]}})";
  // This must come first: the example.com group and its widgets exist on the server because of
  // this definition, and the end of the test shows them going away with it.
  auto crd = Do("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", std::string(kCRD));
  ASSERT_EQ(crd.code, 201) << crd.text;
  EXPECT_EQ(crd.body["status"]["conditions"][1]["type"], "Established");
  auto group = Do("GET", "/apis/example.com");
  // v1 is preferred although v1alpha1 stands first in the definition's version list.
  EXPECT_EQ(group.body["preferredVersion"]["version"], "v1");
  auto rl = Do("GET", "/apis/example.com/v1");
  ASSERT_EQ(rl.code, 200);
  EXPECT_EQ(rl.body["resources"][0]["name"], "widgets");
  EXPECT_EQ(rl.body["resources"][0]["namespaced"], false);
  // v1 declares a status subresource, which discovery lists as an entry of its own right after the
  // resource.
  EXPECT_EQ(rl.body["resources"][1]["name"], "widgets/status");
  auto w = Do("POST", "/apis/example.com/v1/widgets",
              R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w"},"spec":{"a":1},"status":{"ok":true}})");
  ASSERT_EQ(w.code, 201) << w.text;
  EXPECT_EQ(w.body["metadata"]["generation"], 1);
  // Read through the other version.
  EXPECT_EQ(Do("GET", "/apis/example.com/v1alpha1/widgets/w").body["apiVersion"], "example.com/v1alpha1");
  // A CRD named other than plural.group is invalid.
  Value bad = Value::parse(kCRD);
  bad["metadata"]["name"] = "widgets";
  EXPECT_EQ(Do("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", bad.dump()).code, 422);
  // Deleting the definition takes its objects and its endpoints.
  EXPECT_EQ(Do("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com").code, 200);
  EXPECT_EQ(Do("GET", "/apis/example.com/v1/widgets/w").code, 404);
  EXPECT_EQ(Do("GET", "/apis/example.com/v1").code, 404);
}

// Covers the patch types chosen by Content-Type. Apply needs a fieldManager and creates a missing
// object, answering 201, while a merge patch to a missing object gets 404.
TEST_F(FakeKubeTest, ServerSideApply) {
  const std::string yaml = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: s\ndata:\n  a: \"1\"\n";
  auto no_manager = Do("PATCH", "/api/v1/namespaces/default/configmaps/s", yaml, "application/apply-patch+yaml");
  EXPECT_EQ(no_manager.code, 400);
  auto created = Do("PATCH", "/api/v1/namespaces/default/configmaps/s?fieldManager=t", yaml,
                    "application/apply-patch+yaml");
  EXPECT_EQ(created.code, 201) << created.text;
  auto merged = Do("PATCH", "/api/v1/namespaces/default/configmaps/s?fieldManager=t",
                   "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: s}\ndata: {b: \"2\"}\n",
                   "application/apply-patch+yaml");
  EXPECT_EQ(merged.code, 200);
  // The second apply names just b and a is still there, so the applied document is merged into the
  // stored object and doesn't replace it.
  EXPECT_EQ(merged.body["data"], (Value{{"a", "1"}, {"b", "2"}}));
  // The operations run in order on the merged data: a is removed from {a, b}, then c is added,
  // leaving b and c.
  auto jp = Do("PATCH", "/api/v1/namespaces/default/configmaps/s",
               R"([{"op":"remove","path":"/data/a"},{"op":"add","path":"/data/c","value":"3"}])",
               "application/json-patch+json");
  EXPECT_EQ(jp.body["data"], (Value{{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(Do("PATCH", "/api/v1/namespaces/default/configmaps/s", "{}", "text/plain").code, 415);
  EXPECT_EQ(Do("PATCH", "/api/v1/namespaces/default/configmaps/none", "{}", "application/merge-patch+json").code,
            404);
}

// While finalizers remain, a DELETE answers 200 but merely marks the object with a
// deletionTimestamp. The patch that clears the finalizers completes the deletion, with no second
// DELETE.
TEST_F(FakeKubeTest, FinalizersHoldDeletion) {
  Value cm = Value::parse(kCM);
  cm["metadata"]["finalizers"] = {"example.com/hold"};
  ASSERT_TRUE(kube_.Put(cm));
  auto del = Do("DELETE", "/api/v1/namespaces/default/configmaps/x");
  EXPECT_EQ(del.code, 200);
  EXPECT_TRUE(del.body["metadata"].contains("deletionTimestamp"));
  ASSERT_TRUE(kube_.Get({"", "v1", "configmaps"}, "default", "x"));
  // In a merge patch null removes the member, so this drops the whole finalizers list.
  auto done = Do("PATCH", "/api/v1/namespaces/default/configmaps/x", R"({"metadata":{"finalizers":null}})",
                 "application/merge-patch+json");
  EXPECT_EQ(done.code, 200);
  EXPECT_FALSE(kube_.Get({"", "v1", "configmaps"}, "default", "x"));
}

TEST_F(FakeKubeTest, WatchStreamsEventsAndBookmarks) {
  ASSERT_TRUE(kube_.Put(Value::parse(kCM)));
  // Starting the watch from this version leaves out the object's own creation, so the first event
  // must be the later modification.
  std::string rv = (*kube_.Get({"", "v1", "configmaps"}, "default", "x"))["metadata"]["resourceVersion"];
  // The watcher thread appends to this and the test reads it after join, so it needs no lock.
  std::string got;
  std::thread watcher([&] {
    httplib::Client c("127.0.0.1", kube_.port());
    // Longer than the watch's timeoutSeconds=2, so that the server ends the stream and not the
    // client's own timeout.
    c.set_read_timeout(5, 0);
    c.Get("/api/v1/namespaces/default/configmaps?watch=true&allowWatchBookmarks=true&timeoutSeconds=2&resourceVersion=" + rv,
          [&](const char* data, size_t n) {
            got.append(data, n);
            return true;
          });
  });
  // Waits up to a second (200 times 5 ms) for the watch to be registered, so that the changes
  // below reach an open stream.
  for (int i = 0; i < 200 && kube_.OpenWatches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(kube_.Mutate({"", "v1", "configmaps"}, "default", "x", [](Value& o) { o["data"]["a"] = "2"; }));
  ASSERT_TRUE(kube_.Remove({"", "v1", "configmaps"}, "default", "x"));
  watcher.join();  // ends at timeoutSeconds
  std::vector<std::string> types;
  size_t pos = 0;
  while (pos < got.size()) {
    size_t nl = got.find('\n', pos);
    // The stream is one JSON event per line, so the text between pos and the next newline is a
    // complete event. The chunks from the client need not match these lines, which is why they are
    // joined first.
    auto ev = Value::parse(got.substr(pos, nl - pos));
    types.push_back(ev["type"]);
    pos = nl + 1;
  }
  // Fatal, because the checks below index into the list. More than three is allowed, as extra
  // bookmarks may arrive before the last one.
  ASSERT_GE(types.size(), 3u) << got;
  EXPECT_EQ(types[0], "MODIFIED");
  EXPECT_EQ(types[1], "DELETED");
  EXPECT_EQ(types.back(), "BOOKMARK");
  EXPECT_EQ(kube_.OpenWatches(), 0);
}

TEST_F(FakeKubeTest, WatchFromAnOlderVersionReplaysAsTheClientSawIt) {
  ASSERT_TRUE(kube_.Put(Value::parse(kCM)));
  std::string rv = (*kube_.Get({"", "v1", "configmaps"}, "default", "x"))["metadata"]["resourceVersion"];
  // Everything happens before the watch starts.
  ASSERT_TRUE(kube_.Mutate({"", "v1", "configmaps"}, "default", "x", [](Value& o) { o["data"]["a"] = "2"; }));
  ASSERT_TRUE(kube_.Remove({"", "v1", "configmaps"}, "default", "x"));
  ASSERT_TRUE(kube_.Seed(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"y","namespace":"default"}})"));
  httplib::Client c("127.0.0.1", kube_.port());
  // Without a content receiver the client gathers the whole stream, and the call returns once the
  // server closes it after timeoutSeconds=1. By then x is gone from the store, so its two events
  // can come only from recorded history.
  auto r = c.Get("/api/v1/namespaces/default/configmaps?watch=true&timeoutSeconds=1&resourceVersion=" + rv);
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  size_t pos = 0;
  while (pos < r->body.size()) {
    size_t nl = r->body.find('\n', pos);
    auto ev = Value::parse(r->body.substr(pos, nl - pos));
    got.push_back(ev["type"].get<std::string>() + " " + ev["object"]["metadata"]["name"].get<std::string>());
    pos = nl + 1;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"MODIFIED x", "DELETED x", "ADDED y"}));
}

TEST_F(FakeKubeTest, WatchEndsWhenClientLeavesOrServerStops) {
  {
    httplib::Client c("127.0.0.1", kube_.port());
    std::atomic<int> chunks{0};
    std::thread t([&] {
      // The counter goes from 0 to 1 and the comparison with 0 is false, so the receiver refuses
      // the first chunk and the client drops the connection.
      c.Get("/api/v1/configmaps?watch=1", [&](const char*, size_t) { return ++chunks < 0; });
    });
    for (int i = 0; i < 200 && kube_.OpenWatches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A change makes the client read a chunk and hang up.
    ASSERT_TRUE(kube_.Put(Value::parse(kCM)));
    t.join();
  }
  // The client's return doesn't mean the server has noticed yet, so this allows up to two seconds
  // for the watch to be released.
  for (int i = 0; i < 400 && kube_.OpenWatches() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(kube_.OpenWatches(), 0);
  std::thread t2([&] {
    httplib::Client c("127.0.0.1", kube_.port());
    // This receiver accepts everything and the request sets no timeout, so the stream lasts until
    // the server stops. If Stop left it open, the join below would hang.
    c.Get("/api/v1/configmaps?watch=1", [&](const char*, size_t) { return true; });
  });
  for (int i = 0; i < 200 && kube_.OpenWatches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kube_.Stop();
  t2.join();
  EXPECT_EQ(kube_.OpenWatches(), 0);
}

TEST_F(FakeKubeTest, HooksScriptTheServer) {
  ASSERT_TRUE(kube_.Put(Value::parse(kCM)));
  // The failure applies to one request with the verb get: the first read gets 503 and the next one
  // succeeds.
  kube_.FailNext(503, "ServiceUnavailable", "try later", "get");
  auto failed = Do("GET", "/api/v1/namespaces/default/configmaps/x");
  EXPECT_EQ(failed.code, 503);
  EXPECT_EQ(failed.body["reason"], "ServiceUnavailable");
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/default/configmaps/x").code, 200);
  // A controller: after the third read, the object gets a label.
  int reads = 0;
  kube_.AfterRequest([&](const RequestInfo& info, int) {
    // The verb is tested first, so other requests don't advance the count, and the equality makes
    // the change happen once, on the third read.
    if (info.verb == "get" && ++reads == 3)
      (void)kube_.Mutate(info.gvr, info.namespace_, info.name, [](Value& o) { o["metadata"]["labels"]["ready"] = "y"; });
  });
  // The third read must still come without the label, since its answer was made before the hook
  // ran; the fourth read shows it.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Do("GET", "/api/v1/namespaces/default/configmaps/x").body["metadata"].contains("labels"));
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/default/configmaps/x").body["metadata"]["labels"]["ready"], "y");
}

// Doesn't use the fixture, whose server has default options. A wrong token gives 401 and a missing
// one 403, while /version answers without a token.
TEST(FakeKubeAuthTest, TokenAndTLS) {
  FakeKube kube({.tls = true, .token = "s3cret"});
  ASSERT_TRUE(kube.Start());
  ASSERT_FALSE(kube.CAPEM().empty());
  httplib::SSLClient c("127.0.0.1", kube.port());
  // The client doesn't check the server's certificate; this test is about the token and about TLS
  // connections working at all.
  c.enable_server_certificate_verification(false);
  struct Case {
    std::string token, path;
    int code;
  } cases[] = {
      {"s3cret", "/api/v1/namespaces", 200},
      {"wrong", "/api/v1/namespaces", 401},
      {"", "/api/v1/namespaces", 403},
      {"", "/version", 200},
  };
  for (const auto& cs : cases) {
    httplib::Headers h;
    // An empty token sends no Authorization header at all, which is a different case from a header
    // with an unknown token.
    if (!cs.token.empty()) h.emplace("Authorization", "Bearer " + cs.token);
    auto r = c.Get(cs.path, h);
    ASSERT_TRUE(r) << cs.path;
    EXPECT_EQ(r->status, cs.code) << cs.token << " " << cs.path;
  }
  auto r = c.Get("/api", httplib::Headers{{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(r->body,
            R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"Unauthorized","reason":"Unauthorized","code":401})");
}

TEST(SelectorTest, ParseErrors) {
  // "a>x" fails because the comparison needs a number, and "a,,b" because of the empty term
  // between the commas. The empty selector in the list below is valid.
  for (const char* bad : {"a in b", "a=(", "a in (x", "Bad Key=1", "a=b=c", "a>x", "!", "a,,b"}) {
    EXPECT_FALSE(LabelSelector::Parse(bad)) << bad;
  }
  for (const char* good : {"", "a", "!a", "a=b", "a==b", "a!=b", "a in (x, y)", "a notin (x)", "x.io/a=b", "n>3"}) {
    EXPECT_TRUE(LabelSelector::Parse(good)) << good;
  }
  auto gt = LabelSelector::Parse("n>3");
  EXPECT_TRUE(gt->Matches({{"n", "4"}}));
  EXPECT_FALSE(gt->Matches({{"n", "3"}}));
  // A label value that isn't a number simply doesn't match; it is not an error at this point.
  EXPECT_FALSE(gt->Matches({{"n", "x"}}));
}

TEST(PatchTest, MergeAndJSONPatch) {
  // Objects merge member by member: null removes b, d is added and the unmentioned c stays. Arrays
  // don't merge, so [3] replaces [1,2] as a whole.
  EXPECT_EQ(MergePatch(Value::parse(R"({"a":{"b":1,"c":2},"l":[1,2]})"), Value::parse(R"({"a":{"b":null,"d":3},"l":[3]})")),
            Value::parse(R"({"a":{"c":2,"d":3},"l":[3]})"));
  struct Case {
    std::string patch;
    std::string want;  // empty: an error
  } cases[] = {
      {R"([{"op":"add","path":"/l/1","value":9}])", R"({"a":{"b":1},"l":[1,9,2]})"},
      {R"([{"op":"add","path":"/l/-","value":9}])", R"({"a":{"b":1},"l":[1,2,9]})"},
      {R"([{"op":"replace","path":"/a/b","value":2}])", R"({"a":{"b":2},"l":[1,2]})"},
      {R"([{"op":"move","from":"/a/b","path":"/c"}])", R"({"a":{},"c":1,"l":[1,2]})"},
      {R"([{"op":"copy","from":"/l","path":"/m"}])", R"({"a":{"b":1},"l":[1,2],"m":[1,2]})"},
      {R"([{"op":"test","path":"/a/b","value":1},{"op":"remove","path":"/l/0"}])", R"({"a":{"b":1},"l":[2]})"},
      {R"([{"op":"test","path":"/a/b","value":2}])", ""},
      {R"([{"op":"replace","path":"/nope","value":2}])", ""},
      {R"([{"op":"remove","path":"/l/5"}])", ""},
      {R"([{"op":"add","path":"/x/y","value":1}])", ""},
  };
  for (const auto& c : cases) {
    // Parses the start document again for each case, so no patch sees the result of an earlier
    // one.
    auto r = JSONPatch(Value::parse(R"({"a":{"b":1},"l":[1,2]})"), Value::parse(c.patch));
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.patch;
    } else {
      ASSERT_TRUE(r) << c.patch << ": " << r.error().Message();
      EXPECT_EQ(*r, Value::parse(c.want)) << c.patch;
    }
  }
}

}  // namespace
}  // namespace qo::fakekube
