// `qo xpkg` run as users run it, against a real registry, a real Docker
// engine and skopeo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/xpkg/reader.h"
#include "internal/xpkg/xpkgtest/fixtures.h"
#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/oci/tarball/tarball.h"
#include "lib/proc/proc.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/cmdtest/killsoak.h"
#include "testing/dockerd/dockerd.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/faultproxy/faultproxy.h"
#include "testing/hostileregistry/hostileregistry.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::cmd::xpkg {
namespace {

namespace v1 = qo::oci::v1;

// The function-local static is built on the first call and lives until the process ends, so the
// returned reference stays valid wherever it is kept. The helpers and tests pass this one context
// to their skopeo, engine and image calls; the qo runs themselves go through Sandbox::Run and take
// none.
const ctx::Ctx& Bg() {
  static const ctx::Ctx bg = ctx::Background();
  return bg;
}

// A provider package folder in the sandbox's work folder.
std::string WriteProvider(const cmdtest::Sandbox& s, std::string_view dir = "provider") {
  std::string path = (s.WorkDir() / dir).string();
  auto osfs = fs::NewOsFs();
  auto st = ::qo::xpkg::xpkgtest::WriteProvider(*osfs, path, {.crds = 4});
  // GoogleTest's ASSERT macros return without a value, so they do not compile in a function that
  // returns one. This helper and those below therefore record a failure with EXPECT and go on, and
  // the caller gets the path even when writing the folder failed.
  EXPECT_TRUE(st) << st.error().Message();
  return path;
}

// Builds the provider folder with `qo xpkg build` and gives the file.
std::string Build(const cmdtest::Sandbox& s, const std::string& dir, std::vector<std::string> extra = {}) {
  // The caller's extra flags go after the two command words, and the run starts inside the package
  // folder, so the build needs no -f.
  std::vector<std::string> args = {"xpkg", "build"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = s.Run({.args = args, .dir = dir});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  std::smatch m;
  std::regex saved("xpkg saved to (\\S+)");
  // The match results hold iterators into r.stdout_text, so the path is copied out with str()
  // before r goes away. \S+ stops at the line end after the name. With no match the test is marked
  // failed and an empty string returned, which callers can test for before they go on.
  if (!std::regex_search(r.stdout_text, m, saved)) {
    ADD_FAILURE() << r.Describe();
    return "";
  }
  return m[1].str();
}

// Builds a folder of forty CRDs through the kill soak: ExpectKillsLeaveNothing gets the run, the
// folders to watch and the names that may remain. What makes the test strict is the keep set,
// since a new file that the build leaves in a watched folder has to be listed there to be
// accepted.
TEST(XpkgBuildCmdTest, AKilledBuildLeavesNothingTheNextRunKeeps) {
  cmdtest::Sandbox s;
  std::string path = (s.WorkDir() / "provider").string();
  auto written = ::qo::xpkg::xpkgtest::WriteProvider(*fs::NewOsFs(), path, {.crds = 40});
  ASSERT_TRUE(written) << written.error().Message();
  // Listed before any build runs, so that the set holds the fixture's own files and nothing a
  // build wrote.
  const std::vector<std::string> inputs = s.List("work/provider");
  const std::string tmp = cmdtest::UserTempFolder();
  // The run starts in work/provider, so ../out/provider.xpkg is work/out/provider.xpkg, the same
  // file that keep names from the sandbox root.
  cmdtest::KillSoakOptions o{.run = {.args = {"xpkg", "build", "-o", "../out/provider.xpkg"}, .dir = path},
                             .watch = {"work", "work/out", "work/provider", "tmp", tmp},
                             .keep = {"work/provider", "work/out", "work/out/provider.xpkg", tmp}};
  // List gives names relative to the folder it was asked for, while keep counts from the sandbox
  // root, hence the prefix: crds/a.yaml becomes work/provider/crds/a.yaml.
  for (const auto& name : inputs) o.keep.insert("work/provider/" + name);
  // The build does not make missing output folders (BuildOutputNames checks that), so this one has
  // to exist before the soak starts.
  std::filesystem::create_directories(s.WorkDir() / "out");
  cmdtest::ExpectKillsLeaveNothing(s, o, "xpkg build");
}

// Runs skopeo inspect with the caller's arguments and parses what it prints. With --raw the result
// is the manifest or index as the registry stores it; without it, skopeo's own summary with fields
// such as Layers and Labels. A failed run or bad JSON is recorded as a test failure and gives a
// default value, so the caller's later checks still have something to look at.
json::Value Inspect(const std::string& skopeo, const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {skopeo, "inspect"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto out = proc::Output(Bg(), {.args = cmd});
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return json::Value();
  auto doc = json::Parse(*out);
  EXPECT_TRUE(doc) << *out;
  return doc ? *doc : json::Value();
}

// The contents of package.yaml in a package file's layers.
std::string PackageYAML(const std::string& xpkg_path) {
  auto img = oci::tarball::ImageFromPath(xpkg_path);
  EXPECT_TRUE(img) << img.error().Message();
  if (!img) return "";
  auto layers = (*img)->Layers(Bg());
  EXPECT_TRUE(layers);
  // Layers are searched in image order and the first package.yaml wins. An empty result means that
  // no layer had one or that reading it failed, so a caller that compares against the text should
  // first check that it is not empty.
  for (const auto& l : *layers) {
    auto src = l->Uncompressed(Bg());
    EXPECT_TRUE(src);
    tar::Reader r(**src);
    while (auto h = r.Next()) {
      // Next has two levels to test, the loop condition and the value inside it. Either one ends
      // the walk of this layer, and the search goes on with the next layer.
      if (!*h) break;
      // The contents are read while the reader stands on this entry; after another Next it would
      // stand on a different one.
      if ((*h)->name == "package.yaml") return r.ReadAll().value_or("");
    }
  }
  return "";
}

// Returns the decompressed contents of a file written by xp-extract. The marker text returned when
// decompression fails differs from an empty stream, so a comparison with the wanted YAML fails and
// shows why.
std::string Gunzip(const std::string& path) {
  auto osfs = fs::NewOsFs();
  auto data = fs::ReadFile(*osfs, path);
  EXPECT_TRUE(data) << path;
  if (!data) return "";
  v1::OwnedStringSource src(*data);
  // The gzip reader pulls its bytes from src, so src is declared first and outlives it.
  tar::GzipReader gz(src);
  return v1::ReadAll(gz).value_or("<not gzip>");
}

// Makes package files of the built one for other platforms.
std::vector<std::string> ForPlatforms(const std::string& xpkg, const std::vector<std::string>& archs) {
  // The paths come back in the order of archs, and the push test relies on that when it pairs
  // files[i] with archs[i].
  std::vector<std::string> out;
  auto img = oci::tarball::ImageFromPath(xpkg);
  EXPECT_TRUE(img);
  for (const auto& arch : archs) {
    auto p = oci::mutate::Platform(Bg(), *img, {.architecture = arch, .os = "linux"});
    EXPECT_TRUE(p);
    // The copies land beside the built package under the architecture's name: for arm64,
    // provider/arm64.xpkg next to provider/provider-acme-<hash>.xpkg.
    std::string path = fs::Dir(xpkg) + "/" + arch + ".xpkg";
    // The empty braces are the list of tags, so these files carry none; WriteBatchProvider fills
    // the same place with a name.
    EXPECT_TRUE(oci::tarball::WriteToFile(Bg(), path, {{*p, {}}}));
    out.push_back(path);
  }
  return out;
}

// Checks the help text of three command levels, for the commands that must be listed and for those
// that belong to another level.
TEST(XpkgCommandTest, EachLevelShowsItsOwnCommands) {
  cmdtest::Sandbox s;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {{"--help"}, {"project"}, {"xpkg"}},
      {{"xpkg", "--help"}, {"build", "push", "deprecated"}, {"batch", "append", "xp-extract"}},
      {{"alpha", "xpkg", "--help"}, {"batch", "append", "xp-extract"}, {"build ", "push "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = s.Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    for (const auto& w : c.shown) EXPECT_NE(r.stdout_text.find(w), std::string::npos) << w << "\n" << r.stdout_text;
    // A hidden word is searched for with two spaces before it, as an indented command entry
    // begins, so "xpkg" inside a sentence of the help does not count as listed. The trailing space
    // in "build " and "push " likewise keeps longer words out. The shown words are matched
    // anywhere in the text.
    for (const auto& w : c.hidden)
      EXPECT_EQ(r.stdout_text.find("  " + w), std::string::npos) << w << "\n" << r.stdout_text;
  }
}

TEST(XpkgCommandTest, BuiltPackageLoadsIntoDockerAndSkopeo) {
  QO_REQUIRE_PEER(skopeo, "skopeo");
  QO_REQUIRE_DOCKERD(daemon);
  cmdtest::Sandbox s;
  std::string dir = WriteProvider(s);
  auto r = s.Run({.args = {"xpkg", "build"}, .dir = dir});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::smatch m;
  // regex_match has to cover the whole of stdout, so an extra line or a missing one fails the
  // test. The group takes the full path, whose name ends in twelve hex digits before .xpkg.
  ASSERT_TRUE(std::regex_match(r.stdout_text, m,
                               std::regex("Building package...\n✓ Building package\nxpkg saved to (" + dir +
                                          "/provider-acme-[0-9a-f]{12}\\.xpkg)\n")))
      << r.Describe();
  std::string file = m[1].str();

  // The engine and skopeo each read the same file on their own, so a layout that one of them
  // tolerates and the other refuses still fails here. The engine reports an image ID and not a
  // name because the package file carries no tag.
  auto loaded = daemon->Load(Bg(), file);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_NE(loaded->find("Loaded image ID: sha256:"), std::string::npos) << *loaded;

  auto doc = Inspect(skopeo, {"docker-archive:" + file});
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["Layers"].size(), 2u);  // package.yaml and the examples
  for (const auto& [k, v] : doc["Labels"].items()) EXPECT_TRUE(k.starts_with("io.crossplane.xpkg:sha256:")) << k;

  // The package objects hold the CRDs but neither the examples nor auth.yaml.
  std::string yaml = PackageYAML(file);
  EXPECT_NE(yaml.find("kind: CustomResourceDefinition"), std::string::npos);
  EXPECT_EQ(yaml.find("name: example"), std::string::npos);
  // The leading newline ties the match to a key at the start of a line. An indented field of the
  // same name, inside a CRD schema for instance, would not trip the check.
  EXPECT_EQ(yaml.find("\ndiscriminant:"), std::string::npos);
}

// Runs one build per case in a shared sandbox. Files of earlier cases stay, but the successful
// cases write different names, so finding the wanted file proves that the current case made it.
TEST(XpkgCommandTest, BuildOutputNames) {
  cmdtest::Sandbox s;
  std::string dir = WriteProvider(s);
  struct Case {
    std::string label;
    std::vector<std::string> flags;
    // The cases tell two kinds of failure apart: 1 when the command ran and failed, 80 when the
    // flags are refused together.
    int exit;
    std::string want;  // file written (relative to the work folder), or stderr
  } cases[] = {
      {"--name cuts the extension",
       {"-f", "provider", "-e", "provider/examples", "--name", "my.pkg"},
       0,
       "provider/my.xpkg"},
      {"--output keeps its extension",
       {"-f", "provider", "-e", "provider/examples", "--output", "provider/pkg.tar"},
       0,
       "provider/pkg.tar"},
      {"folders are not made",
       {"-f", "provider", "-e", "provider/examples", "--output", "missing/pkg.tar"},
       1,
       "qo: error: failed to create package file: open missing/pkg.tar: no such file or directory\n"},
      {"--name and --output exclude each other", {"--name", "a", "--output", "b"}, 80, "--name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"xpkg", "build"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = s.Run(args);
    EXPECT_EQ(r.exit_code, c.exit) << r.Describe();
    if (c.exit == 0) {
      // With --name the result is saved in the package folder and printed with its full path, so
      // my.pkg loses .pkg, gains .xpkg and shows as dir + "/my.xpkg". With --output the path is
      // printed just as it was given, here provider/pkg.tar. The prefix test on c.want picks
      // between the two.
      EXPECT_EQ(r.stdout_text, "Building package...\n✓ Building package\nxpkg saved to " +
                                   (c.want.starts_with("provider/my") ? dir + "/my.xpkg" : c.want) + "\n");
      EXPECT_TRUE(std::filesystem::exists(s.WorkDir() / c.want)) << c.want;
    } else {
      // A substring is enough because the exclusive-flags case names just one flag, while the
      // missing-folder case spells out its whole line.
      EXPECT_NE(r.stderr_text.find(c.want), std::string::npos) << r.Describe();
    }
  }
  // The failed case must not have made the folder on its way to the error.
  EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "missing"));
}

// Pushes one file and then three, since the count decides what lands in the registry: a single
// image manifest, or an index whose entries follow the -f flags.
TEST(XpkgCommandTest, PushOneImageOrAnIndexInOrder) {
  QO_REQUIRE_PEER(skopeo, "skopeo");
  QO_REQUIRE_REGISTRY(reg, {});
  cmdtest::Sandbox s;
  std::string file = Build(s, WriteProvider(s));
  ASSERT_FALSE(file.empty());

  std::string one = reg->Host() + "/acme/provider-acme:v1";
  auto r = s.Run({"xpkg", "push", "-f", file, one});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("xpkg pushed to " + one + "\n"), std::string::npos) << r.stdout_text;
  // The manifest is asked for raw because the media type and the layer annotations checked next
  // are fields of the stored document.
  auto manifest = Inspect(skopeo, {"--raw", "--tls-verify=false", "docker://" + one});
  EXPECT_EQ(manifest["mediaType"], "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_EQ(manifest["layers"][0]["annotations"]["io.crossplane.xpkg"], "base");

  // Out of alphabetical order on purpose of the check below: sorting would give amd64, arm64,
  // s390x, so an index that was sorted and not kept in flag order fails at the first entry.
  std::vector<std::string> archs = {"s390x", "amd64", "arm64"};
  auto files = ForPlatforms(file, archs);
  std::string many = reg->Host() + "/acme/provider-acme";  // pushed as "latest"
  r = s.Run({"xpkg", "push", "-f", files[0], "-f", files[1], "-f", files[2], many});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto index = Inspect(skopeo, {"--raw", "--tls-verify=false", "docker://" + many + ":latest"});
  EXPECT_EQ(index["mediaType"], "application/vnd.oci.image.index.v1+json");
  // An ASSERT, since the loop below indexes three entries.
  ASSERT_EQ(index["manifests"].size(), 3u) << index.dump();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(index["manifests"][i]["platform"]["architecture"], archs[i]);
    EXPECT_EQ(index["manifests"][i]["platform"]["os"], "linux");
  }
}

TEST(XpkgCommandTest, CreateRepositoryOnlyOnTheMorvaneRegistry) {
  QO_REQUIRE_REGISTRY(reg, {});
  fakecloud::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  cmdtest::Sandbox s;
  std::string file = Build(s, WriteProvider(s));
  // The two overrides send the repository API calls to the fake cloud and make the test registry
  // count as the Morvane one. The registry override carries a scheme while the tags do not, so the
  // command has to compare hosts, not whole strings.
  s.SetEnv("OVERRIDE_API_ENDPOINT", cloud.URL());
  s.SetEnv("OVERRIDE_REGISTRY_ENDPOINT", "http://" + reg->Host());
  struct Case {
    std::string label;
    std::string tag;
    std::string error;  // empty: created and pushed
  } cases[] = {
      {"the registry endpoint's host", reg->Host() + "/acme/made:v1", ""},
      {"a host that only begins with it", reg->Host() + "0/acme/made:v1",
       "cannot create repository for non-Morvane registry"},
      {"another registry", "registry.example.com/acme/made:v1", "cannot create repository for non-Morvane registry"},
      {"three path parts", reg->Host() + "/acme/group/made:v1",
       "cannot create repository without account and repository names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fake cloud is shared by the cases, so its record is emptied first; the counts below are
    // then those of this run alone.
    cloud.ClearRequests();
    auto r = s.Run({"xpkg", "push", "--create", "-f", file, c.tag});
    if (c.error.empty()) {
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      auto reqs = cloud.Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "PUT");
      EXPECT_EQ(reqs[0].target, "/v1/repositories/acme/made");
      // Both sides are parsed, so key order and spacing in the body do not matter. A body that is
      // not JSON turns into a default value, which does not equal the wanted object.
      EXPECT_EQ(json::Parse(reqs[0].body).value_or(json::Value()),
                json::Parse(R"({"public":true,"publish":false})").value());
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.stderr_text, "qo: error: " + c.error + "\n");
      // The tag is judged before anything is sent, so a refused one leaves no request behind.
      EXPECT_TRUE(cloud.Requests().empty());
    }
  }
}

