/*
 * Checks the version filters, the parsed repository URL and the tag resolution, using charts built
 * in memory so that nothing is pulled. The tag cases run through one loop, which fills a fresh
 * chart, calls V2RuntimeTagsFromChart and compares either both tags or the start of the error
 * text.
 */
#include "internal/kvd/versions.h"

#include <gtest/gtest.h>

namespace qo::kvd {
namespace {

TEST(VersionFilterTest, Table) {
  for (const char* v : {"2.0.2-qo.1", "1.20.0-qo.12"}) EXPECT_TRUE(StableVersionFilter(v)) << v;
  // A leading "v" is refused here even though the resolved image tags carry one.
  for (const char* v : {"v2.0.2-qo.1", "2.0.2", "2.0.2-qo.1.1", "2.0.2-rc.1", "2.0-qo.1", ""}) {
    EXPECT_FALSE(StableVersionFilter(v)) << v;
  }
  EXPECT_TRUE(UnstableVersionFilter(""));
  EXPECT_TRUE(UnstableVersionFilter("anything"));
  EXPECT_EQ(ChartRepoURL().scheme, "oci");
  EXPECT_EQ(ChartRepoURL().String(), kChartRepoURL);
}

TEST(RuntimeTagsTest, Table) {
  struct Case {
    std::string label;
    nlohmann::json values;
    std::string app_version;
    // False leaves the chart without metadata, which must act like an empty appVersion.
    bool metadata = true;
    // A non-empty error marks a case that must fail; its tags are then not compared.
    std::string crossplane, manager, error;
  };
  // The order of the failure checks shows in "Nothing": the manager is pinned to 1.0.0, yet the
  // call fails because no Crossplane tag can be found.
  for (const auto& c : std::vector<Case>{
           {"AppVersionOnly", nlohmann::json::object(), "2.0.2-qo.1", true, "v2.0.2-qo.1", "v2.0.2-qo.1", ""},
           {"SameRelease", {{"image", {{"tag", "v2.0.2"}}}}, "2.0.2-qo.1", true, "v2.0.2", "v2.0.2-qo.1", ""},
           {"PinnedElsewhere", {{"image", {{"tag", "2.1.0"}}}}, "2.0.2-qo.1", true, "v2.1.0", "v2.1.0", ""},
           {"ManagerPinned", {{"morvane", {{"manager", {{"image", {{"tag", "  2.0.3 "}}}}}}}}, "9.9.9", true, "v9.9.9",
            "v2.0.3", ""},
           {"NoAppVersion", {{"image", {{"tag", "v2.0.2"}}}}, "", true, "", "",
            "failed to resolve controller-manager image tag for chart r:1 (empty morvane.manager.image.tag and "
            "appVersion)"},
           {"Nothing", {{"morvane", {{"manager", {{"image", {{"tag", "1.0.0"}}}}}}}}, "", true, "", "",
            "failed to resolve crossplane image tag for chart r:1 (empty image.tag and appVersion)"},
           {"NoMetadata", nlohmann::json::object(), "", false, "", "",
            "failed to resolve crossplane image tag for chart r:1 (empty image.tag and appVersion)"},
           {"NumberTag", {{"image", {{"tag", 2}}}}, "1.0.0", true, "", "", "failed to unmarshal chart values: "},
       }) {
    SCOPED_TRACE(c.label);
    auto ch = std::make_shared<chart::Chart>();
    if (c.metadata) ch->metadata = chart::Metadata{.name = "crossplane", .version = "1", .api_version = "v2",
                                                   .app_version = c.app_version};
    ch->values = c.values;
    auto tags = V2RuntimeTagsFromChart("r", "1", ch);
    if (!c.error.empty()) {
      ASSERT_FALSE(tags);
      // A prefix match, because the "NumberTag" case spells out just the text put before the
      // decoder's own message.
      EXPECT_EQ(tags.error().Message().rfind(c.error, 0), 0u) << tags.error().Message();
      continue;
    }
    ASSERT_TRUE(tags) << tags.error().Message();
    EXPECT_EQ(tags->first, c.crossplane);
    EXPECT_EQ(tags->second, c.manager);
  }
  auto nil = V2RuntimeTagsFromChart("r", "1", nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "chart r:1 is nil");
}

}  // namespace
}  // namespace qo::kvd
