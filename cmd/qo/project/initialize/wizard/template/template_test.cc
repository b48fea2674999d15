// Template repositories: references, the include and rename rules, and
// clones of real repositories (file:// and git daemon) written into a
// target folder, good and hostile.
#include "cmd/qo/project/initialize/wizard/template/template.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/qoterm/writer.h"
#include "testing/gitserver/gitserver.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::cmd::project::initialize::wizard::template_ {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

TEST(ResolveTemplateURLTest, References) {
  // The expected URL for "./tpl" is built from the working directory at run time, so the test does
  // not depend on where it is started. Nothing creates the folder tpl: resolving is expected to
  // work on the text of the path alone.
  std::string cwd = stdfs::current_path().string();
  struct Case {
    std::string ref;
    RepoURL want;
  };
  const Case cases[] = {
      {"aws-bucket", {"https://github.com/morvane/aws-bucket.git", "main"}},
      {"aws-bucket@release-1", {"https://github.com/morvane/aws-bucket.git", "release-1"}},
      {"owner/name", {"https://github.com/owner/name.git", "main"}},
      {"owner/name@v2", {"https://github.com/owner/name.git", "v2"}},
      {"./tpl", {"file://" + cwd + "/tpl", "HEAD"}},
      {"./tpl@dev", {"file://" + cwd + "/tpl", "dev"}},
      {"/srv/tpl", {"file:///srv/tpl", "HEAD"}},
      {"https://git.example.com/org/t.git@v1.2.0", {"https://git.example.com/org/t.git", "v1.2.0"}},
      {"https://git.example.com/org/t.git", {"https://git.example.com/org/t.git", "main"}},
      {"git@git.example.com:org/t.git", {"git@git.example.com:org/t.git", "main"}},
      {"git@git.example.com:org/t.git@dev", {"git@git.example.com:org/t.git", "dev"}},
  };
  for (const auto& c : cases) {
    auto got = ResolveTemplateURL(c.ref);
    // Stops the whole test on failure, because the lines below read the value, which a failed
    // result does not hold.
    ASSERT_TRUE(got) << c.ref << ": " << got.error().Message();
    EXPECT_EQ(got->URL, c.want.URL) << c.ref;
    EXPECT_EQ(got->Ref, c.want.Ref) << c.ref;
  }
  // The three calls cover each condition: the first address has ':' before '/', "./dir/a:b" has
  // both but its first '/' at index 1 precedes the ':' at index 7, and "host:repo" has no '/'.
  EXPECT_TRUE(IsSSHShortURL("git@host:org/repo"));
  EXPECT_FALSE(IsSSHShortURL("./dir/a:b"));
  EXPECT_FALSE(IsSSHShortURL("host:repo"));
}

TEST(ApplyPatternReplaceTest, Patterns) {
  struct Case {
    std::string name, pattern, replacement, want;
  };
  // "a" against "a*a" guards the length check: the text before and after the star each match the
  // single letter, but they may not share it, so the name stays. "aa" does match with an empty
  // star, so "b*" gives "b". In the row with "fixed" the replacement has no star, and the matched
  // "x" is dropped.
  const Case cases[] = {
      {"fn-kcl", "fn-*", "compose-*", "compose-kcl"},
      {"fn", "fn", "compose", "compose"},
      {"fn-kcl", "fn", "compose", "fn-kcl"},
      {"a", "a*a", "b", "a"},
      {"aa", "a*a", "b*", "b"},
      {"x.tmpl", "*.tmpl", "*.yaml", "x.yaml"},
      {"x.tmpl", "*.tmpl", "fixed", "fixed"},
      {"main.go", "*.tmpl", "*.yaml", "main.go"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyPatternReplace(c.name, c.pattern, c.replacement), c.want) << c.name << " " << c.pattern;
  }
}

