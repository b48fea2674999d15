/*
 * Tests the mirror commands at three levels: pure helpers for references, targets, the overlay and
 * the keychain; a `Mirrorer` or a whole command run between two throwaway registries; and
 * chart-driven commands against charts packaged and pushed with helm. Most command tests follow
 * one path: push generated images to a source registry, fill in the flags, call `AfterApply` so
 * that `m_` is built, replace what must not reach the outside, then call `Run`. Results are read
 * back through the registry API, through skopeo and tar as independent readers, and from the text
 * gathered in a buffer printer. The overrides of `m_` have to come after `AfterApply`, while flags
 * such as `DryRun` have to be set before it.
 */
#include "cmd/qo/mirror/mirror.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/xpkg/dep/deptest/graph.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/oci/remote/remote.h"
#include "lib/proc/proc.h"
#include "testing/chart/helm.h"
#include "testing/cmdtest/killsoak.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::cmd::mirror {
namespace {

namespace v1 = qo::oci::v1;

// The chart commands' work, installed as the helper program installs it,
// once every static object is made.
class ChartCommands : public ::testing::Environment {
 public:
  // GoogleTest calls this inside RUN_ALL_TESTS, ahead of the first test. The `ChartHooks` members
  // are static `std::function` objects, so they are constructed by then; filling them from a
  // static initializer would depend on initialization order.
  void SetUp() override { InstallChartCommands(); }
};
// The variable exists for its initializer, which registers the environment before main runs.
// GoogleTest takes ownership of the pointer and deletes it, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kChartCommands =
    ::testing::AddGlobalTestEnvironment(new ChartCommands);

// ---------------------------------------------------------------------------
// References and where they land

TEST(MirrorReferenceTest, IdentifiersArchivesAndDestinations) {
  // `repo` and `id` are the inputs. `archive` and `destination` are derived from the joined `ref`,
  // so a wrong separator in `Reference` shows up in the later columns too.
  struct Case {
    std::string repo, id, ref, archive, destination;
  };
  // A SHA-256 digest has 64 hex digits. `Reference` itself looks no further than the prefix
  // "sha256:", which is why the bare identifier "sha256" further down is joined with ":" and not
  // with "@".
  const std::string hex(64, 'a');
  // Taking the first row: the parts join to host/org/app:v1.2.0, host and org fall away, and the
  // ":" becomes "-" in the file name, giving out/app-v1.2.0.tgz. The destination keeps the ":".
  // Path parts after the org survive in the destination (group/app) but not in the archive name,
  // and names with fewer than three parts lose what they have in front of the last one.
  const std::vector<Case> cases = {
      {"host/org/app", "v1.2.0", "host/org/app:v1.2.0", "out/app-v1.2.0.tgz", "mirror.example/app:v1.2.0"},
      {"host/org/app", "sha256:" + hex, "host/org/app@sha256:" + hex, "out/app@sha256-" + hex + ".tgz",
       "mirror.example/app@sha256:" + hex},
      // Without the colon it is a tag like any other.
      {"host/org/app", "sha256", "host/org/app:sha256", "out/app-sha256.tgz", "mirror.example/app:sha256"},
      {"host/org/group/app", "1.0", "host/org/group/app:1.0", "out/app-1.0.tgz", "mirror.example/group/app:1.0"},
      {"app", "1.0", "app:1.0", "out/app-1.0.tgz", "mirror.example/app:1.0"},
      {"org/app", "1.0", "org/app:1.0", "out/app-1.0.tgz", "mirror.example/app:1.0"},
  };
  // Plain strings suffice here: the two path functions read these members and touch neither the
  // disk nor the network, so "out" is not created.
  Mirrorer m{.output_dir = "out", .destination_registry = "mirror.example"};
  for (const Case& c : cases) {
    std::string ref = Mirrorer::Reference(c.repo, c.id);
    EXPECT_EQ(ref, c.ref);
    EXPECT_EQ(m.ArchivePath(ref), c.archive);
    EXPECT_EQ(m.Destination(ref), c.destination);
  }
}

// `RepoOf` cuts the string as written, whereas `ParseImageRef` parses it and fills in defaults.
// The two therefore differ for short names: "app" stays "app" in the first, while "alpine" becomes
// index.docker.io/library/alpine in the second.
TEST(MirrorReferenceTest, RepoOfAndParseImageRef) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  // A port must not be taken for a tag. In "host:5000/org/app" the last ":" is at index 4 and the
  // last "/" at 13, so nothing is cut; with ":1.0" added the last ":" is at 17, past the slash,
  // and the cut happens there. A digest is handled first, at the "@", so the ":" inside it plays
  // no part.
  const std::vector<std::pair<std::string, std::string>> repo_of = {
      {"host:5000/org/app", "host:5000/org/app"},
      {"host/org/app:1.0", "host/org/app"},
      {"host/org/app@" + digest, "host/org/app"},
      {"host:5000/org/app:1.0", "host:5000/org/app"},
      {"app", "app"},
  };
  for (const auto& [in, want] : repo_of) EXPECT_EQ(RepoOf(in), want) << in;

  const std::vector<std::tuple<std::string, std::string, std::string>> parsed = {
      {"alpine", "index.docker.io/library/alpine", "latest"},
      {"acme/app:2", "index.docker.io/acme/app", "2"},
      {"127.0.0.1:5000/acme/app@" + digest, "127.0.0.1:5000/acme/app", digest},
  };
  for (const auto& [in, repo, id] : parsed) {
    auto got = ParseImageRef(in);
    // The streamed text is evaluated only when the assertion fails, so `error()` is not called on
    // a good result. The other assertions in these tests rely on the same rule.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->first, repo);
    EXPECT_EQ(got->second, id);
  }
  // Repository names must be lower case, so the parse fails. The comparison stops at the prefix
  // because the rest of the message belongs to the name library.
  auto bad = ParseImageRef("Host/UPPER:tag");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid image reference: ")) << bad.error().Message();
}

