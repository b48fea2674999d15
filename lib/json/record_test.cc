/*
 * Pins down how structs turn into JSON and back through the kFields list each one declares.
 * Marshal writes members in that order, Unmarshal parses text and fills a fresh struct, while
 * ToJSON, FromJSON and DecodeInto work on value trees instead of text. The tests share record
 * types but no state, and mostly compare whole output strings, so key order, escaping, null
 * against empty and the wording of errors are part of what callers can rely on. Inlined structs,
 * catch-all members and per-type adapters are layered on the same field list.
 */
#include "lib/json/record.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/matchers/matchers.h"

namespace qo::json {
namespace {

// The name has no kOmitEmpty, so even a default value encodes as {"name":""}. That is why this
// fragment shows up in the expected text of records that nest it by value.
struct Dep {
  std::string name;
  std::optional<std::string> version;
  std::vector<std::string> tags;
  static constexpr auto kFields = Fields(Field(&Dep::name, "name"), Field(&Dep::version, "version", kOmitEmpty),
                                         Field(&Dep::tags, "tags", kOmitEmpty));
};

// Every member kind, none omitted.
struct Plain {
  bool flag = false;
  int count = 0;
  uint64_t big = 0;
  double ratio = 0;
  float small = 0;
  std::string text;
  std::optional<int> maybe;
  std::vector<int> list;
  // kNonNil changes only the empty case: this list gives [] where the plain one above gives null.
  std::vector<int> never_nil;
  std::map<std::string, int> counts;
  // Makes the whole record move-only, so tests pass it by reference or build it in place. A null
  // pointer encodes as null.
  std::unique_ptr<Dep> dep;
  Value raw;
  Dep nested;
  static constexpr auto kFields = Fields(
      Field(&Plain::flag, "flag"), Field(&Plain::count, "count"), Field(&Plain::big, "big"),
      Field(&Plain::ratio, "ratio"), Field(&Plain::small, "small"), Field(&Plain::text, "text"),
      Field(&Plain::maybe, "maybe"), Field(&Plain::list, "list"), Field(&Plain::never_nil, "neverNil", kNonNil),
      Field(&Plain::counts, "counts"), Field(&Plain::dep, "dep"), Field(&Plain::raw, "raw"),
      Field(&Plain::nested, "nested"));
};

// Every member kind, all omitted when empty.
struct Sparse {
  bool flag = false;
  int count = 0;
  double ratio = 0;
  std::string text;
  std::optional<int> maybe;
  std::optional<std::string> maybe_text;
  std::vector<int> list;
  std::map<std::string, int> counts;
  std::shared_ptr<Dep> dep;
  Value raw;
  // A record held by value is never counted as empty, so kOmitEmpty has no effect here and the key
  // is still written. A null pointer such as dep is dropped.
  Dep nested;
  static constexpr auto kFields =
      Fields(Field(&Sparse::flag, "flag", kOmitEmpty), Field(&Sparse::count, "count", kOmitEmpty),
             Field(&Sparse::ratio, "ratio", kOmitEmpty), Field(&Sparse::text, "text", kOmitEmpty),
             Field(&Sparse::maybe, "maybe", kOmitEmpty), Field(&Sparse::maybe_text, "maybeText", kOmitEmpty),
             Field(&Sparse::list, "list", kOmitEmpty), Field(&Sparse::counts, "counts", kOmitEmpty),
             Field(&Sparse::dep, "dep", kOmitEmpty), Field(&Sparse::raw, "raw", kOmitEmpty),
             Field(&Sparse::nested, "nested", kOmitEmpty));
};

TEST(RecordEncodeTest, ZeroValuesWithoutOmitEmpty) {
  // An empty vector or map looks like a nil slice or map in Go and gives null. The nested version
  // and tags vanish because their own options omit them, whatever the options of the enclosing
  // field.
  EXPECT_THAT(Marshal(Plain{}), IsOkAndHolds(R"({"flag":false,"count":0,"big":0,"ratio":0,"small":0,"text":"","maybe":null,"list":null,)"
            R"("neverNil":[],"counts":null,"dep":null,"raw":null,"nested":{"name":""}})"));
}

TEST(RecordEncodeTest, OmitEmptyDropsEveryEmptyKind) {
  EXPECT_THAT(Marshal(Sparse{}), IsOkAndHolds(R"({"nested":{"name":""}})"));
  Sparse s;
  // Emptiness of an optional depends on whether it holds a value, not on the value itself.
  s.maybe = 0;            // present, though zero: kept (a Go pointer to 0)
  s.maybe_text = "";      // likewise
  s.raw = Value::object();  // empty map: dropped
  EXPECT_THAT(Marshal(s), IsOkAndHolds(R"({"maybe":0,"maybeText":"","nested":{"name":""}})"));
}

TEST(RecordEncodeTest, ValuesInDeclarationOrder) {
  Plain p;
  p.flag = true;
  p.count = -3;
  // Above INT64_MAX, so the expected digits appear only if the number stays unsigned all the way
  // to the output.
  p.big = UINT64_MAX;
  p.ratio = 0.5;
  // Must print with float precision. Widened to double first, the shortest digits would be
  // 0.10000000149011612 instead of 0.1.
  p.small = 0.1f;
  p.text = "<b>";
  p.maybe = 7;
  p.list = {1, 2};
  p.never_nil = {3};
  // Map keys come out sorted, a before z, whatever order they were inserted in. The same goes for
  // objects inside raw, whereas record members keep their kFields order.
  p.counts = {{"z", 1}, {"a", 2}};
  p.dep = std::make_unique<Dep>(Dep{.name = "d", .version = "v1", .tags = {"x"}});
  p.raw = Value::parse(R"({"y":1,"x":[true]})");
  p.nested.name = "n";
  EXPECT_THAT(Marshal(p), IsOkAndHolds(R"({"flag":true,"count":-3,"big":18446744073709551615,"ratio":0.5,"small":0.1,"text":"\u003cb\u003e",)"
            R"("maybe":7,"list":[1,2],"neverNil":[3],"counts":{"a":2,"z":1},)"
            R"("dep":{"name":"d","version":"v1","tags":["x"]},"raw":{"x":[true],"y":1},"nested":{"name":"n"}})"));
}

TEST(RecordRoundTripTest, DecodesWhatItEncodes) {
  Plain p;
  p.flag = true;
  p.count = 42;
  p.big = 1ull << 60;
  p.ratio = 2.25;
  p.small = 1.5f;
  p.text = "é\n";
  // Zero rather than unset, so a decoder that confused 0 with null would change the second
  // encoding.
  p.maybe = 0;
  p.list = {5};
  p.counts = {{"k", 9}};
  p.dep = std::make_unique<Dep>(Dep{.name = "d", .version = std::nullopt, .tags = {}});
  p.raw = Value::parse(R"({"any":[1,"two",null]})");
  p.nested.tags = {"a", "b"};
  std::string text = *Marshal(p);
  auto back = Unmarshal<Plain>(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Compares encodings rather than members, because comparing the dep pointers would compare
  // addresses. It cannot notice a member that is lost in the same way on both passes.
  EXPECT_THAT(Marshal(*back), IsOkAndHolds(text));
}

struct Meta {
  std::string name;
  std::map<std::string, std::string> labels;
  static constexpr auto kFields =
      Fields(Field(&Meta::name, "name"), Field(&Meta::labels, "labels", kOmitEmpty));
};

struct TypeMeta {
  std::string api_version;
  std::string kind;
  // Both this and the outer name map to the key "name"; the outer one sits at a shallower depth
  // and takes it for writing and reading.
  std::string name;  // shadowed by Object::name
  static constexpr auto kFields = Fields(Field(&TypeMeta::api_version, "apiVersion", kOmitEmpty),
                                         Field(&TypeMeta::kind, "kind", kOmitEmpty),
                                         Field(&TypeMeta::name, "name", kOmitEmpty));
};

// Inline lifts the keys of type to the level of this record, adding no "type" key. Extra gathers
// keys that no field claims and writes them back after the declared fields.
struct Object {
  TypeMeta type;
  std::string name;
  Meta metadata;
  Value extra;
  static constexpr std::string_view kName = "Object";
  static constexpr auto kFields = Fields(Inline(&Object::type), Field(&Object::name, "name", kOmitEmpty),
                                         Field(&Object::metadata, "metadata"), Extra(&Object::extra));
};

TEST(RecordInlineTest, FlattensAndOuterKeyWins) {
  Object o;
  o.type = {.api_version = "v1", .kind = "Thing", .name = "inner"};
  o.name = "outer";
  o.metadata.name = "m";
  // Only "spec" survives encoding. "kind" and "name" belong to declared fields, so the entries
  // here are skipped instead of producing duplicate keys.
  o.extra = {{"spec", {{"b", 1}, {"a", 2}}}, {"kind", "ignored"}, {"name", "ignored"}};
  EXPECT_THAT(Marshal(o), IsOkAndHolds(R"({"apiVersion":"v1","kind":"Thing","name":"outer","metadata":{"name":"m"},"spec":{"a":2,"b":1}})"));

  auto back = Unmarshal<Object>(R"({"apiVersion":"v2","kind":"K","name":"n","metadata":{"name":"x"},"status":{"ok":true}})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->type.api_version, "v2");
  EXPECT_EQ(back->type.kind, "K");
  EXPECT_EQ(back->name, "n");
  // The shadowed member receives nothing on decoding, so "n" is not copied into both places.
  EXPECT_EQ(back->type.name, "");
  EXPECT_EQ(back->metadata.name, "x");
  // Holds just the unclaimed key; the ones consumed by fields are not repeated here.
  EXPECT_EQ(back->extra.dump(), R"({"status":{"ok":true}})");
}

// A record with an Extra member has a home for every key, so disallow_unknown_fields finds nothing
// to reject at that level. The null status must be kept as an entry, not treated as absent, or the
// text would differ.
TEST(RecordInlineTest, ExtraKeysRoundTripAndStrictModeKeepsThem) {
  std::string text = R"({"apiVersion":"v1","kind":"K","metadata":{"name":"x"},"spec":{"z":1},"status":null})";
  auto o = Unmarshal<Object>(text, DecodeOptions{.disallow_unknown_fields = true});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_THAT(Marshal(*o), IsOkAndHolds(text));
}

struct Left {
  std::string id;
  std::string left;
  static constexpr auto kFields = Fields(Field(&Left::id, "id"), Field(&Left::left, "left"));
};

struct Deep {
  std::string left;
  static constexpr auto kFields = Fields(Field(&Deep::left, "left"));
};

struct Right {
  std::string id;
  Deep deep;
  std::string right;
  static constexpr auto kFields =
      Fields(Field(&Right::id, "id"), Inline(&Right::deep), Field(&Right::right, "right"));
};

struct Both {
  Right r;
  Left l;
  std::string name;
  static constexpr auto kFields = Fields(Inline(&Both::r), Inline(&Both::l), Field(&Both::name, "name"));
};

TEST(RecordInlineTest, ShallowestFieldOwnsItsKeyAndTiesOwnNone) {
  Both b;
  b.l = {.id = "a", .left = "L"};
  b.r = {.id = "b", .deep = {.left = "hidden"}, .right = "R"};
  // "id" is declared twice at the same depth: dropped. "left" at depth 2 loses
  // to "left" at depth 1 though declared first.
  EXPECT_THAT(Marshal(b), IsOkAndHolds(R"({"right":"R","left":"L","name":""})"));
  // Going through the tree must apply the same ownership rules and keep the same order, with right
  // before left.
  EXPECT_THAT(Marshal(ToJSON(b)), IsOkAndHolds(R"({"right":"R","left":"L","name":""})"));

  auto back = Unmarshal<Both>(R"({"id":"x","left":"y","right":"z"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->l.left, "y");
  EXPECT_EQ(back->r.deep.left, "");
  // With no owner for "id", the input value reaches neither member, and lenient decoding skips it
  // silently.
  EXPECT_EQ(back->l.id, "");
  EXPECT_EQ(back->r.id, "");
  EXPECT_EQ(back->r.right, "z");
  auto strict = Unmarshal<Both>(R"({"id":"x"})", DecodeOptions{.disallow_unknown_fields = true});
  ASSERT_FALSE(strict);
  // The contested key counts as unknown, although two members declare it.
  EXPECT_EQ(strict.error().Message(), R"(json: unknown field "id")");
  auto typed = Unmarshal<Both>(R"({"left":1})");
  ASSERT_FALSE(typed);
  // The message names the struct that declares the member, Left, and the inlining adds no path
  // segment, so it is Left.left and not Both.l.left.
  EXPECT_EQ(typed.error().Message(), "json: cannot decode number in field Left.left as string");
}

// Covers the containers whose element types appear in error messages. A lone uint8_t is an
// ordinary number from 0 to 255, unlike a vector of them, which is handled as bytes.
struct Spec {
  int version = 0;
  std::vector<Dep> deps;
  std::map<std::string, Dep> by_name;
  std::optional<double> ratio;
  uint8_t level = 0;
  std::vector<std::unique_ptr<Dep>> ptrs;
  std::map<std::string, std::shared_ptr<Dep>> shared;
  static constexpr auto kFields =
      Fields(Field(&Spec::version, "version"), Field(&Spec::deps, "deps"), Field(&Spec::by_name, "byName"),
             Field(&Spec::ratio, "ratio"), Field(&Spec::level, "level"), Field(&Spec::ptrs, "ptrs"),
             Field(&Spec::shared, "shared"));
};

struct Project {
  std::string name;
  Spec spec;
  // This name appears in messages when the record itself is the target or the owner of the failing
  // field.
  static constexpr std::string_view kName = "Project";
  static constexpr auto kFields = Fields(Field(&Project::name, "name"), Field(&Project::spec, "spec"));
};

struct ErrorCase {
  std::string in;
  std::string message;
};

// After "in field" comes the struct that owns the member, then the dotted path from the root:
// Dep.spec.deps.name means member name of Dep, reached through spec and deps. Map keys join the
// path, as in byName.x.tags, but array positions do not. The digits are quoted only when a number
// fails to fit a numeric target, such as 256 for uint8. Syntax errors carry no path.
TEST(RecordDecodeTest, TypeErrorsNameTheFieldPath) {
  const std::vector<ErrorCase> cases = {
      {R"({"spec":{"version":"1"}})",
       "json: cannot decode string in field Spec.spec.version as int"},
      {R"({"spec":{"version":1.5}})",
       "json: cannot decode number 1.5 in field Spec.spec.version as int"},
      {R"({"spec":{"version":9999999999}})",
       "json: cannot decode number 9999999999 in field Spec.spec.version as int"},
      {R"({"spec":{"level":-1}})",
       "json: cannot decode number -1 in field Spec.spec.level as uint8"},
      {R"({"spec":{"level":256}})",
       "json: cannot decode number 256 in field Spec.spec.level as uint8"},
      {R"({"name":5})", "json: cannot decode number in field Project.name as string"},
      {R"({"spec":[]})", "json: cannot decode array in field Project.spec as Spec"},
      {R"({"spec":{"deps":{}}})",
       "json: cannot decode object in field Spec.spec.deps as []Dep"},
      {R"({"spec":{"deps":[{"name":true}]}})",
       "json: cannot decode bool in field Dep.spec.deps.name as string"},
      {R"({"spec":{"byName":{"x":{"tags":[1]}}}})",
       "json: cannot decode number in field Dep.spec.byName.x.tags as string"},
      {R"({"spec":{"ratio":"x"}})",
       "json: cannot decode string in field Spec.spec.ratio as float64"},
      {R"("text")", "json: cannot decode string as Project"},
      {R"({"spec":{"version":1}, "name": x})", "invalid character 'x' looking for beginning of value"},
      {R"({"spec":{"ptrs":[{"name":1}]}})",
       "json: cannot decode number in field Dep.spec.ptrs.name as string"},
      {R"({"spec":{"ptrs":{}}})",
       "json: cannot decode object in field Spec.spec.ptrs as []*Dep"},
      {R"({"spec":{"shared":"x"}})",
       "json: cannot decode string in field Spec.spec.shared as map[string]*Dep"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Project>(c.in);
    // Stops the test on an unexpected success, before error() is read from a result that has none.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.message) << c.in;
  }
}

TEST(RecordDecodeTest, UnknownFieldsIgnoredUnlessStrict) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"a","colour":"red"})", R"(json: unknown field "colour")"},
      {R"({"spec":{"deps":[{"name":"d","extra":1}]}})", R"(json: unknown field "spec.deps.extra")"},
  };
  for (const auto& [in, message] : cases) {
    // The same input must succeed without the option, which shows that the failure below comes
    // from strictness alone.
    EXPECT_TRUE(Unmarshal<Project>(in)) << in;
    auto r = Unmarshal<Project>(in, DecodeOptions{.disallow_unknown_fields = true});
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), message);
    // Callers can recognise this kind of error by its sentinel instead of matching the text.
    EXPECT_TRUE(Is(r.error(), kUnknownField));
  }
}