TEST(TemplateRulesTest, IncludeAndRename) {
  // The rules go through the parser instead of being filled in by hand, so these cases also pin
  // how the keys of the YAML map to the config the rules read.
  auto config = ParseTemplateConfig(R"(
name: t
languages: [go, kcl]
files:
  functions/only-python.txt: {languages: [python]}
  tests/only-python.txt: {languages: [python]}
  apis/README: {rename: README.md}
rename:
  directories:
    - {pattern: "fn-*", replacement: "compose-*"}
    - {pattern: "fn", replacement: "never"}
  files:
    - {pattern: "*.tmpl", replacement: "*.yaml", languages: [go]}
)");
  ASSERT_TRUE(config) << config.error().Message();
  struct Case {
    std::string language, test_language, path;
    bool included;
    std::string target;
  };
  // Paths below "tests" are judged by the test language, others by the language: with kcl and go,
  // "tests/test-kcl" is left out and "tests/test-go" stays. In "fn/x.tmpl" the folder matches the
  // second directory rule exactly, while the file keeps its name because that rule is for go. The
  // last row shows that a rule for go also applies when go is only the test language, even outside
  // "tests".
  const Case cases[] = {
      {"kcl", "kcl", "functions/fn-go/main.go", false, ""},
      {"kcl", "kcl", "functions/fn-kcl/main.k", true, "functions/compose-kcl/main.k"},
      {"kcl", "go", "tests/test-kcl/main.k", false, ""},
      {"kcl", "kcl", "tests/test-kcl/main.k", true, "tests/test-kcl/main.k"},
      {"kcl", "go", "tests/test-go/main.go", true, "tests/test-go/main.go"},
      {"kcl", "kcl", "apis/x/definition.yaml", true, "apis/x/definition.yaml"},
      {"kcl", "python", "tests/only-python.txt", false, ""},
      {"python", "python", "functions/only-python.txt", true, "functions/only-python.txt"},
      {"kcl", "kcl", "apis/README", true, "apis/README.md"},
      {"kcl", "kcl", "fn/x.tmpl", true, "never/x.tmpl"},
      {"go", "go", "apis/x.tmpl", true, "apis/x.yaml"},
      {"kcl", "go", "apis/x.tmpl", true, "apis/x.yaml"},
  };
  for (const auto& c : cases) {
    // Git, auth and printer stay null here, which is enough because only the two rule methods are
    // called, not the clone itself. The python rows rely on this too: python is not in the
    // config's languages, and a full run would refuse it.
    Cloner cloner({.language = c.language, .test_language = c.test_language});
    cloner.SetConfig(*config);
    EXPECT_EQ(cloner.ShouldInclude(c.path), c.included) << c.language << " " << c.path;
    // An excluded path has no place to be written, so its row leaves the target empty and there is
    // nothing to compare.
    if (!c.included) continue;
    auto target = cloner.ApplyRenames(c.path);
    ASSERT_TRUE(target) << target.error().Message();
    EXPECT_EQ(*target, c.target) << c.path;
  }
}

