// The remote sources against real peers: the Debian registry for images,
// git repositories served by file://, git daemon and smart HTTP, and a
// loopback web server.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/schemas/sources/sources.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/sha256.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/remote/remote.h"
#include "testing/gitserver/gitserver.h"
#include "testing/hostileregistry/hostileregistry.h"
#include "testing/httptest/server.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::schemas::sources {
namespace v1 = oci::v1;
namespace mutate = oci::mutate;
namespace layer = oci::layer;
namespace empty = oci::empty;
namespace {

using project::v2alpha1::APIGitReference;
using project::v2alpha1::APIHTTPReference;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<std::string> Files(fs::Fs& fsys) {
  std::vector<std::string> out;
  auto st = fs::Walk(fsys, ".", [&](const std::string& p, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    if (!info->IsDir()) out.push_back(p);
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// ---------------------------------------------------------------------------
// Images.

Result<v1::ImagePtr> PushImage(const ctx::Ctx& ctx, const std::string& ref_text,
                               std::vector<std::vector<layer::Entry>> layers) {
  v1::ImagePtr img = empty::Image();
  for (auto& entries : layers) img = mutate::AppendLayers(img, {QO_TRY(layer::FromEntries(entries))});
  auto ref = QO_TRY(name::ParseReference(ref_text));
  QO_TRY(remote::Write(ctx, ref, *img));
  return img;
}

TEST(ImagesSourceTest, TakesYAMLBelowThePathOfEveryImage) {
  QO_REQUIRE_REGISTRY(reg, {});
  auto bg = ctx::Background();
  auto one = PushImage(bg, reg->Host() + "/acme/crds:v1",
                       {{{"crds/a.YAML", "a: 1\n"}, {"crds/b.yml", "b: 1\n"}, {"crds/c.json", "{}"},
                         {"other/d.yaml", "d: 1\n"}, {"crds-old/e.yaml", "e: 1\n"}, {"crds/gone.yaml", "x: 1\n"}},
                        // A later layer deletes a file of an earlier one.
                        {{"crds/.wh.gone.yaml", ""}}});
  ASSERT_TRUE(one) << one.error().Message();
  auto two = PushImage(bg, reg->Host() + "/acme/more:v2", {{{"defs/x.yaml", "x: 2\n"}}});
  ASSERT_TRUE(two) << two.error().Message();

  auto r1 = name::ParseReference(reg->Host() + "/acme/crds:v1");
  auto r2 = name::ParseReference(reg->Host() + "/acme/more:v2");
  ASSERT_TRUE(r1 && r2);
  auto fetcher = std::make_shared<xpkg::dep::LocalFetcher>();
  auto src = NewImagesSource({NewImageSource(*r1, "crds"), NewImageSource(*r2, "defs")}, fetcher, {});
  EXPECT_EQ(src->ID(), "images://" + reg->Host() + "/acme/crds/crds;" + reg->Host() + "/acme/more/defs");

  auto v = src->Version(bg);
  ASSERT_TRUE(v) << v.error().Message();
  auto d1 = (*one)->Digest(bg);
  auto d2 = (*two)->Digest(bg);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*v, crypto::Sha256Hex(d1->String() + d2->String()));

  auto res = src->Resources(bg);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(Files(**res), (std::vector<std::string>{"crds/a.YAML", "crds/b.yml", "crds-old/e.yaml", "defs/x.yaml"}));
  auto info = (*res)->Stat("crds/a.YAML");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600u);

  // A retag does not change the ID; the version follows the digests.
  auto r3 = name::ParseReference(reg->Host() + "/acme/crds:latest");
  ASSERT_TRUE(r3);
  EXPECT_EQ(NewImagesSource({NewImageSource(*r3, "crds"), NewImageSource(*r2, "defs")}, fetcher, {})->ID(), src->ID());
}

// Definitions from an image whose layer comes altered, or stalls: none are
// taken, and the error names the layer's digest or the registry.
TEST(ImagesSourceTest, RefusesTamperedAndStalledLayers) {
  QO_REQUIRE_REGISTRY(reg, {});
  auto bg = ctx::Background();
  auto img = PushImage(bg, reg->Host() + "/acme/crds:v1", {{{"crds/a.yaml", "a: 1\n"}, {"crds/b.yaml", "b: 1\n"}}});
  ASSERT_TRUE(img) << img.error().Message();
  auto layers = (*img)->Layers(bg);
  ASSERT_TRUE(layers);
  auto digest = (*layers)[0]->Digest(bg);
  ASSERT_TRUE(digest);
  hostileregistry::Front front(reg->Port());
  ASSERT_TRUE(front.Start());
  peer::ScopedEnv idle("QO_HTTP_IDLE_TIMEOUT", "300ms");
  auto ref = name::ParseReference(front.Host() + "/acme/crds:v1");
  ASSERT_TRUE(ref);
  struct Case {
    std::string name;
    hostileregistry::Tamper tamper;
    std::string want;
  } cases[] = {
      {"bit flipped in the gzip header", {hostileregistry::Fault::kFlipBit, 4},
       "blob digest mismatch: expected " + digest->String()},
      {"stalled", {hostileregistry::Fault::kStall, 20}, "no data from " + front.Host() + " for 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    front.Clear();
    front.Set(digest->String(), c.tamper);
    auto src = NewImagesSource({NewImageSource(*ref, "crds")}, std::make_shared<xpkg::dep::LocalFetcher>(), {});
    auto res = src->Resources(bg);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
  }
}

TEST(ImagesSourceTest, RewritesReferencesAndNamesThemInErrors) {
  QO_REQUIRE_REGISTRY(reg, {});
  auto bg = ctx::Background();
  ASSERT_TRUE(PushImage(bg, reg->Host() + "/mirror/crds:v1", {{{"crds/a.yaml", "a: 1\n"}}}));
  auto fetcher = std::make_shared<xpkg::dep::LocalFetcher>();

  project::v2alpha1::ImageConfig cfg;
  cfg.match_images = {{.type = "Prefix", .prefix = "xpkg.example.io/acme"}};
  cfg.rewrite_image.prefix = reg->Host() + "/mirror";
  auto ref = name::ParseReference("xpkg.example.io/acme/crds:v1");
  ASSERT_TRUE(ref);
  auto src = NewImagesSource({NewImageSource(*ref, "crds")}, fetcher, {cfg});
  EXPECT_EQ(src->ID(), "images://xpkg.example.io/acme/crds/crds") << "the ID names the image as configured";
  auto res = src->Resources(bg);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(Files(**res), std::vector<std::string>{"crds/a.yaml"});

  auto missing = name::ParseReference(reg->Host() + "/mirror/none:v1");
  ASSERT_TRUE(missing);
  auto bad = NewImagesSource({NewImageSource(*missing, "crds")}, fetcher, {});
  auto v = bad->Version(bg);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Message().starts_with("failed to get descriptor for image " + reg->Host() + "/mirror/none:v1: "))
      << v.error().Message();
  auto r = bad->Resources(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to fetch image " + reg->Host() + "/mirror/none:v1: "))
      << r.error().Message();
}

// ---------------------------------------------------------------------------
// Git.

struct GitRepo {
  std::unique_ptr<gitserver::Repos> repos;
  std::string commit;
};

GitRepo MakeRepo() {
  GitRepo r;
  auto repos = gitserver::Repos::Make();
  EXPECT_TRUE(repos) << repos.error().Message();
  if (!repos) return r;
  r.repos = std::move(*repos);
  EXPECT_TRUE(r.repos->Create("apis"));
  auto c = r.repos->Commit("apis", "main",
                           {{"crds/a.yaml", "a: 1\n"}, {"crds/sub/b.yaml", "b: 1\n"}, {"README.md", "docs\n"},
                            {"empty/.keep", ""}});
  EXPECT_TRUE(c) << c.error().Message();
  if (c) r.commit = *c;
  return r;
}

TEST(GitSourceTest, ClonesOverEveryTransport) {
  QO_REQUIRE_GIT(git_program);
  GitRepo repo = MakeRepo();
  ASSERT_TRUE(repo.repos);
  auto bg = ctx::Background();
  auto daemon = gitserver::Daemon::Start(bg, *repo.repos, git_program);
  ASSERT_TRUE(daemon) << daemon.error().Message();
  auto web = gitserver::HttpServer::Start(*repo.repos, git_program, {.username = "bot", .password = "s3cr3t-token"});
  ASSERT_TRUE(web) << web.error().Message();

  struct Case {
    std::string label, url;
    std::shared_ptr<const git::AuthProvider> auth;
  };
  auto none = std::make_shared<git::HTTPSAuthProvider>();
  const Case cases[] = {
      {"file", repo.repos->FileURL("apis"), none},
      {"git daemon", (*daemon)->URL("apis"), none},
      {"smart http with a token", (*web)->URL("apis"), std::make_shared<git::HTTPSAuthProvider>("bot", "s3cr3t-token")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto src = NewGitSource({.repository = c.url, .ref = "main", .path = "crds"}, std::make_shared<git::DefaultCloner>(),
                            c.auth, "", SourceType(kSourceTypeCRD));
    EXPECT_EQ(src->ID(), "git://" + c.url + "/crds");
    auto v = src->Version(bg);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, repo.commit);
    auto res = src->Resources(bg);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(Files(**res), (std::vector<std::string>{"crds/a.yaml", "crds/sub/b.yaml"}));
  }

  // The whole tree without a path, git's own folder left out.
  auto whole = NewGitSource({.repository = repo.repos->FileURL("apis")}, std::make_shared<git::DefaultCloner>(), none, "",
                            SourceType(kSourceTypeOpenAPI));
  auto res = whole->Resources(bg);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(Files(**res),
            (std::vector<std::string>{"README.md", "crds/a.yaml", "crds/sub/b.yaml", "empty/.keep"}));
  EXPECT_EQ(whole->Type(), "openapi");
}

// Fails the first `failures` clones, then clones for real.
class FlakyCloner final : public git::Cloner {
 public:
  explicit FlakyCloner(int failures) : failures_(failures) {}
  Result<git::Reference> CloneRepository(const ctx::Ctx& ctx, const std::string& dir, const git::AuthProvider& auth,
                                         const git::CloneOptions& opts) const override {
    calls_.fetch_add(1);
    if (calls_.load() <= failures_) return Fail(Errorf("connection reset (call {})", calls_.load()));
    return git::DefaultCloner().CloneRepository(ctx, dir, auth, opts);
  }
  int Calls() const { return calls_.load(); }

 private:
  int failures_;
  mutable std::atomic<int> calls_{0};
};

TEST(GitSourceTest, ThreeAttemptsAndTheirErrors) {
  QO_REQUIRE_GIT(git_program);
  GitRepo repo = MakeRepo();
  ASSERT_TRUE(repo.repos);
  auto bg = ctx::Background();
  auto none = std::make_shared<git::HTTPSAuthProvider>();
  const std::string url = repo.repos->FileURL("apis");

  auto twice = std::make_shared<FlakyCloner>(2);
  auto ok = NewGitSource({.repository = url, .path = "crds"}, twice, none, "", SourceType(kSourceTypeCRD));
  auto res = ok->Resources(bg);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(twice->Calls(), 3);
  EXPECT_EQ(Files(**res).size(), 2u);
  auto again = ok->Version(bg);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, repo.commit);
  EXPECT_EQ(twice->Calls(), 3) << "the clone is kept for the rest of the run";

  auto always = std::make_shared<FlakyCloner>(3);
  auto failing = NewGitSource({.repository = url}, always, none, "", SourceType(kSourceTypeCRD));
  auto v = failing->Version(bg);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "failed to clone repository " + url +
                                     " after 3 attempts: clone attempt 3 failed: connection reset (call 3)");
}

// Clones nothing but an empty folder at the path asked for.
class EmptyCloner final : public git::Cloner {
 public:
  Result<git::Reference> CloneRepository(const ctx::Ctx&, const std::string& dir, const git::AuthProvider&,
                                         const git::CloneOptions& opts) const override {
    std::filesystem::create_directories(std::filesystem::path(dir) / opts.Path);
    return git::Reference{"HEAD", std::string(40, 'a')};
  }
};

TEST(GitSourceTest, VerificationAndMissingRefs) {
  QO_REQUIRE_GIT(git_program);
  GitRepo repo = MakeRepo();
  ASSERT_TRUE(repo.repos);
  auto bg = ctx::Background();
  auto none = std::make_shared<git::HTTPSAuthProvider>();
  const std::string url = repo.repos->FileURL("apis");

  auto empty = NewGitSource({.repository = url, .path = "crds"}, std::make_shared<EmptyCloner>(), none, "",
                            SourceType(kSourceTypeCRD));
  auto e = empty->Resources(bg);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "failed to clone repository " + url +
                                     " after 3 attempts: verification failed after attempt 3: no files found in "
                                     "cloned path crds");

