// qo controlplane pull-secret create through the built program; kubectl
// reads the secret back from the control plane.
#include "cmd/qo/controlplane/pullsecret/pullsecret.h"

#include <gtest/gtest.h>

#include "lib/json/base64.h"
#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/sandbox.h"
#include "testing/fakekube/space.h"
#include "testing/peer/peer.h"

namespace qo::cmd::pullsecret {
namespace {

// Goes through std::string so that decoded bytes can be compared directly with text literals.
std::string Decode(std::string_view b64) {
  auto d = json::DecodeBase64(b64);
  return std::string(d.bytes.begin(), d.bytes.end());
}

// Runs the command against a fake control plane and reads the result with the real kubectl, so the
// stored secret is checked by an independent client.
class PullSecretCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_PEER(kubectl, "kubectl");
    kubectl_ = kubectl;
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    auto ctp = space_.AddControlPlane("team", "ctp1");
    ASSERT_TRUE(ctp) << ctp.error().Message();
    // Applying into an absent namespace is refused, so both are created first: the flag's default
    // "crossplane-system" and "pkgs" for the tests that choose one.
    ASSERT_TRUE((*ctp)->Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: crossplane-system}\n---\n"
                             "apiVersion: v1\nkind: Namespace\nmetadata: {name: pkgs}\n"));
    // Fixes the registry host that becomes the "auths" key, so expected documents can be written
    // out literally.
    sb_.SetEnv("OVERRIDE_REGISTRY_ENDPOINT", "https://xpkg.example.io");
  }

  // The document of the secret as kubectl reads it.
  std::string Document(const std::string& ns, const std::string& name) {
    std::vector<std::string> env;
    for (const auto& [k, v] : sb_.Env()) env.push_back(k + "=" + v);
    // Points kubectl at the sandbox's kubeconfig, the same one the command under test uses.
    env.push_back("KUBECONFIG=" + sb_.Kubeconfig().string());
    // The backslash makes the leading dot part of the key name ".dockerconfigjson"; otherwise
    // jsonpath would read it as a path separator.
    auto res = proc::Run(ctx::Background(),
                         proc::Command{.args = {kubectl_, "get", "secret", name, "-n", ns, "-o",
                                                "jsonpath={.data.\\.dockerconfigjson}", "--request-timeout=10s"},
                                       .extra_env = env});
    // Failures come back as text instead of ending the test here, so the caller's comparison
    // prints the reason.
    if (!res) return "run failed: " + res.error().Message();
    if (!res->state.Success()) return "kubectl failed: " + res->stderr_data;
    // Removes the outer base64 layer of the secret's data. The `auth` value inside the document
    // keeps its own.
    return Decode(res->stdout_data);
  }

  std::string kubectl_;
  fakekube::FakeSpace space_{{.token = "space-token"}};
  cmdtest::Sandbox sb_;
};

