// The engine against a fake API server, with the real kubectl running the
// shell steps of the step files.
#include "internal/tavlin/tavlin.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tavlin/chainsaw.h"
#include "internal/tavlin/log.h"
#include "lib/fs/fs.h"
#include "testing/fakekube/fakekube.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::tavlin {
namespace {

using namespace std::chrono_literals;

// The group, version and plural must match the definitions seeded in SetUp, since the tests look
// objects up on the fake server by these keys.
const fakekube::GVR kBuckets{"s3.example.org", "v1", "buckets"};
const fakekube::GVR kStuck{"s3.example.org", "v1", "stucks"};

// Builds one definition whose name is the plural plus the group, as Kubernetes requires: "buckets"
// gives "buckets.s3.example.org". The schema keeps unknown fields, so a manifest may carry a spec
// such as region without it being declared here.
std::string CRD(const std::string& plural, const std::string& kind, const std::string& scope) {
  return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: " + plural +
         ".s3.example.org}\nspec:\n  group: s3.example.org\n  scope: " + scope + "\n  names: {plural: " + plural +
         ", singular: " + fs::Base(kind) + ", kind: " + kind + "}\n  versions:\n  - name: v1\n    served: true\n"
         "    storage: true\n    subresources: {status: {}}\n    schema: {openAPIV3Schema: {type: object, "
         "x-kubernetes-preserve-unknown-fields: true}}\n";
}

class EngineTest : public ::testing::Test {
 protected:
  // The server must run before it is seeded, and both kinds must be defined before a test applies
  // objects of them. The hook is set last of the server's parts, so it sees what the test's own
  // steps write.
  void SetUp() override {
    QO_REQUIRE_PEER(kubectl, "kubectl");
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed(CRD("buckets", "Bucket", "Cluster")));
    ASSERT_TRUE(kube_.Seed(CRD("stucks", "Stuck", "Namespaced")));
    // Buckets (and the ConfigMap c1) become ready as soon as they are written;
    // Stucks never do.
    kube_.AfterRequest([this](const fakekube::RequestInfo& info, int code) {
      // Of the ConfigMaps only c1 is made ready; one with another name keeps the status it was
      // written with.
      bool bucket = info.gvr.resource == "buckets", cm = info.gvr.resource == "configmaps" && info.name == "c1";
      // Reads, deletes and requests answered with 300 or above change nothing here.
      if (code >= 300 || !(bucket || cm) || (info.verb != "patch" && info.verb != "create")) return;
      (void)kube_.Mutate(info.gvr, info.namespace_, info.name, [](json::Value& o) {
        // The whole list is replaced, so an object that is created and then patched still has a
        // single Ready condition.
        o["status"]["conditions"] = json::Value::parse(R"([{"type":"Ready","status":"True","reason":"Available"}])");
      });
    });
    std::string kubeconfig = fs::Join(dir_.str(), "kubeconfig");
    ASSERT_TRUE(kube_.WriteKubeconfig(kubeconfig));
    // The fixture owns these settings, so they last through the test body instead of ending with
    // SetUp.
    env_.push_back(std::make_unique<peer::ScopedEnv>("KUBECONFIG", kubeconfig));
    env_.push_back(std::make_unique<peer::ScopedEnv>("KUBECTL", kubectl));
    // kubectl keeps its discovery cache below HOME, so this keeps the cache inside the temporary
    // folder.
    env_.push_back(std::make_unique<peer::ScopedEnv>("HOME", dir_.str()));
    // The test directory is a subfolder because a run deletes it, while the kubeconfig beside it
    // has to outlive the run.
    test_dir_ = fs::Join(dir_.str(), "test");
    ASSERT_TRUE(fs::NewOsFs()->MkdirAll(test_dir_, 0700));
  }

