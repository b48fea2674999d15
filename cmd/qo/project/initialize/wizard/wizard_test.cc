// The init wizard's questions, state file and generator command lines, with
// scripted answers and a command runner that records what it is asked to
// run.
#include "cmd/qo/project/initialize/wizard/wizard.h"

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/qoterm/writer.h"
#include "testing/peer/peer.h"

namespace qo::cmd::project::initialize::wizard {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Written out in full, not built from the template constants, so that a change of host,
// organization or name in the tables shows up as a failing comparison.
constexpr std::string_view kScratch = "https://github.com/morvane/project-template-scratch.git";
constexpr std::string_view kAWS = "https://github.com/morvane/project-template-aws-bucket.git";

// A file that cannot be opened reads as an empty string, so callers see a missing state file as
// empty content.
std::string Read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Answers from a script, in order: "y"/"n" for a confirmation, a label for
// a selection, the text for a prompt, labels joined by "," for a multiple
// choice. Records each question with its preselection as
// "question [preselected]"; once the script is used up a question fails,
// as an aborted form would. `on_ask` runs before each answer.
class Script : public Questions {
 public:
  explicit Script(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {}

  Result<bool> Confirm(std::string_view q, bool pre) override {
    std::string a = QO_TRY(Next(q, pre ? "yes" : "no"));
    // Anything but "y" counts as no, so a script that has slipped by one answer does not fail here
    // but shows up in the list of questions.
    return a == "y";
  }
  // An empty answer is returned as it is. The preset is recorded but does not replace it.
  Result<std::string> Prompt(std::string_view q, std::string_view pre) override { return Next(q, pre); }
  Result<std::string> Selection(std::string_view q, const std::vector<std::string>& options,
                                std::string_view pre) override {
    std::string a = QO_TRY(Next(q, pre));
    // A label that is not on offer fails the question, which catches a misspelt script or an entry
    // that has gone from the tables.
    if (std::find(options.begin(), options.end(), a) == options.end()) return Fail("no option " + a);
    return a;
  }
  Result<std::vector<std::string>> MultiSelection(std::string_view q,
                                                  const std::vector<std::string>& options) override {
    // Checked on each call, so the provider list and its order are pinned wherever a script
    // reaches this question.
    EXPECT_THAT(options, ElementsAre("claude-code", "copilot", "cursor", "gemini-cli"));
    std::string a = QO_TRY(Next(q, ""));
    std::vector<std::string> out;
    std::stringstream ss(a);
    // "claude-code,gemini-cli" gives two items. An empty answer gives none, which is how a script
    // says that no assistant was chosen.
    for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
    return out;
  }

  std::vector<std::string> asked;
  // Does nothing by default, so Next can call it without a check.
  std::function<void()> on_ask = [] {};

 private:
  // The question is recorded and the hook run before the script is looked at, so a question that
  // fails for want of an answer still appears in `asked`.
  Result<std::string> Next(std::string_view q, std::string_view pre) {
    asked.push_back(std::string(q) + " [" + std::string(pre) + "]");
    on_ask();
    if (answers_.empty()) return Fail("user aborted");
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::deque<std::string> answers_;
};

// Records every command line; fails the one whose first words are
// `fail_on`.
class Recorder : public runner::CommandRunner {
 public:
  // Arguments are joined by single spaces, so an empty argument inside a line shows up as two
  // spaces in a row. The line is stored before the failure check, which keeps the failed command
  // in `lines`.
  Status RunCommand(const ctx::Ctx&, const std::vector<std::string>& args) override {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    lines.push_back(line);
    // The empty check is needed because each string starts with an empty one, which would make all
    // commands fail.
    if (!fail_on.empty() && line.starts_with(fail_on)) return Fail("it broke");
    return Ok();
  }
  std::vector<std::string> lines;
  std::string fail_on;
};

// Each test gets its own fixture with a new temporary folder and an empty recorder. Cases inside
// one test share them and have to reset what they change.
class WizardTest : public ::testing::Test {
 protected:
  // The wizard keeps a pointer to the fixture's recorder, so it must not outlive the test. Passing
  // null is fine for tests that ask no questions.
  Wizard Make(std::shared_ptr<Questions> ask) {
    ::qo::project::v2alpha1::ProjectPaths paths;
    // Sets the folder names that the expected paths rely on: examples, apis, functions and tests.
    paths.Default();
    return Wizard{.StatePath = state_path_.string(),
                  .Runner = &runner_,
                  .Paths = paths,
                  .ProjectFile = "demo/morvane.yaml",
                  .Ask = std::move(ask)};
  }
  // Both printer outputs go to one buffer, whose text replaces that of the previous run in
  // `printed_`. The context is a default one, so a test that needs a debug level calls Run itself.
  Result<State> RunWith(const std::shared_ptr<Script>& script) {
    morvane::Context c;
    auto out = std::make_shared<qoterm::BufferWriter>();
    auto printer = qoterm::NewPrinter(out, out, "default", false);
    auto s = Make(script).Run(c, *printer);
    printed_ = out->Text();
    return s;
  }

  peer::TempDir dir_{"qo-wizard"};
  // Members are set up in order of declaration, so `dir_` has to stay above this one. Neither
  // "demo" nor ".qo" exists at first, which leaves it to the wizard to create them.
  stdfs::path state_path_ = dir_.path() / "demo" / ".qo" / ".qo_wizard_state.json";
  Recorder runner_;
  std::string printed_;
};

// Compares the full list of questions with their preselections as well as the final state, so that
// a wrong jump is noticed even where it would lead to the same answers.
TEST_F(WizardTest, QuestionsFollowTheAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::vector<std::string> asked;
    State want;
  };
  State scratch_all = InitialState();
  // Step 16 is the end in each of these states, one past the last question, whichever way the
  // answers lead there.
  scratch_all.Step = 16;
  scratch_all.Template = std::string(kScratch);
  scratch_all.Kind = "MyBucket";
  scratch_all.APIGroup = "acme.io";
  scratch_all.APIVersion = "v1";
  scratch_all.ClusterScoped = true;
  scratch_all.GenerateXRD = scratch_all.GenerateComp = scratch_all.GenerateFunction = true;
  scratch_all.GenerateTest = scratch_all.GenerateAITooling = true;
  scratch_all.FuncLang = "go";
  scratch_all.TestLang = "python";
  scratch_all.AITooling = {"claude-code", "gemini-cli"};

  // The steps are 1, 2, 3, 14 and 16. The generate flags keep their initial false because the
  // template route does not ask about them.
  State aws = InitialState();
  aws.Step = 16;
  aws.Template = std::string(kAWS);
  aws.FuncLang = "python";
  aws.TestLang = "python";

  // A no at step 8 leads to 12, a no there to 14 and a no there to 16. Both languages keep the
  // initial "kcl" because no language question is reached.
  State no_xrd = InitialState();
  no_xrd.Step = 16;
  no_xrd.Template = std::string(kScratch);

  // Follows the template route as well, but passes through step 15 with an empty choice. The flag
  // therefore ends up true while AITooling stays empty.
  State ai_none = aws;
  ai_none.FuncLang = "go-templating";
  ai_none.TestLang = "kcl";
  ai_none.GenerateAITooling = true;

  const std::vector<Case> cases = {
      {"scratch, everything",
       {"Start from scratch", "MyBucket", "acme.io", "v1", "Cluster", "y", "y", "y", "Go", "y", "Python", "y",
        "claude-code,gemini-cli"},
       {"Would you like to use an existing template? [AWS Bucket]", "Kind of the resource [Example]",
        "API Group [example.morvane.io]", "API Version [v1alpha1]",
        "Should the XRs be namespace- or cluster-scoped? [Namespace]", "Generate XRD? [yes]",
        "Generate Composition? [yes]", "Generate Function? [yes]", "Select composition function language [Go]",
        "Generate test? [yes]", "Select test language [Go]", "Generate AI Tooling Configurations? [yes]",
        "Select the tooling provider(s) []"},
       scratch_all},
      {"a template: languages, the test language preselected to the function's",
       {"AWS Bucket", "Python", "Python", "n"},
       {"Would you like to use an existing template? [AWS Bucket]",
        "Select language used for composition functions [Go]", "Select language used for tests [Python]",
        "Generate AI Tooling Configurations? [yes]"},
       aws},
      {"no XRD skips to the test, no test to the AI question, no AI ends",
       {"Start from scratch", "Example", "example.morvane.io", "v1alpha1", "Namespace", "n", "n", "n"},
       {"Would you like to use an existing template? [AWS Bucket]", "Kind of the resource [Example]",
        "API Group [example.morvane.io]", "API Version [v1alpha1]",
        "Should the XRs be namespace- or cluster-scoped? [Namespace]", "Generate XRD? [yes]",
        "Generate test? [yes]", "Generate AI Tooling Configurations? [yes]"},
       no_xrd},
      {"yes to AI with no assistant chosen",
       {"Azure Storage", "Go Templates", "KCL", "y", ""},
       {"Would you like to use an existing template? [AWS Bucket]",
        "Select language used for composition functions [Go]", "Select language used for tests [Go Templates]",
        "Generate AI Tooling Configurations? [yes]", "Select the tooling provider(s) []"},
       [&] {
         // Starts from `ai_none`, which carries the AWS template, and puts in the Azure one that
         // this script picks.
         State s = ai_none;
         s.Template = "https://github.com/morvane/project-template-azure-storage.git";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the folder no case is asked whether to continue, and each has to create the state
    // folder again.
    stdfs::remove_all(dir_.path() / "demo");
    auto script = std::make_shared<Script>(c.answers);
    auto s = RunWith(script);
    ASSERT_TRUE(s) << s.error().Message();
    // A script that is too short already fails the run above, and one that is too long is caught
    // by the missing questions here.
    EXPECT_THAT(script->asked, ElementsAreArray(c.asked));
    EXPECT_EQ(*s, c.want);
    // The answers stay saved until the project is written, and go then.
    EXPECT_TRUE(stdfs::exists(state_path_)) << "the state file stays until the project is written";
    // Only the path matters to ForgetState, so a second wizard can remove what the first one
    // saved.
    Make(script).ForgetState();
    EXPECT_FALSE(stdfs::exists(state_path_)) << "the state file is removed once the project is written";
    EXPECT_TRUE(stdfs::is_directory(state_path_.parent_path()));
    EXPECT_EQ(printed_, "") << "a state with a template prints no completion line";
  }
}

TEST_F(WizardTest, StateFileAfterEveryStep) {
  // Two answers cover the template and the kind. The third question, for the API group, then finds
  // the script used up and fails.
  auto script = std::make_shared<Script>(std::vector<std::string>{"Start from scratch", "MyBucket"});
  std::vector<std::string> seen;
  // Runs before each answer, so each snapshot is the file as the previous step saved it.
  script->on_ask = [&] { seen.push_back(Read(state_path_)); };
  auto s = RunWith(script);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "wizard failed: user aborted");
  // One snapshot per question asked, counting the one that failed. The later lines index all
  // three, hence the assertion that stops the test.
  ASSERT_EQ(seen.size(), 3u);
  // Written before the first question, with step 1 and the initial values.
  EXPECT_EQ(seen[0],
            "{\n  \"step\": 1,\n  \"template\": \"\",\n  \"kind\": \"Example\",\n  \"apiGroup\": "
            "\"example.morvane.io\",\n  \"apiVersion\": \"v1alpha1\",\n  \"clusterScoped\": false,\n  "
            "\"metadataName\": \"example\",\n  \"metadataNamespace\": \"default\",\n  \"generateXrd\": false,\n  "
            "\"generateComp\": false,\n  \"generateFunction\": false,\n  \"generateTest\": false,\n  "
            "\"generateAiTooling\": false,\n  \"funcLang\": \"kcl\",\n  \"testLang\": \"kcl\",\n  "
            "\"aiTooling\": null\n}");
  // The scratch template moves step 1 straight to 4, and the file already names the next question,
  // not the one just answered.
  EXPECT_THAT(seen[1], HasSubstr("\"step\": 4,\n  \"template\": \"" + std::string(kScratch) + "\""));
  EXPECT_THAT(seen[2], HasSubstr("\"step\": 5,"));
  EXPECT_THAT(seen[2], HasSubstr("\"kind\": \"MyBucket\""));
  // The failed step left the state of the last completed one.
  EXPECT_EQ(Read(state_path_), seen[2]);
  struct stat st{};
  ASSERT_EQ(::stat(state_path_.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state_path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(WizardTest, ResumingASavedState) {
  State saved = InitialState();
  // Step 9 is the composition question, so the saved XRD answer of yes has already been given when
  // the run goes on.
  saved.Step = 9;
  saved.Template = std::string(kScratch);
  saved.Kind = "MyBucket";
  saved.APIGroup = "acme.io";
  saved.GenerateXRD = true;
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string first_question;
    std::string kind;
  };
  // In the first case the "y" accepts the saved state and the three "n" answer steps 9, 12 and 14.
  // In the second the leading "n" declines it, and the rest is a full scratch run without an XRD.
  const std::vector<Case> cases = {
      {"yes continues at the saved step with the saved answers", {"y", "n", "n", "n"},
       "Generate Composition? [yes]", "MyBucket"},
      {"no starts afresh", {"n", "Start from scratch", "Example", "g.io", "v1", "Namespace", "n", "n", "n"},
       "Would you like to use an existing template? [AWS Bucket]", "Example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case because the run before it leaves its own finished answers, at
    // step 16, in the same file.
    ASSERT_TRUE(SaveState(state_path_.string(), saved));
    auto script = std::make_shared<Script>(c.answers);
    auto s = RunWith(script);
    ASSERT_TRUE(s) << s.error().Message();
    // Guards the two lookups below, which would read past the end if the run had asked less.
    ASSERT_GE(script->asked.size(), 2u);
    EXPECT_EQ(script->asked[0], "Continue from previous wizard state? [no]");
    EXPECT_EQ(script->asked[1], c.first_question);
    EXPECT_EQ(s->Kind, c.kind);
    // The same template is expected either way, once from the saved file and once from the script,
    // so it is the kind that tells the two cases apart.
    EXPECT_EQ(s->Template, kScratch);
  }
}

TEST_F(WizardTest, UnreadableStateFiles) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // The first content breaks off in the middle of the object. The second is valid JSON with text
  // where `step` needs a number.
  const std::vector<Case> cases = {
      {"invalid JSON", "{\"step\": ", "failed to load wizard state: "},
      {"a value of the wrong type", "{\"step\": \"nine\"}", "failed to load wizard state: json: cannot decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::create_directories(state_path_.parent_path());
    std::ofstream(state_path_) << c.content;
    // With no answers to give, a question asked by mistake would also be recorded, which the check
    // for an empty list would catch.
    auto script = std::make_shared<Script>(std::vector<std::string>{});
    auto s = RunWith(script);
    ASSERT_FALSE(s);
    // Only the start is compared, since the rest of the message is the decoder's own wording.
    EXPECT_THAT(s.error().Message(), ::testing::StartsWith(c.want));
    EXPECT_TRUE(script->asked.empty());
    EXPECT_EQ(Read(state_path_), c.content) << "the file stays until it is removed";
  }
}

// A file without a template (written by hand, or by an older wizard) is
// read with zero values for what it lacks; the questions still end and the
// wizard says it is complete.
TEST_F(WizardTest, ResumedStateWithoutTemplate) {
  stdfs::create_directories(state_path_.parent_path());
  // Step 14 leaves the AI question alone to be asked. The key "unknown" shows that one without a
  // field in State does not stop the file from loading.
  std::ofstream(state_path_) << "{\"step\": 14, \"kind\": \"Queue\", \"unknown\": 1}";
  // "y" continues the saved state and "n" answers the AI question, which goes to step 16.
  auto script = std::make_shared<Script>(std::vector<std::string>{"y", "n"});
  morvane::Context c;
  // The final state line is printed from level 1 upwards. At the default level only the completion
  // line would be expected.
  c.DebugLevel = 1;
  auto out = std::make_shared<qoterm::BufferWriter>();
  auto printer = qoterm::NewPrinter(out, out, "default", false);
  auto s = Make(script).Run(c, *printer);
  ASSERT_TRUE(s) << s.error().Message();
  // Empty, not the initial group, which shows that a loaded state is not merged with the starting
  // values.
  EXPECT_EQ(s->APIGroup, "");
  EXPECT_EQ(out->Text(),
            "SUCCESS: Wizard complete!\nFinal state: {Step:16 Template: Kind:Queue APIGroup: APIVersion: "
            "ClusterScoped:false MetadataName: MetadataNamespace: GenerateXRD:false GenerateComp:false "
            "GenerateFunction:false GenerateTest:false GenerateAITooling:false FuncLang: TestLang: AITooling:[]}\n");
}

TEST_F(WizardTest, GeneratorCommandLines) {
  State all = InitialState();
  all.Template = std::string(kScratch);
  // Capitals in the kind and the name show where case is kept, in --kind and --name, and where it
  // is lowered, in paths and the function's name.
  all.Kind = "MyBucket";
  all.MetadataName = "Sample";
  all.GenerateXRD = all.GenerateComp = all.GenerateFunction = all.GenerateTest = all.GenerateAITooling = true;
  all.FuncLang = "go";
  all.TestLang = "go-templating";
  all.AITooling = {"copilot", "gemini-cli"};

  State cluster = all;
  cluster.ClusterScoped = true;
  // GenerateAITooling is still true from `all`, so the empty provider list alone has to keep that
  // command from running.
  cluster.GenerateXRD = cluster.GenerateComp = cluster.GenerateFunction = cluster.GenerateTest = false;
  cluster.AITooling.clear();  // yes to AI, no assistant: nothing to configure
  // Has no effect on the expected line, as no function is generated for this state.
  cluster.FuncLang = "rust";

  // The part that the example command has in common in all cases. The scope arguments and the path
  // follow it and differ between namespaced and cluster-scoped states.
  const std::string example = "example generate --project-file demo/morvane.yaml --api-group example.morvane.io "
                              "--api-version v1alpha1 --kind MyBucket --name Sample --type xr";
  struct Case {
    std::string name;
    State state;
    std::string fail_on;
    std::vector<std::string> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"every generator",
       all,
       "",
       {example + " --namespace default --scope namespace --path mybucket/sample.yaml",
        "xrd generate --project-file demo/morvane.yaml --path mybucket/definition.yaml examples/mybucket/sample.yaml",
        "composition generate --project-file demo/morvane.yaml --path mybucket/composition.yaml "
        "apis/mybucket/definition.yaml",
        "function generate --project-file demo/morvane.yaml --language go compose-mybucket "
        "apis/mybucket/composition.yaml",
        "test generate --project-file demo/morvane.yaml --language go-templating mybucket",
        "project ai configure-tools --project-file demo/morvane.yaml --copilot --gemini-cli"},
       ""},
      {"cluster-scoped example only", cluster, "",
       {example + " --scope cluster --path mybucket/sample.yaml"}, ""},
      {"the first failure stops", all, "composition",
       {example + " --namespace default --scope namespace --path mybucket/sample.yaml",
        "xrd generate --project-file demo/morvane.yaml --path mybucket/definition.yaml examples/mybucket/sample.yaml",
        "composition generate --project-file demo/morvane.yaml --path mybucket/composition.yaml "
        "apis/mybucket/definition.yaml"},
       "failed to generate comp: it broke"},
      {"an unknown language is passed empty", [&] {
         // Leaves the example and the function as the only generators. "rust" is not in the
         // language table, so an empty argument follows --language and the expected line has two
         // spaces there.
         State s = all;
         s.GenerateXRD = s.GenerateComp = s.GenerateTest = s.GenerateAITooling = false;
         s.FuncLang = "rust";
         return s;
       }(),
       "function",
       {example + " --namespace default --scope namespace --path mybucket/sample.yaml",
        "function generate --project-file demo/morvane.yaml --language  compose-mybucket "
        "apis/mybucket/composition.yaml"},
       "failed to generate function: it broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder belongs to the fixture, so lines from the case before would otherwise be
    // counted in this one.
    runner_.lines.clear();
    runner_.fail_on = c.fail_on;
    Status st = Make(nullptr).GenerateResources(ctx::Background(), c.state);
    // The failed command is expected as the last line, which proves both that it was tried and
    // that nothing ran after it.
    EXPECT_THAT(runner_.lines, ElementsAreArray(c.want));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST_F(WizardTest, NextSteps) {
  // All flags are false, so the text offers to generate the XRD and the function and leaves out
  // both test steps.
  State none = InitialState();
  State all = InitialState();
  all.Kind = "MyBucket";
  // GenerateComp is left false because the printed steps do not depend on it.
  all.GenerateXRD = all.GenerateFunction = all.GenerateTest = true;
  struct Case {
    std::string name;
    State state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing generated", none,
       "INFO: Next steps:\n"
       "INFO: 1. Edit the example file at \"examples/example/example.yaml\"\n"
       "INFO: 2. Generate an XRD using `qo xrd generate --path example/definition.yaml "
       "examples/example/example.yaml`\n"
       "INFO: 3. Generate a function using `qo function generate compose-example apis/example/composition.yaml`\n"
       "INFO: 4. Build the project using `qo project build` or run it using `qo project run`\n"},
      {"everything generated", all,
       "INFO: Next steps:\n"
       "INFO: 1. Edit the example file at \"examples/mybucket/example.yaml\"\n"
       "INFO: 2. Regenerate the XRD using `qo xrd generate --path mybucket/definition.yaml "
       "examples/mybucket/example.yaml`\n"
       "INFO: 3. Edit the function files inside \"functions/compose-mybucket\"\n"
       "INFO: 4. Build the project using `qo project build` or run it using `qo project run`\n"
       "INFO: 5. Edit the test files at \"tests/test-mybucket\"\n"
       "INFO: 6. Run the tests using `qo test run tests/*`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<qoterm::BufferWriter>();
    auto printer = qoterm::NewPrinter(out, out, "default", false);
    Make(nullptr).PrintNextSteps(*printer, c.state);
    // The text is compared as a whole, so the numbering is covered too: the build step stays
    // fourth in both cases, and only the test steps add to the end.
    EXPECT_EQ(out->Text(), c.want);
  }
}

}  // namespace
}  // namespace qo::cmd::project::initialize::wizard
