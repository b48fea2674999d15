/*
 * Checks the Python generator at two levels. The plain tests call its document helpers directly
 * and confirm that inputs with nothing to generate give a null tree. The fixture tests push an
 * image whose datamodel-codegen is a shell script, run the generator through a recording runner,
 * and compare the arguments, the input files and the rearranged tree. The script picks canned
 * packages by the base name of each input document, so the file names in a test's input tree and
 * the paths in PythonStandin() have to agree. Both fixture tests end by importing the resulting
 * modules with python3.
 */
#include "internal/schemas/python/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/filesystem/filesystem.h"
#include "internal/language/language.h"
#include "internal/schemas/runner/runner.h"
#include "lib/proc/proc.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/schematools/schematools.h"

namespace qo::schemas::python {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using schematools::Files;
using schematools::kCRD;
using schematools::kXRD;
using schematools::NoRunner;
using schematools::RecordingRunner;
using schematools::Tree;

// The group "apps" and the version "v1" must join to "apps/v1" as the apiVersion default. The
// metadata property is a $ref, there to show that only apiVersion and kind are given defaults.
constexpr std::string_view kAppsDocument = R"({
  "openapi": "3.0.0",
  "components": {"schemas": {
    "io.k8s.api.apps.v1.Deployment": {
      "type": "object",
      "x-kubernetes-group-version-kind": [{"group": "apps", "kind": "Deployment", "version": "v1"}],
      "properties": {"apiVersion": {"type": "string"}, "kind": {"type": "string"},
                     "metadata": {"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}}
    },
    "io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta": {"type": "object"}
  }}
})";

// The core group is the empty string, so its apiVersion is the bare version "v1" with no slash
// before it.
constexpr std::string_view kCoreDocument = R"({
  "openapi": "3.0.0",
  "components": {"schemas": {
    "io.k8s.api.core.v1.ConfigMap": {"type": "object",
      "x-kubernetes-group-version-kind": [{"group": "", "kind": "ConfigMap", "version": "v1"}],
      "properties": {"apiVersion": {"type": "string"}, "kind": {"type": "string"}}}
  }}
})";

// A single schema of kind APIGroup is enough for the whole document to be skipped.
constexpr std::string_view kDiscoveryDocument = R"({
  "openapi": "3.0.0",
  "components": {"schemas": {
    "io.k8s.apimachinery.pkg.apis.meta.v1.APIGroup": {"type": "object",
      "x-kubernetes-group-version-kind": [{"group": "", "kind": "APIGroup", "version": "v1"}]}
  }}
})";