  auto missing = NewGitSource({.repository = url, .ref = "no-such-branch"}, std::make_shared<git::DefaultCloner>(),
                              none, "", SourceType(kSourceTypeCRD));
  auto m = missing->Version(bg);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("failed to clone repository " + url +
                                              " after 3 attempts: clone attempt 3 failed: "))
      << m.error().Message();
}

TEST(GitSourceTest, TokensNeverShow) {
  QO_REQUIRE_GIT(git_program);
  GitRepo repo = MakeRepo();
  ASSERT_TRUE(repo.repos);
  auto web = gitserver::HttpServer::Start(*repo.repos, git_program, {.username = "bot", .password = "s3cr3t-token"});
  ASSERT_TRUE(web) << web.error().Message();
  auto bg = ctx::Background();
  // The token in the address is accepted for the clone but never shown.
  std::string url = (*web)->URL("apis");
  std::string with_token = "http://bot:s3cr3t-token@" + url.substr(std::string("http://").size());
  auto src = NewGitSource({.repository = with_token, .path = "crds"}, std::make_shared<git::DefaultCloner>(),
                          std::make_shared<git::HTTPSAuthProvider>(), "", SourceType(kSourceTypeCRD));
  EXPECT_EQ(src->ID().find("s3cr3t-token"), std::string::npos) << src->ID();
  auto v = src->Version(bg);
  ASSERT_TRUE(v) << v.error().Message();

  // A wrong token fails without showing it.
  std::string wrong = "http://bot:wr0ng-token@" + url.substr(std::string("http://").size());
  auto bad = NewGitSource({.repository = wrong}, std::make_shared<git::DefaultCloner>(),
                          std::make_shared<git::HTTPSAuthProvider>("bot", "an0ther-token"), "",
                          SourceType(kSourceTypeCRD));
  auto e = bad->Resources(bg);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message().find("wr0ng-token"), std::string::npos) << e.error().Message();
  EXPECT_EQ(e.error().Message().find("an0ther-token"), std::string::npos) << e.error().Message();
  EXPECT_EQ(bad->ID().find("wr0ng-token"), std::string::npos);
}

