/*
 * Pins the observable behaviour of the template engine: template text and data go in, and exact
 * output or an exact error message must come out. Simple tables go through RunCases, which parses
 * each input into a fresh template, executes it and compares strings. Tests that need options,
 * functions, host objects, associated templates or a custom writer drive Template directly,
 * configuring it first, then calling Parse, then executing. Errors from the parser carry the
 * template name and a line, while an error at a node during execution adds a column, the executing
 * template and the node's text, so editing an input can also shift the message expected beside it.
 */
#include "lib/template/template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qo::lib_template {
namespace {

using nlohmann::json;

// The data most cases run on.
Value Data() {
  // Built on the first call and reused afterwards. The cases depend on the key nope being absent
  // while nil is present and null, so adding a nope key would change what the missing-key cases
  // test. The map m is written b, a, c, yet printing and ranging are expected to give a, b, c. The
  // values also fix many expected numbers, such as the three items in list and the five bytes in
  // world.
  static const Value v = Value::FromJson(json::parse(R"({
    "name": "world", "n": 3, "f": 1.5, "t": true, "fa": false, "zero": 0, "empty": "", "nil": null,
    "list": [1, 2, 3], "strs": ["a", "b"], "none": [], "nested": [[1, 2], [3]],
    "m": {"b": 2, "a": 1, "c": 3}, "em": {}, "deep": {"x": {"y": "z"}},
    "items": [{"k": "one", "v": 1}, {"k": "two", "v": 2}],
    "mixed": [1, "a", null, 2.5, true]
  })"));
  return v;
}

// One table row. The name appears just in failure traces, through SCOPED_TRACE, and plays no part
// in the comparison.
struct Case {
  const char* name;
  const char* input;
  const char* want;  // output, or the error text when `error` is set
  // Defaults to false, so a row of three strings expects success and an error row must append
  // true.
  bool error = false;
};

// Runs each row through Parse and ExecuteToString. A row does not say which stage should fail: an
// error row passes when the first stage to fail produces the wanted message. The form of that
// message tells the stages apart, since execution errors at a node have a column after the line
// and parse errors do not.
void RunCases(const std::vector<Case>& cases, const Value& data = Data()) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new template per row keeps definitions made by one row out of the next. Its name is the t
    // in expected prefixes such as "template: t:1:", so renaming it breaks the error rows.
    Template t("t");
    auto parsed = t.Parse(c.input);
    if (!parsed) {
      // A parse failure in a row that expects output is reported here together with its message.
      // The checks are EXPECT, so the loop goes on to the next row, and continue skips the
      // execution of a template that did not parse.
      EXPECT_TRUE(c.error) << "parse: " << parsed.error().Message();
      EXPECT_EQ(parsed.error().Message(), c.want);
      continue;
    }
    auto out = t.ExecuteToString(data);
    if (c.error) {
      // ASSERT returns from RunCases on failure, so the remaining rows of that table do not run.
      // It has to come before the error is read, because a successful result has no error to
      // compare.
      ASSERT_FALSE(out.has_value()) << "got output " << *out;
      EXPECT_EQ(out.error().Message(), c.want);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

// Literal syntax decides how a number prints: 1_000_000 is an integer and prints in full, while
// 1e6 is a float and prints as 1e+06. A leading zero means octal, so 017 is 1*8+7 = 15, and 0x1p-2
// is 1 divided by 4, or 0.25. A null prints as <no value> when it is the result of an action but
// as <nil> inside a list. Trimming removes the whitespace next to the marker, newlines included,
// and only on the side that has the marker.
TEST(TemplateTest, TextFieldsAndPrinting) {
  RunCases({
      {"text", "hello", "hello"},
      {"empty", "", ""},
      {"field", "{{.name}}", "world"},
      {"int", "{{.n}}", "3"},
      {"float", "{{.f}}", "1.5"},
      {"bool", "{{.t}}", "true"},
      {"list", "{{.list}}", "[1 2 3]"},
      {"map sorted", "{{.m}}", "map[a:1 b:2 c:3]"},
      {"nested list", "{{.nested}}", "[[1 2] [3]]"},
      {"mixed list", "{{.mixed}}", "[1 a <nil> 2.5 true]"},
      {"deep field", "{{.deep.x.y}}", "z"},
      {"missing key", "{{.nope}}", "<no value>"},
      {"missing chain", "{{.nope.further}}", "<no value>"},
      {"null value", "{{.nil}}", "<no value>"},
      {"dot", "{{.deep.x}}", "map[y:z]"},
      {"dollar", "{{$.name}}", "world"},
      {"string literal", "{{\"a\\tb\"}}", "a\tb"},
      {"raw string", "{{`a\\tb`}}", "a\\tb"},
      {"char constant", "{{'a'}}", "97"},
      {"char escape", "{{'\\n'}}", "10"},
      {"hex", "{{0x1F}}", "31"},
      {"octal", "{{0o17}} {{017}}", "15 15"},
      {"binary", "{{0b101}}", "5"},
      {"underscores", "{{1_000_000}}", "1000000"},
      {"float literal", "{{1.0}} {{2.5e3}} {{1e6}} {{0.000012}}", "1 2500 1e+06 1.2e-05"},
      {"negative", "{{-7}} {{+7}}", "-7 7"},
      {"hex float", "{{0x1p-2}}", "0.25"},
      {"bool literal", "{{true}} {{false}}", "true false"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"comment trim", "a {{- /* note */ -}} b", "ab"},
      {"trim both", "a  {{- .name -}}  \n b", "aworldb"},
      {"trim left only", "a \n{{- .name}} b", "aworld b"},
      {"minus number not trim", "{{-3}}", "-3"},
      {"parens", "{{(.name)}}", "world"},
      {"paren field", "{{(.deep).x.y}}", "z"},
      {"variable field", "{{$d := .deep}}{{$d.x.y}}", "z"},
  });
}

TEST(TemplateTest, LexicalDetails) {
  RunCases({
      {"trim tabs and newlines", "a\t\n {{- 1 -}} \r\n\tb", "a1b"},
      {"trim needs space", "{{-1}}{{1 -}}x", "-11x"},
      {"trim marker alone", "a {{- \"\" -}} b", "ab"},
      {"comment with newlines counts lines", "{{/* a\nb */}}\n{{.name.x}}",
       "template: t:3:7: executing \"t\" at <.name.x>: can't evaluate field x in type interface {}", true},
      {"raw string with newline", "{{`a\nb`}}{{if}}", "template: t:2: missing value for if", true},
      {"unicode field", "{{.héllo}}", "<no value>"},
      {"pipe and parens spacing", "{{ ( len  .list )|printf \"%d\" }}", "3"},
      {"spaces inside", "{{   .name   }}", "world"},
      {"multiline action", "{{if\n.t\n}}y{{end}}", "y"},
      {"unicode text kept", "héllo {{.name}} 😀", "héllo world 😀"},
      {"unrecognized character", "{{.x \x01}}", "template: t:1: unrecognized character in action: U+0001", true},
      {"bad declare", "{{$ :}}", "template: t:1: expected :=", true},
  });
}

// Shows the difference between := and =. A declaration inside an if makes a new variable that ends
// with the block, so the output is 2 from inside and then 1 from the outer one. An assignment
// changes the outer variable and lasts beyond if or range. Undefined names are refused while
// parsing, which is why those messages have no column. $ stays bound to the root data while range
// moves the dot.
TEST(TemplateTest, Variables) {
  RunCases({
      {"declare", "{{$x := 1}}{{$x}}", "1"},
      {"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"declaration prints nothing", "{{$x := .name}}", ""},
      {"scope ends at end", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"assign in if persists", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"assign in range persists",
       "{{$sum := 0}}{{range .list}}{{$sum = .}}{{end}}{{$sum}}", "3"},
      {"dollar in range", "{{range .strs}}{{$.name}}{{end}}", "worldworld"},
      {"undefined", "{{$y}}", "template: t:1: undefined variable \"$y\"", true},
      {"undefined after scope", "{{if true}}{{$x := 1}}{{end}}{{$x}}",
       "template: t:1: undefined variable \"$x\"", true},
  });
}

// False, zero, an empty string, an empty list or map, null and a missing key count as false here;
// 1.5 and 3 count as true. The construct with moves the dot to its value inside its body, but its
// else branch still sees the outer dot, which is how .name resolves there. An if that declares a
// variable leaves the dot alone.
TEST(TemplateTest, Conditionals) {
  RunCases({
      {"if true", "{{if .t}}yes{{end}}", "yes"},
      {"if false", "{{if .fa}}yes{{else}}no{{end}}", "no"},
      {"if zero", "{{if .zero}}yes{{else}}no{{end}}", "no"},
      {"if empty string", "{{if .empty}}yes{{else}}no{{end}}", "no"},
      {"if empty list", "{{if .none}}yes{{else}}no{{end}}", "no"},
      {"if empty map", "{{if .em}}yes{{else}}no{{end}}", "no"},
      {"if missing", "{{if .nope}}yes{{else}}no{{end}}", "no"},
      {"if null", "{{if .nil}}yes{{else}}no{{end}}", "no"},
      {"if float", "{{if .f}}yes{{end}}", "yes"},
      {"else if", "{{if .fa}}a{{else if .t}}b{{else}}c{{end}}", "b"},
      {"else if chain", "{{if .fa}}a{{else if .zero}}b{{else if .n}}c{{end}}", "c"},
      {"with", "{{with .deep.x}}{{.y}}{{end}}", "z"},
      {"with else", "{{with .nope}}x{{else}}{{.name}}{{end}}", "world"},
      {"else with", "{{with .nope}}a{{else with .name}}{{.}}{{else}}c{{end}}", "world"},
      {"with var", "{{with $x := .name}}{{$x}}{{.}}{{end}}", "worldworld"},
      {"if decl", "{{if $x := .n}}{{$x}}{{end}}", "3"},
  });
}

// With one variable, range yields the element; with two, the index or key comes first. An integer
// n yields 0 to n-1, so 3 gives 012 and 0 takes the else branch. Over 1, 2, 3, break at 2 leaves 1
// and continue at 2 leaves 13, because the test precedes the print. Break ends just the innermost
// loop. The else branch is not part of the loop body, so a break there is a parse error. Using =
// writes to outer variables, which keep the last pair, 1 and b.
TEST(TemplateTest, Range) {
  RunCases({
      {"list", "{{range .list}}<{{.}}>{{end}}", "<1><2><3>"},
      {"index and elem", "{{range $i, $e := .strs}}{{$i}}={{$e}} {{end}}", "0=a 1=b "},
      {"elem only", "{{range $e := .strs}}{{$e}}{{end}}", "ab"},
      {"map sorted", "{{range $k, $v := .m}}{{$k}}{{$v}}{{end}}", "a1b2c3"},
      {"map values", "{{range .m}}{{.}}{{end}}", "123"},
      {"empty else", "{{range .none}}x{{else}}empty{{end}}", "empty"},
      {"missing else", "{{range .nope}}x{{else}}none{{end}}", "none"},
      {"int", "{{range 3}}{{.}}{{end}}", "012"},
      {"int var", "{{range $i := 3}}{{$i}}{{end}}", "012"},
      {"int zero else", "{{range 0}}x{{else}}none{{end}}", "none"},
      {"field of elem", "{{range .items}}{{.k}}:{{.v}} {{end}}", "one:1 two:2 "},
      {"break", "{{range .list}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"continue", "{{range .list}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"break nested range", "{{range .nested}}[{{range .}}{{break}}{{end}}]{{end}}", "[][]"},
      {"nested", "{{range .nested}}{{range .}}{{.}}{{end}};{{end}}", "12;3;"},
      {"assign vars", "{{$i := 0}}{{$e := 0}}{{range $i, $e = .strs}}{{end}}{{$i}}{{$e}}", "1b"},
      {"range null elem", "{{range .mixed}}{{.}},{{end}}", "1,a,<no value>,2.5,true,"},
      {"can't iterate", "{{range .name}}{{end}}",
       "template: t:1:8: executing \"t\" at <.name>: range can't iterate over world", true},
      {"int two vars", "{{range $i, $e := 3}}{{end}}",
       "template: t:1:18: executing \"t\" at <3>: can't use 3 to iterate over more than one variable", true},
      {"break outside", "{{break}}", "template: t:1: {{break}} outside {{range}}", true},
      {"continue outside", "{{if true}}{{continue}}{{end}}", "template: t:1: {{continue}} outside {{range}}", true},
      {"break in else", "{{range .list}}{{else}}{{break}}{{end}}", "template: t:1: {{break}} outside {{range}}", true},
  });
}

// The functions and and or return one of their arguments, not a boolean: "and 1 0 2" stops at 0,
// and "or 0 false" falls through to its last argument. Index 10 is outside the three-item list, so
// the short-circuit rows would fail if that argument were evaluated. A piped value becomes the
// last argument, so ".n | printf" formats 3 as 003. The function print puts a space between two
// operands only when neither is a string, giving "1 2ab3". Slices are half-open: bytes 1 to 3 of
// world are "or".
TEST(TemplateTest, Builtins) {
  RunCases({
      {"and", "{{and 1 0 2}} {{and 1 2}} {{and .t .name}}", "0 2 world"},
      {"or", "{{or 0 \"\" .name}} {{or 0 false}}", "world false"},
      {"and short-circuits", "{{and .fa (index .list 10)}}", "false"},
      {"or short-circuits", "{{or .t (index .list 10)}}", "true"},
      {"not", "{{not .t}} {{not .zero}} {{not .nope}}", "false true true"},
      {"len", "{{len .list}} {{len .name}} {{len .m}} {{len .none}}", "3 5 3 0"},
      {"index list", "{{index .list 1}}", "2"},
      {"index nested", "{{index .nested 0 1}}", "2"},
      {"index map", "{{index .m \"b\"}}", "2"},
      {"index map missing", "{{index .m \"zz\"}}", "<no value>"},
      {"index string", "{{index .name 0}}", "119"},
      {"slice list", "{{slice .list 1}} {{slice .list 1 2}} {{slice .list}}", "[2 3] [2] [1 2 3]"},
      {"slice string", "{{slice .name 1 3}}", "or"},
      {"print", "{{print 1 2 \"a\" \"b\" 3}}", "1 2ab3"},
      {"print nil", "{{print nil .nope}}", "<nil> <nil>"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"printf", "{{printf \"%d-%s-%v\" 1 \"a\" .list}}", "1-a-[1 2 3]"},
      {"printf piped", "{{.n | printf \"%03d\"}}", "003"},
      {"printf missing", "{{printf \"%v\" .nope}}", "<nil>"},
      {"html", "{{html \"<a href='x'>&\\\"</a>\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;"},
      {"js", "{{js \"a'b\\\"c<d>=&\\n\"}}", "a\\'b\\\"c\\u003Cd\\u003E\\u003D\\u0026\\u000A"},
      {"urlquery", "{{urlquery \"a b&c=d/é\"}}", "a+b%26c%3Dd%2F%C3%A9"},
      {"html of non-strings", "{{html 1 2}}", "1 2"},
      {"html of missing", "{{html .nope}} {{urlquery .nope}}", "&lt;no value&gt; %3Cno+value%3E"},
      {"pipeline", "{{.name | len}}", "5"},
      {"pipeline chain", "{{.list | len | printf \"%d items\"}}", "3 items"},
      {"pipeline into eq", "{{.n | eq 3}}", "true"},
  });
}

// With several arguments, eq is true when the first equals one of the others, so "eq .n 1 2 3"
// holds for 3. Integers and floats are not converted to each other: 3 against 3.0 is an error, not
// false. A missing key can be used with eq, where it equals null and differs from 1, but lt
// rejects it. Lists cannot be compared even with themselves.
TEST(TemplateTest, Comparisons) {
  RunCases({
      {"eq int", "{{eq .n 3}} {{eq .n 4}}", "true false"},
      {"eq many", "{{eq .n 1 2 3}} {{eq .n 1 2}}", "true false"},
      {"eq string", "{{eq .name \"world\"}}", "true"},
      {"eq float", "{{eq .f 1.5}}", "true"},
      {"eq bool", "{{eq .t true}}", "true"},
      {"eq missing", "{{eq .nope 1}}", "false"},
      {"eq nil nil", "{{eq .nope .nil}}", "true"},
      {"ne", "{{ne .n 3}} {{ne .name \"x\"}}", "false true"},
      {"lt", "{{lt 1 2}} {{lt 2 1}} {{lt \"a\" \"b\"}} {{lt 1.5 2.5}}", "true false true true"},
      {"le", "{{le 2 2}} {{le 3 2}}", "true false"},
      {"gt", "{{gt 2 1}} {{gt 1 1}}", "true false"},
      {"ge", "{{ge 1 1}} {{ge 0 1}}", "true false"},
      {"int float incompatible", "{{eq .n 3.0}}",
       "template: t:1:2: executing \"t\" at <eq .n 3.0>: error calling eq: incompatible types for comparison", true},
      {"lt incompatible", "{{lt 1 \"a\"}}",
       "template: t:1:2: executing \"t\" at <lt 1 \"a\">: error calling lt: incompatible types for comparison", true},
      {"lt bool", "{{lt true false}}",
       "template: t:1:2: executing \"t\" at <lt true false>: error calling lt: invalid type for comparison", true},
      {"lt missing", "{{lt .nope 1}}",
       "template: t:1:2: executing \"t\" at <lt .nope 1>: error calling lt: invalid type for comparison", true},
      {"eq no args", "{{eq .n}}",
       "template: t:1:2: executing \"t\" at <eq .n>: error calling eq: missing argument for comparison", true},
      {"eq list", "{{eq .list .list}}",
       "template: t:1:2: executing \"t\" at <eq .list .list>: error calling eq: non-comparable type [1 2 3]: "
       "[]interface {}",
       true},
  });
}

// The recursion row counts down with built-ins alone: slicing the ten x characters from 1 to the
// dot gives a string of length dot-1, so 3 leads to 2, 1 and then 0, where the if stops it. A
// called template gets the passed value as both dot and $, and none of the caller's variables. An
// unknown template name fails during execution, not parsing. A second definition in one parse is
// an error unless its body is blank, in which case the first body stays.
TEST(TemplateTest, DefineTemplateBlock) {
  RunCases({
      {"define and call", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .name}}", "[world]"},
      {"call without data", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\"}}", "[<no value>]"},
      {"vars not inherited", "{{define \"x\"}}{{$}}{{end}}{{$y := 1}}{{template \"x\" 5}}", "5"},
      {"block default", "{{block \"b\" .n}}<{{.}}>{{end}}", "<3>"},
      {"recursion",
       "{{define \"r\"}}{{if gt . 0}}{{.}}{{template \"r\" (len (slice \"xxxxxxxxxx\" 1 .))}}{{end}}{{end}}"
       "{{template \"r\" 3}}",
       "321"},
      {"not defined", "{{template \"nope\"}}",
       "template: t:1:11: executing \"t\" at <{{template \"nope\"}}>: template \"nope\" not defined", true},
      {"error inside names template", "{{define \"x\"}}\n  {{.a.b}}{{end}}{{template \"x\" .name}}",
       "template: t:2:6: executing \"x\" at <.a.b>: can't evaluate field a in type string", true},
      {"infinite recursion", "{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}",
       "template: t:1:25: executing \"r\" at <{{template \"r\"}}>: exceeded maximum template depth (1000)", true},
      {"multiple definition", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
       "template: t:1: template: multiple definition of template \"a\"", true},
      {"empty redefinition ok", "{{define \"a\"}}x{{end}}{{define \"a\"}} {{end}}{{template \"a\"}}", "x"},
  });
}

// The column of a chained field is where its second part starts: .name.x reports 7, the offset of
// .x. Failures inside a function name the entire call at column 2, while a bad argument found
// before the call names that argument, as in "printf .n" at column 9. A string taken from a map
// field is described as interface {}, but an integer held in a variable as int. An unknown
// function is found while parsing, so that row has no column.
TEST(TemplateTest, ExecErrors) {
  RunCases({
      {"field of string", "{{.name.x}}",
       "template: t:1:7: executing \"t\" at <.name.x>: can't evaluate field x in type interface {}", true},
      {"field of int var", "{{$n := .n}}{{$n.x}}",
       "template: t:1:16: executing \"t\" at <$n.x>: can't evaluate field x in type int", true},
      {"nil pointer", "{{.nil.x}}",
       "template: t:1:6: executing \"t\" at <.nil.x>: nil pointer evaluating interface {}.x", true},
      {"function not defined", "{{nope 1}}", "template: t:1: function \"nope\" not defined", true},
      {"wrong args", "{{len}}", "template: t:1:2: executing \"t\" at <len>: wrong number of args for len: want 1 got 0",
       true},
      {"wrong args variadic", "{{and}}",
       "template: t:1:2: executing \"t\" at <and>: wrong number of args for and: want at least 1 got 0", true},
      {"index out of range", "{{index .list 5}}",
       "template: t:1:2: executing \"t\" at <index .list 5>: error calling index: index out of range: 5", true},
      {"index of int", "{{index .n 1}}",
       "template: t:1:2: executing \"t\" at <index .n 1>: error calling index: can't index item of type int", true},
      {"index map with int", "{{index .m 1}}",
       "template: t:1:2: executing \"t\" at <index .m 1>: error calling index: value has type int; should be string",
       true},
      {"len of int", "{{len .n}}",
       "template: t:1:2: executing \"t\" at <len .n>: error calling len: len of type int", true},
      {"slice bad", "{{slice .list 2 1}}",
       "template: t:1:2: executing \"t\" at <slice .list 2 1>: error calling slice: invalid slice index: 2 > 1", true},
      {"argument to non-function", "{{.name 1}}",
       "template: t:1:2: executing \"t\" at <.name>: name is not a method but has arguments", true},
      {"argument to literal", "{{1 2}}", "template: t:1:2: executing \"t\" at <1>: can't give argument to "
                                         "non-function 1", true},
      {"nil command", "{{nil}}", "template: t:1:2: executing \"t\" at <nil>: nil is not a command", true},
      {"line and column", "a\nb\n  {{.x}} {{.name.y}}",
       "template: t:3:16: executing \"t\" at <.name.y>: can't evaluate field y in type interface {}", true},
      {"printf format not string", "{{printf .n}}",
       "template: t:1:9: executing \"t\" at <.n>: wrong type for value; expected string; got int", true},
  });
}

// Expected values printed by Go's text/template: testdata/template_go.go runs
// the same cases (go run lib/template/testdata/template_go.go prints them).
TEST(TemplateTest, MatchesGoOnContextsComplexAndCharConstants) {
  FuncMap funcs;
  // Returns the type name of the unboxed argument, which lets a template show the type a constant
  // was given, such as complex128 for 1i.
  funcs["typeOf"] = Function::Fixed(1, [](std::span<const Value> a) -> Result<Value> {
    return Value(a[0].Unboxed().TypeName());
  });
  // Declared with two parameters so that calls with two arguments pass the argument count check
  // and reach the failure itself.
  funcs["fail"] = Function::Fixed(2, [](std::span<const Value>) -> Result<Value> { return Fail("boom"); });
  ValueMap data;
  // The failing function is reachable in two ways, by name as fail and as a data field through
  // call. The messages differ in the function they name: "error calling fail" for the first and
  // "error calling call" for the second.
  data["BinaryFunc"] = Value(funcs["fail"]);
  data["list"] = Value(ValueList{Value(1), Value(2), Value(3)});
  // The err member decides which check runs: when it has text the row must fail with exactly that
  // message and out is not looked at, otherwise out is compared.
  struct GoCase {
    const char* input;
    const char* out;
    const char* err;
  };
  // In the long index row, .list at 1 is the integer 2, and the next index is then applied to that
  // integer, hence "can't index item of type int". Complex constants print both parts with a sign,
  // so 2e3i shows as 2000i. A character constant holds one character: \x41 is 4*16+1 = 65, a
  // further b makes it malformed, and \x4 lacks its second hex digit.
  const GoCase cases[] = {
      // Execution errors name the whole node.
      {"{{call .BinaryFunc 1 2}}", "",
       "template: t:1:2: executing \"t\" at <call .BinaryFunc 1 2>: error calling call: boom"},
      {"{{fail 1 2 | printf \"%v and a long tail\"}}", "",
       "template: t:1:2: executing \"t\" at <fail 1 2>: error calling fail: boom"},
      {"{{call .BinaryFunc 1 22222}}", "",
       "template: t:1:2: executing \"t\" at <call .BinaryFunc 1 22222>: error calling call: boom"},
      {"{{index .list 1 2 3 4 5 6 7 8}}", "",
       "template: t:1:2: executing \"t\" at <index .list 1 2 3 4 5 6 7 8>: error calling index: can't index item of "
       "type int"},
      // Complex constants.
      {"{{1i}}", "(0+1i)", ""},
      {"{{1+2i}}", "(1+2i)", ""},
      {"{{-1.5-2e3i}}", "(-1.5-2000i)", ""},
      {"{{0i}}", "(0+0i)", ""},
      {"{{2+0i}}", "(2+0i)", ""},
      {"{{typeOf 1i}}", "complex128", ""},
      {"{{typeOf 2+0i}}", "complex128", ""},
      {"{{printf \"%v|%v\" 1+2i 3i}}", "(1+2i)|(0+3i)", ""},
      {"{{print 1e3-0.5i}}", "(1000-0.5i)", ""},
      {"{{1e1000i}}", "", "template: t:1: illegal number syntax: \"1e1000i\""},
      {"{{1+i}}", "", "template: t:1: syntax error scanning complex number"},
      // Character constants.
      {"{{'xx'}}", "", "template: t:1: malformed character constant: 'xx'"},
      {"{{'\\q'}}", "", "template: t:1: invalid syntax"},
      {"{{'a'}}", "97", ""},
      {"{{'\\x41'}}", "65", ""},
      {"{{'\\x41b'}}", "", "template: t:1: malformed character constant: '\\x41b'"},
      {"{{'\\n\\n'}}", "", "template: t:1: malformed character constant: '\\n\\n'"},
      {"{{'\\\"'}}", "", "template: t:1: invalid syntax"},
      {"{{'\\x4'}}", "", "template: t:1: invalid syntax"},
  };
  for (const GoCase& c : cases) {
    SCOPED_TRACE(c.input);
    Template t("t");
    ASSERT_TRUE(t.Funcs(funcs).has_value());
    // The lambda gives QO_TRY a function returning Result to leave from, which the void test body
    // is not. A parse error and an execution error then arrive in the same variable and are
    // checked alike.
    Result<std::string> out = [&]() -> Result<std::string> {
      QO_TRY(t.Parse(c.input));
      return t.ExecuteToString(Value(data));
    }();
    if (*c.err != '\0') {
      ASSERT_FALSE(out.has_value()) << "got output " << *out;
      EXPECT_EQ(out.error().Message(), c.err);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(*out, c.out);
    }
  }
}

// Errors found before execution, so the data is irrelevant and the messages have a line but no
// column. For an action left open across lines, the message gives the line where input ended, 3
// after two newlines, and also the line where the action began. The literal of twenty nines
// exceeds the 64-bit integer range, and a doubled underscore is not a valid digit separator.
// Pipeline stages count from 1, so the literal in ".x | 1" is stage 2.
TEST(TemplateTest, ParseErrors) {
  RunCases({
      {"unclosed action", "{{.x", "template: t:1: unclosed action", true},
      {"unclosed action multiline", "{{.x\n\n", "template: t:3: unclosed action started at t:1", true},
      {"unexpected EOF", "{{if .x}}a", "template: t:1: unexpected EOF", true},
      {"unexpected end", "a{{end}}", "template: t:1: unexpected {{end}}", true},
      {"unexpected else", "{{else}}", "template: t:1: unexpected {{else}}", true},
      {"else after else", "{{if .x}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}", true},
      {"missing value", "{{if}}{{end}}", "template: t:1: missing value for if", true},
      {"empty action", "{{}}", "template: t:1: missing value for command", true},
      {"non executable stage", "{{.x | 1}}", "template: t:1: non executable command in pipeline stage 2", true},
      {"unclosed paren", "{{(.x}}", "template: t:1: unclosed left paren", true},
      {"unexpected right paren", "{{.x)}}", "template: t:1: unexpected right paren", true},
      {"bad number", "{{3k}}", "template: t:1: bad number syntax: \"3k\"", true},
      {"unterminated string", "{{\"abc}}", "template: t:1: unterminated quoted string", true},
      {"unterminated raw", "{{`abc}}", "template: t:1: unterminated raw quoted string", true},
      {"unterminated char", "{{'a}}", "template: t:1: unterminated character constant", true},
      {"unclosed comment", "{{/* x", "template: t:1: unclosed comment", true},
      {"comment before delim", "{{/* x */ .y}}", "template: t:1: comment ends before closing delimiter", true},
      {"bad character", "{{.x#}}", "template: t:1: bad character U+0023 '#'", true},
      {"dot after literal", "{{\"a\".x}}", "template: t:1: unexpected . after term \"\\\"a\\\"\"", true},
      {"too many decls", "{{$a, $b := 1}}", "template: t:1: too many declarations in command", true},
      {"range only vars", "{{range $a, 1}}{{end}}", "template: t:1: range can only initialize variables", true},
      {"unexpected in operand", "{{.x = 1}}", "template: t:1: unexpected \"=\" in operand", true},
      {"template name not string", "{{template .x}}", "template: t:1: unexpected \".x\" in template clause", true},
      {"define name", "{{define x}}{{end}}", "template: t:1: unexpected \"x\" in define clause", true},
      {"long token", "{{if .x 1 2 3 \"abcdefghijklmnop\" = }}",
       "template: t:1: unexpected \"=\" in operand", true},
      {"invalid escape", "{{\"\\q\"}}", "template: t:1: invalid syntax", true},
      {"integer overflow", "{{99999999999999999999}}", "template: t:1: integer overflow: \"99999999999999999999\"", true},
      {"bad underscore", "{{1__0}}", "template: t:1: illegal number syntax: \"1__0\"", true},
      {"error line", "a\nb\n{{if}}", "template: t:3: missing value for if", true},
      {"unexpected end in define", "{{define \"a\"}}x", "template: t:1: unexpected EOF", true},
  });
}

TEST(TemplateTest, MissingKeyOption) {
  // Unlike Case, error has no default here, so each row states its outcome.
  struct OptCase {
    const char* option;
    const char* input;
    const char* want;
    bool error;
  };
  // With missingkey=zero a missing key still prints as <no value>, but going on to a further field
  // is an error, whereas the default setting accepts .nope.further and prints <no value>. With
  // missingkey=error the lookup itself fails, also for a key missing deeper down as in
  // .deep.x.nope, while keys that exist are unaffected.
  const OptCase cases[] = {
      {"missingkey=default", "{{.nope}}", "<no value>", false},
      {"missingkey=invalid", "{{.nope}}", "<no value>", false},
      {"missingkey=zero", "{{.nope}}", "<no value>", false},
      {"missingkey=zero", "{{printf \"%v\" .nope}}", "<nil>", false},
      {"missingkey=zero", "{{.nope.x}}",
       "template: t:1:7: executing \"t\" at <.nope.x>: nil pointer evaluating interface {}.x", true},
      {"missingkey=error", "{{.nope}}",
       "template: t:1:2: executing \"t\" at <.nope>: map has no entry for key \"nope\"", true},
      {"missingkey=error", "{{.deep.x.nope}}",
       "template: t:1:7: executing \"t\" at <.deep.x.nope>: map has no entry for key \"nope\"", true},
      {"missingkey=error", "{{.name}}", "world", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.input);
    Template t("t");
    // Option returns a result that has to be checked, since an unrecognized setting is reported
    // there and not at parse or execution time.
    ASSERT_TRUE(t.Option(c.option).has_value());
    ASSERT_TRUE(t.Parse(c.input).has_value());
    auto out = t.ExecuteToString(Data());
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().Message(), c.want);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(*out, c.want);
    }
  }
  // An unknown value after missingkey= is refused by Option itself. No template text is involved
  // yet, so the message has no template name or position.
  Template t("t");
  auto bad = t.Option("missingkey=sometimes");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unrecognized option: missingkey=sometimes");
}

TEST(TemplateTest, FuncsAndCall) {
  Template t("t");
  FuncMap funcs;
  funcs["upper"] = Function::Fixed(1, [](std::span<const Value> a) -> Result<Value> {
    // Function::Fixed declares just the number of arguments, so the function has to check the kind
    // itself before reading a string. The error it returns is then wrapped with the position and
    // function name, as the "upper 1" row shows.
    if (a[0].kind() != Kind::kString) return Fail("upper needs a string");
    std::string s = a[0].AsString();
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values other than EOF, and a plain char may be negative for non-ASCII bytes.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  });
  funcs["join"] = Function::Variadic(0, [](std::span<const Value> a) -> Result<Value> {
    std::string out;
    // Makes the kind of each argument visible in the output. A missing key reaches the function as
    // nil and not as an error, so "join" with "a", .nope and "b" yields anilb.
    for (const auto& v : a) out += v.IsNil() ? "nil" : v.kind() == Kind::kString ? v.AsString() : "?";
    return Value(out);
  });
  // Registers a function under the name of a built-in. The row "{{len .list}}" expects mine and
  // not 3, which shows that the registered function takes precedence.
  funcs["len"] = Function::Fixed(1, [](std::span<const Value>) -> Result<Value> { return Value("mine"); });
  ASSERT_TRUE(t.Funcs(funcs).has_value());

  // A function passed as data, not through Funcs, so a template can run it only by means of call.
  // Its two parameters make "call .add 1" fail on the argument count.
  Value adder = Function::Fixed(2, [](std::span<const Value> a) -> Result<Value> {
    return Value(a[0].AsInt() + a[1].AsInt());
  });
  // Takes the common test data into a local map so that the function value can be added next to
  // the usual keys.
  ValueMap data = Data().AsMap();
  data["add"] = adder;
  Value dv(data);

  struct C {
    const char* input;
    const char* want;
    bool error;
  };
  // Expected errors are written for a template called t and adapted in the loop below. Errors from
  // call name the expression that was called, .add or .name, and not a registered name. Printing a
  // function value is an error whose node is the entire action, braces included.
  const C cases[] = {
      {"{{upper .name}}", "WORLD", false},
      {"{{.name | upper}}", "WORLD", false},
      {"{{join \"a\" .nope \"b\"}}", "anilb", false},
      {"{{len .list}}", "mine", false},
      {"{{call .add 1 2}}", "3", false},
      {"{{upper 1}}", "template: t:1:2: executing \"t\" at <upper 1>: error calling upper: upper needs a string", true},
      {"{{upper}}", "template: t:1:2: executing \"t\" at <upper>: wrong number of args for upper: want 1 got 0", true},
      {"{{call .add 1}}",
       "template: t:1:2: executing \"t\" at <call .add 1>: error calling call: wrong number of args for .add: got 1 "
       "want 2",
       true},
      {"{{call .name}}",
       "template: t:1:2: executing \"t\" at <call .name>: error calling call: non-function .name of type string", true},
      {"{{call .nope}}", "template: t:1:2: executing \"t\" at <call .nope>: error calling call: call of nil", true},
      {"{{.add}}", "template: t:1:2: executing \"t\" at <{{.add}}>: can't print {{.add}} of type func(interface {}, "
                   "interface {}) (interface {}, error)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The template comes from t.New, so the functions registered on t resolve in it without a
    // second Funcs call. Its different name shows up in the errors.
    Template u = t.New("u");
    ASSERT_TRUE(u.Parse(c.input).has_value());
    auto out = u.ExecuteToString(dv);
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      // Rewrites the expected message for the name u. "template: " is 10 characters long, so index
      // 10 is the t of the prefix; the second replace changes the quoted name after executing. The
      // position of that is searched in the unmodified text, which works because the first
      // replacement keeps the length. An error row without a quoted t would make find return npos
      // and replace throw.
      EXPECT_EQ(out.error().Message(), std::string(c.want).replace(10, 1, "u").replace(std::string(c.want).find("\"t\""), 3, "\"u\""));
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(*out, c.want);
    }
  }

  // A function name has to be an identifier, and the hyphen in a-b is not allowed in one. Funcs
  // reports this at registration, before there is text to parse.
  auto bad = t.Funcs({{"a-b", funcs["upper"]}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "function name \"a-b\" is not a valid identifier");
}

TEST(TemplateTest, TypedParameters) {
  FuncMap funcs;
  // With Function::Typed the arguments are checked and converted before the body runs, so it can
  // read them without testing kinds. substr clamps its count: 'a' arrives as 97, and the
  // one-character string x comes back whole.
  funcs["trunc"] = Function::Typed({Param::kInt, Param::kString}, false, [](std::span<const Value> a) -> Result<Value> {
    return Value(a[1].AsString().substr(0, static_cast<size_t>(a[0].AsInt())));
  });
  // The integer constant 3 is converted to a float for this parameter, so the division gives 1.5
  // and not 1.
  funcs["half"] = Function::Typed({Param::kFloat64}, false, [](std::span<const Value> a) -> Result<Value> {
    return Value(a[0].AsFloat() / 2);
  });
  // Both nil and a missing key arrive as an empty list, not as an error. The emptiness test is
  // needed because reading element 0 of an empty list would be out of bounds.
  funcs["first"] = Function::Typed({Param::kList}, false, [](std::span<const Value> a) -> Result<Value> {
    return a[0].AsList().empty() ? Value("empty") : a[0].AsList()[0];
  });
  // The true flag makes the last parameter type repeat zero or more times. One argument is
  // therefore enough, and three strings are accepted, but the integer in "cat" with "a" and 1 is
  // checked against that same string type and refused.
  funcs["cat"] = Function::Typed({Param::kString, Param::kString}, true, [](std::span<const Value> a) -> Result<Value> {
    std::string out;
    for (const auto& v : a) out += v.AsString();
    return Value(out);
  });
  funcs["flag"] = Function::Typed({Param::kBool}, false, [](std::span<const Value> a) -> Result<Value> {
    return Value(a[0].AsBool() ? "on" : "off");
  });
  ValueMap data = Data().AsMap();
  // The same typed function as a data value, so that its type checks can be tested through call as
  // well.
  data["fn"] = Value(funcs["trunc"]);
  Value dv(data);

  // A literal of the wrong type is reported as "expected integer; found", while a value read from
  // data gives "wrong type for value". The constant 1.0 is accepted as an integer because it has
  // no fraction, but 1.5 is not. A piped value has no position of its own among the arguments, so
  // its error points at the last written one, the 1 at column 13. Through call, the check happens
  // inside the call and the message gives the argument number, counted from zero.
  const Case cases[] = {
      {"constants", "{{trunc 2 \"abc\"}} {{trunc 1.0 \"ab\"}} {{trunc 'a' \"x\"}}", "ab a x"},
      {"piped", "{{.name | trunc 2}}", "wo"},
      {"int constant as float", "{{half 3}} {{half .f}}", "1.5 0.75"},
      {"list", "{{first .list}} {{first nil}} {{first .nope}}", "1 empty empty"},
      {"variadic", "{{cat \"a\"}} {{cat \"a\" \"b\" .name}}", "a abworld"},
      {"bool", "{{flag true}} {{flag .fa}}", "on off"},
      {"string for int", "{{trunc \"x\" .name}}",
       "template: t:1:8: executing \"t\" at <\"x\">: expected integer; found \"x\"", true},
      {"float for int", "{{trunc 1.5 .name}}", "template: t:1:8: executing \"t\" at <1.5>: expected integer; found 1.5",
       true},
      {"float value for int", "{{trunc .f .name}}",
       "template: t:1:8: executing \"t\" at <.f>: wrong type for value; expected int; got float64", true},
      {"missing for int", "{{trunc .nope .name}}",
       "template: t:1:8: executing \"t\" at <.nope>: invalid value; expected int", true},
      {"nil for int", "{{trunc nil .name}}", "template: t:1:8: executing \"t\" at <nil>: cannot assign nil to int",
       true},
      {"null for string", "{{trunc 1 .nil}}",
       "template: t:1:10: executing \"t\" at <.nil>: wrong type for value; expected string; got interface {}", true},
      {"piped int for string", "{{.n | trunc 1}}",
       "template: t:1:13: executing \"t\" at <1>: wrong type for value; expected string; got int", true},
      {"string value for float", "{{half .name}}",
       "template: t:1:7: executing \"t\" at <.name>: wrong type for value; expected float64; got string", true},
      {"literal for list", "{{first \"x\"}}",
       "template: t:1:8: executing \"t\" at <\"x\">: can't handle \"x\" for arg of type []interface {}", true},
      {"variadic wrong", "{{cat \"a\" 1}}", "template: t:1:10: executing \"t\" at <1>: expected string; found 1",
       true},
      {"number for bool", "{{flag 1}}", "template: t:1:7: executing \"t\" at <1>: expected bool; found 1", true},
      {"call checks types", "{{call .fn \"x\" \"y\"}}",
       "template: t:1:2: executing \"t\" at <call .fn \"x\" \"y\">: error calling call: arg 0: value has type "
       "string; should be int",
       true},
      {"call typed", "{{call .fn 1 \"yz\"}}", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template t("t");
    ASSERT_TRUE(t.Funcs(funcs).has_value());
    auto parsed = t.Parse(c.input);
    // The errors in this table belong to execution, so parsing must succeed in each row. RunCases
    // would not enforce that, since it accepts a matching message from either stage.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    auto out = t.ExecuteToString(dv);
    if (c.error) {
      ASSERT_FALSE(out.has_value()) << *out;
      EXPECT_EQ(out.error().Message(), c.want);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(TemplateTest, HostObjects) {
  // The type name carries the pointer marker. It shows in the printed forms: a leading & for %v,
  // and &main.User for %#v.
  auto user = std::make_shared<Record>("*main.User");
  // Fields print in the order they are set, Name before Age, so swapping these calls would change
  // the expected struct output.
  user->Set("Name", Value("ann")).Set("Age", Value(41));
  // The function gets just the arguments written in the template, without the object it belongs
  // to. That is why Greet declares one parameter and reads the name from a[0], and why a piped
  // value can fill it.
  user->SetMethod("Greet", Function::Fixed(1, [](std::span<const Value> a) -> Result<Value> {
    return Value("hi " + a[0].AsString());
  }));
  user->SetMethod("Fail", Function::Fixed(0, [](std::span<const Value>) -> Result<Value> {
    return Fail("boom");
  }));
  Value data(ValueMap{{"u", Value(std::shared_ptr<const Object>(user))}});
  // Passes its own data in place of the default. Methods and fields share the dot syntax but
  // differ on arguments: Greet accepts one, while giving one to the plain field Name is an error.
  // The errors point at column 4, where the part after .u starts.
  RunCases(
      {
          {"field", "{{.u.Name}} {{.u.Age}}", "ann 41"},
          {"method with args", "{{.u.Greet \"bob\"}}", "hi bob"},
          {"method piped", "{{\"cy\" | .u.Greet}}", "hi cy"},
          {"print struct", "{{.u}}", "&{ann 41}"},
          {"print struct with names", "{{printf \"%+v|%#v\" .u .u}}", "&{Name:ann Age:41}|&main.User{Name:\"ann\", Age:41}"},
          {"truthy", "{{if .u}}yes{{end}}", "yes"},
          {"missing field", "{{.u.Nope}}",
           "template: t:1:4: executing \"t\" at <.u.Nope>: can't evaluate field Nope in type interface {}", true},
          {"field with args", "{{.u.Name 1}}",
           "template: t:1:4: executing \"t\" at <.u.Name>: Name has arguments but cannot be invoked as function", true},
          {"method error", "{{.u.Fail}}",
           "template: t:1:4: executing \"t\" at <.u.Fail>: error calling Fail: boom", true},
      },
      data);
}

// Go's named map and slice types with methods (Helm's files, VersionSet and
// []byte) behave as their map or slice; expectations from Go 1.23.
class BytesObject : public Object {
 public:
  // The loop reads s_ and not the parameter, which has been moved from by then. Iterating as
  // unsigned char keeps bytes above 127 from turning negative.
  explicit BytesObject(std::string s) : s_(std::move(s)) {
    for (unsigned char c : s_) items_.push_back(Value::Byte(c));
  }
  std::string TypeName() const override { return "[]uint8"; }
  const ValueList* Items() const override { return &items_; }
  // Offers the same content as text, next to the list of numbers from Items. The tests expect %s,
  // %q and %x to show the text of "ab" while %v shows [97 98]. The pointer refers to a member, so
  // it is valid only while the object lives.
  const std::string* Bytes() const override { return &s_; }

 private:
  std::string s_;
  // Holds one byte value per character of s_, in the same order. Both are filled in the
  // constructor and not changed afterwards, so they cannot drift apart.
  ValueList items_;
};

// A map-like host object from file name to content, with a Get method on top. Elements exposes the
// entries for range, len and index, which see each file as bytes, whereas Get returns the content
// as a string.
class FilesObject : public Object {
 public:
  explicit FilesObject(std::map<std::string, std::string> files) {
    for (auto& [k, v] : files) elements_[k] = Value(std::shared_ptr<const Object>(std::make_shared<BytesObject>(v)));
  }
  std::string TypeName() const override { return "main.files"; }
  const ValueMap* Elements() const override { return &elements_; }
  // Answers std::nullopt for names other than Get, which tells the caller that there is no such
  // method.
  std::optional<Function> Method(std::string_view name) const override {
    if (name != "Get") return std::nullopt;
    // The returned function holds its own copy of the map, so it does not depend on this object
    // still existing when it is called.
    ValueMap e = elements_;
    return Function::Fixed(1, [e](std::span<const Value> a) -> Result<Value> {
      auto it = e.find(a[0].AsString());
      // An unknown file name gives an empty string, not an error. Dereferencing Bytes without a
      // null check relies on the constructor, which stores nothing but BytesObject values, and
      // their Bytes returns the address of a member.
      return Value(it == e.end() ? std::string() : *it->second.AsObject().Bytes());
    });
  }

 private:
  ValueMap elements_;
};

// A list-like host object with a membership method, Has. Items serves range, index and printing.
class SetObject : public Object {
 public:
  explicit SetObject(ValueList items) : items_(std::move(items)) {}
  std::string TypeName() const override { return "main.set"; }
  const ValueList* Items() const override { return &items_; }
  std::optional<Function> Method(std::string_view name) const override {
    if (name != "Has") return std::nullopt;
    // Copied into the function for the same reason as the map in FilesObject: the result may
    // outlive the object.
    ValueList items = items_;
    return Function::Fixed(1, [items](std::span<const Value> a) -> Result<Value> {
      for (const auto& i : items) {
        // Compares by AsString on both sides, so the items and the argument are expected to be
        // strings. The scan is linear and stops at the first match.
        if (i.AsString() == a[0].AsString()) return Value(true);
      }
      return Value(false);
    });
  }

 private:
  ValueList items_;
};

TEST(TemplateTest, HostMapsAndSlices) {
  // Takes the pointer as std::shared_ptr<const Object>, so the different object types convert at
  // the call and the Value is built in one way.
  auto obj = [](std::shared_ptr<const Object> o) { return Value(std::move(o)); };
  // The objects e and eb are the empty counterparts of f and b, needed for the truth, len and else
  // rows.
  Value data(ValueMap{
      {"f", obj(std::make_shared<FilesObject>(std::map<std::string, std::string>{{"a.txt", "hi"}, {"b/c", "x\n"}}))},
      {"e", obj(std::make_shared<FilesObject>(std::map<std::string, std::string>{}))},
      {"s", obj(std::make_shared<SetObject>(ValueList{Value("v1"), Value("apps/v1")}))},
      {"b", obj(std::make_shared<BytesObject>("ab"))},
      {"eb", obj(std::make_shared<BytesObject>(""))},
  });
  // File contents print as byte values: hi is 104 and 105, and "x\n" is 120 and 10. Host maps and
  // slices follow the rules of plain ones, so empty ones are false, range visits map keys in
  // sorted order, and a number is refused as a key for a map with string keys.
  RunCases(
      {
          {"range map", "{{range $k, $v := .f}}{{$k}}={{$v}};{{end}}", "a.txt=[104 105];b/c=[120 10];"},
          {"range list", "{{range .s}}{{.}},{{end}}", "v1,apps/v1,"},
          {"range empty", "{{range .e}}x{{else}}empty{{end}}", "empty"},
          {"print", "{{.f}} {{.s}} {{.b}}", "map[a.txt:[104 105] b/c:[120 10]] [v1 apps/v1] [97 98]"},
          {"bytes verbs", "{{printf \"%s|%q|%x|%v\" .b .b .b .b}}", "ab|\"ab\"|6162|[97 98]"},
          {"go syntax", "{{printf \"%#v\" .s}}", "main.set{\"v1\", \"apps/v1\"}"},
          {"len", "{{len .f}} {{len .s}} {{len .b}} {{len .e}}", "2 2 2 0"},
          {"index", "{{index .f \"a.txt\"}} {{index .s 1}} {{index .b 0}}", "[104 105] apps/v1 97"},
          {"truth", "{{if .e}}y{{else}}n{{end}} {{if .f}}y{{else}}n{{end}} {{if .eb}}y{{else}}n{{end}} {{if .b}}y{{else}}n{{end}}",
           "n y n y"},
          {"methods", "{{.f.Get \"a.txt\"}} {{.s.Has \"v1\"}}", "hi true"},
          {"index past the end", "{{index .s 5}}",
           "template: t:1:2: executing \"t\" at <index .s 5>: error calling index: index out of range: 5", true},
          {"index map by number", "{{index .f 1}}",
           "template: t:1:2: executing \"t\" at <index .f 1>: error calling index: value has type int; should be string",
           true},
      },
      data);
}

TEST(TemplateTest, SetsLookupAndExecuteTemplate) {
  Template root("root");
  // Definitions produce no output themselves, so executing root prints just the trailing text.
  // Template b passes its dot on to a, which is why running b with 1 prints BA1.
  ASSERT_TRUE(root.Parse(R"({{define "a"}}A{{.}}{{end}}{{define "b"}}B{{template "a" .}}{{end}}root)").has_value());
  ASSERT_TRUE(root.Lookup("a").has_value());
  ASSERT_TRUE(root.Lookup("b").has_value());
  EXPECT_FALSE(root.Lookup("c").has_value());
  EXPECT_EQ(root.DefinedTemplates(), "; defined templates are: \"a\", \"b\", \"root\"");
  EXPECT_EQ(root.ExecuteToString(Value(1)).value(), "root");
  EXPECT_EQ(root.ExecuteTemplateToString("b", Value(1)).value(), "BA1");

  // A template made with New joins the set once parsed and sees its peers.
  Template c = root.New("c");
  ASSERT_TRUE(c.Parse(R"(C{{template "a" 2}})").has_value());
  EXPECT_EQ(root.ExecuteTemplateToString("c", Value()).value(), "CA2");

  // Redefining replaces; an empty body does not.
  ASSERT_TRUE(root.New("x").Parse(R"({{define "a"}}new{{end}})").has_value());
  EXPECT_EQ(root.ExecuteTemplateToString("b", Value()).value(), "Bnew");
  // A body of two spaces counts as empty, so the earlier text new survives.
  ASSERT_TRUE(root.New("y").Parse(R"({{define "a"}}  {{end}})").has_value());
  EXPECT_EQ(root.ExecuteTemplateToString("a", Value()).value(), "new");

  // Asking for an unknown name fails before a template starts running, so the message names the
  // set's template but has no line or column.
  auto missing = root.ExecuteTemplateToString("zz", Value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "template: no template \"zz\" associated with template \"root\"");

  // Creating a template does not give it a body. Executing it before a Parse is an error, not
  // empty output.
  Template empty("e");
  auto res = empty.ExecuteToString(Value());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "template: e: \"e\" is an incomplete or empty template");
}

TEST(TemplateTest, ErrorKinds) {
  // Kept as a variable so that the same error value can be searched for in the wrapped result
  // below.
  const Error sentinel = New("boom");
  Template t("t");
  ASSERT_TRUE(t.Funcs({{"fail", Function::Fixed(0, [&](std::span<const Value>) -> Result<Value> {
                         return Fail(sentinel);
                       })}})
                  .has_value());
  ASSERT_TRUE(t.Parse("{{fail}}").has_value());
  auto out = t.ExecuteToString(Value());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "template: t:1:2: executing \"t\" at <fail>: error calling fail: boom");
  // The wrapped error matches two targets: the general execution kind, and the error the function
  // returned. Callers can thus test for the cause without comparing message text.
  EXPECT_TRUE(Is(out.error(), kExecError));
  EXPECT_TRUE(Is(out.error(), sentinel));

  Template thrower("x");
  ASSERT_TRUE(thrower.Funcs({{"boom", Function::Fixed(0, [](std::span<const Value>) -> Result<Value> {
                                // An exception leaving a registered function is expected to come
                                // back as an ordinary error result with its what() text, wrapped
                                // like a returned error. It must not escape from ExecuteToString.
                                throw std::runtime_error("bad state");
                              })}})
                  .has_value());
  ASSERT_TRUE(thrower.Parse("{{boom}}").has_value());
  auto thrown = thrower.ExecuteToString(Value());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().Message(), "template: x:1:2: executing \"x\" at <boom>: error calling boom: bad state");

  // Two opening braces with nothing after them fail in the parser, and such an error must not
  // match the execution kind.
  auto parse = Template("p").Parse("{{");
  ASSERT_FALSE(parse.has_value());
  EXPECT_FALSE(Is(parse.error(), kExecError));
}

TEST(TemplateTest, Delims) {
  Template t("t");
  // Set before Parse because the delimiters decide how the text is split. Afterwards double braces
  // are plain text and come out unchanged. The trim markers remove the spaces around the action
  // but not those inside the quoted string, so the output ends in " x ".
  t.Delims("[[", "]]");
  ASSERT_TRUE(t.Parse("{{.name}} [[.name]] [[- \" x \" -]] [[/* c */]]").has_value());
  EXPECT_EQ(t.ExecuteToString(Data()).value(), "{{.name}} world x ");
}

TEST(TemplateTest, WriterErrorsStopExecution) {
  // Fails on the second write. The template would need four writes, two for its text and two for
  // .name, so a final count of 2 shows that execution stopped at the error. The writer's message
  // comes back without a position in front of it.
  struct FailingWriter : Writer {
    int writes = 0;
    Status Write(std::string_view) override {
      if (++writes == 2) return Fail("disk full");
      return Ok();
    }
  };
  Template t("t");
  ASSERT_TRUE(t.Parse("a{{.name}}b{{.name}}").has_value());
  FailingWriter w;
  auto st = t.Execute(w, Data());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(w.writes, 2);
}

// Nesting of 5000 levels must be refused by the parser with an error, as unlimited recursion on
// such input could exhaust the stack. Three forms are tried: parentheses, if blocks and block
// definitions.
TEST(TemplateTest, DeepNestingIsRefused) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += ")";
  Template t("t");
  auto st = t.Parse("{{" + deep + "}}");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "template: t:1: max expression depth exceeded");

  std::string ifs;
  for (int i = 0; i < 5000; ++i) ifs += "{{if 1}}";
  for (int i = 0; i < 5000; ++i) ifs += "{{end}}";
  Template u("u");
  auto st2 = u.Parse(ifs);
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().Message(), "template: u:1: max expression depth exceeded");