TEST(MirrorReferenceTest, TargetsOfDistinctReferencesMustDiffer) {
  struct Case {
    std::string name;
    Mirrorer m;
    std::vector<std::string> refs;
    std::string error;  // empty: accepted
  };
  // host-a/org/app:1.0 and host-b/other/app:1.0 both shrink to app:1.0 once host and org are gone,
  // so they collide. `CheckTargets` skips a check whose target setting is empty; the first two
  // rows set one target each and so exercise the checks separately. A repeated reference is
  // accepted because the stored reference equals the new one. The message names the earlier
  // reference first.
  const std::vector<Case> cases = {
      {"same archive", {.output_dir = "out"}, {"host-a/org/app:1.0", "host-b/other/app:1.0"},
       "host-a/org/app:1.0 and host-b/other/app:1.0 would both be mirrored to the archive out/app-1.0.tgz; mirror "
       "them in separate runs"},
      {"same destination", {.destination_registry = "reg"}, {"host-a/org/app:1.0", "host-b/other/app:1.0"},
       "host-a/org/app:1.0 and host-b/other/app:1.0 would both be mirrored to the destination reg/app:1.0; mirror "
       "them in separate runs"},
      {"one reference twice", {.output_dir = "out", .destination_registry = "reg"}, {"h/o/app:1.0", "h/o/app:1.0"}, ""},
      {"other tags", {.output_dir = "out", .destination_registry = "reg"}, {"h/o/app:1.0", "h/p/app:2.0"}, ""},
  };
  for (const Case& c : cases) {
    Status st = c.m.CheckTargets(c.refs);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(MirrorOverlayTest, EachRepositoryOnceSorted) {
  auto buf = std::make_shared<qoterm::BufferWriter>();
  auto printer = qoterm::NewPrinter(buf, buf, "default", false);
  // The input is out of order and names repository a under two tags. Tags are cut before the names
  // enter a sorted set, so a:1 and a:2 collapse into one entry that comes ahead of b. The rewrite
  // prefix is the destination plus what is left without host and org: mirror.example/m/a.
  PrintImageConfigOverlay(*printer, "mirror.example/m",
                          {"xpkg.example/org/b:1", "xpkg.example/org/a:1", "xpkg.example/org/a:2"});
  // The whole text is compared because indentation carries meaning in YAML: a shifted line would
  // still contain the right words but would no longer paste into a project file.
  EXPECT_EQ(buf->Text(),
            "\n"
            "To build projects using the mirror, add these imageConfig entries to the project's morvane.yaml spec:\n"
            "\n"
            "imageConfig:\n"
            "  - matchImages:\n"
            "      - type: Prefix\n"
            "        prefix: xpkg.example/org/a\n"
            "    rewriteImage:\n"
            "      prefix: mirror.example/m/a\n"
            "  - matchImages:\n"
            "      - type: Prefix\n"
            "        prefix: xpkg.example/org/b\n"
            "    rewriteImage:\n"
            "      prefix: mirror.example/m/b\n");
  auto none = std::make_shared<qoterm::BufferWriter>();
  // With no references the function returns before its first blank line, so a run that mirrored
  // nothing prints no empty imageConfig heading.
  PrintImageConfigOverlay(*qoterm::NewPrinter(none, none, "default", false), "m", {});
  EXPECT_EQ(none->Text(), "");
}

TEST(MirrorKeychainTest, StaticEntriesByHost) {
  StaticKeychain kc({{"reg.example", {"user", "pw"}}});
  // `Resolve` cuts the resource at the first "/". A bare host has none, in which case the cut
  // keeps the full string, so both forms look up the key reg.example.
  for (std::string_view resource : {"reg.example", "reg.example/org/app"}) {
    auto auth = kc.Resolve(ctx::Background(), resource);
    ASSERT_TRUE(auth);
    auto cfg = (*auth)->Authorization(ctx::Background());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Username, "user") << resource;
    EXPECT_EQ(cfg->Password, "pw") << resource;
  }
  // A host without an entry is not an error: it resolves to anonymous access, which lets one run
  // combine a registry that needs a login with public ones.
  auto other = kc.Resolve(ctx::Background(), "other.example");
  ASSERT_TRUE(other);
  EXPECT_TRUE(authn::IsAnonymous(*other));
}

// ---------------------------------------------------------------------------
// Against registries

std::string Exec(const std::vector<std::string>& args, int* code = nullptr) {
  // When `proc::Run` itself fails, `code` becomes -1 and the error text is returned as the output,
  // so a caller that checks for 0 fails with a readable message. Otherwise the result is all of
  // stdout followed by all of stderr, not interleaved as a terminal would show them. `code` may be
  // null when the caller does not need it.
  proc::Command cmd{.args = args};
  auto done = proc::Run(ctx::Background(), cmd);
  if (!done) {
    if (code) *code = -1;
    return done.error().Message();
  }
  if (code) *code = done->state.code;
  return done->stdout_data + done->stderr_data;
}

// A final newline does not produce an empty last element: "a\nb\n" gives two lines. Callers depend
// on this when they take `back()` as the last archive entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every repository of a registry with its tags: "repo:tag", sorted.
std::vector<std::string> TagList(const registry::Registry& reg) {
  std::vector<std::string> out;
  auto r = name::Registry::New(reg.Host());
  auto repos = remote::Catalog(ctx::Background(), *r);
  EXPECT_TRUE(repos) << repos.error().Message();
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // with EXPECT and the function then returns by hand before the bad result is dereferenced.
  if (!repos) return out;
  for (const auto& repo : *repos) {
    auto rn = name::Repository::New(reg.Host() + "/" + repo);
    auto tags = remote::List(ctx::Background(), *rn);
    // A repository that holds only untagged manifests has no tag list.
    if (!tags && tags.error().Message().find("NAME_UNKNOWN") != std::string::npos) continue;
    EXPECT_TRUE(tags) << tags.error().Message();
    if (!tags) continue;
    for (const auto& t : *tags) out.push_back(repo + ":" + t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture for tests that copy between registries. GoogleTest builds a new object for every test,
// so the captured output and the temporary folder start empty each time. `SpaceImagesTest` builds
// on it.
class MirrorRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // skopeo is the independent reader that confirms what was mirrored, so its absence is dealt
    // with here, before a test starts a registry.
    if (!peer::FindProgram("skopeo")) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage("skopeo"));
    }
  }
  // Must stay declared before `printer_`: members are initialized in declaration order, and the
  // printer is constructed from this pointer.
  std::shared_ptr<qoterm::BufferWriter> buf_ = std::make_shared<qoterm::BufferWriter>();
  std::shared_ptr<qoterm::Printer> printer_ = qoterm::NewPrinter(buf_, buf_, "default", false);
  peer::TempDir dir_{"qo-mirror-test"};

  // A failed ASSERT in a helper leaves just the helper. The test is marked as failed but carries
  // on, so a failed push can be followed by further errors about a missing artifact; the first one
  // reported is the cause.
  void Push(const std::string& ref, const v1::ImagePtr& img) {
    auto r = name::ParseReference(ref);
    ASSERT_TRUE(r);
    auto st = remote::Write(ctx::Background(), *r, *img);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Kept apart from `Push` because an index is written by another call. A reference made this way
  // has an index media type, which sends `Mirrorer::Archive` down its `AppendIndex` branch instead
  // of `AppendImage`.
  void PushIndex(const std::string& ref, const v1::IndexPtr& idx) {
    auto r = name::ParseReference(ref);
    ASSERT_TRUE(r);
    auto st = remote::WriteIndex(ctx::Background(), *r, *idx);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Asks for the manifest's digest with a HEAD request. A failed lookup yields an empty string, so
  // two failed lookups would compare equal, but each has already marked the test as failed.
  std::string Digest(const std::string& ref) {
    auto r = name::ParseReference(ref);
    auto d = remote::Head(ctx::Background(), *r);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? d->digest.String() : "";
  }
};

// The build images of two languages and the dev images, to archives and to
// a registry: one image shared by two roles is mirrored once, an index keeps
// every platform, a digest pin keeps its digest.
TEST_F(MirrorRegistryTest, BuildImagesToArchivesAndRegistry) {
  QO_REQUIRE_REGISTRY(src, {});
  QO_REQUIRE_REGISTRY(dst, {});
  const std::string s = src->Host();
  // The first two arguments are the bytes per layer and the number of layers. The last one differs
  // from image to image, which keeps their contents, and with them their digests, distinct.
  Push(s + "/acme/kcl-base:v1", oci::random::Image(1024, 2, 1));
  Push(s + "/acme/kcl-schema:v2", oci::random::Image(1024, 1, 2));
  Push(s + "/acme/go-base:v3", oci::random::Image(1024, 1, 3));
  PushIndex(s + "/acme/kind-node:v1.31", oci::random::Index(512, 2, 2, 4));
  Push(s + "/acme/pinned:v0", oci::random::Image(512, 1, 5));
  // Pushed under a tag, since the digest has to be asked of the registry, but referred to by
  // digest from here on. The copy must then reach the destination without any tag.
  const std::string pinned = s + "/acme/pinned@" + Digest(s + "/acme/pinned:v0");

  BuildImagesCmd cmd;
  // Neither folder level exists yet; building the `Mirrorer` in `AfterApply` creates both.
  cmd.OutputDir = dir_.Path("out/nested");
  cmd.DestinationRegistry = dst->Host() + "/mirror";
  cmd.Language = {"kcl"};
  ASSERT_TRUE(cmd.AfterApply());
  // Has to follow `AfterApply`, which builds `m_`; set any earlier, the change would be lost. The
  // local registries are used without a login.
  cmd.m_.options.keychain = nullptr;
  // The table maps language to role to reference. kcl-schema:v2 fills two roles and kcl-base:v1
  // returns in the dev image list below, so six references have to come down to four artifacts
  // once go is left out by `Language`.
  cmd.images_ = [&]() -> Result<std::map<std::string, std::map<std::string, std::string>>> {
    return std::map<std::string, std::map<std::string, std::string>>{
        {"go", {{"baseImage", s + "/acme/go-base:v3"}}},
        {"kcl",
         {{"baseImage", s + "/acme/kcl-base:v1"}, {"schemaImage", s + "/acme/kcl-schema:v2"},
          {"testImage", s + "/acme/kcl-schema:v2"}}},
    };
  };
  cmd.dev_images_ = [&]() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{s + "/acme/kind-node:v1.31", pinned, s + "/acme/kcl-base:v1"};
  };
  auto st = cmd.Run(ctx::Background(), *printer_);
  ASSERT_TRUE(st) << st.error().Message();

  // Four artifacts were copied but three tags are expected: the repository of the pinned image
  // holds a manifest and no tag, so `TagList` passes over it.
  EXPECT_EQ(TagList(*dst), (std::vector<std::string>{"mirror/kcl-base:v1", "mirror/kcl-schema:v2",
                                                     "mirror/kind-node:v1.31"}));
  // The pinned image is there by digest, without a tag.
  int code = 0;
  std::string out = Exec({"skopeo", "inspect", "--tls-verify=false", "--raw",
                         "docker://" + dst->Host() + "/mirror/pinned@" + pinned.substr(pinned.find('@') + 1)},
                        &code);
  EXPECT_EQ(code, 0) << out;
  for (const auto& tag : TagList(*dst)) {
    out = Exec({"skopeo", "inspect", "--tls-verify=false", "docker://" + dst->Host() + "/" + tag}, &code);
    EXPECT_EQ(code, 0) << tag << ": " << out;
  }
  // The index arrived whole: same digest as the source.
  EXPECT_EQ(Digest(dst->Host() + "/mirror/kind-node:v1.31"), Digest(s + "/acme/kind-node:v1.31"));

  // The search for ":" begins at the "@" because the registry host has a port, and so a ":" of its
  // own further left.
  const std::string hex = pinned.substr(pinned.find(':', pinned.find('@')) + 1);
  std::set<std::string> archives;
  for (const auto& e : std::filesystem::directory_iterator(cmd.OutputDir)) archives.insert(e.path().filename());
  EXPECT_EQ(archives, (std::set<std::string>{"kcl-base-v1.tgz", "kcl-schema-v2.tgz", "kind-node-v1.31.tgz",
                                             "pinned@sha256-" + hex + ".tgz"}));
  for (const auto& a : archives) {
    const std::string path = cmd.OutputDir + "/" + a;
    // skopeo reads the layout once unpacked; the archive itself is a gzip tar.
    peer::TempDir unpacked;
    out = Exec({"tar", "xzf", path, "-C", unpacked.str()}, &code);
    ASSERT_EQ(code, 0) << out;
    out = Exec({"skopeo", "inspect", "--raw", "oci:" + unpacked.str()}, &code);
    EXPECT_EQ(code, 0) << a << ": " << out;
    out = Exec({"skopeo", "inspect", "--raw", "oci-archive:" + path}, &code);
    EXPECT_EQ(code, 0) << a << ": " << out;
  }
  // Entries in lexical walk order, folders with their slash.
  out = Exec({"tar", "tzf", cmd.OutputDir + "/kcl-schema-v2.tgz"}, &code);
  ASSERT_EQ(code, 0) << out;
  std::vector<std::string> entries = Lines(out);
  // Guards the index arithmetic below. The smallest sensible layout has five entries: two folders,
  // one blob, index.json and oci-layout. With fewer, `begin() + 2` and `end() - 2` could cross.
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(entries[0], "blobs/");
  EXPECT_EQ(entries[1], "blobs/sha256/");
  EXPECT_EQ(entries[entries.size() - 2], "index.json");
  EXPECT_EQ(entries.back(), "oci-layout");
  EXPECT_TRUE(std::is_sorted(entries.begin() + 2, entries.end() - 2));
  // index.json names the artifact by its full reference.
  peer::TempDir unpacked;
  Exec({"tar", "xzf", cmd.OutputDir + "/kcl-schema-v2.tgz", "-C", unpacked.str()});
  // The annotation keeps host and port, which the archive's file name loses, so the origin can
  // still be read from the archive. The search text has no space after the colon and therefore
  // depends on index.json being written in compact form.
  EXPECT_NE(unpacked.Get("index.json").find("\"org.opencontainers.image.ref.name\":\"" + s + "/acme/kcl-schema:v2\""),
            std::string::npos)
      << unpacked.Get("index.json");
  // No temporary archive stays behind.
  EXPECT_EQ(archives.size(), 4u);

  // The overlay, from the references as the table wrote them.
  std::string text = buf_->Text();
  // The pinned reference appears without its digest because the overlay works on repositories.
  // Searching for both prefixes in one string ties the rewrite to its own match entry.
  EXPECT_NE(text.find("        prefix: " + s + "/acme/pinned\n    rewriteImage:\n      prefix: " + dst->Host() +
                      "/mirror/pinned\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("go-base"), std::string::npos) << "go was not selected";
}

// Dry runs print the copy tool's command lines and copy nothing; a missing
// artifact fails before anything is printed for it.
TEST_F(MirrorRegistryTest, DryRunLines) {
  QO_REQUIRE_REGISTRY(src, {});
  QO_REQUIRE_REGISTRY(dst, {});
  const std::string s = src->Host();
  Push(s + "/acme/base:v1", oci::random::Image(256, 1, 7));

  auto make = [&](std::vector<std::string> images) {
    auto cmd = std::make_unique<BuildImagesCmd>();
    cmd->OutputDir = dir_.Path("dry");
    cmd->DestinationRegistry = dst->Host() + "/m";
    cmd->DryRun = true;
    EXPECT_TRUE(cmd->AfterApply());
    // `images` is captured by value because `Run` calls this function after `make` has returned
    // and its parameter is gone. The generated key matters as well: go and image0 come back as
    // "(go/image0)" in the error text checked below.
    cmd->images_ = [images]() -> Result<std::map<std::string, std::map<std::string, std::string>>> {
      std::map<std::string, std::map<std::string, std::string>> t;
      for (size_t i = 0; i < images.size(); ++i) t["go"]["image" + std::to_string(i)] = images[i];
      return t;
    };
    cmd->dev_images_ = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    return cmd;
  };
  auto cmd = make({s + "/acme/base:v1"});
  auto st = cmd->Run(ctx::Background(), *printer_);
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> crane;
  // Other lines, such as the overlay, go to the same printer, so the command lines are picked out
  // by their prefix.
  for (const auto& l : Lines(buf_->Text())) {
    if (l.starts_with("crane ")) crane.push_back(l);
  }
  // The pull target is dry/base-v1 without .tgz: crane's oci format writes a layout folder,
  // whereas a real run packs that layout into base-v1.tgz.
  EXPECT_EQ(crane, (std::vector<std::string>{
                       fmt::format("crane pull --format oci --platform all {}/acme/base:v1 {}/base-v1", s, dir_.Path("dry")),
                       fmt::format("crane copy {}/acme/base:v1 {}/m/base:v1", s, dst->Host()),
                   }));
  EXPECT_TRUE(TagList(*dst).empty());
  // The folder exists even though nothing was mirrored, because `AfterApply` creates it in a dry
  // run too. `is_empty` would throw if it were absent.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("dry")));

  // Both runs print into one buffer, so the length so far marks where the second run's output
  // begins.
  auto before = buf_->Text();
  auto missing = make({s + "/acme/nothing:v1"});
  st = missing->Run(ctx::Background(), *printer_);
  ASSERT_FALSE(st);
  // The message is built from the inside out: the registry's error, wrapped by `DryRun`, wrapped
  // by the command with language and role. The registry's part varies and is left out of the
  // comparison.
  EXPECT_TRUE(st.error().Message().starts_with(fmt::format(
      "failed to mirror {0}/acme/nothing:v1 (go/image0): artifact is not available in registry {0}/acme/nothing:v1: ",
      s)))
      << st.error().Message();
  EXPECT_EQ(buf_->Text().find("crane", before.size()), std::string::npos);
}

TEST_F(MirrorRegistryTest, CommonValidation) {
  BuildImagesCmd none;
  auto st = none.AfterApply();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "either --output-dir or --destination-registry must be specified");

  // A regular file stands where a parent folder is needed, so creating the folder below it fails
  // whatever the user's rights are.
  dir_.Put("file", "x");
  BuildImagesCmd blocked;
  blocked.OutputDir = dir_.Path("file/below");
  st = blocked.AfterApply();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create or ensure directory exists: ")) << st.error().Message();

  BuildImagesCmd made;
  // Path normalization keeps a trailing slash and `NewMirrorer` then strips it, so archive paths
  // are joined onto a/b.
  made.OutputDir = dir_.Path("a/b/");
  ASSERT_TRUE(made.AfterApply());
  EXPECT_EQ(made.m_.output_dir, dir_.Path("a/b"));
  // The process umask applies to the mode asked for. A common umask of 022 clears the write bits
  // of group and others, neither of which 0750 has, so the exact comparison holds.
  EXPECT_EQ(std::filesystem::status(dir_.Path("a/b")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0750));
}

// The resolved closure of a package, each package once, to a registry and to
// archives, one copy at a time and several at once.
TEST_F(MirrorRegistryTest, PackageClosure) {
  QO_REQUIRE_REGISTRY(src, {});
  auto pushed = xpkg::dep::deptest::Push(ctx::Background(), src->Host(), xpkg::dep::deptest::Diamond());
  ASSERT_TRUE(pushed) << pushed.error().Message();

  // 0 covers the lower bound, since `ForEachBounded` counts limits below 1 as 1; 8 allows more
  // copies at once than the four packages need.
  for (int concurrency : {0, 8}) {
    SCOPED_TRACE(concurrency);
    // Destination and cache are created anew for every pass, and the output folder has its own
    // name. Otherwise the second pass could succeed on what the first one left behind.
    QO_REQUIRE_REGISTRY(dst, {});
    peer::TempDir cache;
    PackageImagesCmd cmd;
    cmd.Package = pushed->Package("app");
    cmd.DestinationRegistry = dst->Host() + "/mirror";
    cmd.OutputDir = dir_.Path("pkgs" + std::to_string(concurrency));
    cmd.Concurrency = concurrency;
    // The cache sees "/" as its root, but its file system is based in a temporary folder, so the
    // user's own package cache is neither read nor filled.
    cmd.cache_ = *xpkg::dep::cache::NewLocal(
        "/", {xpkg::dep::cache::Local::WithFS(fs::NewBasePathFs(fs::NewOsFs(), cache.str()))});
    cmd.resolver_ = std::make_shared<xpkg::dep::manager::RegistryResolver>(xpkg::dep::Resolver(std::vector<xpkg::dep::Resolver::Option>{}));
    // Calls `NewMirrorer` directly with the command as its `CommonFlags`, in place of `AfterApply`
    // with its parser contexts. The flags are copied into the result, so the target settings above
    // must come first.
    cmd.m_ = *NewMirrorer(cmd, nullptr);
    auto st = cmd.Run(ctx::Background(), *printer_);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(TagList(*dst), (std::vector<std::string>{"mirror/app:v1.1.0", "mirror/db:v1.0.0", "mirror/net:v1.1.0",
                                                       "mirror/provider-acme:v1.1.0"}));
    std::set<std::string> archives;
    for (const auto& e : std::filesystem::directory_iterator(cmd.OutputDir)) archives.insert(e.path().filename());
    EXPECT_EQ(archives, (std::set<std::string>{"app-v1.1.0.tgz", "db-v1.0.0.tgz", "net-v1.1.0.tgz",
                                               "provider-acme-v1.1.0.tgz"}));
    for (const auto& a : archives) {
      peer::TempDir unpacked;
      int code = 0;
      Exec({"tar", "xzf", cmd.OutputDir + "/" + a, "-C", unpacked.str()}, &code);
      std::string out = Exec({"skopeo", "inspect", "--raw", "oci:" + unpacked.str()}, &code);
      EXPECT_EQ(code, 0) << a << ": " << out;
    }
    // A manifest digest covers the config and layer digests it lists, so equality with the pushed
    // digest shows that the manifest was passed on unchanged and not rebuilt.
    EXPECT_EQ(Digest(dst->Host() + "/mirror/app:v1.1.0"), pushed->digests.at("app:v1.1.0"));
  }
}

// `qo mirror package-images -o` killed at any moment: neither the work
// folder in the temporary folder nor a copy of an archive beside it
// outlives the next run.
TEST(MirrorKillTest, AKilledPackageImagesLeavesNothingTheNextRunKeeps) {
  QO_REQUIRE_REGISTRY(src, {});
  auto pushed = xpkg::dep::deptest::Push(ctx::Background(), src->Host(), xpkg::dep::deptest::Diamond());
  ASSERT_TRUE(pushed) << pushed.error().Message();
  cmdtest::Sandbox s;
  const std::string tmp = cmdtest::UserTempFolder();
  // What may rightly remain after a kill: the folders themselves, the cache and the four finished
  // archives. An archive gets its final name by a rename once it is complete, so finding one under
  // that name is no leftover.
  std::set<std::string> keep = {tmp, "work/out", "cache"};
  for (const char* a : {"app-v1.1.0.tgz", "db-v1.0.0.tgz", "net-v1.1.0.tgz", "provider-acme-v1.1.0.tgz"}) {
    keep.insert(std::string("work/out/") + a);
  }
  // The output folder "out" is watched as "work/out", the command's working folder being "work" in
  // the sandbox. Two cleanups are under test: the removal of old work folders when a new one is
  // made, and `PackLayout` clearing stale temporary copies beside the archive it is about to
  // write.
  cmdtest::KillSoakOptions o{
      .run = {.args = {"mirror", "package-images", pushed->Package("app"), "-o", "out",
                       "--cache-dir=" + (s.Root() / "cache").string()}},
      .watch = {"tmp", tmp, "work", "work/out"},
      .watch_temps = {"cache"},
      .keep = keep};
  cmdtest::ExpectKillsLeaveNothing(s, o, "mirror package-images");
}

// Blobs the destination has are not sent again: a second copy sends none,
// and a blob written to one repository of the run is mounted into the next.
TEST_F(MirrorRegistryTest, BlobsSentOnce) {
  QO_REQUIRE_REGISTRY(src, {});
  // The access log is what `Requests()` reads; the counts below are taken from it.
  QO_REQUIRE_REGISTRY(dst, {.access_log = true});
  auto base = oci::random::Image(4096, 3, 11);
  Push(src->Host() + "/acme/a:1", base);
  // Image b is image a with one layer on top, so it shares three layers and brings a new layer and
  // a new config.
  Push(src->Host() + "/acme/b:1", oci::mutate::AppendLayers(base, {oci::random::Layer(2048, 12)}));
  // One `Mirrorer` has to serve all three copies: its `options.written` remembers which repository
  // holds which blob, and that is what makes a mount from m/a possible. A new one for each call
  // would start with no such knowledge.
  auto m = NewMirrorer({.DestinationRegistry = dst->Host() + "/m"}, nullptr);
  ASSERT_TRUE(m);
  // Counts the PUT requests that complete an upload. The log is never cleared, so the numbers add
  // up over the whole test, and an unchanged 4 after the second copy means that it sent nothing.
  auto uploads = [&](std::string_view repo) {
    size_t n = 0;
    for (const auto& r : dst->Requests()) {
      if (r.starts_with(fmt::format("PUT /v2/{}/blobs/uploads/", repo))) ++n;
    }
    return n;
  };
  // Counts requests for a mount, not their success. Success follows from the upload count: b has
  // five blobs, three were asked for as mounts and two were uploaded, so no mount fell back to an
  // upload.
  auto mounts = [&](std::string_view repo, std::string_view from) {
    size_t n = 0;
    for (const auto& r : dst->Requests()) {
      if (r.starts_with(fmt::format("POST /v2/{}/blobs/uploads/?mount=", repo)) &&
          r.ends_with(fmt::format("&from={}", from))) {
        ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(m->Mirror(ctx::Background(), *printer_, src->Host() + "/acme/a", "1"));
  EXPECT_EQ(uploads("m/a"), 4u) << "three layers and the config";
  ASSERT_TRUE(m->Mirror(ctx::Background(), *printer_, src->Host() + "/acme/a", "1"));
  EXPECT_EQ(uploads("m/a"), 4u) << "nothing again";
  ASSERT_TRUE(m->Mirror(ctx::Background(), *printer_, src->Host() + "/acme/b", "1"));
  EXPECT_EQ(uploads("m/b"), 2u) << "the new layer and the new config";
  EXPECT_EQ(mounts("m/b", "m/a"), 3u) << "the shared layers";
  int code = 0;
  std::string out = Exec({"skopeo", "inspect", "--tls-verify=false", "docker://" + dst->Host() + "/m/b:1"}, &code);
  EXPECT_EQ(code, 0) << out;
}

// The most memory this process has held (VmHWM) since the last
// ResetPeakRSS, in KiB.
long PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "VmHWM:" has six characters. `stol` skips the blanks after it and stops at the unit, so the
    // result is in KiB. If the line is missing the function returns 0, which the caller rejects.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Starts the peak afresh at what the process holds now, so that what ran
// before cannot hide a peak that comes after.
bool ResetPeakRSS() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

// Eight artifacts copied at once, as package-images copies them: each blob
// goes from the source's reply into the destination's upload through
// buffers of a few curl pieces, so the copies arrive whole (the
// destination serves every blob with its digest) while the process grows
// by far less than the blobs in flight (eight images of five 2 MiB layers,
// up to 48 transfers at once).
TEST_F(MirrorRegistryTest, ConcurrentCopiesStreamEveryBlob) {
  QO_REQUIRE_REGISTRY(src, {});
  QO_REQUIRE_REGISTRY(dst, {});
  std::vector<std::string> refs;
  for (int i = 0; i < 8; ++i) {
    refs.push_back(fmt::format("{}/acme/app{}:v1", src->Host(), i));
    // `2 << 20` bytes is 2 MiB, so eight images of five layers make 80 MiB in all. The differing
    // last argument keeps the images from sharing blobs, which would be mounted and not streamed,
    // and so would lighten the load being measured.
    Push(refs.back(), oci::random::Image(2 << 20, 5, 200 + static_cast<uint64_t>(i)));
  }
  auto m = NewMirrorer({.DestinationRegistry = dst->Host() + "/m"}, nullptr);
  ASSERT_TRUE(m);
  // Comes after the pushes, whose own memory use would otherwise set the peak and hide that of the
  // copies.
  ASSERT_TRUE(ResetPeakRSS());
  const long before = PeakRSSKiB();
  ASSERT_GT(before, 0);
  // The limit equals the number of items, so the eight copies can overlap. They share one
  // `Mirrorer` without a lock; `Mirror` is const and its settings are not changed after
  // construction.
  auto st = ForEachBounded(ctx::Background(), refs.size(), 8, [&](const ctx::Ctx& c, size_t i) -> Status {
    auto parsed = QO_TRY(ParseImageRef(refs[i]));
    return m->Mirror(c, *printer_, parsed.first, parsed.second);
  });
  ASSERT_TRUE(st) << st.error().Message();
  // Read before the checks below, because draining every layer again would add to the peak.
  const long grown = PeakRSSKiB() - before;
  for (size_t i = 0; i < refs.size(); ++i) {
    const std::string copy = fmt::format("{}/m/app{}:v1", dst->Host(), i);
    SCOPED_TRACE(copy);
    EXPECT_EQ(Digest(copy), Digest(refs[i]));
    auto ref = name::ParseReference(copy);
    ASSERT_TRUE(ref) << ref.error().Message();
    auto img = remote::Image(ctx::Background(), *ref);
    ASSERT_TRUE(img) << img.error().Message();
    auto layers = (*img)->Layers(ctx::Background());
    ASSERT_TRUE(layers);
    ASSERT_EQ(layers->size(), 5u);
    for (const auto& l : *layers) {
      // Read back from the destination: a byte that differs fails the digest.
      auto blob = l->Compressed(ctx::Background());
      ASSERT_TRUE(blob) << blob.error().Message();
      auto drained = v1::Drain(**blob);
      EXPECT_TRUE(drained) << drained.error().Message();
    }
  }
  // Both sides are in KiB, so the bound is 6 MiB against 80 MiB of layers: holding even a few
  // whole layers at once would exceed it. The single memory arena set by `NewMirrorer` helps to
  // keep the figure low, as freed buffers are not kept once per thread.
  EXPECT_LT(grown, 6 * 1024) << "the copies held " << grown << " KiB more than the pushes before them";
}

// A layout that cannot be packed leaves neither the archive nor its
// temporary file behind.
TEST(MirrorPackTest, NothingHalfWritten) {
  peer::TempDir dir;
  dir.Put("layout/oci-layout", "{}");
  // A named pipe is neither a folder, a symbolic link nor a regular file, so the walk refuses it.
  // "oci-layout" sorts before "pipe", so an entry has already been handed to the archive writer
  // when the failure comes, and there is a temporary file to remove.
  ASSERT_EQ(mkfifo(dir.Path("layout/pipe").c_str(), 0600), 0);
  // `PackLayout` opens its temporary file beside the target and does not create the parent folder,
  // so that must exist first. In a command run it is the output folder made by `NewMirrorer`.
  std::filesystem::create_directories(dir.Path("out"));
  auto st = PackLayout(dir.Path("layout"), dir.Path("out/app-1.0.tgz"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tar: cannot add non-regular file");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("out")));

  std::filesystem::remove(dir.Path("layout/pipe"));
  ASSERT_TRUE(PackLayout(dir.Path("layout"), dir.Path("out/app-1.0.tgz")));
  int code = 0;
  // The output is compared exactly, and `Exec` appends stderr to it, so a warning from tar about a
  // damaged end of the archive would fail the test as well.
  EXPECT_EQ(Exec({"tar", "tzf", dir.Path("out/app-1.0.tgz")}, &code), "oci-layout\n");
  EXPECT_EQ(code, 0);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path("out"))) ++files;
  // One file means that the temporary one was renamed and not copied.
  EXPECT_EQ(files, 1u);
}

// A failing copy does not stop the others; the first error comes at the end.
TEST(MirrorBoundedTest, FailuresDoNotStopTheRest) {
  std::atomic<int> ran{0};
  // Limit 0 is raised to one runner, so the items share a single slot and a failure that ended the
  // loop at item 1 would leave the count short of 6. The error is kept aside and handed back once
  // the remaining items have run.
  auto st = ForEachBounded(ctx::Background(), 6, 0, [&](const ctx::Ctx&, size_t i) -> Status {
    ++ran;
    if (i == 1) return Fail(New("boom"));
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "boom");
  EXPECT_EQ(ran.load(), 6);
}

// ---------------------------------------------------------------------------
// KVD

constexpr const char* kKVDChart = R"(apiVersion: v2
name: crossplane
version: 2.3.1-qo.1
appVersion: 2.3.1-qo.1
dependencies:
  - name: tessel
    version: 0.1.0
    condition: webui.enabled
  - name: webui
    version: 0.1.0
    condition: webui.enabled
)";

struct KVDFixture {
  std::string values;  // the parent chart's values.yaml, HOST replaced
  std::string tessel_app = "0.4.0";
};

TEST_F(MirrorRegistryTest, KVDImages) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  QO_REQUIRE_REGISTRY(src, {});
  QO_REQUIRE_REGISTRY(dst, {});
  const std::string s = src->Host();
  // Seven images under the tags the command is expected to work out. Tags the values state are
  // used as written (v3, v9, 16); the others are "v" plus an appVersion, of the parent chart for
  // v2.3.1-qo.1 and of the subcharts for v0.4.0 and v1.5.0.
  for (std::string ref : {"/kvd/crossplane:v2.3.1-qo.1", "/kvd/manager:v2.3.1-qo.1", "/kvd/prom:v3",
                                 "/kvd/tessel-apiserver:v0.4.0", "/kvd/tessel-syncer:v9", "/kvd/pg:16",
                                 "/kvd/webui:v1.5.0"}) {
    Push(s + ref, oci::random::Image(128, 1, std::hash<std::string>{}(ref)));
  }
  auto chart_dir = dir_.Path("kvdchart");
  dir_.Put("kvdchart/Chart.yaml", kKVDChart);
  dir_.Put("kvdchart/values.yaml", fmt::format(R"(image:
  repository: {0}/kvd/crossplane
morvane:
  manager:
    image:
      repository: {0}/kvd/manager
    prometheus:
      image:
        repository: {0}/kvd/prom
        tag: v3
webui:
  enabled: true
tessel:
  registry: {0}/kvd
  tessel:
    apiserver:
      image:
        repository: tessel-apiserver
    syncer:
      image:
        repository: tessel-syncer
        tag: v9
    storage:
      postgres:
        sidecar: true
        sidecarImage:
          repository: {0}/kvd/pg
          tag: "16"
)",
                                                  s));
  // The subcharts supply the tags that the parent's values omit: appVersion 0.4.0 becomes v0.4.0
  // for the API server, and 1.5.0 becomes v1.5.0 for the web UI.
  dir_.Put("kvdchart/charts/tessel/Chart.yaml", "apiVersion: v2\nname: tessel\nversion: 0.1.0\nappVersion: 0.4.0\n");
  dir_.Put("kvdchart/charts/webui/Chart.yaml", "apiVersion: v2\nname: webui\nversion: 0.1.0\nappVersion: 1.5.0\n");
  dir_.Put("kvdchart/charts/webui/values.yaml", "image:\n  repository: " + s + "/kvd/webui\n");
  auto out = helm.Run({"package", chart_dir, "--destination", dir_.Path("pkg")});
  ASSERT_TRUE(out.ok) << out.stderr_text;
  // helm names the package after the chart's name and version, not after its folder, and pushes it
  // to the chart's name below the given path. The chart thus lands in kvd/crossplane as
  // 2.3.1-qo.1, next to the image tagged v2.3.1-qo.1.
  out = helm.Run({"push", dir_.Path("pkg/crossplane-2.3.1-qo.1.tgz"), "oci://" + s + "/kvd", "--plain-http"});
  ASSERT_TRUE(out.ok) << out.stderr_text;

  KVDImagesCmd cmd;
  cmd.Version = "v2.3.1-qo.1";
  cmd.OutputDir = dir_.Path("kvd-out");
  cmd.DestinationRegistry = dst->Host() + "/m";
  // Points the command at the test chart instead of the public default from `ChartReference`.
  cmd.chart_ref_ = s + "/kvd/crossplane";
  ASSERT_TRUE(cmd.AfterApply());
  EXPECT_EQ(cmd.Version, "2.3.1-qo.1");
  cmd.m_.options.keychain = nullptr;
  auto st = cmd.Run(ctx::Background(), *printer_);
  ASSERT_TRUE(st) << st.error().Message();

  // Eight tags: seven images and the chart. Chart and image share m/crossplane and differ by the
  // leading "v" alone, which also keeps their archive names apart.
  EXPECT_EQ(TagList(*dst), (std::vector<std::string>{"m/crossplane:2.3.1-qo.1", "m/crossplane:v2.3.1-qo.1",
                                                     "m/manager:v2.3.1-qo.1", "m/pg:16", "m/prom:v3",
                                                     "m/tessel-apiserver:v0.4.0", "m/tessel-syncer:v9",
                                                     "m/webui:v1.5.0"}));
  EXPECT_TRUE(std::filesystem::exists(cmd.OutputDir + "/crossplane-2.3.1-qo.1.tgz"));
  const std::string d = dst->Host() + "/m";
  std::string text = buf_->Text();
  auto at = text.find("\nTo install KVD from the mirror");
  ASSERT_NE(at, std::string::npos) << text;
  // No tags are printed because the mirror keeps them. The API server and syncer need no entry
  // either: their repositories are bare names below `tessel.registry`, so changing the registry
  // moves both.
  EXPECT_EQ(text.substr(at), fmt::format(R"(
To install KVD from the mirror, install the chart from oci://{0}/crossplane and pass these Helm values:

image:
  repository: {0}/crossplane
morvane:
  manager:
    image:
      repository: {0}/manager
    prometheus:
      image:
        repository: {0}/prom
tessel:
  registry: {0}
  tessel:
    storage:
      postgres:
        sidecarImage:
          repository: {0}/pg
webui:
  image:
    repository: {0}/webui
)",
                                         d));
}

TEST(KVDResolveTest, ImagesFromValuesAndSubcharts) {
  // Builds the parent chart in memory with tessel as its one subchart, so resolving can be tested
  // without helm or a registry.
  auto make = [](std::string values, std::string tessel_app, bool webui_default) {
    auto c = std::make_shared<chart::Chart>();
    c->metadata = chart::Metadata{.name = "crossplane", .version = "2.0.0", .api_version = "v2", .app_version = "2.0.0"};
    c->metadata->dependencies = {{.name = "tessel", .version = "0.1.0", .condition = "webui.enabled"}};
    c->values = *chart::ReadValues(values);
    auto t = std::make_shared<chart::Chart>();
    t->metadata = chart::Metadata{.name = "tessel", .version = "0.1.0", .api_version = "v2", .app_version = tessel_app};
    c->dependencies.push_back(t);
    (void)webui_default;
    return c;
  };
  struct Case {
    std::string name, values, tessel_app;
    std::vector<std::string> want;
    std::string error;
  };
  // The first row also lists images for prometheus and the web UI, which must be absent because
  // both are switched off. In the second, registry "reg", name "api" and appVersion 0.9 combine to
  // reg/api:v0.9. Without any tag source the result is an error naming the image, not a reference
  // lacking a tag. In the last row a stated tag and a derived one meet in r/same:v2.0.0, which is
  // listed once.
  const std::vector<Case> cases = {
      {"tag from appVersion, prometheus off, web UI off",
       "image: {repository: r/xp}\nmorvane: {manager: {image: {repository: r/cm}, prometheus: {disabled: true, image: "
       "{repository: r/p, tag: '1'}}}}\nwebui: {enabled: false, image: {repository: r/w}}\n",
       "", {"r/xp:v2.0.0", "r/cm:v2.0.0"}, ""},
      {"tessel tag from the subchart",
       "image: {repository: r/xp}\nwebui: {enabled: true}\ntessel: {registry: reg, tessel: {apiserver: {image: "
       "{repository: api}}}}\n",
       "0.9", {"r/xp:v2.0.0", "reg/api:v0.9"}, ""},
      {"no tessel tag anywhere",
       "webui: {enabled: true}\ntessel: {registry: reg, tessel: {apiserver: {image: {repository: api}}}}\n", "", {},
       "failed to resolve tessel apiserver image tag for \"api\": chart values define no image tag and the subchart "
       "has no appVersion"},
      {"same image twice",
       "image: {repository: r/same, tag: v2.0.0}\nmorvane: {manager: {image: {repository: r/same}}}\n", "",
       {"r/same:v2.0.0"}, ""},
  };
  for (const Case& c : cases) {
    auto got = ResolveKVDImages("r/crossplane", "2.0.0", make(c.values, c.tessel_app, false));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->List(), c.want) << c.name;
  }
}


// ---------------------------------------------------------------------------
// Spaces

class SpaceImagesTest : public MirrorRegistryTest {
 protected:
  void SetUp() override {
    MirrorRegistryTest::SetUp();
    // A return inside the base `SetUp` does not leave this one, so a skip decided there has to be
    // checked for here before the registries are started.
    if (IsSkipped()) return;
    if (!helm_.Found()) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
    }
    auto src = registry::Registry::Start(ctx::Background(), {});
    ASSERT_TRUE(src) << src.error().Message();
    auto dst = registry::Registry::Start(ctx::Background(), {});
    ASSERT_TRUE(dst) << dst.error().Message();
    // Moved into members because both registries must outlive `SetUp` and stay up for the whole
    // test.
    src_ = std::move(*src);
    dst_ = std::move(*dst);
    repo_ = src_->Host() + "/sa";
    // etcd:3.5.9, old:1 and any tessel image are named in the artifact list but not pushed, so a
    // command that wrongly selected one of them would fail to find it.
    for (std::string ref : {"crossplane:v1.20.0-qo.1", "crossplane:v2.0.2-qo.1", "controller-manager:v2.0.2-qo.1",
                            "envoy:1.30-latest", "hyperspace:v1.14.0-rc.1", "etcd:3.5.15", "etcd:3.5.16",
                            "hyperspace:v1.15.0"}) {
      Push(repo_ + "/" + ref, oci::random::Image(64, 1, std::hash<std::string>{}(ref)));
    }
    PushChart("kevard-crossplane", "1.20.0-qo.1", "", {});
    PushChart("crossplane", "2.0.2-qo.1", "", {});
    // One supported version is written without "v" and the other with it. Both forms must lead to
    // a chart tag without the "v" and an image tag with it.
    const std::string spaces_values =
        "controller:\n  crossplane:\n    supportedVersions: [\"1.20.0-qo.1\", \"v2.0.2-qo.1\"]\n"
        "router:\n  proxy:\n    image:\n      tag: 1.30-latest\n";
    PushChart("spaces", "1.14.0-rc.1", spaces_values, {});
    // The same values as for 1.14.0-rc.1, so the added mirrors.yaml accounts for the different
    // image choice. Its envoy tag must lose to the router tag from the values, while its etcd tag
    // must be used.
    PushChart("spaces", "1.15.0", spaces_values,
              {{"mirrors.yaml", "images:\n  envoy:\n    tag: ignored\n  etcd:\n    tag: 3.5.16\n"}});
  }

  // The folder is named name-version, the same pattern helm uses for the package file, so one
  // string serves for both the source folder and the .tgz to push.
  void PushChart(const std::string& name, const std::string& version, const std::string& values,
                 const std::map<std::string, std::string>& files) {
    const std::string dir = name + "-" + version;
    dir_.Put(dir + "/Chart.yaml", fmt::format("apiVersion: v2\nname: {}\nversion: {}\nappVersion: {}\n", name, version,
                                              version));
    dir_.Put(dir + "/values.yaml", values);
    for (const auto& [f, text] : files) dir_.Put(dir + "/" + f, text);
    auto out = helm_.Run({"package", dir_.Path(dir), "--destination", dir_.Path("charts")});
    ASSERT_TRUE(out.ok) << out.stderr_text;
    out = helm_.Run({"push", dir_.Path("charts/" + dir + ".tgz"), "oci://" + repo_, "--plain-http"});
    ASSERT_TRUE(out.ok) << out.stderr_text;
  }

  std::unique_ptr<SpaceImagesCmd> Command(const std::string& version) {
    auto cmd = std::make_unique<SpaceImagesCmd>();
    // A repository other than the default one, which lets `AfterApply` succeed without a token
    // file.
    cmd->registry.flags.Repository = repo_;
    cmd->registry.Username = "u";
    cmd->registry.Password = "p";
    cmd->Version = version;
    cmd->DestinationRegistry = dst_->Host() + "/m";
    cmd->artifact_repository_ = repo_;
    // The etcd entries test version constraints. In plain semver order 1.14.0-rc.1 comes before
    // 1.14.0, so ">=1.14.0" would turn it away, and it is not below 1.14.0-0 either; unless a
    // pre-release is treated as its release, no etcd would be chosen. An entry whose constraint
    // cannot be read must be passed over without failing the run.
    cmd->artifacts_ = fmt::format(R"(oci:
  - chart: {0}/spaces
    subResources:
      - pathNavigatorType: kvdVersionsPath
        chart: {0}/kevard-crossplane
        image: {0}/crossplane
      - pathNavigatorType: routerProxyImageTagPath
        image: {0}/envoy
        tagAsSpecified: true
      - pathNavigatorType: tesselVersionPath
        image: {0}/tessel
    spacesImages:
      - image: {0}/hyperspace
    images:
      - image: {0}/etcd:3.5.15
        compatibleChartVersion: ">=1.14.0"
      - image: {0}/etcd:3.5.9
        compatibleChartVersion: "<1.14.0-0"
      - image: {0}/old:1
        compatibleChartVersion: "not a constraint"
)",
                                  repo_);
    return cmd;
  }

  testing_chart::Helm helm_;
  std::unique_ptr<registry::Registry> src_, dst_;
  std::string repo_;
};

