/*
 * Checks how NextReportDirName picks a folder name from the entries already present, using a new
 * temporary folder for each case.
 */
#include "cmd/qo/space/billing/report/report.h"

#include <gtest/gtest.h>

#include "testing/peer/peer.h"

namespace qo::cmd::space::billing::report {
namespace {

TEST(NextReportDirNameTest, CountsReportEntriesAndSkipsTakenNames) {
  struct Case {
    std::string label;
    std::vector<std::string> entries;
    std::string want;
  } cases[] = {
      {"empty target", {}, "report0"},
      {"exported target", {"report/"}, "report1"},
      {"files count too", {"report/", "reports.txt"}, "report2"},
      {"a gap in the numbering", {"report/", "report2/"}, "report3"},
      {"other names", {"notes/", "x.txt"}, "report0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    peer::TempDir dir;
    for (const auto& e : c.entries) {
      if (e.back() == '/') {
        std::filesystem::create_directories(dir.Path(e));
      } else {
        dir.Put(e, "x");
      }
    }
    auto name = NextReportDirName(dir.str());
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_EQ(*name, c.want);
  }
}

}  // namespace
}  // namespace qo::cmd::space::billing::report
