// `qo operation generate` through the built program, against a real
// registry holding the function packages the operations call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/xpkg/dep/deptest/graph.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/projecttest/projecttest.h"
#include "testing/registry/registry.h"

namespace qo::cmd::operation {
namespace {

using ::testing::HasSubstr;

// Ends with a newline while the spec mapping is still open, because the tests append a
// two-space-indented dependsOn list straight to this text. Another top-level section at its end
// would make the list a child of the wrong key.
const std::string kProject =
    projecttest::ProjectFile({.repository = "xpkg.example.com/acme/demo", .languages = "[go, json]"});

// GoogleTest makes a new fixture for each test, so files left in the sandbox don't reach the next
// test. Calls of Run within one test share it.
class OperationGenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro declares reg in this scope; the move keeps the registry alive after SetUp, since
    // Run needs its host later.
    QO_REQUIRE_REGISTRY(reg, {});
    reg_ = std::move(reg);
    // function-input has two versions, so a project pinned to v1.0.0 can be told from one moved to
    // v1.1.0. It also has a CRD, from which a starting input can be made; function-dummy has none.
    // The last argument becomes part of the names the tests expect, such as
    // crossplane-contrib-function-dummy.
    auto pushed = xpkg::dep::deptest::Push(
        ctx::Background(), reg_->Host(),
        {{.name = "function-dummy", .kind = "Function", .versions = {"v0.1.0"}},
         {.name = "function-input", .kind = "Function", .versions = {"v1.0.0", "v1.1.0"}, .crd = true}},
        "crossplane-contrib");
    // A fatal failure in SetUp keeps the test body from running, so no test reads an unset
    // pushed_.
    ASSERT_TRUE(pushed) << pushed.error().Message();
    pushed_ = *pushed;
  }

  // Puts "operation generate" before the given arguments. The project text is what
  // work/morvane.yaml holds when the command starts, so a test can compare the file with it
  // afterwards.
  cmdtest::RunResult Run(const std::vector<std::string>& args, const std::string& project = kProject) {
    return projecttest::RunWithRegistry(s_, project, {"operation", "generate"}, args, reg_->Host());
  }

  std::unique_ptr<registry::Registry> reg_;
  xpkg::dep::deptest::Pushed pushed_;
  cmdtest::Sandbox s_;
};

