/*
 * Builds small source trees in memory, runs a post transform from "models/workdir" to "sorted",
 * and compares every file under "sorted" by path and content. An extra file therefore fails a test
 * just as a missing one does. The CRD and OpenAPI transforms each get a tree of generated Python
 * modules whose relative imports have to change with the depth of the new place. The last test
 * calls the import rewriting directly on one file.
 */
#include "internal/schemas/python/postprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"
#include "testing/schematools/schematools.h"

namespace qo::schemas::python {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using schematools::Files;
using schematools::Tree;

// Three dots are right for the source place: from org/example/v1alpha1.py they climb to example,
// org and then the document's own folder. The line ends in CRLF so that the test also covers the
// change to plain "\n".
constexpr std::string_view kMetaImport = "from ...io.k8s.apimachinery.pkg.apis.meta import v1\r\n";

// One tree holds all the sorting cases together, because which meta module wins depends on the
// order in which the document folders are walked.
TEST(PostTransformCRDTest, ModulesMoveByGroupKindAndVersion) {
  // Two folders carry a meta module with different text, so the result shows which was taken. The
  // class module ends in "\n" and mixes both line endings.
  auto t = Tree({
      {"models/workdir/__init__.py", ""},
      {"models/workdir/example_org_v1alpha1_xbucket/org/example/v1alpha1.py",
       std::string(kMetaImport) + "class XBucket(BaseModel):\r\n    pass\n"},
      {"models/workdir/example_org_v1alpha1_xbucket/org/example/__init__.py", ""},
      // "example_org_v1_" sorts before "example_org_v1a".
      {"models/workdir/example_org_v1alpha1_xbucket/io/k8s/apimachinery/pkg/apis/meta/v1.py", "second meta"},
      {"models/workdir/example_org_v1_xbucket/io/k8s/apimachinery/pkg/apis/meta/v1.py", "first meta"},
      {"models/workdir/example_org_v1_example/org/example/v1.py", "class Example: pass"},
      {"models/workdir/example_org_v1alpha6_thing/org/example/v1alpha6.py", "unknown version"},
      {"models/workdir/stray.py", "no folder"},
      {"models/workdir/readme.txt", "not a module"},
  });
  // A failed transform stops the test here, as comparing a half-built tree would only add noise.
  ASSERT_THAT(PostTransformCRD(*t, "models/workdir", "sorted"), IsOk());
  // Contents are compared exactly: rewritten modules lose the "\r" and the final newline. Each
  // folder that receives a module also gets an empty __init__.py, while folders that only lead to
  // others, such as sorted/org, get none.
  std::map<std::string, std::string> want = {
      // Four folders below "sorted": four dots reach the package root.
      {"sorted/org/example/xbucket/v1alpha1.py",
       "from ....io.k8s.apimachinery.pkg.apis.meta import v1\nclass XBucket(BaseModel):\n    pass"},
      {"sorted/org/example/xbucket/__init__.py", ""},
      // The first meta module of the walk, unchanged.
      {"sorted/io/k8s/apimachinery/pkg/apis/meta/v1.py", "first meta"},
      {"sorted/io/k8s/apimachinery/pkg/apis/meta/__init__.py", ""},
      // The kind repeats the last group folder: not nested twice.
      {"sorted/org/example/v1.py", "class Example: pass"},
      {"sorted/org/example/__init__.py", ""},
      // Without a known version: every folder name piece is a group folder.
      {"sorted/example/org/thing/v1alpha6/org/example/unknown.py", "unknown version"},
      {"sorted/example/org/thing/v1alpha6/org/example/__init__.py", ""},
      {"sorted/unknown.py", "no folder"},
      {"sorted/__init__.py", ""},
  };
  // The whole tree is listed, so this also proves that readme.txt and the text "second meta" were
  // not carried over.
  EXPECT_THAT(Files(*t, "sorted"), UnorderedElementsAreArray(want));
  // Moved modules leave the source; the meta modules stay.
  EXPECT_THAT(fs::Exists(*t, "models/workdir/example_org_v1_example/org/example/v1.py"), IsOkAndHolds(false));
  // This is the copy that lost to the first meta module: it is neither moved nor deleted.
  EXPECT_THAT(fs::Exists(*t, "models/workdir/example_org_v1alpha1_xbucket/io/k8s/apimachinery/pkg/apis/meta/v1.py"),
              IsOkAndHolds(true));
}

// Both transforms have the same signature, so one loop over function pointers checks that each
// reports the walk's failure together with the source path.
TEST(PostTransformTest, MissingSourceFails) {
  // Empty on purpose: "models/workdir" does not exist.
  auto t = fs::NewMemMapFs();
  for (auto* pass : {&PostTransformCRD, &PostTransformOpenAPI}) {
    auto st = (*pass)(*t, "models/workdir", "sorted");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("walking path models/workdir: "));
  }
}

