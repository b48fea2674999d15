/*
 * Runs pushes against a test registry and a fake cloud API, then checks what each of them
 * received. Helpers build images and projects in memory, and a recorder thread collects progress
 * events while a push is running. The push tests compare whole request and event lists, so an
 * extra call fails them just as a missing one does. Sorting and repository selection are covered
 * by tables that need no server.
 */
#include "internal/project/push/push.h"

#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/oci/remote/remote.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/sandbox.h"
#include "testing/registry/registry.h"

namespace qo::project::push {
namespace {

ctx::Ctx bg = ctx::Background();

// If setting the platform fails, the expectation is recorded and the plain image returned, so the
// caller still has an image to work with. Different seeds give images with different content.
v1::ImagePtr Arch(const std::string& arch, uint64_t seed) {
  v1::ImagePtr img = oci::random::Image(512, 2, seed);
  auto out = oci::mutate::Platform(bg, img, v1::Platform{.architecture = arch, .os = "linux"});
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : img;
}

// The images of a build of `repo` with the functions `fns`, each for amd64
// and arm64.
ImageTagMap Build(const std::string& repo, const std::vector<std::string>& fns) {
  // Uses the tag layout SortImages expects: for "host/acme/demo" and "fn" the keys are
  // "host/acme/demo:configuration", "host/acme/demo_fn:amd64" and "host/acme/demo_fn:arm64".
  ImageTagMap m;
  m[repo + ":configuration"] = oci::random::Image(256, 1, 1);
  // Counts up for every image, so two functions use 10 to 13, clear of the configuration's seed 1.
  uint64_t seed = 10;
  for (const auto& fn : fns) {
    for (const std::string arch : {"amd64", "arm64"}) m[repo + "_" + fn + ":" + arch] = Arch(arch, seed++);
  }
  return m;
}

// Push reads only the repository; the rest of the project is left at its defaults.
v2alpha1::Project ProjectOf(const std::string& repo) {
  v2alpha1::Project p;
  p.metadata.name = "demo";
  p.spec.emplace();
  p.spec->repository = repo;
  return p;
}

// The registry and API addresses are separate so that a test can aim cloud calls at the fake
// server while choosing independently whether the registry counts as the Morvane one. The default
// "user" token type is one for which repositories are managed.
morvane::Context ContextFor(const std::string& registry_url, const std::string& api_url,
                            const std::string& token_type = "user") {
  morvane::Context c;
  c.RegistryEndpoint = boost::urls::url(registry_url);
  c.APIEndpoint = boost::urls::url(api_url);
  c.Organization = "acme";
  c.Profile.TokenType = token_type;
  c.Profile.Session = "session-of-alice";
  return c;
}

// Drains a channel on its own thread while a push runs.
class Recorder {
 public:
  // The thread starts in the constructor and uses the other two members, so it must stay declared
  // after them: members are initialized in the order of their declaration. The loop ends when
  // Receive yields nothing after the close.
  Recorder() : thread_([this] {
      while (auto e = ch_.Receive()) events_.push_back(e->Text + " " + e->Status);
    }) {}
  async::EventChannel* Channel() { return &ch_; }
  // Must be called once on every path: destroying a std::thread that is still joinable terminates
  // the process. The tests therefore call it right after Push, before an assertion can return
  // early. Reading the events needs no lock because the join has ended the only writer.
  std::vector<std::string> Stop() {
    ch_.Close();
    thread_.join();
    return events_;
  }

