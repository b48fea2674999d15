// The replay server on bundles whose collected discovery data is malformed:
// what cannot be read is left at its default, and kubectl reads the rest.
#include "internal/supportbundle/serve/replay.h"

#include <gtest/gtest.h>

#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::supportbundle {
namespace {

TEST(ReplayTest, MalformedKindEntriesKeepTheirDefaults) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  struct Case {
    std::string name;
    std::string entry;  // one entry of resources.json
    std::string want;   // in kubectl's view of the group version
  };
  const std::vector<Case> cases = {
      {"namespaced as text", R"({"name":"widgets","kind":"Widget","group":"example.org","version":"v1","namespaced":"yes"})",
       R"("namespaced":false)"},
      {"namespaced null", R"({"name":"widgets","kind":"Widget","group":"example.org","version":"v1","namespaced":null})",
       R"("namespaced":false)"},
      {"namespaced as a list", R"({"name":"widgets","kind":"Widget","group":"example.org","version":"v1","namespaced":[true]})",
       R"("namespaced":false)"},
      {"namespaced", R"({"name":"widgets","kind":"Widget","group":"example.org","version":"v1","namespaced":true})",
       R"("namespaced":true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir("qo-replay");
    dir.Put("cluster-resources/resources.json", "[" + c.entry + "]");
    std::string view;
    Status st = RunReplay(
        {.root = dir.path().string()}, [&](const std::string& url) {
          auto out = proc::Output(ctx::Background(), {.args = {kubectl, "--server", url, "get", "--raw", "/apis/example.org/v1"}});
          view = out ? *out : out.error().Message();
        },
        [] {});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_NE(view.find(R"("kind":"Widget")"), std::string::npos) << view;
    EXPECT_NE(view.find(c.want), std::string::npos) << view;
  }
}

}  // namespace
}  // namespace qo::supportbundle
