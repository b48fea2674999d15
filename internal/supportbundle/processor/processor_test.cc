/*
 * Runs the filter and redaction steps on real files in a temporary folder and checks what is left:
 * the set of files, their JSON content, the file mode and the error texts. A test lays out a small
 * bundle with Put, calls the steps on Root() and reads the outcome back through At. googletest
 * builds a new fixture for each test, so no bundle carries over from one to the next. The last
 * test goes through a packed archive instead, to check that failed or empty runs leave its bytes
 * alone.
 */
#include "internal/supportbundle/processor/processor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lib/fs/fs.h"
#include "lib/json/parse.h"
#include "testing/peer/peer.h"

namespace qo::supportbundle::processor {
namespace {

namespace stdfs = std::filesystem;

// What the temporary folder holds once the work is done: the user's own
// folder, empty.
std::vector<std::string> Listing(const stdfs::path& dir) {
  // Folders are listed as well as files, so a leftover empty folder would show up too.
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.push_back(stdfs::relative(e.path(), dir).string());
  return out;
}
// The single expected entry, for instance "qo-1000" for user id 1000. As Listing is recursive,
// equality also means that this folder has nothing in it.
std::vector<std::string> UserTempOnly() { return {"qo-" + std::to_string(::getuid())}; }

// A file that cannot be read gives "", the same as an empty one.
std::string Read(const stdfs::path& p) { return fs::ReadFile(*fs::NewOsFs(), p.string()).value_or(""); }

// A parse failure is recorded by EXPECT_TRUE but does not stop the test; the caller goes on with a
// null value.
json::Value ReadJSON(const stdfs::path& p) {
  auto v = json::Parse(Read(p));
  EXPECT_TRUE(v) << p << ": " << (v ? "" : v.error().Message());
  return v ? *v : json::Value();
}

// Every file below `dir`, relative.
std::set<std::string> Files(const stdfs::path& dir) {
  // The set sorts the names, which matters because a directory iterator has no fixed order. Empty
  // folders do not appear.
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(stdfs::relative(e.path(), dir).string());
  return out;
}

// `categories` is raw JSON, not a name. CRD("example.org", "widgets") has the metadata name
// "widgets.example.org" and an empty category list.
std::string CRD(const std::string& group, const std::string& plural, const std::string& categories = "[]") {
  return R"({"metadata":{"name":")" + plural + "." + group + R"("},"spec":{"group":")" + group +
         R"(","names":{"plural":")" + plural + R"(","categories":)" + categories + "}}}";
}

// Put and At take paths relative to the bundle root, and Root() is what the steps receive.
class ProcessorTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.Path("support-bundle-1"); }
  void Put(const std::string& rel, const std::string& text) { dir_.Put("support-bundle-1/" + rel, text); }
  stdfs::path At(const std::string& rel) const { return dir_ / ("support-bundle-1/" + rel); }

  peer::TempDir dir_;
  ctx::Ctx ctx_;
};

