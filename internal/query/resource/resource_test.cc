/*
 * Checks which query kind a scope yields and who owns specs and responses on plain objects, then
 * drives ForEachPage through a real client against a fake Space. The paging tests share one
 * fixture whose ten config maps, five in each of two groups, make the expected page sizes
 * predictable. Callbacks gather what was sent and received, and the assertions compare that after
 * the loop returns. The last test follows relations through a small resource tree and fetches a
 * leaf again by its id.
 */
#include "internal/query/resource/resource.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include <fmt/format.h>

#include "lib/json/json.h"
#include "lib/kube/errors.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/query.h"
#include "testing/fakekube/space.h"

namespace qo::query::resource {
namespace {

TEST(QueryObjectTest, TemplatesFollowTheScope) {
  struct Case {
    std::string group, ctp, kind, ns, name;
  };
  // In the first case a control plane is given without a group. The group decides first, so the
  // result is a SpaceQuery and "ctp" does not end up as its name.
  for (const Case& c : std::vector<Case>{{"", "ctp", "SpaceQuery", "", ""},
                                         {"team", "", "GroupQuery", "team", ""},
                                         {"team", "ctp", "Query", "team", "ctp"}}) {
    SCOPED_TRACE(c.kind);
    auto q = ForScope(c.group, c.ctp);
    EXPECT_EQ(q->Kind(), c.kind);
    EXPECT_EQ(q->GetNamespace(), c.ns);
    EXPECT_EQ(q->GetName(), c.name);
    json::Value body = RequestBody(*q);
    EXPECT_EQ(body["kind"], c.kind);
    EXPECT_EQ(body["apiVersion"], "query.spaces.morvane.io/v1alpha2");
  }
}

TEST(QueryObjectTest, CopiesOwnTheirSpecAndResponse) {
  auto tmpl = ForScope("team", "");
  EXPECT_EQ(tmpl->GetResponse(), nullptr);
  v1alpha2::QuerySpec spec;
  spec.limit = 5;
  auto copy = tmpl->DeepCopyQueryObject();
  copy->SetSpec(spec);
  // Changed after SetSpec on purpose: if the object referred to the caller's spec, the limit read
  // below would be 6.
  spec.limit = 6;
  ASSERT_NE(copy->GetSpec(), nullptr);
  EXPECT_EQ(copy->GetSpec()->limit, 5) << "the object keeps its own spec";
  EXPECT_EQ(tmpl->GetSpec(), nullptr);

  v1alpha2::QueryResponse r;
  r.warnings = {"w"};
  copy->SetResponse(r);
  auto again = copy->DeepCopyQueryObject();
  ASSERT_NE(again->GetResponse(), nullptr);
  EXPECT_EQ(again->GetResponse()->warnings, std::vector<std::string>{"w"});
  // Replaces the spec of the second copy only. The first must still report 5, which shows that
  // copying a filled object separates the specs as well.
  again->SetSpec(v1alpha2::QuerySpec{});
  EXPECT_EQ(copy->GetSpec()->limit, 5);

  // The command-side kind writes what the API kind writes.
  GroupQuery cmd_side;
  // Both objects get the same namespace and the same spec, whose limit is 6 by now. The comparison
  // is on dumped text, so a field added or lost by the command-side wrapper would show.
  v1alpha2::GroupQuery api;
  cmd_side.metadata.namespace_ = api.metadata.namespace_ = "team";
  cmd_side.spec = api.spec = spec;
  EXPECT_EQ(cmd_side.ToJSON().dump(), api.ToJSON().dump());
}

// Each group has a control plane "ctp" holding cm0 to cm4 in "default". Names therefore repeat
// across the groups, and a test that identifies objects Space-wide must include the group.
class QueryPagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    fakekube::ServeQueryAPI(space_);
    for (const char* g : {"a", "b"}) {
      ASSERT_TRUE(space_.AddGroup(g));
      auto ctp = space_.AddControlPlane(g, "ctp");
      ASSERT_TRUE(ctp) << ctp.error().Message();
      for (int i = 0; i < 5; ++i) {
        // The doubled braces are format escapes: for i = 0 the metadata reads {name: cm0,
        // namespace: default}.
        ASSERT_TRUE((*ctp)->Seed(fmt::format("apiVersion: v1\nkind: ConfigMap\nmetadata: {{name: cm{}, namespace: "
                                             "default}}\n",
                                             i)));
      }
    }
    kubeconfig::RestConfig cfg = fakekube::RestConfigFor(space_.Hub());
    // Has to equal the token space_ is constructed with.
    cfg.bearer_token = "secret";
    auto c = kube::Client::New(cfg);
    ASSERT_TRUE(c) << c.error().Message();
    // The client can only be built once the Space is running, hence the optional. Tests
    // dereference it unchecked because a fatal failure in SetUp keeps the test body from running.
    client_.emplace(std::move(*c));
  }