TEST(TemplateRulesTest, AConfigOfTheWrongShapeFails) {
  // A single scalar is not taken as a list of one; the author of a template has to write "[go]".
  EXPECT_THAT(ParseTemplateConfig("languages: go\n"), HasErrorMessage(HasSubstr("languages must be a list")));
  // The message is expected to name the key by its full path, "files.a.template", so that the
  // faulty entry can be found among many files.
  EXPECT_THAT(ParseTemplateConfig("files: {a: {template: yes-please}}\n"),
              HasErrorMessage(HasSubstr("files.a.template must be a boolean")));
  // Empty text parses to an empty config and does not fail here. A config without languages is
  // turned down later, when the requested language is checked; the "no-languages" case below
  // covers that.
  auto empty = ParseTemplateConfig("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->languages.empty());
}

// Opened in binary mode so that the bytes are compared as written. A file that cannot be opened
// reads as empty text, with no error.
std::string Read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry below `dir`: files as "path: content", links as
// "path -> text", folders as "path/".
std::vector<std::string> Tree(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder gives an empty list; without this check the iterator's constructor would
  // throw. Callers that must tell a missing folder from an empty one check for its existence
  // themselves.
  if (!stdfs::exists(dir, ec)) return out;
  // By default the iterator does not descend into symbolic links, so a link to a folder is listed
  // once and what it points to is not.
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    // Links must be tested first: is_directory follows a link, so a link to a folder would
    // otherwise be listed as a folder.
    if (it->is_symlink()) {
      out.push_back(rel + " -> " + stdfs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel + ": " + Read(it->path()));
    }
  }
  // The order of directory iteration is unspecified, and the tests compare with ElementsAre, which
  // is ordered. The sort is by byte, so "README.md" comes before "apis/".
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture that gives each test its own set of repositories and its own target path. Tests build a
// repository with MakeRepo, run Clone on its URL, then compare the target folder through Tree or
// check that it does not exist.
class ClonerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = gitserver::Repos::Make();
    ASSERT_TRUE(r) << r.error().Message();
    repos_ = std::move(*r);
    // The folder itself must not exist yet, since the failing runs are checked by its absence. Its
    // last element matters as well: the good template renders ProjectName as "target".
    target_ = repos_->Scratch("target");
  }

  // A repository `name` holding `files` and the symbolic links `links`
  // (path -> link text), committed on main.
  void MakeRepo(const std::string& name, const std::map<std::string, std::string>& files,
                const std::map<std::string, std::string>& links = {}) {
    // The repository has to exist before links are added, and the links come before the one commit
    // so that it holds them together with the files. A failed ASSERT returns from this helper
    // only; the calling test carries on.
    ASSERT_TRUE(repos_->Create(name));
    for (const auto& [path, text] : links) ASSERT_TRUE(repos_->Link(name, path, text));
    auto c = repos_->Commit(name, "main", files);
    ASSERT_TRUE(c) << c.error().Message();
  }

  Result<git::Reference> Clone(const RepoURL& repo, const std::string& language, const std::string& test_language,
                               std::map<std::string, std::string> values = {}) {
    // Each call builds a new Cloner, so no config carries over from an earlier clone. It keeps
    // plain pointers to the fixture's members, which outlive it.
    Cloner cloner({.repo = repo,
                   .target_dir = target_,
                   .language = language,
                   .test_language = test_language,
                   .values = std::move(values),
                   .git = &git_,
                   .auth = &auth_,
                   .printer = printer_.get()});
    return cloner.CloneAndTransform(ctx::Background());
  }

  std::unique_ptr<gitserver::Repos> repos_;
  std::string target_;
  git::DefaultCloner git_;
  git::HTTPSAuthProvider auth_;
  std::shared_ptr<qoterm::BufferWriter> out_ = std::make_shared<qoterm::BufferWriter>();
  // Built from out_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::shared_ptr<qoterm::Printer> printer_ = qoterm::NewPrinter(out_, out_, "", false);
};

// The two entries under files override the suffix rule in both directions: README.md is rendered
// although it lacks ".template", and keep.template is copied, name included, although it has it.
constexpr std::string_view kGoodConfig = R"(name: storage
version: v3
languages: [go, kcl]
values: {region: us-east-1, size: small}
files:
  README.md: {template: true}
  keep.template: {template: false}
rename:
  directories:
    - {pattern: "fn-*", replacement: "compose-*"}
)";