  std::string blocks;
  // Each block gets its own name, b0 to b4999, so a duplicate definition cannot be the reason for
  // the failure.
  for (int i = 0; i < 5000; ++i) blocks += "{{block \"b" + std::to_string(i) + "\" .}}";
  for (int i = 0; i < 5000; ++i) blocks += "{{end}}";
  Template v("v");
  auto st3 = v.Parse(blocks);
  ASSERT_FALSE(st3.has_value());
  EXPECT_EQ(st3.error().Message(), "template: v:1: max expression depth exceeded");
}

// An "include" that runs a named template of the executing set and returns
// its text, and a "tpl" that renders a string as a template of a copy of the
// set (the way chart renderers use them).
FuncMap IncludeAndTpl() {
  FuncMap funcs;
  // Takes exactly two arguments, the template name and its data. The context gives access to the
  // running set, so templates defined beside the caller can be found. A failure inside is passed
  // on by QO_TRY and wrapped again at the include call.
  funcs["include"] = Function::WithContext(2, false, [](CallContext& ctx, std::span<const Value> a) -> Result<Value> {
    return Value(QO_TRY(ctx.ExecuteTemplate(a[0].AsString(), a[1])));
  });
  funcs["tpl"] = Function::WithContext(2, false, [](CallContext& ctx, std::span<const Value> a) -> Result<Value> {
    // Parsing happens in a clone, so definitions inside the string do not end up in the set that
    // is being executed. The clone still knows the existing templates, which lets the string call
    // x.
    Template t = ctx.CurrentTemplate().Clone().New("tpl");
    QO_TRY(t.Parse(a[0].AsString()));
    return Value(QO_TRY(t.ExecuteToString(a[1])));
  });
  return funcs;
}

