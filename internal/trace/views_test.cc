/*
 * Pins the text and cells that the trace widgets produce, using canned answers and a fixed time.
 * Answers enter through model.tree.Update, the tree's SetRect turns the model into lines, and the
 * widgets beside it read those lines, so the tree is laid out before a row is checked. The
 * time-line tests share a fixture that draws to a screen and turns cell styles into letters. The
 * table tests read cell text from the table content, and the text helpers are called directly.
 * Colour tags belong to the expected strings unless StripTags removes them.
 */
#include "internal/trace/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/trace/trace_fixture.h"

namespace qo::trace::views {
namespace {

using namespace std::chrono_literals;
using testfixture::Answer;
using testfixture::At;

// The cases sit around the ages where the form changes: seconds below 2 minutes, minutes with
// seconds below 10 minutes, minutes alone below 3 hours, hours with minutes below 8 hours, hours
// alone below 2 days, days with hours below 8 days, days alone below 2 years. Parts are cut off,
// not rounded, so 3 h less 1 s is 179m.
TEST(ShortAge, KubernetesForms) {
  struct Case {
    std::chrono::nanoseconds age;
    std::string want;
  };
  std::vector<Case> cases = {
      {-2s, "<invalid>"}, {-1s, "0s"},     {0s, "0s"},         {119s, "119s"},    {120s, "2m"},
      {150s, "2m30s"},    {599s, "9m59s"}, {600s, "10m"},      {3h - 1s, "179m"}, {3h, "3h"},
      {3h + 5min, "3h5m"}, {8h, "8h"},     {47h, "47h"},       {48h, "2d"},       {49h, "2d1h"},
      {8 * 24h, "8d"},    {729 * 24h, "729d"}, {730 * 24h, "2y"}, {731 * 24h, "2y1d"}, {8 * 365 * 24h, "8y"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortAge(c.age), c.want) << c.age.count();
}

// A tree of the given answers, laid out in a box of `rows` lines.
struct Fixture {
  // The member order matters: the tree refers to model.tree, and the time line keeps references to
  // the model and the tree, so both must be built before it and outlive it.
  App model{{}, {}, {}};
  std::shared_ptr<Tree> tree = std::make_shared<Tree>(model.tree);
  Time now = At("10:00:00");
  // The clock reads `now` through `this` at each call, so a copied or moved fixture would leave
  // its time line reading the old object.
  TimeLine timeline{model, *tree, [this] { return now; }};

  explicit Fixture(std::vector<v1alpha2::QueryResponseObject> answer, int rows = 5) {
    model.tree.Update(std::move(answer));
    // Comes after Update, because placing the tree is what lays out its lines; the time line looks
    // its resources up by those lines.
    tree->SetRect(0, 0, 30, rows);
    timeline.SetRect(0, 0, 20, rows);
    tree->AddScroller({&timeline});
  }
  // Row `y` of the time line: one letter per column (see Style).
  std::string Row(int y) {
    // A new screen for each call keeps cells of an earlier draw out of the result, so two calls
    // can be compared after a change of selection or fixed time. `y` must stay below the 5 screen
    // lines.
    tui::Screen s(20, 5);
    timeline.Draw(s);
    std::string out;
    for (int x = 0; x < 20; ++x) out += Letter(s.GetContent(x, y));
    return out;
  }
  // "<", ">", "|" grid, "." before creation, "d" deleted, "n" not synced,
  // "s" synced not ready, "r" synced and ready; upper case on the selected
  // line's styles.
  static char Letter(const tui::Cell& c) {
    // Markers and grid are recognised by their rune before the background is looked at, so such a
    // column hides the history state beneath it.
    if (c.rune == U'<' || c.rune == U'>') return static_cast<char>(c.rune);
    if (c.rune == U'│') return '|';
    for (int sel = 0; sel < 2; ++sel) {
      const tui::Style* st = sel ? kTimeLineSelectedStyles : kTimeLineStyles;
      const char* letters = sel ? "..DNSR" : "..dnsr";
      for (int i = 2; i < 7; ++i) {
        // Style i gives letter i - 1, so style 4 (not synced) is "n" or "N". The ordinary styles
        // are tried first, so upper case appears only where the selected background differs from
        // the ordinary ones.
        if (c.style.bg == st[i].bg && (i != 2 || c.style.bg.IsNone())) return letters[i - 1 > 0 ? i - 1 : 0];
      }
    }
    return '?';
  }
};

TEST(TimeLine, MapsTimeToColumnsAndPaintsHistory) {
  // Created at 09:59:57, synced since 09:59:58, ready since 09:59:59; the
  // time line is 20 columns of one second each (scale 10 s).
  Fixture f({Answer("a", "v1", "ConfigMap", "", "a")
                 .Created("2024-05-01T09:59:57Z")
                 .Synced("True", "2024-05-01T09:59:58Z")
                 .Ready("True", "2024-05-01T09:59:59Z")
                 .Build()});
  // Column 19 is the right edge and stands for now; at one second per column, a time 3 s ago lands
  // on 19 - 3 = 16. Hence N, S and R at 16, 17 and 18 in the first row, with the grid line
  // covering 19.
  EXPECT_EQ(f.timeline.MapTS(f.now, 0, 20), 19);
  EXPECT_EQ(f.timeline.MapTS(f.now - 3s, 0, 20), 16);
  EXPECT_EQ(f.timeline.MapTS(f.now + 500ms, 0, 20), 19) << "less than a column after now stays at the edge";
  EXPECT_EQ(f.timeline.MapY(16, 0, 20), f.now - 3s);
  // Grid lines on the multiples of 10 s: now (10:00:00) and 09:59:50.
  EXPECT_EQ(f.Row(0), ".........|......NSR|") << "the first line is current";
  EXPECT_EQ(f.Row(1), ".........|.........|") << "rows without a resource keep the grid";
}

TEST(TimeLine, MarkersForResourcesOutsideTheWindow) {
  Fixture f({Answer("late", "v1", "ConfigMap", "", "late").Created("2024-05-01T10:00:30Z").Build(),
             Answer("gone", "v1", "ConfigMap", "", "gone")
                 .Created("2024-05-01T09:00:00Z")
                 .Deleted("2024-05-01T09:30:00Z")
                 .Build(),
             Answer("mid", "v1", "ConfigMap", "", "mid")
                 .Created("2024-05-01T09:00:00Z")
                 .Deleted("2024-05-01T09:59:55Z")
                 .Synced("True", "2024-05-01T09:00:00Z")
                 .Build()});
  // The window spans 09:59:41 to 10:00:00. The third resource was deleted 5 s ago, so its "d"
  // cells start at column 19 - 5 = 14; before that it shows "s", since it has no Ready condition.
  EXPECT_EQ(f.Row(0), ".........|.........>") << "created after the right edge";
  EXPECT_EQ(f.Row(1), "<dddddddd|ddddddddd|") << "deleted before the left edge";
  EXPECT_EQ(f.Row(2), "sssssssss|ssssddddd|") << "deleted inside the window, 5 s ago";
  // Moving the current line changes which row uses the selected styles.
  tui::Screen s(30, 5);
  f.tree->Draw(s);
  f.tree->InputHandler(term::Key{term::KeyType::kRune, U'j', false}, [](tui::PrimitivePtr) {});
  EXPECT_EQ(f.timeline.GetSelected(), 1);
  EXPECT_EQ(f.Row(1), "<DDDDDDDD|DDDDDDDDD|");
}

TEST(TimeLine, FixedTimeMovesTheWindow) {
  Fixture f({Answer("a", "v1", "ConfigMap", "", "a").Created("2024-05-01T09:59:57Z").Build()});
  f.model.time_line.fixed_time = At("09:59:50");
  EXPECT_EQ(f.Row(0), ".........|.........>") << "created after the fixed right edge";
  // Column 19 is now 09:59:58, so creation one second earlier falls on 18 and the grid lines on 11
  // and 1. The fixture's clock stays at 10:00:00; the shift comes from the fixed time alone.
  f.model.time_line.fixed_time = At("09:59:58");
  EXPECT_EQ(f.Row(0), ".|.........|......NN") << "the grid marks 09:59:50 and 09:59:40";
}

TEST(Cells, ConditionTexts) {
  struct Case {
    std::string label;
    Answer answer;
    // `message_column` is the status table's own text: in these cases it is filled only for a
    // False condition, with the message, or the reason when there is no message. `synced_message`
    // joins both and also appears for True and Unknown.
    std::string synced_status, synced_type, synced_message, message_column;
  };
  std::vector<Case> cases = {
      {"false with message and reason",
       Answer("a", "v1", "X", "", "a").Condition("Synced", "False", "", "ReconcileError", "boom"), "[violet] False ",
       "[darkgrey]Synced", "boom (ReconcileError)", "boom"},
      {"false without message", Answer("a", "v1", "X", "", "a").Condition("Synced", "False", "", "ReconcileError"),
       "[violet] False ", "[darkgrey]Synced", "ReconcileError", "ReconcileError"},
      {"package: installed stands in",
       Answer("a", "v1", "X", "", "a").Condition("Installed", "True", "", "ActivePackageRevision"),
       "[#17e1cf] True  ", "[darkgrey]Installed", "ActivePackageRevision", ""},
      {"unknown with a reason counts as set",
       Answer("a", "v1", "X", "", "a").Condition("Synced", "Unknown", "", "Pending").Condition("Installed", "True", ""),
       "[#626262]Unknown", "[darkgrey]Synced", "Pending", ""},
      {"no status", Answer("a", "v1", "X", "", "a"), "[#626262]  n/a  ", "[darkgrey]", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    App model({}, {}, {});
    auto objs = model.tree.Update({c.answer.Build()});
    const Object& o = *objs[0];
    auto set = cells::FirstSet(o, cells::kSyncedTypes);
    // Width 7 is the length of "Unknown", which therefore fits uncut. "True" leaves three blanks
    // to share, and the odd one goes to the right.
    EXPECT_EQ(cells::Status(set, 7), c.synced_status);
    EXPECT_EQ(cells::Type(set, cells::kSyncedTypes), c.synced_type);
    EXPECT_EQ(cells::Message(set), c.synced_message);
    Tree tree(model.tree);
    tree.SetRect(0, 0, 30, 3);
    Status status(tree);
    EXPECT_EQ(status.GetContent()->GetCell(0, 3).text, c.message_column);
  }
  EXPECT_EQ(cells::Shorten(7, "False"), " False ");
  // The two dots count towards the width: 5 - 2 = 3 characters of the text remain.
  EXPECT_EQ(cells::Shorten(5, "Unknown"), "Unk..");
  EXPECT_EQ(cells::Shorten(0, "x"), "x");
}

TEST(Cells, ProgressBar) {
  // The resource counts itself along with its children: a and b are ready, xr and c are not. The
  // leading blank plus 12 cells is as wide as a leaf's 13 blanks, which keeps the column aligned.
  auto xr = Answer("xr", "v1", "X", "", "xr").Ready("False", "");
  xr.Child(Answer("a", "v1", "Y", "", "a").Ready("True", ""));
  xr.Child(Answer("b", "v1", "Y", "", "b").Ready("True", ""));
  xr.Child(Answer("c", "v1", "Y", "", "c").Ready("False", ""));
  App model({}, {}, {});
  auto objs = model.tree.Update({xr.Build()});
  std::string bar = tui::StripTags(cells::Progress(*objs[0]));
  EXPECT_EQ(bar, " ██████░░░░░░") << "2 of 4 ready: 6 of 12 cells";
  EXPECT_EQ(cells::Progress(*objs[0]->children[0]), std::string(13, ' ')) << "a leaf has no bar";
  std::string tagged = cells::Progress(*objs[0]);
  // Position 0 is the leading blank, so the first colour tag, nine characters long, starts at 1.
  EXPECT_EQ(tagged.substr(1, 9), "[#5a56e0]") << "the gradient starts at its first colour";
}

TEST(Details, DescribeTheCurrentResource) {
  App model({}, {}, {});
  model.tree.Update({Answer("a", "s3.aws/v1", "Bucket", "", "logs")
                         .Created("2024-05-01T09:58:30Z")
                         .Condition("Synced", "False", "", "ReconcileError", "denied")
                         .Build(),
                     Answer("b", "v1", "ConfigMap", "ns", "cm")
                         .Created("2024-05-01T09:00:00Z")
                         .Deleted("2024-05-01T09:59:00Z")
                         .Build()});
  auto tree = std::make_shared<Tree>(model.tree);
  Details details(*tree, [] { return At("10:00:00"); });
  // Fetches the cell anew at each call, so one Details object follows the tree from the root to
  // the first and second resource without being rebuilt.
  auto cell = [&](int r, int c) { return details.GetContent()->GetCell(r, c).text; };
  EXPECT_EQ(cell(0, 0), "") << "the root as current node: all blank, labels too";
  tree->SetRect(0, 0, 30, 5);
  EXPECT_EQ(cell(0, 0), "Kind");
  EXPECT_EQ(details.GetContent()->GetCell(0, 0).align, tui::kAlignRight);
  EXPECT_EQ(cell(0, 1), "Bucket [darkgrey]Group[-] s3.aws");
  EXPECT_EQ(cell(1, 1), "logs") << "a cluster-scoped resource shows its bare name";
  // The 9 characters of the name and 51 blanks fill 60 columns.
  EXPECT_EQ(cell(2, 1), "team/ctp1" + std::string(51, ' '));
  EXPECT_EQ(cell(3, 1), "90s [darkgrey]ago");
  EXPECT_EQ(cell(0, 2), "[darkgrey]Synced");
  EXPECT_EQ(cell(0, 3), "[violet] False ");
  EXPECT_EQ(cell(0, 6), "denied (ReconcileError)");
  EXPECT_EQ(cell(1, 2), "[darkgrey]Ready");
  EXPECT_EQ(cell(1, 3), "[#626262]  n/a  ") << "Ready and Healthy unknown without a reason: none set";
  tree->InputHandler(term::Key{term::KeyType::kDown, 0, false}, [](tui::PrimitivePtr) {});
  EXPECT_EQ(cell(1, 1), "ns/cm");
  // Ages count back from the injected 10:00:00: one hour is still given in minutes, being below 3
  // h, and one minute in seconds, being below 2 minutes.
  EXPECT_EQ(cell(3, 1), "60m ago   [darkgrey]Deleted[-] 60s [darkgrey]ago");
}

TEST(YAML, WithoutManagedFieldsAndTitled) {
  json::Value obj = {{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", "cm"}, {"managedFields", json::Value::array({{{"manager", "x"}}})}}},
                     {"data", {{"list", "[a]"}, {"n", "1"}}}};
  std::string text = RenderYAML(obj);
  // Tags surround the keys, so "apiVersion: v1" can be found only once they are stripped; the
  // colour check further down needs the tagged text.
  std::string plain = tui::StripTags(text);
  EXPECT_EQ(plain.find("managedFields"), std::string::npos) << plain;
  EXPECT_NE(plain.find("apiVersion: v1\n"), std::string::npos) << plain;
  // Without the quotes YAML would read [a] as a sequence instead of a string.
  EXPECT_NE(plain.find("list: '[a]'"), std::string::npos) << "brackets in values stay text: " << plain;
  EXPECT_NE(text.find("[#f92672]apiVersion[-]"), std::string::npos) << text;
  EXPECT_TRUE(obj["metadata"].contains("managedFields")) << "the object itself is unchanged";
  EXPECT_EQ(tui::StripTags(RenderYAML(json::Value::array())), "[]\n");

  Object o;
  o.kind = "Bucket";
  o.name = "logs";
  o.control_plane = {"team", "ctp1"};
  EXPECT_EQ(NewYAML(o, "")->GetTitle(), " [::b]Bucket[::-] /logs [darkgray]in ControlPlane[-] team/ctp1 ");
}

}  // namespace
}  // namespace qo::trace::views