TEST(RecordDecodeTest, UnknownFieldsCollected) {
  // The decoder writes through a pointer to this vector, so it must outlive the call.
  std::vector<std::string> unknown;
  auto r = Unmarshal<Project>(R"({"colour":"red","name":"a","spec":{"deps":[{"name":"d","extra":1},{"extra":2}]}})",
                              DecodeOptions{.unknown_fields = &unknown});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "a");
  // Collecting does not fail the decode. There is one entry per occurrence, and since paths leave
  // out array positions, two list elements yield the same string twice.
  EXPECT_EQ(unknown, (std::vector<std::string>{"colour", "spec.deps.extra", "spec.deps.extra"}));
}

// DecodeInto writes over an existing object, so each member shows what null or a missing key does.
// Null leaves a plain string as it was, empties a vector and resets an optional; a missing key
// changes nothing.
TEST(RecordDecodeTest, NullAndMissingKeysFollowGo) {
  Project p;
  p.name = "keep";
  p.spec.version = 3;
  p.spec.deps = {Dep{.name = "d"}};
  p.spec.ratio = 1.0;
  ASSERT_TRUE(DecodeInto(Value::parse(R"({"name":null,"spec":{"deps":null,"ratio":null}})"), p));
  EXPECT_EQ(p.name, "keep");
  EXPECT_EQ(p.spec.version, 3);
  EXPECT_TRUE(p.spec.deps.empty());
  EXPECT_FALSE(p.spec.ratio.has_value());
}

