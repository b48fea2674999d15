/*
 * Checks a printer made by NewPrinter by comparing the exact text it writes. Each test builds a
 * Fixture, which hands the printer two in-memory writers, calls it, and then reads both back:
 * messages belong on the information writer, results on the other. Most tests loop over a table of
 * cases, each with a new Fixture, so no output carries over between cases. The cases vary format,
 * pretty mode and terminal colours, and expect tables, JSON, YAML or expanded templates. Terminal
 * state comes from a fake that PrinterTest installs for the duration of a test.
 */
#include "internal/qoterm/printer.h"

#include <gtest/gtest.h>

#include "lib/term/terminal.h"

namespace qo::qoterm {
namespace {

// The timestamp has no omit option, so an absent one is written as null in JSON. The YAML cases
// depend on this null being dropped or kept.
struct Meta {
  std::string name;
  std::optional<std::string> creation_timestamp;
  static constexpr auto kFields =
      json::Fields(json::Field(&Meta::name, "name"), json::Field(&Meta::creation_timestamp, "creationTimestamp"));
};

// Only note is left out when empty. An empty note therefore disappears from JSON and YAML.
struct Thing {
  Meta metadata;
  std::string note;
  int age = 0;
  static constexpr auto kFields = json::Fields(json::Field(&Thing::metadata, "metadata"),
                                               json::Field(&Thing::note, "note", json::kOmitEmpty),
                                               json::Field(&Thing::age, "age"));
};

// A result whose templates use Go field names, as `{{.ASCIIText}}`.
struct TreeOutput {
  // This one field has three names: ascii in C++, asciiText in JSON and YAML, and ASCIIText in
  // templates. A template that used either of the other two would not match the record built
  // below.
  std::string ascii;
  static constexpr auto kFields = json::Fields(json::Field(&TreeOutput::ascii, "asciiText"));
};
// Builds the record a template reads, apart from kFields, so the template name can differ from the
// JSON name.
lib_template::Value ToTemplateValue(const TreeOutput& t) {
  auto r = std::make_shared<lib_template::Record>("*tree.treeOutput");
  r->Set("ASCIIText", t.ascii);
  return lib_template::Value(std::shared_ptr<const lib_template::Object>(r));
}

// Returns two cells whatever the header holds. With the single header N, the unknown format case
// shows the table growing a second column under an empty heading.
std::vector<std::string> ThingRow(const Thing& t) { return {t.metadata.name, std::to_string(t.age)}; }

struct Fixture {
  // With quiet set, the printer gets a discarding writer and info is attached to nothing, so info
  // stays empty whatever is printed. The result writer is the same in both modes.
  explicit Fixture(std::string_view format, bool pretty, bool quiet = false) {
    info = std::make_shared<BufferWriter>();
    result = std::make_shared<BufferWriter>();
    printer = NewPrinter(quiet ? DiscardWriter() : std::shared_ptr<Writer>(info), result, format, pretty);
  }
  std::shared_ptr<BufferWriter> info;
  std::shared_ptr<BufferWriter> result;
  std::shared_ptr<Printer> printer;
};

enum class ColorDepth { kNone, kANSI256, kTrueColor };

// Standard output as a console showing `depth` colours on a dark or light
// background (no console for kNone).
class PrinterTest : public ::testing::Test {
 protected:
  // Starts from a new FakeTerminal so that nothing stays from the previous case. Otherwise
  // COLORTERM set by a true colour case would still be there for a later case that expects 256
  // colours or none.
  void SetColors(ColorDepth depth, bool dark) {
    fake_ = term::FakeTerminal();
    fake_.dark = dark;
    // 1 is the descriptor of standard output.
    if (depth != ColorDepth::kNone) fake_.consoles.insert(1);
    if (depth == ColorDepth::kTrueColor) fake_.env["COLORTERM"] = "truecolor";
    if (depth == ColorDepth::kANSI256) fake_.env["TERM"] = "xterm-256color";
  }
  // Must stay declared before scoped_, which is built from it and has to be destroyed first.
  term::FakeTerminal fake_;
  term::ScopedTerminal scoped_{fake_};
};

TEST_F(PrinterTest, MessagesPlainAndPretty) {
  struct Case {
    std::string name;
    bool pretty;
    ColorDepth depth;
    std::function<void(Printer&)> call;
    std::string want;
  };
  // In the Print case, "a", "b", 1, 2, "c" gives "ab1 2c": only 1 and 2 are neighbours with no
  // string between or beside them, so only they get a space. Colour sequences starting 38;2 carry
  // red, green and blue, while 38;5 carries a palette index. Success colours each value on its own
  // and leaves the space between them uncoloured.
  std::vector<Case> cases = {
      {"plain info", false, ColorDepth::kNone, [](Printer& p) { p.PrintInfo("found", 3, "items"); },
       "INFO: found 3 items\n"},
      {"plain success", false, ColorDepth::kNone, [](Printer& p) { p.PrintSuccess("done"); }, "SUCCESS: done\n"},
      {"plain warning", false, ColorDepth::kNone, [](Printer& p) { p.PrintWarning("careful", 1.5); },
       "WARNING: careful 1.5\n"},
      {"plain error", false, ColorDepth::kNone, [](Printer& p) { p.PrintError("bad"); }, "ERROR: bad\n"},
      {"plain never colours even when colour is possible", false, ColorDepth::kTrueColor,
       [](Printer& p) { p.PrintWarning("w"); }, "WARNING: w\n"},
      {"print spaces only between non-strings", false, ColorDepth::kNone,
       [](Printer& p) { p.Print("a", "b", 1, 2, "c"); }, "ab1 2c"},
      {"println spaces everywhere", false, ColorDepth::kNone, [](Printer& p) { p.Println("a", "b", 1); },
       "a b 1\n"},
      {"printf", false, ColorDepth::kNone, [](Printer& p) { p.Printf("%s=%d", "x", 4); }, "x=4"},
      {"printfln", false, ColorDepth::kNone, [](Printer& p) { p.Printfln("%q", "x"); }, "\"x\"\n"},
      {"pretty info is uncoloured", true, ColorDepth::kTrueColor, [](Printer& p) { p.PrintInfo("a", "b"); },
       "ℹ️ a b\n"},
      {"pretty success colours each value", true, ColorDepth::kTrueColor,
       [](Printer& p) { p.PrintSuccess("a", "b"); },
       "🙌 \x1b[38;2;148;207;150ma\x1b[0m \x1b[38;2;148;207;150mb\x1b[0m\n"},
      {"pretty warning", true, ColorDepth::kANSI256, [](Printer& p) { p.PrintWarning("w"); },
       "⚠️ \x1b[38;5;222mw\x1b[0m\n"},
      {"pretty error on a light background", true, ColorDepth::kTrueColor, [](Printer& p) { p.PrintError("e"); },
       "⛔ \x1b[38;2;244;67;54me\x1b[0m\n"},
      {"pretty without colour support", true, ColorDepth::kNone, [](Printer& p) { p.PrintError("e"); },
       "⛔ e\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The background follows from the case name: a name containing "light" gets a light one, any
    // other a dark one. Renaming a case can therefore change the colours it should expect.
    SetColors(c.depth, c.name.find("light") == std::string::npos);
    Fixture f("default", c.pretty);
    c.call(*f.printer);
    EXPECT_EQ(f.info->Text(), c.want);
    // Messages must leave the result writer untouched, or they would mix with output that is piped
    // onwards.
    EXPECT_EQ(f.result->Text(), "");
  }
}

// PrintResult writes its values as plain text even for json and yaml: "r" and 1 become "r 1",
// without quotes or brackets. The format matters only for objects.
TEST_F(PrinterTest, MessagesGoToInformationWriterInEveryFormat) {
  for (std::string format : {"default", "json", "yaml"}) {
    Fixture f(format, false);
    f.printer->PrintInfo("i");
    f.printer->PrintResult("r", 1);
    EXPECT_EQ(f.info->Text(), "INFO: i\n") << format;
    EXPECT_EQ(f.result->Text(), "r 1\n") << format;
  }
  Fixture quiet("default", false, true);
  quiet.printer->PrintInfo("i");
  quiet.printer->PrintResult("r");
  EXPECT_EQ(quiet.info->Text(), "");
  EXPECT_EQ(quiet.result->Text(), "r\n");
}

TEST_F(PrinterTest, Tables) {
  std::vector<Thing> two = {{{"ann", std::nullopt}, "", 41}, {{"bo", std::nullopt}, "", 7}};
  std::vector<Thing> none;
  Thing one{{"ann", std::nullopt}, "", 41};
  struct Case {
    std::string name;
    bool pretty;
    std::function<Status(Printer&)> call;
    std::string want;
  };
  // A column is as wide as its widest cell or heading plus one space on each side: NAME has 4
  // characters, so its border has 6 dashes. An empty list still gets its header rule, followed
  // directly by the bottom border.
  std::vector<Case> cases = {
      {"ascii list", false, [&](Printer& p) { return p.PrintObject(two, {"NAME", "AGE"}, ThingRow); },
       "+------+-----+\n"
       "| NAME | AGE |\n"
       "+------+-----+\n"
       "| ann  | 41  |\n"
       "| bo   | 7   |\n"
       "+------+-----+\n"},
      {"rounded list", true, [&](Printer& p) { return p.PrintObject(two, {"NAME", "AGE"}, ThingRow); },
       "╭──────┬─────╮\n"
       "│ NAME │ AGE │\n"
       "├──────┼─────┤\n"
       "│ ann  │ 41  │\n"
       "│ bo   │ 7   │\n"
       "╰──────┴─────╯\n"},
      {"empty list keeps the header", false,
       [&](Printer& p) { return p.PrintObject(none, {"NAME", "AGE"}, ThingRow); },
       "+------+-----+\n"
       "| NAME | AGE |\n"
       "+------+-----+\n"
       "+------+-----+\n"},
      {"rounded empty list", true, [&](Printer& p) { return p.PrintObject(none, {"NAME"}, ThingRow); },
       "╭──────╮\n"
       "│ NAME │\n"
       "├──────┤\n"
       "╰──────╯\n"},
      {"single object is one row", false, [&](Printer& p) { return p.PrintObject(one, {"NAME", "AGE"}, ThingRow); },
       "+------+-----+\n"
       "| NAME | AGE |\n"
       "+------+-----+\n"
       "| ann  | 41  |\n"
       "+------+-----+\n"},
      {"wide characters measured by display width", false,
       [&](Printer& p) {
         // Each of the two characters takes two columns, so the cell is 4 wide and the border 6.
         // Counting characters would give 4 dashes, and counting UTF-8 bytes would give 8.
         std::vector<Thing> w = {{{"日本", std::nullopt}, "", 1}};
         return p.PrintObject(w, {"N", "A"}, ThingRow);
       },
       "+------+---+\n"
       "| N    | A |\n"
       "+------+---+\n"
       "| 日本 | 1 |\n"
       "+------+---+\n"},
      {"a cell with a line break makes its row taller", false,
       [&](Printer& p) {
         // Width comes from the longest single line, not the whole cell: "second line" has 11
         // characters, which gives 13 dashes. The other cell is padded with a blank on the extra
         // line.
         return p.PrintObject(one, {"NAME", "NOTE"},
                              [](const Thing&) { return std::vector<std::string>{"ann", "first\nsecond line"}; });
       },
       "+------+-------------+\n"
       "| NAME | NOTE        |\n"
       "+------+-------------+\n"
       "| ann  | first       |\n"
       "|      | second line |\n"
       "+------+-------------+\n"},
      {"short rows get empty cells", false,
       [&](Printer& p) {
         // The row function returns one cell for three headings, so the missing cells are blank
         // and the heading alone sets those column widths.
         return p.PrintObject(two, {"NAME", "AGE", "NOTE"},
                              [](const Thing& t) { return std::vector<std::string>{t.metadata.name}; });
       },
       "+------+-----+------+\n"
       "| NAME | AGE | NOTE |\n"
       "+------+-----+------+\n"
       "| ann  |     |      |\n"
       "| bo   |     |      |\n"
       "+------+-----+------+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("default", c.pretty);
    // ASSERT_TRUE leaves the whole test on failure, so later cases are not run.
    ASSERT_TRUE(c.call(*f.printer));
    EXPECT_EQ(f.result->Text(), c.want);
    EXPECT_EQ(f.info->Text(), "");
  }
}

TEST_F(PrinterTest, PrettyTableHeaderTakesAccentColour) {
  // The escape sequences around N must not count towards the column width: the border still has 3
  // dashes, for one letter and two spaces.
  SetColors(ColorDepth::kTrueColor, true);
  Fixture f("default", true);
  std::vector<Thing> none;
  ASSERT_TRUE(f.printer->PrintObject(none, {"N"}, ThingRow));
  EXPECT_EQ(f.result->Text(), "╭───╮\n│ \x1b[38;2;175;126;253mN\x1b[0m │\n├───┤\n╰───╯\n");
}

TEST_F(PrinterTest, JSONAndYAML) {
  std::vector<Thing> two = {{{"a<b>&c", std::nullopt}, "n", 1}, {{"d", std::nullopt}, "", 2}};
  Thing one{{"x", std::nullopt}, "", 3};
  Thing stamped{{"x", "2024-01-01T00:00:00Z"}, "", 3};
  std::vector<Thing> none;
  struct Case {
    std::string name;
    std::string format;
    bool pretty;
    std::function<Status(Printer&)> call;
    std::string want;
  };
  // JSON keeps the order of kFields, with metadata first, whereas YAML sorts its keys, with age
  // first. YAML drops a null creationTimestamp only from a single object, so the same Thing inside
  // a list of one keeps it. Pretty mode indents JSON from PrintObject but not from
  // PrintObjectTemplate.
  std::vector<Case> cases = {
      {"compact json escapes html", "json", false,
       [&](Printer& p) { return p.PrintObject(two, {"X"}, ThingRow); },
       R"([{"metadata":{"name":"a\u003cb\u003e\u0026c","creationTimestamp":null},"note":"n","age":1},)"
       R"({"metadata":{"name":"d","creationTimestamp":null},"age":2}])"
       "\n"},
      {"indented json when pretty", "json", true, [&](Printer& p) { return p.PrintObject(one, {"X"}, ThingRow); },
       "{\n  \"metadata\": {\n    \"name\": \"x\",\n    \"creationTimestamp\": null\n  },\n  \"age\": 3\n}\n"},
      {"template with json is compact also when pretty", "json", true,
       [&](Printer& p) { return p.PrintObjectTemplate(one, "{{.ignored}}"); },
       R"({"metadata":{"name":"x","creationTimestamp":null},"age":3})"
       "\n"},
      {"empty list as json", "json", false, [&](Printer& p) { return p.PrintObject(none, {"X"}, ThingRow); },
       "[]\n"},
      {"yaml single object drops a null creationTimestamp", "yaml", false,
       [&](Printer& p) { return p.PrintObject(one, {"X"}, ThingRow); }, "age: 3\nmetadata:\n  name: x\n"},
      {"yaml keeps a set creationTimestamp", "yaml", false,
       [&](Printer& p) { return p.PrintObject(stamped, {"X"}, ThingRow); },
       "age: 3\nmetadata:\n  creationTimestamp: \"2024-01-01T00:00:00Z\"\n  name: x\n"},
      {"yaml list keeps it", "yaml", false,
       [&](Printer& p) { return p.PrintObject(std::vector<Thing>{one}, {"X"}, ThingRow); },
       "- age: 3\n  metadata:\n    creationTimestamp: null\n    name: x\n"},
      {"yaml template ignores the template", "yaml", false,
       [&](Printer& p) { return p.PrintObjectTemplate(one, "{{"); }, "age: 3\nmetadata:\n  name: x\n"},
      {"unknown format gives tables", "xml", false,
       [&](Printer& p) { return p.PrintObject(one, {"N"}, ThingRow); },
       "+---+---+\n| N |   |\n+---+---+\n| x | 3 |\n+---+---+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.format, c.pretty);
    // Success also matters for the YAML case with the template "{{", which would not parse: it
    // shows that the template is never read in that format.
    ASSERT_TRUE(c.call(*f.printer));
    EXPECT_EQ(f.result->Text(), c.want);
  }
}

TEST_F(PrinterTest, JSONErrorsWriteNothing) {
  Fixture f("json", false);
  // JSON has no way to write NaN, so encoding this value has to fail. The empty result text shows
  // that the failure comes before anything reaches the writer.
  json::Value bad = std::nan("");
  auto st = f.printer->PrintObject(bad, {}, [](const json::Value&) { return std::vector<std::string>{}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(f.result->Text(), "");
}

TEST_F(PrinterTest, TemplateSeesTheTypesOwnFieldNames) {
  // The line break and the angle brackets tell the formats apart: JSON escapes both, YAML uses a
  // block whose |- marks a text without a final line break, and the template prints them as they
  // are. Each output ends with one added newline.
  TreeOutput tree{"root\n└── dep <v1>"};
  struct Case {
    std::string format;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"default", "root\n└── dep <v1>\n"},
                                         {"json", "{\"asciiText\":\"root\\n└── dep \\u003cv1\\u003e\"}\n"},
                                         {"yaml", "asciiText: |-\n  root\n  └── dep <v1>\n"}}) {
    Fixture f(c.format, true);
    ASSERT_TRUE(f.printer->PrintObjectTemplate(tree, "{{.ASCIIText}}"));
    EXPECT_EQ(f.result->Text(), c.want) << c.format;
  }
}

TEST_F(PrinterTest, TemplateThroughAligner) {
  json::Value data = json::Value::parse(R"({"items":[{"n":"a","v":"1"},{"n":"longer name","v":"22"}]})");
  struct Case {
    std::string name;
    std::string tmpl;
    std::string want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"aligned columns at least 8 wide, then a newline", "NAME\tVALUE\n{{range .items}}{{.n}}\t{{.v}}\n{{end}}",
       "NAME        VALUE\na           1\nlonger name 22\n\n", ""},
      {"short cells padded to the minimum width", "a\tb\tc\n", "a       b       c\n\n", ""},
      {"no tabs pass through", "{{len .items}} items", "2 items\n", ""},
      {"parse error writes nothing", "{{.items", "", "template: out:1: unclosed action"},
      {"execution error after partial output", "x\n{{index .items 5}}", "x\n",
       "template: out:2:2: executing \"out\" at <index .items 5>: error calling index: index out of range: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("default", false);
    auto st = f.printer->PrintObjectTemplate(data, c.tmpl);
    // An empty error field means the case must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // Checked after failures too: a parse error leaves no output, while an execution error leaves
    // the text before it, without the added newline.
    EXPECT_EQ(f.result->Text(), c.want);
  }
}

}  // namespace
}  // namespace qo::qoterm
