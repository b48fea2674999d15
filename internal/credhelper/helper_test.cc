/*
 * Drives the credential helper against real configuration files in temporary folders, with session
 * tokens made on the spot, and checks both the returned pair and the error texts. A table covers
 * address matching, profile choice and session expiry; the other tests rewrite the file between
 * calls to one helper, call the unimplemented operations and put the helper behind a keychain.
 * ConfigFile owns the folder and builds helpers that read from it, so it has to stay alive while
 * they are asked for credentials.
 */
#include "internal/credhelper/helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "testing/matchers/matchers.h"
#include "testing/session/session.h"

namespace qo::credhelper {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::seconds;

// A configuration file in a private folder.
class ConfigFile {
 public:
  ConfigFile() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // buffer; a non-const string's data() is one. The path copies the result, so the string may
    // end with the constructor.
    std::string tmpl = (stdfs::temp_directory_path() / "credhelper-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~ConfigFile() { stdfs::remove_all(dir_); }
  std::string Path() const { return (dir_ / "config.json").string(); }
  // Opening the stream truncates the file, so each call replaces the whole text. The stream is a
  // temporary and closes at the end of the statement, which puts the text on disk before the next
  // Get reads it.
  void Write(const std::string& text) const { std::ofstream(Path()) << text; }
  // Profiles "main" (the default unless `def` says otherwise) and "other".
  void Profiles(const std::string& main_session, const std::string& other_session, const std::string& def = "main") {
    // Doubled braces are literal braces to fmt; the three plain pairs take the default name and
    // the two sessions in that order. The values go in unescaped, so a quote or backslash in one
    // would break the JSON.
    Write(fmt::format(R"({{"morvane":{{"default":"{}","profiles":{{
      "main":{{"id":"me","type":"cloud","session":"{}","organization":"acme"}},
      "other":{{"id":"me","type":"cloud","session":"{}","organization":"acme"}}}}}}}})",
                      def, main_session, other_session));
  }
  // Takes the options by value so that the source for this file can be appended; callers pass only
  // the domain and the profile.
  std::shared_ptr<Helper> NewHelper(std::vector<Helper::Option> options) const {
    options.push_back(Helper::WithSource(config::NewFSSource({config::FSSource::WithPath(Path())})));
    return New(std::move(options));
  }

 private:
  stdfs::path dir_;
};

constexpr std::string_view kRegistry = "xpkg.morvane.io";

TEST(Helper, ServesTheSessionOnlyToTheRegistryWhileUsable) {
  const std::string fresh = testsession::ExpiringIn(seconds(3600));
  const std::string no_expiry = testsession::Token(R"({"sub":"me"})");
  const std::string other = testsession::Token(R"({"sub":"other"})");
  // Rows fill the members by position. A row that stops at the secret keeps an empty error text
  // and a false not_found, which is what the success cases rely on.
  struct Case {
    std::string name;
    std::string main_session;
    std::string def = "main";
    std::string profile;  // WithProfile
    std::string address = "xpkg.morvane.io";
    std::string want_secret;  // empty: an error
    std::string want_error = "";
    bool not_found = false;
  };
  // The session with 10 seconds left is refused although it has not expired yet, so the helper
  // must keep a margin before expiry; 3600 seconds lies outside that margin. A token with no
  // expiry at all counts as usable.
  const std::vector<Case> cases = {
      {"fresh session", fresh, "main", "", "xpkg.morvane.io", fresh},
      {"session without expiry", no_expiry, "main", "", "xpkg.morvane.io", no_expiry},
      {"address with scheme, port and path", fresh, "main", "", "https://xpkg.morvane.io:443/v2/acme/pkg", fresh},
      {"named profile", fresh, "main", "other", "xpkg.morvane.io", other},
      {"other registry", fresh, "main", "", "index.docker.io", "", "supplied server URL is not supported"},
      {"host that only contains the registry", fresh, "main", "", "xpkg.morvane.io.evil.example", "",
       "supplied server URL is not supported"},
      {"session expiring in 10 seconds", testsession::ExpiringIn(seconds(10)), "main", "", "xpkg.morvane.io", "",
       "credentials not found in native keychain", true},
      {"expired session", testsession::ExpiringIn(seconds(-60)), "main", "", "xpkg.morvane.io", "",
       "credentials not found in native keychain", true},
      {"empty session", "", "main", "", "xpkg.morvane.io", "", "credentials not found in native keychain", true},
      {"session that is not a token", "opaque", "main", "", "xpkg.morvane.io", "",
       "credentials not found in native keychain", true},
      {"no default profile", fresh, "", "", "xpkg.morvane.io", "",
       "unable to get default profile in config: no default profile specified"},
      {"default profile missing", fresh, "gone", "", "xpkg.morvane.io", "",
       "unable to get default profile in config: profile specified as default does not exist"},
      {"named profile missing", fresh, "main", "gone", "xpkg.morvane.io", "",
       "unable to get specified profile in config: profile not found with identifier: gone"},
  };
  // Each case gets its own folder and helper, so nothing carries over from the row before. A
  // failing ASSERT ends the whole test, however, and the later rows then do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile file;
    file.Profiles(c.main_session, other, c.def);
    auto h = file.NewHelper({Helper::WithDomain(std::string(kRegistry)), Helper::WithProfile(c.profile)});
    auto got = h->Get(c.address);
    if (c.want_secret.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
      // Compared for equality so that both directions are checked: an unsupported address or a
      // missing profile must not pass for the standard not-found error.
      EXPECT_EQ(Is(got.error(), authn::kCredentialsNotFound), c.not_found);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->first, "_token");
      EXPECT_EQ(got->second, c.want_secret);
    }
  }
}