 private:
  async::EventChannel ch_{1};
  std::vector<std::string> events_;
  std::thread thread_;
};

// Architectures in the index behind a reference, sorted so that the comparison does not depend on
// the order in the index. An entry without a platform shows as "?". A reference or index that
// cannot be read gives a recorded failure and an empty list.
std::vector<std::string> Platforms(const std::string& ref_text) {
  auto ref = name::ParseReference(ref_text);
  EXPECT_TRUE(ref);
  if (!ref) return {};
  auto idx = remote::Index(bg, *ref);
  EXPECT_TRUE(idx) << idx.error().Message();
  if (!idx) return {};
  auto im = (*idx)->IndexManifest(bg);
  EXPECT_TRUE(im);
  std::vector<std::string> out;
  for (const auto& d : im->manifests) out.push_back(d.platform ? d.platform->architecture : "?");
  std::ranges::sort(out);
  return out;
}

// Every failure counts as "no tag", including a reference that does not parse, so a false result
// alone does not say why.
bool HasTag(const std::string& ref_text) {
  auto ref = name::ParseReference(ref_text);
  return ref && remote::Head(bg, *ref).has_value();
}

TEST(PushTest, FunctionsAsIndexesThenTheConfigurationLast) {
  // The access log is what reg->Requests() reads further down to check the order of writes.
  QO_REQUIRE_REGISTRY(reg, {.access_log = true});
  fakecloud::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  morvane::Context c = ContextFor("http://" + reg->Host(), cloud.URL());
  std::string repo = reg->Host() + "/acme/demo";

  Recorder rec;
  // With one function at a time the event and request lists have a single possible order. The
  // functions then run by repository name, as they come out of a sorted map.
  auto pusher = NewPusher({PushWithMorvaneContext(&c), PushWithMaxConcurrency(1)});
  auto pushed = pusher->Push(bg, ProjectOf(repo), Build(repo, {"fn-a", "fn-b"}),
                             {PushWithTag("v0.1.0"), PushWithEventChannel(rec.Channel())});
  // Stopped before the first assertion on the result, so that a failed push still joins the
  // thread.
  auto events = rec.Stop();
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_EQ(pushed->String(), repo + ":v0.1.0");

  EXPECT_EQ(Platforms(repo + "_fn-a:v0.1.0"), (std::vector<std::string>{"amd64", "arm64"}));
  EXPECT_EQ(Platforms(repo + "_fn-b:v0.1.0"), (std::vector<std::string>{"amd64", "arm64"}));
  EXPECT_TRUE(HasTag(repo + ":v0.1.0"));

  // Each repository is looked up, then created private.
  EXPECT_EQ(fakecloud::RequestLines(cloud),
            (std::vector<std::string>{"GET /v1/repositories/acme/demo", "PUT /v1/repositories/acme/demo",
                                      "GET /v1/repositories/acme/demo_fn-a", "PUT /v1/repositories/acme/demo_fn-a",
                                      "GET /v1/repositories/acme/demo_fn-b", "PUT /v1/repositories/acme/demo_fn-b"}));
  // The last cloud request is the creation for fn-b, so this body shows the visibility used when
  // no option asks for public.
  EXPECT_EQ(cloud.Last().body, "{\"public\":false,\"publish\":false}\n");

  EXPECT_EQ(events, (std::vector<std::string>{
                        "Ensuring repository exists started",
                        "Ensuring repository exists success",
                        "Pushing function package " + repo + "_fn-a started",
                        "Pushing function package " + repo + "_fn-a success",
                        "Pushing function package " + repo + "_fn-b started",
                        "Pushing function package " + repo + "_fn-b success",
                        "Pushing configuration image " + repo + ":v0.1.0 started",
                        "Pushing configuration image " + repo + ":v0.1.0 success",
                    }));

  // Within each repository no manifest is written before its last blob,
  // and the configuration's tag is the very last write.
  std::map<std::string, size_t> last_blob, first_manifest;
  // Blob and manifest writes in the order they arrived. The two maps hold positions in this list,
  // which makes "before" a plain comparison of numbers.
  std::vector<std::string> writes;
  // The repository is the second group of the blob pattern, after the method, but the first group
  // of the manifest pattern. Reads such as HEAD or GET match neither and are left out.
  std::regex blob(R"(^(PUT|POST|PATCH) /v2/(.+)/blobs/uploads/.*)"), manifest(R"(^PUT /v2/(.+)/manifests/(.+)$)");
  for (const auto& line : reg->Requests()) {
    std::smatch m;
    if (std::regex_match(line, m, blob)) {
      // Overwritten on each match, so the last blob write remains, whereas try_emplace below keeps
      // the first manifest. If a repository's blobs sit at 0 to 5 and its manifests from 6 on, the
      // check is 5 < 6.
      last_blob[m[2]] = writes.size();
      writes.push_back(line);
    } else if (std::regex_match(line, m, manifest)) {
      first_manifest.try_emplace(m[1], writes.size());
      writes.push_back(line);
    }
  }
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), "PUT /v2/acme/demo/manifests/v0.1.0");
  // One repository for the configuration and one for each of the two functions.
  ASSERT_EQ(first_manifest.size(), 3u);
  for (const auto& [r, i] : first_manifest) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(last_blob.contains(r));
    EXPECT_LT(last_blob[r], i);
  }
}

