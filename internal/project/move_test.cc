/*
 * Runs Move on small projects held in an in-memory file system and compares the resulting files
 * with the exact text expected, so a lost comment, a changed quote or an edit to an unrelated file
 * fails a test. Most tests load their files through MemFs, pass a Model() holding the old
 * repository and read the tree back with ReadAll. Expected files are mainly the input texts with
 * single strings swapped by Replace. Further tests cover documents that must be written anew and
 * moves that must fail without writing.
 */
#include "internal/project/move.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fs/fs.h"
#include "testing/matchers/matchers.h"

namespace qo::internal_project {
namespace {

using ::testing::HasSubstr;
namespace v2alpha1 = project::v2alpha1;

using Files = std::map<std::string, std::string>;

// With the old path acme/demo, the folder render gives acme/demo_render, whose DNS label is
// acme-demorender. After a move to this repository the same function is neworg-demorender, so the
// expected names below depend on this value.
constexpr std::string_view kNewRepo = "xpkg.example.io/neworg/demo";

// Builds a file system from a map of paths to texts. A path ending in a slash creates just the
// folder and its text is ignored, which is how a test gets an empty function folder.
fs::FsPtr MemFs(const Files& files) {
  fs::FsPtr mem = fs::NewMemMapFs();
  for (const auto& [path, text] : files) {
    EXPECT_THAT(mem->MkdirAll(fs::Dir(path), 0755), IsOk());
    if (!path.ends_with("/")) {
      EXPECT_THAT(fs::WriteFile(*mem, path, text, 0644), IsOk());
    }
  }
  return mem;
}

// Every file below "/" with its text.
Files ReadAll(fs::Fs& fsys) {
  // Folders are skipped, so an empty one doesn't show in the result. A stray file does, since
  // callers compare the entire map.
  Files out;
  EXPECT_THAT(fs::Walk(fsys, "/",
                       [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
                         if (err != nullptr) return Fail(*err);
                         if (info->IsDir()) return Ok();
                         out[path] = QO_TRY(fs::ReadFile(fsys, path));
                         return Ok();
                       }),
              IsOk());
  return out;
}

// Gives Move the model it requires: the old repository in the spec, and paths with defaults
// applied. The functions folder is set before Default() runs.
v2alpha1::Project Model(std::string repository, std::string functions = "functions") {
  v2alpha1::Project p;
  p.spec.emplace();
  p.spec->repository = std::move(repository);
  p.spec->paths.emplace();
  p.spec->paths->functions = std::move(functions);
  p.spec->paths->Default();
  return p;
}

// The comments, the double space after the repository and the futureField key must all survive a
// move, so an edit may replace nothing but the repository value.
const std::string kProjectFile = R"(# The demo project.
apiVersion: meta.dev.morvane.io/v2alpha1
kind: Project
metadata:
  name: demo
spec:
  description: keep my comments   # and this one
  repository: xpkg.example.io/acme/demo  # where packages go
  futureField: kept
)";

// A composite resource definition and a composition in one file; the
// composition calls one function of the project and one of another package.
const std::string kCompositionFile = R"(apiVersion: apiextensions.crossplane.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xbuckets.a.example.io
spec:
  group: a.example.io
  names: {kind: XBucket, plural: xbuckets}
  versions:
  - {name: v1, served: true, referenceable: true}
---
# Buckets, rendered by the project's own function.
apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: xbuckets
spec:
  compositeTypeRef: {apiVersion: a.example.io/v1, kind: XBucket}
  mode: Pipeline
  pipeline:
  - step: render
    functionRef:
      name: acme-demorender   # ours
    input: {apiVersion: x, kind: Input}
  - step: ready
    functionRef:
      name: crossplane-contrib-function-auto-ready
  unknownField: stays
)";

// One document for each operation kind, with the function name plain, in single quotes and in
// double quotes. Operation has its steps at spec.pipeline, the other two at
// spec.operationTemplate.spec.pipeline, so Move has to look in both places.
const std::string kOperationsFile = R"(apiVersion: ops.crossplane.io/v1alpha1
kind: Operation
metadata:
  name: once