TEST_F(OperationGenerateTest, ADefaultOperationCallsThePlaceholderFunction) {
  auto r = Run({"my-op"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string path = (s_.WorkDir() / "operations/my-op/operation.yaml").string();
  EXPECT_EQ(r.stdout_text, "successfully created Operation and saved to " + path + "\n");
  // The step and the functionRef share one name, the repository path with its slash turned into a
  // dash. There is no input key, since this function has no CRD to build one from.
  EXPECT_EQ(s_.ReadFile("work/operations/my-op/operation.yaml"),
            "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata:\n  name: my-op\nspec:\n"
            "  mode: Pipeline\n  pipeline:\n  - functionRef:\n      name: crossplane-contrib-function-dummy\n"
            "    step: crossplane-contrib-function-dummy\n  retryLimit: 3\n");
  // The new dependency is appended and the text before it stays byte for byte. The version is
  // quoted because a plain YAML value can't start with '>'.
  EXPECT_EQ(s_.ReadFile("work/morvane.yaml"),
            std::string(kProject) + "  dependsOn:\n  - apiVersion: pkg.crossplane.io/v1\n    kind: Function\n"
                                    "    package: " + pushed_.Package("function-dummy") + "\n    version: '>=v0.0.0'\n");

  // A second run finds the file and, without a terminal to ask on, keeps it
  // as it is, the user's edits included.
  s_.WriteFile("work/operations/my-op/operation.yaml", "# edited by hand\n");
  auto again = Run({"my-op"});
  EXPECT_EQ(again.exit_code, 1) << again.Describe();
  // The refusal goes to stderr alone, so a script reading stdout gets no success message.
  EXPECT_EQ(again.stdout_text, "");
  EXPECT_EQ(again.stderr_text, "qo: error: operation cancelled by user: " +
                                   (s_.WorkDir() / "operations/my-op/operation.yaml").string() +
                                   " exists and there is no terminal to confirm replacing it\n");
  EXPECT_EQ(s_.ReadFile("work/operations/my-op/operation.yaml"), "# edited by hand\n");
}

TEST_F(OperationGenerateTest, WatchAndCronOperationsWithListedFunctions) {
  std::string input = pushed_.Package("function-input");
  // Pins the older of the two pushed versions, so an entry that was rewritten or upgraded would
  // show in the comparison below.
  std::string pinned = std::string(kProject) + "  dependsOn:\n  - apiVersion: pkg.crossplane.io/v1\n"
                                               "    kind: Function\n    package: " + input + "\n    version: v1.0.0\n";
  // "v1/Pod" has two parts because the core group is empty: the version is v1 and the kind Pod.
  // The --functions list is split at commas, and its order is the order of the pipeline steps.
  auto watch = Run({"watcher", "--gvk", "v1/Pod", "--watch-namespace", "default", "--watch-labels", "app=web",
                    "--functions", input + "," + pushed_.Package("function-dummy"), "-o", "yaml"},
                   pinned);
  ASSERT_EQ(watch.exit_code, 0) << watch.Describe();
  // The pipeline sits under operationTemplate.spec, and watch is its sibling. The first step's
  // input is a skeleton of the function's CRD, with type names such as "string" standing where the
  // user fills in values.
  EXPECT_EQ(watch.stdout_text,
            "apiVersion: ops.crossplane.io/v1alpha1\nkind: WatchOperation\nmetadata:\n  name: watcher\nspec:\n"
            "  operationTemplate:\n    spec:\n      mode: Pipeline\n      pipeline:\n      - functionRef:\n"
            "          name: crossplane-contrib-function-input\n        input:\n"
            "          apiVersion: function-input.acme.example.io/v1beta1\n          kind: Input\n"
            "          metadata: {}\n          spec:\n            forProvider:\n              setting0: string\n"
            "            providerConfigRef:\n              name: string\n          status:\n"
            "            conditions:\n            - lastTransitionTime: string\n              status: string\n"
            "              type: string\n"
            "        step: crossplane-contrib-function-input\n      - functionRef:\n"
            "          name: crossplane-contrib-function-dummy\n        step: crossplane-contrib-function-dummy\n"
            "      retryLimit: 3\n  watch:\n    apiVersion: v1\n    kind: Pod\n    matchLabels:\n      app: web\n"
            "    namespace: default\n")
      << watch.Describe();
  // The pinned function kept its entry; only the other one was added.
  EXPECT_EQ(s_.ReadFile("work/morvane.yaml"),
            pinned + "  - apiVersion: pkg.crossplane.io/v1\n    kind: Function\n    package: " +
                pushed_.Package("function-dummy") + "\n    version: '>=v0.0.0'\n");
  // With -o yaml the operation goes to stdout and no file is made, although the missing dependency
  // is still written to the project file.
  EXPECT_FALSE(s_.ReadFile("work/operations/watcher/operation.yaml"));

  // Gives both --cron and --gvk to show that the schedule wins and the watched kind is dropped.
  auto cron = Run({"nightly", "--cron", "0 0 * * *", "--gvk", "apps/v1/Deployment", "-o", "json"});
  ASSERT_EQ(cron.exit_code, 0) << cron.Describe();
  EXPECT_THAT(cron.stdout_text, HasSubstr("\"kind\":\"CronOperation\""));
  EXPECT_THAT(cron.stdout_text, HasSubstr("\"schedule\":\"0 0 * * *\""));
  // The match is case-sensitive: it looks for a lowercase watch key, which a CronOperation must
  // not have.
  EXPECT_THAT(cron.stdout_text, ::testing::Not(HasSubstr("watch")));
}

// The cases run one after another in the same sandbox, so a file left by one would also fail the
// listing in those after it.
TEST_F(OperationGenerateTest, RefusedCommandLinesWriteNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string project;
    std::string want;
  };
  // The kind is the part after the last slash: "a/b/c/Kind" leaves "a/b/c", which has too many
  // parts for a group and version, while "Deployment" has no slash to split at.
  const std::vector<Case> cases = {
      {"v1alpha1 project", {"op"},
       "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\nspec:\n"
       "  repository: xpkg.example.com/acme/demo\n",
       "operations are supported only in v2alpha1 projects; use `qo project upgrade` to update your project"},
      {"kind alone", {"op", "--gvk", "Deployment"}, std::string(kProject),
       "invalid GroupVersionKind; must be of the format: group/version/kind"},
      {"group version of three parts", {"op", "--gvk", "a/b/c/Kind"}, std::string(kProject),
       "invalid GroupVersion: unexpected GroupVersion string: a/b/c"},
      {"capital letters", {"MyOp"}, std::string(kProject),
       "'MyOp' is not a valid operation name. DNS-1123 subdomain constraints: a lowercase RFC 1123 subdomain"},
      {"function without registry", {"op", "--functions", "function-x"}, std::string(kProject),
       "failed to add dependency on function \"function-x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args, c.project);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // A substring match, so a case may give just the start of a long message, as the one on
    // capital letters does.
    EXPECT_THAT(r.stderr_text, HasSubstr("qo: error: " + c.want)) << r.Describe();
    EXPECT_EQ(s_.ReadFile("work/morvane.yaml"), c.project);
    // The listing must match exactly, so even an empty operations folder would fail here.
    EXPECT_THAT(s_.List("work"), ::testing::ElementsAre("morvane.yaml"));
  }
}

}  // namespace
}  // namespace qo::cmd::operation
