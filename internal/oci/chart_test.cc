/*
 * Tests the reference helpers, the chart readers and the default pull. The fixture's fake pull
 * writes a small chart named "mirror" into a numbered folder and records both address and folder,
 * so a test can check what was asked for and that the folders are gone afterwards. The last test
 * uses a real helm binary and a registry to run the default pull from end to end.
 */
#include "internal/oci/chart.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "lib/fs/fs.h"
#include "lib/json/record.h"
#include "testing/chart/helm.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::oci_chart {
namespace {

TEST(TextHelpersTest, Table) {
  EXPECT_EQ(GetArtifactName("a/b/chart"), "chart");
  EXPECT_EQ(GetArtifactName("a/b/image:1.2"), "image-1.2");
  // The colon inside a digest is replaced as well, while the "@" stays.
  EXPECT_EQ(GetArtifactName("a/b/image@sha256:abc"), "image@sha256-abc");
  EXPECT_EQ(RemoveDomainAndOrg("host/org/name:tag"), "name:tag");
  // At most two leading segments are dropped, so a nested group stays in the result.
  EXPECT_EQ(RemoveDomainAndOrg("host/org/group/name:tag"), "group/name:tag");
  EXPECT_EQ(RemoveDomainAndOrg("org/name"), "name");
  EXPECT_EQ(RemoveDomainAndOrg("name:tag"), "name:tag");
  EXPECT_EQ(RemoveDomainAndOrg(""), "");
  auto check = [](std::string c, std::string v) {
    auto cons = semver::Constraints::Parse(c);
    auto ver = semver::Version::Parse(v);
    EXPECT_TRUE(cons && ver);
    return CheckPreReleaseConstraint(*cons, *ver);
  };
  // The constraints see 1.6.0, 1.13.0 and 1.9.0 here. The middle case is refused although a
  // release candidate sorts before its release.
  EXPECT_TRUE(check(">=1.6", "1.6.0-rc.2"));
  EXPECT_FALSE(check("<1.13.0", "1.13.0-rc.1"));
  EXPECT_TRUE(check(">=1.9.0", "1.9.0-rc.1+build"));
}

// The navigator of the tests: values.controlPlanes.k8sVersion.
struct Versions : PathNavigator {
  struct ControlPlanes {
    std::vector<std::string> k8s_version;
    static constexpr std::string_view kName = "controlPlanes";
    static constexpr auto kFields = json::Fields(json::Field(&ControlPlanes::k8s_version, "k8sVersion"));
  };
  struct Root {
    ControlPlanes control_planes;
    static constexpr std::string_view kName = "values";
    static constexpr auto kFields = json::Fields(json::Field(&Root::control_planes, "controlPlanes"));
  };
  Root root;
  Status Decode(std::string_view text) override {
    auto r = json::Unmarshal<Root>(text);
    if (!r) return Fail(r.error());
    // Assigned only after a successful decode, so a failed one leaves the earlier content in
    // place.
    root = *r;
    return Ok();
  }
  Result<std::vector<std::string>> Extractor() const override { return root.control_planes.k8s_version; }
};

class LoadChartTest : public ::testing::Test {
 protected:
  // A pull that copies a chart folder into a new folder under dir_, as the
  // real pull unpacks one.
  PullFunc CopyPull(std::string values) {
    // The returned function holds `this`, so it must not outlive the fixture; `values` is copied
    // because the parameter ends with CopyPull.
    return [this, values](std::string_view address, std::string_view version, std::string_view,
                          std::string_view) -> Result<std::string> {
      pulls_.push_back(std::string(address) + "@" + std::string(version));
      // The counter has already grown by the push above, so the first folder is "pulled1". It
      // belongs to the fixture, so pulls made by separate CopyPull functions still get separate
      // folders.
      std::string out = dir_.Path("pulled" + std::to_string(pulls_.size()));
      // `out` is a full path, but Put is given one below dir_, hence the Base:
      // "pulled1/mirror/Chart.yaml". The "mirror" folder has to match the last segment of the
      // references used in the tests.
      dir_.Put(fs::Join(fs::Base(out), "mirror/Chart.yaml"), "apiVersion: v2\nname: mirror\nversion: 1.0.0\n");
      dir_.Put(fs::Join(fs::Base(out), "mirror/values.yaml"), values);
      dir_.Put(fs::Join(fs::Base(out), "mirror/mirrors.yaml"), "images: []\n");
      dir_.Put(fs::Join(fs::Base(out), "mirror/templates/only-template.yaml"), "kind: X\n");
      folders_.push_back(out);
      return out;
    };
  }
  // Also true when no folder was recorded, so it says something only after a fake pull has run.
  bool AllRemoved() const {
    for (const auto& f : folders_) {
      if (std::filesystem::exists(f)) return false;
    }
    return true;
  }
  peer::TempDir dir_{"qo-oci-chart"};
  std::vector<std::string> pulls_;
  std::vector<std::string> folders_;
};

TEST_F(LoadChartTest, FilesValuesAndCleanup) {
  auto pull = CopyPull("controlPlanes:\n  k8sVersion: [\"1.30\", \"1.31\"]\n");
  auto load = [](std::string_view p) { return chart::Load(p); };
  auto file = GetFileFromChartWith("host/org/mirror", "1.0.0", "mirrors.yaml", "", "", load, pull);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(*file, "images: []\n");
  EXPECT_EQ(pulls_.back(), "oci://host/org/mirror@1.0.0");

  // The template does exist in the pulled folder; the error shows that templates are not among the
  // chart's plain files.
  auto missing = GetFileFromChartWith("host/org/mirror", "1.0.0", "templates/only-template.yaml", "", "", load, pull);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::kNotExist));

  Versions nav;
  auto versions = GetValuesFromChartWith("host/org/mirror", "1.0.0", nav, "", "", load, pull);
  ASSERT_TRUE(versions) << versions.error().Message();
  EXPECT_EQ(*versions, (std::vector<std::string>{"1.30", "1.31"}));

  // A number where the navigator wants a list makes Decode fail, after pull and load have both
  // succeeded.
  Versions wrong;
  auto bad = GetValuesFromChartWith("host/org/mirror", "1.0.0", wrong, "", "", load,
                                    CopyPull("controlPlanes:\n  k8sVersion: 7\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to unmarshal chart values: ", 0), 0u) << bad.error().Message();

  // A tag in the reference names a folder the chart does not have.
  auto tagged = LoadChart("host/org/mirror:1.0.0", "1.0.0", load, pull, "", "");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().Message().rfind("failed to load chart: ", 0), 0u);

  // This pull fails before it makes a folder, so its own message must come through behind the
  // prefix.
  auto failed = LoadChart("host/org/mirror", "1.0.0", load,
                          [](auto, auto, auto, auto) -> Result<std::string> { return Fail("no route"); }, "", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to pull chart: no route");
  // Covers the five folders made above, including those of the failed load and the failed decode.
  EXPECT_TRUE(AllRemoved());
}