spec:
  pipeline:
  - step: a
    functionRef: {name: acme-demorender}
---
apiVersion: ops.crossplane.io/v1alpha1
kind: CronOperation
metadata:
  name: nightly
spec:
  schedule: "0 0 * * *"
  operationTemplate:
    metadata:
      labels: {keep: me}
    spec:
      pipeline:
      - step: a
        functionRef:
          name: 'acme-demorender'
---
apiVersion: ops.crossplane.io/v1alpha1
kind: WatchOperation
metadata:
  name: watcher
spec:
  operationTemplate:
    spec:
      pipeline: [{step: a, functionRef: {name: "acme-demorender"}}]
)";

// Besides the files that must change, the tree holds ones that must stay: a plain file in the
// functions folder, an example resource, the same composition in a .yml file and under a dot
// folder, and a YAML file that doesn't parse. The last must not make the move fail.
Files Fixture() {
  return {
      {"/morvane.yaml", kProjectFile},
      {"/functions/render/main.py", "print('hi')\n"},
      {"/functions/README.md", "not a function\n"},
      {"/apis/bucket.yaml", kCompositionFile},
      {"/operations/ops.yaml", kOperationsFile},
      {"/examples/bucket.yaml", "apiVersion: a.example.io/v1\nkind: XBucket\nmetadata: {name: b}\n"},
      {"/apis/other.yml", kCompositionFile},
      {"/.github/ci.yaml", kCompositionFile},
      {"/apis/broken.yaml", "a: [\n"},
  };
}

// Swaps the first occurrence only. A missing `from` fails the test, because the expectation would
// otherwise quietly equal the input.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Move, RewritesOnlyTheRepositoryAndTheProjectsFunctionReferences) {
  fs::FsPtr mem = MemFs(Fixture());
  v2alpha1::Project model = Model("xpkg.example.io/acme/demo");
  ASSERT_THAT(Move(ctx::Background(), model, mem, kNewRepo), IsOk());
  EXPECT_EQ(model.spec->repository, kNewRepo);

  // Three of the nine files change. The other six must stay equal byte for byte, including
  // /apis/other.yml and /.github/ci.yaml, although both call acme-demorender.
  Files want = Fixture();
  want["/morvane.yaml"] = Replace(kProjectFile, "repository: xpkg.example.io/acme/demo ",
                                  "repository: xpkg.example.io/neworg/demo ");
  want["/apis/bucket.yaml"] = Replace(kCompositionFile, "name: acme-demorender", "name: neworg-demorender");
  want["/operations/ops.yaml"] = Replace(
      Replace(Replace(kOperationsFile, "{name: acme-demorender}", "{name: neworg-demorender}"),
              "name: 'acme-demorender'", "name: 'neworg-demorender'"),
      "{name: \"acme-demorender\"}", "{name: \"neworg-demorender\"}");
  EXPECT_EQ(ReadAll(*mem), want);
}

TEST(Move, LeavesTheBaseOfACopyOnWriteLayerAlone) {
  fs::FsPtr base = MemFs(Fixture());
  fs::FsPtr layer = fs::NewMemMapFs();
  // The base is wrapped read-only, so writes have to land in the layer. Reads through `cow` then
  // show the moved files while `base` still equals the fixture.
  fs::FsPtr cow = fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(base), layer);
  v2alpha1::Project model = Model("xpkg.example.io/acme/demo");
  ASSERT_THAT(Move(ctx::Background(), model, cow, kNewRepo), IsOk());
  EXPECT_EQ(ReadAll(*base), Fixture());
  EXPECT_THAT(fs::ReadFile(*cow, "/morvane.yaml"), IsOkAndHolds(HasSubstr("repository: xpkg.example.io/neworg/demo")));
  EXPECT_THAT(fs::ReadFile(*cow, "/apis/bucket.yaml"), IsOkAndHolds(HasSubstr("name: neworg-demorender")));
}

