// The resolver against a real registry, and its error paths with a
// scripted fetcher.
#include "internal/xpkg/dep/resolver.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib/oci/random/random.h"
#include "lib/oci/remote/remote.h"
#include "lib/oci/remote/transport.h"
#include "testing/registry/registry.h"

namespace qo::xpkg::dep {
namespace {

// Builds a dependency from the two fields the resolver reads here, leaving the others at their
// defaults.
Dependency Dep(std::string package, std::string constraints) {
  Dependency d;
  d.package = std::move(package);
  d.constraints = std::move(constraints);
  return d;
}

// Fixture for tests that push images to a registry and resolve them with the default LocalFetcher,
// so tag listing, manifest requests and real error responses are all exercised.
class RegistryResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_REGISTRY(reg, {});
    // `reg` is local to SetUp; moving it into the fixture keeps the registry available to the test
    // body.
    reg_ = std::move(reg);
  }

  // Pushes one small image under each tag of `repo`; returns the digests.
  std::map<std::string, std::string> Push(const std::string& repo, const std::vector<std::string>& tags) {
    std::map<std::string, std::string> digests;
    // The seed grows with each tag so that the images differ. Otherwise a digest check could not
    // tell which tag had been resolved. It starts again at 1 on every call.
    uint64_t seed = 1;
    for (const auto& t : tags) {
      auto img = oci::random::Image(256, 1, seed++);
      auto ref = name::ParseReference(reg_->Host() + "/" + repo + ":" + t);
      EXPECT_TRUE(ref) << ref.error().Message();
      auto st = remote::Write(ctx::Background(), *ref, *img);
      EXPECT_TRUE(st) << st.error().Message();
      auto d = img->Digest(ctx::Background());
      EXPECT_TRUE(d);
      digests[t] = d->String();
    }
    return digests;
  }

  std::string Pkg(const std::string& repo) const { return reg_->Host() + "/" + repo; }

  std::unique_ptr<registry::Registry> reg_;
};

TEST_F(RegistryResolverTest, ResolvesTagsByConstraint) {
  // The mix is deliberate: "latest" is not a version and must be ignored, and v1.2.0-rc.1 sorts
  // above v1.1.0 but may be chosen only when the constraint itself names a pre-release.
  Push("acme/provider", {"v0.9.0", "v1.0.0", "v1.1.0", "latest", "v1.2.0-rc.1"});
  // Four versions, one more than the error message lists, so the test sees v0.1.0 cut off.
  Push("acme/old", {"v0.1.0", "v0.2.0", "v0.3.0", "v0.4.0"});
  Push("acme/untagged", {"latest"});
  Resolver r;
  struct Case {
    std::string name;
    Dependency dep;
    std::string want;      // the tag, when it resolves
    std::string want_err;  // else the error
  };
  const Case cases[] = {
      {"constraint", Dep(Pkg("acme/provider"), ">=v1.0.0"), "v1.1.0", ""},
      {"empty constraint: highest release", Dep(Pkg("acme/provider"), ""), "v1.1.0", ""},
      {"pre-release named", Dep(Pkg("acme/provider"), ">=v1.2.0-rc.0"), "v1.2.0-rc.1", ""},
      {"caret", Dep(Pkg("acme/provider"), "^0.9"), "v0.9.0", ""},
      {"plain version as written", Dep(Pkg("acme/provider"), "v1.0.0"), "v1.0.0", ""},
      {"no match lists the latest three", Dep(Pkg("acme/old"), ">=v1.0.0"), "",
       "supplied version does not match an existing version. Latest available versions: [v0.2.0 v0.3.0 v0.4.0]"},
      {"no versions at all", Dep(Pkg("acme/untagged"), ">=v1.0.0"), "",
       "supplied version does not match an existing version. Latest available versions: []"},
      {"missing tag", Dep(Pkg("acme/provider"), "v2.0.0"), "",
       "failed to fetch digest " + Pkg("acme/provider") + ": supplied tag does not exist in the registry: "},
      {"bad constraint", Dep(Pkg("acme/provider"), "not a version!"), "", "invalid dependency constraint: "},
      {"malformed pre-release", Dep(Pkg("acme/provider"), "v1.0.0-01"), "", "version segment starts with 0"},
      {"bad reference", Dep("Not/A/Valid:Ref:x", ">=v1"), "", "invalid package reference: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.ResolveTag(ctx::Background(), c.dep);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      // rfind with position 0 can match only at the start, so this is a prefix test. Several
      // wanted errors end in ": " because the text after it comes from the registry or a parser
      // and is not pinned down.
      EXPECT_EQ(got.error().Message().rfind(c.want_err, 0), 0u) << got.error().Message();
    }
  }
}