// Having nothing to do is a success with a null tree, not an error, so each case checks both the
// status and the pointer.
TEST(PythonGeneratorTest, NothingToGenerateStartsNoContainer) {
  struct Case {
    std::string label;
    bool openapi;
    std::map<std::string, std::string> files;
  };
  // The first two cases cross the sources: an OpenAPI document given to the CRD path, and a CRD
  // given to the OpenAPI path. The third shows that a file that does not parse is no reason to run
  // when the only other document is a discovery one.
  std::vector<Case> cases = {
      {"no CRD", false, {{"a.yaml", "apiVersion: v1\nkind: ConfigMap\n"}, {"b.json", std::string(kAppsDocument)}}},
      {"no document", true, {{"crd.yaml", std::string(kCRD)}}},
      {"only discovery and unreadable documents", true,
       {{"discovery.json", std::string(kDiscoveryDocument)}, {"broken.json", "{nope"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto input = Tree(c.files);
    auto out = c.openapi ? PythonGenerator().GenerateFromOpenAPI(ctx::Background(), input, NoRunner())
                         : PythonGenerator().GenerateFromCRD(ctx::Background(), input, NoRunner());
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(*out, nullptr);
  }
}

// ProcessOpenAPIContent changes the document in place, so the skip check runs on the untouched
// document first and the defaults are read back from the same object.
TEST(PythonGeneratorTest, GroupVersionKindDefaults) {
  auto doc = json::Value::parse(kAppsDocument);
  EXPECT_FALSE(ShouldSkipOpenAPIFile(doc));
  ProcessOpenAPIContent(doc);
  const auto& props = doc["components"]["schemas"]["io.k8s.api.apps.v1.Deployment"]["properties"];
  EXPECT_EQ(props["apiVersion"]["default"], "apps/v1");
  EXPECT_EQ(props["kind"]["default"], "Deployment");
  // A reference stays a reference.
  EXPECT_FALSE(props["metadata"].contains("default"));

  auto core = json::Value::parse(kCoreDocument);
  ProcessOpenAPIContent(core);
  EXPECT_EQ(core["components"]["schemas"]["io.k8s.api.core.v1.ConfigMap"]["properties"]["apiVersion"]["default"], "v1");

  EXPECT_TRUE(ShouldSkipOpenAPIFile(json::Value::parse(kDiscoveryDocument)));
  // The list holds an entry with a kind but no group or version, and an element that is not an
  // object. Neither may make the document count as discovery, and the odd element must not break
  // the check.
  EXPECT_FALSE(ShouldSkipOpenAPIFile(json::Value::parse(
      R"({"components":{"schemas":{"a":{"x-kubernetes-group-version-kind":[{"kind":"APIGroup"}, "x"]}}}})")));
}

// The data-model generator's stand-in: it records its arguments and inputs,
// and for every input document with a canned package below /canned lays
// that package out where the real tool writes it (models/<input path
// without extension>).
const std::string kCodegenScript = R"(#!/bin/sh
echo "$*" > codegen-args
find . -type f ! -path './models/*' ! -name 'codegen-*' | sort > codegen-inputs
find . -type f \( -name '*.json' -o -name '*.yaml' \) ! -path './models/*' | while IFS= read -r f; do
  rel="${f#./}"; rel="${rel%.*}"; base="${rel##*/}"
  if [ -d "/canned/$base" ]; then mkdir -p "models/$rel"; cp -r "/canned/$base/." "models/$rel/"; fi
done
)";

// The import of ...runtime climbs from meta over apis to pkg, which is right at apis/meta/v1.py.
// Once the module sits at apis/core/meta/v1.py it needs a fourth dot, so importing this module
// proves that the dot was added.
constexpr std::string_view kMetaModule = R"(from __future__ import annotations

from typing import Dict, Optional

from pydantic import BaseModel

from ...runtime import RawExtension


class ObjectMeta(BaseModel):
    name: Optional[str] = None
    labels: Optional[Dict[str, str]] = None
    extension: Optional[RawExtension] = None
)";

// The meta types of a CRD's document need nothing outside their module.
constexpr std::string_view kCRDMetaModule = R"(from __future__ import annotations

from typing import Dict, Optional

from pydantic import BaseModel


class ObjectMeta(BaseModel):
    name: Optional[str] = None
    labels: Optional[Dict[str, str]] = None
)";

// The target of the meta module's relative import. It stays at pkg/runtime.py while the module
// that imports it moves one folder deeper.
constexpr std::string_view kRuntimeModule = R"(from __future__ import annotations

from pydantic import BaseModel


class RawExtension(BaseModel):
    pass
)";

