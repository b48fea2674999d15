// The cleanup of test resources against fakekube: Crossplane kinds by
// category, annotations and references, finalizers, refusals and time-outs.
#include "internal/ctp/cleanup.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"

namespace qo::ctp {
namespace {

using namespace std::chrono_literals;

// Names must match the CRDs that SetUp seeds, since the tests use these to read objects straight
// from the fake server, past the cleanup's own client.
const fakekube::GVR kBuckets{"s3.example.org", "v1", "buckets"};
const fakekube::GVR kClaims{"app.example.org", "v1", "databases"};

// Closes the channel before reading, so the loop ends once the queued events are used up. Call it
// last in a test. Each entry joins text and status, as in "Finding test resources started".
std::vector<std::string> Drain(async::EventChannel& ch) {
  ch.Close();
  std::vector<std::string> out;
  while (auto e = ch.Receive()) out.push_back(e->Text + " " + e->Status);
  return out;
}

// Every test gets its own server and event channel, so seeded objects, request hooks and events
// never carry over.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    // Bucket is cluster-scoped and Database below is namespaced, so the tests cover both shapes of
    // object.
    ASSERT_TRUE(kube_.Seed(fakekube::CRD({.group = "s3.example.org", .kind = "Bucket", .categories = {"crossplane", "managed"}})));
    ASSERT_TRUE(kube_.Seed(fakekube::CRD({.group = "app.example.org", .kind = "Database", .namespaced = true,
                                          .categories = {"claim"}})));
    // Not a Crossplane category: never looked at.
    ASSERT_TRUE(kube_.Seed(fakekube::CRD({.group = "other.example.org", .kind = "Widget"})));
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: team}\n"));
  }
  // Runs the cleanup with a 10 ms tick in place of 2 s. The time limit stays at its 300 s default
  // unless `extra` sets one.
  Result<std::shared_ptr<CleanupResult>> Run(std::vector<CleanupOption> extra = {}) {
    std::vector<CleanupOption> opts{WithCleanupTick(10ms), WithCleanupEventChannel(&events_)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return CleanupHelper(ctx::Background(), fakekube::ClientFor(kube_), opts);
  }

  fakekube::FakeKube kube_;
  // Nothing reads the channel while a cleanup runs; the events wait here until Drain.
  async::EventChannel events_{100};
};

// Two near misses: an object of a searched kind with the wrong annotation value, and one with the
// right value whose kind has no Crossplane category.
TEST_F(CleanupTest, NothingFound) {
  // The value "yes" does not mark an object, whereas "TRUE" in the next test does.
  ASSERT_TRUE(kube_.Seed("apiVersion: s3.example.org/v1\nkind: Bucket\nmetadata: {name: mine, annotations: "
                         "{cli.morvane.io/e2etest: \"yes\"}}\n"));
  ASSERT_TRUE(kube_.Seed("apiVersion: other.example.org/v1\nkind: Widget\nmetadata: {name: w, annotations: "
                         "{cli.morvane.io/e2etest: \"true\"}}\n"));
  auto r = Run();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->DeletedCount, 0);
  EXPECT_EQ((*r)->RemainingCount, 0);
  EXPECT_TRUE((*r)->Resources.empty());
  // An empty search result means no deletion pass at all, and therefore no "Cleanup ..." events
  // below either.
  EXPECT_EQ((*r)->Attempts, 0);
  EXPECT_EQ(Drain(events_), (std::vector<std::string>{"Finding test resources started", "Finding test resources success"}));
  EXPECT_TRUE(kube_.Get(kBuckets, "", "mine"));
}