TEST(PushTest, RepositoriesInTheCloud) {
  QO_REQUIRE_REGISTRY(reg, {});
  struct Case {
    std::string label;
    std::string token_type = "user";
    std::string registry_endpoint;  // empty: the test registry
    std::string repo_path = "acme/demo";
    bool pub = false;
    std::function<void(fakecloud::FakeCloud&)> setup;
    std::vector<std::string> want_requests;
    std::string want_body;  // of the last request
    std::string want_error;
  };
  // An empty want_requests is a real expectation: the push must not contact the cloud at all. The
  // cases push a single function, so the request order is fixed even with the default concurrency.
  // A repository without an organization fails before its lookup, hence no requests there either.
  const std::vector<Case> cases = {
      {.label = "a robot makes no cloud call", .token_type = "robot", .want_requests = {}},
      {.label = "another registry makes no cloud call",
       .registry_endpoint = "https://xpkg.example.io",
       .want_requests = {}},
      {.label = "a registry whose name only begins with the Morvane host is another registry",
       .registry_endpoint = "http://127.0.0",
       .want_requests = {}},
      {.label = "existing repositories are left as they are, also when asked for public ones",
       .pub = true,
       .setup =
           [](fakecloud::FakeCloud& cloud) {
             // Seeding both names makes the lookups succeed, so no PUT may follow even though the
             // case asks for public repositories.
             for (const char* n : {"demo", "demo_fn"}) {
               cloud.Seed(std::string("/v1/repositories/acme/") + n, R"({"repositoryId":1,"name":"x"})");
             }
           },
       .want_requests = {"GET /v1/repositories/acme/demo", "GET /v1/repositories/acme/demo_fn"}},
      {.label = "public repositories",
       .pub = true,
       .want_requests = {"GET /v1/repositories/acme/demo", "PUT /v1/repositories/acme/demo",
                         "GET /v1/repositories/acme/demo_fn", "PUT /v1/repositories/acme/demo_fn"},
       .want_body = "{\"public\":true,\"publish\":false}\n"},
      {.label = "a repository without organization",
       .repo_path = "demo",
       .want_requests = {},
       .want_error = "invalid repository: must be of the form <organization>/<name>"},
      {.label = "a failing lookup",
       .setup = [](fakecloud::FakeCloud& cloud) { cloud.Respond("GET", "/v1/repositories/acme/demo",
                                                                fakecloud::Reply::Error(500, "boom")); },
       .want_requests = {"GET /v1/repositories/acme/demo"},
       .want_error = "failed to search repository: boom"},
      {.label = "a failing creation of a function repository stops before the configuration",
       .setup = [](fakecloud::FakeCloud& cloud) { cloud.Respond("PUT", "/v1/repositories/acme/demo_fn",
                                                                fakecloud::Reply::Error(403, "denied")); },
       .want_requests = {"GET /v1/repositories/acme/demo", "PUT /v1/repositories/acme/demo",
                         "GET /v1/repositories/acme/demo_fn", "PUT /v1/repositories/acme/demo_fn"},
       .want_error = "failed to create repository for function \"REPO_fn\": failed to create repository: denied"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    fakecloud::FakeCloud cloud;
    ASSERT_TRUE(cloud.Start());
    if (tc.setup) tc.setup(cloud);
    // Only the context's idea of the Morvane registry changes here. The images go to the test
    // registry in every case, since `repo` is built from its host.
    morvane::Context c = ContextFor(tc.registry_endpoint.empty() ? "http://" + reg->Host() : tc.registry_endpoint,
                                    cloud.URL(), tc.token_type);
    // A tag per case, so that no case sees another's pushes.
    std::string repo = reg->Host() + "/" + tc.repo_path;
    std::string tag = "v" + std::to_string(++n);
    auto pushed = NewPusher({PushWithMorvaneContext(&c)})
                      ->Push(bg, ProjectOf(repo), Build(repo, {"fn"}),
                             {PushWithTag(tag), PushWithCreatePublicRepositories(tc.pub)});
    // Checked for failing cases too, because it shows how far a push got before it stopped.
    EXPECT_EQ(fakecloud::RequestLines(cloud), tc.want_requests);
    if (!tc.want_body.empty()) {
      EXPECT_EQ(cloud.Last().body, tc.want_body);
    }
    if (tc.want_error.empty()) {
      ASSERT_TRUE(pushed) << pushed.error().Message();
      EXPECT_TRUE(HasTag(repo + ":" + tag));
      EXPECT_TRUE(HasTag(repo + "_fn:" + tag));
    } else {
      ASSERT_FALSE(pushed);
      std::string want = tc.want_error;
      // The registry's address is known only at run time, so the table writes REPO where the full
      // repository name belongs. Messages without it are left alone.
      if (auto at = want.find("REPO"); at != std::string::npos) want.replace(at, 4, repo);
      EXPECT_EQ(pushed.error().Message(), want);
      // Whatever step failed, the configuration's tag must be absent.
      EXPECT_FALSE(HasTag(repo + ":" + tag));
    }
  }
}

TEST(PushTest, OneTagForEverythingAndOneFunctionAtATime) {
  QO_REQUIRE_REGISTRY(reg, {});
  std::string repo = reg->Host() + "/acme/demo";
  Recorder rec;
  // No context: nothing counts as a Morvane repository. Zero counts as one.
  auto pushed = NewPusher({PushWithMaxConcurrency(0)})
                    ->Push(bg, ProjectOf(repo), Build(repo, {"a", "b", "c"}), {PushWithEventChannel(rec.Channel())});
  auto events = rec.Stop();
  ASSERT_TRUE(pushed) << pushed.error().Message();
  // No tag option is given, so this is the default built from the clock; only its form can be
  // checked.
  EXPECT_TRUE(std::regex_match(pushed->TagStr(), std::regex("v0\\.0\\.0-[0-9]+"))) << pushed->TagStr();
  for (const char* fn : {"_a", "_b", "_c"}) {
    // The list must hold exactly one tag. A leftover "amd64" or "arm64" would mean that build tags
    // had reached the registry.
    auto tags = remote::List(bg, *name::Repository::New(repo + fn));
    ASSERT_TRUE(tags) << tags.error().Message();
    EXPECT_EQ(*tags, std::vector<std::string>{pushed->TagStr()});
  }
  // One place only: every function's events come as one started/success pair.
  ASSERT_EQ(events.size(), 8u);
  // Visits the pairs at 0, 2 and 4 and leaves out the configuration's at 6. Had two functions
  // overlapped, the entry after a "started" could belong to another function.
  for (size_t i = 0; i < 6; i += 2) {
    std::string started = events[i];
    ASSERT_TRUE(started.ends_with(" started")) << started;
    // Removes the 7 letters of "started" but keeps the space, so the same title with "success" is
    // expected next.
    EXPECT_EQ(events[i + 1], started.substr(0, started.size() - 7) + "success");
  }
}

TEST(PushTest, ConfigurationOnlyAndWrongRepository) {
  QO_REQUIRE_REGISTRY(reg, {});
  std::string repo = reg->Host() + "/acme/solo";
  auto pusher = NewPusher();
  // An empty function list leaves the task group with nothing to run, and the push goes straight
  // on to the configuration.
  auto pushed = pusher->Push(bg, ProjectOf(repo), Build(repo, {}), {PushWithTag("v1")});
  ASSERT_TRUE(pushed) << pushed.error().Message();
  auto catalog = remote::Catalog(bg, *name::Registry::New(reg->Host()));
  ASSERT_TRUE(catalog) << catalog.error().Message();
  // Holds only while this is the sole successful push to this registry, so it comes before the
  // failing pushes below.
  EXPECT_EQ(*catalog, std::vector<std::string>{"acme/solo"});

  // The images carry the tag of acme/solo while the project names acme/other, so none of them
  // qualifies as the configuration.
  auto other = pusher->Push(bg, ProjectOf(reg->Host() + "/acme/other"), Build(repo, {"fn"}), {PushWithTag("v1")});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "failed to find configuration image");
  // The tag is parsed before the images are sorted, so this error comes first although the images
  // would not match either.
  auto bad = pusher->Push(bg, ProjectOf("Not A Repo"), Build(repo, {}), {PushWithTag("v1")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to construct image tag: ")) << bad.error().Message();
}

TEST(SortImagesTest, Cases) {
  // Separate image objects, so that handing back the wrong one as the configuration would show.
  v1::ImagePtr cfg = oci::random::Image(16, 1, 1), a1 = oci::random::Image(16, 1, 2),
               a2 = oci::random::Image(16, 1, 3), b1 = oci::random::Image(16, 1, 4);
  struct Case {
    std::string label;
    ImageTagMap images;
    std::string repository;
    // Full repository name to number of images, enough to show the grouping without comparing the
    // images themselves.
    std::map<std::string, size_t> want_functions;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"configuration only", {{"xpkg.example.io/acme/demo:configuration", cfg}}, "xpkg.example.io/acme/demo", {}, ""},
      {"functions grouped by repository",
       {{"xpkg.example.io/acme/demo:configuration", cfg},
        {"xpkg.example.io/acme/demo_a:amd64", a1},
        {"xpkg.example.io/acme/demo_a:arm64", a2},
        {"xpkg.example.io/acme/demo_b:amd64", b1}},
       "xpkg.example.io/acme/demo",
       {{"xpkg.example.io/acme/demo_a", 2}, {"xpkg.example.io/acme/demo_b", 1}},
       ""},
      {"built for another repository",
       {{"xpkg.example.io/acme/demo:configuration", cfg}},
       "xpkg.example.io/zeta/demo",
       {},
       "failed to find configuration image"},
      {"a repository without registry",
       {{"xpkg.example.io/acme/demo:configuration", cfg}},
       "acme/demo",
       {},
       "failed to construct configuration tag: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto sorted = SortImages(tc.images, tc.repository);
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(sorted);
      // Compared by prefix because the text after the colon comes from the name parser.
      EXPECT_TRUE(sorted.error().Message().starts_with(tc.want_error)) << sorted.error().Message();
      continue;
    }
    ASSERT_TRUE(sorted) << sorted.error().Message();
    // Expects the very image that was put in, not a copy with the same content.
    EXPECT_EQ(sorted->configuration, cfg);
    std::map<std::string, size_t> got;
    for (const auto& [r, fn] : sorted->functions) {
      got[r] = fn.images.size();
      // The map key and the parsed repository must agree, since Push builds the tag from the key
      // and asks about management with the parsed form.
      EXPECT_EQ(fn.repository.Name(), r);
    }
    EXPECT_EQ(got, tc.want_functions);
  }
}

TEST(DetermineRepositoryTest, Cases) {
  struct Case {
    std::string label;
    std::string organization;
    std::string project_repo;
    std::string override_repo;
    std::string want;
    std::string want_error;
  };
  const std::string org_error =
      "specified repository does not belong to your current organization; use `qo profile use` to select a "
      "different organization";
  // "zeta" is refused as an override but accepted as the project's own organization, where it is
  // replaced instead. The empty organization case shows the third outcome, the local registry.
  const std::vector<Case> cases = {
      {"override in the current organization", "acme", "xpkg.morvane.io/acme/demo", "acme/other",
       "xpkg.morvane.io/acme/other", ""},
      {"override in another organization", "acme", "xpkg.morvane.io/acme/demo", "zeta/other", "", org_error},
      {"override on another registry is taken whole", "acme", "xpkg.morvane.io/acme/demo",
       "registry.example.com/zeta/other", "registry.example.com/zeta/other", ""},
      {"a bad override", "acme", "xpkg.morvane.io/acme/demo", "Bad Repo", "", "failed to parse repository: "},
      {"the project moves into the current organization", "acme", "xpkg.morvane.io/zeta/demo", "",
       "xpkg.morvane.io/acme/demo", ""},
      {"without an organization it stays local", "", "xpkg.morvane.io/zeta/demo", "", "localhost/demo", ""},
      {"a project on another registry keeps its repository", "acme", "registry.example.com/zeta/demo", "",
       "registry.example.com/zeta/demo", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // The endpoint has no port, so the host compared inside is just "xpkg.morvane.io". No server
    // is contacted in this test.
    morvane::Context c = ContextFor("https://xpkg.morvane.io", "https://api.morvane.io");
    // Replaces the helper's "acme", also with an empty text for the case without an organization.
    c.Organization = tc.organization;
    auto got = DetermineRepository(c, ProjectOf(tc.project_repo), tc.override_repo);
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(got);
      // A prefix match serves both kinds of entry: the organization error is given in full, the
      // parse error only up to its cause.
      EXPECT_TRUE(got.error().Message().starts_with(tc.want_error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, tc.want);
  }
}

}  // namespace
}  // namespace qo::project::push