std::vector<schematools::File> PythonStandin() {
  // Builds the canned package for one CRD version. Its lines end in "\r\n" so that the rewriting
  // is seen to normalise them, and its meta import has three dots, which is right for
  // <doc>/org/example/<version>.py but one short once a kind folder is added.
  auto crd_kind = [](std::string doc, std::string kind, std::string version) {
    std::string module = "from __future__ import annotations\r\n\r\nfrom typing import Literal, Optional\r\n\r\n"
                         "from pydantic import BaseModel\r\n\r\n"
                         "from ...io.k8s.apimachinery.pkg.apis.meta import v1\r\n\r\n\r\n"
                         "class " + kind + "(BaseModel):\r\n"
                         "    apiVersion: Optional[Literal['example.org/" + version + "']] = 'example.org/" + version +
                         "'\r\n    metadata: Optional[v1.ObjectMeta] = None\r\n";
    // Each document brings its own copy of the meta module, so the CRD pass meets several and has
    // to settle on one.
    return std::vector<schematools::File>{
        {"/canned/" + doc + "/__init__.py", ""},
        {"/canned/" + doc + "/org/example/" + version + ".py", module},
        {"/canned/" + doc + "/io/k8s/apimachinery/pkg/apis/meta/v1.py", std::string(kCRDMetaModule)},
    };
  };
  std::vector<schematools::File> files = {{"/bin/datamodel-codegen", kCodegenScript, true}};
  // The first argument must equal the base name of the YAML document handed to the tool. There is
  // none for example_org_v1beta1_widget, so that document is an input but yields no module.
  for (auto f : crd_kind("example_org_v1alpha1_xbucket", "XBucket", "v1alpha1")) files.push_back(f);
  for (auto f : crd_kind("example_org_v1alpha1_bucket", "Bucket", "v1alpha1")) files.push_back(f);
  for (auto f : crd_kind("example_org_v1_widget", "Widget", "v1")) files.push_back(f);

  // The two relative imports keep working after the move because everything below io/k8s keeps its
  // layout, apart from meta, whose path gains "core". The aliases are used in the class and
  // defined at the end, so both places have to be renamed.
  std::string apps = "from __future__ import annotations\n\nfrom typing import Optional\n\n"
                     "from pydantic import BaseModel\n\n"
                     "from ...apimachinery.pkg.apis.meta import v1\nfrom ..core import v1 as v1_1\n\n\n"
                     "class Deployment(BaseModel):\n    paused: Optional[bool_aliased] = None\n"
                     "    replicas: Optional[int_aliased] = None\n    metadata: Optional[v1.ObjectMeta] = None\n"
                     "    config: Optional[v1_1.ConfigMap] = None\n\n\nbool_aliased = bool\nint_aliased = int\n";
  std::string core = "from __future__ import annotations\n\nfrom pydantic import BaseModel\n\n\n"
                     "class ConfigMap(BaseModel):\n    pass\n";
  // The modules that raise ImportError are copies the OpenAPI pass must leave out. If the core or
  // meta copy from the apps document took the place of the one from api__v1_openapi, importing
  // Deployment would fail with its message. The custom module lies outside io/k8s and is caught by
  // the path list instead.
  for (schematools::File f : std::vector<schematools::File>{
           {"/canned/apis__apps__v1_openapi/io/k8s/api/apps/v1.py", apps},
           {"/canned/apis__apps__v1_openapi/io/k8s/api/core/v1.py", "raise ImportError('core from apps')\n"},
           {"/canned/apis__apps__v1_openapi/io/k8s/apimachinery/pkg/apis/meta/v1.py", "raise ImportError('meta')\n"},
           {"/canned/apis__apps__v1_openapi/org/example/custom.py", "raise ImportError('custom')\n"},
           {"/canned/api__v1_openapi/io/k8s/api/core/v1.py", core},
           {"/canned/api__v1_openapi/io/k8s/apimachinery/pkg/apis/meta/v1.py", std::string(kMetaModule)},
           {"/canned/api__v1_openapi/io/k8s/apimachinery/pkg/runtime.py", std::string(kRuntimeModule)},
       }) {
    files.push_back(f);
  }
  return files;
}

