// The client against an in-process API server, over plain HTTP and over TLS
// with a bearer token.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "lib/json/parse.h"
#include "lib/kube/client.h"
#include "lib/kube/klog/klog.h"
#include "testing/fakekube/client.h"

namespace qo::kube {
namespace {

using namespace std::chrono_literals;

// The empty group is the core API, so requests for this resource go below /api/v1, while
// kDeployments, with a named group, goes below /apis/apps/v1.
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kDeployments{"apps", "v1", "deployments"};
const GroupVersionResource kNamespaces{"", "v1", "namespaces"};


// Builds a ConfigMap whose metadata already names the namespace "default". Tests can therefore
// pass "" as the namespace to Create and Apply, which then take it from the object.
Object ConfigMap(const std::string& name, json::Value labels = json::Value::object(),
                 json::Value data = json::Value::object()) {
  return Object{{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", labels}}},
                {"data", data}};
}

// The names of a list's items in the order the server sent them, so comparing the result with a
// vector also checks the order. A reply without "items" gives an empty vector, and an item without
// a name gives "" rather than being dropped.
std::vector<std::string> Names(const Object& list) {
  std::vector<std::string> out;
  for (const auto& item : list.value("items", json::Value::array())) out.push_back(NestedString(item, {"metadata", "name"}));
  return out;
}

struct Transport {
  // Becomes the last part of the test's name, so it may hold just letters, digits and underscores,
  // as gtest requires.
  const char* name;
  bool tls;
  const char* token;
};

// Gives each test its own server and a client for it. Each TEST_P of this class runs once per
// Transport with a fresh SetUp, so objects made by one test are not there for the next and names
// such as "one" can be reused freely.
class ClientAgainstServer : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // The short bookmark interval keeps WatchDeliversEventsAndBookmarks quick, as that test reads
    // events until a bookmark has come.
    kube_ = std::make_unique<fakekube::FakeKube>(
        fakekube::FakeKube::Options{.tls = GetParam().tls, .token = GetParam().token, .bookmark_interval = 100ms});
    // A fatal failure here makes gtest skip the test body, so no test runs with client_ still
    // null.
    ASSERT_TRUE(kube_->Start());
    client_ = std::make_unique<Client>(NewClient(GetParam().token));
  }