  // Asks for config maps three at a time, with a cursor, and with the object cut down to its name.
  // It returns a new spec per call, so a test can alter its own before sending.
  v1alpha2::QuerySpec ConfigMaps() const {
    v1alpha2::QuerySpec spec;
    spec.limit = 3;
    spec.cursor = true;
    spec.objects.emplace().control_plane = true;
    spec.objects->object = common::JSON{json::Value{{"metadata", {{"name", true}}}}};
    v1alpha2::QueryFilter f;
    f.group_kind.kind = "ConfigMap";
    spec.filter.objects.push_back(f);
    return spec;
  }

  fakekube::FakeSpace space_{{.token = "secret"}};
  std::optional<kube::Client> client_;
  ctx::Ctx ctx_ = ctx::Background();
};

TEST_F(QueryPagingTest, PagesFollowTheCursorUntilItEnds) {
  struct Case {
    std::string group, ctp;
    std::vector<size_t> pages;
  };
  // With a limit of 3, the ten objects of the whole Space arrive as 3, 3, 3 and 1, and the five of
  // one group or one control plane as 3 and 2.
  for (const Case& c : std::vector<Case>{{"", "", {3, 3, 3, 1}}, {"b", "", {3, 2}}, {"a", "ctp", {3, 2}}}) {
    SCOPED_TRACE(c.group + "/" + c.ctp);
    auto tmpl = ForScope(c.group, c.ctp);
    std::vector<size_t> sizes;
    std::vector<std::string> cursors;
    // Keyed by group and name, since the name alone would collapse the ten objects of the Space to
    // five. Its size matching the sum of the pages shows that no object came twice.
    std::set<std::string> seen;
    auto st = ForEachPage(
        ctx_, *client_, *tmpl, ConfigMaps(),
        [&](int page, const v1alpha2::QueryResponse& r) -> Status {
          // sizes holds one entry per page already handled, so this requires numbering from 0
          // without gaps.
          EXPECT_EQ(page, static_cast<int>(sizes.size()));
          sizes.push_back(r.objects.size());
          for (const auto& o : r.objects) {
            EXPECT_TRUE(o.control_plane.has_value());
            // The expected value is rebuilt from the object's own name, so an extra field such as
            // the namespace would break the equality.
            EXPECT_EQ(o.object->object, (json::Value{{"metadata", {{"name", o.object->object["metadata"]["name"]}}}}))
                << "only the projected fields";
            seen.insert(o.control_plane->namespace_ + "/" + o.object->object["metadata"]["name"].get<std::string>());
          }
          return Ok();
        },
        [&](int, const QueryObject& req) -> Status {
          cursors.push_back(req.GetSpec()->page.cursor);
          return Ok();
        });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(sizes, c.pages);
    EXPECT_EQ(cursors.front(), "") << "the first page carries no cursor";
    EXPECT_EQ(seen.size(), std::accumulate(c.pages.begin(), c.pages.end(), size_t{0}));
    EXPECT_EQ(tmpl->GetSpec(), nullptr) << "the template is never sent";
  }
}

