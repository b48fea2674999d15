/*
 * Tests the path from command-line types to query results. ParseTypes output is fed to PollSpecs
 * and compared as short text lines, and single specs are checked as JSON; neither needs a server.
 * The last test starts a fake space with enough objects for several pages and runs the poll and
 * fetch functions against it, including a fetch that finds nothing and a request that is refused.
 */
#include "cmd/qo/trace/queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/qo/trace/trace.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/query.h"
#include "testing/fakekube/space.h"

namespace qo::cmd::tracecmd {
namespace {

// One line per spec: namespace, name, group/kind, categories.
std::vector<std::string> Describe(const std::vector<v1alpha2::QuerySpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) {
    // Only the first filter is described, and at() throws if a spec has none.
    const auto& f = s.filter.objects.at(0);
    std::string cats;
    // Every category ends in a semicolon, so an empty category name would still show up as a lone
    // ";" and differ from having no category.
    for (const auto& c : f.categories) cats += c + ";";
    out.push_back(f.namespace_ + "|" + f.name + "|" + f.group_kind.api_group + "/" + f.group_kind.kind + "|" + cats);
  }
  return out;
}

TEST(PollSpecs, OneRequestPerTypeAndName) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string ns;
    std::vector<std::string> want;
  };
  // Plain types such as "buckets" are expected as categories, while "deployments.apps" resolves to
  // a group and kind. In the last row the line for the empty type comes first and has no
  // semicolon, so it is not a category with an empty name.
  std::vector<Case> cases = {
      {"type/name pairs are categories", {"bucket/prod", "vpc/default"}, "", {"|prod|/|bucket;", "|default|/|vpc;"}},
      {"names of one type", {"buckets", "prod", "staging"}, "", {"|prod|/|buckets;", "|staging|/|buckets;"}},
      {"built-in group", {"deployments.apps"}, "", {"||apps/Deployment|"}},
      {"all is every object of the namespace", {"all"}, "ns1", {"ns1||/|"}},
      {"an empty type has no kind", {"bucket,,vpc", "x"}, "", {"|x|/|", "|x|/|bucket;", "|x|/|vpc;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The first map holds the group-kinds and the second the categories, the order in which
    // PollSpecs takes them.
    auto maps = ParseTypes(c.args);
    ASSERT_TRUE(maps) << maps.error().Message();
    EXPECT_EQ(Describe(PollSpecs(c.ns, maps->first, maps->second)), c.want);
  }
}

TEST(ParseTypes, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An empty error marks arguments that must parse: "buckets.s3.v1" is accepted although "pods.v1"
  // is refused.
  std::vector<Case> cases = {
      {{"pods.v1"}, "resource may not be specified by version"},
      {{"buckets.s3.v1"}, ""},
      {{"bucket/a/b"}, "arguments in resource/name form may not have more than one slash"},
      {{"/a"}, "arguments in resource/name form must have a single resource and name"},
      {{"bucket,vpc/a"}, "arguments in resource/name form must have a single resource and name"},
      {{"bucket/a,b"}, "arguments in resource/name form may not have commas in the name"},
      {{"bucket", "a,b"}, "names may not be comma-separated, use spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto maps = ParseTypes(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(maps);
      continue;
    }
    // Without this assertion the next line would ask a successful result for its error.
    ASSERT_FALSE(maps);
    EXPECT_EQ(maps.error().Message(), c.error);
  }
}

TEST(CreateQuerySpec, AsksForTheTreeWithEvents) {
  auto spec = CreateQuerySpec("", "prod", "", "", {"bucket"});
  json::OrderedValue v = json::ToJSON(spec);
  EXPECT_EQ(v["limit"], 500);
  EXPECT_EQ(v["cursor"], true);
  // A part left unset still appears as an empty object here, and so does groupKind below when both
  // group and kind are empty.
  EXPECT_EQ(v["page"], json::OrderedValue::object());
  const auto& objects = v["objects"];
  EXPECT_EQ(objects["object"]["metadata"]["deletionTimestamp"], true);
  EXPECT_EQ(objects["object"]["status"]["conditions"], true);
  EXPECT_EQ(objects["relations"]["resources+"]["limit"], 10000);
  EXPECT_EQ(objects["relations"]["resources+"]["objects"]["relations"]["events"]["objects"]["object"]["count"], true);
  // Guards the depth of the query: a related resource must not ask for related resources of its
  // own.
  EXPECT_FALSE(objects["relations"]["resources+"]["objects"]["relations"].contains("resources+"));
  EXPECT_EQ(v["filter"]["objects"][0]["name"], "prod");
  EXPECT_EQ(v["filter"]["objects"][0]["groupKind"], json::OrderedValue::object());
  auto fetch = json::ToJSON(CreateFetchSpec("id-1"));
  // An unset limit is left out of the JSON altogether rather than written as 0.
  EXPECT_FALSE(fetch.contains("limit"));
  EXPECT_EQ(fetch["objects"]["object"], true);
  EXPECT_EQ(fetch["filter"]["objects"][0]["id"], "id-1");
}

TEST(Poll, PagesThroughEveryAnswerAndFetchesById) {
  fakekube::FakeSpace space;
  ASSERT_TRUE(space.Start());
  fakekube::ServeQueryAPI(space);
  ASSERT_TRUE(space.AddGroup("team"));
  auto ctp = space.AddControlPlane("team", "ctp1");
  ASSERT_TRUE(ctp) << ctp.error().Message();
  // At 500 objects a page, 1200 need pages of 500, 500 and 200, so the count covers two full pages
  // and a partly filled last one.
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE((*ctp)->Put({{"apiVersion", "v1"},
                             {"kind", "ConfigMap"},
                             {"metadata", {{"name", "cm-" + std::to_string(i)}, {"namespace", "default"}}}}));
  }
  auto shared = std::make_shared<const kube::Client>(fakekube::ClientFor(space.Hub()));
  std::shared_ptr<const query::resource::QueryObject> tmpl = query::resource::ForScope("team", "");
  // Drops whatever was recorded during setup, so that the count below covers the poll alone.
  space.Hub().ClearRequests();
  auto poll = MakePoll(shared, tmpl, "");
  auto objs = poll(ctx::Background(), {}, {{"configmaps", {}}});
  ASSERT_TRUE(objs) << objs.error().Message();
  EXPECT_EQ(objs->size(), 1200u);
  int creates = 0;
  // Each query page is sent as a create request. The comparison adds 1 for such a request and 0
  // for others.
  for (const auto& r : space.Hub().Requests()) creates += r.verb == "create";
  EXPECT_EQ(creates, 3) << "500 at a time";

  auto fetch = MakeFetch(shared, tmpl);
  auto one = fetch(ctx::Background(), objs->at(7).id);
  ASSERT_TRUE(one) << one.error().Message();
  // Names are compared instead of whole objects because the poll asked for selected fields only,
  // while the fetch returns everything.
  EXPECT_EQ((*one)["metadata"]["name"], objs->at(7).object->object["metadata"]["name"]);
  // An unknown id has to come back as the fetch function's own error, not as an empty value.
  auto missing = fetch(ctx::Background(), "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "not found Object: gone");

  // A Query without a control plane name is refused by the Space.
  auto nameless = std::make_shared<query::resource::Query>();
  nameless->metadata.namespace_ = "team";
  auto failed = MakePoll(shared, nameless, "")(ctx::Background(), {}, {{"configmaps", {}}});
  ASSERT_FALSE(failed);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the wording of the cause open.
  EXPECT_EQ(failed.error().Message().rfind("*resource.Query request failed: ", 0), 0u) << failed.error().Message();
}

}  // namespace
}  // namespace qo::cmd::tracecmd
