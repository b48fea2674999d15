/*
 * Tests the scaffolds at two levels. GenerateFiles is called directly on in-memory trees, where
 * its output is either fed to the real test builder or searched for the lines that depend on the
 * input. The command case then runs the binary in a sandbox and looks at the folder, the link, the
 * messages and the exit codes. Expected names and timeouts come from the embedded templates, so
 * editing a template can require a change here.
 */
#include "cmd/qo/tests/generate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/tests/test.h"
#include "lib/fs/fs.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/peer/peer.h"

namespace qo::cmd::testcmd {
namespace {

// The same three names that AfterApply picks as template folder.
const std::vector<std::string> kKinds = {"compositiontest", "e2e", "operationtest"};

// The scaffolds that run in the program (YAML and Go templating) give one
// test of their kind with the scaffold's values when the test builder runs
// them.
TEST(GenerateFilesTest, InProcessScaffoldsBuildOneTest) {
  // Name and timeout are the values the built test must carry; the Go templating scaffolds yield a
  // test without a name.
  struct Want {
    std::string language, kind, name;
    int64_t timeout;
  } wants[] = {
      {"yaml", "compositiontest", "basic-test", 60},
      {"yaml", "e2e", "basic-e2e-test", 4500},
      {"yaml", "operationtest", "basic-operation-test", 60},
      {"go-templating", "compositiontest", "", 60},
      {"go-templating", "e2e", "", 4500},
      {"go-templating", "operationtest", "", 60},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.language + "/" + w.kind);
    // Empty trees are enough here, because the YAML and Go templating branches read neither the
    // models nor the project.
    auto models = fs::NewMemMapFs();
    auto proj = fs::NewMemMapFs();
    auto files = GenerateFiles(w.language, w.kind, "test-x", "tests/test-x", *models, *proj, "");
    ASSERT_TRUE(files) << files.error().Message();
    auto tests = fs::NewMemMapFs();
    ASSERT_TRUE(tests->MkdirAll("test-x", 0755));
    // A scaffold has one of the two files, depending on its language; the one that cannot be read
    // is skipped.
    for (const auto& name : {"test.yaml", "test.yaml.gotmpl"}) {
      if (auto text = fs::ReadFile(**files, name)) {
        ASSERT_TRUE(fs::WriteFile(*tests, std::string("test-x/") + name, *text, 0644));
      }
    }
    if (w.language == "go-templating") {
      // The test folder lies two levels below the project, hence the "../../" in front of ".qo".
      EXPECT_NE(fs::ReadFile(**files, "test.yaml.gotmpl")->find("$schema=../../.qo/json/models/test.schema.json"),
                std::string::npos);
    }
    project::v2alpha1::Project p;
    // The spec is optional and has to exist before its defaults can be filled in.
    p.spec.emplace();
    p.spec->Default();
    auto built = tests::NewBuilder()->Build(ctx::Background(), tests, {"tests"}, p);
    ASSERT_TRUE(built) << built.error().Message();
    // Asserted rather than expected, since the next line takes the first element.
    ASSERT_EQ(built->size(), 1u);
    const auto& t = (*built)[0];
    EXPECT_EQ(testapis::TestName(t), w.name);
    // The variant's type is asserted before std::get, which would throw on a different kind.
    if (w.kind == "compositiontest") {
      ASSERT_TRUE(std::holds_alternative<testapis::CompositionTest>(t));
      EXPECT_EQ(std::get<testapis::CompositionTest>(t).spec.timeout_seconds, w.timeout);
    } else if (w.kind == "operationtest") {
      ASSERT_TRUE(std::holds_alternative<testapis::OperationTest>(t));
      EXPECT_EQ(std::get<testapis::OperationTest>(t).spec.timeout_seconds, w.timeout);
    } else {
      ASSERT_TRUE(std::holds_alternative<testapis::E2ETest>(t));
      const auto& e = std::get<testapis::E2ETest>(t);
      // The timeout is optional for this kind; an unset one reads as 0 and fails the comparison
      // with 4500.
      EXPECT_EQ(e.spec.timeout_seconds.value_or(0), w.timeout);
      EXPECT_EQ(e.spec.default_conditions, std::vector<std::string>{"Ready"});
      EXPECT_EQ(e.spec.crossplane->auto_upgrade_spec->channel.value_or(""), "Rapid");
    }
  }
}

TEST(GenerateFilesTest, LanguageFiles) {
  auto models = fs::NewMemMapFs();
  ASSERT_TRUE(models->MkdirAll("kcl/models/io/morvane/dev/meta/v1alpha1", 0755));
  // An empty ".k" file suffices: the import line is made from the folder's path, not from what the
  // file contains.
  ASSERT_TRUE(fs::WriteFile(*models, "kcl/models/io/morvane/dev/meta/v1alpha1/compositiontest.k", "", 0644));
  auto proj = fs::NewMemMapFs();
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind);
    auto kcl = GenerateFiles("kcl", kind, "test-x", "tests/test-x", *models, *proj, "");
    ASSERT_TRUE(kcl) << kcl.error().Message();
    EXPECT_NE(fs::ReadFile(**kcl, "kcl.mod")->find("name = \"test-x\""), std::string::npos);
    // The import has to come right after the leading line break, which shows that the one models
    // folder was found and given its alias.
    EXPECT_TRUE(fs::ReadFile(**kcl, "main.k")->starts_with("\nimport models.io.morvane.dev.meta.v1alpha1 as metav1alpha1\n"))
        << *fs::ReadFile(**kcl, "main.k");
    EXPECT_TRUE(fs::ReadFile(**kcl, "kcl.mod.lock"));

