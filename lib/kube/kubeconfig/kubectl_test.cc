// kubectl is the oracle: its view of merged files, its writes after a change
// and its reading of the files we write.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/kube/kubeconfig/codec.h"
#include "lib/kube/kubeconfig/loader.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::kubeconfig {
namespace {

// Runs kubectl and this library on the same files in a temporary folder. The file helpers take
// paths relative to that folder, while Kubectl and the library calls need the absolute ones that
// Path returns.
class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro provides the local `kubectl`, which is kept in a member so that Kubectl can start
    // it later.
    QO_REQUIRE_PEER(kubectl, "kubectl");
    kubectl_ = kubectl;
  }

  std::string Path(std::string_view rel) const { return dir_.Path(rel); }
  void Put(std::string_view rel, std::string_view text) { dir_.Put(rel, text); }
  std::string Get(std::string_view rel) const { return dir_.Get(rel); }

  // Runs kubectl with KUBECONFIG set to `kubeconfig` (files joined by ":")
  // and a private HOME; returns stdout, failing the test on an error.
  std::string Kubectl(const std::vector<std::string>& files, std::vector<std::string> args) {
    std::string list;
    // The separator goes before every file but the first, giving "a:b:c" without an empty item at
    // either end.
    for (const auto& f : files) list += (list.empty() ? "" : ":") + f;
    args.insert(args.begin(), kubectl_);
    proc::Command cmd{.args = args,
                      .extra_env = {"KUBECONFIG=" + list, "HOME=" + Path("home")},
                      .dir = dir_.str()};
    auto res = proc::Run(ctx::Background(), cmd);
    // EXPECT is used because the function returns a string. A command that could not be started
    // gives "", while one that ran and failed still gives its output.
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    if (!res) return "";
    EXPECT_TRUE(res->state.Success()) << "kubectl " << ::testing::PrintToString(args) << ": " << res->stderr_data;
    return res->stdout_data;
  }

  // Three files made by kubectl's own commands, sharing some names.
  std::vector<std::string> MakeThreeFiles(std::string_view sub) {
    // The certificates lie beside the a, b and c folders, not inside them, so their paths are not
    // below the folder of any config file and RelativizePath leaves them absolute.
    std::string s(sub);
    Put(s + "/certs/ca.crt", "ca bytes");
    Put(s + "/certs/client.crt", "cert bytes");
    Put(s + "/certs/client.key", "key bytes");
    std::vector<std::string> a{Path(s + "/a/config")}, b{Path(s + "/b/config")}, c{Path(s + "/c/config")};
    // Cluster "shared" is also set in the second file with another server. Since earlier files
    // win, the merged view must show from-a and none of the second file's settings for it.
    Kubectl(a, {"config", "set-cluster", "shared", "--server=https://from-a:6443"});
    // Embedding stores the certificate bytes in the config, whereas "with-ca-file" below stores
    // the path. The flattened view thus has one cluster to convert and one to leave alone.
    Kubectl(a, {"config", "set-cluster", "only-a", "--server=https://a", "--certificate-authority=" +
                                                                             Path(s + "/certs/ca.crt"),
                "--embed-certs"});
    Kubectl(a, {"config", "set-credentials", "shared", "--token=a-token"});
    Kubectl(a, {"config", "set-context", "shared", "--cluster=shared", "--user=shared", "--namespace=ns-a"});

    Kubectl(b, {"config", "set-cluster", "shared", "--server=https://from-b", "--insecure-skip-tls-verify"});
    Kubectl(b, {"config", "set-cluster", "with-ca-file", "--server=https://b",
                "--certificate-authority=" + Path(s + "/certs/ca.crt"), "--tls-server-name=api.b"});
    Kubectl(b, {"config", "set-credentials", "shared", "--username=b", "--password=pw"});
    Kubectl(b, {"config", "set-credentials", "only-b", "--client-certificate=" + Path(s + "/certs/client.crt"),
                "--client-key=" + Path(s + "/certs/client.key")});
    Kubectl(b, {"config", "set-credentials", "plugin", "--exec-command=/usr/bin/cred",
                "--exec-api-version=client.authentication.k8s.io/v1beta1", "--exec-arg=get", "--exec-arg=token",
                "--exec-env=REGION=eu"});
    Kubectl(b, {"config", "set-context", "to-b", "--cluster=with-ca-file", "--user=only-b"});
    // The first file sets no current context, so this one is the merged value, and "only-c" in the
    // third file is hidden behind it.
    Kubectl(b, {"config", "use-context", "to-b"});

    // Context "shared" already exists in the first file and user "only-b" in the second, so the
    // third file's versions of both must stay invisible in the merge.
    Kubectl(c, {"config", "set-context", "shared", "--cluster=only-a", "--user=only-b", "--namespace=ns-c"});
    Kubectl(c, {"config", "set-context", "only-c", "--cluster=with-ca-file", "--user=plugin"});
    Kubectl(c, {"config", "set-credentials", "only-b", "--token=shadowed"});
    Kubectl(c, {"config", "use-context", "only-c"});
    return {a[0], b[0], c[0]};
  }

  std::string kubectl_;
  peer::TempDir dir_{"qo-kubectl"};
  fs::FsPtr fs_ = fs::NewOsFs();
};

