/*
 * Runs LoadProject on small project files written to a temporary folder and checks both of its
 * outputs: the result or error, and the warning lines for unknown keys. Each case gets its own
 * folder and its own warning stream. The warnings are compared before the outcome, because they
 * are due even when the file is refused.
 */
#include "internal/project/load.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "testing/peer/peer.h"

namespace qo::internal_project {
namespace {

// Ends before any spec, so a case appends its own "spec:" block, or uses the text as it is to get
// the missing-spec error.
constexpr std::string_view kV2 = "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: demo\n";

TEST(LoadProjectTest, NamesTheProblemAndWarnsOfUnknownKeys) {
  struct Case {
    std::string label;
    std::optional<std::string> file;  // none: no project file at all
    std::string want_error;           // empty: loads
    // Key paths only, in the order they are printed; the loop adds the rest of each line.
    std::vector<std::string> want_warnings;
  };
  const std::string v2 = std::string(kV2);
  const std::vector<Case> cases = {
      {.label = "a valid file", .file = v2 + "spec:\n  repository: xpkg.example.io/acme/demo\n"},
      {.label = "a file without a spec", .file = v2,
       .want_error = "invalid v2alpha1 project file: spec must be present"},
      {.label = "a misspelt dependency list is named, not dropped silently",
       .file = v2 + "spec:\n  repository: r\n  dependOn:\n  - provider: p\n    version: v1\n",
       .want_warnings = {"spec.dependOn"}},
      {.label = "a misspelt repository is named beside the validation message",
       .file = v2 + "spec:\n  repositry: r\n",
       .want_error = "invalid v2alpha1 project file: repository must not be empty",
       .want_warnings = {"spec.repositry"}},
      {.label = "keys at every depth, the keys of each mapping in byte order",
       .file = "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: demo\n  lables: {}\n"
               "spec:\n  repository: r\n  paths:\n    api: x\n  dependsOn:\n  - provider: p\n    verison: v1\n"
               "extra: 1\n",
       .want_warnings = {"extra", "metadata.lables", "spec.dependsOn.verison", "spec.paths.api"}},
      {.label = "a folder the older version does not know",
       .file = "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\n"
               "spec:\n  repository: r\n  paths:\n    operations: ops\n",
       .want_warnings = {"spec.paths.operations"}},
      {.label = "an unsupported version", .file = "apiVersion: meta.dev.morvane.io/v9\nkind: Project\n",
       .want_error = "unsupported project API version: meta.dev.morvane.io/v9"},
      {.label = "no project file",
       .want_error = "this is not a project directory: failed to read project file \"DIR/morvane.yaml\": open "
                     "DIR/morvane.yaml: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    peer::TempDir dir;
    // Without a file the folder stays empty, and `path` names something that does not exist.
    if (c.file) dir.Put("morvane.yaml", *c.file);
    std::string path = dir.Path("morvane.yaml");
    std::FILE* warnings = std::tmpfile();
    ASSERT_NE(warnings, nullptr);
    auto got = LoadProject(path, warnings);
    std::string want_warnings;
    // Joining all lines into one string also checks their order and that nothing else is printed;
    // an empty list demands silence.
    for (const auto& key : c.want_warnings) want_warnings += "WARNING: " + UnknownFieldWarning(path, key) + "\n";
    EXPECT_EQ(peer::ReadAll(warnings), want_warnings);
    std::fclose(warnings);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      std::string message = got.error().Message();
      // The folder differs on each run and the missing-file message names it twice, so every
      // occurrence becomes "DIR". The loop ends because "DIR" does not contain the folder's path.
      for (size_t at; (at = message.find(dir.str())) != std::string::npos;) message.replace(at, dir.str().size(), "DIR");
      EXPECT_EQ(message, c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->dir, dir.str());
    EXPECT_EQ(got->file_name, "morvane.yaml");
    EXPECT_TRUE(got->project.spec);
    // The bare name resolves only if the file system is rooted at the project file's folder.
    EXPECT_TRUE(got->proj_fs->Stat("morvane.yaml"));
  }
  // The loop above builds its expected lines with UnknownFieldWarning itself, so a change of
  // wording would pass there; this literal pins the text.
  EXPECT_EQ(UnknownFieldWarning("morvane.yaml", "spec.dependOn"), R"(unknown field "spec.dependOn" in morvane.yaml)");
}

}  // namespace
}  // namespace qo::internal_project
