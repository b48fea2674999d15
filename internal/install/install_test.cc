/*
 * Checks the values that reach a chart install and the versions accepted for one. The parser is
 * held against helm itself: the same settings go to both, a small chart prints the values it sees,
 * and the two renderings must match. The remaining tests use fixed expectations for null pairs,
 * parameters files laid over defaults, and version strings. Tests that need files make their own
 * temporary directory, so no state passes between them.
 */
#include "internal/install/install.h"

#include <gtest/gtest.h>

#include "lib/chart/chart.h"
#include "lib/chart/engine.h"
#include "testing/chart/helm.h"
#include "testing/peer/peer.h"

namespace qo::install {
namespace {

using Json = nlohmann::json;

// Each row's pairs go through our parser and, as --set pairs, through helm;
// the values the chart then sees must be the same. "~" removes a key for us
// where helm's own syntax needs "null", so those rows give helm "null".
TEST(ParserTest, SameValuesAsHelmTemplateSet) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  peer::TempDir dir("qo-install");
  dir.Put("dump/Chart.yaml", "apiVersion: v2\nname: dump\nversion: 0.1.0\n");
  dir.Put("dump/values.yaml", "a:\n  b: default\n  c: keep\nlist:\n- b: x\nratio: 0.5\n");
  // The only template prints the merged values as JSON, so the rendered document shows exactly
  // what a chart would see after defaults and overrides are combined.
  dir.Put("dump/templates/values.yaml", "kind: Values\nvalues: {{ toJson .Values }}\n");
  struct Row {
    std::map<std::string, std::string> ours;
    std::vector<std::string> helm;
  };
  // Nulling a.b must leave a.c in place, while nulling a removes the whole map. The list row gives
  // helm "~" as well: a path through a list is not nulled, so "~" stays plain text on both sides.
  std::vector<Row> table = {
      {{{"a.b", "null"}}, {"a.b=null"}},
      {{{"a.b", "~"}}, {"a.b=null"}},
      {{{"a", "null"}}, {"a=null"}},
      {{{"list[0].b", "~"}}, {"list[0].b=~"}},
      {{{"x\\.y", "1"}}, {"x\\.y=1"}},
      {{{"ratio", "1.25"}, {"count", "3"}, {"flag", "true"}}, {"ratio=1.25", "count=3", "flag=true"}},
      {{{"a.d", "new"}, {"z", "{p,q}"}}, {"a.d=new", "z={p,q}"}},
  };
  for (const auto& row : table) {
    std::string label;
    for (const auto& s : row.helm) label += s + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args;
    for (const auto& s : row.helm) {
      args.push_back("--set");
      args.push_back(s);
    }
    // Starts from an empty object, so the chart's defaults enter only at rendering. A null
    // therefore has to survive Parse as a present key, or the default would come back.
    Parser parser(Json::object(), row.ours);
    auto values = parser.Parse();
    ASSERT_TRUE(values) << values.error().Message();
    auto both = testing_chart::RenderBoth(helm, dir.Path("dump"), args, *values);
    ASSERT_TRUE(both) << both.error().Message();
    // Exactly one document on each side is required before element 0 is read.
    ASSERT_EQ(both->first.size(), 1u);
    ASSERT_EQ(both->second.size(), 1u);
    // Compares the dumped text because JSON equality treats 1 and 1.0 as equal, while their dumps
    // differ.
    EXPECT_EQ(both->first[0].doc.dump(), both->second[0].doc.dump());
  }
}

TEST(ParserTest, NullPairs) {
  struct Case {
    std::string label;
    Json start;
    std::map<std::string, std::string> set;
    // Null means that Parse must fail.
    Json want;
  };
  // In TildeOverScalar "a" already holds text, so "a.b" has no map to go into and the parse fails.
  // In Ints only the whole number becomes a number; 1.5 stays a string.
  for (const auto& c : std::vector<Case>{
           {"Null", Json::object(), {{"a.b", "null"}}, {{"a", {{"b", nullptr}}}}},
           {"Tilde", Json::object(), {{"a.b", "~"}}, {{"a", {{"b", nullptr}}}}},
           {"TildeThroughList", Json::object(), {{"a[0].b", "~"}}, {{"a", {{{"b", "~"}}}}}},
           {"TildeOverScalar", {{"a", "text"}}, {{"a.b", "~"}}, nullptr},
           {"Ints", Json::object(), {{"n", "42"}, {"f", "1.5"}}, {{"f", "1.5"}, {"n", 42}}},
       }) {
    SCOPED_TRACE(c.label);
    Parser p(c.start, c.set);
    auto v = p.Parse();
    if (c.want.is_null()) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(LoadParametersTest, FileOverDefaults) {
  peer::TempDir dir("qo-install");
  Json defaults = {{"a", {{"x", 1}, {"y", 2}}}, {"b", "keep"}};
  dir.Put("p.yaml", "a:\n  z: 3\nc: 4\n");
  auto v = LoadParameters(defaults, dir.Path("p.yaml"));
  ASSERT_TRUE(v) << v.error().Message();
  // The file's "a" drops x and y, "b" is untouched because the file lacks it, and "c" is added.
  EXPECT_EQ(*v, (Json{{"a", {{"z", 3.0}}}, {"b", "keep"}, {"c", 4.0}})) << "top-level keys replace defaults whole";

  // An empty file decodes to null, which counts as no parameters and not as an error.
  dir.Put("empty.yaml", "");
  v = LoadParameters(defaults, dir.Path("empty.yaml"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, defaults);

  dir.Put("bad.yaml", "a: [\n");
  v = LoadParameters(defaults, dir.Path("bad.yaml"));
  ASSERT_FALSE(v);
  // rfind with position 0 tests for a prefix; the wrapped cause follows it and is not pinned down.
  EXPECT_EQ(v.error().Message().rfind("unable to read parameters file: ", 0), 0u) << v.error().Message();

  v = LoadParameters(defaults, dir.Path("missing.yaml"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message().rfind("unable to read parameters file: ", 0), 0u);

  v = LoadParameters(defaults, std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, defaults);

  // A caller's own phrase for a file that is read but does not decode; a
  // file that cannot be read keeps the read failure.
  dir.Put("list.yaml", "- a\n");
  // The first file fails in the YAML decode; the second decodes, but to a list and not an object.
  // Both must carry the caller's phrase.
  for (const char* file : {"bad.yaml", "list.yaml"}) {
    v = LoadParameters(defaults, dir.Path(file), "unable to parse parameters file");
    ASSERT_FALSE(v) << file;
    EXPECT_EQ(v.error().Message().rfind("unable to parse parameters file: ", 0), 0u) << v.error().Message();
  }
  v = LoadParameters(defaults, dir.Path("missing.yaml"), "unable to parse parameters file");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message().rfind("unable to read parameters file: ", 0), 0u) << v.error().Message();
}

// Versions from the command line name cache files and chart references, so
// only plain semantic versions pass.
TEST(ValidateVersionTest, PlainSemanticVersionsOnly) {
  const std::string kKVDFloor =
      "this command only supports KVD versions >= 2.0.0-qo.0, please use the helm chart directly if you want to "
      "install KVD v1";
  struct Case {
    std::string version;
    std::string min;
    std::string error;  // the message's start; empty when accepted
  };
  // The floor is itself a prerelease, so 2.0.0 lies above it, while 2.0.0-alpha.1 lies below
  // because "alpha" sorts before "qo". Strict parsing refuses a missing patch number, a leading
  // zero, a trailing space and path characters.
  const std::vector<Case> cases = {
      {"2.0.0", "2.0.0-qo.0", ""},
      {"2.0.0-qo.0", "2.0.0-qo.0", ""},
      {"2.1.3-rc.1+build.5", "2.0.0-qo.0", ""},
      {"1.0.0", "", ""},
      {"0.0.1", "", ""},
      {"v2.0.0", "2.0.0-qo.0", "versions should not start with a v: v2.0.0"},
      {"v1.0.0", "", "versions should not start with a v: v1.0.0"},
      {"1.99.0", "2.0.0-qo.0", kKVDFloor},
      {"2.0.0-alpha.1", "2.0.0-qo.0", kKVDFloor},
      {"2.0", "", "unable to parse version 2.0: "},
      {"", "", "unable to parse version : "},
      {"1.0.0/../../x", "", "unable to parse version 1.0.0/../../x: "},
      {"1.0.0 ", "", "unable to parse version 1.0.0 : "},
      {"01.0.0", "", "unable to parse version 01.0.0: "},
  };
  for (const auto& c : cases) {
    auto st = ValidateVersion(c.version, c.min);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.version << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.version;
      EXPECT_EQ(st.error().Message().substr(0, c.error.size()), c.error) << st.error().Message();
    }
  }
}

}  // namespace
}  // namespace qo::install
