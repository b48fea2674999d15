// qo token through the built program against the fake cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/gofmt/time.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"

namespace qo::cmd::token {
namespace {

// This id is in upper case while the other two are in lower case. The listing and the token file
// are expected to show it in lower case, but the DELETE path carries it exactly as the service
// sent it.
constexpr char kID1[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr char kID2[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kID3[] = "a8098c1a-f86e-11da-bd1a-00112444be1e";

// Counting back from the current time keeps the age column steady: a token made 3 days (72 hours)
// ago is listed as "3d" whenever the test runs.
std::string DaysAgo(int days) {
  return gofmt::FormatRFC3339(gofmt::Now().Add(-std::chrono::hours(24 * days)).UTC());
}

// SetUp registers the answers common to all tests. A test must then call Start with its token list
// before running a command, because Start is what launches the cloud and connects the sandbox to
// it.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The id 42 given here reappears in the path of the token listing and as the owner id in the
    // create request.
    cloud_.Seed("/v1/self", R"({"features":[],"user":{"id":42,"username":"alice","firstName":"A","lastName":"L"}})");
    // The answer is the same whatever is posted. Its meta.jwt value is what the token file must
    // contain as "token".
    cloud_.Route("POST", "/v1/tokens", [](const fakecloud::Call&) {
      return fakecloud::Reply::JSON(
          201, std::string(R"({"data":{"type":"tokens","id":")") + kID1 +
                   R"(","attributes":{"name":"ci"},"relationships":{},"meta":{"jwt":"secret-jwt-text"}}})");
    });
    cloud_.Respond("DELETE", "/v1/tokens/{id}", fakecloud::Reply::Empty(204));
  }
  void Start(const std::string& tokens) {
    cloud_.Seed("/v1/users/42/tokens", tokens);
    // ASSERT_TRUE returns from the enclosing function, which is why this helper has to be void.
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  // One token has a unique name and a valid creation time. The two named dup have, in turn, no
  // creation time and one that is no timestamp, and both must be listed as "n/a".
  std::string Tokens() {
    return std::string(R"({"data":[)") +  //
           R"({"type":"tokens","id":")" + kID1 + R"(","attributes":{"name":"ci"},"meta":{"createdAt":")" + DaysAgo(3) +
           R"("}},)" +  //
           R"({"type":"tokens","id":")" + kID2 + R"(","attributes":{"name":"dup"},"meta":{"other":1}},)" +
           R"({"type":"tokens","id":")" + kID3 + R"(","attributes":{"name":"dup"},"meta":{"createdAt":"soon"}}]})";
  }
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(TokenTest, ListGetAndDelete) {
  Start(Tokens());
  // List, get and delete all begin with these two requests, so a failed name lookup must show
  // exactly these and no more.
  const std::vector<std::string> listing = {"GET /v1/self", "GET /v1/users/42/tokens"};
  auto with = [&](std::vector<std::string> more) {
    auto all = listing;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Each row holds a label, the arguments, the exit code, standard output, standard error and the
  // expected requests. The two dup rows fix which duplicate is chosen: get prints kID2, the first,
  // while a forced delete removes kID3, the last.
  const std::vector<fakecloud::CommandCase> cases = {
      {"list", {"token", "list"}, 0,
       "+------+--------------------------------------+---------+\n"
       "| NAME | ID                                   | CREATED |\n"
       "+------+--------------------------------------+---------+\n"
       "| ci   | 0f8fad5b-d9cb-469f-a165-70867728950e | 3d      |\n"
       "| dup  | 7c9e6679-7425-40de-944b-e07fc1f90ae7 | n/a     |\n"
       "| dup  | a8098c1a-f86e-11da-bd1a-00112444be1e | n/a     |\n"
       "+------+--------------------------------------+---------+\n",
       "", listing},
      {"get takes the first", {"token", "get", "dup", "--format", "json"}, 0,
       std::string(R"({"type":"tokens","id":")") + kID2 + R"(","attributes":{"name":"dup"},"relationships":null,"meta":{"other":1}})" "\n",
       "", listing},
      {"get a missing one", {"token", "get", "nope"}, 1, "", "qo: error: could not find personal access token nope for alice\n",
       listing},
      {"delete one of two", {"token", "delete", "dup", "--force"}, 0, "alice/dup deleted\n", "",
       with({std::string("DELETE /v1/tokens/") + kID3})},
      {"delete the only one", {"token", "delete", "ci", "--force"}, 0, "alice/ci deleted\n", "",
       with({std::string("DELETE /v1/tokens/") + kID1})},
      {"delete a missing one", {"token", "delete", "nope", "--force"}, 1, "",
       "qo: error: could not find personal access token nope for alice\n", listing},
  };
  fakecloud::ExpectCommands(s_, cloud_, cases);

  // Without --force a second token of the name is an error, after the question.
  cloud_.ClearRequests();
  // The question comes from AfterApply, before the tokens are listed, so the user answers "y"
  // first and learns of the duplicate afterwards. The dialogue runs on a terminal, and the error
  // is looked for in stdout_text along with the rest.
  auto r = s_.Run({.args = {"token", "delete", "dup"},
                   .dialogue = {{"Are you sure you want to delete this personal access token? [y/n]: ", "y\r"}},
                   .tty = true});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stdout_text.find("Deleting personal access token alice/dup. This cannot be undone.\n"), std::string::npos);
  EXPECT_TRUE(r.stdout_text.ends_with("qo: error: found multiple tokens with name dup for current user alice\n"))
      << r.stdout_text;
  // The listing was fetched but no DELETE followed, so both duplicates are still there.
  EXPECT_EQ(fakecloud::RequestLines(cloud_), listing);
}

TEST_F(TokenTest, EmptyListIsNoFailure) {
  Start(R"({"data":[]})");
  // The check for an empty list comes before the search by name, so get and delete of an unknown
  // "x" also succeed here, unlike "nope" in the test above.
  for (auto args : std::vector<std::vector<std::string>>{{"token", "list"}, {"token", "get", "x"},
                                                          {"token", "delete", "x", "--force"}}) {
    auto r = s_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, "No personal access tokens found for user alice\n");
  }
}