TEST(RecordDecodeTest, KeysMatchIgnoringCaseUnlessAskedNotTo) {
  auto p = Unmarshal<Project>(R"({"NAME":"a","Spec":{"Version":2}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "a");
  EXPECT_EQ(p->spec.version, 2);
  // Both keys name the field; the later one (in key order) wins.
  p = Unmarshal<Project>(R"({"NAME":"upper","name":"exact"})");
  ASSERT_TRUE(p);
  // Uppercase letters sort before lowercase, so "NAME" is applied first and "name" overwrites it.
  // An exact match gets no priority of its own.
  EXPECT_EQ(p->name, "exact");
  auto strict = Unmarshal<Project>(R"({"NAME":"a"})",
                                   DecodeOptions{.disallow_unknown_fields = true, .case_sensitive = true});
  ASSERT_FALSE(strict);
  // With case_sensitive set, "NAME" matches no field, and strict mode then reports it as unknown.
  EXPECT_EQ(strict.error().Message(), R"(json: unknown field "NAME")");
}

struct Big {
  uint64_t count = 0;
  int64_t signed_count = 0;
  Value raw;
  Value extra;
  static constexpr auto kFields = Fields(Field(&Big::count, "count"), Field(&Big::signed_count, "signed"),
                                         Field(&Big::raw, "raw"), Extra(&Big::extra));
};

TEST(RecordDecodeTest, Uint64FieldsReadExactlyRawValuesGetFloats) {
  auto b = Unmarshal<Big>(
      R"({"count":18446744073709551615,"signed":-9223372036854775808,"raw":[18446744073709551615,1],"x":{"y":9223372036854775808}})");
  ASSERT_TRUE(b) << b.error().Message();
  // A typed field reads the digits exactly. Passing through a double would round 2^64-1 up to
  // 2^64, which does not fit.
  EXPECT_EQ(b->count, UINT64_MAX);
  EXPECT_EQ(b->signed_count, INT64_MIN);
  // interface{} values decode big integers as float64.
  EXPECT_TRUE(b->raw[0].is_number_float());
  // The choice is made per number: 1 fits a signed 64-bit integer and stays one, even beside a
  // neighbour that became a float.
  EXPECT_TRUE(b->raw[1].is_number_integer());
  EXPECT_TRUE(b->extra["x"]["y"].is_number_float());
  // The typed members print their exact digits, while the floats print shortest round-trip digits
  // padded with zeros: 2^64 gives 18446744073709552000.
  EXPECT_THAT(Marshal(*b), IsOkAndHolds(R"({"count":18446744073709551615,"signed":-9223372036854775808,"raw":[18446744073709552000,1],"x":{"y":9223372036854776000}})"));
  // This is 2^63, one more than INT64_MAX, so it must be an error and not wrap to a negative
  // number.
  auto over = Unmarshal<Big>(R"({"signed":9223372036854775808})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "json: cannot decode number 9223372036854775808 in field Big.signed as int64");
  auto generic = Unmarshal<Value>("18446744073709551615");
  ASSERT_TRUE(generic);
  EXPECT_TRUE(generic->is_number_float());
}

TEST(RecordDecodeTest, WholeFloatsFitIntegers) {
  // YAML numbers such as 3.0 arrive as floats.
  Value v = {{"spec", {{"version", 3.0}, {"level", 255.0}}}};
  auto p = FromJSON<Project>(v);
  ASSERT_TRUE(p) << p.error().Message();
  // A float is accepted for an integer member when it has no fraction and is in range, so 3.0
  // works while 1.5 is refused. 255.0 is the largest that level can take.
  EXPECT_EQ(p->spec.version, 3);
  EXPECT_EQ(p->spec.level, 255);
}

struct WithDefault {
  int port = 8080;
  std::string host = "localhost";
  static constexpr auto kFields =
      Fields(Field(&WithDefault::port, "port"), Field(&WithDefault::host, "host"));
};

// Decoding starts from a default-constructed struct and touches only the members whose keys are
// present, so port keeps 8080.
TEST(RecordDecodeTest, DefaultsFromInitialisersSurvive) {
  auto w = Unmarshal<WithDefault>(R"({"host":"example"})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->port, 8080);
  EXPECT_EQ(w->host, "example");
}

TEST(RecordDecodeTest, NamesRecordsWithoutDeclaredName) {
  auto r = Unmarshal<Dep>(R"({"tags":"x"})");
  ASSERT_FALSE(r);
  // Dep declares no kName, yet the message still has its bare type name, without namespace.
  EXPECT_EQ(r.error().Message(), "json: cannot decode string in field Dep.tags as []string");
}

struct Secret {
  std::map<std::string, std::vector<uint8_t>> data;
  std::vector<uint8_t> blob;
  static constexpr auto kFields = Fields(Field(&Secret::data, "data", kOmitEmpty), Field(&Secret::blob, "blob"));
};

TEST(RecordBytesTest, Base64LikeGoByteSlices) {
  Secret s;
  EXPECT_THAT(Marshal(s), IsOkAndHolds(R"({"blob":null})"));
  s.data["a"] = {'h', 'i'};
  // kOmitEmpty looks at the map as a whole, not its entries, so an empty byte vector stays in the
  // output as null.
  s.data["b"] = {};
  // Chosen to reach both special characters of the standard alphabet: fb ff 00 splits into 62, 63,
  // 60, 0, giving "+/8A". The single byte left over, 'x', becomes "eA==" with two padding
  // characters.
  s.blob = {0xfb, 0xff, 0x00, 'x'};
  std::string text = *Marshal(s);
  EXPECT_EQ(text, R"({"data":{"a":"aGk=","b":null},"blob":"+/8AeA=="})");
  auto back = Unmarshal<Secret>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->blob, s.blob);
  EXPECT_EQ(back->data["a"], s.data["a"]);

  // Offsets count from the start of the base64 string. Missing padding is reported at the start of
  // its group, 0 for "aGk"; data after complete padding is reported where it begins, 4.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"blob":"aGk"})", "illegal base64 data at input byte 0"},
      {R"({"blob":"a*k="})", "illegal base64 data at input byte 1"},
      {R"({"blob":"aGk=aGk="})", "illegal base64 data at input byte 4"},
      {R"({"blob":"a==="})", "illegal base64 data at input byte 1"},
      {R"({"blob":true})", "json: cannot decode bool in field Secret.blob as []uint8"},
  };
  for (const auto& [in, message] : cases) {
    auto r = Unmarshal<Secret>(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), message) << in;
  }
  // Line breaks are skipped; an array of numbers is accepted too.
  auto wrapped = Unmarshal<Secret>(R"({"blob":"aG\r\nk=","data":{"n":[1,2]}})");
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  // Inside the raw literal, \r\n are JSON escapes, so the base64 decoder sees a real carriage
  // return and line feed in the middle of a group.
  EXPECT_EQ(wrapped->blob, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(wrapped->data["n"], (std::vector<uint8_t>{1, 2}));
}

enum class Phase { kPending, kReady };

}  // namespace