// A pre-release takes the images of its release; both KVD generations come
// with their charts and images; the router proxy tag is used as declared.
TEST_F(SpaceImagesTest, MirrorsTheArtifactsOfOneVersion) {
  auto cmd = Command("v1.14.0-rc.1");
  ASSERT_TRUE(cmd->AfterApply());
  EXPECT_EQ(cmd->Version, "1.14.0-rc.1");
  cmd->m_.options.keychain = nullptr;
  auto st = cmd->Run(ctx::Background(), *printer_);
  ASSERT_TRUE(st) << st.error().Message();
  // Version 1.20.0-qo.1 brings the kevard-crossplane chart and one image. Version 2.0.2-qo.1
  // brings the crossplane chart, its image and a controller-manager image that the artifact list
  // does not mention. `TagList` sorts, so the order of copying is not tested here.
  EXPECT_EQ(TagList(*dst_), (std::vector<std::string>{
                                "m/controller-manager:v2.0.2-qo.1", "m/crossplane:2.0.2-qo.1",
                                "m/crossplane:v1.20.0-qo.1", "m/crossplane:v2.0.2-qo.1", "m/envoy:1.30-latest",
                                "m/etcd:3.5.15", "m/hyperspace:v1.14.0-rc.1", "m/kevard-crossplane:1.20.0-qo.1",
                                "m/spaces:1.14.0-rc.1"}));
}