  // Writes into the directory that a run removes, so a second run in one test needs its manifests
  // written again. The number keeps the files of one run apart; reusing it overwrites the earlier
  // file.
  std::string Manifest(int i, const std::string& yaml) {
    std::string path = fs::Join(test_dir_, "manifest-" + std::to_string(i) + ".yaml");
    EXPECT_TRUE(fs::WriteFile(*fs::NewOsFs(), path, yaml, 0600));
    return path;
  }

  // Returns the builder rather than finished settings, so a test can still override a default
  // before Build. With update and import skipped, only steps 00 and 03 are left to run. The 200ms
  // interval leaves room for several tree logs even within the 3s budget of the failing test.
  AutomatedTestBuilder Builder(std::vector<std::string> paths, Duration timeout) {
    return NewAutomatedTestBuilder()
        .SetDirectory(test_dir_)
        .SetManifestPaths(std::move(paths))
        .SetDefaultTimeout(timeout)
        .SetDefaultConditions({"Ready"})
        .SetSkipUpdate(true)
        .SetSkipImport(true)
        .SetSkipWebhookCheck(true)
        .SetOnlyCleanTavlinResources(true)
        .SetLogCollectionInterval(200ms)
        .SetUseLibraryMode(true);
  }

  // The sink lives exactly as long as the run. Text is appended as it comes, with no separator
  // added, so the newlines the tests search for are part of the logged text.
  Status Run(const AutomatedTest& settings) {
    ScopedLogSink sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
    return RunTestContext(ctx::Background(), settings);
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  fakekube::FakeKube kube_;
  peer::TempDir dir_;
  std::string test_dir_;
  // Declared after kube_ and dir_, so the settings are destroyed before the server and the folder
  // they point to.
  std::vector<std::unique_ptr<peer::ScopedEnv>> env_;
  // Guards log_, which the sink writes and Log() copies.
  std::mutex mu_;
  // Collects the output of every run in a test; nothing clears it between runs.
  std::string log_;
};

// Has no namespace because the Bucket definition is cluster-scoped; lookups therefore pass an
// empty namespace.
const char* kBucket = "apiVersion: s3.example.org/v1\nkind: Bucket\nmetadata: {name: b1}\nspec: {region: eu}\n";

TEST_F(EngineTest, PassingRunAppliesAnnotatesAssertsAndDeletes) {
  std::string path = Manifest(0, kBucket);
  // A namespaced core kind: kubectl addresses it as "configmap./c1".
  std::string cm = Manifest(1, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c1, namespace: default}\n");
  Status st = Run(Builder({path, cm}, 60s).Build());
  ASSERT_TRUE(st) << st.error().Message() << "\n" << Log();
  std::string log = Log();
  // kubectl annotated the bucket before the delete step removed it.
  bool annotated = false;
  // By now the bucket is deleted, so its annotation can only be found in the recorded request
  // bodies.
  for (const auto& r : kube_.Requests()) {
    if (r.verb == "patch" && r.gvr.resource == "buckets" && r.body.find("vorel.morvane.io/test") != std::string::npos)
      annotated = true;
  }
  EXPECT_TRUE(annotated) << log;
  EXPECT_FALSE(kube_.Get(kBuckets, "", "b1"));
  EXPECT_FALSE(kube_.Get({"", "v1", "configmaps"}, "default", "c1"));
  size_t apply = log.find("- Using test file: 00-apply.yaml");
  size_t update = log.find("Skipping test 01-update.yaml");
  size_t import = log.find("Skipping test 02-import.yaml");
  size_t del = log.find("- Using test file: 03-delete.yaml");
  // npos is the largest size_t, so a missing delete line would satisfy "import < del" below and
  // has to be ruled out first. A missing line for one of the other three steps fails the chain by
  // itself.
  ASSERT_NE(del, std::string::npos) << log;
  EXPECT_TRUE(apply < update && update < import && import < del) << log;
  EXPECT_NE(log.find("- Passed: 1\n"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(test_dir_)) << "the test directory and the caller's files are removed";
}

TEST_F(EngineTest, NeverReadyResourceFailsTheApplyStepAndSkipsTheRest) {
  std::string path = Manifest(0, "apiVersion: s3.example.org/v1\nkind: Stuck\nmetadata: {name: s1, namespace: default}\n");
  // No condition ever appears on a Stuck, so the apply step waits until the 3s budget ends it.
  Status st = Run(Builder({path}, 3s).Build());
  ASSERT_FALSE(st);
  // The text is compared in full, which fixes the order of the wrapping messages as well as their
  // wording.
  EXPECT_EQ(st.error().Message(), "cannot execute tests: cannot execute test 00-apply.yaml: some tests failed");
  std::string log = Log();
  EXPECT_NE(log.find("Test failed."), std::string::npos) << log;
  EXPECT_NE(log.find("- Failed: 1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("03-delete.yaml"), std::string::npos) << "the delete step must not run:\n" << log;
  EXPECT_TRUE(kube_.Get(kStuck, "default", "s1")) << "the caller removes what a failed test left";
  // While the step waited, the resource tree was logged.
  EXPECT_NE(log.find("crossplane trace logs"), std::string::npos) << log;
  // This is the shape of the name cell that Visit in tree.cc builds: kind, slash, name, then the
  // namespace in parentheses.
  EXPECT_NE(log.find("Stuck/s1 (default)"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(test_dir_));
}

// Skipping the delete step is logged and is not a failure, so the run must pass with the bucket
// still on the server.
TEST_F(EngineTest, SkipDeleteLeavesTheResources) {
  std::string path = Manifest(0, kBucket);
  Status st = Run(Builder({path}, 60s).SetSkipDelete(true).Build());
  ASSERT_TRUE(st) << st.error().Message() << "\n" << Log();
  EXPECT_TRUE(kube_.Get(kBuckets, "", "b1"));
  EXPECT_NE(Log().find("Skipping test 03-delete.yaml"), std::string::npos);
}

TEST_F(EngineTest, RenderOnlyWritesTheCaseFolderAndRunsNothing) {
  std::string a = Manifest(0, kBucket);
  // This manifest is JSON while the expected text below is block YAML, so the test covers the
  // conversion too.
  std::string b = Manifest(1, "{\"apiVersion\":\"v1\",\"kind\":\"Secret\",\"metadata\":{\"name\":\"s\",\"namespace\":\"default\"}}");
  Status st = Run(Builder({a, b}, 60s).SetRenderOnly(true).Build());
  ASSERT_TRUE(st) << st.error().Message();
  // The bucket was rendered but must not have reached the server.
  EXPECT_FALSE(kube_.Get(kBuckets, "", "b1"));
  std::string case_dir = fs::Join(test_dir_, "case");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(case_dir)) {
    files.push_back(e.path().filename().string());
    // Masking with perms::all leaves the nine permission bits, which must be exactly 0600.
    EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                           std::filesystem::perms::owner_write)
        << e.path();
  }
  // directory_iterator gives its entries in no specified order.
  std::sort(files.begin(), files.end());
  // The skipped update and import steps leave no files, and the numbers of the other two do not
  // move up.
  EXPECT_EQ(files, (std::vector<std::string>{"00-apply.yaml", "03-delete.yaml", "test-input.yaml"}));
  auto input = fs::ReadFile(*fs::NewOsFs(), fs::Join(case_dir, "test-input.yaml"));
  ASSERT_TRUE(input);
  // Objects stand in the order of the manifest paths, each opened by "---" and closed by an empty
  // line.
  EXPECT_EQ(*input,
            "---\napiVersion: s3.example.org/v1\nkind: Bucket\nmetadata:\n  name: b1\nspec:\n  region: eu\n\n"
            "---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n  namespace: default\n\n");
}

// SetUp has already created the directory, so its absence at the end shows that the engine cleans
// up even when it fails before the first step.
TEST_F(EngineTest, PreparationFailureLeavesNoDirectory) {
  Status st = Run(Builder({fs::Join(test_dir_, "absent.yaml")}, 60s).Build());
  ASSERT_FALSE(st);
  // Only the start is compared, because the rest depends on the temporary path and the system's
  // error text.
  EXPECT_TRUE(st.error().Message().starts_with("cannot prepare manifests: cannot inject variables: cannot read "))
      << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(test_dir_));
}

// The command-line form: the step runs the program CHAINSAW names, and the
// trees come from CROSSPLANE_CLI. The stand-in test tool waits until a
// tree has been traced, then reports its arguments and exits as told.
TEST_F(EngineTest, CommandLineModeRunsTheToolAndTracesWhileItRuns) {
  // This file links the two scripts: the crossplane script creates it and the chainsaw script
  // loops until it exists. If trees were logged only after the step, the tool would wait until the
  // time budget ran out.
  std::string marker = fs::Join(dir_.str(), "traced");
  std::string chainsaw = fs::Join(dir_.str(), "chainsaw");
  std::string crossplane = fs::Join(dir_.str(), "crossplane");
  // Mode 0700 makes the script executable. It prints its arguments joined by blanks and exits with
  // CHAINSAW_EXIT, or 0 when that is unset or empty.
  ASSERT_TRUE(fs::WriteFile(*fs::NewOsFs(), chainsaw,
                            "#!/bin/bash\nwhile [ ! -e " + marker + " ]; do sleep 0.05; done\n"
                            "echo \"args: $*\"\nexit \"${CHAINSAW_EXIT:-0}\"\n", 0700));
  ASSERT_TRUE(fs::WriteFile(*fs::NewOsFs(), crossplane,
                            "#!/bin/bash\necho \"tree of $*\"\ntouch " + marker + "\n", 0700));
  peer::ScopedEnv chainsaw_env("CHAINSAW", chainsaw);
  peer::ScopedEnv crossplane_env("CROSSPLANE_CLI", crossplane);
  struct Case {
    std::string exit_code;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"0", ""}, {"3", "exit status 3"}}) {
    SCOPED_TRACE(c.exit_code);
    // The run of the previous case removed the directory.
    ASSERT_TRUE(fs::NewOsFs()->MkdirAll(test_dir_, 0700));
    // A marker left from the previous case would let the tool finish before any tree was traced.
    std::filesystem::remove(marker);
    peer::ScopedEnv exit_env("CHAINSAW_EXIT", c.exit_code);
    std::string path = Manifest(0, "apiVersion: s3.example.org/v1\nkind: Stuck\nmetadata: {name: s1, namespace: team a}\n");
    Status st = Run(Builder({path}, 60s).SetSkipDelete(true).SetUseLibraryMode(false).Build());
    std::string log = Log();
    // The error quotes the command as handed to the shell, with ${CHAINSAW} unexpanded and the
    // quotes in place; the "args:" line checked below shows the same arguments after the shell has
    // taken the quotes away.
    std::string line = "\"${CHAINSAW}\" test --test-dir '" + test_dir_ + "/case' --test-file '00-apply.yaml' --skip-delete --parallel 1 2>&1";
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message() << "\n" << log;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(),
                "cannot execute tests: cannot execute test 00-apply.yaml: cannot wait for chainsaw: " + line + ": " + c.error);
    }
    EXPECT_NE(log.find("args: test --test-dir " + test_dir_ + "/case --test-file 00-apply.yaml --skip-delete --parallel 1\n"),
              std::string::npos) << log;
    // The object is addressed as the lower-case kind plus the group, the same form that
    // ResourceTree takes.
    EXPECT_NE(log.find("tree of beta trace stuck.s3.example.org s1 -n team a -o wide\n"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(test_dir_));
  }
}

