/*
 * Tests for reading, writing, embedding and redacting kubeconfig documents. Text goes in through
 * Load and comes out through Write, ToFile or ToVersionedJSON, so many tests check both directions
 * at once. Bad input is covered by tables that compare the whole error message, which makes the
 * wording part of the contract. The tests share no state beyond the constant sample kFull, and no
 * files are touched.
 */
#include "lib/kube/kubeconfig/codec.h"

#include <gtest/gtest.h>

#include "lib/yaml/reader.h"

namespace qo::kubeconfig {
namespace {

// A failed load is recorded with EXPECT rather than ASSERT, because ASSERT can't be used in a
// function that returns a value. The caller then goes on with an empty Config, so a bad document
// shows up first as this failure and then as mismatches in the caller.
Config MustLoad(std::string_view text) {
  auto c = Load(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? *c : Config{};
}

// The file form as compact JSON, in the file's field order.
std::string FileJSON(const Config& c) {
  // Goes through ToFile rather than ToVersionedJSON, since the latter sorts keys and the caller
  // searches for neighbouring fields in file order.
  auto text = json::Marshal(json::ToJSON(ToFile(c)));
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// One entry in each list, with the typed fields set to values that differ from their defaults, so
// that a field lost in reading or writing shows up. The exec block names a v1beta1 API but gives
// no interactive mode, which is what makes the default visible in the first test. The round trip
// and redaction tests use the same text.
constexpr std::string_view kFull = R"(apiVersion: v1
kind: Config
clusters:
- name: prod
  cluster:
    server: https://prod.example:6443
    certificate-authority-data: Q0EtREFUQQ==
    insecure-skip-tls-verify: true
    tls-server-name: api.prod
    proxy-url: http://proxy:3128
    disable-compression: true
    extensions:
    - name: spaces.morvane.io/space
      extension:
        apiVersion: morvane.io/v1alpha1
        kind: SpaceExtension
users:
- name: admin
  user:
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
    token: secret-token
    username: bob
    password: hunter2
    as: someone
    as-groups: [a, b]
    as-user-extra: {scopes: [x]}
    auth-provider: {name: oidc, config: {idp-issuer-url: https://idp}}
    exec:
      command: ./bin/cred
      args: [get]
      env: [{name: A, value: "1"}]
      apiVersion: client.authentication.k8s.io/v1beta1
      installHint: install it
      provideClusterInfo: true
contexts:
- name: main
  context: {cluster: prod, user: admin, namespace: apps}
current-context: main
preferences: {colors: true}
)";

// Checks the mapping from file keys to model fields, including the places where the names differ,
// such as "as" to impersonate and "user" in a context to auth_info.
TEST(LoadTest, ReadsEveryFieldOfTheFileForm) {
  Config c = MustLoad(kFull);
  ASSERT_EQ(c.clusters.size(), 1u);
  const Cluster& cl = c.clusters.at("prod");
  EXPECT_EQ(cl.server, "https://prod.example:6443");
  // Certificate data is base64 in the file but raw bytes in memory, so the bytes are compared with
  // the decoded text.
  EXPECT_EQ(std::string(cl.certificate_authority_data.begin(), cl.certificate_authority_data.end()), "CA-DATA");
  EXPECT_TRUE(cl.insecure_skip_tls_verify);
  EXPECT_EQ(cl.tls_server_name, "api.prod");
  EXPECT_EQ(cl.proxy_url, "http://proxy:3128");
  EXPECT_TRUE(cl.disable_compression);
  ASSERT_TRUE(cl.extensions.contains("spaces.morvane.io/space"));
  EXPECT_EQ(cl.extensions.at("spaces.morvane.io/space")["kind"], "SpaceExtension");

  const AuthInfo& u = c.auth_infos.at("admin");
  EXPECT_EQ(std::string(u.client_key_data.begin(), u.client_key_data.end()), "KEY");
  EXPECT_EQ(u.token, "secret-token");
  EXPECT_EQ(u.impersonate, "someone");
  EXPECT_EQ(u.impersonate_groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(u.impersonate_user_extra.at("scopes"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(u.auth_provider["config"]["idp-issuer-url"], "https://idp");
  // exec and its env are optionals. The ASSERTs end the test before an absent one is dereferenced
  // below.
  ASSERT_TRUE(u.exec.has_value());
  EXPECT_EQ(u.exec->command, "./bin/cred");
  EXPECT_EQ(u.exec->args, (std::vector<std::string>{"get"}));
  ASSERT_TRUE(u.exec->env.has_value());
  EXPECT_EQ((*u.exec->env)[0].value, "1");
  EXPECT_TRUE(u.exec->provide_cluster_info);
  // Plugins of the older credential APIs default to IfAvailable.
  EXPECT_EQ(u.exec->interactive_mode, "IfAvailable");

  const Context& ctx = c.contexts.at("main");
  EXPECT_EQ(ctx.cluster, "prod");
  EXPECT_EQ(ctx.auth_info, "admin");
  EXPECT_EQ(ctx.namespace_, "apps");
  EXPECT_EQ(c.current_context, "main");
  EXPECT_TRUE(c.preferences.colors);
}

// Comparing whole Configs catches a field that Write drops even when no test names it. The
// comparison works because Load sets no location of origin on either side.
TEST(LoadTest, WriteThenLoadGivesTheSameConfig) {
  Config c = MustLoad(kFull);
  auto text = Write(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(MustLoad(*text), c);
}

TEST(LoadTest, EmptyAndTypelessDocuments) {
  struct Case {
    std::string_view text;
    bool empty;
  };
  // A document counts as empty when it carries no settings: a version or kind alone does not make
  // it filled. The last row is the counterexample, where a current context with no clusters or
  // users is enough.
  for (const Case& tc : std::vector<Case>{{"", true},
                                          {"# only a comment\n", true},
                                          {"apiVersion: v1\n", true},
                                          {"kind: Config\n", true},
                                          {"{}", true},
                                          {R"({"current-context": "a"})", false}}) {
    SCOPED_TRACE(tc.text);
    Config c = MustLoad(tc.text);
    EXPECT_EQ(IsConfigEmpty(c), tc.empty);
  }
}

TEST(LoadTest, BadDocumentsGiveTheirReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The rows follow the stages of loading: a root that is not an object, a wrong kind or version,
  // a field of the wrong type, bad base64, names given twice, and text that is not YAML. "kind:
  // Pod" alone is reported against version "v1", which shows that the missing half is defaulted
  // before the check.
  for (const Case& tc : std::vector<Case>{
           {"hello\n",
            "couldn't get version/kind; json parse error: json: cannot decode string as an object with apiVersion "
            "and kind"},
           {"[1]\n",
            "couldn't get version/kind; json parse error: json: cannot decode array as an object with apiVersion "
            "and kind"},
           {"kind: Pod\n", "no kind \"Pod\" is registered for version \"v1\""},
           {"apiVersion: v2\n", "no kind \"Config\" is registered for version \"v2\""},
           {"clusters: 3\n", "json: cannot decode number in field Config.clusters as "
                             "[]NamedCluster"},
           {"clusters: [{name: a, cluster: {server: 1}}]\n",
            "json: cannot decode number in field Cluster.clusters.cluster.server as string"},
           {"clusters: [{name: a, cluster: {certificate-authority-data: \"!!\"}}]\n",
            "illegal base64 data at input byte 0"},
           {"clusters: [{name: a}, {name: a, cluster: {server: x}}]\n", "duplicate name \"a\" in list"},
           {"users: [{name: u}, {name: u}]\n", "duplicate name \"u\" in list"},
           {"contexts: [{name: c}, {name: c}]\n", "duplicate name \"c\" in list"},
           {"extensions: [{name: e}, {name: e}]\n", "duplicate name \"e\" in list"},
           {"a: [\n", "yaml: line 1: did not find expected node content"},
       }) {
    SCOPED_TRACE(tc.text);
    auto c = Load(tc.text);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), tc.error);
  }
}

TEST(WriteTest, WritesTheFileFormAsKubectlDoes) {
  Config c;
  // Cluster "b" is added before "a", yet "a" must come first in the output. The one byte 'x'
  // becomes "eA==", and contexts and users, never filled, must appear as null rather than be left
  // out.
  c.clusters["b"].server = "https://b";
  c.clusters["a"].server = "https://a";
  c.clusters["a"].certificate_authority_data = {'x'};
  auto text = Write(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"(apiVersion: v1
clusters:
- cluster:
    certificate-authority-data: eA==
    server: https://a
  name: a
- cluster:
    server: https://b
  name: b
contexts: null
current-context: ""
kind: Config
preferences: {}
users: null
)");
}

// Data this code has no field for must survive a load and a write, or editing one entry would
// delete settings that belong to other tools. The sample puts an unknown key at each level: top,
// preferences, cluster, user, exec and context.
TEST(WriteTest, KeepsUnknownKeysAndForeignExtensions) {
  constexpr std::string_view kText = R"(apiVersion: v1
kind: Config
x-top: {keep: me}
extensions:
- name: other.tool/state
  extension: {apiVersion: other/v1, kind: State, deep: {list: [1, 2]}}
preferences: {future-pref: 1}
clusters:
- name: c
  cluster: {server: "https://c", future-field: yes-please}
users:
- name: u
  user:
    future-user-field: [1]
    exec: {command: x, apiVersion: client.authentication.k8s.io/v1, future-exec: true}
contexts:
- name: k
  context: {cluster: c, user: u, future-ctx: 1}
)";
  Config c = MustLoad(kText);
  auto text = Write(c);
  ASSERT_TRUE(text.has_value());
  auto written = yaml::YAMLToJSON(*text);
  auto original = yaml::YAMLToJSON(kText);
  ASSERT_TRUE(written && original);
  // JSON pointers into both documents. The index 0 is valid in either one because every list has a
  // single entry, so sorting by name can't move it.
  for (const char* ptr : {"/x-top/keep", "/extensions/0/extension/deep/list/1", "/preferences/future-pref",
                          "/clusters/0/cluster/future-field", "/users/0/user/future-user-field/0",
                          "/users/0/user/exec/future-exec", "/contexts/0/context/future-ctx"}) {
    json::Value::json_pointer p(ptr);
    // Checked before the lookup, since at() throws on a missing path; the written text is printed
    // to show what was lost.
    ASSERT_TRUE(written->contains(p)) << ptr << "\n" << *text;
    EXPECT_EQ(written->at(p), original->at(p)) << ptr;
  }
}

// A list that was not given is written as null and one given as [] stays [], so the model has to
// tell the two states apart.
TEST(WriteTest, ExecListsKeepNullApartFromEmpty) {
  Config c = MustLoad(R"(users:
- name: absent
  user: {exec: {command: a, apiVersion: client.authentication.k8s.io/v1}}
- name: empty
  user: {exec: {command: b, apiVersion: client.authentication.k8s.io/v1, args: [], env: []}}
)");
  // Each expected piece spans command, args and env, so it ties the null or empty lists to the
  // right user and also pins the order of those fields.
  std::string j = FileJSON(c);
  EXPECT_NE(j.find(R"("command":"a","args":null,"env":null,)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("command":"b","args":[],"env":[],)"), std::string::npos) << j;
}

TEST(StoredJSONTest, VersionedAndKeyedFormsReadTheSame) {
  auto versioned = json::Parse(R"({
    "apiVersion": "v1", "kind": "Config",
    "clusters": [{"name": "space", "cluster": {"server": "https://s", "certificate-authority-data": "Q0E=",
                  "extensions": [{"name": "e", "extension": {"kind": "K"}}]}}],
    "users": [{"name": "u", "user": {"token": "t"}}],
    "contexts": [{"name": "c", "context": {"cluster": "space", "user": "u", "namespace": "n"}}],
    "current-context": "c", "preferences": {}})");
  // The same config as above with names as object keys in place of "name" members. The
  // "/somewhere" origin must be dropped: if it were read, the comparison with the versioned form
  // would fail.
  auto keyed = json::Parse(R"({
    "clusters": {"space": {"LocationOfOrigin": "/somewhere", "server": "https://s",
                           "certificate-authority-data": "Q0E=", "extensions": {"e": {"kind": "K"}}}},
    "users": {"u": {"LocationOfOrigin": "", "token": "t"}},
    "contexts": {"c": {"cluster": "space", "user": "u", "namespace": "n"}},
    "current-context": "c", "preferences": {}})");
  ASSERT_TRUE(versioned && keyed);
  auto a = FromStoredJSON(*versioned);
  auto b = FromStoredJSON(*keyed);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->clusters.at("space").extensions.at("e")["kind"], "K");
  // Both are written back in the versioned form.
  json::Value out = ToVersionedJSON(*b);
  EXPECT_EQ(out["apiVersion"], "v1");
  EXPECT_EQ(out["kind"], "Config");
  EXPECT_EQ(out["clusters"][0]["name"], "space");
  // Writing the config read from the keyed form and reading it again must lose nothing, so stored
  // documents can move to the versioned form.
  EXPECT_EQ(FromStoredJSON(out).value(), *a);
}

TEST(StoredJSONTest, BadStoredForms) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The first row has a kind and so takes the versioned path. The others have neither kind nor
  // version and take the keyed path, which is why an array for clusters is refused there although
  // the versioned form requires one.
  for (const Case& tc : std::vector<Case>{
           {R"({"kind": "Pod"})", "no kind \"Pod\" is registered for version \"v1\""},
           {R"({"clusters": []})",
            "json: cannot decode array in field Config.clusters as map[string]*api.Cluster"},
           {R"({"users": {"u": {"token": 5}}})",
            "json: cannot decode number in field AuthInfo.users.user.token as string"},
           {R"("text")", "json: cannot decode string as api.Config"},
       }) {
    SCOPED_TRACE(tc.json);
    auto v = json::Parse(tc.json);
    ASSERT_TRUE(v.has_value());
    auto c = FromStoredJSON(*v);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), tc.error);
  }
}

