/*
 * Checks the boolean parser, the machine identifier with its fallbacks, and when a client is on
 * and which headers it then carries. MachineID gets fake sources, while GetMacAddresses runs
 * against the real interfaces. The NewClient tests steer the code through environment variables,
 * which the whole process shares, so they clear them at the end.
 */
#include "internal/otel/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qo::otel {
namespace {

TEST(ParseBool, AcceptsTheGoSpellingsOnly) {
  // The fallback is the opposite of the expected value, so a parse error fails the check too.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t).value_or(false), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f).value_or(true), false) << f;
  for (const char* bad : {"yes", "", "tRUE", " true", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

TEST(MachineID, DigestOfPlatformIdElseMacsElseError) {
  auto ok = [](std::string s) { return [s]() -> Result<std::string> { return s; }; };
  auto bad = [](std::string s) { return [s]() -> Result<std::string> { return Fail(s); }; };
  // SHA-256 of "abc" and of "" are well known.
  const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The rows follow the fallback order: the platform identifier wins, an empty or failed one gives
  // way to the addresses, and when both fail the error of the second source is kept.
  struct Case {
    IdentitySources sources;
    std::string want;  // empty: an error
  } cases[] = {
      {{ok("abc"), bad("no macs")}, kAbc},
      {{ok(""), ok("abc")}, kAbc},
      {{bad("no id"), ok("abc")}, kAbc},
      {{bad("no id"), bad("no suitable network interfaces found")}, ""},
  };
  for (const auto& c : cases) {
    auto got = MachineID(c.sources);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(),
                "all methods failed to generate a machine ID: no suitable network interfaces found");
    } else {
      EXPECT_EQ(got.value_or(""), c.want);
    }
  }
}

TEST(GetMacAddresses, SortedLowercaseColonSeparatedWhenAny) {
  auto macs = GetMacAddresses();
  if (!macs) GTEST_SKIP() << "no network interface with a hardware address here";
  // Six bytes make twelve digits and five colons, 17 characters, with no separator between
  // addresses.
  ASSERT_EQ(macs->size() % 17, 0u);
  for (size_t i = 0; i < macs->size(); i += 17) {
    std::string one = macs->substr(i, 17);
    for (size_t j = 0; j < one.size(); ++j) {
      char c = one[j];
      // Colons sit at positions 2, 5, 8, 11 and 14 of each address.
      if (j % 3 == 2) {
        EXPECT_EQ(c, ':');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << one;
      }
    }
    if (i > 0) {
      // Equal neighbours are allowed, because the addresses are sorted but duplicates are not
      // removed.
      EXPECT_LE(macs->substr(i - 17, 17), one);
    }
  }
}

TEST(NewClient, OffWhenDisabledOrDoNotTrackIsAnyNonEmptyText) {
  struct Case {
    bool disabled;
    // Null means the variable is unset, unlike the empty text; both leave telemetry on.
    const char* dnt;
    bool want_provider;
  } cases[] = {{true, nullptr, false}, {false, "0", false}, {false, "1", false}, {false, "", true}, {false, nullptr, true}};
  for (const auto& c : cases) {
    if (c.dnt) {
      setenv("DO_NOT_TRACK", c.dnt, 1);
    } else {
      unsetenv("DO_NOT_TRACK");
    }
    auto client = NewClient("", "qo-cli", "127.0.0.1:1", {}, true, c.disabled, false, "k");
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ((*client)->HasProvider(), c.want_provider) << c.disabled << " " << (c.dnt ? c.dnt : "unset");
    if (!c.want_provider) {
      // The key "k" was given, yet no header appears, because the client returns before
      // InitTracing.
      EXPECT_TRUE((*client)->config().Headers.empty());
      EXPECT_FALSE((*client)->Tracer().Start("x")->IsRecording());
    }
  }
  unsetenv("DO_NOT_TRACK");
}

TEST(NewClient, HeadersCarryIdentityAndKey) {
  // A value left in the environment would switch the client off and leave the headers empty.
  unsetenv("DO_NOT_TRACK");
  // The last row gives no identity, so the owner variable decides and the expected value does not
  // depend on the machine.
  struct Case {
    std::string identity, key, owner;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"me", "k1", "", {{"x-morvane-identity", "me"}, {"x-morvane-authorization", "Bearer k1"}}},
      {"me", "", "", {{"x-morvane-identity", "me"}}},
      {"", "", "morvane", {{"x-morvane-identity", "morvane-ci"}}},
  };
  for (const auto& c : cases) {
    setenv("GITHUB_REPOSITORY_OWNER", c.owner.c_str(), 1);
    auto client = NewClient(c.identity, "qo-cli", "127.0.0.1:1", {}, true, false, false, c.key);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ((*client)->config().Headers, c.want);
  }
  unsetenv("GITHUB_REPOSITORY_OWNER");
}

}  // namespace
}  // namespace qo::otel
