/*
 * Builds small charts in memory or in a temporary folder and checks how they load, how rendered
 * text splits into documents, how --set text is parsed and how values are laid over defaults. The
 * loading tests go through MakeArchive, which turns a list of entries into .tgz bytes, so that
 * refused paths, links and sizes can be written down as plain data. Expected errors are compared
 * by substring, so the text around them may vary. One test renders the same chart with helm and
 * with this library and compares the documents, which needs a helm binary.
 */
#include <gtest/gtest.h>

#include "lib/chart/chart.h"
#include "lib/chart/engine.h"
#include "lib/chart/strvals.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "testing/chart/helm.h"
#include "testing/peer/peer.h"

namespace qo::chart {
namespace {

// An archive member as the tests write it down. A brace list may stop after the data, which leaves
// a regular file with no link target.
struct Entry {
  std::string name;
  std::string data;
  char type = tar::kTypeReg;
  std::string link;
  int64_t size = -1;  // the header's size when it differs from the data
};

// Regular files get their byte count as the header size, followed by their data. Other types, such
// as links, get a size of 0 and no body, since a tar link has none.
std::string MakeArchive(const std::vector<Entry>& entries) {
  tar::StringSink out;
  tar::GzipWriter gz(out);
  tar::Writer tw(gz);
  for (const auto& e : entries) {
    tar::Header h;
    h.name = e.name;
    h.typeflag = e.type;
    h.linkname = e.link;
    h.mode = 0644;
    h.size = e.type == tar::kTypeReg ? static_cast<int64_t>(e.data.size()) : 0;
    EXPECT_TRUE(tw.WriteHeader(h));
    if (e.type == tar::kTypeReg) {
      EXPECT_TRUE(tw.Write(e.data));
    }
  }
  // The tar stream sits inside the gzip stream, so it is finished first: what it writes on closing
  // still has to be compressed before the gzip trailer ends the data.
  EXPECT_TRUE(tw.Close());
  EXPECT_TRUE(gz.Close());
  return out.data();
}

const char* kChartYaml = "apiVersion: v2\nname: demo\nversion: 0.1.0\n";

TEST(LoadArchiveTest, UntrustedArchives) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    std::string error;  // empty: loads
  };
  // One byte over the per-file cap: 5 << 20 is 5242880, so this holds 5242881 bytes, while the
  // archive as a whole stays far below the total cap.
  std::string big(kMaxDecompressedFileSize + 1, 'x');
  std::vector<Case> cases = {
      {"Plain", {{"demo/Chart.yaml", kChartYaml}, {"demo/templates/a.yaml", "kind: A\n"}}, ""},
      {"ParentFolder", {{"demo/Chart.yaml", kChartYaml}, {"demo/../../etc/passwd", "x"}},
       "chart illegally references parent directory"},
      {"ParentTop", {{"../Chart.yaml", kChartYaml}}, "chart illegally references parent directory"},
      {"Absolute", {{"/demo/Chart.yaml", kChartYaml}}, "chart illegally contains absolute paths"},
      {"Symlink", {{"demo/Chart.yaml", kChartYaml}, {"demo/templates/x.yaml", "", tar::kTypeSymlink, "/etc/passwd"}},
       "chart archive holds a link: demo/templates/x.yaml"},
      {"HardLink", {{"demo/Chart.yaml", kChartYaml}, {"demo/values.yaml", "", tar::kTypeLink, "demo/Chart.yaml"}},
       "chart archive holds a link: demo/values.yaml"},
      {"FileTooLarge", {{"demo/Chart.yaml", kChartYaml}, {"demo/files/big", big}}, "larger than the maximum file size"},
      {"ChartYamlAtTop", {{"Chart.yaml", kChartYaml}}, "chart yaml not in base directory"},
      {"NoChartYaml", {{"demo/values.yaml", "a: 1\n"}}, "Chart.yaml file is missing"},
      {"BadVersion", {{"demo/Chart.yaml", "apiVersion: v2\nname: demo\nversion: one\n"}},
       "validation: chart.metadata.version \"one\" is invalid"},
      {"NoName", {{"demo/Chart.yaml", "apiVersion: v2\nversion: 1.0.0\n"}}, "validation: chart.metadata.name is required"},
      {"BadValues", {{"demo/Chart.yaml", kChartYaml}, {"demo/values.yaml", "a: [\n"}}, "cannot load values.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto loaded = LoadArchive(MakeArchive(c.entries));
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().Message();
      EXPECT_EQ((*loaded)->Name(), "demo");
      continue;
    }
    // ASSERT leaves the test here if the chart loads after all, since the next line reads an error
    // that would not exist.
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().Message().find(c.error), std::string::npos) << loaded.error().Message();
  }
}

