/*
 * Compares the ignore matcher with git over a table of pattern sets and paths, so the expected
 * results are computed at run time and not written down. GitIgnored turns one case into a real
 * repository and returns the set of ignored paths; the first test then asks the matcher about the
 * same paths and looks each up in that set. The second test needs no git and covers the null
 * matcher, a comment-only set and path prefixes.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "internal/project/builder/builder.h"
#include "lib/fs/fs.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::project::builder {
namespace {

struct IgnoreCase {
  std::string label;
  // Each becomes one .gitignore line in this order, which matters because a later match overrides
  // an earlier one.
  std::vector<std::string> patterns;
  std::vector<std::string> paths;  // folders end in "/"
};

// Pattern sets and the paths they are asked about. The answers come from
// git itself: each set is written to a .gitignore in a fresh repository
// holding the paths, and `git check-ignore` decides.
const std::vector<IgnoreCase>& Cases() {
  // One case cannot hold a name both as a file and as a folder, since all its paths are created in
  // one repository. That is why "build/" and "build" stand in separate cases.
  static const std::vector<IgnoreCase> cases = {
      {"plain name at any depth", {"tmp"}, {"tmp", "a/tmp/", "a/b/tmp", "tmpx", "a/xtmp"}},
      {"plain name, folders", {"tmp"}, {"tmp/", "tmp/inner.yaml", "b/tmp/"}},
      {"trailing slash matches folders only", {"build/"}, {"build/", "src/build", "lib/build/", "build/x.o"}},
      {"trailing slash and a file of that name", {"build/"}, {"build"}},
      {"leading slash anchors", {"/out"}, {"out", "a/out", "b/out/"}},
      {"leading slash anchors folders", {"/out"}, {"out/", "out/x"}},
      {"inner slash anchors", {"apis/ignored/"},
       {"apis/ignored/", "apis/ignored/definition.yaml", "x/apis/ignored/", "apis/ignoredx/"}},
      {"inner slash, folder-only pattern and a file", {"apis/ignored/"}, {"apis/ignored"}},
      {"star stays within an element", {"*.log", "docs/*.md"},
       {"a.log", "dir/a.log", "log", "docs/a.md", "docs/sub/a.md", "a.md", "x/docs/a.md"}},
      {"question mark and classes", {"file?.txt", "[abc].yaml", "[!x]y.yml", "n[0-9].json", "[[:upper:]]*.cfg"},
       {"file1.txt", "file12.txt", "file/.txt", "a.yaml", "d.yaml", "xy.yml", "zy.yml", "n5.json", "nx.json",
        "Settings.cfg", "settings.cfg"}},
      {"double star", {"**/cache", "logs/**", "a/**/z", "**/deep/**/end.yaml"},
       {"cache", "x/y/cache/", "logs/", "logs/1/2.txt", "logsx", "a/z", "a/b/z", "a/b/c/z", "az",
        "deep/end.yaml", "p/deep/q/r/end.yaml", "p/deep/end.yml"}},
      {"negation re-includes, last match wins", {"*.yaml", "!keep.yaml", "keep.yaml"},
       {"a.yaml", "keep.yaml", "sub/keep.yaml"}},
      {"negation of a file", {"*.yaml", "!important.yaml"}, {"x.yaml", "important.yaml", "sub/important.yaml"}},
      {"no re-inclusion below an ignored folder", {"gen/", "!gen/keep.yaml"}, {"gen/", "gen/keep.yaml", "gen/other"}},
      {"re-include a folder's content after excluding its files", {"gen/*", "!gen/keep/"},
       {"gen/x", "gen/keep/", "gen/keep/y", "gen/", "gen/other/"}},
      {"comments, blanks and escapes", {"# comment", "", "\\#hash", "\\!bang", "trail   ", "esc\\ "},
       {"# comment", "#hash", "!bang", "trail", "trail   ", "esc ", "esc"}},
      {"dotted files", {".qo/", ".*.swp"}, {".qo/", ".qo/lock.json", "a/.qo/", ".x.swp", "a/.y.swp", "x.swp"}},
      {"star slash", {"*/tests/"}, {"a/tests/", "tests/", "a/b/tests/"}},
  };
  return cases;
}