// Keeps one helper through four states of the file: absent, first session, renewed session and
// invalid JSON. A helper that cached its first answer would fail at the second state.
TEST(Helper, ReadsTheConfigurationOnEveryCall) {
  ConfigFile file;
  auto h = file.NewHelper({Helper::WithDomain(std::string(kRegistry))});
  // A missing file is created empty: no default profile yet.
  auto before = h->Get(kRegistry);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Message(), "unable to get default profile in config: no default profile specified");

  const std::string first = testsession::Token(R"({"n":1})");
  const std::string renewed = testsession::Token(R"({"n":2})");
  // Both profiles start with the same session and only "main" is renewed below, so the second read
  // can succeed only with the new text of the default profile.
  file.Profiles(first, first);
  EXPECT_THAT(h->Get(kRegistry), IsOkAndHolds(testing::Field(&std::pair<std::string, std::string>::second, first)));
  file.Profiles(renewed, first);
  EXPECT_THAT(h->Get(kRegistry),
              IsOkAndHolds(testing::Field(&std::pair<std::string, std::string>::second, renewed)));

  // Comes after two good reads, so it also shows that the helper reports the broken file instead
  // of falling back to the last session it served.
  file.Write("{not json");
  auto broken = h->Get(kRegistry);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("unable to extract config: ")) << broken.error().Message();
}

TEST(Helper, OnlyGetIsImplemented) {
  ConfigFile file;
  auto h = file.NewHelper({});
  EXPECT_THAT(h->Add({"xpkg.morvane.io", "u", "s"}), HasErrorMessage("operation is not implemented"));
  EXPECT_THAT(h->Delete("xpkg.morvane.io"), HasErrorMessage("operation is not implemented"));
  EXPECT_THAT(h->List(), HasErrorMessage("operation is not implemented"));
}

// Get reports an error for a foreign address, but a keychain has to answer "anonymous" there, so
// that a lookup over several keychains can go on to the next one.
TEST(Helper, AsAKeychainFailuresFallThrough) {
  ConfigFile file;
  const std::string session = testsession::Token(R"({"sub":"me"})");
  file.Profiles(session, session);
  auto kc = authn::NewKeychainFromHelper(file.NewHelper({Helper::WithDomain(std::string(kRegistry))}));
  auto mine = kc->Resolve(ctx::Background(), "xpkg.morvane.io");
  ASSERT_TRUE(mine.has_value());
  EXPECT_THAT((*mine)->Authorization(ctx::Background()),
              IsOkAndHolds(authn::AuthConfig{.Username = "_token", .Password = session}));
  auto other = kc->Resolve(ctx::Background(), "ghcr.io");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(authn::IsAnonymous(*other));
}

}  // namespace
}  // namespace qo::credhelper