TEST(TemplateTest, FunctionsRunningTemplates) {
  struct C {
    const char* input;
    const char* want;
    bool error;
  };
  // In the first row the included text is <world>, 7 characters long. The second prints 2 and then
  // 1: the nested run has its own $ and leaves the caller's variable alone. A nested failure
  // carries two positions, first the include call at column 31 and then the failing field at
  // column 18 inside x.
  const C cases[] = {
      {R"({{define "x"}}<{{.}}>{{end}}{{include "x" .name | len}})", "7", false},
      {R"({{define "x"}}{{$}}{{end}}{{$v := 1}}{{include "x" 2}}{{$v}})", "21", false},
      {R"({{define "x"}}y{{end}}{{tpl "{{.name}}-{{template `x`}}" .}})", "world-y", false},
      {R"({{include "nope" .}})",
       "template: t:1:2: executing \"t\" at <include \"nope\" .>: error calling include: template: no template "
       "\"nope\" associated with template \"t\"",
       true},
      {R"({{define "x"}}{{.a.b}}{{end}}{{include "x" .name}})",
       "template: t:1:31: executing \"t\" at <include \"x\" .name>: error calling include: template: t:1:18: "
       "executing \"x\" at <.a.b>: can't evaluate field a in type string",
       true},
      {R"({{define "r"}}{{include "r" .}}{{end}}{{include "r" .}})",
       nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Template t("t");
    ASSERT_TRUE(t.Funcs(IncludeAndTpl()).has_value());
    ASSERT_TRUE(t.Parse(c.input).has_value());
    auto out = t.ExecuteToString(Data());
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      // The row without expected text is the endless include. Each level wraps the error of the
      // one below, so the test looks just for the depth message inside the long result.
      if (c.want) {
        EXPECT_EQ(out.error().Message(), c.want);
      } else {
        EXPECT_NE(out.error().Message().find("exceeded maximum template depth (1000)"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(TemplateTest, RecoveredNestedFailuresLeaveNoTrace) {
  // A function that swallows the failure of a nested run: each failure must
  // leave the depth count and variables as they were.
  Template t("t");
  ASSERT_TRUE(t.Funcs({{"try", Function::WithContext(1, false, [](CallContext& ctx, std::span<const Value> a)
                                                                 -> Result<Value> {
                         auto r = ctx.ExecuteTemplate(a[0].AsString(), Value());
                         // Success returns the rendered text, which the ok template uses after the
                         // loop to show that nested runs still work.
                         if (r) return Value(*r);
                         // Separates the expected failure from others. The intended one becomes
                         // err, while another, such as the depth limit, appears in brackets with
                         // its message and makes the comparison fail visibly.
                         bool own = r.error().Message().ends_with("len of type int");
                         return Value(own ? "err" : "[" + r.error().Message() + "]");
                       })}})
                  .has_value());
  // The loop runs 1100 times, more than the depth limit of 1000, so a failure that left even one
  // level behind would reach the limit before the end. The failing call sits two templates deep,
  // in worse called from bad, so more than one level has to be unwound.
  ASSERT_TRUE(t.Parse(R"({{define "bad"}}{{template "worse"}}{{end}}{{define "worse"}}{{len 1}}{{end}})"
                      R"({{define "ok"}}fine{{end}})"
                      R"({{$v := "kept"}}{{range 1100}}{{try "bad"}}{{end}}|{{try "ok"}}|{{$v}})")
                  .has_value());
  std::string want;
  for (int i = 0; i < 1100; ++i) want += "err";
  want += "|fine|kept";
  EXPECT_EQ(t.ExecuteToString(Value()).value(), want);
}

TEST(TemplateTest, CloneIsIndependent) {
  Template t("t");
  ASSERT_TRUE(t.Parse(R"({{define "a"}}A{{end}}{{template "a"}})").has_value());
  Template c = t.Clone();
  // Redefines a through another member of the clone's set. The clone's own body calls a and now
  // prints B, while the original still prints A and does not know the name other.
  ASSERT_TRUE(c.New("other").Parse(R"({{define "a"}}B{{end}})").has_value());
  EXPECT_EQ(t.ExecuteToString(Value()).value(), "A");
  EXPECT_EQ(c.ExecuteToString(Value()).value(), "B");
  EXPECT_FALSE(t.Lookup("other").has_value());
}

TEST(TemplateTest, DeepRecursionFailsCleanly) {
  // Each level nests many actions before recursing: the limit must hold
  // before the stack runs out, not only after 1000 template calls.
  std::string body = "{{define \"r\"}}";
  // The 900 levels stay within what the parser accepts, unlike the 5000 refused above. Each call
  // of r adds them again, so 1000 calls would mean about 900,000 nested actions on the stack.
  for (int i = 0; i < 900; ++i) body += "{{if 1}}";
  body += "{{template \"r\"}}";
  for (int i = 0; i < 900; ++i) body += "{{end}}";
  body += "{{end}}{{template \"r\"}}";
  Template t("t");
  ASSERT_TRUE(t.Parse(body).has_value());
  auto out = t.ExecuteToString(Value());
  ASSERT_FALSE(out.has_value());
  // Compares just the core of the message, since the failure has to look the same as for plain
  // recursion whichever limit was reached first.
  EXPECT_NE(out.error().Message().find("exceeded maximum template depth (1000)"), std::string::npos);
}

TEST(TemplateTest, JsonNumbersAsFloats) {
  json j = json::parse(R"({"replicas": 3, "big": 1000000, "ratio": 0.5})");
  Template t("t");
  ASSERT_TRUE(t.Parse("{{.replicas}} {{.big}} {{.ratio}} {{eq .replicas 3}}").has_value());
  EXPECT_EQ(t.ExecuteToString(Value::FromJson(j)).value(), "3 1000000 0.5 true");
  // With this option whole numbers from JSON become floats too, so comparing .replicas with the
  // integer constant 3 is an error where the default gives true.
  auto floats = t.ExecuteToString(Value::FromJson(j, JsonNumbers::kAllFloat64));
  ASSERT_FALSE(floats.has_value());
  EXPECT_EQ(floats.error().Message(),
            "template: t:1:36: executing \"t\" at <eq .replicas 3>: error calling eq: incompatible types for "
            "comparison");
  // A second template without the comparison is needed, because the first one fails before its
  // output can be checked. As floats, 3 still prints as 3 but 1000000 becomes 1e+06.
  Template u("u");
  ASSERT_TRUE(u.Parse("{{.replicas}} {{.big}} {{.ratio}}").has_value());
  EXPECT_EQ(u.ExecuteToString(Value::FromJson(j, JsonNumbers::kAllFloat64)).value(), "3 1e+06 0.5");
}

TEST(TemplateTest, StreamsToWriter) {
  Template t("t");
  ASSERT_TRUE(t.Parse("a{{range .strs}}{{.}}{{end}}z").has_value());
  std::vector<std::string> pieces;
  FuncWriter w([&](std::string_view s) -> Status {
    // Copies the characters into a string, because the view may refer to memory that is reused
    // after the call returns.
    pieces.emplace_back(s);
    return Ok();
  });
  ASSERT_TRUE(t.Execute(w, Data()).has_value());
  // Output arrives piece by piece in template order, not as one block. The first a is literal text
  // and the second is the first element of strs.
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "a", "b", "z"}));
}

}  // namespace
}  // namespace qo::lib_template