TEST_F(PullSecretCmdTest, FromTheProfilesSession) {
  // A session holding a quote and a backslash still gives valid JSON.
  fakekube::UseSpaceProfile(sb_, space_, {.session = "se\"ss\\ion"});
  fakekube::EnterSpace(sb_, "team/ctp1");
  auto r = sb_.Run({"ctp", "pull-secret", "create", "morvane"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The warning goes to stdout along with the result, and comes first because credentials are
  // chosen before the secret is applied.
  EXPECT_EQ(r.stdout_text,
            "WARNING: Using temporary user credentials that will expire within 30 days.\n"
            "Secret crossplane-system/morvane created or updated\n");
  std::string doc = Document("crossplane-system", "morvane");
  std::string auth = "X3Rva2VuOnNlInNzXGlvbg==";  // base64 of _token:se"ss\ion
  // Compared byte for byte because the tab layout is part of the expected output. The password
  // shows JSON escaping, while `auth` holds the unescaped bytes in base64.
  EXPECT_EQ(doc,
            "{\n"
            "\t\t\t\t\"auths\": {\n"
            "\t\t\t\t\t\"xpkg.example.io\": {\n"
            "\t\t\t\t\t\t\"username\": \"_token\",\n"
            "\t\t\t\t\t\t\"password\": \"se\\\"ss\\\\ion\",\n"
            "\t\t\t\t\t\t\"auth\": \"" + auth + "\"\n"
            "\t\t\t\t\t}\n"
            "\t\t\t\t}\n"
            "\t\t\t}");
  // Parsing with exceptions off turns broken JSON into a discarded value, which the next line
  // reports with the document.
  auto parsed = json::Value::parse(doc, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << doc;
  EXPECT_EQ(parsed["auths"]["xpkg.example.io"]["password"], "se\"ss\\ion");
  // Decoding `auth` must give back the session exactly, with no backslashes added by escaping.
  EXPECT_EQ(Decode(parsed["auths"]["xpkg.example.io"]["auth"].get<std::string>()), "_token:se\"ss\\ion");
}

TEST_F(PullSecretCmdTest, FromATokenFileAndNamespaces) {
  // The profile has a session too, so the test shows that a token file wins over it.
  fakekube::UseSpaceProfile(sb_, space_, {.session = "session"});
  fakekube::EnterSpace(sb_, "team/ctp1");
  auto file = sb_.WriteFile("token.json", R"({"accessId":"robot-id","token":"robot-token"})");
  // Stands in for `--namespace` in the first run, which does not pass the flag.
  sb_.SetEnv("MORVANE_NAMESPACE", "pkgs");
  auto r = sb_.Run({"ctp", "pull-secret", "create", "robot", "-f", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // No warning line: it belongs to session credentials, and these came from the file.
  EXPECT_EQ(r.stdout_text, "Secret pkgs/robot created or updated\n");
  auto parsed = json::Value::parse(Document("pkgs", "robot"), nullptr, false);
  EXPECT_EQ(parsed["auths"]["xpkg.example.io"]["username"], "robot-id");

  // Again with other credentials and --namespace over the environment: the
  // document is replaced.
  auto other = sb_.WriteFile("other.json", R"({"accessId":"second","token":"t2"})");
  r = sb_.Run({"alpha", "ctp", "pull-secret", "create", "robot", "-f", other.string(), "-n", "pkgs"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Secret pkgs/robot created or updated\n");
  parsed = json::Value::parse(Document("pkgs", "robot"), nullptr, false);
  EXPECT_EQ(parsed["auths"]["xpkg.example.io"]["username"], "second");

  // Both rows fail at different stages. The incomplete token file is rejected while credentials
  // are chosen; the unknown namespace gets as far as the apply, using the profile's session
  // because no file is given.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string stderr_text;
  } cases[] = {
      {"a token file lacking a key", {"ctp", "pull-secret", "create", "x", "-f", sb_.WriteFile("bad.json", R"({"accessId":"a"})").string()},
       "qo: error: token file is invalid\n"},
      {"a namespace the control plane lacks", {"ctp", "pull-secret", "create", "x", "-n", "nope"},
       "qo: error: failed to create or update pull secret: namespaces \"nope\" not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    r = sb_.Run(c.args);
    // Stdout is left unchecked, since the namespace row has already printed the session warning by
    // the time it fails.
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stderr_text, c.stderr_text);
  }
}

// With neither a session nor a token file, the command stops before the warning is printed and
// before any request, which is why stdout must be empty.
TEST_F(PullSecretCmdTest, NoCredentials) {
  fakekube::UseSpaceProfile(sb_, space_, {});
  fakekube::EnterSpace(sb_, "team/ctp1");
  auto r = sb_.Run({"ctp", "pull-secret", "create", "morvane"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "qo: error: current profile does not contain credentials\n");
}

}  // namespace
}  // namespace qo::cmd::pullsecret
