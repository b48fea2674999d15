#include "internal/supportbundle/redact.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"

namespace qo::supportbundle {
namespace {

Redactors Make(const std::vector<Redact>& extra = {}) {
  auto r = Redactors::New(extra);
  EXPECT_TRUE(r) << r.error().Message();
  return std::move(*r);
}

TEST(RedactTextTest, BuiltInsHideSecretsInLogs) {
  Redactors r = Make();
  struct Case {
    std::string label, in, out;
  };
  std::vector<Case> cases = {
      {"key=value", "connecting with password=hunter2 ok", "connecting with password=***HIDDEN*** ok"},
      {"prefixed key", "DB_PASSWORD=hunter2", "DB_PASSWORD=***HIDDEN***"},
      {"yaml style", "  client_secret: s3cr3t", "  client_secret: ***HIDDEN***"},
      {"json style", R"({"api_key": "abc123", "user": "bob"})", R"({"api_key": "***HIDDEN***", "user": "bob"})"},
      {"escaped json", R"(msg="{\"token\":\"abc123\"}")", R"(msg="{\"token\":\"***HIDDEN***\"}")"},
      {"bearer", "Authorization: Bearer abcdefghijkl", "Authorization: ***HIDDEN*** ***HIDDEN***"},
      {"jwt", "got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl done", "got ***HIDDEN*** done"},
      {"aws key id", "key AKIAABCDEFGHIJKLMNOP used", "key ***HIDDEN*** used"},
      {"url password", "dial postgres://admin:pa55@db:5432/x", "dial postgres://admin:***HIDDEN***@db:5432/x"},
      {"one-line private key", "k=-----BEGIN RSA PRIVATE KEY-----MIIB\\nabc-----END RSA PRIVATE KEY-----",
       "k=-----BEGIN RSA PRIVATE KEY-----***HIDDEN***-----END RSA PRIVATE KEY-----"},
      {"private key over lines", "-----BEGIN PRIVATE KEY-----\nMIIEv\nQQQQ\n-----END PRIVATE KEY-----\nnext",
       "-----BEGIN PRIVATE KEY-----\n***HIDDEN***\n***HIDDEN***\n-----END PRIVATE KEY-----\nnext"},
      {"names are not secrets", "secretName: db-creds kind=Secret tokens: 5", "secretName: db-creds kind=Secret tokens: 5"},
      {"api-key default", "\"api-key\": \"x\"", "***HIDDEN***"},
      {"flag and value", "starting agent --api-key VALUE --verbose", "starting agent --api-key ***HIDDEN*** --verbose"},
      {"flag with =", "exec app --api-key=VALUE", "exec app --api-key=***HIDDEN***"},
      {"single-dash flag", "run -password hunter2 now", "run -password ***HIDDEN*** now"},
      {"flag before another flag", "app --token --debug", "app --token --debug"},
      {"quoted command line", R"(cmd="app --client-secret s3 -v")", R"(cmd="app --client-secret ***HIDDEN*** -v")"},
      {"ipv4 only in logs", "from 10.1.2.3 to 256.1.1.1", "from ***HIDDEN*** to 256.1.1.1"},
  };
  Redactors defaults = Make(DefaultRedactors().redactors);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(defaults.RedactText("logs/ns/pod/app.log", c.in), c.out);
  }
  EXPECT_EQ(defaults.RedactText("cluster-info/x.txt", "from 10.1.2.3"), "from 10.1.2.3");
  EXPECT_EQ(r.RedactText("logs/a.log", "plain line\n"), "plain line\n");
}

TEST(RedactTextTest, UserRedactors) {
  Redactors r = Make({
      Redact{.name = "values", .removals = {.values = {"hunter2"}}},
      Redact{.name = "mask", .removals = {.regex = {Regex{.redactor = R"(user=(?P<mask>\w+))"}}}},
      Redact{.name = "drop", .removals = {.regex = {Regex{.redactor = R"(id-(?P<drop>\d+)-x)"}}}},
      Redact{.name = "selector", .removals = {.regex = {Regex{.selector = "^ssn:$", .redactor = ".+"}}}},
      Redact{.name = "only yaml", .file_selector = {.file = "**/*.yaml"}, .removals = {.values = {"blue"}}},
  });
  EXPECT_EQ(r.RedactText("a.txt", "pw hunter2 and hunter2"), "pw ***HIDDEN*** and ***HIDDEN***");
  EXPECT_EQ(r.RedactText("a.txt", "user=alice role=x"), "user=***HIDDEN*** role=x");
  EXPECT_EQ(r.RedactText("a.txt", "id-42-x"), "id--x");
  EXPECT_EQ(r.RedactText("a.txt", "ssn:\n123-45\nafter"), "ssn:\n***HIDDEN***\nafter");
  EXPECT_EQ(r.RedactText("a.txt", "blue"), "blue");
  EXPECT_EQ(r.RedactText("x/y/z.yaml", "blue"), "***HIDDEN***");

  auto bad = Redactors::New({Redact{.name = "bad", .removals = {.regex = {Regex{.redactor = "("}}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "redactor \"bad\": invalid regex \"(\": missing ): (");
}

TEST(RedactValueTest, ManifestsStayValidAndLoseTheirSecrets) {
  Redactors r = Make(DefaultRedactors().redactors);
  auto v = json::Parse(R"({
    "kind": "Pod",
    "metadata": {"name": "p", "annotations": {"note": "password=hunter2"}},
    "spec": {
      "containers": [{"name": "app",
        "env": [{"name": "DB_PASSWORD", "value": "hunter2"}, {"name": "MODE", "value": "fast"}],
        "args": ["--token=abcdef123"]},
        {"name": "agent", "command": ["/agent", "--api-key", "VALUE", "--region", "eu"],
         "args": ["-password", "hunter2", "--token", "--verbose"]}],
      "volumes": [{"name": "v", "secret": {"secretName": "creds"}}]
    },
    "data": {"config.yaml": "user: bob\npassword: hunter2\n", "apiKey": "k-123", "api-key": "k-456",
             "port": 8080, "clientSecret": 7, "tls.key": "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"}
  })");
  ASSERT_TRUE(v);
  r.RedactValue("cluster-resources/pods/ns.json", *v);
  const json::Value& d = (*v)["data"];
  EXPECT_EQ((*v)["metadata"]["annotations"]["note"], "password=***HIDDEN***");
  EXPECT_EQ((*v)["spec"]["containers"][0]["env"][0]["value"], "***HIDDEN***");
  EXPECT_EQ((*v)["spec"]["containers"][0]["env"][1]["value"], "fast");
  EXPECT_EQ((*v)["spec"]["containers"][0]["args"][0], "--token=***HIDDEN***");
  // A command line given as a list: the element after a secret's flag.
  EXPECT_EQ((*v)["spec"]["containers"][1]["command"],
            json::Value::array({"/agent", "--api-key", "***HIDDEN***", "--region", "eu"}));
  EXPECT_EQ((*v)["spec"]["containers"][1]["args"], json::Value::array({"-password", "***HIDDEN***", "--token", "--verbose"}));
  EXPECT_EQ((*v)["spec"]["volumes"][0]["secret"]["secretName"], "creds");
  EXPECT_EQ(d["config.yaml"], "user: bob\npassword: ***HIDDEN***\n");
  EXPECT_EQ(d["apiKey"], "***HIDDEN***");
  EXPECT_EQ(d["api-key"], "***HIDDEN***");
  EXPECT_EQ(d["port"], 8080);
  EXPECT_EQ(d["clientSecret"], "***HIDDEN***");
  EXPECT_EQ(d["tls.key"], "-----BEGIN EC PRIVATE KEY-----\n***HIDDEN***\n-----END EC PRIVATE KEY-----\n");
  EXPECT_EQ((*v)["kind"], "Pod");
}

TEST(MatchFileGlobTest, DoubleStar) {
  EXPECT_TRUE(MatchFileGlob("**/*.log", "logs/ns/pod/c.log"));
  EXPECT_TRUE(MatchFileGlob("**/*.log", "c.log"));
  EXPECT_TRUE(MatchFileGlob("logs/**", "logs/a/b"));
  EXPECT_TRUE(MatchFileGlob("cluster-resources/*.json", "cluster-resources/pods.json"));
  EXPECT_FALSE(MatchFileGlob("cluster-resources/*.json", "cluster-resources/pods/ns.json"));
  EXPECT_FALSE(MatchFileGlob("**/*.log", "logs/a.txt"));
}

}  // namespace
}  // namespace qo::supportbundle
