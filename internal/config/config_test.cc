/*
 * Checks the configuration in three layers: the text form through Parse and Encode, the in-memory
 * edits on Config, and the file store. The format tests compare the whole encoded text, so a
 * change in member order, indentation or omitted members shows up at once. The FSSource tests run
 * on an in-memory file system that the fixture shares with the source, which lets a test alter the
 * file behind the source's back and inspect what was written. Only the path tests depend on the
 * process environment, and they override HOME for their own scope.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::config {
namespace {

// Gives the error text for a failure message and an empty string on success, since error() is read
// only when the result has failed.
template <typename R>
std::string Why(const R& r) {
  return r ? std::string() : r.error().Message();
}

// A parse failure is recorded but does not stop the calling test, which goes on with an empty
// Config.
Config MustParse(std::string_view text) {
  auto c = Parse(text);
  EXPECT_TRUE(c) << Why(c);
  return c ? *c : Config{};
}

// Sets just enough for the profile to pass validation, provided `org` is not empty: a cloud
// profile without an organization is rejected.
profile::Profile Cloud(std::string org) {
  return profile::Profile{.Type = "cloud", .TokenType = "user", .Organization = std::move(org)};
}

TEST(ConfigFile, EmptyFormsReadEmptyAndWriteDefaultOnly) {
  // The last form carries a member that Config does not name; it must parse without error and be
  // gone from the output.
  for (std::string_view in : {"", "{}", R"({"morvane":{}})", R"({"morvane":{"default":""},"other":1})"}) {
    SCOPED_TRACE(in);
    Config c = MustParse(in);
    EXPECT_TRUE(c.Morvane.Default.empty());
    EXPECT_TRUE(c.Morvane.Profiles.empty());
    // "default" is written even when empty because its field lacks kOmitEmpty, unlike the two
    // maps.
    EXPECT_THAT(Encode(c), IsOkAndHolds("{\n  \"morvane\": {\n    \"default\": \"\"\n  }\n}"));
  }
}

TEST(ConfigFile, ExactFormat) {
  Config c;
  // Stored in the reverse of byte order, so the expected text shows that the output follows the
  // map's order and not the order of insertion.
  ASSERT_TRUE(c.AddOrUpdateMorvaneProfile("zeta", Cloud("z")));
  ASSERT_TRUE(c.AddOrUpdateMorvaneProfile("alpha", Cloud("a")));
  ASSERT_TRUE(c.SetDefaultMorvaneProfile("zeta"));
  c.SetBaseConfiguration("telemetry.disabled", "true");
  c.SetBaseConfiguration("telemetry.debug", "false");
  EXPECT_THAT(Encode(c), IsOkAndHolds("{\n"
            "  \"morvane\": {\n"
            "    \"default\": \"zeta\",\n"
            "    \"profiles\": {\n"
            "      \"alpha\": {\n"
            "        \"profileType\": \"cloud\",\n"
            "        \"type\": \"user\",\n"
            "        \"organization\": \"a\"\n"
            "      },\n"
            "      \"zeta\": {\n"
            "        \"profileType\": \"cloud\",\n"
            "        \"type\": \"user\",\n"
            "        \"organization\": \"z\"\n"
            "      }\n"
            "    },\n"
            "    \"configuration\": {\n"
            "      \"telemetry.debug\": \"false\",\n"
            "      \"telemetry.disabled\": \"true\"\n"
            "    }\n"
            "  }\n"
            "}"));
}

TEST(ConfigFile, BadInputFails) {
  // The inputs go wrong at different depths: a truncated object, text that is not JSON, an array
  // at the top, then values of the wrong type for "morvane", a profile's member and a
  // configuration key.
  for (std::string_view in : {"{", "not json", "[]", R"({"morvane": 5})", R"({"morvane":{"profiles":{"a":{"session":1}}}})",
                              R"({"morvane":{"configuration":{"a":true}}})"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Parse(in));
  }
}

TEST(ConfigOps, DeleteMovesDefaultDeterministically) {
  Config c;
  // Inserted as c, b, a, so that "a" can become the default below only through name order: the
  // first one inserted was "c".
  for (const char* n : {"c", "b", "a"}) ASSERT_TRUE(c.AddOrUpdateMorvaneProfile(n, Cloud(n)));
  ASSERT_TRUE(c.SetDefaultMorvaneProfile("b"));
  ASSERT_TRUE(c.DeleteMorvaneProfile("b"));
  EXPECT_EQ(c.Morvane.Default, "a");
  ASSERT_TRUE(c.DeleteMorvaneProfile("c"));  // not the default
  EXPECT_EQ(c.Morvane.Default, "a");
  ASSERT_TRUE(c.DeleteMorvaneProfile("a"));
  EXPECT_EQ(c.Morvane.Default, "");
  // With the last profile gone, the "profiles" member disappears from the text although the map
  // flag is still set, because the flag is not among the encoded fields.
  EXPECT_THAT(Encode(c), IsOkAndHolds("{\n  \"morvane\": {\n    \"default\": \"\"\n  }\n}"));
  auto missing = c.DeleteMorvaneProfile("a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "profile not found with identifier: a");
  // The map still exists, empty.
  auto all = c.GetMorvaneProfiles();
  // Succeeds because the flag set by the earlier additions outlives the deletions.
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)->empty());
}

TEST(ConfigOps, Rename) {
  Config c;
  ASSERT_TRUE(c.AddOrUpdateMorvaneProfile("dev", Cloud("d")));
  ASSERT_TRUE(c.AddOrUpdateMorvaneProfile("prod", Cloud("p")));
  ASSERT_TRUE(c.SetDefaultMorvaneProfile("dev"));

  // A refused rename must change nothing: the checks below find "prod" with its own organization
  // and the default still on "dev".
  auto clash = c.RenameMorvaneProfile("dev", "prod");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(), "profile already exists with identifier: prod");
  EXPECT_THAT(c.GetMorvaneProfile("prod"), IsOkAndHolds(testing::Field(&profile::Profile::Organization, "p")));
  EXPECT_EQ(c.Morvane.Default, "dev");

  auto missing = c.RenameMorvaneProfile("nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "profile not found with identifier: nope");

  // Must not be reported as a clash, although a profile named "dev" exists.
  EXPECT_TRUE(c.RenameMorvaneProfile("dev", "dev"));
  ASSERT_TRUE(c.RenameMorvaneProfile("dev", "staging"));
  EXPECT_EQ(c.Morvane.Default, "staging");
  EXPECT_THAT(c.GetMorvaneProfile("staging"), IsOkAndHolds(testing::Field(&profile::Profile::Organization, "d")));
  EXPECT_FALSE(c.GetMorvaneProfile("dev"));
}

TEST(ConfigOps, LookupErrors) {
  Config c;
  auto profiles = c.GetMorvaneProfiles();
  ASSERT_FALSE(profiles);
  EXPECT_EQ(profiles.error().Message(), "no profiles found");
  auto def = c.GetDefaultMorvaneProfile();
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().Message(), "no default profile specified");
  // Assigned directly because SetDefaultMorvaneProfile refuses a name that has no profile. A file
  // can still contain such a default, as Parse does not check it.
  c.Morvane.Default = "ghost";
  def = c.GetDefaultMorvaneProfile();
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().Message(), "profile specified as default does not exist");
  auto set = c.SetDefaultMorvaneProfile("ghost");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "profile not found with identifier: ghost");

  // Lacks an organization, so validation fails before anything is stored.
  auto invalid = c.AddOrUpdateMorvaneProfile("x", profile::Profile{.Type = "cloud"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "organization must be set for cloud profiles");
  EXPECT_TRUE(c.Morvane.Profiles.empty());

  // Adding a profile under the dangling name is enough to make the default resolve; the default
  // itself is not touched.
  ASSERT_TRUE(c.AddOrUpdateMorvaneProfile("ghost", Cloud("g")));
  def = c.GetDefaultMorvaneProfile();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->first, "ghost");
  EXPECT_EQ(def->second.Organization, "g");

  // An empty profiles member read from a file is a map, not an absence.
  Config read = MustParse(R"({"morvane":{"profiles":{}}})");
  // The map is empty here, so success rests on the flag that Parse sets.
  EXPECT_TRUE(read.GetMorvaneProfiles());
}

TEST(ConfigOps, BaseConfiguration) {
  Config c;
  EXPECT_EQ(c.GetBaseConfigurationValue("telemetry.disabled", "false"), "false");
  c.SetBaseConfiguration("telemetry.disabled", "true");
  EXPECT_EQ(c.GetBaseConfigurationValue("telemetry.disabled", "false"), "true");
  c.SetBaseConfiguration("telemetry.disabled", "");
  // Looks at the map itself, because the value lookup would return its fallback and could not show
  // whether the key is gone.
  EXPECT_FALSE(c.GetBaseConfiguration().contains("telemetry.disabled"));
}

TEST(Registry, Keys) {
  const auto& flags = ConfigurationFlags();
  std::vector<std::string> listed;
  for (const auto& [name, f] : flags) {
    // The name is held both as map key and inside the flag, and the two must agree.
    EXPECT_EQ(name, f.Name);
    if (!f.Internal) listed.push_back(name);
  }
  // A new key that is not marked internal must be added to this list, and any new key changes the
  // count below.
  EXPECT_EQ(listed, std::vector<std::string>{"telemetry.disabled"});
  EXPECT_EQ(flags.size(), 6u);
  EXPECT_EQ(flags.at("telemetry.key").Default.size(), 36u);
  EXPECT_THAT(flags.at("telemetry.endpoint").Default, testing::EndsWith(":443"));
}

class FSSourceTest : public testing::Test {
 protected:
  // Must be declared before src_, whose initializer uses it: members are initialized in order of
  // declaration.
  fs::FsPtr fs_ = fs::NewMemMapFs();
  // The path is deliberately untidy. Cleaning drops "./", cancels "x/.." and merges the double
  // slash, which leaves /home/u/.qo/config.json.
  std::shared_ptr<FSSource> src_ =
      NewFSSource({FSSource::WithFS(fs_), FSSource::WithPath("/home/u/./x/../.qo//config.json")});
};

TEST_F(FSSourceTest, InitializeCreatesFolderAndEmptyFile) {
  EXPECT_EQ(src_->path(), "/home/u/.qo/config.json");
  ASSERT_TRUE(src_->Initialize());
  auto dir = fs_->Stat("/home/u/.qo");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Perm(), 0755u);
  auto file = fs_->Stat("/home/u/.qo/config.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Perm(), 0600u);
  EXPECT_EQ(file->size, 0);
  auto c = src_->GetConfig();
  ASSERT_TRUE(c);
  // The zero-length file reads back as a default Config through Parse's case for empty text.
  EXPECT_EQ(*c, Config{});

  // A second run leaves an existing file alone.
  ASSERT_TRUE(fs::WriteFile(*fs_, "/home/u/.qo/config.json", R"({"morvane":{"default":"x"}})", 0600));
  ASSERT_TRUE(src_->Initialize());
  auto got = src_->GetConfig();
  ASSERT_THAT(got, IsOk());
  // Initialize would have lost the "x" if it had truncated or replaced the file.
  EXPECT_EQ(got->Morvane.Default, "x");
}

TEST_F(FSSourceTest, ProfilesWithoutDomainGetDefault) {
  ASSERT_TRUE(src_->Initialize());
  ASSERT_TRUE(fs::WriteFile(*fs_, src_->path(),
                            R"({"morvane":{"profiles":{"a":{"organization":"o"},"b":{"organization":"o","domain":"https://x.test"}}}})",
                            0600));
  auto c = src_->GetConfig();
  ASSERT_TRUE(c) << Why(c);
  // Only the profile without a domain is filled in; the one that names its own keeps it.
  EXPECT_EQ(c->Morvane.Profiles.at("a").Domain, kDefaultDomain);
  EXPECT_EQ(c->Morvane.Profiles.at("b").Domain, "https://x.test");
}

TEST_F(FSSourceTest, UpdateWritesWholeFileKeepingMode) {
  ASSERT_TRUE(src_->Initialize());
  // Differs from the 0600 that UpdateConfig passes to the write, so the later check can tell a
  // kept mode from a newly applied one.
  ASSERT_TRUE(fs_->Chmod(src_->path(), 0640));
  Config c;
  c.SetBaseConfiguration("telemetry.disabled", "true");
  ASSERT_TRUE(src_->UpdateConfig(c));
  EXPECT_THAT(fs::ReadFile(*fs_, src_->path()), IsOkAndHolds("{\n  \"morvane\": {\n    \"default\": \"\",\n    \"configuration\": {\n"
            "      \"telemetry.disabled\": \"true\"\n    }\n  }\n}"));
  auto info = fs_->Stat(src_->path());
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->Perm(), 0640u);
  // Nothing else is left in the folder.
  auto entries = fs_->ReadDir("/home/u/.qo");
  ASSERT_TRUE(entries);
  // The single entry is the configuration file, so the write left no helper file next to it.
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_THAT(src_->GetConfig(), IsOkAndHolds(c));
}

TEST_F(FSSourceTest, UpdateOfRemovedFileFailsWithoutCreatingIt) {
  ASSERT_TRUE(src_->Initialize());
  ASSERT_TRUE(fs_->Remove(src_->path()));
  auto st = src_->UpdateConfig(Config{});
  ASSERT_FALSE(st);
  // The error must still be recognizable as kNotExist after passing through UpdateConfig, so that
  // callers can tell a missing file from other failures.
  EXPECT_TRUE(Is(st.error(), fs::kNotExist));
  EXPECT_THAT(fs::Exists(*fs_, src_->path()), IsOkAndHolds(false));
}

TEST_F(FSSourceTest, BrokenFileNamesItAndIsKept) {
  ASSERT_TRUE(src_->Initialize());
  // Both closing braces are missing, as in a file cut off partway.
  const std::string broken = R"({"morvane":{"default":"a")";
  ASSERT_TRUE(fs::WriteFile(*fs_, src_->path(), broken, 0600));
  auto c = src_->GetConfig();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), testing::StartsWith("invalid configuration file /home/u/.qo/config.json: "));
  // A failed read must leave the text as it was, so that the user can still repair it by hand.
  EXPECT_THAT(fs::ReadFile(*fs_, src_->path()), IsOkAndHolds(broken));
}

TEST(Paths, FromHome) {
  {
    // The inner block limits this value of HOME, so the case without HOME starts after it has
    // ended.
    peer::ScopedEnv home("HOME", "/tmp/someone");
    EXPECT_THAT(GetQoConfigDir(), IsOkAndHolds("/tmp/someone/.qo"));
    EXPECT_THAT(GetDefaultPath(), IsOkAndHolds("/tmp/someone/.qo/config.json"));
  }
  peer::ScopedEnv no_home("HOME", std::nullopt);
  // GetDefaultPath has no message of its own here; it passes on the error from GetQoConfigDir.
  EXPECT_THAT(GetDefaultPath(), HasErrorMessage("$HOME is not defined"));
}

}  // namespace
}  // namespace qo::config
