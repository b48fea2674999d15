// Command tests against the fake cloud: a cmdtest sandbox whose qo sends
// every cloud request (API, accounts site, auth) to one FakeCloud, with a
// stored profile signed in to an organization.
//
//   fakecloud::FakeCloud cloud;
//   ASSERT_TRUE(cloud.Start());
//   cmdtest::Sandbox s;
//   fakecloud::Connect(s, cloud);
//   fakecloud::WriteProfile(s, {.organization = "acme", .session = "..."});
//   auto r = s.Run({"organization", "list"});
//
// Header-only: link testing_cmdtest and testing_fakecloud.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/fakecloud.h"

namespace qo::fakecloud {

// Points every cloud endpoint of the sandbox's qo at `cloud`.
inline void Connect(cmdtest::Sandbox& s, const FakeCloud& cloud) {
  for (const char* name : {"OVERRIDE_API_ENDPOINT", "OVERRIDE_ACCOUNTS_ENDPOINT", "OVERRIDE_AUTH_ENDPOINT"}) {
    s.SetEnv(name, cloud.URL());
  }
}

struct StoredProfile {
  std::string name = "default";
  std::string id = "alice";
  std::string token_type = "user";
  std::string organization = "acme";
  std::string session = "session-of-alice";
};

// Writes the configuration file with `p` as its only and default profile.
inline void WriteProfile(cmdtest::Sandbox& s, const StoredProfile& p) {
  json::OrderedValue profile = {{"id", p.id},
                                {"profileType", "cloud"},
                                {"type", p.token_type},
                                {"session", p.session},
                                {"organization", p.organization}};
  json::OrderedValue cfg = {{"morvane", {{"default", p.name}, {"profiles", {{p.name, profile}}}}}};
  s.WriteFile("home/.qo/config.json", cfg.dump(2));
}

// The stored configuration, or null when there is none.
inline json::Value ReadConfig(const cmdtest::Sandbox& s) {
  auto text = s.ReadFile("home/.qo/config.json");
  if (!text) return json::Value();
  auto v = json::Parse(*text);
  return v ? *v : json::Value();
}

// "METHOD TARGET" of every request the fake recorded, in order.
inline std::vector<std::string> RequestLines(const FakeCloud& cloud) {
  std::vector<std::string> out;
  for (const auto& r : cloud.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// One run of qo and what it must give.
struct CommandCase {
  std::string name;
  std::vector<std::string> args;
  int want_status = 0;
  std::string want_stdout;
  std::string want_stderr;
  // RequestLines of the run.
  std::vector<std::string> want_requests;
  // The body of the run's last request, when not empty.
  std::string want_body;
};

// Runs each case, the fake's request log cleared before each.
inline void ExpectCommands(const cmdtest::Sandbox& s, FakeCloud& cloud, const std::vector<CommandCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.ClearRequests();
    auto r = s.Run(c.args);
    EXPECT_EQ(r.exit_code, c.want_status) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.want_stdout);
    EXPECT_EQ(r.stderr_text, c.want_stderr);
    EXPECT_EQ(RequestLines(cloud), c.want_requests);
    if (!c.want_body.empty()) {
      EXPECT_EQ(cloud.Last().body, c.want_body);
    }
  }
}

}  // namespace qo::fakecloud
