// Export from one fake cluster, import into another, and what each step
// leaves in the archive and the clusters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <set>

#include "lib/gofmt/quote.h"
#include "lib/json/parse.h"
#include "lib/kube/errors.h"
#include "lib/proc/proc.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "lib/yaml/reader.h"
#include "pkg/migration/archive.h"
#include "pkg/migration/category/category.h"
#include "pkg/migration/crossplane/crossplane.h"
#include "pkg/migration/exporter/exporter.h"
#include "pkg/migration/importer/importer.h"
#include "pkg/migration/migrationtest/fixture.h"
#include "testing/fakekube/client.h"
#include "testing/peer/peer.h"

namespace qo::migration {
namespace {

using fakekube::FakeKube;

// Type folders are named RESOURCE.GROUP, so this type is found under buckets.s3.aws.morvane.io in
// the archive. A type of the core group has an empty group and a bare folder name, such as
// configmaps.
const kube::GroupVersionResource kBuckets{"s3.aws.morvane.io", "v1", "buckets"};
const kube::GroupVersionResource kClaims{"example.org", "v1", "bucketclaims"};
const kube::GroupVersionResource kXBuckets{"example.org", "v1", "xbuckets"};
const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// The baseline that the tests then change. Namespaces, config maps and secrets reach the archive
// only because the extra resources list names them: a test that replaces the list drops whatever
// it does not repeat. Fields not set here, such as PauseBeforeExport, keep their defaults.
exporter::Options DefaultExport(std::string output) {
  return {.OutputArchive = std::move(output),
          .ExcludeNamespaces = {"kube-system", "kube-public", "kube-node-lease", "local-path-storage"},
          .IncludeExtraResources = {"namespaces", "configmaps", "secrets"}};
}

// The files of an archive with their content.
std::map<std::string, std::string> ArchiveFiles(const std::string& path) {
  // Keys are paths relative to the archive's root. The walk starts at "/", so "/export.yaml" is
  // stored as "export.yaml" once its first character is cut.
  std::map<std::string, std::string> out;
  auto tree = Unpack(ctx::Background(), path);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The test is marked as failed and goes on with an empty map.
  EXPECT_TRUE(tree) << tree.error().Message();
  if (!tree) return out;
  (void)fs::Walk(**tree, "/", [&](const std::string& p, const fs::FileInfo* info, const Error*) -> Status {
    // Entries without file information and folders are passed over. A file that cannot be read is
    // still listed, with empty text, so a check on its content fails rather than one on its
    // presence.
    if (info != nullptr && !info->IsDir()) out[p.substr(1)] = fs::ReadFile(**tree, p).value_or("");
    return Ok();
  });
  return out;
}

// Holds two fake clusters and a temporary folder for the archive between them. Export always reads
// source_ and Importer always writes to target_, each over a connection of its own, so the archive
// is all that passes from one side to the other. Time in the importer is now_, which moves only
// when the importer sleeps.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(source_.Start());
    ASSERT_TRUE(target_.Start());
    ASSERT_TRUE(migrationtest::SeedSource(source_));
    ASSERT_TRUE(migrationtest::InstallCrossplane(target_));
    // Only the target gets this behaviour. The import waits for packages to become healthy, and on
    // a cluster without it, as in ImportWaitsForPackagesUntilTheirTimeLimit, that wait runs to its
    // time limit.
    migrationtest::ActLikeCrossplane(target_);
  }

  struct Cluster {
    kube::Client client;
    std::shared_ptr<kube::CachedDiscovery> discovery;
    std::shared_ptr<kube::RESTMapper> mapper;
  };
  // The mapper is built on the same discovery object that the caller receives, so both see one
  // view of the served types. Every call builds a new pair, so an import starts with nothing that
  // an earlier connection had learned.
  static Cluster Connect(const FakeKube& k) {
    Cluster c{fakekube::ClientFor(k), nullptr, nullptr};
    c.discovery = std::make_shared<kube::CachedDiscovery>(c.client);
    c.mapper = std::make_shared<kube::RESTMapper>(c.discovery);
    return c;
  }

  Status Export(exporter::Options options) {
    Cluster c = Connect(source_);
    exporter::ControlPlaneStateExporter e(c.client, c.discovery, c.mapper, std::move(options));
    return e.Export(ctx::Background());
  }

