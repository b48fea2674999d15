/*
 * Checks the Blob Storage client in two ways: a round trip of create, upload, list and download
 * against an Azurite emulator, and the default credential chain against a local token server. The
 * first shows that signatures are accepted by a real verifier; the second looks at the
 * Authorization header and sends no storage request.
 */
#include "lib/azure/azure.h"

#include <gtest/gtest.h>

#include "testing/httptest/server.h"
#include "testing/objectstore/objectstore.h"

namespace qo::azure {
namespace {

TEST(ContainerClientTest, ListsAndDownloadsFromAzurite) {
  QO_REQUIRE_AZURITE(az);
  auto cred = NewSharedKeyCredential(objectstore::Azurite::kAccount, objectstore::Azurite::kKey);
  ASSERT_TRUE(cred) << cred.error().Message();
  ContainerClient c(az->AccountURL() + "/usage", *cred);
  ctx::Ctx bg = ctx::Background();
  auto created = c.Create(bg);
  ASSERT_TRUE(created) << created.error().Message();
  // The third name lies outside the listed prefix, and the second has a space and an extra slash,
  // which exercises both URL escaping and the signing of escaped paths.
  for (const char* name : {"account=a/date=2024-01-01/hour=00/1.json", "account=a/date=2024-01-01/hour=00/sub dir/2.json",
                           "account=a/date=2024-01-01/hour=01/3.json"}) {
    auto up = c.UploadBlockBlob(bg, name, std::string("[") + name + "]", "application/json", "identity");
    ASSERT_TRUE(up) << up.error().Message();
  }
  auto page = c.ListBlobsFlat(bg, "account=a/date=2024-01-01/hour=00/", "");
  ASSERT_TRUE(page) << page.error().Message();
  // Two of the three blobs match hour=00. They come in name order, so index 1 is the one under
  // "sub dir".
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[1].Name.value_or(""), "account=a/date=2024-01-01/hour=00/sub dir/2.json");
  EXPECT_EQ(page->Items[1].ContentType, "application/json");
  EXPECT_EQ(page->Items[1].ContentEncoding, "identity");
  EXPECT_EQ(page->NextMarker, "");
  auto body = c.DownloadStream(bg, *page->Items[1].Name);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ((*body)->ReadAll().value_or("?"), "[account=a/date=2024-01-01/hour=00/sub dir/2.json]");

  // This key is well-formed base64 but not the account's, so the credential is built without error
  // and the refusal has to come from the server.
  auto wrong = NewSharedKeyCredential(objectstore::Azurite::kAccount, "d3Jvbmcga2V5");
  ASSERT_TRUE(wrong);
  auto refused = ContainerClient(az->AccountURL() + "/usage", *wrong).ListBlobsFlat(bg, "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().substr(0, 13), "RESPONSE 403:") << refused.error().Message();
}

TEST(DefaultAzureCredentialTest, TradesSecretsAndFederatedTokensForBearerTokens) {
  httptest::Server idp;
  // Answers with a different token for each kind of credential, so the header shows which one was
  // used. A wrong client id or scope gets 401.
  idp.Post(R"(/tenant-1/oauth2/v2.0/token)", [](const httplib::Request& req, httplib::Response& res) {
    bool secret = req.get_param_value("client_secret") == "s3cret";
    bool federated = req.get_param_value("client_assertion") == "federated-jwt" &&
                     req.get_param_value("client_assertion_type") ==
                         "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
    if (req.get_param_value("client_id") != "app-1" || (!secret && !federated) ||
        req.get_param_value("scope") != "https://storage.azure.com/.default") {
      res.status = 401;
      return;
    }
    res.set_content(std::string(R"({"access_token":")") + (secret ? "tok-secret" : "tok-federated") +
                        R"(","expires_in":3600})",
                    "application/json");
  });
  ASSERT_TRUE(idp.Start());
  peer::TempDir dir;
  // The newline at the end is deliberate: the server compares the assertion exactly, so the case
  // passes only if the newline is stripped.
  dir.Put("token", "federated-jwt\n");
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::string auth;
  } cases[] = {
      {"client secret", {{"AZURE_CLIENT_SECRET", "s3cret"}}, "Bearer tok-secret"},
      {"workload identity", {{"AZURE_FEDERATED_TOKEN_FILE", dir.Path("token")}}, "Bearer tok-federated"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = c.env;
    env["AZURE_TENANT_ID"] = "tenant-1";
    env["AZURE_CLIENT_ID"] = "app-1";
    env["AZURE_AUTHORITY_HOST"] = idp.URL();
    // Lookups go to the case's map, so variables set on the machine running the test have no
    // effect.
    auto cred = NewDefaultAzureCredential("acct", [&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    // The "none" case still has a tenant and a client id; lacking both a secret and a token file,
    // it must fail.
    if (c.auth.empty()) {
      ASSERT_FALSE(cred);
      EXPECT_EQ(cred.error().Message().substr(0, 23), "DefaultAzureCredential:");
      continue;
    }
    ASSERT_TRUE(cred) << cred.error().Message();
    http::Request req;
    req.url = "https://acct.blob.core.windows.net/usage";
    ASSERT_TRUE((*cred)->Authorize(ctx::Background(), req));
    EXPECT_EQ(req.header.Get("Authorization"), c.auth);
  }
}

}  // namespace
}  // namespace qo::azure
