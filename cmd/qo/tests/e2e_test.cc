/*
 * Checks the parts of an end-to-end run that need no cluster: naming the control plane, formatting
 * a test's detail text, swapping environment variables and writing the kubeconfig. Expected texts
 * are mostly compared whole, so a change of wording or spacing in the helpers shows up here. The
 * environment and kubeconfig tests touch the real process environment and a real temporary folder.
 */
#include "cmd/qo/tests/e2e.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/fs/fs.h"
#include "testing/peer/peer.h"

namespace qo::cmd::testcmd {
namespace {

TEST(E2ENameTest, PrefixAndTestNameMakeTheControlPlaneName) {
  const std::string label_error =
      "invalid DNS-1123 label: [a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', "
      "and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for "
      "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')]";
  // An empty error marks a case that must succeed with want; otherwise only the error message is
  // compared and want stays unused.
  struct Case {
    std::string prefix, name, want, error;
  };
  // The second case joins to 70 characters and keeps 63, the prefix's 2 plus 61. The third joins
  // to 65, is cut to 63 ending in two dashes, and drops to 61 without them. The last is short
  // enough but has capitals and an underscore, which are refused rather than rewritten.
  const std::vector<Case> cases = {
      {"shop-tavlin", "create-bucket", "shop-tavlin-create-bucket", ""},
      {"p", std::string(68, 'a'), "p-" + std::string(61, 'a'), ""},
      // A cut that ends in dashes loses all of them.
      {"p", std::string(59, 'a') + "--bb", "p-" + std::string(59, 'a'), ""},
      {"shop-tavlin", "Create_Bucket", "", label_error},
  };
  for (const auto& c : cases) {
    auto got = TruncateAndValidateName(c.prefix, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(E2EDetailTest, ResultCleanupAndTeardownPieces) {
  ctp::CleanupResult result;
  result.DeletedCount = 2;
  result.RemainingCount = 1;
  result.Attempts = 3;
  ctp::GenericResource bucket;
  bucket.GVK = {"s3.example.org", "v1", "Bucket"};
  bucket.Name = "b1";
  bucket.Status = "Pending";
  bucket.Message = std::string(90, 'm');
  ctp::GenericResource cm;
  cm.GVK = {"", "v1", "ConfigMap"};
  cm.Name = "x";
  cm.ExternalName = "ext";
  cm.Status = "Deleted";
  result.Resources = {bucket, cm};

  // A missing external name shows as a dash, and the 90-character message becomes 77 characters
  // plus three dots, 80 in all.
  EXPECT_EQ(ExtractResourceFields(bucket),
            (std::vector<std::string>{"bucket.s3.example.org/b1", "-", "Pending", std::string(77, 'm') + "..."}));
  // The core group is empty, yet the dot after the kind stays; an empty message stays empty
  // instead of becoming a dash.
  EXPECT_EQ(ExtractResourceFields(cm), (std::vector<std::string>{"configmap./x", "ext", "Deleted", ""}));
  EXPECT_EQ(FormatResources({}), "");

  std::string detail = FormatE2EDetail(New("tavlin failed: boom"), &result, std::nullopt, New("gone wrong"), nullptr);
  EXPECT_TRUE(detail.starts_with("tavlin failed: boom\nCleanup summary: 2 deleted, 1 remaining after 3 attempts\n"
                                 "Resource cleanup details:\n"))
      << detail;
  EXPECT_NE(detail.find("bucket.s3.example.org/b1"), std::string::npos) << detail;
  EXPECT_TRUE(detail.ends_with("Error during control plane deletion: gone wrong\n")) << detail;

  // A cleanup error takes the place of the summary and table, even though a result is passed along
  // with it.
  EXPECT_EQ(FormatE2EDetail(std::nullopt, &result, New("no access"), std::nullopt, nullptr),
            "Cleanup error: no access\n");
  EXPECT_EQ(FormatE2EDetail(std::nullopt, nullptr, std::nullopt, std::nullopt, nullptr), "");
}

TEST(E2EEnvTest, RestoreGivesBackEarlierValues) {
  peer::ScopedEnv kubeconfig("KUBECONFIG", "/home/me/.kube/config");
  // One variable starts with a value and the other without, so restoring has to cover both setting
  // back and removing.
  peer::ScopedEnv kubectl("KUBECTL", std::nullopt);
  auto restore = SetEnvVars({{"KUBECTL", "/bin/kubectl"}, {"KUBECONFIG", "/tmp/t/kubeconfig.yaml"}});
  ASSERT_TRUE(restore) << restore.error().Message();
  EXPECT_STREQ(std::getenv("KUBECONFIG"), "/tmp/t/kubeconfig.yaml");
  EXPECT_STREQ(std::getenv("KUBECTL"), "/bin/kubectl");
  (*restore)();
  ASSERT_NE(std::getenv("KUBECONFIG"), nullptr);
  EXPECT_STREQ(std::getenv("KUBECONFIG"), "/home/me/.kube/config");
  EXPECT_EQ(std::getenv("KUBECTL"), nullptr);
}

TEST(E2EKubeconfigTest, WrittenForTheOwnerOnly) {
  peer::TempDir dir;
  kubeconfig::Config config;
  config.current_context = "dev";
  auto path = WriteClientConfig(config, dir.str());
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, fs::Join(dir.str(), "kubeconfig.yaml"));
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = fs::ReadFile(*fs::NewOsFs(), *path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("current-context: dev"), std::string::npos) << *text;
}

}  // namespace
}  // namespace qo::cmd::testcmd