    // Without .qo/python/pyproject.toml the models are no dependency.
    auto py = GenerateFiles("python", kind, "test-x", "tests/test-x", *models, *proj, "");
    ASSERT_TRUE(py) << py.error().Message();
    for (const char* f : {"README.md", "pyproject.toml", "test/__init__.py", "test/__main__.py"}) EXPECT_TRUE(fs::ReadFile(**py, f)) << f;
    // The file must have been renamed, not copied, so the template name is gone.
    EXPECT_FALSE(fs::ReadFile(**py, "pyproject.toml.tmpl"));
    EXPECT_EQ(fs::ReadFile(**py, "pyproject.toml")->find("crossplane-models"), std::string::npos);

    auto go = GenerateFiles("go", kind, "test-x", "tests/test-x", *models, *proj, "https://github.com/acme/demo");
    ASSERT_TRUE(go) << go.error().Message();
    std::string mod = *fs::ReadFile(**go, "go.mod");
    // The scheme is dropped from the source, and "tests" and the folder name are appended.
    EXPECT_TRUE(mod.starts_with("module github.com/acme/demo/tests/test-x\n")) << mod;
    EXPECT_NE(mod.find("replace dev.morvane.io/models => ../../.qo/go/models"), std::string::npos) << mod;
    // The spaces make the joined path invalid as a module path, so the placeholder host takes
    // over.
    auto placeholder = GenerateFiles("go", kind, "test-x", "tests/test-x", *models, *proj, "not a module");
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(fs::ReadFile(**placeholder, "go.mod")->starts_with("module example.com/qo-tests/tests/test-x\n"));
  }
  ASSERT_TRUE(proj->MkdirAll(".qo/python", 0755));
  // The file's existence alone switches the models dependency on; its content does not matter.
  ASSERT_TRUE(fs::WriteFile(*proj, ".qo/python/pyproject.toml", "", 0644));
  auto py = GenerateFiles("python", "compositiontest", "test-x", "tests/test-x", *models, *proj, "");
  ASSERT_TRUE(py);
  EXPECT_NE(fs::ReadFile(**py, "pyproject.toml")->find("\"crossplane-models @ file:./../../.qo/python\""), std::string::npos);
  auto bad = GenerateFiles("cobol", "compositiontest", "test-x", "tests/test-x", *models, *proj, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported language: cobol");
}