TEST(Move, AProjectWithoutAFunctionsFolderChangesItsRepositoryOnly) {
  Files files = Fixture();
  for (auto it = files.begin(); it != files.end();) {
    it = it->first.starts_with("/functions/") ? files.erase(it) : std::next(it);
  }
  fs::FsPtr mem = MemFs(files);
  v2alpha1::Project model = Model("xpkg.example.io/acme/demo");
  ASSERT_THAT(Move(ctx::Background(), model, mem, kNewRepo), IsOk());
  EXPECT_EQ(model.spec->repository, kNewRepo);
  // Without function folders there are no names to map, so the composition keeps acme-demorender.
  // The missing folder itself isn't an error.
  Files want = files;
  want["/morvane.yaml"] = Replace(kProjectFile, "repository: xpkg.example.io/acme/demo ",
                                  "repository: xpkg.example.io/neworg/demo ");
  EXPECT_EQ(ReadAll(*mem), want);
}

TEST(Move, KeepsTheProjectFilesVersionAndMode) {
  const std::string v1 = "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\n"
                         "spec:\n  repository: \"xpkg.example.io/acme/demo\"\n";
  fs::FsPtr mem = MemFs({{"/morvane.yaml", v1}, {"/functions/", ""}});
  // 0600 differs from the 0644 that MemFs writes with, so the check below fails if replacing the
  // file loses its mode.
  ASSERT_THAT(mem->Chmod("/morvane.yaml", 0600), IsOk());
  v2alpha1::Project model = Model("xpkg.example.io/acme/demo");
  // The new registry has a port, and the file has its repository in double quotes. Both the quotes
  // and the v1alpha1 apiVersion must survive.
  ASSERT_THAT(Move(ctx::Background(), model, mem, "localhost:5000/neworg/demo"), IsOk());
  EXPECT_THAT(fs::ReadFile(*mem, "/morvane.yaml"),
              IsOkAndHolds(Replace(v1, "xpkg.example.io/acme/demo", "localhost:5000/neworg/demo")));
  auto info = mem->Stat("/morvane.yaml");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->Perm(), 0600u);
}

TEST(Move, RewritesWholeDocumentsWhoseNamesCannotBeEditedAlone) {
  // A name behind an alias, and a repository with no value to replace: the
  // documents are written anew, the other documents of the files stay.
  const std::string other = "apiVersion: v1\nkind: ConfigMap   # untouched\nmetadata: {name: c}\n";
  // `name: *fn` has no text of its own to edit, and changing the anchored value would change
  // spec.x too. The expected document therefore has the alias resolved: name becomes
  // neworg-demorender, x keeps acme-demorender, and the keys come out sorted.
  const std::string comp = "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n  name: c\n"
                           "spec:\n  x: &fn acme-demorender\n  pipeline:\n  - step: a\n    functionRef:\n      name: *fn\n";
  const std::string proj = "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: demo\n"
                           "spec:\n  description: d\n";
  fs::FsPtr mem = MemFs({{"/morvane.yaml", other + "---\n" + proj},
                         {"/functions/render/", ""},
                         {"/apis/c.yaml", other + "---\n" + comp + "---\n" + other}});
  v2alpha1::Project model = Model("xpkg.example.io/acme/demo");
  ASSERT_THAT(Move(ctx::Background(), model, mem, kNewRepo), IsOk());
  EXPECT_THAT(fs::ReadFile(*mem, "/morvane.yaml"),
              IsOkAndHolds(other + "---\napiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n"
                                   "  name: demo\nspec:\n  description: d\n  repository: xpkg.example.io/neworg/demo\n"));
  EXPECT_THAT(fs::ReadFile(*mem, "/apis/c.yaml"),
              IsOkAndHolds(other + "---\napiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n"
                                   "  name: c\nspec:\n  pipeline:\n  - functionRef:\n      name: neworg-demorender\n"
                                   "    step: a\n  x: acme-demorender\n---\n" +
                           other));
}

