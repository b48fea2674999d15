/*
 * Serves one repository through the git daemon and through HTTP with a password, then leaves the
 * scope and checks that the folder and the daemon process are gone.
 */
#include "testing/gitserver/gitserver.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/http/client.h"

namespace qo::gitserver {
namespace {

TEST(GitServerTest, ServesAndCleansUp) {
  QO_REQUIRE_GIT(git);
  std::string base;
  pid_t daemon_pid = -1;
  {
    // Declared first, so it is destroyed last, after the servers that read its folder.
    auto repos = Repos::Make();
    ASSERT_TRUE(repos) << repos.error().Message();
    ASSERT_TRUE((*repos)->Create("r"));
    auto c = (*repos)->Commit("r", "main", {{"f", "1"}});
    ASSERT_TRUE(c) << c.error().Message();
    base = (*repos)->Base();

    auto daemon = Daemon::Start(ctx::Background(), **repos, git);
    ASSERT_TRUE(daemon) << daemon.error().Message();
    daemon_pid = (*daemon)->Pid();
    auto remote = (*repos)->Git(base, {"ls-remote", (*daemon)->URL("r"), "HEAD"});
    ASSERT_TRUE(remote) << remote.error().Message();
    // ls-remote prints the hash, a tab and the ref name.
    EXPECT_EQ(*remote, *c + "\tHEAD\n");

    auto http = HttpServer::Start(**repos, git, {.username = "u", .password = "p"});
    ASSERT_TRUE(http) << http.error().Message();
    http::Client client;
    auto anon = client.Do(ctx::Background(),
                          {.url = (*http)->URL("r") + "/info/refs?service=git-upload-pack"});
    ASSERT_TRUE(anon) << anon.error().Message();
    EXPECT_EQ(anon->status_code, 401);
    // No credentials are given, and Git turns prompts off, so the 401 makes git fail.
    auto refused = (*repos)->Git(base, {"ls-remote", (*http)->URL("r")});
    EXPECT_FALSE(refused);
  }
  EXPECT_FALSE(std::filesystem::exists(base));
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_NE(::kill(daemon_pid, 0), 0) << "git daemon still running";
}

}  // namespace
}  // namespace qo::gitserver
