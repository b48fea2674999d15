// qo project run and qo project stop through the built program. The local
// control plane is the stand-in kind's (node containers on the test engine,
// the cluster's API a fakekube that plays Crossplane's package manager),
// KVD comes from a fixture chart in a test registry, the registry container
// runs the real docker-registry; kubectl and helm read back what the run
// made through the kubeconfig it wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "internal/project/projecttest/fixtures.h"
#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "lib/yaml/reader.h"
#include "testing/chart/helm.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/dockerd/dockerd.h"
#include "testing/fakekube/packages.h"
#include "testing/fakekube/sandbox.h"
#include "testing/fakekube/space.h"
#include "testing/kind/kind.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::cmd::project::run {
namespace {

namespace stdfs = std::filesystem;
namespace projecttest = qo::project::projecttest;

// Names a repository that the local runs do not push to: the local test finds its images in the
// registry folder on disk instead.
constexpr std::string_view kRepository = "xpkg.example.io/acme/demo";

// Writes the test project into the sandbox's work folder, its images
// mirrored from `mirror` (the maker's images of the local control plane).
void WriteProject(const cmdtest::Sandbox& sb, const std::string& mirror) {
  // The ASSERT macros return from the enclosing function without a value, so this helper has to
  // stay void.
  ASSERT_TRUE(projecttest::WriteProject(sb.WorkDir().string(), {.repository = std::string(kRepository), .functions = 1}));
  // The fixture's project file is read back and changed rather than written anew, so its other
  // fields stay as the fixture made them.
  auto text = sb.ReadFile("work/morvane.yaml");
  ASSERT_TRUE(text);
  auto doc = yaml::YAMLToJSON(*text);
  ASSERT_TRUE(doc) << doc.error().Message();
  (*doc)["spec"]["imageConfig"] = json::Value::array(
      {{{"matchImages", json::Value::array({{{"type", "Prefix"}, {"prefix", "xpkg.morvane.io/morvane"}}})},
        {"rewriteImage", {{"prefix", mirror + "/morvane"}}}}});
  sb.WriteFile("work/morvane.yaml", doc->dump(2));  // JSON is YAML
}

// Covers refusals that come from DoAfterApply, and the matching one of the stop command. Each case
// expects exit code 1, the start of the error text and an empty standard output, which shows that
// no step was reported.
TEST(ProjectRunRefusalsTest, BeforeAnythingStarts) {
  cmdtest::Sandbox sb;
  ASSERT_TRUE(projecttest::WriteProject(sb.WorkDir().string(), {.repository = std::string(kRepository), .functions = 0}));
  // A folder that exists but holds no YAML file, for the init resources case.
  sb.WriteFile("work/empty/readme.md", "no YAML here");
  sb.WriteFile("elsewhere/readme.md", "no project here");
  std::string elsewhere = (sb.Root() / "elsewhere").string();
  // An empty dir leaves the choice of folder to the sandbox. The expected paths show that this is
  // its work folder: the argument "empty" is reported as the path of empty inside WorkDir().
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string dir;
    std::string stderr_prefix;
  };
  // Expected texts that end in a newline pin the whole first line. Those that end in a colon and a
  // space stop there, because the cause that follows is not part of what is tested.
  std::vector<Case> cases = {
      {"the reserved annotation",
       {"project", "run", "--control-plane-annotation", "morvane.io/development-control-plane=false"},
       "",
       "qo: error: annotation \"morvane.io/development-control-plane\" is reserved and may not be set\n"},
      {"init resources without a YAML file",
       {"project", "run", "--init-resources", "empty"},
       "",
       "qo: error: failed to read init resources from " + (sb.WorkDir() / "empty").string() + ": "},
      {"extra resources that are not there",
       {"project", "run", "--extra-resources", "missing.yaml"},
       "",
       "qo: error: failed to read extra resources from " + (sb.WorkDir() / "missing.yaml").string() + ": "},
      {"run outside a project", {"project", "run"}, elsewhere, "qo: error: this is not a project directory\n"},
      {"stop outside a project", {"project", "stop", "--force"}, elsewhere,
       "qo: error: this is not a project directory\n"},
      {"a project file in another folder that is none",
       {"project", "run", "-f", "elsewhere/morvane.yaml"},
       sb.Root().string(),
       "qo: error: this is not a project directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = sb.Run({.args = c.args, .dir = c.dir});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // Compares the start alone, so a case may leave the tail of the message open.
    EXPECT_TRUE(r.stderr_text.starts_with(c.stderr_prefix)) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
  }
}

// Sets up a local control plane's surroundings for each test: the peers, a sandbox configured to
// use them, and a project with one function and some resources. The members are destroyed in
// reverse order, so the peers go before the sandbox, the Helm helper and the temporary folder that
// they were started with. Keep that order when adding members.
class ProjectRunLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_LOCAL_CONTROL_PLANE_PEERS(d, helm_);
    // The daemon is borrowed, not owned; Docker() needs it after SetUp has returned.
    daemon_ = d;
    auto peers = kind::LocalControlPlanePeers::Start(*d, helm_, dir_.str());
    ASSERT_TRUE(peers) << peers.error().Message();
    peers_ = std::move(*peers);
    ASSERT_TRUE(peers_->Configure(sb_));
    // Needs the started peers, since the image rewrite in the project file points at their
    // registry.
    WriteProject(sb_, peers_->RegistryHost());
    // The init resource is passed as a file and the extra one as a folder, so that a single run
    // covers both forms.
    sb_.WriteFile("work/init.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: before, namespace: default}\n");
    sb_.WriteFile("work/extra/after.yaml",
                  "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: after, namespace: default}\ndata: {a: b}\n");
  }

  // A peer run with the sandbox's kubeconfig; its standard output.
  std::string Peer(std::vector<std::string> args) {
    // KUBECONFIG points at the sandbox's file, so a successful read also shows that the file
    // written by the run works.
    auto r = proc::Run(ctx::Background(), {.args = args, .extra_env = {"KUBECONFIG=" + sb_.Kubeconfig().string()}});
    EXPECT_TRUE(r && r->state.Success()) << (r ? r->stderr_data : r.error().Message());
    return r ? r->stdout_data : "";
  }
  // Returns an empty string on failure as well as for empty output. Tests that expect "" rely on
  // the EXPECT here to tell the two apart.
  std::string Docker(std::vector<std::string> args) {
    auto out = daemon_->Docker(ctx::Background(), std::move(args));
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : "";
  }

  // Holds the peers' files and the registry folders of the runs, so it is declared first and
  // removed last.
  peer::TempDir dir_{"qo-project-run"};
  testing_chart::Helm helm_;
  dockerd::Daemon* daemon_ = nullptr;
  cmdtest::Sandbox sb_;
  std::unique_ptr<kind::LocalControlPlanePeers> peers_;
};

