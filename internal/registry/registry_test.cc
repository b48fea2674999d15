// How the registry credentials are completed before a Space command runs,
// and the pull secret they become in a cluster (read back by kubectl).
#include "internal/registry/registry.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/registry/pullsecret/pullsecret.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "lib/proc/proc.h"
#include "testing/fakekube/client.h"
#include "testing/fakekube/fakekube.h"
#include "testing/peer/peer.h"

namespace qo::registry {
namespace {

// Records the questions and answers them in turn.
class ScriptedPrompter : public input::Prompter {
 public:
  // Answers "pat" to the user name question and "secret" to anything else.
  Result<std::string> Prompt(std::string_view label, bool sensitive) override {
    // Recorded before the failure check, so a refused question still appears in the list. The case
    // without a terminal relies on this to show that the password was not asked for after the user
    // name failed.
    asked.push_back(std::string(label) + (sensitive ? " (hidden)" : ""));
    if (fail) return Fail("refusing to prompt in non-interactive terminal");
    return std::string(label == "Username" ? "pat" : "secret");
  }
  std::vector<std::string> asked;
  bool fail = false;
};

TEST(AuthorizedFlagsTest, CompletesCredentials) {
  peer::TempDir dir("qo-registry");
  dir.Put("good.json", R"({"accessId":"id-1","token":"tok-1"})");
  dir.Put("noid.json", R"({"accessId":"","token":"tok-1"})");
  dir.Put("notoken.json", R"({"accessId":"id-1"})");
  std::string good = dir.Path("good.json"), no_id = dir.Path("noid.json"), no_token = dir.Path("notoken.json");
  // Filled by position in the table below, so the field order matters. Rows that expect an error
  // can stop after want_error; their remaining fields stay empty, which also means that no
  // question may have been asked.
  struct Case {
    std::string name;
    std::string repository;
    std::string token_file, username, password;
    bool prompt_fails = false;
    std::string want_error;  // empty: success
    std::string want_user, want_password;
    std::vector<std::string> want_asked;
  };
  // The rows follow the precedence in AfterApply: a user name first, then the token file, then the
  // prompt. "user name alone" pins down that an empty password is passed on unchanged, while a
  // password alone is refused.
  const std::vector<Case> cases = {
      {"token file alone", std::string(kDefaultRepository), good, "", "", false, "", "id-1", "tok-1", {}},
      {"empty access id", std::string(kDefaultRepository), no_id, "", "", false, "token file is invalid"},
      {"missing token", std::string(kDefaultRepository), no_token, "", "", false, "token file is invalid"},
      {"user name wins over the file", std::string(kDefaultRepository), good, "u", "p", false, "", "u", "p", {}},
      {"user name alone", std::string(kDefaultRepository), "", "u", "", false, "", "u", "", {}},
      {"password alone", std::string(kDefaultRepository), "", "", "p", false,
       "--registry-username is required with --registry-password"},
      {"nothing for the maker's registry", std::string(kDefaultRepository), "", "", "", false,
       "--token-file is required"},
      {"nothing for another registry", "registry.example.com/spaces", "", "", "", false, "", "pat", "secret",
       {"Username", "Password (hidden)"}},
      {"no terminal to ask on", "registry.example.com/spaces", "", "", "", true,
       "refusing to prompt in non-interactive terminal", "", "", {"Username"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthorizedFlags f;
    f.flags.Repository = c.repository;
    f.TokenFile = c.token_file;
    f.Username = c.username;
    f.Password = c.password;
    auto prompter = std::make_shared<ScriptedPrompter>();
    prompter->fail = c.prompt_fails;
    // The flags share the prompter with the test, which reads its recorded questions after
    // AfterApply returns.
    f.prompter = prompter;
    auto st = f.AfterApply();
    // A failing row is checked for its exact message only; the credentials are compared just for
    // rows that succeed.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(f.Username, c.want_user);
      EXPECT_EQ(f.Password, c.want_password);
    }
    // Checked for both outcomes, so a row that should be settled by flags or the file also fails
    // if it prompts.
    EXPECT_EQ(prompter->asked, c.want_asked);
  }
  // An unreadable file fails with the reading error.
  AuthorizedFlags missing;
  missing.flags.Repository = std::string(kDefaultRepository);
  missing.TokenFile = dir.Path("absent.json");
  auto st = missing.AfterApply();
  ASSERT_FALSE(st);
  // Only the path is looked for, as the rest of the text comes from the reading error.
  EXPECT_NE(st.error().Message().find("absent.json"), std::string::npos) << st.error().Message();
}

// Writes the secret twice through the manager and reads it back with kubectl, so the stored form
// is judged by an independent client.
TEST(PullSecretTest, CreatedThenReplaced) {
  fakekube::FakeKube kube;
  ASSERT_TRUE(kube.Start());
  peer::TempDir dir("qo-pullsecret");
  ASSERT_TRUE(kube.WriteKubeconfig(dir.Path("kubeconfig")));
  auto client = fakekube::ClientFor(kube);
  // Sets the credentials directly and skips AfterApply, so neither a token file nor a prompt is
  // involved. A new manager is built per call, as in separate command runs.
  auto write = [&](std::string user, std::string pass) {
    AuthorizedFlags f;
    (void)f.flags.Endpoint.Decode("https://registry.example.com");
    f.Username = std::move(user);
    f.Password = std::move(pass);
    auto m = pullsecret::NewManagerFromFlags(client, pullsecret::kSecretName, pullsecret::kNamespace, f);
    return m.CreateOrUpdate(ctx::Background());
  };
  ASSERT_TRUE(write("u1", "p1"));
  // The manager must have created the namespace itself, since the test does not seed it.
  ASSERT_TRUE(kube.Get({"", "v1", "namespaces"}, "", "morvane-system"));
  // A second write with other credentials replaces the content; the
  // namespace that now exists is fine.
  ASSERT_TRUE(write("u2", "p2"));

  QO_REQUIRE_PEER(kubectl, "kubectl");
  // KUBECONFIG and HOME point into the temporary directory, so kubectl talks to the fake cluster
  // and does not pick up the user's own configuration. The request timeout keeps a stuck call from
  // hanging the test.
  auto out = proc::Output(ctx::Background(),
                          proc::Command{.args = {kubectl, "get", "secret", "morvane-pull-secret", "-n", "morvane-system",
                                                 "-o", "json", "--request-timeout=10s"},
                                        .extra_env = {"KUBECONFIG=" + dir.Path("kubeconfig"),
                                                      "HOME=" + dir.Path("home")}});
  ASSERT_TRUE(out) << out.error().Message();
  auto secret = json::Parse(*out);
  ASSERT_TRUE(secret);
  // The standard type for a pull secret in Docker config form; Kubernetes expects its content
  // under the ".dockerconfigjson" key.
  EXPECT_EQ((*secret)["type"], "kubernetes.io/dockerconfigjson");
  // Kubernetes returns secret data as base64, so it has to be decoded before it can be parsed as
  // JSON.
  auto decoded = json::DecodeBase64((*secret)["data"][".dockerconfigjson"].get<std::string>());
  ASSERT_FALSE(decoded.bad_at);
  auto config = json::Parse(std::string(decoded.bytes.begin(), decoded.bytes.end()));
  ASSERT_TRUE(config);
  // Comparing the whole document shows that nothing of u1 is left. The entry is keyed by the
  // endpoint with its scheme, and the Docker config format repeats the pair in "auth" as base64 of
  // user name, colon and password.
  EXPECT_EQ(*config, json::Value::parse(R"({"auths":{"https://registry.example.com":
      {"username":"u2","password":"p2","auth":"dTI6cDI="}}})"));
}

}  // namespace
}  // namespace qo::registry
