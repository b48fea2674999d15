/*
 * Tests the install and its readiness check against a fake Kubernetes server that serves the
 * Crossplane and Morvane package kinds. Small builders make the Configuration, revisions and lock
 * as JSON, and tables of cases put them on a fresh server to see how one look ends. The install
 * tests play the controller through a hook that runs after requests and writes the status a real
 * controller would write. Their back-off records each delay instead of sleeping, so the exact
 * waits can be compared and no test spends real time on them. The builders share fixed names:
 * "cfg" for the Configuration, "cfg-1" for its revision and lock entry, and "lock" for the lock.
 */
#include "internal/kube/install.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/fakekube/client.h"

namespace qo::kube_helpers {
namespace {

using std::chrono::milliseconds;

// The package kinds the wait reads, served as custom resources (without a
// status subresource, so tests write status with the object).
std::string CrossplaneCRDs() {
  struct Kind {
    std::string group, version, kind;
  } kinds[] = {
      {"pkg.crossplane.io", "v1", "Configuration"},         {"pkg.crossplane.io", "v1", "ConfigurationRevision"},
      {"pkg.crossplane.io", "v1", "ProviderRevision"},      {"pkg.crossplane.io", "v1", "FunctionRevision"},
      {"pkg.crossplane.io", "v1beta1", "Lock"},             {"pkg.morvane.io", "v1beta1", "AddOnRevision"},
      {"pkg.morvane.io", "v1alpha1", "ControllerRevision"},
  };
  std::string out;
  for (const auto& k : kinds) {
    // The "---" line separates YAML documents, so all the definitions go to the server in a single
    // Seed call.
    out += "---\n" + fakekube::CRD({.group = k.group, .kind = k.kind, .versions = {k.version}});
  }
  return out;
}

// The part before the tag equals the source in Self, and the tag equals its version.
const std::string kPackage = "xpkg.example.com/acme/cfg:v1.0.0";

// Conditions from "Type=Status" pairs separated by commas.
json::Value Conditions(std::string_view spec) {
  // Starts as an array, so an empty `spec` gives [] and not null.
  json::Value out = json::Value::array();
  while (!spec.empty()) {
    // For "Healthy=False,RevisionHealthy=True" the comma is at 13, so the pair is "Healthy=False"
    // and its "=" is at 7. The last pair has no comma, and substr with npos then takes all that is
    // left. Every pair needs a "=".
    size_t comma = spec.find(',');
    std::string_view pair = spec.substr(0, comma);
    size_t eq = pair.find('=');
    out.push_back({{"type", std::string(pair.substr(0, eq))}, {"status", std::string(pair.substr(eq + 1))}});
    // An empty view after the last pair ends the loop.
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
  }
  return out;
}

json::Value Configuration(std::string current_revision) {
  json::Value cfg = {{"apiVersion", "pkg.crossplane.io/v1"},
                     {"kind", "Configuration"},
                     {"metadata", {{"name", "cfg"}}},
                     {"spec", {{"package", kPackage}}}};
  // With an empty argument there is no status at all, which is how a Configuration looks before a
  // controller has handled it.
  if (!current_revision.empty()) cfg["status"]["currentRevision"] = current_revision;
  return cfg;
}

json::Value Revision(std::string api_version, std::string kind, std::string name, std::string_view conditions,
                     std::string package = "") {
  json::Value r = {{"apiVersion", api_version},
                   {"kind", kind},
                   {"metadata", {{"name", name}}},
                   {"status", {{"conditions", Conditions(conditions)}}}};
  // Only configuration revisions need a package, as PackagesReady does not compare the package of
  // a dependency's revision.
  if (!package.empty()) r["spec"]["package"] = package;
  return r;
}

// The default package is the one Configuration asks for, so the revision counts as current unless
// a test passes another one.
json::Value ConfigRevision(std::string_view conditions, std::string package = kPackage) {
  return Revision("pkg.crossplane.io/v1", "ConfigurationRevision", "cfg-1", conditions, package);
}
json::Value ProviderRevision(std::string name, std::string_view conditions) {
  return Revision("pkg.crossplane.io/v1", "ProviderRevision", name, conditions);
}

// A lock entry.
json::Value Entry(std::string name, std::string kind, std::string source, std::string version,
                  json::Value deps = json::Value::array()) {
  // There is no "type" key here; the cases that need one add it to the result.
  return {{"name", name}, {"kind", kind}, {"source", source}, {"version", version}, {"dependencies", deps}};
}
// PackagesReady does not read the `kind` given here: it takes the kind from the lock entry that
// matches the package and constraints.
json::Value Dep(std::string package, std::string constraints, std::string kind = "Provider") {
  return {{"package", package}, {"kind", kind}, {"constraints", constraints}};
}
// The name "lock" is the only one PackagesReady reads.
json::Value Lock(json::Value packages) {
  return {{"apiVersion", "pkg.crossplane.io/v1beta1"},
          {"kind", "Lock"},
          {"metadata", {{"name", "lock"}}},
          {"packages", packages}};
}
// The configuration's own entry with `deps`.
json::Value Self(json::Value deps = json::Value::array()) {
  // The name must equal the Configuration's current revision, since that is how PackagesReady
  // finds the package's own entry.
  return Entry("cfg-1", "Configuration", "xpkg.example.com/acme/cfg", "v1.0.0", deps);
}

const std::string kAws = "xpkg.example.com/acme/provider-aws";

// A plain class and not a GoogleTest fixture, so a table test can build a new server for each case
// and InstallTest can inherit from it.
class KubeFixture {
 public:
  KubeFixture() {
    // A constructor cannot use the ASSERT macros, because they return from the function with a
    // value-less return; a failure here is recorded and the construction goes on.
    EXPECT_TRUE(kube.Start());
    EXPECT_TRUE(kube.Seed(CrossplaneCRDs()));
    // The client can only be made once the server runs, so it is filled in here and not in the
    // member list.
    client.emplace(fakekube::ClientFor(kube));
  }
  void Put(const std::vector<json::Value>& objects) {
    for (const auto& o : objects) {
      auto st = kube.Put(o);
      // GoogleTest evaluates the streamed message only when the check fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st) << o.dump() << ": " << st.error().Message();
    }
  }
  fakekube::FakeKube kube;
  std::optional<kube::Client> client;
};

// The cases follow the order of the steps in PackagesReady: Configuration, current revision, its
// package and health, lock, own entry, then dependencies. Up to the first ready case each one
// breaks a single step and leaves the earlier ones in order, so a wrong result points at that
// step.
TEST(PackagesReadyTest, Outcomes) {
  const std::string not_ready = "not ready", ready = "ready";
  // In "first matching entry wins", ">=v1.2.0" skips aws-old at v1.1.0, takes aws-new at v1.3.0
  // and never gets to aws-newer at v1.4.0. Both of the others have an unhealthy revision, so
  // choosing either would give "not ready". The digest cases work the same way: the entry with the
  // digest of b's is passed over because its text differs from the digest of a's.
  struct Case {
    std::string name;
    // What the server holds when PackagesReady looks. An object that is not listed does not exist,
    // which is how the "missing" cases are made.
    std::vector<json::Value> objects;
    // An error is compared as the whole message, so the cases also fix the prefix: a missing
    // Configuration has "failed to get configuration: " in front, while a missing dependency
    // revision has none.
    std::string want;  // ready, not ready, or the error
  } cases[] = {
      {"configuration missing", {}, R"(failed to get configuration: configurations.pkg.crossplane.io "cfg" not found)"},
      {"no current revision", {Configuration("")}, not_ready},
      {"revision missing", {Configuration("cfg-1"), Lock({Self()})}, not_ready},
      {"revision of an earlier package",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True", "xpkg.example.com/acme/cfg:v0.9.0"), Lock({Self()})},
       not_ready},
      {"revision unhealthy",
       {Configuration("cfg-1"), ConfigRevision("Healthy=False,RevisionHealthy=False"), Lock({Self()})},
       not_ready},
      {"no lock", {Configuration("cfg-1"), ConfigRevision("Healthy=True")}, not_ready},
      {"lock without the revision",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Entry("other-1", "Configuration", "xpkg.example.com/acme/other", "v1.0.0")})},
       not_ready},
      {"no dependencies", {Configuration("cfg-1"), ConfigRevision("Healthy=True"), Lock({Self()})}, ready},
      {"configuration revision healthy by its revision alone",
       {Configuration("cfg-1"), ConfigRevision("Healthy=False,RevisionHealthy=True"), Lock({Self()})},
       ready},
      {"provider without a healthy runtime",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, ">=v1.2.0")}), Entry("aws-1", "Provider", kAws, "v1.3.0")}),
        ProviderRevision("aws-1", "Healthy=False,RevisionHealthy=True")},
       not_ready},
      {"provider with revision and runtime healthy",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, ">=v1.2.0")}), Entry("aws-1", "Provider", kAws, "v1.3.0")}),
        ProviderRevision("aws-1", "RevisionHealthy=True,RuntimeHealthy=True")},
       ready},
      {"dependency below the constraint",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, ">=v1.2.0")}), Entry("aws-1", "Provider", kAws, "v1.1.0")}),
        ProviderRevision("aws-1", "Healthy=True")},
       not_ready},
      {"first matching entry wins",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, ">=v1.2.0")}), Entry("aws-old", "Provider", kAws, "v1.1.0"),
              Entry("aws-new", "Provider", kAws, "v1.3.0"), Entry("aws-newer", "Provider", kAws, "v1.4.0")}),
        ProviderRevision("aws-old", "Healthy=False"), ProviderRevision("aws-new", "Healthy=True"),
        ProviderRevision("aws-newer", "Healthy=False")},
       ready},
      {"lock source without a registry never matches",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, ">=v1.2.0")}), Entry("aws-1", "Provider", "acme/provider-aws", "v1.3.0")}),
        ProviderRevision("aws-1", "Healthy=True")},
       not_ready},
      {"dependency without a registry never matches",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep("acme/provider-aws", ">=v1.2.0")}), Entry("aws-1", "Provider", "acme/provider-aws", "v1.3.0")}),
        ProviderRevision("aws-1", "Healthy=True")},
       not_ready},
      {"pre-release outside a release constraint",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, ">=v1.2.0")}), Entry("aws-1", "Provider", kAws, "v1.3.0-rc.1")}),
        ProviderRevision("aws-1", "Healthy=True")},
       not_ready},
      {"pre-release within a pre-release constraint",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, ">=v1.3.0-rc.0")}), Entry("aws-1", "Provider", kAws, "v1.3.0-rc.1")}),
        ProviderRevision("aws-1", "Healthy=True")},
       ready},
      {"pinned by digest",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, "sha256:" + std::string(64, 'a'))}),
              Entry("aws-2", "Provider", kAws, "sha256:" + std::string(64, 'b')),
              Entry("aws-1", "Provider", kAws, "sha256:" + std::string(64, 'a'))}),
        ProviderRevision("aws-1", "Healthy=True")},
       ready},
      {"pinned by digest, other digest only",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, "sha256:" + std::string(64, 'a'))}),
              Entry("aws-2", "Provider", kAws, "sha256:" + std::string(64, 'b'))}),
        ProviderRevision("aws-2", "Healthy=True")},
       not_ready},
      {"dependency revision missing",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, ">=v1.2.0")}), Entry("aws-1", "Provider", kAws, "v1.3.0")})},
       R"(providerrevisions.pkg.crossplane.io "aws-1" not found)"},
      {"type decides over kind",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, "v1.3.0")}),
              [] {
                // Kind and type disagree here, and only a ProviderRevision exists on the server.
                // Going by the kind would look for a FunctionRevision and end in a not-found error
                // instead of "ready".
                auto e = Entry("aws-1", "Function", kAws, "v1.3.0");
                e["type"] = "Provider";
                return e;
              }()}),
        ProviderRevision("aws-1", "Healthy=True")},
       ready},
      {"add-on revision has a runtime",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep("xpkg.example.com/acme/addon", ">=v0.1.0", "AddOn")}),
              Entry("addon-1", "AddOn", "xpkg.example.com/acme/addon", "v0.2.0")}),
        Revision("pkg.morvane.io/v1beta1", "AddOnRevision", "addon-1", "RevisionHealthy=True")},
       not_ready},
      {"controller revision",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep("xpkg.example.com/acme/ctl", ">=v0.1.0", "Controller")}),
              Entry("ctl-1", "Controller", "xpkg.example.com/acme/ctl", "v0.2.0")}),
        Revision("pkg.morvane.io/v1alpha1", "ControllerRevision", "ctl-1", "RevisionHealthy=True,RuntimeHealthy=True")},
       ready},
      {"function dependency by older type",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep("xpkg.example.com/acme/fn", ">=v0.1.0", "")}),
              [] {
                // With an empty kind only the type is left to name the revision kind.
                auto e = Entry("fn-1", "", "xpkg.example.com/acme/fn", "v0.2.0");
                e["type"] = "Function";
                return e;
              }()}),
        Revision("pkg.crossplane.io/v1", "FunctionRevision", "fn-1", "Healthy=True")},
       ready},
      {"unknown package kind",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep("xpkg.example.com/acme/w", ">=v0.1.0", "Widget")}),
              Entry("w-1", "Widget", "xpkg.example.com/acme/w", "v0.2.0")})},
       R"(cannot wait for package "xpkg.example.com/acme/w": unknown package kind "Widget")"},
      {"second dependency unhealthy",
       {Configuration("cfg-1"), ConfigRevision("Healthy=True"),
        Lock({Self({Dep(kAws, ">=v1.0.0"), Dep("xpkg.example.com/acme/provider-gcp", ">=v1.0.0")}),
              Entry("aws-1", "Provider", kAws, "v1.3.0"),
              Entry("gcp-1", "Provider", "xpkg.example.com/acme/provider-gcp", "v1.0.0")}),
        ProviderRevision("aws-1", "Healthy=True"), ProviderRevision("gcp-1", "Healthy=False")},
       not_ready},
  };
  for (const auto& c : cases) {
    // Each case needs its own server: a lock or revision left over from an earlier case would turn
    // the "missing" cases into something else.
    KubeFixture f;
    f.Put(c.objects);
    auto got = PackagesReady({}, *f.client, "cfg");
    // Any `want` other than the two outcome words is an expected error message.
    if (c.want == ready || c.want == not_ready) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want == ready) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

