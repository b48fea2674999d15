/*
 * Runs the package cache against a real temporary folder and checks both what it returns and what
 * lies on disk, read through a file system handle of its own. Package builds the sample that the
 * tests store, and the fixture gives each test a new root, so none depends on another. The tests
 * follow an entry's life: stored and read back, missing or damaged, replaced, refused for a bad
 * name, listed, cleaned. The last one starts the watcher and its thread, so it has to wait for
 * events.
 */
#include "internal/xpkg/dep/cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/json/json.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::xpkg::dep::cache {
namespace {

// Package gives this digest to every sample, so their markers bear this name even where the
// dependency is pinned to another digest.
constexpr std::string_view kDigest = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

Dependency Dep(std::string package, std::string constraints) {
  Dependency d;
  d.package = std::move(package);
  d.constraints = std::move(constraints);
  return d;
}

Object Obj(const GroupVersionKind& gvk, std::string_view name) {
  return Object(gvk, json::Value{{"apiVersion", gvk.group + "/" + gvk.version},
                                 {"kind", gvk.kind},
                                 {"metadata", {{"name", name}}}});
}

// A configuration with one of each kind the cache stores, and two it does
// not, and a Go schema tree.
ParsedPackage Package(std::string version = "v1.0.0", bool with_schema = true) {
  ParsedPackage p;
  p.DepName = "xpkg.acme.example.io/acme/platform";
  p.Reg = "xpkg.acme.example.io";
  p.Ver = version;
  p.SHA = std::string(kDigest);
  p.MetaObj = Object(kConfigurationV1,
                     json::Value{{"apiVersion", "meta.pkg.crossplane.io/v1"},
                                 {"kind", "Configuration"},
                                 {"metadata", {{"name", "platform"}}},
                                 {"spec", {{"dependsOn", {{{"provider", "xpkg.acme.example.io/acme/provider-a"},
                                                           {"version", ">=v1.0.0"}}}}}}});
  // The two kinds not stored, the v2 XRD and the webhook, sit among the others, so a filter that
  // also changed the order would show.
  p.Objs = {Obj(kXRDV2, "v2s.acme.example.io"), Obj(kXRDV1, "clusters.acme.example.io"),
            Obj(kMutatingWebhookV1, "hook"), Obj(kCompositionV1, "cluster-aws"),
            Obj(kCRDV1, "buckets.acme.example.io")};
  if (with_schema) {
    // In memory, while the cache is on disk, so a store has to copy between two kinds of file
    // system.
    auto go = fs::NewMemMapFs();
    EXPECT_TRUE(go->MkdirAll("models/v1", 0755));
    EXPECT_TRUE(fs::WriteFile(*go, "models/v1/cluster.go", "package v1\n", 0600));
    p.Schema["go"] = go;
  }
  return p;
}

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewLocal(dir_.path().string() + "/cache");
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = *c;
  }
  std::string Root() const { return dir_.path().string() + "/cache"; }
  // Spelled out here rather than taken from CalculatePath, so a change of the layout on disk fails
  // the tests.
  std::string Entry(std::string_view version = "v1.0.0") const {
    return Root() + "/xpkg.acme.example.io/acme/platform@" + std::string(version);
  }

  peer::TempDir dir_{"qo-depcache"};
  std::shared_ptr<Local> cache_;
  fs::FsPtr os_ = fs::NewOsFs();
};