  // An importer of `input` into the target whose waits pass at once.
  std::unique_ptr<importer::ControlPlaneStateImporter> Importer(importer::Options options) {
    Cluster c = Connect(target_);
    importer::Clock clock;
    // The clock functions capture the fixture, so the importer must not be used after the test has
    // ended.
    clock.now = [this] { return now_; };
    clock.sleep = [this](const ctx::Ctx&, std::chrono::nanoseconds d) -> Status {
      // The length is recorded so that tests can check the number and size of the pauses. Moving
      // now_ forward matters as much: a wait with a time limit would never reach it if the clock
      // stood still.
      sleeps_.push_back(d);
      now_ += d;
      return Ok();
    };
    return std::make_unique<importer::ControlPlaneStateImporter>(c.client, c.discovery, c.mapper, std::move(options),
                                                                 clock);
  }

  // Differences found by the preflight checks fail the test but do not stop the import, whose
  // status is returned for the caller to judge. A test that expects such differences has to use
  // Importer directly.
  Status Import(importer::Options options) {
    auto im = Importer(std::move(options));
    auto problems = im->PreflightChecks(ctx::Background());
    for (const auto& p : problems) ADD_FAILURE() << p.Message();
    return im->Import(ctx::Background());
  }

  std::string Archive() const { return dir_.Path("xp-state.tar.gz"); }

