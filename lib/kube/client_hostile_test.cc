// Replies no Kubernetes server should send, for every client operation:
// each must end in a clear error (or, for a well-formed object, a value),
// never an abort. And names that would change the request never reach the
// server as anything but one escaped segment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/kube/client.h"
#include "lib/kube/discovery.h"
#include "testing/fakekube/client.h"
#include "testing/matchers/matchers.h"

namespace qo::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The empty group is the core group, so its paths start with /api/v1, not with /apis and a group
// name, as the targets in the path test below show.
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// Carries its own namespace because Create, Update and Apply are called with an empty namespace
// argument below. The request path then takes "default" from the metadata.
Object ConfigMap(const std::string& name) {
  return Object{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", "default"}}}};
}

// One client operation, reduced to its outcome.
struct Operation {
  std::string name;
  // Client and context are parameters rather than captures, so one list of operations runs against
  // whichever client a test builds.
  std::function<Status(const Client&, const ctx::Ctx&)> run;
};

// Keeps the error and throws the value away, so calls with different result types fit the one
// signature of Operation::run. Delete already returns a Status and goes without it.
template <typename T>
Status Drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

std::vector<Operation> Operations() {
  return {
      {"get", [](const Client& c, const ctx::Ctx& x) { return Drop(c.Get(x, kConfigMaps, "default", "a")); }},
      {"list", [](const Client& c, const ctx::Ctx& x) { return Drop(c.List(x, kConfigMaps, "default")); }},
      {"create",
       [](const Client& c, const ctx::Ctx& x) { return Drop(c.Create(x, kConfigMaps, "", ConfigMap("a"))); }},
      {"update",
       [](const Client& c, const ctx::Ctx& x) { return Drop(c.Update(x, kConfigMaps, "", ConfigMap("a"))); }},
      {"patch",
       [](const Client& c, const ctx::Ctx& x) {
         // An empty merge patch is valid JSON that changes nothing, so a failure here comes from
         // the reply and not from the patch.
         return Drop(c.Patch(x, kConfigMaps, "default", "a", PatchType::kMerge, "{}"));
       }},
      {"apply",
       [](const Client& c, const ctx::Ctx& x) {
         // The field manager must be set: Apply with default options is an error of its own, which
         // would pass for a handled reply.
         return Drop(c.Apply(x, kConfigMaps, "", ConfigMap("a"), {.field_manager = "qo", .force = true}));
       }},
      {"delete", [](const Client& c, const ctx::Ctx& x) { return c.Delete(x, kConfigMaps, "default", "a"); }},
      {"watch",
       [](const Client& c, const ctx::Ctx& x) -> Status {
         // Opening the stream and reading it can fail separately. With a 200 reply Watch itself
         // can succeed, and a bad body shows only in Next(), so an operation that stopped here
         // would miss it.
         auto w = c.Watch(x, kConfigMaps, "default");
         if (!w) return Fail(w.error());
         // Read until the stream ends or fails.
         while (true) {
           auto ev = (*w)->Next();
           if (!ev) return Fail(ev.error());
           // An empty optional is the regular end of the stream and counts as success. A reply
           // marked must_fail therefore has to surface as an error from Watch or Next(); a cut
           // body that merely looked like the end would fail the test.
           if (!*ev) return Ok();
         }
       }},
      {"server groups", [](const Client& c, const ctx::Ctx& x) { return Drop(c.ServerGroups(x)); }},
      {"server group versions", [](const Client& c, const ctx::Ctx& x) { return Drop(c.ServerGroupVersions(x)); }},
      {"resources of a group version",
       [](const Client& c, const ctx::Ctx& x) { return Drop(c.ServerResourcesForGroupVersion(x, {"apps", "v1"})); }},
      {"cached discovery",
       [](const Client& c, const ctx::Ctx& x) { return Drop(CachedDiscovery(c).ServerGroupsAndResources(x)); }},
  };
}

// The rows in HostileReplies() fill this by position, so the order of the fields matters. A new
// field belongs at the end, with a default, or the rows have to change with it.
struct Hostile {
  std::string name;
  int code;
  std::string body;
  std::string content_type = "application/json";
  // Must the operation fail? (A well-formed object with a 2xx code may be
  // taken as an answer.)
  bool must_fail = true;
  // A text the error must hold (any when empty).
  std::string error_holds;
};

std::vector<Hostile> HostileReplies() {
  // 8 << 20 is 8,388,608 bytes. An error that quoted the whole body would be 2048 times the 4096
  // bytes the test allows for a message.
  std::string huge_text(8 << 20, 'x');
  // 100,000 arrays opened and none closed. A parser that recursed once per bracket without a depth
  // limit could run out of stack, which ends the process instead of returning an error.
  std::string deep(100000, '[');
  return {
      // Failures whose bodies are no proper Status.
      {"404 kind of another type", 404, R"({"kind":5})", "application/json", true, "could not find"},
      {"404 status of another type", 404, R"({"kind":"Status","status":7,"code":"404"})", "application/json", true,
       "could not find"},
      {"404 status without fields", 404, R"({"kind":"Status"})", "application/json", true,
       "status code 404"},
      {"409 details of another type", 409, R"({"kind":"Status","message":"m","details":[1,2]})",
       "application/json", true, "conflict"},
      {"500 truncated", 500, R"({"kind":"Status","message":"cut sh)", "application/json", true, "an error on the server"},
      {"502 html", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html", true, "an error on the server"},
      {"500 huge", 500, huge_text, "text/plain", true, "an error on the server"},
      {"500 deeply nested", 500, deep, "application/json", true, "an error on the server"},
      {"403 empty", 403, "", "application/json", true, "does not allow access"},
      {"401 array", 401, "[1,2,3]", "application/json", true, "credentials"},
      // Successes whose bodies cannot be the answer.
      {"200 truncated", 200, R"({"kind":"ConfigMap","metadata":{"na)", "application/json", true, ""},
      {"200 html", 200, "<html>welcome</html>", "text/html", true, ""},
      {"200 number", 200, "5", "application/json", true, ""},
      {"200 array", 200, "[]", "application/json", true, ""},
      {"200 string", 200, R"("text")", "application/json", true, ""},
      {"200 null", 200, "null", "application/json", true, ""},
      {"200 huge string", 200, "\"" + huge_text + "\"", "application/json", true, ""},
      {"200 deeply nested", 200, deep, "application/json", true, ""},
      // Objects of the wrong shape: an error or a value, no abort.
      {"200 kind of another type", 200, R"({"kind":5,"metadata":7,"items":{"a":1},"resources":"r","groups":3,)"
                                        R"("versions":{"v":1},"groupVersion":[]})",
       "application/json", false, ""},
      {"200 status without fields", 200, R"({"kind":"Status"})", "application/json", false, ""},
      {"200 items of another type", 200, R"({"items":[1,"x",null]})", "application/json", false, ""},
  };
}

// Crosses each reply with each operation, 21 times 12 or 252 runs, against one server and one
// client. Nothing is reset between runs, so a client left unusable by one bad reply can show up in
// the run after it.
TEST(HostileRepliesTest, EveryOperationEndsInAClearErrorNeverAnAbort) {
  fakekube::FakeKube kube;
  ASSERT_THAT(kube.Start(), IsOk());
  Hostile current;
  // The handler holds "current" by reference and answers whatever path is asked, so changing the
  // reply needs no new handler. "current" has no default code and must be assigned before the
  // first operation runs.
  kube.OnRequest([&](const fakekube::RequestInfo&) -> std::optional<fakekube::Reply> {
    fakekube::Reply r;
    r.code = current.code;
    r.body = current.body;
    r.content_type = current.content_type;
    return r;
  });
  Client client = fakekube::ClientFor(kube);
  ctx::Ctx ctx = ctx::Background();
  for (const Hostile& h : HostileReplies()) {
    // Has to come before the operations: the handler reads "current" when a request arrives, not
    // when it was registered.
    current = h;
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(h.name + " / " + op.name);
      Status st = op.run(client, ctx);
      // Where must_fail is false both outcomes pass, and the run only shows that the client came
      // back with one of them.
      if (h.must_fail) {
        ASSERT_FALSE(st.has_value());
      }
      // Not an else branch: a row that may succeed but fails all the same is held to the same
      // rules for its message.
      if (!st) {
        std::string msg = st.error().Message();
        EXPECT_FALSE(msg.empty());
        EXPECT_LT(msg.size(), 4096u) << "an error message carries at most a part of the body";
        // The failure rows name a text; the 200 rows leave it empty and only need some message
        // within the size limit.
        if (!h.error_holds.empty()) {
          EXPECT_THAT(msg, HasSubstr(h.error_holds));
        }
      }
    }
  }
}

TEST(HostileRepliesTest, StatusErrorsReadTheirFieldsOnlyWhenTheyHaveTheRightTypes) {
  fakekube::FakeKube kube;
  ASSERT_THAT(kube.Start(), IsOk());
  fakekube::Reply reply;
  // Returns a copy of "reply" as it stands at the time of the request, so each assignment below
  // sets the answer for the calls after it.
  kube.OnRequest([&](const fakekube::RequestInfo&) -> std::optional<fakekube::Reply> { return reply; });
  Client client = fakekube::ClientFor(kube);

  reply = {404, R"({"kind":5})"};
  auto got = client.Get(ctx::Background(), kConfigMaps, "default", "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotFound(got.error()));
  // With no usable Status in the body, the text is built from the code and the request: the verb
  // "get", the resource "configmaps" and the name "a".
  EXPECT_EQ(got.error().Message(), "the server could not find the requested resource (get configmaps a)");

  // Here the kind is right, so the body is taken as a Status although it holds nothing else. That
  // is why the message differs from the one above for the same code.
  reply = {404, R"({"kind":"Status"})"};
  got = client.Get(ctx::Background(), kConfigMaps, "default", "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotFound(got.error())) << "the HTTP code stands in for a missing reason";
  EXPECT_EQ(got.error().Message(),
            "the server responded with the status code 404 but did not return more information");

  // 409 can mean a conflict or an object that exists already. The reason in the body has to
  // decide, even for a Get, where "already exists" is an unlikely answer.
  reply = {409, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"AlreadyExists",)"
                R"("message":"configmaps \"a\" already exists","code":409,"details":{"name":"a","causes":[{"reason":"x"}]}})"};
  got = client.Get(ctx::Background(), kConfigMaps, "default", "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsAlreadyExists(got.error()));
  // The pointer and the optional are asserted before the lines below dereference them, so a lost
  // Status fails the test instead of crashing it.
  ASSERT_NE(StatusOf(got.error()), nullptr);
  ASSERT_TRUE(StatusOf(got.error())->object.details.has_value());
  EXPECT_EQ(StatusOf(got.error())->object.details->name, "a");
  // The JSON field "reason" of a cause ends up in the member called type.
  EXPECT_EQ(StatusOf(got.error())->object.details->causes.at(0).type, "x");

  // A good event followed by a bad one in the same body. The first must still be delivered; the
  // numeric type of the second may fail only the second Next().
  reply = {200, "{\"type\":\"ADDED\",\"object\":{\"kind\":\"ConfigMap\"}}\n{\"type\":5,\"object\":{}}\n"};
  auto w = client.Watch(ctx::Background(), kConfigMaps, "default");
  ASSERT_THAT(w, IsOk());
  auto first = (*w)->Next();
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->type, "ADDED");
  EXPECT_THAT((*w)->Next(), HasErrorMessage(HasSubstr("unable to decode watch event")));

  // One fault per line: an object that is a string, no object, no type, an array in place of an
  // event, and JSON that is cut off.
  for (std::string line : {R"({"type":"ADDED","object":"x"})", R"({"type":"ADDED"})", R"({"object":{}})", "[1]",
                           R"({"type":"ADDED","object":{)"}) {
    SCOPED_TRACE(line);
    reply = {200, line + "\n"};
    auto watcher = client.Watch(ctx::Background(), kConfigMaps, "default");
    // Watch succeeds even for these bodies, because the code is 200 and the events are decoded
    // only by Next().
    ASSERT_THAT(watcher, IsOk());
    EXPECT_THAT((*watcher)->Next(), HasErrorMessage(HasSubstr("unable to decode watch event")));
  }
}

TEST(HostileRepliesTest, DiscoveryOfTheWrongShapeIsAnError) {
  fakekube::FakeKube kube;
  ASSERT_THAT(kube.Start(), IsOk());
  std::string api = R"({"versions":["v1"]})";
  std::string apis = R"({"groups":[]})";
  std::string resources = R"({"groupVersion":"apps/v1","resources":[]})";
  // The three bodies are held by reference, so the test breaks one at a time by assigning to it.
  kube.OnRequest([&](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
    if (info.path == "/api") return fakekube::Reply{200, api};
    if (info.path == "/apis") return fakekube::Reply{200, apis};
    if (info.path == "/apis/apps/v1") return fakekube::Reply{200, resources};
    return std::nullopt;
  });
  Client client = fakekube::ClientFor(kube);
  auto ctx = ctx::Background();
  // Shows that the starting bodies are accepted, so that each failure below can be put down to the
  // one body changed.
  ASSERT_THAT(client.ServerGroups(ctx), IsOk());

  api = R"({"versions":[1]})";
  EXPECT_THAT(client.ServerGroups(ctx), HasErrorMessage(HasSubstr("unable to decode the server's core API versions")));
  // Puts the core versions right again before the group list is broken. Otherwise the error could
  // still come from /api, as ServerGroups reads both paths.
  api = R"({"versions":["v1"]})";
  apis = R"({"groups":[{"name":"apps","versions":"v1"}]})";
  EXPECT_THAT(client.ServerGroups(ctx), HasErrorMessage(HasSubstr("unable to decode the server's API group list")));
  // The versions list is well formed this time; only the version inside preferredVersion has the
  // wrong type, so nested fields are checked too.
  apis = R"({"groups":[{"name":"apps","versions":[{"version":"v1"}],"preferredVersion":{"version":1}}]})";
  EXPECT_THAT(client.ServerGroups(ctx), HasErrorMessage(HasSubstr("unable to decode the server's API group list")));
  // This body has no groupVersion, so the "apps/v1" in the expected error comes from the call.
  resources = R"({"resources":[{"name":"deployments","namespaced":"yes"}]})";
  EXPECT_THAT(client.ServerResourcesForGroupVersion(ctx, {"apps", "v1"}),
              HasErrorMessage(HasSubstr("unable to decode the server's resource list for apps/v1")));
  resources = R"({"resources":[{"name":"deployments","verbs":"get"}]})";
  EXPECT_THAT(client.ServerResourcesForGroupVersion(ctx, {"apps", "v1"}), Not(IsOk()));
  resources = R"({"resources":[{"name":"deployments","namespaced":true,"kind":"Deployment","verbs":["get"]}]})";
  auto list = client.ServerResourcesForGroupVersion(ctx, {"apps", "v1"});
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->group_version, "apps/v1") << "the asked group-version when the reply has none";
  ASSERT_EQ(list->resources.size(), 1u);
  EXPECT_TRUE(list->resources[0].namespaced);
  EXPECT_EQ(list->resources[0].verbs, std::vector<std::string>{"get"});
}