  // Takes the address and TLS settings from the fixture's server and replaces just the token, so
  // the server has to exist first.
  Client NewClient(const std::string& token) const {
    kubeconfig::RestConfig rc = fakekube::RestConfigFor(*kube_);
    rc.bearer_token = token;
    auto c = Client::New(rc);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and this function
    // returns a Client.
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  Client& client() { return *client_; }

  // Declared before client_ and so destroyed after it: the client goes away while its server is
  // still there.
  std::unique_ptr<fakekube::FakeKube> kube_;
  std::unique_ptr<Client> client_;
  ctx::Ctx ctx_;
};

// The names make runs selectable by transport, for example
// Transports/ClientAgainstServer.Patches/tls_token.
INSTANTIATE_TEST_SUITE_P(Transports, ClientAgainstServer,
                         ::testing::Values(Transport{"http", false, ""}, Transport{"tls_token", true, "s3cret"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ClientAgainstServer, GetCreateUpdateDelete) {
  // The empty namespace makes Create use the object's own metadata.namespace, "default"; the Get
  // below finds it there.
  auto created = client().Create(ctx_, kConfigMaps, "", ConfigMap("one", {}, {{"k", "v"}}));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(NestedString(*created, {"metadata", "uid"}).empty());
  std::string rv = NestedString(*created, {"metadata", "resourceVersion"});
  EXPECT_FALSE(rv.empty());

  auto got = client().Get(ctx_, kConfigMaps, "default", "one");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["data"]["k"], "v");

  // The copy carries the resourceVersion that was read, which the server compares on Update. The
  // first Update matches and moves the stored version on. The reply's new version is not copied
  // back into this object, so sending it a second time is a conflict.
  Object changed = *got;
  changed["data"]["k"] = "w";
  auto updated = client().Update(ctx_, kConfigMaps, "default", changed);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_NE(NestedString(*updated, {"metadata", "resourceVersion"}), rv);

  // The copy read before the update is stale now.
  changed["data"]["k"] = "x";
  auto stale = client().Update(ctx_, kConfigMaps, "default", changed);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsConflict(stale.error())) << stale.error().Message();
  EXPECT_EQ(stale.error().Message(),
            "Operation cannot be fulfilled on configmaps \"one\": the object has been modified; please apply your "
            "changes to the latest version and try again");

  ASSERT_TRUE(client().Delete(ctx_, kConfigMaps, "default", "one", {.propagation = Propagation::kForeground}));
  // Has to be read before the next client call, since back() is the latest request the server
  // recorded.
  auto deleted = kube_->Requests().back();
  EXPECT_EQ(deleted.method, "DELETE");
  // The propagation choice travels in the request body, as the text "Foreground". The default ""
  // turns a missing member into a failed comparison.
  EXPECT_EQ(json::Parse(deleted.body).value().value("propagationPolicy", ""), "Foreground");
  auto gone = client().Get(ctx_, kConfigMaps, "default", "one");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_P(ClientAgainstServer, CreateWithGenerateName) {
  Object cm = ConfigMap("");
  // ConfigMap("") still writes a name member holding "". It is removed so that the request has no
  // name at all and the server makes one from generateName.
  cm["metadata"].erase("name");
  cm["metadata"]["generateName"] = "gen-";
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto r = client().Create(ctx_, kConfigMaps, "default", cm);
    ASSERT_TRUE(r) << r.error().Message();
    std::string name = NestedString(*r, {"metadata", "name"});
    // "gen-" is four characters long, so a size above 4 shows that the server added a suffix.
    EXPECT_TRUE(name.starts_with("gen-") && name.size() > 4) << name;
    names.insert(name);
  }
  // The set drops duplicates: three names are left only if the three creates got different ones.
  EXPECT_EQ(names.size(), 3u);
}

TEST_P(ClientAgainstServer, ListSelectsAndPages) {
  for (int i = 0; i < 5; ++i) {
    // Labels alternate: cm0, cm2 and cm4 get tier=even, cm1 and cm3 get tier=odd. The expected
    // lists below follow from this.
    ASSERT_TRUE(client().Create(ctx_, kConfigMaps, "", ConfigMap(fmt::format("cm{}", i), {{"tier", i % 2 ? "odd" : "even"}})));
  }
  // Adds one ConfigMap outside "default" and without labels. The cases that list "default" must
  // not return it, and the case that lists across namespaces must find it.
  ASSERT_TRUE(kube_->Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: other}\n---\n"
                          "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: elsewhere, namespace: other}\n"));
  struct Case {
    const char* name;
    std::string ns;
    ListOptions opts;
    std::vector<std::string> want;
  };
  // The expected names are compared in order. An empty namespace lists across all namespaces. A
  // comma in a label selector means "and", so "tier in (even),tier!=odd" keeps cm0, cm2 and cm4,
  // and "!tier" matches nothing because all five objects in "default" carry that label.
  const Case cases[] = {
      {"all in namespace", "default", {}, {"cm0", "cm1", "cm2", "cm3", "cm4"}},
      {"label equality", "default", {.label_selector = "tier=odd"}, {"cm1", "cm3"}},
      {"label set", "default", {.label_selector = "tier in (even),tier!=odd"}, {"cm0", "cm2", "cm4"}},
      {"label absent", "default", {.label_selector = "!tier"}, {}},
      {"field name", "default", {.field_selector = "metadata.name=cm2"}, {"cm2"}},
      {"field namespace across namespaces", "", {.field_selector = "metadata.namespace=other"}, {"elsewhere"}},
      {"both selectors", "default", {.label_selector = "tier=even", .field_selector = "metadata.name!=cm0"},
       {"cm2", "cm4"}},
  };
  for (const auto& c : cases) {
    auto r = client().List(ctx_, kConfigMaps, c.ns, c.opts);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Names(*r), c.want) << c.name;
  }

  std::vector<std::string> paged;
  ListOptions opts{.limit = 2};
  int pages = 0;
  // Five objects with a limit of 2 come as pages of 2, 2 and 1, hence three rounds. The bound of
  // 10 ends the loop even if the server kept sending a continue token.
  do {
    auto r = client().List(ctx_, kConfigMaps, "default", opts);
    ASSERT_TRUE(r) << r.error().Message();
    for (auto& n : Names(*r)) paged.push_back(n);
    // The last page has no token. NestedString then gives "", which ends the loop; otherwise the
    // token goes into the next request, with the limit unchanged.
    opts.continue_token = NestedString(*r, {"metadata", "continue"});
    ++pages;
  } while (!opts.continue_token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(paged, (std::vector<std::string>{"cm0", "cm1", "cm2", "cm3", "cm4"}));

  // The operator "in" needs a set in parentheses, so this selector cannot be parsed and the list
  // fails instead of coming back empty.
  auto bad = client().List(ctx_, kConfigMaps, "default", {.label_selector = "tier in"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsBadRequest(bad.error())) << bad.error().Message();
}

TEST_P(ClientAgainstServer, Patches) {
  ASSERT_TRUE(client().Create(ctx_, kConfigMaps, "", ConfigMap("p", {}, {{"a", "1"}, {"b", "2"}})));
  struct Case {
    const char* name;
    PatchType type;
    std::string body;
    json::Value want_data;
  };
  // The cases work on the same object in turn, so their order matters. The data goes from a=1, b=2
  // to a=10 (null removes b in a merge patch), then to a=10, c=3, and at last to c=3.
  const Case cases[] = {
      {"merge sets and removes", PatchType::kMerge, R"({"data":{"a":"10","b":null}})", {{"a", "10"}}},
      {"json patch adds", PatchType::kJSON, R"([{"op":"add","path":"/data/c","value":"3"}])", {{"a", "10"}, {"c", "3"}}},
      {"json patch test and remove", PatchType::kJSON,
       R"([{"op":"test","path":"/data/a","value":"10"},{"op":"remove","path":"/data/a"}])", {{"c", "3"}}},
  };
  for (const auto& c : cases) {
    auto r = client().Patch(ctx_, kConfigMaps, "default", "p", c.type, c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ((*r)["data"], c.want_data) << c.name;
  }
  // A JSON patch "test" operation compares before anything is changed. At this point c is "3", not
  // "nope", so the whole patch is refused, and the error is "invalid" rather than a conflict.
  auto failed = client().Patch(ctx_, kConfigMaps, "default", "p", PatchType::kJSON,
                               R"([{"op":"test","path":"/data/c","value":"nope"}])");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsInvalid(failed.error())) << failed.error().Message();
  // A merge patch needs an existing object, unlike Apply, which creates a missing one.
  auto missing = client().Patch(ctx_, kConfigMaps, "default", "nothere", PatchType::kMerge, "{}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_P(ClientAgainstServer, ServerSideApplyCreatesThenMerges) {
  Object cm = ConfigMap("applied", {{"app", "x"}}, {{"a", "1"}});
  // No object of this name exists yet, so this apply creates it, in the namespace its metadata
  // names.
  auto first = client().Apply(ctx_, kConfigMaps, "", cm, {.field_manager = "qo-cli", .force = true});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["data"], (json::Value{{"a", "1"}}));
  // Looks at the request as the server received it: apply is a PATCH told apart by its content
  // type, and the options travel as query parameters.
  auto sent = kube_->Requests().back();
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.content_type, "application/apply-patch+yaml");
  EXPECT_EQ(sent.query.find("fieldManager")->second, "qo-cli");
  EXPECT_EQ(sent.query.find("force")->second, "true");

  cm["data"] = {{"b", "2"}};
  // Force can stay unset here, since apply conflicts arise between different field managers and
  // this is the same manager as before.
  auto second = client().Apply(ctx_, kConfigMaps, "default", cm, {.field_manager = "qo-cli"});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)["data"]["b"], "2");
  // Reads the server's own store without going through the client, which shows that the change was
  // kept and not just echoed in the reply.
  EXPECT_EQ(kube_->Get({"", "v1", "configmaps"}, "default", "applied")->at("data").at("b"), "2");

  // An apply has to name its field manager, as the server tracks field ownership by it. With
  // default options the call is an error.
  auto no_manager = client().Apply(ctx_, kConfigMaps, "", cm, {});
  ASSERT_FALSE(no_manager);
  EXPECT_EQ(no_manager.error().Message(), "PatchOptions.fieldManager is required for apply requests");
}

