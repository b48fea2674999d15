/*
 * Runs the wrappers over small JSON objects and checks what they read from the status and what
 * they write into the spec. The reading tests cover missing, malformed and partial statuses, which
 * must give a plain answer and not an error. The writing tests compare the whole object or spec
 * afterwards, so a lost neighbouring key or a half-made change shows up.
 */
#include "internal/resources/resources.h"

#include <gtest/gtest.h>

namespace qo::resources {
namespace {

kube::Object Parse(std::string_view text) { return kube::Object::parse(text); }

// Both getters are false unless the condition is there with exactly the status "True"; "False" and
// "Unknown" count alike. In the row where `conditions` is an object, the text does say Healthy is
// True, but the status cannot be decoded and so nothing in it counts.
TEST(PackageTest, InstalledAndHealthy) {
  struct Case {
    std::string name;
    std::string object;
    bool installed;
    bool healthy;
  } cases[] = {
      {"no status", R"({"kind":"Provider"})", false, false},
      {"null status", R"({"status":null})", false, false},
      {"status not an object", R"({"status":"ok"})", false, false},
      {"conditions not a list", R"({"status":{"conditions":{"type":"Healthy","status":"True"}}})", false, false},
      {"no conditions", R"({"status":{}})", false, false},
      {"both true",
       R"({"status":{"conditions":[{"type":"Installed","status":"True"},{"type":"Healthy","status":"True"}]}})", true,
       true},
      {"installed, unhealthy",
       R"({"status":{"conditions":[{"type":"Installed","status":"True"},{"type":"Healthy","status":"False"}]}})",
       true, false},
      {"healthy unknown", R"({"status":{"conditions":[{"type":"Healthy","status":"Unknown"}]}})", false, false},
      {"other types only", R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})", false, false},
  };
  for (const auto& c : cases) {
    Package p{Parse(c.object)};
    EXPECT_EQ(p.GetInstalled(), c.installed) << c.name;
    EXPECT_EQ(p.GetHealthy(), c.healthy) << c.name;
  }
}

// SetPackage returns no status, so the object is the only evidence of what happened. The three
// parts cover a spec with another key, which is kept, a missing spec, which is made, and a spec
// that is text, which leaves the object alone.
TEST(PackageTest, SetPackage) {
  Package p{Parse(R"({"kind":"Provider","spec":{"ignoreCrossplaneConstraints":true}})")};
  p.SetPackage("xpkg.example.com/acme/provider:v1");
  EXPECT_EQ(p.object["spec"], Parse(R"({"ignoreCrossplaneConstraints":true,"package":"xpkg.example.com/acme/provider:v1"})"));
  Package empty;
  empty.SetPackage("r/x:v1");
  EXPECT_EQ(empty.object, Parse(R"({"spec":{"package":"r/x:v1"}})"));
  Package odd{Parse(R"({"spec":"text"})")};
  odd.SetPackage("r/x:v1");
  EXPECT_EQ(odd.object, Parse(R"({"spec":"text"})"));
}

// A null on the way counts as missing and becomes an object, while text or a list stops the walk.
// With {"spec":[1]} the walk steps into spec, finds a list when it comes to `credentials`, and
// reports the path so far, ".spec".
TEST(ProviderConfigTest, SetCredentialsSource) {
  struct Case {
    std::string object;
    std::string want;  // the object after, or the error
    bool ok;
  } cases[] = {
      {R"({})", R"({"spec":{"credentials":{"source":"InjectedIdentity"}}})", true},
      {R"({"spec":{"credentials":{"source":"Secret","secretRef":{"name":"s"}}}})",
       R"({"spec":{"credentials":{"source":"InjectedIdentity","secretRef":{"name":"s"}}}})", true},
      {R"({"spec":{"credentials":null}})", R"({"spec":{"credentials":{"source":"InjectedIdentity"}}})", true},
      {R"({"spec":{"credentials":"x"}})", "value cannot be set because .spec.credentials is not an object", false},
      {R"({"spec":[1]})", "value cannot be set because .spec is not an object", false},
  };
  for (const auto& c : cases) {
    ProviderConfig pc{Parse(c.object)};
    auto st = pc.SetCredentialsSource("InjectedIdentity");
    if (c.ok) {
      ASSERT_TRUE(st) << c.object << ": " << st.error().Message();
      EXPECT_EQ(pc.object, Parse(c.want)) << c.object;
    } else {
      ASSERT_FALSE(st) << c.object;
      EXPECT_EQ(st.error().Message(), c.want);
      // The setter works on a copy and replaces the object only on success, so the input parsed
      // again must equal it.
      EXPECT_EQ(pc.object, Parse(c.object)) << "a failed set must leave the object as it was";
    }
  }
}

// Tells two kinds of absence apart. Without a readable status the condition is wholly empty, even
// its type; with a readable status that lacks "Ready", as {"status":{}} does, it has that type and
// the status "Unknown".
TEST(HostClusterTest, GetCondition) {
  struct Case {
    std::string name;
    std::string object;
    std::string type, status, reason;
  } cases[] = {
      {"no status: empty, not Unknown", R"({})", "", "", ""},
      {"status not an object", R"({"status":5})", "", "", ""},
      {"no such condition", R"({"status":{"conditions":[{"type":"Synced","status":"True"}]}})", "Ready", "Unknown", ""},
      {"empty status", R"({"status":{}})", "Ready", "Unknown", ""},
      {"present",
       R"({"status":{"conditions":[{"type":"Ready","status":"False","reason":"Creating","lastTransitionTime":"2024-01-02T03:04:05Z"}]}})",
       "Ready", "False", "Creating"},
  };
  for (const auto& c : cases) {
    HostCluster h{Parse(c.object)};
    auto cond = h.GetCondition("Ready");
    EXPECT_EQ(cond.type, c.type) << c.name;
    EXPECT_EQ(cond.status, c.status) << c.name;
    EXPECT_EQ(cond.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace qo::resources
