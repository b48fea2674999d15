#include "lib/git/ignore.h"

#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::git {
namespace {

namespace stdfs = std::filesystem;

TEST(WildMatchTest, Globs) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},        {"*.log", "d/a.log", false},
      {"a?c", "abc", true},            {"a?c", "a/c", false},
      {"[abc].txt", "b.txt", true},    {"[!abc].txt", "b.txt", false},
      {"[a-c]x", "bx", true},          {"[^a-c]x", "dx", true},
      {"**/x", "x", true},             {"**/x", "a/b/x", true},
      {"a/**", "a/b/c", true},         {"a/**", "a", false},
      {"a/**/b", "a/b", true},         {"a/**/b", "a/x/y/b", true},
      {"a**b", "axb", true},           {"a**b", "a/b", false},
      {"\\*x", "*x", true},            {"\\*x", "ax", false},
      {"[unclosed", "[unclosed", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

// The same tree and .gitignore files judged by our matcher and by
// `git check-ignore`.
TEST(IgnoreMatcherTest, AgreesWithGit) {
  QO_REQUIRE_PEER(git, "git");
  peer::TempDir dir("qo-ignore");
  const std::string top =
      "# a comment\n"
      "*.log\n"
      "!keep.log\n"
      "/build\n"
      "out/\n"
      "**/tmp/**\n"
      "docs/**/draft.md\n"
      "\\#hash\n"
      "trailing\\ \n"
      "spaces   \n"
      "[abc].txt\n"
      "vendor/*\n"
      "!vendor/keep/\n"
      "node_modules\n"
      "a?c.bin\n"
      "logs/\n"
      "!logs/important.txt\n"
      "deep/**/gen\n";
  const std::string sub =
      "/local\n"
      "*.gen\n"
      "!important.log\n";
  dir.Put("repo/.gitignore", top);
  dir.Put("repo/sub/.gitignore", sub);
  const std::vector<std::string> files = {
      "a.log", "keep.log", "sub/keep.log", "sub/important.log", "sub/x.log", "build/out.bin",
      "sub/build/b.txt", "out/o.txt", "sub/out/o.txt", "src/out", "tmp/a", "x/tmp/y/z",
      "docs/draft.md", "docs/a/b/draft.md", "docs/a/draft.md", "#hash", "hash", "trailing ",
      "trailing", "spaces", "a.txt", "d.txt", "vendor/lib/x.go", "vendor/keep/k.go",
      "vendor/file.go", "node_modules/p/i.js", "sub/node_modules", "abc.bin", "a/c.bin",
      "sub/local/l.txt", "local/l.txt", "sub/deeper/local", "sub/g.gen", "g.gen",
      "logs/important.txt", "logs/other.txt", "deep/gen", "deep/a/b/gen/f", "deep/a/gen2",
  };
  for (const auto& f : files) dir.Put("repo/" + f, "x");
  std::string repo = dir.Path("repo");
  auto init = proc::Output(ctx::Background(),
                           {.args = {git, "init", "--quiet", repo},
                            .extra_env = {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir.str()}});
  ASSERT_TRUE(init) << init.error().Message();

  // Every file and folder of the tree.
  std::vector<std::pair<std::string, bool>> paths;
  for (auto it = stdfs::recursive_directory_iterator(repo); it != stdfs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    paths.emplace_back(stdfs::relative(it->path(), repo).string(), it->is_directory());
  }
  std::string input;
  for (const auto& [p, is_dir] : paths) input += p + "\n";
  auto out = proc::Run(ctx::Background(),
                       {.args = {git, "check-ignore", "--stdin"},
                        .extra_env = {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir.str()},
                        .dir = repo,
                        .stdin_source = proc::Source::Bytes(input)});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_LE(out->state.code, 1) << out->stderr_data;
  std::set<std::string> git_ignored;
  std::istringstream lines(out->stdout_data);
  for (std::string line; std::getline(lines, line);) git_ignored.insert(line);
  ASSERT_FALSE(git_ignored.empty());

  IgnoreMatcher m;
  m.Add("", top);
  m.Add("sub", sub);
  for (const auto& [p, is_dir] : paths) {
    EXPECT_EQ(m.Ignored(p, is_dir), git_ignored.count(p) > 0) << p << (is_dir ? "/" : "");
  }
}

}  // namespace
}  // namespace qo::git
