// `qo project push` through the built binary, against a real registry and
// the fake cloud API.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/project/projecttest/fixtures.h"
#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"
#include "testing/registry/registry.h"

namespace qo::cmd::project::push {
namespace {

namespace projecttest = qo::project::projecttest;
ctx::Ctx bg = ctx::Background();

// The standard output of one successful step: the title with dots, then the title again after a
// check mark. Concatenating calls gives the expected text of a whole run, in order.
std::string Spinner(const std::string& title) { return title + "...\n\u2713 " + title + "\n"; }

// Pushes a freshly built project to a test registry. A test must move a registry into reg_ before
// it calls Start, which reads its host, and must set skopeo_ before it calls Raw.
class ProjectPushTest : public ::testing::Test {
 protected:
  // Connects the sandbox to the fake cloud, writes a profile of the given token type, and builds a
  // project with one function whose repository lies in the test registry. The token type decides
  // whether the push talks to the cloud API.
  void Start(const std::string& token_type = "user") {
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {.token_type = token_type});
    // Makes the test registry count as the Morvane registry, so the step that ensures repositories
    // exist applies to it.
    s_.SetEnv("OVERRIDE_REGISTRY_ENDPOINT", "http://" + reg_->Host());
    repo_ = reg_->Host() + "/acme/demo";
    ASSERT_TRUE(projecttest::WriteProject(s_.WorkDir().string(), {.repository = repo_, .functions = 1}));
    auto r = s_.Run({"project", "build"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    // Drops whatever was recorded up to the build, so the request lists in the tests hold the push
    // alone.
    cloud_.ClearRequests();
  }

  // `skopeo inspect --raw` of a reference in the test registry.
  json::Value Raw(const std::string& ref) {
    // With --raw skopeo prints the stored manifest as it is, so an index stays an index instead of
    // being resolved to one platform. TLS checks are off because the registry is reached over
    // plain HTTP.
    auto out = proc::Output(bg, {.args = {skopeo_, "inspect", "--raw", "--tls-verify=false", "docker://" + ref}});
    EXPECT_TRUE(out) << ref << ": " << out.error().Message();
    if (!out) return json::Value();
    auto doc = json::Parse(*out);
    EXPECT_TRUE(doc) << *out;
    return doc ? *doc : json::Value();
  }

  std::unique_ptr<registry::Registry> reg_;
  std::string skopeo_;
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
  std::string repo_;
};

TEST_F(ProjectPushTest, FunctionIndexThenConfiguration) {
  QO_REQUIRE_PEER(skopeo, "skopeo");
  skopeo_ = skopeo;
  QO_REQUIRE_REGISTRY(reg, {});
  reg_ = std::move(reg);
  Start();

  auto r = s_.Run({"project", "push", "--tag", "v0.1.0"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, Spinner("Loading packages from demo.qopkg") + Spinner("Ensuring repository exists") +
                               Spinner("Pushing function package " + repo_ + "_fn-0") +
                               Spinner("Pushing configuration image " + repo_ + ":v0.1.0"));
  // Each repository is looked up and then created. The configuration's repository comes first
  // here, although its image is the last to be pushed.
  EXPECT_EQ(fakecloud::RequestLines(cloud_),
            (std::vector<std::string>{"GET /v1/repositories/acme/demo", "PUT /v1/repositories/acme/demo",
                                      "GET /v1/repositories/acme/demo_fn-0", "PUT /v1/repositories/acme/demo_fn-0"}));

  json::Value index = Raw(repo_ + "_fn-0:v0.1.0");
  EXPECT_EQ(index["mediaType"], "application/vnd.oci.image.index.v1+json");
  std::vector<std::string> archs;
  for (const auto& m : index["manifests"]) archs.push_back(m["platform"]["architecture"].get<std::string>());
  // Sorted because the test cares which architectures are present, not in what order the index
  // lists them.
  std::ranges::sort(archs);
  EXPECT_EQ(archs, (std::vector<std::string>{"amd64", "arm64"}));

  json::Value cfg = Raw(repo_ + ":v0.1.0");
  EXPECT_EQ(cfg["mediaType"], "application/vnd.docker.distribution.manifest.v2+json");
  // Stops the test before the first layer is read from an empty list.
  ASSERT_FALSE(cfg["layers"].empty());
  EXPECT_EQ(cfg["layers"][0]["annotations"]["io.crossplane.xpkg"], "base");
}

// With a robot token the push skips the step that ensures repositories exist: its spinner is
// absent from the output and the fake cloud records no request, yet both packages are pushed.
TEST_F(ProjectPushTest, RobotsMakeNoCloudCall) {
  QO_REQUIRE_REGISTRY(reg, {});
  reg_ = std::move(reg);
  Start("robot");
  auto r = s_.Run({"project", "push", "-t", "v1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, Spinner("Loading packages from demo.qopkg") +
                               Spinner("Pushing function package " + repo_ + "_fn-0") +
                               Spinner("Pushing configuration image " + repo_ + ":v1"));
  EXPECT_EQ(fakecloud::RequestLines(cloud_), std::vector<std::string>{});
}

TEST_F(ProjectPushTest, PackageFilesAndRepositories) {
  QO_REQUIRE_REGISTRY(reg, {});
  reg_ = std::move(reg);
  Start("robot");
  // The copy lies outside the project, next to the work folder, so the --package-file case can
  // find it only as ../copy.qopkg from there and not through _output.
  std::filesystem::copy_file(s_.WorkDir() / "_output" / "demo.qopkg", s_.Root() / "copy.qopkg");
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string dir;  // below the sandbox root; empty: work
    int want_status = 0;
    std::string want_stderr_prefix;
  };
  // The first case runs above the project and still finds the package, because _output is located
  // from the project file. The second shows that an explicit package file is resolved from the
  // working folder. In the third, acme/other parses, but the package holds images tagged for
  // acme/demo, so the push fails after loading.
  const std::vector<Case> cases = {
      {"the project's file from another folder", {"project", "push", "-f", "work/morvane.yaml", "-t", "a"}, ".", 0,
       ""},
      {"a package file relative to the working folder",
       {"project", "push", "--package-file", "../copy.qopkg", "-t", "b"},
       "",
       0,
       ""},
      {"built for another repository",
       {"project", "push", "--repository", "acme/other", "-t", "c"},
       "",
       1,
       "qo: error: failed to find configuration image\n"},
      {"a package file that is not there",
       {"project", "push", "--package-file", "missing.qopkg"},
       "",
       1,
       "qo: error: failed to read package file manifest: "},
      {"a repository that does not parse",
       {"project", "push", "--repository", "Not/A Repo"},
       "",
       1,
       "qo: error: failed to parse repository: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = s_.Run({.args = c.args, .dir = c.dir.empty() ? "" : (s_.Root() / c.dir).string()});
    EXPECT_EQ(r.exit_code, c.want_status) << r.Describe();
    // The error cases compare a prefix because the rest of the message can vary. An empty prefix
    // matches any text, so the successful cases rest on the exit status.
    EXPECT_TRUE(r.stderr_text.starts_with(c.want_stderr_prefix)) << r.stderr_text;
  }
}

}  // namespace
}  // namespace qo::cmd::project::push