// Every module compiles, and imports with its relative imports resolved
// (pydantic stood in by a module of the same name).
void ExpectModulesImport(fs::Fs& out, const std::vector<std::string>& modules) {
  peer::TempDir dir("qo-python-models");
  for (const auto& [path, text] : Files(out)) dir.Put(path, text);
  // The stub lives beside the models tree, not in it, and is reached through PYTHONPATH, so
  // pydantic need not be installed.
  dir.Put("stub/pydantic.py", "class BaseModel:\n    pass\n");
  auto python = peer::FindProgram("python3");
  // A fatal assertion leaves only this helper, not the calling test, so callers should keep the
  // call as their last step.
  ASSERT_TRUE(python) << "python3 is missing";
  // Compiling covers every .py file of the tree, including those that none of the imported modules
  // reach. It finds syntax errors but does not resolve imports, hence the second run below.
  std::vector<std::string> compile = {*python, "-m", "py_compile"};
  for (const auto& [path, _] : Files(out)) {
    if (path.ends_with(".py")) compile.push_back(dir.Path(path));
  }
  auto compiled = proc::Run(ctx::Background(), {.args = compile, .extra_env = {"PYTHONDONTWRITEBYTECODE=1"}});
  ASSERT_THAT(compiled, IsOk());
  EXPECT_TRUE(compiled->state.Success()) << compiled->stderr_data;
  std::string script;
  for (const auto& m : modules) script += "import " + m + "\n";
  // With -c Python searches the current directory first, so running in the temporary directory
  // makes "models" importable as a top-level package.
  auto imported = proc::Run(ctx::Background(), {.args = {*python, "-B", "-c", script},
                                                 .extra_env = {"PYTHONPATH=" + dir.Path("stub")},
                                                 .dir = dir.str()});
  ASSERT_THAT(imported, IsOk());
  EXPECT_TRUE(imported->state.Success()) << imported->stderr_data;
}

// Shares the image setup between the tests that run the generator in a container. Each test gets
// its own recorder, so recorded files do not carry over.
class PythonStandinTest : public schematools::StandinTest {
 protected:
  void SetUp() override {
    schematools::StandinTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the image is pushed.
    if (IsSkipped() || HasFatalFailure()) return;
    auto table_ref = language::Image(language::kPython, language::kSchemaImage);
    ASSERT_THAT(table_ref, IsOk());
    // The image goes under the reference that the language table gives for the Python schema
    // image, so the tests can use a PythonGenerator without any settings.
    ASSERT_THAT(PushStandin(*table_ref, PythonStandin(), {"/bin/datamodel-codegen"}), IsOk());
    // The two names are the files the script writes into the work tree, which the tests read back
    // through runner_->files.
    runner_.emplace(runner::NewRealSchemaRunner({runner::WithImageConfig({ImageConfig()})}),
                    std::vector<std::string>{"codegen-args", "codegen-inputs"});
  }
  // Empty until SetUp has pushed the image, because the runner is built from the image
  // configuration.
  std::optional<RecordingRunner> runner_;
};

TEST_F(PythonStandinTest, CRDModulesArePlacedByGroupKindAndVersion) {
  // One input is an XRD and the other a CRD, in nested folders and with both the .yaml and .yml
  // extensions.
  auto input = Tree({{"apis/xbucket/definition.yaml", std::string(kXRD)}, {"crds/widget.yml", std::string(kCRD)}});
  auto out = PythonGenerator().GenerateFromCRD(ctx::Background(), input, *runner_);
  ASSERT_THAT(out, IsOk());
  ASSERT_NE(*out, nullptr);

  // The script records "$*", which joins the arguments with spaces. This fixes their order and
  // values but not where one argument ends and the next begins.
  EXPECT_EQ(runner_->files["codegen-args"],
            "--input-file-type openapi --disable-timestamp --input . --output-model-type pydantic_v2.BaseModel "
            "--target-python-version 3.12 --use-field-description --enum-field-as-literal all "
            "--use-one-literal-as-default --output models\n");
  // One OpenAPI document per CRD version at the root, the XRD's CRDs below workdir.
  EXPECT_EQ(runner_->files["codegen-inputs"],
            "./workdir/example_org_v1_widget.yaml\n"
            "./workdir/example_org_v1alpha1_bucket.yaml\n"
            "./workdir/example_org_v1alpha1_xbucket.yaml\n"
            "./workdir/example_org_v1beta1_widget.yaml\n"
            "./workdir/workdir/buckets.example.org.yaml\n"
            "./workdir/workdir/xbuckets.example.org.yaml\n");

  auto files = Files(**out);
  std::vector<std::string> paths;
  for (const auto& [p, _] : files) paths.push_back(p);
  // The list is exact: one meta module remains from three copies, and only folders that hold a
  // module have an __init__.py. The org and example folders have none and are imported as
  // namespace packages.
  EXPECT_THAT(paths, UnorderedElementsAreArray<std::string>({
                         "models/io/k8s/apimachinery/pkg/apis/meta/__init__.py",
                         "models/io/k8s/apimachinery/pkg/apis/meta/v1.py",
                         "models/org/example/bucket/__init__.py",
                         "models/org/example/bucket/v1alpha1.py",
                         "models/org/example/xbucket/__init__.py",
                         "models/org/example/xbucket/v1alpha1.py",
                         "models/org/example/widget/__init__.py",
                         "models/org/example/widget/v1.py",
                     }));
  // Four dots climb from xbucket over example and org to models. The "\n" straight after "v1" also
  // shows that the carriage return is gone.
  EXPECT_THAT(files["models/org/example/xbucket/v1alpha1.py"],
              HasSubstr("\nfrom ....io.k8s.apimachinery.pkg.apis.meta import v1\n"));
  ExpectModulesImport(**out, {"models.org.example.xbucket.v1alpha1", "models.org.example.widget.v1"});
}

