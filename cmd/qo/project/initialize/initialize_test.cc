// `qo project init` through the built program: a project from a template
// repository served by git, renamed and built; the checks that refuse a
// command line before anything is cloned or written.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/cmdtest/cmdtest.h"
#include "testing/gitserver/gitserver.h"
#include "testing/peer/peer.h"

namespace qo {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kTemplateConfig = R"(name: bucket
version: v1
languages: [kcl, python]
files:
  NOTES.txt: {template: true}
)";

constexpr std::string_view kProjectFile = R"(apiVersion: meta.dev.morvane.io/v2alpha1
kind: Project
metadata:
  name: bucket-template
spec:
  repository: xpkg.example.com/templates/bucket-template
  schemas:
    languages: [go, json]
)";

constexpr std::string_view kXRD = R"(apiVersion: apiextensions.crossplane.io/v2
kind: CompositeResourceDefinition
metadata:
  name: buckets.demo.example.io
spec:
  group: demo.example.io
  names:
    kind: Bucket
    plural: buckets
  scope: Namespaced
  versions:
    - name: v1alpha1
      served: true
      referenceable: true
      schema:
        openAPIV3Schema:
          type: object
          properties:
            spec:
              type: object
              properties:
                region:
                  type: string
)";

std::string Read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProjectInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = gitserver::Repos::Make();
    ASSERT_TRUE(r) << r.error().Message();
    repos_ = std::move(*r);
  }

  // The bucket template as a repository; its path is a local template
  // reference.
  std::string BucketTemplate() {
    if (!repos_->Create("bucket")) return "";
    auto c = repos_->Commit("bucket", "main",
                            {{"template.yaml", std::string(kTemplateConfig)},
                             {"template/morvane.yaml", std::string(kProjectFile)},
                             {"template/apis/buckets/definition.yaml", std::string(kXRD)},
                             {"template/examples/buckets/example.yaml",
                              "apiVersion: demo.example.io/v1alpha1\nkind: Bucket\nmetadata:\n  name: example\n"
                              "  namespace: default\nspec:\n  region: eu\n"},
                             {"template/functions/fn-python/README.md", "python only\n"},
                             {"template/NOTES.txt", "Your {{ .Language }} project {{ .ProjectName }} is ready.\n"}});
    EXPECT_TRUE(c) << c.error().Message();
    return repos_->Path("bucket");
  }

  cmdtest::Sandbox sandbox_;
  std::unique_ptr<gitserver::Repos> repos_;
};

