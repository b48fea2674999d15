// `qo project init` through the built program: a project from a template
// repository served by git, renamed and built; the wizard answered in a
// terminal (tmux), interrupted and resumed; the checks that refuse a
// command line before anything is cloned or written.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/language/language.h"
#include "internal/version/build.h"
#include "internal/xpkg/dep/deptest/graph.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/dockerd/dockerd.h"
#include "testing/gitserver/gitserver.h"
#include "testing/peer/peer.h"
#include "testing/projecttest/projecttest.h"
#include "testing/registry/registry.h"
#include "testing/render/render.h"
#include "testing/tmux/tmux.h"

namespace qo {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Lists no Go, so a request for it is refused, and marks NOTES.txt for rendering, which lets the
// tests see which values its placeholders receive.
constexpr std::string_view kTemplateConfig = R"(name: bucket
version: v1
languages: [kcl, python]
files:
  NOTES.txt: {template: true}
)";

// Its name and repository differ from what the tests expect afterwards, so a rename that did not
// happen shows. The languages must come through unchanged.
const std::string kProjectFile = projecttest::ProjectFile(
    {.name = "bucket-template", .repository = "xpkg.example.com/templates/bucket-template", .languages = "[go, json]"});

// Holds no placeholders, and the first test compares the copy with it byte for byte.
const std::string kXRD =
    projecttest::XRD({.group = "demo.example.io", .kind = "Bucket", .scope = "Namespaced", .version = "v1alpha1"});

// Gives "" for a file that cannot be opened, so comparing a missing file with expected text fails
// with a readable difference instead of an exception.
std::string Read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own sandbox and its own set of git repositories, so a template committed in
// one test is not seen by another. The tests run the built program in the sandbox and look at its
// output and the files it leaves.
class ProjectInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = gitserver::Repos::Make();
    ASSERT_TRUE(r) << r.error().Message();
    repos_ = std::move(*r);
  }

  // The bucket template as a repository; its path is a local template
  // reference.
  std::string BucketTemplate() {
    // A fatal assertion cannot be used in a function that returns a value. The empty path stands
    // for failure, and callers assert that it is not empty.
    if (!repos_->Create("bucket")) return "";
    // The parts of the program's work each have a file here: a project file to rename, a
    // definition to copy as it is, a function folder for Python only, and notes to render.
    auto c = repos_->Commit("bucket", "main",
                            {{"template.yaml", std::string(kTemplateConfig)},
                             {"template/morvane.yaml", std::string(kProjectFile)},
                             {"template/apis/buckets/definition.yaml", std::string(kXRD)},
                             {"template/examples/buckets/example.yaml",
                              "apiVersion: demo.example.io/v1alpha1\nkind: Bucket\nmetadata:\n  name: example\n"
                              "  namespace: default\nspec:\n  region: eu\n"},
                             {"template/functions/fn-python/README.md", "python only\n"},
                             {"template/NOTES.txt", "Your {{ .Language }} project {{ .ProjectName }} is ready.\n"}});
    EXPECT_TRUE(c) << c.error().Message();
    return repos_->Path("bucket");
  }

  cmdtest::Sandbox sandbox_;
  std::unique_ptr<gitserver::Repos> repos_;
};