// With mirrors.yaml the chart's own list replaces the compiled-in images,
// less those the sub-resources cover; a dry run prints and copies nothing.
TEST_F(SpaceImagesTest, MirrorsYAMLDryRun) {
  auto cmd = Command("1.15.0");
  // Set before `AfterApply`, since the flag is copied into the `Mirrorer` when that is built.
  cmd->DryRun = true;
  ASSERT_TRUE(cmd->AfterApply());
  cmd->m_.options.keychain = nullptr;
  auto st = cmd->Run(ctx::Background(), *printer_);
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> lines;
  for (const auto& l : Lines(buf_->Text())) {
    if (l.starts_with("crane ")) lines.push_back(l);
  }
  const std::string r = repo_, d = dst_->Host() + "/m";
  // This comparison does fix the order: the chart, then the sub-resources with each version's
  // chart ahead of its images, then the other images, then the Spaces images. There are no pull
  // lines because no output folder is set. A dry run still fetches every manifest, so all nine
  // must exist at the source.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "crane copy " + r + "/spaces:1.15.0 " + d + "/spaces:1.15.0",
                       "crane copy " + r + "/kevard-crossplane:1.20.0-qo.1 " + d + "/kevard-crossplane:1.20.0-qo.1",
                       "crane copy " + r + "/crossplane:v1.20.0-qo.1 " + d + "/crossplane:v1.20.0-qo.1",
                       "crane copy " + r + "/crossplane:2.0.2-qo.1 " + d + "/crossplane:2.0.2-qo.1",
                       "crane copy " + r + "/crossplane:v2.0.2-qo.1 " + d + "/crossplane:v2.0.2-qo.1",
                       "crane copy " + r + "/controller-manager:v2.0.2-qo.1 " + d + "/controller-manager:v2.0.2-qo.1",
                       "crane copy " + r + "/envoy:1.30-latest " + d + "/envoy:1.30-latest",
                       "crane copy " + r + "/etcd:3.5.16 " + d + "/etcd:3.5.16",
                       "crane copy " + r + "/hyperspace:v1.15.0 " + d + "/hyperspace:v1.15.0",
                   }));
  EXPECT_TRUE(TagList(*dst_).empty());
}

