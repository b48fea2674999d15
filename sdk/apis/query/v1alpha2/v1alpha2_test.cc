/*
 * Pins the JSON form of the query kinds and their registration. Requests are built in memory,
 * encoded and compared as whole strings, so a change in member order or in which empty members are
 * written fails a test. Answers go the other way, from parsed text through DecodeInto with
 * ResponseDecodeOptions into a Query. The remaining tests check that copies are independent, that
 * ids are collected in order and that a scheme finds the kinds. No test shares state with another.
 */
#include "sdk/apis/query/v1alpha2/v1alpha2.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::query::v1alpha2 {
namespace {

template <typename T>
std::string Text(const T& v) {
  // A failed encode comes back as text, so the caller's comparison fails and prints the message.
  auto r = json::Marshal(v);
  if (!r) return "error: " + r.error().Message();
  return *r;
}

// An untouched request still writes page and filter, and inside filter an empty controlPlane and a
// null objects. Members such as limit, cursor, order and freshness appear only in the rows that
// set them.
TEST(QueryWireTest, RequestsKeepTheirAlwaysWrittenMembers) {
  struct Case {
    const char* label;
    std::function<QuerySpec()> make;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty request", [] { return QuerySpec{}; }, R"({"page":{},"filter":{"controlPlane":{},"objects":null}})"},
      {"group-kind filter carries the creation window",
       [] {
         QuerySpec s;
         QueryFilter f;
         // Only the kind is set, so groupKind has no group member, while creationTimestamp is
         // written with both bounds null.
         f.group_kind.kind = "Pod";
         s.filter.objects.push_back(f);
         return s;
       },
       R"({"page":{},"filter":{"controlPlane":{},"objects":[{"creationTimestamp":{"after":null,"before":null},)"
       R"("groupKind":{"kind":"Pod"}}]}})"},
      {"category filter carries an empty group-kind",
       [] {
         QuerySpec s;
         QueryFilter f;
         // With no group_kind set the filter still writes "groupKind":{}, ahead of categories.
         f.categories = {"managed"};
         s.filter.objects.push_back(f);
         return s;
       },
       R"({"page":{},"filter":{"controlPlane":{},"objects":[{"creationTimestamp":{"after":null,"before":null},)"
       R"("groupKind":{},"categories":["managed"]}]}})"},
      {"later page carries only the cursor",
       [] {
         QuerySpec s;
         s.limit = 500;
         // The boolean cursor and the string page.cursor are separate members at different levels,
         // and both are expected in the text.
         s.cursor = true;
         s.page.cursor = "abc";
         return s;
       },
       R"({"limit":500,"page":{"cursor":"abc"},"cursor":true,"filter":{"controlPlane":{},"objects":null}})"},
      {"sort entry always names the cluster",
       [] {
         QuerySpec s;
         QueryOrder o;
         // Only name is set, yet the entry is expected to hold "cluster":"" too.
         o.name = "Asc";
         s.order.push_back(o);
         return s;
       },
       R"({"order":[{"name":"Asc","cluster":""}],"page":{},"filter":{"controlPlane":{},"objects":null}})"},
      {"relations and projections",
       [] {
         QuerySpec s;
         s.objects.emplace();
         s.objects->control_plane = true;
         // The doubled inner braces make metadata a nested object with the single member name, as
         // the expected text shows.
         s.objects->object = common::JSON{json::Value{{"kind", true}, {"metadata", {{"name", true}}}}};
         QueryRelation rel;
         rel.limit = 10000;
         rel.objects.emplace();
         rel.objects->object = common::JSON{json::Value(true)};
         // Added before "events" but expected after it: relations are written in key order, not in
         // the order of insertion. The default relation added next still writes its empty page.
         s.objects->relations["resources+"] = rel;
         s.objects->relations["events"] = QueryRelation{};
         return s;
       },
       R"({"objects":{"controlPlane":true,"object":{"kind":true,"metadata":{"name":true}},"relations":{)"
       R"("events":{"page":{}},"resources+":{"objects":{"object":true},"limit":10000,"page":{}}}},)"
       R"("page":{},"filter":{"controlPlane":{},"objects":null}})"},
      {"freshness entries write every member",
       [] {
         QuerySpec s;
         // Positional initializers: the group is "g", and the control plane and resource version
         // stay empty but are still written.
         s.freshness.push_back(Freshness{"g", "", ""});
         return s;
       },
       R"({"page":{},"filter":{"controlPlane":{},"objects":null},)"
       R"("freshness":[{"group":"g","controlPlane":"","resourceVersion":""}]})"},
  };
  for (const Case& c : cases) {
    // Adds the row's label to a failure message, since all rows share one EXPECT_EQ line.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Text(c.make()), c.want);
  }
}

TEST(QueryWireTest, KindsWriteTypeMetadataSpecResponseInOrder) {
  GroupQuery q;
  // The type header is ordinary data that a new GroupQuery does not fill from its template name,
  // so it is set here before encoding.
  q.SetGroupVersionKind({std::string(kGroup), std::string(kVersion), "GroupQuery"});
  q.metadata.namespace_ = "team";
  EXPECT_EQ(Text(q), R"({"kind":"GroupQuery","apiVersion":"query.spaces.morvane.io/v1alpha2",)"
                     R"("metadata":{"namespace":"team","creationTimestamp":null}})");
  q.spec.emplace();
  q.response.emplace();
  // count is optional, so a 0 that was set is written as "count":0; the other response members are
  // unset and do not appear.
  q.response->count = 0;
  EXPECT_EQ(Text(q), R"({"kind":"GroupQuery","apiVersion":"query.spaces.morvane.io/v1alpha2",)"
                     R"("metadata":{"namespace":"team","creationTimestamp":null},)"
                     R"("spec":{"page":{},"filter":{"controlPlane":{},"objects":null}},"response":{"count":0}})");
  // An empty group, version and kind removes both header members, so metadata comes first. The 12
  // characters compared are the opening brace, the quoted key (10) and the colon.
  q.SetGroupVersionKind({});
  EXPECT_EQ(Text(q).substr(0, 12), R"({"metadata":)");
}

TEST(QueryWireTest, AnswersAreReadWithExactKeys) {
  auto in = json::Parse(R"({
    "response": {
      "warnings": ["slow"],
      "cursor": {"next": "n1", "page": 1, "pageSize": 500, "position": 0},
      "count": 0,
      "Incomplete": true,
      "unknown": 1,
      "objects": [{
        "id": "o1",
        "controlPlane": {"name": "ctp", "namespace": "team"},
        "object": {"kind": "Bucket", "metadata": {"name": "b", "generation": 3}},
        "$errors": ["e"],
        "relations": {
          "events": {"objects": [{"object": {"message": "m"}}]},
          "resources": {"objects": [{"id": "child", "relations": {"resources": {}}}]}
        }
      }],
      "tables": [{"groupVersionKind": {"group": "g", "version": "v", "kind": "K"},
                  "columns": [{"name": "Name", "type": "string", "format": "name", "description": "", "priority": 0}],
                  "rows": [{"cells": ["a", 1], "object": {"kind": "K"}}]}]
    }})");
  ASSERT_TRUE(in) << in.error().Message();
  Query q;
  // "Incomplete" differs from the real key only in case and "unknown" matches no member. Decoding
  // must succeed and skip both, which the check on r.incomplete relies on.
  ASSERT_TRUE(json::DecodeInto(*in, q, ResponseDecodeOptions()));
  ASSERT_TRUE(q.response.has_value());
  const QueryResponse& r = *q.response;
  EXPECT_EQ(r.warnings, std::vector<std::string>{"slow"});
  ASSERT_TRUE(r.cursor.has_value());
  EXPECT_EQ(r.cursor->next, "n1");
  EXPECT_EQ(r.cursor->page_size, 500);
  ASSERT_TRUE(r.count.has_value()) << "a count of 0 is present";
  EXPECT_EQ(*r.count, 0);
  EXPECT_FALSE(r.incomplete) << "keys match case-sensitively";
  ASSERT_EQ(r.objects.size(), 1u);
  const QueryResponseObject& o = r.objects[0];
  EXPECT_EQ(o.control_plane->namespace_, "team");
  EXPECT_EQ(o.errors, std::vector<std::string>{"e"});
  ASSERT_TRUE(o.object.has_value());
  // The object is kept as raw JSON, and its generation of 3 must stay an integer rather than
  // become a floating-point number.
  EXPECT_TRUE(o.object->object["metadata"]["generation"].is_number_integer());
  ASSERT_NE(o.Relation("events"), nullptr);
  EXPECT_EQ(o.Relation("events")->objects.size(), 1u);
  ASSERT_NE(o.Relation("resources"), nullptr);
  EXPECT_EQ(o.Relation("resources")->objects[0].id, "child");
  // The child has only a "resources" relation, so asking for another name gives null; one that is
  // present, even as an empty object, is a different case.
  EXPECT_EQ(o.Relation("resources")->objects[0].Relation("events"), nullptr);
  ASSERT_EQ(r.tables.size(), 1u);
  EXPECT_EQ(r.tables[0].group_version_kind.kind, "K");
  // Cells in one row may mix types, here a string and a number.
  EXPECT_EQ(r.tables[0].rows[0].cells.size(), 2u);
  EXPECT_EQ(r.tables[0].rows[0].object["kind"], "K");
}