TEST_F(ProjectInitTest, FromALocalTemplateThenBuild) {
  QO_REQUIRE_PEER(git, "git");
  std::string tpl = BucketTemplate();
  ASSERT_FALSE(tpl.empty());
  // No organization is given, which is why the repository expected below has "example" in its
  // place.
  auto r = sandbox_.Run({.args = {"project", "init", "demo", "--template", tpl, "--language", "kcl"},
                         .dir = sandbox_.WorkDir().string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  stdfs::path dir = sandbox_.WorkDir() / "demo";
  // Compares the whole output, so an extra or missing line fails. The first two lines come from
  // Run and InitializeProjectFromTemplate. The blank line at the end arises because the notes end
  // in a newline and printing them adds another.
  EXPECT_EQ(r.stdout_text,
            "Initializing project from template \"" + tpl + "\"...\n"
            "Initializing project from template " + tpl + " for kcl...\n"
            "SUCCESS: Successfully initialized project \"demo\" in directory \"" + dir.string() + "\" from file://" +
                tpl + " (main)\n"
                "INFO: Notes:\n"
                "INFO: Your kcl project demo is ready.\n\n")
      << r.Describe();
  // Name and repository are rewritten while the schema languages of the template's file stay.
  EXPECT_EQ(Read(dir / "morvane.yaml"),
            "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: demo\nspec:\n"
            "  repository: xpkg.morvane.io/example/demo\n  schemas:\n    languages:\n    - go\n    - json\n");
  // Only what lies below `template/` reaches the project; the configuration beside it does not.
  EXPECT_FALSE(stdfs::exists(dir / "template.yaml"));
  // With kcl chosen, fn-python is left out, but the `functions` folder itself is still made.
  EXPECT_TRUE(stdfs::is_empty(dir / "functions"));
  EXPECT_EQ(Read(dir / "apis/buckets/definition.yaml"), kXRD);

  // Building shows that the rewritten project file is not just the expected text but one the
  // program accepts.
  auto build = sandbox_.Run({.args = {"project", "build"}, .dir = dir.string()});
  ASSERT_EQ(build.exit_code, 0) << build.Describe();
  EXPECT_TRUE(stdfs::exists(dir / "_output/demo.qopkg")) << build.Describe();
}

TEST_F(ProjectInitTest, IntoAFolderHoldingOnlyQoWithAnOrganization) {
  QO_REQUIRE_PEER(git, "git");
  std::string tpl = BucketTemplate();
  ASSERT_FALSE(tpl.empty());
  stdfs::path dir = sandbox_.WorkDir() / "elsewhere";
  // A folder that holds nothing but `.qo` has to count as empty, as it does when a wizard was
  // interrupted.
  stdfs::create_directories(dir / ".qo");
  // "@main" after the path picks the reference to clone. The test language differs from the
  // function language, so the default that copies one to the other is not used.
  auto r = sandbox_.Run({.args = {"project", "init", "demo", "--template", tpl + "@main", "--language", "python",
                                  "--test-language", "go", "--directory", "elsewhere", "--organization", "acme"},
                         .dir = sandbox_.WorkDir().string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(Read(dir / "morvane.yaml"), HasSubstr("  repository: xpkg.morvane.io/acme/demo\n"));
  // The counterpart of the kcl test: the folder named for Python is kept when Python is chosen.
  EXPECT_EQ(Read(dir / "functions/fn-python/README.md"), "python only\n");
  // The project name in the notes is that of the target folder, "elsewhere", not the NAME argument
  // "demo" that goes into the project file.
  EXPECT_EQ(Read(dir / "NOTES.txt"), "Your python project elsewhere is ready.\n");
}

TEST_F(ProjectInitTest, RefusedCommandLinesWriteNothing) {
  QO_REQUIRE_PEER(git, "git");
  std::string tpl = BucketTemplate();
  ASSERT_FALSE(tpl.empty());
  stdfs::create_directories(sandbox_.WorkDir() / "taken");
  // A file with known content, so the loop can tell that a refused run neither removed nor changed
  // it.
  std::ofstream(sandbox_.WorkDir() / "taken/file.txt") << "mine\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // The refusals come from different stages. Names, protocols, keys and flag combinations fail in
  // AfterApply, and the existing folder fails in Run before the clone. The missing template and
  // the language it lacks fail only once cloning has begun, so they also show that a started run
  // cleans up.
  const std::vector<Case> cases = {
      {"existing folder", {"taken", "--template", tpl, "--language", "kcl"}, "directory is not empty"},
      {"existing folder, before the wizard asks", {"taken"}, "directory is not empty"},
      {"invalid name, before the wizard asks", {"my_demo"}, "'my_demo' is not a valid project name"},
      {"upper case name", {"Demo", "--template", tpl, "--language", "kcl"},
       "'Demo' is not a valid project name. DNS-1035 constraints: a DNS-1035 label must consist of lower case "
       "alphanumeric characters or '-', start with an alphabetic character, and end with an alphanumeric character "
       "(e.g. 'my-name',  or 'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')"},
      {"underscore", {"my_demo", "--scratch"}, "'my_demo' is not a valid project name"},
      {"scratch and template", {"demo", "--scratch", "--template", tpl}, "cannot specify both scratch and template"},
      {"template without language", {"demo", "--template", tpl}, "language must be specified when using a template"},
      {"http", {"demo", "--template", "http://git.example.com/t.git", "--language", "kcl"},
       "unsupported protocol http in template url"},
      {"ssh without key", {"demo", "--template", "git@git.example.com:org/t.git", "--language", "kcl"},
       "SSH key must be specified when using SSH protocol"},
      {"https with key", {"demo", "--template", "https://git.example.com/t.git", "--language", "kcl", "--ssh-key", "k"},
       "cannot specify SSH key when using HTTPS protocol"},
      {"test language", {"demo", "--template", tpl, "--language", "kcl", "--test-language", "rust"},
       "the --test-language you specified is not supported. Supported languages for tests are: kcl, go, "
       "go-templating, python"},
      {"language the template lacks", {"demo", "--template", tpl, "--language", "go"},
       "language go not supported by template bucket"},
      {"missing template", {"demo", "--template", tpl + "-missing", "--language", "kcl"},
       "failed to clone repository: "},
  };
  // All cases share one work folder, so it must be back in its first state after each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"project", "init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = sandbox_.Run({.args = args, .dir = sandbox_.WorkDir().string()});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // Only the start of the message has to match, which lets the clone case leave out git's own
    // words.
    EXPECT_THAT(r.stderr_text, HasSubstr("qo: error: " + c.want)) << r.Describe();
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(sandbox_.WorkDir())) left.push_back(e.path().filename());
    // No `demo` or other new folder may appear beside the one that was there.
    EXPECT_THAT(left, ::testing::ElementsAre("taken"));
    EXPECT_EQ(Read(sandbox_.WorkDir() / "taken/file.txt"), "mine\n");
    EXPECT_FALSE(stdfs::exists(sandbox_.WorkDir() / "taken/.qo")) << "no wizard state in the user's folder";
  }
}

// Every entry below `dir`, as find(1) lists it: "." for the folder itself,
// then paths; empty when there is no folder.
std::vector<std::string> Find(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at `dir` still counts as something
  // left behind.
  if (!stdfs::exists(stdfs::symlink_status(dir, ec))) return out;
  out.push_back(".");
  // By default the iterator lists links to folders without entering them, so a link to its own
  // folder cannot make this loop endless. An error ends the listing.
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  // Directory order is unspecified; sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// The most a run may take of memory: the clone, the plan and one piece of
// a copy or a render.
constexpr long kInitPeakRSSKiB = 150 * 1024;

// Hostile template repositories: every one is refused naming the entry,
// and neither the target folder nor anything beside it is left.
TEST_F(ProjectInitTest, HostileTemplatesLeaveNothing) {
  QO_REQUIRE_PEER(git, "git");
  const std::string config = "name: hostile\nlanguages: [kcl]\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;  // path -> link text
    std::string want;
  };
  // The link cases look harmless as text. "d/d/d/../../../etc/passwd" seems to go three folders
  // down and three up, but `d` links to ".", so the three steps down stay in place and the three
  // up leave the project. Likewise "sub/l/../.." seems to end at the top, but `l` already leads
  // there, so the next step up leaves. Links must be resolved step by step, including those not
  // yet written.
  const std::vector<Case> cases = {
      {"a chain through a planned link to the current folder",
       {{"template.yaml", config}, {"template/a.txt", "a\n"}},
       {{"template/d", "."}, {"template/e", "d/d/d/../../../etc/passwd"}},
       "refusing template entry \"e\": its link to \"d/d/d/../../../etc/passwd\" leaves the project folder"},
      {"a link to a planned link to its parent",
       {{"template.yaml", config}, {"template/sub/x.txt", "x\n"}},
       {{"template/sub/l", ".."}, {"template/m", "sub/l/../.."}},
       "refusing template entry \"m\": its link to \"sub/l/../..\" leaves the project folder"},
      {"a link whose own folder step leaves",
       {{"template.yaml", config}},
       {{"template/d", "."}, {"template/up", "d/.."}},
       "refusing template entry \"up\": its link to \"d/..\" leaves the project folder"},
      {"a link to the root", {{"template.yaml", config}}, {{"template/root", "/"}},
       "refusing template entry \"root\": its link to \"/\" leaves the project folder"},
      {"a chain of parents", {{"template.yaml", config}, {"template/a/b/c.txt", "c\n"}},
       {{"template/a/b/up", "../../../outside"}},
       "refusing template entry \"a/b/up\": its link to \"../../../outside\" leaves the project folder"},
      {"links in a loop", {{"template.yaml", config}}, {{"template/l1", "l2"}, {"template/l2", "l1"}},
       "refusing template entry \"l1\": its link to \"l2\" goes round a loop of links"},
      {"a folder and a file renamed to one name",
       {{"template.yaml", config + "files:\n  b.txt: {rename: a}\nrename:\n  directories: [{pattern: adir, replacement: a}]\n"},
        {"template/adir/x.txt", "x\n"},
        {"template/b.txt", "b\n"}},
       {},
       "refusing template entry \"b.txt\": it is written to \"a\", as \"adir\" is"},
      {"a template that loops past 64 MiB",
       {{"template.yaml", config},
        {"template/a.txt", "written first\n"},
        {"template/aaa/x.txt", "and this\n"},
        {"template/big.yaml.template",
         "{{ range $i := until 1000 }}{{ range $j := until 1000 }}{{ range $k := until 1000 }}"
         "0123456789012345678901234567890123456789{{ end }}{{ end }}{{ end }}"}},
       {},
       "refusing template entry \"big.yaml.template\": rendered, it is over 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index makes the repository name unique, hostile-0 to hostile-7. The subtraction
    // needs `c` to be a reference into `cases`; a copy would give a meaningless distance.
    std::string repo = "hostile-" + std::to_string(&c - cases.data());
    ASSERT_TRUE(repos_->Create(repo));
    // The links are placed before the commit, which then records them together with the files.
    for (const auto& [path, text] : c.links) ASSERT_TRUE(repos_->Link(repo, path, text));
    ASSERT_TRUE(repos_->Commit(repo, "main", c.files));
    auto r = sandbox_.Run({.args = {"project", "init", "demo", "--template", repos_->Path(repo), "--language", "kcl"},
                           .dir = sandbox_.WorkDir().string()});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_THAT(r.stderr_text, HasSubstr("qo: error: failed to process template files: " + c.want)) << r.Describe();
    // An existing folder would at least yield ".", so an empty list means that `demo` itself is
    // gone or was never made.
    EXPECT_THAT(Find(sandbox_.WorkDir() / "demo"), ::testing::IsEmpty());
    // The work folder holds nothing but itself, so nothing was written beside the target either.
    EXPECT_THAT(Find(sandbox_.WorkDir()), ::testing::ElementsAre("."));
    // Guards the limit below, since a measurement that never happened would read 0 and pass it.
    EXPECT_GT(r.peak_rss_kib, 0);
    // Matters most for the looping template, whose output would be 1000 x 1000 x 1000 passes of 40
    // bytes, about 40 GB. Rendering has to stop near 64 MiB rather than collect the text and
    // measure it afterwards.
    EXPECT_LT(r.peak_rss_kib, kInitPeakRSSKiB);
  }
}

// A plain file far larger than memory allows is copied a piece at a time.
TEST_F(ProjectInitTest, AHugePlainFileIsCopiedInBoundedMemory) {
  QO_REQUIRE_PEER(git, "git");
  ASSERT_TRUE(repos_->Create("huge"));
  // Placed straight in the repository's work tree, because Commit takes contents as strings and
  // this one would then sit in the test's memory.
  const stdfs::path big = stdfs::path(repos_->WorkTree("huge")) / "template/data/big.bin";
  // 700 MiB, or 734,003,200 bytes, well above the 150 MiB a run may use. A copy that held the
  // whole file would break the limit.
  const uintmax_t size = uintmax_t{700} << 20;
  stdfs::create_directories(big.parent_path());
  // resize_file needs an existing file, so an empty one is made first and then extended with zero
  // bytes.
  std::ofstream(big) << "";
  stdfs::resize_file(big, size);
  ASSERT_TRUE(repos_->Commit("huge", "main",
                             {{"template.yaml", "name: huge\nlanguages: [kcl]\n"},
                              {"template/morvane.yaml", std::string(kProjectFile)}}));
  // The commit holds the content by now, so the work tree's copy is not needed.
  stdfs::remove(big);
  auto r = sandbox_.Run({.args = {"project", "init", "demo", "--template", repos_->Path("huge"), "--language", "kcl"},
                         .dir = sandbox_.WorkDir().string()});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  const stdfs::path copied = sandbox_.WorkDir() / "demo/data/big.bin";
  std::error_code ec;
  // With an error code, file_size returns the largest value instead of throwing when the file is
  // missing, so the comparison fails and prints the run.
  EXPECT_EQ(stdfs::file_size(copied, ec), size) << r.Describe();
  EXPECT_GT(r.peak_rss_kib, 0);
  EXPECT_LT(r.peak_rss_kib, kInitPeakRSSKiB) << r.Describe();
  // Frees the large copy as soon as it has been measured.
  stdfs::remove_all(sandbox_.WorkDir() / "demo");
}

// Checks that the text of Cmd::Help reaches the screen together with the command's summary line.
TEST_F(ProjectInitTest, HelpListsTheLanguages) {
  auto r = sandbox_.Run({"project", "init", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(r.stdout_text, HasSubstr("Initialize a new project."));
  EXPECT_THAT(r.stdout_text, HasSubstr("Go Templates"));
  EXPECT_THAT(r.stdout_text, HasSubstr("--test-language"));
}

// The wizard's templates live on the maker's git host; the tests' git
// fetches them from the test's repositories instead.
class ProjectWizardTest : public ProjectInitTest {
 protected:
  void SetUp() override {
    // The base class makes the repositories whose folder the git configuration below names, so it
    // has to run first.
    ProjectInitTest::SetUp();
    QO_REQUIRE_PEER(tmux, "tmux");
    tmux_ = tmux;
    // Git replaces the start of a matching address, so the wizard's template addresses resolve to
    // repositories of the same name in the test's folder. The program itself runs unchanged and
    // needs no network for them.
    sandbox_.WriteFile("home/.gitconfig", "[url \"file://" + repos_->Base() +
                                              "/\"]\n\tinsteadOf = https://github.com/morvane/\n");
    ASSERT_TRUE(repos_->Create("project-template-scratch"));
    // Git does not record empty folders; the .gitkeep files make `apis` and `examples` part of the
    // template.
    auto c = repos_->Commit("project-template-scratch", "main",
                            {{"template.yaml", "name: scratch\nversion: v1\nlanguages: [kcl, go, go-templating, python]\n"},
                             {"template/morvane.yaml", std::string(kProjectFile)},
                             {"template/apis/.gitkeep", ""},
                             {"template/examples/.gitkeep", ""}});
    ASSERT_TRUE(c) << c.error().Message();
  }

  // `qo project init ARGS` in the sandbox's work folder, in a terminal.
  std::unique_ptr<tmux::Pane> Init(std::vector<std::string> args) {
    // The second "sh" becomes $0 and the work folder $1. After the cd, shift drops the folder,
    // leaving the program and its arguments as "$@". Because exec replaces the shell, the pane's
    // exit status is the program's own.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                     sandbox_.WorkDir().string(), cmdtest::QoBinary(), "project", "init"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pane = tmux::Pane::Start(tmux_, argv, sandbox_.Env(), 120, 50);
    EXPECT_TRUE(pane) << pane.error().Message();
    // A failed start gives a null pointer, which each test has to check before it uses the pane.
    return pane ? std::move(*pane) : nullptr;
  }

  // Waits for `question`, then presses `keys` (tmux key names; text in
  // single quotes is typed).
  static void Answer(tmux::Pane& pane, const std::string& question, const std::vector<std::string>& keys) {
    // Waiting for the question first keeps the keys from going to the question before it.
    auto screen = pane.WaitFor(question, 30s);
    ASSERT_TRUE(screen) << "no " << question << " on screen:\n" << pane.Screen();
    for (const auto& k : keys) {
      // "'Bucket'" is typed as the text Bucket, while "Enter" or "BSpace" is pressed as a key. The
      // length check leaves a lone quote to be pressed as one.
      if (k.size() > 1 && k.front() == '\'') {
        pane.Type(k.substr(1, k.size() - 2));
      } else {
        pane.Press(k);
      }
    }
  }

  // A registry holding function-auto-ready, which a generated composition
  // adds; the program's registry is it.
  void ServeAutoReady() {
    // The assertions here end only this helper, so callers must check HasFatalFailure before going
    // on.
    QO_REQUIRE_REGISTRY(reg, {});
    auto pushed = xpkg::dep::deptest::Push(
        ctx::Background(), reg->Host(), {{.name = "function-auto-ready", .kind = "Function", .versions = {"v0.5.0"}}},
        "crossplane-contrib");
    ASSERT_TRUE(pushed) << pushed.error().Message();
    auto_ready_ = pushed->Package("function-auto-ready");
    // Moved into the fixture so the registry keeps serving until the test ends, not just until
    // this helper returns.
    reg_ = std::move(reg);
    sandbox_.SetEnv("OVERRIDE_REGISTRY_ENDPOINT", "http://" + reg_->Host());
  }

  // The scratch template's questions up to the generators: kind Bucket of
  // example.morvane.io/v1alpha1, namespaced, with its XRD and composition.
  static void AnswerScratchBucket(tmux::Pane& pane) {
    // Four steps down reach the scratch template, the fifth entry of the list.
    Answer(pane, "Would you like to use an existing template?", {"Down", "Down", "Down", "Down", "Enter"});
    // The field starts with "Example"; seven backspaces clear its seven letters before the new
    // kind is typed.
    std::vector<std::string> kind(7, "BSpace");
    kind.insert(kind.end(), {"'Bucket'", "Enter"});
    Answer(pane, "Kind of the resource", kind);
    // Enter alone keeps the group, the version and the namespaced scope that the wizard offers.
    Answer(pane, "API Group", {"Enter"});
    Answer(pane, "API Version", {"Enter"});
    Answer(pane, "Should the XRs be namespace- or cluster-scoped?", {"Enter"});
    Answer(pane, "Generate XRD?", {"y"});
    Answer(pane, "Generate Composition?", {"y"});
  }

  std::string tmux_;
  std::unique_ptr<registry::Registry> reg_;
  std::string auto_ready_;
};

TEST_F(ProjectWizardTest, InterruptedAtTheCompositionQuestionAndResumed) {
  stdfs::path dir = sandbox_.WorkDir() / "demo";
  stdfs::path state = dir / ".qo/.qo_wizard_state.json";
  {
    // The block closes the first terminal before the second run starts, so the resumed wizard can
    // know the answers only from the state file.
    auto pane = Init({"demo"});
    ASSERT_TRUE(pane);
    Answer(*pane, "Would you like to use an existing template?", {"Down", "Down", "Down", "Down", "Enter"});
    std::vector<std::string> erase(7, "BSpace");
    erase.push_back("'Bucket'");
    erase.push_back("Enter");
    Answer(*pane, "Kind of the resource", erase);
    // Erases only the last ten characters of the suggested group. "example." stays in front of
    // what is typed, which gives the group example.demo.io expected below.
    std::vector<std::string> group(std::string("morvane.io").size(), "BSpace");
    group.push_back("'demo.io'");
    group.push_back("Enter");
    Answer(*pane, "API Group", group);
    Answer(*pane, "API Version", {"Enter"});
    Answer(*pane, "Should the XRs be namespace- or cluster-scoped?", {"Enter"});
    Answer(*pane, "Generate XRD?", {"y"});
    // Interrupts while a question is open, so this one has no answer yet and must be asked again.
    Answer(*pane, "Generate Composition?", {"C-c"});
    auto status = pane->WaitExit(30s);
    ASSERT_TRUE(status) << pane->Screen();
    // An interrupted wizard counts as a failed command, not as a finished one.
    EXPECT_EQ(*status, 1) << pane->Screen();
  }
  // The answers so far, and step 9 as the next question; nothing cloned.
  std::string saved = Read(state);
  EXPECT_THAT(saved, HasSubstr("\"step\": 9,"));
  EXPECT_THAT(saved, HasSubstr("\"kind\": \"Bucket\","));
  EXPECT_THAT(saved, HasSubstr("\"apiGroup\": \"example.demo.io\","));
  EXPECT_THAT(saved, HasSubstr("\"generateXrd\": true,"));
  // The project file would be there if the clone had run; cloning waits for the last answer.
  EXPECT_FALSE(stdfs::exists(dir / "morvane.yaml"));

  auto pane = Init({"demo"});
  ASSERT_TRUE(pane);
  // The folder now holds `.qo` with the state, and the run gets past the directory check all the
  // same.
  Answer(*pane, "Continue from previous wizard state?", {"y"});
  auto screen = pane->WaitFor("Generate Composition?", 30s);
  ASSERT_TRUE(screen) << pane->Screen();
  // Questions that were answered before must not be asked again.
  EXPECT_EQ(screen->find("Would you like to use an existing template?"), std::string::npos) << *screen;
  // Declining the composition leaves out the questions about a function; the test question follows
  // directly.
  pane->Press("n");
  Answer(*pane, "Generate test?", {"n"});
  Answer(*pane, "Generate AI Tooling Configurations?", {"n"});
  auto status = pane->WaitExit(120s);
  ASSERT_TRUE(status) << pane->Screen();
  ASSERT_EQ(*status, 0) << pane->Screen();
  std::string done = pane->Screen();
  EXPECT_THAT(done, HasSubstr("Successfully initialized project \"demo\""));
  // The steps name the paths generated for Bucket, so they must agree with the files checked
  // below.
  EXPECT_THAT(done, HasSubstr("1. Edit the example file at \"examples/bucket/example.yaml\""));
  EXPECT_THAT(done, HasSubstr("2. Regenerate the XRD using `qo xrd generate --path bucket/definition.yaml "
                              "examples/bucket/example.yaml`"));

  // A finished run removes the state, so the next one would not offer to continue.
  EXPECT_FALSE(stdfs::exists(state));
  EXPECT_EQ(Read(dir / "examples/bucket/example.yaml"),
            "apiVersion: example.demo.io/v1alpha1\nkind: Bucket\nmetadata:\n  name: example\n  namespace: "
            "default\nspec: {}\n");
  // The definition's name joins the plural of the kind with the group, which shows that both
  // answers came through the interruption.
  EXPECT_THAT(Read(dir / "apis/bucket/definition.yaml"), HasSubstr("name: buckets.example.demo.io\n"));
  EXPECT_THAT(Read(dir / "morvane.yaml"), HasSubstr("  name: demo\n"));

  auto build = sandbox_.Run({.args = {"project", "build"}, .dir = dir.string()});
  ASSERT_EQ(build.exit_code, 0) << build.Describe();
  EXPECT_TRUE(stdfs::exists(dir / "_output/demo.qopkg")) << build.Describe();
}

// From scratch with a composite type, its XRD, composition and a Go
// templating function: the generators run after the clone, the project
// builds (the function's base image from the test registry through the
// template's image configuration) and its composition renders, the built
// function loaded into a test Docker engine and every function answered by
// the test function through the Development runtime, the renderer being
// the stand-in.
TEST_F(ProjectWizardTest, ACompositeTypeThatBuildsAndRenders) {
  QO_REQUIRE_DOCKERD(daemon);
  ServeAutoReady();
  // ServeAutoReady's fatal assertions do not end the test by themselves.
  if (HasFatalFailure()) return;
  // The project is limited to this machine's architecture, so one base image is enough and the
  // built function can be loaded into the local engine.
  std::string arch(version::Arch());
  auto base = language::Image("go-templating", language::kBaseImage);
  ASSERT_TRUE(base) << base.error().Message();
  // The next step cuts this host from the front of the name by its length. A different start would
  // produce a wrong reference without any error.
  ASSERT_TRUE(base->starts_with("xpkg.morvane.io/morvane/")) << *base;
  ASSERT_TRUE(render_test::PushFunctionBase(
      ctx::Background(), reg_->Host() + base->substr(std::string_view("xpkg.morvane.io").size())));
  // Replaces the project file of the scratch template made in SetUp. Its image configuration
  // rewrites the prefix of the base images to the test registry, where the image was just pushed,
  // so the build finds it there.
  auto c = repos_->Commit("project-template-scratch", "main",
                          {{"template/morvane.yaml",
                            "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: scratch\n"
                            "spec:\n  repository: xpkg.example.com/templates/scratch\n  architectures:\n  - " +
                                arch +
                                "\n  schemas:\n    languages:\n    - json\n  imageConfig:\n  - matchImages:\n"
                                "    - type: Prefix\n      prefix: xpkg.morvane.io/morvane\n    rewriteImage:\n"
                                "      prefix: " + reg_->Host() + "/morvane\n"}});
  ASSERT_TRUE(c) << c.error().Message();
  // Points the program at the test's own Docker engine and client configuration instead of the
  // machine's.
  sandbox_.SetEnv("DOCKER_HOST", daemon->Host());
  sandbox_.SetEnv("DOCKER_CONFIG", daemon->Dir() + "/cli");

  auto pane = Init({"demo"});
  ASSERT_TRUE(pane);
  AnswerScratchBucket(*pane);
  Answer(*pane, "Generate Function?", {"y"});
  // One step down selects Go templating; Enter alone would take Go, the first entry.
  Answer(*pane, "Select composition function language", {"Down", "Enter"});
  Answer(*pane, "Generate test?", {"n"});
  Answer(*pane, "Generate AI Tooling Configurations?", {"n"});
  auto status = pane->WaitExit(180s);
  ASSERT_TRUE(status) << pane->Screen();
  ASSERT_EQ(*status, 0) << pane->Screen();

  stdfs::path dir = sandbox_.WorkDir() / "demo";
  std::string composition = Read(dir / "apis/bucket/composition.yaml");
  EXPECT_THAT(composition, HasSubstr("kind: Bucket"));
  // The function's step is named after the kind, in lower case with "compose-" in front.
  EXPECT_THAT(composition, HasSubstr("step: compose-bucket\n"));
  EXPECT_THAT(composition, HasSubstr("crossplane-contrib-function-auto-ready"));
  // The generated composition uses function-auto-ready, so the project must also list the package
  // as a dependency.
  EXPECT_THAT(Read(dir / "morvane.yaml"), HasSubstr(auto_ready_));

  auto build = sandbox_.Run({.args = {"project", "build"}, .dir = dir.string(), .timeout = std::chrono::minutes(3)});
  ASSERT_EQ(build.exit_code, 0) << build.Describe();
  EXPECT_TRUE(stdfs::exists(dir / "_output/demo.qopkg")) << build.Describe();

  // Kept in a local variable through the render, which calls the function at its target address.
  auto fn = render_test::StartTestFunction(ctx::Background());
  ASSERT_TRUE(fn) << fn.error().Message();
  // The annotations send the function calls to the running test function instead of starting
  // containers. The embedded function is still loaded into the engine, as the image check at the
  // end shows.
  auto rendered = sandbox_.Run(
      {.args = {"composition", "render", "apis/bucket/composition.yaml", "examples/bucket/example.yaml",
                "--crossplane-binary=" + render_test::StandinRendererProgram(),
                "--function-annotations=render.crossplane.io/runtime=Development,"
                "render.crossplane.io/runtime-development-target=" + fn->target},
       .dir = dir.string(),
       .timeout = std::chrono::minutes(3)});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.Describe();
  EXPECT_THAT(rendered.stdout_text,
              ::testing::StartsWith("---\napiVersion: example.morvane.io/v1alpha1\nkind: Bucket\nmetadata:\n"))
      << rendered.Describe();
  // The Ready condition is absent from the example file, so its presence shows that the render
  // worked on the resource instead of echoing it.
  EXPECT_THAT(rendered.stdout_text, HasSubstr("status:\n  conditions:\n  - reason: Available\n    status: \"True\"\n"
                                              "    type: Ready\n"));
  EXPECT_THAT(rendered.stderr_text, HasSubstr("Pushing embedded functions to local daemon"));
  auto images = daemon->Docker(ctx::Background(), {"images", "--format", "{{.Repository}}"});
  ASSERT_TRUE(images) << images.error().Message();
  // The image's repository joins the project's with the function's name by an underscore.
  EXPECT_THAT(*images, HasSubstr("/example/demo_compose-bucket"));
  (void)daemon->Reset(ctx::Background());
}

// Every generator of a scratch project: the Go function becomes the
// composition's first step, and a Go test is written for the kind.
TEST_F(ProjectWizardTest, AGoFunctionAndATest) {
  ServeAutoReady();
  if (HasFatalFailure()) return;
  auto pane = Init({"demo"});
  ASSERT_TRUE(pane);
  AnswerScratchBucket(*pane);
  Answer(*pane, "Generate Function?", {"y"});
  // Go is the first entry, so Enter alone chooses it; the files checked below confirm this.
  Answer(*pane, "Select composition function language", {"Enter"});
  Answer(*pane, "Generate test?", {"y"});
  Answer(*pane, "Select test language", {"Enter"});
  Answer(*pane, "Generate AI Tooling Configurations?", {"y"});
  // Space marks the first provider and Enter confirms; without Space the selection would be empty.
  Answer(*pane, "Select the tooling provider(s)", {"Space", "Enter"});
  auto status = pane->WaitExit(180s);
  ASSERT_TRUE(status) << pane->Screen();
  ASSERT_EQ(*status, 0) << pane->Screen();
  std::string done = pane->Screen();
  // The numbers depend on what was generated: with a function and a test the list has more steps
  // than in the resumed run, where editing a function does not appear.
  EXPECT_THAT(done, HasSubstr("3. Edit the function files inside \"functions/compose-bucket\""));
  EXPECT_THAT(done, HasSubstr("5. Edit the test files at \"tests/test-bucket\""));
  EXPECT_THAT(done, HasSubstr("6. Run the tests using `qo test run tests/*`"));

  stdfs::path dir = sandbox_.WorkDir() / "demo";
  for (std::string f : {"go.mod", "main.go", "fn.go"}) {
    EXPECT_TRUE(stdfs::exists(dir / "functions/compose-bucket" / f)) << f;
  }
  std::string composition = Read(dir / "apis/bucket/composition.yaml");
  // Positions in the text stand for the order of the steps, because the pipeline is written as a
  // list. The own function has to come before the one that judges readiness.
  size_t own = composition.find("step: compose-bucket\n");
  EXPECT_NE(own, std::string::npos) << composition;
  EXPECT_LT(own, composition.find("step: crossplane-contrib-function-auto-ready\n")) << composition;
  // The folder the next steps name.
  EXPECT_TRUE(stdfs::exists(dir / "tests/test-bucket/main.go")) << done;
  // Written for the assistant marked above.
  EXPECT_TRUE(stdfs::exists(dir / "CLAUDE.md"));
  EXPECT_FALSE(stdfs::exists(dir / ".qo/.qo_wizard_state.json"));
}

// A template other than the scratch one: the languages and the AI question
// only, then the example of the initial answers in the template's project.
// Yes to the AI question with no assistant chosen configures nothing
// instead of failing after the clone.
TEST_F(ProjectWizardTest, ATemplateWithAIToolingButNoAssistant) {
  // Named like the wizard's first template, so the rewritten address leads here.
  ASSERT_TRUE(repos_->Create("project-template-aws-bucket"));
  auto c = repos_->Commit("project-template-aws-bucket", "main",
                          {{"template.yaml", std::string(kTemplateConfig)},
                           {"template/morvane.yaml", std::string(kProjectFile)},
                           {"template/NOTES.txt", "Buckets in {{ .Language }}.\n"}});
  ASSERT_TRUE(c) << c.error().Message();
  auto pane = Init({"demo"});
  ASSERT_TRUE(pane);
  Answer(*pane, "Would you like to use an existing template?", {"Enter"});
  // Three steps down reach Python, as the message about the template confirms. The template
  // supports only KCL and Python, so another choice would be refused.
  Answer(*pane, "Select language used for composition functions", {"Down", "Down", "Down", "Enter"});
  // The test language starts at the function language's label.
  Answer(*pane, "Select language used for tests", {"Enter"});
  Answer(*pane, "Generate AI Tooling Configurations?", {"y"});
  // Confirms without marking a provider.
  Answer(*pane, "Select the tooling provider(s)", {"Enter"});
  auto status = pane->WaitExit(120s);
  ASSERT_TRUE(status) << pane->Screen();
  ASSERT_EQ(*status, 0) << pane->Screen();
  std::string done = pane->Screen();
  // The template's full address is printed as the program knows it. The redirection happens inside
  // git and does not show here.
  EXPECT_THAT(done, HasSubstr("Initializing project from template https://github.com/morvane/"
                              "project-template-aws-bucket.git for python..."));
  EXPECT_THAT(done, HasSubstr("Buckets in python."));
  // Next steps are printed only for a project from scratch; this one shows the template's notes
  // instead.
  EXPECT_EQ(done.find("Next steps:"), std::string::npos) << done;

  stdfs::path dir = sandbox_.WorkDir() / "demo";
  // The wizard did not ask for a kind here, so the example uses its initial values, including the
  // kind Example.
  EXPECT_EQ(Read(dir / "examples/example/example.yaml"),
            "apiVersion: example.morvane.io/v1alpha1\nkind: Example\nmetadata:\n  name: example\n  namespace: "
            "default\nspec: {}\n");
  std::vector<std::string> top;
  for (const auto& e : stdfs::directory_iterator(dir)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  // The exact list shows what was not generated: no `apis`, `functions` or `tests` folder and no
  // assistant file. `.qo` stays because only the state file inside it is removed.
  EXPECT_THAT(top, ::testing::ElementsAre(".qo", "NOTES.txt", "examples", "morvane.yaml"));
  EXPECT_FALSE(stdfs::exists(dir / ".qo/.qo_wizard_state.json"));
}

}  // namespace
}  // namespace qo