TEST(LoadArchiveTest, TotalSizeIsCapped) {
  std::vector<Entry> entries = {{"demo/Chart.yaml", kChartYaml}};
  std::string chunk(kMaxDecompressedFileSize, 'y');
  // The total cap divided by the file cap is 20, and the loop includes its end, so 21 files of 5
  // MiB make 105 MiB. Each file is exactly at its own cap, which leaves the total as the limit
  // that is passed.
  for (int i = 0; i <= kMaxDecompressedChartSize / kMaxDecompressedFileSize; ++i) {
    entries.push_back({"demo/files/f" + std::to_string(i), chunk});
  }
  auto loaded = LoadArchive(MakeArchive(entries));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Message().find("decompressed chart is larger than the maximum size"), std::string::npos)
      << loaded.error().Message();
}

TEST(LoadArchiveTest, ArchiveRoundTripKeepsSubcharts) {
  peer::TempDir dir("qo-chart");
  auto path = testing_chart::CopyFixture("crossplane", dir.str());
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().Message();
  auto data = Archive(**c);
  ASSERT_TRUE(data) << data.error().Message();
  auto back = LoadArchive(*data);
  ASSERT_TRUE(back) << back.error().Message();
  std::vector<std::string> names;
  for (const auto& d : (*back)->dependencies) names.push_back(d->Name());
  // Sorted because the test makes no claim about the order in which subcharts load.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"common", "metrics", "rbac-manager"}));
  // .helmignore kept the backup file and the ignored folder out.
  for (const auto& f : (*c)->files) {
    EXPECT_EQ(f.name.find(".bak"), std::string::npos) << f.name;
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means that the
    // name begins with the folder.
    EXPECT_NE(f.name.rfind("ignored/", 0), 0u) << f.name;
  }
}

TEST(SplitManifestsTest, SeparatorsAndEmptyDocuments) {
  // Blanks around a separator belong to it, so neither the two spaces after "b: 2" nor the three
  // after the second "---" reach the documents.
  EXPECT_EQ(SplitManifests("a: 1\n---\nb: 2  \n---   \nc: 3\n"),
            (std::vector<std::string>{"a: 1", "b: 2", "c: 3"}));
  // As with helm, blanks after a separator swallow the line break a second
  // separator needs.
  EXPECT_EQ(SplitManifests("a: 1\n---\n\n---\nb: 2"), (std::vector<std::string>{"a: 1", "---\nb: 2"}));
  // A separator at the very start leaves an empty piece before it, which is dropped.
  EXPECT_EQ(SplitManifests("---\na: 1"), (std::vector<std::string>{"a: 1"}));
  EXPECT_TRUE(SplitManifests("  \n").empty());
}

