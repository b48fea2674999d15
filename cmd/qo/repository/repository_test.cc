// qo repository through the built program against the fake cloud.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/cmdtest/cmdtest.h"
#include "testing/fakecloud/sandbox.h"

namespace qo::cmd::repository {
namespace {

// The get case expects exactly this text back, wrapped in brackets, so the key order here is part
// of the expected output. The list reply reuses it unchanged.
constexpr char kPkg[] =
    R"({"repositoryId":5,"accountId":1,"name":"pkg","type":"provider","public":true,"official":false,)"
    R"("createdAt":"2024-01-01T00:00:00Z","publishPolicy":"draft"})";
// It has no type, no publish policy and no update time, which gives the list row its "unknown" and
// two "n/a" cells.
constexpr char kBare[] =
    R"({"repositoryId":6,"accountId":1,"name":"bare","public":false,"official":false,)"
    R"("createdAt":"2024-01-01T00:00:00Z"})";

// The sandbox is declared after the cloud, so it is destroyed first, while the cloud it was
// connected to still exists.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Index 1 is just past the opening brace, so the single read gets a versions key that the list
    // entry lacks. The get case expects output without it.
    cloud_.Seed("/v1/repositories/acme/pkg", std::string(kPkg).insert(1, R"("versions":[],)"));
    cloud_.Seed("/v1/repositories/acme", std::string(R"({"repositories":[)") + kPkg + "," + kBare +
                                              R"(],"size":100,"page":0,"count":2})");
    cloud_.Seed("/v1/repositories/empty", R"({"repositories":[],"size":100,"page":0,"count":0})");
    // A failing read must stay distinct from a missing one: update on "broken" reports the
    // server's error, while update on the unseeded "nope" points to create.
    cloud_.Respond("GET", "/v1/repositories/acme/broken", fakecloud::Reply::Error(500, "Internal Server Error"));
    // The pattern also covers "new", for which no read is seeded, so create finds nothing there
    // and its PUT still succeeds.
    cloud_.Respond("PUT", "/v1/repositories/acme/{name}", fakecloud::Reply::Empty(200));
    cloud_.Respond("DELETE", "/v1/repositories/acme/{name}", fakecloud::Reply::Empty(204));
    ASSERT_TRUE(cloud_.Start());
    fakecloud::Connect(s_, cloud_);
    fakecloud::WriteProfile(s_, {});
  }
  fakecloud::FakeCloud cloud_;
  cmdtest::Sandbox s_;
};

TEST_F(RepositoryTest, Commands) {
  // After the name and arguments come the exit code, stdout, stderr, the requests in order and the
  // body sent. The flag is the inverse of the field: --private=false sends "public":true. A
  // missing flag exits with 80 and no request, while failures met in Run exit with 1. The get and
  // list cases come after delete and still expect pkg.
  const std::vector<fakecloud::CommandCase> cases = {
      {"create a public draft", {"repository", "create", "new"}, 0, "acme/new created\n", "",
       {"GET /v1/repositories/acme/new", "PUT /v1/repositories/acme/new"}, "{\"public\":true,\"publish\":false}\n"},
      {"create private and published", {"repo", "create", "new", "--private", "--publish"}, 0, "acme/new created\n", "",
       {"GET /v1/repositories/acme/new", "PUT /v1/repositories/acme/new"}, "{\"public\":false,\"publish\":true}\n"},
      {"create refuses an existing one", {"repo", "create", "pkg", "--private"}, 1, "",
       "qo: error: the repository pkg already exists. use `update` to change it\n", {"GET /v1/repositories/acme/pkg"},
       ""},
      {"update", {"repo", "update", "pkg", "--private=false", "--publish", "--force"}, 0, "acme/pkg updated\n", "",
       {"GET /v1/repositories/acme/pkg", "PUT /v1/repositories/acme/pkg"}, "{\"public\":true,\"publish\":true}\n"},
      {"update a missing one", {"repo", "update", "nope", "--private", "--publish=false", "--force"}, 1, "",
       "qo: error: the repository nope does not exist. use `create` instead\n", {"GET /v1/repositories/acme/nope"}, ""},
      {"update when the read fails", {"repo", "update", "broken", "--private", "--publish", "--force"}, 1, "",
       "qo: error: Internal Server Error\n", {"GET /v1/repositories/acme/broken"}, ""},
      {"update needs --private", {"repo", "update", "pkg", "--publish", "--force"}, 80, "",
       "qo: error: missing flags: --private\n", {}, ""},
      {"delete", {"repo", "delete", "pkg", "--force"}, 0, "acme/pkg deleted\n", "",
       {"DELETE /v1/repositories/acme/pkg"}, ""},
      {"get prints a list of one", {"repo", "get", "pkg", "--format", "json"}, 0, std::string("[") + kPkg + "]\n", "",
       {"GET /v1/repositories/acme/pkg"}, ""},
      {"list", {"repo", "list"}, 0,
       "+------+----------+--------+----------------+---------+\n"
       "| NAME | TYPE     | PUBLIC | PUBLISH POLICY | UPDATED |\n"
       "+------+----------+--------+----------------+---------+\n"
       "| pkg  | provider | true   | draft          | n/a     |\n"
       "| bare | unknown  | false  | n/a            | n/a     |\n"
       "+------+----------+--------+----------------+---------+\n",
       "", {"GET /v1/repositories/acme?size=100"}, ""},
      {"list nothing", {"repo", "list", "--organization", "empty"}, 0, "No repositories found in empty\n", "",
       {"GET /v1/repositories/empty?size=100"}, ""},
  };
  fakecloud::ExpectCommands(s_, cloud_, cases);
}

// Without --force both commands ask on the terminal first, and the answer decides whether Run is
// reached.
TEST_F(RepositoryTest, QuestionsComeFirst) {
  auto r = s_.Run({.args = {"repo", "update", "pkg", "--private", "--publish"},
                   .dialogue = {{"Continue? [y/n]: ", "y\r"}},
                   .tty = true});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("Updating repository acme/pkg with private=true and publish=true\n"), std::string::npos)
      << r.stdout_text;
  // Drops what update sent, so that the final check sees requests of the delete alone.
  cloud_.ClearRequests();
  r = s_.Run({.args = {"repo", "delete", "pkg"},
              .dialogue = {{"Are you sure you want to delete this repository? [y/n]: ", "no\r"}},
              .tty = true});
  EXPECT_EQ(r.exit_code, 1);
  // In this terminal run the error is looked for at the end of stdout, whereas the table cases
  // expect errors on stderr.
  EXPECT_TRUE(r.stdout_text.ends_with("qo: error: operation canceled\n")) << r.stdout_text;
  // The refusal must end the command before its DELETE is sent; an exit code of 1 alone would not
  // show that.
  EXPECT_TRUE(cloud_.Requests().empty());
}

}  // namespace
}  // namespace qo::cmd::repository
