/*
 * Checks how the Crossplane and Spaces controller versions are read from the Deployments of a fake
 * Kubernetes API server, at two levels. The Fetch tests hand a client straight to the two fetch
 * functions and look at the returned value or error. The VersionCmdTest tests run the command in a
 * sandbox and look at its exit code, stdout and stderr; there the cluster is passed on through
 * home/.kube/config, which has to be written before the run. A failed lookup is an error at the
 * first level, but at the second it becomes "unknown" plus a line on stderr, still with exit code
 * 0.
 */
#include "cmd/qo/version/version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/version/build.h"
#include "lib/json/json.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/client.h"
#include "testing/faultproxy/faultproxy.h"

namespace qo::cmd::version {
namespace {

// A Deployment in "default" with the given labels and first image (none
// when empty).
std::string Deployment(std::string name, std::string labels, std::string image) {
  // The image is put in quotes so that its colons and `@` stay part of one YAML string. The labels
  // are spliced in as they are, so a caller writes them as `key: value` pairs separated by commas.
  std::string containers = image.empty() ? "[]" : "[{name: c, image: \"" + image + "\"}]";
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: " + name + ", namespace: default, labels: {" + labels +
         "}}\nspec: {template: {spec: {containers: " + containers + "}}}\n";
}

// One row of the fetch table: the Deployments to seed and, for each fetch function, either the
// version or the error message. An empty version picks the failure branch in the test, so a row
// cannot expect an empty version as a success.
struct ClusterCase {
  std::string name;
  std::vector<std::string> deployments;
  std::string crossplane;  // empty: the error below
  std::string crossplane_error;
  // Same rule as for `crossplane`: when empty, `spaces_error` is the expected message.
  std::string spaces;
  std::string spaces_error;
};

std::vector<ClusterCase> ClusterCases() {
  // The two functions differ on the prefix: the label 1.20.0 comes back as v1.20.0 for Crossplane,
  // while 1.13.2 comes back unchanged for Spaces. The tag v9.9.9 in the first row shows that the
  // label wins over the image. In reg:5000/crossplane:v1.20@sha256:0123abcd the answer must be
  // v1.20, neither the port 5000 nor the digest's hex.
  return {
      {"labels without and with v",
       {Deployment("crossplane", "app: crossplane, app.kubernetes.io/version: \"1.20.0\"", "xp/crossplane:v9.9.9"),
        Deployment("spaces", "app: spaces-controller, app.kubernetes.io/version: \"1.13.2\"", "")},
       "v1.20.0", "", "1.13.2", ""},
      {"label already with v",
       {Deployment("crossplane", "app: crossplane, app.kubernetes.io/version: v1.19.0", "")},
       "v1.19.0", "", "", "spaces-controller version not found"},
      {"image tag when no label",
       {Deployment("crossplane", "app: crossplane", "xpkg.example/crossplane/crossplane:1.19.1")},
       "v1.19.1", "", "", "spaces-controller version not found"},
      {"tag after a registry port, digest ignored",
       {Deployment("crossplane", "app: crossplane", "reg:5000/crossplane:v1.20@sha256:0123abcd")},
       "v1.20", "", "", "spaces-controller version not found"},
      {"image without tag is skipped",
       {Deployment("a-crossplane", "app: crossplane", "reg:5000/crossplane"),
        Deployment("b-crossplane", "app: crossplane", "crossplane/crossplane@sha256:0123abcd")},
       "", "Crossplane version or image tag not found", "", "spaces-controller version not found"},
      {"nothing labelled", {Deployment("other", "app: other, app.kubernetes.io/version: \"1.0.0\"", "x:1")},
       "", "Crossplane version or image tag not found", "", "spaces-controller version not found"},
  };
}

TEST(Fetch, VersionsFromLabelledDeployments) {
  for (const ClusterCase& c : ClusterCases()) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps the Deployments of one row out of the next, which matters
    // for the rows that expect nothing to be found.
    fakekube::FakeKube kube;
    ASSERT_TRUE(kube.Start());
    for (const auto& d : c.deployments) ASSERT_TRUE(kube.Seed(d));
    auto client = fakekube::ClientFor(kube);
    auto xp = FetchCrossplaneVersion(ctx::Background(), client);
    if (c.crossplane.empty()) {
      ASSERT_FALSE(xp);
      EXPECT_EQ(xp.error().Message(), c.crossplane_error);
    } else {
      // This has to be an ASSERT, since the next line dereferences the result and a failed one
      // holds no version.
      ASSERT_TRUE(xp) << xp.error().Message();
      EXPECT_EQ(*xp, c.crossplane);
    }
    auto sp = FetchSpacesVersion(ctx::Background(), nullptr, client);
    if (c.spaces.empty()) {
      ASSERT_FALSE(sp);
      EXPECT_EQ(sp.error().Message(), c.spaces_error);
    } else {
      ASSERT_TRUE(sp) << sp.error().Message();
      EXPECT_EQ(*sp, c.spaces);
    }
  }
}

// The server lives only in the inner block while its URL is kept in `rc`, so both fetches go to an
// address where it has gone. Only the start of the message is compared, because the rest is the
// transport's own text.
TEST(Fetch, UnreachableClusterFailsBothWithTheListError) {
  kubeconfig::RestConfig rc;
  {
    fakekube::FakeKube kube;
    ASSERT_TRUE(kube.Start());
    rc.host = kube.URL();
  }
  auto client = kube::Client::New(rc);
  // Making the client must succeed even with no server there; the failure has to show up in the
  // fetches below.
  ASSERT_TRUE(client);
  auto xp = FetchCrossplaneVersion(ctx::Background(), *client);
  ASSERT_FALSE(xp);
  EXPECT_TRUE(xp.error().Message().starts_with("could not fetch deployments: ")) << xp.error().Message();
  auto sp = FetchSpacesVersion(ctx::Background(), nullptr, *client);
  ASSERT_FALSE(sp);
  EXPECT_TRUE(sp.error().Message().starts_with("could not fetch deployments: ")) << sp.error().Message();
}

// The kubeconfig of `kube` with a cloud Space extension on its context.
std::string WithCloudExtension(const std::string& kubeconfig) {
  std::string out = kubeconfig;
  std::string marker = "- context:\n";
  // The first match is used, so the extension lands in the first context of the file. The inserted
  // lines are indented by four spaces to become keys inside that `context:` mapping.
  auto at = out.find(marker);
  // An EXPECT, because ASSERT macros return without a value and cannot be used in a function that
  // returns a string.
  EXPECT_NE(at, std::string::npos) << kubeconfig;
  // Without this return the insert position would wrap around: npos plus the marker's 11
  // characters is 10, and the text would land in the middle of the first lines.
  if (at == std::string::npos) return out;
  out.insert(at + marker.size(),
             "    extensions:\n"
             "    - name: spaces.morvane.io/space\n"
             "      extension:\n"
             "        apiVersion: morvane.io/v1alpha1\n"
             "        kind: SpaceExtension\n"
             "        spec: {cloud: {organization: org, space: sp}}\n");
  return out;
}

// googletest makes a new fixture for each test, so tests do not share a sandbox. The loops inside
// one test do share it, and each pass overwrites the kubeconfig of the pass before.
class VersionCmdTest : public testing::Test {
 protected:
  cmdtest::Sandbox sandbox_;
};

TEST_F(VersionCmdTest, ClientOnlyPrintsTheBuild) {
  auto r = sandbox_.Run({"version", "--client", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto v = json::Parse(r.stdout_text);
  ASSERT_TRUE(v) << r.stdout_text;
  // Exactly one key: with --client the report must leave "server" out altogether, not give it as
  // empty or unknown.
  ASSERT_EQ(v->size(), 1u) << r.stdout_text;
  const auto& client = (*v)["client"];
  EXPECT_EQ(client["version"], std::string(qo::version::Version()));
  EXPECT_EQ(client["os"], "linux");
  EXPECT_EQ(client["gitCommit"], std::string(qo::version::GitCommit()));
  EXPECT_EQ(r.stderr_text, "");
}

// Nothing has written a kubeconfig into the sandbox here. Its absence is told on stderr and drops
// the Server section, but the client part is still printed and the exit code stays 0.
TEST_F(VersionCmdTest, NoKubeconfigReportsTheClientAndSucceeds) {
  auto r = sandbox_.Run({"version"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stderr_text, "failed to get kubeconfig\n");
  EXPECT_TRUE(r.stdout_text.starts_with("Client:\n  Version:")) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("  OS/Arch:"), std::string::npos) << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("Server:"), std::string::npos) << r.stdout_text;
  EXPECT_TRUE(r.stdout_text.ends_with("\n")) << r.stdout_text;
}

TEST_F(VersionCmdTest, AKubeconfigThatIsNotARegularFileIsNotRead) {
  // Reading /dev/zero or a FIFO would never end.
  std::string fifo = (sandbox_.Root() / "kubeconfig.fifo").string();
  // Mode 0600 lets the owner read the FIFO, so the refusal expected below cannot come from file
  // permissions.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    // Each path is tried through the flag and through the environment variable, four runs in all,
    // so that neither way of naming the file gets round the check.
    for (const auto& how : {cmdtest::RunOptions{.args = {"version", "--kubeconfig", path}},
                            cmdtest::RunOptions{.args = {"version"}, .env = {{"KUBECONFIG", path}}}}) {
      auto opts = how;
      // A hang turns into a failed `timed_out` check instead of blocking the whole test run.
      opts.timeout = std::chrono::seconds(30);
      auto r = sandbox_.Run(opts);
      EXPECT_FALSE(r.timed_out) << path;
      EXPECT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_EQ(r.stderr_text, "failed to get kubeconfig\n") << path;
    }
  }
}

TEST_F(VersionCmdTest, ServerVersionsFromTheCurrentCluster) {
  struct Case {
    std::string name;
    std::vector<std::string> deployments;
    bool cloud_extension;
    std::string crossplane, spaces;
    std::string stderr_text;
  };
  // The second and third rows both lack a Spaces controller. With the cloud extension on the
  // context that is a normal state, shown as "Morvane Cloud Managed" with nothing on stderr;
  // without it the version is "unknown" and a hint is printed.
  for (const Case& c : std::vector<Case>{
           {"both labelled",
            {Deployment("crossplane", "app: crossplane, app.kubernetes.io/version: \"1.20.0\"", ""),
             Deployment("spaces", "app: spaces-controller, app.kubernetes.io/version: \"1.13.2\"", "")},
            false, "v1.20.0", "1.13.2", ""},
           {"cloud Space without a controller",
            {Deployment("crossplane", "app: crossplane", "crossplane:v1.18.0")}, true, "v1.18.0",
            "Morvane Cloud Managed", ""},
           {"nothing found",
            {},
            false,
            "unknown",
            "unknown",
            "unable to get crossplane version. Is your kubecontext pointed at a control plane?\n"
            "unable to get spaces version. Is your kubecontext pointed at a Space?\n"},
       }) {
    SCOPED_TRACE(c.name);
    fakekube::FakeKube kube;
    ASSERT_TRUE(kube.Start());
    for (const auto& d : c.deployments) ASSERT_TRUE(kube.Seed(d));
    std::string kc = kube.Kubeconfig();
    if (c.cloud_extension) kc = WithCloudExtension(kc);
    sandbox_.WriteFile("home/.kube/config", kc);

    auto r = sandbox_.Run({"version", "--format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    auto v = json::Parse(r.stdout_text);
    ASSERT_TRUE(v) << r.stdout_text;
    EXPECT_EQ((*v)["server"]["crossplaneVersion"], c.crossplane) << r.stdout_text;
    EXPECT_EQ((*v)["server"]["spacesControllerVersion"], c.spaces) << r.stdout_text;

    // The same cluster is asked again for the text form. JSON gives the exact values, while this
    // run checks the layout: "Server:" starts a line of its own, and the Spaces version ends the
    // output.
    auto text = sandbox_.Run({"version"});
    ASSERT_EQ(text.exit_code, 0) << text.Describe();
    EXPECT_NE(text.stdout_text.find("\nServer:\n  Crossplane Version:"), std::string::npos) << text.stdout_text;
    EXPECT_TRUE(text.stdout_text.ends_with(c.spaces + "\n")) << text.stdout_text;
  }
}

TEST_F(VersionCmdTest, HostileServerRepliesGiveErrorLinesNotAnAbort) {
  // A 404 whose body is {"kind":5} once made qo abort with status 134 (a
  // throwing JSON accessor on the reply).
  struct Case {
    std::string name;
    fakekube::Reply reply;
  };
  for (const Case& c : std::vector<Case>{
           {"404 kind of another type", {404, R"({"kind":5})"}},
           {"404 status without fields", {404, R"({"kind":"Status"})"}},
           {"500 html page", {500, "<html>oops</html>", "text/html"}},
           {"200 truncated list", {200, R"({"kind":"DeploymentList","items":[{"metadata":)"}},
           {"200 items of another type", {200, R"({"kind":"DeploymentList","items":{"a":1}})"}},
           {"200 not an object", {200, "[1,2]"}},
       }) {
    SCOPED_TRACE(c.name);
    fakekube::FakeKube kube;
    ASSERT_TRUE(kube.Start());
    kube.OnRequest([&](const fakekube::RequestInfo& info) -> std::optional<fakekube::Reply> {
      // Only list requests get the bad reply; for other verbs the handler gives no reply of its
      // own.
      if (info.verb == "list") return c.reply;
      return std::nullopt;
    });
    sandbox_.WriteFile("home/.kube/config", kube.Kubeconfig());
    auto r = sandbox_.Run({"version", "--format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    // Both hints are expected, since the Crossplane and the Spaces lookup each meet the bad list.
    // Stdout must still be complete JSON, which is parsed next.
    EXPECT_EQ(r.stderr_text,
              "unable to get crossplane version. Is your kubecontext pointed at a control plane?\n"
              "unable to get spaces version. Is your kubecontext pointed at a Space?\n");
    auto v = json::Parse(r.stdout_text);
    ASSERT_TRUE(v) << r.stdout_text;
    EXPECT_EQ((*v)["server"]["crossplaneVersion"], "unknown") << r.stdout_text;
  }
}

// An API server whose replies never end, never stop growing or contradict
// themselves: the version report gives up on the server within the idle
// limit plus two seconds, under 100 MB of memory, and an interrupt ends it
// within a second.
TEST_F(VersionCmdTest, HostileServerRepliesEndWithinTheBounds) {
  using faultproxy::Mode;
  // A short idle limit keeps the test quick, as the allowed run time is counted from it.
  sandbox_.SetEnv("QO_HTTP_IDLE_TIMEOUT", "3s");
  for (Mode mode : {Mode::kEndlessTrailers, Mode::kGzipBomb, Mode::kEndlessContinue, Mode::kDripHead,
                    Mode::kDripBody, Mode::kTwoContentLengths}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Only the first question (Crossplane's deployments) meets the mode;
    // nothing listens behind the proxy for the second.
    faultproxy::FaultProxy proxy(0, {.rules = {{.method = "GET", .path = "crossplane", .mode = mode}}});
    ASSERT_TRUE(proxy.Start());
    sandbox_.WriteFile("home/.kube/config", fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: hostile
  cluster:
    server: http://{}
contexts:
- name: hostile
  context:
    cluster: hostile
    user: hostile
current-context: hostile
users:
- name: hostile
  user: {{}}
)",
                                                         proxy.Host()));
    // The proxy's state is passed as a lambda, so it is read when the helper calls it and not when
    // the arguments are built.
    cmdtest::ExpectBounded(sandbox_, {.args = {"version"}},
                           {.exit_code = 0, .names = "unable to get crossplane version"},
                           [&] { return proxy.Answered(); });
  }
}

}  // namespace
}  // namespace qo::cmd::version
