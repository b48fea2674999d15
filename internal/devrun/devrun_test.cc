/*
 * Tests the development-run steps without a real control plane or registry. Project and resource
 * files are written to temporary folders, and small fakes stand in for the two kinds of control
 * plane and for the pusher, recording what they are given. Error checks compare only the start of
 * a message, since the cause after it comes from other libraries. The test of the client config
 * also reads the written file back and checks its mode.
 */
#include "internal/devrun/devrun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "internal/project/project.h"
#include "internal/project/projecttest/fixtures.h"
#include "lib/kube/kubeconfig/codec.h"
#include "lib/oci/random/random.h"
#include "testing/peer/peer.h"

namespace qo::devrun {
namespace {

namespace stdfs = std::filesystem;
ctx::Ctx bg = ctx::Background();

// Parses the project from disk afresh on each call, so a test can get an unmodified copy after
// OverlayProject has changed an earlier one.
Result<internal_project::WithVersion> Read(const std::string& dir) {
  auto osfs = fs::NewBasePathFs(fs::NewOsFs(), dir);
  return internal_project::ParseWithVersion(*osfs, "morvane.yaml");
}

TEST(OverlayProjectTest, MovesInTheViewOnly) {
  peer::TempDir dir;
  ASSERT_TRUE(project::projecttest::WriteProject(dir.str(), {.repository = "xpkg.example.io/acme/demo"}));
  // The exact text before the overlay, compared at the end to show that the move did not reach the
  // disk.
  std::string on_disk = dir.Get("morvane.yaml");
  auto proj = Read(dir.str());
  ASSERT_TRUE(proj) << proj.error().Message();

  auto view = OverlayProject(bg, *proj, dir.str(), "xpkg.example.io/other/demo");
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->base_path, dir.str());
  EXPECT_EQ(proj->spec->repository, "xpkg.example.io/other/demo");
  // Parsed through the view, which shows that the project file itself was rewritten there and not
  // just the object in memory.
  auto seen = internal_project::ParseWithVersion(*view->fs, "morvane.yaml");
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(seen->spec->repository, "xpkg.example.io/other/demo");
  EXPECT_EQ(dir.Get("morvane.yaml"), on_disk);

