// `qo project build` through the built binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/project/output/output.h"
#include "internal/project/projecttest/fixtures.h"
#include "lib/json/json.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/v1/v1.h"
#include "lib/proc/proc.h"
#include "lib/tar/tar.h"
#include "lib/yaml/reader.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/cmdtest/killsoak.h"
#include "testing/dockerd/dockerd.h"

namespace qo::cmd::project::build {
namespace {

namespace v1 = qo::oci::v1;
namespace projecttest = qo::project::projecttest;
// Shared by the helpers and tests for calls that need a context; it has no deadline and is not
// cancelled.
ctx::Ctx bg = ctx::Background();

// What a successful build prints without a terminal: each step's spinner
// as it starts and as it ends.
std::string Steps(const std::string& out_path) {
  // Tests compare the whole of standard output with this text, so the step names and their order
  // are part of what is tested. Each step gives two lines, first `name...` and then a check mark
  // with the name; the write step comes last and repeats the output path.
  std::string out;
  for (std::string step : {"Collecting resources", "Generating language schemas", "Checking dependencies",
                           "Building functions", "Building configuration package"}) {
    out += step + "...\n\u2713 " + step + "\n";
  }
  return out + "Writing packages to " + out_path + "...\n\u2713 Writing packages to " + out_path + "\n";
}

// The images of a package file: tag -> manifest digest.
std::map<std::string, std::string> Digests(const std::filesystem::path& path) {
  // The map sorts by tag, so callers can compare tag lists without sorting them. A file that does
  // not load records a failure and gives an empty map, which lets the caller go on to its other
  // checks.
  std::map<std::string, std::string> out;
  auto images = qo::project::output::Load(path.string());
  EXPECT_TRUE(images) << images.error().Message();
  if (!images) return out;
  for (const auto& [tag, img] : *images) {
    auto d = img->Digest(bg);
    EXPECT_TRUE(d) << d.error().Message();
    // A digest that fails still leaves its tag in the map with an empty value, so a list of tags
    // stays complete.
    out[tag] = d ? d->String() : "";
  }
  return out;
}

// The documents of the package.yaml inside a package image.
std::vector<nlohmann::json> PackageDocs(const v1::ImagePtr& img) {
  // Flattens the image's layers into one tar archive held in memory, walks its entries for
  // package.yaml and splits that YAML stream into JSON documents. The archive must be complete in
  // the sink before the reader starts on its data.
  tar::StringSink sink;
  auto st = oci::mutate::Extract(bg, *img, sink);
  EXPECT_TRUE(st) << st.error().Message();
  std::string stream;
  tar::StringSource src(sink.data());
  tar::Reader r(src);
  for (;;) {
    auto h = r.Next();
    EXPECT_TRUE(h) << h.error().Message();
    // Ends the loop on a read error, already recorded above, as well as on the empty result that
    // marks the end of the archive.
    if (!h || !*h) break;
    if ((*h)->name != "package.yaml") continue;
    auto body = r.ReadAll();
    EXPECT_TRUE(body) << body.error().Message();
    if (body) stream = *body;
  }
  auto docs = yaml::YAMLStreamToJSON(stream);
  EXPECT_TRUE(docs) << docs.error().Message();
  std::vector<nlohmann::json> out;
  if (docs) {
    for (auto& d : *docs) {
      // An empty document, such as one between two `---` lines, parses as null. Dropping it keeps
      // docs[0] the first document with content.
      if (!d.is_null()) out.push_back(std::move(d));
    }
  }
  return out;
}

TEST(ProjectBuildTest, AKilledBuildLeavesNothingTheNextRunKeeps) {
  cmdtest::Sandbox s;
  ASSERT_TRUE(projecttest::WriteProject((s.WorkDir()).string(), {.functions = 2}));
  const std::string tmp = cmdtest::UserTempFolder();
  // demo.qopkg is the name a finished build gives this fixture's package, as the project is called
  // demo unless a test says otherwise. The paths are relative to the sandbox root, except for the
  // user's temporary folder.
  cmdtest::KillSoakOptions o{.run = {.args = {"project", "build"}},
                             .watch = {"work/_output", "tmp", tmp},
                             .watch_temps = {"work", "home"},
                             .keep = {"work/_output/demo.qopkg", tmp}};
  cmdtest::ExpectKillsLeaveNothing(s, o, "project build");
}

TEST(ProjectBuildTest, WritesEveryPackageIntoOneFileTheSameWayTwice) {
  cmdtest::Sandbox s;
  ASSERT_TRUE(projecttest::WriteProject((s.WorkDir()).string(), {.functions = 2}));
  auto r = s.Run({"project", "build"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, Steps("_output/demo.qopkg"));
  EXPECT_EQ(r.stderr_text, "");
  // Kept for comparison with the second run, which writes to the same path.
  auto first = Digests(s.WorkDir() / "_output" / "demo.qopkg");
  std::vector<std::string> tags;
  for (const auto& [tag, d] : first) tags.push_back(tag);
  // Two functions for two architectures each, plus the configuration, make 2 * 2 + 1 = 5 images.
  // The configuration sorts first because ':' comes before '_' in ASCII.
  EXPECT_EQ(tags, (std::vector<std::string>{
                      "xpkg.example.io/acme/demo:configuration", "xpkg.example.io/acme/demo_fn-0:amd64",
                      "xpkg.example.io/acme/demo_fn-0:arm64", "xpkg.example.io/acme/demo_fn-1:amd64",
                      "xpkg.example.io/acme/demo_fn-1:arm64"}));

  // A second run overwrites the file with the same packages; the layer
  // cache filled by the first is read by the second.
  EXPECT_FALSE(s.List("home/.qo/build-cache").empty());
  r = s.Run({"project", "build"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // A manifest digest covers the image's configuration and layers, so equal digests mean equal
  // contents. A build time or a random value anywhere in an image would break this.
  EXPECT_EQ(Digests(s.WorkDir() / "_output" / "demo.qopkg"), first);
  // The exact listing also shows that no temporary file stays beside the package.
  EXPECT_EQ(s.List("work/_output"), std::vector<std::string>{"demo.qopkg"});

  // The configuration records how it was built.
  auto images = qo::project::output::Load((s.WorkDir() / "_output" / "demo.qopkg").string());
  ASSERT_TRUE(images) << images.error().Message();
  auto cfg = images->at("xpkg.example.io/acme/demo:configuration")->ConfigFile(bg);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto labels = cfg->Labels();
  EXPECT_TRUE(labels["io.morvane.qo.userAgent"].starts_with("qo-cli/")) << labels["io.morvane.qo.userAgent"];
  // The label spells out each option, even an empty one, hence `Repository: ,`. The cache folder's
  // default is `~/.qo/cache/`, but the label holds it without the trailing slash.
  EXPECT_EQ(labels["io.morvane.qo.buildCmd"],
            "ProjectFile: morvane.yaml, Repository: , OutputDir: _output, NoBuildCache: false, BuildCacheDir: "
            "~/.qo/build-cache, MaxConcurrency: 8, CacheDir: ~/.qo/cache");
}

// The packages name no user: two users (two home folders, two working
// folders) building the same sources get the same label and the same
// digests; a folder outside the home folder is written as it is.
TEST(ProjectBuildTest, TwoUsersBuildingTheSameSourcesGetTheSamePackages) {
  std::vector<std::map<std::string, std::string>> digests;
  std::vector<std::string> build_cmds;
  // Each pass has its own sandbox, and so its own home and working folder. The digests and labels
  // are copied out as strings to be compared after the loop.
  for (int user = 0; user < 2; ++user) {
    cmdtest::Sandbox s;
    ASSERT_TRUE(projecttest::WriteProject(s.WorkDir().string(), {.functions = 2}));
    auto r = s.Run({"project", "build"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    std::filesystem::path file = s.WorkDir() / "_output" / "demo.qopkg";
    // Taken before the second build below, which overwrites this file with another label and
    // therefore another configuration digest.
    digests.push_back(Digests(file));
    auto images = qo::project::output::Load(file.string());
    ASSERT_TRUE(images) << images.error().Message();
    auto cfg = images->at("xpkg.example.io/acme/demo:configuration")->ConfigFile(bg);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    build_cmds.push_back(cfg->Labels()["io.morvane.qo.buildCmd"]);
    EXPECT_EQ(build_cmds.back().find(s.Home().string()), std::string::npos) << build_cmds.back();

    // The sandbox keeps the home folder in `home` below its root, so `cache` beside it cannot be
    // shortened to a path starting with `~`.
    std::string elsewhere = (s.Root() / "cache").string();
    r = s.Run({"project", "build", "--cache-dir", elsewhere, "--no-build-cache"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    images = qo::project::output::Load(file.string());
    ASSERT_TRUE(images) << images.error().Message();
    cfg = images->at("xpkg.example.io/acme/demo:configuration")->ConfigFile(bg);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // BuildCacheDir is recorded even though `--no-build-cache` leaves it unused: the label lists
    // options, not what the build did with them.
    EXPECT_EQ(cfg->Labels()["io.morvane.qo.buildCmd"],
              "ProjectFile: morvane.yaml, Repository: , OutputDir: _output, NoBuildCache: true, BuildCacheDir: "
              "~/.qo/build-cache, MaxConcurrency: 8, CacheDir: " + elsewhere);
  }
  // Both entries exist here, since a failed ASSERT in the loop returns from the whole test.
  EXPECT_EQ(build_cmds[0], build_cmds[1]);
  EXPECT_EQ(digests[0], digests[1]);
}

// Docker's own loader and skopeo read the package file as an image archive.
TEST(ProjectBuildTest, DockerAndSkopeoReadTheFile) {
  QO_REQUIRE_PEER(skopeo, "skopeo");
  QO_REQUIRE_DOCKERD(daemon);
  cmdtest::Sandbox s;
  // The repository ends in `loaded` while the project is still called demo. The tags follow the
  // repository and the file name follows the project, so the file below is demo.qopkg.
  ASSERT_TRUE(projecttest::WriteProject((s.WorkDir()).string(), {.repository = "xpkg.example.io/acme/loaded"}));
  auto r = s.Run({"project", "build"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string path = (s.WorkDir() / "_output" / "demo.qopkg").string();
  auto digests = Digests(path);
  auto images = qo::project::output::Load(path);
  ASSERT_TRUE(images) << images.error().Message();

  auto loaded = daemon->Load(bg, path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Docker reports one `Loaded image:` line for each tag it takes from the archive, so every tag
  // in the file has to turn up in its output.
  for (const auto& [tag, d] : digests) EXPECT_NE(loaded->find("Loaded image: " + tag), std::string::npos) << *loaded;
  // Asks for the arm64 image by tag, whatever machine the daemon runs on, to show that the two
  // architectures stay apart after loading. The newline in the expected text is added by the
  // docker command.
  auto arch = daemon->Docker(bg, {"image", "inspect", "--format", "{{.Architecture}}", "xpkg.example.io/acme/loaded_fn-0:arm64"});
  ASSERT_TRUE(arch) << arch.error().Message();
  EXPECT_EQ(*arch, "arm64\n");

  // Entries in the order of their tags.
  std::vector<std::string> tags;
  for (const auto& [tag, d] : digests) tags.push_back(tag);
  // `:@i` selects the image at position i of the archive, counted from 0, so this loop relies on
  // the file being written in tag order. With one function, 0 is the configuration, 1 the amd64
  // function and 2 the arm64 one.
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(tags[i]);
    auto out = proc::Output(bg, {.args = {skopeo, "inspect", "docker-archive:" + path + ":@" + std::to_string(i)}});
    ASSERT_TRUE(out) << out.error().Message();
    auto doc = json::Parse(*out);
    ASSERT_TRUE(doc) << *out;
    // skopeo names its own manifest's digest; the image is recognised by
    // its configuration's labels.
    auto cfg = images->at(tags[i])->ConfigFile(bg);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    using Labels = std::map<std::string, std::string>;
    EXPECT_EQ((*doc)["Labels"].get<Labels>(), cfg->Labels());
    // The configuration package belongs to no architecture, so its field is expected to be empty.
    std::string want_arch = tags[i].ends_with(":arm64") ? "arm64" : tags[i].ends_with(":amd64") ? "amd64" : "";
    EXPECT_EQ((*doc)["Architecture"], want_arch);
  }
}

// --repository builds for another repository through a layer over the
// project folder: nothing on disk changes.
TEST(ProjectBuildTest, AnotherRepositoryLeavesTheFolderAlone) {
  cmdtest::Sandbox s;
  // Makes xpkg.example.io the registry for names that give none, so `zeta/demo` below resolves to
  // it rather than to the project's own registry.example.com.
  s.SetEnv("OVERRIDE_REGISTRY_ENDPOINT", "https://xpkg.example.io");
  ASSERT_TRUE(projecttest::WriteProject(s.WorkDir().string(), {.repository = "registry.example.com/acme/demo"}));
  // Maps each regular file's relative path to its content, so an added, removed or edited file
  // makes two snapshots differ. Paths starting with `_output` or `.qo` are left out, because the
  // build may write there; folders on their own are not recorded.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(s.WorkDir())) {
      std::string rel = std::filesystem::relative(e.path(), s.WorkDir()).string();
      if (e.is_regular_file() && !rel.starts_with("_output") && !rel.starts_with(".qo")) {
        files[rel] = s.ReadFile("work/" + rel).value_or("");
      }
    }
    return files;
  };
  auto before = snapshot();

  auto r = s.Run({"project", "build", "--repository", "zeta/demo"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::vector<std::string> tags;
  for (const auto& [tag, d] : Digests(s.WorkDir() / "_output" / "demo.qopkg")) tags.push_back(tag);
  // The fixture has one function by default, which gives the configuration and two architectures.
  // No tag of the old repository may remain.
  EXPECT_EQ(tags, (std::vector<std::string>{"xpkg.example.io/zeta/demo:configuration",
                                            "xpkg.example.io/zeta/demo_fn-0:amd64",
                                            "xpkg.example.io/zeta/demo_fn-0:arm64"}));
  // The rewritten project and pipelines went to the memory layer, so the folder reads as it did
  // before the run.
  EXPECT_EQ(snapshot(), before);

  // Inside the package, the configuration depends on the function of the
  // new repository and its composition calls that function by its name.
  auto images = qo::project::output::Load((s.WorkDir() / "_output" / "demo.qopkg").string());
  ASSERT_TRUE(images) << images.error().Message();
  // The tags alone would not show that the move reached the files inside the package, so its
  // documents are read as well.
  auto docs = PackageDocs(images->at("xpkg.example.io/zeta/demo:configuration"));
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs[0]["kind"], "Configuration");
  std::vector<std::string> packages;
  for (const auto& d : docs[0]["spec"]["dependsOn"]) packages.push_back(d.value("package", ""));
  // The exact list also rules out a leftover dependency on the function under the old repository.
  EXPECT_EQ(packages, std::vector<std::string>{"xpkg.example.io/zeta/demo_fn-0"});
  std::vector<std::string> refs;
  for (const auto& d : docs) {
    // References are gathered from all compositions; other kinds have no pipeline to read.
    if (d.value("kind", "") != "Composition") continue;
    for (const auto& step : d["spec"]["pipeline"]) refs.push_back(step["functionRef"].value("name", ""));
  }
  // The name comes from the repository path without its registry: in zeta/demo_fn-0 the slash
  // becomes a dash and the underscore is dropped, giving zeta-demofn-0.
  EXPECT_EQ(refs, std::vector<std::string>{"zeta-demofn-0"});

  // Repository names allow neither capitals nor spaces, so this one is refused while it is parsed,
  // before any build step starts.
  r = s.Run({"project", "build", "--repository", "Not A/Repo"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(r.stderr_text.starts_with("qo: error: failed to parse repository: ")) << r.stderr_text;
}

// A project file without functions, for cases that write their own.
constexpr std::string_view kSmallProject =
    "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: demo\nspec:\n"
    "  repository: xpkg.example.io/acme/demo\n  schemas:\n    languages: [go, json]\n";

TEST(ProjectBuildTest, FoldersFlagsAndVersions) {
  // One run of the command and all that is checked about it. Members a case leaves out keep these
  // defaults, which describe a successful build with the fixture's project in the working folder.
  struct Case {
    std::string label;
    projecttest::ProjectOptions project;
    // Relative to the sandbox root; empty means that no project is written at all.
    std::string project_dir = "work";
    std::vector<std::string> args;
    int want_status = 0;
    std::string want_stdout;
    // Compared in full after the sandbox's path has been replaced by ROOT, so an empty value means
    // that nothing may be printed there.
    std::string want_stderr;
    // Left empty by the cases that fail, which skips the check for a package.
    std::string want_file;             // below the sandbox root
    bool want_build_cache = true;      // whether home/.qo/build-cache has entries
    std::map<std::string, std::string> files = {};  // put into the project folder after it is written
  };
  // The expected output shows how far each failing case gets. A bad or absent project file stops
  // in AfterApply, so no step is printed. A broken composition fails the first step. The 14 bytes
  // of `not an archive` are shorter than one 512-byte tar block, so the fourth step fails with an
  // unexpected EOF after three have passed. Projects without functions still print the `Building
  // functions` step.
  const std::vector<Case> cases = {
      {.label = "a project in a sub-folder writes below the working folder",
       .project_dir = "work/sub",
       .args = {"project", "build", "--project-file", "sub/morvane.yaml"},
       .want_stdout = Steps("_output/demo.qopkg"),
       .want_file = "work/_output/demo.qopkg"},
      {.label = "another output folder, one function at a time, no layer cache",
       .project = {.name = "other", .functions = 2},
       .args = {"project", "build", "-o", "out/pkgs", "--max-concurrency", "0", "--no-build-cache"},
       .want_stdout = Steps("out/pkgs/other.qopkg"),
       .want_file = "work/out/pkgs/other.qopkg",
       .want_build_cache = false},
      {.label = "a v1alpha1 project gets the upgrade hint",
       .project = {.api_version = "meta.dev.morvane.io/v1alpha1"},
       .args = {"project", "build"},
       .want_stdout = Steps("_output/demo.qopkg") + "INFO: Consider upgrading to v2alpha1 project format for Crossplane v2 features. Run 'qo "
                      "project upgrade' to upgrade.\n",
       .want_file = "work/_output/demo.qopkg"},
      {.label = "a composition that does not parse ends the first step",
       .args = {"project", "build"},
       .want_status = 1,
       .want_stdout = "Collecting resources...\n\u2717 Collecting resources\n",
       .want_stderr = "qo: error: failed to parse file \"apis/broken/composition.yaml\": yaml: line 3: did not find "
                      "expected node content\n",
       .want_build_cache = false,
       .files = {{"apis/broken/composition.yaml", "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata: [\n"}}},
      {.label = "a function whose runtime is no image archive ends the function step",
       .args = {"project", "build"},
       .want_status = 1,
       .want_stdout = "Collecting resources...\n\u2713 Collecting resources\nGenerating language schemas...\n\u2713 "
                      "Generating language schemas\nChecking dependencies...\n\u2713 Checking dependencies\nBuilding "
                      "functions...\n\u2717 Building functions\n",
       .want_stderr = "qo: error: failed to build function \"fn-0\": failed to load runtime image for architecture "
                      "\"arm64\" from \"functions/fn-0/runtime-arm64.tar\": invalid tarball "
                      "ROOT/work/functions/fn-0/runtime-arm64.tar: unexpected EOF\n",
       .want_build_cache = false,
       .files = {{"functions/fn-0/runtime-arm64.tar", "not an archive"}}},
      {.label = "a project without functions builds for another repository",
       .project = {.functions = 0},
       .args = {"project", "build", "--repository", "zeta/demo"},
       .want_stdout = Steps("_output/demo.qopkg"),
       .want_file = "work/_output/demo.qopkg"},
      {.label = "a misspelt key is named, and what it holds is not used",
       .project = {.functions = 0},
       .args = {"project", "build"},
       .want_stdout = Steps("_output/demo.qopkg"),
       .want_stderr = "WARNING: unknown field \"spec.dependOn\" in morvane.yaml\n",
       .want_file = "work/_output/demo.qopkg",
       .files = {{"morvane.yaml", std::string(kSmallProject) + "  dependOn:\n  - provider: xpkg.example.io/acme/p\n"
                                                              "    version: v1.0.0\n"}}},
      {.label = "an invalid project file is refused with its problems",
       .args = {"project", "build"},
       .want_status = 1,
       .want_stderr = "WARNING: unknown field \"spec.repositry\" in morvane.yaml\nqo: error: invalid v2alpha1 "
                      "project file: [repository must not be empty, architectures must not be empty]\n",
       .want_build_cache = false,
       .files = {{"morvane.yaml", "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: demo\n"
                                  "spec:\n  repositry: xpkg.example.io/acme/demo\n  architectures: []\n"}}},
      {.label = "no project file",
       .project_dir = "",
       .args = {"project", "build"},
       .want_status = 1,
       .want_stderr = "qo: error: this is not a project directory: failed to read project file \"morvane.yaml\": "
                      "open morvane.yaml: no such file or directory\n",
       .want_build_cache = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cmdtest::Sandbox s;
    if (!c.project_dir.empty()) {
      ASSERT_TRUE(projecttest::WriteProject((s.Root() / c.project_dir).string(), c.project));
    }
    // Comes after WriteProject, so a case that supplies morvane.yaml replaces the one the fixture
    // wrote.
    for (const auto& [path, content] : c.files) {
      s.WriteFile(c.project_dir + "/" + path, content);
    }
    // Needed when the case wrote no project, as the command runs in this folder; it changes
    // nothing when the folder exists.
    std::filesystem::create_directories(s.WorkDir());
    auto r = s.Run(c.args);
    EXPECT_EQ(r.exit_code, c.want_status) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.want_stdout);
    std::string stderr_text = r.stderr_text;  // with the sandbox's folder as ROOT
    // Searches from the start again after each replacement. It ends because ROOT does not contain
    // the sandbox's path, so every pass removes one occurrence.
    for (size_t at; (at = stderr_text.find(s.Root().string())) != std::string::npos;) {
      stderr_text.replace(at, s.Root().string().size(), "ROOT");
    }
    EXPECT_EQ(stderr_text, c.want_stderr);
    if (!c.want_file.empty()) {
      EXPECT_FALSE(Digests(s.Root() / c.want_file).empty());
    }
    // Checks both directions: the layer cache must be filled where the case expects it and empty
    // where it does not. Failed builds leave it empty because Run uses the cache after the build
    // step.
    EXPECT_EQ(!s.List("home/.qo/build-cache").empty(), c.want_build_cache);
    if (c.want_status != 0) {
      // Run creates the output folder once the build has succeeded, so no failure before that
      // point may leave one.
      EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "_output"));
    }
  }
}

// Links below apis/ are followed while they stay inside the project folder,
// as the package builder follows them; one leading out fails the first step
// and names the link.
TEST(ProjectBuildTest, FollowsLinksInsideTheProject) {
  struct Case {
    std::string label;
    std::string link;    // below the project folder
    std::string target;  // as the link holds it
    size_t want_xrds;    // 0: the build fails
  };
  // The targets are relative to the link's own folder, apis/. `../shared/api` therefore stays in
  // the project, while `../../elsewhere` climbs past the working folder to the sandbox root.
  const std::vector<Case> cases = {
      {"a linked folder", "apis/linked", "../shared/api", 2},
      {"a linked file", "apis/linked.yaml", "../shared/api/definition.yaml", 2},
      {"a file outside the project", "apis/outside.yaml", "../../elsewhere/definition.yaml", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cmdtest::Sandbox s;
    ASSERT_TRUE(projecttest::WriteProject(s.WorkDir().string(), {.compositions = 2}));
    // The second API moves out of apis/ (into the project, and a copy out of it).
    std::vector<std::string> apis = s.List("work/apis");
    // Two compositions give two folders below apis/. apis[1] is used next, so a different layout
    // has to stop the test here.
    ASSERT_EQ(apis.size(), 2u);
    std::filesystem::create_directories(s.WorkDir() / "shared");
    std::filesystem::create_directories(s.Root() / "elsewhere");
    // Copying a folder into an existing one places its files directly there, which gives
    // elsewhere/definition.yaml with no folder between. The copy must come before the rename,
    // which takes the source away.
    std::filesystem::copy(s.WorkDir() / "apis" / apis[1], s.Root() / "elsewhere");
    std::filesystem::rename(s.WorkDir() / "apis" / apis[1], s.WorkDir() / "shared" / "api");
    // The target is stored as written and is not checked, so a mistyped path would show up later,
    // in the build.
    std::filesystem::create_symlink(c.target, s.WorkDir() / c.link);
    auto r = s.Run({"project", "build"});
    if (c.want_xrds == 0) {
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      // The message has to name the link as found below the project, since that is the path a user
      // can correct.
      EXPECT_NE(r.stderr_text.find(c.link), std::string::npos) << r.stderr_text;
      EXPECT_NE(r.stderr_text.find("outside"), std::string::npos) << r.stderr_text;
      EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "_output"));
      // A failed build wrote no package, so there is nothing to open for the count below.
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    auto images = qo::project::output::Load((s.WorkDir() / "_output" / "demo.qopkg").string());
    ASSERT_TRUE(images) << images.error().Message();
    // Counts one definition from the API left in apis/ and one reached through the link, 1 + 1 =
    // 2. A link that was silently skipped would give 1.
    size_t xrds = 0;
    for (const auto& doc : PackageDocs(images->at("xpkg.example.io/acme/demo:configuration"))) {
      if (doc.value("kind", "") == "CompositeResourceDefinition") ++xrds;
    }
    EXPECT_EQ(xrds, c.want_xrds);
  }
}

}  // namespace
}  // namespace qo::cmd::project::build