TEST(GenerateFilesTest, NamesAreDNSLabels) {
  EXPECT_TRUE(IsDNS1035Label("test-xr").empty());
  // Capitals are refused rather than turned into lower case.
  EXPECT_FALSE(IsDNS1035Label("test-XR").empty());
  // 5 + 60 makes 65 characters, 2 over the limit. The characters themselves are fine, so the
  // length message comes first.
  EXPECT_EQ(IsDNS1035Label("test-" + std::string(60, 'a')).front(), "must be no more than 63 characters");
}

// Sets no paths, so the case relies on the default tests folder, "tests".
constexpr const char* kProject = R"(apiVersion: meta.dev.morvane.io/v2alpha1
kind: Project
metadata:
  name: demo
spec:
  repository: xpkg.example.io/acme/demo
  schemas:
    languages: [go]
)";

// The command through the binary: the folder by kind, the KCL link, the
// question before overwriting, refused names.
TEST(GenerateCmdTest, WritesTheScaffold) {
  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml", kProject);
  auto r = s.Run(std::vector<std::string>{"test", "generate", "xr"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::filesystem::path folder = s.WorkDir() / "tests" / "test-xr";
  EXPECT_NE(r.stdout_text.find("Successfully created Test and saved to " + folder.string() + "\n"), std::string::npos)
      << r.Describe();
  EXPECT_TRUE(std::filesystem::exists(folder / "kcl.mod"));
  // Looks at the link itself without following it, so this holds whether or not the models folder
  // exists.
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "model"));
  // The link text is relative, which keeps it working when the whole project folder is moved.
  EXPECT_EQ(std::filesystem::read_symlink(folder / "model"), "../../.qo/kcl/models");

  // With both flags the operation test wins, as the folder name and the kind below show.
  auto both = s.Run(std::vector<std::string>{"test", "generate", "xr", "--e2e", "--operation", "--language", "yaml"});
  ASSERT_EQ(both.exit_code, 0) << both.Describe();
  auto text = s.ReadFile("work/tests/operationtest-xr/test.yaml").value_or("");
  EXPECT_NE(text.find("kind: OperationTest"), std::string::npos);

  // A folder with other files: without a yes nothing is written.
  s.WriteFile("work/tests/operationtest-xr/notes.txt", "mine\n");
  // Text that no template produces, so an overwrite would be noticed in the check after the
  // refused run.
  s.WriteFile("work/tests/operationtest-xr/test.yaml", "changed\n");
  auto refused = s.Run(std::vector<std::string>{"test", "generate", "xr", "--operation", "--language", "yaml"});
  EXPECT_EQ(refused.exit_code, 1) << refused.Describe();
  // No terminal could confirm, and the error says so.
  EXPECT_NE(refused.stderr_text.find("qo: error: operation cancelled by user: " +
                                     (s.WorkDir() / "tests/operationtest-xr").string() +
                                     " exists and there is no terminal to confirm replacing it\n"),
            std::string::npos)
      << refused.Describe();
  EXPECT_EQ(s.ReadFile("work/tests/operationtest-xr/test.yaml").value_or(""), "changed\n");

  // The message quotes "test-XR", not "XR", because the check covers the prefixed folder name.
  auto bad = s.Run(std::vector<std::string>{"test", "generate", "XR"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.stderr_text.find("'test-XR' is not a valid test name. DNS-1035 constraints: a DNS-1035 label"),
            std::string::npos)
      << bad.Describe();
  // The name is checked before anything is created, so a refused one leaves no folder.
  EXPECT_FALSE(std::filesystem::exists(s.WorkDir() / "tests" / "test-XR"));
}

}  // namespace
}  // namespace qo::cmd::testcmd