TEST(GitSourceTest, CancellationStopsTheAttempts) {
  QO_REQUIRE_GIT(git_program);
  GitRepo repo = MakeRepo();
  ASSERT_TRUE(repo.repos);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  auto calls = std::make_shared<FlakyCloner>(0);
  auto src = NewGitSource({.repository = repo.repos->FileURL("apis")}, calls, std::make_shared<git::HTTPSAuthProvider>(),
                          "", SourceType(kSourceTypeCRD));
  auto v = src->Version(c);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ctx::kCanceled)) << v.error().Message();
  EXPECT_EQ(calls->Calls(), 0);
}

// ---------------------------------------------------------------------------
// Web addresses.

class HTTPSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Get("/crds/bucket.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("kind: CustomResourceDefinition\n", "application/yaml");
    });
    srv_.Get("/missing.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("kind: CustomResourceDefinition\n", "application/yaml");
    });
    srv_.Get("/moved.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/crds/bucket.yaml", 302);
    });
    srv_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"openapi":"3.0.0"})", "application/json");
    });
    srv_.Get("/declared-too-large.yaml", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<size_t>(kMaxDocumentSize + 1), "application/yaml",
                               [this](size_t, size_t, httplib::DataSink&) {
                                 body_started_ = true;
                                 return false;
                               });
    });
    srv_.Get("/chunked-too-large.yaml", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/yaml", [this](size_t, httplib::DataSink& sink) {
        static const std::string block(1 << 20, '#');
        if (sent_ >= 150 * (1 << 20)) {
          sink.done();
          return true;
        }
        sent_ += block.size();
        return sink.write(block.data(), block.size());
      });
    });
    srv_.Get("/stall.yaml", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/yaml", [this](size_t, httplib::DataSink&) {
        // Holds the body back until the test ends or the client leaves.
        for (int i = 0; i < 500 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      });
    });
    ASSERT_TRUE(srv_.Start());
  }
  void TearDown() override {
    stop_ = true;
    srv_.Stop();
  }

  SourcePtr Source(const std::string& path, std::string_view type = kSourceTypeCRD) {
    return NewHTTPSource({.url = srv_.URL() + path}, SourceType(type));
  }

  httptest::Server srv_;
  std::atomic<bool> body_started_{false};
  std::atomic<int64_t> sent_{0};
  std::atomic<bool> stop_{false};
};

