/*
 * Checks the written and read JSON of the external-secrets records, the independence of their
 * copies, access to both store kinds through one base, and registration. Golden data covers the
 * kinds and their lists, while the table of written forms pins down how absent, empty and zero
 * values differ. The copy tests change nested values in a copy and then look at the source. Each
 * test builds its own objects, so none depends on another having run.
 */
#include "sdk/apis/externalsecrets/v1/externalsecrets.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "sdk/apis/apitest/golden.h"

namespace qo::externalsecrets::v1 {
namespace {

using apitest::Text;

TEST(ExternalSecretsTest, GoldenForms) {
  // The path is relative, so the test must run from a directory where testdata can be found.
  apitest::GoldenFile g("testdata/golden.txt");
  g.Check<ExternalSecret>("ExternalSecret");
  g.CheckList<ExternalSecretList>("ExternalSecretList");
  g.Check<ClusterExternalSecret>("ClusterExternalSecret");
  g.CheckList<ClusterExternalSecretList>("ClusterExternalSecretList");
  g.Check<SecretStore>("SecretStore");
  g.CheckList<SecretStoreList>("SecretStoreList");
  g.Check<ClusterSecretStore>("ClusterSecretStore");
  g.CheckList<ClusterSecretStoreList>("ClusterSecretStoreList");
}

TEST(ExternalSecretsTest, WrittenForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  ExternalSecretSpec data_empty;
  // Adding and then clearing an element leaves a list that was used but is empty; it must be left
  // out just like one never touched.
  data_empty.data.emplace_back();
  data_empty.data.clear();
  ExternalSecretList items;
  ClusterExternalSecretSpec cluster_refresh;
  // A duration is written as text, "1m0s" for one minute, and the cluster kind puts it under
  // "refreshTime" although the member is called refresh_interval.
  cluster_refresh.refresh_interval = meta::Duration{std::chrono::minutes(1)};
  SecretStoreSpec store_refresh;
  // The store's interval is a bare number in JSON, 60, not duration text as in the cluster spec
  // above.
  store_refresh.refresh_interval = 60;
  AzureKVProvider azure;
  // Present but false, so the key must still appear; an unset value would leave it out.
  azure.use_azure_sdk = false;
  VaultKubernetesServiceAccountTokenAuth sa_token;
  // Makes the list present with no elements, which is written as [] instead of being dropped.
  sa_token.audiences.emplace();
  YandexLockboxProvider lockbox;
  // Both levels are made present without content, so "fetching" holds an empty "byID" object.
  lockbox.fetching_policy.emplace().by_id.emplace();
  SecretStoreProvider two;
  // Setting a second provider does not clear the first: the record holds both and writes both, so
  // it does not itself enforce a single choice.
  two.aws.emplace();
  two.vault.emplace();
  const std::vector<Case> cases = {
      {"empty external secret", Text(ExternalSecret{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{"secretStoreRef":{},"target":{}},)"
       R"("status":{"refreshTime":null,"binding":{}}})"},
      {"empty data list is left out", Text(data_empty), R"({"secretStoreRef":{},"target":{}})"},
      {"absent items", Text(items), R"({"metadata":{},"items":null})"},
      {"cluster refresh under refreshTime", Text(cluster_refresh),
       R"({"externalSecretSpec":{"secretStoreRef":{},"target":{}},"externalSecretMetadata":{},"refreshTime":"1m0s"})"},
      {"generator ref", Text(GeneratorRef{}), R"({"kind":"","name":""})"},
      {"template ref", Text(TemplateRef{}), R"({"name":"","items":null})"},
      {"empty secret key selector", Text(SecretKeySelector{}), "{}"},
      {"service account selector", Text(ServiceAccountSelector{}), R"({"name":""})"},
      {"store spec without provider", Text(SecretStoreSpec{}), R"({"provider":null})"},
      {"store refresh interval", Text(store_refresh), R"({"provider":null,"refreshInterval":60})"},
      {"empty provider union", Text(SecretStoreProvider{}), "{}"},
      {"two providers", Text(two),
       R"({"aws":{"service":"","auth":{},"region":""},"vault":{"server":"","version":"","tls":{}}})"},
      {"morvane store", Text(MorvaneProvider{}), R"({"storeRef":{"name":""}})"},
      {"akeyless", Text(AkeylessProvider{}), R"({"akeylessGWApiURL":null,"authSecretRef":null})"},
      {"gitlab", Text(GitlabProvider{}), R"({"auth":{"SecretRef":{"accessToken":{}}}})"},
      {"github", Text(GithubProvider{}), R"({"auth":{"privateKey":{}},"appID":0,"installationID":0,"organization":""})"},
      {"azure sdk present false", Text(azure), R"({"vaultUrl":null,"useAzureSDK":false})"},
      {"vault iam", Text(VaultIamAuth{}), R"({"vaultRole":""})"},
      {"present empty audiences", Text(sa_token), R"({"serviceAccountRef":{"name":""},"audiences":[]})"},
      {"lockbox by id", Text(lockbox), R"({"auth":{"authorizedKeySecretRef":{}},"fetching":{"byID":{}}})"},
      {"scaleway project", Text(ScalewayProvider{}), R"({"region":"","projectId":"","accessKey":null,"secretKey":null})"},
      {"one password", Text(OnePasswordProvider{}), R"({"auth":null,"connectHost":"","vaults":null})"},
  };
  // The case name identifies the failing row, and EXPECT_EQ lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ExternalSecretsTest, CopiesShareNothing) {
  ExternalSecret es;
  es.status.conditions.push_back(ExternalSecretStatusCondition{"Ready", "True", "", "m", {}});
  // The template is an optional holding a map, and the rewrite below sits inside nested vectors
  // and an optional, so the copy is tested through several kinds of container.
  es.spec.target.template_.emplace().data = {{"k", "v"}};
  es.spec.data_from.emplace_back().rewrite.emplace_back().regexp = ExternalSecretRewriteRegexp{"a", "b"};
  std::unique_ptr<ExternalSecret> copy = ExternalSecret::DeepCopy(&es);
  // These three writes go to the copy alone; the checks that follow read the source and expect its
  // first values.
  copy->status.conditions[0].message = "changed";
  copy->spec.target.template_->data["k"] = "w";
  copy->spec.data_from[0].rewrite[0].regexp->source = "z";
  EXPECT_EQ(es.status.conditions[0].message, "m");
  EXPECT_EQ(es.spec.target.template_->data["k"], "v");
  EXPECT_EQ(es.spec.data_from[0].rewrite[0].regexp->source, "a");
  // A null source gives a null copy, so callers may pass an absent object.
  EXPECT_EQ(ExternalSecret::DeepCopy(nullptr), nullptr);

  AWSProvider aws;
  // Elements are themselves optional, so the list can hold an empty slot; copying must keep that
  // slot in place as well as duplicate the tag.
  aws.session_tags = {std::nullopt, Tag{"k", "v"}};
  AWSProvider aws_copy = aws;
  aws_copy.session_tags[1]->value = "w";
  EXPECT_EQ(aws_copy.session_tags[0], std::nullopt);
  EXPECT_EQ(aws.session_tags[1]->value, "v");
}

TEST(ExternalSecretsTest, GenericStore) {
  SecretStore store;
  store.metadata.name = "vault";
  store.metadata.namespace_ = "team-a";
  ClusterSecretStore cluster;
  cluster.metadata.name = "vault";
  // Both kinds are used through the shared base, so the calls below show that each object answers
  // with its own kind.
  std::vector<GenericStore*> stores = {&store, &cluster};
  EXPECT_EQ(stores[0]->GetNamespacedName(), "team-a/vault");
  // A cluster store has no namespace set, yet the separator remains, giving "/vault".
  EXPECT_EQ(stores[1]->GetNamespacedName(), "/vault");
  EXPECT_EQ(stores[0]->GetKind(), "SecretStore");
  EXPECT_EQ(stores[1]->GetKind(), "ClusterSecretStore");

  SecretStoreStatus status;
  status.capabilities = "ReadOnly";
  stores[0]->SetStatus(status);
  EXPECT_EQ(stores[0]->GetStatus(), status);
  // The pointer refers to the store's own metadata, so a label added through it shows up in the
  // object.
  stores[0]->GetObjectMeta()->labels["a"] = "b";
  EXPECT_EQ(store.metadata.labels.at("a"), "b");

  store.spec.provider.emplace().fake.emplace().data.emplace().push_back(FakeProviderData{"k", "v", "1"});
  // Copying through the base must also duplicate the nested provider data, or the write to the
  // copy would reach the original.
  std::unique_ptr<GenericStore> copy = stores[0]->Copy();
  (*copy->GetSpec().provider->fake->data)[0].value = "changed";
  EXPECT_EQ((*store.spec.provider->fake->data)[0].value, "v");
}

TEST(ExternalSecretsTest, ValidationResult) {
  EXPECT_EQ(String(ValidationResult::kReady), "Ready");
  EXPECT_EQ(String(ValidationResult::kError), "Error");
  // 7 matches no enumerator and so falls through to the fallback name.
  EXPECT_EQ(String(static_cast<ValidationResult>(7)), "Invalid");
  FakeProvider fake;
  fake.validation_result = ValidationResult::kReady;
  // kReady has the value 0 and is still written once set, so a ready result is not mistaken for a
  // missing one.
  EXPECT_EQ(Text(fake), R"({"data":null,"validationResult":0})");
  Result<FakeProvider> back = json::Unmarshal<FakeProvider>(R"({"validationResult":2})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->validation_result, ValidationResult::kError);
  // 300 does not fit the 8-bit number the decoder reads into, so the whole decode fails instead of
  // wrapping to 44.
  EXPECT_FALSE(json::Unmarshal<FakeProvider>(R"({"validationResult":300})").has_value());
}

TEST(ExternalSecretsTest, RegistrationIsIdempotent) {
  runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  // The second call must succeed too, and the list checked below must still hold eight kinds, with
  // no duplicates.
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  std::vector<std::string> kinds;
  for (const meta::GroupVersionKind& gvk : scheme.AllKnownTypes()) {
    EXPECT_EQ(gvk.group, "external-secrets.io");
    EXPECT_EQ(gvk.version, "v1");
    kinds.push_back(gvk.kind);
  }
  // Vector equality checks order as well as content: the kinds are expected alphabetically, not in
  // the order they were registered.
  EXPECT_EQ(kinds, (std::vector<std::string>{"ClusterExternalSecret", "ClusterExternalSecretList",
                                             "ClusterSecretStore", "ClusterSecretStoreList", "ExternalSecret",
                                             "ExternalSecretList", "SecretStore", "SecretStoreList"}));
}

}  // namespace
}  // namespace qo::externalsecrets::v1