// Appends the same extensions folder to one reference twice. The first run turns the single image
// into an index with a second entry, and the second run must leave that index as it is.
TEST(XpkgCommandTest, AppendTwiceWritesOnce) {
  QO_REQUIRE_PEER(skopeo, "skopeo");
  QO_REQUIRE_REGISTRY(reg, {});
  cmdtest::Sandbox s;
  std::string file = Build(s, WriteProvider(s));
  std::string ref = reg->Host() + "/acme/provider-acme:v1";
  auto r = s.Run({"xpkg", "push", "-f", file, ref});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // append is given no folder, so it finds extensions under the work folder where the run starts.
  // Two of the files lie in subfolders, the third directly at the top.
  s.WriteFile("work/extensions/docs/readme.md", "# Acme\n");
  s.WriteFile("work/extensions/icons/icon.svg", "<svg/>\n");
  s.WriteFile("work/extensions/loose.txt", "not included\n");

  // Despite its name this returns the raw manifest text and not a hash, so two results are equal
  // when the stored bytes are equal. If skopeo fails the result is empty, which the parse check on
  // the first call catches.
  auto digest = [&] {
    auto raw = proc::Output(Bg(), {.args = {skopeo, "inspect", "--raw", "--tls-verify=false", "docker://" + ref}});
    return raw ? *raw : std::string();
  };
  r = s.Run({"alpha", "xpkg", "append", ref});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Appending package extensions for image: " + ref +
                               "\nSingle-architecture image detected; converted to image index\n");
  std::string first = digest();
  auto index = json::Parse(first);
  ASSERT_TRUE(index) << first;
  // Entry 0 is left for the package image that was there before; the extensions come after it and
  // are known by their annotation.
  ASSERT_EQ((*index)["manifests"].size(), 2u);
  EXPECT_EQ((*index)["manifests"][1]["annotations"]["io.crossplane.xpkg"], "xpkg-extensions");

  r = s.Run({"alpha", "xpkg", "append", ref});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The conversion line is gone this time because the reference already names an index.
  EXPECT_EQ(r.stdout_text, "Appending package extensions for image: " + ref + "\n");
  // Identical bytes mean that the repeat neither added a second extensions entry nor rewrote the
  // first.
  EXPECT_EQ(digest(), first);

  auto bad = s.Run({"alpha", "xpkg", "append", "acme/provider-acme"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.stderr_text.starts_with("qo: error: error parsing remote reference: ")) << bad.Describe();
}