TEST_F(QueryPagingTest, EveryPageCountsAllMatches) {
  auto spec = ConfigMaps();
  // The count covers the matches of the whole query, not of the page: the last page holds one
  // object and still reports 10.
  spec.count = true;
  std::vector<int64_t> counts;
  size_t objects = 0;
  auto st = ForEachPage(ctx_, *client_, *ForScope("", ""), spec, [&](int, const v1alpha2::QueryResponse& r) {
    // A missing count becomes -1, which fails the comparison below instead of passing as a number
    // that could be right.
    counts.push_back(r.count.value_or(-1));
    objects += r.objects.size();
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(counts, (std::vector<int64_t>{10, 10, 10, 10}));
  EXPECT_EQ(objects, 10u);
}

TEST_F(QueryPagingTest, AnswerWithoutCursorIsTheLastPage) {
  auto spec = ConfigMaps();
  // Ten objects match and the limit is still three, but without a cursor in the answer the loop
  // has nothing to continue from and stops after one request.
  spec.cursor = false;
  int pages = 0;
  auto st = ForEachPage(ctx_, *client_, *ForScope("", ""), spec, [&](int, const v1alpha2::QueryResponse& r) {
    ++pages;
    EXPECT_FALSE(r.cursor.has_value());
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(pages, 1);
}

TEST_F(QueryPagingTest, RefusedCreateIsTheClientsError) {
  // A control plane's own API serves no query kinds.
  kubeconfig::RestConfig cfg = fakekube::RestConfigFor(space_.Hub());
  // Appending the control plane's path to the host sends the same create to that control plane
  // instead of the Space.
  cfg.host += fakekube::FakeSpace::ControlPlanePath("a", "ctp");
  cfg.bearer_token = "secret";
  auto c = kube::Client::New(cfg);
  ASSERT_TRUE(c) << c.error().Message();
  int pages = 0;
  // The page callback must not run for a failed create, so the counter has to stay at 0.
  auto st = ForEachPage(ctx_, *c, *ForScope("", ""), ConfigMaps(), [&](int, const v1alpha2::QueryResponse&) {
    ++pages;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(kube::IsNotFound(st.error())) << st.error().Message();
  EXPECT_EQ(pages, 0);
}

// The seeded tree is top, then mid, then config map cm1, with event e1 attached to mid. One query
// on top has to bring back the levels below it.
TEST_F(QueryPagingTest, RelationsFollowResourceReferencesDownTheTree) {
  fakekube::FakeKube* ctp = space_.ControlPlane("a", "ctp");
  ASSERT_TRUE(ctp->Seed(fakekube::CRD({.group = "ex.org", .kind = "XApp", .categories = {"composite"}})));
  // The two levels keep their references in different places: top under
  // spec.crossplane.resourceRefs, mid directly under spec.resourceRefs. Both have to be followed
  // to reach cm1.
  ASSERT_TRUE(ctp->Seed(R"(
apiVersion: ex.org/v1
kind: XApp
metadata: {name: top}
spec:
  crossplane:
    resourceRefs:
    - {apiVersion: ex.org/v1, kind: XApp, name: mid}
---
apiVersion: ex.org/v1
kind: XApp
metadata: {name: mid}
spec:
  resourceRefs:
  - {apiVersion: v1, kind: ConfigMap, name: cm1, namespace: default}
---
apiVersion: v1
kind: Event
metadata: {name: e1, namespace: default}
involvedObject: {kind: XApp, name: mid}
message: hello
type: Normal
)"));
  v1alpha2::QuerySpec spec;
  spec.objects.emplace().object = common::JSON{json::Value(true)};
  v1alpha2::QueryRelation events;
  events.objects.emplace().object = common::JSON{json::Value{{"message", true}}};
  // What to return for objects below the root: their id and their events, without the object body.
  v1alpha2::QueryRelation below;
  below.limit = 10000;
  below.objects.emplace().id = true;
  below.objects->relations["events"] = events;
  // The trailing plus makes the relation repeat downwards. It is requested once here, yet mid and
  // the leaf each carry their own. Answers list it as "resources", without the plus.
  spec.objects->relations["resources+"] = below;
  spec.objects->relations["events"] = events;
  // Both top and mid are of kind XApp, so the name is needed to get a single root.
  spec.filter.objects.push_back(v1alpha2::QueryFilter{.name = "top"});
  spec.filter.objects[0].group_kind.kind = "XApp";

  std::vector<v1alpha2::QueryResponseObject> objects;
  auto st = ForEachPage(ctx_, *client_, *ForScope("a", "ctp"), spec, [&](int, const v1alpha2::QueryResponse& r) {
    // Copied out because the response belongs to the page's request. The pointers taken below, mid
    // and leaf, point into this vector, so it must not be changed while they are in use.
    objects = r.objects;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(objects.size(), 1u);
  const auto* mid = objects[0].Relation("resources");
  ASSERT_NE(mid, nullptr);
  ASSERT_EQ(mid->objects.size(), 1u);
  ASSERT_NE(mid->objects[0].Relation("events"), nullptr);
  ASSERT_EQ(mid->objects[0].Relation("events")->objects.size(), 1u);
  // The event relation projects only the message, so the event's type and involvedObject must be
  // absent.
  EXPECT_EQ(mid->objects[0].Relation("events")->objects[0].object->object, (json::Value{{"message", "hello"}}));
  const auto* leaf = mid->objects[0].Relation("resources");
  ASSERT_NE(leaf, nullptr);
  ASSERT_EQ(leaf->objects.size(), 1u);
  EXPECT_NE(leaf->objects[0].id.find("configmaps/default/cm1"), std::string::npos);
  // The config map refers to nothing, but the relation is still present with an empty list rather
  // than missing.
  ASSERT_NE(leaf->objects[0].Relation("resources"), nullptr);
  EXPECT_TRUE(leaf->objects[0].Relation("resources")->objects.empty());

  // The id fetches the object again.
  v1alpha2::QuerySpec again;
  again.objects.emplace().object = common::JSON{json::Value(true)};
  // An id is enough as a filter, with no kind or name. The leaf came back with its id only, so
  // this second query asks for the full object to learn its kind.
  again.filter.objects.push_back(v1alpha2::QueryFilter{.id = leaf->objects[0].id});
  std::vector<v1alpha2::QueryResponseObject> fetched;
  st = ForEachPage(ctx_, *client_, *ForScope("a", "ctp"), again, [&](int, const v1alpha2::QueryResponse& r) {
    fetched = r.objects;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].object->object["kind"], "ConfigMap");
}

}  // namespace
}  // namespace qo::query::resource
