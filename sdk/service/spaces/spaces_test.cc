/*
 * Runs the Spaces client against a local fake cloud and checks both directions: the exact method,
 * target and body sent, and the result or error made from each reply. The fixture answers every
 * routed call with the current reply_, so a test sets reply_, makes a call, then inspects the
 * result or the recorded requests. Tables hold the cases, and state shared between rows has to be
 * reset in the loop.
 */
#include "sdk/service/spaces/spaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fakecloud/fakecloud.h"

namespace qo::sdk::spaces {
namespace {

using fakecloud::FakeCloud;
using fakecloud::Reply;
using morvane::v1alpha1::Space;

// Serves both as a reply and as the expected request body, which is compared byte for byte. Member
// order, the null timestamp and the empty connection object must therefore match what the encoder
// writes for Sample().
constexpr char kSpaceJSON[] =
    R"({"kind":"Space","apiVersion":"morvane.io/v1alpha1","metadata":{"name":"eu-1","namespace":"acme","creationTimestamp":null},"spec":{"provider":"gcp"},"status":{"connection":{}}})";

class SpacesTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* m : {"GET", "POST", "DELETE"}) {
      // The pattern takes any path, so a wrong target still gets an answer and shows up in the
      // recorded request. The handler captures this and reads reply_ at call time, which lets a
      // test change the reply after the server has started.
      cloud_.Route(m, "/{p...}", [this](const fakecloud::Call&) { return reply_; });
    }
    ASSERT_TRUE(cloud_.Start());
    cfg_ = cloud_.Config();
  }
  FakeCloud cloud_;
  Config cfg_;
  Reply reply_ = Reply::JSON(200, "{}");
  ctx::Ctx ctx_;
};

// Must stay in step with kSpaceJSON: a field changed here changes the body that the create case
// expects.
Space Sample() {
  Space s;
  s.SetGroupVersionKind(morvane::v1alpha1::SpaceGroupVersionKind());
  s.SetName("eu-1");
  s.SetNamespace("acme");
  s.spec.provider = "gcp";
  return s;
}

