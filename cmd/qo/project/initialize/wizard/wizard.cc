/*
 * Asks a numbered series of questions and turns the finished answers into command lines for the
 * program's own generators. State carries everything: its Step picks the question, the answer sets
 * the following Step, and the copy written after each step lets a later run go on from there. Run
 * comes first, GenerateResources then takes the State it returns, and ForgetState comes last,
 * since Run leaves the saved answers on disk. The generators build on one another: the example
 * feeds the XRD, the XRD the composition and the composition the function, with shared path
 * helpers keeping both sides on the same names.
 */
#include "cmd/qo/project/initialize/wizard/wizard.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/qo/project/initialize/wizard/template/template.h"
#include "cmd/qo/scaffold/scaffold.h"
#include "internal/qoterm/forms.h"
#include "lib/gofmt/sprintf.h"

namespace qo::cmd::project::initialize::wizard {

namespace stdfs = std::filesystem;

namespace {

// Octal modes: the file can be read and written by its owner only, while the folder also lets the
// group list and enter it.
constexpr fs::FileMode kStateFileMode = 0600;
constexpr fs::FileMode kStateDirMode = 0750;
// The last step that asks a question.
constexpr int kLastStep = 15;
// These labels are both what the user sees and what step 7 compares the answer with, so the two
// uses have to stay the same string.
constexpr std::string_view kScopeNamespace = "Namespace";
constexpr std::string_view kScopeCluster = "Cluster";

std::string Repository(std::string_view name) {
  return fmt::format("{}/{}/{}.git", template_::kGitHost, template_::kTemplateOrganization, name);
}

// The value of `label` in `table`; empty when the label is not there.
std::string ValueOf(const Choices& table, std::string_view label) {
  // A linear scan in which the first match wins. Selections return labels, so this turns "Go
  // Templates" into "go-templating" before it is stored in State.
  for (const auto& [l, v] : table) {
    if (l == label) return v;
  }
  return "";
}

// The reverse of ValueOf, used to preselect a stored language: "python" gives "Python", and a
// value outside the table gives an empty string.
std::string LabelOf(const Choices& table, std::string_view value) {
  for (const auto& [l, v] : table) {
    if (v == value) return l;
  }
  return "";
}

// The --language value of a language: its slug when it is one the
// generators know, else empty.
std::string LanguageFlag(std::string_view lang) {
  // Only the slug column is compared, so the label "Go" is not accepted where "go" is. The empty
  // result still takes its place in the argument list after --language.
  for (const auto& [label, slug] : Languages()) {
    if (slug == lang) return slug;
  }
  return "";
}

std::string Lower(std::string_view s) { return scaffold::Lower(s); }

// Holds no state of its own and forwards each question to the terminal form of the same name, so
// that Run can be given another Questions in its place.
class TerminalForms : public Questions {
 public:
  Result<bool> Confirm(std::string_view question, bool preselected) override {
    return qoterm::Confirm(question, preselected);
  }
  Result<std::string> Prompt(std::string_view label, std::string_view preset) override {
    return qoterm::Prompt(label, preset);
  }
  Result<std::string> Selection(std::string_view question, const std::vector<std::string>& options,
                                std::string_view preselected) override {
    return qoterm::Selection(question, options, preselected);
  }
  Result<std::vector<std::string>> MultiSelection(std::string_view question,
                                                  const std::vector<std::string>& options) override {
    // Questions offers no preselection for a multiple choice, so the form's third argument stays
    // empty.
    return qoterm::MultiSelection(question, options, {});
  }
};

// Asks the question of `s.Step`, stores the answer and moves `s.Step` on.
Status AskStep(State& s, Questions& q) {
  // The labels come back sorted, which makes "Go" the front entry and so the default wherever a
  // question has no better one.
  const auto languages = CollectOptions(Languages());
  switch (s.Step) {
    case 1: {
      std::string label = QO_TRY(
          q.Selection("Would you like to use an existing template?", CollectOptions(Templates()),
                      CollectOptions(Templates()).front()));
      s.Template = ValueOf(Templates(), label);
      // A scratch project goes on to describe its resource from step 4. A template goes to the
      // language questions at 2 and 3 and then jumps to 14, so its XRD, composition, function and
      // test flags keep the values they had.
      s.Step = s.Template == template_::kScratchTemplate ? 4 : 2;
      return Ok();
    }
    case 2:
      // QO_TRY leaves the function when the question fails, before the answer or Step is changed.
      // The same step is therefore still the current one for a later run.
      s.FuncLang = ValueOf(Languages(), QO_TRY(q.Selection("Select language used for composition functions",
                                                            languages, languages.front())));
      s.Step = 3;
      return Ok();
    case 3: {
      std::string preselected = LabelOf(Languages(), s.FuncLang);
      // A resumed file may lack the function language or hold one outside the table. LabelOf then
      // gives nothing, and the first label stands in for it.
      if (preselected.empty()) preselected = languages.front();
      s.TestLang =
          ValueOf(Languages(), QO_TRY(q.Selection("Select language used for tests", languages, preselected)));
      s.Step = 14;
      return Ok();
    }
    case 4:
      // The current value is the preset, which is "Example" in a fresh run and the saved kind in a
      // resumed one.
      s.Kind = QO_TRY(q.Prompt("Kind of the resource", s.Kind));
      s.Step = 5;
      return Ok();
    case 5:
      s.APIGroup = QO_TRY(q.Prompt("API Group", s.APIGroup));
      s.Step = 6;
      return Ok();
    case 6:
      s.APIVersion = QO_TRY(q.Prompt("API Version", s.APIVersion));
      s.Step = 7;
      return Ok();
    case 7: {
      std::string scope =
          QO_TRY(q.Selection("Should the XRs be namespace- or cluster-scoped?",
                             {std::string(kScopeNamespace), std::string(kScopeCluster)}, kScopeNamespace));
      s.ClusterScoped = scope == kScopeCluster;
      s.Step = 8;
      return Ok();
    }
    case 8:
      s.GenerateXRD = QO_TRY(q.Confirm("Generate XRD?", true));
      // A no here passes over the composition and function questions as well, because each of
      // those generators reads the file that the one before it writes. A no at step 9 or 10 goes
      // to the test question at 12 in the same way.
      s.Step = s.GenerateXRD ? 9 : 12;
      return Ok();
    case 9:
      s.GenerateComp = QO_TRY(q.Confirm("Generate Composition?", true));
      s.Step = s.GenerateComp ? 10 : 12;
      return Ok();
    case 10:
      s.GenerateFunction = QO_TRY(q.Confirm("Generate Function?", true));
      s.Step = s.GenerateFunction ? 11 : 12;
      return Ok();
    case 11:
      s.FuncLang = ValueOf(Languages(), QO_TRY(q.Selection("Select composition function language", languages,
                                                            languages.front())));
      s.Step = 12;
      return Ok();
    case 12:
      s.GenerateTest = QO_TRY(q.Confirm("Generate test?", true));
      s.Step = s.GenerateTest ? 13 : 14;
      return Ok();
    case 13:
      s.TestLang =
          ValueOf(Languages(), QO_TRY(q.Selection("Select test language", languages, languages.front())));
      s.Step = 14;
      return Ok();
    case 14:
      s.GenerateAITooling = QO_TRY(q.Confirm("Generate AI Tooling Configurations?", true));
      // Step 16 lies past kLastStep and ends the loop in AskUser, so a no finishes the wizard
      // without asking for providers.
      s.Step = s.GenerateAITooling ? 15 : 16;
      return Ok();
    case 15: {
      std::vector<std::string> chosen = QO_TRY(q.MultiSelection("Select the tooling provider(s)",
                                                                AIToolingProviders()));
      // The choices are added to what the state already holds, not put in its place.
      s.AITooling.insert(s.AITooling.end(), chosen.begin(), chosen.end());
      s.Step = 16;
      return Ok();
    }
    default:
      // A fresh state has Step 0, which asks nothing and moves to 1. AskUser then saves, so a
      // state file exists before the first question is shown.
      ++s.Step;
      return Ok();
  }
}

// Gives the path in double quotes with special characters escaped, as Go's %q does.
std::string Quoted(const std::string& s) { return gofmt::Sprintf("%q", s); }

}  // namespace

// Step stays 0 and the generate flags stay false, so a question that is passed over counts as a
// no. The metadata name and namespace have no question, and a fresh run uses these values for
// them.
State InitialState() {
  State s;
  s.Kind = "Example";
  s.APIGroup = "example.morvane.io";
  s.APIVersion = "v1alpha1";
  s.MetadataName = "example";
  s.MetadataNamespace = "default";
  s.FuncLang = "kcl";
  s.TestLang = "kcl";
  return s;
}

std::string DescribeState(const State& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string tools;
  for (const auto& t : s.AITooling) tools += (tools.empty() ? "" : " ") + t;
  // Doubled braces are how fmt writes a literal brace. Tool names are joined by single spaces, so
  // two of them read [copilot gemini-cli] and none reads [].
  return fmt::format(
      "{{Step:{} Template:{} Kind:{} APIGroup:{} APIVersion:{} ClusterScoped:{} MetadataName:{} "
      "MetadataNamespace:{} GenerateXRD:{} GenerateComp:{} GenerateFunction:{} GenerateTest:{} "
      "GenerateAITooling:{} FuncLang:{} TestLang:{} AITooling:[{}]}}",
      s.Step, s.Template, s.Kind, s.APIGroup, s.APIVersion, b(s.ClusterScoped), s.MetadataName,
      s.MetadataNamespace, b(s.GenerateXRD), b(s.GenerateComp), b(s.GenerateFunction), b(s.GenerateTest),
      b(s.GenerateAITooling), s.FuncLang, s.TestLang, tools);
}

Status SaveState(std::string_view path, const State& s) {
  // The JSON is made before the disk is touched, so a failure here leaves an earlier state file as
  // it was.
  std::string data = QO_TRY(json::MarshalIndent(s, "", "  "));
  auto osfs = fs::NewOsFs();
  std::string dir = fs::Dir(path);
  if (!QO_TRY(fs::DirExists(*osfs, dir))) QO_TRY(osfs->MkdirAll(dir, kStateDirMode));
  return fs::WriteFileAtomic(*osfs, path, data, kStateFileMode);
}

Status LoadState(std::string_view path, State& s) {
  auto osfs = fs::NewOsFs();
  std::string data = QO_TRY(fs::ReadUserFile(*osfs, path, {.name = "wizard state file", .max_size = 1 << 20}));
  // The whole state is replaced, and only after decoding has succeeded. A key the file lacks ends
  // up with State's zero value, not the one from InitialState.
  s = QO_TRY(json::Unmarshal<State>(data));
  return Ok();
}

// The table is built on the first call and then shared, so the returned reference stays valid for
// the rest of the program. The scratch entry is the value AskStep compares with to choose its
// branch.
const Choices& Templates() {
  static const Choices kTable = {
      {"AWS Bucket", Repository("project-template-aws-bucket")},
      {"Azure Storage", Repository("project-template-azure-storage")},
      {"GCP Storage", Repository("project-template-gcp-storage")},
      {"Kubernetes WebApp", Repository("project-template-kubernetes-webapp")},
      {"Start from scratch", std::string(template_::kScratchTemplate)},
  };
  return kTable;
}

const Choices& Languages() {
  static const Choices kTable = {
      {"Go", "go"}, {"Go Templates", "go-templating"}, {"KCL", "kcl"}, {"Python", "python"}};
  return kTable;
}

const std::vector<std::string>& AIToolingProviders() {
  static const std::vector<std::string> kProviders = {"claude-code", "copilot", "cursor", "gemini-cli"};
  return kProviders;
}

std::vector<std::string> CollectOptions(const Choices& table) {
  std::vector<std::string> out;
  for (const auto& [label, value] : table) out.push_back(label);
  // The sort makes the order of the menus, and with it the default entry, independent of the order
  // of the tables: "AWS Bucket" comes first among the templates.
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<Questions> TerminalQuestions() { return std::make_shared<TerminalForms>(); }

Status AskUser(State& s, std::string_view state_path, Questions& questions) {
  // Saving after each step means an interrupted run loses at most the question on screen. A state
  // resumed at step 16 or beyond asks nothing and writes nothing.
  while (s.Step <= kLastStep) {
    QO_TRY(AskStep(s, questions));
    QO_TRY(SaveState(state_path, s));
  }
  return Ok();
}

// These paths are relative to the examples or apis folder. Generators that write a file take them
// as they are in --path, and those that read one join the folder in front. Kind "MyBucket" with
// name "Sample" gives mybucket/sample.yaml.
std::string ExamplePath(const State& s) { return fmt::format("{}/{}.yaml", Lower(s.Kind), Lower(s.MetadataName)); }
std::string XRDPath(const State& s) { return fmt::format("{}/definition.yaml", Lower(s.Kind)); }
std::string CompPath(const State& s) { return fmt::format("{}/composition.yaml", Lower(s.Kind)); }
std::string FunctionName(const State& s) { return fmt::format("compose-{}", Lower(s.Kind)); }

Result<State> Wizard::Run(morvane::Context& c, qoterm::Printer& printer) const {
  auto osfs = fs::NewOsFs();
  std::shared_ptr<Questions> q = Ask ? Ask : TerminalQuestions();
  State state = InitialState();
  auto exists = fs::Exists(*osfs, StatePath);
  // A failed check is told apart from an absent file, so an unreachable path stops the run and
  // does not pass for a fresh start.
  if (!exists) return Fail(Wrap(exists.error(), "failed to load wizard state"));
  if (!*exists) {
    if (Status made = osfs->MkdirAll(fs::Dir(StatePath), kStateDirMode); !made) {
      return Fail(Wrap(made.error(), "failed to create wizard state directory"));
    }
  } else {
    // The file is read into its own State before the user is asked. A broken file thus fails the
    // run without a question, and declining leaves `state` at its initial values.
    State saved;
    if (Status loaded = LoadState(StatePath, saved); !loaded) {
      return Fail(Wrap(loaded.error(), "failed to load wizard state"));
    }
    // No, or a prompt that fails, starts afresh.
    auto resume = q->Confirm("Continue from previous wizard state?", false);
    if (resume && *resume) state = saved;
  }

  if (Status asked = AskUser(state, StatePath, *q); !asked) return Fail(Wrap(asked.error(), "wizard failed"));

  // Step 1 stores a template, so this is reached by a resumed file that has none and is already
  // past that step.
  if (state.Template.empty()) {
    printer.PrintSuccess("Wizard complete!");
    if (c.DebugLevel >= 1) printer.Printfln("Final state: %s", DescribeState(state));
  }
  return state;
}

// The result is dropped, so a missing file or a failed removal goes unreported. The folder around
// the file is left in place.
void Wizard::ForgetState() const { (void)fs::NewOsFs()->Remove(StatePath); }

Status Wizard::GenerateResources(const ctx::Ctx& ctx, State s) const {
  // The example is generated whatever the answers are, and the order must stay: each of the next
  // three commands is given the path written by the one before it.
  QO_TRY(GenerateExample(ctx, s));
  if (s.GenerateXRD) QO_TRY(GenerateXRD(ctx, s));
  if (s.GenerateComp) QO_TRY(GenerateComp(ctx, s));
  if (s.GenerateFunction) QO_TRY(GenerateFunction(ctx, s));
  if (s.GenerateTest) QO_TRY(GenerateTest(ctx, s));
  // Yes to the AI question with no assistant chosen configures nothing,
  // rather than failing once the project is already cloned.
  if (s.GenerateAITooling && !s.AITooling.empty()) QO_TRY(GenerateAIToolingCfg(ctx, s));
  return Ok();
}

Status Wizard::RunGenerator(const ctx::Ctx& ctx, std::vector<std::string> args, std::string_view failure) const {
  // Without a runner the caller gets an error with the same prefix as a failed command, for
  // example "failed to generate xrd: no command runner".
  if (Runner == nullptr) return Fail(Wrap(Error("no command runner"), failure));
  if (Status ran = Runner->RunCommand(ctx, args); !ran) return Fail(Wrap(ran.error(), failure));
  return Ok();
}

Status Wizard::GenerateExample(const ctx::Ctx& ctx, const State& s) const {
  std::vector<std::string> args = {"example",      "generate",    "--project-file", ProjectFile,
                                   "--api-group",  s.APIGroup,    "--api-version",  s.APIVersion,
                                   "--kind",       s.Kind,        "--name",         s.MetadataName,
                                   "--type",       "xr"};
  // A namespace is passed only for a namespaced resource, so MetadataNamespace is ignored for a
  // cluster-scoped one.
  if (s.ClusterScoped) {
    args.insert(args.end(), {"--scope", "cluster"});
  } else {
    args.insert(args.end(), {"--namespace", s.MetadataNamespace, "--scope", "namespace"});
  }
  args.insert(args.end(), {"--path", ExamplePath(s)});
  return RunGenerator(ctx, std::move(args), "failed to generate example");
}

// The last argument is the example just generated, now with its folder in front, while --path
// names the output without one: mybucket/definition.yaml from examples/mybucket/sample.yaml.
Status Wizard::GenerateXRD(const ctx::Ctx& ctx, const State& s) const {
  return RunGenerator(ctx,
                      {"xrd", "generate", "--project-file", ProjectFile, "--path", XRDPath(s),
                       fs::Join(Paths.examples, ExamplePath(s))},
                      "failed to generate xrd");
}

Status Wizard::GenerateComp(const ctx::Ctx& ctx, const State& s) const {
  return RunGenerator(ctx,
                      {"composition", "generate", "--project-file", ProjectFile, "--path", CompPath(s),
                       fs::Join(Paths.apis, XRDPath(s))},
                      "failed to generate comp");
}

Status Wizard::GenerateFunction(const ctx::Ctx& ctx, const State& s) const {
  return RunGenerator(ctx,
                      {"function", "generate", "--project-file", ProjectFile, "--language", LanguageFlag(s.FuncLang),
                       FunctionName(s), fs::Join(Paths.apis, CompPath(s))},
                      "failed to generate function");
}

Status Wizard::GenerateTest(const ctx::Ctx& ctx, const State& s) const {
  return RunGenerator(ctx,
                      {"test", "generate", "--project-file", ProjectFile, "--language", LanguageFlag(s.TestLang),
                       Lower(s.Kind)},
                      "failed to generate test");
}

Status Wizard::GenerateAIToolingCfg(const ctx::Ctx& ctx, const State& s) const {
  std::vector<std::string> args = {"project", "ai", "configure-tools", "--project-file", ProjectFile};
  // Each provider name doubles as a flag, so "copilot" becomes --copilot, and an entry in
  // AIToolingProviders has to match a flag of that command.
  for (const auto& tool : s.AITooling) args.push_back("--" + tool);
  return RunGenerator(ctx, std::move(args), "failed to generate ai tooling config");
}

void Wizard::PrintNextSteps(qoterm::Printer& printer, const State& s) const {
  std::string example = fs::Join(Paths.examples, ExamplePath(s));
  // The lines are collected before printing because some depend on the answers, and numbering them
  // at the end leaves no gaps. With no function and no test there are four, with both there are
  // six.
  std::vector<std::string> steps;
  steps.push_back("Edit the example file at " + Quoted(example));
  steps.push_back(fmt::format("{} using `qo xrd generate --path {} {}`",
                              s.GenerateXRD ? "Regenerate the XRD" : "Generate an XRD", XRDPath(s), example));
  if (s.GenerateFunction) {
    steps.push_back("Edit the function files inside " + Quoted(fs::Join(Paths.functions, FunctionName(s))));
  } else {
    steps.push_back(fmt::format("Generate a function using `qo function generate {} {}`", FunctionName(s),
                                fs::Join(Paths.apis, CompPath(s))));
  }
  steps.push_back("Build the project using `qo project build` or run it using `qo project run`");
  if (s.GenerateTest) {
    // `test generate` names a composition test's folder "test-" and the
    // name it is given.
    steps.push_back("Edit the test files at " + Quoted(fs::Join(Paths.tests, "test-" + Lower(s.Kind))));
    steps.push_back("Run the tests using `qo test run tests/*`");
  }
  printer.PrintInfo("Next steps:");
  for (size_t i = 0; i < steps.size(); ++i) printer.PrintInfo(fmt::format("{}. {}", i + 1, steps[i]));
}

}  // namespace qo::cmd::project::initialize::wizard
