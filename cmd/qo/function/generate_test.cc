// `qo function generate` through the built program: the function folder of
// each language as the template goldens show it, the step it adds to a
// composition's or an operation's pipeline, and the command lines it
// refuses before anything is resolved or written.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/cmdtest/cmdtest.h"
#include "testing/golden/golden.h"

namespace qo::cmd::functioncmd {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Ends inside `spec`, so tests extend it by appending text indented by two spaces, such as "
// paths:\n" or "  schemas:\n". The repository's path, acme/platform, is where the "acme-platform"
// in the expected references comes from.
constexpr std::string_view kProject = R"(apiVersion: meta.dev.morvane.io/v2alpha1
kind: Project
metadata:
  name: platform
spec:
  repository: xpkg.example.com/acme/platform
  source: https://github.com/acme/platform
)";

// The keys stand in alphabetical order, which is also the order of the expected output, so the
// rewritten file differs from this one by the new step alone.
constexpr std::string_view kComposition = R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: xclusters.example.org
spec:
  compositeTypeRef:
    apiVersion: example.org/v1alpha1
    kind: XCluster
  mode: Pipeline
  pipeline:
  - functionRef:
      name: crossplane-contrib-function-auto-ready
    step: crossplane-contrib-function-auto-ready
)";

// The placeholder is the sole step, which is the condition for it to be replaced. `retryLimit`
// after the list shows that fields beside the pipeline survive the rewrite.
constexpr std::string_view kOperation = R"(apiVersion: ops.crossplane.io/v1alpha1
kind: Operation
metadata:
  name: my-op
spec:
  mode: Pipeline
  pipeline:
  - functionRef:
      name: crossplane-contrib-function-dummy
    step: crossplane-contrib-function-dummy
  retryLimit: 3
)";

// The template has no metadata, and the expected output has none either: the rewrite must not add
// an empty one.
constexpr std::string_view kWatchOperation = R"(apiVersion: ops.crossplane.io/v1alpha1
kind: WatchOperation
metadata:
  name: watch-pods
spec:
  operationTemplate:
    spec:
      mode: Pipeline
      pipeline:
      - functionRef:
          name: crossplane-contrib-function-dummy
        step: crossplane-contrib-function-dummy
  watch:
    apiVersion: v1
    kind: Pod
)";

// GoogleTest makes a new fixture for each test, so each starts with its own sandbox; runs within
// one test share it and see each other's files.
class FunctionGenerateTest : public ::testing::Test {
 protected:
  // The default project; tests that need another one write over it.
  void SetUp() override { s_.WriteFile("work/morvane.yaml", kProject); }

  // Puts the subcommand in front and a cache folder inside the sandbox at the end, so the default
  // cache in the home directory isn't used. Run({"fn1"}) becomes `function generate fn1
  // --cache-dir=...`, started in the work folder so that relative pipeline paths resolve there.
  cmdtest::RunResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"function", "generate"});
    args.push_back("--cache-dir=" + (s_.Root() / "cache").string());
    return s_.Run({.args = args, .dir = s_.WorkDir().string()});
  }

  // The files below `rel` of the work folder, by path, links not followed.
  std::vector<std::string> Tree(const std::string& rel) const {
    std::vector<std::string> out;
    stdfs::path root = s_.WorkDir() / rel;
    // The iterator doesn't descend into linked directories by default, so the KCL `model` link
    // shows up as one entry and not as the models behind it.
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || it->is_regular_file()) out.push_back(it->path().lexically_relative(root).string());
    }
    // Directory order is unspecified; sorting lets the tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The expected output of successful spinners: "Adding Pipeline Step" gives "Adding Pipeline
  // Step...\n", then a line with a check mark and the same text.
  static std::string Spinners(std::vector<std::string> steps) {
    std::string out;
    for (const auto& step : steps) out += step + "...\n\u2713 " + step + "\n";
    return out;
  }

  cmdtest::Sandbox s_;
};