  FakeKube source_;
  FakeKube target_;
  peer::TempDir dir_{"qo-migration"};
  // Starts at the clock's epoch and is never reset within a test. Checks on elapsed time therefore
  // compare two readings, and a second import in one test continues from where the first one
  // stopped.
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST_F(MigrationTest, ExportWritesTheArchiveTree) {
  ASSERT_TRUE(Export(DefaultExport(Archive())));
  auto files = ArchiveFiles(Archive());
  std::set<std::string> names;
  for (const auto& [name, _] : files) names.insert(name);
  // The 19 files are 12 objects, six type records and the manifest. Namespaces, config maps and
  // secrets have no metadata.yaml, since they do not come from a CRD. Cluster-scoped objects lie
  // under cluster/, the others under namespaces/NAMESPACE/.
  EXPECT_EQ(names, (std::set<std::string>{
                       "bucketclaims.example.org/metadata.yaml",
                       "bucketclaims.example.org/namespaces/team-a/db.yaml",
                       "buckets.s3.aws.morvane.io/cluster/bkt-1.yaml",
                       "buckets.s3.aws.morvane.io/cluster/bkt-2.yaml",
                       "buckets.s3.aws.morvane.io/metadata.yaml",
                       "compositeresourcedefinitions.apiextensions.crossplane.io/cluster/xbuckets.example.org.yaml",
                       "compositeresourcedefinitions.apiextensions.crossplane.io/metadata.yaml",
                       "compositions.apiextensions.crossplane.io/cluster/xbuckets.yaml",
                       "compositions.apiextensions.crossplane.io/metadata.yaml",
                       "configmaps/namespaces/team-a/cfg.yaml",
                       "export.yaml",
                       "namespaces/cluster/crossplane-system.yaml",
                       "namespaces/cluster/default.yaml",
                       "namespaces/cluster/team-a.yaml",
                       "providers.pkg.crossplane.io/cluster/provider-aws.yaml",
                       "providers.pkg.crossplane.io/metadata.yaml",
                       "secrets/namespaces/crossplane-system/aws-creds.yaml",
                       "xbuckets.example.org/cluster/db-x7k2p.yaml",
                       "xbuckets.example.org/metadata.yaml",
                   }));
  EXPECT_EQ(files["buckets.s3.aws.morvane.io/metadata.yaml"],
            "categories:\n- crossplane\n- managed\n- aws\nwithStatusSubresource: true\n");
  // The record leaves out empty lists and false values, so a type without categories and without a
  // status subresource gives an empty object rather than an empty file.
  EXPECT_EQ(files["compositions.apiextensions.crossplane.io/metadata.yaml"], "{}\n");
  // Metadata of the source cluster is gone; status and annotations stay.
  EXPECT_EQ(files["buckets.s3.aws.morvane.io/cluster/bkt-1.yaml"],
            "apiVersion: s3.aws.morvane.io/v1\nkind: Bucket\nmetadata:\n  annotations:\n"
            "    crossplane.io/external-name: my-bucket\n  name: bkt-1\nspec:\n  forProvider:\n"
            "    region: eu-west-1\nstatus:\n  atProvider:\n    arn: arn:aws:s3:::my-bucket\n  conditions:\n"
            "  - status: \"True\"\n    type: Synced\n");

  auto manifest = yaml::YAMLToJSON(files["export.yaml"]);
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ((*manifest)["version"], "v1alpha1");
  EXPECT_TRUE((*manifest)["exportedAt"].is_string());
  // Parsing sorts the keys, which is why featureFlags stands before namespace here although the
  // record declares it last. The order in the written file can only be checked on the raw text, as
  // the last check of this test does.
  EXPECT_EQ((*manifest)["crossplane"].dump(),
            R"({"distribution":"crossplane","featureFlags":["--enable-usages"],"namespace":"crossplane-system","version":"v1.20.0"})");
  // CRD types without objects are counted as 0 here even though they have no folder in the
  // archive. The total is 7 custom and 5 native objects, 12 in all.
  EXPECT_EQ((*manifest)["stats"].dump(),
            R"({"customResources":{"bucketclaims.example.org":1,"buckets.s3.aws.morvane.io":2,)"
            R"("compositeresourcedefinitions.apiextensions.crossplane.io":1,"compositions.apiextensions.crossplane.io":1,)"
            R"("configurations.pkg.crossplane.io":0,"deploymentruntimeconfigs.pkg.crossplane.io":0,)"
            R"("functions.pkg.crossplane.io":0,"locks.pkg.crossplane.io":0,"providerrevisions.pkg.crossplane.io":0,)"
            R"("providers.pkg.crossplane.io":1,"xbuckets.example.org":1},)"
            R"("nativeResources":{"configmaps":1,"namespaces":3,"secrets":1},"total":12})");
  // The manifest keeps its declared key order.
  EXPECT_TRUE(files["export.yaml"].starts_with("version: v1alpha1\nexportedAt: ")) << files["export.yaml"];
}

// Each case changes a fresh copy of the default options and exports to the same path, so a later
// case also replaces the archive that the one before it left behind.
TEST_F(MigrationTest, ExportSelections) {
  struct Case {
    std::string label;
    std::function<void(exporter::Options&)> change;
    std::set<std::string> present;
    std::set<std::string> absent;
    // A piece of the compact JSON of the manifest's stats, to be found anywhere in it. An empty
    // string skips the check.
    std::string stats;
  };
  // The cases fix some less obvious rules. A type named twice is exported once and counted as 1,
  // not 2. The singular "secret" excludes "secrets". A namespace filter also selects among the
  // Namespace objects themselves, yet keeps cluster-scoped objects such as db-x7k2p.
  std::vector<Case> cases = {
      {"an extra CRD type is exported and counted once",
       [](auto& o) { o.IncludeExtraResources = {"certificates.cert-manager.io", "certificates.cert-manager.io"}; },
       {"certificates.cert-manager.io/namespaces/team-a/web.yaml", "certificates.cert-manager.io/metadata.yaml"},
       {"configmaps/namespaces/team-a/cfg.yaml"},
       "certificates.cert-manager.io\":1"},
      {"excluded Crossplane type",
       [](auto& o) { o.ExcludeResources = {"compositions.apiextensions.crossplane.io"}; },
       {},
       {"compositions.apiextensions.crossplane.io/cluster/xbuckets.yaml"},
       ""},
      {"excluded under another spelling",
       [](auto& o) { o.ExcludeResources = {"secret"}; },
       {"configmaps/namespaces/team-a/cfg.yaml"},
       {"secrets/namespaces/crossplane-system/aws-creds.yaml"},
       "\"nativeResources\":{\"configmaps\":1,\"namespaces\":3}"},
      {"included namespaces",
       [](auto& o) { o.IncludeNamespaces = {"team-a"}; },
       {"namespaces/cluster/team-a.yaml", "bucketclaims.example.org/namespaces/team-a/db.yaml",
        "xbuckets.example.org/cluster/db-x7k2p.yaml"},
       {"namespaces/cluster/default.yaml", "secrets/namespaces/crossplane-system/aws-creds.yaml"},
       ""},
      {"a type the cluster does not serve is skipped",
       [](auto& o) { o.IncludeExtraResources = {"widgets.example.org", "configmaps"}; },
       {"configmaps/namespaces/team-a/cfg.yaml"},
       {},
       "\"nativeResources\":{\"configmaps\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto options = DefaultExport(Archive());
    c.change(options);
    ASSERT_TRUE(Export(options));
    auto files = ArchiveFiles(Archive());
    for (const auto& p : c.present) EXPECT_TRUE(files.contains(p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(files.contains(p)) << p;
    if (!c.stats.empty()) {
      auto manifest = yaml::YAMLToJSON(files["export.yaml"]);
      ASSERT_TRUE(manifest);
      EXPECT_NE((*manifest)["stats"].dump().find(c.stats), std::string::npos) << (*manifest)["stats"].dump();
    }
  }
}

// Three failures at different stages: before anything is exported, while objects are being
// written, and while the types are being listed. The parts run in order and share one folder, and
// the last check counts on the "out" folder made by the first.
TEST_F(MigrationTest, ExportFailuresLeaveNoArchive) {
  // A folder at the output path.
  std::filesystem::create_directories(dir_ / "out");
  auto st = Export(DefaultExport(dir_.Path("out")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "output path \"" + dir_.Path("out") +
                                      "\" is a directory; please specify a file path for the exported archive");

  // A name the import would refuse.
  // (Names such as those of RBAC roles, "system:aggregate-to-edit", which the
  // fake server itself would not accept.)
  std::atomic<bool> odd_names = true;
  // Returning nullopt leaves the request to the fake server itself, so only the listing of config
  // maps is replaced. The hook stays installed for the whole test, and clearing the flag later
  // turns it off.
  source_.OnRequest([&odd_names](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
    if (!odd_names || info.verb != "list" || info.gvr.resource != "configmaps") return std::nullopt;
    return fakekube::Reply::JSON(200, json::Value::parse(
        R"({"apiVersion":"v1","kind":"ConfigMapList","metadata":{},"items":[{"metadata":{"name":"a:b","namespace":"team-a"}}]})"));
  });
  st = Export(DefaultExport(Archive()));
  ASSERT_FALSE(st);
  // The colon in "a:b" is refused at export time, so the user learns of it while the source
  // cluster is still at hand and not at the import. The message names the flag that gets round it.
  EXPECT_EQ(st.error().Message(),
            "cannot export native resource \"configmaps\": cannot export resources for \"configmaps\": cannot persist "
            "resources: cannot export configmaps \"a:b\": the import accepts only lower-case DNS subdomain names; "
            "leave the type out with --exclude-resources");
  EXPECT_FALSE(std::filesystem::exists(Archive()));

  // A listing the server refuses.
  odd_names = false;
  // The failure is tied to the verb alone, so it meets the first list request of the export, which
  // is the one for CRDs. That is why the expected error speaks of CRDs although the refusal text
  // names buckets.
  source_.FailNext(403, "Forbidden", "buckets.s3.aws.morvane.io is forbidden", "list");
  std::ofstream(Archive()) << "an older archive";
  st = Export(DefaultExport(Archive()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot fetch CRDs: cannot list CRDs: buckets.s3.aws.morvane.io is forbidden");
  std::ifstream in(Archive());
  // A failed export must leave an existing file at the output path as it was, so the new archive
  // may take its place only once it is complete.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an older archive");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) left.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison. An
  // exact list also catches temporary files left beside the archive.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out", "xp-state.tar.gz"}));
}

// Objects as `kubectl get -o json` shows them, without what differs between
// clusters by nature.
json::Value Comparable(json::Value obj) {
  // The server sets most of these for itself, so they differ even between equal objects. Owner
  // references go too, because they carry the owner's uid, which is new in the target. The object
  // is taken by value, so the caller's copy keeps its fields.
  for (const char* f : {"uid", "resourceVersion", "creationTimestamp", "generation", "managedFields", "selfLink",
                        "ownerReferences"})
    obj["metadata"].erase(f);
  return obj;
}

TEST_F(MigrationTest, RoundTripThroughKubectl) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  ASSERT_TRUE(Export(DefaultExport(Archive())));
  // The unpause is needed for the comparison below. Without it the managed resources would keep
  // the paused annotation in the target and differ from the source.
  ASSERT_TRUE(Import({.InputArchive = Archive(), .UnpauseAfterImport = true}));

  ASSERT_TRUE(source_.WriteKubeconfig(dir_ / "source"));
  ASSERT_TRUE(target_.WriteKubeconfig(dir_ / "target"));
  // Lists one type in one cluster and returns its objects by "NAMESPACE/NAME". A cluster-scoped
  // object has an empty namespace, so bkt-1 is found under "/bkt-1".
  auto get = [&](const std::string& config, const std::string& type) -> json::Value {
    // HOME points into the temporary folder as well, which keeps kubectl away from the
    // configuration and the discovery cache of the user who runs the tests.
    auto res = proc::Run(ctx::Background(),
                         proc::Command{.args = {kubectl, "get", type, "-A", "-o", "json", "--request-timeout=20s"},
                                       .extra_env = {"KUBECONFIG=" + dir_.Path(config), "HOME=" + dir_.str()}});
    EXPECT_TRUE(res && res->state.Success()) << (res ? res->stderr_data : res.error().Message());
    if (!res) return {};
    auto list = json::Parse(res->stdout_data);
    EXPECT_TRUE(list);
    json::Value by_key = json::Value::object();
    if (!list) return by_key;
    for (const auto& item : (*list)["items"])
      by_key[kube::NestedString(item, {"metadata", "namespace"}) + "/" + kube::NestedString(item, {"metadata", "name"})] =
          Comparable(item);
    return by_key;
  };
  // Every exported object, read back from both clusters.
  auto files = ArchiveFiles(Archive());
  int compared = 0;
  for (const auto& [path, text] : files) {
    if (path == "export.yaml" || path.ends_with("/metadata.yaml")) continue;
    SCOPED_TRACE(path);
    // The folder name serves as the kubectl type as it stands:
    // "buckets.s3.aws.morvane.io/cluster/bkt-1.yaml" gives "buckets.s3.aws.morvane.io", the
    // RESOURCE.GROUP form that kubectl accepts.
    std::string type = path.substr(0, path.find('/'));
    auto obj = yaml::YAMLToJSON(text);
    ASSERT_TRUE(obj);
    std::string key =
        kube::NestedString(*obj, {"metadata", "namespace"}) + "/" + kube::NestedString(*obj, {"metadata", "name"});
    json::Value in_source = get("source", type)[key];
    json::Value in_target = get("target", type)[key];
    // Looking up a missing key gives null, so an object absent from both clusters would compare as
    // equal. This check rules that out.
    EXPECT_FALSE(in_source.is_null());
    EXPECT_EQ(in_target.dump(2), in_source.dump(2));
    ++compared;
  }
  // Guards against a loop that passes because it compared nothing. The number is the manifest's
  // total: three namespaces, two buckets and one each of seven other types.
  EXPECT_EQ(compared, 12);
}

TEST_F(MigrationTest, ImportPausesAndUnpausesByCategory) {
  // bkt-2 was paused by hand before the migration.
  ASSERT_TRUE(source_.Mutate({kBuckets.group, "v1", "buckets"}, "", "bkt-2", [](json::Value& o) {
    o["metadata"]["annotations"]["crossplane.io/paused"] = "true";
  }));
  ASSERT_TRUE(Export(DefaultExport(Archive())));
  ASSERT_TRUE(Import({.InputArchive = Archive()}));
  // Returns the annotations as compact JSON with sorted keys. An object without annotations and
  // one with an empty map both give "{}", so the checks below do not tell these two apart.
  auto annotations = [&](const kube::GroupVersionResource& gvr, std::string ns, std::string name) {
    auto o = target_.Get({gvr.group, gvr.version, gvr.resource}, ns, name);
    EXPECT_TRUE(o) << name;
    return o ? o->value("/metadata/annotations"_json_pointer, json::Value::object()).dump() : "";
  };
  // Managed resources stay paused; a hand-paused one is marked.
  EXPECT_EQ(annotations(kBuckets, "", "bkt-1"),
            R"({"crossplane.io/external-name":"my-bucket","crossplane.io/paused":"true"})");
  EXPECT_EQ(annotations(kBuckets, "", "bkt-2"),
            R"({"crossplane.io/paused":"true","migration.morvane.io/already-paused":"true"})");
  // Composites and claims are unpaused at the end.
  EXPECT_EQ(annotations(kXBuckets, "", "db-x7k2p"), "{}");
  EXPECT_EQ(annotations(kClaims, "team-a", "db"), "{}");
  // Status arrived through the status subresource.
  auto b = target_.Get({kBuckets.group, "v1", "buckets"}, "", "bkt-1");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["status"]["atProvider"]["arn"], "arn:aws:s3:::my-bucket");
}

// Here the pause is set in the source before the objects are read, so the annotation travels
// inside the archive. The import must then add neither its own pause nor the mark for objects
// paused by hand.
TEST_F(MigrationTest, PauseBeforeExport) {
  auto options = DefaultExport(Archive());
  options.PauseBeforeExport = true;
  ASSERT_TRUE(Export(options));
  auto src = source_.Get({kBuckets.group, "v1", "buckets"}, "", "bkt-2");
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)["metadata"]["annotations"]["crossplane.io/paused"], "true");
  ASSERT_TRUE(Import({.InputArchive = Archive()}));
  // Nothing is paused on the way in, and no status is applied.
  auto b = target_.Get({kBuckets.group, "v1", "buckets"}, "", "bkt-1");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["metadata"]["annotations"]["crossplane.io/paused"], "true");
  EXPECT_FALSE(b->contains("status"));
  // The missing status above speaks for one object only. Going through the recorded requests shows
  // that no object of any type had its status written.
  for (const auto& r : target_.Requests()) EXPECT_NE(r.subresource, "status") << r.path;
}

TEST_F(MigrationTest, ImportRenamesClaimsForLanyard) {
  ASSERT_TRUE(Export(DefaultExport(Archive())));
  ASSERT_TRUE(Import({.InputArchive = Archive(), .LanyardClusterID = "prod", .LanyardClaimNamespace = "claims"}));
  // The name comes from a hash over "db-x-team-a-x-prod", so the same claim gets the same name on
  // every import, while an equal name in another namespace or cluster gets a different one.
  std::string name = importer::LanyardClaimName("db", "team-a", "prod");
  // Six characters for "claim-" and sixteen hexadecimal digits.
  EXPECT_EQ(name.size(), 6u + 16u);
  auto claim = target_.Get({kClaims.group, "v1", kClaims.resource}, "claims", name);
  ASSERT_TRUE(claim);
  // The new name no longer shows where the claim came from, so the labels keep its old name,
  // namespace and cluster.
  EXPECT_EQ((*claim)["metadata"]["labels"].dump(),
            R"({"lanyard.morvane.io/app-cluster":"prod","lanyard.morvane.io/app-namespace":"team-a",)"
            R"("lanyard.morvane.io/app-resource-name":"db"})");
  auto xr = target_.Get({kXBuckets.group, "v1", kXBuckets.resource}, "", "db-x7k2p");
  ASSERT_TRUE(xr);
  // The composite must point at the claim's new name and namespace, or the two would no longer
  // belong together in the target.
  EXPECT_EQ((*xr)["spec"]["claimRef"]["name"], name);
  EXPECT_EQ((*xr)["spec"]["claimRef"]["namespace"], "claims");
  // The archive holds only the namespaces crossplane-system, default and team-a, so this one can
  // only have been created by the import.
  EXPECT_TRUE(target_.Get({"", "v1", "namespaces"}, "", "claims"));
}

TEST_F(MigrationTest, PreflightReportsEveryDifference) {
  ASSERT_TRUE(Export(DefaultExport(Archive())));
  ASSERT_TRUE(target_.Mutate({"apps", "v1", "deployments"}, "crossplane-system", "crossplane", [](json::Value& d) {
    d["metadata"]["labels"]["app.kubernetes.io/version"] = "v1.19.0";
    // Replaces all arguments, which removes --enable-usages and adds a flag unknown to the
    // archive. Only the missing flag is reported below: the check runs from the archive's flags to
    // the target's and ignores extra ones in the target.
    d["spec"]["template"]["spec"]["containers"][0]["args"] = {"--enable-realtime-compositions"};
  }));
  auto im = Importer({.InputArchive = Archive()});
  std::vector<std::string> problems;
  for (const auto& p : im->PreflightChecks(ctx::Background())) problems.push_back(p.Message());
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "Crossplane version \"v1.19.0\" does not match exported version \"v1.20.0\"",
                          "feature flag \"--enable-usages\" was set in the exported control plane but is not set in "
                          "the target control plane for import"}));
}