TEST_F(HTTPSourceTest, Downloads) {
  auto bg = ctx::Background();
  struct Case {
    std::string label, path, type, file;
  };
  const Case cases[] = {
      {"a named document", "/crds/bucket.yaml", "crd", "bucket.yaml"},
      {"a redirect keeps the address's name", "/moved.yaml", "crd", "moved.yaml"},
      {"the root of an openapi source", "/", "openapi", "openapi.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto src = Source(c.path, c.type);
    EXPECT_EQ(src->ID(), "http://" + srv_.URL() + c.path);
    auto res = src->Resources(bg);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(Files(**res), std::vector<std::string>{c.file});
    auto info = (*res)->Stat(c.file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Perm(), 0644u);
  }

  auto src = Source("/crds/bucket.yaml");
  auto v = src->Version(bg);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, crypto::Sha256Hex("kind: CustomResourceDefinition\n"));
  size_t requests = srv_.Requests().size();
  ASSERT_TRUE(src->Version(bg));
  ASSERT_TRUE(src->Resources(bg));
  EXPECT_EQ(srv_.Requests().size(), requests) << "fetched once per source";

  // A JSON document of a "crd" source is stored but not hashed.
  auto root = Source("/", kSourceTypeCRD);
  auto rv = root->Version(bg);
  ASSERT_TRUE(rv);
  EXPECT_EQ(*rv, kEmptyDigest);
}