TEST(Move, EditsAProjectFileThatAlsoHoldsAPipelineInOneWrite) {
  // The project document and three pipeline documents share one file, so both kinds of edit meet
  // in the same text. All four changes must be in the result; an edit that started from the text
  // before the other would undo it.
  const std::string file = kProjectFile + "---\n" + kOperationsFile;
  fs::FsPtr mem = MemFs({{"/morvane.yaml", file}, {"/functions/render/", ""}});
  v2alpha1::Project model = Model("xpkg.example.io/acme/demo");
  ASSERT_THAT(Move(ctx::Background(), model, mem, kNewRepo), IsOk());
  std::string want = Replace(file, "repository: xpkg.example.io/acme/demo ", "repository: xpkg.example.io/neworg/demo ");
  want = Replace(want, "{name: acme-demorender}", "{name: neworg-demorender}");
  want = Replace(want, "name: 'acme-demorender'", "name: 'neworg-demorender'");
  want = Replace(want, "{name: \"acme-demorender\"}", "{name: \"neworg-demorender\"}");
  EXPECT_THAT(fs::ReadFile(*mem, "/morvane.yaml"), IsOkAndHolds(want));
}

TEST(Move, Failures) {
  // A case that leaves out a repository gets the default given here, so each one spells out just
  // what makes it fail.
  struct Case {
    std::string label;
    Files files;
    std::string repository = "xpkg.example.io/acme/demo";
    std::string new_repository = std::string(kNewRepo);
    std::string error;  // a prefix of the error
  };
  const std::string comp_calling = kCompositionFile;
  // Repository names take no uppercase letters, so the folder Render fails on the old name before
  // the new one matters. The two cases with an empty functions folder have no names to derive and
  // get as far as the metadata check.
  const std::vector<Case> cases = {
      {.label = "a functions path that is a file",
       .files = {{"/morvane.yaml", kProjectFile}, {"/functions", "not a folder"}},
       .error = "failed to list functions: "},
      {.label = "a function folder that is no repository name",
       .files = {{"/morvane.yaml", kProjectFile}, {"/functions/Render/", ""}},
       .error = "failed to parse old function repo: "},
      {.label = "an old repository without registry",
       .files = {{"/morvane.yaml", kProjectFile}, {"/functions/render/", ""}},
       .repository = "acme/demo",
       .error = "failed to parse old function repo: "},
      {.label = "a new repository without registry",
       .files = {{"/morvane.yaml", kProjectFile}, {"/functions/render/", ""}},
       .new_repository = "neworg/demo",
       .error = "failed to parse new function repo: "},
      {.label = "package metadata in place of a project",
       .files = {{"/crossplane.yaml", "apiVersion: meta.pkg.crossplane.io/v1\nkind: Configuration\nmetadata:\n"
                                      "  name: c\n"},
                 {"/functions/", ""}},
       .error = "project has unexpected metadata type: *v1.Configuration"},
      {.label = "no metadata at all",
       .files = {{"/functions/", ""}, {"/apis/bucket.yaml", comp_calling}},
       .error = "project has unexpected metadata type: <nil>"},
      {.label = "an operation whose pipeline is not a list",
       .files = {{"/morvane.yaml", kProjectFile},
                 {"/functions/render/", ""},
                 {"/ops/op.yaml", "apiVersion: ops.crossplane.io/v1alpha1\nkind: Operation\nmetadata:\n  name: o\n"
                                  "spec:\n  pipeline: oops\n"}},
       .error = "failed to convert pipeline \"/ops/op.yaml\": json: cannot decode string in field "
                "OperationSpec.spec.pipeline as []PipelineStep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::FsPtr mem = MemFs(c.files);
    // Compared again after the failure. In the operation case the project file is valid and would
    // be written first, so an unchanged tree shows that pipelines are converted before the first
    // write.
    Files before = ReadAll(*mem);
    v2alpha1::Project model = Model(c.repository);
    Status st = Move(ctx::Background(), model, mem, c.new_repository);
    EXPECT_THAT(st, HasErrorMessage(::testing::StartsWith(c.error)));
    EXPECT_EQ(ReadAll(*mem), before) << "nothing is written when the move fails before writing";
  }
}

}  // namespace
}  // namespace qo::internal_project