TEST_F(ProcessorTest, FilterKeepsCrossplaneOnly) {
  // Five CRDs, one per case: two pass by group suffix, "widgets" passes by its category, "gadgets"
  // fails because its category is the singular "composite", and "bare" fails because its group has
  // no dot before "crossplane.io".
  Put("cluster-resources/custom-resource-definitions.json",
      R"({"kind":"CustomResourceDefinitionList","items":[)" + CRD("pkg.crossplane.io", "providers") + "," +
          CRD("spaces.morvane.io", "spaces") + "," + CRD("example.org", "widgets", R"(["managed"])") + "," +
          CRD("example.org", "gadgets", R"(["composite"])") + "," + CRD("crossplane.io", "bare") + "]}");
  Put("cluster-resources/custom-resources/providers.pkg.crossplane.io.json", "[]");
  // The extension plays no part in the comparison, so this ".yaml" file stays along with its CRD.
  Put("cluster-resources/custom-resources/widgets.example.org.yaml", "[]");
  // Its CRD is dropped, so this file goes, while the folder of the same base name two lines below
  // is not compared and stays.
  Put("cluster-resources/custom-resources/gadgets.example.org.json", "[]");
  Put("cluster-resources/custom-resources/custom-resource-errors.json", "[]");
  Put("cluster-resources/custom-resources/gadgets.example.org/ns.json", "[]");
  Put("cluster-resources/namespaces.json", "{}");
  Put("cluster-resources/resources.json", "[]");
  // This folder and nodes.json test the pruning inside cluster-resources; logs tests the one at
  // the root, where top.txt, being a file, remains.
  Put("cluster-resources/pods/ns.json", "{}");
  Put("cluster-resources/nodes.json", "{}");
  Put("logs/ns/p/c.log", "x");
  Put("cluster-info/v.json", "{}");
  Put("execution-data/s.json", "{}");
  Put("top.txt", "x");
  ASSERT_TRUE(FilterCrossplaneResources(ctx_, Root()));
  EXPECT_EQ(Files(Root()), (std::set<std::string>{
                               "cluster-info/v.json",
                               "cluster-resources/custom-resource-definitions.json",
                               "cluster-resources/custom-resources/custom-resource-errors.json",
                               "cluster-resources/custom-resources/gadgets.example.org/ns.json",
                               "cluster-resources/custom-resources/providers.pkg.crossplane.io.json",
                               "cluster-resources/custom-resources/widgets.example.org.yaml",
                               "cluster-resources/namespaces.json",
                               "cluster-resources/resources.json",
                               "execution-data/s.json",
                               "top.txt",
                           }));
  // The vector comparison also checks that the kept CRDs stay in input order.
  // "spaces.spaces.morvane.io" is the plural "spaces" in front of the group "spaces.morvane.io".
  json::Value crds = ReadJSON(At("cluster-resources/custom-resource-definitions.json"));
  std::vector<std::string> names;
  for (const auto& c : crds["items"]) names.push_back(c["metadata"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"providers.pkg.crossplane.io", "spaces.spaces.morvane.io",
                                             "widgets.example.org"}));
  // Masking with perms::all leaves the nine access bits, and owner read plus write is 0600.
  EXPECT_EQ(stdfs::status(At("cluster-resources/custom-resource-definitions.json")).permissions() &
                stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// Without the CRD list the set of kept names is empty, so even a file with a Crossplane group
// goes. The other one stays because its name contains both "custom-resource" and "error".
TEST_F(ProcessorTest, FilterWithoutCRDListDropsEveryClusterScopedFile) {
  Put("cluster-resources/custom-resources/providers.pkg.crossplane.io.json", "[]");
  Put("cluster-resources/custom-resources/x-custom-resource-error.json", "[]");
  ASSERT_TRUE(FilterCrossplaneResources(ctx_, Root()));
  EXPECT_EQ(Files(Root()), (std::set<std::string>{"cluster-resources/custom-resources/x-custom-resource-error.json"}));
}

// One bundle serves all three redaction steps, which work on different files and so do not affect
// one another.
TEST_F(ProcessorTest, RedactsConfigMapsEnvironmentConfigsAndObjectSecrets) {
  constexpr std::string_view kLast = "kubectl.kubernetes.io/last-applied-configuration";
  // The annotation value is JSON text inside a string and repeats data, which is why removing the
  // data member alone would not be enough.
  Put("cluster-resources/configmaps/ns.json",
      R"({"kind":"ConfigMapList","items":[{"metadata":{"name":"c","annotations":{")" + std::string(kLast) +
          R"(":"{\"data\":{\"k\":\"v\"}}"}},"data":{"k":"v"},"binaryData":{"b":"AA=="}}]})");
  // Left as it is by RedactConfigMaps, which rewrites ".json" files; the later comparison of the
  // raw text checks that.
  Put("cluster-resources/configmaps/ns.yaml", "data: {k: v}\n");
  // A bare YAML list, to cover the change of format. The second annotation, keep, shows that just
  // the one key is dropped.
  Put("cluster-resources/custom-resources/environmentconfigs.apiextensions.crossplane.io.yaml",
      "- apiVersion: apiextensions.crossplane.io/v1beta1\n  kind: EnvironmentConfig\n  metadata:\n    name: e\n"
      "    annotations: {" + std::string(kLast) + ": x, keep: z}\n  data: {password: p}\n");
  // The namespaced form, and at the same time the other accepted shape: an object whose items hold
  // the list.
  Put("cluster-resources/custom-resources/environmentconfigs.apiextensions.crossplane.io/ns.json",
      R"({"items":[{"metadata":{"name":"n"},"data":{"k":"v"}}]})");
  // The first object wraps a Secret and has the annotation both on itself and on the observed
  // manifest. The second wraps a ConfigMap and must come through unchanged.
  Put("cluster-resources/custom-resources/objects.kubernetes.crossplane.io.json", R"([
    {"metadata":{"name":"s","annotations":{")" + std::string(kLast) + R"(":"x"}},
     "spec":{"forProvider":{"manifest":{"kind":"Secret","data":{"k":"djE="},"stringData":{"s":"v"}}}},
     "status":{"atProvider":{"manifest":{"kind":"Secret","data":{"k":"djE="},
       "metadata":{"annotations":{")" + std::string(kLast) + R"(":"x"}}}}}},
    {"metadata":{"name":"c"},"spec":{"forProvider":{"manifest":{"kind":"ConfigMap","data":{"k":"v"}}}}}])");
  ASSERT_TRUE(RedactConfigMaps(ctx_, Root()));
  ASSERT_TRUE(RedactEnvironmentConfigs(ctx_, Root()));
  ASSERT_TRUE(RedactProviderKubernetesObjects(ctx_, Root()));

  json::Value cms = ReadJSON(At("cluster-resources/configmaps/ns.json"));
  // Comparing the whole item shows that data and binaryData are gone as keys, not merely empty,
  // and that annotations stays as {}.
  EXPECT_EQ(cms["items"][0], json::Value({{"metadata", {{"name", "c"}, {"annotations", json::Value::object()}}}}));
  EXPECT_EQ(Read(At("cluster-resources/configmaps/ns.yaml")), "data: {k: v}\n");

  // The ".yaml" file has been replaced by a ".json" file, which is read next.
  EXPECT_FALSE(stdfs::exists(At("cluster-resources/custom-resources/environmentconfigs.apiextensions.crossplane.io.yaml")));
  json::Value envs = ReadJSON(At("cluster-resources/custom-resources/environmentconfigs.apiextensions.crossplane.io.json"));
  EXPECT_EQ(envs[0]["data"], json::Value::object());
  EXPECT_EQ(envs[0]["metadata"]["annotations"], json::Value({{"keep", "z"}}));
  json::Value nsenv =
      ReadJSON(At("cluster-resources/custom-resources/environmentconfigs.apiextensions.crossplane.io/ns.json"));
  // The wrapping object with its items is still there after the rewrite.
  EXPECT_EQ(nsenv["items"][0]["data"], json::Value::object());

  json::Value objs = ReadJSON(At("cluster-resources/custom-resources/objects.kubernetes.crossplane.io.json"));
  EXPECT_EQ(objs[0]["spec"]["forProvider"]["manifest"]["data"], json::Value::object());
  EXPECT_EQ(objs[0]["spec"]["forProvider"]["manifest"]["stringData"], json::Value::object());
  EXPECT_EQ(objs[0]["status"]["atProvider"]["manifest"]["data"], json::Value::object());
  EXPECT_EQ(objs[0]["status"]["atProvider"]["manifest"]["metadata"]["annotations"], json::Value::object());
  EXPECT_EQ(objs[0]["metadata"]["annotations"], json::Value::object());
  // The counterpart to the checks above: a manifest of another kind keeps its data.
  EXPECT_EQ(objs[1]["spec"]["forProvider"]["manifest"]["data"]["k"], "v");
}