TEST_F(SpaceImagesTest, MissingVersion) {
  auto cmd = Command("1.99.0");
  ASSERT_TRUE(cmd->AfterApply());
  cmd->m_.options.keychain = nullptr;
  auto st = cmd->Run(ctx::Background(), *printer_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("mirror artifacts failed: unable to find spaces version: "))
      << st.error().Message();
  // The Spaces chart is looked up first, so a version that does not exist fails before anything
  // has been copied.
  EXPECT_TRUE(TagList(*dst_).empty());
}

TEST(SpaceImagesFlagsTest, TokenFileRequiredForTheMakersRegistry) {
  SpaceImagesCmd cmd;
  cmd.registry.flags.Repository = std::string(::qo::registry::kDefaultRepository);
  cmd.Version = "1.9.0";
  cmd.OutputDir = "unused";
  auto st = cmd.AfterApply();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "--token-file is required");
  // The token check must come before the output folder is made, so that a refused command leaves
  // no empty folder in the user's working directory.
  EXPECT_FALSE(std::filesystem::exists("unused"));
}

TEST(SpaceImagesListTest, NavigatorTypes) {
  auto shipped = ParseArtifactList(DefaultSpaceArtifacts());
  ASSERT_TRUE(shipped) << shipped.error().Message();
  // Pins the number of entries in the compiled-in list, so adding or removing one means changing
  // this number too.
  ASSERT_EQ(shipped->size(), 2u);
  for (const auto& entry : *shipped) {
    // A navigator is null when an entry names no type, so this also demands that every shipped
    // sub-resource states one.
    for (const auto& sr : entry.sub_resources) EXPECT_NE(sr.navigator, nullptr) << sr.navigator_type;
  }
  auto list = ParseArtifactList(R"(oci:
  - chart: h/o/c
    subResources:
      - pathNavigatorType: nothing
)");
  // An unknown type fails the whole parse. Leaving the navigator null would make a misspelt type
  // look the same as an entry that has none.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "unknown PathNavigatorType: nothing");
}

}  // namespace
}  // namespace qo::cmd::mirror
