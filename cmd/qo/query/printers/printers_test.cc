/*
 * Runs small hand-built tables and objects through the printers and compares exact text, so
 * padding, column order and line ends are all pinned. The TableText cases expect raw tabs, because
 * alignment is a separate step with its own test. Sorting changes its argument in place, so the
 * tests sort local values and then look at their order.
 */
#include "cmd/qo/query/printers/printers.h"

#include <gtest/gtest.h>

namespace qo::query::printers {
namespace {

TEST(AlignTabsTest, ColumnsAreAsWideAsTheirWidestCellPlusPadding) {
  // The widest first cell, longer-name, has 11 characters; with 3 of padding the second column
  // starts at offset 14, so NAME gets 10 blanks after it.
  EXPECT_EQ(AlignTabs("NAME\tAGE\na\t1s\nlonger-name\t2d\n"),
            "NAME          AGE\n"
            "a             1s\n"
            "longer-name   2d\n");
  // One character plus 3 of padding is 4, below the minimum of 6, so A and B each get five blanks.
  // C ends its line and gets none.
  EXPECT_EQ(AlignTabs("A\tB\tC\n"), "A     B     C\n") << "narrow columns keep the minimum width";
  EXPECT_EQ(AlignTabs("only\n"), "only\n");
  EXPECT_EQ(AlignTabs(""), "");
}

// Two rows built to hit edge cases: b10 has two labels and b9 has none, one cell of b9 holds a
// line break, and the Node column has priority 1, which keeps it out of the default output.
json::Value Table() {
  auto obj = [](const char* name, json::Value labels) {
    return json::Value{{"metadata", {{"name", name}, {"namespace", "ns"}, {"labels", labels}}}};
  };
  return json::Value{
      {"columnDefinitions",
       json::Value::array({json::Value{{"name", "Name"}, {"type", "string"}, {"format", "name"}, {"priority", 0}},
                           json::Value{{"name", "Node"}, {"type", "string"}, {"format", ""}, {"priority", 1}}})},
      {"rows", json::Value::array(
                   {json::Value{{"cells", {"b10", "n1"}}, {"object", obj("b10", {{"app", "x"}, {"a/tier", "web"}})}},
                    json::Value{{"cells", {"b9", "line\nbreak"}}, {"object", obj("b9", json::Value::object())}}})}};
}

TEST(TableTextTest, OptionsDecorateTheServersTable) {
  struct Case {
    const char* label;
    TableOptions options;
    std::string want;
  };
  std::vector<Case> cases = {
      {"default hides wide columns", {}, "NAME\nb10\nb9\n"},
      {"wide", {.wide = true}, "NAME\tNODE\nb10\tn1\nb9\tline...\n"},
      {"namespace and kind", {.with_namespace = true, .kind = "Bucket.s3.aws"},
       "NAMESPACE\tNAME\nns\tbucket.s3.aws/b10\nns\tbucket.s3.aws/b9\n"},
      {"labels", {.no_headers = true, .show_labels = true, .column_labels = {"a/tier"}},
       "b10\tweb\ta/tier=web,app=x\nb9\t\t<none>\n"},
      {"label headers", {.column_labels = {"a/tier"}}, "NAME\tTIER\nb10\tweb\nb9\t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TableText(Table(), c.options), c.want);
  }
  // The column definitions stay, so a header could be built. Core::Run relies on the empty text to
  // tell that nothing was printed.
  json::Value empty = Table();
  empty["rows"] = json::Value::array();
  EXPECT_EQ(TableText(empty, {}), "") << "no header without rows";
}

TEST(SortTest, FieldsSortNaturallyAndMissingFieldsFail) {
  json::Value t = Table();
  ASSERT_TRUE(SortTableRows(t, ".metadata.name"));
  EXPECT_EQ(t["rows"][0]["cells"][0], "b10") << "texts compare byte by byte, as kubectl sorts them";
  // The path is given without braces, yet the error shows it with them.
  auto bad = SortTableRows(t, ".metadata.missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "couldn't find any field with path \"{.metadata.missing}\" in the list of objects");

  // Numbers compare by value: as texts, 10 would come before 2. The field may also be given
  // without a leading dot.
  std::vector<json::Value> objs = {json::Value{{"n", 2}}, json::Value{{"n", 10}}, json::Value{{"n", 1}}};
  ASSERT_TRUE(SortObjects(objs, "n"));
  EXPECT_EQ(objs[0]["n"], 1);
  EXPECT_EQ(objs[2]["n"], 10);
  // A number and a text have no common order, so the sort fails.
  std::vector<json::Value> mixed = {json::Value{{"n", 2}}, json::Value{{"n", "x"}}};
  EXPECT_FALSE(SortObjects(mixed, "n"));
}

TEST(PrintGenericTest, FormatsAndErrors) {
  json::Value list = {{"kind", "List"},
                      {"apiVersion", "v1"},
                      {"metadata", {{"resourceVersion", ""}}},
                      {"items", json::Value::array({json::Value{{"apiVersion", "apps/v1"},
                                                                {"kind", "Deployment"},
                                                                {"metadata",
                                                                 {{"name", "d"}, {"managedFields", json::Value::array()}}}},
                                                    json::Value{{"apiVersion", "v1"},
                                                                {"kind", "Pod"},
                                                                {"metadata", {{"name", "p"}}}}})}};
  struct Case {
    PrintFlags flags;
    std::string want;
  };
  // The name format takes the group from apiVersion: apps/v1 gives deployment.apps, while plain v1
  // gives a bare pod. A template text without an output format is run as a go-template.
  std::vector<Case> cases = {
      {{.output = "name"}, "deployment.apps/d\npod/p\n"},
      {{.output = "jsonpath={.items[*].metadata.name}"}, "d p"},
      {{.output = "custom-columns=N:.metadata.name,K:kind,X:.spec"}, "N     K            X\nd     Deployment   <none>\np     Pod          <none>\n"},
      {{.template_text = "{{range .items}}{{.metadata.name}};{{end}}"}, "d;p;"},
      {{.output = "go-template", .template_text = "{{len .items}}"}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.output + c.flags.template_text);
    auto out = PrintGeneric(list, c.flags);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
  auto json_out = PrintGeneric(list["items"][0], {.output = "json"});
  ASSERT_TRUE(json_out);
  EXPECT_EQ(json_out->find("managedFields"), std::string::npos);
  // The first call left the list untouched, so managedFields is still there to be kept.
  auto kept = PrintGeneric(list["items"][0], {.output = "json", .show_managed_fields = true});
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("managedFields"), std::string::npos);

  auto bad = PrintGeneric(list, {.output = "xml"});
  ASSERT_FALSE(bad);
  // The quoted prefix is 62 characters long; what follows it in the message is not compared.
  EXPECT_EQ(bad.error().Message().substr(0, 62), "unable to match a printer suitable for the output format \"xml\"");
  EXPECT_FALSE(PrintGeneric(list, {.output = "go-template", .template_text = "{{.nope}}"}));
}

}  // namespace
}  // namespace qo::query::printers