// The same Kubernetes module may be generated from several API documents. Here core/v1 exists in
// both, and the text from api__v1_openapi has to win over "core from apps", whereas batch/v1
// exists only under the apps document and is kept.
TEST(PostTransformOpenAPITest, KeepsKubernetesModulesFromTheirOwnDocuments) {
  auto t = Tree({
      {"models/workdir/workdir/apis__apps__v1_openapi/io/k8s/api/apps/v1.py",
       "from ...apimachinery.pkg.apis.meta import v1\nfrom ..core import v1 as v1_1\n"
       "x: bool_aliased = True\ny: int_aliased\n"},
      {"models/workdir/workdir/apis__apps__v1_openapi/io/k8s/api/core/v1.py", "core from apps"},
      {"models/workdir/workdir/apis__apps__v1_openapi/io/k8s/api/batch/v1.py", "batch from apps"},
      {"models/workdir/workdir/apis__apps__v1_openapi/io/k8s/apimachinery/pkg/apis/meta/v1.py", "meta from apps"},
      {"models/workdir/workdir/apis__apps__v1_openapi/org/example/widget.py", "custom"},
      {"models/workdir/workdir/api__v1_openapi/io/k8s/api/core/v1.py", "core"},
      {"models/workdir/workdir/api__v1_openapi/io/k8s/apimachinery/pkg/apis/meta/v1.py",
       "from __future__ import annotations\nfrom . import sibling\nfrom ...runtime import RawExtension\n"},
      {"models/workdir/workdir/api__v1_openapi/io/k8s/apimachinery/pkg/runtime.py", "runtime"},
  });
  ASSERT_THAT(PostTransformOpenAPI(*t, "models/workdir", "sorted"), IsOk());
  // Besides the moves, the suffix "_aliased" disappears from type names, as in "bool_aliased" to
  // "bool". The org/example/widget.py module has no entry, since modules outside io/k8s are not
  // carried over.
  std::map<std::string, std::string> want = {
      {"sorted/io/k8s/api/apps/v1.py",
       "from ...apimachinery.pkg.apis.core.meta import v1\nfrom ..core import v1 as v1_1\nx: bool = True\ny: int"},
      {"sorted/io/k8s/api/apps/__init__.py", ""},
      {"sorted/io/k8s/api/batch/v1.py", "batch from apps"},
      {"sorted/io/k8s/api/batch/__init__.py", ""},
      {"sorted/io/k8s/api/core/v1.py", "core"},
      {"sorted/io/k8s/api/core/__init__.py", ""},
      // The core meta module: one level deeper, so its relative imports climb once more.
      {"sorted/io/k8s/apimachinery/pkg/apis/core/meta/v1.py",
       "from __future__ import annotations\nfrom . import sibling\nfrom ....runtime import RawExtension"},
      {"sorted/io/k8s/apimachinery/pkg/apis/core/meta/__init__.py", ""},
      {"sorted/io/k8s/apimachinery/pkg/runtime.py", "runtime"},
      {"sorted/io/k8s/apimachinery/pkg/__init__.py", ""},
  };
  EXPECT_THAT(Files(*t, "sorted"), UnorderedElementsAreArray(want));
}

// The 200 KiB line guards against reading by lines into a buffer of fixed size, which would cut or
// reject it. The line after it shows that reading goes on.
TEST(RewriteLinesTest, LongLinesAreKeptWhole) {
  std::string long_line(200 * 1024, 'x');
  // The meta import on the first line loses one dot, from ".." to ".", while the other lines must
  // pass through unchanged.
  auto t = Tree({{"sorted/a/b.py", "from ..k8s.apimachinery.pkg.apis.meta import v1\n" + long_line + "\nlast\n"}});
  ASSERT_THAT(AdjustImportsInFile(*t, "sorted/a/b.py"), IsOk());
  EXPECT_THAT(fs::ReadFile(*t, "sorted/a/b.py"),
              IsOkAndHolds("from .k8s.apimachinery.pkg.apis.meta import v1\n" + long_line + "\nlast"));
}

}  // namespace
}  // namespace qo::schemas::python