  // The same repository needs no move.
  auto same = Read(dir.str());
  // A new parse is needed, as `proj` already carries the other repository.
  ASSERT_TRUE(same);
  ASSERT_TRUE(OverlayProject(bg, *same, dir.str(), "xpkg.example.io/acme/demo"));
  EXPECT_EQ(same->spec->repository, "xpkg.example.io/acme/demo");
}

// Covers a file with several documents, a folder, and the three ways a path can fail.
TEST(LoadResourcesTest, OrderAndErrors) {
  peer::TempDir dir;
  dir.Put("one.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n---\n"
                      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: b}\n");
  dir.Put("more/c.yml", "apiVersion: v1\nkind: Secret\nmetadata: {name: c}\n");
  dir.Put("more/notes.txt", "not read");
  // A folder without any YAML file has to be an error, not an empty list.
  dir.Put("empty/readme.md", "no yaml here");
  // The list is never closed. Splitting the file into documents still works, so the error comes
  // from the later conversion and has the "unmarshal" prefix.
  dir.Put("bad.yaml", "kind: [unclosed\n");

  // The file gives a and b, then the folder gives c; notes.txt is passed over because of its
  // extension.
  auto got = LoadResources({dir.Path("one.yaml"), dir.Path("more")}, "init");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> names;
  for (const auto& raw : *got) names.push_back(json::Value::parse(raw)["metadata"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  struct Case {
    std::string path, what, prefix;
  } cases[] = {
      {dir.Path("empty"), "init", "failed to read init resources from " + dir.Path("empty") + ": "},
      {dir.Path("missing.yaml"), "extra", "failed to read extra resources from " + dir.Path("missing.yaml") + ": "},
      {dir.Path("bad.yaml"), "extra", "failed to unmarshal extra resource from " + dir.Path("bad.yaml") + ": "},
  };
  for (const auto& c : cases) {
    // A good file goes first, so each case also shows that resources already loaded do not turn a
    // later failure into a success.
    auto r = LoadResources({dir.Path("one.yaml"), c.path}, c.what);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
  }
}

TEST(MergeProjectHelmValuesTest, CommandLineWinsKeyByKey) {
  project::v2alpha1::Project proj;
  auto none = MergeProjectHelmValues(proj, std::nullopt);
  ASSERT_TRUE(none);
  // The call succeeds but holds no value: neither the project nor the caller gave any.
  EXPECT_FALSE(*none);

  proj.spec.emplace();
  proj.spec->dev_control_plane.emplace();
  proj.spec->dev_control_plane->local.emplace();
  proj.spec->dev_control_plane->local->helm_values = json::Value::parse(R"({"a":{"x":1,"y":2},"b":[1,2]})");
  // In "a" only y is overridden, so x stays 1 and y goes from 2 to 3. The list under "b" becomes
  // [9], not [9,2] or [1,2,9].
  auto merged = MergeProjectHelmValues(proj, json::Value::parse(R"({"a":{"y":3},"b":[9]})"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(**merged, json::Value::parse(R"({"a":{"x":1,"y":3},"b":[9]})"));

  // A list is valid JSON but not a map, and has to be refused even when there is nothing to merge
  // over it.
  proj.spec->dev_control_plane->local->helm_values = json::Value::parse("[1]");
  auto bad = MergeProjectHelmValues(proj, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal project helm values: ")) << bad.error().Message();
}

// A control plane that side-loads, remembering the tag it was given.
class SideloadingFake : public ctp::DevControlPlaneBase, public ctp::SideloadingControlPlane {
 public:
  // The base class wants a client, so one is made for a loopback port. The code under test makes
  // no request through it.
  SideloadingFake() : DevControlPlaneBase({}, kube::Client::New(kubeconfig::RestConfig{.host = "http://127.0.0.1:1"}).value()) {}
  std::string Info() const override { return ""; }
  std::string ShortDescription() const override { return ""; }
  Status Teardown(const ctx::Ctx&, bool) override { return Ok(); }
  Status Sideload(const ctx::Ctx&, const ImageTagMap&, const name::Tag& tag) override {
    tags.push_back(tag.String());
    return Ok();
  }
  std::vector<std::string> tags;
};

// Lacks the side-loading interface, which is what sends PushOrLoadPackages down the push path.
class PlainFake : public ctp::DevControlPlaneBase {
 public:
  PlainFake() : DevControlPlaneBase({}, kube::Client::New(kubeconfig::RestConfig{.host = "http://127.0.0.1:1"}).value()) {}
  std::string Info() const override { return ""; }
  std::string ShortDescription() const override { return ""; }
  Status Teardown(const ctx::Ctx&, bool) override { return Ok(); }
};

// Applies the options it is given to a fresh PushOptions and keeps the result for the test to
// inspect. It reads `project.spec` unchecked, so the project must have one.
class RecordingPusher : public project::push::Pusher {
 public:
  Result<name::Tag> Push(const ctx::Ctx&, const project::v2alpha1::Project& project, const ImageTagMap&,
                         const std::vector<project::push::PushOption>& options) const override {
    project::push::PushOptions o;
    for (const auto& opt : options) opt(o);
    seen = o;
    return name::Tag::New(project.spec->repository + ":" + (o.tag.empty() ? "v0.0.0-1" : o.tag));
  }
  // Mutable because Push is const in the interface, yet has to record its options.
  mutable project::push::PushOptions seen;
};

// Runs the same project through both kinds of control plane. The order matters: the list of
// side-loaded tags grows from step to step and is compared as a whole.
TEST(PushOrLoadPackagesTest, SideloadsOrPushes) {
  project::v2alpha1::Project proj;
  proj.spec.emplace();
  proj.spec->repository = "xpkg.example.io/acme/demo";
  ImageTagMap images;
  RecordingPusher pusher;

  SideloadingFake side;
  auto tagged = PushOrLoadPackages(bg, proj, images, side, pusher, {.tag = "v1.2.3"});
  ASSERT_TRUE(tagged) << tagged.error().Message();
  EXPECT_EQ(*tagged, "xpkg.example.io/acme/demo:v1.2.3");
  auto stamped = PushOrLoadPackages(bg, proj, images, side, pusher, {});
  ASSERT_TRUE(stamped);
  // Unix time in seconds has ten digits from 2001 until 2286, hence the fixed length.
  EXPECT_TRUE(std::regex_match(*stamped, std::regex(R"(xpkg\.example\.io/acme/demo:v0\.0\.0-\d{10})"))) << *stamped;
  // The returned reference must be the very tag that was side-loaded, since the caller goes on to
  // install it.
  EXPECT_EQ(side.tags, (std::vector<std::string>{*tagged, *stamped}));
  // The space makes this an invalid tag.
  auto bad = PushOrLoadPackages(bg, proj, images, side, pusher, {.tag = "no good"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to construct image tag: ")) << bad.error().Message();
  // Still two entries: the bad tag was refused before Sideload was called.
  EXPECT_EQ(side.tags.size(), 2u);

  PlainFake plain;
  auto pushed = PushOrLoadPackages(bg, proj, images, plain, pusher, {.tag = "v2", .public_repositories = true});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, "xpkg.example.io/acme/demo:v2");
  // Both settings travel as options, so they are read from what the pusher recorded.
  EXPECT_EQ(pusher.seen.tag, "v2");
  EXPECT_TRUE(pusher.seen.create_public_repositories);
}

TEST(WriteClientConfigTest, OwnerOnly) {
  peer::TempDir dir;
  kubeconfig::Config config;
  config.current_context = "dev";
  config.contexts["dev"] = kubeconfig::Context{.cluster = "dev", .auth_info = "dev"};
  config.clusters["dev"] = kubeconfig::Cluster{.server = "https://127.0.0.1:6443"};
  config.auth_infos["dev"] = kubeconfig::AuthInfo{.token = "secret"};
  auto path = WriteClientConfig(config, dir.str());
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.Path("kubeconfig.yaml"));
  // The mask keeps the set-id and sticky bits as well as the nine access bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(stdfs::status(*path).permissions() & stdfs::perms::all, stdfs::perms(0600));
  // Reading the file back shows that the token survives, which a client needs to log in.
  auto back = kubeconfig::Load(dir.Get("kubeconfig.yaml"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->current_context, "dev");
  EXPECT_EQ(back->auth_infos["dev"].token, "secret");
}

}  // namespace
}  // namespace qo::devrun