TEST_F(ProjectInitTest, FromALocalTemplateThenBuild) {
  QO_REQUIRE_PEER(git, "git");
  std::string tpl = BucketTemplate();
  ASSERT_FALSE(tpl.empty());
  auto r = sandbox_.Run({.args = {"project", "init", "demo", "--template", tpl, "--language", "kcl"},
                         .dir = sandbox_.WorkDir().string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  stdfs::path dir = sandbox_.WorkDir() / "demo";
  EXPECT_EQ(r.stdout_text,
            "Initializing project from template \"" + tpl + "\"...\n"
            "Initializing project from template " + tpl + " for kcl...\n"
            "SUCCESS: Successfully initialized project \"demo\" in directory \"" + dir.string() + "\" from file://" +
                tpl + " (main)\n"
                "INFO: Notes:\n"
                "INFO: Your kcl project demo is ready.\n\n")
      << r.Describe();
  EXPECT_EQ(Read(dir / "morvane.yaml"),
            "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: demo\nspec:\n"
            "  repository: xpkg.morvane.io/example/demo\n  schemas:\n    languages:\n    - go\n    - json\n");
  EXPECT_FALSE(stdfs::exists(dir / "template.yaml"));
  EXPECT_TRUE(stdfs::is_empty(dir / "functions"));
  EXPECT_EQ(Read(dir / "apis/buckets/definition.yaml"), kXRD);

  auto build = sandbox_.Run({.args = {"project", "build"}, .dir = dir.string()});
  ASSERT_EQ(build.exit_code, 0) << build.Describe();
  EXPECT_TRUE(stdfs::exists(dir / "_output/demo.qopkg")) << build.Describe();
}

TEST_F(ProjectInitTest, IntoAFolderHoldingOnlyQoWithAnOrganization) {
  QO_REQUIRE_PEER(git, "git");
  std::string tpl = BucketTemplate();
  ASSERT_FALSE(tpl.empty());
  stdfs::path dir = sandbox_.WorkDir() / "elsewhere";
  stdfs::create_directories(dir / ".qo");
  auto r = sandbox_.Run({.args = {"project", "init", "demo", "--template", tpl + "@main", "--language", "python",
                                  "--test-language", "go", "--directory", "elsewhere", "--organization", "acme"},
                         .dir = sandbox_.WorkDir().string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(Read(dir / "morvane.yaml"), HasSubstr("  repository: xpkg.morvane.io/acme/demo\n"));
  EXPECT_EQ(Read(dir / "functions/fn-python/README.md"), "python only\n");
  EXPECT_EQ(Read(dir / "NOTES.txt"), "Your python project elsewhere is ready.\n");
}

TEST_F(ProjectInitTest, RefusedCommandLinesWriteNothing) {
  QO_REQUIRE_PEER(git, "git");
  std::string tpl = BucketTemplate();
  ASSERT_FALSE(tpl.empty());
  stdfs::create_directories(sandbox_.WorkDir() / "taken");
  std::ofstream(sandbox_.WorkDir() / "taken/file.txt") << "mine\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"existing folder", {"taken", "--template", tpl, "--language", "kcl"}, "directory is not empty"},
      {"upper case name", {"Demo", "--template", tpl, "--language", "kcl"},
       "'Demo' is not a valid project name. DNS-1035 constraints: a DNS-1035 label must consist of lower case "
       "alphanumeric characters or '-', start with an alphabetic character, and end with an alphanumeric character "
       "(e.g. 'my-name',  or 'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')"},
      {"underscore", {"my_demo", "--scratch"}, "'my_demo' is not a valid project name"},
      {"scratch and template", {"demo", "--scratch", "--template", tpl}, "cannot specify both scratch and template"},
      {"template without language", {"demo", "--template", tpl}, "language must be specified when using a template"},
      {"http", {"demo", "--template", "http://git.example.com/t.git", "--language", "kcl"},
       "unsupported protocol http in template url"},
      {"ssh without key", {"demo", "--template", "git@git.example.com:org/t.git", "--language", "kcl"},
       "SSH key must be specified when using SSH protocol"},
      {"https with key", {"demo", "--template", "https://git.example.com/t.git", "--language", "kcl", "--ssh-key", "k"},
       "cannot specify SSH key when using HTTPS protocol"},
      {"test language", {"demo", "--template", tpl, "--language", "kcl", "--test-language", "rust"},
       "the --test-language you specified is not supported. Supported languages for tests are: kcl, go, "
       "go-templating, python"},
      {"language the template lacks", {"demo", "--template", tpl, "--language", "go"},
       "language go not supported by template bucket"},
      {"missing template", {"demo", "--template", tpl + "-missing", "--language", "kcl"},
       "failed to clone repository: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"project", "init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = sandbox_.Run({.args = args, .dir = sandbox_.WorkDir().string()});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_THAT(r.stderr_text, HasSubstr("qo: error: " + c.want)) << r.Describe();
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(sandbox_.WorkDir())) left.push_back(e.path().filename());
    EXPECT_THAT(left, ::testing::ElementsAre("taken"));
    EXPECT_EQ(Read(sandbox_.WorkDir() / "taken/file.txt"), "mine\n");
  }
}

TEST_F(ProjectInitTest, HelpListsTheLanguages) {
  auto r = sandbox_.Run({"project", "init", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(r.stdout_text, HasSubstr("Initialize a new project."));
  EXPECT_THAT(r.stdout_text, HasSubstr("Go Templates"));
  EXPECT_THAT(r.stdout_text, HasSubstr("--test-language"));
}

}  // namespace
}  // namespace qo
