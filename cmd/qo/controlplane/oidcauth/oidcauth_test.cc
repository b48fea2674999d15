// qo controlplane oidc-auth aws: the trust policy and thumbprint, the dry
// run's commands, and real runs against the fake IAM and STS, read back
// with the AWS command line.
#include "cmd/qo/controlplane/oidcauth/oidcauth.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakeaws/fakeaws.h"
#include "testing/fakekube/sandbox.h"
#include "testing/fakekube/space.h"
#include "testing/httptest/tls.h"
#include "testing/peer/peer.h"

namespace qo::cmd::oidcauth {
namespace {

// Names the resource that the command writes. The tests use it to register the kind with the fake
// control plane and to read objects back from it.
const fakekube::GVR kProviderConfigs{"aws.morvane.io", "v1beta1", "providerconfigs"};

// Whole strings are compared, so key order and the absence of spaces are part of what is tested.
// The operator follows the subject: "ctp1" gives StringEquals and "dev-*" gives StringLike. It
// applies to the audience as well, since both keys sit in the one condition object.
TEST(TrustPolicyTest, SubjectAndOperator) {
  struct Case {
    std::string subject, want;
  } cases[] = {
      {"ctp1",
       R"({"Statement":[{"Action":"sts:AssumeRoleWithWebIdentity","Condition":{"StringEquals":{"oidc.x:aud":"sts.amazonaws.com","oidc.x:sub":"mcp:acme/ctp1:provider:provider-aws"}},"Effect":"Allow","Principal":{"Federated":"arn:p"}}],"Version":"2012-10-17"})"},
      {"dev-*",
       R"({"Statement":[{"Action":"sts:AssumeRoleWithWebIdentity","Condition":{"StringLike":{"oidc.x:aud":"sts.amazonaws.com","oidc.x:sub":"mcp:acme/dev-*:provider:provider-aws"}},"Effect":"Allow","Principal":{"Federated":"arn:p"}}],"Version":"2012-10-17"})"},
      // A subject that would close the JSON text stays a value.
      {"a\"}",
       R"({"Statement":[{"Action":"sts:AssumeRoleWithWebIdentity","Condition":{"StringEquals":{"oidc.x:aud":"sts.amazonaws.com","oidc.x:sub":"mcp:acme/a\"}:provider:provider-aws"}},"Effect":"Allow","Principal":{"Federated":"arn:p"}}],"Version":"2012-10-17"})"},
  };
  for (const auto& c : cases) {
    // The provider name becomes the prefix of the condition keys, so "oidc.x" gives "oidc.x:aud"
    // and "oidc.x:sub", while the ARN is used only as the federated principal.
    auto got = BuildTrustPolicy("arn:p", "oidc.x", "acme", c.subject);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// A TLS server with a test CA's certificate, trusted through SSL_CERT_FILE
// as the system's roots are.
class TLSIssuer {
 public:
  // Members are built in the order of their declaration, and each of these needs the one before
  // it: the CA issues the leaf, and the server takes the leaf's certificate and key. Keep the
  // declarations in that order.
  TLSIssuer() : ca_(httptest::TestCA::Make()), leaf_(ca_.IssueServer()), server_({leaf_.cert_pem, leaf_.key_pem, ""}) {
    // Each GET is answered with 404, so the thumbprint test also shows that no successful HTTP
    // response is needed, only the handshake.
    server_.Get("/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    dir_.Put("ca.pem", ca_.cert_pem());
    ca_file_ = dir_.Path("ca.pem");
  }
  Status Start() { return server_.Start(); }
  // The port has to be part of the name, because a bare host would mean port 443. The tests call
  // this only after Start has succeeded.
  std::string Name() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // Returns a reference into this object, so the issuer must outlive its use.
  const std::string& CAFile() const { return ca_file_; }
  const std::string& LeafPEM() const { return leaf_.cert_pem; }

 private:
  httptest::TestCA ca_;
  httptest::KeyPair leaf_;
  httptest::Server server_;
  peer::TempDir dir_;
  std::string ca_file_;
};

// The expected value comes from openssl reading the PEM text, not from the code under test, so the
// two computations check each other.
TEST(ThumbprintTest, LeafCertificateAsOpenSSLPrintsIt) {
  QO_REQUIRE_PEER(openssl, "openssl");
  TLSIssuer issuer;
  ASSERT_TRUE(issuer.Start());
  peer::TempDir dir;
  auto out = proc::Run(ctx::Background(), {.args = {openssl, "x509", "-fingerprint", "-sha1", "-noout"},
                                           .stdin_source = proc::Source::Bytes(issuer.LeafPEM())});
  ASSERT_TRUE(out && out->state.Success());
  // "SHA1 Fingerprint=AB:CD:..." as the printed pipeline turns it.
  std::string want = out->stdout_data.substr(out->stdout_data.find('=') + 1);
  // openssl prints pairs of digits split by colons and ends with a newline. Dropping both and
  // lowering the case turns "AB:CD" into "abcd", the form that GetSHA1Thumbprint returns.
  want.erase(std::remove_if(want.begin(), want.end(), [](char c) { return c == ':' || c == '\n'; }), want.end());
  std::transform(want.begin(), want.end(), want.begin(), [](char c) { return std::tolower(c); });

  {
    // The override sits in its own block so that it has ended before the check below sets the
    // variable differently.
    peer::ScopedEnv roots("SSL_CERT_FILE", issuer.CAFile());
    auto got = GetSHA1Thumbprint(ctx::Background(), issuer.Name());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // Without the test CA among the roots the handshake fails.
  peer::ScopedEnv roots("SSL_CERT_FILE", std::nullopt);
  // The same server is still in scope, so the missing root is the only thing that differs from the
  // successful call above.
  EXPECT_FALSE(GetSHA1Thumbprint(ctx::Background(), issuer.Name()));
}

// Joins a fake Space holding the control plane team/ctp1, a fake AWS and a sandbox that runs the
// command. Each test gets a new fixture, so AWS calls, providers and roles start out empty, which
// the tests rely on when they check for none or for exactly one.
class OIDCAuthCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    ASSERT_TRUE(space_.AddGroup("team"));
    auto ctp = space_.AddControlPlane("team", "ctp1");
    ASSERT_TRUE(ctp) << ctp.error().Message();
    ctp_ = *ctp;
    // The kind is registered as cluster-scoped, which is why the lookup of a ProviderConfig below
    // passes an empty namespace.
    ctp_->Register({.gvr = kProviderConfigs, .kind = "ProviderConfig", .namespaced = false, .builtin = false});
    ASSERT_TRUE(aws_.Start());
    // The organization ends up in the role's trust policy: with "acme" and ctp1 the subject is
    // "mcp:acme/ctp1:provider:provider-aws".
    fakekube::UseSpaceProfile(sb_, space_, {.organization = "acme"});
    // Credentials and endpoint of the fake, as a user sets them.
    sb_.SetEnv("AWS_ENDPOINT_URL", aws_.URL());
    sb_.SetEnv("AWS_ACCESS_KEY_ID", aws_.AccessKeyID());
    sb_.SetEnv("AWS_SECRET_ACCESS_KEY", aws_.SecretAccessKey());
    sb_.SetEnv("AWS_REGION", "eu-central-1");
  }

  // The AWS command line against the fake; stdout, or why it failed.
  std::string AWSCLI(std::vector<std::string> args) {
    // Problems are returned as text instead of failing the test here. Such text is not a JSON
    // object, so a caller that checks is_object() fails and can print the reason.
    auto aws = peer::FindProgram("aws");
    if (!aws) return "no aws";
    // The global options go in front of the caller's arguments, so {"iam", "get-role"} runs as aws
    // --endpoint-url URL --output json iam get-role.
    args.insert(args.begin(), {*aws, "--endpoint-url", aws_.URL(), "--output", "json"});
    std::vector<std::string> env;
    // Passing the sandbox's variables on makes aws sign with the same key and secret as the
    // command under test.
    for (const auto& [k, v] : sb_.Env()) env.push_back(k + "=" + v);
    // Older AWS command lines read the region from here only.
    env.push_back("AWS_DEFAULT_REGION=eu-central-1");
    auto res = proc::Run(ctx::Background(), proc::Command{.args = args, .extra_env = env});
    if (!res) return "run failed: " + res.error().Message();
    if (!res->state.Success()) return "aws failed: " + res->stderr_data;
    return res->stdout_data;
  }

  fakekube::FakeSpace space_{{.token = "space-token"}};
  // Points to the control plane that space_ handed out in SetUp; the fixture never deletes it.
  fakekube::FakeKube* ctp_ = nullptr;
  fakeaws::FakeAWS aws_;
  cmdtest::Sandbox sb_;
};

// The full output is compared, so a change in wording, spacing or the order of steps shows up
// here. Learning the account's number would take a call to AWS, so the printed ARNs carry
// ACCOUNT_ID in its place.
TEST_F(OIDCAuthCmdTest, DryRunPrintsTheCommands) {
  // Each test enters its own context instead of SetUp doing it, because Refusals also needs a
  // group context.
  fakekube::EnterSpace(sb_, "team/ctp1");
  // No AWS credentials are needed.
  sb_.UnsetEnv("AWS_ACCESS_KEY_ID");
  sb_.UnsetEnv("AWS_SECRET_ACCESS_KEY");
  auto r = sb_.Run({"ctp", "oidc-auth", "aws", "role", "arn:aws:iam::aws:policy/X", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Neither an issuer nor --sub is given, so the default issuer's host and the control plane's own
  // name appear in the policy.
  const std::string policy =
      R"({"Statement":[{"Action":"sts:AssumeRoleWithWebIdentity","Condition":{"StringEquals":{"oidc.spaces.morvane.io:aud":"sts.amazonaws.com","oidc.spaces.morvane.io:sub":"mcp:acme/ctp1:provider:provider-aws"}},"Effect":"Allow","Principal":{"Federated":"arn:aws:iam::ACCOUNT_ID:oidc-provider/oidc.spaces.morvane.io"}}],"Version":"2012-10-17"})";
  EXPECT_EQ(r.stdout_text,
            "INFO: Dry-run mode: Showing CLI commands that would be executed\n"
            "\n"
            "1. Check for existing OIDC provider:\n"
            "aws iam list-open-id-connect-providers\n"
            "aws iam get-open-id-connect-provider --open-id-connect-provider-arn "
            "arn:aws:iam::ACCOUNT_ID:oidc-provider/oidc.spaces.morvane.io\n"
            "\n"
            "2. Create OIDC provider (if not exists):\n"
            "# Get thumbprint for the OIDC provider\n"
            "THUMBPRINT=$(echo | openssl s_client -servername oidc.spaces.morvane.io -showcerts -connect "
            "oidc.spaces.morvane.io:443 2>/dev/null | openssl x509 -fingerprint -sha1 -noout | sed 's/://g' | awk -F= "
            "'{print tolower($2)}')\n"
            "\n"
            "aws iam create-open-id-connect-provider \\\n"
            "  --url https://oidc.spaces.morvane.io \\\n"
            "  --client-id-list sts.amazonaws.com \\\n"
            "  --thumbprint-list \"$THUMBPRINT\"\n"
            "\n"
            "3. Create IAM role with trust policy:\n"
            "aws iam create-role \\\n"
            "  --role-name role \\\n"
            "  --assume-role-policy-document '" + policy + "'\n"
            "\n"
            "4. Attach policy to role:\n"
            "aws iam attach-role-policy \\\n"
            "  --role-name role \\\n"
            "  --policy-arn arn:aws:iam::aws:policy/X\n"
            "\n"
            "5. Create ProviderConfig in ControlPlane:\n"
            "cat <<'EOF' | kubectl apply -f -\n"
            "apiVersion: aws.morvane.io/v1beta1\n"
            "kind: ProviderConfig\n"
            "metadata:\n"
            "  name: default\n"
            "spec:\n"
            "  credentials:\n"
            "    morvane:\n"
            "      webIdentity:\n"
            "        roleARN: arn:aws:iam::ACCOUNT_ID:role/role\n"
            "    source: Morvane\n"
            "EOF\n");
  // Matching output alone would not rule out side effects, so the fakes are asked too: no AWS call
  // was made and no ProviderConfig was written.
  EXPECT_TRUE(aws_.Calls().empty());
  EXPECT_TRUE(ctp_->List(kProviderConfigs).empty());

  // Values a shell would read otherwise are quoted, so that the pasted
  // commands do what they show.
  r = sb_.Run({"ctp", "oidc-auth", "aws", "my role", "arn:aws:iam::aws:policy/$(id)", "--sub", "dev-*",
               "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("  --role-name 'my role' \\\n"), std::string::npos) << r.stdout_text;
  // Within single quotes a shell keeps $(id) as text; without them it would run id.
  EXPECT_NE(r.stdout_text.find("  --policy-arn 'arn:aws:iam::aws:policy/$(id)'\n"), std::string::npos);
  // --sub replaces ctp1 as the subject, and its trailing "*" selects StringLike.
  EXPECT_NE(r.stdout_text.find("\"StringLike\":{"), std::string::npos);
}

// Each step feeds the next: the provider's ARN goes into the role's trust policy, and the role's
// ARN into the ProviderConfig. The test follows both ARNs through the two fakes.
TEST_F(OIDCAuthCmdTest, CreatesProviderRoleAndProviderConfig) {
  TLSIssuer issuer;
  ASSERT_TRUE(issuer.Start());
  // The command fetches the issuer's thumbprint itself, so it needs the test CA as a root in its
  // own environment.
  sb_.SetEnv("SSL_CERT_FILE", issuer.CAFile());
  fakekube::EnterSpace(sb_, "team/ctp1");
  const std::string policy = "arn:aws:iam::aws:policy/AmazonS3ReadOnlyAccess";

  // --yes stands in for the confirmation, without which the run fails, as the last row of Refusals
  // shows.
  auto r = sb_.Run({"ctp", "oidc-auth", "aws", "s3-reader", policy, "--oidc-provider-name", issuer.Name(), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string provider_arn = "arn:aws:iam::123456789012:oidc-provider/" + issuer.Name();
  EXPECT_NE(r.stdout_text.find("OIDC Provider: " + provider_arn + "\n"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("IAM Role: arn:aws:iam::123456789012:role/s3-reader\n"), std::string::npos);
  EXPECT_NE(r.stdout_text.find("ProviderConfig: default\n"), std::string::npos);

  auto providers = aws_.Providers();
  // This must be an ASSERT: the lookups by [] below would otherwise add an empty entry for a
  // missing provider and hide what went wrong.
  ASSERT_EQ(providers.count(provider_arn), 1u);
  EXPECT_EQ(providers[provider_arn].client_ids, std::vector<std::string>{"sts.amazonaws.com"});
  ASSERT_EQ(providers[provider_arn].thumbprints.size(), 1u);
  // Only the length is checked here; ThumbprintTest compares the digits themselves with openssl's.
  EXPECT_EQ(providers[provider_arn].thumbprints[0].size(), 40u);
  auto role = aws_.GetRole("s3-reader");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->attached_policies, std::vector<std::string>{policy});
  auto trust = json::Value::parse(role->trust_policy, nullptr, false);
  EXPECT_EQ(trust["Statement"][0]["Principal"]["Federated"], provider_arn);

  auto pc = ctp_->Get(kProviderConfigs, "", "default");
  ASSERT_TRUE(pc);
  EXPECT_EQ((*pc)["spec"]["credentials"]["morvane"]["webIdentity"]["roleARN"],
            "arn:aws:iam::123456789012:role/s3-reader");
  EXPECT_EQ((*pc)["spec"]["credentials"]["source"], "Morvane");

  // The AWS command line, signing on its own, sees what was created.
  if (peer::FindProgram("aws")) {
    auto listed = json::Value::parse(AWSCLI({"iam", "list-open-id-connect-providers"}), nullptr, false);
    ASSERT_TRUE(listed.is_object()) << AWSCLI({"iam", "list-open-id-connect-providers"});
    // Looking at index 0 is enough, because this run created the only provider in the fake.
    EXPECT_EQ(listed["OpenIDConnectProviderList"][0]["Arn"], provider_arn);
    auto got = json::Value::parse(AWSCLI({"iam", "get-role", "--role-name", "s3-reader"}), nullptr, false);
    ASSERT_TRUE(got.is_object()) << AWSCLI({"iam", "get-role", "--role-name", "s3-reader"});
    EXPECT_EQ(got["Role"]["Arn"], "arn:aws:iam::123456789012:role/s3-reader");
    EXPECT_EQ(got["Role"]["AssumeRolePolicyDocument"]["Statement"][0]["Action"], "sts:AssumeRoleWithWebIdentity");
    auto attached =
        json::Value::parse(AWSCLI({"iam", "list-attached-role-policies", "--role-name", "s3-reader"}), nullptr, false);
    EXPECT_EQ(attached["AttachedPolicies"][0]["PolicyArn"], policy);
  } else if (peer::InCI()) {
    // On a developer's machine a missing aws just leaves these checks out, but in CI it is a
    // failure, so they cannot drop out unnoticed.
    ADD_FAILURE() << "awscli is not installed (scripts/setup installs it)";
  }

  // A second run reuses the provider and stops at the role, which exists.
  auto calls_before = aws_.Calls().size();
  r = sb_.Run({"ctp", "oidc-auth", "aws", "s3-reader", policy, "--oidc-provider-name", issuer.Name(), "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // The request's ID differs with the number of calls made, so the message is checked in two
  // pieces around it.
  EXPECT_NE(r.stderr_text.find("qo: error: failed to create IAM role: operation error IAM: CreateRole, https response "
                               "error StatusCode: 409, RequestID: "),
            std::string::npos)
      << r.Describe();
  EXPECT_NE(r.stderr_text.find("api error EntityAlreadyExists: Role with name s3-reader already exists.\n"),
            std::string::npos);
  auto calls = aws_.Calls();
  // Only the calls after the first run's are compared. The list ends at CreateRole, so the second
  // run neither created a provider nor went on to attach the policy.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + calls_before, calls.end()),
            (std::vector<std::string>{"STS:GetCallerIdentity", "IAM:ListOpenIDConnectProviders",
                                      "IAM:GetOpenIDConnectProvider", "IAM:CreateRole"}));
  EXPECT_EQ(aws_.Providers().size(), 1u);
}

// The rows share one fixture and their order matters: the group context is refused without using
// up a request ID, so the unknown key gets req-1 and the wrong secret req-2. A new row that
// reaches AWS before them would shift these numbers.
TEST_F(OIDCAuthCmdTest, Refusals) {
  struct Case {
    std::string label, place;
    std::map<std::string, std::string> env;
    // Compared as a prefix, which lets the last row leave open the cause that follows the colon.
    std::string stderr_text;
  } cases[] = {
      {"a group context", "team", {},
       "qo: error: current kubeconfig context is not a Spaces control plane. Use 'qo ctx' to set a control plane "
       "context\n"},
      {"a key the account does not know", "team/ctp1", {{"AWS_ACCESS_KEY_ID", "AKIAUNKNOWN"}},
       "qo: error: failed to get caller identity: operation error STS: GetCallerIdentity, https response error "
       "StatusCode: 403, RequestID: req-1, api error InvalidClientTokenId: the access key is not known\n"},
      {"a wrong secret", "team/ctp1", {{"AWS_SECRET_ACCESS_KEY", "wrong"}},
       "qo: error: failed to get caller identity: operation error STS: GetCallerIdentity, https response error "
       "StatusCode: 403, RequestID: req-2, api error SignatureDoesNotMatch: the signature does not match\n"},
      {"no confirmation possible", "team/ctp1", {}, "qo: error: failed to get user confirmation: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fakekube::EnterSpace(sb_, c.place);
    // The row's variables go with this one run instead of through SetEnv, so that bad credentials
    // are not set for the rows after it.
    auto r = sb_.Run({.args = {"ctp", "oidc-auth", "aws", "role", "arn:aws:iam::aws:policy/X"}, .env = c.env});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(r.stderr_text.starts_with(c.stderr_text)) << r.stderr_text;
  }
  // One check after the loop covers all rows, since they share the same fake account.
  EXPECT_FALSE(aws_.GetRole("role"));
  EXPECT_TRUE(aws_.Providers().empty());
}

}  // namespace
}  // namespace qo::cmd::oidcauth
