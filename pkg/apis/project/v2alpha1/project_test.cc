/*
 * Checks how a v2alpha1 project is validated, given its defaults, read from JSON and written back.
 * Projects are mostly built from JSON text through WithSpec and FromJSON, so a table row reads
 * like the project file it stands for and goes through the real decoder. The validation table pins
 * whole error messages, including how the problems of nested levels are bracketed. Other tests pin
 * the exact bytes written, the effect of running Default twice, and the getters on a project
 * without a spec. The tests share only these helpers and one constant message, so their order does
 * not matter.
 */
#include "pkg/apis/project/v2alpha1/project.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace qo::project::v2alpha1 {
namespace {

// Uses EXPECT because ASSERT can only return from a void function. Text that fails to decode marks
// the test as failed and yields an empty project, so the caller carries on with no name and no
// spec.
Project FromJSON(std::string_view text) {
  auto p = json::Unmarshal<Project>(text);
  // The streamed text is built only when the check fails, so error() is read only when p holds an
  // error.
  EXPECT_TRUE(p) << p.error().Message() << "\n" << text;
  return p.value_or(Project{});
}

// A named project whose spec is `spec` with a repository added unless given.
Project WithSpec(std::string spec_fields) {
  // Only the start of the text is looked at, so a case with its own repository must name it first;
  // placed later, the key would appear twice. An empty argument adds no comma. The text
  // "architectures":[] becomes {"repository":"xpkg.example.com/acme/p","architectures":[]}, while
  // "repository":"" is just wrapped in braces.
  std::string spec = !spec_fields.starts_with("\"repository\"")
                         ? "{\"repository\":\"xpkg.example.com/acme/p\"" + (spec_fields.empty() ? "" : "," + spec_fields) + "}"
                         : "{" + spec_fields + "}";
  return FromJSON(R"({"metadata":{"name":"p"},"spec":)" + spec + "}");
}

// Shared by the upper-case and underscore cases; a name that is too long gets a different message.
// The doubled backslash is a C++ escape, so the message itself holds a single one.
const std::string kSubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// Runs Validate, without Default, on each case and compares the full message. A level with one
// problem prints it bare; with two or more it prints them in brackets, separated by commas. An
// empty repository alone therefore joins the missing name in one flat list, while an empty
// repository plus empty architectures forms a list inside the list.
TEST(ValidateTest, Projects) {
  struct Case {
    std::string name;
    Project project;
    std::string want;  // empty: valid
  };
  // Used twice in one list it causes a name clash: the later function, number 1, is reported and
  // points back to number 0. Placed after a function that has both records it passes, because a
  // function with an error of its own does not reserve its name.
  const std::string fn_dir = R"({"source":"Directory","directory":{"name":"fn-a"}})";
  // Backslashes in the raw strings are JSON escapes: C:\\apis is read as C:\apis and
  // \\\\server\\share as \\server\share. Both count as absolute, as do C:/t and //ops, whereas
  // C:apis and \fns pass as relative. The 254-character name is one over the limit of 253. Leaving
  // out architectures or schemas.languages passes where an empty list fails. The reserved key is
  // refused among annotations, even with an empty value, but accepted among labels.
  const std::vector<Case> cases = {
      {"valid", WithSpec(""), ""},
      {"schemas without languages", WithSpec(R"("schemas":{})"), ""},
      {"no name, no spec", FromJSON(R"({"metadata":{}})"), "[name must not be empty, spec must be present]"},
      {"no name, one spec problem", FromJSON(R"({"metadata":{"creationTimestamp":null},"spec":{"repository":""}})"),
       "[name must not be empty, repository must not be empty]"},
      {"no name, two spec problems", FromJSON(R"({"metadata":{"creationTimestamp":null},"spec":{"repository":"","architectures":[]}})"),
       "[name must not be empty, [repository must not be empty, architectures must not be empty]]"},
      {"only empty repository", WithSpec(R"("repository":"")"), "repository must not be empty"},
      {"empty architectures", WithSpec(R"("architectures":[])"), "architectures must not be empty"},
      {"unknown architecture passes", WithSpec(R"("architectures":["s390x"])"), ""},
      {"empty languages", WithSpec(R"("schemas":{"languages":[]})"),
       "schemas.languages must not be empty when specified"},
      {"unsupported language", WithSpec(R"("schemas":{"languages":["go","yaml"]})"),
       R"(schemas.languages[1]: "yaml" is not a supported schema language; set it to one of [go json kcl python])"},
      {"language case matters", WithSpec(R"("schemas":{"languages":["Python","go","go"]})"),
       R"(schemas.languages[0]: "Python" is not a supported schema language; set it to one of [go json kcl python])"},
      {"duplicate function names", WithSpec(R"("functions":[)" + fn_dir + "," + fn_dir + "]"),
       R"(function 1: name "fn-a" is already used by function 0)"},
      {"tarball without records", WithSpec(R"("functions":[{"source":"Tarball"}])"),
       R"(function 0: [exactly one source (directory or tarball) must be specified, tarball: source "Tarball" requires the tarball field to be set])"},
      {"directory without record", WithSpec(R"("functions":[{"source":"Directory","tarball":{"name":"x","pathPrefix":"x"}}])"),
       R"(function 0: directory: source "Directory" requires the directory field to be set)"},
      {"both records", WithSpec(R"("functions":[{"source":"Directory","directory":{"name":"fn-a"},"tarball":{"name":"t","pathPrefix":"t"}}])"),
       "function 0: exactly one source (directory or tarball) must be specified"},
      {"invalid function does not claim its name",
       WithSpec(R"("functions":[{"source":"Directory","directory":{"name":"fn-a"},"tarball":{"name":"t","pathPrefix":"t"}},)" +
                fn_dir + "]"),
       "function 0: exactly one source (directory or tarball) must be specified"},
      {"lower-case source", WithSpec(R"("functions":[{"source":"directory","directory":{"name":"fn-a"}}])"),
       R"(function 0: source "directory" is not supported, must be one of "Directory" or "Tarball")"},
      {"empty source", WithSpec(R"("functions":[{"source":"","directory":{"name":"fn-a"}}])"),
       "function 0: source must not be empty"},
      {"upper-case function name", WithSpec(R"("functions":[{"source":"Directory","directory":{"name":"Fn"}}])"),
       R"(function 0: directory: name "Fn" is not a valid function name: )" + kSubdomainMsg},
      {"underscore in function name", WithSpec(R"("functions":[{"source":"Directory","directory":{"name":"fn_a"}}])"),
       R"(function 0: directory: name "fn_a" is not a valid function name: )" + kSubdomainMsg},
      {"long function name", WithSpec(R"("functions":[{"source":"Directory","directory":{"name":")" + std::string(254, 'a') + "\"}}]"),
       "function 0: directory: name \"" + std::string(254, 'a') +
           "\" is not a valid function name: must be no more than 253 characters"},
      {"empty function name", WithSpec(R"("functions":[{"source":"Directory","directory":{"name":""}}])"),
       "function 0: directory: name must not be empty"},
      {"tarball problems", WithSpec(R"("functions":[{"source":"Tarball","tarball":{"name":"","pathPrefix":""}}])"),
       "function 0: tarball: [name must not be empty, pathPrefix must not be empty]"},
      {"absolute tarball prefix", WithSpec(R"("functions":[{"source":"Tarball","tarball":{"name":"t","pathPrefix":"/t/fn"}}])"),
       "function 0: tarball: pathPrefix must be relative"},
      {"metadata key prefix", WithSpec(R"("additionalMetadata":{"owner":"a","meta.morvane.io/":"b"})"),
       R"(additional metadata key "owner" must have the "meta.morvane.io/" prefix)"},
      {"api dependency with two sources",
       WithSpec(R"("apiDependencies":[{"type":"crd","git":{"repository":"https://g/r"},"http":{"url":""}}])"),
       "api dependency 0: [http: url must not be empty, only one source (git, http, k8s, or crossplane) may be specified]"},
      {"api dependency without type or source", WithSpec(R"("apiDependencies":[{"type":""}])"),
       "api dependency 0: [type must not be empty, exactly one source (git, http, k8s, or crossplane) must be specified]"},
      {"api dependency sources", WithSpec(R"("apiDependencies":[{"type":"k8s","k8s":{"version":""}},{"type":"crossplane","crossplane":{"version":""}},{"type":"crd","git":{"repository":""}}])"),
       "[api dependency 0: k8s: version must not be empty, api dependency 1: crossplane: version must not be empty, "
       "api dependency 2: git: repository must not be empty]"},
      {"any api dependency type", WithSpec(R"("apiDependencies":[{"type":"openapi","http":{"url":"https://x"}}])"), ""},
      {"reserved annotation", WithSpec(R"("devControlPlane":{"spaces":{"metadata":{"annotations":{"morvane.io/development-control-plane":""},"labels":{"morvane.io/development-control-plane":"x"}}}})"),
       R"(devControlPlane: annotation "morvane.io/development-control-plane" is reserved and may not be set)"},
      {"reserved key among labels", WithSpec(R"("devControlPlane":{"spaces":{"metadata":{"labels":{"morvane.io/development-control-plane":"x"}}}})"), ""},
      {"spaces spec a list", WithSpec(R"("devControlPlane":{"spaces":{"spec":[1]}})"),
       "devControlPlane: spaces spec must be a mapping: error unmarshaling JSON: while decoding JSON: json: cannot "
       "decode array as map[string]interface {}"},
      {"helm values a text", WithSpec(R"("devControlPlane":{"local":{"helmValues":"x"}})"),
       "devControlPlane: local helm values must be a mapping: error unmarshaling JSON: while decoding JSON: json: "
       "cannot decode string as map[string]interface {}"},
      {"nested mappings pass", WithSpec(R"("devControlPlane":{"local":{"helmValues":{"a":{"b":[1,{"c":true}]}}},"spaces":{"spec":{}}})"), ""},
      {"image config without matches", WithSpec(R"("imageConfig":[{"matchImages":[],"rewriteImage":{"prefix":""}}])"), ""},
      {"absolute folders", WithSpec(R"("paths":{"apis":"C:\\apis","functions":"\\\\server\\share","examples":"/ex","tests":"C:/t","operations":"//ops"})"),
       "[apis path must be relative, functions path must be relative, examples path must be relative, "
       "tests path must be relative, operations path must be relative]"},
      {"relative folders", WithSpec(R"("paths":{"apis":"C:apis","functions":"\\fns","examples":"./ex","tests":"a/b"})"), ""},
      {"every level at once", FromJSON(R"({"metadata":{"creationTimestamp":null},"spec":{"repository":"","architectures":[],"functions":[{"source":"Tarball"}]}})"),
       R"([name must not be empty, [repository must not be empty, architectures must not be empty, function 0: [exactly one source (directory or tarball) must be specified, tarball: source "Tarball" requires the tarball field to be set]]])"},
  };
  for (const auto& c : cases) {
    // Kept for the comparison at the end of the loop, which shows that validating neither fills in
    // defaults nor alters the project in another way.
    Project before = c.project;
    auto err = c.project.Validate();
    if (c.want.empty()) {
      // err is dereferenced only when the check fails, which is when it holds an error.
      EXPECT_FALSE(err) << c.name << ": " << err->Message();
    } else {
      // ASSERT, since the next line dereferences err. A failure here ends the whole test, so the
      // cases after it do not run.
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->Message(), c.want) << c.name;
    }
    EXPECT_EQ(c.project, before) << c.name;
  }
}

// Starts from a project with no spec at all, so Default has to create the spec, and the paths and
// crossplane records in it, before it can fill them.
TEST(DefaultTest, ProjectWithoutSpec) {
  Project p;
  p.Default();
  // ASSERT guards the dereferences that follow: without a spec or paths the test stops instead of
  // reading an empty value.
  ASSERT_TRUE(p.spec);
  ASSERT_TRUE(p.spec->paths);
  EXPECT_EQ(*p.spec->paths, (ProjectPaths{"apis", "functions", "examples", "tests", "operations"}));
  EXPECT_EQ(p.spec->architectures.Get(), (std::vector<std::string>{"amd64", "arm64"}));
  ASSERT_TRUE(p.spec->crossplane);
  EXPECT_EQ(p.spec->crossplane->version, ">=v2.0.0-rc.0");
  // A second Default must change nothing, so it can be called on a project that may already have
  // its defaults.
  Project again = p;
  again.Default();
  EXPECT_EQ(again, p);
  // Schemas and image configuration get no default; a project that gives none stays without them.
  EXPECT_FALSE(p.spec->schemas);
  EXPECT_TRUE(p.spec->image_config.empty());
}

// Separates values that count as missing from values that are kept. An empty architectures list
// and an empty path are replaced, but a crossplane record that is present is kept even with an
// empty version. Paths are filled one by one: with apis set to src, the other four still get their
// defaults.
TEST(DefaultTest, Specs) {
  struct Case {
    std::string name, spec;
    ProjectPaths want_paths;
    std::vector<std::string> want_arch;
    std::string want_crossplane;
  };
  const ProjectPaths all{"apis", "functions", "examples", "tests", "operations"};
  // Validate refuses the empty architectures list that Default replaces with amd64 and arm64, so
  // applying defaults before validating would hide that error.
  const Case cases[] = {
      {"empty architectures", R"("architectures":[])", all, {"amd64", "arm64"}, ">=v2.0.0-rc.0"},
      {"given architectures", R"("architectures":["arm64"])", all, {"arm64"}, ">=v2.0.0-rc.0"},
      {"empty crossplane version kept", R"("crossplane":{"version":""})", all, {"amd64", "arm64"}, ""},
      {"empty apis", R"("paths":{"apis":""})", all, {"amd64", "arm64"}, ">=v2.0.0-rc.0"},
      {"apis kept", R"("paths":{"apis":"src"})", {"src", "functions", "examples", "tests", "operations"},
       {"amd64", "arm64"}, ">=v2.0.0-rc.0"},
  };
  for (const auto& c : cases) {
    Project p = WithSpec(c.spec);
    // Calls Default on the spec itself, as ConvertToV2 does, rather than on the project.
    p.spec->Default();
    EXPECT_EQ(*p.spec->paths, c.want_paths) << c.name;
    EXPECT_EQ(p.spec->architectures.Get(), c.want_arch) << c.name;
    EXPECT_EQ(p.spec->crossplane->version, c.want_crossplane) << c.name;
  }
}

// Metadata is Kubernetes object metadata: its JSON form carries a null
// creationTimestamp, which the YAML writer of project files leaves out.
TEST(WriteTest, DefaultedProjectKeepsRepositoryAndDropsEmptyKeys) {
  Project p;
  p.Default();
  // The record is written as {} because it is present, while the empty languages list inside it
  // leaves no key.
  p.spec->schemas.emplace();
  p.spec->schemas->languages = List<std::string>::Empty();
  EXPECT_EQ(json::Marshal(p).value(),
            R"({"metadata":{"creationTimestamp":null},"spec":{"repository":"","crossplane":{"version":"\u003e=v2.0.0-rc.0"},)"
            R"("paths":{"apis":"apis","functions":"functions","examples":"examples","tests":"tests","operations":"operations"},)"
            R"("architectures":["amd64","arm64"],"schemas":{}}})");
}

TEST(WriteTest, FullProjectReadsBackEqual) {
  const std::string text =
      R"({"kind":"Project","apiVersion":"meta.dev.morvane.io/v2alpha1","metadata":{"name":"p","creationTimestamp":null,"labels":{"a":"b"}},)"
      R"("spec":{"maintainer":"m","source":"s","license":"l","description":"d","readme":"r",)"
      R"("additionalMetadata":{"meta.morvane.io/x":"y"},"repository":"xpkg.example.com/acme/p",)"
      R"("crossplane":{"version":"\u003e=v2.0.0"},"dependsOn":[{"apiVersion":"pkg.crossplane.io/v1","kind":"Provider",)"
      R"("package":"xpkg.example.com/p","version":"v1"},{"function":"xpkg.example.com/f","version":""}],)"
      R"("functions":[{"source":"Directory","directory":{"name":"fn"}},{"source":"Tarball","tarball":{"name":"t","pathPrefix":"dist/t"}}],)"
      R"("paths":{"apis":"a","operations":"o"},"architectures":["amd64"],"schemas":{"languages":["go"]},)"
      R"("imageConfig":[{"matchImages":[{"type":"Prefix","prefix":"xpkg.example.com"}],"rewriteImage":{"prefix":"mirror.example.com"}}],)"
      R"("apiDependencies":[{"type":"crd","git":{"repository":"https://g/r","ref":"main","path":"crds"}},{"type":"k8s","k8s":{"version":"v1.33.0"}}],)"
      R"("devControlPlane":{"spaces":{"metadata":{"labels":{"l":"v"}},"spec":{"a":[true],"z":1}},"local":{"helmValues":{"args":["--debug"]}}},)"
      R"("ignore":["*.md"]}})";
  Project p = FromJSON(text);
  // Compares text, not projects, so a field that the reader loses shows up as missing from the
  // output.
  EXPECT_EQ(json::Marshal(p).value(), text);
}

TEST(ReadTest, OperationsForProjectsWithSpec) {
  Project p = WithSpec(R"("dependsOn":[{"provider":"x","version":"v1"}],"crossplane":{"version":"v2"})");
  ASSERT_EQ(p.GetDependencies().size(), 1u);
  EXPECT_EQ(p.GetCrossplaneConstraints()->version, "v2");
  EXPECT_TRUE(p.GetCapabilities().empty());
  // This project has no spec, so each getter must return an empty result instead of reading
  // through the missing spec.
  Project bare;
  EXPECT_TRUE(bare.GetDependencies().empty());
  EXPECT_FALSE(bare.GetCrossplaneConstraints());
  EXPECT_TRUE(bare.GetCapabilities().empty());
}

// Name follows source alone: with both records present, Directory gives d and Tarball gives t. The
// result is empty when the record that source calls for is missing, or when source is not spelled
// exactly. Several of these functions would fail Validate, so Name has to cope with input that was
// not validated.
TEST(FunctionTest, Name) {
  struct Case {
    std::string fn, want;
  };
  const Case cases[] = {
      {R"({"source":"Directory","directory":{"name":"d"},"tarball":{"name":"t"}})", "d"},
      {R"({"source":"Tarball","directory":{"name":"d"},"tarball":{"name":"t"}})", "t"},
      {R"({"source":"directory","directory":{"name":"d"}})", ""},
      {R"({"source":"Directory","tarball":{"name":"t"}})", ""},
      {R"({"source":"Tarball"})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Unmarshal<Function>(c.fn).value().Name(), c.want) << c.fn;
}

// Absent schemas and schemas without a list both give an empty result, so callers need not tell
// them apart. No default language is added.
TEST(SchemasTest, GetLanguages) {
  EXPECT_TRUE(GetLanguages(std::nullopt).empty());
  EXPECT_TRUE(GetLanguages(ProjectSchemas{}).empty());
  ProjectSchemas go;
  go.languages = {"go"};
  EXPECT_EQ(GetLanguages(go), std::vector<std::string>{"go"});
}

// A missing key and null both read as not present, whereas [] is present with no elements.
// Validate needs this difference to refuse an empty languages list while accepting a missing one.
TEST(ListTest, AbsentAndEmptyDifferInMemoryOnly) {
  auto absent = json::Unmarshal<ProjectSchemas>("{}").value();
  auto empty = json::Unmarshal<ProjectSchemas>(R"({"languages":[]})").value();
  auto null = json::Unmarshal<ProjectSchemas>(R"({"languages":null})").value();
  EXPECT_FALSE(absent.languages.Present());
  EXPECT_TRUE(empty.languages.Present());
  EXPECT_FALSE(null.languages.Present());
  // Writing loses the difference: the empty list leaves no key, so reading the output back gives
  // an absent list.
  EXPECT_EQ(json::Marshal(empty).value(), "{}");
  // A lone string is not taken as a list of one; decoding fails.
  EXPECT_FALSE(json::Unmarshal<ProjectSchemas>(R"({"languages":"go"})"));
}

}  // namespace
}  // namespace qo::project::v2alpha1
