/*
 * Feeds hand-built answers to a Tree as successive polls and checks what survives from one to the
 * next: condition periods, nodes and their order, children and events. Most tests reuse an
 * identifier across polls, since that alone ties an object to its earlier node. The last test
 * covers the replacement of the type arguments in App.
 */
#include "internal/trace/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/trace/trace_fixture.h"

namespace qo::trace {
namespace {

using testfixture::Answer;
using testfixture::At;

// Covers direct children only and strips the color tags, so the expectations show the text as a
// user sees it.
std::vector<std::string> Texts(const tui::TreeNode& n) {
  std::vector<std::string> out;
  for (const auto& c : n.Children()) out.push_back(tui::StripTags(c->GetText()));
  return out;
}

TEST(Object, TitleAndGroup) {
  Tree tree;
  auto objs = tree.Update({Answer("1", "apps/v1", "Deployment", "default", "web").Build(),
                           Answer("2", "v1", "Namespace", "", "prod").Deleted("2024-05-01T10:00:00Z").Build()});
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0]->group, "apps");
  EXPECT_EQ(objs[1]->group, "");
  EXPECT_EQ(objs[0]->Title(), "Deployment [darkgrey]default[-][::b]/[::-][darkgrey]web[-]");
  EXPECT_EQ(objs[1]->Title(), "[:#ff0000]💀[:-] Namespace [darkgrey]prod[-]");
  EXPECT_EQ(objs[0]->control_plane.namespace_, "team");
  EXPECT_EQ(objs[0]->control_plane.name, "ctp1");
}

TEST(Tree, HistoriesFollowTheConditionAcrossPolls) {
  Tree tree;
  // The identifier stays "1", so successive polls extend one history.
  auto poll = [&](std::string status, std::string since) {
    return tree.Update({Answer("1", "s3/v1", "Bucket", "", "b").Synced(status, since).Build()});
  };
  poll("True", "2024-05-01T10:00:00Z");
  auto objs = poll("True", "2024-05-01T10:00:00Z");
  ASSERT_EQ(objs[0]->synced.size(), 1u) << "an open period stays open";
  objs = poll("False", "2024-05-01T10:05:00Z");
  // The period is already closed at 10:05, so this poll must neither move its end nor add a second
  // period.
  objs = poll("Unknown", "");
  ASSERT_EQ(objs[0]->synced.size(), 1u);
  EXPECT_EQ(objs[0]->synced[0].to, At("10:05:00")) << "a zero transition time closes nothing";
  objs = poll("True", "2024-05-01T10:07:00Z");
  ASSERT_EQ(objs[0]->synced.size(), 2u);
  const Object& o = *objs[0];
  EXPECT_TRUE(o.IsSynced(At("10:00:00")));
  // The end is exclusive: at 10:05:00 the period from 10:00:00 to 10:05:00 is over.
  EXPECT_FALSE(o.IsSynced(At("10:05:00")));
  EXPECT_FALSE(o.IsSynced(At("10:06:00")));
  EXPECT_TRUE(o.IsSynced(At("10:07:00")));
  EXPECT_TRUE(o.IsSynced(At("23:00:00")));
  EXPECT_FALSE(o.IsSynced(At("09:59:59")));

  Tree other;
  auto open = other.Update({Answer("1", "s3/v1", "Bucket", "", "b").Synced("True", "2024-05-01T10:00:00Z").Build()});
  // Here the period is still open when the condition disappears, and with no transition time to
  // close it, it must remain open.
  open = other.Update({Answer("1", "s3/v1", "Bucket", "", "b").Build()});
  ASSERT_EQ(open[0]->synced.size(), 1u);
  EXPECT_EQ(open[0]->synced[0].to, kZeroTime) << "no conditions at all close nothing";
}