// An unavailable server is an error here, not "not ready": only the apply loop uses
// IsRetryableServerError, so during the wait such a reply ends the install.
TEST(PackagesReadyTest, ReadFailuresOtherThanNotFound) {
  struct Case {
    // Compared with the resource of a request alone; the verb plays no part.
    std::string verb_resource;
    std::string want;
  } cases[] = {
      {"configurationrevisions", "failed to get configuration revision: try later"},
      {"locks", "failed to get lock: try later"},
  };
  for (const auto& c : cases) {
    KubeFixture f;
    // This state is ready by itself, so the failing reply is the only thing that can spoil the
    // result.
    f.Put({Configuration("cfg-1"), ConfigRevision("Healthy=True"), Lock({Self()})});
    // Returning nullopt lets the server answer as usual, so the reads before the chosen resource
    // succeed. The hook refers to `c` and is gone with `f` at the end of the same round.
    f.kube.OnRequest([&](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
      if (info.gvr.resource == c.verb_resource) return fakekube::Reply::Status(503, "ServiceUnavailable", "try later");
      return std::nullopt;
    });
    auto got = PackagesReady({}, *f.client, "cfg");
    ASSERT_FALSE(got) << c.verb_resource;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Two equal texts are not enough: "acme/p" has no registry and "Acme" has a capital letter, so
// both fail to parse and never match. "localhost:5000/p" does parse, as its first part is
// recognised as a registry.
TEST(SourcesEqualTest, StrictRepositories) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"xpkg.example.com/acme/p", "xpkg.example.com/acme/p", true},
      {"index.docker.io/acme/p", "docker.io/acme/p", true},
      {"xpkg.example.com/acme/p", "xpkg.example.com/acme/q", false},
      {"xpkg.example.com/acme/p", "registry.example.com/acme/p", false},
      {"acme/p", "acme/p", false},
      {"localhost:5000/p", "localhost:5000/p", true},
      {"xpkg.example.com/Acme/p", "xpkg.example.com/Acme/p", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SourcesEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// The cases with an empty reason show that the codes 500 and 504 are enough without one. The last
// case is an error with no server status at all. Code 429 is not tried again although the request
// might succeed later.
TEST(RetryableServerErrorTest, Classification) {
  struct Case {
    Error err;
    bool retry;
  } cases[] = {
      {kube::NewStatusError("InternalError", 500, "boom"), true},
      {kube::NewStatusError("", 500, "boom"), true},
      {kube::NewStatusError("Timeout", 504, "slow"), true},
      {kube::NewStatusError("", 504, "slow"), true},
      {kube::NewStatusError("ServerTimeout", 500, "slow"), true},
      {kube::NewStatusError("ServiceUnavailable", 503, "later"), true},
      {kube::NewStatusError("Forbidden", 403, "no"), false},
      {kube::NewStatusError("NotFound", 404, "the server could not find the requested resource"), false},
      {kube::NewStatusError("TooManyRequests", 429, "slow down"), false},
      {New("connection refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryableServerError(c.err), c.retry) << c.err.Message();
}

// KubeFixture is constructed before any test body, so `kube` is already running and `client` is
// set when a test starts.
class InstallTest : public ::testing::Test, public KubeFixture {
 protected:
  // Makes back-offs that take no real time. A random part of 0 leaves the bare delays, so a test
  // can expect exactly 500 ms, 1000 ms and so on. The factory refers to this fixture and must not
  // outlive it.
  BackoffFactory Recording() {
    return [this](std::chrono::nanoseconds cap) {
      return Backoff{.cap = cap, .random = [] { return 0.0; },
                     .sleep = [this](const ctx::Ctx& c, std::chrono::nanoseconds d) -> Status {
                       waits_.push_back(std::chrono::duration_cast<milliseconds>(d));
                       // Called after the delay is recorded, so the hook gets 1 for the first
                       // wait.
                       if (on_wait_) on_wait_(static_cast<int>(waits_.size()));
                       // The context is checked after the hook, so a cancel made in the hook ends
                       // the loop within the same wait.
                       return c.Check();
                     }};
    };
  }
  static std::vector<std::string> Drain(async::EventChannel& ch) {
    // Closing first gives Receive an end to reach once the buffered events are out, so Drain is
    // for use after the install has returned.
    ch.Close();
    std::vector<std::string> out;
    while (auto e = ch.Receive()) out.push_back(e->Text + ": " + e->Status);
    return out;
  }
  // Bounds a test that would otherwise wait for a controller that never
  // comes.
  ctx::Ctx Bounded() {
    auto [c, cancel] = ctx::WithTimeout({}, std::chrono::seconds(20));
    cancel_ = cancel;
    return c;
  }
  void TearDown() override { cancel_(); }
  // The delays of both loops, apply first and readiness second, in one list. The cap is not
  // recorded.
  std::vector<milliseconds> waits_;
  // Optional: when a test sets no hook, a wait is only recorded.
  std::function<void(int)> on_wait_;
  ctx::CancelFunc cancel_;
};

// Runs the whole path with a controller that needs some time. The waits, the events and the stored
// object are checked after the install returns.
TEST_F(InstallTest, InstallsAndWaitsForTheController) {
  // The controller: once the configuration is applied it makes a revision
  // and the lock entry; the revision turns healthy on its third read.
  int revision_reads = 0;
  kube.AfterRequest([&](const fakekube::RequestInfo& info, int code) {
    // Failed requests changed nothing, so the controller has nothing to react to.
    if (code >= 300) return;
    if (info.verb == "patch" && info.gvr.resource == "configurations") {
      // Reads and writes go to the fake server directly and not through the client under test. The
      // status is added to the live object, so the applied spec is kept.
      auto cfg = kube.Get({"pkg.crossplane.io", "v1", "configurations"}, "", "cfg");
      json::Value live = *cfg;
      live["status"]["currentRevision"] = "cfg-1";
      (void)kube.Put(live);
      (void)kube.Put(ConfigRevision("Healthy=False", live["spec"]["package"].get<std::string>()));
      (void)kube.Put(Lock({Self()}));
    }
    // The count goes up only for reads of the revision, because it is the last operand of the
    // condition. The hook runs after the request, so the third look still sees "False" and the
    // fourth is the first to see "True".
    if (info.verb == "get" && info.gvr.resource == "configurationrevisions" && ++revision_reads == 3) {
      (void)kube.Mutate(info.gvr, "", info.name, [](json::Value& o) { o["status"]["conditions"] = Conditions("Healthy=True"); });
    }
  });
  // An install sends at most four events, so a buffer of ten cannot fill up while nobody is
  // reading.
  async::EventChannel events(10);
  auto st = InstallConfiguration(Bounded(), *client, "cfg", kPackage, &events, Recording());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Drain(events), (std::vector<std::string>{
                               "Installing package on development control plane: started",
                               "Installing package on development control plane: success",
                               "Waiting for package to be ready: started",
                               "Waiting for package to be ready: success",
                           }));
  // Four looks with three waits between them, doubling from 500 ms. The apply succeeded at once
  // and adds no wait of its own.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000)}));
  auto stored = kube.Get({"pkg.crossplane.io", "v1", "configurations"}, "", "cfg");
  ASSERT_TRUE(stored);
  // Compares the whole spec, so a field added by the install would fail the test too.
  EXPECT_EQ((*stored)["spec"], (json::Value{{"package", kPackage}}));
  // Without this flag the loop would check nothing, and still pass, if no patch had been sent.
  bool applied = false;
  for (const auto& r : kube.Requests()) {
    if (r.verb != "patch") continue;
    applied = true;
    // This content type is what makes a patch a server-side apply.
    EXPECT_EQ(r.content_type, "application/apply-patch+yaml");
    EXPECT_NE(r.query.find("fieldManager"), r.query.end());
    EXPECT_EQ(r.query.find("fieldManager")->second, "qo-cli");
    EXPECT_EQ(r.query.find("force")->second, "true");
  }
  EXPECT_TRUE(applied);
}

// One apply request fails in each case. Errors the server may recover from cost one wait and the
// install then succeeds; the others end it with the server's message unchanged.
TEST_F(InstallTest, ApplyFailures) {
  struct Case {
    std::string name;
    int code;
    std::string reason;
    std::string message;
    // When false, the install gets a null channel and must behave the same without sending events.
    bool channel;
    std::string want;  // "" for success
    // A retried apply waits once for 500 ms. The readiness loop adds nothing, as its first look
    // already succeeds.
    std::vector<milliseconds> waits;
  } cases[] = {
      {"forbidden ends at once", 403, "Forbidden", "configurations are forbidden", true, "configurations are forbidden", {}},
      {"internal error is tried again", 500, "InternalError", "boom", true, "", {milliseconds(500)}},
      {"no channel, same outcome", 500, "InternalError", "boom", false, "", {milliseconds(500)}},
      {"unavailable is tried again", 503, "ServiceUnavailable", "later", true, "", {milliseconds(500)}},
      {"kind not served ends at once", 404, "NotFound", "the server could not find the requested resource", true,
       "the server could not find the requested resource", {}},
  };
  for (const auto& c : cases) {
    KubeFixture f;
    // A healthy revision and the lock exist before the install, so readiness depends only on the
    // hook below filling in the current revision.
    f.Put({ConfigRevision("Healthy=True"), Lock({Self()})});
    f.kube.AfterRequest([&](const fakekube::RequestInfo& info, int code) {
      if (info.verb == "patch" && code < 300) {
        (void)f.kube.Mutate(info.gvr, "", "cfg", [](json::Value& o) { o["status"]["currentRevision"] = "cfg-1"; });
      }
    });
    // Only the next patch fails; the second attempt goes through to the server, which is why one
    // wait is enough.
    f.kube.FailNext(c.code, c.reason, c.message, "patch");
    // The list belongs to the test and not to the case, so it must be emptied or the delays of
    // earlier cases would add up.
    waits_.clear();
    async::EventChannel events(10);
    // Uses the client of this case's own server, not the one the test class inherits.
    auto st = InstallConfiguration(Bounded(), *f.client, "cfg", kPackage, c.channel ? &events : nullptr, Recording());
    EXPECT_EQ(waits_, c.waits) << c.name;
    auto got = Drain(events);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      if (c.channel) {
        // Started and success for each of the two phases.
        EXPECT_EQ(got.size(), 4u) << c.name;
      }
    } else {
      // A failed apply returns before the second phase, so the events stop at the installing
      // failure and no waiting event appears.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
      EXPECT_EQ(got, (std::vector<std::string>{"Installing package on development control plane: started",
                                               "Installing package on development control plane: failure"}))
          << c.name;
    }
    if (!c.channel) {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

// The revision stays unhealthy for good, so nothing but the end of the context can stop the loop.
// The apply still reports success, and only the waiting phase fails.
TEST_F(InstallTest, NeverHealthyWaitsUntilTheContextEnds) {
  Put({ConfigRevision("Healthy=False"), Lock({Self()})});
  kube.AfterRequest([&](const fakekube::RequestInfo& info, int code) {
    if (info.verb == "patch" && code < 300) {
      (void)kube.Mutate(info.gvr, "", "cfg", [](json::Value& o) { o["status"]["currentRevision"] = "cfg-1"; });
    }
  });
  // Derived from the bounded context, so the time limit still holds should the cancel below never
  // happen.
  auto [c, cancel] = ctx::WithCancel(Bounded());
  // Keeps its own copy of the cancel function, because the hook is a member and outlives the local
  // one.
  on_wait_ = [cancel = cancel](int n) {
    if (n == 7) cancel();
  };
  async::EventChannel events(10);
  auto st = InstallConfiguration(c, *client, "cfg", kPackage, &events, Recording());
  ASSERT_FALSE(st);
  // The context's own error comes back without a prefix.
  EXPECT_EQ(st.error().Message(), "context canceled");
  // The delay doubles through 500, 1000, 2000 and 4000 ms; the next would be 8000 and is held at
  // the 5 s cap. The seventh wait is the one that cancels, so the list ends there.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                               milliseconds(4000), milliseconds(5000), milliseconds(5000),
                                               milliseconds(5000)}));
  EXPECT_EQ(Drain(events), (std::vector<std::string>{
                               "Installing package on development control plane: started",
                               "Installing package on development control plane: success",
                               "Waiting for package to be ready: started",
                               "Waiting for package to be ready: failure",
                           }));
}

// Reads the deadline from the context that the back-off's sleep receives, since this is the
// context the install made for itself. The revision stays unhealthy, so each case is sure to reach
// a wait.
TEST_F(InstallTest, DeadlineOfTheWait) {
  Put({ConfigRevision("Healthy=False"), Lock({Self()})});
  kube.AfterRequest([&](const fakekube::RequestInfo& info, int code) {
    if (info.verb == "patch" && code < 300) {
      (void)kube.Mutate(info.gvr, "", "cfg", [](json::Value& o) { o["status"]["currentRevision"] = "cfg-1"; });
    }
  });
  auto [caller, cancel_caller] = ctx::WithTimeout({}, std::chrono::minutes(1));
  // A default context has no deadline.
  ctx::Ctx none;
  struct Case {
    std::string name;
    // Points at one of the two contexts above, which live until the test ends.
    const ctx::Ctx* ctx;
    WaitLimit limit;
    // The wait's deadline: none, about the default limit from now, or the caller's.
    enum { kNoDeadline, kDefaultLimit, kCallers } want;
  } cases[] = {
      {"no deadline: the default limit", &none, WaitLimit::kDefault, Case::kDefaultLimit},
      {"no deadline and no default limit: unbounded", &none, WaitLimit::kNone, Case::kNoDeadline},
      {"the caller's deadline is kept", &caller, WaitLimit::kDefault, Case::kCallers},
      {"the caller's deadline is kept without a default limit", &caller, WaitLimit::kNone, Case::kCallers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One element for each wait; an element is itself empty when the context has no deadline.
    std::vector<std::optional<ctx::Clock::time_point>> seen;
    BackoffFactory stop_after_first_wait = [&](std::chrono::nanoseconds cap) {
      return Backoff{.cap = cap, .random = [] { return 0.0; },
                     .sleep = [&](const ctx::Ctx& w, std::chrono::nanoseconds) -> Status {
                       seen.push_back(w.Deadline());
                       // An error from sleep ends the loop, so each case stops at its first wait
                       // and never runs into the limit it is testing.
                       return Fail("stop");
                     }};
    };
    // Taken before the install, because the default limit is counted from some moment during the
    // call.
    auto start = ctx::Clock::now();
    auto st = InstallConfiguration(*c.ctx, *client, "cfg", kPackage, nullptr, stop_after_first_wait, c.limit);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "stop");
    // One wait only: the apply succeeded without a retry, and the readiness loop stopped at its
    // first delay.
    ASSERT_EQ(seen.size(), 1u);
    switch (c.want) {
      case Case::kNoDeadline:
        EXPECT_FALSE(seen[0]);
        break;
      case Case::kDefaultLimit:
        ASSERT_TRUE(seen[0]);
        // The exact moment is not known, but it lies between `start` and now. The deadline must
        // therefore lie between those two times plus the limit.
        EXPECT_GE(*seen[0], start + kDefaultWaitLimit);
        EXPECT_LE(*seen[0], ctx::Clock::now() + kDefaultWaitLimit);
        break;
      case Case::kCallers:
        // An exact match: the install neither shortens nor extends a deadline the caller has set,
        // whichever limit is asked for.
        EXPECT_EQ(seen[0], caller.Deadline());
        break;
    }
  }
  // Comes after the loop, as two cases install under this context and compare with its deadline.
  cancel_caller();
}

}  // namespace
}  // namespace qo::kube_helpers