int Mode(const std::string& path) {
  struct stat st {};
  // -1 equals no permission value, so a missing file fails the comparison. The mask below drops
  // the file type: octal 100600, a regular file, becomes 0600.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST_F(LocalTest, StoresAnEntryAndReadsItBack) {
  const Dependency dep = Dep("xpkg.acme.example.io/acme/platform", "v1.0.0");
  ParsedPackage pkg = Package();
  ASSERT_TRUE(cache_->Store(dep, &pkg));

  // The index holds the identity, the metadata and the stored kinds only,
  // in package order.
  auto index = fs::ReadFile(*os_, Entry() + "/package.ndjson");
  ASSERT_TRUE(index) << index.error().Message();
  std::vector<std::string> kinds;
  size_t start = 0;
  // After the last line feed, start equals the size and the loop ends; an index whose last line
  // lacks one fails at the assertion.
  while (start < index->size()) {
    size_t nl = index->find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
    auto v = json::Parse(index->substr(start, nl - start));
    ASSERT_TRUE(v);
    kinds.push_back(v->contains("kind") ? (*v)["kind"].get<std::string>() : "ImageMeta");
    start = nl + 1;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"ImageMeta", "Configuration", "CompositeResourceDefinition",
                                             "Composition", "CustomResourceDefinition"}));
  EXPECT_EQ(index->substr(0, index->find('\n')),
            R"({"repo":"xpkg.acme.example.io/acme/platform","registry":"xpkg.acme.example.io","version":"v1.0.0","digest":")" +
                std::string(kDigest) + R"("})");

  auto names = os_->ReadDir(Entry());
  ASSERT_TRUE(names);
  std::vector<std::string> files;
  for (const auto& n : *names) files.push_back(n.name);
  // Listed in byte order (schema.go before sha256:, as c comes before h), so the order ReadDir
  // returns is part of the comparison.
  EXPECT_EQ(files, (std::vector<std::string>{"buckets.acme.example.io.yaml", "cluster-aws.yaml",
                                             "clusters.acme.example.io.xrd.yaml", "crossplane.yaml",
                                             "package.ndjson", "schema.go", std::string(kDigest)}));
  EXPECT_EQ(Mode(Entry() + "/cluster-aws.yaml"), 0600);
  EXPECT_EQ(Mode(Entry() + "/schema.go/models/v1/cluster.go"), 0644);
  EXPECT_EQ(Mode(Entry() + "/schema.go/models"), 0755);

  auto got = cache_->Get(dep);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name(), pkg.Name());
  EXPECT_EQ(got->Version(), "v1.0.0");
  EXPECT_EQ(got->Digest(), kDigest);
  EXPECT_EQ(got->Meta(), pkg.Meta());
  ASSERT_EQ(got->Dependencies().size(), 1u);
  EXPECT_EQ(got->Dependencies()[0].package, "xpkg.acme.example.io/acme/provider-a");
  ASSERT_EQ(got->Schemas().count("go"), 1u);
  EXPECT_EQ(fs::ReadFile(*got->Schemas().at("go"), "models/v1/cluster.go").value_or(""), "package v1\n");

  // Nothing but the entry is left in its folder: the temporary folder was
  // renamed into place.
  auto siblings = os_->ReadDir(Root() + "/xpkg.acme.example.io/acme");
  ASSERT_TRUE(siblings);
  ASSERT_EQ(siblings->size(), 1u);
  EXPECT_EQ((*siblings)[0].name, "platform@v1.0.0");
}

