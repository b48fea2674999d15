/*
 * Checks the printer against the real gofmt and the fixes against expected cells and imports.
 * Bodies are built from code cells and doc-comment lines, wrapped in a file with fixed imports,
 * then either printed and passed through gofmt, or changed in place by one fix and inspected. The
 * fix tests read cells before printing, so column padding never appears in their expected strings.
 */
#include "internal/schemas/golang/gofile.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::schemas::golang {
namespace {

// The imports are out of order, and the runtime path occurs twice. Print therefore has to sort
// both groups and drop one copy before its text can match gofmt's, while the fixes see the list as
// it stands here, with three entries in `imports`.
File Sample(std::vector<Line> body) {
  File f;
  f.package = "v1";
  f.std_imports = {{"", "time"}, {"", "encoding/json"}, {"", "fmt"}};
  f.imports = {{"", "github.com/oapi-codegen/runtime"}, {"metav1", "dev.morvane.io/models/io/k8s/meta/v1"},
               {"", "github.com/oapi-codegen/runtime"}};
  f.body = std::move(body);
  return f;
}

Line Field(std::string name, std::string type, std::string tag = "") {
  std::vector<std::string> cells = {std::move(name), std::move(type)};
  // An empty tag must add no cell. The type is then the last cell of its line, so it gets no
  // padding and ends the run of the type column.
  if (!tag.empty()) cells.push_back(std::move(tag));
  return Line::Code(1, std::move(cells));
}

// Lets a case mix DocComment results, whose line count depends on the text, with single code
// lines.
std::vector<Line> Join(std::vector<std::vector<Line>> parts) {
  std::vector<Line> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What gofmt makes of `text`.
std::string Gofmt(const std::string& gofmt, const std::string& text) {
  peer::TempDir dir("qo-gofile");
  dir.Put("a.go", text);
  // Given a path and no -w flag, gofmt leaves a.go alone and writes the formatted source to
  // stdout.
  proc::Command cmd{.args = {gofmt, dir.Path("a.go")}};
  auto res = proc::Run(ctx::Background(), cmd);
  // Failures come back as text, so the caller's comparison fails and shows the reason, such as a
  // syntax error in the printed source.
  if (!res) return "run failed: " + res.error().Message();
  if (!res->state.Success()) return "gofmt failed: " + res->stderr_data;
  return res->stdout_data;
}

// The expected text is gofmt's own output for what Print produced, so a case passes when gofmt has
// nothing left to change. The bodies need only parse: gofmt does not resolve imports or types.
TEST(GoFileTest, PrintsWhatGofmtPrints) {
  QO_REQUIRE_PEER(gofmt, "gofmt");
  struct Case {
    std::string label;
    std::vector<Line> body;
  };
  // In the first case G has no tag, which splits the type column but not the name column. Names
  // from E to Ünï are all padded to the 10 columns of Ffffffffff; types of E and F are padded to
  // 23, those of H and Ünï to 4. Ünï counts as 3 columns though it takes 5 bytes. In the last case
  // "Old Heading" becomes a heading, while "Looks Like Heading" stays plain because no text
  // follows it once trailing blank lines are gone.
  const std::vector<Case> cases = {
      {"struct fields align over runs that comments and blank lines end",
       Join({{Line::Code(0, {"type Foo struct {"})},
             DocComment(1, "A", "is a."),
             {Field("A", "*string", "`json:\"a,omitempty\"`")},
             DocComment(1, "LongerName", "b"),
             {Field("LongerName", "*int", "`json:\"longerName,omitempty\"`"), Field("C", "*int", "`json:\"c\"`"),
              Line::Blank(), Field("E", "*int", "`json:\"e,omitempty\"`"),
              Field("Ffffffffff", "*map[string]interface{}", "`json:\"ffffffffff,omitempty\"`"),
              Field("G", "interface{}"), Field("H", "*int", "`json:\"h,omitempty\"`"),
              Field("Ünï", "*int", "`json:\"ünï\"`"), Line::Code(0, {"}"})}})},
      {"constants and variables",
       {Line::Code(0, {"type Foo string"}), Line::Blank(), Line::Comment(0, "// Defines values for Foo."),
        Line::Code(0, {"const ("}), Line::Code(1, {"FooA", "Foo", "= \"a\""}),
        Line::Code(1, {"FooBbbbbb", "Foo", "= \"b\\n\""}), Line::Code(0, {")"}), Line::Blank(),
        Line::Code(0, {"var ("}), Line::Code(1, {"_", "= (*time.Time)(nil)"}), Line::Code(1, {"_", "= fmt.Errorf"}),
        Line::Code(1, {"_", "= json.RawMessage(nil)"}), Line::Code(1, {"_", "= metav1.ObjectMeta{}"}),
        Line::Code(1, {"_", "= runtime.JSONMerge"}), Line::Code(0, {")"})}},
      {"doc comments of declarations in the form gofmt gives them",
       Join({DocComment(0, "Foo",
                        "  Leading blanks go.\r\n\n\n\nTwo blank lines become one.\n\nOld Heading\n\nText after "
                        "it.\n    indented, not code\n- not a list\n\n# New heading\n\nNot a heading.\n\nTrailing "
                        "dot.\n\nHeading's Fine\n\nlast\n\n\n"),
             {Line::Code(0, {"type Foo = string"}), Line::Blank()},
             DocComment(0, "Bar", "Ends with a heading-like line\n\nLooks Like Heading\n\n"),
             {Line::Code(0, {"type Bar = string"})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text = Print(Sample(c.body));
    EXPECT_EQ(text, Gofmt(gofmt, text));
  }
}

TEST(GoFileTest, Comments) {
  // Whitespace-only lines trim to nothing, so not even the lead is written.
  EXPECT_TRUE(DocComment(0, "X", " \n\t\n").empty());
  auto lines = DocComment(1, "X", "a\n\nSome Heading\n\nb");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].cells[0], "// X a");
  EXPECT_EQ(lines[1].cells[0], "//");
  EXPECT_EQ(lines[2].cells[0], "// # Some Heading");
  EXPECT_EQ(lines[4].indent, 1);
  // Characters Go source cannot hold are dropped.
  auto odd = DocComment(0, "X", std::string("a\0b" "\xEF\xBB\xBF" "c\r", 8));
  // The length 8 counts a, NUL, b, the three bytes of the byte-order mark, c and the carriage
  // return; without it the string would stop at the NUL. The literal is split before c because c
  // would otherwise be read as another hex digit of the escape.
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].cells[0], "// X abc");
}

TEST(GoFileTest, FixMissingImports) {
  File f = Sample({Line::Code(0, {"type A struct {"}), Field("M", "*metav1.ObjectMeta"), Field("C", "*corev1.Pod"),
                   Field("S", "*string", "`json:\"corev1.x\"`"), Field("F", "x.resourcev1.Quantity"),
                   Line::Comment(1, "// intstrv1.IntOrString in a comment"), Line::Code(0, {"}"})});
  ASSERT_TRUE(FixMissingImports(f));
  // Only corev1 is added, at the end. metav1 is already imported under that name, resourcev1
  // follows a dot and so is a field selection, and intstrv1 occurs only in a comment line. The
  // repeated runtime import stays, since duplicates are dropped in printing.
  std::vector<Import> want = {{"", "github.com/oapi-codegen/runtime"},
                              {"metav1", "dev.morvane.io/models/io/k8s/meta/v1"},
                              {"", "github.com/oapi-codegen/runtime"},
                              {"corev1", "dev.morvane.io/models/io/k8s/core/v1"}};
  EXPECT_EQ(f.imports, want);

  // "_" is rejected by a check of its own, next to the identifier test. The message quotes the
  // name, so the empty one shows as "".
  for (std::string_view bad : {"v1-alpha", "map", "1v", "_", ""}) {
    File g = Sample({});
    g.package = bad;
    auto st = FixMissingImports(g);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "parsing failed: invalid package name \"" + std::string(bad) + "\"");
  }
}

TEST(GoFileTest, FixK8sTypeNames) {
  File f = Sample({Line::Code(0, {"type IoK8SApimachineryPkgUtilIntstrIntOrString0 = int"}),
                   Line::Code(0, {"func (t X) AsIoK8SApimachineryPkgUtilIntstrIntOrString1() (IoK8SApimachineryPkgUtilIntstrIntOrString1, error) {"}),
                   Field("T", "*IoK8SApimachineryPkgApisMetaV1MicroTime", "`json:\"IoK8SApimachineryPkgApisMetaV1Time\"`"),
                   Field("U", "*IoK8SApimachineryPkgApisMetaV1TimeX"),
                   Line::Code(0, {"// IoK8SApimachineryPkgApisMetaV1Time stays in comments\n"
                                  "type IoK8SApimachineryPkgApisMetaV1Time = time.Time"}),
                   Line::Code(0, {"func (t *IntOrString) FromIntOrString0(v IntOrString0) error {"}),
                   Field("V", "intstrv1.IntOrString1"), Field("W", "IntOrString")});
  // Identifiers are replaced only when the whole token matches a table entry.
  FixK8sTypeNames(f);
  EXPECT_EQ(f.body[0].cells[0], "type Int = int");
  EXPECT_EQ(f.body[1].cells[0], "func (t X) AsString() (String, error) {");
  EXPECT_EQ(f.body[2].cells[1], "*MicroTime");
  EXPECT_EQ(f.body[2].cells[2], "`json:\"IoK8SApimachineryPkgApisMetaV1Time\"`");  // not in literals
  EXPECT_EQ(f.body[3].cells[1], "*IoK8SApimachineryPkgApisMetaV1TimeX");         // whole names only
  EXPECT_EQ(f.body[4].cells[0],
            "// IoK8SApimachineryPkgApisMetaV1Time stays in comments\ntype Time = time.Time");  // rows of one cell
  // the forms of IntOrString as the emitter names them
  EXPECT_EQ(f.body[5].cells[0], "func (t *IntOrString) FromInt(v Int) error {");
  // A qualifier does not prevent the rename: the name after the dot is looked up like any other
  // identifier.
  EXPECT_EQ(f.body[6].cells[1], "intstrv1.String");
  EXPECT_EQ(f.body[7].cells[1], "IntOrString");
}

TEST(GoFileTest, RemoveSelfImports) {
  // The fix edits its file in place, so each half of the test starts from a fresh one with 3 + 2 =
  // 5 imports.
  auto sample = [] {
    File f = Sample({Field("T", "*metacorev1.Time"), Field("M", "map[string]metacorev1.FieldsV1"),
                     Field("O", "*corev1.Pod"), Field("X", "y.metacorev1.Z")});
    f.imports.push_back({"metacorev1", "dev.morvane.io/models/io/k8s/core/meta/v1"});
    f.imports.push_back({"", "dev.morvane.io/models/io/k8s/core/meta/v1"});
    return f;
  };
  File f = sample();
  RemoveSelfImports(f, "io.k8s.apimachinery.pkg.apis.meta.v1");
  EXPECT_EQ(f.body[0].cells[1], "*Time");
  EXPECT_EQ(f.body[1].cells[1], "map[string]FieldsV1");
  EXPECT_EQ(f.body[2].cells[1], "*corev1.Pod");
  // Here metacorev1 follows a dot, so it is a selected field rather than a package qualifier.
  EXPECT_EQ(f.body[3].cells[1], "y.metacorev1.Z");
  // Both imports of the package's own path go, the aliased and the unnamed one, leaving 5 - 2 = 3.
  EXPECT_EQ(f.imports.size(), 3u);

  // A prefix without a table row returns before anything is changed.
  File unknown = sample();
  RemoveSelfImports(unknown, "io.example");
  EXPECT_EQ(unknown.body[0].cells[1], "*metacorev1.Time");
  EXPECT_EQ(unknown.imports.size(), 5u);
}

}  // namespace
}  // namespace qo::schemas::golang