TEST_F(ClonerTest, TheGoodTemplateLandsExactly) {
  QO_REQUIRE_PEER(git, "git");
  // The language will be kcl and the test language go, so each of the two "-LANGUAGE" pairs has
  // one side to keep and one to drop. outside.txt lies beside the template folder and must not
  // reach the project.
  MakeRepo("good",
           {{"template.yaml", std::string(kGoodConfig)},
            {"outside.txt", "not part of the project\n"},
            {"template/README.md",
             "{{ .ProjectName }} from {{ .TemplateName }} {{ .TemplateVersion }} in {{ .Language }}: "
             "{{ .Values.region }} {{ .Values.size }} {{ upper \"x\" }}\n"},
            {"template/keep.template", "{{ not rendered }}\n"},
            {"template/values.yaml.template", "region: {{ .Values.region | quote }}\n"},
            {"template/functions/fn-kcl/main.k", "kcl\n"},
            {"template/functions/fn-go/main.go", "go\n"},
            {"template/tests/test-kcl/main_test.k", "test kcl\n"},
            {"template/tests/test-go/main_test.go", "test go\n"},
            {"template/apis/x/nested/deep/definition.yaml", "xrd\n"}},
           {{"template/apis/x/current", "nested/deep/definition.yaml"}});
  // Only size is overlaid: it becomes "large" instead of "small", while region keeps the
  // template's own "us-east-1".
  auto head = Clone({repos_->FileURL("good"), "HEAD"}, "kcl", "go", {{"size", "large"}});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->name, "refs/heads/main");
  // The full listing also proves absences: no trace of "functions/fn-go" or "tests/test-kcl", not
  // even an empty folder. "values.yaml.template" loses its suffix once rendered, and the link
  // keeps its relative text.
  EXPECT_THAT(Tree(target_), ::testing::ElementsAre(
                                 "README.md: target from storage v3 in kcl: us-east-1 large X\n", "apis/",
                                 "apis/x/", "apis/x/current -> nested/deep/definition.yaml", "apis/x/nested/",
                                 "apis/x/nested/deep/", "apis/x/nested/deep/definition.yaml: xrd\n", "functions/",
                                 "functions/compose-kcl/", "functions/compose-kcl/main.k: kcl\n",
                                 "keep.template: {{ not rendered }}\n", "tests/", "tests/test-go/",
                                 "tests/test-go/main_test.go: test go\n", "values.yaml: region: \"us-east-1\"\n"));
}

TEST_F(ClonerTest, ClonesOverGitDaemonAtATag) {
  QO_REQUIRE_PEER(git, "git");
  MakeRepo("tagged", {{"template.yaml", "name: t\nlanguages: [python]\n"}, {"template/a.txt", "one\n"}});
  ASSERT_TRUE(repos_->Tag("tagged", "v1", "main"));
  // Moves main past the tag, so that finding "one" in the target proves that v1 was checked out
  // and not the tip of the branch.
  ASSERT_TRUE(repos_->Commit("tagged", "main", {{"template/a.txt", "two\n"}}));
  // As an argument, `git` is the peer named in the macro above, not the namespace of the same
  // name.
  auto daemon = gitserver::Daemon::Start(ctx::Background(), *repos_, git);
  ASSERT_TRUE(daemon) << daemon.error().Message();
  auto head = Clone({(*daemon)->URL("tagged"), "v1"}, "python", "python");
  ASSERT_TRUE(head) << head.error().Message();
  // A checked-out tag leaves HEAD detached, so the reference is "HEAD" itself and not a branch
  // name as in the test above.
  EXPECT_EQ(head->name, "HEAD");
  EXPECT_THAT(Tree(target_), ::testing::ElementsAre("a.txt: one\n"));
}