TEST(Tree, NodesStayByIdentifierAndVanishWithTheirHistory) {
  Tree tree;
  auto a = [] { return Answer("a", "v1", "ConfigMap", "ns", "a").Synced("True", "2024-05-01T10:00:00Z"); };
  auto b = [] { return Answer("b", "v1", "ConfigMap", "ns", "b"); };
  auto c = [] { return Answer("c", "v1", "ConfigMap", "ns", "c"); };
  tree.Update({a().Build(), b().Build(), c().Build()});
  tui::TreeNodePtr node_a = tree.Root()->Children()[0];
  node_a->SetExpanded(false);
  // The answer lists c before b, but the tree had b first and keeps that order; a is absent and
  // loses its node.
  tree.Update({c().Build(), b().Build()});
  EXPECT_EQ(Texts(*tree.Root()), (std::vector<std::string>{"ConfigMap ns/b", "ConfigMap ns/c"}))
      << "kept nodes keep their place";
  auto objs = tree.Update({a().Build(), b().Build(), c().Build()});
  EXPECT_EQ(Texts(*tree.Root()), (std::vector<std::string>{"ConfigMap ns/b", "ConfigMap ns/c", "ConfigMap ns/a"}))
      << "a returning resource comes back as a new node at the end";
  // The test still holds the removed node, so the new one cannot share its address and the
  // comparison is meaningful. The collapse set earlier must not carry over either.
  EXPECT_NE(tree.Root()->Children()[2], node_a);
  EXPECT_TRUE(tree.Root()->Children()[2]->IsExpanded());
  EXPECT_EQ(objs[2]->synced.size(), 1u) << "and starts its history afresh";

  // The first b claims the existing node and the second finds none left, so it gets a new one. c
  // is skipped for its empty creation time, which removes the node it had.
  tree.Update({b().Build(), c().Created("").Build(), b().Build()});
  EXPECT_EQ(Texts(*tree.Root()), (std::vector<std::string>{"ConfigMap ns/b", "ConfigMap ns/b"}))
      << "no creation time: removed; a repeated identifier: a second node";
  tree.Update({b().Deleted("yesterday").Build()});
  EXPECT_TRUE(tree.Root()->Children().empty()) << "an unreadable deletion time skips the object";
}

TEST(Tree, RelatedResourcesAndEventsToAnyDepth) {
  Tree tree;
  auto xr = Answer("xr", "example.org/v1", "XNetwork", "", "net");
  auto vpc = Answer("vpc", "ec2.aws/v1", "VPC", "", "vpc");
  vpc.Child(Answer("sub", "ec2.aws/v1", "Subnet", "", "sub-a"));
  xr.Child(std::move(vpc));
  // Added out of order to show the sorting: the event without a timestamp takes the zero time and
  // comes first, then 10:00:01, then 10:00:05. The unparseable one is left out.
  xr.Event("2024-05-01T10:00:05Z", "second", 2).Event("2024-05-01T10:00:01Z", "first", 1).Event("", "zero", 0);
  xr.Event("garbage", "dropped", 1);
  auto objs = tree.Update({xr.Build()});
  ASSERT_EQ(objs.size(), 1u);
  ASSERT_EQ(objs[0]->children.size(), 1u);
  ASSERT_EQ(objs[0]->children[0]->children.size(), 1u);
  EXPECT_EQ(objs[0]->children[0]->children[0]->name, "sub-a");
  EXPECT_EQ(tree.Root()->Children()[0]->Children()[0]->Children().size(), 1u);
  std::vector<std::string> msgs;
  for (const auto& e : objs[0]->events) msgs.push_back(e.message);
  EXPECT_EQ(msgs, (std::vector<std::string>{"zero", "first", "second"}));
  EXPECT_EQ(objs[0]->events[2].count, 2);
}

TEST(App, TypeArgumentsAreReplacedAsAWhole) {
  App app({"buckets"}, {}, {{"buckets", {}}});
  // The shared pointer keeps the old map alive, so replacing the map in App leaves this reader's
  // view unchanged.
  auto before = app.GetCategoryNames();
  app.SetCategoryNames({{"vpc", {"default"}}});
  EXPECT_EQ(before->count("buckets"), 1u) << "a reader keeps the map it read";
  EXPECT_EQ(app.GetCategoryNames()->count("vpc"), 1u);
  EXPECT_EQ(app.time_line.scale, std::chrono::seconds(10));
  EXPECT_EQ(app.time_line.fixed_time, kZeroTime);
}

}  // namespace
}  // namespace qo::trace