// Follows one control plane through its life: created by the first run, reused by the second,
// removed by a stop and not found by the next stop. The parts build on each other, which is why
// the exit codes are checked with ASSERT.
TEST_F(ProjectRunLocalTest, RunThenStop) {
  auto r = sb_.Run({.args = {"project", "run", "--local", "--init-resources", "init.yaml", "--extra-resources",
                             "extra", "--local-registry-path", dir_.Path("registries")},
                    .timeout = std::chrono::minutes(5)});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The project demo gives the cluster qo-demo, and kind puts "kind-" before the cluster name to
  // form the context name.
  EXPECT_TRUE(r.stdout_text.ends_with("Kubeconfig updated. Current context is \"kind-qo-demo\".\n")) << r.stdout_text;
  // Looks for each finished step on its own and does not check their order.
  for (const char* step : {"Creating local development control plane", "Loading packages into control plane",
                           "Applying init resources", "Installing package on development control plane",
                           "Waiting for package to be ready", "Applying extra resources"}) {
    EXPECT_NE(r.stdout_text.find(std::string("\u2713 ") + step + "\n"), std::string::npos) << step;
  }

  // The kubeconfig it wrote has the control plane as its current context,
  // is the user's alone, and reaches what the run made.
  std::string contexts = Peer({"kubectl", "config", "get-contexts", "--no-headers"});
  // The columns are the current marker, the context, its cluster and its user. The star ties the
  // match to the current context, and kind gives the other three the same name.
  EXPECT_TRUE(std::regex_search(contexts, std::regex(R"((^|\n)\*\s+kind-qo-demo\s+kind-qo-demo\s+kind-qo-demo)")))
      << contexts;
  // Masks with perms::all, so the comparison covers the read, write and execute bits: 0600 lets
  // the owner read and write and gives others nothing.
  EXPECT_EQ(stdfs::status(sb_.Kubeconfig()).permissions() & stdfs::perms::all, stdfs::perms(0600));
  std::string package = Peer({"kubectl", "get", "configurations.pkg.crossplane.io", "demo", "-o",
                              "jsonpath={.spec.package}"});
  // Without --tag the run generates one: v0.0.0- and exactly ten digits, as in v0.0.0-1234567890.
  // The digits differ between runs, so a pattern is used.
  EXPECT_TRUE(std::regex_match(package, std::regex(std::string(kRepository) + R"(:v0\.0\.0-\d{10})"))) << package;
  // Finding both names shows that the init and the extra resources reached the same cluster.
  EXPECT_EQ(Peer({"kubectl", "get", "configmaps", "before", "after", "-n", "default", "-o",
                  "jsonpath={.items[*].metadata.name}"}),
            "before after");
  // Lists the releases of all namespaces, so the size check below also rules out a second release
  // elsewhere.
  auto releases = json::Value::parse(
      helm_.Run({"list", "-A", "-o", "json"}, {"KUBECONFIG=" + sb_.Kubeconfig().string()}).stdout_text, nullptr,
      false);
  ASSERT_TRUE(releases.is_array()) << releases.dump();
  ASSERT_EQ(releases.size(), 1u) << releases.dump();
  EXPECT_EQ(releases[0]["name"], "crossplane");
  EXPECT_EQ(releases[0]["namespace"], "crossplane-system");
  EXPECT_EQ(releases[0]["status"], "deployed");
  // The packages went into the local registry, not to the repository's.
  EXPECT_TRUE(stdfs::exists(dir_.Path("registries/qo-demo/acme/demo/index.json")));

  // A second run reuses the control plane and installs the tag it is given.
  r = sb_.Run({.args = {"project", "run", "--local", "--tag", "v1.2.3", "--no-update-kubeconfig",
                        "--local-registry-path", dir_.Path("registries")},
               .timeout = std::chrono::minutes(5)});
  // The reads after this run still go through the kubeconfig of the first one, which is valid
  // because the cluster is the same.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text.find("Kubeconfig updated"), std::string::npos) << r.stdout_text;
  // Here the tag is known, so the whole reference is compared. A value left over from the first
  // run would fail.
  EXPECT_EQ(Peer({"kubectl", "get", "configurations.pkg.crossplane.io", "demo", "-o", "jsonpath={.spec.package}"}),
            std::string(kRepository) + ":v1.2.3");

  // Stop removes the cluster, the registry container and its folder.
  r = sb_.Run({"project", "stop", "--force", "--local"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Development control plane stopped.\n");
  // Lists stopped containers too, because of -a, so a container that was stopped but not removed
  // would show up.
  EXPECT_EQ(Docker({"ps", "-a", "--format", "{{.Names}}"}), "");
  EXPECT_FALSE(stdfs::exists(dir_.Path("registries/qo-demo")));
  // Stopping twice is no error: the exit code stays 0 and the message alone differs.
  r = sb_.Run({"project", "stop", "--force", "--local"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Development control plane not found.\n");
}

// A registry that cannot start: the run fails, and neither it nor the stop
// after it leaves the registry's folder with its key behind.
TEST_F(ProjectRunLocalTest, ARegistryThatDoesNotStartLeavesNoKey) {
  // Adds a rule to the project file that SetUp wrote, keeping the first one, so the node image can
  // still be pulled.
  auto text = sb_.ReadFile("work/morvane.yaml");
  ASSERT_TRUE(text);
  auto doc = yaml::YAMLToJSON(*text);
  ASSERT_TRUE(doc) << doc.error().Message();
  // The registry's image alone is looked for where there is none.
  json::Value missing = {
      {"matchImages", json::Value::array({{{"type", "Prefix"}, {"prefix", "xpkg.morvane.io/morvane/olareg"}}})},
      {"rewriteImage", {{"prefix", peers_->RegistryHost() + "/missing/olareg"}}}};
  (*doc)["spec"]["imageConfig"].push_back(missing);
  // The registry image now matches two rules, the general prefix and this longer one. The test
  // depends on the longer one being used, which leads to a name the registry does not hold.
  sb_.WriteFile("work/morvane.yaml", doc->dump(2));
  auto r = sb_.Run({.args = {"project", "run", "--local", "--local-registry-path", dir_.Path("registries")},
                    .timeout = std::chrono::minutes(5)});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // Checks that the run failed at the registry container and not at an earlier step, which would
  // make the key check below meaningless.
  EXPECT_THAT(r.stderr_text, ::testing::HasSubstr("failed to start registry container")) << r.Describe();
  // Checked before the stop, so it is the failed run itself that must have left no key.
  EXPECT_FALSE(stdfs::exists(dir_.Path("registries/qo-demo/.certs/tls.key")));
  r = sb_.Run({"project", "stop", "--force", "--local"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The message is the one for a control plane that was found, so a failed run still leaves
  // something for the stop to clear away.
  EXPECT_EQ(r.stdout_text, "Development control plane stopped.\n");
  EXPECT_FALSE(stdfs::exists(dir_.Path("registries/qo-demo")));
  EXPECT_EQ(Docker({"ps", "-a", "--format", "{{.Names}}"}), "");
}

// Without kind on PATH: the run says that kind must be there, and a stop
// finds nothing to stop.
TEST_F(ProjectRunLocalTest, WithoutKind) {
  // Cuts off the first PATH entry: "/a:/usr/bin" becomes "/usr/bin". Without a colon, npos + 1
  // wraps to 0 and the path stays whole.
  std::string path = sb_.Env().at("PATH");
  sb_.SetEnv("PATH", path.substr(path.find(':') + 1));  // without the stand-in's folder
  auto r = sb_.Run({.args = {"project", "run", "--local"}, .timeout = std::chrono::minutes(5)});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // Stops after "exec: ", since the system's own wording of the cause follows.
  EXPECT_THAT(r.stderr_text, ::testing::HasSubstr("a local development control plane needs kind: put the \"kind\" "
                                                  "executable on PATH (see https://kind.sigs.k8s.io): exec: "));
  r = sb_.Run({"project", "stop", "--force", "--local"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Development control plane not found.\n");
}

// Runs that push: a control plane in a group of a fake Space (created by
// the run, or the current context's), the packages pushed to a real
// registry, kubectl reading back through the kubeconfig the run wrote.
class ProjectRunSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // kubectl is looked for first, before a registry or a Space is started for nothing.
    if (!peer::FindProgram("kubectl")) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage("kubectl"));
    }
    QO_REQUIRE_REGISTRY(reg, {});
    reg_ = std::move(reg);
    ASSERT_TRUE(space_.Start());
    // The group that the kubeconfig stands in for these tests; created control planes land here
    // too.
    ASSERT_TRUE(space_.AddGroup("team"));
    ASSERT_TRUE(space_.Hub().Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: morvane-system}\n"));
    // Offers one version of each major line, so that both project formats find a match: 1.x for
    // v1alpha1 and 2.x for v2alpha1.
    ASSERT_TRUE(space_.Hub().Seed(
        "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: crossplane-versions-public, namespace: morvane-system}\n"
        "data:\n  versions: |\n    - 1.20.0\n    - 2.0.0\n"));
    // An existing control plane for the runs that use the current context. It does not pass
    // through the hook below, so its package manager is started by hand.
    auto src = space_.AddControlPlane("team", "src");
    ASSERT_TRUE(src) << src.error().Message();
    ASSERT_TRUE(fakekube::PlayPackageManager(**src));
    ASSERT_TRUE((*src)->Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: crossplane-system}\n"));
    // A control plane the run creates gets an API of its own, plays
    // Crossplane's package manager and is ready at once.
    space_.Hub().AfterRequest([this](const fakekube::RequestInfo& info, int code) {
      // Reacts to successful creations of control planes alone; reads, other resources and refused
      // requests pass by.
      if (info.verb != "create" || info.gvr.resource != "controlplanes" || code >= 300) return;
      auto created = json::Value::parse(info.body, nullptr, false);
      std::string name = created["metadata"]["name"];
      // The request body supplies just the name. The stored object is the one extended, so
      // whatever the server added to it is kept.
      auto stored = space_.Hub().Get(kControlPlanes, info.namespace_, name);
      auto api = space_.AddControlPlane(info.namespace_, name);
      if (!stored || !api || !fakekube::PlayPackageManager(**api)) return;
      json::Value ready = *stored;
      // The condition is written after the API and its package manager are in place, so a control
      // plane that reports ready can already be used.
      ready["status"]["conditions"] = json::Value::array({{{"type", "Ready"}, {"status", "True"}}});
      (void)space_.Hub().Put(ready);
    });
  }

  // Both are looked up in different places: control planes in the Space's hub, configurations in
  // the API of a single control plane.
  static inline const fakekube::GVR kControlPlanes{"spaces.morvane.io", "v1beta1", "controlplanes"};
  static inline const fakekube::GVR kConfigurations{"pkg.crossplane.io", "v1", "configurations"};
  std::unique_ptr<registry::Registry> reg_;
  // Shared by the cases of a test, so control planes made by an earlier case are still there for
  // later ones. The control plane names differ for that reason.
  fakekube::FakeSpace space_{{.token = "space-token"}};
};

// Runs the pushing path for a created control plane, the current context and an old project
// format, and then the declined confirmation. Each run has a fresh sandbox, while registry and
// Space are shared.
TEST_F(ProjectRunSpaceTest, PushedAndInstalled) {
  std::string repo = reg_->Host() + "/acme/demo";
  std::string hint =
      "Consider upgrading to v2alpha1 project format for Crossplane v2 features. Run 'qo project upgrade' to "
      "upgrade.\n";
  struct Case {
    std::string label;
    std::string api_version;
    std::string place;  // where the kubeconfig stands in the Space
    std::vector<std::string> flags;
    std::string control_plane;  // the one that gets the Configuration
    // Also stands for "the run created this control plane": the checks on the reserved annotation
    // and the creation step hang on it.
    bool kubeconfig_updated;
  };
  // The first case gets its name from the project, qo- and demo; the second uses the seeded src;
  // the third takes the name from its flag.
  std::vector<Case> cases = {
      {"a control plane created in the current group", "meta.dev.morvane.io/v2alpha1", "team", {}, "qo-demo", true},
      {"the current context, asked for no confirmation", "meta.dev.morvane.io/v2alpha1", "team/src",
       {"--use-current-context", "--skip-control-plane-check"}, "src", false},
      {"a v1alpha1 project file", "meta.dev.morvane.io/v1alpha1", "team", {"--control-plane-name", "qo-old"}, "qo-old",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cmdtest::Sandbox sb;
    fakekube::UseSpaceProfile(sb, space_, {});
    fakekube::EnterSpace(sb, c.place);
    ASSERT_TRUE(projecttest::WriteProject(sb.WorkDir().string(),
                                          {.repository = repo, .api_version = c.api_version, .functions = 0}));
    // Kept for the case that must leave the file unchanged.
    auto before = sb.ReadFile("home/.kube/config");
    std::vector<std::string> args = {"project", "run"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = sb.Run({.args = args, .timeout = std::chrono::minutes(3)});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();

    // The Configuration names the pushed tag, which the registry holds.
    fakekube::FakeKube* api = space_.ControlPlane("team", c.control_plane);
    // For a created control plane, a null here means that the hook in SetUp did not run to its
    // end.
    ASSERT_NE(api, nullptr);
    auto cfg = api->Get(kConfigurations, "", "demo");
    ASSERT_TRUE(cfg) << r.Describe();
    std::string package = (*cfg)["spec"]["package"];
    std::smatch tag;
    // The inner group captures the tag without the repository, for the look into the registry's
    // storage below.
    ASSERT_TRUE(std::regex_match(package, tag, std::regex(repo + R"(:(v0\.0\.0-\d{10}))"))) << package;
    // Reads the registry's storage on disk, where a tag exists as a link file under its
    // repository. This shows a real push, independent of what the run printed.
    EXPECT_TRUE(stdfs::exists(stdfs::path(reg_->StorageDir()) / "docker/registry/v2/repositories/acme/demo/_manifests/tags" /
                              tag[1].str() / "current/link"))
        << package;
    // Loading is the step of a local control plane; here the packages have to be pushed instead.
    EXPECT_EQ(r.stdout_text.find("Loading packages into control plane"), std::string::npos) << r.stdout_text;

    std::string last_lines;
    if (c.kubeconfig_updated) {
      auto stored = space_.Hub().Get(kControlPlanes, "team", c.control_plane);
      ASSERT_TRUE(stored);
      // Annotation values are strings, so this compares with the text "true" and not with a
      // boolean.
      EXPECT_EQ((*stored)["metadata"]["annotations"]["morvane.io/development-control-plane"], "true");
      EXPECT_NE(r.stdout_text.find("\u2713 Creating development control plane in Spaces\n"), std::string::npos)
          << r.stdout_text;
      // kubectl reaches the control plane through the context the run made current.
      auto env = std::vector<std::string>{"KUBECONFIG=" + sb.Kubeconfig().string()};
      auto current = proc::Run(ctx::Background(), {.args = {"kubectl", "config", "current-context"}, .extra_env = env});
      ASSERT_TRUE(current && current->state.Success());
      // kubectl ends its output with a newline, which must not get into the expected text.
      std::string context = current->stdout_data.substr(0, current->stdout_data.find('\n'));
      auto got = proc::Run(ctx::Background(), {.args = {"kubectl", "get", "configurations.pkg.crossplane.io", "demo",
                                                        "-o", "jsonpath={.spec.package}"},
                                               .extra_env = env});
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->state.Success()) << got->stderr_data;
      EXPECT_EQ(got->stdout_data, package);
      // Built from the context that kubectl reports, so the run's closing message is checked
      // against the file and not just against itself.
      last_lines = "\U0001F680 Development control plane running in Morvane Spaces.\n"
                   "Connect to the development control plane with 'qo ctx disconnected/space/team/" +
                   c.control_plane + "'.\nKubeconfig updated. Current context is \"" + context + "\".\n";
    } else {
      // Compares the whole content, so even a rewrite with the same meaning but another layout
      // would fail.
      EXPECT_EQ(sb.ReadFile("home/.kube/config"), before);
      EXPECT_EQ(r.stdout_text.find("Kubeconfig updated"), std::string::npos) << r.stdout_text;
    }
    // The hint comes after the kubeconfig message, with either the symbol or INFO: in front of it;
    // both forms are accepted.
    if (c.api_version.ends_with("v1alpha1")) {
      EXPECT_TRUE(r.stdout_text.ends_with(last_lines + "\u2139\ufe0f " + hint) ||
                  r.stdout_text.ends_with(last_lines + "INFO: " + hint))
          << r.stdout_text;
    } else {
      EXPECT_TRUE(r.stdout_text.ends_with(last_lines)) << r.stdout_text;
      // For the current context last_lines is still empty, so in that case this is the check that
      // counts.
      EXPECT_EQ(r.stdout_text.find("Consider upgrading"), std::string::npos) << r.stdout_text;
    }
  }

  // Without --skip-control-plane-check the current context is used only
  // when the user says yes; the answer's default is no.
  cmdtest::Sandbox sb;
  fakekube::UseSpaceProfile(sb, space_, {});
  fakekube::EnterSpace(sb, "team/src");
  ASSERT_TRUE(projecttest::WriteProject(sb.WorkDir().string(), {.repository = repo, .functions = 0}));
  // Counts the requests before the run, because the earlier case has already used this control
  // plane.
  size_t requests = space_.ControlPlane("team", "src")->Requests().size();
  // The answer is a bare Enter, so the question's default decides. The run gets a terminal because
  // it has to ask.
  auto r = sb.Run({.args = {"project", "run", "--use-current-context"},
                   .dialogue = {{"Are you sure you want to use kubeconfig context \"morvane\"?", "\r"}},
                   .tty = true,
                   .columns = 200});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stdout_text.find("Running a project on an existing control plane can be destructive.\n"),
            std::string::npos)
      << r.Describe();
  // Looked for in the standard output, which in a terminal run holds the error text too.
  EXPECT_NE(r.stdout_text.find("qo: error: operation canceled"), std::string::npos) << r.Describe();
  // An unchanged count shows that declining stops the run before it sends even a read to the
  // control plane.
  EXPECT_EQ(space_.ControlPlane("team", "src")->Requests().size(), requests);
}

}  // namespace
}  // namespace qo::cmd::project::run
