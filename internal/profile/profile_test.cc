/*
 * Checks profiles by reading JSON text, looking at the fields, and comparing the text written
 * back. Two constants hold the same kubeconfig in its two stored forms, and several tests wrap one
 * of them in a disconnected profile. The kubeconfig written out is also given to kubectl, as an
 * independent reader. The remaining tests use tables of cases for validation, redaction, and the
 * parsing and building of addresses.
 */
#include "internal/profile/profile.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/kube/kubeconfig/codec.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"
#include "testing/matchers/matchers.h"

namespace qo::profile {
namespace {

// Gives the error text for failure messages, or an empty string on success. It is a template
// because results and plain statuses are different types.
template <typename R>
std::string Why(const R& r) {
  return r ? std::string() : r.error().Message();
}

// Uses EXPECT, not ASSERT, because gtest's fatal checks work only in functions that return void.
Profile Read(std::string_view text) {
  Profile p;
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << Why(v);
  auto st = p.UnmarshalJSON(*v);
  EXPECT_TRUE(st) << Why(st);
  return p;
}

// Compact text with keys in MarshalJSON's order, so the tests can compare whole strings.
std::string Write(const Profile& p) { return *json::Marshal(p.MarshalJSON()); }

// The form kubectl uses: clusters, users and contexts are arrays whose entries carry their own
// names.
constexpr std::string_view kVersioned = R"({
  "apiVersion": "v1", "kind": "Config",
  "clusters": [{"name": "space", "cluster": {"server": "https://10.0.0.1:6443", "certificate-authority-data": "Q0E="}}],
  "users": [{"name": "admin", "user": {"token": "secret-token", "client-key-data": "S0VZ"}}],
  "contexts": [{"name": "space", "context": {"cluster": "space", "user": "admin"}}],
  "current-context": "space"})";

// The same content with names as object keys and without apiVersion or kind. The tests expect both
// constants to parse to equal configs, so edit them together.
constexpr std::string_view kKeyed = R"({
  "clusters": {"space": {"server": "https://10.0.0.1:6443", "certificate-authority-data": "Q0E="}},
  "users": {"admin": {"token": "secret-token", "client-key-data": "S0VZ"}},
  "contexts": {"space": {"cluster": "space", "user": "admin"}},
  "current-context": "space"})";

std::string Disconnected(std::string_view kubeconfig) {
  // In a fmt format string "{{" and "}}" print single braces, and only the lone "{}" is filled in.
  // The kubeconfig goes in as raw JSON, without quotes.
  return fmt::format(R"({{"profileType":"disconnected","type":"user","spaceKubeconfig":{}}})", kubeconfig);
}