TEST_F(PythonStandinTest, OpenAPIKeepsTheKubernetesModules) {
  // The file names matter as much as the contents: the "_openapi" names become the package folders
  // by which the OpenAPI pass decides which modules to keep.
  auto input = Tree({{"apis__apps__v1_openapi.json", std::string(kAppsDocument)},
                     {"api__v1_openapi.json", std::string(kCoreDocument)},
                     {"discovery/apis_openapi.json", std::string(kDiscoveryDocument)},
                     {"notes/broken.json", "{not a document"}});
  auto out = PythonGenerator().GenerateFromOpenAPI(ctx::Background(), input, *runner_);
  ASSERT_THAT(out, IsOk());
  ASSERT_NE(*out, nullptr);

  // The discovery document never reaches the tool; the unreadable file does, as it was.
  EXPECT_EQ(runner_->files["codegen-inputs"],
            "./workdir/workdir/api__v1_openapi.json\n"
            "./workdir/workdir/apis__apps__v1_openapi.json\n"
            "./workdir/workdir/notes/broken.json\n");
  EXPECT_THAT(fs::ReadFile(*runner_->work, "workdir/notes/broken.json"), IsOkAndHolds("{not a document"));
  // Reads the document as the tool saw it, to show that the defaults were written before the
  // container ran.
  auto apps = fs::ReadFile(*runner_->work, "workdir/apis__apps__v1_openapi.json");
  ASSERT_THAT(apps, IsOk());
  auto doc = json::Parse(*apps);
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ((*doc)["components"]["schemas"]["io.k8s.api.apps.v1.Deployment"]["properties"]["apiVersion"]["default"],
            "apps/v1");

  auto files = Files(**out);
  std::vector<std::string> paths;
  for (const auto& [p, _] : files) paths.push_back(p);
  // The apimachinery modules come from api__v1_openapi alone, the custom module is gone, and the
  // meta module sits below apis/core.
  EXPECT_THAT(paths, UnorderedElementsAreArray<std::string>({
                         "models/io/k8s/api/apps/__init__.py",
                         "models/io/k8s/api/apps/v1.py",
                         "models/io/k8s/api/core/__init__.py",
                         "models/io/k8s/api/core/v1.py",
                         "models/io/k8s/apimachinery/pkg/__init__.py",
                         "models/io/k8s/apimachinery/pkg/runtime.py",
                         "models/io/k8s/apimachinery/pkg/apis/core/meta/__init__.py",
                         "models/io/k8s/apimachinery/pkg/apis/core/meta/v1.py",
                     }));
  EXPECT_THAT(files["models/io/k8s/api/apps/v1.py"], Not(HasSubstr("_aliased")));
  // Importing the apps module also loads the core and meta modules it refers to. The meta module
  // is named as well because it is the one whose own relative import had to change.
  ExpectModulesImport(**out, {"models.io.k8s.api.apps.v1", "models.io.k8s.apimachinery.pkg.apis.core.meta.v1"});
}

}  // namespace
}  // namespace qo::schemas::python
