// The function folder templates: each language's files compared with the
// goldens and with what the files must say; the Go files judged by gofmt
// and go vet (against stand-ins of the function SDK and its neighbours,
// offline), the Python files compiled by python3, and the go-templating
// files executed by Go's own text/template after they are written.
#include "cmd/qo/function/templates.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/golang/gotest/gotool.h"
#include "lib/ctx/ctx.h"
#include "lib/proc/proc.h"
#include "testing/golden/golden.h"
#include "testing/peer/peer.h"

namespace qo::cmd::functioncmd {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every regular file of `tree` by its path.
std::map<std::string, std::string> Files(fs::Fs& tree) {
  // The map sorts by path, which is what lets Keys be compared in order with the lists in
  // Languages().
  std::map<std::string, std::string> out;
  auto st = fs::Walk(tree, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    // Returning the error ends the walk, and the expectation after it reports the message.
    if (err != nullptr) return Fail(*err);
    // An unreadable file keeps its place in the map with a marker text, so a comparison of its
    // content fails visibly instead of the file going missing.
    if (info->IsRegular()) out[fs::Clean(path)] = fs::ReadFile(tree, path).value_or("<unreadable>");
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// The order is by byte value: "README.md" comes before "function/fn.py" because capitals sort
// before small letters, and "fn.go" before "fn_test.go" because '.' sorts before '_'.
std::vector<std::string> Keys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// A project with the default folders, generated KCL models of two kinds
// and, when `python_models`, the generated Python models package.
FunctionFiles Project(std::string source, bool python_models, std::string functions_dir = "functions",
                      bool kcl_models = true) {
  fs::FsPtr proj = fs::NewMemMapFs();
  if (kcl_models) {
    // Each folder gets a ".k" file because generateKCLFiles searches for folders with that
    // pattern. The last folder names show up again in the aliases the tests expect:
    // "platform/v1alpha1" as platformv1alpha1 and "core/v1" as corev1.
    for (std::string dir : {".qo/kcl/models/io/example/platform/v1alpha1", ".qo/kcl/models/io/k8s/api/core/v1"}) {
      EXPECT_TRUE(proj->MkdirAll(dir, 0755));
      EXPECT_TRUE(fs::WriteFile(*proj, dir + "/kinds.k", "schema Thing:\n    name: str\n", 0644));
    }
  }
  // generatePythonFiles asks just whether this pyproject.toml exists, so its content does not
  // affect the result.
  if (python_models) {
    EXPECT_TRUE(proj->MkdirAll(".qo/python", 0755));
    EXPECT_TRUE(fs::WriteFile(*proj, ".qo/python/pyproject.toml", "[project]\nname = \"crossplane-models\"\n", 0644));
  }
  // models_fs is a view of the same file system rooted at ".qo". What was written above as
  // ".qo/kcl/models/..." is therefore found by the KCL producer under "kcl/models/...".
  return FunctionFiles{.name = "fn1",
                       .functions_dir = functions_dir,
                       .fs_path = functions_dir + "/fn1",
                       .source = std::move(source),
                       .proj_fs = proj,
                       .models_fs = fs::NewBasePathFs(proj, ".qo")};
}

using Producer = Result<fs::FsPtr> (*)(const FunctionFiles&);

// Ties a producer to the exact paths it must write, listed in the byte order that Keys returns.
struct Language {
  std::string name;
  Producer produce;
  std::vector<std::string> files;
};

// The order is relied on: tests below pick Go as element 0, go-templating as 1, KCL as 2 and
// Python as 3. A new language belongs at the end, or those indexes must change. The list is built
// on the first call and lives until the program ends, so the returned reference stays valid.
const std::vector<Language>& Languages() {
  static const std::vector<Language> all = {
      {"go", generateGoFiles, {"fn.go", "fn_test.go", "go.mod", "go.sum", "main.go"}},
      {"go-templating", generateGoTemplatingFiles, {"00-prelude.yaml.gotmpl", "01-compose.yaml.gotmpl"}},
      {"kcl", generateKCLFiles, {"kcl.mod", "kcl.mod.lock", "main.k"}},
      {"python", generatePythonFiles,
       {"README.md", "function/__init__.py", "function/__version__.py", "function/fn.py", "function/main.py",
        "pyproject.toml"}},
  };
  return all;
}

// A failed producer is recorded as a test failure and yields an empty map, so callers can go on
// without touching a missing tree. EXPECT is used because gtest's ASSERT macros need a function
// that returns void.
std::map<std::string, std::string> Produce(const Language& l, const FunctionFiles& f) {
  auto tree = l.produce(f);
  EXPECT_TRUE(tree) << tree.error().Message();
  if (!tree) return {};
  return Files(**tree);
}

TEST(FunctionTemplatesTest, EachLanguageWritesItsFilesAsTheGoldensShow) {
  FunctionFiles project = Project("https://github.com/acme/platform", /*python_models=*/true);
  for (const auto& l : Languages()) {
    SCOPED_TRACE(l.name);
    auto files = Produce(l, project);
    // The whole list must match, so an extra file fails as well as a missing one. Adding a
    // template to a set means adding its path in Languages() and a golden for it.
    EXPECT_THAT(Keys(files), ElementsAreArray(l.files));
    // Each language has its own golden folder, for example "testdata/golden/go/fn.go".
    for (const auto& [path, text] : files) golden::ExpectGolden("testdata/golden/" + l.name + "/" + path, text);
  }
}

// What the files must say, line by line where it matters: the values of the
// project and the function land where they belong.
TEST(FunctionTemplatesTest, FilesCarryTheProjectsValues) {
  FunctionFiles project = Project("https://github.com/acme/platform", /*python_models=*/true);
  std::map<std::string, std::map<std::string, std::string>> by_language;
  for (const auto& l : Languages()) by_language[l.name] = Produce(l, project);

  // Indexing a std::map with a missing key inserts an empty string, so a file that was not
  // produced fails the text checks rather than crashing. The reference stays valid while later
  // lookups add entries, as map nodes do not move.
  const std::string& go_mod = by_language["go"]["go.mod"];
  EXPECT_THAT(go_mod, StartsWith("module github.com/acme/platform/functions/fn1\n\ngo 1.24.9\n\nrequire (\n"
                                 "\tgithub.com/alecthomas/kong v0.9.0\n\tgithub.com/crossplane/function-sdk-go v0.5.0\n"
                                 "\tgithub.com/google/go-cmp v0.7.0\n\tgoogle.golang.org/protobuf v1.36.10\n"
                                 "\tdev.morvane.io/models v0.0.0\n)\n\nrequire (\n"));
  size_t indirect = 0;
  // Searching on from `at + 1` cannot count a line twice, because the needle starts with a space
  // and ends with a newline and so cannot overlap itself.
  for (size_t at = go_mod.find(" // indirect\n"); at != std::string::npos; at = go_mod.find(" // indirect\n", at + 1))
    ++indirect;
  // The number has to follow the template: adding or dropping an indirect requirement in go.mod
  // changes it.
  EXPECT_EQ(indirect, 73u);
  // The function sits two folders below the project, hence two "..", and the replacement must be
  // the last line of the file.
  EXPECT_THAT(go_mod, testing::EndsWith(")\n\nreplace dev.morvane.io/models => ../../.qo/go/models\n"));
  EXPECT_THAT(by_language["go"]["fn.go"], HasSubstr("f.log.Info(\"Running function\", \"tag\", req.GetMeta().GetTag())"));
  EXPECT_THAT(by_language["go"]["fn.go"], HasSubstr("response.ConditionTrue(rsp, \"FunctionSuccess\", \"Success\""));
  EXPECT_THAT(by_language["go"]["main.go"], HasSubstr("kong.Description(\"A Crossplane Composition Function.\")"));

  // The schema comment is read by an editor relative to the file itself, so the path climbs from
  // "functions/fn1" to the project folder.
  EXPECT_THAT(by_language["go-templating"]["01-compose.yaml.gotmpl"],
              StartsWith("# code: language=yaml\n# yaml-language-server: $schema=../../.qo/json/models/index.schema.json\n"));
  // The function's own template syntax is written literally.
  EXPECT_THAT(by_language["go-templating"]["00-prelude.yaml.gotmpl"],
              testing::EndsWith("\n{{ $xr := getCompositeResource . }}\n"));

  // Compared as a whole, because the function's name is the one project value in this file. The
  // models path is fixed at "./model" and does not depend on the functions folder.
  EXPECT_EQ(by_language["kcl"]["kcl.mod"],
            "[package]\nname = \"fn1\"\nversion = \"0.0.1\"\n\n[dependencies]\nmodels = { path = \"./model\" }\n");
  // One import line per model folder, then a blank line before the body. The aliases keep the
  // group and the version, so the two folders stay distinct in the code.
  EXPECT_THAT(by_language["kcl"]["main.k"],
              StartsWith("import models.io.example.platform.v1alpha1 as platformv1alpha1\n"
                         "import models.io.k8s.api.core.v1 as corev1\n\noxr = option(\"params\").oxr"));

  // The template puts "./" in front of the relative path, and the models entry closes the
  // dependency list.
  EXPECT_THAT(by_language["python"]["pyproject.toml"],
              HasSubstr("  \"grpcio>=1.73.1\",\n  \"crossplane-models @ file:./../../.qo/python\",\n]\n"));
  EXPECT_EQ(by_language["python"]["function/__version__.py"], "__version__ = \"0.0.0\"\n");
  // A missing file would also read as empty here; that the file exists is checked by the path list
  // of the golden test.
  EXPECT_EQ(by_language["python"]["function/__init__.py"], "");
}

// Covers both outcomes of GoModulePath: sources that give a usable module path, and sources that
// fall back to the placeholder host.
TEST(FunctionTemplatesTest, GoModulePathFromTheProjectsSource) {
  struct Case {
    std::string source;
    std::string want;
  };
  // The second case shows the trailing slash being cleaned away. Capitals are refused in the host,
  // as in "GitHub.com", yet kept in a later element, as in "Acme". An scp-style address and a path
  // with a space fall back too, and the fallback keeps none of the source, just the function's
  // name.
  const std::vector<Case> cases = {
      {"https://github.com/acme/platform", "github.com/acme/platform/functions/fn1"},
      {"github.com/acme/platform/", "github.com/acme/platform/functions/fn1"},
      {"", "example.com/qo-functions/functions/fn1"},
      {"platform", "example.com/qo-functions/functions/fn1"},  // no dot in the first element
      {"https://GitHub.com/acme/platform", "example.com/qo-functions/functions/fn1"},
      {"git@github.com:acme/platform.git", "example.com/qo-functions/functions/fn1"},
      {"github.com/acme/my platform", "example.com/qo-functions/functions/fn1"},
      {"github.com/Acme/platform", "github.com/Acme/platform/functions/fn1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(GoModulePath(c.source, "fn1"), c.want);
  }
}

TEST(FunctionTemplatesTest, PathsToTheModelsFollowTheFunctionsFolder) {
  // With "a/b" the function's folder is "a/b/fn1", three levels deep, so each path to ".qo" needs
  // three "..". The empty source makes the same project exercise the placeholder module path.
  FunctionFiles nested = Project("", /*python_models=*/true, "a/b");
  auto go = Produce(Languages()[0], nested);
  EXPECT_THAT(go["go.mod"], testing::EndsWith("replace dev.morvane.io/models => ../../../.qo/go/models\n"));
  EXPECT_THAT(go["go.mod"], StartsWith("module example.com/qo-functions/functions/fn1\n"));
  auto tmpl = Produce(Languages()[1], nested);
  EXPECT_THAT(tmpl["01-compose.yaml.gotmpl"], HasSubstr("$schema=../../../.qo/json/models/index.schema.json\n"));
  // Python takes its path from fs_path, while Go counts the elements of functions_dir; both must
  // reach the same depth.
  auto py = Produce(Languages()[3], nested);
  EXPECT_THAT(py["pyproject.toml"], HasSubstr("\"crossplane-models @ file:./../../../.qo/python\""));
}

TEST(FunctionTemplatesTest, ModelsNotGeneratedYetAreLeftOut) {
  // Neither the KCL folders nor the Python package exist in this project, as before the models are
  // first generated.
  FunctionFiles bare = Project("", /*python_models=*/false, "functions", /*kcl_models=*/false);
  auto py = Produce(Languages()[3], bare);
  EXPECT_THAT(py["pyproject.toml"], Not(HasSubstr("crossplane-models")));
  // The list closes right after the last fixed dependency, so the conditional entry leaves no
  // blank line behind.
  EXPECT_THAT(py["pyproject.toml"], HasSubstr("  \"grpcio>=1.73.1\",\n]\n"));
  auto kcl = Produce(Languages()[2], bare);
  // Without imports the file starts directly with the body, with no empty line where the import
  // block would be.
  EXPECT_THAT(kcl["main.k"], StartsWith("oxr = option(\"params\").oxr"));
}

// Stand-ins of the modules the Go function imports: the names it uses,
// with the types they have in the real modules.
std::vector<schemas::golang::gotest::StubModule> GoStubs() {
  // Each entry is a module path with its files, and a file's folder completes the import path:
  // "logging/logging.go" is imported as "github.com/crossplane/function-sdk-go/logging". The
  // bodies can be trivial because go vet type-checks the code without running it. When the Go
  // templates start to use another name from these modules, it has to be declared here too, or the
  // vet step fails.
  return {
      {"github.com/alecthomas/kong",
       {{"kong.go", "package kong\n\ntype Option interface{}\n\ntype Context struct{}\n\n"
                    "func Parse(cli interface{}, options ...Option) *Context { return &Context{} }\n\n"
                    "func Description(description string) Option { return nil }\n\n"
                    "func (c *Context) Run(binds ...interface{}) error { return nil }\n\n"
                    "func (c *Context) FatalIfErrorf(err error, args ...interface{}) {}\n"}}},
      {"github.com/crossplane/function-sdk-go",
       {{"sdk.go", "package function\n\nimport (\n\t\"github.com/crossplane/function-sdk-go/logging\"\n"
                   "\tv1 \"github.com/crossplane/function-sdk-go/proto/v1\"\n)\n\n"
                   "type ServeOption func()\n\n"
                   "func NewLogger(debug bool) (logging.Logger, error) { return logging.NewNopLogger(), nil }\n\n"
                   "func Serve(fn v1.FunctionRunnerServiceServer, o ...ServeOption) error { return nil }\n\n"
                   "func Listen(network, address string) ServeOption { return nil }\n\n"
                   "func MTLSCertificates(dir string) ServeOption { return nil }\n\n"
                   "func Insecure(insecure bool) ServeOption { return nil }\n\n"
                   "func MaxRecvMessageSize(sz int) ServeOption { return nil }\n"},
        {"logging/logging.go", "package logging\n\ntype Logger interface {\n\tInfo(msg string, keysAndValues ...any)\n"
                               "\tDebug(msg string, keysAndValues ...any)\n}\n\ntype nop struct{}\n\n"
                               "func (nop) Info(string, ...any)  {}\nfunc (nop) Debug(string, ...any) {}\n\n"
                               "func NewNopLogger() Logger { return nop{} }\n"},
        {"proto/v1/v1.go", "package v1\n\nimport \"context\"\n\ntype RequestMeta struct{ Tag string }\n\n"
                           "func (m *RequestMeta) GetTag() string { return m.Tag }\n\n"
                           "type RunFunctionRequest struct{ Meta *RequestMeta }\n\n"
                           "func (r *RunFunctionRequest) GetMeta() *RequestMeta { return r.Meta }\n\n"
                           "type RunFunctionResponse struct{}\n\n"
                           "type FunctionRunnerServiceServer interface {\n"
                           "\tRunFunction(context.Context, *RunFunctionRequest) (*RunFunctionResponse, error)\n}\n\n"
                           "type UnimplementedFunctionRunnerServiceServer struct{}\n\n"
                           "func (UnimplementedFunctionRunnerServiceServer) RunFunction(context.Context, "
                           "*RunFunctionRequest) (*RunFunctionResponse, error) {\n\treturn nil, nil\n}\n"},
        {"response/response.go", "package response\n\nimport (\n\t\"time\"\n\n"
                                 "\tv1 \"github.com/crossplane/function-sdk-go/proto/v1\"\n)\n\n"
                                 "const DefaultTTL = 1 * time.Minute\n\n"
                                 "func To(req *v1.RunFunctionRequest, ttl time.Duration) *v1.RunFunctionResponse {\n"
                                 "\treturn &v1.RunFunctionResponse{}\n}\n\n"
                                 "type ConditionOption struct{}\n\n"
                                 "func ConditionTrue(rsp *v1.RunFunctionResponse, typ, reason string) "
                                 "*ConditionOption {\n\treturn &ConditionOption{}\n}\n\n"
                                 "func (c *ConditionOption) TargetCompositeAndClaim() {}\n"}}},
      {"github.com/google/go-cmp",
       {{"cmp/cmp.go", "package cmp\n\ntype Option interface{}\n\n"
                       "func Diff(x, y interface{}, opts ...Option) string { return \"\" }\n"},
        {"cmp/cmpopts/cmpopts.go", "package cmpopts\n\nimport \"github.com/google/go-cmp/cmp\"\n\n"
                                   "func EquateErrors() cmp.Option { return nil }\n"}}},
      {"google.golang.org/protobuf",
       {{"testing/protocmp/protocmp.go", "package protocmp\n\nimport \"github.com/google/go-cmp/cmp\"\n\n"
                                         "func Transform() cmp.Option { return nil }\n"}}},
  };
}

// Creates missing parent folders and overwrites an existing file, which the Go test uses to write
// go.mod a second time. Binary mode keeps the newlines exactly as rendered.
void Put(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the release without "go" and without the patch number, or an empty string when the
// command fails.
std::string GoVersion(const std::string& go, const std::string& scratch) {
  auto v = schemas::golang::gotest::Go(go, scratch, scratch, {"env", "GOVERSION"});
  if (!v) return "";
  std::string text = *v;  // "go1.19.8\n"
  // In "go1.19.8\n" the first dot is at 3 and the next dot or newline after it at 6, so four
  // characters from 2 give "1.19". Looking for the newline as well covers a version without a
  // patch number: "go1.21\n" gives "1.21".
  text = text.substr(2, text.find_first_of(".\n", text.find('.') + 1) - 2);
  return text;
}

// The function folder inside a project whose Go models module sits where the
// replacement points, compiled and vetted by the Go toolchain offline.
TEST(FunctionTemplatesTest, GoFunctionIsCanonicalAndCompilesAgainstTheModels) {
  QO_REQUIRE_PEER(go, "go");
  QO_REQUIRE_PEER(gofmt, "gofmt");
  peer::TempDir scratch("qo-fn-go");
  auto files = Produce(Languages()[0], Project("https://github.com/acme/platform", false));
  stdfs::path project = scratch.Path("project");
  // The depth matters: "../../.qo/go/models" in the rendered go.mod has to lead from here to the
  // models module written below.
  stdfs::path fn = project / "functions/fn1";
  for (const auto& [path, text] : files) Put(fn / path, text);
  // Go accepts a replacement folder only if it holds a go.mod, and its module line has to match
  // the name that is required.
  Put(project / ".qo/go/models/go.mod", "module dev.morvane.io/models\n\ngo 1.19\n");
  Put(project / ".qo/go/models/models.go", "package models\n");

  // Runs on the files as rendered, before go.mod is adapted to this machine. The listing names the
  // files whose format differs, so empty output means that none does.
  auto listed = schemas::golang::gotest::GofmtList(gofmt, fn.string());
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, "") << "not in gofmt's form";

  // The Go release of this machine may be older than the one the module
  // names; the stand-ins replace the modules no proxy can serve here.
  std::string mod = files["go.mod"];
  std::string local = GoVersion(go, scratch.str());
  ASSERT_FALSE(local.empty());
  // "go 1.24.9" is nine characters long and becomes, say, "go 1.19". If the template names another
  // version, find returns npos and replace throws, so this text must be kept in step with the
  // template.
  mod.replace(mod.find("go 1.24.9"), 9, "go " + local);
  // Written before ReplaceWithStubs gets the folder; writing it afterwards would discard any
  // change made to go.mod there.
  Put(fn / "go.mod", mod);
  schemas::golang::gotest::ReplaceWithStubs(fn.string(), scratch.str(), GoStubs());
  // The pattern takes in every package of the folder, and vet also type-checks test files, so
  // fn_test.go has to compile as well.
  auto vet = schemas::golang::gotest::Go(go, fn.string(), scratch.str(), {"vet", "./..."});
  EXPECT_TRUE(vet) << vet.error().Message();
  // Go marks its module cache read-only; give the folder back to the test.
  std::error_code ec;
  // The error_code overloads end the loop on a failure instead of throwing, so trouble during this
  // tidying does not fail the test.
  for (auto it = stdfs::recursive_directory_iterator(scratch.str(), ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    // The write bit is added and the other permissions stay. Folders need it too, since removing
    // an entry requires write access to the folder that holds it.
    stdfs::permissions(it->path(), stdfs::perms::owner_write, stdfs::perm_options::add, ec);
  }
}

// py_compile parses and compiles a file without running its imports, so the packages the function
// depends on need not be installed.
TEST(FunctionTemplatesTest, PythonFunctionCompiles) {
  QO_REQUIRE_PEER(python, "python3");
  peer::TempDir scratch("qo-fn-py");
  for (const auto& [path, text] : Produce(Languages()[3], Project("", true))) {
    Put(scratch.Path(path), text);
    // The other files, such as README.md and pyproject.toml, are written to the folder but are not
    // Python source.
    if (!path.ends_with(".py")) continue;
    SCOPED_TRACE(path);
    proc::Command cmd{.args = {python, "-m", "py_compile", scratch.Path(path)}};
    auto r = proc::Run(ctx::Background(), cmd);
    // Checks that the command could be run at all; the exit status on the next line tells whether
    // the file compiled, with Python's own message on failure.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->state.Success()) << r->stderr_data;
  }
}

// The go-templating function joins a folder's templates in name order and
// executes them as one Go template; Go's own text/template does so here,
// with the function's template functions stood in.
constexpr std::string_view kGoTemplatingRunner = R"(package main

import (
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"text/template"
)

func main() {
	names, _ := filepath.Glob(filepath.Join(os.Args[1], "*.gotmpl"))
	sort.Strings(names)
	var all strings.Builder
	for _, n := range names {
		b, err := os.ReadFile(n)
		if err != nil {
			panic(err)
		}
		all.Write(b)
	}
	xr := map[string]interface{}{"spec": map[string]interface{}{"parameters": map[string]interface{}{"region": "eu-west-1"}}}
	t, err := template.New("fn").Funcs(template.FuncMap{
		"getCompositeResource":      func(interface{}) map[string]interface{} { return xr },
		"setResourceNameAnnotation": func(n string) string { return "gotemplating.fn.crossplane.io/composition-resource-name: " + n },
	}).Parse(all.String())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := t.Execute(os.Stdout, map[string]interface{}{}); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
)";

// Checks the second of two renderings. The producer's rendering must leave the function's own
// actions in the text, and this one executes them. Joining the files by name matters because
// "00-prelude.yaml.gotmpl" defines $xr, which stays in scope for the text that follows it within
// one template.
TEST(FunctionTemplatesTest, GoTemplatingFilesStillRenderAsTemplates) {
  QO_REQUIRE_PEER(go, "go");
  peer::TempDir scratch("qo-fn-gotmpl");
  // The templates and the runner get separate folders, so the runner's search for "*.gotmpl" sees
  // just the function's files.
  for (const auto& [path, text] : Produce(Languages()[1], Project("", false))) Put(scratch.Path("fn/" + path), text);
  Put(scratch.Path("runner/main.go"), kGoTemplatingRunner);
  // The runner imports nothing but the standard library, so its module needs no requirements and
  // nothing is downloaded.
  Put(scratch.Path("runner/go.mod"), "module runner\n\ngo 1.19\n");
  // The command runs in the runner's folder, and the last argument reaches the program as
  // os.Args[1], the folder it reads the templates from.
  auto out = schemas::golang::gotest::Go(go, scratch.Path("runner"), scratch.str(),
                                         {"run", ".", scratch.Path("fn")});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(*out, HasSubstr("#     gotemplating.fn.crossplane.io/composition-resource-name: bucket\n"));
  // The region comes from the runner's composite resource, which shows that $xr reached the sample
  // across the file boundary.
  EXPECT_THAT(*out, HasSubstr("#     region: eu-west-1\n"));
  // An action left in the output would mean that it had been escaped once too often in the first
  // rendering.
  EXPECT_THAT(*out, Not(HasSubstr("{{")));
}

}  // namespace
}  // namespace qo::cmd::functioncmd