TEST_F(ClonerTest, HostileAndBrokenTemplatesWriteNothing) {
  QO_REQUIRE_PEER(git, "git");
  // Ends in a newline so that cases can append further top-level keys such as "rename:" or
  // "files:".
  const std::string config = "name: bad\nlanguages: [kcl]\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
    std::string language;
    std::string want;
  };
  // In "escaping-link" the link sits in "sub", so the first ".." of "../../outside" reaches the
  // project folder and the second leaves it. In "folder-renamed-onto-a-link" the folder "real"
  // would take the place of the link "a", and writing "f.txt" into it would go through that link.
  // "bad-template-text" pairs a valid a.txt with a broken file to show that parsing comes before
  // any writing.
  const std::vector<Case> cases = {
      {"escaping-folder-rule",
       {{"template.yaml", config + "rename:\n  directories: [{pattern: apis, replacement: ..}]\n"},
        {"template/apis/x.yaml", "x\n"}},
       {}, "kcl", "refusing template entry \"apis\": it is renamed to \"..\", which is not a name in its folder"},
      {"slash-in-file-rename",
       {{"template.yaml", config + "files:\n  a.txt: {rename: ../../a.txt}\n"}, {"template/a.txt", "x\n"}},
       {}, "kcl", "refusing template entry \"a.txt\": it is renamed to \"../../a.txt\""},
      {"absolute-link",
       {{"template.yaml", config}, {"template/a.txt", "x\n"}},
       {{"template/etc", "/etc"}}, "kcl", "refusing template entry \"etc\": its link to \"/etc\" leaves the project"},
      {"escaping-link",
       {{"template.yaml", config}, {"template/a.txt", "x\n"}},
       {{"template/sub/up", "../../outside"}}, "kcl", "its link to \"../../outside\" leaves the project folder"},
      {"folder-renamed-onto-a-link",
       {{"template.yaml", config + "rename:\n  directories: [{pattern: real, replacement: a}]\n"},
        {"template/real/f.txt", "x\n"}},
       {{"template/a", "sub"}}, "kcl", "refusing template entry \"real\": it is written to \"a\", as \"a\" is"},
      {"template-folder-is-a-link", {{"template.yaml", config}, {"elsewhere/a.txt", "x\n"}},
       {{"template", "elsewhere"}}, "kcl", "template directory not found in repository"},
      {"no-template-folder", {{"template.yaml", config}}, {}, "kcl", "template directory not found in repository"},
      {"no-config", {{"template/a.txt", "x\n"}}, {}, "kcl",
       "failed to load template config: template.yaml not found"},
      {"unsupported-language", {{"template.yaml", config}, {"template/a.txt", "x\n"}}, {}, "go",
       "language go not supported by template bad"},
      {"no-languages", {{"template.yaml", "name: bad\n"}, {"template/a.txt", "x\n"}}, {}, "kcl",
       "language kcl not supported by template bad"},
      {"bad-template-text",
       {{"template.yaml", config}, {"template/a.txt", "x\n"}, {"template/z.template", "{{ .Values"}},
       {}, "kcl", "failed to parse template template/z.template"},
      {"env-is-not-offered",
       {{"template.yaml", config}, {"template/z.template", "{{ env \"HOME\" }}"}},
       {}, "kcl", "function \"env\" not defined"},
  };
  // The cases share one target path, so each must leave it absent; a folder left by one would make
  // the checks of the following ones fail too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeRepo(c.name, c.files, c.links);
    auto head = Clone({repos_->FileURL(c.name), "main"}, c.language, c.language);
    ASSERT_FALSE(head);
    // A substring is compared because the refusals arrive wrapped in outer text such as "failed to
    // process template files: ".
    EXPECT_THAT(head.error().Message(), HasSubstr(c.want));
    EXPECT_FALSE(stdfs::exists(target_)) << ::testing::PrintToString(Tree(target_));
  }
  // Nothing went beside the target folder either.
  EXPECT_FALSE(stdfs::exists(stdfs::path(target_).parent_path() / "outside"));
  EXPECT_FALSE(stdfs::exists(stdfs::path(target_).parent_path() / "a.txt"));
}

TEST_F(ClonerTest, AMissingRepositoryFailsTheClone) {
  QO_REQUIRE_PEER(git, "git");
  // No repository of this name is created, so the URL points at nothing and the run ends at its
  // first step, before the target folder is made.
  auto head = Clone({repos_->FileURL("missing"), "main"}, "kcl", "kcl");
  ASSERT_FALSE(head);
  // Only the prefix is pinned; what follows describes the underlying clone failure.
  EXPECT_THAT(head.error().Message(), ::testing::StartsWith("failed to clone repository: "));
  EXPECT_FALSE(stdfs::exists(target_));
}

}  // namespace
}  // namespace qo::cmd::project::initialize::wizard::template_