// The runner on hand-written files of Chainsaw's own shape (testdata/chainsaw,
// checked against its published schema in config_test.cc) that use what the
// step files use: spec timeouts, apply, assert and script operations, and a
// step's catch and finally lists. Each script leaves a file in the test's
// folder, so the files present tell which operations ran.
TEST_F(EngineTest, HandWrittenTestsRunTryThenCatchOnFailureThenFinally) {
  // The file field is both the base name of the YAML file and the name the test inside it must
  // have. The two lists name files that must, or must not, exist after the run.
  struct Case {
    std::string file;
    bool passes;
    std::vector<std::string> ran;
    std::vector<std::string> not_ran;
  };
  const std::vector<Case> cases = {
      {"passes", true, {"try.txt", "finally.txt"}, {"catch.txt"}},
      // The assertion holds for nothing until its 1s timeout ends the step.
      {"assert-times-out", false, {"catch.txt", "finally.txt"}, {"try.txt", "second.txt"}},
      // Every catch operation runs, even after one of them fails.
      {"script-fails", false, {"catch.txt", "finally.txt"}, {"try.txt"}},
  };
  // Reads the KUBECONFIG that SetUp has set, so the runner talks to the fake server.
  auto cluster = chainsaw::ClusterFromEnvironment();
  ASSERT_THAT(cluster, IsOk());
  // The environment variable wins over the path compiled in.
  const char* src = std::getenv("QO_TEST_SRCDIR");
  std::string data = fs::Join(src != nullptr ? src : QO_TEST_SRCDIR_PATH, "testdata/chainsaw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case gets a new folder, so files left by one case cannot count for the next.
    peer::TempDir folder;
    auto text = fs::ReadFile(*fs::NewOsFs(), fs::Join(data, c.file + ".yaml"));
    ASSERT_THAT(text, IsOk());
    folder.Put("chainsaw-test.yaml", *text);
    auto found = chainsaw::DiscoverTests(folder.str(), "chainsaw-test.yaml");
    ASSERT_THAT(found, IsOk());
    // The size is asserted before element 0 is used below.
    ASSERT_EQ(found->size(), 1u);
    ASSERT_FALSE((*found)[0].error) << (*found)[0].error->Message();
    EXPECT_EQ((*found)[0].test.name, c.file);

    // Polling every 100ms gives an assertion with a 1s timeout about ten tries.
    chainsaw::Configuration config = chainsaw::DefaultConfiguration();
    config.poll_interval = 100ms;
    std::vector<std::string> failed;
    // The callback collects the names of failed tests, which must agree with the counts in the
    // report.
    chainsaw::Runner runner(config, *cluster, [&failed](const chainsaw::Test& t) { failed.push_back(t.name); });
    ScopedLogSink sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
    auto report = runner.Run(ctx::Background(), {(*found)[0].test});
    ASSERT_THAT(report, IsOk());
    EXPECT_EQ(report->passed, c.passes ? 1 : 0) << Log();
    EXPECT_EQ(report->failed, c.passes ? 0 : 1) << Log();
    EXPECT_EQ(failed, c.passes ? std::vector<std::string>{} : std::vector<std::string>{c.file});
    for (const auto& f : c.ran) EXPECT_TRUE(std::filesystem::exists(folder.Path(f))) << f << " was not written\n" << Log();
    for (const auto& f : c.not_ran) EXPECT_FALSE(std::filesystem::exists(folder.Path(f))) << f << " was written";
    // Scripts run in the test's folder with the cluster's namespace.
    if (c.passes) {
      EXPECT_THAT(fs::ReadFile(*fs::NewOsFs(), folder.Path("try.txt")), IsOkAndHolds("try in default\n"));
    }
  }
  // What a test applied is deleted when it ends.
  EXPECT_FALSE(kube_.Get({"", "v1", "configmaps"}, "default", "c2"));
  EXPECT_FALSE(kube_.Get({"", "v1", "configmaps"}, "default", "c3"));
}

}  // namespace
}  // namespace qo::tavlin
