// The interactive wizard of `qo project init`: numbered questions that pick
// a template repository and the languages and, for a project from scratch,
// describe one composite resource type and what to generate for it.
//
//   wizard::Wizard w{.StatePath = dir + "/.qo/.qo_wizard_state.json", .Runner = &runner,
//                    .Paths = paths, .ProjectFile = "demo/morvane.yaml", .ProjectFS = proj_fs};
//   wizard::State s = QO_TRY(w.Run(c, printer));
//   ... clone s.Template ...
//   QO_TRY(w.GenerateResources(ctx, s));
//   w.ForgetState();                        // once the project is written
//
// Every answer is saved to the state file before the next question, so a
// wizard that was interrupted (Ctrl+C ends the process) offers to continue
// at the first unanswered question on its next run. The generators run the
// program's own commands in the same process through the command runner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/qo/runner/runner.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/record.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::cmd::project::initialize::wizard {

// The wizard's answers, and the content of its state file (keys in this
// order). A value-initialised State holds zero values, which is what a
// state file's missing keys read as; InitialState() gives the values a
// fresh wizard starts from.
struct State {
  int Step = 0;
  std::string Template;
  std::string Kind;
  std::string APIGroup;
  std::string APIVersion;
  bool ClusterScoped = false;
  std::string MetadataName;
  std::string MetadataNamespace;
  bool GenerateXRD = false;
  bool GenerateComp = false;
  bool GenerateFunction = false;
  bool GenerateTest = false;
  bool GenerateAITooling = false;
  std::string FuncLang;
  std::string TestLang;
  std::vector<std::string> AITooling;

  bool operator==(const State&) const = default;
  static constexpr auto kFields = json::Fields(
      json::Field(&State::Step, "step"), json::Field(&State::Template, "template"),
      json::Field(&State::Kind, "kind"), json::Field(&State::APIGroup, "apiGroup"),
      json::Field(&State::APIVersion, "apiVersion"), json::Field(&State::ClusterScoped, "clusterScoped"),
      json::Field(&State::MetadataName, "metadataName"),
      json::Field(&State::MetadataNamespace, "metadataNamespace"),
      json::Field(&State::GenerateXRD, "generateXrd"), json::Field(&State::GenerateComp, "generateComp"),
      json::Field(&State::GenerateFunction, "generateFunction"),
      json::Field(&State::GenerateTest, "generateTest"),
      json::Field(&State::GenerateAITooling, "generateAiTooling"), json::Field(&State::FuncLang, "funcLang"),
      json::Field(&State::TestLang, "testLang"), json::Field(&State::AITooling, "aiTooling"));
};

// Kind "Example" of example.morvane.io/v1alpha1, namespaced, its example
// "example" in "default"; nothing generated; KCL for functions and tests.
State InitialState();

// Go's %+v of the record: "{Step:16 Template:... AITooling:[claude-code]}".
std::string DescribeState(const State& s);

// The state file: JSON indented by two spaces, mode 0600, written
// atomically; its folder is made (0750) when missing.
Status SaveState(std::string_view path, const State& s);
// Reads the file into `s`; keys the file lacks leave `s` as it is.
Status LoadState(std::string_view path, State& s);

// The choice tables: label and value.
using Choices = std::vector<std::pair<std::string, std::string>>;
const Choices& Templates();
const Choices& Languages();
const std::vector<std::string>& AIToolingProviders();
// The labels of a table, sorted by bytes.
std::vector<std::string> CollectOptions(const Choices& table);

// The widgets the questions are asked with.
class Questions {
 public:
  virtual ~Questions() = default;
  virtual Result<bool> Confirm(std::string_view question, bool preselected) = 0;
  virtual Result<std::string> Prompt(std::string_view label, std::string_view preset) = 0;
  virtual Result<std::string> Selection(std::string_view question, const std::vector<std::string>& options,
                                        std::string_view preselected) = 0;
  virtual Result<std::vector<std::string>> MultiSelection(std::string_view question,
                                                          const std::vector<std::string>& options) = 0;
};
// The terminal's forms.
std::shared_ptr<Questions> TerminalQuestions();

// Asks from `s.Step` on until every question is answered, saving `s` to
// `state_path` after each step.
Status AskUser(State& s, std::string_view state_path, Questions& questions);

// Paths below the project's folders, of the lower-cased kind and name.
std::string ExamplePath(const State& s);
std::string XRDPath(const State& s);
std::string CompPath(const State& s);
std::string FunctionName(const State& s);

struct Wizard {
  std::string StatePath;
  runner::CommandRunner* Runner = nullptr;
  ::qo::project::v2alpha1::ProjectPaths Paths;
  // The project file as the generators are told it: the target folder as
  // typed, joined with "morvane.yaml".
  std::string ProjectFile;
  fs::FsPtr ProjectFS;
  // The terminal's forms when null.
  std::shared_ptr<Questions> Ask;

  // Offers to continue a saved state, asks the remaining questions and
  // removes the state file once they are answered.
  Result<State> Run(morvane::Context& c, qoterm::Printer& printer) const;
  // Removes the saved answers. Run keeps them, so that a run whose template
  // cannot be cloned (or whose project is not written) starts again from
  // them; the caller forgets them once the project is written.
  void ForgetState() const;
  // Runs the generators the answers ask for, stopping at the first failure.
  Status GenerateResources(const ctx::Ctx& ctx, State s) const;
  void PrintNextSteps(qoterm::Printer& printer, const State& s) const;

  Status GenerateExample(const ctx::Ctx& ctx, const State& s) const;
  Status GenerateXRD(const ctx::Ctx& ctx, const State& s) const;
  Status GenerateComp(const ctx::Ctx& ctx, const State& s) const;
  Status GenerateFunction(const ctx::Ctx& ctx, const State& s) const;
  Status GenerateTest(const ctx::Ctx& ctx, const State& s) const;
  Status GenerateAIToolingCfg(const ctx::Ctx& ctx, const State& s) const;

 private:
  Status RunGenerator(const ctx::Ctx& ctx, std::vector<std::string> args, std::string_view failure) const;
};

}  // namespace qo::cmd::project::initialize::wizard
