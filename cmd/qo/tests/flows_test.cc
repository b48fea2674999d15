/*
 * Checks the helpers around the composition and operation flows, then how a flow ends depending on
 * its function build. The helper cases call the report, artifact and overlay functions directly
 * and compare exact text, paths and file modes, so a change of wording or layout there shows up
 * here. The flow case swaps in its own build_functions and passes empty test lists, which keeps
 * rendering out of it.
 */
#include "cmd/qo/tests/flows.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/fs/fs.h"
#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::cmd::testcmd {
namespace {

// Goes from YAML text through JSON to the typed test, so a case can state its input as a test
// manifest.
template <typename T>
T Decode(const std::string& yaml) {
  auto j = yaml::YAMLToJSON(yaml);
  EXPECT_TRUE(j);
  T t;
  EXPECT_TRUE(json::DecodeInto(*j, t));
  return t;
}

TEST(ReportTest, TextTotalsAndError) {
  // The three results cover the ways a detail can end: empty for a pass, without a line break, and
  // with one.
  std::vector<TestResult> results = {
      {"ok", true, ""}, {"broken", false, "render failed"}, {"diff", false, "line\n"}};
  // "render failed" gets a line break added while "line\n" keeps its single one, so the next line
  // starts in the first column either way.
  EXPECT_EQ(ReportText(results),
            "PASS: ok\nFAIL: broken\nrender failed\nFAIL: diff\nline\n\nTests Summary:\n------------------\n"
            "Total Tests Executed: 3\nPassed tests:         1\nFailed tests:         2");
  ASSERT_TRUE(ResultsError(results).has_value());
  EXPECT_EQ(ResultsError(results)->Message(), "2 / 3 tests failed");
  EXPECT_FALSE(ResultsError({{"ok", true, ""}}).has_value());
  // An empty run still prints the summary, led by the same empty line.
  EXPECT_EQ(ReportText({}), "\nTests Summary:\n------------------\nTotal Tests Executed: 0\nPassed tests:         0\n"
                            "Failed tests:         0");
  // A null collector is allowed and adds no log text after the artifact.
  EXPECT_EQ(TestArtifactsText({{"t", "out", nullptr}}), "\n--- Render Output: t ---\nout\n--- End Render Output ---\n");
}

TEST(ArtifactsTest, FoldersStayInsideTheRunFolder) {
  EXPECT_EQ(SafeName("a/b"), "a-b");
  EXPECT_EQ(SafeName(".."), "--");
  EXPECT_EQ(SafeName("."), "-");
  EXPECT_EQ(SafeName(""), "unnamed");

  peer::TempDir dir("qo-test-artifacts");
  std::string run = RunOutputDir(dir.str(), std::chrono::system_clock::now());
  // The time varies from run to run, so just the length is compared: 8 digits, a dash and 6 digits
  // make 15 characters.
  EXPECT_EQ(fs::Base(run).size(), std::string("20260101-120000").size());
  // Each name doubles as the output, so a file's content tells which call wrote it. The repeated
  // "team/one" has to reuse its folder without trouble.
  for (const char* name : {"team/one", "..", "team/one"}) WriteTestArtifacts(logging::Discard(), run, name, name, nullptr);
  EXPECT_THAT(fs::ReadFile(*fs::NewOsFs(), run + "/team-one/render.log"), IsOkAndHolds("team/one"));
  EXPECT_THAT(fs::ReadFile(*fs::NewOsFs(), run + "/--/render.log"), IsOkAndHolds(".."));
  struct stat st {};
  ASSERT_EQ(::stat((run + "/team-one").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((run + "/team-one/render.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(run)) entries.push_back(e.path().filename().string());
  // The directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(entries.begin(), entries.end());
  // Three calls leave two folders. Had ".." been used as it stands, its log would have landed
  // beside the run folder and "--" would be absent here.
  EXPECT_EQ(entries, (std::vector<std::string>{"--", "team-one"}));
}

TEST(PrepareTest, InlinePartsGoToTheOverlay) {
  peer::TempDir dir("qo-test-overlay");
  dir.Put("apis/composition.yaml", "kind: Composition\n");
  auto proj = fs::NewBasePathFs(fs::NewOsFs(), dir.str());
  // Reads fall through to the read-only project while writes land in the memory layer on top.
  auto overlay = fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(proj), fs::NewMemMapFs());
  // Mixes the forms a part can take: an inline XR, a composition and XRD given by path, an empty
  // list, a list of two, and a context key containing a slash. The XRD's file does not exist, so
  // the case also shows that a path is passed on without being looked up.
  auto t = Decode<testapis::CompositionTest>(
      "metadata: {name: t}\nspec:\n  xr: {kind: XR, metadata: {name: x}}\n  compositionPath: apis/composition.yaml\n"
      "  xrdPath: apis/xrd.yaml\n  observedResources: []\n  extraResources: [{kind: A}, {kind: B}]\n"
      "  context:\n    apiextensions.crossplane.io/environment: {region: eu}\n");
  auto paths = PrepareTestFiles(*overlay, t);
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(paths->xr, "/resources/xr.yaml");
  EXPECT_EQ(paths->composition, "apis/composition.yaml");
  EXPECT_EQ(paths->xrd, "apis/xrd.yaml");
  EXPECT_EQ(paths->observed_resources, "");
  EXPECT_EQ(paths->extra_resources, "/resources/extraresources.yaml");
  // The slash inside the key becomes "-", which keeps the file directly in "/resources"; the map
  // key itself stays unchanged.
  EXPECT_EQ(paths->context.at("apiextensions.crossplane.io/environment"),
            "/resources/context-apiextensions.crossplane.io-environment.json");
  EXPECT_THAT(fs::ReadFile(*overlay, "/resources/xr.yaml"),
              IsOkAndHolds("{\"kind\":\"XR\",\"metadata\":{\"name\":\"x\"}}\n---\n"));
  // The separator follows the last object too, not just the gap between two.
  EXPECT_THAT(fs::ReadFile(*overlay, "/resources/extraresources.yaml"),
              IsOkAndHolds("{\"kind\":\"A\"}\n---\n{\"kind\":\"B\"}\n---\n"));
  EXPECT_THAT(fs::ReadFile(*overlay, paths->context.begin()->second), IsOkAndHolds("{\"region\":\"eu\"}"));
  // Nothing reached the project folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "resources"));

  // An inline operation wins over its path; the listed required resources
  // are written, else the path is used as given.
  auto op = Decode<testapis::OperationTest>(
      "metadata: {name: op}\nspec:\n  operation: {kind: Operation}\n  operationPath: ops/op.yaml\n"
      "  requiredResourcesPath: req.yaml\n  watchedResourcePath: w.yaml\n");
  auto op_paths = PrepareOperationTestFiles(*overlay, op);
  ASSERT_TRUE(op_paths) << op_paths.error().Message();
  EXPECT_EQ(op_paths->operation, "/resources/operation.yaml");
  EXPECT_EQ(op_paths->required_resources, "req.yaml");
  EXPECT_EQ(op_paths->watched_resource, "w.yaml");
}

TEST(FlowTest, BuildFailureEndsTheFlow) {
  FlowConfig cfg;
  cfg.proj_fs = fs::NewMemMapFs();
  cfg.build_functions = [](const ctx::Ctx&, async::EventChannel*) -> Result<std::vector<crossplane::render::Function>> {
    return Fail(New("cannot build"));
  };
  // The test list is empty and the call still fails, so the functions are built before any test is
  // looked at.
  auto comp = RunCompositionTests(ctx::Background(), logging::Discard(), {}, nullptr, cfg);
  ASSERT_FALSE(comp);
  EXPECT_EQ(comp.error().Message(), "cannot build");
  auto op = RunOperationTests(ctx::Background(), logging::Discard(), {}, nullptr, cfg);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Message(), "unable to build embedded functions: cannot build");

  // With functions built and no tests, there are no results and no error.
  cfg.build_functions = [](const ctx::Ctx&, async::EventChannel*) -> Result<std::vector<crossplane::render::Function>> {
    return std::vector<crossplane::render::Function>{};
  };
  auto none = RunCompositionTests(ctx::Background(), logging::Discard(), {}, nullptr, cfg);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qo::cmd::testcmd