TEST_F(RegistryResolverTest, ResolvesDigestsAndImages) {
  auto digests = Push("acme/fn", {"v1.0.0", "v1.1.0"});
  Resolver r;
  auto d = r.ResolveDigest(ctx::Background(), Dep(Pkg("acme/fn"), "v1.1.0"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, digests["v1.1.0"]);
  // A digest in the version is the manifest reference.
  auto same = r.ResolveDigest(ctx::Background(), Dep(Pkg("acme/fn"), digests["v1.0.0"]));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(*same, digests["v1.0.0"]);
  auto missing = r.ResolveDigest(ctx::Background(), Dep(Pkg("acme/fn"), "v9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("supplied tag does not exist in the registry", 0), 0u)
      << missing.error().Message();

  // Both tags satisfy the lower bound, but the upper one excludes v1.1.0, so the lower version has
  // to win.
  auto by_tag = r.ResolveImage(ctx::Background(), Dep(Pkg("acme/fn"), ">=v1.0.0 <v1.1.0"));
  ASSERT_TRUE(by_tag) << by_tag.error().Message();
  EXPECT_EQ(by_tag->version, "v1.0.0");
  // The descriptor and the image come from separate requests, so each is compared with the digest
  // that was pushed.
  EXPECT_EQ(by_tag->descriptor.digest.String(), digests["v1.0.0"]);
  auto img_digest = by_tag->image->Digest(ctx::Background());
  ASSERT_TRUE(img_digest);
  EXPECT_EQ(img_digest->String(), digests["v1.0.0"]);

  auto by_digest = r.ResolveImage(ctx::Background(), Dep(Pkg("acme/fn"), digests["v1.1.0"]));
  ASSERT_TRUE(by_digest) << by_digest.error().Message();
  EXPECT_EQ(by_digest->version, digests["v1.1.0"]);

  // The expected prefix holds the constraint right after the package, as in "acme/fn:>=v2",
  // followed by ResolveTag's own message.
  auto unresolved = r.ResolveImage(ctx::Background(), Dep(Pkg("acme/fn"), ">=v2"));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Message().rfind("failed to resolve " + Pkg("acme/fn") + ":>=v2: supplied version", 0),
            0u)
      << unresolved.error().Message();
}

TEST_F(RegistryResolverTest, RewritesPackagesWithImageConfigs) {
  // Only the mirror repository is filled, so the lookup can succeed only if the name was
  // rewritten.
  Push("mirror/provider", {"v1.0.0"});
  project::v2alpha1::ImageConfig config;
  config.match_images.push_back({.type = "Prefix", .prefix = "xpkg.example.com/acme"});
  // The matched prefix is swapped for this one: "xpkg.example.com/acme/provider" is looked up as
  // "provider" under the test registry's "mirror".
  config.rewrite_image.prefix = Pkg("mirror");
  Resolver r({Resolver::WithImageConfig({config})});
  auto got = r.ResolveImage(ctx::Background(), Dep("xpkg.example.com/acme/provider", ">=v1"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->version, "v1.0.0");
}

// A fetcher that answers from a script and counts the calls.
class ScriptedFetcher final : public Fetcher {
 public:
  Result<oci::v1::ImagePtr> Fetch(const ctx::Ctx&, const name::Reference&) const override {
    // Counted even though the call fails, as in the other methods, so a test can see that a
    // request was attempted.
    ++fetches;
    return Fail("no fetch here");
  }
  Result<oci::v1::Descriptor> Head(const ctx::Ctx&, const name::Reference& ref) const override {
    ++heads;
    last_head = ref.String();
    if (head_error) return Fail(*head_error);
    // An empty descriptor is enough for ResolveTag, which checks only that the request succeeded.
    return oci::v1::Descriptor{};
  }
  Result<std::vector<std::string>> Tags(const ctx::Ctx&, const name::Reference&) const override {
    ++lists;
    return std::vector<std::string>{"v1.0.0"};
  }
  // These are mutable because the Fetcher interface is const. The counters are atomic, but
  // `last_head` is a plain string, so the fetcher suits calls from one thread.
  mutable std::atomic<int> fetches{0}, heads{0}, lists{0};
  mutable std::string last_head;
  // When set, Head returns this error instead of a descriptor; it must be set before the resolver
  // is called.
  std::optional<Error> head_error;
};

// A plain version is confirmed by one Head and needs no tag list. "v1.2" must also come back as
// written, not filled out to "v1.2.0", since the tag in the registry is spelled that way.
TEST(ResolverTest, APlainVersionCostsOneManifestRequest) {
  auto f = std::make_shared<ScriptedFetcher>();
  Resolver r({Resolver::WithFetcher(f)});
  auto got = r.ResolveTag(ctx::Background(), Dep("xpkg.example.com/acme/p", "v1.2"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "v1.2");
  EXPECT_EQ(f->heads, 1);
  EXPECT_EQ(f->lists, 0);
  EXPECT_EQ(f->last_head, "xpkg.example.com/acme/p:v1.2");
}

TEST(ResolverTest, RegistryFailuresOtherThanNotFoundKeepTheirText) {
  auto f = std::make_shared<ScriptedFetcher>();
  // The error has the kind ResolveDigest looks for but is not a 404, so it must come back without
  // the "supplied tag does not exist" prefix.
  f->head_error = New("GET https://x/v2/p/manifests/v1: UNAUTHORIZED: authentication required")
                      .WithKind(remote::kTransportError);
  Resolver r({Resolver::WithFetcher(f)});
  auto got = r.ResolveDigest(ctx::Background(), Dep("xpkg.example.com/acme/p", "v1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "GET https://x/v2/p/manifests/v1: UNAUTHORIZED: authentication required");
}

TEST(ResolverTest, IsDigest) {
  // 64 is the length for sha256; the cases below vary the algorithm, the letter case and the
  // length one at a time around it.
  const std::string hex64(64, 'a');
  struct Case {
    std::string constraints;
    bool want;
  };
  const Case cases[] = {
      {"sha256:" + hex64, true},
      {"sha384:" + std::string(96, '0'), true},
      {"sha512:" + std::string(128, 'f'), true},
      {"sha256:" + std::string(64, 'A'), false},
      {"sha256:" + hex64.substr(1), false},
      {"md5:" + std::string(32, 'a'), false},
      {"v1.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraints);
    EXPECT_EQ(IsDigest(Dep("xpkg.example.com/acme/p", c.constraints)), c.want);
  }
  // Not a digest, and no constraint either.
  Resolver r({Resolver::WithFetcher(std::make_shared<ScriptedFetcher>())});
  // The scripted Head would succeed, so this failure can come only from parsing: the upper-case
  // text is neither a version nor a constraint.
  auto upper = r.ResolveTag(ctx::Background(), Dep("xpkg.example.com/acme/p", "sha256:" + std::string(64, 'A')));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message().rfind("invalid dependency constraint", 0), 0u) << upper.error().Message();
}

}  // namespace
}  // namespace qo::xpkg::dep
