/*
 * Checks the helpers that cloud commands share for UUID arguments, resource ages and token files.
 * The UUID and age tests compare plain return values, including the fallback given for input that
 * can't be parsed. The token file test works in a temporary directory and follows the two-step use
 * of the target: Prepare reports a bad path, and Write then puts the token on disk.
 */
#include "cmd/qo/cloudcmd/cloudcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/peer/peer.h"

namespace qo::cmd::cloudcmd {
namespace {

TEST(ParseUUID, CanonicalLowerCase) {
  struct Case {
    std::string in;
    std::string want;
    // Empty means the input must parse; otherwise the exact message expected, in which case want
    // is not looked at.
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"0f8fad5b-d9cb-469f-a165-70867728950", "", "invalid UUID length: 35"},
      {"0f8fad5b_d9cb-469f-a165-70867728950e", "", "invalid UUID format"},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", "", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseUUID(c.in);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Unlike ParseUUID, UUIDText has no error to return, so text that is not a UUID comes back
  // unchanged.
  EXPECT_EQ(UUIDText("not-a-uuid"), "not-a-uuid");
}

TEST(Age, MissingOrMalformedTimes) {
  auto now = gofmt::ParseRFC3339("2024-05-01T12:00:00Z");
  ASSERT_TRUE(now);
  json::Value good = "2024-05-01T11:15:00Z";
  json::Value bad = "yesterday";
  json::Value number = 5;
  // 11:15 to 12:00 is 45 minutes.
  EXPECT_EQ(AgeOf(&good, *now), "45m");
  EXPECT_EQ(AgeOf(&bad, *now), "n/a");
  // A JSON value of the wrong type gets the same "n/a" as an unparsable string or a null pointer.
  EXPECT_EQ(AgeOf(&number, *now), "n/a");
  EXPECT_EQ(AgeOf(nullptr, *now), "n/a");
  EXPECT_EQ(Age(std::optional<sdk::Time>(), *now), "n/a");
}

TEST(TokenFileTarget, CheckedBeforeAndWrittenPrivately) {
  peer::TempDir dir("qo-tokenfile");
  auto bad = TokenFileTarget::Prepare(dir.Path("missing/token.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "open " + dir.Path("missing/token.json") + ": no such file or directory");
  auto folder = TokenFileTarget::Prepare(dir.Path(""));
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().Message().find(": is a directory"), std::string::npos);

  // An existing file readable by others is replaced by a private one.
  std::string path = dir.Path("token.json");
  { std::ofstream(path) << "old"; }
  // Set explicitly because the mode the stream creates depends on the umask; the inner scope above
  // has already closed the file.
  chmod(path.c_str(), 0644);
  // The path is cleaned lexically: "sub" need not exist.
  auto target = TokenFileTarget::Prepare(dir.Path("./sub/../token.json"));
  ASSERT_TRUE(target) << target.error().Message();
  ASSERT_TRUE(target->Write("0f8fad5b-d9cb-469f-a165-70867728950e", "jwt-text"));
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{\"accessId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"token\":\"jwt-text\"}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qo::cmd::cloudcmd