TEST_F(HTTPSourceTest, Refusals) {
  auto bg = ctx::Background();
  const std::string max = std::to_string(kMaxDocumentSize);
  struct Case {
    std::string label;
    std::string url;
    std::string want;  // the whole message, or its start when ending in "*"
  };
  const Case cases[] = {
      {"404 with documents in the body", srv_.URL() + "/missing.yaml", "unexpected status code: 404"},
      {"ftp", "ftp://example.com/crd.yaml", "unsupported URL scheme: ftp"},
      {"declared length above the limit", srv_.URL() + "/declared-too-large.yaml",
       "content too large: " + std::to_string(kMaxDocumentSize + 1) + " bytes (max: " + max + ") at " + srv_.URL() +
           "/declared-too-large.yaml"},
      {"chunked body above the limit", srv_.URL() + "/chunked-too-large.yaml",
       "content too large: more than " + max + " bytes (max: " + max + ") at " + srv_.URL() + "/chunked-too-large.yaml"},
      {"nobody listening", "http://127.0.0.1:1/x.yaml", "failed to fetch URL: Get \"http://127.0.0.1:1/x.yaml\": *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto src = NewHTTPSource({.url = c.url}, SourceType(kSourceTypeCRD));
    auto v = src->Version(bg);
    ASSERT_FALSE(v);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(v.error().Message().starts_with(c.want.substr(0, c.want.size() - 1))) << v.error().Message();
    } else {
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }

  // A scheme in capitals is accepted.
  std::string upper = "HTTP" + srv_.URL().substr(4) + "/crds/bucket.yaml";
  auto ok = NewHTTPSource({.url = upper}, SourceType(kSourceTypeCRD))->Resources(bg);
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_F(HTTPSourceTest, PasswordsNeverShow) {
  auto bg = ctx::Background();
  std::string url = "http://user:s3cr3t@127.0.0.1:" + std::to_string(srv_.port()) + "/missing.yaml";
  auto src = NewHTTPSource({.url = url}, SourceType(kSourceTypeCRD));
  EXPECT_EQ(src->ID(), "http://http://user:***@127.0.0.1:" + std::to_string(srv_.port()) + "/missing.yaml");
  auto refused = NewHTTPSource({.url = "http://user:s3cr3t@127.0.0.1:1/x.yaml"}, SourceType(kSourceTypeCRD));
  auto e = refused->Resources(bg);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message().find("s3cr3t"), std::string::npos) << e.error().Message();
}

TEST_F(HTTPSourceTest, CancellationEndsTheDownload) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::jthread canceller([cancel = std::move(cancel)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = Source("/stall.yaml")->Resources(c);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ctx::kCanceled)) << res.error().Message();
  EXPECT_TRUE(res.error().Message().starts_with("failed to fetch URL: ")) << res.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace qo::schemas::sources