// A specialization has to sit in a namespace enclosing its template, so the unnamed namespace is
// closed before it and reopened after. With it, Phase works as a member and as a list element
// without either mentioning the adapter.
template <>
struct Adapter<Phase> {
  // Whatever is not kReady is written as "Pending", so a new enumerator needs its own branch here
  // and in Decode.
  static void Encode(const Phase& p, OrderedValue& out) { out = p == Phase::kReady ? "Ready" : "Pending"; }
  static Status Decode(const Value& in, Phase& out) {
    if (in == "Ready") {
      out = Phase::kReady;
    } else if (in == "Pending") {
      out = Phase::kPending;
    } else {
      // Leaves out unchanged. dump() gives the value as JSON, so a string appears with its quotes,
      // as in unknown phase "Gone".
      return Fail(Errorf("unknown phase {}", in.dump()));
    }
    return Ok();
  }
  // Consulted for kOmitEmpty. It agrees with the default in the record below, so a dropped phase
  // decodes back to kPending.
  static bool IsEmpty(const Phase& p) { return p == Phase::kPending; }
};

namespace {

struct Status_ {
  Phase phase = Phase::kPending;
  std::vector<Phase> history;
  static constexpr auto kFields =
      Fields(Field(&Status_::phase, "phase", kOmitEmpty), Field(&Status_::history, "history", kOmitEmpty));
};

TEST(RecordAdapterTest, CustomWireForms) {
  Status_ s;
  EXPECT_THAT(Marshal(s), IsOkAndHolds("{}"));
  s.phase = Phase::kReady;
  s.history = {Phase::kPending, Phase::kReady};
  std::string text = *Marshal(s);
  // kPending still appears inside history, because emptiness is tested for the field and not for
  // its elements.
  EXPECT_EQ(text, R"({"phase":"Ready","history":["Pending","Ready"]})");
  auto back = Unmarshal<Status_>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->phase, Phase::kReady);
  auto bad = Unmarshal<Status_>(R"({"phase":"Gone"})");
  ASSERT_FALSE(bad);
  // An adapter's error comes through as written, with no field path added.
  EXPECT_EQ(bad.error().Message(), R"(unknown phase "Gone")");
}