// Two ways to fail: text that does not parse, and text that parses into the wrong shape.
TEST_F(ProcessorTest, UnreadableFilesNameTheFile) {
  Put("cluster-resources/configmaps/ns.json", "{not json");
  auto st = RedactConfigMaps(ctx_, Root());
  ASSERT_FALSE(st);
  // Only the start is compared, because the parser's own words follow the colon.
  EXPECT_TRUE(st.error().Message().starts_with("failed to unmarshal ConfigMap list from \"" +
                                               At("cluster-resources/configmaps/ns.json").string() + "\": "))
      << st.error().Message();
  // A quoted string is valid JSON but no list, so parsing succeeds and the shape check supplies
  // the fixed cause, which allows an exact comparison.
  Put("cluster-resources/custom-resources/objects.kubernetes.crossplane.io.json", "\"text\"");
  auto obj = RedactProviderKubernetesObjects(ctx_, Root());
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().Message(), "failed to unmarshal supportbundle data from \"" +
                                       At("cluster-resources/custom-resources/objects.kubernetes.crossplane.io.json")
                                           .string() +
                                       "\": not a list of objects");
}

TEST_F(ProcessorTest, ApplyRepacksOrLeavesTheArchive) {
  // Points temporary files at a folder of the test's own, so that the final check can list what
  // Apply left there.
  peer::ScopedEnv tmp("TMPDIR", dir_.Path("tmp"));
  stdfs::create_directory(dir_ / "tmp");
  Put("cluster-resources/configmaps/ns.json", R"({"items":[{"metadata":{"name":"c"},"data":{"k":"v"}}]})");
  ASSERT_TRUE(Repackage(Root(), dir_.Path("b.tar.gz")));
  // The raw archive bytes, so that even a repack with equal content would be noticed if it changed
  // a byte.
  std::string before = Read(dir_ / "b.tar.gz");
  // No steps: the archive is not touched.
  ASSERT_TRUE(Apply(ctx_, dir_.Path("b.tar.gz"), {}));
  EXPECT_EQ(Read(dir_ / "b.tar.gz"), before);
  // A failing step leaves the archive as it was.
  auto failed = Apply(ctx_, dir_.Path("b.tar.gz"),
                      {RedactConfigMaps, [](const ctx::Ctx&, const std::string&) -> Status { return Fail("boom"); }});
  // The ConfigMap step runs before the failing one, so the archive must stay unchanged even though
  // part of the work had already been done.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "processor failed: boom");
  EXPECT_EQ(Read(dir_ / "b.tar.gz"), before);

  ASSERT_TRUE(Apply(ctx_, dir_.Path("b.tar.gz"), {RedactConfigMaps}));
  // Unpacked into a separate folder, because the tree under Root() still holds the data that was
  // packed.
  stdfs::create_directory(dir_ / "out");
  ASSERT_TRUE(Extract(dir_.Path("b.tar.gz"), dir_.Path("out")));
  json::Value cms = ReadJSON(dir_ / "out/support-bundle-1/cluster-resources/configmaps/ns.json");
  EXPECT_FALSE(cms["items"][0].contains("data"));
  // The temporary folders are gone.
  EXPECT_EQ(Listing(dir_ / "tmp"), UserTempOnly());
}

}  // namespace
}  // namespace qo::supportbundle::processor