TEST(RedactTest, SecretsAndDisplayForms) {
  Config c = MustLoad(kFull);
  // A user with no fields set. "empty" sorts after "admin", so it is users[1] in the output below.
  c.auth_infos["empty"] = AuthInfo{};

  // Both display functions change the config in place, so each gets its own copy of the sample.
  Config redacted = c;
  RedactSecrets(redacted);
  json::Value r = ToVersionedJSON(redacted);
  const json::Value& admin = r["users"][0]["user"];
  EXPECT_EQ(admin["client-key-data"], "REDACTED");
  EXPECT_EQ(admin["token"], "REDACTED");
  EXPECT_EQ(admin["password"], "REDACTED");
  EXPECT_EQ(admin["client-certificate-data"], "Q0VSVA==");  // not a secret
  EXPECT_EQ(r["clusters"][0]["cluster"]["certificate-authority-data"], "Q0EtREFUQQ==");
  // An empty token must not turn into "REDACTED", which would suggest that the user has one.
  EXPECT_EQ(r["users"][1]["user"], json::Value::object());  // empty values stay empty

  Config shortened = c;
  ShortenConfig(shortened);
  json::Value s = ToVersionedJSON(shortened);
  // The client key is where the two forms differ: RedactSecrets shows it as "REDACTED",
  // ShortenConfig as omitted data like the certificates. Tokens and passwords read the same in
  // both.
  EXPECT_EQ(s["users"][0]["user"]["client-key-data"], "DATA+OMITTED");
  EXPECT_EQ(s["users"][0]["user"]["client-certificate-data"], "DATA+OMITTED");
  EXPECT_EQ(s["users"][0]["user"]["token"], "REDACTED");
  EXPECT_EQ(s["users"][0]["user"]["password"], "REDACTED");
  EXPECT_EQ(s["clusters"][0]["cluster"]["certificate-authority-data"], "DATA+OMITTED");
}

}  // namespace
}  // namespace qo::kubeconfig