// The --set pairs of this table go to helm and to our parser; the values the
// chart then sees must be the same.
TEST(SetSyntaxTest, SameValuesAsHelm) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  peer::TempDir dir("qo-chart");
  dir.Put("dump/Chart.yaml", "apiVersion: v2\nname: dump\nversion: 0.1.0\n");
  // The defaults give the pairs something to act on: a.b is replaced or nulled while a.c stays,
  // and list has two items, so setting list[3] leaves a gap at index 2.
  dir.Put("dump/values.yaml", "a:\n  b: default\n  c: keep\nlist: [x, y]\nf: 1.5\n");
  // toJson puts the whole value tree into a single manifest, so comparing that one document
  // compares all values.
  dir.Put("dump/templates/values.yaml", "kind: Values\nvalues: {{ toJson .Values }}\n");
  std::vector<std::vector<std::string>> table = {
      {"a.b=null"},
      {"a.b=~"},
      {"a.b=NULL,a.c=True"},
      {"x\\.y=escaped", "deep.er\\.key.z=1"},
      {"list[1]=z", "list[3]=w"},
      {"items[0].name=one,items[0].port=80", "items[1].name=two"},
      {"nums=007", "zero=0", "neg=-12", "float=3.25", "big=9223372036854775807", "exp=1e3"},
      {"l={a,b,c}", "empty="},
      {"quoted=a\\,b", "spaces=hello world"},
      {"nested[0][1]=n"},
      {"a=scalar"},
  };
  for (const auto& sets : table) {
    std::string label;
    for (const auto& s : sets) label += s + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args;
    Values user = Values::object();
    for (const auto& s : sets) {
      args.push_back("--set");
      args.push_back(s);
      // The pairs of a row go into the same object one after another, so later ones build on
      // earlier ones, as with repeated --set options.
      ASSERT_TRUE(ParseInto(s, user));
    }
    auto both = testing_chart::RenderBoth(helm, dir.Path("dump"), args, user);
    ASSERT_TRUE(both) << both.error().Message();
    // Both sizes are asserted, not just expected, because element 0 is read below.
    ASSERT_EQ(both->first.size(), 1u);
    ASSERT_EQ(both->second.size(), 1u);
    EXPECT_EQ(both->first[0].doc.dump(), both->second[0].doc.dump());
  }
}

TEST(SetSyntaxTest, Errors) {
  struct Case {
    std::string in, error;
  };
  // The last row fails on its second pair: a is already the number 1 when a.b needs a table there.
  for (const auto& c : std::vector<Case>{
           {"a", "key \"a\" has no value"},
           {"a,b=1", "key \"a\" has no value (cannot end with ,)"},
           {"a[x]=1", "error parsing index"},
           {"a[-1]=1", "negative -1 index not allowed"},
           {"a[70000]=1", "greater than maximum supported index"},
           {"l={a,b", "list must terminate with '}'"},
           {"a=1,a.b=2", "interface conversion"},
       }) {
    SCOPED_TRACE(c.in);
    auto v = ParseSet(c.in);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().Message().find(c.error), std::string::npos) << v.error().Message();
  }
}

TEST(CoalesceTest, NullsRemoveDefaultsAndGlobalsFlowDown) {
  auto c = std::make_shared<Chart>();
  c->metadata = Metadata{.name = "top", .version = "1.0.0", .api_version = "v2"};
  // The table under "sub" overrides defaults of the chart of that name: x is set on both sides, y
  // in the child alone.
  c->values = {{"a", {{"b", 1.0}, {"c", 2.0}}}, {"global", {{"g", "top"}}}, {"sub", {{"x", "parent"}}}};
  auto sub = std::make_shared<Chart>();
  sub->metadata = Metadata{.name = "sub", .version = "1.0.0", .api_version = "v2"};
  sub->values = {{"x", "child"}, {"y", "child"}, {"global", {{"g", "child"}, {"h", "child"}}}};
  c->dependencies.push_back(sub);
  auto v = CoalesceValues(*c, {{"a", {{"b", nullptr}}}, {"new", nullptr}});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE((*v)["a"].contains("b"));
  EXPECT_EQ((*v)["a"]["c"], 2.0);
  EXPECT_TRUE(v->contains("new"));  // a null for a key the chart lacks stays
  EXPECT_EQ((*v)["sub"]["x"], "parent");
  EXPECT_EQ((*v)["sub"]["y"], "child");
  // g is set by both charts and h by the child alone, so the two checks show that the parent's
  // global wins and that the child's own globals survive.
  EXPECT_EQ((*v)["sub"]["global"]["g"], "top");
  EXPECT_EQ((*v)["sub"]["global"]["h"], "child");
}

}  // namespace
}  // namespace qo::chart