TEST(RequestPathsTest, NamesReachTheServerAsOneEscapedSegmentOrNotAtAll) {
  fakekube::FakeKube kube;
  ASSERT_THAT(kube.Start(), IsOk());
  // A real object for names such as "../target" and "target?x" to hit. Without it, a request that
  // went astray would look like a plain "not found".
  ASSERT_THAT(kube.Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: target, namespace: default}\n"), IsOk());
  Client client = fakekube::ClientFor(kube);
  auto ctx = ctx::Background();

  struct Case {
    std::string name;
    std::string target;  // the request line's target; empty: never sent
  } cases[] = {
      {"a?watch=true", "/api/v1/namespaces/default/configmaps/a%3Fwatch=true"},
      {"a#fragment", "/api/v1/namespaces/default/configmaps/a%23fragment"},
      {"target?x", "/api/v1/namespaces/default/configmaps/target%3Fx"},
      {"../../../api/v1/namespaces/default/configmaps/target", ""},
      {"../target", ""},
      {"..", ""},
      {".", ""},
      {"a/b", ""},
      {"target%2F..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These operations put the object's name into the request path. Update takes it from the
    // object's metadata, the others from their argument. The lambdas hold "c" by reference and run
    // within the same pass of the loop.
    for (const Operation& op : std::vector<Operation>{
             {"get", [&](const Client& cl, const ctx::Ctx& x) { return Drop(cl.Get(x, kConfigMaps, "default", c.name)); }},
             {"delete", [&](const Client& cl, const ctx::Ctx& x) { return cl.Delete(x, kConfigMaps, "default", c.name); }},
             {"patch",
              [&](const Client& cl, const ctx::Ctx& x) {
                return Drop(cl.Patch(x, kConfigMaps, "default", c.name, PatchType::kMerge, "{}"));
              }},
             {"update",
              [&](const Client& cl, const ctx::Ctx& x) { return Drop(cl.Update(x, kConfigMaps, "", ConfigMap(c.name))); }},
         }) {
      SCOPED_TRACE(op.name);
      // Leaves only this operation's requests in the record, which the checks for none and for
      // exactly one depend on.
      kube.ClearRequests();
      Status st = op.run(client, ctx);
      ASSERT_FALSE(st.has_value()) << "no such object";
      auto requests = kube.Requests();
      if (c.target.empty()) {
        // front() is evaluated only when the expectation fails, and then there is a first request
        // to print.
        EXPECT_TRUE(requests.empty()) << requests.front().target;
        EXPECT_THAT(st.error().Message(), HasSubstr("invalid resource name"));
        continue;
      }
      ASSERT_EQ(requests.size(), 1u);
      // Cuts off a query the client may add, but searches only from the expected length on. If
      // "a?watch=true" went out unescaped, the target would have 50 characters against the
      // expected 52; the search would start past its end, find nothing, and the whole wrong target
      // would be compared.
      std::string target = requests[0].target.substr(0, requests[0].target.find('?', c.target.size()));
      EXPECT_EQ(target, c.target);
      EXPECT_EQ(requests[0].name, c.name) << "one segment, decoded back to the name";
      // Update has to fail as well, but which kind of error it gives is left open.
      if (op.name != "update") {
        EXPECT_TRUE(IsNotFound(st.error())) << st.error().Message();
      }
    }
  }
  // The object the hostile names aimed at is untouched.
  EXPECT_TRUE(kube.Get({"", "v1", "configmaps"}, "default", "target").has_value());

  // Namespaces take the same way.
  kube.ClearRequests();
  // Unchecked, the ".." would step out of the namespaces segment of the path.
  EXPECT_THAT(client.List(ctx, kConfigMaps, "../kube-system"), HasErrorMessage(HasSubstr("invalid namespace name")));
  EXPECT_THAT(client.Get(ctx, kConfigMaps, "..", "x"), HasErrorMessage(HasSubstr("invalid namespace name")));
  // One check covers both calls: the record was cleared before them, and a refused namespace must
  // fail before anything is sent.
  EXPECT_TRUE(kube.Requests().empty());
}

}  // namespace
}  // namespace qo::kube