// The nested values sit in optionals, a map and a vector, and the copy must own its own instance
// of each.
TEST(QueryWireTest, DeepCopiesShareNothing) {
  Query a;
  a.spec.emplace();
  a.spec->objects.emplace();
  a.spec->objects->relations["events"].limit = 1;
  a.response.emplace();
  a.response->objects.emplace_back().object = common::JSONObject{json::Value{{"a", 1}}};
  auto b = Query::DeepCopy(&a);
  ASSERT_NE(b, nullptr);
  // Equality is checked before the copy is changed, so the later differences can come only from
  // the writes to b.
  EXPECT_EQ(*b, a);
  // Writes go through the copy at two depths, a relation in the request and raw JSON in the
  // answer; a must keep its 1 in both places.
  b->spec->objects->relations["events"].limit = 2;
  b->response->objects[0].object->object["a"] = 2;
  EXPECT_EQ(a.spec->objects->relations["events"].limit, 1);
  EXPECT_EQ(a.response->objects[0].object->object["a"], 1);
  EXPECT_EQ(Query::DeepCopy(nullptr), nullptr);
}

TEST(QueryWireTest, ObjectIDsSkipFiltersWithoutID) {
  QueryTopLevelFilter f;
  EXPECT_TRUE(f.ObjectIDs().empty());
  // The filter without an id sits in the middle, so the test also shows that the order of the
  // others is kept.
  f.objects = {QueryFilter{.id = "a"}, QueryFilter{}, QueryFilter{.id = "c"}};
  EXPECT_EQ(f.ObjectIDs(), (std::vector<std::string>{"a", "c"}));
}

TEST(QueryWireTest, SchemeKnowsTheThreeKinds) {
  runtime::Scheme s;
  ASSERT_TRUE(AddToScheme(s));
  // The second call finds the same types under the same kinds, which Add accepts without changing
  // the entries.
  ASSERT_TRUE(AddToScheme(s));
  // Lookup by type works because each kind name gives QueryKind a distinct type.
  auto gvk = s.KindFor<SpaceQuery>();
  ASSERT_TRUE(gvk.has_value());
  EXPECT_EQ(gvk->kind, "SpaceQuery");
  const runtime::KindInfo* q = s.Lookup({std::string(kGroup), std::string(kVersion), "Query"});
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->resource, "queries");
  EXPECT_EQ(s.Lookup({std::string(kGroup), std::string(kVersion), "GroupQuery"})->resource, "groupqueries");
  // Meta kinds are held apart from the registered kinds, so HasMetaKind is asked here and not
  // Lookup.
  EXPECT_TRUE(s.HasMetaKind({std::string(kGroup), std::string(kVersion), "WatchEvent"}));
}

}  // namespace
}  // namespace qo::query::v1alpha2