TEST_F(LoadChartTest, DefaultPullFromRegistry) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  QO_REQUIRE_REGISTRY(reg, {});
  // The fixture folder is called "certs", but its chart is named cert-manager, which is the name
  // the package file and the reference below use.
  std::string src = testing_chart::CopyFixture("certs", dir_.str());
  auto out = helm.Run({"package", src, "--destination", dir_.Path("pkg")});
  ASSERT_TRUE(out.ok) << out.stderr_text;
  out = helm.Run({"push", dir_.Path("pkg/cert-manager-v1.16.1.tgz"), "oci://" + reg->Host() + "/charts", "--plain-http"});
  ASSERT_TRUE(out.ok) << out.stderr_text;

  // "untar" is the prefix MakeTempDir uses. Comparing the full set before and after shows a
  // leftover folder without having to know its random name.
  auto untar_folders = [] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (e.path().filename().string().rfind("untar", 0) == 0) out.insert(e.path().string());
    }
    return out;
  };
  auto before = untar_folders();
  // The last segment, "cert-manager", equals the chart's name, so LoadChart finds the subfolder
  // that the default pull wrote.
  auto c = LoadChart(reg->Host() + "/charts/cert-manager", "v1.16.1", chart::Load, DefaultPullFunc, "", "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->metadata->app_version, "v1.16.1");
  EXPECT_FALSE((*c)->schema.empty());

  // Called directly, without LoadChart's guard, so the pull itself has to remove its folder when
  // it fails.
  auto missing = DefaultPullFunc("oci://" + reg->Host() + "/charts/nothing", "1.0.0", "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("failed to pull chart: ", 0), 0u);
  EXPECT_EQ(untar_folders(), before) << "no temporary folder is left behind";
}

}  // namespace
}  // namespace qo::oci_chart