TEST_F(TokenTest, CreateWritesAPrivateTokenFile) {
  Start(R"({"data":[]})");
  const std::string file = R"({"accessId":"0f8fad5b-d9cb-469f-a165-70867728950e","token":"secret-jwt-text"})" "\n";

  // To standard output: the file alone, also when quiet.
  auto r = s_.Run({"token", "create", "ci", "-f", "-", "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, file);
  // Create does not list the existing tokens first, so a name already in use would not be noticed
  // on this side.
  EXPECT_EQ(fakecloud::RequestLines(cloud_), (std::vector<std::string>{"GET /v1/self", "POST /v1/tokens"}));
  EXPECT_EQ(cloud_.Last().body,
            "{\"data\":{\"type\":\"tokens\",\"attributes\":{\"name\":\"ci\"},\"relationships\":{\"Owner\":{\"data\":"
            "{\"type\":\"users\",\"id\":\"42\"}}}}}\n");

  // Over an existing file readable by others.
  auto path = s_.WriteFile("work/token.json", "old");
  // Sets the wide mode explicitly, so that the 0600 check below proves that overwriting narrows an
  // existing file's permissions.
  chmod(path.c_str(), 0644);
  r = s_.Run({"token", "create", "ci", "--file", "token.json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "alice/ci created\n");
  EXPECT_EQ(s_.ReadFile("work/token.json"), file);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that cannot be written, or no file at all: no token is made.
  cloud_.ClearRequests();
  r = s_.Run({"token", "create", "ci", "--file", "missing/token.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "qo: error: open missing/token.json: no such file or directory\n");
  r = s_.Run({"token", "create", "ci"});
  // A missing --file is a refusal with exit code 0, whereas the unwritable path above is an error
  // with exit code 1.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "Refusing to emit sensitive output. Please specify file location.\n");
  EXPECT_TRUE(cloud_.Requests().empty());
}

}  // namespace
}  // namespace qo::cmd::token