// `out` is the text expected when the profile just read is written again, so it shows which
// defaults end up in the file.
TEST(ProfileJSON, ReadingFillsOrganizationAndType) {
  struct Case {
    std::string name;
    std::string in;
    std::string organization;
    std::string type;
    std::string out;
  };
  // The case with every member gives its keys in mixed order and `base` as b, a. They must come
  // out in MarshalJSON's order, with `base` sorted. The disconnected case shows that an
  // organization is not made up when the account is empty too.
  std::vector<Case> cases = {
      {"account only", R"({"account":"acme","type":"user"})", "acme", "cloud",
       R"({"profileType":"cloud","type":"user","account":"acme","organization":"acme"})"},
      {"organization wins over account", R"({"account":"old","organization":"new","type":"user"})", "new", "cloud",
       R"({"profileType":"cloud","type":"user","account":"old","organization":"new"})"},
      {"no token type", R"({"organization":"acme"})", "acme", "cloud",
       R"({"profileType":"cloud","type":"","organization":"acme"})"},
      {"disconnected kept", R"({"profileType":"disconnected","type":"token"})", "", "disconnected",
       R"({"profileType":"disconnected","type":"token"})"},
      {"unknown keys dropped", R"({"organization":"acme","later":{"x":1},"type":"robot"})", "acme", "cloud",
       R"({"profileType":"cloud","type":"robot","organization":"acme"})"},
      {"every member in table order",
       R"({"base":{"b":"2","a":"1"},"currentKubeContext":"acme/space/default","domain":"https://example.test",)"
       R"("organization":"acme","session":"tok","type":"user","profileType":"cloud","id":"me"})",
       "acme", "cloud",
       R"({"id":"me","profileType":"cloud","type":"user","session":"tok","organization":"acme",)"
       R"("domain":"https://example.test","currentKubeContext":"acme/space/default","base":{"a":"1","b":"2"}})"},
      {"null kubeconfig is none", R"({"organization":"acme","type":"user","spaceKubeconfig":null})", "acme",
       "cloud", R"({"profileType":"cloud","type":"user","organization":"acme"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = Read(c.in);
    EXPECT_EQ(p.Organization, c.organization);
    EXPECT_EQ(p.Type, c.type);
    EXPECT_EQ(Write(p), c.out);
  }
}

TEST(ProfileJSON, BadMembersFail) {
  // In order: a number for a string, a number inside the string map, an array as the whole
  // document, a kubeconfig that is text, and an apiVersion that is not supported.
  for (std::string_view in : {R"({"session": 5})", R"({"base": {"a": 1}})", R"([])",
                              R"({"spaceKubeconfig": "not a kubeconfig"})",
                              R"({"spaceKubeconfig": {"apiVersion": "v2", "kind": "Config"}})"}) {
    SCOPED_TRACE(in);
    Profile p;
    auto v = json::Parse(in);
    // The inputs are valid JSON, so the failure has to come from UnmarshalJSON and not from the
    // parser.
    ASSERT_THAT(v, IsOk());
    EXPECT_FALSE(p.UnmarshalJSON(*v));
  }
}

// Reads one kubeconfig in both forms and expects equal configs and equal output.
TEST(ProfileJSON, BothKubeconfigFormsReadAlikeAndWriteVersioned) {
  Profile a = Read(Disconnected(kVersioned));
  Profile b = Read(Disconnected(kKeyed));
  ASSERT_TRUE(a.SpaceKubeconfig);
  ASSERT_TRUE(b.SpaceKubeconfig);
  EXPECT_EQ(*a.SpaceKubeconfig, *b.SpaceKubeconfig);
  EXPECT_EQ(a.SpaceKubeconfig->current_context, "space");
  ASSERT_TRUE(a.SpaceKubeconfig->FindAuthInfo("admin"));
  EXPECT_EQ(a.SpaceKubeconfig->FindAuthInfo("admin")->token, "secret-token");

  // Uses the profile read from the keyed form, where apiVersion, kind and the arrays can only come
  // from conversion on writing.
  json::OrderedValue out = b.MarshalJSON();
  const auto& kc = out["spaceKubeconfig"];
  EXPECT_EQ(kc["apiVersion"], "v1");
  EXPECT_EQ(kc["kind"], "Config");
  EXPECT_TRUE(kc["clusters"].is_array());
  // The two raw inputs differ, so equal text shows that the parsed config was written and not the
  // stored JSON.
  EXPECT_EQ(Write(a), Write(b));
  // Keys of the embedded document are sorted, as a YAML-to-JSON conversion
  // gives them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : kc.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  Profile again = Read(Write(b));
  // Compares only the parsed kubeconfig. The whole profiles would differ, because
  // RawSpaceKubeconfig holds the keyed form in one and the versioned form in the other.
  EXPECT_EQ(again.SpaceKubeconfig, b.SpaceKubeconfig);
}

// Starts from the keyed form, which kubectl does not read itself, so a pass depends on the
// conversion.
TEST(ProfileJSON, EmbeddedKubeconfigReadsBackWithKubectl) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  Profile p = Read(Disconnected(kKeyed));
  // The stored member is what a user would extract from the file.
  auto text = json::MarshalIndent(p.MarshalJSON()["spaceKubeconfig"]);
  ASSERT_TRUE(text);
  peer::TempDir dir;
  std::string path = (dir / "kubeconfig").string();
  // The unnamed stream closes at the end of the statement, so the file is complete before kubectl
  // opens it.
  std::ofstream(path) << *text;
  // Without --raw, kubectl would print the token as REDACTED. HOME is moved to the temporary
  // folder so that the user's own kubectl files play no part.
  auto out = proc::Output(ctx::Background(),
                          proc::Command{.args = {kubectl, "config", "view", "--raw", "--kubeconfig", path, "-o",
                                                 "jsonpath={.current-context} {.clusters[0].cluster.server} "
                                                 "{.users[0].user.token}"},
                                        .extra_env = {"HOME=" + dir.str()}});
  ASSERT_TRUE(out) << Why(out);
  // The jsonpath template has a plain space between its three values, which gives this single
  // line.
  EXPECT_EQ(*out, "space https://10.0.0.1:6443 secret-token");
}

TEST(ProfileValidate, ByType) {
  kubeconfig::Config kc;
  // Validate looks only at whether a kubeconfig is present, not at what it holds, so one field is
  // enough.
  kc.current_context = "x";
  struct Case {
    std::string name;
    Profile p;
    std::string error;  // empty: valid
  };
  // An empty type is valid here even without an organization, because these profiles are built
  // directly and do not get the "cloud" default that reading applies.
  std::vector<Case> cases = {
      {"cloud with organization", Profile{.Type = "cloud", .Organization = "acme"}, ""},
      {"cloud without organization", Profile{.Type = "cloud"}, "organization must be set for cloud profiles"},
      {"cloud with kubeconfig", Profile{.Type = "cloud", .Organization = "acme", .SpaceKubeconfig = kc},
       "kubeconfig must not be set for cloud profiles"},
      {"disconnected with kubeconfig", Profile{.Type = "disconnected", .SpaceKubeconfig = kc}, ""},
      {"disconnected without kubeconfig", Profile{.Type = "disconnected"},
       "kubeconfig must be set for disconnected profiles"},
      {"other type", Profile{.Type = "other"}, ""},
      {"empty type", Profile{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.p.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << Why(st);
    } else {
      // Fatal, because there is no error to read on the next line if validation passed.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(Redacted, HidesSessionAndKubeconfigSecrets) {
  // Without a session the output says "NONE", so a listing can tell "not logged in" from "hidden".
  Profile none = Read(R"({"organization":"acme","type":"user"})");
  EXPECT_THAT(json::Marshal(Redacted{none}.MarshalJSON()), IsOkAndHolds(R"({"profileType":"cloud","type":"user","session":"NONE","organization":"acme"})"));

  // The session has the word "secret" in its middle part, so the check below also catches output
  // that shortens the token instead of replacing it.
  Profile with = Read(R"({"organization":"acme","type":"user","session":"eyJhbGciOi.secret.sig"})");
  std::string text = *json::Marshal(Redacted{with}.MarshalJSON());
  EXPECT_THAT(text, testing::HasSubstr(R"("session":"REDACTED")"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("secret")));

  // Redacts both the token and the client key. The keyed form is used, so the raw JSON kept beside
  // the parsed config holds the same secrets and must not be printed either.
  Profile dis = Read(Disconnected(kKeyed));
  std::string red = *json::Marshal(Redacted{dis}.MarshalJSON());
  EXPECT_THAT(red, testing::Not(testing::HasSubstr("secret-token")));
  EXPECT_THAT(red, testing::Not(testing::HasSubstr("S0VZ")));
  // The key stays and only its value is replaced, so a reader can still see that a token is set.
  EXPECT_THAT(red, testing::HasSubstr(R"("token":"REDACTED")"));
  // The profile itself is untouched.
  EXPECT_EQ(dis.SpaceKubeconfig->FindAuthInfo("admin")->token, "secret-token");
}

TEST(SpacesURL, ParseCurrentForm) {
  struct Case {
    std::string url;
    SpacesK8sURL want;
  };
  // The second case keeps a path prefix in the base. Those that must not match have, in order: a
  // trailing slash, a version without "v", an empty version, an extra segment after the group, an
  // empty group, nothing before "/apis", and another API group.
  std::vector<Case> cases = {
      {"https://space.example:8443/apis/spaces.morvane.io/v1beta1/namespaces/default/controlplanes/ctp1/k8s",
       {"https://space.example:8443", "default", "ctp1", true}},
      {"https://h/prefix/apis/spaces.morvane.io/v1alpha1/namespaces/g/controlplanes/c/k8s",
       {"https://h/prefix", "g", "c", true}},
      {"https://h/apis/spaces.morvane.io/v1beta1/namespaces/g/controlplanes/c/k8s/", {}},
      {"https://h/apis/spaces.morvane.io/beta1/namespaces/g/controlplanes/c/k8s", {}},
      {"https://h/apis/spaces.morvane.io/v/namespaces/g/controlplanes/c/k8s", {}},
      {"https://h/apis/spaces.morvane.io/v1beta1/namespaces/g/x/controlplanes/c/k8s", {}},
      {"https://h/apis/spaces.morvane.io/v1beta1/namespaces//controlplanes/c/k8s", {}},
      {"/apis/spaces.morvane.io/v1beta1/namespaces/g/controlplanes/c/k8s", {}},
      {"https://h/apis/other.io/v1beta1/namespaces/g/controlplanes/c/k8s", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseSpacesK8sURL(c.url);
    EXPECT_EQ(got.matched, c.want.matched);
    // A failed match must also leave the base, group and name empty, so callers cannot pick up
    // half a result.
    EXPECT_EQ(got.base, c.want.base);
    EXPECT_EQ(got.group, c.want.group);
    EXPECT_EQ(got.name, c.want.name);
  }
}

TEST(SpacesURL, ParseOlderForm) {
  struct Case {
    std::string url;
    MCPK8sURL want;
  };
  // Only the "p" may change case, so "ControlPlanes" fails. With one segment missing, counting
  // from the right puts "proxy.example" where "v1" should be, and the address is rejected.
  std::vector<Case> cases = {
      {"https://proxy.example/v1/controlPlanes/acct/grp/ctp/k8s", {"grp", "ctp", true}},
      {"https://proxy.example/v1/controlplanes/acct/grp/ctp/k8s", {"grp", "ctp", true}},
      {"https://proxy.example/v1/ControlPlanes/acct/grp/ctp/k8s", {}},
      {"https://proxy.example/v1/controlPlanes/acct/grp/k8s", {}},
      {"https://proxy.example/v1/controlPlanes/acct/grp/ctp/k8s/", {}},
      {"https://proxy.example/v2/controlPlanes/acct/grp/ctp/k8s", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseMCPK8sURL(c.url);
    EXPECT_EQ(got.matched, c.want.matched);
    EXPECT_EQ(got.group, c.want.group);
    EXPECT_EQ(got.name, c.want.name);
  }
}

TEST(SpacesURL, BuildAndRoundTrip) {
  // With an empty control-plane name only the scheme and host are returned, and the group is not
  // used.
  EXPECT_EQ(ToSpacesK8sURL("space.example:8443", "", ""), "https://space.example:8443");
  std::string url = ToSpacesK8sURL("space.example:8443", "default", "ctp1");
  EXPECT_EQ(url, "https://space.example:8443/apis/spaces.morvane.io/v1beta1/namespaces/default/controlplanes/ctp1/k8s");
  auto parsed = ParseSpacesK8sURL(url);
  EXPECT_TRUE(parsed.matched);
  EXPECT_EQ(parsed.base, "https://space.example:8443");
  EXPECT_EQ(parsed.group, "default");
  EXPECT_EQ(parsed.name, "ctp1");
}

TEST(LocalHostURL, OnlyLoopbackWithFiveDigitPort) {
  struct Case {
    std::string url;
    bool want;
  };
  // The port is judged by its digits alone: "00000" passes, while "6443" has four digits and
  // "123456" has six. The name "localhost" fails because the prefix is compared as text and not
  // resolved.
  std::vector<Case> cases = {
      {"https://127.0.0.1:12345", true},   {"https://127.0.0.1:00000", true},
      {"https://127.0.0.1:6443", false},   {"http://127.0.0.1:12345", false},
      {"https://127.0.0.1:12345/", false}, {"https://localhost:12345", false},
      {"https://127.0.0.1:1234a", false},  {"https://127.0.0.1:123456", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLocalHostURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace qo::profile
