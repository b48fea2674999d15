/*
 * Generates Go models from small YAML schemas and checks them twice: the text must hold the
 * expected lines, and the Go tools must accept the result. Both tests draw on one table of cases
 * through Generate, which runs the naming passes, the emitter, the import fixer and the printer in
 * turn. A new case is therefore checked for its text and for compiling without further code.
 */
#include "internal/schemas/golang/emitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/schemas/golang/generator.h"
#include "internal/schemas/golang/gotest/gotool.h"
#include "internal/schemas/golang/passes.h"
#include "internal/schemas/schematest/fixtures.h"
#include "testing/peer/peer.h"

namespace qo::schemas::golang {
namespace {

using json::Value;

// A case lists only the lines it is about; the search is for parts of the text, so other output
// and the order of the lines go unchecked.
struct Case {
  std::string label;
  std::string schemas;            // YAML: the component schemas
  std::vector<std::string> want;  // lines (or parts of lines) the file holds
};

// Each case is generated after the naming passes, as package `p<index>`;
// the whole set must also compile.
const std::vector<Case>& Cases() {
  // The spaces in the wanted lines are column alignment and must match exactly: TEmpty is followed
  // by four spaces because TAsterisk, three letters longer, sets the column. Adding a longer name
  // to a case shifts its neighbours.
  static const std::vector<Case> cases = {
      {"enum values that are no names",
       "T: {type: string, enum: ['', '*', a-b, a-b, A B, ok]}",
       {"type T string", "\tTEmpty    T = \"\"", "\tTAsterisk T = \"*\"", "\tTaB       T = \"a-b\"",
        "\tTAB       T = \"A B\"", "\tTok       T = \"ok\""}},
      {"schemas of one Go name get distinct names",
       "{a.Foo: {type: object, properties: {x: {type: string}}}, b.Foo: {type: object, properties: {y: {type: string}}}}",
       {"type Foo struct {", "type Foo1 struct {"}},
      {"field names from property names",
       "X: {type: object, properties: {apiVersion: {type: string}, 1st: {type: string}, '-': {type: string}, "
       "foo_bar: {type: string}, fooBar: {type: integer}, 'a`b': {type: string}}}",
       {"\tN1St       *string", "\tMinus      *string", "\tFooBar     *int    `json:\"fooBar,omitempty\"`",
        "\tFooBar1    *string `json:\"foo_bar,omitempty\"`", "\tAPIVersion *string", "\tAB         *string \"json:\\\"a`b,omitempty\\\"\""}},
      {"allOf members merged into one struct, required kept where no pass removed it",
       "M: {allOf: [{properties: {a: {type: string}}, required: [a]}, {$ref: '#/components/schemas/Other'}]}\n"
       "Other: {type: object, properties: {b: {type: boolean}}}",
       {"type M struct {", "\tA string `json:\"a\"`", "\tB *bool  `json:\"b,omitempty\"`", "type Other struct {"}},
      {"unions with inline members, maps of objects, formats, free-form values",
       "U: {oneOf: [{type: object, properties: {a: {type: string}}}, {type: integer, format: int64}]}\n"
       "V: {type: object, properties: {m: {type: object, additionalProperties: {type: object, properties: {z: {type: number, format: float}}}},"
       " raw: {type: object, x-kubernetes-preserve-unknown-fields: true}, any: {}, b: {type: string, format: byte},"
       " t: {type: string, format: date-time}, d: {type: number}, i32: {type: integer, format: int32},"
       " ios: {x-kubernetes-int-or-string: true}}}",
       {"type U struct {", "\tunion json.RawMessage", "type U0 struct {", "type U1 = int64",
        "func (t U) AsU0() (U0, error) {", "func (t *U) MergeU1(v U1) error {",
        "\tM   *map[string]VMValue     `json:\"m,omitempty\"`", "type VMValue struct {", "\tZ *float32",
        "\tAny interface{}", "\tRaw *map[string]interface{}", "\tB   *[]byte", "\tT   *time.Time", "\tD   *float64 ",
        "\tI32 *int32", "\tIos *VIos", "type VIos struct {", "type VIos0 = int", "type VIos1 = string"}},
      {"recursive and aliased schemas",
       "Node: {type: object, properties: {children: {type: array, items: {$ref: '#/components/schemas/Node'}}, "
       "next: {$ref: '#/components/schemas/Node'}}}\nAlias: {$ref: '#/components/schemas/Node'}\n"
       "List: {type: array, items: {type: object, properties: {v: {type: string}}}}\n"
       "Missing: {type: object, properties: {r: {$ref: '#/components/schemas/Gone'}}}",
       {"\tChildren *[]Node", "\tNext     *Node", "type Alias = Node", "type List = []ListItem", "type ListItem struct {",
        "\tR interface{}"}},
  };
  return cases;
}

// Returns the printed file of case `i`. The index also forms the package name, so each case is a
// package of its own and types such as T or Node may recur in other cases.
std::string Generate(size_t i) {
  Value doc{{"openapi", "3.0.0"}};
  doc["components"]["schemas"] = schematest::ParseYAML(Cases()[i].schemas);
  // RemoveRequired is left out on purpose of the allOf case: its required property a must come out
  // as a plain string without omitempty, which that pass would prevent.
  for (Pass p : {RemoveValidationOnlyCombinators, RenameTypes, RenameEnums}) p(doc);
  File f = GenerateModels(doc, "p" + std::to_string(i));
  // A failure is recorded but does not stop the test, so the text is still returned and shown.
  EXPECT_TRUE(FixMissingImports(f));
  return Print(f);
}

TEST(EmitterTest, Models) {
  for (size_t i = 0; i < Cases().size(); i++) {
    SCOPED_TRACE(Cases()[i].label);
    std::string text = Generate(i);
    for (const auto& w : Cases()[i].want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
  }
}

// Writes every case into one Go module, a directory per package, so that a single run of each tool
// covers the whole table.
TEST(EmitterTest, ModelsCompile) {
  QO_REQUIRE_PEER(go, "go");
  QO_REQUIRE_PEER(gofmt, "gofmt");
  peer::TempDir scratch("qo-goemit");
  std::string models = scratch.Path("models");
  scratch.Put("models/go.mod", std::string(GoMod()));
  for (size_t i = 0; i < Cases().size(); i++) {
    scratch.Put("models/p" + std::to_string(i) + "/p.go", Generate(i));
  }
  auto listed = gotest::GofmtList(gofmt, models);
  // Has to stop the test here, as the next line reads the listing.
  ASSERT_TRUE(listed) << listed.error().Message();
  // gofmt lists the files whose layout it would change; an empty list means the printer's
  // alignment and spacing agree with it.
  EXPECT_EQ(*listed, "");
  // Has to come before vet, which loads the runtime module that every generated file imports.
  gotest::ReplaceRuntimeModules(models, scratch.str());
  // vet type-checks each package, so undeclared types, duplicate names and unused imports fail
  // here even where no expected line mentions them.
  auto vet = gotest::Go(go, models, scratch.str(), {"vet", "./..."});
  EXPECT_TRUE(vet) << vet.error().Message();
}

}  // namespace
}  // namespace qo::schemas::golang