// With the models of every language in place, each language's folder is
// what the template goldens hold; the KCL folder links its models.
TEST_F(FunctionGenerateTest, EachLanguageWritesTheTemplatesFolder) {
  // The project lists no dependencies, so nothing would generate models here; the files are put in
  // place by hand for the languages whose folders refer to them.
  s_.WriteFile("work/.qo/kcl/models/io/example/platform/v1alpha1/kinds.k", "schema Thing:\n    name: str\n");
  s_.WriteFile("work/.qo/kcl/models/io/k8s/api/core/v1/kinds.k", "schema Thing:\n    name: str\n");
  s_.WriteFile("work/.qo/python/pyproject.toml", "[project]\nname = \"crossplane-models\"\n");
  struct Case {
    std::string language;
    std::vector<std::string> files;
  };
  // The names are in byte order, as Tree sorts them and the matcher compares position by position:
  // README.md precedes the lower-case names, and "__init__.py" precedes "fn.py".
  const std::vector<Case> cases = {
      {"go", {"fn.go", "fn_test.go", "go.mod", "go.sum", "main.go"}},
      {"go-templating", {"00-prelude.yaml.gotmpl", "01-compose.yaml.gotmpl"}},
      {"kcl", {"kcl.mod", "kcl.mod.lock", "main.k", "model"}},
      {"python",
       {"README.md", "function/__init__.py", "function/__version__.py", "function/fn.py", "function/main.py",
        "pyproject.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Every function is named fn1 in its own functions folder.
    std::string folder = "fns-" + c.language;
    // For KCL the functions folder becomes fns-kcl/x and the function lands in fns-kcl/x/fn1. A
    // separate folder for each language also means that no run finds a filled one and asks to
    // overwrite it.
    s_.WriteFile("work/morvane.yaml", std::string(kProject) + "  paths:\n    functions: " + folder + "/x\n");
    auto r = Run({"fn1", "--language", c.language});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    std::string full = (s_.WorkDir() / folder / "x/fn1").string();
    // Without a pipeline path there are two spinners; the one for the pipeline step must not
    // appear.
    EXPECT_EQ(r.stdout_text, Spinners({"Checking dependencies", "Generating Function Folder"}) +
                                 "successfully created Function and saved to " + full + "\n");
    EXPECT_EQ(r.stderr_text, "");
    ASSERT_THAT(Tree(folder + "/x/fn1"), ::testing::ElementsAreArray(c.files));
    for (const auto& f : c.files) {
      // A link to a directory has no text to compare; it is checked on its own below.
      if (f == "model") continue;
      auto text = s_.ReadFile("work/" + folder + "/x/fn1/" + f);
      ASSERT_TRUE(text) << f;
      // The functions folder is one level deeper than in the goldens.
      std::string want_dir = "testdata/golden/" + c.language + "/";
      std::string adjusted = *text;
      for (std::string from : {"../../../.qo/"}) {
        // A reference such as "../../../.qo/python" becomes "../../.qo/python", the form for a
        // function in functions/fn1. The search goes on from the place of the replacement, which
        // is shorter than the pattern and can't match it again.
        for (size_t at = adjusted.find(from); at != std::string::npos; at = adjusted.find(from, at)) {
          adjusted.replace(at, from.size(), "../../.qo/");
        }
      }
      golden::ExpectGolden(want_dir + f, adjusted);
    }
    if (c.language == "kcl") {
      stdfs::path link = s_.WorkDir() / folder / "x/fn1/model";
      ASSERT_TRUE(stdfs::is_symlink(link));
      // A relative link is resolved from the folder holding it: from fn1, three steps up pass x
      // and fns-kcl and reach the work folder, where .qo lies.
      EXPECT_EQ(stdfs::read_symlink(link).string(), "../../../.qo/kcl/models");
      // exists() follows the link, so this shows that the target can be reached and not just that
      // the link's text is right.
      EXPECT_TRUE(stdfs::exists(link / "io/k8s/api/core/v1/kinds.k"));
    }
  }
  // Nothing beside the function folders and the models was written.
  EXPECT_THAT(s_.List("work"), ElementsAre(".qo", "fns-go", "fns-go-templating", "fns-kcl", "fns-python",
                                           "morvane.yaml"));
}

TEST_F(FunctionGenerateTest, StepsAreAddedInFrontOfThePipeline) {
  s_.WriteFile("work/apis/xcluster/composition.yaml", kComposition);
  s_.WriteFile("work/operations/my-op/operation.yaml", kOperation);
  s_.WriteFile("work/operations/watch-pods/operation.yaml", kWatchOperation);

  // Uses the short form -l, so the flag's alias is covered as well.
  auto first = Run({"compose-xcluster", "apis/xcluster/composition.yaml", "-l", "kcl"});
  ASSERT_EQ(first.exit_code, 0) << first.Describe();
  EXPECT_EQ(first.stdout_text,
            Spinners({"Checking dependencies", "Generating Function Folder", "Adding Pipeline Step"}) +
                "successfully created Function and saved to " + (s_.WorkDir() / "functions/compose-xcluster").string() +
                "\n");
  // The reference is the project's repository path and the name, as a
  // DNS label: the underscore between them vanishes.
  const std::string composed =
      "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n  name: xclusters.example.org\n"
      "spec:\n  compositeTypeRef:\n    apiVersion: example.org/v1alpha1\n    kind: XCluster\n  mode: Pipeline\n"
      "  pipeline:\n  - functionRef:\n      name: acme-platformcompose-xcluster\n    step: compose-xcluster\n"
      "  - functionRef:\n      name: crossplane-contrib-function-auto-ready\n"
      "    step: crossplane-contrib-function-auto-ready\n";
  EXPECT_EQ(s_.ReadFile("work/apis/xcluster/composition.yaml"), composed);

  // Again, into the existing folder: without a terminal to ask on, nothing
  // changes.
  auto again = Run({"compose-xcluster", "apis/xcluster/composition.yaml", "-l", "kcl"});
  // The refusal comes at the overwrite question, ahead of the dependency and pipeline steps, which
  // is why the composition still has a single compose-xcluster step afterwards.
  EXPECT_EQ(again.exit_code, 1) << again.Describe();
  EXPECT_THAT(again.stdout_text, HasSubstr("ERROR: The operation was cancelled. The function folder must be empty to "
                                           "proceed with the generation.\n"));
  EXPECT_THAT(again.stderr_text, HasSubstr("qo: error: operation cancelled by user"));
  EXPECT_EQ(s_.ReadFile("work/apis/xcluster/composition.yaml"), composed);

  // The same step a second time is not added twice (the function folder is
  // another one, the step the same).
  s_.WriteFile("work/morvane.yaml", std::string(kProject) + "  paths:\n    functions: more\n");
  // The language is another one too, the default go-templating. The reference is built from the
  // repository and the name alone, so neither the folder nor the language makes this a different
  // step, and the rewritten file has the same text.
  auto twice = Run({"compose-xcluster", "apis/xcluster/composition.yaml"});
  ASSERT_EQ(twice.exit_code, 0) << twice.Describe();
  EXPECT_EQ(s_.ReadFile("work/apis/xcluster/composition.yaml"), composed);
  // Back to the default functions folder for the runs below.
  s_.WriteFile("work/morvane.yaml", kProject);

  // An operation's placeholder step gives way to the first real function;
  // the next one comes in front of it.
  ASSERT_EQ(Run({"fn1", "operations/my-op/operation.yaml"}).exit_code, 0);
  // The placeholder was the sole step, so it is erased before fn1 is inserted; the rest of the
  // spec, retryLimit included, is unchanged.
  EXPECT_EQ(s_.ReadFile("work/operations/my-op/operation.yaml"),
            "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata:\n  name: my-op\nspec:\n"
            "  mode: Pipeline\n  pipeline:\n  - functionRef:\n      name: acme-platformfn1\n    step: fn1\n"
            "  retryLimit: 3\n");
  // Again there is exactly one step, but it calls acme-platformfn1 and not the placeholder, so it
  // stays and fn2 goes in front of it.
  ASSERT_EQ(Run({"fn2", "operations/my-op/operation.yaml"}).exit_code, 0);
  EXPECT_EQ(s_.ReadFile("work/operations/my-op/operation.yaml"),
            "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata:\n  name: my-op\nspec:\n"
            "  mode: Pipeline\n  pipeline:\n  - functionRef:\n      name: acme-platformfn2\n    step: fn2\n"
            "  - functionRef:\n      name: acme-platformfn1\n    step: fn1\n  retryLimit: 3\n");

  // A watched operation keeps its steps in its template.
  auto watch = Run({"check-pod-logs", "operations/watch-pods/operation.yaml", "--language", "go"});
  ASSERT_EQ(watch.exit_code, 0) << watch.Describe();
  // The step is changed under spec.operationTemplate.spec.pipeline; a step list directly under
  // `spec`, as an Operation has it, would be a failure here.
  EXPECT_EQ(s_.ReadFile("work/operations/watch-pods/operation.yaml"),
            "apiVersion: ops.crossplane.io/v1alpha1\nkind: WatchOperation\nmetadata:\n  name: watch-pods\nspec:\n"
            "  operationTemplate:\n    spec:\n      mode: Pipeline\n      pipeline:\n      - functionRef:\n"
            "          name: acme-platformcheck-pod-logs\n        step: check-pod-logs\n  watch:\n"
            "    apiVersion: v1\n    kind: Pod\n");
  // No lock file is left beside the pipeline files.
  EXPECT_THAT(s_.List("work/operations/watch-pods"), ElementsAre("operation.yaml"));
}

// Every refusal leaves the project as it was: no function folder, no
// dependency work, the pipeline file unchanged.
TEST_F(FunctionGenerateTest, RefusedCommandLinesWriteNothing) {
  // A well-formed object whose version and kind are both none of the supported ones, so it gets as
  // far as the kind check and its error names both.
  const std::string xrd =
      "apiVersion: apiextensions.crossplane.io/v2\nkind: CompositeResourceDefinition\nmetadata:\n"
      "  name: xclusters.example.org\nspec:\n  group: example.org\n";
  // The repository names no registry, so no function reference can be made from it. It matters
  // just for the case that gives a pipeline path.
  const std::string no_repository =
      "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: platform\nspec:\n"
      "  repository: platform\n";
  // Generates KCL models alone, while the case using it leaves the language at go-templating,
  // which needs "json".
  const std::string kcl_only = std::string(kProject) + "  schemas:\n    languages: [kcl]\n";
  // `want` is the text that must directly follow "qo: error: "; it may be just the beginning of
  // the message.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string project;
    int status;
    std::string want;
  };
  // The status tells who refused: 80 comes from the command-line parser, here for a value outside
  // the flag's list, and 1 from the command's own checks in AfterApply or Run.
  const std::vector<Case> cases = {
      {"upper-case letter", {"Fn1"}, std::string(kProject), 1,
       "'Fn1' is not a valid function name. DNS-1035 constraints: a DNS-1035 label must consist of lower case "
       "alphanumeric characters or '-', start with an alphabetic character, and end with an alphanumeric character"},
      {"underscore", {"fn_1"}, std::string(kProject), 1, "'fn_1' is not a valid function name."},
      {"leading digit", {"1fn"}, std::string(kProject), 1, "'1fn' is not a valid function name."},
      {"unknown language", {"fn1", "--language", "rust"}, std::string(kProject), 80,
       "--language must be one of \"go\",\"go-templating\",\"kcl\",\"python\" but got \"rust\""},
      {"language without its models", {"fn1"}, kcl_only, 1,
       "cannot generate a \"go-templating\" function: the project only generates [kcl] schemas; add \"json\" to "
       "spec.schemas.languages or choose a different language"},
      {"missing pipeline file", {"fn1", "apis/missing/composition.yaml"}, std::string(kProject), 1,
       "file \"apis/missing/composition.yaml\" does not exist"},
      {"pipeline of another kind", {"fn1", "apis/xcluster/definition.yaml"}, std::string(kProject), 1,
       "failed to read pipeline: unknown pipeline gvk apiextensions.crossplane.io/v2, "
       "Kind=CompositeResourceDefinition"},
      {"pipeline that is no object", {"fn1", "apis/xcluster/list.yaml"}, std::string(kProject), 1,
       "failed to read pipeline: the document is not an object"},
      {"steps that are no list", {"fn1", "apis/xcluster/bad-steps.yaml"}, std::string(kProject), 1,
       "failed to read pipeline: "},
      {"repository without registry", {"fn1", "apis/xcluster/composition.yaml"}, no_repository, 1,
       "failed to add pipeline step: error unable to parse the function repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty work folder, so files left by one case can't fail the
    // listings of the next or hide what it writes.
    stdfs::remove_all(s_.WorkDir());
    s_.WriteFile("work/morvane.yaml", c.project);
    s_.WriteFile("work/apis/xcluster/definition.yaml", xrd);
    s_.WriteFile("work/apis/xcluster/composition.yaml", kComposition);
    // Valid YAML with a list at the top, which is refused before its kind is looked for.
    s_.WriteFile("work/apis/xcluster/list.yaml", "- a\n- b\n");
    // The version and kind are right, so this file passes the kind check and fails when its steps
    // are decoded: `pipeline` is a string where a list is due. The case expects just the common
    // prefix, leaving the decoder's wording open.
    s_.WriteFile("work/apis/xcluster/bad-steps.yaml",
                 "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nspec:\n  pipeline: three\n");
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    EXPECT_THAT(r.stderr_text, HasSubstr("qo: error: " + c.want)) << r.Describe();
    EXPECT_EQ(s_.ReadFile("work/morvane.yaml"), c.project);
    EXPECT_EQ(s_.ReadFile("work/apis/xcluster/composition.yaml"), kComposition);
    // Neither a functions folder nor a .qo folder may have appeared.
    EXPECT_THAT(s_.List("work"), ElementsAre("apis", "morvane.yaml"));
    // The exact listing would also show a lock file left beside the pipeline files.
    EXPECT_THAT(s_.List("work/apis/xcluster"),
                ElementsAre("bad-steps.yaml", "composition.yaml", "definition.yaml", "list.yaml"));
  }
}

// A project without a repository of its own can still have functions; only
// a pipeline step needs the repository.
TEST_F(FunctionGenerateTest, AProjectWithoutRegistryInItsRepositoryGetsTheFolder) {
  s_.WriteFile("work/morvane.yaml",
               "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: platform\nspec:\n"
               "  repository: platform\n");
  // Without a pipeline path Run doesn't compute the function's reference, the step that fails for
  // this repository in the refused command lines.
  auto r = Run({"fn1", "-l", "python"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // This sandbox has no Python models under .qo, and the generated project file then must not name
  // the models package.
  EXPECT_THAT(s_.ReadFile("work/functions/fn1/pyproject.toml").value_or(""),
              ::testing::Not(HasSubstr("crossplane-models")));
}

// A language whose schema language the project generates passes; the
// refusals are among the command lines above.
TEST_F(FunctionGenerateTest, LanguagesWhoseModelsTheProjectGenerates) {
  struct Case {
    std::string languages;
    std::string language;
  };
  // go-templating passes through its schema language, json; the two [go, python] cases show that a
  // language may stand anywhere in the list.
  const std::vector<Case> cases = {{"[kcl]", "kcl"}, {"[json]", "go-templating"}, {"[go, python]", "python"},
                                   {"[go, python]", "go"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.languages + " " + c.language);
    // Every case generates functions/fn1. Without the removal the second run would find the folder
    // filled, ask to overwrite it and, with no terminal, be cancelled.
    stdfs::remove_all(s_.WorkDir() / "functions");
    s_.WriteFile("work/morvane.yaml", std::string(kProject) + "  schemas:\n    languages: " + c.languages + "\n");
    auto r = Run({"fn1", "--language", c.language});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
  }
}

TEST_F(FunctionGenerateTest, HelpShowsTheLanguagesAndExamples) {
  // Calls the sandbox directly, as the fixture's Run would append its cache flag to a command line
  // meant to ask for help alone.
  auto r = s_.Run(cmdtest::RunOptions{.args = {"function", "generate", "--help"}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_THAT(r.stdout_text, HasSubstr("qo function generate compose-xcluster apis/xcluster/composition.yaml"));
  // The help shows the flag's default, so a change of the default language has to be made here as
  // well.
  EXPECT_THAT(r.stdout_text, HasSubstr("--language=\"go-templating\""));
}

}  // namespace
}  // namespace qo::cmd::functioncmd