// Keeps the key order of the text, so that comparing dumps also compares the order in which
// kubectl prints fields.
json::OrderedValue ParseOrdered(const std::string& text) {
  auto v = json::ParseOrdered(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::OrderedValue();
}

TEST_F(KubectlTest, MergedViewsMatchKubectl) {
  std::vector<std::string> files = MakeThreeFiles("set");
  // A hand-written fourth file with extensions, which kubectl cannot set.
  Put("set/d/config", R"(apiVersion: v1
kind: Config
extensions:
- name: z.example/state
  extension: {apiVersion: z/v1, kind: State, n: 1}
clusters:
- name: with-ext
  cluster:
    server: https://ext
    extensions:
    - name: spaces.morvane.io/space
      extension: {apiVersion: morvane.io/v1alpha1, kind: SpaceExtension, spec: {cloud: {organization: o}}}
)");
  // Last in the list, so it has the lowest precedence; its names are new and nothing in it is
  // shadowed.
  files.push_back(Path("set/d/config"));

  struct View {
    std::string name;
    std::vector<std::string> flags;
    std::function<void(Config&)> apply;
  };
  // Each row pairs kubectl flags with the library call that must give the same result. Without
  // --raw kubectl hides secrets and certificate data, hence ShortenConfig for the row with no
  // flags.
  std::vector<View> views = {
      {"raw", {"--raw"}, [](Config&) {}},
      {"shortened", {}, [](Config& c) { ShortenConfig(c); }},
      {"minified", {"--raw", "--minify"}, [](Config& c) { ASSERT_TRUE(MinifyConfig(c)); }},
      {"minified for another context",
       {"--raw", "--minify", "--context=shared"},
       [](Config& c) {
         // The override has to come before minifying, because MinifyConfig keeps what the current
         // context refers to. Here that changes from "to-b" to "shared", leaving cluster and user
         // "shared" from the first file.
         c = ApplyOverrides(c, {.current_context = "shared"});
         ASSERT_TRUE(MinifyConfig(c));
       }},
      {"flattened", {"--raw", "--flatten"}, [this](Config& c) { ASSERT_TRUE(FlattenConfig(*fs_, c)); }},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    std::vector<std::string> args = {"config", "view", "-o", "json"};
    args.insert(args.end(), v.flags.begin(), v.flags.end());
    json::OrderedValue want = ParseOrdered(Kubectl(files, args));

    // Paths are compared as they stand in the files. Resolving them would turn relative ones
    // absolute and differ from kubectl's view.
    LoadingRules rules{.precedence = files, .resolve_paths = false};
    auto merged = LoadMerged(*fs_, rules);
    ASSERT_TRUE(merged.has_value()) << merged.error().Message();
    v.apply(*merged);
    // Indented dumps are compared instead of values, so that field order counts and a failure
    // prints a readable difference.
    EXPECT_EQ(json::ToJSON(ToFile(*merged)).dump(2), want.dump(2));
  }
}

TEST_F(KubectlTest, ChangesAreWrittenAsKubectlWritesThem) {
  struct Change {
    std::string name;
    std::vector<std::string> kubectl;
    std::function<void(Config&)> apply;
  };
  // Each row states one edit twice, as a kubectl command and as a change to the merged config.
  // Between them they cover the choice of file: an existing entry goes back to the file it came
  // from, a new cluster or current context goes to the first existing file, and unsetting the
  // current context clears it in the second file, the first that has one.
  std::vector<Change> changes = {
      {"namespace of a context in the third file",
       {"config", "set-context", "only-c", "--namespace=changed"},
       [](Config& c) { c.contexts.at("only-c").namespace_ = "changed"; }},
      {"current context", {"config", "use-context", "shared"}, [](Config& c) { c.current_context = "shared"; }},
      {"current context unset", {"config", "unset", "current-context"}, [](Config& c) { c.current_context = ""; }},
      {"new cluster",
       {"config", "set-cluster", "new", "--server=https://new"},
       [](Config& c) { c.clusters["new"].server = "https://new"; }},
      {"deleted cluster", {"config", "delete-cluster", "shared"}, [](Config& c) { c.clusters.erase("shared"); }},
      {"deleted context of the second file",
       {"config", "delete-context", "to-b"},
       [](Config& c) { c.contexts.erase("to-b"); }},
      {"token of a user of the second file",
       {"config", "set-credentials", "only-b", "--token=xyz"},
       [](Config& c) { c.auth_infos.at("only-b").token = "xyz"; }},
      {"exec arguments",
       {"config", "set-credentials", "plugin", "--exec-arg=other"},
       [](Config& c) { c.auth_infos.at("plugin").exec->args = std::vector<std::string>{"other"}; }},
  };
  // Made once and copied for each change, so every row starts from the same bytes and no edit
  // leaks into the next row.
  std::vector<std::string> made = MakeThreeFiles("made");
  auto copy = [&](const std::string& to) {
    std::filesystem::copy(dir_ / "made", dir_ / to, std::filesystem::copy_options::recursive);
    std::vector<std::string> files;
    for (const char* f : {"/a/config", "/b/config", "/c/config"}) files.push_back(Path(to + f));
    return files;
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& ch = changes[i];
    SCOPED_TRACE(ch.name);
    std::string theirs = "theirs" + std::to_string(i), ours = "ours" + std::to_string(i);
    std::vector<std::string> their_files = copy(theirs);
    std::vector<std::string> our_files = copy(ours);

    // Taken before any change, to detect a rewrite that leaves the content the same.
    std::vector<std::filesystem::file_time_type> our_times;
    for (const auto& f : our_files) our_times.push_back(std::filesystem::last_write_time(f));

    Kubectl(their_files, ch.kubectl);
    // The global file is not read here, because a non-empty env_files takes its place.
    PathOptions opts{.env_files = our_files, .global_file = Path("home/.kube/config")};
    auto start = opts.StartingConfig(*fs_);
    ASSERT_TRUE(start.has_value()) << start.error().Message();
    // The edit is made on a copy of what StartingConfig returned, so entries keep the origins that
    // tell ModifyConfig which file to write.
    Config changed = *start;
    ch.apply(changed);
    auto st = ModifyConfig(*fs_, opts, changed, true);
    ASSERT_TRUE(st.has_value()) << st.error().Message();

    for (size_t k = 0; k < 3; ++k) {
      std::string f = std::string("/") + "abc"[k] + "/config";
      // Compared as text, so key order, quoting and layout must match kubectl too, not just the
      // meaning.
      EXPECT_EQ(Get(ours + f), Get(theirs + f)) << "file " << f;
      // Files the change does not concern are left alone.
      if (Get(theirs + f) == Get("made" + f)) {
        EXPECT_EQ(std::filesystem::last_write_time(our_files[k]), our_times[k]) << "file " << f << " was rewritten";
      }
    }
  }
}

// The opposite direction: the file comes from this library and kubectl has to understand it. The
// values are chosen to be hard to write in YAML.
TEST_F(KubectlTest, KubectlReadsWhatWeWrite) {
  Config c;
  c.clusters["dev"].server = "https://127.0.0.1:6443";
  c.clusters["dev"].certificate_authority_data = {'c', 'a', '\n'};
  c.clusters["dev"].extensions["spaces.morvane.io/space"] =
      json::Value{{"apiVersion", "spaces.morvane.io/v1alpha1"}, {"kind", "SpaceExtension"}};
  c.auth_infos["dev"].token = "true";  // a string that reads as another type unless quoted
  c.auth_infos["exec"].exec = ExecConfig{.command = "cred", .api_version = "client.authentication.k8s.io/v1",
                                         .interactive_mode = "Never"};
  // Unquoted, 0755 reads as a number in YAML, so the namespace survives only if the writer quotes
  // it.
  c.contexts["dev"] = Context{.cluster = "dev", .auth_info = "dev", .namespace_ = "0755"};
  // A colon followed by a space would start a nested mapping unless the name is quoted.
  c.contexts["other: name"] = Context{.cluster = "dev", .auth_info = "exec"};
  c.current_context = "dev";
  // The folder "out" does not exist yet, so this also covers its creation by WriteToFile.
  ASSERT_TRUE(WriteToFile(*fs_, c, Path("out/config")));

  std::vector<std::string> files{Path("out/config")};
  json::OrderedValue theirs = ParseOrdered(Kubectl(files, {"config", "view", "--raw", "-o", "json"}));
  auto ours = LoadFromFile(*fs_, Path("out/config"));
  ASSERT_TRUE(ours.has_value());
  // LoadFromFile stamps every cluster, user and context with the path it read, so the expected
  // config needs the same stamps before the two can be equal.
  EXPECT_EQ(*ours, [&] {
    Config with_origin = c;
    for (auto& [n, e] : with_origin.clusters) e.location_of_origin = Path("out/config");
    for (auto& [n, e] : with_origin.auth_infos) e.location_of_origin = Path("out/config");
    for (auto& [n, e] : with_origin.contexts) e.location_of_origin = Path("out/config");
    return with_origin;
  }());
  EXPECT_EQ(json::ToJSON(ToFile(c)).dump(2), theirs.dump(2));
  // The names come back one per line and sorted, with the quoted one intact.
  EXPECT_EQ(Kubectl(files, {"config", "get-contexts", "-o", "name"}), "dev\nother: name\n");
  EXPECT_EQ(Kubectl(files, {"config", "current-context"}), "dev\n");
}

}  // namespace
}  // namespace qo::kubeconfig