// Wrapping a container in optional separates nil from empty, which a bare vector cannot do, since
// it encodes as null when empty.
struct Lists {
  std::optional<std::vector<int>> maybe;
  std::optional<std::map<std::string, int>> maybe_map;
  std::optional<std::vector<int>> omitted;
  static constexpr auto kFields = Fields(Field(&Lists::maybe, "maybe"), Field(&Lists::maybe_map, "maybeMap"),
                                         Field(&Lists::omitted, "omitted", kOmitEmpty));
};

TEST(RecordEncodeTest, OptionalContainersTellNilFromEmpty) {
  EXPECT_THAT(Marshal(Lists{}), IsOkAndHolds(R"({"maybe":null,"maybeMap":null})"));
  Lists l{.maybe = std::vector<int>{}, .maybe_map = std::map<std::string, int>{}, .omitted = std::vector<int>{}};
  std::string text = *Marshal(l);
  // Even the kOmitEmpty field is written, because an optional holding an empty vector still counts
  // as present.
  EXPECT_EQ(text, R"({"maybe":[],"maybeMap":{},"omitted":[]})");
  auto back = Unmarshal<Lists>(text);
  ASSERT_TRUE(back);
  // Matching text shows that [] and {} decode to present but empty containers and not to unset
  // optionals.
  EXPECT_THAT(Marshal(*back), IsOkAndHolds(text));
}

