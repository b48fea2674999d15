/*
 * Turns the component schemas of one document into the lines of a Go source file. Run first gives
 * every component its Go name, then declares each one: ShapeOf decides what kind of declaration a
 * schema needs, and DeclareNamed and TypeExpr call each other down through nested schemas, adding
 * named types as they meet them. The set of taken names, the declarations and the imports are
 * shared by the whole walk, and Run sorts and assembles them at the end. Schemas are held as
 * pointers into the document, which must stay alive and unchanged until Run returns. There is no
 * error path: a schema that cannot be typed becomes interface{}.
 */
#include "internal/schemas/golang/emitter.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "internal/schemas/golang/names.h"
#include "internal/schemas/golang/passes.h"
#include "lib/gofmt/quote.h"

namespace qo::schemas::golang {

using json::Value;

namespace {

constexpr std::string_view kRefPrefix = "#/components/schemas/";
constexpr std::string_view kAny = "interface{}";
// How deep allOf members are followed through references when their
// properties are merged (references may form cycles).
constexpr int kMaxMergeDepth = 32;

// Gives null both for an absent key and for a value that is no object, so callers can look into
// malformed schemas without checking the type first. The pointer refers into `v`.
const Value* Member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A missing or non-string value reads as "", so callers treat "absent" and "empty" alike.
std::string Text(const Value* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(); }

const Value* NonEmptyList(const Value& s, std::string_view key) {
  const Value* v = Member(s, key);
  return v != nullptr && v->is_array() && !v->empty() ? v : nullptr;
}

// An empty object counts as missing: a schema with `properties: {}` is therefore no struct, and
// with type "object" it ends up as a map.
const Value* NonEmptyObject(const Value& s, std::string_view key) {
  const Value* v = Member(s, key);
  return v != nullptr && v->is_object() && !v->empty() ? v : nullptr;
}

bool IsTrue(const Value* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

bool IsExported(std::string_view name) { return IsGoIdentifier(name) && name[0] >= 'A' && name[0] <= 'Z'; }

// The schema's one type ("" for none, for several, or for a type that is
// only "null").
std::string PrimaryType(const Value& s) {
  const Value* t = Member(s, "type");
  if (t == nullptr) return "";
  if (t->is_string()) return t->get<std::string>();
  if (!t->is_array()) return "";
  std::string found;
  // "null" entries are skipped, so ["string", "null"] gives "string"; a second real type makes the
  // answer "", as with ["string", "integer"].
  for (const auto& e : *t) {
    if (!e.is_string() || e == "null") continue;
    if (!found.empty()) return "";
    found = e.get<std::string>();
  }
  return found;
}

// The struct tag of a field for the JSON member `name`.
std::string JSONTag(std::string_view name, bool omitempty) {
  std::string value = std::string(name) + (omitempty ? ",omitempty" : "");
  // The value is quoted once for the tag syntax, and the whole tag once more for Go source.
  // Backquotes keep it readable, but a raw Go string cannot hold a backquote, so the property a`b
  // gets the tag "json:\"a`b,omitempty\"" in double quotes.
  std::string tag = "json:" + gofmt::Quote(value);
  if (gofmt::CanBackquote(tag)) return "`" + tag + "`";
  return gofmt::Quote(tag);
}

// The word that stands for a special character in constant names.
std::string CharWord(char c) {
  // The shared table is asked first; the switch only adds characters for which it has no word. A
  // character in neither gives "" and vanishes from the name.
  if (std::string_view w = SpecialCharWord(c); !w.empty()) return std::string(w);
  switch (c) {
    case '$': return "DollarSign";
    case '/': return "Slash";
    case ':': return "Colon";
    case ' ': return "Space";
    default: return "";
  }
}

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A constant name for the enum value `value` of `type` from its given name
// `given`: kept when it is an identifier naming more than the type;
// otherwise characters that cannot be in a name are dropped (the next
// letter upper-cased), and a value that leaves nothing is spelt in words.
std::string EnumConstName(std::string_view given, std::string_view type, std::string_view value) {
  if (IsGoIdentifier(given) && given != type) return std::string(given);
  std::string out;
  bool upper_next = false;
  for (char c : given) {
    // For type T and value "a-b" the given name is "Ta-b": the dash is dropped and the b after it
    // raised, which gives "TaB".
    if (!IdentChar(c)) {
      upper_next = true;
      continue;
    }
    out.push_back(upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper_next = false;
  }
  // Nothing useful is left when only the type name remains. Value "*" of type T arrives as "T*",
  // shrinks to "T" and becomes "TAsterisk"; the empty value arrives as "T" and becomes "TEmpty".
  if (out.empty() || out == type || !IsGoIdentifier(out)) {
    out = std::string(type);
    std::string words;
    for (char c : value) words += IdentChar(c) ? std::string(1, c) : CharWord(c);
    out += words.empty() ? "Empty" : UpperFirst(words);
  }
  return out;
}

// The field name of the property `name`.
std::string FieldName(std::string_view name) {
  // encoding/json reads and writes exported fields only, so a name that does not start with an
  // ASCII capital gets the prefix "Field".
  std::string f = SchemaNameToTypeName(name);
  return IsExported(f) ? f : "Field" + f;
}

// One top-level type with its doc comment, methods and constants. They stay together as a unit so
// that Run can sort by name without parting a type from what belongs to it.
struct Decl {
  std::string name;
  std::vector<Line> lines;
};

// How a schema is written in Go. kStruct, kUnion and kEnum need a named declaration of their own;
// the others can be written in place as a type expression, and become an alias when a name is
// asked for.
enum class Shape { kGoType, kRef, kDelegate, kStruct, kUnion, kEnum, kOther };

class Emitter {
 public:
  // Anything but an object under "schemas" is treated as no schemas at all, which leaves a file
  // with only the fixed head.
  explicit Emitter(const Value& doc) {
    const Value* components = Member(doc, "components");
    schemas_ = components == nullptr ? nullptr : Member(*components, "schemas");
    if (schemas_ != nullptr && !schemas_->is_object()) schemas_ = nullptr;
  }

  // Meant for one call per Emitter: the declaration lines are moved out into the File, while the
  // taken names stay reserved.
  File Run(std::string_view package) {
    if (schemas_ != nullptr) {
      // Component names first, so that references resolve to them and
      // types made on the way never take their names.
      for (const auto& [name, schema] : schemas_->items()) {
        std::string given = Text(Member(schema, kGoTypeName));
        component_types_[name] = Unique(IsExported(given) ? given : SchemaNameToTypeName(name));
      }
      for (const auto& [name, schema] : schemas_->items()) DeclareNamed(schema, component_types_[name], ShapeOf(schema));
    }
    File f;
    f.package = std::string(package);
    f.std_imports = {{"", "encoding/json"}, {"", "fmt"}, {"", "time"}};
    f.imports.push_back({"", std::string(kRuntimeModule)});
    for (const auto& imp : imports_) f.imports.push_back(imp);
    f.body.push_back(Line::Comment(0, "// Use the following to avoid unused import errors."));
    f.body.push_back(Line::Code(0, {"var ("}));
    // Go rejects a file with an unused import, and a set of models may use none of these packages,
    // so each one is referred to once through a blank variable.
    for (std::string_view v : {"= (*time.Time)(nil)", "= json.RawMessage(nil)", "= fmt.Errorf", "= runtime.JSONMerge"}) {
      f.body.push_back(Line::Code(1, {"_", std::string(v)}));
    }
    f.body.push_back(Line::Code(0, {")"}));
    // Nested types are appended before the type that contains them, so the collected order follows
    // the walk; sorting makes the output depend on the names instead.
    std::stable_sort(decls_.begin(), decls_.end(), [](const Decl& a, const Decl& b) { return a.name < b.name; });
    for (auto& d : decls_) {
      f.body.push_back(Line::Blank());
      for (auto& l : d.lines) f.body.push_back(std::move(l));
    }
    return f;
  }

 private:
  // Reserves a name that is free in the package. Types and enum constants both pass through here
  // because they share one Go scope. The number is added to the wanted name and not to the last
  // candidate: Foo, Foo1, Foo2.
  std::string Unique(std::string name) {
    if (!IsExported(name)) name = "Model" + SchemaNameToTypeName(name);
    std::string candidate = name;
    for (int k = 1; taken_.contains(candidate); k++) candidate = name + std::to_string(k);
    taken_.insert(candidate);
    return candidate;
  }

  std::string NameFor(const Value& s, const std::string& hint) {
    std::string given = Text(Member(s, kGoTypeName));
    return Unique(IsExported(given) ? given : hint);
  }

  // The component schema a reference points to, with its type name.
  const Value* Resolve(std::string_view ref, std::string* type_name = nullptr) {
    // Only references to components of this same document resolve; the rest, and names the
    // document does not hold, give null.
    if (schemas_ == nullptr || !ref.starts_with(kRefPrefix)) return nullptr;
    std::string name(ref.substr(kRefPrefix.size()));
    auto it = schemas_->find(name);
    if (it == schemas_->end()) return nullptr;
    // Relies on Run having named every component before the first declaration; earlier, the lookup
    // would insert and return an empty name.
    if (type_name != nullptr) *type_name = component_types_[name];
    return &*it;
  }

  // The properties of `s` with those of its allOf members (own ones win),
  // and the names it requires.
  void CollectProperties(const Value& s, std::map<std::string, const Value*>& props, std::set<std::string>& required,
                         int depth) {
    // The depth limit ends the walk when allOf references lead back to a schema already being
    // merged.
    if (depth > kMaxMergeDepth || !s.is_object()) return;
    if (const Value* all = NonEmptyList(s, "allOf")) {
      for (const auto& m : *all) {
        const Value* target = Resolve(Text(Member(m, "$ref")));
        // A reference that does not resolve falls back to the member itself, which adds whatever
        // properties it holds beside the reference, often none.
        CollectProperties(target != nullptr ? *target : m, props, required, depth + 1);
      }
    }
    if (const Value* own = NonEmptyObject(s, "properties")) {
      // Written after the allOf members so that the schema's own properties overwrite theirs;
      // among the members, a later one overwrites an earlier one. Required names only accumulate.
      for (const auto& [name, p] : own->items()) props[name] = &p;
    }
    if (const Value* req = NonEmptyList(s, "required")) {
      for (const auto& r : *req) {
        if (r.is_string()) required.insert(r.get<std::string>());
      }
    }
  }

  // The order of the tests is the rule of precedence: x-go-type beats a reference, a reference
  // beats any structure beside it, and properties beat oneOf, anyOf and enum. Callers pass the
  // result on, so DeclareNamed must be given the shape of the same schema.
  Shape ShapeOf(const Value& s) {
    if (!s.is_object()) return Shape::kOther;
    if (!Text(Member(s, kGoType)).empty()) return Shape::kGoType;
    if (!Text(Member(s, "$ref")).empty()) return Shape::kRef;
    const Value* all = NonEmptyList(s, "allOf");
    // A lone allOf member with no properties beside it adds nothing to merge, so the member's own
    // type is used: allOf with one reference to Node gives Node, not a copy of its fields.
    if (all != nullptr && all->size() == 1 && NonEmptyObject(s, "properties") == nullptr) return Shape::kDelegate;
    if (NonEmptyObject(s, "properties") != nullptr) return Shape::kStruct;
    if (all != nullptr) {
      // Several members make a struct only if merging them yields a property. Otherwise the type
      // is that of the first member.
      std::map<std::string, const Value*> props;
      std::set<std::string> required;
      CollectProperties(s, props, required, 0);
      return props.empty() ? Shape::kDelegate : Shape::kStruct;
    }
    if (NonEmptyList(s, "oneOf") != nullptr || NonEmptyList(s, "anyOf") != nullptr) return Shape::kUnion;
    std::string type = PrimaryType(s);
    if (IsTrue(Member(s, "x-kubernetes-int-or-string")) ||
        (type == "string" && Text(Member(s, "format")) == "int-or-string")) {
      return Shape::kUnion;
    }
    if (const Value* values = NonEmptyList(s, "enum")) {
      // Without a type, every value must be a string to make an enum. With type "string" other
      // values are let through here and skipped by DeclareEnum. An integer enum is no enum here
      // and becomes a plain integer type.
      bool strings = std::all_of(values->begin(), values->end(), [](const Value& v) { return v.is_string(); });
      if (type == "string" || (type.empty() && strings)) return Shape::kEnum;
    }
    return Shape::kOther;
  }

  void AddImport(const Value& s) {
    const Value* imp = Member(s, kGoTypeImport);
    if (imp == nullptr || !imp->is_object()) return;
    std::string path = Text(Member(*imp, "path"));
    if (path.empty()) return;
    Import i{Text(Member(*imp, "name")), path};
    // An import equal to one already held is dropped, as many schemas may ask for the same
    // package.
    if (std::find(imports_.begin(), imports_.end(), i) == imports_.end()) imports_.push_back(std::move(i));
  }

  // The Go type of `s`; named types it needs are declared on the way,
  // `hint` naming them when the schema gives no name.
  std::string TypeExpr(const Value& s, const std::string& hint) {
    Shape shape = ShapeOf(s);
    switch (shape) {
      case Shape::kGoType:
        AddImport(s);
        return Text(Member(s, kGoType));
      case Shape::kRef: {
        std::string name;
        // A reference that leads nowhere becomes interface{}, so the file never names a type it
        // does not declare.
        if (Resolve(Text(Member(s, "$ref")), &name) == nullptr) return std::string(kAny);
        return name;
      }
      case Shape::kDelegate:
        return TypeExpr((*Member(s, "allOf"))[0], hint);
      case Shape::kStruct:
      case Shape::kUnion:
      case Shape::kEnum: {
        // The name is reserved before the schema is declared, so types nested in it cannot take
        // it.
        std::string name = NameFor(s, hint);
        DeclareNamed(s, name, shape);
        return name;
      }
      case Shape::kOther:
        break;
    }
    if (!s.is_object()) return std::string(kAny);
    std::string type = PrimaryType(s);
    const Value* items = Member(s, "items");
    const Value* ap = Member(s, "additionalProperties");
    // A schema without a type is taken for an array if it has an items schema, and further down
    // for a map if it has an additionalProperties schema.
    if (type == "array" || (type.empty() && items != nullptr && items->is_object())) {
      if (items == nullptr || !items->is_object()) return "[]interface{}";
      // The hint grows with the nesting, so an inline struct in the items of List is named
      // ListItem, and one in the map values of property m of V is named VMValue.
      return "[]" + TypeExpr(*items, hint + "Item");
    }
    if (type == "object" || (type.empty() && ap != nullptr && ap->is_object())) {
      // Only a schema gives the values a type; additionalProperties set to true or false gives
      // map[string]interface{}.
      if (ap != nullptr && ap->is_object()) return "map[string]" + TypeExpr(*ap, hint + "Value");
      return "map[string]interface{}";
    }
    std::string format = Text(Member(s, "format"));
    if (type == "string") {
      if (format == "date-time") return "time.Time";
      if (format == "byte") return "[]byte";
      return "string";
    }
    if (type == "integer") {
      static const std::set<std::string, std::less<>> sized = {"int8", "int16", "int32", "int64",
                                                               "uint", "uint8", "uint16", "uint32", "uint64"};
      // These formats are spelt like the Go types, so the format is returned as it stands; a
      // missing or other format gives int.
      return sized.contains(format) ? format : "int";
    }
    if (type == "number") return format == "float" ? "float32" : "float64";
    if (type == "boolean") return "bool";
    return std::string(kAny);
  }

  // Declares `s` (of shape `shape`) under `name`: a struct, union or enum
  // when it is one, an alias of its type otherwise.
  void DeclareNamed(const Value& s, const std::string& name, Shape shape) {
    // Built as a local and appended last, because declaring nested types appends to decls_
    // meanwhile, and a reference into that vector could be left dangling.
    Decl d{name, DocComment(0, name, Text(Member(s, "description")))};
    switch (shape) {
      case Shape::kStruct:
        DeclareStruct(s, d);
        break;
      case Shape::kUnion:
        DeclareUnion(s, d);
        break;
      case Shape::kEnum:
        DeclareEnum(s, d);
        break;
      default: {
        std::string expr = TypeExpr(s, name);
        // A component that refers to itself would give `type X = X`, which Go rejects, so it
        // becomes interface{}.
        if (expr == name) expr = std::string(kAny);
        d.lines.push_back(Line::Code(0, {"type " + name + " = " + expr}));
        break;
      }
    }
    decls_.push_back(std::move(d));
  }

  void DeclareStruct(const Value& s, Decl& d) {
    // The names are views into the document or into `merged`, so `merged` has to outlive the loop
    // over the properties.
    std::vector<std::pair<std::string_view, const Value*>> props;
    std::set<std::string> required;
    std::map<std::string, const Value*> merged;
    if (NonEmptyList(s, "allOf") != nullptr) {
      CollectProperties(s, merged, required, 0);
      for (const auto& [name, p] : merged) props.emplace_back(name, p);
    } else {
      for (const auto& [name, p] : (*Member(s, "properties")).items()) props.emplace_back(name, &p);
      if (const Value* req = NonEmptyList(s, "required")) {
        for (const auto& r : *req) {
          if (r.is_string()) required.insert(r.get<std::string>());
        }
      }
    }
    std::vector<Line> fields;
    fields.reserve(props.size() * 2);
    std::set<std::string> used;
    for (const auto& [prop_view, schema] : props) {
      std::string prop(prop_view);
      std::string field = FieldName(prop);
      // Different properties can give one field name: fooBar comes first and takes FooBar, so
      // foo_bar becomes FooBar1. The tag still carries the property name, so the JSON is
      // unaffected.
      for (int k = 1; used.contains(field); k++) field = FieldName(prop) + std::to_string(k);
      used.insert(field);
      std::string given = Text(Member(*schema, kGoTypeName));
      std::string type = TypeExpr(*schema, IsExported(given) ? given : NormaliseName(d.name + UpperFirst(prop)));
      bool req = required.contains(prop);
      // The pointer lets an optional field tell "absent" from a zero value, also for slices and
      // maps; interface{} can already be nil.
      if (!req && type != kAny) type = "*" + type;
      for (auto& l : DocComment(1, field, Text(Member(*schema, "description")))) fields.push_back(std::move(l));
      fields.push_back(Line::Code(1, {field, type, JSONTag(prop, !req)}));
    }
    d.lines.push_back(Line::Code(0, {"type " + d.name + " struct {"}));
    for (auto& l : fields) d.lines.push_back(std::move(l));
    d.lines.push_back(Line::Code(0, {"}"}));
  }

  void DeclareEnum(const Value& s, Decl& d) {
    const std::string& name = d.name;
    d.lines.push_back(Line::Code(0, {"type " + name + " string"}));
    const Value* values = Member(s, "enum");
    const Value* names = Member(s, kEnumVarNames);
    std::vector<Line> consts;
    std::set<std::string> seen;
    // The index counts skipped and repeated values too, since x-enum-varnames is matched by
    // position.
    for (size_t i = 0; i < values->size(); i++) {
      const Value& v = (*values)[i];
      if (!v.is_string()) continue;
      const std::string& value = v.get_ref<const std::string&>();
      if (!seen.insert(value).second) continue;
      std::string given;
      if (names != nullptr && names->is_array()) {
        // Where the schema lists names, a value with no string at its index gets no constant; no
        // name is made up for it.
        if (i >= names->size() || !(*names)[i].is_string() || (*names)[i].empty()) continue;
        given = (*names)[i].get<std::string>();
      } else {
        given = name + value;
      }
      // Constants go through Unique as well, so one that clashes with a type or with another
      // enum's constant gets a number.
      std::string constant = Unique(EnumConstName(given, name, value));
      consts.push_back(Line::Code(1, {constant, name, "= " + gofmt::Quote(value)}));
    }
    if (consts.empty()) return;
    d.lines.push_back(Line::Blank());
    d.lines.push_back(Line::Comment(0, "// Defines values for " + name + "."));
    d.lines.push_back(Line::Code(0, {"const ("}));
    for (auto& l : consts) d.lines.push_back(std::move(l));
    d.lines.push_back(Line::Code(0, {")"}));
  }

  void DeclareUnion(const Value& s, Decl& d) {
    const std::string name = d.name;
    d.lines.push_back(Line::Code(0, {"type " + name + " struct {"}));
    d.lines.push_back(Line::Code(1, {"union", "json.RawMessage"}));
    d.lines.push_back(Line::Code(0, {"}"}));

    // An int-or-string schema lists no members, so it borrows these two: property ios of V gives
    // VIos0 = int and VIos1 = string. Shared by all Emitters and only read.
    static const Value kIntOrString = Value::array({Value{{"type", "integer"}}, Value{{"type", "string"}}});
    const Value* members = NonEmptyList(s, "oneOf");
    if (members == nullptr) members = NonEmptyList(s, "anyOf");
    if (members == nullptr) members = &kIntOrString;
    auto code = [&](int indent, std::string text) { d.lines.push_back(Line::Code(indent, {std::move(text)})); };
    for (size_t i = 0; i < members->size(); i++) {
      // Members are named by position, U0 and U1 for U, and a name given in the member schema is
      // not used. Reserving the name now means a struct found deeper with the hint U0 becomes U01,
      // with U0 as its alias.
      std::string m = Unique(name + std::to_string(i));
      const Value& member = (*members)[i];
      Shape shape = ShapeOf(member);
      if (shape == Shape::kStruct || shape == Shape::kUnion || shape == Shape::kEnum) {
        DeclareNamed(member, m, shape);
      } else {
        std::string expr = TypeExpr(member, m);
        // Guards against an alias of itself, as when the member's x-go-type spells the very name
        // it was given.
        if (expr == m) expr = std::string(kAny);
        decls_.push_back({m, {Line::Comment(0, "// " + m + " is one of the forms of " + name + "."),
                              Line::Code(0, {"type " + m + " = " + expr})}});
      }
      // Each method is one line of several rows: method bodies are never
      // aligned, and one cell per method keeps the file small in memory.
      d.lines.push_back(Line::Blank());
      code(0, "// As" + m + " returns the union data inside the " + name + " as a " + m + ".\n" +
                  "func (t " + name + ") As" + m + "() (" + m + ", error) {\n" +
                  "\tvar body " + m + "\n"
                  "\terr := json.Unmarshal(t.union, &body)\n"
                  "\treturn body, err\n"
                  "}");
      d.lines.push_back(Line::Blank());
      code(0, "// From" + m + " overwrites any union data inside the " + name + " as the provided " + m + ".\n" +
                  "func (t *" + name + ") From" + m + "(v " + m + ") error {\n" +
                  "\tb, err := json.Marshal(v)\n"
                  "\tt.union = b\n"
                  "\treturn err\n"
                  "}");
      d.lines.push_back(Line::Blank());
      // A failed Marshal returns before the union is touched; only the result of JSONMerge
      // replaces the held data.
      code(0, "// Merge" + m + " performs a merge with any union data inside the " + name + ", using the provided " +
                  m + ".\n" + "func (t *" + name + ") Merge" + m + "(v " + m + ") error {\n" +
                  "\tb, err := json.Marshal(v)\n"
                  "\tif err != nil {\n"
                  "\t\treturn err\n"
                  "\t}\n"
                  "\n"
                  "\tmerged, err := runtime.JSONMerge(t.union, b)\n"
                  "\tt.union = merged\n"
                  "\treturn err\n"
                  "}");
    }
    d.lines.push_back(Line::Blank());
    // The union field is unexported, so encoding/json would skip it without these two methods.
    // MarshalJSON takes the union by value so that it also applies to unions that are not
    // pointers; UnmarshalJSON needs the pointer to store the data.
    code(0, "// MarshalJSON writes the union data as it is held.\n"
            "func (t " + name + ") MarshalJSON() ([]byte, error) {\n"
            "\tb, err := t.union.MarshalJSON()\n"
            "\treturn b, err\n"
            "}");
    d.lines.push_back(Line::Blank());
    code(0, "// UnmarshalJSON holds the data as it is given.\n"
            "func (t *" + name + ") UnmarshalJSON(b []byte) error {\n"
            "\terr := t.union.UnmarshalJSON(b)\n"
            "\treturn err\n"
            "}");
  }

  // Borrowed from the document; null when it has no component schemas.
  const Value* schemas_ = nullptr;
  // Component name in the document to its Go type name, which may carry a number.
  std::map<std::string, std::string> component_types_;
  std::unordered_set<std::string> taken_;  // every name declared in the package
  std::vector<Decl> decls_;
  std::vector<Import> imports_;
};

}  // namespace

// Each call gets a new Emitter, so names and imports of one document cannot affect the next, and
// calls on different documents can run at the same time.
File GenerateModels(const Value& doc, std::string_view package) { return Emitter(doc).Run(package); }

}  // namespace qo::schemas::golang
