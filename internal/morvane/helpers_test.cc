/*
 * Runs the three helpers over tables of inputs without touching real services or files: token
 * files live in an in-memory file system and accounts come from a fake cloud. Each table marks the
 * cases that should fail. For those the loop compares the start of the error message and moves on,
 * and for the rest it compares the returned values.
 */
#include "internal/morvane/helpers.h"

#include <gtest/gtest.h>

#include "testing/fakecloud/fakecloud.h"

namespace qo::morvane {
namespace {

// A first component with a dot or a colon, or "localhost", is taken as the registry, and otherwise
// the default applies. A registry doesn't count towards the two parts needed, so
// "registry.example.com/pkg" fails with the same message as "pkg".
TEST(ParseRepository, SplitsRegistryOrganizationAndName) {
  struct Case {
    std::string ref;
    std::optional<RepositoryRef> want;
    std::string want_error = "";
  };
  const std::vector<Case> cases = {
      {"acme/getting-started", RepositoryRef{"xpkg.morvane.io", "acme", "getting-started"}},
      {"registry.example.com/acme/team/pkg", RepositoryRef{"registry.example.com", "acme", "team/pkg"}},
      {"localhost:5000/acme/pkg", RepositoryRef{"localhost:5000", "acme", "pkg"}},
      {"localhost/acme/pkg", RepositoryRef{"localhost", "acme", "pkg"}},
      {"xpkg.morvane.io/acme/pkg", RepositoryRef{"xpkg.morvane.io", "acme", "pkg"}},
      {"pkg", std::nullopt,
       R"(invalid repository format: "pkg", expected format 'org/repo' or 'registry/org/repo')"},
      {"registry.example.com/pkg", std::nullopt,
       R"(invalid repository format: "pkg", expected format 'org/repo' or 'registry/org/repo')"},
      {"Acme/Pkg", std::nullopt, "failed to parse repository: "},
      {"", std::nullopt, "failed to parse repository: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = ParseRepository(c.ref, "xpkg.morvane.io");
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      // Compares only the start, because the cause that follows "failed to parse repository: " is
      // worded by the reference parser.
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Registry, c.want->Registry);
    EXPECT_EQ(got->Organization, c.want->Organization);
    EXPECT_EQ(got->Repository, c.want->Repository);
  }
}

TEST(TokenFromPath, ReadsBothFields) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::optional<TokenFile> want;
    std::string want_error = "";
  };
  const std::vector<Case> cases = {
      {"both fields", R"({"accessId":"id-1","token":"tok-1"})", TokenFile{"id-1", "tok-1"}},
      {"extra keys ignored", R"({"accessId":"id-1","token":"tok-1","note":"x"})", TokenFile{"id-1", "tok-1"}},
      {"empty token", R"({"accessId":"id-1","token":""})", std::nullopt, "token file is invalid"},
      {"missing access id", R"({"token":"tok-1"})", std::nullopt, "token file is invalid"},
      {"not JSON", "accessId=1", std::nullopt, "invalid character 'a' looking for beginning of value"},
      {"wrong type", R"({"accessId":1,"token":"t"})", std::nullopt, "json: cannot decode number"},
      {"missing file", std::nullopt, std::nullopt, "open /keys/token.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file system for each case, so the "missing file" case can't find a token left by an
    // earlier one.
    auto mem = fs::NewMemMapFs();
    ASSERT_TRUE(mem->MkdirAll("/keys", 0755));
    if (c.content) {
      ASSERT_TRUE(fs::WriteFile(*mem, "/keys/token.json", *c.content, 0600));
    }
    // Deliberately untidy: it must be reduced to "/keys/token.json" before opening, and the
    // "missing file" case expects that shorter path in its error.
    auto got = TokenFromPath("/keys/../keys//token.json", {WithFS(mem)});
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

// Covers each outcome in turn: "acme" is complete, "bob" has the wrong type, "hollow" has the
// right type but no organization record, and "nobody" was never added, so the request itself
// fails.
TEST(GetOrganization, AcceptsOnlyOrganizationAccounts) {
  fakecloud::FakeCloud cloud;
  cloud.AddOrganization({{"id", 7}, {"name", "acme"}});
  cloud.Seed("/v1/accounts/bob", R"({"account":{"name":"bob","type":"user"},"user":{"id":3}})");
  cloud.Seed("/v1/accounts/hollow", R"({"account":{"name":"hollow","type":"organization"}})");
  ASSERT_TRUE(cloud.Start());
  // The client takes its configuration from the fake, so its requests go there.
  auto client = sdk::accounts::NewClient(cloud.Config());

  struct Case {
    std::string name;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"acme", ""},
      {"bob", R"(account "bob" is not an organization)"},
      {"hollow", R"(account "hollow" does not have an organization)"},
      {"nobody", R"(failed to get Account "nobody": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetOrganization(ctx::Background(), client, c.name);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Stops the test here if the record is absent, since the next line reads through the optional.
    ASSERT_TRUE(got->organization.has_value());
    EXPECT_EQ(got->organization->id, 7u);
  }
}

}  // namespace
}  // namespace qo::morvane
