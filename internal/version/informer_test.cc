/*
 * Exercises the update check against local HTTP servers and a port that refuses connections. The
 * first two tests give the informer a logger that writes into a CaptureSink, run CanUpgrade once
 * per case, and compare both the returned check and the recorded messages, since the reason for a
 * failure shows only in the log. The last test looks at the defaults and sends no request.
 */
#include "internal/version/informer.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/version/build.h"
#include "testing/httptest/server.h"
#include "testing/peer/peer.h"

namespace qo::version {
namespace {

// Records debug messages.
class CaptureSink : public logging::Sink {
 public:
  // Every level is on, so that debug messages are recorded too.
  bool Enabled(int) override { return true; }
  void Info(int, std::string_view msg, const logging::Fields& fields) override {
    std::string line(msg);
    // Fields follow the message as key=value; the tests rely on " error=" coming right after the
    // message text.
    for (const auto& f : fields) line += " " + f.key + "=" + f.value.dump();
    lines.push_back(line);
  }
  void Error(const qo::Error*, std::string_view msg, const logging::Fields&) override { lines.emplace_back(msg); }
  // Null is enough here because CanUpgrade logs straight through the logger it was given and
  // derives no other from it.
  std::shared_ptr<logging::Sink> WithValues(const logging::Fields&) override { return nullptr; }
  std::shared_ptr<logging::Sink> WithName(std::string_view) override { return nullptr; }
  std::vector<std::string> lines;
};

TEST(Informer, ComparesTheSitesVersionWithTheProgramsVersion) {
  struct Case {
    std::string name;
    std::string body;  // the site's reply
    std::string local;
    bool newer;
    std::string logged;  // start of a debug message; empty: none
  };
  // In the second row "\n2\r\n" is trimmed to "2", which counts as 2.0.0 and so beats v1.9.9. In
  // the last row the site's version is fine, but the local one is parsed first and ends the check.
  for (const Case& c : std::vector<Case>{
           {"newer", "v1.3.0\n", "v1.2.9", true, ""},
           {"newer without v and patch", "\n2\r\n", "v1.9.9", true, ""},
           {"same", "v1.2.3\n", "v1.2.3", false, ""},
           {"older", "v1.2.2", "v1.2.3", false, ""},
           {"html page", "<html><body>Not Found</body></html>", "v1.2.3", false,
            "invalid remote version detected; couldn't covert version to semver"},
           {"local is not a version", "v1.0.0", "dev", false,
            "invalid local version detected; couldn't covert version to semver"},
       }) {
    SCOPED_TRACE(c.name);
    httptest::Server srv;
    srv.Get("/stable/current/version", [&](const httplib::Request&, httplib::Response& res) {
      // The page comes with status 404, yet what must turn it down is its text, as the expected
      // message shows.
      res.status = c.body.starts_with("<html>") ? 404 : 200;
      res.set_content(c.body, "text/plain");
    });
    ASSERT_TRUE(srv.Start());
    auto sink = std::make_shared<CaptureSink>();
    Informer informer =
        NewInformer({WithLogger(logging::Logger(sink)), WithSite(srv.URL()), WithLocalVersion(c.local)});
    UpgradeCheck got = informer.CanUpgrade(ctx::Background());
    EXPECT_EQ(got.newer, c.newer);
    EXPECT_EQ(got.local, c.local);
    // One check sends one request, with no retry.
    EXPECT_EQ(srv.Requests().size(), 1u);
    if (c.logged.empty()) {
      // The streamed lines[0] is evaluated only when the expectation fails, that is, when there is
      // a line to show.
      EXPECT_TRUE(sink->lines.empty()) << sink->lines[0];
    } else {
      ASSERT_EQ(sink->lines.size(), 1u);
      EXPECT_TRUE(sink->lines[0].starts_with(c.logged + " error=")) << sink->lines[0];
    }
  }
}

TEST(Informer, UnreachableOrSlowSiteMeansNoUpgrade) {
  // A site that answers after the client's limit.
  httptest::Server slow;
  std::atomic<bool> done{false};
  slow.Get("/stable/current/version", [&](const httplib::Request&, httplib::Response& res) {
    // Waits at most 100 times 10 ms, about a second and five times the client's 200 ms limit;
    // setting done ends the wait early.
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("v99.0.0", "text/plain");
  });
  ASSERT_TRUE(slow.Start());
  // A site that refuses connections.
  peer::RefusingPort gone;
  // Makes sure that a port was obtained before an address is built from it.
  ASSERT_NE(gone.port(), 0);
  std::string gone_url = fmt::format("http://127.0.0.1:{}", gone.port());

  for (std::string site : {slow.URL(), gone_url}) {
    SCOPED_TRACE(site);
    auto sink = std::make_shared<CaptureSink>();
    Informer informer = NewInformer({WithLogger(logging::Logger(sink)), WithSite(site),
                                     WithClient(NewDefaultClient(std::chrono::milliseconds(200)))});
    UpgradeCheck got = informer.CanUpgrade(ctx::Background());
    EXPECT_FALSE(got.newer);
    EXPECT_EQ(got.latest, "");
    // The local version is blank too, although the informer knows it: a failed request returns an
    // empty check.
    EXPECT_EQ(got.local, "");
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_TRUE(sink->lines[0].starts_with("query to " + site + "/stable/current/version failed error="))
        << sink->lines[0];
  }
  // Lets a handler that is still waiting return now instead of sleeping out its second.
  done = true;
}

TEST(Informer, DefaultsToTheProgramsVersionAndTheDownloadSite) {
  Informer informer = NewInformer();
  EXPECT_EQ(informer.local, Version());
  EXPECT_EQ(informer.site, kDownloadSite);
  ASSERT_TRUE(informer.client);
}

}  // namespace
}  // namespace qo::version