// Marshal writes records straight from their fields; ToJSON builds a tree.
// Both must give the same text in every layout.
template <typename T>
void ExpectSameBothWays(const T& v) {
  // Covers the compact default, the standard indentation, and tabs with HTML escaping off, since
  // layout and escaping are applied separately by the two writers.
  for (const WriteOptions& opts : {WriteOptions{}, Indented(), WriteOptions{.escape_html = false, .indent = "\t"}}) {
    // AppendValue adds to the end of its string, so each layout needs fresh buffers.
    std::string direct;
    ASSERT_TRUE(AppendValue(direct, v, opts));
    std::string tree;
    ASSERT_TRUE(AppendValue(tree, ToJSON(v), opts));
    EXPECT_EQ(direct, tree);
  }
}

TEST(RecordEncodeTest, DirectWritingMatchesTree) {
  ExpectSameBothWays(Plain{});
  Plain p;
  p.list = {1, 2};
  // The key holds "<", so escaping must agree for map keys as well as for values.
  p.counts = {{"b<", 1}, {"a", 2}};
  p.dep = std::make_unique<Dep>(Dep{.name = "d", .version = "v", .tags = {"x", "y"}});
  // Empty objects and arrays at several depths are where indented layouts most easily diverge.
  p.raw = Value::parse(R"({"k":[{"deep":{"x":[]}},{}],"e":{}})");
  p.small = 3.25f;
  ExpectSameBothWays(p);
  ExpectSameBothWays(Sparse{});
  Object o;
  o.type = {.api_version = "v1", .kind = "K", .name = "shadowed"};
  o.name = "n";
  // Both writers must drop the claimed "kind", keep the null under "zz", and place the remaining
  // keys alike.
  o.extra = {{"spec", {{"b", 1}}}, {"kind", "dropped"}, {"zz", nullptr}};
  ExpectSameBothWays(o);
  Secret sec;
  sec.data["k"] = {1, 2, 3};
  ExpectSameBothWays(sec);
  ExpectSameBothWays(Lists{.maybe = std::vector<int>{}, .maybe_map = std::nullopt, .omitted = std::vector<int>{1}});
  ExpectSameBothWays(std::vector<Dep>{Dep{.name = "a"}, Dep{.name = "b"}});
  ExpectSameBothWays(std::map<std::string, std::vector<Dep>>{{"x", {}}, {"y", {Dep{}}}});
}

