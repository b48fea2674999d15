/*
 * Exercises the functions that change a project file: edits through a callback, the upserts that
 * callbacks use, and the upgrade from v1alpha1 to v2alpha1. The file tests put a text into a file
 * system, run Update, TryUpdate or UpgradeToV2 on it and compare what is stored afterwards, mostly
 * byte for byte, so that lost comments, reordered keys and stray fields show up. The tests of
 * normalising, comparing and upserting work on values in memory and need no file. Tables of cases
 * drive the larger tests, and where a case has a name, it appears in the failure output.
 */
#include "internal/project/update.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "lib/json/json.h"

namespace qo::internal_project {
namespace {

using v2alpha1::APIDependencies;
using v2alpha1::Dependency;

// The comment and the key `flavour` are there on purpose. An edit in place has to keep both, while
// a rewrite of the file drops them and reports the key as "spec.flavour".
const char kV1File[] =
    "apiVersion: meta.dev.morvane.io/v1alpha1\n"
    "kind: Project\n"
    "metadata:\n"
    "  name: p\n"
    "spec:\n"
    "  # the package's home\n"
    "  repository: xpkg.example.com/acme/p\n"
    "  flavour: mint\n";

// Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which only
// compiles in a function returning void.
fs::FsPtr FsWith(std::string_view text) {
  auto fsys = fs::NewMemMapFs();
  EXPECT_TRUE(fs::WriteFile(*fsys, "morvane.yaml", text, 0644));
  return fsys;
}

// A failed read becomes a marker text instead of an error, so a missing file shows up as a plain
// mismatch in the comparison that called this.
std::string Read(fs::Fs& fsys) { return fs::ReadFile(fsys, "morvane.yaml").value_or("<unreadable>"); }

// The callback sees a v2alpha1::Project although the file is v1alpha1, so the file is converted on
// the way in and must come out in its own version.
TEST(UpdateTest, V1FileStaysV1WithoutDefaults) {
  auto fsys = FsWith(kV1File);
  // Starts as true so that the test also fails when the callback is never run: only the callback
  // can turn it to false.
  bool saw_defaults = true;
  ASSERT_TRUE(Update(*fsys, "morvane.yaml", [&](v2alpha1::Project& p) {
    saw_defaults = p.spec->paths.has_value() || p.spec->crossplane.has_value();
    // The entry is pushed directly and not through UpsertDependency, so it is not normalised: the
    // expected text has the short `provider:` form without apiVersion, kind or package.
    p.spec->depends_on.push_back(Dependency{.provider = "xpkg.example.com/acme/provider-x", .version = "v1.0.0"});
  }));
  EXPECT_FALSE(saw_defaults);
  // A new dependency is the one change: the file keeps the rest as written.
  EXPECT_EQ(Read(*fsys), std::string(kV1File) +
                             "  dependsOn:\n"
                             "  - provider: xpkg.example.com/acme/provider-x\n"
                             "    version: v1.0.0\n");
}

// `operations` is set in the callback but has no place in a v1alpha1 file, while `apis` has one
// and must survive.
TEST(UpdateTest, V1FileLosesV2OnlyFields) {
  auto fsys = FsWith(kV1File);
  ASSERT_TRUE(Update(*fsys, "morvane.yaml", [](v2alpha1::Project& p) {
    p.spec->paths.emplace();
    p.spec->paths->operations = "ops";
    p.spec->paths->apis = "src";
  }));
  // The searched text pins three neighbouring lines. Had `operations` been written before or after
  // `apis`, the lines would no longer be adjacent and the search would fail.
  EXPECT_NE(Read(*fsys).find("  paths:\n    apis: src\n  repository"), std::string::npos) << Read(*fsys);
}

// Only the description changes. The comparison of the whole text shows that no `paths` block with
// default values slips into the file.
TEST(UpdateTest, V2FileWithoutPathsStaysWithout) {
  const char text[] =
      "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: p\nspec:\n  repository: r\n";
  auto fsys = FsWith(text);
  ASSERT_TRUE(Update(*fsys, "morvane.yaml", [](v2alpha1::Project& p) { p.spec->package_metadata.description = "d"; }));
  EXPECT_EQ(Read(*fsys),
            "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: p\nspec:\n"
            "  description: d\n  repository: r\n");
}

// Covers a failure on each side of the callback: a project that is invalid before the change, and
// a result that cannot be stored after it.
TEST(UpdateTest, FailuresWriteNothing) {
  // Breaks two rules at once, with metadata that has no name and with no spec, to show that the
  // error lists both problems and does not stop at the first.
  const char invalid[] = "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata: {}\n";
  auto fsys = FsWith(invalid);
  bool called = false;
  auto st = Update(*fsys, "morvane.yaml", [&](v2alpha1::Project&) { called = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid v2alpha1 project file: [name must not be empty, spec must be present]");
  // Validation comes before the callback. This matters to the callbacks in these tests, which
  // dereference p.spec without checking it.
  EXPECT_FALSE(called);
  EXPECT_EQ(Read(*fsys), invalid);

  // Reading and parsing still work through the read-only wrapper, so the failure can only come
  // from the write. The empty callback shows that Update gets as far as writing even when nothing
  // was changed.
  auto read_only = fs::NewReadOnlyFs(FsWith(kV1File));
  st = Update(*read_only, "morvane.yaml", [](v2alpha1::Project&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to write project metadata: ")) << st.error().Message();
  EXPECT_EQ(Read(*read_only), kV1File);
}

// Needs the real file system, since the point is the mode and the directory contents that are left
// on disk.
TEST(UpdateTest, KeepsTheFileModeOnDisk) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qo-update-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto osfs = fs::NewBasePathFs(fs::NewOsFs(), dir.string());
  ASSERT_TRUE(fs::WriteFile(*osfs, "morvane.yaml", kV1File, 0600));
  // A mode given when a file is created is subject to the process umask, and a file that already
  // exists keeps its old mode. Setting it explicitly makes 0600 a certain starting point.
  ASSERT_TRUE(osfs->Chmod("morvane.yaml", 0600));
  ASSERT_TRUE(Update(*osfs, "morvane.yaml", [](v2alpha1::Project& p) { p.spec->package_metadata.license = "MIT"; }));
  EXPECT_EQ(osfs->Stat("morvane.yaml").value().Perm(), 0600u);
  EXPECT_EQ(osfs->ReadDir("/").value().size(), 1u);  // no temporary file left
  // Update left the file at v1alpha1, so the upgrade still has work to do, and the mode is checked
  // again for this second way of writing.
  ASSERT_TRUE(UpgradeToV2(*osfs, "morvane.yaml"));
  EXPECT_EQ(osfs->Stat("morvane.yaml").value().Perm(), 0600u);
  std::filesystem::remove_all(dir);
}

// Update and UpgradeToV2 have to behave alike here, so both run through the same two steps: a
// refusal that changes nothing, then a rewrite that reports what it lost.
TEST(UpdateTest, RewritesRefuseSeveralDocumentsAndNameTheKeysTheyDrop) {
  struct Case {
    std::string name;
    // Gives both functions one signature, so the loop can pass in the file system and the callback
    // for dropped keys.
    std::function<Status(fs::Fs&, const DroppedKeysFunc&)> rewrite;
  };
  const Case cases[] = {
      {"Update", [](fs::Fs& f, const DroppedKeysFunc& d) {
         // A licence is not a dependency, so this change cannot be made by editing the dependency
         // list in place and forces the rewrite that drops keys.
         return Update(f, "morvane.yaml", [](v2alpha1::Project& p) { p.spec->package_metadata.license = "MIT"; }, d);
       }},
      {"UpgradeToV2", [](fs::Fs& f, const DroppedKeysFunc& d) { return UpgradeToV2(f, "morvane.yaml", d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dropped;
    auto tell = [&](const std::vector<std::string>& keys) { dropped = keys; };
    // The `---` line starts a second YAML document, which gives the count of 2 in the message. A
    // rewrite from the one parsed project would lose the ConfigMap.
    const std::string two = std::string(kV1File) + "---\napiVersion: v1\nkind: ConfigMap\n";
    auto fsys = FsWith(two);
    auto st = c.rewrite(*fsys, tell);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("project file \"morvane.yaml\" holds 2 YAML documents; only a project file "
                                        "with one document can be rewritten"),
              std::string::npos)
        << st.error().Message();
    // The refusal comes before any dropped key is reported, although the first document does
    // contain `flavour`.
    EXPECT_TRUE(dropped.empty());
    EXPECT_EQ(Read(*fsys), two);

    // `dropped` is still empty at this point, so the value checked below can only come from this
    // second run.
    fsys = FsWith(kV1File);
    st = c.rewrite(*fsys, tell);
    ASSERT_TRUE(st) << st.error().Message();
    // The key is named by its dotted path from the top of the file. The YAML comment is lost as
    // well but is not reported, since only keys are listed.
    EXPECT_EQ(dropped, std::vector<std::string>{"spec.flavour"});
    EXPECT_EQ(Read(*fsys).find("flavour"), std::string::npos);
  }
}

// A project file as a user keeps it: comments, keys in their own order,
// quoted scalars, a list indented under its key.
const char kUserFile[] =
    "# The platform project.\n"
    "kind: Project   # kind first\n"
    "apiVersion: meta.dev.morvane.io/v2alpha1\n"
    "spec:\n"
    "  repository: \"xpkg.example.com/acme/p\"   # where it goes\n"
    "  dependsOn:\n"
    "    # the network\n"
    "    - apiVersion: pkg.crossplane.io/v1\n"
    "      kind: Configuration\n"
    "      package: xpkg.example.com/acme/net\n"
    "      version: \">=v1.0.0\"  # any 1.x\n"
    "    - function: xpkg.example.com/acme/fn\n"
    "      version: v0.1.0\n"
    "\n"
    "  # models\n"
    "  schemas:\n"
    "    languages: [json]\n"
    "metadata:\n"
    "  name: p\n"
    "# the end\n";

// The text with `from` replaced by `to` (once; `from` must be there).
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  // Finds the first match only, so `from` has to be long enough to pick out the intended place:
  // "version:" alone would hit the first dependency.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Without this check, replace would throw std::out_of_range for npos and hide the message of the
  // failed expectation.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The wanted text is the whole file, so comments, quotes, blank lines and key order outside the
// touched entry must all come through unchanged.
TEST(UpdateTest, DependencyChangesEditTheFileInPlace) {
  const std::string v2_head = "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: p\n";
  const Dependency provider_x{.provider = "xpkg.example.com/acme/provider-x", .version = "v1.0.0"};
  // The first line has no indentation because the case that uses it puts "    - " in front. The
  // other lines carry six spaces to line up behind that dash.
  const std::string provider_x_lines =
      "apiVersion: pkg.crossplane.io/v1\n"
      "      kind: Provider\n"
      "      package: xpkg.example.com/acme/provider-x\n"
      "      version: v1.0.0";
  struct Case {
    std::string name;
    std::string file;
    std::function<Status(v2alpha1::Project&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"a new entry goes after the last, in the list's indentation", kUserFile,
       [&](v2alpha1::Project& p) { return UpsertDependency(p, provider_x); },
       Replaced(kUserFile, "      version: v0.1.0\n", "      version: v0.1.0\n    - " + provider_x_lines + "\n")},
      {"a changed entry is rewritten where it stands, its comments stay", kUserFile,
       [](v2alpha1::Project& p) {
         // The new entry says `provider`, the one in the file is a Configuration. They match by
         // package name alone, and the kind in the file stays. Only the version value changes: it
         // loses its quotes, and the comment `# any 1.x` behind it remains.
         return UpsertDependency(p, Dependency{.provider = "xpkg.example.com/acme/net", .version = "v1.1.0"});
       },
       Replaced(kUserFile, "      version: \">=v1.0.0\"", "      version: v1.1.0")},
      {"an entry in the legacy form comes out in the normal form", kUserFile,
       [](v2alpha1::Project& p) {
         // The entry in the file has the short form with two keys. Once matched it is written in
         // the normal form with four, so two lines become four while the blank line and comments
         // after it stay.
         return UpsertDependency(p, Dependency{.function = "xpkg.example.com/acme/fn", .version = "v0.2.0"});
       },
       Replaced(kUserFile, "function: xpkg.example.com/acme/fn\n      version: v0.1.0",
                "apiVersion: pkg.crossplane.io/v1\n      kind: Function\n      package: xpkg.example.com/acme/fn\n"
                "      version: v0.2.0")},
      {"a missing list is added at the end of the spec", v2_head + "spec:\n    repository: r # mine\n",
       [&](v2alpha1::Project& p) { return UpsertDependency(p, provider_x); },
       v2_head + "spec:\n    repository: r # mine\n    dependsOn:\n    - apiVersion: pkg.crossplane.io/v1\n"
                 "      kind: Provider\n      package: xpkg.example.com/acme/provider-x\n      version: v1.0.0\n"},
      {"an empty flow list becomes a block list", v2_head + "spec:\n  dependsOn: []  # none yet\n  repository: r\n",
       [&](v2alpha1::Project& p) { return UpsertDependency(p, provider_x); },
       v2_head + "spec:\n  dependsOn:\n  - apiVersion: pkg.crossplane.io/v1\n    kind: Provider\n"
                 "    package: xpkg.example.com/acme/provider-x\n    version: v1.0.0  # none yet\n  repository: r\n"},
      {"a key without a value gets the list below it", v2_head + "spec:\n  dependsOn: # later\n  repository: r",
       [&](v2alpha1::Project& p) { return UpsertDependency(p, provider_x); },
       v2_head + "spec:\n  dependsOn: # later\n  - apiVersion: pkg.crossplane.io/v1\n    kind: Provider\n"
                 "    package: xpkg.example.com/acme/provider-x\n    version: v1.0.0\n  repository: r"},
      {"an API dependency, at the end of a file without a final line break",
       v2_head + "spec:\n  repository: r\n  apiDependencies:\n  - type: k8s\n    k8s:\n      version: v1.30.0",
       [](v2alpha1::Project& p) {
         // The file ends without a line break. One has to be added before the new entry can start
         // on its own line, and the result then ends with one too. In the case before this, the
         // insertion is in the middle, so the missing final break stays missing.
         APIDependencies crd{.type = "crd"};
         crd.http.emplace();
         crd.http->url = "https://example.org/crd.yaml";
         return UpsertAPIDependency(p, crd);
       },
       v2_head + "spec:\n  repository: r\n  apiDependencies:\n  - type: k8s\n    k8s:\n      version: v1.30.0\n"
                 "  - http:\n      url: https://example.org/crd.yaml\n    type: crd\n"},
      {"nothing to change leaves the file as it is", kUserFile,
       [](v2alpha1::Project& p) {
         // Equal in every field to the entry in the file. The text must stay identical, down to
         // the quotes around the version, which a newly written entry would not have.
         return UpsertDependency(p, Dependency{.api_version = "pkg.crossplane.io/v1", .kind = "Configuration",
                                               .package = "xpkg.example.com/acme/net", .version = ">=v1.0.0"});
       },
       kUserFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fsys = FsWith(c.file);
    // Set when TryUpdate reports dropped keys. An edit in place drops none, so the callback must
    // not run at all.
    bool told = false;
    auto st = TryUpdate(*fsys, "morvane.yaml", c.change, [&](const std::vector<std::string>&) { told = true; });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Read(*fsys), c.want);
    EXPECT_FALSE(told);
  }
}

// The counterpart of the test above: these changes are more than an added or updated list entry,
// or the list is written in a special way. TryUpdate must still succeed, at the price of the
// file's layout.
TEST(UpdateTest, OtherChangesAndUneditableListsRewriteTheFile) {
  struct Case {
    std::string name;
    std::string file;
    std::function<Status(v2alpha1::Project&)> change;
  };
  const Case cases[] = {
      {"another field changes too", kUserFile,
       [](v2alpha1::Project& p) {
         // One changed field outside the dependency lists is enough to give up the edit in place,
         // even though the upsert that follows could have been done that way.
         p.spec->package_metadata.license = "MIT";
         return UpsertDependency(p, Dependency{.provider = "xpkg.example.com/acme/provider-x", .version = "v1"});
       }},
      {"an entry goes", kUserFile,
       [](v2alpha1::Project& p) {
         // Removing an entry is not done in place either; only adding and replacing are.
         p.spec->depends_on.pop_back();
         return Ok();
       }},
      {"the list is an alias", "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata: &m\n  name: p\n"
                               "spec:\n  repository: r\n  dependsOn: &d []\n",
       [](v2alpha1::Project& p) {
         // Here `dependsOn` carries the anchor `&d`, unlike the plain `[]` list that the previous
         // test edits in place.
         return UpsertDependency(p, Dependency{.provider = "xpkg.example.com/acme/provider-x", .version = "v1"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fsys = FsWith(c.file);
    auto st = TryUpdate(*fsys, "morvane.yaml", c.change);
    ASSERT_TRUE(st) << st.error().Message();
    std::string text = Read(*fsys);
    // kUserFile starts with a comment and has `kind` before `apiVersion`, so for its cases this
    // order can only result from a rewrite. The missing `#` checked below confirms it.
    EXPECT_TRUE(text.starts_with("apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\n")) << text;
    EXPECT_EQ(text.find('#'), std::string::npos) << text;
  }
}

TEST(UpdateTest, AFailingChangeWritesNothing) {
  // Turns the second entry into a short form of the first: one names the package under `package`,
  // the other under `provider`, which still counts as a duplicate.
  const std::string twice = Replaced(kUserFile, "function: xpkg.example.com/acme/fn", "provider: xpkg.example.com/acme/net");
  auto fsys = FsWith(twice);
  auto st = TryUpdate(*fsys, "morvane.yaml", [](v2alpha1::Project& p) {
    return UpsertDependency(p, Dependency{.provider = "xpkg.example.com/acme/net", .version = "v2"});
  });
  ASSERT_FALSE(st);
  // The message of the callback's error comes back as it is, with nothing put in front by
  // TryUpdate.
  EXPECT_EQ(st.error().Message(), "project contains duplicate dependencies");
  EXPECT_EQ(Read(*fsys), twice);
}

// Normalising moves the package name from `provider`, `function` or `configuration` into `package`
// and sets apiVersion and kind to match.
TEST(NormalizeDependencyTest, Forms) {
  struct Case {
    std::string name;
    Dependency in;
    std::string want;  // JSON of the result, or the error message
  };
  // An entry with apiVersion, kind and package is returned untouched, even if `provider` is set as
  // well. Otherwise the first of provider, function and configuration that is set wins and is
  // cleared, and the ones after it stay: with configuration "c" and function "f", the package
  // becomes "f" and "c" remains. Old values of kind and package are overwritten. A provider that
  // is set but empty still counts as set, while a version alone is an error.
  const Case cases[] = {
      {"complete", {.api_version = "a", .kind = "k", .package = "p", .provider = "x", .version = "v"},
       R"({"apiVersion":"a","kind":"k","package":"p","provider":"x","version":"v"})"},
      {"provider", {.kind = "Old", .provider = "x", .function = "f", .version = "v"},
       R"({"apiVersion":"pkg.crossplane.io/v1","kind":"Provider","package":"x","function":"f","version":"v"})"},
      {"function", {.configuration = "c", .function = "f"},
       R"({"apiVersion":"pkg.crossplane.io/v1","kind":"Function","package":"f","configuration":"c","version":""})"},
      {"configuration", {.package = "old", .configuration = "c", .version = "v"},
       R"({"apiVersion":"pkg.crossplane.io/v1","kind":"Configuration","package":"c","version":"v"})"},
      {"empty provider counts", {.provider = "", .version = "v"},
       R"({"apiVersion":"pkg.crossplane.io/v1","kind":"Provider","package":"","version":"v"})"},
      {"version only", {.version = "v"}, "unknown dependency type"},
      {"incomplete", {.api_version = "a", .package = "p"}, "unknown dependency type"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeDependency(c.in);
    // Comparing JSON also tells a field that is absent from one that is empty, which a moved name
    // depends on.
    EXPECT_EQ(got ? json::Marshal(*got).value() : got.error().Message(), c.want) << c.name;
  }
}

v2alpha1::Project ProjectWithDeps(std::vector<Dependency> deps) {
  v2alpha1::Project p;
  // The spec is optional and must exist before depends_on is reached through it.
  p.spec.emplace();
  p.spec->depends_on = std::move(deps);
  return p;
}

std::string DepsJSON(const v2alpha1::Project& p) { return json::Marshal(p.spec->depends_on).value(); }

// Matching ignores how an entry is written: both sides are compared by package name, in the normal
// or the short form.
TEST(UpsertDependencyTest, Cases) {
  const Dependency normal{.api_version = "pkg.crossplane.io/v1", .kind = "Provider", .package = "xpkg.example.com/x",
                          .version = "v1"};
  const Dependency legacy_fn{.function = "xpkg.example.com/f", .version = "v1"};
  const Dependency legacy_other{.configuration = "xpkg.example.com/c", .version = "v1"};
  struct Case {
    std::string name;
    std::vector<Dependency> existing;
    Dependency add;
    std::string want;  // the dependencies as JSON, or the error message
  };
  // A match takes over only the version: a Function in the list stays a Function although the new
  // entry says provider, and v1 becomes v4. The matched entry is normalised, its neighbours keep
  // their form. Two matches are an error, since neither could be preferred, and so is an existing
  // entry that names nothing.
  const Case cases[] = {
      {"version replaced", {normal}, {.provider = "xpkg.example.com/x", .version = "v2"},
       R"([{"apiVersion":"pkg.crossplane.io/v1","kind":"Provider","package":"xpkg.example.com/x","version":"v2"}])"},
      {"matched legacy entry normalised, others kept", {legacy_other, legacy_fn},
       {.function = "xpkg.example.com/f", .version = "v3"},
       R"([{"configuration":"xpkg.example.com/c","version":"v1"},)"
       R"({"apiVersion":"pkg.crossplane.io/v1","kind":"Function","package":"xpkg.example.com/f","version":"v3"}])"},
      {"kind comes from the existing entry", {legacy_fn}, {.provider = "xpkg.example.com/f", .version = "v4"},
       R"([{"apiVersion":"pkg.crossplane.io/v1","kind":"Function","package":"xpkg.example.com/f","version":"v4"}])"},
      {"appended", {normal}, {.configuration = "xpkg.example.com/new", .version = "v1"},
       R"([{"apiVersion":"pkg.crossplane.io/v1","kind":"Provider","package":"xpkg.example.com/x","version":"v1"},)"
       R"({"apiVersion":"pkg.crossplane.io/v1","kind":"Configuration","package":"xpkg.example.com/new","version":"v1"}])"},
      {"duplicates", {normal, {.provider = "xpkg.example.com/x", .version = "v0"}},
       {.provider = "xpkg.example.com/x", .version = "v2"}, "project contains duplicate dependencies"},
      {"new names nothing", {normal}, {.version = "v1"}, "unknown dependency type"},
      {"existing names nothing", {{.version = "v1"}}, {.provider = "xpkg.example.com/x", .version = "v1"},
       "unknown dependency type"},
  };
  for (const auto& c : cases) {
    auto p = ProjectWithDeps(c.existing);
    auto st = UpsertDependency(p, c.add);
    EXPECT_EQ(st ? DepsJSON(p) : st.error().Message(), c.want) << c.name;
    // A rejected new entry must not leave a half-changed list behind, so for this case the list
    // itself is compared besides the message.
    if (c.name == "new names nothing") {
      EXPECT_EQ(p.spec->depends_on, c.existing);
    }
  }
}

// Git and HTTP sources share the type "crd" and differ only in which member is filled. The
// optional path defaults to empty.
APIDependencies Git(std::string repo, std::string ref, std::string path = "") {
  return {.type = "crd", .git = v2alpha1::APIGitReference{std::move(repo), std::move(ref), std::move(path)}};
}
APIDependencies HTTP(std::string url) { return {.type = "crd", .http = v2alpha1::APIHTTPReference{std::move(url)}}; }
APIDependencies K8s(std::string v) { return {.type = "k8s", .k8s = v2alpha1::APIK8sReference{std::move(v)}}; }
APIDependencies XP(std::string v) {
  return {.type = "crossplane", .crossplane = v2alpha1::APICrossplaneReference{std::move(v)}};
}

TEST(ApiDepsEqualTest, Pairs) {
  struct Case {
    APIDependencies a, b;
    bool want;
  };
  // These two have an http and a git source at once, with the same url but different repositories,
  // to show which source decides.
  APIDependencies both = Git("r", "main");
  both.http = v2alpha1::APIHTTPReference{"u"};
  APIDependencies both_other_git = Git("r2", "x");
  both_other_git.http = v2alpha1::APIHTTPReference{"u"};
  // A k8s entry under a type that the comparison does not handle. It is not even equal to itself,
  // as the last pair shows.
  APIDependencies odd = K8s("v1");
  odd.type = "openapi";
  const Case cases[] = {
      {Git("r", "main", "p"), Git("r", "main", "p"), true},
      {Git("r", "main", "p"), Git("r", "main", "q"), false},
      {Git("r", "main"), Git("r", "dev"), false},
      {HTTP("u"), HTTP("u"), true},
      {HTTP("u"), HTTP("w"), false},
      {both, both_other_git, true},  // both have http: only the urls count
      {HTTP("u"), Git("r", "main"), false},
      {K8s("v1.33.0"), K8s("v1.33.0"), true},
      {K8s("v1.33.0"), K8s("v1.32.0"), false},
      {XP("v2.0.0-qo.1"), XP("v2.0.0-qo.1"), true},
      {K8s("v1"), XP("v1"), false},
      {odd, odd, false},
  };
  // The pairs have no names, so the index is printed to identify the one that failed.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ApiDepsEqual(cases[i].a, cases[i].b), cases[i].want) << i;
}

// What counts as the same dependency depends on the type: the repository for git, the type alone
// for k8s and crossplane, and the full url for http. So a new http url is appended, while a new
// k8s version replaces the old one at its position.
TEST(UpsertAPIDependencyTest, Cases) {
  struct Case {
    std::string name;
    std::vector<APIDependencies> existing;
    APIDependencies add;
    std::vector<APIDependencies> want;
  };
  const Case cases[] = {
      {"git ref replaced", {K8s("v1"), Git("r", "v1")}, Git("r", "v2", "p"), {K8s("v1"), Git("r", "v2", "p")}},
      {"git equal unchanged", {Git("r", "v1", "p")}, Git("r", "v1", "p"), {Git("r", "v1", "p")}},
      {"other git repository appended", {Git("r", "v1")}, Git("s", "v1"), {Git("r", "v1"), Git("s", "v1")}},
      {"k8s replaced", {K8s("v1.32.0"), XP("x")}, K8s("v1.33.0"), {K8s("v1.33.0"), XP("x")}},
      {"crossplane replaced", {XP("v2.0.0-qo.1")}, XP("v2.1.0-qo.0"), {XP("v2.1.0-qo.0")}},
      {"http appended", {HTTP("u")}, HTTP("w"), {HTTP("u"), HTTP("w")}},
      {"http equal unchanged", {HTTP("u"), HTTP("w")}, HTTP("w"), {HTTP("u"), HTTP("w")}},
      {"into an empty list", {}, K8s("v1"), {K8s("v1")}},
  };
  for (const auto& c : cases) {
    v2alpha1::Project p;
    p.spec.emplace();
    p.spec->api_dependencies = c.existing;
    ASSERT_TRUE(UpsertAPIDependency(p, c.add)) << c.name;
    EXPECT_EQ(json::Marshal(p.spec->api_dependencies).value(), json::Marshal(c.want).value()) << c.name;
  }
}

// The upgrade is a rewrite: the comment and `flavour` are gone, and it succeeds without a callback
// to report them to.
TEST(UpgradeToV2Test, Files) {
  auto fsys = FsWith(kV1File);
  ASSERT_TRUE(UpgradeToV2(*fsys, "morvane.yaml"));
  EXPECT_EQ(Read(*fsys),
            "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: p\nspec:\n"
            "  repository: xpkg.example.com/acme/p\n");
  // A second upgrade is an error and not a silent success, so callers have to expect it for files
  // that are already converted.
  auto st = UpgradeToV2(*fsys, "morvane.yaml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "project is already v2alpha1");

  auto missing = fs::NewMemMapFs();
  st = UpgradeToV2(*missing, "morvane.yaml");
  ASSERT_FALSE(st);
  // Only the start is compared, because the rest of the message comes from the file system.
  EXPECT_TRUE(st.error().Message().starts_with(R"(failed to parse project: failed to read project file "morvane.yaml")"))
      << st.error().Message();
}

}  // namespace
}  // namespace qo::internal_project