// Reads package.yaml straight from the built file as the reference text, then extracts the same
// package from a registry, from an engine and from the file, and compares each result with it.
TEST(XpkgCommandTest, ExtractGivesTheSameStreamFromEverySource) {
  QO_REQUIRE_REGISTRY(reg, {});
  QO_REQUIRE_DOCKERD(daemon);
  cmdtest::Sandbox s;
  // qo must talk to the same engine that the test loads the package into, or the --from-daemon
  // case would not find the tag.
  s.SetEnv("DOCKER_HOST", daemon->Host());
  std::string file = Build(s, WriteProvider(s));
  std::string want = PackageYAML(file);
  ASSERT_FALSE(want.empty());

  std::string ref = reg->Host() + "/acme/provider-acme:v1";
  ASSERT_EQ(s.Run({"xpkg", "push", "-f", file, ref}).exit_code, 0);
  auto loaded = daemon->Load(Bg(), file);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  std::smatch m;
  // The match keeps iterators into this string, so it is held in a named variable until m[0] has
  // been read for the tag command.
  std::string loaded_text = *loaded;
  ASSERT_TRUE(std::regex_search(loaded_text, m, std::regex("sha256:[0-9a-f]{64}")));
  // The engine may be shared by test processes that run at the same time; the process id keeps
  // their tags apart.
  std::string engine_ref = "qo-test/extract-" + std::to_string(::getpid()) + ":v1";
  ASSERT_TRUE(daemon->Docker(Bg(), {"tag", m[0].str(), engine_ref}));

  struct Case {
    std::vector<std::string> args;
    // The name that must be written, which always ends in .gz: registry.tar has its extension
    // replaced, engine gains one, and with no -o the name is out.gz.
    std::string out;
  } cases[] = {
      {{"alpha", "xpkg", "xp-extract", ref, "-o", "registry.tar"}, "registry.gz"},
      {{"alpha", "xpkg", "xp-extract", "--from-daemon", engine_ref, "-o", "engine"}, "engine.gz"},
      {{"alpha", "xpkg", "xp-extract", "--from-xpkg", file}, "out.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = s.Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, "xpkg contents extracted to " + c.out + "\n");
    // The decompressed contents are compared, so differences in gzip headers or compression level
    // between the sources do not matter.
    EXPECT_EQ(Gunzip((s.WorkDir() / c.out).string()), want);
  }
  auto none = s.Run({"alpha", "xpkg", "xp-extract"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.stderr_text, "qo: error: must provide package tag if fetching from registry or daemon\n");
}

// A registry that alters a package's base layer on the way, stalls it, or
// serves a bomb (a package.yaml over the package file limit in a layer of a
// megabyte): xp-extract fails naming the layer's digest or the registry,
// and writes no output file.
TEST(XpkgCommandTest, ExtractRefusesTamperedStalledAndBombLayers) {
  QO_REQUIRE_REGISTRY(reg, {});
  // The packages are pushed to the registry itself and extracted through the front, so the stored
  // blobs are good and the faults arise on the way back.
  hostileregistry::Front front(reg->Port());
  ASSERT_TRUE(front.Start());
  auto pkg = ::qo::xpkg::xpkgtest::PushProvider(Bg(), reg->Host() + "/acme/provider-acme:v1", 4, false);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  // One byte over the per-file limit, the smallest size that must be refused.
  auto bomb = ::qo::xpkg::xpkgtest::PushBaseLayer(
      Bg(), reg->Host() + "/acme/bomb:v1",
      hostileregistry::Bomb("package.yaml", ::qo::xpkg::kMaxLayerFileSize + 1));
  ASSERT_TRUE(bomb) << bomb.error().Message();
  cmdtest::Sandbox s;
  s.SetEnv("QO_HTTP_IDLE_TIMEOUT", "300ms");
  std::string mismatch = "blob digest mismatch: expected " + pkg->base;
  struct Case {
    std::string name;
    std::string repo;
    hostileregistry::Tamper tamper;
    // Empty means that the extraction must succeed. That case comes first and shows that the front
    // passes an unaltered package through, so the later failures come from the tampering.
    std::string want;  // a part of the error
  } cases[] = {
      {"untouched", "provider-acme", {}, ""},
      {"bit flipped in the gzip header", "provider-acme", {hostileregistry::Fault::kFlipBit, 4}, mismatch},
      {"bit flipped in package.yaml", "provider-acme", {hostileregistry::Fault::kFlipBit, 200}, mismatch},
      {"stalled", "provider-acme", {hostileregistry::Fault::kStall, 100},
       "no data from " + front.Host() + " for 300ms"},
      {"bomb", "bomb", {},
       "file package.yaml of layer " + bomb->base + " is larger than 1 GiB, the limit of a file in a package layer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    front.Clear();
    // The tamper is tied to the digest of the provider's base layer. The bomb case sets an empty
    // one, as its own layer is the fault.
    front.Set(pkg->base, c.tamper);
    auto r = s.Run({"alpha", "xpkg", "xp-extract", front.Host() + "/acme/" + c.repo + ":v1", "-o", "pkg.gz"});
    auto out = s.WorkDir() / "pkg.gz";
    if (c.want.empty()) {
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_TRUE(std::filesystem::exists(out));
      // Removed because the failing cases share this work folder and check that it is empty.
      std::filesystem::remove(out);
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(r.stderr_text.starts_with("qo: error: failed to ")) << r.Describe();
    EXPECT_NE(r.stderr_text.find(c.want), std::string::npos) << r.Describe();
    // The packages came from helpers that push directly and nothing was built in this sandbox, so
    // the folder starts empty and even a partial file shows.
    EXPECT_TRUE(std::filesystem::is_empty(s.WorkDir())) << "something was written";
  }
}

// A registry whose replies never end, never stop growing or contradict
// themselves, met at the upload start and the token request of a push and at
// the manifest and a blob of an extract: qo ends within the idle limit plus
// two seconds with an error naming the registry, under 100 MB of memory, and
// writes nothing; an interrupt during any of them ends it within a second.
TEST(XpkgCommandTest, HostileRegistryRepliesEndPushAndExtract) {
  QO_REQUIRE_REGISTRY(reg, {});
  cmdtest::Sandbox s;
  const std::string file = Build(s, WriteProvider(s));
  ASSERT_FALSE(file.empty());
  // This push goes straight to the registry, so that the extract cases have a package to ask for;
  // the proxies come in afterwards.
  ASSERT_EQ(s.Run({"xpkg", "push", "-f", file, reg->Host() + "/acme/provider-acme:v1"}).exit_code, 0);
  s.SetEnv("QO_HTTP_IDLE_TIMEOUT", "3s");
  // Taken after the build, so the provider folder and its package are part of the baseline that
  // each case is compared with.
  const std::vector<std::string> work = s.List("work");
  using faultproxy::Mode;
  using faultproxy::Rule;
  // The token cases need both rules. The challenge on GET /v2/ sends the client to fetch a token,
  // and the reply to that fetch is the bomb; without the challenge the token address would not be
  // asked for.
  const Rule token_bomb = {.path = "/token", .mode = Mode::kGzipBomb};
  const Rule challenge = {.method = "GET", .path = "/v2/", .mode = Mode::kBearerChallenge};
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    bool push;  // else extract
  };
  const Case cases[] = {
      {"upload start: endless trailers", {{"POST", "/blobs/uploads/", Mode::kEndlessTrailers}}, true},
      {"upload start: gzip reply of 4 GiB", {{"POST", "/blobs/uploads/", Mode::kGzipBomb}}, true},
      {"token: gzip reply of 4 GiB", {token_bomb, challenge}, true},
      {"upload start: endless 100 Continue", {{"POST", "/blobs/uploads/", Mode::kEndlessContinue}}, true},
      {"upload start: head dripped", {{"POST", "/blobs/uploads/", Mode::kDripHead}}, true},
      {"upload start: body dripped", {{"POST", "/blobs/uploads/", Mode::kDripBody}}, true},
      {"upload start: two lengths", {{"POST", "/blobs/uploads/", Mode::kTwoContentLengths}}, true},
      {"manifest: endless trailers", {{"GET", "/manifests/", Mode::kEndlessTrailers}}, false},
      {"token: gzip reply of 4 GiB", {token_bomb, challenge}, false},
      {"manifest: head dripped", {{"GET", "/manifests/", Mode::kDripHead}}, false},
      {"blob: body dripped", {{"GET", "/blobs/", Mode::kDripBody}}, false},
      {"manifest: two lengths", {{"GET", "/manifests/", Mode::kTwoContentLengths}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.push ? "push, " : "extract, ") + c.name);
    // A new proxy per case, so neither the rules nor the answered state of one case reaches the
    // next.
    faultproxy::FaultProxy proxy(reg->Port(), {.rules = c.rules});
    ASSERT_TRUE(proxy.Start());
    cmdtest::RunOptions run;
    if (c.push) {
      run.args = {"xpkg", "push", "-f", file, proxy.Host() + "/acme/hostile:v1"};
    } else {
      run.args = {"alpha", "xpkg", "xp-extract", proxy.Host() + "/acme/provider-acme:v1", "-o", "pkg.gz"};
    }
    // The pushes run to their end whatever the first interrupt says (the
    // command's cancellation does not reach them); the second ends qo.
    cmdtest::ExpectBounded(s, run, {.names = proxy.Host(), .interrupts = c.push ? 2 : 1},
                           [&] { return proxy.Answered(); });
    EXPECT_EQ(s.List("work"), work) << "something was written";
  }
}

// A provider code base as the batch command reads it, and engine base images.
struct BatchFixture {
  std::string root;
  // The part of the image name that the architectures share. The images are tagged with it plus
  // "-amd64" or "-arm64", while the batch command gets the bare value as --family-base-image and
  // has to add the architecture itself.
  std::string base;
};

// Writes the tree that a batch run reads (metadata template, CRDs, examples, binaries) and loads
// the base images into the given engine. The tests must point DOCKER_HOST at that same engine,
// because the base images exist nowhere else.
BatchFixture WriteBatchProvider(const cmdtest::Sandbox& s, dockerd::Daemon& daemon) {
  BatchFixture f;
  f.root = s.WorkDir().string();
  // Name and Service differ per provider, while Tier comes from the command line: --template-var
  // Tier=gold renders as the line "tier: gold" that the retry test looks for.
  s.WriteFile("work/package/crossplane.yaml.tmpl", R"(apiVersion: meta.pkg.crossplane.io/v1
kind: Provider
metadata:
  name: {{ .Name }}
  annotations:
    service: {{ .Service }}
    tier: {{ .Tier }}
---
)");
  // The first label of the API group ties a CRD to its provider: monolith.acme.example.io goes to
  // monolith, ec2.acme.example.io to ec2. Having both lets the retry test check that Instance
  // stays out of the monolith package.
  s.WriteFile("work/package/crds/monolith.acme.example.io_things.yaml",
              ::qo::xpkg::xpkgtest::CRD("monolith.acme.example.io", "Thing", 2));
  s.WriteFile("work/package/crds/ec2.acme.example.io_instances.yaml",
              ::qo::xpkg::xpkgtest::CRD("ec2.acme.example.io", "Instance", 2));
  s.WriteFile("work/examples/monolith/thing.yaml",
              "apiVersion: monolith.acme.example.io/v1beta1\nkind: Thing\n"
              "metadata:\n  name: example\n");
  // Binaries are found as <root>/<platform>/<provider>. There is none for ec2, and the failure
  // test depends on that gap.
  s.WriteFile("work/bin/linux_amd64/monolith", "amd64 provider\n");
  s.WriteFile("work/bin/linux_arm64/monolith", "arm64 provider\n");
  // One base image per architecture, each with a label of its own.
  f.base = "qo-test/family-" + std::to_string(::getpid()) + ":v1";
  for (const char* arch : {"amd64", "arm64"}) {
    // The third argument takes the second letter of the architecture, 'm' for amd64 and 'r' for
    // arm64. The first letter is 'a' in both and would not tell the two images apart.
    auto img = oci::mutate::Config(Bg(), oci::random::Image(512, 1, arch[1]), [&](v1::ConfigFile& c) {
      c.SetPlatform({.architecture = arch, .os = "linux"});
      c.SetLabel("org.example.family", arch);
    });
    EXPECT_TRUE(img);
    std::string path = (s.Root() / (std::string(arch) + ".tar")).string();
    EXPECT_TRUE(oci::tarball::WriteToFile(Bg(), path, {{*img, {f.base + "-" + arch}}}));
    auto loaded = daemon.Load(Bg(), path);
    EXPECT_TRUE(loaded) << loaded.error().Message();
  }
  return f;
}

// Pushes through a proxy that fails the first two uploads, then checks three things: the log of
// the retry, the index in the registry, and the package files stored on disk.
TEST(XpkgCommandTest, BatchRetriesFailedUploadsAndPushesAnIndex) {
  QO_REQUIRE_PEER(skopeo, "skopeo");
  QO_REQUIRE_REGISTRY(reg, {});
  QO_REQUIRE_DOCKERD(daemon);
  faultproxy::FaultProxy proxy(reg->Port(), {.fail_uploads = 2});
  ASSERT_TRUE(proxy.Start());
  cmdtest::Sandbox s;
  s.SetEnv("DOCKER_HOST", daemon->Host());
  BatchFixture f = WriteBatchProvider(s, *daemon);
  // Writing a placeholder file makes the platform folder that --store-packages later puts a
  // package into.
  s.WriteFile("work/out/linux_amd64/.keep", "");
  s.WriteFile("work/out/linux_arm64/.keep", "");

  auto r = s.Run({"alpha", "xpkg", "batch", "--family-base-image", f.base, "--provider-name", "provider-acme",
                  "--family-package-url-format", proxy.Host() + "/acme/%s:v2.0.1", "--provider-bin-root", "bin",
                  "--template-var", "Tier=gold", "--store-packages", "monolith", "--output-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The %s of the URL format becomes the provider name and the service joined by a dash, here
  // provider-acme-monolith.
  std::string url = proxy.Host() + "/acme/provider-acme-monolith:v2.0.1";
  EXPECT_NE(r.stdout_text.find("Pushing xpkg to " + url + ".\n"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Failed to push xpkg to " + url + ". Will retry...: "), std::string::npos)
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Pushing xpkg to " + url + ". Retry count: 1\n"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("xpkg pushed to " + url + "\n"), std::string::npos) << r.stdout_text;
  // Confirms that both planned failures were used up, so the success above really came after them.
  EXPECT_EQ(proxy.FailedUploads(), 2);

  // Read from the registry directly and not through the proxy, so this shows what was stored.
  auto index = Inspect(
      skopeo, {"--raw", "--tls-verify=false", "docker://" + reg->Host() + "/acme/provider-acme-monolith:v2.0.1"});
  ASSERT_EQ(index["manifests"].size(), 2u) << index.dump();
  EXPECT_EQ(index["manifests"][0]["platform"]["architecture"], "amd64");
  EXPECT_EQ(index["manifests"][1]["platform"]["architecture"], "arm64");

  // Both platforms' packages hold the same package layers and their own
  // binary last; only the monolith CRD is in, the metadata rendered.
  std::vector<std::string> stored;
  for (const char* p : {"linux_amd64", "linux_arm64"}) {
    // The stored file is named after the last part of the URL, with the colon before the tag
    // turned into a dash.
    stored.push_back((s.WorkDir() / "out" / p / "provider-acme-monolith-v2.0.1.xpkg").string());
    ASSERT_TRUE(std::filesystem::exists(stored.back())) << r.stdout_text;
  }
  // Each image: the base layer, the same package layers, its own binary last;
  // the first platform's labels are the builder's, the others keep their base's.
  std::vector<std::vector<std::string>> digests;
  for (size_t i = 0; i < stored.size(); ++i) {
    auto img = oci::tarball::ImageFromPath(stored[i]);
    ASSERT_TRUE(img) << img.error().Message();
    auto layers = (*img)->Layers(Bg());
    ASSERT_TRUE(layers);
    digests.emplace_back();
    for (const auto& l : *layers) digests.back().push_back(l->Digest(Bg()).value_or(v1::Hash()).String());
    auto cfg = (*img)->ConfigFile(Bg());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Labels().contains("org.example.family"), i == 1);
  }
  // The sizes are asserted before the layers are compared by position. Layers 1 and 2 must agree
  // across platforms and layer 3, the binary, must differ.
  ASSERT_EQ(digests[0].size(), 4u);  // base, package.yaml, examples, binary
  ASSERT_EQ(digests[1].size(), 4u);
  EXPECT_EQ(digests[0][1], digests[1][1]);
  EXPECT_EQ(digests[0][2], digests[1][2]);
  EXPECT_NE(digests[0][3], digests[1][3]);
  std::string yaml = PackageYAML(stored[0]);
  EXPECT_EQ(yaml, PackageYAML(stored[1]));
  EXPECT_NE(yaml.find("name: provider-acme-monolith"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("tier: gold"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("kind: Thing"), std::string::npos);
  EXPECT_EQ(yaml.find("kind: Instance"), std::string::npos);
}

// One of two providers fails, and the run must still finish the other, exit with 1 and report the
// cause both in the log and in the final error.
TEST(XpkgCommandTest, BatchFoldsTheFailuresOfItsProviders) {
  QO_REQUIRE_DOCKERD(daemon);
  cmdtest::Sandbox s;
  s.SetEnv("DOCKER_HOST", daemon->Host());
  BatchFixture f = WriteBatchProvider(s, *daemon);
  s.WriteFile("work/out/linux_amd64/.keep", "");
  // ec2 has no binary: it fails, monolith is still built and stored.
  auto r = s.Run({"alpha", "xpkg", "batch", "--family-base-image", f.base, "--provider-name", "provider-acme",
                  "--family-package-url-format", "reg.example.io/acme/%s:v1", "--provider-bin-root", "bin",
                  "--platform", "linux_amd64", "--smaller-providers", "monolith,ec2", "--concurrency", "1",
                  "--examples-group-override", "ec2=*", "--build-only", "--store-packages", "monolith,ec2",
                  "--output-dir", "out"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::string bin = (s.WorkDir() / "bin" / "linux_amd64" / "ec2").string();
  // The same text is looked for at the end of stderr and inside stdout, so it is put together
  // once. It names the path twice, first from the batch's own message and then from the failed
  // open.
  std::string cause = "failed to read \"ec2\" provider binary for linux_amd64 platform from path: " + bin +
                      ": open " + bin + ": no such file or directory";
  // The frame indents the lines of a message that spans several.
  EXPECT_TRUE(r.stderr_text.starts_with("qo: error: processing of at least one smaller provider has failed: \n"))
      << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with("failed to process smaller provider package for \"ec2\": " + cause + "\n"))
      << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("Publishing of smaller provider package has failed for service \"ec2\": " + cause),
            std::string::npos) << r.stdout_text;
  EXPECT_TRUE(std::filesystem::exists(s.WorkDir() / "out/linux_amd64/provider-acme-monolith-v1.xpkg"));
  EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "out/linux_amd64/provider-acme-ec2-v1.xpkg"));
  // With --build-only nothing is pushed, so the registry name in the URL format need not exist.
  EXPECT_EQ(r.stdout_text.find("Pushing"), std::string::npos) << r.stdout_text;
}

// Runs push without -f, which makes it look for a package in the folder it starts in. No file and
// two files are both errors, as neither leaves one clear choice.
TEST(XpkgCommandTest, PushFindsTheOnePackageOfTheFolder) {
  cmdtest::Sandbox s;
  struct Case {
    std::string label;
    std::vector<std::string> files;
    std::string error;
  } cases[] = {
      {"none", {"notes.txt"},
       "failed to find a package in current working directory: directory does not contain a compiled crossplane "
       "package"},
      {"two", {"a.xpkg", "b.xpkg"},
       "failed to find a package in current working directory: directory contains multiple compiled crossplane "
       "packages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string dir = "work/" + c.label;
    // The label doubles as the folder name, so each case has a folder of its own. The files hold
    // just "x" and are no real packages: the names alone decide the error.
    for (const auto& f : c.files) s.WriteFile(dir + "/" + f, "x");
    auto r = s.Run({.args = {"xpkg", "push", "registry.example.com/acme/p:v1"}, .dir = (s.Root() / dir).string()});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stderr_text, "qo: error: " + c.error + "\n");
  }
}

TEST(XpkgCommandTest, BatchRefusesABadPlatformBeforeBuilding) {
  cmdtest::Sandbox s;
  // No engine listens at this address, so a run that went for the base image before checking the
  // platforms would fail with a different message than the one compared below.
  s.SetEnv("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  auto r = s.Run({"alpha", "xpkg", "batch", "--family-base-image", "reg.example.io/family:v1", "--provider-name",
                  "provider-acme", "--family-package-url-format", "reg.example.io/acme/%s:v1", "--platform",
                  "linux_amd64,linux_arm_v7"});
  EXPECT_EQ(r.exit_code, 1);
  // linux_amd64 comes first in the list and is valid, yet nothing may be printed for it: the whole
  // list is parsed before work starts. linux_arm_v7 fails as it has three parts where two are
  // expected.
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "qo: error: failed to parse platform name. Expected syntax is <OS>_<arch>: linux_arm_v7\n");
}

TEST(XpkgCommandTest, SpinnersOnATerminal) {
  cmdtest::Sandbox s;
  std::string dir = WriteProvider(s);
  auto r = s.Run({.args = {"xpkg", "build"}, .dir = dir, .tty = true});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The frame turns in place, then the outcome line and the result stay.
  EXPECT_NE(r.raw_tty.find("Building package"), std::string::npos);
  // The start of a terminal control sequence, which shows that the line was redrawn and not just
  // printed once.
  EXPECT_NE(r.raw_tty.find("\x1b["), std::string::npos);
  EXPECT_NE(r.stdout_text.find("Building package\n"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("xpkg saved to " + dir + "/provider-acme-"), std::string::npos) << r.stdout_text;
  // The line with the dots belongs to plain output, where nothing can be redrawn; BuildOutputNames
  // expects it there.
  EXPECT_EQ(r.stdout_text.find("Building package...\n"), std::string::npos) << r.stdout_text;
}

// Links in the package folder are followed while they stay inside it; one
// that leads out of it (or nowhere) fails the build, naming the link.
TEST(XpkgCommandTest, BuildFollowsLinksInsideThePackageFolder) {
  struct Case {
    std::string label;
    std::string target;  // of the link crds/linked.yaml, relative to the package folder's crds/
    int want_crds;       // 0: the build fails
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"a file inside", "../shared/linked-crd.txt", 6, ""},
      {"a link to a link inside", "../shared/again.txt", 6, ""},
      {"a file outside", "../../elsewhere/crd.yaml", 0,
       "failed to build package: failed to initialize package parsing backend: symbolic link "
       "ROOT/work/provider/crds/linked.yaml leads outside the package folder ROOT/work/provider"},
      {"nothing", "../shared/absent.yaml", 0, "cannot follow symbolic link ROOT/work/provider/crds/linked.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cmdtest::Sandbox s;
    std::string dir = WriteProvider(s);
    auto osfs = fs::NewOsFs();
    // One of the fixture's own CRDs serves as the pattern for the linked one, so the copy is valid
    // and differs just in its names.
    auto crd = fs::ReadFile(*osfs, dir + "/crds/svc0.acme.example.io_resource000s.yaml");
    ASSERT_TRUE(crd);
    // The linked CRD, of a kind of its own, lives where the walk reads no YAML.
    std::string other = std::regex_replace(*crd, std::regex("Resource000"), "Linked");
    other = std::regex_replace(other, std::regex("resource000s"), "linkeds");
    other = std::regex_replace(other, std::regex("resource000"), "linked");
    s.WriteFile("work/provider/shared/linked-crd.txt", other);
    s.WriteFile("elsewhere/crd.yaml", other);
    // A link's target counts from the folder that holds the link, so this one stays within shared.
    // The second case then goes from crds/linked.yaml to shared/again.txt to
    // shared/linked-crd.txt.
    std::filesystem::create_symlink("linked-crd.txt", s.WorkDir() / "provider/shared/again.txt");
    std::filesystem::create_symlink(c.target, s.WorkDir() / "provider/crds/linked.yaml");
    if (c.want_crds > 0) {
      std::string xpkg = Build(s, dir);
      std::string stream = PackageYAML(xpkg);
      size_t crds = 0;
      // Counts the matches by moving one character past each hit until find gives npos. The wanted
      // 6 takes in the linked CRD as well as the folder's own.
      for (size_t at = 0; (at = stream.find("kind: CustomResourceDefinition", at)) != std::string::npos; ++at) ++crds;
      EXPECT_EQ(crds, static_cast<size_t>(c.want_crds));
      EXPECT_NE(stream.find("kind: Linked"), std::string::npos);
      continue;
    }
    auto r = s.Run({.args = {"alpha", "xpkg", "build"}, .dir = dir});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // The sandbox root changes from run to run, so it is replaced by the word ROOT that the wanted
    // messages use.
    std::string err = std::regex_replace(r.stderr_text, std::regex(s.Root().string()), "ROOT");
    EXPECT_NE(err.find(c.want_error), std::string::npos) << err;
    // Makes sure that the listing is not empty, since the loop after it would otherwise pass
    // without looking at a single name.
    EXPECT_TRUE(s.List("work/provider").size() > 0);
    for (const auto& f : s.List("work/provider")) EXPECT_EQ(f.find(".xpkg"), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace qo::cmd::xpkg