// JSON has no notation for NaN, so encoding fails as a whole instead of writing null, which would
// read back as an unset ratio.
TEST(RecordEncodeTest, NaNInRecordIsAnError) {
  Spec s;
  s.ratio = std::nan("");
  auto r = Marshal(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
}

TEST(RecordEncodeTest, GenericContainersOfRecords) {
  std::vector<Dep> deps = {Dep{.name = "a"}, Dep{.name = "b", .version = "1"}};
  EXPECT_THAT(Marshal(deps), IsOkAndHolds(R"([{"name":"a"},{"name":"b","version":"1"}])"));
  EXPECT_THAT(MarshalIndent(Dep{.name = "a"}), IsOkAndHolds("{\n  \"name\": \"a\"\n}"));
  // The tree that ToJSON builds can be fed straight to FromJSON, with no text in between.
  auto from_ordered = FromJSON<Dep>(ToJSON(Dep{.name = "o", .version = "2"}));
  ASSERT_TRUE(from_ordered);
  EXPECT_EQ(from_ordered->version, "2");
  auto back = Unmarshal<std::vector<Dep>>(R"([{"name":"x"}])");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].name, "x");
  // Marshal takes bare scalars too, and the default HTML escaping applies to a top-level string
  // just as it does inside a record.
  EXPECT_THAT(Marshal(5), IsOkAndHolds("5"));
  EXPECT_THAT(Marshal(std::string("<")), IsOkAndHolds(R"("\u003c")"));
}

}  // namespace
}  // namespace qo::json