// The paths of `c` that git ignores.
Result<std::set<std::string>> GitIgnored(const std::string& git, const IgnoreCase& c) {
  peer::TempDir dir("qo-ignore");
  std::string root = dir.path().string();
  auto disk = fs::NewBasePathFs(fs::NewOsFs(), root);
  ctx::Ctx ctx = ctx::Background();
  // The user's and the system's git settings (a global excludes file, say) stay out.
  std::vector<std::string> env = {"HOME=" + root, "XDG_CONFIG_HOME=" + root, "GIT_CONFIG_NOSYSTEM=1"};
  QO_TRY(proc::Output(ctx, {.args = {git, "init", "-q", root}, .extra_env = env}));
  std::string gitignore;
  for (const auto& p : c.patterns) gitignore += p + "\n";
  QO_TRY(fs::WriteFile(*disk, ".gitignore", gitignore, 0644));
  std::string input;
  for (const auto& p : c.paths) {
    // Git is asked without the slash and learns from the disk whether the path is a folder, so
    // every path must exist before the query. For "a/tmp/" the folder "a/tmp" is created and
    // "a/tmp" is asked.
    std::string clean = p.ends_with("/") ? p.substr(0, p.size() - 1) : p;
    if (p.ends_with("/")) {
      QO_TRY(disk->MkdirAll(clean, 0755));
    } else {
      QO_TRY(disk->MkdirAll(fs::Dir(clean), 0755));
      QO_TRY(fs::WriteFile(*disk, clean, "", 0644));
    }
    input += clean + "\n";
  }
  // `git init` may turn on core.ignorecase on some file systems, which would blur "Settings.cfg"
  // and "settings.cfg", so it is forced off. Paths travel one per line, and git quotes names
  // holding a double quote, a backslash or a control character, so case paths must avoid these.
  proc::Command cmd{.args = {git, "-c", "core.ignorecase=false", "check-ignore", "--no-index", "--stdin"},
                    .extra_env = env,
                    .dir = root,
                    .stdin_source = proc::Source::Bytes(input)};
  auto done = QO_TRY(proc::Run(ctx, cmd));
  // Status 1 means that no path is ignored, which is a valid answer: the pattern "build/" with a
  // plain file "build" ends this way and gives an empty set.
  if (done.state.code != 0 && done.state.code != 1) return Fail(done.Check().error());
  std::set<std::string> ignored;
  std::istringstream lines(done.stdout_data);
  // Lines are kept whole, so "trail" and "trail   " stay distinct entries.
  for (std::string line; std::getline(lines, line);) ignored.insert(line);
  return ignored;
}

TEST(IgnoreMatcherTest, AgreesWithGit) {
  QO_REQUIRE_PEER(git, "git");
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.label);
    auto want = GitIgnored(git, c);
    ASSERT_TRUE(want) << want.error().Message();
    auto m = NewIgnoreMatcher(c.patterns);
    for (const auto& p : c.paths) {
      bool is_dir = p.ends_with("/");
      // Must strip the slash just as GitIgnored does, or the lookup in `want` would miss. The
      // matcher is built from patterns alone, so `is_dir` has to carry what the slash said.
      std::string clean = is_dir ? p.substr(0, p.size() - 1) : p;
      EXPECT_EQ(Ignored(m, clean, is_dir), want->contains(clean)) << "path " << p;
    }
  }
}

TEST(IgnoreMatcherTest, NoPatternsIgnoreNothing) {
  EXPECT_EQ(NewIgnoreMatcher({}), nullptr);
  EXPECT_FALSE(Ignored(nullptr, "anything", false));
  // Only comments: a matcher that ignores nothing.
  auto m = NewIgnoreMatcher({"# nothing"});
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->Match("x", false));
  // Leading "./" and "/" name the same path.
  auto tmp = NewIgnoreMatcher({"/tmp/"});
  EXPECT_TRUE(tmp->Match("./tmp", true));
  // The pattern takes folders only, yet this file is ignored because its parent folder "tmp"
  // matches.
  EXPECT_TRUE(tmp->Match("/tmp/x.yaml", false));
}

}  // namespace
}  // namespace qo::project::builder