TEST_F(LocalTest, MissingBrokenAndIncompleteEntries) {
  const Dependency dep = Dep("xpkg.acme.example.io/acme/platform", "v1.0.0");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Dependency dep;
    bool not_found;       // the not-found condition
    std::string message;  // else this text
  };
  const Case cases[] = {
      {"never stored", [] {}, dep, true, ""},
      {"folder without index", [&] { ASSERT_TRUE(os_->MkdirAll(Entry(), 0755)); }, dep, true, ""},
      {"marker missing: a store that never finished",
       [&] {
         // Everything but the marker stays in place, so this case rests on the marker check in
         // Get.
         ParsedPackage p = Package();
         ASSERT_TRUE(cache_->Store(dep, &p));
         ASSERT_TRUE(os_->Remove(Entry() + "/" + std::string(kDigest)));
       },
       dep, true, ""},
      {"reference that does not parse", [] {}, Dep("Not A Ref", "v1"), false,
       "invalid path provided for package lookup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root, or an entry stored by an earlier case could still be
    // found. A fatal assertion inside arrange leaves only that lambda, not the test.
    ASSERT_TRUE(cache_->Clean());
    c.arrange();
    auto got = cache_->Get(c.dep);
    ASSERT_FALSE(got);
    EXPECT_EQ(Is(got.error(), fs::kNotExist), c.not_found) << got.error().Message();
    if (!c.not_found) {
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

TEST_F(LocalTest, StoreReplacesOldAndBrokenEntries) {
  const Dependency dep = Dep("xpkg.acme.example.io/acme/platform", "v1.0.0");
  ParsedPackage with = Package();
  ASSERT_TRUE(cache_->Store(dep, &with));
  ParsedPackage without = Package("v1.0.0", /*with_schema=*/false);
  ASSERT_TRUE(cache_->Store(dep, &without));
  // Both packages have the same version and so the same folder. A schema left over from the first
  // would mean that files were merged instead of the folder being replaced.
  EXPECT_FALSE(fs::Exists(*os_, Entry() + "/schema.go").value_or(true));
  auto got = cache_->Get(dep);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Schemas().empty());

  // An unreadable entry is replaced rather than kept forever.
  ASSERT_TRUE(fs::WriteFile(*os_, Entry() + "/package.ndjson", "{not json\n", 0644));
  // Get fails although the folder is there and holds files, so the next Store has to move the old
  // entry aside first.
  EXPECT_FALSE(cache_->Get(dep));
  ASSERT_TRUE(cache_->Store(dep, &with));
  EXPECT_TRUE(cache_->Get(dep));

  EXPECT_THAT(cache_->Store(dep, nullptr), HasErrorMessage("invalid value supplied"));
}

TEST_F(LocalTest, NamesFromThePackageStayInsideTheEntry) {
  const Dependency dep = Dep("xpkg.acme.example.io/acme/platform", "v2.0.0");
  ParsedPackage evil = Package("v2.0.0");
  // Added last, so files of the sample are already in the temporary folder when this name is
  // refused, and its removal has something to remove.
  evil.Objs.push_back(Obj(kCRDV1, "../../../escaped"));
  auto st = cache_->Store(dep, &evil);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to add entry to cache: failed to create a cache entry for the CRD", 0),
            0u)
      << st.error().Message();
  EXPECT_FALSE(fs::Exists(*os_, Root() + "/xpkg.acme.example.io/escaped.yaml").value_or(true));
  EXPECT_FALSE(fs::Exists(*os_, Entry("v2.0.0")).value_or(true));
  auto left = os_->ReadDir(Root() + "/xpkg.acme.example.io/acme");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "the temporary folder is removed";
}

TEST_F(LocalTest, VersionsAndDigestEntries) {
  const std::string pkg = "xpkg.acme.example.io/acme/platform";
  for (std::string v : {"v1.0.0", "v1.1.0-rc.1"}) {
    ParsedPackage p = Package(v);
    ASSERT_TRUE(cache_->Store(Dep(pkg, v), &p));
  }
  const std::string digest = "sha256:" + std::string(64, 'a');
  ParsedPackage p = Package(digest);
  ASSERT_TRUE(cache_->Store(Dep(pkg, digest), &p));
  EXPECT_TRUE(fs::DirExists(*os_, Root() + "/" + pkg + "@" + digest).value_or(false));
  ASSERT_TRUE(cache_->Get(Dep(pkg, digest)));

  auto versions = cache_->Versions(Dep(pkg, ""));
  ASSERT_TRUE(versions) << versions.error().Message();
  // Versions promises no order. Once sorted, the digest comes first, as s precedes v.
  std::sort(versions->begin(), versions->end());
  EXPECT_EQ(*versions, (std::vector<std::string>{digest, "v1.0.0", "v1.1.0-rc.1"}));

  // This package shares the acme folder with the stored entries, so the empty result comes from
  // the name prefix and not from a missing folder.
  auto none = cache_->Versions(Dep("xpkg.acme.example.io/acme/other", ""));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A root holding "@" (a home such as /home/jdoe@corp.example.com) leaves
  // the entries readable; an entry name with a second "@" is refused.
  auto at = NewLocal(dir_.path().string() + "/jdoe@c@che");
  ASSERT_TRUE(at);
  // An empty folder made by hand is enough, as Versions reads names and never opens an entry.
  ASSERT_TRUE(os_->MkdirAll(dir_.path().string() + "/jdoe@c@che/" + pkg + "@v1.0.0", 0755));
  auto under_at = (*at)->Versions(Dep(pkg, ""));
  ASSERT_TRUE(under_at) << under_at.error().Message();
  EXPECT_EQ(*under_at, (std::vector<std::string>{"v1.0.0"}));
  ASSERT_TRUE(os_->MkdirAll(dir_.path().string() + "/jdoe@c@che/" + pkg + "@v1.0.0@x", 0755));
  auto bad = (*at)->Versions(Dep(pkg, ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid version found");
}

TEST_F(LocalTest, CleanEmptiesTheRootAndKeepsIt) {
  // NewLocal creates nothing on disk, so this root does not exist when Clean runs.
  auto missing = NewLocal(dir_.path().string() + "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->Clean());

  ParsedPackage p = Package();
  ASSERT_TRUE(cache_->Store(Dep("xpkg.acme.example.io/acme/platform", "v1.0.0"), &p));
  ASSERT_TRUE(fs::WriteFile(*os_, Root() + "/loose-file", "x", 0644));
  ASSERT_TRUE(cache_->Clean());
  auto left = os_->ReadDir(Root());
  ASSERT_TRUE(left) << "the root stays";
  EXPECT_TRUE(left->empty());
}

TEST_F(LocalTest, SubscribersSeeChangesUntilClose) {
  // A second cache on the fixture's root; polling every 10 ms instead of the default 100 shortens
  // the wait for an event.
  auto c = NewLocal(Root(), {Local::WithWatchInterval(std::chrono::milliseconds(10))});
  ASSERT_TRUE(c);
  // Both subscribe before the store that makes the changes. The first call also creates the root
  // and starts the poller; the second only adds a channel.
  auto first = (*c)->Watch();
  auto second = (*c)->Watch();
  ParsedPackage p = Package();
  ASSERT_TRUE((*c)->Store(Dep("xpkg.acme.example.io/acme/platform", "v1.0.0"), &p));
  // Generous waits: these bound a hang, they are not timing assertions.
  EXPECT_TRUE(first->Receive(std::chrono::seconds(10)).has_value());
  // Each subscriber has its own channel, so the receive on the first took nothing from this one.
  EXPECT_TRUE(second->Receive(std::chrono::seconds(10)).has_value());

  // A subscriber that stops receiving does not keep Close from ending.
  (*c)->Close();
  (*c)->Close();
  EXPECT_TRUE(first->Closed());
  EXPECT_TRUE(second->Closed());
  auto late = (*c)->Watch();
  EXPECT_TRUE(late->Closed());
  // Returns without waiting out the time, since this channel is closed and never held an event.
  EXPECT_FALSE(late->Receive(std::chrono::milliseconds(1)).has_value());
}

}  // namespace
}  // namespace qo::xpkg::dep::cache