TEST_P(ClientAgainstServer, StatusSubresourceKeepsSpecAndStatusApart) {
  Object d{{"apiVersion", "apps/v1"},
           {"kind", "Deployment"},
           {"metadata", {{"name", "web"}, {"namespace", "default"}}},
           {"spec", {{"replicas", 1}}}};
  auto created = client().Create(ctx_, kDeployments, "default", d);
  ASSERT_TRUE(created) << created.error().Message();

  // Starts from the object the server returned, so its resourceVersion is current and the update
  // is not refused as stale.
  Object with_status = *created;
  with_status["status"] = {{"readyReplicas", 1}};
  with_status["spec"]["replicas"] = 5;  // ignored by the status endpoint
  auto r = client().Update(ctx_, kDeployments, "default", with_status, "status");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["status"]["readyReplicas"], 1);
  // 5 was sent but 1 is still stored: an update through "status" takes the status and leaves the
  // spec alone.
  EXPECT_EQ((*r)["spec"]["replicas"], 1);

  // The patch body carries no resourceVersion, so it needs no fresh copy of the object after the
  // update above.
  auto patched = client().Patch(ctx_, kDeployments, "default", "web", PatchType::kMerge,
                                R"({"status":{"readyReplicas":2}})", {}, "status");
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_EQ((*patched)["status"]["readyReplicas"], 2);

  auto sub = client().Get(ctx_, kDeployments, "default", "web", "status");
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ((*sub)["status"]["readyReplicas"], 2);

  // ConfigMaps have no status subresource, and asking for one is reported as not found.
  auto none = client().Get(ctx_, kConfigMaps, "default", "x", "status");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));
}