TEST_F(SpacesTest, Requests) {
  const std::string base = "/apis/morvane.io/v1alpha1/namespaces/";
  // Passing default options must give the same target as passing no options, with no trailing
  // question mark.
  ListOptions none;
  // The values hold a slash, an equals sign and a space so that query escaping is visible in the
  // target.
  ListOptions some{.label_selector = "spaces.morvane.io/mode=managed", .limit = 2, .continue_ = "c 1"};
  CreateOptions dry{.dry_run = {"All"}, .field_manager = "qo"};
  // A grace period of 0 is a set value and has to reach the query, unlike a limit of 0.
  DeleteOptions del{.grace_period_seconds = 0, .propagation_policy = "Foreground"};
  struct Case {
    std::string name;
    // Calls return different result types, so each lambda reduces its own to a Status and one loop
    // can check them all.
    std::function<Status()> call;
    std::string method, target, body;
    std::string reply = "{}";
  } cases[] = {
      {"list",
       [&]() -> Status {
         auto r = NewClient(cfg_).List(ctx_, "acme");
         return r ? Ok() : Fail(r.error());
       },
       "GET", base + "acme/spaces", ""},
      {"list empty options",
       [&]() -> Status {
         auto r = NewClient(cfg_).List(ctx_, "acme", &none);
         return r ? Ok() : Fail(r.error());
       },
       "GET", base + "acme/spaces", ""},
      {"list options",
       [&]() -> Status {
         // The expected query is in key order, not in the order ToParams adds the pairs: continue
         // comes before labelSelector and limit although it is added last.
         auto r = NewClient(cfg_).List(ctx_, "acme", &some);
         return r ? Ok() : Fail(r.error());
       },
       "GET", base + "acme/spaces?continue=c+1&labelSelector=spaces.morvane.io%2Fmode%3Dmanaged&limit=2", ""},
      {"list escaped namespace",
       [&]() -> Status {
         // The slash becomes %2F, so the namespace stays a single path segment instead of adding a
         // level.
         auto r = NewClient(cfg_).List(ctx_, "a/b");
         return r ? Ok() : Fail(r.error());
       },
       "GET", base + "a%2Fb/spaces", ""},
      {"create",
       [&]() -> Status {
         // The expected body is the JSON plus a newline, which the request encoding appends. This
         // case replies with a full Space instead of the default empty object.
         auto r = NewClient(cfg_).Create(ctx_, "acme", Sample(), &dry);
         return r ? Ok() : Fail(r.error());
       },
       "POST", base + "acme/spaces?dryRun=All&fieldManager=qo", std::string(kSpaceJSON) + "\n", kSpaceJSON},
      {"delete", [&] { return NewClient(cfg_).Delete(ctx_, "acme", "eu-1"); }, "DELETE", base + "acme/spaces/eu-1", ""},
      {"delete options", [&] { return NewClient(cfg_).Delete(ctx_, "acme", "eu-1", &del); }, "DELETE",
       base + "acme/spaces/eu-1?gracePeriodSeconds=0&propagationPolicy=Foreground", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake cloud keeps requests across cases; without clearing them the count of one below
    // would fail from the second case on.
    cloud_.ClearRequests();
    reply_ = Reply::JSON(200, c.reply);
    Status st = c.call();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto reqs = cloud_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// Empty and dot names would change which resource a path addresses, so they must fail with an
// exact message while the request text is being built.
TEST_F(SpacesTest, NamesThatWouldRetargetAreRefused) {
  struct Case {
    std::string ns, name, error;
  } cases[] = {
      {"acme", "", "invalid space name \"\": must not be empty"},
      {"acme", "..", "invalid space name \"..\": must not be \".\" or \"..\""},
      {"", "eu-1", "invalid namespace name \"\": must not be empty"},
      {"..", "eu-1", "invalid namespace name \"..\": must not be \".\" or \"..\""},
  };
  for (const auto& c : cases) {
    // The namespace is checked before the name, and each row has just one bad part, so the message
    // shows which check refused it.
    Status st = NewClient(cfg_).Delete(ctx_, c.ns, c.name);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_FALSE(NewClient(cfg_).List(ctx_, "").has_value());
  // Covers all the calls above at once: none of them may have reached the server.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(SpacesTest, Replies) {
  // A listing decodes into the list kind.
  reply_ = Reply::JSON(200, std::string(R"({"kind":"SpaceList","apiVersion":"morvane.io/v1alpha1","metadata":{"continue":"n"},"items":[)") +
                                kSpaceJSON + "]}");
  auto list = NewClient(cfg_).List(ctx_, "acme");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // Stops the test on a wrong size, since the next lines index the first item.
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].GetName(), "eu-1");
  EXPECT_EQ(*list->items[0].spec.provider, "gcp");
  EXPECT_EQ(list->GetContinue(), "n");

  // Each row gives a failing reply and the kind of error it must become. A Status gives its own
  // message, while other bodies give the HTTP title, a colon and the body. The 409 carrying a
  // Space shows that the code alone does not make an "already exists" error.
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
    bool not_found, already_exists;
    int cloud_status;  // of a cloud API error, 0 for a status error
  } cases[] = {
      {"not found status", Reply::KubeStatus(404, "NotFound", "spaces.morvane.io \"eu-1\" not found"),
       "spaces.morvane.io \"eu-1\" not found", true, false, 0},
      {"exists status", Reply::KubeStatus(409, "AlreadyExists", "already exists"), "already exists", false, true, 0},
      {"object on conflict", Reply::JSON(409, kSpaceJSON), std::string("Conflict: ") + kSpaceJSON, false, false, 409},
      {"html gateway", Reply::Text(502, "<html>bad gateway</html>"), "Bad Gateway: <html>bad gateway</html>", false,
       false, 502},
      {"empty gateway", Reply::Empty(502), "Bad Gateway", false, false, 502},
      {"success status on failure",
       Reply::JSON(500, R"({"kind":"Status","apiVersion":"v1","status":"Success","code":500})"),
       R"(Internal Server Error: {"kind":"Status","apiVersion":"v1","status":"Success","code":500})", false, false,
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_ = c.reply;
    auto got = NewClient(cfg_).Create(ctx_, "acme", Sample());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(kube::IsNotFound(got.error()), c.not_found);
    EXPECT_EQ(kube::IsAlreadyExists(got.error()), c.already_exists);
    const errors::Error* e = errors::Find(got.error());
    // The two kinds exclude each other: a Status error holds no cloud API error, and a cloud API
    // error carries the HTTP status of the reply.
    if (c.cloud_status == 0) {
      EXPECT_EQ(e, nullptr);
      ASSERT_NE(kube::StatusOf(got.error()), nullptr);
      EXPECT_EQ(kube::StatusOf(got.error())->object.api_version, "v1");
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->status, c.cloud_status);
    }
  }

  // A 404 Status answering a delete is recognised as not found.
  reply_ = Reply::KubeStatus(404, "NotFound", "gone");
  Status del = NewClient(cfg_).Delete(ctx_, "acme", "eu-1");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(kube::IsNotFound(del.error())) << "the Kubernetes client's test knows the cloud's Status errors";
  EXPECT_EQ(kube::ReasonForError(del.error()), "NotFound");
  EXPECT_EQ(kube::StatusOf(del.error())->code, 404);
  // A Status whose members have other types is no Status: the cloud API
  // error, never a crash.
  reply_ = Reply::JSON(404, R"({"kind":"Status","apiVersion":"v1","code":"404","reason":5})");
  // The body says apiVersion v1 and has no "Success" status, so those two checks in the handler
  // would let it through. It is DecodeStatus that must reject it, for its string code and numeric
  // reason. The 404 expected below comes from the HTTP reply, not from the body.
  Status odd = NewClient(cfg_).Delete(ctx_, "acme", "eu-1");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(kube::StatusOf(odd.error()), nullptr);
  ASSERT_NE(errors::Find(odd.error()), nullptr);
  EXPECT_EQ(errors::Find(odd.error())->status, 404);

  // The session's own client keeps its error handler.
  auto req = cfg_.client->NewRequest(ctx_, "GET", "", "apis/morvane.io/v1alpha1/namespaces/acme/spaces");
  ASSERT_TRUE(req.has_value());
  Status plain = cfg_.client->Do(*req);
  ASSERT_FALSE(plain.has_value());
  // The odd 404 reply is still set, so the text is the HTTP title followed by the opening brace of
  // that JSON body.
  EXPECT_THAT(plain.error().Message(), testing::StartsWith("Not Found: {"));
}

}  // namespace
}  // namespace qo::sdk::spaces