TEST_F(MigrationTest, ImportRetriesOnlyRetriableAnswers) {
  ASSERT_TRUE(Export(DefaultExport(Archive())));
  // Five server errors in a row: the last answer is reported.
  for (int i = 1; i <= 5; ++i) target_.FailNext(503, "ServiceUnavailable", "etcd is away " + std::to_string(i), "patch");
  // The failures are bound to "patch", the verb of a server-side apply, so the preflight checks,
  // which only read, still pass and the first applied object takes all five.
  auto st = Import({.InputArchive = Archive()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "cannot import \"namespaces\" resources: cannot apply \"namespaces\" resources: cannot apply resource "
            "Namespace/crossplane-system: cannot apply resource: etcd is away 5");
  // Five attempts have four pauses between them, since nothing is waited for after the last. The 5
  // at the end of the message above shows that it is the final answer that is reported, not the
  // first.
  EXPECT_EQ(sleeps_.size(), 4u);
  ASSERT_GE(sleeps_.size(), 1u);
  EXPECT_GE(sleeps_[0], std::chrono::milliseconds(500));
  // The upper bound allows a tenth above the nominal half second rather than asking for an exact
  // length.
  EXPECT_LE(sleeps_[0], std::chrono::milliseconds(550));

  // A refusal is not retried.
  sleeps_.clear();
  // The earlier import used up all five queued failures, so this refusal is the only one left and
  // meets the first apply of the second import.
  target_.FailNext(403, "Forbidden", "namespaces is forbidden", "patch");
  st = Import({.InputArchive = Archive()});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("namespaces is forbidden"), std::string::npos);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(MigrationTest, ImportWaitsForPackagesUntilTheirTimeLimit) {
  ASSERT_TRUE(Export(DefaultExport(Archive())));
  // A target whose packages never become healthy.
  FakeKube stuck;
  ASSERT_TRUE(stuck.Start());
  ASSERT_TRUE(migrationtest::InstallCrossplane(stuck));
  // The fixture's Importer is tied to target_, so this test builds its importer by hand, with a
  // clock that moves the same now_.
  Cluster c = Connect(stuck);
  importer::Clock clock;
  clock.now = [this] { return now_; };
  clock.sleep = [this](const ctx::Ctx&, std::chrono::nanoseconds d) -> Status {
    now_ += d;
    return Ok();
  };
  importer::ControlPlaneStateImporter im(c.client, c.discovery, c.mapper, {.InputArchive = Archive()}, clock);
  auto start = now_;
  auto st = im.Import(ctx::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "there are unhealthy \"Provider\"s: timeout waiting for conditions \"Installed and Healthy\" to be "
            "satisfied for all \"Provider\"");
  // With the default pause of 5 s, 120 passes bring the clock to exactly ten minutes. The equality
  // also shows that nothing before this wait had slept.
  EXPECT_EQ(now_ - start, std::chrono::minutes(10));
}

TEST_F(MigrationTest, ImportRefusesWhatTheArchiveMayNotHold) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a file beside the type folders",
       {{"export.yaml", "version: v1alpha1\n"}, {"README", "hello"}},
       "unexpected file \"README\" in root directory of exported state"},
      {"an object name the pattern refuses",
       {{"export.yaml", "{}\n"}, {"widgets.example.org/cluster/Upper.yaml", "kind: Widget\n"}},
       "cannot import \"widgets.example.org\" resources: cannot get \"widgets.example.org\" resources: cannot walk "
       "directory for resource group \"widgets.example.org\": invalid path \"cluster/Upper.yaml\" for YAML file, "
       "should match regexp " + gofmt::Quote(kObjectPathPattern)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    peer::TempDir tree("qo-migration-tree");
    // The cases are written as plain folders, which the importer takes as well as an archive file.
    // This allows content that the exporter would never produce.
    for (const auto& [name, text] : c.files) tree.Put(name, text);
    auto st = Importer({.InputArchive = tree.str()})->Import(ctx::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // Neither file nor folder.
  auto st = Importer({.InputArchive = "/dev/null"})->Import(ctx::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot unarchive export archive: not a file or directory \"/dev/null\"");
}

// Each case pauses an object and then unpauses the result, so the third column starts from the
// second and not from the original annotations.
TEST(CategoryTest, PauseAndUnpauseRules) {
  struct Case {
    std::string label;
    std::string annotations;  // before, as JSON
    std::string paused;       // after Pause
    std::string unpaused;     // after Unpause of the paused object
  };
  std::vector<Case> cases = {
      {"none", "null", R"({"crossplane.io/paused":"true"})", "null"},
      {"paused by hand", R"({"crossplane.io/paused":"true"})",
       R"({"crossplane.io/paused":"true","migration.morvane.io/already-paused":"true"})",
       R"({"crossplane.io/paused":"true","migration.morvane.io/already-paused":"true"})"},
      {"explicitly unpaused", R"({"crossplane.io/paused":"false","x":"y"})", R"({"crossplane.io/paused":"true","x":"y"})",
       R"({"x":"y"})"},
      {"mark set to false", R"({"crossplane.io/paused":"true","migration.morvane.io/already-paused":"false"})",
       R"({"crossplane.io/paused":"true","migration.morvane.io/already-paused":"true"})",
       R"({"crossplane.io/paused":"true","migration.morvane.io/already-paused":"true"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json::Value obj = {{"metadata", {{"name", "a"}}}};
    // The text "null" stands for an object without an annotations key, which is not the same as an
    // empty map. In the first case the unpause must remove the key again and not leave "{}"
    // behind.
    if (c.annotations != "null") obj["metadata"]["annotations"] = json::Value::parse(c.annotations);
    ASSERT_TRUE(category::Pause(obj));
    EXPECT_EQ(obj["metadata"].value("annotations", json::Value()).dump(), c.paused);
    // The unpause does not restore an earlier value: an object that began with paused set to
    // "false" ends without the annotation. An object marked as already paused keeps both
    // annotations.
    ASSERT_TRUE(category::Unpause(obj));
    EXPECT_EQ(obj["metadata"].value("annotations", json::Value()).dump(), c.unpaused);
  }
  // A mark of "false" lets the unpause through.
  json::Value marked = json::Value::parse(
      R"({"metadata":{"annotations":{"crossplane.io/paused":"true","migration.morvane.io/already-paused":"false"}}})");
  // The same annotations as in the last case, but without a Pause first, which would have set the
  // mark to "true". Only that value holds the pause in place, and the mark itself is left as it
  // was.
  ASSERT_TRUE(category::Unpause(marked));
  EXPECT_EQ(marked["metadata"]["annotations"].dump(), R"({"migration.morvane.io/already-paused":"false"})");
}

TEST_F(MigrationTest, ModifyResourcesSkipsObjectsDeletedSinceTheListing) {
  Cluster c = Connect(source_);
  category::APICategoryModifier m(c.client, c.discovery);
  // bkt-1 goes away between the listing and its fetch.
  source_.OnRequest([this](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
    // The object is removed while its own get is being handled and before the fake server answers,
    // so the caller has seen it in the listing and then finds it gone.
    if (info.verb == "get" && info.name == "bkt-1") (void)source_.Remove({kBuckets.group, "v1", "buckets"}, "", "bkt-1");
    return std::nullopt;
  });
  auto n = m.ModifyResources(ctx::Background(), "managed", category::Pause);
  ASSERT_TRUE(n) << n.error().Message();
  // Of the two buckets only bkt-2 was changed. The vanished one is neither counted nor reported as
  // an error.
  EXPECT_EQ(*n, 1);
  auto none = m.ModifyResources(ctx::Background(), "no-such-category", category::Pause);
  ASSERT_TRUE(none);
  // A category that no type belongs to is not an error either, just no work.
  EXPECT_EQ(*none, 0);
}

TEST_F(MigrationTest, ApplierModifiesObjectsAfreshAndRetriesConflicts) {
  Cluster c = Connect(source_);
  importer::Clock clock;
  importer::UnstructuredResourceApplier applier(c.client, *c.mapper, clock);
  auto bucket = [](std::string name) {
    // Gives only what identifies the object. If the applier sent this copy back instead of a fresh
    // one, the bucket would lose its spec.
    return json::Value{{"apiVersion", "s3.aws.morvane.io/v1"}, {"kind", "Bucket"}, {"metadata", {{"name", name}}}};
  };
  // A stale copy is enough: each object is fetched again before the change.
  source_.FailNext(409, "Conflict", "the object has been modified", "update");
  // The queued conflict meets the update of bkt-1, the first object. The call must try that one
  // again and still go on to bkt-2.
  Status st = applier.ModifyResources(ctx::Background(), {bucket("bkt-1"), bucket("bkt-2")}, category::Pause);
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* name : {"bkt-1", "bkt-2"}) {
    auto got = source_.Get({kBuckets.group, "v1", "buckets"}, "", name);
    ASSERT_TRUE(got);
    EXPECT_EQ(kube::NestedString(*got, {"metadata", "annotations", "crossplane.io/paused"}), "true") << name;
  }

  struct Case {
    json::Value object;
    category::ModifyFunc modify;
    std::string want;
  };
  // One case for each step that can fail before the update: the get, the change itself and the
  // mapping.
  for (const auto& tc : std::vector<Case>{
           {bucket("nope"), category::Pause,
            "cannot apply resource Bucket/nope: cannot get resource: buckets.s3.aws.morvane.io \"nope\" not found"},
           {bucket("bkt-1"), [](json::Value&) -> Status { return Fail("no change for you"); },
            "cannot apply resource Bucket/bkt-1: cannot modify resource: no change for you"},
           {json::Value{{"apiVersion", "nowhere.example/v1"}, {"kind", "Ghost"}, {"metadata", {{"name", "g"}}}},
            category::Pause, "cannot apply resource Ghost/g: cannot get REST mapping: "},
       }) {
    Status failed = applier.ModifyResources(ctx::Background(), {tc.object}, tc.modify);
    ASSERT_FALSE(failed) << tc.want;
    // Only the beginning is compared, because the last case leaves the text of the underlying
    // mapping error open.
    EXPECT_TRUE(failed.error().Message().starts_with(tc.want)) << failed.error().Message();
  }
}

TEST_F(MigrationTest, CollectInfo) {
  ASSERT_TRUE(migrationtest::InstallCrossplane(target_, "v1.20.1",
                                               {"core", "--enable-usages", "--enable-realtime-compositions=true",
                                                "--debug", "--enable"}));
  auto info = crossplane::CollectInfo(ctx::Background(), fakekube::ClientFor(target_));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, "v1.20.1");
  EXPECT_EQ(info->Namespace, "crossplane-system");
  // Arguments are picked by the prefix "--enable" and kept as written and in order, including a
  // "=true" value and the bare "--enable". "core" and "--debug" do not match.
  EXPECT_EQ(info->FeatureFlags,
            (std::vector<std::string>{"--enable-usages", "--enable-realtime-compositions=true", "--enable"}));
  FakeKube empty;
  ASSERT_TRUE(empty.Start());
  auto none = crossplane::CollectInfo(ctx::Background(), fakekube::ClientFor(empty));
  ASSERT_TRUE(none);
  // A cluster without Crossplane gives a successful but empty result, so callers have to ask
  // Empty() and cannot rely on an error.
  EXPECT_TRUE(none->Empty());
}

}  // namespace
}  // namespace qo::migration