// Covers each way into the list: db by annotation, referenced and nested through the claim's two
// resourceRefs lists, and dying because its deletion has already begun. The reference with an
// empty name must be dropped, which is why four resources are expected and not five.
TEST_F(CleanupTest, AnnotatedReferencedAndDeletingObjectsAreDeleted) {
  ASSERT_TRUE(kube_.Seed(R"(apiVersion: app.example.org/v1
kind: Database
metadata: {name: db, namespace: team, annotations: {cli.morvane.io/e2etest: "TRUE"}}
spec:
  resourceRefs:
  - {apiVersion: s3.example.org/v1, kind: Bucket, name: referenced}
  - {apiVersion: s3.example.org/v1, kind: Bucket, name: ""}
  crossplane:
    resourceRefs:
    - {apiVersion: s3.example.org/v1, kind: Bucket, name: nested}
)"));
  // Neither this bucket nor nested carries the annotation, so only the claim's references can lead
  // to them.
  ASSERT_TRUE(kube_.Seed("apiVersion: s3.example.org/v1\nkind: Bucket\nmetadata: {name: referenced}\n"));
  ASSERT_TRUE(kube_.Seed("apiVersion: s3.example.org/v1\nkind: Bucket\nmetadata: {name: nested}\n"));
  // Another object being deleted anywhere is taken in too.
  ASSERT_TRUE(kube_.Seed("apiVersion: s3.example.org/v1\nkind: Bucket\nmetadata: {name: dying, finalizers: [x]}\n"));
  // The finalizer keeps the object in place after this delete, marked as being deleted. It has to
  // happen before the hook below is installed, or the hook would already react to this request and
  // dying could be gone before the search.
  ASSERT_TRUE(fakekube::ClientFor(kube_).Delete(ctx::Background(), {"s3.example.org", "v1", "buckets"}, "", "dying"));
  ASSERT_TRUE(kube_.Seed("apiVersion: s3.example.org/v1\nkind: Bucket\nmetadata: {name: bystander}\n"));
  // The finalizer goes once the first pass asked for the delete.
  kube_.AfterRequest([this](const fakekube::RequestInfo& info, int) {
    if (info.verb == "delete" && info.name == "dying") {
      std::thread([this] {
        (void)kube_.Mutate(kBuckets, "", "dying", [](json::Value& o) { o["metadata"].erase("finalizers"); });
      }).detach();
    }
  });

  std::vector<std::string> shown;
  // Records the list as the callback receives it. A cluster-scoped object found directly has an
  // empty namespace, so dying reads "Bucket /dying".
  auto r = Run({WithPreCleanupFunc([&](const std::vector<GenericResource>& rs) {
    for (const auto& x : rs) shown.push_back(x.GVK.kind + " " + x.Namespace + "/" + x.Name);
  })});
  ASSERT_TRUE(r) << r.error().Message();
  // References take the referencing object's namespace.
  EXPECT_EQ(shown, (std::vector<std::string>{"Database team/db", "Bucket /dying", "Bucket team/nested",
                                             "Bucket team/referenced"}));
  EXPECT_EQ((*r)->DeletedCount, 4);
  EXPECT_EQ((*r)->RemainingCount, 0);
  // Only a lower bound, because the number of passes depends on when the finalizer is removed.
  EXPECT_GE((*r)->Attempts, 1);
  for (const auto& x : (*r)->Resources) {
    EXPECT_EQ(x.Status, "Deleted") << x.Name;
    EXPECT_EQ(x.Message, "successfully deleted");
  }
  EXPECT_FALSE(kube_.Get(kClaims, "team", "db"));
  EXPECT_FALSE(kube_.Get(kBuckets, "", "dying"));
  // Has no annotation, no reference and no pending deletion, so being of a searched kind must not
  // be enough.
  EXPECT_TRUE(kube_.Get(kBuckets, "", "bystander"));
  EXPECT_EQ(Drain(events_), (std::vector<std::string>{"Finding test resources started", "Finding test resources success",
                                                      "Cleanup 4 test resources started",
                                                      "Cleanup 4 test resources success"}));
}

// Three resources outlast the limit for different reasons: held and quiet have finalizers that
// nobody removes, and guarded has its delete request refused.
TEST_F(CleanupTest, TimeOutReportsPendingAndRefusedResources) {
  // The message of the Synced condition with status "False" becomes the reported message, and the
  // external-name annotation fills ExternalName.
  ASSERT_TRUE(kube_.Seed(R"(apiVersion: s3.example.org/v1
kind: Bucket
metadata:
  name: held
  finalizers: [s3.example.org/bucket]
  annotations: {cli.morvane.io/e2etest: "true", crossplane.io/external-name: bucket-4711}
status:
  conditions: [{type: Synced, status: "False", message: "cannot delete: bucket not empty"}]
)"));
  // Has no conditions to quote, so its report falls back to the general "pending deletion".
  ASSERT_TRUE(kube_.Seed("apiVersion: s3.example.org/v1\nkind: Bucket\nmetadata: {name: quiet, finalizers: [x], "
                         "annotations: {cli.morvane.io/e2etest: \"true\"}}\n"));
  ASSERT_TRUE(kube_.Seed("apiVersion: s3.example.org/v1\nkind: Bucket\nmetadata: {name: guarded, annotations: "
                         "{cli.morvane.io/e2etest: \"true\"}}\n"));
  // Answers only the delete of guarded itself; nullopt lets every other request go through to the
  // server.
  kube_.OnRequest([](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
    if (info.verb == "delete" && info.name == "guarded") {
      return fakekube::Reply::Status(403, "Forbidden", "deletion of guarded is not allowed");
    }
    return std::nullopt;
  });
  // The limit covers the discovery too: long enough for that on a busy
  // machine, while the held resources still outlast it.
  auto r = Run({WithCleanupTimeout(1500ms)});
  ASSERT_TRUE(r) << r.error().Message();
  // A failed resource counts as remaining just like a pending one: held, quiet and guarded make 3.
  EXPECT_EQ((*r)->RemainingCount, 3);
  EXPECT_EQ((*r)->DeletedCount, 0);
  EXPECT_GE((*r)->Attempts, 1);
  // The refused delete is reported in that resource's Message and not in the result's error list.
  EXPECT_TRUE((*r)->Errors.empty());
  std::map<std::string, GenericResource> by_name;
  for (const auto& x : (*r)->Resources) by_name[x.Name] = x;
  EXPECT_EQ(by_name["held"].Status, "Pending");
  EXPECT_EQ(by_name["held"].Message, "cannot delete: bucket not empty");
  EXPECT_EQ(by_name["held"].ExternalName, "bucket-4711");
  EXPECT_EQ(by_name["quiet"].Status, "Pending");
  EXPECT_EQ(by_name["quiet"].Message, "pending deletion");
  EXPECT_EQ(by_name["guarded"].Status, "Failed");
  EXPECT_TRUE(by_name["guarded"].Message.starts_with("delete request failed: ")) << by_name["guarded"].Message;
  EXPECT_NE(by_name["guarded"].Message.find("deletion of guarded is not allowed"), std::string::npos);
  auto events = Drain(events_);
  ASSERT_FALSE(events.empty());
  // The run returns no error, yet its last event is a failure because resources remain.
  EXPECT_EQ(events.back(), "Cleanup 3 test resources failure");
}

// Cancels in the middle of the search and checks that the error still carries the partial result.
TEST_F(CleanupTest, DeadlineDuringTheSearchFailsWithWhatWasFound) {
  ASSERT_TRUE(kube_.Seed("apiVersion: s3.example.org/v1\nkind: Bucket\nmetadata: {name: early, annotations: "
                         "{cli.morvane.io/e2etest: \"true\"}}\n"));
  auto [ctx, cancel] = ctx::WithCancel(ctx::Background());
  // The first list of claims ends the caller's context, before it answers.
  kube_.OnRequest([cancel = cancel](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
    if (info.verb == "list" && info.gvr.resource == "databases") {
      cancel();
      // This text must not surface: the expected error below names the cancelled context, not the
      // 500 reply.
      return fakekube::Reply::Status(500, "InternalError", "too late");
    }
    return std::nullopt;
  });
  std::vector<std::string> shown;
  // Calls the helper directly because Run always passes a background context, which cannot be
  // cancelled.
  auto r = CleanupHelper(ctx, fakekube::ClientFor(kube_),
                         {WithCleanupEventChannel(&events_), WithPreCleanupFunc([&](const auto& rs) {
                            for (const auto& x : rs) shown.push_back(x.Name);
                          })});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to find test resources: context canceled");
  const auto* failure = As<CleanupFailure>(r.error());
  ASSERT_NE(failure, nullptr);
  // Compared with what the callback saw rather than a fixed number, so the test does not depend on
  // whether buckets are listed before claims.
  EXPECT_EQ(failure->result->RemainingCount, static_cast<int>(shown.size()));
  ASSERT_EQ(failure->result->Errors.size(), 1u);
  // A failed search ends the run before any "Cleanup ..." event.
  EXPECT_EQ(Drain(events_), (std::vector<std::string>{"Finding test resources started", "Finding test resources failure"}));
}

}  // namespace
}  // namespace qo::ctp