TEST_P(ClientAgainstServer, StatusErrors) {
  ASSERT_TRUE(client().Create(ctx_, kConfigMaps, "", ConfigMap("taken")));
  using Check = bool (*)(const Error&);
  struct Case {
    const char* name;
    // Run from the loop, not while the table is built. A failure set up with FailNext inside a
    // call therefore meets that case's own request and not an earlier one.
    std::function<Result<Object>()> call;
    Check check;
    std::string reason;
    int code;
    // Empty when the text is not checked, as in the "invalid name" case.
    std::string message;
  };
  std::vector<Case> cases = {
      {"not found", [&] { return client().Get(ctx_, kConfigMaps, "default", "nope"); }, IsNotFound, "NotFound", 404,
       "configmaps \"nope\" not found"},
      {"already exists", [&] { return client().Create(ctx_, kConfigMaps, "", ConfigMap("taken")); },
       IsAlreadyExists, "AlreadyExists", 409, "configmaps \"taken\" already exists"},
      {"invalid name", [&] { return client().Create(ctx_, kConfigMaps, "", ConfigMap("Bad_Name")); }, IsInvalid,
       "Invalid", 422, ""},
      {"missing namespace", [&] {
         // Create is given "" as the namespace, so this member decides where the request goes. The
         // error then names the missing namespace, not the ConfigMap.
         Object cm = ConfigMap("x");
         cm["metadata"]["namespace"] = "absent";
         return client().Create(ctx_, kConfigMaps, "", cm);
       },
       IsNotFound, "NotFound", 404, "namespaces \"absent\" not found"},
      {"forbidden", [&] {
         kube_->FailNext(403, "Forbidden",
                         "configmaps \"taken\" is forbidden: User \"u\" cannot get resource \"configmaps\"", "get");
         return client().Get(ctx_, kConfigMaps, "default", "taken");
       },
       IsForbidden, "Forbidden", 403, "configmaps \"taken\" is forbidden: User \"u\" cannot get resource \"configmaps\""},
      {"unauthorized", [&] {
         // "taken" exists, so a second attempt would succeed. The 401 reaches the caller because
         // the client sends a request again only when an exec plugin can supply a fresh
         // credential.
         kube_->FailNext(401, "Unauthorized", "Unauthorized");
         return client().Get(ctx_, kConfigMaps, "default", "taken");
       },
       IsUnauthorized, "Unauthorized", 401, "Unauthorized"},
      {"unknown resource", [&] {
         // The group-version is served but the resource is not, so the message is the general one,
         // without a resource or object name.
         return client().Get(ctx_, {"", "v1", "widgets"}, "default", "w");
       },
       IsNotFound, "NotFound", 404, "the server could not find the requested resource"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(c.check(r.error())) << c.name << ": " << r.error().Message();
    EXPECT_EQ(ReasonForError(r.error()), c.reason) << c.name;
    // Fatal, because the next check dereferences the pointer, which is null for an error that
    // carries no server status.
    ASSERT_NE(StatusOf(r.error()), nullptr) << c.name;
    EXPECT_EQ(StatusOf(r.error())->code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    }
  }
}

// Uses one TLS server and several clients that differ in their token, so it stands outside the
// parameterized fixture. It separates three failures: a wrong token is unauthorized (401), no
// token is a known but powerless anonymous user (forbidden), and an unknown certificate fails
// before the server can answer.
TEST(ClientCredentialsTest, TokenIsChecked) {
  fakekube::FakeKube kube({.tls = true, .token = "s3cret"});
  ASSERT_TRUE(kube.Start());
  auto client = [&](const std::string& token) {
    kubeconfig::RestConfig rc = fakekube::RestConfigFor(kube);
    rc.bearer_token = token;
    return Client::New(rc).value();
  };
  ctx::Ctx ctx;
  // Namespaces are not themselves inside a namespace, so the namespace argument is empty and
  // "default" is the object's name.
  EXPECT_TRUE(client("s3cret").Get(ctx, kNamespaces, "", "default"));

  auto wrong = client("wrong").Get(ctx, kNamespaces, "", "default");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(IsUnauthorized(wrong.error())) << wrong.error().Message();
  EXPECT_EQ(StatusOf(wrong.error())->code, 401);

  auto anonymous = client("").Get(ctx, kNamespaces, "", "default");
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(IsForbidden(anonymous.error())) << anonymous.error().Message();
  EXPECT_EQ(anonymous.error().Message(),
            "namespaces \"default\" is forbidden: User \"system:anonymous\" cannot get resource \"namespaces\" in API "
            "group \"\" at the cluster scope");

  // A server whose certificate the client does not trust.
  kubeconfig::RestConfig untrusted;
  // Built by hand instead of with RestConfigFor, so it holds nothing that would make the server's
  // certificate trusted. The token is the right one, which leaves TLS as the cause of the failure;
  // the error is the HTTP client's, not a status error.
  untrusted.host = kube.URL();
  untrusted.bearer_token = "s3cret";
  auto tls = Client::New(untrusted).value().Get(ctx, kNamespaces, "", "default");
  ASSERT_FALSE(tls);
  EXPECT_TRUE(qo::Is(tls.error(), http::kTLS)) << tls.error().Message();
}

TEST_P(ClientAgainstServer, WatchDeliversEventsAndBookmarks) {
  // Created before the watch starts. The watch gives no resource version, so it first reports
  // existing objects, and this one arrives as "ADDED before".
  ASSERT_TRUE(client().Create(ctx_, kConfigMaps, "", ConfigMap("before")));
  auto w = client().Watch(ctx_, kConfigMaps, "default", {.allow_watch_bookmarks = true});
  ASSERT_TRUE(w) << w.error().Message();
  // Writes from a second thread while this one waits in Next. The three calls run one after
  // another, which fixes the order of their events.
  std::thread writer([&] {
    auto c = client().Create(ctx_, kConfigMaps, "", ConfigMap("during"));
    ASSERT_TRUE(c);
    Object m = *c;
    m["data"] = {{"k", "v"}};
    ASSERT_TRUE(client().Update(ctx_, kConfigMaps, "default", m));
    ASSERT_TRUE(client().Delete(ctx_, kConfigMaps, "default", "during"));
  });
  std::vector<std::string> seen;
  bool bookmark = false;
  // Waits for four object events (one for "before", three for "during") and at least one bookmark.
  // Bookmarks come by time and may fall anywhere between the others, so they are noted apart and
  // kept out of the compared list.
  while (seen.size() < 4 || !bookmark) {
    auto ev = (*w)->Next();
    ASSERT_TRUE(ev) << ev.error().Message();
    ASSERT_TRUE(ev->has_value()) << "the stream ended early";
    if ((*ev)->type == "BOOKMARK") {
      bookmark = true;
      EXPECT_FALSE(NestedString((*ev)->object, {"metadata", "resourceVersion"}).empty());
      continue;
    }
    seen.push_back((*ev)->type + " " + NestedString((*ev)->object, {"metadata", "name"}));
  }
  writer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED before", "ADDED during", "MODIFIED during", "DELETED during"}));
  (*w)->Stop();
  // After Stop, Next succeeds with no event; a stopped watch is an ordinary end and not an error.
  auto after = (*w)->Next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST_P(ClientAgainstServer, WatchEnds) {
  struct Case {
    const char* name;
    // Ends the watch from another thread while Next waits; nothing when the
    // server ends it by itself.
    std::function<void(Watcher&, ctx::CancelFunc&)> end;
    std::optional<int64_t> timeout_seconds;
    bool want_error;
  };
  // The three ways a watch can end. Stop and the server's time-out both give a success without an
  // event, while a cancelled context gives that context's error.
  const Case cases[] = {
      {"stop", [](Watcher& w, ctx::CancelFunc&) { w.Stop(); }, std::nullopt, false},
      {"context cancelled", [](Watcher&, ctx::CancelFunc& cancel) { cancel(); }, std::nullopt, true},
      {"server time-out", nullptr, 1, false},
  };
  for (const auto& c : cases) {
    auto [wctx, cancel] = ctx::WithCancel(ctx_);
    auto w = client().Watch(wctx, kConfigMaps, "default", {.timeout_seconds = c.timeout_seconds});
    ASSERT_TRUE(w) << c.name << ": " << w.error().Message();
    // Declared after the watcher and the cancel function, so it is destroyed, and thereby joined,
    // before them. The thread cannot outlive what it refers to, even when an ASSERT leaves the
    // test early.
    std::jthread ender;
    if (c.end) {
      ender = std::jthread([&] {
        // Gives the main thread time to be waiting inside Next when the watch is ended.
        std::this_thread::sleep_for(100ms);
        c.end(**w, cancel);
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto ev = (*w)->Next();
    // Far above the 100 ms delay and the one-second server time-out, so a slow machine passes but
    // a Next that returns late does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    if (c.want_error) {
      ASSERT_FALSE(ev) << c.name;
      EXPECT_EQ(ev.error().Message(), "context canceled") << c.name;
    } else {
      ASSERT_TRUE(ev) << c.name << ": " << ev.error().Message();
      EXPECT_FALSE(ev->has_value()) << c.name;
    }
    // Assigning an empty jthread joins the old one. This has to come before the watcher is
    // destroyed on the next line, as the thread's function uses it.
    ender = {};
    w->reset();
    cancel();
  }
  // The server may notice a closed connection a little later, so its count is polled, for at most
  // 100 times 20 ms, or two seconds.
  for (int i = 0; i < 100 && kube_->OpenWatches() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(kube_->OpenWatches(), 0);
}

TEST_P(ClientAgainstServer, WatchErrorsAreStatusErrors) {
  // The refusal comes from Watch itself, before there is a Watcher to call Next on.
  auto w = client().Watch(ctx_, kConfigMaps, "default", {.label_selector = "a in"});
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsBadRequest(w.error())) << w.error().Message();
}

TEST_P(ClientAgainstServer, Discovery) {
  auto gvs = client().ServerGroupVersions(ctx_);
  ASSERT_TRUE(gvs) << gvs.error().Message();
  ASSERT_FALSE(gvs->empty());
  EXPECT_EQ(gvs->front(), (GroupVersion{"", "v1"}));
  EXPECT_NE(std::find(gvs->begin(), gvs->end(), GroupVersion{"apps", "v1"}), gvs->end());

  auto core = client().ServerResourcesForGroupVersion(ctx_, {"", "v1"});
  ASSERT_TRUE(core) << core.error().Message();
  EXPECT_EQ(core->group_version, "v1");
  // Points into core->resources, so it is valid only while core is left unchanged.
  const APIResource* cm = nullptr;
  for (const auto& r : core->resources)
    if (r.name == "configmaps") cm = &r;
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(cm->kind, "ConfigMap");
  EXPECT_TRUE(cm->namespaced);
  EXPECT_EQ(cm->short_names, (std::vector<std::string>{"cm"}));
  EXPECT_EQ(cm->singular_name, "configmap");

  // A definition registered at run time is discovered.
  ASSERT_TRUE(kube_->Seed(fakekube::CRD(
      {.group = "example.org", .kind = "Widget", .short_names = {"wd"}, .versions = {"v1alpha1", "v1"}})));
  // Asks again with the same client; the new group has to show up, so the list from the first call
  // must not be reused.
  gvs = client().ServerGroupVersions(ctx_);
  ASSERT_TRUE(gvs);
  auto v1 = std::find(gvs->begin(), gvs->end(), GroupVersion{"example.org", "v1"});
  auto alpha = std::find(gvs->begin(), gvs->end(), GroupVersion{"example.org", "v1alpha1"});
  ASSERT_NE(v1, gvs->end());
  ASSERT_NE(alpha, gvs->end());
  // Vector iterators compare by position. The definition lists v1alpha1 before v1, yet v1 must
  // come first because it is the preferred version.
  EXPECT_LT(v1, alpha) << "the preferred version comes first";
  auto widgets = client().ServerResourcesForGroupVersion(ctx_, {"example.org", "v1"});
  ASSERT_TRUE(widgets) << widgets.error().Message();
  ASSERT_EQ(widgets->resources.size(), 1u);
  // The definition above states no scope, and the resource is then cluster-wide.
  EXPECT_FALSE(widgets->resources[0].namespaced);
  EXPECT_EQ(widgets->resources[0].short_names, (std::vector<std::string>{"wd"}));

  auto missing = client().ServerResourcesForGroupVersion(ctx_, {"nothing.example.org", "v1"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

}  // namespace
}  // namespace qo::kube

namespace qo::kube {
namespace {

// Collects log lines with their levels. The mutex is taken both by the log callback and by All, so
// lines may arrive from another thread.
struct Captured {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
  // Writes each entry as its level, a space and the text, for example "7 Response Status: ...".
  // The patterns in the test rely on this layout.
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& [level, line] : lines) out += fmt::format("{} {}\n", level, line);
    return out;
  }
};

// The token, the cookie and the password all contain "super-secret", so one search of the log
// covers all three at each verbosity.
TEST(ClientLogTest, RequestsAreLoggedWithoutCredentials) {
  fakekube::FakeKube kube({.tls = true, .token = "super-secret-token"});
  ASSERT_TRUE(kube.Start());
  kubeconfig::RestConfig rc = fakekube::RestConfigFor(kube);
  rc.bearer_token = "super-secret-token";
  // Adds a cookie to outgoing requests, so that masking is checked for a header the client does
  // not set itself.
  rc.on_request_header = [](http::Header& h) { h.Set("Cookie", "SID=super-secret-session"); };
  Client client = Client::New(rc).value();
  ctx::Ctx ctx;
  for (int verbosity : {6, 7, 9}) {
    // A new buffer for each verbosity. The callback holds its own reference, so the buffer lives
    // as long as the callback does.
    auto captured = std::make_shared<Captured>();
    klog::SetOutput(verbosity, [captured](int level, std::string_view msg) {
      std::lock_guard lock(captured->mu);
      captured->lines.emplace_back(level, std::string(msg));
    });
    ASSERT_TRUE(client.Get(ctx, kNamespaces, "", "default"));
    ASSERT_TRUE(client.Watch(ctx, kConfigMaps, "default", {.timeout_seconds = 1}));
    // Fails on purpose: it produces the 404 line looked for at level 6.
    ASSERT_FALSE(client.Get(ctx, kConfigMaps, "default", "missing"));
    Object secret{{"apiVersion", "v1"},
                  {"kind", "Secret"},
                  {"metadata", {{"name", "creds"}, {"namespace", "default"}}},
                  {"stringData", {{"password", "super-secret-password"}}}};
    ASSERT_TRUE(client.Apply(ctx, {"", "v1", "secrets"}, "", secret, {.field_manager = "t", .force = true}));
    ASSERT_TRUE(client.Get(ctx, {"", "v1", "secrets"}, "default", "creds"));
    // The log output is shared by the whole process, so it is reset before the checks and later
    // tests do not write into this buffer.
    klog::SetOutput(0, nullptr);
    std::string log = captured->All();
    EXPECT_EQ(log.find("super-secret"), std::string::npos) << log;
    std::string url = kube.URL() + "/api/v1/namespaces/default";
    if (verbosity == 6) {
      // (?m) lets ^ and $ match at each line of the log, and QuoteMeta keeps the dots in the URL
      // from matching other characters.
      EXPECT_TRUE(RE2::PartialMatch(log, "(?m)^6 GET " + RE2::QuoteMeta(url) + " 200 OK in \\d+ milliseconds$"))
          << log;
      EXPECT_TRUE(RE2::PartialMatch(log, "(?m)^6 GET " + RE2::QuoteMeta(url) +
                                             "/configmaps/missing 404 Not Found in \\d+ milliseconds$"))
          << log;
    } else {
      // Header lines have level 7 and also appear at verbosity 9, which includes the lower levels.
      // The names stay visible and only the values are masked.
      EXPECT_NE(log.find("\n7     Authorization: Bearer <masked>\n"), std::string::npos) << log;
      EXPECT_NE(log.find("\n7     Cookie: <masked>\n"), std::string::npos) << log;
      EXPECT_TRUE(RE2::PartialMatch(log, "(?m)^7 Response Status: 200 OK in \\d+ milliseconds$")) << log;
    }
    if (verbosity >= 8) {
      EXPECT_NE(log.find("Response Body: {"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace qo::kube

namespace qo::kube {
namespace {

TEST_P(ClientAgainstServer, PodLogs) {
  // Two containers, so the pod has no single one that a log request without a container name could
  // mean.
  ASSERT_TRUE(kube_->Seed(R"(
apiVersion: v1
kind: Pod
metadata: {name: p, namespace: default}
spec: {containers: [{name: a, image: x}, {name: b, image: x}]}
)"));
  kube_->SetPodLog("default", "p", "b", "one\ntwo\nthree\n");
  auto all = client().PodLogs(ctx_, "default", "p", {.container = "b"});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, "one\ntwo\nthree\n");
  // One line from the end of three: the result is "three" with its final newline.
  auto tail = client().PodLogs(ctx_, "default", "p", {.container = "b", .tail_lines = 1});
  ASSERT_TRUE(tail) << tail.error().Message();
  EXPECT_EQ(*tail, "three\n");

  // Without a container name the request is refused, and the message lists the containers in the
  // order of the pod's spec.
  auto ambiguous = client().PodLogs(ctx_, "default", "p");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(IsBadRequest(ambiguous.error())) << ambiguous.error().Message();
  EXPECT_EQ(ambiguous.error().Message(), "a container name must be specified for pod p, choose one of: [a b]");
  auto missing = client().PodLogs(ctx_, "default", "nope", {.container = "b"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  // A name that would address another path is never sent.
  EXPECT_FALSE(client().PodLogs(ctx_, "default", "../secrets"));
}

}  // namespace
}  // namespace qo::kube
